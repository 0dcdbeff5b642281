#include "oxa/helper/floats.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace oxa::helper {
namespace {

struct F64Case {
  double value;
  const char* text;
};

class DebugF64 : public testing::TestWithParam<F64Case> {};

TEST_P(DebugF64, WritesShortestRoundTripText) {
  EXPECT_EQ(debug_f64(GetParam().value), GetParam().text);
}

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
                                         F64Case{std::nan(""), "NaN"}));

TEST(DebugF32, UsesSingleprecisionShortestForm) {
  EXPECT_EQ(debug_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(1.0f), "1.0");
  EXPECT_EQ(debug_f32(1e20f), "1e20");
  EXPECT_EQ(debug_f32(0.5f / 255.0f * 255.0f), "0.5");
}

TEST(DisplayF64, HasNoForcedFractionOrExponent) {
  EXPECT_EQ(display_f64(1.0), "1");
  EXPECT_EQ(display_f64(0.25), "0.25");
  EXPECT_EQ(display_f64(1e16), "10000000000000000");
  EXPECT_EQ(display_f64(1e23), "100000000000000000000000");
  EXPECT_EQ(display_f64(-1.5e-7), "-0.00000015");
  EXPECT_EQ(display_f64(123.456), "123.456");
}

}  // namespace
}  // namespace oxa::helper
