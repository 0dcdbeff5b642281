/*
 * Checks the bounds of point lists, the validation of grid axes, the parsing of hex colours, and
 * the exact texts of errors and records. A refused operation returns a report; the tests go from
 * it through cause_as to the GeometryError and through as to the concrete alternative with its
 * fields, and compare the message separately. The texts are compared literally, so a change of
 * wording or number formatting has to be made here too.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "oxa/geometry/color.hpp"
#include "oxa/geometry/error.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::geometry {
namespace {
namespace ge = geometry_error;

// NaN is unequal even to itself, so results that hold it are checked with std::isnan and not with
// EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MinMaxOfPoints, EmptySingleAndNaN) {
  // An empty list has no bounds: the result is absent, not a box at the origin.
  EXPECT_FALSE(min_max_of_points(std::vector<Point>{}));
  auto one = min_max_of_points({Point{1, 2, 3}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, (Point{1, 2, 3}));
  EXPECT_EQ(one->second, (Point{1, 2, 3}));

  // Each coordinate is bounded on its own, so the minimum (-1, 5, 0) mixes two input points. The
  // NaN in the second point's z is passed over, which leaves z between 0 and 2.
  auto many = min_max_of_points({Point{1, 5, 0}, Point{-1, 7, kNaN}, Point{3, 6, 2}});
  EXPECT_EQ(many->first, (Point{-1, 5, 0}));
  EXPECT_EQ(many->second, (Point{3, 7, 2}));

  // A NaN in the first point stays: nothing compares against it.
  auto first_nan = min_max_of_points({Point{kNaN, 0, 0}, Point{1, 1, 1}});
  // Only x is affected. The result is present and both of its x bounds are NaN, although the
  // second point has a valid x.
  EXPECT_TRUE(std::isnan(first_nan->first.x));
  EXPECT_TRUE(std::isnan(first_nan->second.x));
}

TEST(GridOrientation, AcceptsAndRefusesAxes) {
  struct Case {
    Vec3 u, v, w;
    bool accepted;
  };
  // Lengths may differ, but two axes of the same direction are refused, while opposite ones pass.
  // Rows four and five from the top bracket the limit for short axes: one entry of 1e-17 is
  // refused and one of 1e-15 is accepted. A zero axis is refused, and the check looks at v and w
  // as well as at u and v. An axis with NaN is accepted.
  const Case cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, true},
      {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}, true},
      {{1, 0, 0}, {2, 0, 0}, {0, 0, 1}, false},
      {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, true},
      {{1e-17, 0, 0}, {0, 1, 0}, {0, 0, 1}, false},
      {{1e-15, 0, 0}, {0, 1, 0}, {0, 0, 1}, true},
      {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}, false},
      {{1, 0, 0}, {0, 1, 0}, {0, 2, 0}, false},
      {{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    auto result = GridOrientation::create(c.u, c.v, c.w);
    EXPECT_EQ(result.has_value(), c.accepted) << debug(c.u) << debug(c.v) << debug(c.w);
    if (result) {
      // A NaN axis would fail the equality even when stored unchanged; v and w are still compared
      // for that row.
      if (!std::isnan(c.u.u)) {
        EXPECT_EQ(result->u_direction, c.u);
      }
      // The axes are stored as given, not normalised: {0, 3, 0} comes back with its length of 3.
      EXPECT_EQ(result->v_direction, c.v);
      EXPECT_EQ(result->w_direction, c.w);
    } else {
      // The refusal carries all three input axes in the order u, v, w, not just the parallel pair.
      const auto* error = result.error().cause_as<GeometryError>();
      ASSERT_NE(error, nullptr);
      const auto* orientation = error->as<ge::InvalidGridOrientation>();
      ASSERT_NE(orientation, nullptr);
      EXPECT_EQ(orientation->axis[0], c.u);
      EXPECT_EQ(orientation->axis[1], c.v);
      EXPECT_EQ(orientation->axis[2], c.w);
      EXPECT_EQ(result.error().message(), "Parallel vectors are not valid to describe a Grid.");
    }
  }
}

// The axes are traced as given, before any check, and only at trace level.
TEST(GridOrientation, TracesTheAxesAtTraceLevel) {
  namespace tracing = helper::tracing;
  {
    // A capture without a filter records down to trace level.
    tracing::ScopedCapture capture;
    EXPECT_FALSE(GridOrientation::create({1, 0, 0}, {2, 0, 0}, {0, 0, 0.5}));
    // The call above was refused, yet it left one event.
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tracing::Level::Trace);
    EXPECT_EQ(events[0].message,
              "Vec3 { u: 1.0, v: 0.0, w: 0.0 } Vec3 { u: 2.0, v: 0.0, w: 0.0 } Vec3 { u: 0.0, v: 0.0, w: 0.5 }");
  }
  // With the filter at debug, the trace event is dropped. Accepted axes are used here, so the test
  // covers the successful path as well.
  tracing::ScopedCapture debug_only(*tracing::Filter::parse("debug"));
  EXPECT_TRUE(GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1}));
  EXPECT_TRUE(debug_only.events().empty());
}

TEST(ParseHexColor, ReadsPairsAndRefusesTheRest) {
  using Rgb = std::array<std::uint8_t, 3>;
  // Each pair of digits is one channel: FF is 255, 80 is 128, 00 is 0. Upper and lower case read
  // alike.
  EXPECT_EQ(*parse_hex_color("#FF8000"), (Rgb{255, 128, 0}));
  EXPECT_EQ(*parse_hex_color("#ff8000"), (Rgb{255, 128, 0}));
  // A pair may also be a plus sign and one digit, so "+A" reads as 10.
  EXPECT_EQ(*parse_hex_color("#+A+B+C"), (Rgb{10, 11, 12}));
  // The entries vary one thing at a time: no leading #, five digits, eight digits, a letter beyond
  // F, a two-byte character that brings the text to the right length of seven bytes, nothing at
  // all, a sign without a digit, and a sign in second place.
  for (const std::string bad : {"FF8000", "#FF800", "#FF800000", "#GG8000", "#FF80\xC3\xA9", "", "#++8000", "#F+8000"}) {
    auto result = parse_hex_color(bad);
    ASSERT_FALSE(result) << bad;
    const auto* error = result.error().cause_as<GeometryError>();
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error->as<ge::InvalidHex>(), nullptr);
    // The error keeps the whole input, including the bytes outside ASCII, and the message repeats
    // it.
    EXPECT_EQ(error->as<ge::InvalidHex>()->hex, bad);
    EXPECT_EQ(result.error().message(), "Invalid hex code: " + bad);
  }
}

TEST(GeometryError, DisplayTexts) {
  struct Case {
    GeometryError error;
    std::string text;
  };
  // The rows follow the order of the alternatives in GeometryError, because the loop compares
  // index() with the row number. An alternative inserted in the middle needs its row at the same
  // place, or each later row fails. The last row also fixes the number format: whole values get
  // ".0", while 1e16 and -1.5e-5 are written with an exponent.
  const Case cases[] = {
      {ge::PropertyTypeMismatch{}, "Mismatch between property type and values"},
      {ge::StreamExhausted{}, "Try to pull an already exhausted stream again"},
      {ge::NotEnoughPointsForConcaveHull{}, "Cannot calculate the concave hull for less than 3 vertices"},
      {ge::PropertyNotFound{}, "Desired property was not found"},
      {ge::NamedPropertyNotFound{"depth"}, "Property by the name of \"depth\" not found."},
      {ge::BrokenConcaveHull{}, "Was not able to calculate the geometry hull of this object."},
      {ge::NoPartsForCollection{"top", 7},
       "At least one tile is required to create the collection from parts for geometry \"top (7)\"."},
      {ge::EmptyCollection{}, "The collection is empty."},
      {ge::InvalidRegionFlags{}, "Voxet Region Flags data is corrupt."},
      {ge::InvalidGridOrientation{}, "Parallel vectors are not valid to describe a Grid."},
      {ge::InvalidSGrid{"bad"}, "Invalid SGrid: bad"},
      {ge::InvalidSGridPropertyOutputType{},
       "It is currently not possible to create this output for point-based properties."},
      {ge::InvalidElevationGrid{"tilted"}, "Voxet is not a valid elevation grid (tilted)"},
      {ge::InvalidHex{"#12"}, "Invalid hex code: #12"},
      {ge::InvalidGeologicalProfile{3, "short"}, "Invalid geological profile line 3: short"},
      {ge::NormalizedZeroNormal{},
       "Tried to normalize a zero normal. This might indicate that a geometry contains alternating normals"},
      {ge::DegeneratedTriangle{Triangle{{0, 1, 2}}, {Point{1, 2, 0.5}, Point{0, 0, 0}, Point{1e16, -1.5e-5, 3}}},
       "Encountered a degenerated triangle: Triangle { vertices: [0, 1, 2] }\n\t [Point { x: 1.0, y: 2.0, z: 0.5 }, "
       "Point { x: 0.0, y: 0.0, z: 0.0 }, Point { x: 1e16, y: -1.5e-5, z: 3.0 }]"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
}

TEST(GeometryError, DebugForms) {
  // An alternative without fields prints as its bare name, without braces.
  EXPECT_EQ(GeometryError(ge::EmptyCollection{}).to_debug(), "EmptyCollection");
  // Text fields are quoted and escaped, so the quote inside the name comes out with a backslash
  // before it.
  EXPECT_EQ(GeometryError(ge::NoPartsForCollection{"to\"p", -7}).to_debug(),
            "NoPartsForCollection { feature_name: \"to\\\"p\", feature_id: -7 }");
  EXPECT_EQ(GeometryError(ge::InvalidGeologicalProfile{2, "x"}).to_debug(),
            "InvalidGeologicalProfile { line_idx: 2, msg: \"x\" }");
  EXPECT_EQ(GeometryError(ge::InvalidGridOrientation{{Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 0, 1}}}).to_debug(),
            "InvalidGridOrientation { axis: [Vec3 { u: 1.0, v: 0.0, w: 0.0 }, Vec3 { u: 2.0, v: 0.0, w: 0.0 }, "
            "Vec3 { u: 0.0, v: 0.0, w: 1.0 }] }");
}

TEST(GeometryError, ReportRecordsWhereItWasRaised) {
  // The raising call has to stay on the line directly after this one: the expected number is
  // __LINE__ + 1, so anything put between the two, even a comment, makes the test fail.
  const auto line = __LINE__ + 1;
  Report report = GeometryError(ge::InvalidSGrid{"x"}).into_report();
  EXPECT_EQ(report.location().line(), line);
  // The report offers both forms of its cause: the display text as its message and the debug form
  // through cause_debug.
  EXPECT_EQ(report.message(), "Invalid SGrid: x");
  EXPECT_EQ(report.cause_debug(), "InvalidSGrid { msg: \"x\" }");
}

TEST(Records, DebugForms) {
  EXPECT_EQ(debug(Triangle{{0, 1, 2}}), "Triangle { vertices: [0, 1, 2] }");
  EXPECT_EQ(debug(Point{1, 2, 0.5}), "Point { x: 1.0, y: 2.0, z: 0.5 }");
  // An IntPoint prints under the name Point too; only the missing ".0" tells the two apart.
  EXPECT_EQ(debug(IntPoint{1, -2, 3}), "Point { x: 1, y: -2, z: 3 }");
  EXPECT_EQ(debug(GridBound{{0, 0, 0}, {2, 3, 4}}),
            "GridBound { lower: Point { x: 0, y: 0, z: 0 }, upper: Point { x: 2, y: 3, z: 4 } }");
  // The byte 255 becomes 1.0, and a colour made from three bytes gets an alpha of 1.0, which is
  // printed first.
  EXPECT_EQ(debug(Color::from_rgb8(255, 0, 0)), "Color { a: 1.0, r: 1.0, g: 0.0, b: 0.0 }");
}

}  // namespace
}  // namespace oxa::geometry
