/*
 * Checks, decodes and repairs UTF-8 and folds ASCII case. One strict decoder, `decode_utf8`,
 * defines what is well formed; the fault search steps through a text with it, and validation and
 * lossy repair both rest on that search. The lax check goes by byte shapes alone.
 */
#include "oxa/helper/text.hpp"

#include <cstdint>
#include <cstring>

namespace oxa::helper {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence that lead byte `c` starts by its shape alone,
// 0 for no lead byte.
std::size_t shaped_length(unsigned char c) {
  return c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
}

// Whether the eight bytes at `p` are all ASCII: whole files pass through
// the checks, mostly ASCII.
bool ascii_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

// Needs a non-empty `s`, as the first byte is read unchecked. On a fault the length is at least 1,
// so callers that skip by it always advance.
Utf8Sequence decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, b0, true, false};
  std::size_t n = 0;
  char32_t cp = 0;
  // The second byte's range is what rules out overlong forms, surrogates
  // and values above U+10FFFF; the others only have to be continuations.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they end in the one-byte fault below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, 0, false, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (k == s.size()) return {k, 0, false, true};
    const auto b = static_cast<unsigned char>(s[k]);
    // The offending byte is not counted: E2 41 gives length 1, and 41 is decoded afresh as "A".
    if (b < lo || b > hi) return {k, 0, false, false};
    lo = 0x80, hi = 0xBF;
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {n, cp, true, false};
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8 && ascii_word(s.data() + i)) {
      i += 8;
      continue;
    }
    const Utf8Sequence seq = decode_utf8(s.substr(i));
    if (!seq.well_formed) return Utf8Fault{i, seq.length, seq.cut};
    i += seq.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text); }

// Accepts what the strict search refuses, such as the surrogate ED A0 80 or the overlong C0 80.
bool is_lax_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = shaped_length(static_cast<unsigned char>(s[i]));
    if (n == 0 || n > s.size() - i) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  auto fault = first_utf8_fault(bytes);
  if (!fault) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (fault) {
    out.append(bytes.substr(i, fault->at - i));
    out += kReplacement;
    i = fault->at + fault->length;
    fault = first_utf8_fault(bytes.substr(i));
    // The search ran on the rest of the text, so its offset is moved back to count from the start
    // of `bytes`.
    if (fault) fault->at += i;
  }
  out.append(bytes.substr(i));
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace oxa::helper
