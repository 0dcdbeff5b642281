/*
 * Turns text into numbers, names, STEP entity lines and colours without copying the tokens: the
 * views in the results point into the caller's buffer, which must outlive them. Integer and float
 * scans first try a short form, then fall back to a general path that measures the run of allowed
 * characters and converts it as a whole. A streaming flag decides whether a number touching the
 * end of the input is complete or may still grow. The STEP helpers build on the non-streaming
 * signed scan and add whitespace, '#' and comma handling around it.
 */
#include "oxa/parsers/scanners.hpp"

#include <charconv>
#include <type_traits>

#include <fmt/format.h>

namespace oxa::parsers {
namespace {

using scan_detail::digit_run;
using scan_detail::is_digit;
using scan_detail::is_float_char;
using scan_detail::is_signed_char;

// Counts the leading characters that satisfy pred. The result is 0 for empty input and at most
// input.size(), so callers pass it to substr and remove_prefix without another check.
template <class Pred>
std::size_t run_length(std::string_view input, Pred pred) {
  std::size_t n = 0;
  while (n < input.size() && pred(input[n])) ++n;
  return n;
}

std::unexpected<ScanError> fail_at(std::string_view at, ScanExpected expected) {
  return std::unexpected(ScanError{at, false, expected});
}
// Differs from fail_at in the flag alone: the input ended where the token could still go on, so
// more text may turn the error into a value.
std::unexpected<ScanError> need_more(std::string_view at, ScanExpected expected) {
  return std::unexpected(ScanError{at, true, expected});
}

// Succeeds only if from_chars uses up the whole view. "1-2" stops at the '-' and fails, and so
// does a number too large for T.
template <class T>
bool convert_whole(std::string_view digits, T& value) {
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  return ec == std::errc{} && ptr == end;
}

// 1 to 19 digits ending the run, which cannot overflow: the common case,
// without from_chars' general checks. `end` is where the run ends; false
// leaves the input to the general path.
bool short_unsigned(std::string_view input, bool streaming, std::size_t& end, std::uint64_t& value) {
  const char* const last = input.data() + input.size();
  std::uint64_t digits = 0;
  const std::size_t n = digit_run(input.data(), last, digits);
  // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
  // 18446744073709551615; some 20-digit numbers are not, so they go to from_chars.
  if (n == 0 || n > 19) return false;
  // Digits that fill the input count as finished only when not streaming. Otherwise the next
  // character must not be a digit, or the run would be cut in the middle.
  if (n == input.size() ? streaming : is_digit(input[n])) return false;
  end = n;
  value = digits;
  return true;
}

// "42;x" gives 42 with ";x" left over. "42" alone gives 42 when not streaming and asks for more
// input when streaming.
ScanResult<std::uint64_t> scan_unsigned(std::string_view input, bool streaming) {
  std::size_t end = 0;
  if (std::uint64_t value = 0; short_unsigned(input, streaming, end, value))
    return Scanned<std::uint64_t>{input.substr(end), value};
  const std::size_t n = run_length(input, is_digit);
  // This has to come before the conversion, or the first half of a split number would be taken as
  // its value. Empty input lands here too, as 0 equals its size.
  if (streaming && n == input.size()) return need_more(input, ScanExpected::Unsigned);
  std::uint64_t value = 0;
  if (!convert_whole(input.substr(0, n), value)) return fail_at(input, ScanExpected::Unsigned);
  return Scanned<std::uint64_t>{input.substr(n), value};
}

// Same order as scan_unsigned: short form, end-of-input test, conversion. Errors point at the
// start of the number and not at the character that broke it.
ScanResult<std::int64_t> scan_signed(std::string_view input, bool streaming) {
  const char* const last = input.data() + input.size();
  if (std::int64_t value = 0; const char* after = scan_detail::short_signed(input.data(), last, streaming, value))
    return Scanned<std::int64_t>{std::string_view(after, static_cast<std::size_t>(last - after)), value};
  const std::size_t n = run_length(input, is_signed_char);
  if (streaming && n == input.size()) return need_more(input, ScanExpected::Signed);
  std::string_view run = input.substr(0, n);
  // from_chars takes '-' but not '+'; a second sign anywhere fails the conversion.
  if (!run.empty() && run.front() == '+') {
    // Only run gets shorter; n still counts the sign, so the remainder returned below starts after
    // the whole run.
    run.remove_prefix(1);
    // Without this test "+-5" would lose its '+' and convert as -5.
    if (!run.empty() && run.front() == '-') return fail_at(input, ScanExpected::Signed);
  }
  std::int64_t value = 0;
  if (!convert_whole(run, value)) return fail_at(input, ScanExpected::Signed);
  return Scanned<std::int64_t>{input.substr(n), value};
}

// Whether the run is sign? (digits ['.' digits] | '.' digits) [(e|E) sign? digits];
// on success `magnitude` is the decimal exponent of the leading non-zero
// digit (meaningless when all digits are zero).
bool float_shape(std::string_view run, long long& magnitude) {
  std::size_t i = 0;
  // Moves the shared index i past a run of digits and returns how many there were, possibly 0.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < run.size() && is_digit(run[i])) ++i;
    return i - from;
  };
  if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
  const std::size_t integer_from = i;
  const std::size_t integer_digits = digits();
  std::size_t fraction_from = i;
  std::size_t fraction_digits = 0;
  if (i < run.size() && run[i] == '.') {
    ++i;
    fraction_from = i;
    fraction_digits = digits();
  }
  // One side of the point may be empty but not both: "5." and ".5" pass, "." and a lone sign do
  // not.
  if (integer_digits + fraction_digits == 0) return false;
  // The loop below stops adding digits once this reaches 100000, so it ends at 999999 at most and
  // cannot overflow, however long the exponent is.
  long long exponent = 0;
  if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) negative = run[i++] == '-';
    const std::size_t exponent_from = i;
    // An exponent letter without digits, as in "1e" or "1e+", makes the whole run invalid; the
    // part before the letter is not taken alone.
    if (digits() == 0) return false;
    // Past a few thousand the value is out of every range anyway.
    for (std::size_t k = exponent_from; k < i && exponent < 100000; ++k) exponent = exponent * 10 + (run[k] - '0');
    if (negative) exponent = -exponent;
  }
  // Leftover characters refuse the run: "1.2.3" stops at the second point.
  if (i != run.size()) return false;
  std::size_t first = 0;
  while (first < integer_digits && run[integer_from + first] == '0') ++first;
  if (first < integer_digits) {
    // For "0250e1" there are 4 integer digits and 1 leading zero, so this is 1 + 3 - 1 = 3,
    // matching 2.5e3.
    magnitude = exponent + static_cast<long long>(integer_digits - first) - 1;
  } else {
    std::size_t zeros = 0;
    while (zeros < fraction_digits && run[fraction_from + zeros] == '0') ++zeros;
    // For ".004e-2" there are 2 zeros after the point, so this is -2 - 2 - 1 = -5, matching 4e-5.
    magnitude = exponent - static_cast<long long>(zeros) - 1;
  }
  return true;
}

