// Point and primitive runs: a run pushed in one call reaches both forms as
// its items pushed one by one would, and the upload form streams the very
// same items, also where runs cross the boundaries of the chunks.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/reader_kit/grid_samples.hpp"

namespace oxa::testing::reader_kit {
namespace {

namespace geo = geometry;
namespace pb = google::protobuf;

// Tin, MultiLine and Tetrahedral carry primitives besides points; PointSet and SGrid have none
// here, so primitive_run has no effect on them.
enum class Kind { PointSet, Tin, SGrid, MultiLine, Tetrahedral };

// points must be above zero, as the last vertex is read back, and a multiple of ten for SGrid,
// whose rows come from points / 10. Meshes need enough points to keep primitive_count from going
// below zero.
struct Case {
  const char* name;
  Kind kind;
  std::size_t points;
  std::size_t run;             // 0: one push per point
  std::size_t primitive_run = 0;  // 0: one push per primitive
};

// gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each coordinate depends on n, so a lost or swapped point shows up: point 4 is (4, 2, -4.25). The
// values are exact in a double, which lets the tests compare for equality.
geo::Point point(std::size_t n) {
  const double x = static_cast<double>(n);
  return {x, 0.5 * x, -x - 0.25};
}

// Pushes `count` points in runs of `run` (one by one for 0) through `push`
// or `push_run`.
template <class One, class Run>
helper::Result<void> push_points(std::size_t count, std::size_t run, One push, Run push_run) {
  std::vector<geo::Point> block;
  // n moves on inside the body, by one or by a block, so the header has no step.
  for (std::size_t n = 0; n < count;) {
    if (run == 0) {
      auto pushed = push(point(n++));
      // The error is wrapped anew because push may return a result with a value, while push_run
      // yields the very type returned here.
      if (!pushed) return std::unexpected(pushed.error());
      continue;
    }
    block.clear();
    // The bound on n cuts the last block short: 9000 points in runs of 4095 go out as 4095, 4095
    // and 810.
    for (std::size_t k = 0; k < run && n < count; ++k) block.push_back(point(n++));
    if (auto pushed = push_run(std::span<const geo::Point>(block)); !pushed) return pushed;
  }
  return {};
}

// Primitive n of a mesh: vertices n, n+1, ... as many as the kind holds.
template <class P>
P primitive(std::size_t n) {
  P p;
  // Neighbours overlap but differ: triangle 5 holds 5, 6, 7 and triangle 6 holds 6, 7, 8, so a
  // primitive out of order can be told.
  for (std::size_t k = 0; k < p.vertices.size(); ++k) p.vertices[k] = n + k;
  return p;
}

template <class P>
std::size_t primitive_count(std::size_t points) {
  // One primitive starts at each vertex that has enough followers: 9000 points give 8999 segments,
  // 8998 triangles or 8997 tetrahedra. The arithmetic is unsigned, so points must be at least the
  // vertex count of the kind less one.
  return points + 1 - P{}.vertices.size();
}

// Pushes the mesh's vertices as `c` says, then its primitives in runs of
// `c.primitive_run` (one by one for 0).
template <class P>
helper::Result<void> fill_mesh(geo::MeshWriter<P>& mesh, const Case& c) {
  // Vertices go first so that the indices in the primitives name vertices already pushed.
  auto pushed = push_points(
      c.points, c.run, [&](const geo::Point& q) { return mesh.push_vertex(q); },
      [&](std::span<const geo::Point> r) { return mesh.push_vertices(r); });
  if (!pushed) return pushed;
  const std::size_t count = primitive_count<P>(c.points);
  std::vector<P> block;
  for (std::size_t n = 0; n < count;) {
    if (c.primitive_run == 0) {
      if (auto one = mesh.push_primitive(primitive<P>(n++)); !one) return std::unexpected(one.error());
      continue;
    }
    block.clear();
    for (std::size_t k = 0; k < c.primitive_run && n < count; ++k) block.push_back(primitive<P>(n++));
    if (auto run = mesh.push_primitives(std::span<const P>(block)); !run) return run;
  }
  // The values go out in runs of 1000 whatever the case says, so only the points and primitives
  // are cut differently in a bulk run and its baseline.
  return push_floats(mesh, c.points, 1000);
}

// Picks the count by the runtime kind; kinds without primitives give 0, and the tests then expect
// no primitive chunk and an empty list.
std::size_t primitive_count(const Case& c) {
  switch (c.kind) {
    case Kind::Tin: return primitive_count<geo::Triangle>(c.points);
    case Kind::MultiLine: return primitive_count<geo::Segment>(c.points);
    case Kind::Tetrahedral: return primitive_count<geo::Tetrahedron>(c.points);
    default: return 0;
  }
}

// The vertex list of primitive n, as the decoded part keeps it.
std::vector<std::uint64_t> decoded_primitive(const Case& c, std::size_t n) {
  // The sizes are written out rather than taken from the geo types, so the expected list does not
  // rest on the code that built the input. The last branch is meant for tetrahedra; kinds without
  // primitives have nothing to look up.
  const std::size_t size = c.kind == Kind::MultiLine ? 2 : c.kind == Kind::Tin ? 3 : 4;
  std::vector<std::uint64_t> v;
  for (std::size_t k = 0; k < size; ++k) v.push_back(n + k);
  return v;
}

geo::GeometryProperties vertex_floats() {
  geo::GeometryProperties properties;
  properties.push_back({geo::FeaturePropertyKind::Vertex, geo::BufferedProperty::new_float32("f")});
  return properties;
}

ScriptedReader script(Case c) {
  // c is captured by value because the reader outlives this call's parameter.
  return ScriptedReader([c](parsers::GeometrySink& sink) -> helper::Result<void> {
    switch (c.kind) {
      case Kind::PointSet: {
        auto col = sink.start_geometry(geo::GeometryDescription{"points", {}, {}}, vertex_floats());
        if (!col) return std::unexpected(col.error());
        auto p = (*col)->create_pointset({}, std::nullopt);
        if (!p) return std::unexpected(p.error());
        auto pushed = push_points(
            c.points, c.run, [&](const geo::Point& q) { return (*p)->push_point(q); },
            [&](std::span<const geo::Point> r) { return (*p)->push_points(r); });
        if (!pushed) return pushed;
        return push_floats(**p, c.points, 1000);
      }
      case Kind::Tin: {
        auto col = sink.start_geometry(geo::GeometryDescription{"tin", {}, {}}, vertex_floats());
        if (!col) return std::unexpected(col.error());
        auto t = (*col)->create_tin({}, std::nullopt);
        if (!t) return std::unexpected(t.error());
        return fill_mesh(**t, c);
      }
      case Kind::MultiLine: {
        auto col = sink.start_geometry(geo::GeometryDescription{"lines", {}, {}}, vertex_floats());
        if (!col) return std::unexpected(col.error());
        auto l = (*col)->create_multi_line({}, std::nullopt);
        if (!l) return std::unexpected(l.error());
        return fill_mesh(**l, c);
      }
      case Kind::Tetrahedral: {
        auto col = sink.start_geometry(geo::GeometryDescription{"tetrahedra", {}, {}}, vertex_floats());
        if (!col) return std::unexpected(col.error());
        auto m = (*col)->create_tetrahedral({}, std::nullopt);
        if (!m) return std::unexpected(m.error());
        return fill_mesh(**m, c);
      }
      case Kind::SGrid: {
        const geo::FeatureAttributeList none;
        const geo::GocadPartView view{"grid", std::span<const geo::FeatureAttribute>(none), {0, 0, 0}, false};
        auto col = sink.start_geometry(view, vertex_floats());
        if (!col) return std::unexpected(col.error());
        // Nodes 10 by points/10 by 1.
        const auto rows = static_cast<std::int64_t>(c.points / 10);
        auto g = (*col)->create_sgrid(geo::GridBound{{0, 0, 0}, {10, rows, 1}}, std::nullopt, false, {}, true, {},
                                      std::nullopt);
        if (!g) return std::unexpected(g.error());
        auto pushed = push_points(
            c.points, c.run, [&](const geo::Point& q) { return (*g)->push_point(q); },
            [&](std::span<const geo::Point> r) { return (*g)->push_points(r); });
        if (!pushed) return pushed;
        return push_floats(**g, c.points, 1000);
      }
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return {};
  });
}

// Ids are drawn anew for every part: each distinct one becomes its ordinal,
// so that two streams compare byte for byte otherwise.
void number_ids(pb::Message& m, std::map<std::string, std::string>& seen) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only the fields that are set, in order of field number, so equal streams meet
  // their ids in the same order and unset submessages are not created by the walk.
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) number_ids(*r->MutableRepeatedMessage(&m, f, k), seen);
      } else {
        number_ids(*r->MutableMessage(&m, f), seen);
      }
    } else if (f->type() == pb::FieldDescriptor::TYPE_BYTES && !f->is_repeated() &&
               (f->name() == "id" || f->name() == "geometry_id" || f->name() == "BelongsToCollection")) {
      const std::string id = r->GetString(m, f);
      // The map is shared across the items of one stream, so an id that recurs gets the same
      // ordinal and links between items are still compared. The first id becomes #0, since the
      // size is taken before the insertion.
      const auto [it, fresh] = seen.try_emplace(id, "#" + std::to_string(seen.size()));
      r->SetString(&m, f, it->second);
    }
  }
}

