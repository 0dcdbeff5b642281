#pragma once
// The argument grammar of IFC entity lines: a cursor over the text between an
// entity's outer parentheses that reads references, lists, numbers, strings,
// booleans and passed-over tokens one after another. The first mismatch
// stops the cursor; every later read is a no-op and the mismatch is kept.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/records.hpp"

namespace oxa::parsers::ifc {

enum class StepFailureClass : std::uint8_t {
  Error,       // the text does not match here
  Failure,     // a construct started and then broke
  Incomplete,  // the text ended inside a construct
};

enum class StepErrorKind : std::uint8_t {
  ExpectedCharacter,
  ExpectedRun,
  Conversion,
  Real,
  RepeatCount,
  NoProgress,
};

struct StepFailure {
  StepFailureClass failure_class{StepFailureClass::Error};
  std::string_view at;
  StepErrorKind kind{StepErrorKind::ExpectedCharacter};
  friend bool operator==(const StepFailure&, const StepFailure&) = default;
};

// "Parsing Error: <rest> (<kind>)" and the like.
std::string describe(const StepFailure& failure);

// Blank: space, tab, line feed, carriage return.
constexpr bool is_step_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A-Z, a-z, 0-9 and - + ( ) : \ / ' _ . # % ^ * & $ [ ] and blank.
bool is_step_token_char(char c);

// A STEP string starting at its apostrophe, decoded to UTF-8: the \S\, \X\,
// \X2\ and \X4\ directives are understood; a raw byte is ISO 8859-1.
// `rest` is left after the closing apostrophe.
struct DecodedString {
  std::string text;
  std::string_view rest;
};
std::optional<StepFailure> decode_step_string(std::string_view input, DecodedString& out);

// A real number: sign, digits, fraction, exponent; or nan, inf, infinity.
std::optional<StepFailure> scan_step_real(std::string_view input, double& value, std::string_view& rest);

class ArgCursor {
 public:
  explicit ArgCursor(std::string_view text) : rest_(text) {}

  bool ok() const { return !failure_; }
  const std::optional<StepFailure>& failure() const { return failure_; }
  std::string_view rest() const { return rest_; }

  std::int64_t reference();                       // blanks, '#', signed decimal
  std::int64_t next_reference();                  // commas, then reference()
  std::optional<std::int64_t> optional_reference();  // a token: "$" or "#n..."
  std::optional<std::int64_t> next_reference_or_unset();  // commas, then "$" or reference()
  std::vector<std::int64_t> reference_list();     // "(" items ")"
  std::vector<std::int64_t> next_reference_list();
  double real();
  double next_real();  // commas, then real()
  geometry::Point coordinate();  // "(" 2 or 3 reals ")"
  std::vector<geometry::Point> coordinate_lists();
  std::vector<std::array<std::uint64_t, 3>> index_triples();
  std::string string();
  std::string text_or_empty();  // "$" gives ""; else a string, the token's rest passed over
  bool boolean();               // .T. / .F.
  bool next_boolean();
  std::string_view token();
  std::string_view next_token();
  void commas();           // one or more
  void optional_commas();  // zero or more
  void skip_tokens(int n);
  void skip_leading_tokens(int n);
  void expect(char c);
  std::string_view run(bool (*member)(char), bool required);
  void fail(StepFailureClass c, std::string_view at, StepErrorKind kind);
  void fail(const StepFailure& f);
  // Undo a failure (for reads that are tried and may not match).
  void restore(std::string_view rest) {
    failure_.reset();
    rest_ = rest;
  }

 private:
  std::string_view rest_;
  std::optional<StepFailure> failure_;
};

}  // namespace oxa::parsers::ifc