// Tries the short form, then from_chars on the whole run, and only then the slower shape check,
// which is needed for a leading '+', for values out of range and for malformed runs.
template <class T>
ScanResult<T> scan_float(std::string_view input, bool streaming) {
  const char* const last = input.data() + input.size();
  if (T quick{}; const char* after = scan_detail::short_decimal(input.data(), last, streaming, quick))
    return Scanned<T>{std::string_view(after, static_cast<std::size_t>(last - after)), quick};
  const std::size_t n = run_length(input, is_float_char);
  if (streaming && n == input.size()) return need_more(input, ScanExpected::Float);
  std::string_view run = input.substr(0, n);
  T value{};
  // The run holds no letters but 'e' and 'E', so when from_chars takes all of
  // it, it has the shape checked below; only the rare rest needs the check.
  if (!run.empty() && run.front() != '+') {
    const char* end = run.data() + run.size();
    const auto [ptr, ec] = std::from_chars(run.data(), end, value);
    if (ec == std::errc{} && ptr == end) return Scanned<T>{input.substr(n), value};
  }
  long long magnitude = 0;
  // An empty run and a double sign such as "+-1" are refused here. The front() calls below rely on
  // the first, and dropping the '+' relies on the second.
  if (!float_shape(run, magnitude)) return fail_at(input, ScanExpected::Float);
  // from_chars takes '-' but not '+'.
  const bool negative = run.front() == '-';
  if (run.front() == '+') run.remove_prefix(1);
  const char* end = run.data() + run.size();
  const auto [ptr, ec] = std::from_chars(run.data(), end, value);
  // from_chars reports too large and too small with the same code, so the magnitude tells them
  // apart: "1e-400" has -400 and becomes zero, while "1e400" has 400 and fails.
  if (ec == std::errc::result_out_of_range && magnitude < 0) {
    // The sign survives the rounding to zero, so "-1e-400" gives -0.0.
    value = negative ? -T(0) : T(0);
  } else if (ec != std::errc{} || ptr != end) {
    return fail_at(input, ScanExpected::Float);
  }
  return Scanned<T>{input.substr(n), value};
}

