#pragma once
// Number and text helpers of the Isatis reader; never locale-dependent.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "oxa/helper/text.hpp"

namespace oxa::parsers::isatis {

using helper::is_valid_utf8;

// The length of the decimal number (or nan, inf, infinity in any case) at
// the start of `text`; 0 when none starts there.
std::size_t float_prefix_length(std::string_view text);

// `text` as a whole read as a number: an optional sign, digits with an
// optional '.' and fraction and an optional exponent, or nan, inf,
// infinity in any letter case. Anything else, blanks included, fails.
std::optional<double> parse_whole_f64(std::string_view text);
std::optional<float> parse_whole_f32(std::string_view text);

// Toward zero, saturating at the ends of the range; NaN gives 0.
inline std::int64_t saturating_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace oxa::parsers::isatis
