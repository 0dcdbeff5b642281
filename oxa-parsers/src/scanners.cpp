#include "oxa/parsers/scanners.hpp"

#include <charconv>

#include <fmt/format.h>

namespace oxa::parsers {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_signed_char(char c) { return is_digit(c) || c == '+' || c == '-'; }

template <class Pred>
std::size_t run_length(std::string_view input, Pred pred) {
  std::size_t n = 0;
  while (n < input.size() && pred(input[n])) ++n;
  return n;
}

std::unexpected<ScanError> fail_at(std::string_view at) { return std::unexpected(ScanError{at, false}); }
std::unexpected<ScanError> need_more(std::string_view at) { return std::unexpected(ScanError{at, true}); }

template <class T>
bool convert_whole(std::string_view digits, T& value) {
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  return ec == std::errc{} && ptr == end;
}

ScanResult<std::uint64_t> scan_unsigned(std::string_view input, bool streaming) {
  const std::size_t n = run_length(input, is_digit);
  if (streaming && n == input.size()) return need_more(input);
  std::uint64_t value = 0;
  if (!convert_whole(input.substr(0, n), value)) return fail_at(input);
  return Scanned<std::uint64_t>{input.substr(n), value};
}

ScanResult<std::int64_t> scan_signed(std::string_view input, bool streaming) {
  const std::size_t n = run_length(input, is_signed_char);
  if (streaming && n == input.size()) return need_more(input);
  std::string_view run = input.substr(0, n);
  // from_chars takes '-' but not '+'; a second sign anywhere fails the conversion.
  if (!run.empty() && run.front() == '+') {
    run.remove_prefix(1);
    if (!run.empty() && run.front() == '-') return fail_at(input);
  }
  std::int64_t value = 0;
  if (!convert_whole(run, value)) return fail_at(input);
  return Scanned<std::int64_t>{input.substr(n), value};
}

helper::Report nom_error() { return helper::Report::msg("Nom Error parsing T"); }

}  // namespace

std::string_view skip_whitespace(std::string_view input) {
  input.remove_prefix(run_length(input, is_scanner_whitespace));
  return input;
}

ScanResult<std::uint64_t> parse_unsigned_u64(std::string_view input) { return scan_unsigned(input, true); }
ScanResult<std::uint64_t> parse_unsigned_decimal(std::string_view input) { return scan_unsigned(input, false); }
ScanResult<std::int64_t> parse_signed_i64(std::string_view input) { return scan_signed(input, true); }
ScanResult<std::int64_t> parse_signed_decimal(std::string_view input) { return scan_signed(input, false); }

ScanResult<std::string_view> identifier_token(std::string_view input) {
  const std::string_view start = skip_whitespace(input);
  const std::size_t n = run_length(start, is_identifier_char);
  if (n == 0) return fail_at(start);
  const std::string_view value = start.substr(0, n);
  std::string_view after = start.substr(n);
  if (!after.empty() && (after.front() == ';' || after.front() == '\n')) {
    return Scanned<std::string_view>{after.substr(1), value};
  }
  if (after.size() >= 2 && after[0] == '\r' && after[1] == '\n') {
    return Scanned<std::string_view>{after.substr(2), value};
  }
  return fail_at(after);
}

ScanResult<std::vector<std::string_view>> identifier_runs(std::string_view input) {
  const std::size_t n = run_length(input, is_identifier_char);
  if (n == 0) return fail_at(input);
  return Scanned<std::vector<std::string_view>>{input.substr(n), {input.substr(0, n)}};
}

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
  if (parameters.size() < 2) {
    return std::unexpected(helper::Report::msg("We have an empty IfcEntity, which should not happen."));
  }
  if (parameters.front() != '(' || parameters.back() != ')') {
    return std::unexpected(helper::Report::msg("Content byte line is wrongly pre-parsed."));
  }
  return StepEntity{name, parameters.substr(1, parameters.size() - 2), number};
}

helper::Result<StepEntity> parse_step_entity_line(std::string_view line) {
  std::string_view rest = skip_whitespace(line);
  if (rest.empty() || rest.front() != '#') return std::unexpected(nom_error());
  auto number = parse_signed_decimal(rest.substr(1));
  if (!number) return std::unexpected(nom_error());
  rest = skip_whitespace(number->rest);
  if (rest.empty() || rest.front() != '=') return std::unexpected(nom_error());
  rest = skip_whitespace(rest.substr(1));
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
  if (end == rest.size()) return std::unexpected(nom_error());
  return strip_entity_parentheses(number->value, name, rest.substr(0, end));
}

ScanResult<std::int64_t> step_reference_after_commas(std::string_view input) {
  const std::size_t commas = run_length(input, [](char c) { return c == ','; });
  if (commas == 0) return fail_at(input);
  const std::string_view at = skip_whitespace(input.substr(commas));
  if (at.empty() || at.front() != '#') return fail_at(at);
  return parse_signed_decimal(at.substr(1));
}

ScanResult<std::int64_t> step_reference_item(std::string_view input) {
  const std::string_view at = skip_whitespace(input);
  if (at.empty() || at.front() != '#') return fail_at(at);
  auto number = parse_signed_decimal(at.substr(1));
  if (!number) return number;
  number->rest.remove_prefix(run_length(number->rest, [](char c) { return c == ','; }));
  return number;
}

ScanResult<std::optional<std::int64_t>> step_optional_reference(std::string_view input) {
  const std::size_t n = run_length(input, is_step_parameter_char);
  if (n == 0) return fail_at(input);
  const std::string_view run = input.substr(0, n);
  const std::string_view rest = input.substr(n);
  if (run == "$") return Scanned<std::optional<std::int64_t>>{rest, std::nullopt};
  const std::string_view at = skip_whitespace(run);
  if (at.empty() || at.front() != '#') return fail_at(at);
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
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = text[i];
    if (is_digit(c)) digits[i] = c - '0';
    else if (c >= 'a' && c <= 'f') digits[i] = c - 'a' + 10;
    else return std::unexpected(helper::Report::msg("Invalid hexadecimal found."));
  }
  std::array<float, 3> rgb{};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    rgb[channel] = static_cast<float>(16 * digits[2 * channel]) / 255.0f +
                   static_cast<float>(digits[2 * channel + 1]) / 255.0f;
  }
  return rgb;
}

}  // namespace oxa::parsers