helper::Report nom_error() { return helper::Report::msg("Nom Error parsing T"); }

}  // namespace

std::string_view skip_whitespace(std::string_view input) {
  input.remove_prefix(run_length(input, is_scanner_whitespace));
  return input;
}

// The pairs below differ only in the streaming flag: for "12" this one asks for more input, while
// parse_unsigned_decimal returns 12.
ScanResult<std::uint64_t> parse_unsigned_u64(std::string_view input) { return scan_unsigned(input, true); }
ScanResult<std::uint64_t> parse_unsigned_decimal(std::string_view input) { return scan_unsigned(input, false); }
ScanResult<std::int64_t> parse_signed_i64(std::string_view input) { return scan_signed(input, true); }
ScanResult<std::int64_t> parse_signed_decimal(std::string_view input) { return scan_signed(input, false); }

ScanResult<double> parse_float_f64(std::string_view input) { return scan_float<double>(input, true); }
ScanResult<double> parse_float_decimal(std::string_view input) { return scan_float<double>(input, false); }
// The target type sets the range: "1e39" followed by a blank is too large for a float but fits the
// double scanners.
ScanResult<float> parse_float_f32(std::string_view input) { return scan_float<float>(input, true); }
ScanResult<float> parse_float32_decimal(std::string_view input) { return scan_float<float>(input, false); }

// The number scanners' general paths in one piece; the short forms were
// tried inline already.
const char* scan_detail::general_signed_at(const char* p, const char* end, bool streaming, std::int64_t& value) {
  auto r = scan_signed(std::string_view(p, static_cast<std::size_t>(end - p)), streaming);
  // Wrong and incomplete input both come back as null, so the caller cannot tell them apart here;
  // value is left as it was.
  if (!r) return nullptr;
  value = r->value;
  return r->rest.data();
}

// Keeps the same contract as general_signed_at. The pointer returned is the first character after
// the number, which is end itself when a non-streaming number fills the input.
const char* scan_detail::general_float_at(const char* p, const char* end, bool streaming, double& value) {
  auto r = scan_float<double>(std::string_view(p, static_cast<std::size_t>(end - p)), streaming);
  if (!r) return nullptr;
  value = r->value;
  return r->rest.data();
}

