/*
 * Reads decimal numbers from text by a fixed grammar that no locale changes. The whole-text
 * readers strip one sign, hand the rest to a template over the result type and negate at the end,
 * so float and double share one path. The prefix measurer works apart from them: it converts
 * nothing and only walks the text to find where a number stops.
 */
#include "text.hpp"

#include <cstdint>
#include <cstring>

namespace oxa::parsers::isatis {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number without its sign: digits, '.', exponent; the value's sign
// applied by the caller.
template <class T>
std::optional<T> parse_unsigned_number(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (helper::equals_ignoring_case(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
  if (helper::equals_ignoring_case(body, "inf") || helper::equals_ignoring_case(body, "infinity"))
    return std::numeric_limits<T>::infinity();
  // from_chars takes a minus of its own, so without this test "+-1" would pass as -1; here the
  // second sign fails.
  if (!is_digit(body[0]) && body[0] != '.') return std::nullopt;
  T value{};
  const char* first = body.data();
  const char* last = first + body.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Tested before the range error, since from_chars still reports where the number ends: "1e999x"
  // fails instead of giving infinity.
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as text readers round.
    const std::size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    return tiny ? T{0} : std::numeric_limits<T>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto v = parse_unsigned_number<T>(text);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

}  // namespace

std::size_t float_prefix_length(std::string_view t) {
  std::size_t p = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  // Longest word first: with "inf" ahead, "infinity" would measure 3 instead of 8.
  for (std::string_view word : {"infinity", "inf", "nan"}) {
    if (t.size() - p >= word.size() && helper::equals_ignoring_case(t.substr(p, word.size()), word))
      return p + word.size();
  }
  const std::size_t start = p;
  while (p < t.size() && is_digit(t[p])) ++p;
  std::size_t digits = p - start;
  if (p < t.size() && t[p] == '.') {
    ++p;
    const std::size_t f = p;
    while (p < t.size() && is_digit(t[p])) ++p;
    digits += p - f;
  }
  if (digits == 0) return 0;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
    const std::size_t e = q;
    while (q < t.size() && is_digit(t[q])) ++q;
    // An exponent counts only with a digit behind it, so "2e+x" measures 1.
    if (q > e) p = q;
  }
  return p;
}

std::optional<double> parse_whole_f64(std::string_view text) { return parse_whole<double>(text); }
std::optional<float> parse_whole_f32(std::string_view text) { return parse_whole<float>(text); }

}  // namespace oxa::parsers::isatis
