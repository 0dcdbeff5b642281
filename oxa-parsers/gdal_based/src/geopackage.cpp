/*
 * Reads a GeoPackage in two ways: parse converts one feature into the sink, and parse_header lists
 * the features of its layers. Both go through the layers in order with one NameRegister and the
 * file stem as base name, so that a name picked from the listing can be found again by parse.
 */
#include "oxa/parsers/gdal_based/geopackage.hpp"

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "reader_support.hpp"

namespace oxa::parsers::gdal_based {

Result<void> GeopackageParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                     GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_parsers::gdal_based::geopackage", "parse_file");
  auto opened = detail::open_geopackage(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const helper::gdal::Dataset* dataset = &opened->dataset;
  const std::string stem = file_stem(file_name);
  // Settled before the search: without a model name the first layer names the result, even if the
  // feature comes from a later layer.
  auto name = model_name_or_layer_name(model_name, *dataset);
  if (!name) return std::unexpected(std::move(name.error()));

  // One register for all layers, as in the header listing.
  NameRegister names;
  const int layers = dataset->layer_count();
  for (int index = 0; index < layers; ++index) {
    auto layer = dataset->layer_or_error(index);
    if (!layer) return std::unexpected(std::move(layer.error()));
    helper::gdal::Feature feature = find_named_feature(*layer, model_name, stem, model_name_attribute, names);
    // An empty layer or one without the wanted name is passed over.
    if (!feature) continue;
    // Moving the name inside the loop is fine because each path from here returns.
    auto vertices = detail::convert_feature(feature.get(), std::move(*name), geometry_type, sink);
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    // A conversion that yields no vertices counts as a failure, not as an empty model.
    if (*vertices == 0) return std::unexpected(Report::msg(std::string(detail::kNoCompatiblePoints)));
    return {};
  }
  return std::unexpected(Report::msg(fmt::format("Desired GDAL feature not found in file ({}).", file_name)));
}

namespace geopackage {

Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings) {
  auto opened = detail::open_geopackage(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const helper::gdal::Dataset* dataset = &opened->dataset;
  // Used for layers that have no reference of their own. It owns what the views below point to, so
  // it must outlive the loop.
  auto fallback = helper::gdal::clone_identified(dataset->spatial_ref());
  const std::string stem = file_stem(file_name);
  NameRegister names;
  std::vector<FileHeaderEntry> entries;
  const int layers = dataset->layer_count();
  for (int index = 0; index < layers; ++index) {
    auto layer = dataset->layer(index);
    if (!layer) break;
    auto listed = list_features_in_layer(*layer, settings, stem,
                                         fallback ? fallback->view() : helper::gdal::SpatialRefView{}, names);
    // One failing layer discards the entries gathered so far.
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (auto& entry : header_entries(std::move(*listed))) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace geopackage
}  // namespace oxa::parsers::gdal_based
