/*
 * Pins the exact text the number formatters give and the tolerance of the float comparison. The
 * debug form marks a finite value as a float by a fraction or an exponent, while the display form
 * writes plain digits at both ends of the scale. The comparison is checked for its answers and,
 * through a capture, for the trace events it emits.
 */
#include "oxa/helper/floats.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <ostream>

#include "oxa/helper/tracing.hpp"

namespace oxa::helper {
namespace {

struct F64Case {
  double value;
  const char* text;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const F64Case& c, std::ostream* os) { *os << c.text; }


class DebugF64 : public testing::TestWithParam<F64Case> {};

TEST_P(DebugF64, WritesShortestRoundTripText) {
  EXPECT_EQ(debug_f64(GetParam().value), GetParam().text);
}

// The cases sit on both sides of each switch to an exponent: 9999999999999998.0 is written out but
// 1e16 is not, and 0.0001 is but 1.5e-5 is not.
INSTANTIATE_TEST_SUITE_P(Cases, DebugF64,
                         testing::Values(F64Case{1.0, "1.0"}, F64Case{0.0, "0.0"}, F64Case{-0.0, "-0.0"},
                                         F64Case{0.5, "0.5"}, F64Case{-2.25, "-2.25"}, F64Case{0.1, "0.1"},
                                         F64Case{1e16, "1e16"}, F64Case{1.5e16, "1.5e16"},
                                         F64Case{9999999999999998.0, "9999999999999998.0"},
                                         F64Case{1.5e-5, "1.5e-5"}, F64Case{1e-4, "0.0001"},
                                         F64Case{-1e-7, "-1e-7"}, F64Case{1e300, "1e300"},
                                         F64Case{2.220446049250313e-16, "2.220446049250313e-16"},
                                         F64Case{123456.789, "123456.789"},
                                         F64Case{std::numeric_limits<double>::infinity(), "inf"},
                                         F64Case{-std::numeric_limits<double>::infinity(), "-inf"},
                                         F64Case{std::nan(""), "NaN"}),
                         [](const testing::TestParamInfo<F64Case>& case_info) {
                           // The expected text: -1.5e-5 gives m1_5em5.
                           std::string name;
                           // GoogleTest wants unique case names of letters, digits and
                           // underscores; keeping the sign as m tells -0.0 (m0_0) from 0.0 (0_0).
                           for (const char* c = case_info.param.text; *c != '\0'; ++c) {
                             if (*c == '.') name += '_';
                             else if (*c == '-') name += 'm';
                             else name += *c;
                           }
                           return name;
                         });

TEST(DebugF32, UsesSingleprecisionShortestForm) {
  // Widened to double first, 0.1f would come out as 0.10000000149011612.
  EXPECT_EQ(debug_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(1.0f), "1.0");
  EXPECT_EQ(debug_f32(1e20f), "1e20");
  EXPECT_EQ(debug_f32(0.5f / 255.0f * 255.0f), "0.5");
}

TEST(DisplayF64, HasNoForcedFractionOrExponent) {
  EXPECT_EQ(display_f64(1.0), "1");
  EXPECT_EQ(display_f64(0.25), "0.25");
  EXPECT_EQ(display_f64(1e16), "10000000000000000");
  // The double nearest 1e23 is really 99999999999999991611392; the text pads the shortest digits
  // that read back with zeros instead.
  EXPECT_EQ(display_f64(1e23), "100000000000000000000000");
  EXPECT_EQ(display_f64(-1.5e-7), "-0.00000015");
  EXPECT_EQ(display_f64(123.456), "123.456");
}

struct CompareCase {
  double a;
  double b;
  bool greater_or_equal;
};

TEST(FloatGreaterOrEqual, HoldsWithinTheFixedTolerance) {
  const double nan = std::nan("");
  // The tolerance is about 2.2e-12, so a may fall short of b by 1e-12 but not by 1e-11. A NaN on
  // either side gives false, even against another NaN.
  const CompareCase cases[] = {
      {1.0, 1.0, true},           {1.0, 1.0 + 1e-12, true}, {1.0, 1.0 + 1e-11, false},
      {2.0, 1.0, true},           {-1.0, 1.0, false},       {nan, 1.0, false},
      {1.0, nan, false},          {nan, nan, false},
      {std::numeric_limits<double>::infinity(), 1e308, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_greater_or_equal(c.a, c.b), c.greater_or_equal) << c.a << " >= " << c.b;
  }
}

TEST(FloatGreaterOrEqual, TracesTheDifferenceAtTraceLevel) {
  // Has to be in place before the calls, as events are recorded only while a sink is installed.
  tracing::ScopedCapture capture;
  EXPECT_TRUE(float_greater_or_equal(1.5, 1.0));
  EXPECT_FALSE(float_greater_or_equal(1.0, 1.5));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "oxa_helper::floats");
  EXPECT_EQ(events[0].level, tracing::Level::Trace);
  // The plain number form of message texts, never an exponent.
  EXPECT_EQ(events[0].message, "diff: 0.5, cmp: 0.000000000002220446049250313");
  // The difference is a minus b, here 1.0 - 1.5, so it keeps its sign.
  EXPECT_EQ(events[1].message, "diff: -0.5, cmp: 0.000000000002220446049250313");
}

}  // namespace
}  // namespace oxa::helper
