/*
 * Builds colours from 8-bit channels, prints them, and parses "#rrggbb" text into three bytes.
 */
#include "oxa/geometry/color.hpp"

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"

namespace oxa::geometry {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair is two hex digits, or "+" and one digit (an explicitly signed number).
int read_pair(char first, char second) {
  // The second character must be a digit even after a sign, so "+5" gives 5 but "5+" fails.
  // Without a sign, "80" gives 8 * 16 + 0 = 128.
  const int low = hex_digit(second);
  if (low < 0) return -1;
  if (first == '+') return low;
  const int high = hex_digit(first);
  return high < 0 ? -1 : high * 16 + low;
}

}  // namespace

Color Color::from_rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Alpha comes first in Color and is fully opaque here; 255 maps to exactly 1.0.
  return Color{1.0f, static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f};
}

void append_debug(std::string& out, const Color& c) {
  out += "Color { a: ";
  helper::append_debug_f32(out, c.a);
  out += ", r: ";
  helper::append_debug_f32(out, c.r);
  out += ", g: ";
  helper::append_debug_f32(out, c.g);
  out += ", b: ";
  helper::append_debug_f32(out, c.b);
  out += " }";
}

Result<std::array<std::uint8_t, 3>> parse_hex_color(std::string_view text) {
  auto invalid = [&] { return fail(geometry_error::InvalidHex{std::string(text)}); };
  if (text.size() != 7 || text[0] != '#') return invalid();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return invalid();
  }
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The pairs start at characters 1, 3 and 5, after the "#", so "#ff8000" gives 255, 128, 0.
    const int value = read_pair(text[1 + 2 * i], text[2 + 2 * i]);
    if (value < 0) return invalid();
    rgb[i] = static_cast<std::uint8_t>(value);
  }
  return rgb;
}

}  // namespace oxa::geometry
