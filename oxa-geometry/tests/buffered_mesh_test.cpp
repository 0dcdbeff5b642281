#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "oxa/geometry/buffered_mesh.hpp"

namespace oxa::geometry {
namespace {

// Sanitizer allocators stop the process instead of failing a huge request.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

BufferedMesh<Segment> line_mesh(std::size_t vertices, const std::vector<Segment>& segments) {
  auto mesh = BufferedMesh<Segment>::create("line", Point{}, {}, {}, false);
  for (std::size_t n = 0; n < vertices; ++n) EXPECT_TRUE(mesh.push_vertex(Point{double(n), 0, 0}));
  for (const auto& s : segments) EXPECT_TRUE(mesh.push_segment(s.vertices[0], s.vertices[1]));
  return mesh;
}

TEST(BufferedMesh, CreateKeepsHeaderAndCountsFromZero) {
  FeatureAttributeList attributes{{feature_attribute_key::Oname{}, feature_attribute_value::String{"top"}}};
  auto mesh = BufferedMesh<Triangle>::create("surface", Point{1, 2, 3}, {}, attributes, true);
  EXPECT_EQ(mesh.header.name, "surface");
  EXPECT_EQ(mesh.header.origin, (Point{1, 2, 3}));
  EXPECT_EQ(mesh.header.attributes, attributes);
  EXPECT_TRUE(mesh.header.temporal_z_axis);

  EXPECT_EQ(*mesh.push_vertex({0, 0, 0}), 0u);
  EXPECT_EQ(*mesh.push_vertex({1, 0, 0}), 1u);
  EXPECT_EQ(*mesh.push_triangle(0, 1, 7), 0u);  // indices are stored unchecked
  EXPECT_EQ(*mesh.push_vertex({0, 1, 0}), 2u);
  EXPECT_EQ(*mesh.push_triangle(0, 1, 2), 1u);
  EXPECT_EQ(mesh.primitives[0], (Triangle{{0, 1, 7}}));

  auto tetra = BufferedMesh<Tetrahedron>::create("solid", Point{}, {}, {}, false);
  EXPECT_EQ(*tetra.push_tetrahedron(0, 1, 2, 3), 0u);
  EXPECT_EQ(tetra.primitives[0], (Tetrahedron{{0, 1, 2, 3}}));
}

TEST(BufferedMesh, SharedListIsCopiedOnFirstPush) {
  auto mesh = line_mesh(2, {});
  SharedVec<Point> other = mesh.vertices;  // a second holder
  EXPECT_EQ(*mesh.push_vertex({9, 9, 9}), 2u);
  EXPECT_EQ(mesh.vertices.size(), 3u);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[1], (Point{1, 0, 0}));

  // And the other way round: the copy's push leaves the mesh alone.
  SharedVec<Point> again = mesh.vertices;
  again.make_mut().push_back(Point{5, 5, 5});
  EXPECT_EQ(mesh.vertices.size(), 3u);
}

TEST(MultilineToLinestrings, SplitsWhereSegmentsDoNotJoin) {
  using Lines = std::vector<std::vector<double>>;  // x of each point: the vertex index
  struct Case {
    std::vector<Segment> segments;
    Lines lines;
  };
  const Case cases[] = {
      {{{{0, 1}}, {{1, 2}}, {{3, 4}}}, {{0, 1, 2}, {3, 4}}},
      {{{{0, 1}}, {{1, 2}}, {{2, 0}}}, {{0, 1, 2, 0}}},
      {{{{1, 2}}, {{0, 1}}}, {{1, 2}, {0, 1}}},
      {{}, {}},
      // Joining an earlier line string, not the last one, opens a new one.
      {{{{0, 1}}, {{3, 4}}, {{1, 2}}}, {{0, 1}, {3, 4}, {1, 2}}},
  };
  for (const auto& c : cases) {
    const auto lines = multiline_to_linestrings(line_mesh(5, c.segments));
    ASSERT_TRUE(lines);
    Lines xs;
    for (const auto& line : *lines) {
      xs.emplace_back();
      for (const auto& p : line) xs.back().push_back(p.x);
    }
    EXPECT_EQ(xs, c.lines);
  }
}

TEST(MultilineToLinestrings, RefusesIndexOutsideVertexList) {
  const auto lines = multiline_to_linestrings(line_mesh(3, {{{0, 1}}, {{1, 3}}}));
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "Segment 1 refers to vertex 3, but the mesh has 3 vertices");
}

