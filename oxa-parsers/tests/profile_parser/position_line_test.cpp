/*
 * Checks, on small polylines with results worked out by hand, how profile input is placed on a
 * position line. position_line_segments measures the line and position_windows turns the measured
 * entries into the stretches that locate_distance searches. Input given as distances goes through
 * line_gating_for and map_profile_length, which scale, clamp, drop or refuse it, before
 * project_point_to_position_line places it. Input given as real-world points takes the other
 * route: profile_box_transform fits the part's box onto the line's box, and
 * snap_point_to_position_line moves each point onto the line.
 */
#include "oxa/parsers/profile_parser/position_line.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"

namespace oxa::parsers::profile_parser {
namespace {

using geometry::BoundingBox;
using geometry::Point;

// Finds the ParserError behind a failed result and narrows it to E. Null stands for success, for
// another cause and for another kind of parser error. The pointer leads into r's error, so r must
// be a named result that outlives it.
template <class E, class T>
const E* parser_cause(const helper::Result<T>& r) {
  if (r) return nullptr;
  const ParserError* cause = r.error().template cause_as<ParserError>();
  return cause ? cause->as<E>() : nullptr;
}

BoundingBox box(double x0, double y0, double width, double height) {
  return BoundingBox{{x0, y0, 0}, {width, 0, 0}, {0, height, 0}, {}};
}

// A straight line along x, of the given length.
struct StraightLine {
  explicit StraightLine(double length)
      : points{{0, 0, 0}, {length, 0, 0}}, segments(position_line_segments(points)), windows(position_windows(segments)) {}
  // Members initialise in declaration order, and windows is built from segments, which is built
  // from points, so these three must keep their order.
  std::vector<Point> points;
  std::vector<PositionLineSegment> segments;
  std::vector<PositionWindow> windows;
};

TEST(PositionLine, SegmentsMeasureTheLine) {
  const std::vector<Point> points{{0, 0, 9}, {3, 4, 9}, {3, 4, 9}, {6, 8, 9}};
  const auto segments = position_line_segments(points);
  // There is one entry per vertex: the last has equal ends and carries the total length, here 10.
  // Heights are ignored, and the repeated vertex (3, 4) gives an entry of length 0 at distance 5.
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].acc_length, 0);
  EXPECT_EQ(segments[1].acc_length, 5);
  EXPECT_EQ(segments[2].acc_length, 5);
  EXPECT_EQ(segments[1].segment.length(), 0);
  EXPECT_EQ(segments[3].acc_length, 10);
  EXPECT_EQ(segments[3].segment.origin, (Point2{6, 8}));
  EXPECT_EQ(segments[3].segment.destination, (Point2{6, 8}));
  EXPECT_EQ(position_line_length(segments), 10);
  EXPECT_EQ(debug(segments[0]),
            "PositionLineSegment { segment: Segment2 { origin: Point2 [0.0, 0.0], destination: Point2 [3.0, 4.0] }, "
            "acc_length: 0.0 }");

  const auto windows = position_windows(segments);
  // A window spans two neighbouring entries, so four entries give three windows.
  ASSERT_EQ(windows.size(), 3u);
  const auto at_vertex = locate_distance(windows, 5);
  ASSERT_TRUE(at_vertex);
  // Distance 5 ends window 0 and also touches the two after it; the earliest one is taken.
  EXPECT_EQ(at_vertex->window, 0u);
  EXPECT_EQ(at_vertex->point, (Point2{3, 4}));
  const auto at_end = locate_distance(windows, 10);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->window, 2u);
  EXPECT_EQ(at_end->point, (Point2{6, 8}));
  const auto inside = locate_distance(windows, 7.5);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->point, (Point2{4.5, 6}));
  // Nothing is found outside 0 to 10, and NaN lies in no window.
  EXPECT_FALSE(locate_distance(windows, -0.1));
  EXPECT_FALSE(locate_distance(windows, 10.5));
  EXPECT_FALSE(locate_distance(windows, std::nan("")));

  auto transform = profile_box_transform(ProfileGating::Kind::Cutoff, 0, segments, box(0, 0, 6, 8), box(0, 0, 6, 8));
  ASSERT_TRUE(transform);
  // A twentieth of 5, the length of both non-zero segments. The total length of 10 would give 0.5,
  // and the zero-length segments do not count.
  EXPECT_EQ(transform->epsilon_distance, 0.25);

  EXPECT_TRUE(position_line_segments(std::vector<Point>{{1, 1, 1}}).empty());
  EXPECT_TRUE(position_windows(std::vector<PositionLineSegment>{}).empty());
  EXPECT_EQ(position_line_length(std::vector<PositionLineSegment>{}), 0);
}

