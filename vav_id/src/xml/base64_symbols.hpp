#pragma once
// The Base64 alphabet (RFC 4648, with "+" and "/") as one table, and the
// length of a text in it.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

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

// 4 × ceil(bytes / 3): the Base64 characters of `bytes` bytes; nothing when
// that count does not fit.
inline std::optional<std::uint64_t> base64_chars(std::uint64_t bytes) {
  const std::uint64_t groups = bytes / 3 + (bytes % 3 != 0 ? 1 : 0);
  if (groups > std::numeric_limits<std::uint64_t>::max() / 4) return std::nullopt;
  return groups * 4;
}

}  // namespace vav_id::xml
