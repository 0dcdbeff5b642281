/*
 * Turns the records of a voxet or a GSurf2D object into one grid part of a GeometrySink.
 * voxet_geometry derives the index bounds, step vectors and origin from the AXIS entries, and
 * read_voxet combines them with property columns, region flags and, for a GSurf, big-endian
 * heights. The vertical factor from the geometry info scales the z components of steps and origin
 * and also enters the height conversion. Checks that need no sink come before start_geometry;
 * after it the writer receives flags, then properties, then heights.
 */
#include "oxa/parsers/gocad/voxet.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "oxa/geometry/error.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/grid.hpp"

namespace oxa::parsers::gocad {
namespace {

using helper::Result;
using geometry::Vec3;

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

// Saturates because casting an out-of-range double to an integer is undefined; NaN becomes 0. The
// upper literal is stored as 2^63, the first value that no longer fits, hence >=. Halves round
// away from zero: 2.5 gives 3, -2.5 gives -3.
std::int64_t rounded_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.v * b.w - a.w * b.v, a.w * b.u - a.u * b.w, a.u * b.v - a.v * b.u};
}

Vec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// The IEEE minimum that prefers a number over a NaN.
double min_num(double a, double b) { return std::fmin(a, b); }

}  // namespace

// Gives an axis with a single node a direction of its own: the normal of the other two axes, as
// long as the smaller of their steps. With n = {10, 10, 1}, steps 2 and 5, u = (1,0,0) and v =
// (0,1,0), the third axis becomes (0,0,2). Grids without such an axis keep their vectors
// unchanged.
Result<std::array<Vec3, 3>> complete_voxet_axes(const std::array<double, 3>& n, const std::array<double, 3>& s,
                                                const Vec3& u, const Vec3& v, const Vec3& w) {
  const int single = (n[0] == 1.0) + (n[1] == 1.0) + (n[2] == 1.0);
  if (single == 0) return std::array<Vec3, 3>{u, v, w};
  // With two single-node axes only one direction is left, and one vector has no unique normal.
  if (single > 1) return fail(parser_error::OneDimensionalVoxet{});
  Vec3 a, b, c;
  double length = 0;
  int replaced = 0;
  if (n[0] == 1.0) a = v, b = w, length = min_num(s[1], s[2]), replaced = 0;
  else if (n[1] == 1.0) a = u, b = w, length = min_num(s[0], s[2]), replaced = 1;
  else a = u, b = v, length = min_num(s[0], s[1]), replaced = 2;
  c = cross(a, b);
  constexpr double eps = 2.220446049250313e-16;
  // Parallel or zero vectors have a cross product of zero, and the normalisation below would
  // divide by it. The limit is absolute and applies to the vectors before they are scaled by their
  // steps.
  if (std::abs(c.u) < eps && std::abs(c.v) < eps && std::abs(c.w) < eps)
    return geometry::fail(geometry::geometry_error::InvalidGridOrientation{{a, b, c}});
  const double norm = std::sqrt(c.u * c.u + c.v * c.v + c.w * c.w);
  const Vec3 axis{c.u / norm * length, c.v / norm * length, c.w / norm * length};
  std::array<Vec3, 3> out{u, v, w};
  out[replaced] = axis;
  return out;
}

