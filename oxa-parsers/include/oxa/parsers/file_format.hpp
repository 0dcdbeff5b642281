#pragma once
// The input file formats, the kinds of geometry a file can hold, and the
// z-axis kind of a feature class, with the conversions between the readers'
// and the server's forms.
#include <cstdint>
#include <optional>
#include <string_view>

#include "oxa/helper/report.hpp"
#include "oxa/network/feature_type.hpp"

namespace oxa::parsers {

// Numbers are fixed and sparse: 2, 3, 8, 9, 21 and 24 belong to no format.
enum class FileFormat : std::uint8_t {
  SFS = 0,
  SFSPLUS = 1,
  GOCAD = 4,
  X3DOMBIN = 5,
  ISATIS = 6,
  CSV = 7,
  I3S = 10,
  USD = 11,
  IFC = 12,
  SEGY = 13,
  SEGYPOINT = 14,
  SEGYLINE = 15,
  OBJ = 16,
  STL = 17,
  GPKG = 18,
  SHP = 19,
  OXAWEB = 20,
  SHPCOLLECTION = 22,
  GLTF = 23,
  KML = 25,
  SHPPOINTCLOUD = 26,
  RESQML = 27,
  GEOTIFF = 28,
  TILES3D = 29,
  NETCDF = 30,
  FDSN = 31,
  SAXQUAKE = 32,
  GPKGPOINTCLOUD = 33,
  GEOH5 = 34,
  PICKED_SEGY_HORIZONS = 35,
  SURPAC = 36,
  COMPOSITE_PROFILE_PARSER = 37,
  VTK = 38,
};

// The name as written in messages and traces ("PICKED_SEGY_HORIZONS").
std::string_view file_format_name(FileFormat format);
// Nothing for a number that is no format.
std::optional<FileFormat> file_format_from_number(std::uint32_t number);
// Whether the parser factory builds a reader for the format.
bool file_format_has_reader(FileFormat format);

// What the header dispatcher does with a format.
enum class HeaderListing : std::uint8_t { Listed, SegyElsewhere, NotSupported };
HeaderListing file_format_header_listing(FileFormat format);

// The kind of one geometry found in a file. As a requested kind, Undefined
// means any kind.
enum class GeometryType : std::uint8_t {
  Undefined = 0,
  PointSet = 1,
  MultiLine = 2,
  Tin = 3,
  Tetrahedral = 4,
  Voxet = 5,
  SGrid = 6,
  Profile = 7,
  ElevationGrid = 8,
  Segy2D = 9,
  Segy3D = 10,
};

std::string_view geometry_type_name(GeometryType type);

// Whether a header function lists a geometry of kind `found` for a caller
// who asked for `requested`. A found kind of Undefined is never listed.
bool is_kind_compatible(GeometryType requested, GeometryType found);

// By name; SubdividedGeometry, Unknown and an unset value give Undefined.
GeometryType geometry_type_from_feature_type(std::optional<network::FeatureType> type);
// By name; Undefined has no counterpart.
std::optional<network::FeatureType> feature_type_from_geometry_type(GeometryType type);

// Whether z is a length (elevation, depth) or a time. Any is no feature
// class's kind: a reader given it checks nothing (navigation lines).
enum class ZAxisKind : std::uint8_t { Spatial = 0, Temporal = 1, Any = 2 };
// How a header entry stores an unset kind: 2, the number of Any, which no
// file's header reports as its own.
inline constexpr std::uint8_t kUnsetZAxisKind = 2;

std::string_view z_axis_kind_name(ZAxisKind kind);
// Code 1 is Spatial, 2 Temporal; anything else fails with "Unknown Z-axis type".
helper::Result<ZAxisKind> z_axis_kind_from_server(std::int32_t code);

}  // namespace oxa::parsers