TEST(LineGating, DerivedFromTheProfileGating) {
  // AbsoluteScale fits the largest profile distance onto the line's length: 100 / 200 = 0.5. A
  // largest distance of NaN falls back to factor 1.
  EXPECT_EQ(line_gating_for(ProfileGating::absolute_scale(), 100, 200), (LineGating{LineGating::Kind::ScaleTo, 0.5}));
  EXPECT_EQ(line_gating_for(ProfileGating::absolute_scale(), 100, std::nan("")),
            (LineGating{LineGating::Kind::ScaleTo, 1.0}));
  // The limit is 100 * 1.05 = 105. The factor is 100 / 104 for a largest distance of 104, but 1
  // for 50 as well as for 100, so a short profile is not stretched.
  const auto margin = line_gating_for(ProfileGating::scale_with_margin(0.05), 100, 104);
  EXPECT_EQ(margin.kind, LineGating::Kind::ScaleToWithMargin);
  EXPECT_DOUBLE_EQ(margin.scale_factor, 100.0 / 104.0);
  EXPECT_EQ(margin.max_accepted_length, 105);
  EXPECT_EQ(line_gating_for(ProfileGating::scale_with_margin(0.05), 100, 100).scale_factor, 1.0);
  EXPECT_EQ(debug(line_gating_for(ProfileGating::scale_with_margin(0.05), 100, 50)),
            "ScaleToWithMargin { scale_factor: 1.0, max_accepted_length: 105.0 }");
  // The largest distance plays no part for the two cutoff kinds: neither 50 nor 500 shows up in
  // the result.
  EXPECT_EQ(debug(line_gating_for(ProfileGating::cutoff_with_margin(0.05), 100, 50)),
            "CutoffWithMargin { fallback_length: 100.0, max_accepted_length: 105.0 }");
  EXPECT_EQ(debug(line_gating_for(ProfileGating::cutoff(), 100, 500)), "Cutoff { fallback_length: 100.0 }");
  EXPECT_EQ(debug(line_gating_for(ProfileGating::absolute_scale(), 100, 400)), "ScaleTo(0.25)");
}

// Mapping has three outcomes: a value, nothing for a dropped distance, or an error. The margin
// limit applies to the distance as given: 106 fails against 105 although scaling by 100 / 106
// would land it on 100. Meeting a limit exactly is accepted, as 105 and 100 show. Beyond the
// line's end, CutoffWithMargin pulls 103 back to 100 where Cutoff drops 100.5.
TEST(LineGating, MapsDistances) {
  struct Case {
    ProfileGating gating;
    double largest;
    double d;
    std::optional<double> mapped;  // nothing: dropped
    bool fails;
  };
  const Case cases[] = {
      {ProfileGating::scale_with_margin(0.05), 104, 104, 100, false},
      {ProfileGating::scale_with_margin(0.05), 106, 106, {}, true},
      {ProfileGating::scale_with_margin(0.05), 100, 100, 100, false},
      {ProfileGating::cutoff_with_margin(0.05), 0, 103, 100, false},
      {ProfileGating::cutoff_with_margin(0.05), 0, 105, 100, false},
      {ProfileGating::cutoff_with_margin(0.05), 0, 105.5, {}, true},
      {ProfileGating::cutoff_with_margin(0.05), 0, 42, 42, false},
      {ProfileGating::cutoff(), 0, 100, 100, false},
      {ProfileGating::cutoff(), 0, 100.5, {}, false},
      {ProfileGating::absolute_scale(), 400, 400, 100, false},
  };
  for (const auto& c : cases) {
    const LineGating gating = line_gating_for(c.gating, 100, c.largest);
    auto r = map_profile_length(gating, c.d);
    ASSERT_EQ(r.has_value(), !c.fails) << debug(c.gating) << " " << c.d;
    if (c.fails) {
      const auto* e = parser_cause<parser_error::ProfilePointOutsideOfPositionLine>(r);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->max_accepted_length, 105);
      EXPECT_EQ(e->point_length, c.d);
      continue;
    }
    ASSERT_EQ(r->has_value(), c.mapped.has_value()) << debug(c.gating) << " " << c.d;
    if (c.mapped) {
      EXPECT_DOUBLE_EQ(**r, *c.mapped);
    }
  }
  // NaN comes out as NaN instead of being dropped; locate_distance then finds no window for such a
  // distance.
  EXPECT_TRUE(std::isnan(**map_profile_length(line_gating_for(ProfileGating::cutoff(), 100, 0), std::nan(""))));
}

