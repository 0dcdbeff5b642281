/*
 * Text primitives for the OBJ and MTL readers: error names, Unicode-aware trimming, number
 * parsing, UTF-8 checking and word splitting. All of it works on string views and allocates
 * nothing, so every view handed back points into the caller's bytes and lives only as long as they
 * do. The whitespace table in whitespace_length is shared: trim uses it from both ends and
 * WordCursor uses it to find where a word stops. Its multi-byte matches assume whole UTF-8
 * sequences, which for_each_line ensures by calling valid_utf8_prefix before a line is handed on.
 */
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "obj_loader/obj_loader.hpp"
#include "text_internal.hpp"

namespace obj_loader {

std::string_view to_string(ObjLoadError e) {
  switch (e) {
    case ObjLoadError::OpenFileFailed: return "open file failed";
    case ObjLoadError::ReadError: return "read error";
    case ObjLoadError::PositionParseError: return "position parse error";
    case ObjLoadError::ScalingByZeroError: return "scaling (w) by zero";
    case ObjLoadError::ColorParseError: return "color parse error (too many or too few components)";
    case ObjLoadError::NormalParseError: return "normal parse error";
    case ObjLoadError::TexcoordParseError: return "texcoord parse error";
    case ObjLoadError::FaceParseError: return "face parse error";
    case ObjLoadError::MaterialParseError: return "material parse error";
    case ObjLoadError::InvalidObjectName: return "invalid object name";
    case ObjLoadError::InvalidPolygon: return "invalid polygon";
    case ObjLoadError::FaceVertexOutOfBounds: return "face vertex index out of bounds";
    case ObjLoadError::FaceTexCoordOutOfBounds: return "face texcoord index out of bounds";
    case ObjLoadError::FaceNormalOutOfBounds: return "face normal index out of bounds";
    case ObjLoadError::FaceColorOutOfBounds: return "face vertex color index out of bounds";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "unknown error";
}

std::string_view debug_name(ObjLoadError e) {
  switch (e) {
    case ObjLoadError::OpenFileFailed: return "OpenFileFailed";
    case ObjLoadError::ReadError: return "ReadError";
    case ObjLoadError::PositionParseError: return "PositionParseError";
    case ObjLoadError::ScalingByZeroError: return "ScalingByZeroError";
    case ObjLoadError::ColorParseError: return "ColorParseError";
    case ObjLoadError::NormalParseError: return "NormalParseError";
    case ObjLoadError::TexcoordParseError: return "TexcoordParseError";
    case ObjLoadError::FaceParseError: return "FaceParseError";
    case ObjLoadError::MaterialParseError: return "MaterialParseError";
    case ObjLoadError::InvalidObjectName: return "InvalidObjectName";
    case ObjLoadError::InvalidPolygon: return "InvalidPolygon";
    case ObjLoadError::FaceVertexOutOfBounds: return "FaceVertexOutOfBounds";
    case ObjLoadError::FaceTexCoordOutOfBounds: return "FaceTexCoordOutOfBounds";
    case ObjLoadError::FaceNormalOutOfBounds: return "FaceNormalOutOfBounds";
    case ObjLoadError::FaceColorOutOfBounds: return "FaceColorOutOfBounds";
  }
  return "Unknown";
}

namespace text {

namespace {
using detail::ascii_space;

// The length of the multi-byte White_Space character that ends at the end
// of `s`, 0 when there is none.
std::size_t trailing_multibyte_space(std::string_view s) {
  // Counts from the end, so b(1) is the last byte; the size must be checked before each use.
  auto b = [&](std::size_t from_end) { return static_cast<unsigned char>(s[s.size() - from_end]); };
  if (s.size() >= 2 && b(2) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Must be exactly 3: the tail may start with a one-byte space, as in 20 C3 A9, where the result
  // 1 describes the first byte and not the end.
  if (s.size() >= 3 && whitespace_length(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}
}  // namespace

// Looks only at the start of `at`, which may run on beyond the character. Empty input, a sequence
// cut short and a continuation byte all give 0, so callers can treat 0 as "not a space here".
std::size_t whitespace_length(std::string_view at) {
  if (at.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(at[0]);
  if (c0 < 0x80) return ascii_space(c0) ? 1 : 0;
  if (at.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(at[1]);
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (at.size() < 3) return 0;
  const auto c1 = static_cast<unsigned char>(at[1]);
  const auto c2 = static_cast<unsigned char>(at[2]);
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Strips whole characters, never part of one, and leaves inner blanks alone. Input of nothing but
// spaces ends up empty in the first loop, so the second does not run.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = whitespace_length(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Both kinds of space may alternate at the end, so each round tries the one-byte kind first and
  // then the longer ones.
  while (!s.empty()) {
    if (ascii_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    const std::size_t n = trailing_multibyte_space(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {
// `lower` must already be lower case. Only A to Z are folded, which keeps the result independent
// of the locale.
bool equals_lower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A value too large or too small for a double: infinity or zero, by the
// decimal exponent of its first significant digit.
double out_of_range_value(std::string_view number) {
  // Expects an unsigned word that has passed the grammar in parse_number. For "0.000001e-400" the
  // first significant digit is at index 7 and the point at 1, so position is -6, the sum is -406
  // and the result is zero. For "1e400" position is 0 and the sum 400, which gives infinity.
  std::size_t mantissa_end = 0;
  while (mantissa_end < number.size() && (is_digit(number[mantissa_end]) || number[mantissa_end] == '.'))
    ++mantissa_end;
  const std::size_t point = number.substr(0, mantissa_end).find('.');
  const std::size_t int_end = point == std::string_view::npos ? mantissa_end : point;
  std::size_t first = 0;
  while (first < mantissa_end && (number[first] == '0' || number[first] == '.')) ++first;
  std::int64_t position = first < int_end ? static_cast<std::int64_t>(int_end - first) - 1
                                          : -static_cast<std::int64_t>(first - int_end);
  std::int64_t exponent = 0;
  if (mantissa_end < number.size()) {
    std::string_view e = number.substr(mantissa_end + 1);
    bool negative = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      negative = e[0] == '-';
      e.remove_prefix(1);
    }
    // The cap keeps a very long run of exponent digits from overflowing the 64-bit integer.
    for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // The sign of the sum is enough, because only values already reported as out of range get here.
  return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}
}  // namespace

// Accepts a word only if it is a number from end to end. One sign is taken off here, as from_chars
// accepts no plus; a second one, as in "+-1", then matches neither a digit nor a name and is
// refused.
std::optional<double> parse_number(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  double value = 0.0;
  // The names are matched whole here, so forms from_chars would take, such as "nan()", do not get
  // through.
  if (!is_digit(word[0]) && word[0] != '.') {
    if (equals_lower(word, "inf") || equals_lower(word, "infinity")) {
      value = std::numeric_limits<double>::infinity();
    } else if (equals_lower(word, "nan")) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -value : value;
  }
  // The grammar first, so that from_chars sees only plain decimal text.
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < word.size() && is_digit(word[i])) ++i, ++digits;
  if (i < word.size() && word[i] == '.') {
    ++i;
    while (i < word.size() && is_digit(word[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < word.size() && is_digit(word[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != word.size()) return std::nullopt;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars leaves `value` untouched in this case, so the result has to be worked out from the
  // text.
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(word);
  } else if (ec != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  // Applied last, so that "-1e400" becomes minus infinity and "-0.0" keeps its sign.
  return negative ? -value : value;
}

// Returns the index of the first byte of the first bad sequence, or the full size when there is
// none.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    if (i + 8 <= n) {
      // memcpy avoids an unaligned read. The mask tests the top bit of all eight bytes at once, so
      // byte order does not matter.
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      else if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end of the input is bad from its lead byte on.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

}  // namespace text

namespace detail {

// Leading spaces are skipped first, so an empty result can only mean that the line is used up.
std::string_view WordCursor::next() {
  while (!rest_.empty()) {
    const std::size_t n = space_at(rest_);
    if (n == 0) break;
    rest_.remove_prefix(n);
  }
  std::size_t i = 0;
  while (i < rest_.size()) {
    const auto c = static_cast<unsigned char>(rest_[i]);
    if (c < 0x80) {
      if (ascii_space(c)) break;
      ++i;
      continue;
    }
    // Stepping bytewise through a longer character is harmless in valid UTF-8: a continuation byte
    // is never taken for the start of a space.
    if (text::whitespace_length(rest_.substr(i)) != 0) break;
    ++i;
  }
  std::string_view word = rest_.substr(0, i);
  // The space that ended the word stays in rest_, so rest() still begins with it.
  rest_.remove_prefix(i);
  return word;
}

}  // namespace detail

}  // namespace obj_loader
