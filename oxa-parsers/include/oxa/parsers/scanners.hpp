#pragma once
// Small scanners shared by the text readers. A scanner takes the unread rest
// of the input and either succeeds with the rest after what it consumed and a
// value, or fails at a position (the caller may try something else there),
// or, in the streaming forms, reports that the input ended before it could
// decide. Results borrow from the input; nothing here keeps state.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"

namespace oxa::parsers {

// What a scanner looked for where it failed, so that a reader can say what
// it expected.
enum class ScanExpected : std::uint8_t {
  Unsigned,       // digits
  Signed,         // an optional sign and digits
  Float,          // a decimal number with optional fraction and exponent
  Identifier,     // identifier characters
  IdentifierEnd,  // ';' or a line end after an identifier
  Comma,
  ReferenceSign,  // '#' before a STEP entity number
  StepParameter,  // STEP parameter characters
};

// "an unsigned integer", "a number", ...: for messages such as
// "expected {} at ...".
std::string_view scan_expected_text(ScanExpected expected);

// Why a scanner did not match: the input from the failing position on and
// what was expected there, or, for the streaming forms, that more input is
// needed.
struct ScanError {
  std::string_view at;
  bool incomplete = false;
  ScanExpected expected = ScanExpected::Unsigned;
  friend bool operator==(const ScanError&, const ScanError&) = default;
};

template <class T>
struct Scanned {
  std::string_view rest;
  T value;
  friend bool operator==(const Scanned&, const Scanned&) = default;
};

template <class T>
using ScanResult = std::expected<Scanned<T>, ScanError>;

// Blank, tab, line feed and carriage return.
constexpr bool is_scanner_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view skip_whitespace(std::string_view input);

// Numbers: the longest run of the number's characters, converted as a whole
// (std::from_chars, never the locale). A signed run is an optional sign and
// digits, nothing else ("1-2" and "-" fail). An empty run, one that does not
// convert, and an overflow fail at the start of the input. The streaming
// forms ask for more input when the whole input belongs to the run.
ScanResult<std::uint64_t> parse_unsigned_u64(std::string_view input);
ScanResult<std::uint64_t> parse_unsigned_decimal(std::string_view input);
ScanResult<std::int64_t> parse_signed_i64(std::string_view input);
ScanResult<std::int64_t> parse_signed_decimal(std::string_view input);

// Decimal floating-point numbers as text formats write them: an optional
// sign, digits with an optional '.', at least one digit ("1." and ".5" are
// numbers), then an optional exponent 'e' or 'E' with an optional sign and
// digits. The run is the longest run of 0-9, '+', '-', '.', 'e' and 'E',
// converted as a whole, so "1.5e" and "1-2" fail rather than stop early.
// "nan", "inf" and the like are no numbers here: files mark missing values
// in their own ways, which their readers know. A value too large for the
// type fails; one too small for it becomes zero of its sign.
// parse_float_f64 and parse_float_f32 are the streaming forms.
ScanResult<double> parse_float_f64(std::string_view input);
ScanResult<double> parse_float_decimal(std::string_view input);
ScanResult<float> parse_float_f32(std::string_view input);
ScanResult<float> parse_float32_decimal(std::string_view input);

// The signed and float scanners for hot loops over whole lines, without a
// result object per number: the number at `p` (the input ending at `end`)
// read exactly as parse_signed_i64 / parse_float_f64 read it (streaming) or
// as parse_signed_decimal / parse_float_decimal do (not streaming); the
// position after it, or nullptr where those fail or ask for more input.
// Inline (defined at the end of this header): they run per number.
inline const char* scan_signed_at(const char* p, const char* end, bool streaming, std::int64_t& value);
inline const char* scan_float_at(const char* p, const char* end, bool streaming, double& value);

// Identifier characters: A-Z, a-z, 0-9, '-', '_', '.' and blank.
constexpr bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ' ';
}

// Leading whitespace, then an identifier run ended by ';', "\n" or "\r\n",
// which is consumed with it.
ScanResult<std::string_view> identifier_token(std::string_view input);
// One or more identifier runs; since each run is the longest possible, the
// list has exactly one entry.
ScanResult<std::vector<std::string_view>> identifier_runs(std::string_view input);