TEST(ProjectSegment, PlacesTheEndsAndThePassedVertices) {
  // (0,0) - (10,0) - (10,10), length 20.
  const std::vector<Point> points{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  const auto segments = position_line_segments(points);
  const auto windows = position_windows(segments);
  // Factor 1 leaves distances unchanged, so one that is off the line reaches the window search and
  // becomes an error instead of being dropped.
  const LineGating unscaled{LineGating::Kind::ScaleTo, 1.0};

  // The arguments run start distance, start height, end distance, end height. The vertex at
  // distance 10 is halfway from 0 to 20, so its height is halfway between -10 and -30.
  auto forward = project_point_to_position_line(segments, 0, -10, 20, -30, windows, unscaled);
  ASSERT_TRUE(forward);
  EXPECT_EQ(*forward, (std::vector<Point>{{0, 0, -10}, {10, 0, -20}, {10, 10, -30}}));

  // A profile may run against the line: the vertex at 10 lies halfway from 15 to 5, which gives it
  // height -5.
  auto backward = project_point_to_position_line(segments, 15, 0, 5, -10, windows, unscaled);
  ASSERT_TRUE(backward);
  EXPECT_EQ(*backward, (std::vector<Point>{{10, 5, 0}, {10, 0, -5}, {5, 0, -10}}));

  // Equal ends collapse into one point; two heights at the same distance keep both points.
  auto one_point = project_point_to_position_line(segments, 5, -3, 5, -3, windows, unscaled);
  ASSERT_TRUE(one_point);
  EXPECT_EQ(*one_point, (std::vector<Point>{{5, 0, -3}}));
  auto vertical = project_point_to_position_line(segments, 5, -3, 5, -4, windows, unscaled);
  ASSERT_TRUE(vertical);
  EXPECT_EQ(*vertical, (std::vector<Point>{{5, 0, -3}, {5, 0, -4}}));

  auto before_start = project_point_to_position_line(segments, -1, 0, 5, 0, windows, unscaled);
  ASSERT_FALSE(before_start);
  EXPECT_EQ(before_start.error().message(), "Start of profile line outside of position line.");
  auto past_end = project_point_to_position_line(segments, 5, 0, 25, 0, windows, unscaled);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message(), "End of profile line outside of position line.");
  auto no_windows = project_point_to_position_line({}, 1, 0, 2, 0, {}, unscaled);
  ASSERT_FALSE(no_windows);
  EXPECT_EQ(no_windows.error().message(), "Start of profile line outside of position line.");
}

