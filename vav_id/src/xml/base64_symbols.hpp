#pragma once
// The Base64 alphabet (RFC 4648, with "+" and "/") as one table.
#include <array>
#include <cstdint>

namespace vav_id::xml {

// The value of each byte as a Base64 symbol; 0xFF marks a byte that is no
// symbol. Every symbol is below 64, so OR-ing the entries of a text shows
// at once whether one is invalid. "=" is no symbol here: padding is checked
// apart.
inline constexpr std::array<std::uint8_t, 256> kBase64Symbols = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 'A'; c <= 'Z'; ++c) t[std::size_t(c)] = std::uint8_t(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = std::uint8_t(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = std::uint8_t(c - '0' + 52);
  t[std::size_t('+')] = 62;
  t[std::size_t('/')] = 63;
  return t;
}();

}  // namespace vav_id::xml
