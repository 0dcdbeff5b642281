#pragma once
// The netCDF grid reader (format NETCDF): a file with the coordinate
// variables "x", "y" and "z" and data variables over the dimensions
// (x, y, z) becomes one voxet whose property columns are the data
// variables, x index fastest. The file is opened through the root-folder
// check and read with netCDF-C, classic and netCDF-4 files alike.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/netcdf.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers {

class NetcdfParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

namespace netcdf {

// The one entry of a grid file: its title, global attributes, the data
// variables as attribute descriptions and the SRS; no grid value is read.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name);

struct SrsAttributes {
  std::optional<std::uint32_t> epsg_code;
  // No usable "epsg", but a three-dimensional variable names auxiliary
  // longitude and latitude variables in "coordinates" (then EPSG 4326).
  bool has_coordinates = false;
};

// The "epsg" attribute of the first coordinate variable that has one, else
// whether any three-dimensional variable has a "coordinates" attribute.
helper::Result<SrsAttributes> read_srs_attributes(const helper::netcdf::File& file);

struct GridPlacement {
  geometry::Point origin;
  geometry::GridOrientation orientation;
};

// The grid's origin and the change of position per step of each index, from
// the coordinate variables (or the auxiliary longitude and latitude).
// Coordinates that are not evenly spaced are refused.
helper::Result<GridPlacement> parse_srs(const helper::netcdf::File& file, const helper::netcdf::Variable& x,
                                        const helper::netcdf::Variable& y, const helper::netcdf::Variable& z);

// (value at the origin, change per x index, change per y index) of an
// auxiliary coordinate variable over the dimensions x and y of lengths
// (nx, ny); refused when its values do not change evenly along both.
helper::Result<std::array<double, 3>> check_coordinate_dimensions(const helper::netcdf::File& file,
                                                                  const helper::netcdf::Variable& x,
                                                                  const helper::netcdf::Variable& c,
                                                                  std::uint64_t nx, std::uint64_t ny);

// The no-data value of a data variable as its attribute gives it.
struct MissingValue {
  std::variant<std::monostate, std::int64_t, double, std::string> value;
};
MissingValue missing_value_of(const std::optional<helper::netcdf::Attribute>& attribute);

}  // namespace netcdf
}  // namespace oxa::parsers