// STEP parameter characters: A-Z, a-z, 0-9, blank and - + ( ) : \ / ' _ . # % ^ * & $ [ ].
bool is_step_parameter_char(char c);

// One entity of a STEP physical file, borrowing from its line.
struct StepEntity {
  std::string_view name;
  // The parameters without their enclosing parentheses.
  std::string_view parameters;
  std::int64_t number{};
  friend bool operator==(const StepEntity&, const StepEntity&) = default;
};

// `parameters` is everything between the name and the semicolon. Fails with
// "We have an empty IfcEntity, which should not happen." when it is shorter
// than two characters and with "Content byte line is wrongly pre-parsed."
// unless it is enclosed in parentheses.
helper::Result<StepEntity> strip_entity_parentheses(std::int64_t number, std::string_view name,
                                                    std::string_view parameters);

// "#12= IFCNAME(...);": number, name and parameters. The parameters end at
// the first semicolon outside a quoted string ('' inside a string is an
// escaped quote); text after it is ignored. A malformed line fails with
// "Nom Error parsing T".
helper::Result<StepEntity> parse_step_entity_line(std::string_view line);

// ",  #12": one or more commas, whitespace, '#', a number.
ScanResult<std::int64_t> step_reference_after_commas(std::string_view input);
// Whitespace, '#', a number, then any commas.
ScanResult<std::int64_t> step_reference_item(std::string_view input);
// One STEP parameter: "$" gives nothing, "#5" gives 5; the rest starts after
// the whole parameter.
ScanResult<std::optional<std::int64_t>> step_optional_reference(std::string_view input);

// Six lower-case hexadecimal digits "rrggbb" (without '#') as r, g, b from 0
// to 1. Fails with the length message (the text inserted) unless the text
// has six characters, and with
// "Invalid hexadecimal found." at the first character that is no digit or a-f.
helper::Result<std::array<float, 3>> parse_hex_colour_xml(std::string text);

// ---------------------------------------------------------------------------
// Inline forms of scan_signed_at and scan_float_at: the short, common numbers
// are read in the caller's loop; everything else goes to the general paths
// out of line.
namespace scan_detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_signed_char(char c) { return is_digit(c) || c == '+' || c == '-'; }
constexpr bool is_float_char(char c) { return is_signed_char(c) || c == '.' || c == 'e' || c == 'E'; }

inline constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
inline constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
inline constexpr std::uint64_t kSixes = 0x0606060606060606ULL;
inline constexpr std::uint64_t kPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                                 100000, 1000000, 10000000, 100000000};

// Eight bytes with the first byte of the text in the lowest lane.
inline std::uint64_t load_eight(const char* p) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, p, 8);
  if constexpr (std::endian::native == std::endian::big) bytes = std::byteswap(bytes);
  return bytes;
}

// The value of eight lanes holding 0 to 9 each, the first lane the most
// significant digit: pairs, quads and the two halves are combined lane-wise
// without carries between lanes.
constexpr std::uint64_t eight_lanes_value(std::uint64_t v) {
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
}

// The length of the run of digits from `p` to at most `end`, its digits
// appended to `value` (which wraps on runs too long for it; callers refuse
// those). Eight bytes are looked at together while eight remain: a lane is
// a digit when its high nibble is 3, also after adding 6 (which lifts ':'
// to '?' into the 4 range). Carries and borrows only run towards later
// lanes, so the lanes before the first non-digit are exact.
[[gnu::always_inline]] inline std::size_t digit_run(const char* p, const char* end, std::uint64_t& value) {
  const char* const from = p;
  while (end - p >= 8) {
    const std::uint64_t bytes = load_eight(p);
    const std::uint64_t others = ((bytes & kHighNibbles) ^ kThrees) | (((bytes + kSixes) & kHighNibbles) ^ kThrees);
    if (others != 0) {
      const auto n = static_cast<unsigned>(std::countr_zero(others)) / 8;
      // The first n lanes moved to the top: the lanes below read as leading zeros.
      if (n != 0) value = value * kPowersOfTen[n] + eight_lanes_value((bytes - kThrees) << (64 - 8 * n));
      return static_cast<std::size_t>(p - from) + n;
    }
    value = value * 100000000 + eight_lanes_value(bytes - kThrees);
    p += 8;
    // Runs of exactly eight digits are common: no second load for them.
    if (p == end || !is_digit(*p)) return static_cast<std::size_t>(p - from);
  }
  for (; p != end && is_digit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  return static_cast<std::size_t>(p - from);
}

// An optional sign and 1 to 18 digits ending the run, which cannot
// overflow: the position after it, or nullptr for the general path.
[[gnu::always_inline]] inline const char* short_signed(const char* p, const char* last, bool streaming,
                                                       std::int64_t& value) {
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '-' || *p == '+')) ++p;
  std::uint64_t magnitude = 0;
  const std::size_t n = digit_run(p, last, magnitude);
  if (n == 0 || n > 18) return nullptr;
  p += n;
  if (p == last ? streaming : is_signed_char(*p)) return nullptr;
  const auto signed_magnitude = static_cast<std::int64_t>(magnitude);
  value = negative ? -signed_magnitude : signed_magnitude;
  return p;
}

