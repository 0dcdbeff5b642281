/*
 * Turns text of hex digit pairs into a byte string and back into uppercase pairs parted by single
 * spaces.
 */
#pragma once
// Byte texts for the tests: "08 E6 21" <-> bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace oxa::network::testing_hex {

inline std::string bytes(std::string_view hex) {
  std::string out;
  // The first digit of a pair waits here, -1 when none does. Other characters are skipped even
  // inside a pair, and an odd last digit is dropped: "08 E" gives one byte.
  int high = -1;
  for (const char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view data) {
  std::string out;
  for (const char c : data) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The geometry id 00 01 .. 0F used throughout.
inline constexpr std::string_view kIdHex = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";

}  // namespace oxa::network::testing_hex
