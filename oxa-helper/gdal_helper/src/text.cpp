#include "oxa/helper/gdal/text.hpp"

#include <cstdint>

namespace oxa::helper::gdal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one scalar at `i`. Returns the number of bytes it takes, or the
// length of the maximal invalid prefix (at least 1) with `ok` false.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  ok = false;
  if (b0 < 0x80) {
    cp = b0;
    ok = true;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return k;
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = true;
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = decode(bytes, i, cp, ok);
    if (ok) out.append(bytes.substr(i, n));
    else out += kReplacement;
    i += n;
  }
  return out;
}

std::string lossy_utf8(const char* text) { return text ? lossy_utf8(std::string_view(text)) : std::string(); }

std::size_t count_scalars(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace oxa::helper::gdal