std::string_view scan_expected_text(ScanExpected expected) {
  switch (expected) {
    case ScanExpected::Unsigned: return "an unsigned integer";
    case ScanExpected::Signed: return "an integer";
    case ScanExpected::Float: return "a number";
    case ScanExpected::Identifier: return "a name";
    case ScanExpected::IdentifierEnd: return "';' or a line end";
    case ScanExpected::Comma: return "','";
    case ScanExpected::ReferenceSign: return "'#'";
    case ScanExpected::StepParameter: return "a parameter";
  }
  // Reached only by a value outside the enumerators above. Leaving out a default label lets the
  // compiler warn when a new enumerator has no text.
  return "something else";
}

// Takes one name and the single terminator after it: "abc;x" gives "abc" and leaves "x". A name
// that runs to the end of the input fails, since no terminator follows.
ScanResult<std::string_view> identifier_token(std::string_view input) {
  const std::string_view start = skip_whitespace(input);
  const std::size_t n = run_length(start, is_identifier_char);
  if (n == 0) return fail_at(start, ScanExpected::Identifier);
  const std::string_view value = start.substr(0, n);
  std::string_view after = start.substr(n);
  if (!after.empty() && (after.front() == ';' || after.front() == '\n')) {
    return Scanned<std::string_view>{after.substr(1), value};
  }
  // A carriage return counts only together with the line feed after it; alone it is an error.
  if (after.size() >= 2 && after[0] == '\r' && after[1] == '\n') {
    return Scanned<std::string_view>{after.substr(2), value};
  }
  return fail_at(after, ScanExpected::IdentifierEnd);
}

// On success the vector holds exactly one run. Unlike identifier_token, this skips no leading
// whitespace and asks for no terminator.
ScanResult<std::vector<std::string_view>> identifier_runs(std::string_view input) {
  const std::size_t n = run_length(input, is_identifier_char);
  if (n == 0) return fail_at(input, ScanExpected::Identifier);
  return Scanned<std::vector<std::string_view>>{input.substr(n), {input.substr(0, n)}};
}

// The comma is left out, so a run of these characters ends where the next parameter begins. The
// space is included, so a run may carry blanks at either end.
bool is_step_parameter_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == ' ') return true;
  switch (c) {
    case '-': case '+': case '(': case ')': case ':': case '\\': case '/': case '\'': case '_':
    case '.': case '#': case '%': case '^': case '*': case '&': case '$': case '[': case ']':
      return true;
    default:
      return false;
  }
}

helper::Result<StepEntity> strip_entity_parentheses(std::int64_t number, std::string_view name,
                                                    std::string_view parameters) {
  // Must come first: front() and back() need a character, and size() - 2 would wrap around for a
  // shorter view. "()" passes and gives empty parameters.
  if (parameters.size() < 2) {
    return std::unexpected(helper::Report::msg("We have an empty IfcEntity, which should not happen."));
  }
  if (parameters.front() != '(' || parameters.back() != ')') {
    return std::unexpected(helper::Report::msg("Content byte line is wrongly pre-parsed."));
  }
  // Only the outer pair goes: "(1,(2,3))" becomes "1,(2,3)".
  return StepEntity{name, parameters.substr(1, parameters.size() - 2), number};
}

// Reads number, name and parameters in that order: "#12=WALL('a;b',#3);" gives 12, "WALL" and
// "'a;b',#3". Text after the closing ';' is ignored.
helper::Result<StepEntity> parse_step_entity_line(std::string_view line) {
  std::string_view rest = skip_whitespace(line);
  if (rest.empty() || rest.front() != '#') return std::unexpected(nom_error());
  auto number = parse_signed_decimal(rest.substr(1));
  if (!number) return std::unexpected(nom_error());
  rest = skip_whitespace(number->rest);
  if (rest.empty() || rest.front() != '=') return std::unexpected(nom_error());
  rest = skip_whitespace(rest.substr(1));
  // The name may be empty. A character outside this set, even a blank before the '(', stays at the
  // front of the parameters and makes strip_entity_parentheses refuse the line.
  const std::size_t name_length =
      run_length(rest, [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); });
  const std::string_view name = rest.substr(0, name_length);
  rest.remove_prefix(name_length);
  // A quoted string may hold ';'. The escaped quote '' toggles twice, so a
  // plain toggle per quote keeps track of strings.
  bool in_string = false;
  std::size_t end = 0;
  for (; end < rest.size(); ++end) {
    const char c = rest[end];
    if (c == '\'') in_string = !in_string;
    else if (c == ';' && !in_string) break;
  }
  // No ';' outside a string was found, which also covers a string that is never closed.
  if (end == rest.size()) return std::unexpected(nom_error());
  return strip_entity_parentheses(number->value, name, rest.substr(0, end));
}

