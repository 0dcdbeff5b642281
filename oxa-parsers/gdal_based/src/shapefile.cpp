/*
 * Turns one named feature of a shapefile into one geometry in a sink, and separately lists a
 * shapefile's features as header entries. Parsing opens the file under a root folder, settles the
 * geometry's name, looks the feature up in layer 0 and hands it to the conversion step, which
 * classifies it and pushes its vertices as points or lines. The listing opens the file the same
 * way, but gives an empty list for a dataset without layers where parsing fails. Failures travel
 * back as Result values, and the listing also logs them.
 */
#include "oxa/parsers/gdal_based/shapefile.hpp"

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/attributes.hpp"
#include "oxa/parsers/gdal_based/feature_geometry.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "reader_support.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa_parsers::gdal_based::shapefile";

}  // namespace

namespace detail {

// Returns the number of vertices pushed, which may be 0; the caller decides whether that is an
// error. The requested type and the feature's own class together choose between one point set and
// one multi-line, so exactly one part is created per call.
Result<std::uint64_t> convert_feature(OGRFeatureH feature, std::string name, GeometryType fc_type,
                                      GeometrySink& sink) {
  // Both checks come before the start, so a refused feature queues nothing.
  auto cls = geometry_class_of_feature(feature);
  if (!cls) return std::unexpected(std::move(cls.error()));
  auto kind = choose_part_kind(target_of(fc_type), *cls);
  if (!kind) return std::unexpected(std::move(kind.error()));

  geometry::GeometryDescription description;
  description.name = std::move(name);
  // The lenient collector: an attribute that can't be converted, such as a bad colour text, is
  // left out and doesn't stop the geometry.
  description.attributes = collect_feature_attributes(feature);
  const auto lists = read_point_lists(OGR_F_GetGeometryRef(feature));

  auto collection = sink.start_geometry(std::move(description), {});
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (*kind == FeaturePartKind::PointSet) {
    auto part = (*collection)->create_pointset({}, std::nullopt);
    if (!part) return std::unexpected(std::move(part.error()));
    return push_point_lists(**part, lists, 0, [](auto& p, const auto& l, std::uint64_t s) { return push_points(p, l, s); });
  }
  auto part = (*collection)->create_multi_line({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  return push_point_lists(**part, lists, 0, [](auto& p, const auto& l, std::uint64_t s) { return push_line(p, l, s); });
}

}  // namespace detail

Result<void> ShapefileParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                    GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  auto opened = detail::open_shapefile(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Borrowed from opened, which must stay in scope for as long as the dataset, its layer and the
  // feature are used.
  const helper::gdal::Dataset* dataset = &opened->dataset;
  const std::string stem = file_stem(file_name);
  auto name = model_name_or_layer_name(model_name, *dataset);
  if (!name) return std::unexpected(std::move(name.error()));
  auto layer = dataset->layer(0);
  if (!layer) return std::unexpected(Report::msg(std::string(detail::kEmptyDataset)));
  helper::gdal::Feature feature = find_named_feature(*layer, model_name, stem, model_name_attribute);
  if (!feature) {
    return std::unexpected(Report::msg(fmt::format("Desired feature not found in Shapefile ({})", file_name)));
  }
  auto vertices = detail::convert_feature(feature.get(), std::move(*name), geometry_type, sink);
  if (!vertices) return std::unexpected(std::move(vertices.error()));
  // This can be known only after the push, so the sink has already been given a geometry and a
  // part when this error is returned.
  if (*vertices == 0) return std::unexpected(Report::msg(std::string(detail::kNoCompatiblePoints)));
  return {};
}

namespace shapefile {

Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings) {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_header", {{"filename", std::string(file_name)}});
  // The body runs in a lambda so that its early error returns meet at one place below, where the
  // error is logged once before being passed on.
  auto result = [&]() -> Result<std::vector<FileHeaderEntry>> {
    auto opened = detail::open_shapefile(root, file_name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const helper::gdal::Dataset* dataset = &opened->dataset;
    // A vector dataset has no ground-control points; kept for datasets that do.
    auto fallback = helper::gdal::clone_identified(dataset->gcp_spatial_ref());
    const std::string stem = file_stem(file_name);
    // Having nothing to list counts as success here, so a caller can't tell an empty dataset from
    // one whose features were filtered out.
    if (dataset->layer_count() == 0) return std::vector<FileHeaderEntry>{};
    auto layer = dataset->layer(0);
    if (!layer) return std::vector<FileHeaderEntry>{};
    auto listed = list_features_in_layer(*layer, settings, stem,
                                         fallback ? fallback->view() : helper::gdal::SpatialRefView{});
    if (!listed) return std::unexpected(std::move(listed.error()));
    return header_entries(std::move(*listed));
  }();
  if (!result) tracing::emit(tracing::Level::Error, kTarget, "", {{"error", result.error().message()}});
  return result;
}

}  // namespace shapefile
}  // namespace oxa::parsers::gdal_based
