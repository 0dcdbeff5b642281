#pragma once
// The Surpac reader (format SURPAC): a string file (".str": points in
// numbered strings) as one point set, or a DTM file (".dtm": triangles over
// the points of the string file it names) as one TIN. The kind comes from
// the file name's extension alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::surpac {

class SurpacParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

enum class SurpacFileKind : std::uint8_t { String, Dtm };

// The last component of `file_name`, or nothing for an empty name or one
// ending in "..".
std::optional<std::string_view> last_component(std::string_view file_name);
// By the exact extension "str" or "dtm" of the last component.
std::optional<SurpacFileKind> file_kind(std::string_view last_component);

// The lines of a string file.
struct StrHeader {
  std::vector<std::string> texts;
};
struct StrAxis {};
struct StrEnd {};
struct StrSeparator {};
struct StrPoint {
  std::uint32_t string_number = 0;
  geometry::Point point;
};
struct StrOther {};
using StrLine = std::variant<StrHeader, StrAxis, StrEnd, StrSeparator, StrPoint, StrOther>;

// `index` counts every line of the file from 0.
StrLine parse_str_line(std::string_view line, std::uint64_t index);

// The lines of a DTM file.
struct DtmStringFile {
  std::string name;
};
struct DtmObject {
  std::uint32_t number = 0;
};
struct DtmTriangleSet {
  std::uint32_t number = 0;
};
struct DtmTriangle {
  std::uint64_t number = 0;
  std::uint64_t points[3]{};  // as written, counted from 1
};
struct DtmOther {};
using DtmLine = std::variant<DtmStringFile, DtmObject, DtmTriangleSet, DtmTriangle, DtmOther>;

DtmLine parse_dtm_line(std::string_view line);

// The header function: one entry named after the last component; the file
// is not opened.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name, GeometryType requested);

}  // namespace oxa::parsers::surpac
