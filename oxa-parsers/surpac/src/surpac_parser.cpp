/*
 * Reads Surpac string files and DTMs and hands their points and triangles to a geometry sink.
 * SurpacParser::parse picks the kind from the extension, maps the file through Lines and
 * classifies one line at a time with parse_str_line or parse_dtm_line. A string file becomes a
 * point set in one pass. A DTM takes two: its triangles go out first, then the string file it
 * names is opened and its points follow as vertices. Since the number of points is known only
 * after that second pass, the check of the triangles' point numbers comes last.
 */
#include "oxa/parsers/surpac/surpac_parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "oxa/geometry/collection.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::surpac {
namespace {

// The target under which unknown lines are traced.
constexpr std::string_view kTarget = "oxa_parsers::surpac";
// String numbers of point records.
constexpr std::uint64_t kLastStringNumber = 32000;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view without copying, so the result lives as long as the text behind it. A text of
// blanks alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The fields of a line split at every ','; at most `max` are kept (the
// rest is not looked at), and the count of all fields.
struct Fields {
  // The line parsers look no further than the seventh field, index 6, so eight kept fields cover
  // them.
  static constexpr std::size_t kMax = 8;
  std::string_view at[kMax];
  std::size_t count = 0;  // all fields, also those not kept
  // Has no bounds check: `i` must be below kMax. A field that the line lacks reads as an empty
  // view, so callers test `count` where the difference matters.
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

// Gives at least one field, even for an empty line, and a trailing comma adds an empty one: "1,
// 2," counts 3. The views point into `line`.
Fields split(std::string_view line) {
  Fields f;
  for (;;) {
    const std::size_t comma = line.find(',');
    if (f.count < Fields::kMax) f.at[f.count] = line.substr(0, comma);
    ++f.count;
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return f;
}

// Accepts a whole field of digits with an optional plus and blanks around it: " +12 " gives 12.
// "12a", "-3", "+ 5" and an empty field give nothing, and so does a value too large for T.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  text = trim(text);
  // from_chars takes no plus sign, so it is removed here; the digit test that follows then refuses
  // a second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars reports overflow through `ec`, but stops without an error at
  // the first character that is no digit.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a complete decimal field, or nan, inf and infinity in any case with an optional sign. NaN
// and infinities are thus accepted as coordinates at this point. The sign of a nan is dropped.
std::optional<double> floating(std::string_view text) {
  text = trim(text);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (helper::equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (helper::equals_ignoring_case(body, "inf") || helper::equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Gets `text` with its sign still on, as `body` served the special words alone. Anything left
  // after the number makes the field invalid.
  auto r = parse_float_decimal(text);
  if (!r || !r->rest.empty()) return std::nullopt;
  return r->value;
}

// Asks for the level first, so the line is not copied when debug tracing is off.
void unknown_line(std::string_view line) {
  if (helper::tracing::enabled(helper::tracing::Level::Debug, kTarget))
    helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "Encountered unknown line",
                          {{"line", std::string(line)}});
}

// Exact capitals in the first field. The usual closing line "0, 0.000, 0.000, 0.000, END" is
// therefore not an end record here: its first field is 0.
bool is_end_record(const Fields& f) { return trim(f[0]) == "END"; }

// A text file mapped whole, handed out line by line. A line ends at "\n",
// "\r\n" or a lone "\r" (files saved with old Mac line ends), which is not
// part of it.
class Lines {
 public:
  // The UTF-8 check covers the entire text before the first line is handed out, so an invalid byte
  // near the end fails the read before any geometry is started.
  static Result<Lines> open(const std::filesystem::path& root, std::string_view name) {
    auto file = open_file_in_root(root, name);
    if (!file) return std::unexpected(std::move(file.error()));
    auto mapped = MappedFile::map(**file);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    if (!helper::is_valid_utf8(mapped->text()))
      return std::unexpected(Report::msg("stream did not contain valid UTF-8").context(
          fmt::format("Failed to read {}", std::string(name))));
    return Lines(std::move(*mapped));
  }

  // The view points into the mapping and must not outlive this object. Empty lines are returned as
  // empty views, but a line end at the very end of the file adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  std::optional<std::string_view> next() {
    const std::string_view text = file_.text();
    if (at_ >= text.size()) return std::nullopt;
    const std::size_t nl = text.find_first_of("\r\n", at_);
    const std::string_view line = text.substr(at_, nl == std::string_view::npos ? std::string_view::npos : nl - at_);
    // Steps over the line end, counting "\r\n" as one: in "a\r\nb" the position goes from 0 to 3.
    // Taking it as two ends would add an empty line and shift the index by which parse_str_line
    // knows the first two lines.
    if (nl == std::string_view::npos) at_ = text.size();
    else at_ = nl + (text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n' ? 2 : 1);
    return line;
  }

  // Fails with IncompleteFile when the file was cut short while read.
  Result<void> whole() const { return file_.checked(Result<void>()); }

 private:
  explicit Lines(MappedFile file) : file_(std::move(file)) {}
  MappedFile file_;
  // An offset and not a pointer, so it keeps its meaning when the object is moved.
  std::size_t at_ = 0;
};

// Every point record of a string file, in file order.
template <class Push>
Result<std::uint64_t> read_points(Lines& lines, Push&& push) {
  // Counts blank and unknown lines too, because parse_str_line treats the first two lines by their
  // position.
  std::uint64_t index = 0;
  std::uint64_t points = 0;
  while (auto line = lines.next()) {
    const StrLine parsed = parse_str_line(*line, index++);
    if (const auto* p = std::get_if<StrPoint>(&parsed)) {
      // A sink that refuses a point ends the read at once with its error.
      if (auto r = push(p->point); !r) return std::unexpected(std::move(r.error()));
      ++points;
    }
  }
  // Asked after the last line, when all the text has been used. The points are already pushed by
  // then, so an error here means that what the sink received does not count.
  if (auto whole = lines.whole(); !whole) return std::unexpected(std::move(whole.error()));
  return points;
}

}  // namespace

// Empty parts and "." are passed over: "a/b.str/" and "a/./b.str" both give "b.str". A ".." in the
// middle does no harm to the result, but as the last part it gives nothing.
std::optional<std::string_view> last_component(std::string_view name) {
  std::optional<std::string_view> last;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<SurpacFileKind> file_kind(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  // A name that is all extension, such as ".str", has no kind. The match is case-sensitive, so
  // "a.STR" has none either.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = component.substr(dot + 1);
  if (extension == "str") return SurpacFileKind::String;
  if (extension == "dtm") return SurpacFileKind::Dtm;
  return std::nullopt;
}

StrLine parse_str_line(std::string_view line, std::uint64_t index) {
  const Fields f = split(line);
  if (index == 0) {
    // The first line is a header or nothing: even one that looks like a point record yields no
    // point.
    if (f.count < 4) return StrOther{};
    StrHeader h;
    for (std::size_t i = 0; i < 4; ++i) h.texts.emplace_back(f[i]);
    return h;
  }
  const std::string_view trimmed = trim(line);
  // The second line has a rule of its own as well and yields either the axis record or StrOther,
  // never a point. An axis record needs a whole number followed by six readable numbers.
  if (index == 1) {
    if (!trimmed.starts_with('0')) {
      unknown_line(line);
      return StrOther{};
    }
    if (f.count < 7 || !whole_number<std::uint32_t>(f[0])) return StrOther{};
    for (std::size_t i = 1; i < 7; ++i) {
      if (!floating(f[i])) return StrOther{};
    }
    return StrAxis{};
  }
  // Only the first field marks an end record, so that a description such as
  // BENDING keeps its point.
  if (is_end_record(f)) return StrEnd{};
  // Looks at the first character alone, so "05, 1, 2, 3" is a separator too. It has to come before
  // the range test, which would trace each separator as an unknown line.
  if (trimmed.starts_with('0')) return StrSeparator{};
  const auto string_number = whole_number<std::uint64_t>(f[0]);
  // Read as 64 bits and limited to 1 to 32000 before the cast below narrows it.
  if (!string_number || *string_number < 1 || *string_number > kLastStringNumber) {
    unknown_line(line);
    return StrOther{};
  }
  if (f.count < 4) return StrOther{};
  // The file gives y before x: "5, 7000, 2000, 100" becomes the point x = 2000, y = 7000, z = 100.
  const auto y = floating(f[1]), x = floating(f[2]), z = floating(f[3]);
  if (!x || !y || !z) return StrOther{};
  return StrPoint{static_cast<std::uint32_t>(*string_number), geometry::Point{*x, *y, *z}};
}

// The tests run in order of precedence: ".str" anywhere in a line makes it the string file
// reference, whatever else it holds, and OBJECT wins over TRISOLATION.
DtmLine parse_dtm_line(std::string_view line) {
  const Fields f = split(line);
  if (line.find(".str") != std::string_view::npos) return DtmStringFile{std::string(trim(f[0]))};
  const bool object = line.find("OBJECT") != std::string_view::npos;
  if (object || line.find("TRISOLATION") != std::string_view::npos) {
    if (f.count < 2) return DtmOther{};
    const auto number = whole_number<std::uint32_t>(f[1]);
    if (!number) return DtmOther{};
    if (object) return DtmObject{*number};
    return DtmTriangleSet{*number};
  }
  if (is_end_record(f)) return DtmOther{};
  if (f.count < 7) return DtmOther{};
  std::uint64_t n[7];
  // All seven fields must be whole numbers, although the last three are not kept. "1, 1, 2, 701,
  // 0, 0, 0" is triangle 1 over the points 1, 2 and 701.
  for (std::size_t i = 0; i < 7; ++i) {
    const auto v = whole_number<std::uint64_t>(f[i]);
    if (!v) return DtmOther{};
    n[i] = *v;
  }
  return DtmTriangle{n[0], {n[1], n[2], n[3]}};
}

// Works from the name alone, so a file that does not exist still gets an entry; neither the root
// nor the requested type has an effect.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path&, std::string_view file_name,
                                                          GeometryType) {
  const auto component = last_component(file_name);
  if (!component) return std::unexpected(Report::msg("Defective filename in parse_header()"));
  const auto kind = file_kind(*component);
  if (!kind) return std::unexpected(Report::msg(fmt::format("Unknown file type {}", *component)));
  FileHeaderEntry entry;
  entry.name = std::string(*component);
  entry.geometry_type = *kind == SurpacFileKind::String ? GeometryType::PointSet : GeometryType::Tin;
  entry.z_axis = ZAxisKind::Spatial;
  std::vector<FileHeaderEntry> out;
  out.push_back(std::move(entry));
  return out;
}

Result<void> SurpacParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                 GeometrySink& sink) const {
  // Settled before anything is opened, so an unknown extension fails without touching the disk or
  // the sink.
  const auto component = last_component(file_name);
  const auto kind = component ? file_kind(*component) : std::nullopt;
  if (!kind) return fail_msg(fmt::format("Unknown file type {}", file_name));

  auto first = Lines::open(root, file_name);
  if (!first) return std::unexpected(std::move(first.error()));
  geometry::GeometryDescription description;
  description.name = file_name;
  // Started only once the file is open and known to be valid text; a file that fails there leaves
  // the sink without a geometry.
  auto collection = sink.start_geometry(geometry::GeometryDescription{std::move(description)}, {});
  if (!collection) return std::unexpected(std::move(collection.error()));

  if (*kind == SurpacFileKind::String) {
    auto part = (*collection)->create_pointset({}, std::nullopt);
    if (!part) return std::unexpected(std::move(part.error()));
    auto read = read_points(*first, [&](const geometry::Point& p) { return (*part)->push_point(p); });
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
  }

  auto part = (*collection)->create_tin({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  geometry::TinWriter& tin = **part;
  std::optional<std::string> reference;
  // The largest point number used so far. It stays 0 for a DTM without triangles, which then
  // passes the check at the end with any number of points.
  std::uint64_t highest = 0;
  while (auto line = first->next()) {
    DtmLine parsed = parse_dtm_line(*line);
    if (auto* s = std::get_if<DtmStringFile>(&parsed)) {
      // A later line with ".str" in it replaces the earlier name, so the last one counts.
      reference = std::move(s->name);
    } else if (const auto* t = std::get_if<DtmTriangle>(&parsed)) {
      // Point numbers count from 1; 0 names no point.
      for (std::uint64_t p : t->points) {
        if (p == 0)
          return fail_msg(fmt::format("Triangle {} of the DTM file refers to point 0; points count from 1", t->number));
        highest = std::max(highest, p);
      }
      // The writer counts vertices from 0, so the points 1, 2 and 701 become 0, 1 and 700. The
      // refusal of 0 above keeps this subtraction from wrapping round.
      if (auto r = tin.push_triangle(t->points[0] - 1, t->points[1] - 1, t->points[2] - 1); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  if (auto whole = first->whole(); !whole) return whole;
  if (!reference) return fail_msg("Defective str file reference in dtm file");

  // The string file lies beside the DTM.
  const std::filesystem::path beside = std::filesystem::path(file_name).parent_path() / *reference;
  // For "pit/top.dtm" that names "top.str" this opens "pit/top.str" under the same root.
  auto strings = Lines::open(root, beside.string());
  if (!strings) return std::unexpected(std::move(strings.error()));
  // Vertices go out in file order, so point n of the DTM is vertex n - 1. Separators and other
  // lines take no number.
  auto points = read_points(*strings, [&](const geometry::Point& p) { return tin.push_vertex(p); });
  if (!points) return std::unexpected(std::move(points.error()));
  // With 3 points a highest number of 3 is fine and 4 is refused. The triangles have been pushed
  // by now, so the caller must go by the returned error.
  if (highest > *points)
    return fail_msg(fmt::format("The DTM file refers to point {}, but its string file {} holds {} points", highest,
                                *reference, *points));
  return {};
}

}  // namespace oxa::parsers::surpac