TEST(ProjectSegment, AppliesTheGating) {
  const StraightLine line(100);
  const auto place = [&](ProfileGating gating, double largest, double a0, double b0) {
    return project_point_to_position_line(line.segments, a0, 0, b0, -1, line.windows,
                                          line_gating_for(gating, 100, largest));
  };
  // One end past the line drops the whole segment: the stretch from 90 to 100 is not kept as a
  // clipped piece.
  auto dropped = place(ProfileGating::cutoff(), 110, 90, 110);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  auto at_end = place(ProfileGating::cutoff(), 100, 90, 100);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->back(), (Point{100, 0, -1}));

  // 104 is under the limit of 105 and is clamped to 100. The scaled case further down reaches 100
  // through 104 * (100 / 104) instead, so it is compared with rounding allowed.
  auto clamped = place(ProfileGating::cutoff_with_margin(0.05), 104, 90, 104);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->back(), (Point{100, 0, -1}));
  auto end_too_far = place(ProfileGating::cutoff_with_margin(0.05), 106, 90, 106);
  const auto* e = parser_cause<parser_error::ProfilePointOutsideOfPositionLine>(end_too_far);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->point_length, 106);
  // The start is checked first.
  auto both_too_far = place(ProfileGating::scale_with_margin(0.05), 107, 107, 106);
  e = parser_cause<parser_error::ProfilePointOutsideOfPositionLine>(both_too_far);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->point_length, 107);

  auto scaled = place(ProfileGating::scale_with_margin(0.05), 104, 0, 104);
  ASSERT_TRUE(scaled);
  EXPECT_DOUBLE_EQ(scaled->back().x, 100);
  // NaN gets past the margin limit and fails at the window search, hence the plain message and not
  // the error that carries a distance.
  auto nan_start = place(ProfileGating::cutoff_with_margin(0.05), 50, std::nan(""), 50);
  ASSERT_FALSE(nan_start);
  EXPECT_EQ(nan_start.error().message(), "Start of profile line outside of position line.");
}

TEST(ProjectSegment, TracesItsInputsAndFailures) {
  const StraightLine line(10);
  helper::tracing::ScopedCapture capture;
  auto r = project_point_to_position_line(line.segments, -1, 0, 5, 0, line.windows,
                                          LineGating{LineGating::Kind::ScaleTo, 1.0});
  ASSERT_FALSE(r);
  const auto events = capture.events();
  // The failure is logged once, inside the function's span, with the same text as the returned
  // error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, helper::tracing::Level::Error);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"project_point_to_position_line"});
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_EQ(events[0].fields[0].value, "Start of profile line outside of position line.");
}

TEST(BoxTransform, ChecksTheMarginForTheMarginGatings) {
  const StraightLine line(100);
  const BoundingBox line_box = box(0, 0, 100, 10);
  // Same size, shifted by 3: within 5 % of 100.
  auto shifted = profile_box_transform(ProfileGating::Kind::ScaleWithMargin, 0.05, line.segments, line_box,
                                       box(3, 0, 100, 10));
  ASSERT_TRUE(shifted);
  // The part's shift of 3 is undone by -3. The z scale of 0 comes with boxes that have no height;
  // it does not flatten points, whose z snapping carries through.
  EXPECT_EQ(shifted->translation, (Point{-3, 0, 0}));
  EXPECT_EQ(shifted->scale, (Point{1, 1, 0}));
  EXPECT_EQ(shifted->epsilon_distance, 5);

  auto too_shifted = profile_box_transform(ProfileGating::Kind::CutoffWithMargin, 0.05, line.segments, line_box,
                                           box(6, 0, 100, 10));
  const auto* shift = parser_cause<parser_error::ProfileInputBoxTooShifted>(too_shifted);
  ASSERT_NE(shift, nullptr);
  EXPECT_EQ(shift->translation_length, 6);
  EXPECT_EQ(shift->accepted_distance, 5);

  // The fit would stretch x by 100 / 80 = 1.25, a change of 0.25 against a margin of 0.05.
  auto too_large = profile_box_transform(ProfileGating::Kind::ScaleWithMargin, 0.05, line.segments, line_box,
                                         box(0, 0, 80, 10));
  const auto* large = parser_cause<parser_error::ProfileInputBoxTooLarge>(too_large);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->box_scaling, (std::pair<double, double>{1.25, 1.0}));
  EXPECT_EQ(large->margin, 0.05);

  // A scale of 10 and an offset of 60 are far outside a 5 % margin, yet these two kinds set no
  // limit.
  for (auto kind : {ProfileGating::Kind::AbsoluteScale, ProfileGating::Kind::Cutoff}) {
    EXPECT_TRUE(profile_box_transform(kind, 0, line.segments, line_box, box(60, 0, 10, 10)));
  }
  // A degenerate line: no positive length at all.
  const std::vector<Point> dot{{1, 1, 0}, {1, 1, 0}};
  auto flat = profile_box_transform(ProfileGating::Kind::Cutoff, 0, position_line_segments(dot), line_box, line_box);
  ASSERT_TRUE(flat);
  // This is the largest double divided by 20: with no positive segment length to use, the snapping
  // distance is in effect unlimited.
  EXPECT_EQ(flat->epsilon_distance, 8.988465674311579e306);
}

