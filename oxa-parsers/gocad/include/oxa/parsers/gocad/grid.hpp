#pragma once
// What voxets, GSurfs and SGrids share: the PROPERTY blocks of their headers
// and the binary property files they name, the axis lines, and the
// region-flag files. Every companion file is big-endian, has no header, is
// opened inside the root folder and is streamed in bounded chunks.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/syntax.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers::gocad {

// Companion files are read in chunks of at most this size.
inline constexpr std::size_t kGridChunk = 1048576;

// Absent, floating (as read from the header) or integer (for Int64 columns).
using GridNoData = std::variant<std::monostate, double, std::int64_t>;

// One PROPERTY block of a grid header.
struct GridPropertyHeader {
  std::optional<std::string> name;
  std::optional<std::string> file;
  std::optional<std::int64_t> element_size;
  std::optional<std::int64_t> is_signed;
  std::optional<std::string> element_type;
  std::optional<std::string> format;
  std::optional<std::string> storage_type;
  std::optional<std::string> interpolation_method;
  GridNoData no_data_value;
  std::optional<PropAlignment> alignment;
  friend bool operator==(const GridPropertyHeader&, const GridPropertyHeader&) = default;
};

// Applies one record: PROPERTY starts a block, PROP_* and
// INTERPOLATION_METHOD lines change the last one.
helper::Result<void> parse_grid_property_header(const GocadRecord& record, std::vector<GridPropertyHeader>& headers);
// With `required`, no block at all fails with "No Property-Headers found".
helper::Result<std::vector<GridPropertyHeader>> parse_grid_property_headers(std::span<const GocadRecord> records,
                                                                            bool required);
// Signed 16-bit values of a "block" property.
bool is_short_block_property(const GridPropertyHeader& header);

// How the values of a property file are stored: big-endian integers of
// one, two or four bytes (octets, shorts, ints), or 4-byte IEEE floats.
struct GridValueEncoding {
  std::uint8_t size = 4;
  bool integer = false;
  bool is_signed = true;
  friend bool operator==(const GridValueEncoding&, const GridValueEncoding&) = default;
};
// The encoding the header declares, or why its values cannot be read.
std::expected<GridValueEncoding, std::string> grid_value_encoding(const GridPropertyHeader& header);
// Whether the system reads the property: named, with a file, and of an
// encoding above.
bool is_valid(const GridPropertyHeader& header);
// The type a readable property's values have: Int64 for integers.
ParsedPropertyType grid_native_type(const GridPropertyHeader& header);
// The one-letter names "W" and "Z" that hold a GSurf's heights.
bool is_height_name(const std::optional<std::string>& name);
// Whether a header is named "W" or "Z".
bool has_height_property(std::span<const GridPropertyHeader> headers);
// The first header named "W" or "Z", or nullptr.
const GridPropertyHeader* find_height_property(std::span<const GridPropertyHeader> headers);
// Whether the property becomes a column of a grid of this type.
bool is_grid_column(const GridPropertyHeader& header, GocadObjectType type);

// One column per readable property, in header order; Int64 columns get an
// integer no-data value in their header. A property that cannot be read
// (other than a GSurf's heights) is left out with a warning event that
// names it and says why, so that none is left out unsaid.
helper::Result<geometry::GeometryProperties> make_grid_property_columns(std::vector<GridPropertyHeader>& headers,
                                                                        GocadObjectType type,
                                                                        std::optional<PropAlignment> alignment,
                                                                        std::span<const CrossParseRequest> requests);

// One readable property file and the column it fills.
struct GridPropertyJob {
  std::size_t column{};  // index in the column list
  std::string file_name;
  std::unique_ptr<InputFile> file;
  std::optional<helper::Report> open_error;
  GridValueEncoding encoding;
  GridNoData no_data;
  geometry::PropertyType type{geometry::PropertyType::Float32};
  std::uint64_t read = 0;  // elements so far
  bool done = false;
};

// The property files of a grid, opened and measured, not yet read.
class GridPropertyFiles {
 public:
  GridPropertyFiles();
  GridPropertyFiles(GridPropertyFiles&&) noexcept;
  GridPropertyFiles& operator=(GridPropertyFiles&&) noexcept;
  ~GridPropertyFiles();

 private:
  friend helper::Result<GridPropertyFiles> open_grid_properties(const std::vector<GridPropertyHeader>&,
                                                                std::span<const geometry::PropertyType>,
                                                                const std::filesystem::path&, GocadObjectType,
                                                                std::uint64_t);
  friend helper::Result<void> read_grid_properties(GridPropertyFiles&, geometry::PartWriter&);
  std::vector<GridPropertyJob> jobs_;
  std::uint64_t values_ = 0;
};

// Opens every readable property file inside the root folder. Each must hold
// exactly `values` elements; a shorter or longer file is an error here,
// before anything is sent. `column_types` are the types of the columns made
// for the same headers.
helper::Result<GridPropertyFiles> open_grid_properties(const std::vector<GridPropertyHeader>& headers,
                                                       std::span<const geometry::PropertyType> column_types,
                                                       const std::filesystem::path& root, GocadObjectType type,
                                                       std::uint64_t values);
// Streams the files into their columns of `part`: in turns of one chunk per
// file, through one reused buffer.
helper::Result<void> read_grid_properties(GridPropertyFiles& files, geometry::PartWriter& part);

// The first entry of `keyword` with exactly `dimension` (2 or 3) numbers;
// with 2, the third number is 1.0.
helper::Result<std::array<double, 3>> find_axis_entry(std::span<const GocadRecord> records, std::string_view keyword,
                                                      int dimension);

// The region-flag description of the header without its bytes (regions
// sorted by bit number), for creating the grid.
helper::Result<geometry::RegionFlags> region_flags_header(const GocadGeomInfo& info);

// A region-flag file whose declared array it was checked to hold.
struct RegionFlagFile {
  std::unique_ptr<InputFile> file;
  std::uint64_t offset = 0;
  std::uint64_t esize = 0;
  std::uint64_t bytes = 0;
};
// The elements a grid's region flags may belong to: its nodes, and for an
// SGrid its cells too.
struct FlaggedElements {
  std::uint64_t nodes = 0;
  std::optional<std::uint64_t> cells;
};
// Opens the flags file inside the root folder; a negative offset, size or
// length, or a file that ends before the declared array, is InvalidRegionFlags.
// The array must hold one flag per node or per cell of the grid.
helper::Result<RegionFlagFile> open_region_flags(const GocadGeomInfo& info, const std::filesystem::path& root,
                                                 FlaggedElements elements);
// Reads the array in whole records of at most one chunk and appends them.
helper::Result<void> read_region_flags(RegionFlagFile& flags,
                                       const std::function<helper::Result<void>(std::span<const std::uint8_t>)>& append);

// The size of an open companion file.
helper::Result<std::uint64_t> file_size(const InputFile& file);
// Reads until `size` bytes are in or the file ends; the count read.
helper::Result<std::size_t> read_fully(const InputFile& file, std::uint8_t* into, std::size_t size);

}  // namespace oxa::parsers::gocad
