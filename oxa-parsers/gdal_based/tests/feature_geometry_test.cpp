/*
 * Checks how the point lists of an OGR geometry are pushed into a part, as bare vertices or as
 * chains of segments, and how the kind of part is chosen. A recording part stands in for a real
 * one and keeps what it receives. Each push takes the index of its first vertex and returns the
 * next free one, which lets several lists, or several features, share one part.
 */
#include "oxa/parsers/gdal_based/feature_geometry.hpp"

#include <gtest/gtest.h>

#include <array>

#include "oxa/helper/gdal/testing/fixtures.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
using geometry::Point;

// Records what a part receives.
struct RecordingPart {
  std::vector<Point> vertices;
  std::vector<std::array<std::uint64_t, 2>> segments;
  // Returns the index within this recorder, counted from 0 whatever start the caller passed.
  Result<std::uint64_t> push_point(const Point& p) {
    vertices.push_back(p);
    return vertices.size() - 1;
  }
  Result<std::uint64_t> push_vertex(const Point& p) { return push_point(p); }
  Result<std::uint64_t> push_segment(std::uint64_t a, std::uint64_t b) {
    segments.push_back({a, b});
    return segments.size() - 1;
  }
};

// Keeps the part beside the result so that a test can also see what was pushed before an error.
struct Pushed {
  Result<std::uint64_t> next;
  RecordingPart part;
};

Pushed push_wkt(const std::string& wkt, FeaturePartKind kind, std::uint64_t start = 0) {
  OGRGeometryH g = fx::geometry_from_wkt(wkt);
  // The lists have to hold their own copies of the points, because the geometry is destroyed
  // before they are pushed.
  const auto lists = read_point_lists(g);
  OGR_G_DestroyGeometry(g);
  Pushed out{0, {}};
  if (kind == FeaturePartKind::PointSet) {
    out.next = push_point_lists(out.part, lists, start, [](auto& p, const auto& l, auto s) { return push_points(p, l, s); });
  } else {
    out.next = push_point_lists(out.part, lists, start, [](auto& p, const auto& l, auto s) { return push_line(p, l, s); });
  }
  return out;
}

using Segs = std::vector<std::array<std::uint64_t, 2>>;

TEST(PushFeatureGeometry, LinesBecomeChainsOfSegments) {
  struct Case {
    const char* wkt;
    std::uint64_t start;
    std::size_t vertices;
    Segs segments;
    std::uint64_t next;
  };
  // Segment indices count from the given start: with start 3, three points give {3,4} and {4,5},
  // and 6 is returned. Separate lines are not joined, so after a first line of two points the
  // second begins at 2. A ring repeats its first point as a vertex of its own, so four points give
  // three segments and none leads back to index 0. An empty line adds nothing and returns its
  // start unchanged.
  const Case cases[] = {
      {"LINESTRING (0 0, 1 0, 2 0)", 0, 3, {{0, 1}, {1, 2}}, 3},
      {"LINESTRING (0 0, 1 0, 2 0)", 3, 3, {{3, 4}, {4, 5}}, 6},
      {"MULTILINESTRING ((0 0, 1 0), (0 1, 1 1, 2 1))", 0, 5, {{0, 1}, {2, 3}, {3, 4}}, 5},
      // Exterior ring, then the hole, each closed.
      {"POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))", 0, 8, {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}}, 8},
      {"LINESTRING EMPTY", 2, 0, {}, 2},
      // Each polygon of a multi-polygon gives its rings.
      {"MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5), (5.2 5.1, 5.8 5.1, 5.8 5.7, 5.2 5.1)))", 0, 12,
       {{0, 1}, {1, 2}, {2, 3}, {4, 5}, {5, 6}, {6, 7}, {8, 9}, {9, 10}, {10, 11}}, 12},
  };
  for (const auto& c : cases) {
    auto pushed = push_wkt(c.wkt, FeaturePartKind::MultiLine, c.start);
    ASSERT_TRUE(pushed.next) << c.wkt << ": " << pushed.next.error().message();
    EXPECT_EQ(*pushed.next, c.next) << c.wkt;
    EXPECT_EQ(pushed.part.vertices.size(), c.vertices) << c.wkt;
    EXPECT_EQ(pushed.part.segments, c.segments) << c.wkt;
  }
}

