#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "oxa/helper/cores.hpp"
#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/channel.hpp"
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

// How one column is filled, settled once from the layer's definition. The
// common pairs of field and column type are read straight from GDAL; the
// others, and every column while debug tracing is on, go through the
// conversion the feature import uses. Both give the same values.
struct ColumnPlan {
  enum class Path { IntAsInt64, IntAsFloat64, IntAsFloat32, RealAsInt64, RealAsFloat64, Text, Generic };
  int field = 0;
  OGRFieldDefnH definition = nullptr;
  OGRFieldType field_type{};
  std::string name;
  PropertyType column{};
  Path path = Path::Generic;
};

ColumnPlan::Path direct_path(OGRFieldType field, const std::string& name, PropertyType column) {
  using P = PropertyType;
  using Path = ColumnPlan::Path;
  switch (field) {
    case OFTInteger:
    case OFTInteger64:
      if (column == P::Int64) return Path::IntAsInt64;
      if (column == P::Float64) return Path::IntAsFloat64;
      if (column == P::Float32) return Path::IntAsFloat32;
      return Path::Generic;
    case OFTReal:
      if (column == P::Int64) return Path::RealAsInt64;
      if (column == P::Float64) return Path::RealAsFloat64;
      return Path::Generic;
    case OFTString: return column == P::String && name != kColourField ? Path::Text : Path::Generic;
    default: return Path::Generic;
  }
}

std::vector<ColumnPlan> plan_columns(OGRFeatureDefnH definition, const std::vector<PropertyType>& columns,
                                     bool tracing_on) {
  std::vector<ColumnPlan> plans(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnPlan& plan = plans[i];
    plan.field = static_cast<int>(i);
    plan.definition = OGR_FD_GetFieldDefn(definition, plan.field);
    plan.field_type = OGR_Fld_GetType(plan.definition);
    plan.name = gdal::lossy_utf8(OGR_Fld_GetNameRef(plan.definition));
    plan.column = columns[i];
    plan.path = tracing_on ? ColumnPlan::Path::Generic : direct_path(plan.field_type, plan.name, plan.column);
  }
  return plans;
}

std::int64_t integer_of(OGRFeatureH feature, const ColumnPlan& plan) {
  return plan.field_type == OFTInteger ? static_cast<std::int64_t>(OGR_F_GetFieldAsInteger(feature, plan.field))
                                       : static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(feature, plan.field));
}

// The stored field read in place: a set field holds exactly what the typed
// getters would return, an unset one goes through them.
std::int64_t integer_of(OGRFeatureH feature, const OGRField* raw, const ColumnPlan& plan) {
  if (OGR_RawField_IsUnset(raw)) return integer_of(feature, plan);
  return plan.field_type == OFTInteger ? static_cast<std::int64_t>(raw->Integer)
                                       : static_cast<std::int64_t>(raw->Integer64);
}

double real_of(OGRFeatureH feature, const OGRField* raw, const ColumnPlan& plan) {
  if (OGR_RawField_IsUnset(raw)) return OGR_F_GetFieldAsDouble(feature, plan.field);
  return raw->Real;
}

const char* text_of(OGRFeatureH feature, const OGRField* raw, const ColumnPlan& plan) {
  if (OGR_RawField_IsUnset(raw) || raw->String == nullptr) return OGR_F_GetFieldAsString(feature, plan.field);
  return raw->String;
}

// A column's value through the feature import's conversion.
Result<PropertyValue> generic_value(OGRFeatureH feature, const ColumnPlan& plan,
                                    const std::vector<CrossParseRequest>& requests, ReadableField& scratch) {
  scratch.name = plan.name;
  if (!read_feature_field(feature, plan.field, plan.definition, scratch)) return PropertyValue::absent(plan.column);
  trace_field(scratch);
  auto attribute = attribute_value_from_field_value(scratch.value, scratch.name == kColourField);
  if (!attribute) return std::unexpected(std::move(attribute.error()));
  return value_for_column(plan.column, *attribute, scratch.name, requests);
}

