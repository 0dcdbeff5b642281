/*
 * Lists what a file offers for import without importing it. The requested feature type is turned
 * into a geometry type, the file format selects a header parser, and the FileHeaderEntry items it
 * returns are converted to the API's HeaderEntry. An empty list means that the file has nothing of
 * the requested kind, while an error means that it couldn't be listed at all. STL and X3DOM binary
 * headers are built here, the other supported formats in their own parsers.
 */
#include "oxa/api/parser_api/header_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/parser.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"
#include "oxa/parsers/gocad/header.hpp"
#include "oxa/parsers/ifc/ifc_parser.hpp"
#include "oxa/parsers/isatis/header.hpp"
#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "oxa/parsers/x3dombinary/x3dom_binary_parser.hpp"

namespace oxa::api {
namespace {

using parsers::FileFormat;
using parsers::GeometryType;
using parsers::HeaderAttributeKind;
using parsers::ParsedPropertyType;

// With no default, a compiler can point out a parsed type added without a mapping; a value outside
// the enum ends as Unknown.
PropertyDataType property_data_type_of(ParsedPropertyType type) {
  switch (type) {
    case ParsedPropertyType::Int64: return PropertyDataType::Int;
    case ParsedPropertyType::Float32: return PropertyDataType::Float32;
    case ParsedPropertyType::Float64: return PropertyDataType::Float64;
    case ParsedPropertyType::Bool: return PropertyDataType::Bool;
    case ParsedPropertyType::String: return PropertyDataType::String;
    case ParsedPropertyType::VecInt64: return PropertyDataType::VecInt;
    case ParsedPropertyType::VecFloat32: return PropertyDataType::VecFloat32;
    case ParsedPropertyType::VecFloat64: return PropertyDataType::VecFloat64;
    case ParsedPropertyType::VecBool: return PropertyDataType::VecBool;
    case ParsedPropertyType::Timestamp: return PropertyDataType::Timestamp;
  }
  return PropertyDataType::Unknown;
}

// Gives nothing for an unknown kind instead of AttributeDataType::Unknown, so that
// header_entry_from_parser has to treat it as an error. No kind leads to Constrained.
std::optional<AttributeDataType> attribute_data_type_of(HeaderAttributeKind kind) {
  switch (kind) {
    case HeaderAttributeKind::Int: return AttributeDataType::Int;
    case HeaderAttributeKind::Float: return AttributeDataType::Float;
    case HeaderAttributeKind::String: return AttributeDataType::String;
    case HeaderAttributeKind::Bool: return AttributeDataType::Bool;
    case HeaderAttributeKind::Color: return AttributeDataType::Color;
    case HeaderAttributeKind::TimeStamp: return AttributeDataType::TimeStamp;
    case HeaderAttributeKind::Unknown: break;
  }
  return std::nullopt;
}

// Undefined counts as no restriction, so a TIN is offered for it too.
bool offers_tin(GeometryType requested) { return requested == GeometryType::Tin || requested == GeometryType::Undefined; }

// An STL file gives one TIN entry named after the file, so "hill.stl" is listed as "hill". The
// file is opened only to prove that it can be; its contents aren't read. This comes before the
// geometry check, so a missing file is an error even when no TIN was asked for.
helper::Result<std::vector<parsers::FileHeaderEntry>> stl_header(const std::filesystem::path& folder,
                                                                 const std::string& file_name,
                                                                 GeometryType requested) {
  if (auto file = parsers::open_file_in_root(folder, file_name); !file) return std::unexpected(std::move(file.error()));
  if (!offers_tin(requested)) return std::vector<parsers::FileHeaderEntry>{};
  const std::string stem = std::filesystem::path(file_name).stem().string();
  // The stem becomes the entry's name, and file names on some platforms can hold bytes that aren't
  // valid UTF-8.
  if (stem.empty() || !helper::is_valid_utf8(stem)) return std::unexpected(helper::Report::msg("TIN-metadata"));
  parsers::FileHeaderEntry entry;
  entry.name = stem;
  // No colour is read from the file, so each STL entry gets this same one.
  entry.color = parsers::HeaderColor{1.0f, 0.0f, 1.0f, 0.0f};
  entry.geometry_type = GeometryType::Tin;
  return std::vector<parsers::FileHeaderEntry>{std::move(entry)};
}

helper::Result<std::vector<parsers::FileHeaderEntry>> sfs_header(const std::filesystem::path& folder,
                                                                 const std::string& file_name, bool is_sfsplus,
                                                                 GeometryType requested) {
  auto entry = parsers::sfs::parse_header(folder, file_name, is_sfsplus, requested);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::vector<parsers::FileHeaderEntry> out;
  // The outer dereference opens the Result and the inner one the optional; a file without a
  // matching entry leaves the list empty.
  if (*entry) out.push_back(std::move(**entry));
  return out;
}

}  // namespace

// Treats unknowns in two ways: an attribute of unknown kind fails the entry, while a property type
// or geometry type without a counterpart is passed on as Unknown. The entry is taken by value and
// its strings and lists are moved out.
helper::Result<HeaderEntry> header_entry_from_parser(parsers::FileHeaderEntry entry) {
  HeaderEntry out;
  out.attributes.reserve(entry.attributes.size());
  for (auto& a : entry.attributes) {
    const auto type = attribute_data_type_of(a.kind);
    if (!type) return std::unexpected(helper::Report::msg("Unknown parser attribute kind."));
    out.attributes.push_back({std::move(a.name), std::move(a.value), *type});
  }
  out.properties.reserve(entry.properties.size());
  for (auto& p : entry.properties)
    out.properties.push_back({std::move(p.name), std::nullopt, p.kind, property_data_type_of(p.type)});
  out.name = std::move(entry.name);
  // A geometry type with no matching feature type doesn't fail the entry. A format that must not
  // offer such entries has to reject them earlier, as the VTK case in listed_header does.
  out.feature_type = parsers::feature_type_from_geometry_type(entry.geometry_type).value_or(FeatureType::Unknown);
  out.textures = std::move(entry.textures);
  out.object_path = std::move(entry.object_path);
  out.srs = std::move(entry.srs);
  out.read_offset_start = entry.read_offset_start;
  out.read_offset_end = entry.read_offset_end;
  out.color = entry.color;
  out.z_axis = entry.z_axis_code();
  return out;
}

helper::Result<parsers::CrossParseRequest> crossparse_request_from_property(std::string name, PropertyDataType type) {
  // The request takes the type before the name, the reverse of this function's parameters.
  return parsers::to_crossparse_request(parsers::PropertyCrossParseRequest{type, std::move(name)});
}

// Derives the names of the buffer files from file_name and requires the coordinates and indices to
// open, though neither is read here. Unlike stl_header it checks the geometry first, so a request
// for another type returns an empty list without touching the disk.
helper::Result<std::vector<parsers::FileHeaderEntry>> x3dom_header_from_file(const std::filesystem::path& folder,
                                                                             const std::string& file_name,
                                                                             GeometryType requested) {
  if (!offers_tin(requested)) return std::vector<parsers::FileHeaderEntry>{};
  // The reader finds its buffers by the same rule.
  const auto files = parsers::x3dombinary::buffer_files(file_name);
  if (auto f = parsers::open_file_in_root(folder, files.coordinates); !f) return std::unexpected(std::move(f.error()));
  if (auto f = parsers::open_file_in_root(folder, files.indices); !f) return std::unexpected(std::move(f.error()));
  std::optional<parsers::HeaderColor> color;
  // The colour file is optional, and failing to open it just leaves the entry without a colour.
  // Once it opens, however, a colour that can't be read fails the header.
  if (auto f = parsers::open_file_in_root(folder, files.color); f) {
    auto argb = parsers::x3dombinary::read_x3dom_color(**f);
    if (!argb) return std::unexpected(std::move(argb.error()));
    color = *argb;
  }
  parsers::FileHeaderEntry entry;
  entry.name = files.name;
  entry.color = color;
  entry.geometry_type = GeometryType::Tin;
  return std::vector<parsers::FileHeaderEntry>{std::move(entry)};
}

namespace {

// Each case either returns an error or assigns entries, and the code after the switch handles
// failure and conversion for all formats alike. The switch has no default, so a compiler can point
// out a format that was added without a decision here.
helper::Result<std::vector<HeaderEntry>> listed_header(FileFormat format, std::optional<FeatureType> fc_type,
                                                       const std::filesystem::path& folder,
                                                       const std::string& file_name) {
  const GeometryType requested = parsers::geometry_type_from_feature_type(fc_type);
  helper::Result<std::vector<parsers::FileHeaderEntry>> entries = std::vector<parsers::FileHeaderEntry>{};
  switch (format) {
    case FileFormat::SEGY:
    case FileFormat::SEGYPOINT:
    case FileFormat::SEGYLINE:
      // The caller has to route the three SEGY formats elsewhere; reaching this point with one is
      // a programming error, which the message says.
      return std::unexpected(helper::Report::msg("Internal Error: Segy headers are parsed elsewhere."));
    case FileFormat::CSV:
    case FileFormat::I3S:
    case FileFormat::USD:
    case FileFormat::OXAWEB:
    case FileFormat::GLTF:
    case FileFormat::KML:
    case FileFormat::GEOTIFF:
    case FileFormat::TILES3D:
    case FileFormat::GPKGPOINTCLOUD:
    case FileFormat::COMPOSITE_PROFILE_PARSER:
      return std::unexpected(helper::Report::msg("This header parser does not support this file format yet."));
    case FileFormat::STL: entries = stl_header(folder, file_name, requested); break;
    case FileFormat::X3DOMBIN: entries = x3dom_header_from_file(folder, file_name, requested); break;
    case FileFormat::OBJ: entries = parsers::obj::parse_header(folder, file_name, requested); break;
    case FileFormat::IFC: entries = parsers::ifc::parse_header(folder, file_name, requested); break;
    case FileFormat::GPKG:
      // The GDAL-based parsers take the requested geometry wrapped in list settings instead of as
      // a plain argument.
      entries = parsers::gdal_based::geopackage::parse_header(folder, file_name,
                                                              parsers::gdal_based::list_settings(requested));
      break;
    case FileFormat::SHP:
      entries = parsers::gdal_based::shapefile::parse_header(folder, file_name,
                                                             parsers::gdal_based::list_settings(requested));
      break;
    case FileFormat::SHPCOLLECTION:
      entries = parsers::gdal_based::shapefile_collection::parse_header(folder, file_name,
                                                                        parsers::gdal_based::list_settings(requested));
      break;
    case FileFormat::GOCAD: entries = parsers::gocad::header::parse_header(folder, file_name, requested); break;
    case FileFormat::SHPPOINTCLOUD:
      entries = parsers::gdal_based::merge_shapefile_parser::parse_header(
          folder, file_name, parsers::gdal_based::list_settings(requested));
      break;
    // SFS and SFSPLUS share one parser and differ only in the flag.
    case FileFormat::SFS: entries = sfs_header(folder, file_name, false, requested); break;
    case FileFormat::SFSPLUS: entries = sfs_header(folder, file_name, true, requested); break;
    case FileFormat::RESQML:
    case FileFormat::GEOH5:
    case FileFormat::NETCDF: {
      // As their readers, in the confined process.
      auto settings = parsers::confined::ConfinementSettings::from_environment();
      // Without valid settings the header fails; it doesn't fall back to parsing the file in this
      // process.
      if (!settings) return std::unexpected(std::move(settings.error()));
      entries = parsers::confined::confined_header(format, folder, file_name, requested, *settings);
      break;
    }
    case FileFormat::PICKED_SEGY_HORIZONS:
      entries = parsers::picked_segy_horizons::parse_header(folder, file_name, requested);
      break;
    // This parser and the two after it aren't given the requested geometry, so their lists don't
    // depend on fc_type.
    case FileFormat::FDSN: entries = parsers::fdsn::parse_header(folder, file_name); break;
    case FileFormat::SAXQUAKE: entries = parsers::sax_quake::parse_header(folder, file_name); break;
    case FileFormat::ISATIS: entries = parsers::isatis::parse_header(folder, file_name); break;
    case FileFormat::SURPAC: entries = parsers::surpac::parse_header(folder, file_name, requested); break;
    // A single Undefined entry rejects the whole file, even beside entries that could be imported.
    // A failed parse skips the check and keeps its own error, and an empty list passes it.
    case FileFormat::VTK:
      entries = parsers::vtk::vtk_header_from_file(folder, file_name, requested);
      // Rectilinear grids and FIELD data sets have no feature type to offer.
      if (entries && std::ranges::any_of(*entries, [](const parsers::FileHeaderEntry& e) {
            return e.geometry_type == GeometryType::Undefined;
          }))
        return std::unexpected(helper::Report::msg("The VTK file holds no geometry that can be imported."));
      break;
  }
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<HeaderEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    // One entry that can't be converted fails the whole listing, so a caller never gets a list
    // with silent gaps.
    auto converted = header_entry_from_parser(std::move(e));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

helper::Result<std::vector<HeaderEntry>> parse_file_header(FileFormat format, std::optional<FeatureType> fc_type,
                                                           const std::filesystem::path& folder,
                                                           const std::string& file_name) {
  // The whole listing runs inside holding_memory, the conversion as well as the parsing. The
  // lambda may capture by reference because its result is what this function returns, so it has
  // finished before the arguments go away.
  return parsers::holding_memory(file_name, [&] { return listed_header(format, fc_type, folder, file_name); });
}

}  // namespace oxa::api