TEST(PushFeatureGeometry, PointSetsTakeOnlyVertices) {
  auto line = push_wkt("LINESTRING (0 0 5, 1 0 6, 2 0 7)", FeaturePartKind::PointSet);
  ASSERT_TRUE(line.next);
  EXPECT_EQ(*line.next, 3u);
  EXPECT_TRUE(line.part.segments.empty());
  // The height is kept for a point set, and flat input gets a height of 0.
  EXPECT_EQ(line.part.vertices[2], (Point{2, 0, 7}));
  auto multi = push_wkt("MULTIPOINT ((1 2), (3 4))", FeaturePartKind::PointSet);
  ASSERT_TRUE(multi.next);
  EXPECT_EQ(multi.part.vertices, (std::vector<Point>{{1, 2, 0}, {3, 4, 0}}));
}

TEST(PushFeatureGeometry, SinglePointLinesAreRefusedAfterThePush) {
  // The vertices go in before the count is checked, and they are not taken back. The second case
  // leaves three: two from the good line and one from the refused one. After an error the part is
  // therefore partly filled.
  const std::pair<const char*, std::size_t> cases[] = {{"POINT (1 1)", 1},
                                                        {"MULTILINESTRING ((0 0, 1 0), (5 5))", 3}};
  for (const auto& [wkt, vertices] : cases) {
    auto pushed = push_wkt(wkt, FeaturePartKind::MultiLine);
    ASSERT_FALSE(pushed.next) << wkt;
    EXPECT_EQ(pushed.next.error().message(),
              "GDAL reader found invalid line based geometry (fewer than two points).");
    EXPECT_EQ(pushed.part.vertices.size(), vertices) << wkt;
  }
}

TEST(ChoosePartKind, FollowsTheFeatureClassThenTheFeature) {
  using K = FeaturePartKind;
  using G = GeometryClass;
  const FeatureClassTarget any{ClassFilter::Any, "Undefined"};
  const FeatureClassTarget points{ClassFilter::PointSet, "PointSet"};
  const FeatureClassTarget lines{ClassFilter::MultiLine, "MultiLine"};
  // A definite feature class decides alone, even against the geometry found. A point sent to a
  // line class is thus accepted here and refused later, when push_line finds fewer than two
  // points.
  EXPECT_EQ(choose_part_kind(points, G::MultiLine), K::PointSet);
  EXPECT_EQ(choose_part_kind(lines, G::PointSet), K::MultiLine);
  EXPECT_EQ(choose_part_kind(any, G::PointSet), K::PointSet);
  EXPECT_EQ(choose_part_kind(any, G::MultiLine), K::MultiLine);
  // With Any, the geometry itself must be a point set or a line. Profile and None are refused even
  // for geometry that would fit. The message names the feature class by its own text, such as
  // "Voxet", not by the filter.
  const std::pair<std::pair<FeatureClassTarget, G>, const char*> refused[] = {
      {{any, G::Tin}, "(found: Tin vs fc: Undefined)"},
      {{any, G::Undefined}, "(found: Undefined vs fc: Undefined)"},
      {{FeatureClassTarget{ClassFilter::Profile, "Profile"}, G::MultiLine}, "(found: MultiLine vs fc: Profile)"},
      {{FeatureClassTarget{ClassFilter::None, "Voxet"}, G::PointSet}, "(found: PointSet vs fc: Voxet)"},
  };
  for (const auto& [in, tail] : refused) {
    auto r = choose_part_kind(in.first, in.second);
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().message(), std::string("The geopackage can only be converted to Pointset, Lineset. ") + tail);
  }
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
