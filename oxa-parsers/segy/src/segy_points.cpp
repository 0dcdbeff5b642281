/*
 * Turns an opened SEG-Y file into either a set of points or a 2D line, with one position per step
 * of a sequence and the samples of each selected trace as a property. Both parsers run the same
 * path: open the file and start the geometry, choose a position source, create the part, push the
 * shifted positions, then push the samples. Positions come from the trace headers or are spread
 * along a navigation line. The position source refers to the opened file, so it is built only
 * after that file has stopped moving. Errors from the steps are passed up as results and end the
 * parse at once.
 */
#include "oxa/parsers/segy/segy_points.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "nubo/segy/read_data.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"

namespace oxa::parsers::segy {
namespace {

namespace tracing = helper::tracing;
using nubo::segy::SegyFile;
using nubo::segy::TraceEntry;

constexpr std::string_view kTarget = "oxa_parsers::segy";

double distance(const geometry::Point& a, const geometry::Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The same tolerance as the shared float comparison: a - b within 2.22e-12.
bool float_greater_or_equal(double a, double b) { return (a - b) + 2.220446049250313e-12 > 0; }

}  // namespace

// Horizontal values are divided by 3.28084 for files in feet, so a scaled x of 328.084 becomes
// 100; other files keep their numbers.
geometry::Point header_position(const SegyFile& file, const TraceEntry& trace, const SegyZAxis& z_axis) {
  const auto& h = trace;
  const double f_xy = scalar_factor(h.coordinate_scalar);
  const double f_z = scalar_factor(h.elevation_scalar);
  const double u = file.bin_header.measurement_system == nubo::segy::MeasurementSystem::Feet ? 3.28084 : 1.0;
  geometry::Point p{f_xy / u * static_cast<double>(h.x_ensemble), f_xy / u * static_cast<double>(h.y_ensemble), 0.0};
  if (z_axis.temporal()) {
    const double t = z_axis.custom_depth_unit.temporal ? *z_axis.custom_depth_unit.temporal : 1000.0;
    // Time grows downwards while z grows upwards, hence the negative divisor. With a scalar factor
    // of 1 and the default 1000, an uphole time of 500 gives z = -0.5. The value is taken as
    // unsigned 16-bit, so it covers 0 to 65535, and the feet conversion does not apply to it.
    p.z = f_z / -t * static_cast<double>(static_cast<std::uint16_t>(h.uphole_time_at_group));
  } else {
    p.z = f_z / u * static_cast<double>(h.datum_elevation_at_receiver);
  }
  return p;
}

std::optional<geometry::Point> HeaderPositions::next() {
  if (next_ >= file_.traces.size()) return std::nullopt;
  return header_position(file_, file_.traces[next_++], z_axis_);
}

// Needs at least two vertices, since the total length is read from the last cumulative entry and
// there would be none without a segment.
NavigationLinePositions::NavigationLinePositions(const SegyFile& file, std::vector<geometry::Point> vertices)
    : vertices_(std::move(vertices)) {
  if (vertices_.size() < 2) throw std::logic_error("Too short in `create_points_with_navline`");
  double d = 0;
  for (std::size_t s = 0; s + 1 < vertices_.size(); ++s) {
    d += distance(vertices_[s], vertices_[s + 1]);
    // Entry s is the distance from the first vertex to the end of segment s, so there is one entry
    // fewer than vertices.
    cumulative_.push_back(d);
  }
  length_ = cumulative_.back();
  count_ = filter_traces_by_inline(file).size();
  // Kept as a double so that the division in next() is not an integer one.
  trace_count_ = static_cast<double>(file.traces.size());
}

std::optional<geometry::Point> NavigationLinePositions::next() {
  if (next_ >= count_) return std::nullopt;
  const std::uint64_t k = next_++;
  // The first position is exactly the first vertex. Returning here also keeps a file with a single
  // trace from dividing zero by zero below.
  if (k == 0) return vertices_.front();
  // Positions are evenly spaced by index, whatever the trace headers say. With vertices at x = 0,
  // 10 and 30 and 5 traces, k = 3 gives d = 3 / 4 * 30 = 22.5.
  const double d = static_cast<double>(k) / (trace_count_ - 1) * length_;
  // Finds the first segment that ends at or beyond d. The tolerance keeps a distance that rounding
  // puts just past a vertex on the segment ending there, and the bound on s makes the last segment
  // take whatever remains.
  std::size_t s = 0;
  while (s + 1 < cumulative_.size() && !float_greater_or_equal(cumulative_[s], d)) ++s;
  const geometry::Point& a = vertices_[s];
  const geometry::Point& b = vertices_[s + 1];
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double squared = dx * dx + dy * dy + dz * dz;
  // Repeated vertices make a segment of zero length, which would divide by zero below.
  if (squared == 0.0) return a;
  // Measured back from the end of the segment, so f is zero or negative apart from rounding. In
  // the example, (22.5 - 30) / 20 = -0.375, and 30 + 20 * -0.375 = 22.5.
  const double f = (d - cumulative_[s]) / std::sqrt(squared);
  return geometry::Point{b.x + dx * f, b.y + dy * f, b.z + dz * f};
}

// Keeps file order and includes both end inlines. The result is empty when no inline range is
// found. The pointers refer to the file's own traces, so they last only as long as that vector is
// alive and unchanged.
std::vector<const TraceEntry*> filter_traces_by_inline(const SegyFile& file) {
  std::vector<const TraceEntry*> out;
  const auto ids = nubo::segy::min_max_inline_trace_ids(file);
  if (!ids) return out;
  const std::int32_t lo = file.traces.at(ids->first).inline_no;
  const std::int32_t hi = file.traces.at(ids->second).inline_no;
  out.reserve(file.traces.size());
  for (const auto& t : file.traces)
    if (lo <= t.inline_no && t.inline_no <= hi) out.push_back(&t);
  return out;
}

namespace {

// What the point and line readers share up to their part.
struct Prepared {
  OpenedSegy opened;
  geometry::GeometryCollection* collection = nullptr;
  // Declared after the opened file, so it is destroyed first, while the file it refers to still
  // exists.
  std::unique_ptr<PositionSequence> positions;
};

// Leaves the positions empty: the returned value still has to reach its final place before place()
// may be called on it.
Result<Prepared> prepare(const ExtendedSegySettings& segy_settings, const std::filesystem::path& root,
                         const std::string& file_name, GeometrySink& sink) {
  auto opened = open_segy(root, file_name, segy_settings);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (tracing::enabled(tracing::Level::Debug, kTarget))
    tracing::emit(tracing::Level::Debug, kTarget, "SETTINGS" + nubo::segy::settings_to_json(opened->settings));
  auto attributes = segy_metadata(opened->file, opened->settings);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  namespace key = geometry::segy_attribute_key;
  attributes->emplace_back(geometry::FeatureAttributeKey(key::SampleInterval{}),
                           geometry::feature_attribute_value::Float{
                               sample_interval(opened->file, opened->settings, opened->z_axis)});
  attributes->emplace_back(geometry::FeatureAttributeKey(key::MaxTraceLength{}),
                           geometry::feature_attribute_value::Integer{
                               static_cast<std::int64_t>(max_trace_samples(opened->file))});
  geometry::GeometryProperties properties;
  // The first and only property, which is why push_samples() writes to index 0.
  properties.push_back(
      {geometry::FeaturePropertyKind::Vertex, geometry::BufferedProperty::new_vec_float32("trace_data")});
  const std::uint8_t z_kind = opened->z_axis.time_in_header() ? 1 : 0;
  auto collection = sink.start_geometry(
      geometry::SegyDescription{file_name, std::move(*attributes), geometry::Point{}, z_kind}, std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The opened file is moved last, because the attributes and the z kind above are still read from
  // it.
  return Prepared{std::move(*opened), *collection, nullptr};
}

// Made once the opened file has its final place: the sequences refer to it.
void place(Prepared& p) {
  // A single navigation point cannot form a line, and the navigation sequence throws on fewer than
  // two, so that case uses the headers.
  if (p.opened.navigation_points.size() > 1) {
    p.positions = std::make_unique<NavigationLinePositions>(p.opened.file, p.opened.navigation_points);
  } else {
    p.positions = std::make_unique<HeaderPositions>(p.opened.file, p.opened.z_axis);
  }
}

geometry::Point moved(geometry::Point p, const std::optional<geometry::Vec3>& offset) {
  if (offset) {
    p.x += offset->u;
    p.y += offset->v;
    p.z += offset->w;
  }
  return p;
}

template <class Traces>
Result<void> push_samples(const SegyFile& file, const Traces& traces, std::string_view f_type,
                          geometry::PartWriter& part) {
  // One buffer serves all traces, so each push below hands over its own copy.
  std::vector<float> samples;
  std::uint64_t k = 0;
  for (const TraceEntry* t : traces) {
    // Counted from 1 for the error message. It is the place in the given list, which differs from
    // the place in the file when traces were filtered out.
    ++k;
    if (auto read = nubo::segy::read_trace_data_into(file, *t, samples); !read) {
      return fail(parser_error::InvalidGeometry{
          std::string(f_type), fmt::format("Trace no.{} contains invalid data:{}", k, nubo::segy::display(read.error()))});
    }
    auto pushed = part.push_property_value(
        0, geometry::PropertyValue::of<geometry::PropertyType::VecFloat32>(std::vector<float>(samples)));
    // Each push is waited for before the next trace is read, so a failure stops the loop at that
    // trace.
    if (auto done = std::move(pushed).wait(); !done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

Result<void> SEGYPointParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                    GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  tracing::event_with(tracing::Level::Trace, kTarget,
                      [&] { return "SEGYPointParser: " + parser_record_text("SEGYPointParser", segy_settings); });
  auto prepared = prepare(segy_settings, root, file_name, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  place(*prepared);
  // A reference into prepared, which must stay where it is from place() onwards.
  const OpenedSegy& opened = prepared->opened;
  auto offset = segy_2d_offset(opened.file, opened.settings.origin, opened.z_axis, opened.navigation_points);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto part = prepared->collection->create_pointset({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  if (auto room = (*part)->reserve_points(prepared->positions->remaining()); !room)
    return std::unexpected(std::move(room.error()));
  while (auto p = prepared->positions->next()) {
    if (auto pushed = (*part)->push_point(moved(*p, *offset)); !pushed) return std::unexpected(std::move(pushed.error()));
  }
  return push_samples(opened.file, filter_traces_by_inline(opened.file), "SEGY (as points)", **part);
}

Result<void> SEGYLineParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                   GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  tracing::event_with(tracing::Level::Trace, kTarget,
                      [&] { return "SEGYLineParser: " + parser_record_text("SEGYLineParser", segy_settings); });
  auto prepared = prepare(segy_settings, root, file_name, sink);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  place(*prepared);
  const OpenedSegy& opened = prepared->opened;
  auto part = prepared->collection->create_segy2d({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  if (auto room = (*part)->reserve_vertices(prepared->positions->remaining()); !room)
    return std::unexpected(std::move(room.error()));
  auto offset = segy_2d_offset(opened.file, opened.settings.origin, opened.z_axis, opened.navigation_points);
  if (!offset) return std::unexpected(std::move(offset.error()));
  while (auto p = prepared->positions->next()) {
    if (auto pushed = (*part)->push_vertex(moved(*p, *offset)); !pushed) return std::unexpected(std::move(pushed.error()));
  }
  const std::size_t n = opened.file.traces.size();
  // Joins neighbouring vertices in file order: 4 traces give 0-1, 1-2 and 2-3. Writing i + 1 < n
  // instead of i < n - 1 keeps the unsigned count from wrapping when there are no traces.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (auto pushed = (*part)->push_segment(i, i + 1); !pushed) return std::unexpected(std::move(pushed.error()));
  }
  // The line takes the samples of every trace, without the inline filter used for points. Pointers
  // are collected so that push_samples() can serve both readers.
  std::vector<const TraceEntry*> traces;
  traces.reserve(n);
  for (const auto& t : opened.file.traces) traces.push_back(&t);
  return push_samples(opened.file, traces, "SEGY 2D", **part);
}

}  // namespace oxa::parsers::segy
