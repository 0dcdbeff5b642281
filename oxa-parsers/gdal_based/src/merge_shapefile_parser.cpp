#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gdal_based/attributes.hpp"
#include "oxa/parsers/gdal_based/dates.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "reader_support.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace tracing = helper::tracing;
namespace gdal = helper::gdal;
namespace fav = geometry::feature_attribute_value;
using geometry::PropertyType;
using geometry::PropertyValue;
constexpr std::string_view kTarget = "oxa_parsers::gdal_based::merge_shapefile_parser";

const CrossParseRequest* request_for(const std::vector<CrossParseRequest>& requests, std::string_view name) {
  for (const auto& r : requests) {
    if (r.prop_name_in_file == name) return &r;
  }
  return nullptr;
}

Result<geometry::BufferedProperty> column_of_field(OGRFieldDefnH field, const std::vector<CrossParseRequest>& requests) {
  const std::string name = gdal::lossy_utf8(OGR_Fld_GetNameRef(field));
  const AttributeValueKind kind = property_kind_of_field(field);
  if (const CrossParseRequest* request = request_for(requests, name)) {
    if (kind == AttributeValueKind::NotSet) return std::unexpected(Report::msg("Unknown property kind"));
    if (kind == AttributeValueKind::Color) return std::unexpected(Report::msg("Color properties are not supported."));
    return resolve_crossparse_property(*request, name, described_type(kind));
  }
  switch (kind) {
    case AttributeValueKind::NotSet:
      return std::unexpected(Report::msg("Could not determine property type (attribute value not set)."));
    case AttributeValueKind::Color: return std::unexpected(Report::msg("Color properties are not supported."));
    case AttributeValueKind::Integer: return geometry::BufferedProperty::new_int64(name);
    case AttributeValueKind::Float: return geometry::BufferedProperty::new_float64(name);
    case AttributeValueKind::String: return geometry::BufferedProperty::new_string(name);
    case AttributeValueKind::Bool: return geometry::BufferedProperty::new_bool(name);
    case AttributeValueKind::TimeStamp: return geometry::BufferedProperty::new_timestamp(name);
  }
  return std::unexpected(Report::msg("Unknown property kind"));
}

std::int64_t saturating_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // toward zero
}

geometry::Timestamp to_timestamp(const geometry::UtcDateTime& t) {
  return geometry::Timestamp::from_millis(t.unix_millis());
}

// A text read as a time stamp: with the requested format when the field's
// request has one, else with each of the GDAL date formats in turn.
Result<geometry::Timestamp> text_as_timestamp(const std::string& field_name, const std::string& text,
                                              const std::vector<CrossParseRequest>& requests) {
  const CrossParseRequest* request = request_for(requests, field_name);
  if (request && !request->timestamp_format.empty()) {
    auto t = parse_with_format(text, request->timestamp_format);
    if (!t) return fail(parser_error::InvalidTimestamp{request->timestamp_format, text});
    return to_timestamp(*t);
  }
  const auto formats = gdal_date_formats();
  for (const auto format : formats) {
    if (auto t = parse_with_format(text, format)) return to_timestamp(*t);
  }
  return fail(parser_error::InvalidTimestamp{fmt::format("[{},{}]", formats[0], formats[1]), text});
}

Result<PropertyValue> value_for_column(PropertyType column, const geometry::FeatureAttributeValue& value,
                                       const std::string& field_name, const std::vector<CrossParseRequest>& requests) {
  auto unsupported = [] { return std::unexpected(Report::msg("Unsupported property type")); };
  using P = PropertyType;
  if (value.is_not_set()) {
    switch (column) {
      case P::Int64: case P::Float64: case P::Float32: case P::Bool: case P::String: case P::Timestamp:
        return PropertyValue::absent(column);
      default: return unsupported();
    }
  }
  if (const auto* i = value.as<fav::Integer>()) {
    if (column == P::Int64) return PropertyValue::of<P::Int64>(i->value);
    if (column == P::Float64) return PropertyValue::of<P::Float64>(static_cast<double>(i->value));
    if (column == P::Float32) return PropertyValue::of<P::Float32>(static_cast<float>(i->value));
    return unsupported();
  }
  if (const auto* f = value.as<fav::Float>()) {
    if (column == P::Int64) return PropertyValue::of<P::Int64>(saturating_int64(f->value));
    if (column == P::Float64) return PropertyValue::of<P::Float64>(f->value);
    return unsupported();
  }
  if (const auto* s = value.as<fav::String>()) {
    if (column == P::String) return PropertyValue::of<P::String>(s->value);
    if (column == P::Timestamp) {
      auto t = text_as_timestamp(field_name, s->value, requests);
      if (!t) return std::unexpected(std::move(t.error()));
      return PropertyValue::of<P::Timestamp>(*t);
    }
    return unsupported();
  }
  if (const auto* b = value.as<fav::Bool>()) {
    if (column == P::Bool) return PropertyValue::of<P::Bool>(b->value);
    return unsupported();
  }
  if (const auto* t = value.as<fav::TimeStamp>()) {
    if (column == P::Timestamp) return PropertyValue::of<P::Timestamp>(to_timestamp(t->value));
    return unsupported();
  }
  return unsupported();
}

// Kept across features so that reading one allocates nothing new.
struct FeatureScratch {
  std::vector<ReadableField> fields;
  std::vector<const ReadableField*> by_column;
};

