#pragma once
// Colours as the readers fill them: fractions between 0 and 1, alpha first.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/geometry/error.hpp"

namespace oxa::geometry {

struct Color {
  float a{};
  float r{};
  float g{};
  float b{};
  friend bool operator==(const Color&, const Color&) = default;

  // Bytes divided by 255, opaque.
  static Color from_rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b);
};

void append_debug(std::string& out, const Color& c);

// Reads "#RRGGBB" (a pair may also be "+" and one digit). Any other text
// fails with InvalidHex naming the whole input.
Result<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text);

}  // namespace oxa::geometry