// Takes the items by value because the ids are overwritten. Each call starts its own map, so both
// streams number from #0.
std::vector<std::string> normalized(std::vector<network::proto::CreateFeatureItem> items) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> out;
  for (auto& item : items) {
    number_ids(item, seen);
    out.push_back(item.SerializeAsString());
  }
  return out;
}

std::size_t vertex_chunks(const std::vector<network::proto::CreateFeatureItem>& items) {
  return static_cast<std::size_t>(
      std::ranges::count_if(items, [](const auto& item) { return item.has_vertices(); }));
}

std::size_t primitive_chunks(const std::vector<network::proto::CreateFeatureItem>& items) {
  return static_cast<std::size_t>(
      std::ranges::count_if(items, [](const auto& item) { return item.has_primitives(); }));
}

class PointRun : public ::testing::TestWithParam<Case> {};

TEST_P(PointRun, StreamsTheItemsOfOneByOnePushes) {
  Case one_by_one = GetParam();
  // Zero in both fields turns the same case into the baseline of single pushes.
  one_by_one.run = 0;
  one_by_one.primitive_run = 0;
  auto bulk = run_both_forms(script(GetParam()), "/nowhere", "file");
  auto single = run_both_forms(script(one_by_one), "/nowhere", "file");
  ASSERT_TRUE(bulk) << bulk.error().format();
  ASSERT_TRUE(single) << single.error().format();
  // Rounds up to whole chunks of 4096: 300 points give 1, 9000 give 3 and 12288 give exactly 3.
  EXPECT_EQ(vertex_chunks(bulk->items), (GetParam().points + 4095) / 4096);
  // No primitives give 0 chunks, and 12290 points of a Tin give 12288 triangles, which fill
  // exactly 3.
  EXPECT_EQ(primitive_chunks(bulk->items), (primitive_count(GetParam()) + 4095) / 4096);
  const auto expected = normalized(single->items);
  const auto actual = normalized(bulk->items);
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(actual[k], expected[k]) << "item " << k;
}

