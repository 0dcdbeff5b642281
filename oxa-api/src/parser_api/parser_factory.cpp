/*
 * Turns a file format and its parsing options into a ready reader by looking up a builder function
 * in a table keyed by format. construct_reader converts the property requests, packs everything
 * into a ParserRequest and passes it to ParserTable::build, which runs the builder in that row.
 * The other two construct functions call construct_reader and return the same object through
 * another interface. SEG-Y navigation lines and profile parts need parsers of their own, and these
 * are built from the same table that the request carries. Failures come back as error results
 * rather than exceptions.
 */
#include "oxa/api/parser_api/parser_factory.hpp"

#include <fmt/format.h>

#include "oxa/api/parser_api/segy_settings.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"
#include "oxa/parsers/profile_parser/profile_parser.hpp"
#include "oxa/parsers/ifc/ifc_parser.hpp"
#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"
#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "oxa/parsers/x3dombinary/x3dom_binary_parser.hpp"

namespace oxa::api {
namespace {

using parsers::FileFormat;
using Built = helper::Result<std::unique_ptr<parsers::SinkReader>>;

constexpr std::string_view kFactoryTarget = "oxa3_api::feature_api::boxed_parser_helper";

// A row with this builder marks a format that is known but not parsed through this function. It
// differs from having no row, which makes ParserTable::build answer with reader_not_available, so
// dropping such a row changes the message the caller gets.
Built refused(ParserRequest& r) { return std::unexpected(unsupported_format(r.format)); }

// The SEG-Y formats: the settings are validated and the navigation line read
// before the reader would be handed back.
Built segy(ParserRequest& r) {
  // A request without SEG-Y settings passes this step with defaults, and one without a navigation
  // file passes the next step untouched. The table is handed on because the navigation file is
  // itself read by a parser built from it.
  auto settings = segy_parser_from_options(r.options, r.z_axis);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto read = navigation_line_from_file(*settings, r.table); !read) return std::unexpected(std::move(read.error()));
  std::unique_ptr<parsers::SinkReader> reader;
  // The settings are moved out, so make can serve only one call; the branches below call it
  // exactly once. The field is set while the pointer still has its concrete type, since reader
  // holds just the SinkReader base.
  auto make = [&]<class P>() {
    auto p = std::make_unique<P>();
    p->segy_settings = std::move(*settings);
    reader = std::move(p);
  };
  // The lambda has no argument from which P could be deduced, so the type is named through its
  // call operator. The last branch takes whatever is neither SEGYPOINT nor SEGYLINE, which in the
  // standard table is only SEGY.
  if (r.format == FileFormat::SEGYPOINT) make.template operator()<parsers::segy::SEGYPointParser>();
  else if (r.format == FileFormat::SEGYLINE) make.template operator()<parsers::segy::SEGYLineParser>();
  else make.template operator()<parsers::segy::SEGYParser>();
  return reader;
}

Built picked_segy_horizons(ParserRequest&) {
  return std::make_unique<parsers::picked_segy_horizons::PickedSegyHorizonsParser>();
}

// The names are moved out of the options, so the request no longer holds them afterwards.
Built geopackage(ParserRequest& r) {
  auto p = std::make_unique<parsers::gdal_based::GeopackageParser>();
  p->model_name = std::move(r.options.model_name);
  p->model_name_attribute = std::move(r.options.model_name_attribute);
  // Set without consulting r.options.fc_geometry_type, which the ifc builder does pass on.
  p->geometry_type = parsers::GeometryType::Undefined;
  return p;
}

Built shapefile(ParserRequest& r) {
  auto p = std::make_unique<parsers::gdal_based::ShapefileParser>();
  p->model_name_attribute = std::move(r.options.model_name_attribute);
  p->model_name = std::move(r.options.model_name);
  p->geometry_type = parsers::GeometryType::Undefined;
  return p;
}

// The z axis given to construct_reader ends up in temporal_z_axis. For a GOCAD navigation line
// that value is ZAxisKind::Any, chosen in navigation_line_from_file.
Built gocad(ParserRequest& r) {
  auto p = std::make_unique<parsers::gocad::GocadParser>();
  p->read_offset_start = r.options.read_offset_start;
  p->read_offset_end = r.options.read_offset_end;
  p->crossparse_properties = r.property_requests;
  p->temporal_z_axis = r.z_axis;
  return p;
}
// No parsing option reaches the VTK reader.
Built vtk(ParserRequest&) { return std::make_unique<parsers::vtk::VtkParser>(); }

Built shapefile_collection(ParserRequest&) {
  auto p = std::make_unique<parsers::gdal_based::ShapefileCollectionParser>();
  p->collection_type = parsers::GeometryType::Undefined;
  return p;
}

// Takes property requests, which the plain shapefile builder does not pass on, but leaves
// model_name_attribute unused.
Built shapefile_point_cloud(ParserRequest& r) {
  auto p = std::make_unique<parsers::gdal_based::MergeShapefileParser>();
  p->crossparse_properties = std::move(r.property_requests);
  p->model_name = std::move(r.options.model_name);
  return p;
}

Built obj(ParserRequest& r) {
  auto p = std::make_unique<parsers::ObjParser>();
  p->model_name = std::move(r.options.model_name);
  // Without a shift in the options the parser keeps its own initial value; it is not overwritten
  // with zeros here.
  if (r.options.shift) p->shift = {r.options.shift->x, r.options.shift->y, r.options.shift->z};
  p->up_axis = r.options.up_axis.value_or(parsers::UpAxis::Z);
  // Anything other than LeftHanded becomes RightHanded, so the parser always receives one of these
  // two values.
  p->coordinate_orientation = r.options.coordinate_orientation == parsers::CoordinateOrientation::LeftHanded
                                  ? parsers::CoordinateOrientation::LeftHanded
                                  : parsers::CoordinateOrientation::RightHanded;
  return p;
}

Built stl(ParserRequest&) { return std::make_unique<parsers::StlParser>(); }

// No parsing option reaches the event list readers.
Built fdsn(ParserRequest&) { return std::make_unique<parsers::fdsn::FdsnParser>(); }
Built sax_quake(ParserRequest&) { return std::make_unique<parsers::sax_quake::SaxQuakeParser>(); }
// The readers on libhdf5 and netCDF-C read files other people made with
// libraries that read them freely: they run in the confined process, built
// there from the request; what selects the object is checked here, before
// a reader would be handed back. No parsing option reaches the netCDF
// reader.
Built confined(ParserRequest& r) {
  auto request = parsers::confined::ReaderRequest::from_options(r.format, r.options);
  if (!request) return std::unexpected(std::move(request.error()));
  // The environment is read again for each request, so a bad configuration fails the request here,
  // even though start_confined_readers drops the same error. The object selection is checked
  // first, so its error is the one reported when both are bad.
  auto settings = parsers::confined::ConfinementSettings::from_environment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_unique<parsers::confined::ConfinedReader>(std::move(*request), std::move(*settings));
}

Built isatis(ParserRequest& r) {
  auto p = std::make_unique<parsers::isatis::IsatisParser>();
  p->crossparse_properties = std::move(r.property_requests);
  return p;
}

// No parsing option reaches the Surpac reader.
Built surpac(ParserRequest&) { return std::make_unique<parsers::surpac::SurpacParser>(); }

// Missing IFC settings are replaced by a default-constructed IfcPeuckerParams, so the parser is
// always given a full set of parameters.
Built ifc(ParserRequest& r) {
  return std::make_unique<parsers::ifc::IfcParser>(r.options.ifc_settings.value_or(parsers::IfcPeuckerParams{}),
                                                   parsers::geometry_type_from_feature_type(r.options.fc_geometry_type));
}

Built x3dom_binary(ParserRequest&) {
  return std::make_unique<parsers::X3domBinaryParser>(parsers::default_x3dom_buffer_names());
}

Built sfs(ParserRequest& r) {
  auto p = std::make_unique<parsers::sfs::SfsParser>();
  p->crossparse_properties = std::move(r.property_requests);
  return p;
}

Built sfs_plus(ParserRequest& r) {
  auto p = std::make_unique<parsers::sfs::SfsPlusParser>();
  p->crossparse_properties = std::move(r.property_requests);
  return p;
}

Built composite_profile(ParserRequest& r) {
  const ParserTable& table = r.table;
  // Every part of a profile is read into memory and placed by the profile parser.
  auto nested = [&table](FileFormat format, const parsers::FileParsingOptions& options,
                         parsers::ZAxisKind z_axis) -> helper::Result<std::unique_ptr<parsers::BufferedParser>> {
    return construct_buffered_parser(format, options, z_axis, table);
  };
  auto parser = parsers::profile_parser::make_profile_parser(r.options, r.z_axis, nested);
  if (!parser) return std::unexpected(std::move(parser.error()));
  return std::unique_ptr<parsers::SinkReader>(std::move(*parser));
}

// What each format number gets. A format without a row answers that its
// reader is not available.
ParserTable make_standard_table() {
  // One builder may serve several rows. The three SEG-Y rows share segy, which picks the reader
  // class from r.format, and RESQML, NETCDF and GEOH5 share confined, which passes r.format into
  // the ReaderRequest.
  ParserTable t;
  t.set(FileFormat::SFS, sfs);
  t.set(FileFormat::SFSPLUS, sfs_plus);
  t.set(FileFormat::GOCAD, gocad);
  t.set(FileFormat::X3DOMBIN, x3dom_binary);
  t.set(FileFormat::ISATIS, isatis);
  t.set(FileFormat::CSV, refused);
  t.set(FileFormat::I3S, refused);
  t.set(FileFormat::USD, refused);
  t.set(FileFormat::IFC, ifc);
  t.set(FileFormat::SEGY, segy);
  t.set(FileFormat::SEGYPOINT, segy);
  t.set(FileFormat::SEGYLINE, segy);
  t.set(FileFormat::OBJ, obj);
  t.set(FileFormat::STL, stl);
  t.set(FileFormat::GPKG, geopackage);
  t.set(FileFormat::SHP, shapefile);
  t.set(FileFormat::OXAWEB, refused);
  t.set(FileFormat::SHPCOLLECTION, shapefile_collection);
  t.set(FileFormat::GLTF, refused);
  t.set(FileFormat::KML, refused);
  t.set(FileFormat::SHPPOINTCLOUD, shapefile_point_cloud);
  t.set(FileFormat::RESQML, confined);
  t.set(FileFormat::GEOTIFF, refused);
  t.set(FileFormat::TILES3D, refused);
  t.set(FileFormat::NETCDF, confined);
  t.set(FileFormat::FDSN, fdsn);
  t.set(FileFormat::SAXQUAKE, sax_quake);
  t.set(FileFormat::GPKGPOINTCLOUD, refused);
  t.set(FileFormat::GEOH5, confined);
  t.set(FileFormat::PICKED_SEGY_HORIZONS, picked_segy_horizons);
  t.set(FileFormat::SURPAC, surpac);
  t.set(FileFormat::COMPOSITE_PROFILE_PARSER, composite_profile);
  t.set(FileFormat::VTK, vtk);
  return t;
}

}  // namespace

