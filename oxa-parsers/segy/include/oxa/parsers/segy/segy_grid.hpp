#pragma once
// Where a SEG-Y volume lies: the origin and the steps of its inline and
// crossline axes, found from the trace coordinates or from the settings.
#include <cstdint>
#include <optional>
#include <utility>

#include "nubo/segy/memory_map.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::parsers::segy {

// One grid step and the trace numbers it was measured to.
struct SegyUnitVec {
  std::int32_t inline_no{};
  std::int32_t xline{};
  geometry::Vec3 vec;
};

struct GridPlacement {
  geometry::Point origin;  // the position of (min_il, min_xl)
  geometry::Vec3 u;        // one crossline further
  geometry::Vec3 v;        // one inline further
};

// The inline and crossline numbers a volume spans, inclusive.
struct LineRanges {
  std::int32_t min_il{};
  std::int32_t max_il{};
  std::int32_t min_xl{};
  std::int32_t max_xl{};
};

// The horizontal position of a trace, coordinate scalar and feet applied.
std::pair<double, double> trace_position(const nubo::segy::SegyFile& file, const nubo::segy::TraceEntry& trace);

// The trace at (il, xl), or nullptr.
const nubo::segy::TraceEntry* trace_at(const nubo::segy::SegyFile& file, std::int32_t il, std::int32_t xl);

std::pair<std::optional<SegyUnitVec>, std::optional<SegyUnitVec>> get_v_u_unit_vectors(
    const nubo::segy::SegyFile& file, const SegySettings& settings, const LineRanges& r);

helper::Result<GridPlacement> get_o_u_v_for_geometry(const nubo::segy::SegyFile& file, const SegySettings& settings,
                                                     const LineRanges& r);

// origin + i u + j v + k w, added in that order.
geometry::Point grid_point(const geometry::GridOrientation& o, const geometry::Point& origin,
                           std::int64_t i, std::int64_t j, std::int64_t k);

}  // namespace oxa::parsers::segy