TEST(BufferedMesh, IntoOwnedMovesWhenAloneAndCopiesWhenShared) {
  auto alone = line_mesh(3, {{{0, 1}}});
  const Point* vertex_block = alone.vertices.vec().data();
  auto owned = std::move(alone).into_owned();
  EXPECT_EQ(owned.vertices.data(), vertex_block);
  EXPECT_EQ(owned.header.name, "line");
  EXPECT_EQ(owned.primitives, (std::vector<Segment>{{{0, 1}}}));

  // Only the count decides: a mesh whose hint was cleared by a holder that
  // has since let go still hands its own blocks over.
  auto was_shared = line_mesh(3, {{{0, 1}}});
  { const SharedVec<Point> gone = was_shared.vertices; }
  ASSERT_FALSE(was_shared.vertices.unique_hint());
  const Point* kept_block = was_shared.vertices.vec().data();
  EXPECT_EQ(std::move(was_shared).into_owned().vertices.data(), kept_block);

  auto shared = line_mesh(3, {{{0, 1}}, {{1, 2}}});
  const SharedVec<Point> other_vertices = shared.vertices;
  const SharedVec<Segment> other_segments = shared.primitives;
  auto copied = std::move(shared).into_owned();
  EXPECT_NE(copied.vertices.data(), other_vertices.vec().data());
  EXPECT_EQ(copied.vertices.size(), 3u);
  EXPECT_EQ(copied.vertices.capacity(), 3u);
  EXPECT_EQ(other_vertices.size(), 3u);
  EXPECT_EQ(other_segments.size(), 2u);
}

TEST(BufferedMesh, ReserveGrowsExactlyAndRefusesWhatCannotBeHeld) {
  auto mesh = line_mesh(0, {});
  ASSERT_TRUE(mesh.reserve_vertices(0));
  EXPECT_EQ(mesh.vertices.capacity(), 0u);
  ASSERT_TRUE(mesh.reserve_vertices(5));
  EXPECT_EQ(mesh.vertices.capacity(), 5u);
  ASSERT_TRUE(mesh.push_vertex({}));
  ASSERT_TRUE(mesh.reserve_vertices(4));  // enough room left
  EXPECT_EQ(mesh.vertices.capacity(), 5u);
  ASSERT_TRUE(mesh.reserve_vertices(7));
  EXPECT_EQ(mesh.vertices.capacity(), 8u);

  // Counts from a hostile header: beyond any list, beyond the address space.
  std::vector<std::uint64_t> counts{std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 60};
  if (!kSanitizedAllocator) counts.push_back(std::uint64_t{1} << 45);  // only a real allocator refuses it
  for (const std::uint64_t count : counts) {
    const auto refused = mesh.reserve_vertices(count);
    ASSERT_FALSE(refused) << count;
    EXPECT_EQ(refused.error().message(), fmt::format("Cannot reserve room for {} more items beside 1 items", count));
  }
  EXPECT_EQ(mesh.vertices.size(), 1u);
  EXPECT_EQ(*mesh.push_vertex({}), 1u);
}