// Starts the reader servers ahead of the first request. Both a settings error and the result of
// the start are dropped, so the caller learns nothing of a failure here; settings are read and
// checked again when a confined reader is built.
void start_confined_readers(bool until_serving) {
  auto settings = parsers::confined::ConfinementSettings::from_environment();
  if (settings) static_cast<void>(parsers::confined::start_reader_servers(*settings, until_serving));
}

// The table is built on the first call and shared by later ones. Initialization of a
// function-local static is thread-safe, and callers get only a const reference, so concurrent
// lookups need no lock.
const ParserTable& ParserTable::standard() {
  static const ParserTable table = make_standard_table();
  return table;
}

// The request is taken by non-const reference because builders move names, property requests and
// settings out of it. Use a fresh request for each build. A row whose function is empty counts as
// no row.
helper::Result<std::unique_ptr<parsers::SinkReader>> ParserTable::build(ParserRequest& request) const {
  const auto row = rows_.find(request.format);
  if (row == rows_.end() || !row->second) return std::unexpected(reader_not_available(request.format));
  return row->second(request);
}

helper::Report unsupported_format(parsers::FileFormat format) {
  return helper::Report::msg(
      fmt::format("Parsing of {} files is not supported by this function.", parsers::file_format_name(format)));
}

helper::Report reader_not_available(parsers::FileFormat format) {
  return helper::Report::msg(
      fmt::format("Reading {} files is not available in this version.", parsers::file_format_name(format)));
}