TEST(BoxTransform, PositionLinesAlongAnAxis) {
  // Line and part both flat on one axis: that axis keeps scale 1 and only
  // shifts, so points land on the line instead of at NaN.
  const std::vector<Point> along_x{{0, 0, 0}, {100, 0, 0}};
  const std::vector<Point> along_y{{0, 0, 0}, {0, 100, 0}};
  const struct {
    const char* name;
    const std::vector<Point>* line;
    BoundingBox line_box;
    BoundingBox part_box;
    ProfileGating::Kind gating;
    Point p;
    Point snapped;
  } cases[] = {
      {"x, absolute", &along_x, box(0, 0, 100, 0), box(10, 0, 100, 0), ProfileGating::Kind::AbsoluteScale, {60, 0, 7},
       {50, 0, 7}},
      {"x, margin", &along_x, box(0, 0, 100, 0), box(4, 0, 100, 0), ProfileGating::Kind::ScaleWithMargin, {54, 0, 7},
       {50, 0, 7}},
      {"y, absolute", &along_y, box(0, 0, 0, 100), box(0, 10, 0, 100), ProfileGating::Kind::AbsoluteScale, {0, 60, 7},
       {0, 50, 7}},
      {"y, margin", &along_y, box(0, 0, 0, 100), box(0, 4, 0, 100), ProfileGating::Kind::ScaleWithMargin, {0, 54, 7},
       {0, 50, 7}},
  };
  // Across the line both boxes have size 0, where a plain ratio would be 0 / 0. Along it the shift
  // is undone: 60 - 10 = 50 and 54 - 4 = 50. The shift of 4 in the margin cases stays within the
  // accepted 5.
  for (const auto& c : cases) {
    const auto segments = position_line_segments(*c.line);
    auto transform = profile_box_transform(c.gating, 0.05, segments, c.line_box, c.part_box);
    ASSERT_TRUE(transform) << c.name << ": " << transform.error().message();
    EXPECT_EQ(transform->scale, (Point{1, 1, 0})) << c.name;
    auto snapped = snap_point_to_position_line(*transform, c.p, segments);
    ASSERT_TRUE(snapped) << c.name << ": " << snapped.error().message();
    EXPECT_EQ(*snapped, std::optional<Point>{c.snapped}) << c.name;
  }
}

TEST(BoxTransform, RefusesTransformsThatAreNotFinite) {
  const StraightLine line(100);
  const BoundingBox line_box = box(0, 0, 100, 0);
  // A part standing on one x cannot be stretched onto a line along x.
  const BoundingBox upright = box(50, -5, 0, 10);
  // The x scale is 100 / 0 = inf and the y scale 0 / 10 = 0. The margin kinds give this same
  // message and not a margin error, so the test for finite values has to come ahead of theirs.
  for (auto kind : {ProfileGating::Kind::AbsoluteScale, ProfileGating::Kind::ScaleWithMargin,
                    ProfileGating::Kind::CutoffWithMargin}) {
    auto r = profile_box_transform(kind, 0.05, line.segments, line_box, upright);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "The part's box cannot be fitted onto the position line's box: scale (inf, 0.0), translation (-inf, 0.0)");
  }
  // Cutoff does not move points, so it has no use for the fit.
  EXPECT_TRUE(profile_box_transform(ProfileGating::Kind::Cutoff, 0, line.segments, line_box, upright));
}