// A reader that knows its cell count reserves the primitives as it does
// the vertices: exactly, and a count no list can hold is refused.
TEST(BufferedMesh, PrimitivesReserveAsVerticesDo) {
  auto mesh = BufferedMesh<Triangle>::create("surface", Point{}, {}, {}, false);
  ASSERT_TRUE(mesh.reserve_primitives(6));
  EXPECT_EQ(mesh.primitives.capacity(), 6u);
  ASSERT_TRUE(mesh.push_triangle(0, 1, 2));
  ASSERT_TRUE(mesh.reserve_primitives(5));  // enough room left
  EXPECT_EQ(mesh.primitives.capacity(), 6u);
  ASSERT_TRUE(mesh.reserve_primitives(9));
  EXPECT_EQ(mesh.primitives.capacity(), 10u);
  const auto refused = mesh.reserve_primitives(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot reserve room for 18446744073709551615 more items beside 1 items");
  EXPECT_EQ(mesh.primitives.size(), 1u);
}

// Lists of megabytes grow into blocks of their own, reserved or not; every
// item pushed, one by one or in runs, is kept in order, and a holder that
// shared a list before it grew keeps what it saw.
TEST(BufferedMesh, ListsOfMegabytesKeepEveryItemAsTheyGrow) {
  constexpr std::size_t kRun = 40'000;  // about 1 MB of points
  for (const bool reserved : {false, true}) {
    auto mesh = BufferedMesh<Triangle>::create("surface", Point{}, {}, {}, false);
    if (reserved) {
      ASSERT_TRUE(mesh.reserve_vertices(7 * kRun + 5));
      ASSERT_TRUE(mesh.reserve_primitives(7 * kRun + 5));
    }
    std::vector<Point> points(kRun);
    std::vector<Triangle> triangles(kRun);
    SharedVec<Point> seen;
    std::uint64_t n = 0;
    for (int round = 0; round < 7; ++round) {
      for (std::size_t k = 0; k < kRun; ++k, ++n) {
        points[k] = Point{double(n), -double(n), 0.5 * double(n)};
        triangles[k] = Triangle{{n, n + 1, n + 2}};
      }
      ASSERT_TRUE(mesh.push_vertices(points));
      ASSERT_TRUE(mesh.push_primitives(triangles));
      // (A shared list is copied at its next push, reservation and all.)
      if (round == 3 && !reserved) seen = mesh.vertices;
    }
    for (int k = 0; k < 5; ++k, ++n) {
      ASSERT_EQ(*mesh.push_vertex(Point{double(n), -double(n), 0.5 * double(n)}), n);
      ASSERT_EQ(*mesh.push_triangle(n, n + 1, n + 2), n);
    }
    ASSERT_EQ(mesh.vertices.size(), n);
    ASSERT_EQ(mesh.primitives.size(), n);
    if (reserved) {
      EXPECT_EQ(mesh.vertices.capacity(), n);
      EXPECT_EQ(mesh.primitives.capacity(), n);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(mesh.vertices[i], (Point{double(i), -double(i), 0.5 * double(i)})) << i;
      ASSERT_EQ(mesh.primitives[i], (Triangle{{i, i + 1, i + 2}})) << i;
    }
    if (!reserved) {
      ASSERT_EQ(seen.size(), 4 * kRun);
      EXPECT_EQ(seen[4 * kRun - 1], (Point{double(4 * kRun - 1), -double(4 * kRun - 1), 0.5 * double(4 * kRun - 1)}));
    }
  }
}

TEST(BufferedPointSet, PushAndReserve) {
  BufferedPointSet points(GeometryHeader{"cloud", {}, {}, Point{}, false});
  ASSERT_TRUE(points.reserve_points(0));
  EXPECT_EQ(points.points.capacity(), 0u);
  ASSERT_TRUE(points.reserve_points(3));
  EXPECT_EQ(points.points.capacity(), 3u);
  EXPECT_EQ(*points.push_point({1, 2, 3}), 0u);
  EXPECT_EQ(*points.push_point({4, 5, 6}), 1u);
  ASSERT_TRUE(points.reserve_points(1));
  EXPECT_EQ(points.points.capacity(), 3u);
  const auto refused = points.reserve_points(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot reserve room for 18446744073709551614 more items beside 2 items");
}

TEST(BoundingBoxFromPoints, ZeroWithoutVerticesFlatInAPlane) {
  EXPECT_EQ(BoundingBox::from_points(line_mesh(0, {})), BoundingBox{});

  auto flat = BufferedMesh<Triangle>::create("flat", Point{}, {}, {}, false);
  for (const Point& p : {Point{1, 5, 7}, Point{-2, 6, 7}, Point{3, 4, 7}}) ASSERT_TRUE(flat.push_vertex(p));
  EXPECT_EQ(BoundingBox::from_points(flat), (BoundingBox{{-2, 4, 7}, {5, 0, 0}, {0, 2, 0}, {0, 0, 0}}));
}

}  // namespace
}  // namespace oxa::geometry