// One column's entries for a run of features, each in the form its plan
// pushes: numbers as numbers, texts already valid UTF-8, the other pairs
// converted. An entry's index is the same in every list its path uses.
struct ColumnEntries {
  enum class Kind : std::uint8_t { Value, Absent, NoText };
  std::vector<Kind> kinds;
  std::vector<std::int64_t> integers;  // IntAsInt64, RealAsInt64
  std::vector<double> reals;           // IntAsFloat64, RealAsFloat64
  std::vector<float> floats;           // IntAsFloat32
  std::string text;                    // Text: the characters of every entry, end to end
  std::vector<std::size_t> text_ends;
  std::vector<PropertyValue> values;   // Generic

  std::size_t size() const { return kinds.size(); }
  void clear() {
    kinds.clear();
    integers.clear();
    reals.clear();
    floats.clear();
    text.clear();
    text_ends.clear();
    values.clear();
  }
};

// Features read and not yet pushed: one point and one entry per column
// each. When reading stopped at a feature that fails, `failure` says why,
// and the block ends as the pushes would have: that feature's point and the
// entries of the columns before the failing one, when it got that far.
struct FeatureBlock {
  std::vector<geometry::Point> points;
  std::vector<ColumnEntries> columns;
  std::optional<Report> failure;

  explicit FeatureBlock(std::size_t column_count) : columns(column_count) {}
  void clear() {
    points.clear();
    for (auto& c : columns) c.clear();
    failure.reset();
  }
};

// Walks the layer's features into blocks. Every GDAL call of the walk
// happens here, and each feature is freed where GDAL made it, so that a
// large file can be read on one thread while another pushes.
class FeatureReader {
 public:
  FeatureReader(gdal::Feature first, const gdal::Layer& layer, const std::vector<ColumnPlan>& plans,
                const std::vector<CrossParseRequest>& requests)
      : feature_(std::move(first)), layer_(layer), plans_(plans), requests_(requests) {}

  // True once the layer is walked or a feature failed.
  bool done() const { return !feature_; }

  // Empties `block` and reads up to `limit` features into it.
  void fill(FeatureBlock& block, std::size_t limit) {
    block.clear();
    for (std::size_t n = 0; feature_ && n < limit; ++n) {
      if (auto read = read_feature(feature_.get(), block); !read) {
        block.failure = std::move(read.error());
        feature_ = gdal::Feature();
        return;
      }
      feature_ = layer_.next_feature();
    }
  }

