#pragma once
// Small scanners shared by the text readers. A scanner takes the unread rest
// of the input and either succeeds with the rest after what it consumed and a
// value, or fails at a position (the caller may try something else there),
// or, in the streaming forms, reports that the input ended before it could
// decide. Results borrow from the input; nothing here keeps state.
#include <array>
#include <cstdint>
#include <expected>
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
const char* scan_signed_at(const char* p, const char* end, bool streaming, std::int64_t& value);
const char* scan_float_at(const char* p, const char* end, bool streaming, double& value);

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

}  // namespace oxa::parsers
