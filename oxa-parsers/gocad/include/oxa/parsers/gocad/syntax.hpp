#pragma once
// The text syntax of GOCAD ASCII objects. Every rule works on the unread
// rest of a buffer that may end anywhere, even inside a line, and has three
// outcomes: a value with the rest after it, "needs more input" (append bytes
// and retry from the same place), or no match with the kind of what failed.
// Records borrow byte ranges of the buffer they came from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::gocad {

// The object type of a start line; numbers as stored.
enum class GocadObjectType : std::uint8_t { TSolid = 0, TSurf = 1, Voxet = 2, SGrid = 3, GSurf2D = 4, PLine = 5, VSet = 6 };
std::string_view object_type_name(GocadObjectType type);
// The exact file word ("LightTSolid" is a TSolid); nothing for any other word.
std::optional<GocadObjectType> object_type_from_word(std::string_view word);
bool is_mesh_type(GocadObjectType type);

// What a rule looked for where it failed; the names appear in messages.
enum class ErrorKind : std::uint8_t { Tag, Char, Space, MultiSpace, CrLf, Float, MapRes, MapOpt, IsNot, Fail };
std::string_view error_kind_name(ErrorKind kind);

struct SyntaxFailure {
  std::string_view at;      // the input from the failing position on
  ErrorKind kind = ErrorKind::Tag;
  bool incomplete = false;  // needs more input rather than no match
  std::string text;         // a failure with its own message (unknown object type)
};

template <class T>
using Parse = std::expected<Scanned<T>, SyntaxFailure>;

enum class GeometryPartKind : std::uint8_t { SubVSet = 0, ILine = 1, TFace = 2, TVolume = 3 };

// One value of a vertex, atom or REC line: a number, or any other token.
struct RecordValue {
  std::variant<double, std::string_view> value;
  bool is_text() const { return value.index() == 1; }
  friend bool operator==(const RecordValue&, const RecordValue&) = default;
};

namespace record {
// `values` is the value text of the line; parse_record_values reads it, so
// that reading a vertex allocates nothing.
struct Vertex { std::int64_t number{}; geometry::Point point; std::string_view values; };
struct Tetrahedron { std::int64_t vertices[4]{}; };
struct Triangle { std::int64_t vertices[3]{}; };
struct LineSegment { std::int64_t vertices[2]{}; };
struct Atom { std::int64_t number{}; std::int64_t vertex{}; std::string_view values; };
struct PropertyRecord { std::int64_t number{}; std::string_view values; };
struct PropertyEntry { std::string_view keyword; std::vector<std::string_view> words; };
// Entries in file order; a repeated key replaces the earlier entry in place.
struct PropertyMap { std::string_view name; std::vector<std::pair<std::string_view, std::string_view>> entries; };
struct GeometryPart { GeometryPartKind kind{}; };
struct Comment { std::string_view text; };
struct Unknown { std::string_view text; };
struct End {};
struct SplitFace { std::int64_t count{}; std::string_view name; std::string_view data; bool sided = false; };
struct SplitNodeData { std::int64_t i{}, j{}, k{}; geometry::Point point; std::int64_t node{}; bool flags[8]{}; };
struct IgnoredSplitNodes {};
struct IgnoredSplitFaces {};
}  // namespace record

using GocadRecord = std::variant<record::Vertex, record::Tetrahedron, record::Triangle, record::LineSegment,
                            record::Atom, record::PropertyRecord, record::PropertyEntry, record::PropertyMap,
                            record::GeometryPart, record::Comment, record::Unknown, record::End,
                            record::SplitFace, record::SplitNodeData, record::IgnoredSplitNodes,
                            record::IgnoredSplitFaces>;

// "Vertex", "Split Face", ...
std::string_view record_name(const GocadRecord& record);
bool is_blank_entry(const GocadRecord& record);
// The value of the key "name" of a block.
std::optional<std::string_view> header_name(const record::PropertyMap& map);
std::optional<std::string_view> map_value(const record::PropertyMap& map, std::string_view key);
// A header value as text, when it is well-formed UTF-8 (file names, region names).
std::optional<std::string> utf8_text(std::string_view bytes);

struct ObjectStart {
  GocadObjectType type{};
  double version{};
};

// "GOCAD <type> <version>" and its line ending.
Parse<ObjectStart> parse_object_start(std::string_view input);
// One record by the mesh rules.
Parse<GocadRecord> parse_mesh_record(std::string_view input);
// The common vertex and triangle lines read without the record rules: nothing
// wherever the rules might read the line otherwise (parse_mesh_record then
// reads it).
std::optional<Scanned<record::Vertex>> scan_plain_vertex(std::string_view input);
std::optional<Scanned<record::Triangle>> scan_plain_triangle(std::string_view input);
// One record by the SGrid header rules.
Parse<GocadRecord> parse_sgrid_record(std::string_view input);
// A name token: quoted (anything up to the next quote) or a possibly empty
// run of token characters.
Parse<std::string_view> parse_maybe_quoted_token(std::string_view input);

// The values of a complete value text, separated by runs of blanks. A token
// that is a number (or nan, inf, infinity) as a whole is a number; any other
// token is text. Stops without error at anything that starts no token.
void parse_record_values(std::string_view text, std::vector<RecordValue>& out);
std::vector<RecordValue> parse_record_values(std::string_view text);

// Red, green, blue, opacity.
struct Color {
  float r{}, g{}, b{}, a{1.0f};
  friend bool operator==(const Color&, const Color&) = default;
};
// "r g b", "r g b a" or "#rrggbb", from a complete value text.
helper::Result<Color> parse_color(std::string_view text);
// The whole text as a signed 64-bit integer (sign and digits only).
std::optional<std::int64_t> parse_int_value(std::string_view text);
// The first word of a line that no rule but the any-line rule took: after
// leading blanks, up to the next blank. A keyword line whose words are not
// UTF-8 ends up there, and its keyword still tells what the line was.
std::string_view line_keyword(std::string_view line);

}  // namespace oxa::parsers::gocad