 private:
  // One feature: its single point and one entry per column.
  Result<void> read_feature(OGRFeatureH feature, FeatureBlock& block) {
    OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
    if (!geometry) return std::unexpected(Report::msg("Failed to get geometry"));
    // Only the first feature's class is checked, and a shapefile record may
    // hold another shape than its header names: a line here would add several
    // vertices but one value per column.
    // A point has no sub-geometries, so its type alone settles this.
    if (wkbFlatten(OGR_G_GetGeometryType(geometry)) != wkbPoint) {
      return std::unexpected(Report::msg("Expected single point geometries"));
    }
    // An empty point adds no vertex, so it adds no values either: every
    // column keeps one entry per vertex.
    if (OGR_G_GetPointCount(geometry) <= 0) return {};
    double x = 0, y = 0, z = 0;
    OGR_G_GetPoint(geometry, 0, &x, &y, &z);
    block.points.push_back(geometry::Point{x, y, z});
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (auto r = read_entry(feature, plans_[i], block.columns[i]); !r) return r;
    }
    return {};
  }

  Result<void> read_entry(OGRFeatureH feature, const ColumnPlan& plan, ColumnEntries& entries) {
    using Path = ColumnPlan::Path;
    using Kind = ColumnEntries::Kind;
    if (plan.path == Path::Generic) {
      auto value = generic_value(feature, plan, requests_, scratch_);
      if (!value) return std::unexpected(std::move(value.error()));
      entries.values.push_back(std::move(*value));
      entries.kinds.push_back(Kind::Value);
      return {};
    }
    const OGRField* raw = OGR_F_GetRawFieldRef(feature, plan.field);
    const bool null = raw == nullptr || OGR_RawField_IsNull(raw);
    Kind kind = null ? Kind::Absent : Kind::Value;
    switch (plan.path) {
      case Path::IntAsInt64: entries.integers.push_back(null ? 0 : integer_of(feature, raw, plan)); break;
      case Path::IntAsFloat64:
        entries.reals.push_back(null ? 0 : static_cast<double>(integer_of(feature, raw, plan)));
        break;
      case Path::IntAsFloat32:
        entries.floats.push_back(null ? 0 : static_cast<float>(integer_of(feature, raw, plan)));
        break;
      case Path::RealAsInt64:
        entries.integers.push_back(null ? 0 : saturating_int64(real_of(feature, raw, plan)));
        break;
      case Path::RealAsFloat64: entries.reals.push_back(null ? 0 : real_of(feature, raw, plan)); break;
      case Path::Text: {
        const char* text = null ? nullptr : text_of(feature, raw, plan);
        if (!null && !text) kind = Kind::NoText;
        if (text) append_text(entries.text, text);
        entries.text_ends.push_back(entries.text.size());
        break;
      }
      case Path::Generic: break;
    }
    entries.kinds.push_back(kind);
    return {};
  }

  // Plain ASCII needs no replacing and is copied as it lies in the feature;
  // most field texts are plain ASCII.
  static void append_text(std::string& out, const char* text) {
    unsigned char seen = 0;
    std::size_t n = 0;
    for (unsigned char c; (c = static_cast<unsigned char>(text[n])) != 0; ++n) seen |= c;
    if (seen < 0x80) out.append(text, n);
    else out += gdal::lossy_utf8(text);
  }

  gdal::Feature feature_;
  gdal::Layer layer_;
  const std::vector<ColumnPlan>& plans_;
  const std::vector<CrossParseRequest>& requests_;
  ReadableField scratch_;
};

