/*
 * Gathers the features of a shapefile's first layer into one geometry with a part per feature, and
 * offers a header listing that describes the file as a single entry. Parsing works in two passes:
 * the first walks the layer, settles the collection's type and records the ids of fitting
 * features, and the second fetches each by id and pushes its points or lines. The listing walks
 * only until one feature matches the requested filter, then adds the file stem and spatial
 * reference. Both take layer 0 and ignore further layers.
 */
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

#include <cpl_error.h>
#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/attributes.hpp"
#include "oxa/parsers/gdal_based/feature_geometry.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "reader_support.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace tracing = helper::tracing;
namespace gdal = helper::gdal;
constexpr std::string_view kTarget = "oxa_parsers::gdal_based::shapefile_collection";

// Profiles and multi-lines are both made of lines, so a collection of one kind accepts features of
// the other.
bool line_like(GeometryType t) { return t == GeometryType::MultiLine || t == GeometryType::Profile; }

}  // namespace

// Returns the ids of the features that fit the collection, in walk order. The type is both input
// and output: when it comes in as Undefined, the first feature with a definite type sets it, and
// later features are measured against that. Features whose geometry can't be classified are passed
// over without an error.
std::vector<std::int64_t> collect_compatible_features(const gdal::Layer& layer, GeometryType& collection_type) {
  std::vector<std::int64_t> accepted;
  accepted.reserve(4);
  (void)layer.feature_count(false);
  gdal::WalkGuard walk(layer);
  for (;;) {
    gdal::Feature feature = layer.next_feature();
    if (!feature) break;
    auto cls = geometry_class_of_feature(feature.get());
    if (!cls) continue;
    const GeometryType found = geometry_type_of(*cls);
    // For example, starting from Undefined, a point set followed by a multi-line makes the type
    // PointSet: the first feature is accepted and the second skipped. With the order swapped the
    // type becomes MultiLine and the point set is the one skipped. A feature that is itself
    // Undefined is accepted and leaves the type open for the next one.
    if (collection_type == GeometryType::Undefined) {
      collection_type = found;
    } else if (!(found == GeometryType::Undefined || found == collection_type ||
                 (line_like(found) && line_like(collection_type)))) {
      continue;
    }
    // The feature's own id: a walk passes over deleted records, so its
    // position is no id.
    accepted.push_back(feature.fid());
  }
  return accepted;
}

Result<void> ShapefileCollectionParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                              GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  // A local copy, because the walk below may settle an undefined type while this const parser must
  // keep its setting for the next file.
  GeometryType type = collection_type;
  auto opened = detail::open_shapefile(root, file_name);
  if (!opened) {
    return std::unexpected(
        std::move(opened.error()).context("Failed to open " + (root / std::filesystem::path(file_name)).string()));
  }
  const gdal::Dataset* dataset = &opened->dataset;

  geometry::GeometryDescription description;
  description.name = file_stem(file_name);
  // The geometry is started before the layer is looked at, so the later errors in this method
  // leave a started geometry in the sink.
  auto collection = sink.start_geometry(std::move(description), {});
  if (!collection) return std::unexpected(std::move(collection.error()));

  auto layer = dataset->layer(0);
  if (!layer) return std::unexpected(Report::msg(std::string(detail::kEmptyDataset)));
  const std::vector<std::int64_t> accepted = collect_compatible_features(*layer, type);

  std::uint64_t vertex_count = 0;
  // The second pass fetches by id, not by walking again, so it handles just the accepted features.
  // One that can't be fetched again fails the whole parse.
  for (const std::int64_t fid : accepted) {
    gdal::Feature feature = layer->feature_by_id(fid);
    if (!feature) return std::unexpected(Report::msg(std::string(detail::kEmptyDataset)));
    // The strict collector: one attribute that can't be converted ends the parse, unlike the
    // single-feature shapefile reader, which drops it.
    auto attributes = try_collect_feature_attributes(feature.get());
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    // Added after the file's own attributes, so these keep their positions in the list and the
    // marker comes last.
    attributes->emplace_back(geometry::feature_attribute_key::SubfeatureKind{},
                             geometry::feature_attribute_value::String{"shp-subfeature"});
    Result<std::uint64_t> pushed = 0;
    // The settled type, not the single feature's class, picks the kind of part, so all parts of
    // the collection are alike. A type that is neither PointSet nor MultiLine fails at the first
    // accepted feature; with no accepted features the loop is skipped and the zero-vertex check
    // below reports the error instead.
    if (type == GeometryType::PointSet) {
      auto part = (*collection)->create_pointset(std::move(*attributes), std::nullopt);
      if (!part) return std::unexpected(std::move(part.error()));
      OGRGeometryH geometry = feature.geometry();
      if (!geometry) return std::unexpected(Report::msg("Failed to get geometry"));
      pushed = push_point_lists(**part, read_point_lists(geometry), 0,
                                [](auto& p, const auto& l, std::uint64_t s) { return push_points(p, l, s); });
    } else if (type == GeometryType::MultiLine) {
      auto part = (*collection)->create_multi_line(std::move(*attributes), std::nullopt);
      if (!part) return std::unexpected(std::move(part.error()));
      OGRGeometryH geometry = feature.geometry();
      if (!geometry) return std::unexpected(Report::msg("Failed to get geometry"));
      pushed = push_point_lists(**part, read_point_lists(geometry), 0,
                                [](auto& p, const auto& l, std::uint64_t s) { return push_line(p, l, s); });
    } else {
      return std::unexpected(Report::msg(fmt::format(
          "The geopackage can only be converted to Pointset, Lineset. Current FC type: {}", geometry_type_name(type))));
    }
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    // Summed over all parts, so a single feature without vertices is tolerated as long as another
    // one supplies some.
    vertex_count += *pushed;
  }
  if (vertex_count == 0) return std::unexpected(Report::msg(std::string(detail::kNoCompatiblePoints)));
  return {};
}