// Limits within which a plain decimal converts exactly in one operation:
// the digits as an integer and the power of ten are both exact in T, so
// one multiplication or division rounds correctly, as from_chars would.
template <class T>
struct ExactDecimal;
template <>
struct ExactDecimal<double> {
  static constexpr std::uint64_t kMaxDigits = 1ULL << 53;
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};
template <>
struct ExactDecimal<float> {
  static constexpr std::uint64_t kMaxDigits = 1ULL << 24;
  static constexpr float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};

// A decimal with at most 19 digits and a short exponent, ending the run,
// whose value converts exactly (see ExactDecimal): the position after it,
// or nullptr for the general path, which gives the same value.
template <class T>
[[gnu::always_inline]] inline const char* short_decimal(const char* p, const char* last, bool streaming, T& value) {
  using Exact = ExactDecimal<T>;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '-' || *p == '+')) ++p;
  std::uint64_t digits = 0;
  const std::size_t integer = digit_run(p, last, digits);
  p += integer;
  std::size_t fraction = 0;
  if (p != last && *p == '.') {
    ++p;
    fraction = digit_run(p, last, digits);
    p += fraction;
  }
  if (integer + fraction == 0 || integer + fraction > 19) return nullptr;
  long exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exponent = p != last && *p == '-';
    if (p != last && (*p == '-' || *p == '+')) ++p;
    // Up to three digits; a longer exponent is left to the general path.
    const char* const from = p;
    for (; p != last && p - from < 3 && is_digit(*p); ++p) exponent = exponent * 10 + (*p - '0');
    if (p == from) return nullptr;
    if (negative_exponent) exponent = -exponent;
  }
  if (p == last ? streaming : is_float_char(*p)) return nullptr;
  const long power = exponent - static_cast<long>(fraction);
  constexpr long kMaxPower = static_cast<long>(std::size(Exact::kPowers)) - 1;
  if (digits > Exact::kMaxDigits || power < -kMaxPower || power > kMaxPower) return nullptr;
  const auto whole = static_cast<T>(digits);
  const T magnitude = power < 0 ? whole / Exact::kPowers[-power] : whole * Exact::kPowers[power];
  value = negative ? -magnitude : magnitude;
  return p;
}

// The general paths, out of line so that the short forms need no more than
// a few registers in their callers.
const char* general_signed_at(const char* p, const char* end, bool streaming, std::int64_t& value);
const char* general_float_at(const char* p, const char* end, bool streaming, double& value);

}  // namespace scan_detail

[[gnu::always_inline]] inline const char* scan_signed_at(const char* p, const char* end, bool streaming,
                                                        std::int64_t& value) {
  if (const char* after = scan_detail::short_signed(p, end, streaming, value)) return after;
  return scan_detail::general_signed_at(p, end, streaming, value);
}

[[gnu::always_inline]] inline const char* scan_float_at(const char* p, const char* end, bool streaming,
                                                       double& value) {
  if (const char* after = scan_detail::short_decimal(p, end, streaming, value)) return after;
  return scan_detail::general_float_at(p, end, streaming, value);
}

}  // namespace oxa::parsers
