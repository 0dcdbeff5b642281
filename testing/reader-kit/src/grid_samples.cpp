/*
 * Builds repeatable test geometries and writes them into whichever sink the caller hands over.
 * Each writer starts one geometry with a single float column, creates its part and fills it with
 * computed coordinates, flags or elevations and values, handing back the first error it meets. The
 * table at the end pairs a writer with the kind, temporal flag and value count a test should find,
 * so a size changed in a writer has to be changed there too. Nothing is random, so one sample
 * written into two sinks gives both the same input.
 */
#include "oxa/testing/reader_kit/grid_samples.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "oxa/helper/report.hpp"

namespace oxa::testing::reader_kit {

namespace geo = geometry;

// The axes are at right angles, as 1 * -0.5 + 0.5 * 1 is 0, and the third points down with length
// 2. They must stay axes that create accepts, because its result is dereferenced directly.
geo::GridOrientation tilted() {
  return *geo::GridOrientation::create({1, 0.5, 0}, {-0.5, 1, 0}, {0, 0, -2});
}

// Column 0 must still be empty, because the total reported after each run is compared with the
// count pushed so far here. run is the step of the loop and must be above zero; a last run may be
// shorter, as 1000 values by 333 go out as 333, 333, 333 and 1.
helper::Result<void> push_floats(geo::PartWriter& part, std::size_t count, std::size_t run) {
  std::vector<float> values(run);
  std::vector<std::uint8_t> absent(run);
  for (std::size_t at = 0; at < count; at += run) {
    const std::size_t n = std::min(run, count - at);
    for (std::size_t k = 0; k < n; ++k) {
      values[k] = 0.25f * static_cast<float>(at + k);
      // The pattern follows the index in the whole column, not in the run, so items 3, 10 and 17
      // are absent however the values are cut up.
      absent[k] = (at + k) % 7 == 3;
    }
    auto pushed = part.push_property_values(
        0, geo::ValueRun(std::span<const float>(values.data(), n), std::span<const std::uint8_t>(absent.data(), n)));
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed != at + n) return std::unexpected(helper::Report::msg("wrong item count after a run: " + std::to_string(*pushed) + " at " + std::to_string(at + n)));
  }
  return {};
}