namespace shapefile_collection {

Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings) {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_header", {{"filename", std::string(file_name)}});
  auto result = [&]() -> Result<std::vector<FileHeaderEntry>> {
    // Checked before the file is opened: an unsupported filter gives an empty list even when the
    // file is missing or unreadable.
    const ClassFilter requested = settings.fc_geometry_type.filter;
    if (requested != ClassFilter::PointSet && requested != ClassFilter::MultiLine &&
        requested != ClassFilter::Profile) {
      tracing::event_with(tracing::Level::Debug, kTarget, [&] {
        return "Unsupported geometry type: " + settings.fc_geometry_type.name;
      });
      return std::vector<FileHeaderEntry>{};
    }
    auto opened = detail::open_shapefile(root, file_name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const helper::gdal::Dataset* dataset = &opened->dataset;
    const std::string name = file_stem(file_name);
    auto layer = dataset->layer(0);
    if (!layer) return std::vector<FileHeaderEntry>{};

    // One matching feature is enough to list the file, so the walk stops at the first. A layer of
    // 1000 features whose third one matches is read for three features.
    bool matched = false;
    {
      (void)layer->feature_count(false);
      gdal::WalkGuard walk(*layer);
      while (!matched) {
        gdal::Feature feature = layer->next_feature();
        if (!feature) break;
        auto cls = geometry_class_of_feature(feature.get());
        tracing::event_with(tracing::Level::Debug, kTarget, [&] {
          return "Layer geometry type: " + (cls ? std::string(class_name(*cls)) : cls.error().message());
        });
        if (!cls) continue;
        // Multi-line and profile requests both look for line features, since the feature's class
        // alone doesn't tell the two apart.
        matched = (requested == ClassFilter::PointSet && *cls == GeometryClass::PointSet) ||
                  (requested != ClassFilter::PointSet && *cls == GeometryClass::MultiLine);
      }
    }
    if (!matched) return std::vector<FileHeaderEntry>{};

    FileHeaderEntry entry;
    entry.name = name;
    // The layer's own reference wins over the dataset's. A clone is needed because the EPSG
    // identification below writes the authority code it finds into the object it is given.
    std::optional<gdal::OwnedSpatialRef> srs;
    if (auto own = gdal::OwnedSpatialRef::clone_of(layer->spatial_ref())) srs = std::move(*own);
    else if (auto ds = gdal::OwnedSpatialRef::clone_of(dataset->spatial_ref())) srs = std::move(*ds);
    // Clears GDAL's stored error before the attempt, and again after it, so that a failed
    // identification isn't taken for an error of a later call.
    CPLErrorReset();
    // A reference that can't be identified isn't an error: the entry is still listed, just without
    // one.
    if (srs && OSRAutoIdentifyEPSG(srs->get()) == OGRERR_NONE) {
      auto details = srs_proj4_and_epsg(srs->view());
      if (!details) return std::unexpected(std::move(details.error()));
      entry.srs = header_srs(*details);
    }
    CPLErrorReset();
    // Reports the type that was asked for, not one read from the features. A file of lines is thus
    // listed as MultiLine or as Profile, depending on the request.
    entry.geometry_type = requested == ClassFilter::PointSet   ? GeometryType::PointSet
                          : requested == ClassFilter::MultiLine ? GeometryType::MultiLine
                                                                : GeometryType::Profile;
    return std::vector<FileHeaderEntry>{std::move(entry)};
  }();
  if (!result) tracing::emit(tracing::Level::Error, kTarget, "", {{"error", result.error().message()}});
  return result;
}

}  // namespace shapefile_collection
}  // namespace oxa::parsers::gdal_based
