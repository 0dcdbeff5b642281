#pragma once
// Float texts shared by error messages and traces.
//
// The debug form is the shortest decimal text that reads back as the same
// value, always with a fractional part ("1.0"); magnitudes of 1e16 and more,
// or above zero and below 1e-4, use exponent form ("1e16", "1.5e-5").
// Not-a-number is "NaN", infinities "inf" and "-inf".
#include <string>

namespace oxa::helper {

std::string debug_f64(double value);
std::string debug_f32(float value);

// Appending forms, for building long messages without temporaries.
void append_debug_f64(std::string& out, double value);
void append_debug_f32(std::string& out, float value);

// The plain display form: the shortest round-trip digits laid out without
// exponent and without a forced ".0" ("1", "0.5", "10000000000000000",
// 1e23 as "100000000000000000000000").
std::string display_f64(double value);
void append_display_f64(std::string& out, double value);
void append_display_f32(std::string& out, float value);

// The fixed tolerance of float_greater_or_equal: ten thousand times the f64
// machine epsilon.
inline constexpr double kFloatCompareTolerance = 2.220446049250313e-12;

// a >= b within an absolute tolerance: (a - b) + tolerance > 0. NaN in either
// argument gives false. At trace level every call emits "diff: {}, cmp: {}"
// under the target oxa_helper::floats.
bool float_greater_or_equal(double a, double b);

}  // namespace oxa::helper