// One feature: its single point and one value per column. A field that
// cannot be read leaves its own column's entry missing.
Result<void> push_feature(OGRFeatureH feature, geometry::PointSetWriter& part,
                          const std::vector<PropertyType>& columns, const std::vector<CrossParseRequest>& requests,
                          FeatureScratch& scratch) {
  read_feature_fields_into(feature, scratch.fields);
  scratch.by_column.assign(columns.size(), nullptr);
  for (const auto& field : scratch.fields) {
    trace_field(field);
    const auto i = static_cast<std::size_t>(field.index);
    if (i < columns.size()) scratch.by_column[i] = &field;
  }
  OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
  if (!geometry) return std::unexpected(Report::msg("Failed to get geometry"));
  // Only the first feature's class is checked, and a shapefile record may
  // hold another shape than its header names: a line here would add several
  // vertices but one value per column.
  if (OGR_G_GetGeometryCount(geometry) != 0 || wkbFlatten(OGR_G_GetGeometryType(geometry)) != wkbPoint) {
    return std::unexpected(Report::msg("Expected single point geometries"));
  }
  const int n = OGR_G_GetPointCount(geometry);
  // An empty point adds no vertex, so it adds no values either: every column
  // keeps one entry per vertex.
  if (n <= 0) return {};
  for (int j = 0; j < n; ++j) {
    double x = 0, y = 0, z = 0;
    OGR_G_GetPoint(geometry, j, &x, &y, &z);
    if (auto r = part.push_point(geometry::Point{x, y, z}); !r) return std::unexpected(std::move(r.error()));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Result<PropertyValue> value = PropertyValue::absent(columns[i]);
    if (const ReadableField* field = scratch.by_column[i]) {
      auto attribute = attribute_value_from_field_value(field->value, field->name == kColourField);
      if (!attribute) return std::unexpected(std::move(attribute.error()));
      value = value_for_column(columns[i], *attribute, field->name, requests);
    }
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto r = part.push_property_value(i, std::move(*value)).wait(); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

Result<std::optional<HeaderSrs>> srs_of(gdal::SpatialRefView view) {
  auto srs = gdal::clone_identified(view);
  if (!srs) return std::optional<HeaderSrs>{};
  auto details = srs_proj4_and_epsg(srs->view());
  if (!details) return std::unexpected(std::move(details.error()));
  return std::optional<HeaderSrs>(header_srs(*details));
}

}  // namespace

Result<void> MergeShapefileParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                         GeometrySink& sink) const {
  tracing::Span span("parse_file");
  auto opened = detail::open_shapefile(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const helper::gdal::Dataset* dataset = &opened->dataset;
  if (!model_name) return std::unexpected(Report::msg("No model name provided"));
  auto layer = dataset->layer(0);
  if (!layer) return std::unexpected(Report::msg(std::string(detail::kEmptyDataset)));

  // Features are walked rather than fetched by position: a shapefile's walk
  // passes over deleted records, whose ids stay taken.
  (void)layer->feature_count(true);
  gdal::WalkGuard walk(*layer);
  gdal::Feature feature = layer->next_feature();
  if (!feature) return std::unexpected(Report::msg("Empty GDAL dataset"));
  auto cls = geometry_class_of_feature(feature.get());
  if (!cls) return std::unexpected(std::move(cls.error()));
  if (*cls != GeometryClass::PointSet) {
    return std::unexpected(Report::msg("The MergeShapefileParser only supports pointsets"));
  }

  OGRFeatureDefnH definition = layer->definition();
  const int field_count = OGR_FD_GetFieldCount(definition);
  geometry::GeometryProperties properties;
  std::vector<PropertyType> columns;
  for (int i = 0; i < field_count; ++i) {
    auto column = column_of_field(OGR_FD_GetFieldDefn(definition, i), crossparse_properties);
    if (!column) return std::unexpected(std::move(column.error()));
    columns.push_back(column->property_type());
    properties.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, std::move(*column)});
  }

  geometry::GeometryDescription description;
  description.name = *model_name;
  auto collection = sink.start_geometry(std::move(description), std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto part = (*collection)->create_pointset({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));

  FeatureScratch scratch;
  for (; feature; feature = layer->next_feature()) {
    if (auto pushed = push_feature(feature.get(), **part, columns, crossparse_properties, scratch); !pushed) {
      return pushed;
    }
  }
  return {};
}

namespace merge_shapefile_parser {

Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings) {
  if (settings.fc_geometry_type.filter != ClassFilter::PointSet) {
    tracing::event_with(tracing::Level::Debug, kTarget,
                        [&] { return "Unknown file type: " + settings.fc_geometry_type.name; });
    return std::vector<FileHeaderEntry>{};
  }
  auto opened = detail::open_shapefile(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const helper::gdal::Dataset* dataset = &opened->dataset;

  FileHeaderEntry entry;
  // Ground-control points first (a vector dataset has none), then the layer.
  auto srs = srs_of(dataset->gcp_spatial_ref());
  if (!srs) return std::unexpected(std::move(srs.error()));
  auto layer = dataset->layer_or_error(0);
  if (!layer) return std::unexpected(std::move(layer.error()));
  if (!*srs) {
    srs = srs_of(layer->spatial_ref());
    if (!srs) return std::unexpected(std::move(srs.error()));
  }
  entry.srs = std::move(*srs);
  entry.name = file_stem(file_name);
  for (const auto& field : collect_field_descriptors(layer->definition())) {
    entry.properties.push_back(header_property(field));
  }
  entry.z_axis = ZAxisKind::Spatial;
  entry.geometry_type = GeometryType::PointSet;
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

}  // namespace merge_shapefile_parser
}  // namespace oxa::parsers::gdal_based