helper::Result<std::unique_ptr<parsers::SinkReader>> construct_reader(parsers::FileFormat format,
                                                                      parsers::FileParsingOptions options,
                                                                      parsers::ZAxisKind z_axis,
                                                                      const ParserTable& table) {
  // Done before the table lookup, so a malformed property request is reported even for a format
  // that would be refused anyway. It must also come before options is moved into the request
  // below.
  auto requests = parsers::to_crossparse_requests(options.crossparse_properties);
  if (!requests) return std::unexpected(std::move(requests.error()));
  // The check avoids building the debug text of the options when nobody listens. It has to use the
  // same level and target as the emit, and the text has to be made while options still holds its
  // values.
  if (helper::tracing::enabled(helper::tracing::Level::Debug, kFactoryTarget)) {
    helper::tracing::emit(helper::tracing::Level::Debug, kFactoryTarget, "Construct parser",
                          {{"file_format", std::string(parsers::file_format_name(format))},
                           {"options", parsers::debug(options)}});
  }
  // From here on builders use the converted requests in property_requests rather than the raw
  // options.crossparse_properties.
  ParserRequest request{format, std::move(options), std::move(*requests), z_axis, table};
  return table.build(request);
}

helper::Result<std::unique_ptr<parsers::UploadParser>> construct_parser(parsers::FileFormat format,
                                                                        parsers::FileParsingOptions options,
                                                                        parsers::ZAxisKind z_axis,
                                                                        const ParserTable& table) {
  auto reader = construct_reader(format, std::move(options), z_axis, table);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::unique_ptr<parsers::UploadParser>(std::move(*reader));
}

// Used where a file is read to the end and its geometry handed back in memory, as for navigation
// lines and the parts of a profile. Ownership moves to the BufferedParser pointer; no second
// object is made.
helper::Result<std::unique_ptr<parsers::BufferedParser>> construct_buffered_parser(parsers::FileFormat format,
                                                                                   parsers::FileParsingOptions options,
                                                                                   parsers::ZAxisKind z_axis,
                                                                                   const ParserTable& table) {
  auto reader = construct_reader(format, std::move(options), z_axis, table);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::unique_ptr<parsers::BufferedParser>(std::move(*reader));
}

}  // namespace oxa::api
