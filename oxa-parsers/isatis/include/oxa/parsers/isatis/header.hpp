#pragma once
// The header of an Isatis grid export: '#' lines describing the file (CSV
// separator and decimal symbol, lines to skip), the grid (origin, cell
// sizes, node counts, units, rotation, node order) and one field per data
// column. Only grids are read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/mapped_file.hpp"

namespace oxa::parsers::isatis {

enum class IsatisAxis : std::uint8_t { X = 0, Y = 1, Z = 2 };
enum class IsatisFieldKind : std::uint8_t { numeric = 0, alpha = 1 };
enum class IsatisFieldFormat : std::uint8_t { Integer = 0, Decimal = 1, Exponent = 2, Free = 3 };

struct IsatisSortingEntry {
  IsatisAxis axis{IsatisAxis::X};
  char sign{'+'};
  friend bool operator==(const IsatisSortingEntry&, const IsatisSortingEntry&) = default;
};

struct IsatisFileInfo {
  std::optional<std::int64_t> nskip;
  std::optional<std::string> directory;
  std::optional<std::string> file;
  std::optional<char> csv_separator;
  std::optional<char> csv_decimal_symbol;
  friend bool operator==(const IsatisFileInfo&, const IsatisFileInfo&) = default;
};

struct IsatisGridInfo {
  std::optional<double> x0, y0, z0;
  std::optional<double> dx, dy, dz;
  std::optional<std::int64_t> nx, ny, nz;
  std::optional<double> psi, phi, theta;  // degrees
  std::vector<IsatisSortingEntry> sorting;
  std::optional<std::string> x_unit, y_unit, z_unit;
  friend bool operator==(const IsatisGridInfo&, const IsatisGridInfo&) = default;
};

struct IsatisFieldInfo {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> f_length;
  std::optional<std::int64_t> f_digits;
  std::optional<std::int64_t> bitlength;
  std::optional<std::string> name;
  std::optional<std::string> unit;
  // The no-data marker; the empty text when the block has none.
  std::optional<std::string> ffff;
  std::optional<std::string> description;
  std::optional<IsatisFieldKind> kind;
  std::optional<IsatisFieldFormat> format;
  friend bool operator==(const IsatisFieldInfo&, const IsatisFieldInfo&) = default;
};

struct IsatisHeader {
  IsatisFileInfo file_info;   // merged over every file block
  IsatisGridInfo grid_info;   // the last grid block
  std::vector<IsatisFieldInfo> fields;  // in file order
  friend bool operator==(const IsatisHeader&, const IsatisHeader&) = default;
};

// The blocks of a header text folded into a header, without the checks of
// read_header. A text that cannot be parsed gives an empty header.
IsatisHeader parse_header_text(std::string_view text);

// The checks every readable grid passes, in their order; the first failing
// one's message.
helper::Result<void> check_header(const IsatisHeader& header);

// A header read and checked, with the mapped file and where its first data
// line starts.
struct HeaderRead {
  IsatisHeader header;
  MappedFile file;
  std::size_t data_start = 0;
};

// Opens `file_name` inside `root`, reads the '#' lines up to the first line
// that does not begin with '#', and checks them.
helper::Result<HeaderRead> read_header(const std::filesystem::path& root, std::string_view file_name);

// Voxet when the grid has a vertical axis, else ElevationGrid; or the
// message of the grid-geometry or consistency check.
helper::Result<GeometryType> grid_kind(const IsatisGridInfo& grid);

// Stable sort by id. A field without an id breaks an expectation.
void sort_fields_by_id(std::vector<IsatisFieldInfo>& fields);

// The zero-based column of the field "elevation_data" of an elevation grid.
std::optional<std::int64_t> elevation_field_index(const IsatisGridInfo& grid,
                                                  const std::vector<IsatisFieldInfo>& fields);

// Whether a field of this id holds the heights of that elevation index
// (wrapping: ids are not range-checked).
inline bool is_elevation_id(std::int64_t id, std::int64_t elevation_index) {
  return static_cast<std::uint64_t>(id) == static_cast<std::uint64_t>(elevation_index) + 1;
}

// The grid's axes, one cell long each: the columns of Rz(theta) Ry(phi)
// Rx(psi) scaled by dx, dy, dz (an absent dz counts as 1).
struct GridAxes {
  geometry::Vec3 u, v, w;
};
GridAxes grid_axes(const IsatisGridInfo& grid);

// The attribute descriptions of the header entry, for fields sorted by id.
std::vector<HeaderProperty> field_attributes(const std::vector<IsatisFieldInfo>& sorted_fields,
                                             std::optional<std::int64_t> elevation_index);

// The file name cut before its last '.'.
std::string geometry_name(std::string_view file_name);

// The header function: one entry, a voxet or an elevation grid.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name);

}  // namespace oxa::parsers::isatis