Result<VoxetGeometry> voxet_geometry(std::span<const GocadRecord> records, GocadObjectType type, double f) {
  const bool gsurf = type == GocadObjectType::GSurf2D;
  std::array<std::array<double, 3>, 7> entries;
  // The order must match the structured binding of entries below, and AXIS_N must stay at index 6,
  // which the loop tests for.
  const std::string_view keywords[] = {gsurf ? "ORIGIN" : "AXIS_O", "AXIS_U", "AXIS_V", "AXIS_W",
                                       "AXIS_MIN", "AXIS_MAX", "AXIS_N"};
  for (int k = 0; k < 7; ++k) {
    auto found = find_axis_entry(records, keywords[k], k == 6 && gsurf ? 2 : 3);
    if (!found) return std::unexpected(std::move(found.error()));
    entries[k] = *found;
  }
  const auto& [o, u, v, w, lo, hi, n] = entries;
  // A node count below one or an axis without extent gives no grid, only
  // NaN or infinite steps.
  for (int k = 0; k < 3; ++k) {
    // Written as a negated >= so that NaN is rejected too.
    if (!(n[k] >= 1.0) || !std::isfinite(n[k]))
      return error(fmt::format("Invalid AXIS_N entry: the node count {} of axis {} is below 1", n[k], "UVW"[k]));
    // Equal ends would make the step zero. A descending range passes: from 10 to 0 with 5 nodes
    // the step is -2 and the bounds are -5 and 0, still in ascending order.
    if (lo[k] == hi[k] || !std::isfinite(lo[k]) || !std::isfinite(hi[k]))
      return error(fmt::format("Invalid AXIS_MIN and AXIS_MAX entries: axis {} runs from {} to {}", "UVW"[k], lo[k], hi[k]));
  }
  std::array<double, 3> s{};
  VoxetGeometry g;
  // The range is divided by the node count, not by the count minus one, so the upper bound lies
  // one step past the last node.
  for (int k = 0; k < 3; ++k) s[k] = (hi[k] - lo[k]) / n[k];
  // Bounds are the axis limits counted in steps. A range of 10 to 20 with 5 nodes has step 2 and
  // runs from index 5 to 10, a difference of 5.
  g.bound.lower = {rounded_i64(lo[0] / s[0]), rounded_i64(lo[1] / s[1]), rounded_i64(lo[2] / s[2])};
  g.bound.upper = {rounded_i64(hi[0] / s[0]), rounded_i64(hi[1] / s[1]), rounded_i64(hi[2] / s[2])};
  std::array<Vec3, 3> axes{vec(u), vec(v), vec(w)};
  if (!gsurf) {
    auto completed = complete_voxet_axes(n, s, axes[0], axes[1], axes[2]);
    if (!completed) return std::unexpected(std::move(completed.error()));
    axes = *completed;
  }
  // Kept before the step and the vertical factor are applied, since gsurf_height needs the sign
  // that the axis itself has.
  g.raw_w_z = axes[2].w;
  Vec3 scaled[3];
  for (int k = 0; k < 3; ++k) {
    // Dividing by the reciprocal may differ in the last bit from multiplying by the step, so
    // replacing it can change results slightly.
    const double r = 1.0 / s[k];
    scaled[k] = {axes[k].u / r, axes[k].v / r, axes[k].w / r * f};
  }
  auto orientation = geometry::GridOrientation::create(scaled[0], scaled[1], scaled[2]);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  g.orientation = *orientation;
  g.origin = {o[0], o[1], o[2] * f};
  return g;
}

// Converts one stored height, or returns nothing for the no-data value. That value is narrowed to
// float first: a double such as -999.99 would otherwise never equal its float copy in the file.
// With f = -1 a height of 100 becomes -100 for an upward W axis, but stays 100 when raw_w_z is
// negative.
std::optional<double> gsurf_height(float value, double no_data, double f, double raw_w_z) {
  if (value == static_cast<float>(no_data)) return std::nullopt;
  const double v = value;
  if (raw_w_z < 0) return f < 0 ? v : -v;
  return v * f;
}

