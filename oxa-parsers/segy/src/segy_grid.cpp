#include "oxa/parsers/segy/segy_grid.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "nubo/segy/read_data.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/segy/opening.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "layer_windows.hpp"

namespace oxa::parsers::segy {
namespace {

namespace tracing = helper::tracing;
using nubo::segy::SegyFile;
using nubo::segy::TraceEntry;

constexpr std::string_view kTarget = "oxa_parsers::segy";
constexpr std::string_view kGridTarget = "oxa_parsers::segy::segy_grid";
constexpr std::string_view kNoOrientation = "Could not determine grid orientation of SEG-Y grid";
// How large a grid the traces of a file may span. Every position of the grid
// gets a value in every layer, present or missing, so the corner traces alone
// decide what is built and sent: 16 traces at inlines and crosslines 1 and
// 2,896 span 8.4 M positions.
//
// A small grid is read whatever its traces: up to 2^21 positions (the cell
// table and the plan take about 40 bytes each, some 80 MB) and 2^24 values
// (64 MiB of samples), so that a file of a few kilobytes costs at most a few
// hundred megabytes in the buffered form.
constexpr std::uint64_t kSmallGridPositions = std::uint64_t{1} << 21;
constexpr std::uint64_t kSmallGridValues = std::uint64_t{1} << 24;
// Beyond, the grid may have at most this many positions per trace and values
// per sample the traces hold. A survey's outline covers only 30-60 % of its
// inline and crossline rectangle, and missing traces leave more holes; one
// delivered at every fourth inline and crossline fills one position in 16
// even with a full outline, one in 53 with a 30 % one. 64 reads those, and
// bounds what any file can make the program build or send to 64 times what
// its traces hold.
constexpr std::uint64_t kGridPerTrace = 64;

bool is_zero(const geometry::Vec3& v) { return v.u * v.u + v.v * v.v + v.w * v.w == 0.0; }

geometry::Vec3 step_between(std::pair<double, double> from, std::pair<double, double> to, double k) {
  return {(to.first - from.first) / k, (to.second - from.second) / k, 0.0};
}

void debug(std::string_view target, std::string message) {
  if (tracing::enabled(tracing::Level::Debug, target)) tracing::emit(tracing::Level::Debug, target, std::move(message));
}

std::string text(const std::optional<std::pair<std::size_t, std::size_t>>& ids) {
  return ids ? fmt::format("Some(({}, {}))", ids->first, ids->second) : "None";
}

std::string text(const geometry::Vec3& v) { return fmt::format("({}, {}, {})", v.u, v.v, v.w); }
std::string text(const std::optional<SegyUnitVec>& v) {
  return v ? fmt::format("{{il: {}, xl: {}, vec: {}}}", v->inline_no, v->xline, text(v->vec)) : "None";
}

}  // namespace

std::pair<double, double> trace_position(const SegyFile& file, const TraceEntry& trace) {
  const double s = scalar_factor(trace.coordinate_scalar);
  const double d = file.bin_header.measurement_system == nubo::segy::MeasurementSystem::Feet ? 3.28084 : 1.0;
  const double f = s / d;
  return {f * static_cast<double>(trace.x_ensemble), f * static_cast<double>(trace.y_ensemble)};
}

const TraceEntry* trace_at(const SegyFile& file, std::int32_t il, std::int32_t xl) {
  const std::size_t* id = file.trace_map.find({il, xl});
  if (id == nullptr || *id >= file.traces.size()) return nullptr;
  return &file.traces[*id];
}

std::pair<std::optional<SegyUnitVec>, std::optional<SegyUnitVec>> get_v_u_unit_vectors(const SegyFile& file,
                                                                                       const SegySettings& settings,
                                                                                       const LineRanges& r) {
  std::optional<SegyUnitVec> u;
  std::optional<SegyUnitVec> v;
  if (settings.override_u) u = SegyUnitVec{r.min_il, r.min_xl, {(*settings.override_u)[0], (*settings.override_u)[1], (*settings.override_u)[2]}};
  if (settings.override_v) v = SegyUnitVec{r.min_il, r.min_xl, {(*settings.override_v)[0], (*settings.override_v)[1], (*settings.override_v)[2]}};
  if (!(r.min_xl < r.max_xl && r.min_il < r.max_il && !file.trace_map.empty())) return {u, v};
  const TraceEntry* t0 = nullptr;
  std::int32_t il0 = 0;
  std::int32_t xl0 = 0;
  for (std::int64_t il = r.min_il; il < r.max_il && !t0; ++il) {
    for (std::int64_t xl = r.min_xl; xl < r.max_xl; ++xl) {
      if (const TraceEntry* t = trace_at(file, static_cast<std::int32_t>(il), static_cast<std::int32_t>(xl))) {
        t0 = t;
        il0 = static_cast<std::int32_t>(il);
        xl0 = static_cast<std::int32_t>(xl);
        break;
      }
    }
  }
  if (!t0) return {u, v};
  const std::int64_t m = std::int64_t{r.max_il} - il0;
  const std::int64_t n = std::int64_t{r.max_xl} - xl0;
  if (m >= 2 && n >= 2) {
    const auto p0 = trace_position(file, *t0);
    if (!u) {
      for (std::int64_t k = n - 1; k >= 1; --k) {
        const auto xl = static_cast<std::int32_t>(xl0 + k);
        if (const TraceEntry* t1 = trace_at(file, il0, xl)) {
          u = SegyUnitVec{il0, xl, step_between(p0, trace_position(file, *t1), static_cast<double>(k))};
          break;
        }
      }
    }
    if (!v) {
      for (std::int64_t k = m - 1; k >= 1; --k) {
        const auto il = static_cast<std::int32_t>(il0 + k);
        if (const TraceEntry* t2 = trace_at(file, il, xl0)) {
          v = SegyUnitVec{il, xl0, step_between(p0, trace_position(file, *t2), static_cast<double>(k))};
          break;
        }
      }
    }
  }
  debug(kGridTarget, fmt::format("`get_v_u_unit_vectors`: u_vec:{}, v_vec:{}", text(u), text(v)));
  return {u, v};
}

Result<GridPlacement> get_o_u_v_for_geometry(const SegyFile& file, const SegySettings& settings, const LineRanges& r) {
  debug(kGridTarget,
        fmt::format("minmax_i:[{},{}], minmax_x:[{},{}]", r.min_il, r.max_il, r.min_xl, r.max_xl));
  auto [u, v] = get_v_u_unit_vectors(file, settings, r);
  const TraceEntry* c00 = trace_at(file, r.min_il, r.min_xl);
  const TraceEntry* c10 = trace_at(file, r.max_il, r.min_xl);
  const TraceEntry* c01 = trace_at(file, r.min_il, r.max_xl);
  if (!u && !v) {
    // Too few lines to measure from inside the volume (two inlines or two
    // crosslines): the corner traces below give both steps.
    const bool corners = !settings.origin && c00 && c10 && c01 && r.min_il < r.max_il && r.min_xl < r.max_xl;
    if (!corners) return fail_msg(std::string(kNoOrientation));
  }
  if (!u) u = SegyUnitVec{r.min_il, r.min_xl, {}};
  if (!v) v = SegyUnitVec{r.min_il, r.min_xl, {}};
  geometry::Point origin;
  if (settings.origin) {
    origin = {(*settings.origin)[0], (*settings.origin)[1], (*settings.origin)[2]};
  } else if (c00) {
    const auto p00 = trace_position(file, *c00);
    origin = {p00.first, p00.second, 0.0};
    if (c10) {
      const double d = static_cast<double>(std::int64_t{r.max_il} - r.min_il);
      v->vec = d == 0.0 ? geometry::Vec3{} : step_between(p00, trace_position(file, *c10), d);
    }
    if (c01) {
      const double d = static_cast<double>(std::int64_t{r.max_xl} - r.min_xl);
      u->vec = d == 0.0 ? geometry::Vec3{} : step_between(p00, trace_position(file, *c01), d);
    }
  } else {
    const TraceEntry* ref = trace_at(file, u->inline_no, u->xline);
    if (!ref) ref = trace_at(file, v->inline_no, v->xline);
    if (!ref) return fail_msg(std::string(kNoOrientation));
    const SegyUnitVec& by = trace_at(file, u->inline_no, u->xline) ? *u : *v;
    const auto p = trace_position(file, *ref);
    const double di = static_cast<double>(std::int64_t{by.xline} - r.min_xl);
    const double dj = static_cast<double>(std::int64_t{by.inline_no} - r.min_il);
    origin = {p.first - di * u->vec.u - dj * v->vec.u, p.second - di * u->vec.v - dj * v->vec.v,
              0.0 - di * u->vec.w - dj * v->vec.w};
  }
  if (is_zero(v->vec)) v->vec = {u->vec.v, -u->vec.u, 0.0};
  if (is_zero(u->vec)) u->vec = {v->vec.v, -v->vec.u, 0.0};
  if (is_zero(u->vec) || is_zero(v->vec)) return fail_msg("Custom set inline or crossline step is zero.");
  debug(kGridTarget, fmt::format("`get_o_u_v_for_geometry`: u_vec:{}, v_vec:{}", text(u->vec), text(v->vec)));
  return GridPlacement{origin, u->vec, v->vec};
}

geometry::Point grid_point(const geometry::GridOrientation& o, const geometry::Point& origin, std::int64_t i,
                           std::int64_t j, std::int64_t k) {
  const double di = static_cast<double>(i);
  const double dj = static_cast<double>(j);
  const double dk = static_cast<double>(k);
  geometry::Point p = origin;
  p.x += di * o.u_direction.u;
  p.y += di * o.u_direction.v;
  p.z += di * o.u_direction.w;
  p.x += dj * o.v_direction.u;
  p.y += dj * o.v_direction.v;
  p.z += dj * o.v_direction.w;
  p.x += dk * o.w_direction.u;
  p.y += dk * o.w_direction.v;
  p.z += dk * o.w_direction.w;
  return p;
}

namespace {

// The trace length n: the binary header's when fixed, else the longest trace.
std::uint64_t trace_length(const SegyFile& file) {
  if (file.bin_header.no_samples != 0 && file.bin_header.fixed_length_trace_flag == nubo::segy::FixedLengthTraces::Yes)
    return file.bin_header.no_samples;
  std::uint64_t n = 0;
  for (const auto& t : file.traces) n = std::max<std::uint64_t>(n, t.no_samples);
  return n;
}

// Refuses a grid far larger than its traces, see kGridPerTrace.
Result<void> check_grid_size(const SegyFile& file, const LineRanges& r, std::uint64_t n, std::uint64_t step_by) {
  // Counts of values that 64 bits may not hold.
  __extension__ typedef unsigned __int128 Wide;
  const std::uint64_t n_il = static_cast<std::uint64_t>(std::int64_t{r.max_il} - r.min_il) + 1;
  const std::uint64_t n_xl = static_cast<std::uint64_t>(std::int64_t{r.max_xl} - r.min_xl) + 1;
  const std::uint64_t nk = (n + step_by - 1) / step_by;
  const bool variable = file.bin_header.fixed_length_trace_flag == nubo::segy::FixedLengthTraces::No;
  std::uint64_t traces = 0;
  Wide held = 0;  // the values the traces give
  for (const TraceEntry& t : file.traces) {
    if (t.inline_no < r.min_il || t.inline_no > r.max_il || t.crossline_no < r.min_xl || t.crossline_no > r.max_xl)
      continue;
    ++traces;
    const std::uint64_t present = variable ? std::min<std::uint64_t>(t.no_samples, n) : n;
    held += (present + step_by - 1) / step_by;
  }
  const Wide positions = Wide{n_il} * n_xl;
  const Wide values = positions * nk;
  const bool fits = positions <= std::max<Wide>(kSmallGridPositions, Wide{kGridPerTrace} * traces) &&
                    values <= std::max<Wide>(kSmallGridValues, Wide{kGridPerTrace} * held);
  if (fits) return {};
  return fail(parser_error::InvalidGeometry{
      "SEGY 3D", fmt::format("The inline range {} to {} and crossline range {} to {} give a grid of {} x {} positions "
                             "x {} {} ({} values), far more than the {} {} ({} values)",
                             r.min_il, r.max_il, r.min_xl, r.max_xl, n_il, n_xl, nk, nk == 1 ? "sample" : "samples",
                             values, traces, traces == 1 ? "trace found holds" : "traces found hold", held)});
}

Result<void> create_grid(OpenedSegy& opened, const std::string& file_name, std::pair<std::size_t, std::size_t> xl_ids,
                         std::pair<std::size_t, std::size_t> il_ids, GeometrySink& sink) {
  const SegyFile& file = opened.file;
  const SegySettings& settings = opened.settings;
  auto number = [&](std::size_t id, bool inline_no, std::string_view missing) -> Result<std::int32_t> {
    if (id >= file.traces.size()) return fail(parser_error::InvalidGeometry{"SEGY 3D", std::string(missing)});
    return inline_no ? file.traces[id].inline_no : file.traces[id].crossline_no;
  };
  auto min_il = number(il_ids.first, true, "No minimum inline number found");
  if (!min_il) return std::unexpected(std::move(min_il.error()));
  auto max_il = number(il_ids.second, true, "No maximum inline number found");
  if (!max_il) return std::unexpected(std::move(max_il.error()));
  auto min_xl = number(xl_ids.first, false, "No minimum xline number found");
  if (!min_xl) return std::unexpected(std::move(min_xl.error()));
  auto max_xl = number(xl_ids.second, false, "No maximum xline number found");
  if (!max_xl) return std::unexpected(std::move(max_xl.error()));
  const LineRanges r{*min_il, *max_il, *min_xl, *max_xl};
  if (r.min_il == r.max_il && r.min_xl == r.max_xl && !settings.override_u && !settings.override_v) {
    return fail(parser_error::InvalidGeometry{
        "SEGY 3D", "Error creating grid from SEG-Y: Maximum and Minimum inline and xline are the same value."});
  }
  // Before anything is measured or held for the grid: the search for its
  // steps walks its positions, the cell table holds them.
  const std::uint64_t n = trace_length(file);
  const std::uint64_t step_by = std::max<std::uint64_t>(settings.step_by, 1);
  if (auto fits = check_grid_size(file, r, n, step_by); !fits) return fits;
  const std::uint64_t n_il = static_cast<std::uint64_t>(std::int64_t{r.max_il} - r.min_il) + 1;
  const std::uint64_t n_xl = static_cast<std::uint64_t>(std::int64_t{r.max_xl} - r.min_xl) + 1;
  const std::uint64_t n_cells = n_il * n_xl;
  auto attributes = segy_metadata(file, settings);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  auto placement = get_o_u_v_for_geometry(file, settings, r);
  if (!placement) return std::unexpected(std::move(placement.error()));
  const double si = sample_interval(file, settings, opened.z_axis);
  namespace key = geometry::segy_attribute_key;
  attributes->emplace_back(geometry::FeatureAttributeKey(key::SampleInterval{}),
                           geometry::feature_attribute_value::Float{si});
  attributes->emplace_back(geometry::FeatureAttributeKey(key::MaxTraceLength{}),
                           geometry::feature_attribute_value::Integer{static_cast<std::int64_t>(n)});
  const geometry::Vec3 w{0.0, 0.0, -static_cast<double>(step_by) * si};
  if (n == 0) return fail(parser_error::InvalidGeometry{"SEGY 3D", "SEGY traces have max trace length of zero"});
  const std::uint64_t nk = (n + step_by - 1) / step_by;
  const geometry::GridBound bound{{r.min_xl, r.min_il, 0},
                                  {std::int64_t{r.max_xl} + 1, std::int64_t{r.max_il} + 1, static_cast<std::int64_t>(nk)}};
  auto orientation = geometry::GridOrientation::create(placement->u, placement->v, w);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  const geometry::Point origin = grid_point(*orientation, placement->origin, -std::int64_t{r.min_xl}, -std::int64_t{r.min_il}, 0);
  debug(kGridTarget, fmt::format("u={}", text(placement->u)));
  debug(kGridTarget, fmt::format("v={}", text(placement->v)));
  debug(kGridTarget, fmt::format("w={}", text(w)));
  debug(kGridTarget, fmt::format("Origin:({}, {}, {})", origin.x, origin.y, origin.z));
  debug(kGridTarget, geometry::debug(bound));
  debug(kGridTarget, fmt::format("Cell count = {}", n_cells * nk));
  debug(kGridTarget, geometry::debug(*orientation));
  if (tracing::enabled(tracing::Level::Debug, kGridTarget))
    debug(kGridTarget, "bbox:" + geometry::debug(geometry::BoundingBox::from_grid(bound, origin, *orientation)));

  geometry::GeometryProperties properties;
  properties.push_back({geometry::FeaturePropertyKind::Vertex, geometry::BufferedProperty::new_float32("trace_data")});
  const std::uint8_t z_kind = opened.z_axis.time_in_header() ? 1 : 0;
  auto collection = sink.start_geometry(geometry::SegyDescription{file_name, std::move(*attributes), origin, z_kind},
                                        std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto part = (*collection)->create_segy3d(bound, *orientation, std::nullopt, {}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));

  // The cell table comes straight from the trace list: every trace's numbers
  // lie in the ranges, and a later trace at the same place overwrites an
  // earlier one as in the map. The map is not needed from here on; it goes
  // first, so that it never adds to the cell table and the plan.
  opened.file.trace_map = {};
  std::vector<const TraceEntry*> cells;
  try {
    cells.assign(n_cells, nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(not_held(file_name, "grid positions", n_cells, n_cells * sizeof(const TraceEntry*)));
  }
  for (const TraceEntry& t : file.traces) {
    const auto row = static_cast<std::uint64_t>(std::int64_t{t.inline_no} - r.min_il);
    const auto column = static_cast<std::uint64_t>(std::int64_t{t.crossline_no} - r.min_xl);
    if (row < n_il && column < n_xl) cells[row * n_xl + column] = &t;
  }
  auto plan = LayerPlan::make(file, cells, n, step_by, kLayerWindowBytes, PageRelease::WhenFileIsLarge, file_name);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Streaming needs only the plan and the mapping: the trace list and the
  // cell table go before the window of values is taken, so that the two
  // never add up.
  std::vector<const TraceEntry*>().swap(cells);
  std::vector<TraceEntry>().swap(opened.file.traces);
#if defined(__GLIBC__)
  // A list below the allocator's mapping threshold was freed into the heap,
  // where it would stay beside the window; give its pages back.
  ::malloc_trim(0);
#endif
  return plan->stream(**part);
}

}  // namespace

Result<void> SEGYParser::parse(const std::filesystem::path& root, const std::string& file_name,
                               GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, kTarget, "parse_file");
  tracing::event_with(tracing::Level::Trace, kTarget,
                      [&] { return "SEGYParser: " + parser_record_text("SEGYParser", segy_settings); });
  auto opened = open_segy(root, file_name, segy_settings);
  if (!opened) return std::unexpected(std::move(opened.error()));
  debug(kTarget, "SETTINGS" + nubo::segy::settings_to_json(opened->settings));
  const auto xl = nubo::segy::min_max_crossline_trace_ids(opened->file);
  const auto il = nubo::segy::min_max_inline_trace_ids(opened->file);
  debug(kTarget, "x:" + text(xl));
  debug(kTarget, "i:" + text(il));
  if (!xl || !il) return fail_msg("No inline or crossline range detected in SEG-Y file.");
  return create_grid(*opened, file_name, *xl, *il, sink);
}

}  // namespace oxa::parsers::segy