TEST(PositionLine, ZeroLengthWindowsAreSkipped) {
  // A repeated first vertex makes a window of length 0 at distance 0.
  const std::vector<Point> points{{0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  const auto segments = position_line_segments(points);
  const auto windows = position_windows(segments);
  // The vertices lie at 0, 0, 10, 10 and 20, so windows 0 and 2 have no length. Distance 0
  // therefore goes to window 1, and 10 also belongs to window 1, the earliest with a length that
  // reaches it.
  const struct {
    double d;
    std::size_t window;
    Point2 point;
  } cases[] = {{0, 1, {0, 0}}, {10, 1, {10, 0}}, {15, 3, {10, 5}}, {20, 3, {10, 10}}};
  for (const auto& c : cases) {
    const auto located = locate_distance(windows, c.d);
    ASSERT_TRUE(located) << c.d;
    EXPECT_EQ(located->window, c.window) << c.d;
    EXPECT_EQ(located->point, c.point) << c.d;
  }
  auto placed = project_point_to_position_line(segments, 0, -1, 20, -1, windows,
                                               LineGating{LineGating::Kind::ScaleTo, 1.0});
  ASSERT_TRUE(placed) << placed.error().message();
  for (const Point& p : *placed) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  EXPECT_EQ(placed->front(), (Point{0, 0, -1}));
  EXPECT_EQ(placed->back(), (Point{10, 10, -1}));
}

TEST(SnapPoint, FitsRealWorldPointsOntoTheLine) {
  const StraightLine line(100);  // epsilon 5
  const BoundingBox line_box = box(0, 0, 100, 10);
  const BoundingBox part_box = box(10, 0, 100, 10);  // shifted by 10
  // A point too far from the line is an error for AbsoluteScale but is just dropped for Cutoff, so
  // fails marks the first and an empty snapped the second.
  struct Case {
    ProfileGating::Kind gating;
    Point p;
    std::optional<Point> snapped;  // nothing: dropped
    bool fails;
  };
  const Case cases[] = {
      // AbsoluteScale moves the point by the box fit before snapping.
      {ProfileGating::Kind::AbsoluteScale, {60, 5, 7}, Point{50, 0, 7}, false},
      // Cutoff and CutoffWithMargin do not move it.
      {ProfileGating::Kind::Cutoff, {60, 5, 7}, Point{60, 0, 7}, false},
      {ProfileGating::Kind::Cutoff, {60, 5.000001, 7}, std::nullopt, false},
      {ProfileGating::Kind::AbsoluteScale, {60, 5.000001, 7}, std::nullopt, true},
      // Exactly epsilon away from the line's start is still on it.
      {ProfileGating::Kind::Cutoff, {-3, 4, 1}, Point{0, 0, 1}, false},
      {ProfileGating::Kind::Cutoff, {-3, 4.1, 1}, std::nullopt, false},
      {ProfileGating::Kind::Cutoff, {-3, 0, 1}, Point{0, 0, 1}, false},
      {ProfileGating::Kind::Cutoff, {103, 4, 1}, Point{100, 0, 1}, false},
  };
  // The nearest point of the line decides, limit included: (60, 5) is 5 away, (-3, 4) is 5 from
  // the start by the 3-4-5 triangle, and (103, 4) is 5 from the end. Points past an end snap to
  // that end, and z is kept.
  for (const auto& c : cases) {
    // Neither kind used here checks the margin, so 0 is accepted despite the shift of 10.
    auto transform = profile_box_transform(c.gating, 0, line.segments, line_box, part_box);
    ASSERT_TRUE(transform);
    auto r = snap_point_to_position_line(*transform, c.p, line.segments);
    ASSERT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      const auto* e = parser_cause<parser_error::ProfilePointOutsideOfEpsilonDistance>(r);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->epsilon_distance, 5);
      EXPECT_DOUBLE_EQ(e->point_distance, 5.000001);
      continue;
    }
    EXPECT_EQ(*r, c.snapped) << c.p.x << "," << c.p.y;
  }
}

}  // namespace
}  // namespace oxa::parsers::profile_parser
