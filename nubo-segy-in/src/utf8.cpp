/*
 * Splits bytes into UTF-8 sequences by calling step from the front and moving on by the length it
 * returns. utf8_fault stops at the first bad step, while utf8_lossy puts U+FFFD in its place and
 * goes on. The returned length is at least 1, so both loops end.
 */
#include "utf8.hpp"

namespace nubo::segy::detail {
namespace {

// Length of the valid sequence at `i`, or the fault there. A fault's length is
// the number of bytes that could begin a valid sequence (at least 1).
struct Step {
  std::size_t length{};
  bool ok{};
  bool incomplete{};
};

Step step(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return {1, true, false};
  std::size_t need;
  // Bounds for the second byte only. The narrower ones refuse overlong forms after E0 and F0,
  // surrogates after ED, and values above U+10FFFF after F4.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const std::uint8_t c = s[i + k];
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    // E2 82 30 fails at k = 2: the fault covers two bytes, and utf8_lossy looks at the 30 again as
    // a new start.
    if (c < min || c > max) return {k, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::optional<Utf8Fault> utf8_fault(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto st = step(bytes, i);
    if (!st.ok) {
      Utf8Fault f{i, std::nullopt};
      if (!st.incomplete) f.error_len = static_cast<std::uint8_t>(st.length);
      return f;
    }
    i += st.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto st = step(bytes, i);
    if (st.ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), st.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += st.length;
  }
  return out;
}

}  // namespace nubo::segy::detail