TEST_P(PointRun, BothFormsKeepEveryPointInOrder) {
  auto both = run_both_forms(script(GetParam()), "/nowhere", "file");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_TRUE(differences(both->from_memory, both->from_upload).empty())
      << ::testing::PrintToString(differences(both->from_memory, both->from_upload));
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const auto& vertices = both->from_memory.parts[0].vertices;
  ASSERT_EQ(vertices.size(), GetParam().points);
  // Checks a spread of points and then the last one, which the stride can miss: for 9000 points it
  // stops at 8973. The upload form needs no such check, as it was compared with the one from
  // memory above.
  for (std::size_t n = 0; n < vertices.size(); n += 997) EXPECT_EQ(vertices[n], point(n)) << n;
  EXPECT_EQ(vertices.back(), point(vertices.size() - 1));
  const auto& primitives = both->from_memory.parts[0].primitives;
  ASSERT_EQ(primitives.size(), primitive_count(GetParam()));
  for (std::size_t n = 0; n < primitives.size(); n += 991) EXPECT_EQ(primitives[n], decoded_primitive(GetParam(), n)) << n;
  if (!primitives.empty()) {
    EXPECT_EQ(primitives.back(), decoded_primitive(GetParam(), primitives.size() - 1));
  }

  // A third pass over the same script checks that this sink counts the items in a run and not the
  // calls.
  DiscardingSink counted;
  ASSERT_TRUE(script(GetParam()).parse("/nowhere", "file", counted));
  EXPECT_EQ(counted.counts().vertices, GetParam().points);
  EXPECT_EQ(counted.counts().primitives, primitive_count(GetParam()));
}

