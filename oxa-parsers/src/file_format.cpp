/*
 * Holds the table of known file formats and translates between the enumerations and their names,
 * numbers and counterparts. The format queries go through one row lookup, so a format's name,
 * reader flag and header listing are kept in a single place. Geometry names come from an array
 * indexed by the enumerator's value, while the feature type and Z-axis conversions are plain
 * switches. Values outside the enumerations get a neutral answer, such as \"?\", an empty optional
 * or an error.
 */
#include "oxa/parsers/file_format.hpp"

#include <array>

namespace oxa::parsers {
namespace {

// One row per format; `reader` and `listing` are independent, as COMPOSITE_PROFILE_PARSER has a
// reader but no header listing.
struct FormatRow {
  FileFormat format;
  std::string_view name;
  bool reader;
  HeaderListing listing;
};

// Short aliases that keep the table rows on one line.
constexpr auto L = HeaderListing::Listed;
constexpr auto S = HeaderListing::SegyElsewhere;
constexpr auto N = HeaderListing::NotSupported;

// The size is spelled out: surplus rows do not compile, but missing ones would silently be filled
// with zeroed entries, so it has to change with the rows. Rows are found by search, so their order
// is free.
constexpr std::array<FormatRow, 33> kFormats{{
    {FileFormat::SFS, "SFS", true, L},
    {FileFormat::SFSPLUS, "SFSPLUS", true, L},
    {FileFormat::GOCAD, "GOCAD", true, L},
    {FileFormat::X3DOMBIN, "X3DOMBIN", true, L},
    {FileFormat::ISATIS, "ISATIS", true, L},
    {FileFormat::CSV, "CSV", false, N},
    {FileFormat::I3S, "I3S", false, N},
    {FileFormat::USD, "USD", false, N},
    {FileFormat::IFC, "IFC", true, L},
    {FileFormat::SEGY, "SEGY", true, S},
    {FileFormat::SEGYPOINT, "SEGYPOINT", true, S},
    {FileFormat::SEGYLINE, "SEGYLINE", true, S},
    {FileFormat::OBJ, "OBJ", true, L},
    {FileFormat::STL, "STL", true, L},
    {FileFormat::GPKG, "GPKG", true, L},
    {FileFormat::SHP, "SHP", true, L},
    {FileFormat::OXAWEB, "OXAWEB", false, N},
    {FileFormat::SHPCOLLECTION, "SHPCOLLECTION", true, L},
    {FileFormat::GLTF, "GLTF", false, N},
    {FileFormat::KML, "KML", false, N},
    {FileFormat::SHPPOINTCLOUD, "SHPPOINTCLOUD", true, L},
    {FileFormat::RESQML, "RESQML", true, L},
    {FileFormat::GEOTIFF, "GEOTIFF", false, N},
    {FileFormat::TILES3D, "TILES3D", false, N},
    {FileFormat::NETCDF, "NETCDF", true, L},
    {FileFormat::FDSN, "FDSN", true, L},
    {FileFormat::SAXQUAKE, "SAXQUAKE", true, L},
    {FileFormat::GPKGPOINTCLOUD, "GPKGPOINTCLOUD", false, N},
    {FileFormat::GEOH5, "GEOH5", true, L},
    {FileFormat::PICKED_SEGY_HORIZONS, "PICKED_SEGY_HORIZONS", true, L},
    {FileFormat::SURPAC, "SURPAC", true, L},
    {FileFormat::COMPOSITE_PROFILE_PARSER, "COMPOSITE_PROFILE_PARSER", true, N},
    {FileFormat::VTK, "VTK", true, L},
}};

// Compares numbers instead of indexing, so gaps in the numbering do no harm and an unknown number
// yields null.
const FormatRow* row_of(std::uint32_t number) {
  for (const auto& row : kFormats) {
    if (static_cast<std::uint32_t>(row.format) == number) return &row;
  }
  return nullptr;
}

const FormatRow& row_of(FileFormat format) {
  // Every enumerator has a row; a value cast from an unchecked number has none.
  static constexpr FormatRow kNoFormat{FileFormat::SFS, "?", false, N};
  const FormatRow* row = row_of(static_cast<std::uint32_t>(format));
  // The fallback is static because a reference to it is returned. Its format field says SFS, but
  // callers of this overload read only name, reader or listing, so that value does not get out.
  return row ? *row : kNoFormat;
}

// The position is the enumerator's numeric value, so the order must follow GeometryType.
constexpr std::array<std::string_view, 11> kGeometryTypeNames{
    "Undefined", "PointSet", "MultiLine", "Tin",           "Tetrahedral", "Voxet",
    "SGrid",     "Profile",  "ElevationGrid", "Segy2D",    "Segy3D"};

}  // namespace

std::string_view file_format_name(FileFormat format) { return row_of(format).name; }

// The way to turn an outside number into a FileFormat: it yields a value only if the table has a
// row for it.
std::optional<FileFormat> file_format_from_number(std::uint32_t number) {
  const FormatRow* row = row_of(number);
  if (!row) return std::nullopt;
  return row->format;
}

bool file_format_has_reader(FileFormat format) { return row_of(format).reader; }

HeaderListing file_format_header_listing(FileFormat format) { return row_of(format).listing; }

std::string_view geometry_type_name(GeometryType type) {
  const auto i = static_cast<std::size_t>(type);
  // A negative value would turn into a huge index by the cast, so one comparison covers both ends.
  return i < kGeometryTypeNames.size() ? kGeometryTypeNames[i] : "?";
}

// The two arguments are not interchangeable: an undefined request accepts any defined kind, but an
// undefined find is refused even then. MultiLine and Profile stand in for each other, so a
// requested Profile accepts a found MultiLine, while Tin and PointSet do not match.
bool is_kind_compatible(GeometryType requested, GeometryType found) {
  if (found == GeometryType::Undefined) return false;
  if (requested == GeometryType::Undefined || requested == found) return true;
  const auto line_like = [](GeometryType t) { return t == GeometryType::MultiLine || t == GeometryType::Profile; };
  return line_like(requested) && line_like(found);
}

// Several inputs end as Undefined: no type, Unknown and SubdividedGeometry. The reverse function
// therefore cannot restore them and gives nullopt.
GeometryType geometry_type_from_feature_type(std::optional<network::FeatureType> type) {
  if (!type) return GeometryType::Undefined;
  using FT = network::FeatureType;
  switch (*type) {
    case FT::PointSet: return GeometryType::PointSet;
    case FT::Tin: return GeometryType::Tin;
    case FT::MultiLine: return GeometryType::MultiLine;
    case FT::Tetrahedral: return GeometryType::Tetrahedral;
    case FT::Voxet: return GeometryType::Voxet;
    case FT::SGrid: return GeometryType::SGrid;
    case FT::Profile: return GeometryType::Profile;
    case FT::ElevationGrid: return GeometryType::ElevationGrid;
    case FT::Segy2d: return GeometryType::Segy2D;
    case FT::Segy3d: return GeometryType::Segy3D;
    case FT::SubdividedGeometry:
    case FT::Unknown: return GeometryType::Undefined;
  }
  // The switch has no default label, so compilers can warn about an enumerator without a case;
  // this line serves values outside the enumeration.
  return GeometryType::Undefined;
}

std::optional<network::FeatureType> feature_type_from_geometry_type(GeometryType type) {
  using FT = network::FeatureType;
  switch (type) {
    case GeometryType::PointSet: return FT::PointSet;
    case GeometryType::Tin: return FT::Tin;
    case GeometryType::MultiLine: return FT::MultiLine;
    case GeometryType::Tetrahedral: return FT::Tetrahedral;
    case GeometryType::Voxet: return FT::Voxet;
    case GeometryType::SGrid: return FT::SGrid;
    case GeometryType::Profile: return FT::Profile;
    case GeometryType::ElevationGrid: return FT::ElevationGrid;
    case GeometryType::Segy2D: return FT::Segy2d;
    case GeometryType::Segy3D: return FT::Segy3d;
    case GeometryType::Undefined: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view z_axis_kind_name(ZAxisKind kind) {
  switch (kind) {
    case ZAxisKind::Spatial: return "Spatial";
    case ZAxisKind::Temporal: return "Temporal";
    case ZAxisKind::Any: return "Any";
  }
  return "Unknown";
}

// Any has no code of its own and never results from this call; numbers other than 1 and 2,
// including 0, are errors.
helper::Result<ZAxisKind> z_axis_kind_from_server(std::int32_t code) {
  if (code == 1) return ZAxisKind::Spatial;
  if (code == 2) return ZAxisKind::Temporal;
  return std::unexpected(helper::Report::msg("Unknown Z-axis type"));
}

}  // namespace oxa::parsers