Result<void> done(Result<std::uint64_t> pushed) {
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

template <class T>
Result<void> push_one(geometry::PointSetWriter& part, std::size_t index, T value) {
  const T values[1] = {value};
  return done(part.push_property_values(index, geometry::ValueRun(std::span<const T>(values))));
}

Result<void> push_entry(geometry::PointSetWriter& part, std::size_t index, const ColumnPlan& plan,
                        ColumnEntries& entries, std::size_t i) {
  using Path = ColumnPlan::Path;
  using Kind = ColumnEntries::Kind;
  switch (entries.kinds[i]) {
    case Kind::Absent: return done(part.push_property_value(index, PropertyValue::absent(plan.column)).wait());
    case Kind::NoText: return done(part.push_property_text(index, std::nullopt));
    case Kind::Value: break;
  }
  switch (plan.path) {
    case Path::IntAsInt64:
    case Path::RealAsInt64: return push_one<std::int64_t>(part, index, entries.integers[i]);
    case Path::IntAsFloat64:
    case Path::RealAsFloat64: return push_one<double>(part, index, entries.reals[i]);
    case Path::IntAsFloat32: return push_one<float>(part, index, entries.floats[i]);
    case Path::Text: {
      const std::size_t begin = i == 0 ? 0 : entries.text_ends[i - 1];
      const std::string_view text = std::string_view(entries.text).substr(begin, entries.text_ends[i] - begin);
      return done(part.push_property_text(index, text));
    }
    case Path::Generic: return done(part.push_property_value(index, std::move(entries.values[i])).wait());
  }
  return {};
}

// Pushes a block's features in file order, each point followed by its
// column values, and ends with the block's failure when it has one.
Result<void> push_block(FeatureBlock& block, geometry::PointSetWriter& part, const std::vector<ColumnPlan>& plans) {
  for (std::size_t i = 0; i < block.points.size(); ++i) {
    if (auto r = part.push_point(block.points[i]); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t c = 0; c < plans.size(); ++c) {
      if (i >= block.columns[c].size()) break;  // the failing feature's last entry
      if (auto r = push_entry(part, c, plans[c], block.columns[c], i); !r) return r;
    }
  }
  if (block.failure) return std::unexpected(std::move(*block.failure));
  return {};
}

// Column entries per block: enough that handing blocks between threads
// costs nothing measurable, few enough that a wide table's blocks stay small.
constexpr std::size_t kBlockEntries = 16384;

std::size_t features_per_block(std::size_t columns) {
  return std::clamp<std::size_t>(kBlockEntries / (columns + 1), 64, 4096);
}
// Blocks in use at once when reading and pushing run on two threads.
constexpr std::size_t kRelayBlocks = 4;

// Filled blocks go one way, pushed ones come back to be filled again. Only
// `kRelayBlocks` exist, so the reading thread waits when the pushes fall
// behind, and a block coming back always finds room.
using BlockChannel = network::sending_geometry::BoundedChannel<FeatureBlock>;

Result<void> read_and_push(FeatureReader& reader, geometry::PointSetWriter& part,
                           const std::vector<ColumnPlan>& plans) {
  FeatureBlock block(plans.size());
  while (!reader.done()) {
    reader.fill(block, features_per_block(plans.size()));
    if (auto pushed = push_block(block, part, plans); !pushed) return pushed;
  }
  return {};
}

// As read_and_push, with GDAL's reading of the next features on a thread of
// its own while the caller's thread pushes, so that the pushes add nothing
// to the time the file takes to read. The writer is only used from the
// caller's thread.
Result<void> read_beside_push(FeatureReader& reader, geometry::PointSetWriter& part,
                              const std::vector<ColumnPlan>& plans) {
  std::exception_ptr error;
  // Declared before the channels, so that this side's ends are gone, and
  // the reading thread stopped, before the join however the pushing ends.
  std::jthread reading;
  auto [to_push, filled] = BlockChannel::create(kRelayBlocks);
  auto [to_refill, emptied] = BlockChannel::create(kRelayBlocks);
  for (std::size_t i = 0; i < kRelayBlocks; ++i) (void)to_refill.send(FeatureBlock(plans.size()));
  reading = std::jthread([&, out = std::move(to_push), in = std::move(emptied)]() mutable {
    // Held here, so that they go when the reading ends.
    auto full = std::move(out);
    auto empty = std::move(in);
    try {
      std::optional<FeatureBlock> block;
      while (!reader.done() && empty.recv(block) == BlockChannel::Status::Item) {
        reader.fill(*block, features_per_block(plans.size()));
        if (!full.send(std::move(*block))) break;
        block.reset();
      }
    } catch (...) {
      error = std::current_exception();
    }
  });

  Result<void> result;
  std::optional<FeatureBlock> block;
  while (filled.recv(block) == BlockChannel::Status::Item) {
    result = push_block(*block, part, plans);
    if (!result) break;
    (void)to_refill.send(std::move(*block));
    block.reset();
  }
  filled.close();
  to_refill.release();
  reading.join();
  if (error) std::rethrow_exception(error);
  return result;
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
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  auto opened = detail::open_shapefile(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const helper::gdal::Dataset* dataset = &opened->dataset;
  if (!model_name) return std::unexpected(Report::msg("No model name provided"));
  auto layer = dataset->layer(0);
  if (!layer) return std::unexpected(Report::msg(std::string(detail::kEmptyDataset)));

  // Features are walked rather than fetched by position: a shapefile's walk
  // passes over deleted records, whose ids stay taken.
  const std::int64_t feature_count = layer->feature_count(true);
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

  // With debug tracing on, every column takes the conversion, which traces
  // each field, and everything stays on this thread.
  const bool tracing_on = field_tracing_enabled();
  const std::vector<ColumnPlan> plans = plan_columns(definition, columns, tracing_on);
  FeatureReader reader(std::move(feature), *layer, plans, crossparse_properties);
  const bool large = feature_count > static_cast<std::int64_t>(2 * features_per_block(plans.size()));
  if (large && !tracing_on && helper::usable_cores() > 1) return read_beside_push(reader, **part, plans);
  return read_and_push(reader, **part, plans);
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