// 4096 points make one vertex chunk: runs that end short of, on and past
// its boundary, runs longer than a chunk, and a buffer part-filled when a
// whole-chunk run comes.
const Case kCases[] = {
    {"points_in_runs_of_1", Kind::PointSet, 9000, 1},
    {"points_in_runs_of_7", Kind::PointSet, 9000, 7},
    {"points_in_runs_of_4095", Kind::PointSet, 9000, 4095},
    {"points_in_runs_of_4096", Kind::PointSet, 12288, 4096},
    {"points_in_runs_of_4097", Kind::PointSet, 9000, 4097},
    {"points_in_one_run", Kind::PointSet, 10000, 10000},
    {"points_fewer_than_a_chunk", Kind::PointSet, 300, 300},
    {"tin_vertices_in_runs_of_1000", Kind::Tin, 9000, 1000},
    {"tin_vertices_in_one_run", Kind::Tin, 8192, 8192},
    {"sgrid_nodes_in_runs_of_3000", Kind::SGrid, 9000, 3000},
    {"sgrid_nodes_in_runs_of_5000", Kind::SGrid, 9000, 5000},
    // 4096 primitives make one primitive chunk, whatever their size.
    {"triangles_in_runs_of_1", Kind::Tin, 9000, 1000, 1},
    {"triangles_in_runs_of_7", Kind::Tin, 9000, 1000, 7},
    {"triangles_in_runs_of_4095", Kind::Tin, 9000, 1000, 4095},
    {"triangles_in_runs_of_4096", Kind::Tin, 12290, 4096, 4096},
    {"triangles_in_runs_of_4097", Kind::Tin, 9000, 1000, 4097},
    {"triangles_in_one_run", Kind::Tin, 10000, 10000, 10000},
    {"segments_in_runs_of_600", Kind::MultiLine, 9000, 0, 600},
    {"segments_in_runs_of_5000", Kind::MultiLine, 9000, 3000, 5000},
    {"segments_fewer_than_a_chunk", Kind::MultiLine, 300, 300, 300},
    {"tetrahedra_in_runs_of_513", Kind::Tetrahedral, 9000, 1000, 513},
    {"tetrahedra_in_runs_of_4096", Kind::Tetrahedral, 8195, 8195, 4096},
    {"tetrahedra_in_one_run", Kind::Tetrahedral, 13000, 13000, 13000},
};

// Names become test suffixes, so a new case needs a unique one of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Runs, PointRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::testing::reader_kit