namespace {

geo::GeometryProperties float_property(std::string name, geo::FeaturePropertyKind kind = geo::FeaturePropertyKind::Vertex) {
  geo::GeometryProperties out;
  out.push_back({kind, geo::BufferedProperty::new_float32(name)});
  return out;
}


// Pushes `count` float values in runs of `run`, every seventh one absent.

geo::RegionFlags two_regions(std::vector<std::uint8_t> given) {
  geo::RegionFlags flags{{{"upper", 0}, {"lower", 1}}, {}, 2, 64, 16};
  // Given bytes are the leading records, two bytes each, so the four bytes from voxet fill records
  // 0 and 1.
  if (!given.empty()) (void)flags.append(given);
  return flags;
}

// Appends the flags of `nodes` records in chunks of three records.
helper::Result<void> chunked_flags(auto& part, std::size_t nodes, std::size_t from) {
  std::vector<std::uint8_t> chunk;
  for (std::size_t n = from; n < nodes; ++n) {
    chunk.push_back(static_cast<std::uint8_t>(n));
    chunk.push_back(static_cast<std::uint8_t>(n % 2));
    // Six bytes are three records; the second test sends a shorter tail. Records 2 to 599 make 199
    // full chunks and one of a single record.
    if (chunk.size() == 6 || n + 1 == nodes) {
      OXA_TRY(part.append_region_flags(chunk));
      chunk.clear();
    }
  }
  return {};
}


helper::Result<void> voxet(parsers::GeometrySink& sink, bool elevation) {
  auto c = sink.start_geometry(geo::GridDescription{"cube", {}, {100, 200, -5}, true}, float_property("amp"));
  if (!c) return std::unexpected(c.error());
  const geo::GridBound bound{{0, 0, 0}, {3, 4, 50}};
  std::optional<geo::NullableColumn<double>> heights;
  if (elevation) heights.emplace();
  auto v = (*c)->create_voxet(bound, tilted(), two_regions({1, 0, 2, 1}), std::move(heights), {}, std::nullopt);
  if (!v) return std::unexpected(v.error());
  OXA_TRY(push_floats(**v, 3 * 4 * 50, 1000));
  if (elevation) {
    // One elevation for each of the 3 by 4 columns; numbers 0, 5 and 10 are null and number 4 is
    // 6.0.
    for (int n = 0; n < 12; ++n) OXA_TRY((*v)->push_elevation(n % 5 == 0 ? std::nullopt : std::optional(n * 1.5)));
  }
  // two_regions already holds records 0 and 1, so starting at 2 brings the total to 600, one per
  // node.
  return chunked_flags(**v, 3 * 4 * 50, 2);
}

helper::Result<void> elevation_grid(parsers::GeometrySink& sink) {
  auto c = sink.start_geometry(geo::GeometryDescription{"dem", {10, 20, 0}, {}}, float_property("slope"));
  if (!c) return std::unexpected(c.error());
  geo::NullableColumn<double> heights;
  auto g = (*c)->create_elevation_grid({{0, 0, 0}, {40, 25, 1}}, tilted(), std::nullopt, std::move(heights), {},
                                       std::nullopt);
  if (!g) return std::unexpected(g.error());
  // 40 by 25 gives 1000 elevations, of which the 11 multiples of 97 from 0 to 970 are null.
  for (int n = 0; n < 1000; ++n) OXA_TRY((*g)->push_elevation(n % 97 == 0 ? std::nullopt : std::optional(100.0 - n)));
  return push_floats(**g, 1000, 333);
}

helper::Result<void> segy3d(parsers::GeometrySink& sink) {
  auto c = sink.start_geometry(geo::SegyDescription{"survey", {}, {5, 6, 0}, 1}, float_property("amplitude"));
  if (!c) return std::unexpected(c.error());
  auto v = (*c)->create_segy3d({{0, 0, 0}, {8, 9, 300}}, tilted(), std::nullopt, {}, std::nullopt);
  if (!v) return std::unexpected(v.error());
  // One trace at a time, as a SEG-Y reader pushes them.
  return push_floats(**v, 8 * 9 * 300, 300);
}

helper::Result<void> segy2d(parsers::GeometrySink& sink) {
  auto c = sink.start_geometry(geo::SegyDescription{"line 7", {}, {}, 0}, float_property("amplitude"));
  if (!c) return std::unexpected(c.error());
  auto line = (*c)->create_segy2d({}, std::nullopt);
  if (!line) return std::unexpected(line.error());
  for (int n = 0; n < 5000; ++n) OXA_TRY((*line)->push_vertex({n * 12.5, n * -3.0, 0}));
  // Segments come after the vertices they name; n + 1 stops at 4999, so there are 4999 of them.
  for (std::uint64_t n = 0; n + 1 < 5000; ++n) OXA_TRY((*line)->push_segment(n, n + 1));
  return push_floats(**line, 5000, 4096);
}

helper::Result<void> sgrid(parsers::GeometrySink& sink) {
  const geo::FeatureAttributeList none;
  const geo::GocadPartView view{"faulted", std::span<const geo::FeatureAttribute>(none), {1, 2, 3}, true};
  auto c = sink.start_geometry(view, float_property("porosity", geo::FeaturePropertyKind::Primitive));
  if (!c) return std::unexpected(c.error());
  // Four by three by five is 60 nodes, the count for points, node flags and region flags, while
  // the 3 by 2 by 4 cells between them take the values.
  const geo::GridBound bound{{0, 0, 0}, {4, 3, 5}};
  // Two sets of one name that differ by sidedness stay apart.
  std::vector<geo::SplitFaceDeclaration> faces{{"F1", 3, false}, {"F1", 2, true}, {"F2", 0, false}};
  auto g = (*c)->create_sgrid(bound, two_regions({}), true, faces, false, {}, std::nullopt);
  if (!g) return std::unexpected(g.error());
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i) OXA_TRY((*g)->push_point({i * 10.0, j * 10.0 + 0.1 * k, -k * 2.0}));
  for (std::uint8_t n = 0; n < 60; ++n) OXA_TRY((*g)->push_node_flags(std::array<std::uint8_t, 4>{n, 0, 1, 0}));
  auto open = (*g)->find_or_add_split_face("F1", false, 3);
  auto sided = (*g)->find_or_add_split_face("F1", true, 2);
  if (!open || !sided) return std::unexpected(helper::Report::msg("declared faces not found"));
  if (*open == *sided) return std::unexpected(helper::Report::msg("two declared faces merged"));
  // A reader makes every set it declared, also one it never fills.
  OXA_TRY((*g)->find_or_add_split_face("F2", false, 0));
  // Pushes switch between the two F1 sets, so a sink that mixed them up would show: the open set
  // ends with cells 5, 6 and 8, the sided one with 7 and 9.
  OXA_TRY((*g)->push_split_face(*open, 5, geo::SplitFace{0}));
  OXA_TRY((*g)->push_split_face(*open, 6, geo::SplitFace{1}));
  OXA_TRY((*g)->push_split_face(*sided, 7, geo::SplitFace{5}));
  OXA_TRY((*g)->push_split_face(*open, 8, geo::SplitFace{2}));
  OXA_TRY((*g)->push_split_face(*sided, 9, geo::SplitFace{4}));
  for (std::uint64_t n = 0; n < 3; ++n) {
    geo::SplitNode node;
    node.node = 10 + n;
    node.cells = {true, false, true, false, false, true, false, true};
    node.position = {1.0 * n, 2, 3};
    OXA_TRY((*g)->push_split_node(node));
  }
  OXA_TRY(chunked_flags(**g, 60, 0));
  return push_floats(**g, 3 * 2 * 4, 5);  // one value per cell
}

helper::Result<void> temporal_points(parsers::GeometrySink& sink) {
  auto c = sink.start_geometry(geo::GridDescription{"picks", {}, {}, true}, float_property("twt"));
  if (!c) return std::unexpected(c.error());
  auto p = (*c)->create_pointset({}, std::nullopt);
  if (!p) return std::unexpected(p.error());
  for (int n = 0; n < 9000; ++n) OXA_TRY((*p)->push_point({1.0 * n, 2.0, 0.001 * n}));
  return push_floats(**p, 9000, 4000);
}


}  // namespace

std::span<const GridSample> grid_samples() {
  // Static storage keeps the span valid after the return. The names also serve as test names, so
  // they hold only letters, digits and underscores.
  static const GridSample samples[] = {
      {"voxet", [](parsers::GeometrySink& s) { return voxet(s, false); }, geo::PartKind::Voxet, true, 600},
      {"voxet_with_elevation", [](parsers::GeometrySink& s) { return voxet(s, true); }, geo::PartKind::Voxet, true, 600},
      {"elevation_grid", elevation_grid, geo::PartKind::ElevationGrid, false, 1000},
      {"segy3d", segy3d, geo::PartKind::Segy3D, true, 21600},
      {"segy2d", segy2d, geo::PartKind::Segy2D, false, 5000},
      {"sgrid", sgrid, geo::PartKind::SGrid, true, 24},
      {"temporal_point_set", temporal_points, geo::PartKind::PointSet, true, 9000},
  };
  return samples;
}

}  // namespace oxa::testing::reader_kit