Result<void> read_voxet(std::span<const GocadRecord> records, std::span<const CrossParseRequest> requests,
                        ZAxisKind z_axis, const std::filesystem::path& root, GocadObjectType type,
                        GeometrySink& sink) {
  auto info = build_geom_info(records, z_axis, type);
  if (!info) return std::unexpected(std::move(info.error()));
  const bool gsurf = type == GocadObjectType::GSurf2D;
  const double f = info->z_scale();
  auto g = voxet_geometry(records, type, f);
  if (!g) return std::unexpected(std::move(g.error()));
  // The part view handed to the sink takes its origin from info, so it must be set before
  // start_geometry.
  info->origin = g->origin;
  const auto nodes = g->bound.node_count();
  // The count is needed as a plain number from here on: property, flag and height sizes are all
  // checked against it.
  if (!nodes) return error(fmt::format("The grid of {} has more nodes than can be counted", info->name));

  auto headers = parse_grid_property_headers(records, true);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Guarantees that the height pointer below refers to a header whenever gsurf is set.
  if (gsurf && !has_height_property(*headers)) return fail(parser_error::BrokenGSurf{"GSurf is missing height property."});
  const GridPropertyHeader* height = gsurf ? find_height_property(*headers) : nullptr;
  auto columns = make_grid_property_columns(*headers, type, info->prop_alignment, requests);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<geometry::PropertyType> types;
  // Collected now because the columns are moved into the sink later.
  for (const auto& c : *columns) types.push_back(c.property.property_type());
  auto properties = open_grid_properties(*headers, types, root, type, *nodes);
  if (!properties) return std::unexpected(std::move(properties.error()));

  // Companion files are opened before the geometry starts, so a missing one
  // sends nothing.
  std::optional<RegionFlagFile> flags_file;
  std::optional<geometry::RegionFlags> flags;
  if (info->has_regions()) {
    // A voxet's values, and so its flags, lie at its nodes.
    auto opened = open_region_flags(*info, root, FlaggedElements{*nodes, std::nullopt});
    if (!opened) return std::unexpected(std::move(opened.error()));
    flags_file = std::move(*opened);
    auto described = region_flags_header(*info);
    if (!described) return std::unexpected(std::move(described.error()));
    flags = std::move(*described);
  }
  std::unique_ptr<InputFile> heights;
  double no_data = -9999.0;
  if (gsurf) {
    if (!height->file) return error("No elevation file found");
    auto opened = open_file_in_root(root, *height->file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    heights = std::move(*opened);
    if (const auto* d = std::get_if<double>(&height->no_data_value)) no_data = *d;
    auto size = file_size(*heights);
    if (!size) return std::unexpected(std::move(size.error()));
    // The remainder is tested first, then the size is divided instead of multiplying the node
    // count, which could overflow. A grid of 100 nodes needs exactly 400 bytes.
    if (*size % 4 != 0 || *size / 4 != *nodes)
      return error(fmt::format("Failed to read elevation data: the file holds {} bytes, the grid needs {} heights of 4 bytes",
                               *size, *nodes));
  }

  const geometry::GocadPartView view{info->name, {}, info->origin, info->temporal_z};
  auto target = sink.start_geometry(view, std::move(*columns));
  if (!target) return std::unexpected(std::move(target.error()));
  auto part = gsurf ? (*target)->create_elevation_grid(g->bound, g->orientation, std::move(flags),
                                                       geometry::NullableColumn<double>{}, {}, std::nullopt)
                    : (*target)->create_voxet(g->bound, g->orientation, std::move(flags), std::nullopt, {},
                                              std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  geometry::VoxetWriter& writer = **part;

  if (flags_file) {
    auto read = read_region_flags(*flags_file, [&](std::span<const std::uint8_t> chunk) {
      return writer.append_region_flags(chunk);
    });
    if (!read) return read;
  }
  if (auto read = read_grid_properties(*properties, writer); !read) return read;

  if (heights) {
    // Left uninitialised, as only the bytes that read_fully reports are looked at.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kGridChunk);
    std::uint64_t pushed = 0;
    for (;;) {
      auto got = read_fully(*heights, buffer.get(), kGridChunk);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      // Checked before a chunk is pushed, so the writer never receives more heights than nodes
      // even if the file has grown since its size was taken.
      if (*got % 4 != 0 || pushed + *got / 4 > *nodes) return error("Failed to read elevation data");
      for (std::size_t at = 0; at < *got; at += 4) {
        std::uint32_t raw;
        std::memcpy(&raw, buffer.get() + at, 4);
        // Heights are stored big-endian, and the swap is right for a little-endian host: the bytes
        // 42 C8 00 00 become 100.0. The copy through memcpy avoids reading the byte buffer through
        // a pointer of another type.
        const float v = std::bit_cast<float>(std::byteswap(raw));
        if (auto done = writer.push_elevation(gsurf_height(v, no_data, f, g->raw_w_z)); !done)
          return std::unexpected(std::move(done.error()));
      }
      pushed += *got / 4;
    }
    // Catches a file that ended early after its size had been checked.
    if (pushed != *nodes) return error("Failed to read elevation data");
  }
  return {};
}

}  // namespace oxa::parsers::gocad