// Several commas in a row count as one separator, so ",,#7" gives 7. Whitespace is skipped only
// after the last of them; ", ,#7" fails at the second comma.
ScanResult<std::int64_t> step_reference_after_commas(std::string_view input) {
  const std::size_t commas = run_length(input, [](char c) { return c == ','; });
  if (commas == 0) return fail_at(input, ScanExpected::Comma);
  const std::string_view at = skip_whitespace(input.substr(commas));
  if (at.empty() || at.front() != '#') return fail_at(at, ScanExpected::ReferenceSign);
  return parse_signed_decimal(at.substr(1));
}

ScanResult<std::int64_t> step_reference_item(std::string_view input) {
  const std::string_view at = skip_whitespace(input);
  if (at.empty() || at.front() != '#') return fail_at(at, ScanExpected::ReferenceSign);
  auto number = parse_signed_decimal(at.substr(1));
  if (!number) return number;
  // Takes the separators along, so the next call starts at the next item: "#7,,#8" leaves "#8".
  // Having no comma is fine, as after the last item.
  number->rest.remove_prefix(run_length(number->rest, [](char c) { return c == ','; }));
  return number;
}

// Uses up the whole parameter run whatever it holds, so the rest starts at the character that
// ended the run, such as a comma. Only a run that is exactly "$" gives an empty reference.
ScanResult<std::optional<std::int64_t>> step_optional_reference(std::string_view input) {
  const std::size_t n = run_length(input, is_step_parameter_char);
  if (n == 0) return fail_at(input, ScanExpected::StepParameter);
  const std::string_view run = input.substr(0, n);
  const std::string_view rest = input.substr(n);
  if (run == "$") return Scanned<std::optional<std::int64_t>>{rest, std::nullopt};
  const std::string_view at = skip_whitespace(run);
  if (at.empty() || at.front() != '#') return fail_at(at, ScanExpected::ReferenceSign);
  auto number = parse_signed_decimal(at.substr(1));
  if (!number) return std::unexpected(number.error());
  return Scanned<std::optional<std::int64_t>>{rest, number->value};
}

helper::Result<std::array<float, 3>> parse_hex_colour_xml(std::string text) {
  // Characters, not bytes: a continuation byte of UTF-8 starts no character.
  std::size_t characters = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++characters;
  }
  if (characters != 6) {
    return std::unexpected(helper::Report::msg(
        fmt::format("Expected a hexadecimal specification for colour in XMLParser but found {}", text)));
  }
  std::array<int, 6> digits{};
  // Six characters take at least six bytes, so text[i] stays in range, and a multi-byte character
  // among them fails the digit test. Letters must be lower case: "ff0000" passes, "FF0000" does
  // not.
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = text[i];
    if (is_digit(c)) digits[i] = c - '0';
    else if (c >= 'a' && c <= 'f') digits[i] = c - 'a' + 10;
    else return std::unexpected(helper::Report::msg("Invalid hexadecimal found."));
  }
  std::array<float, 3> rgb{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // "80" gives 128 / 255 + 0 / 255, about 0.502. The two digits are divided apart and then
    // added, so the last bit may differ from dividing their sum once.
    rgb[channel] = static_cast<float>(16 * digits[2 * channel]) / 255.0f +
                   static_cast<float>(digits[2 * channel + 1]) / 255.0f;
  }
  return rgb;
}

}  // namespace oxa::parsers
