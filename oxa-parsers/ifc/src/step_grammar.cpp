/*
 * Reads the argument text of STEP entities: numbers, quoted strings, '#' references, bracketed
 * lists and '.T.' or '.F.' flags. Two free functions do the scanning of strings and reals, and
 * ArgCursor wraps them and walks along one view, cutting what it has read from the front of rest_.
 * The first failure is kept in failure_ and later reads then do nothing and return empty or zero
 * values, so a caller can chain reads and check once at the end. List readers use the class of a
 * failure to tell the end of a list, which they step back from, from broken input, which they pass
 * on.
 */
#include "oxa/parsers/ifc/step_grammar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::ifc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_comma(char c) { return c == ','; }
bool is_dot(char c) { return c == '.'; }

// Takes both letter cases and returns -1 for any other character, which decode_step_string turns
// into a Conversion error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// windows-1252 for 0x80..0x9F; the five unassigned bytes keep their value.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The range check keeps the table index within 0 to 31. Bytes outside that range have the same
// number as their code point, so 0xE4 stays 0xE4 while 0x80 becomes 0x20AC.
char32_t windows_1252(unsigned byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kCp1252High[byte - 0x80];
  return byte;
}

// Writes one to four bytes depending on the size of c. For 0xE4 the two-byte branch gives 0xC0 | 3
// = 0xC3 and 0x80 | 0x24 = 0xA4. Surrogates and values above 0x10FFFF are not checked here, so the
// caller has to refuse them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view kind_name(StepErrorKind kind) {
  switch (kind) {
    case StepErrorKind::ExpectedCharacter: return "expected character";
    case StepErrorKind::ExpectedRun: return "expected run";
    case StepErrorKind::Conversion: return "conversion";
    case StepErrorKind::Real: return "real number";
    case StepErrorKind::RepeatCount: return "repeat count";
    case StepErrorKind::NoProgress: return "no progress";
  }
  return "unknown";
}

// Builds a failure of class Error, the one class after which the list readers may step back and
// end the list normally.
std::optional<StepFailure> error(std::string_view at, StepErrorKind kind) {
  return StepFailure{StepFailureClass::Error, at, kind};
}

bool starts_case_insensitive(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && helper::equals_ignoring_case(text.substr(0, word.size()), word);
}

}  // namespace

std::string describe(const StepFailure& failure) {
  std::string out;
  switch (failure.failure_class) {
    case StepFailureClass::Error: out = "Parsing Error: "; break;
    case StepFailureClass::Failure: out = "Parsing Failure: "; break;
    // Returns at once, so this message carries neither the position nor the kind.
    case StepFailureClass::Incomplete: return "Parsing requires more data";
  }
  // The position is a view that runs on to the end of the scanned text, so the quote is cut at 200
  // bytes. A shorter rest is quoted whole.
  out.append(failure.at.substr(0, 200));
  out.append(" (");
  out.append(kind_name(failure.kind));
  out.push_back(')');
  return out;
}

bool is_step_token_char(char c) { return is_step_parameter_char(c); }

std::optional<StepFailure> decode_step_string(std::string_view input, DecodedString& out) {
  out.text.clear();
  if (input.empty() || input.front() != '\'') return error(input, StepErrorKind::ExpectedCharacter);
  if (input.size() < 2) return StepFailure{StepFailureClass::Incomplete, input, StepErrorKind::ExpectedCharacter};
  // A doubled apostrophe inside the string stands for one apostrophe.
  std::size_t close = 1;
  bool doubled = false;
  // Each round jumps over a doubled pair. In 'a''b' the search stops at 2, sees another apostrophe
  // at 3, goes on from 4 and closes at 5, so the content is the four characters a''b.
  for (;; close += 2) {
    close = input.find('\'', close);
    if (close == std::string_view::npos) {
      return StepFailure{StepFailureClass::Incomplete, input, StepErrorKind::ExpectedCharacter};
    }
    // An apostrophe at the very end of the input counts as the closing one; the code does not wait
    // to see whether a second would follow.
    if (close + 1 >= input.size() || input[close + 1] != '\'') break;
    doubled = true;
  }
  // Declared outside the branch because content may point into it until the function returns.
  std::string undoubled;
  std::string_view content = input.substr(1, close - 1);
  if (doubled) {
    undoubled.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      undoubled.push_back(content[i]);
      // Inside the content apostrophes come in pairs, since a single one would have closed the
      // string, so skipping the next character drops exactly the second of the pair.
      if (content[i] == '\'') ++i;
    }
    content = undoubled;
  }
  // Counted in the original input, because undoubling makes content shorter than the text it came
  // from.
  out.rest = input.substr(close + 1);

  // Shift applies to one byte and Hex8 to one pair of digits, after which both fall back to Plain.
  // Hex16 and Hex32 go on reading groups of 4 or 8 digits until the end mark.
  enum class State { Plain, Shift, Hex8, Hex16, Hex32 } state = State::Plain;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  std::size_t capacity = 0;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::string_view at = content.substr(i);
    // Directives are looked for before the state is considered, so one that starts inside a hex
    // group replaces it and drops the digits gathered so far.
    if (at.starts_with("\\S\\")) {
      state = State::Shift;
      i += 3;
      continue;
    }
    if (at.starts_with("\\X\\")) {
      state = State::Hex8, capacity = 2, digits = 0, value = 0;
      i += 3;
      continue;
    }
    if (at.starts_with("\\X4\\")) {
      state = State::Hex32, capacity = 8, digits = 0, value = 0;
      i += 4;
      continue;
    }
    if (at.starts_with("\\X2\\")) {
      state = State::Hex16, capacity = 4, digits = 0, value = 0;
      i += 4;
      continue;
    }
    const auto byte = static_cast<unsigned char>(content[i]);
    switch (state) {
      // A raw byte is taken as the code point of the same number, so a byte 0xE4 comes out as the
      // two bytes C3 A4.
      case State::Plain: append_utf8(out.text, byte); break;
      case State::Shift:
        // The shift adds 128: 'd' is 100, which gives 228 or 0xE4. The cap at 255 keeps bytes that
        // are already above 127 within one byte.
        append_utf8(out.text, windows_1252(std::min(byte + 128u, 255u)));
        state = State::Plain;
        break;
      case State::Hex8:
      case State::Hex16:
      case State::Hex32: {
        const int h = hex_value(static_cast<char>(byte));
        if (h < 0) return error(input.substr(1 + i), StepErrorKind::Conversion);
        // Eight digits of four bits fill the 32-bit value exactly, so the largest group cannot
        // overflow it.
        value = (value << 4) | static_cast<std::uint32_t>(h);
        if (++digits < capacity) break;
        // A pair needs no end mark and goes through the windows-1252 table, unlike the longer
        // groups, which hold code points.
        if (state == State::Hex8) {
          append_utf8(out.text, windows_1252(value));
          state = State::Plain;
          break;
        }
        // Surrogate halves are refused one by one, so a surrogate pair written as two 4-digit
        // groups is an error and is not joined into one character.
        if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
          return error(input.substr(1 + i), StepErrorKind::Conversion);
        }
        append_utf8(out.text, value);
        digits = 0, value = 0;
        // A group may hold several characters; "\X0\" ends it.
        if (content.substr(i + 1).starts_with("\\X0\\")) {
          // i stands on the last digit; adding 4 moves it to the last character of the end mark,
          // and the common ++i below steps past it.
          i += 4;
          state = State::Plain;
        }
        break;
      }
    }
    ++i;
  }
  return std::nullopt;
}

// Finds the extent of the number by hand and leaves the conversion to from_chars. Digits may be
// missing on one side of the point, so "5", "5." and ".5" all read. rest is set only on success.
std::optional<StepFailure> scan_step_real(std::string_view input, double& value, std::string_view& rest) {
  const std::size_t sign = !input.empty() && (input.front() == '+' || input.front() == '-') ? 1 : 0;
  // "infinity" has to be tried before "inf", or the shorter word would match and leave "inity"
  // unread.
  for (std::string_view word : {std::string_view{"nan"}, std::string_view{"infinity"}, std::string_view{"inf"}}) {
    if (starts_case_insensitive(input.substr(sign), word)) {
      value = word == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
      if (sign == 1 && input.front() == '-') value = -value;
      rest = input.substr(sign + word.size());
      return std::nullopt;
    }
  }
  std::size_t i = 0;
  if (i < input.size() && (input[i] == '+' || input[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < input.size() && is_digit(input[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < input.size() && input[i] == '.') {
    ++i;
    while (i < input.size() && is_digit(input[i])) ++i, ++frac_digits;
  }
  // An Error here is what lets coordinate() notice the ')' after two numbers.
  if (int_digits + frac_digits == 0) return error(input, StepErrorKind::Real);
  if (i < input.size() && (input[i] == 'e' || input[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < input.size() && (input[j] == '+' || input[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < input.size() && is_digit(input[j])) ++j, ++exp_digits;
    // An exponent without digits is a Failure, not an Error, so a list reader passes it on and
    // does not take it for the end of its list.
    if (exp_digits == 0) return StepFailure{StepFailureClass::Failure, input.substr(i), StepErrorKind::Real};
    i = j;
  }
  std::string_view number = input.substr(0, i);
  // from_chars accepts a leading minus but no leading plus.
  if (number.front() == '+') number.remove_prefix(1);
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range && end == number.data() + number.size()) {
    // Too large a number reads as an infinity, which the geometry refuses
    // with its place in the file; too small a one as its nearest double.
    const std::string copy(number);
    // from_chars leaves value unchanged when the result is out of range, so strtod supplies it. It
    // needs a terminated string, hence the copy.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{} || end != number.data() + number.size()) {
    return error(input, StepErrorKind::Real);
  }
  rest = input.substr(i);
  return std::nullopt;
}

// Keeps the first failure, since it marks where reading went wrong; later ones would be its
// consequences.
void ArgCursor::fail(StepFailureClass c, std::string_view at, StepErrorKind kind) {
  if (!failure_) failure_ = StepFailure{c, at, kind};
}
void ArgCursor::fail(const StepFailure& f) {
  if (!failure_) failure_ = f;
}

// Takes the longest prefix whose characters satisfy member. The result is a view into the input,
// not a copy.
std::string_view ArgCursor::run(bool (*member)(char), bool required) {
  if (failure_) return {};
  std::size_t n = 0;
  while (n < rest_.size() && member(rest_[n])) ++n;
  if (n == 0 && required) {
    fail(StepFailureClass::Error, rest_, StepErrorKind::ExpectedRun);
    return {};
  }
  const std::string_view taken = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return taken;
}

// Takes a whole run, so several commas in a row count as one separator.
void ArgCursor::commas() { run(is_comma, true); }
void ArgCursor::optional_commas() { run(is_comma, false); }

void ArgCursor::expect(char c) {
  if (failure_) return;
  if (rest_.empty() || rest_.front() != c) return fail(StepFailureClass::Error, rest_, StepErrorKind::ExpectedCharacter);
  rest_.remove_prefix(1);
}

// Skips blanks before '#', but none after the digits, so in "#5 ,#6" the comma after the blank is
// not found. Returns 0 on failure, so the failure has to be checked before the id is used.
std::int64_t ArgCursor::reference() {
  if (failure_) return 0;
  std::size_t n = 0;
  while (n < rest_.size() && is_step_blank(rest_[n])) ++n;
  rest_.remove_prefix(n);
  expect('#');
  if (failure_) return 0;
  auto number = parse_signed_decimal(rest_);
  if (!number) {
    fail(StepFailureClass::Error, rest_, StepErrorKind::Conversion);
    return 0;
  }
  rest_ = number->rest;
  return number->value;
}

std::int64_t ArgCursor::next_reference() {
  commas();
  return reference();
}

// Cuts out the whole token before comparing it with "$". A token such as "$$" is therefore not
// unset, but goes to the inner cursor, which fails on the missing '#'.
std::optional<std::int64_t> ArgCursor::optional_reference() {
  const std::string_view t = token();
  if (failure_ || t == "$") return std::nullopt;
  ArgCursor inner(t);
  const std::int64_t id = inner.reference();
  if (inner.failure_) {
    fail(*inner.failure_);
    return std::nullopt;
  }
  return id;
}

// Looks at one character instead of a whole token, so after '$' the cursor stands directly behind
// it.
std::optional<std::int64_t> ArgCursor::next_reference_or_unset() {
  commas();
  if (failure_) return std::nullopt;
  if (rest_.starts_with('$')) {
    rest_.remove_prefix(1);
    return std::nullopt;
  }
  return reference();
}

// Needs at least one reference, so "()" fails. For "(#20)" the second round fails at ')', the
// cursor goes back to that point, and expect(')') succeeds. Commas between elements are optional.
std::vector<std::int64_t> ArgCursor::reference_list() {
  std::vector<std::int64_t> ids;
  expect('(');
  if (failure_) return ids;
  for (;;) {
    const std::string_view before = rest_;
    const std::int64_t id = reference();
    if (failure_) {
      if (ids.empty() || failure_->failure_class != StepFailureClass::Error) return {};
      restore(before);
      break;
    }
    ids.push_back(id);
    optional_commas();
  }
  expect(')');
  if (failure_) ids.clear();
  return ids;
}

std::vector<std::int64_t> ArgCursor::next_reference_list() {
  commas();
  return reference_list();
}

double ArgCursor::real() {
  if (failure_) return 0.0;
  double value = 0.0;
  std::string_view after;
  if (auto f = scan_step_real(rest_, value, after)) {
    fail(*f);
    return 0.0;
  }
  rest_ = after;
  return value;
}

double ArgCursor::next_real() {
  commas();
  return real();
}

// Reads two or three numbers; a missing third stays 0, so "(1.,2.)" gives 1, 2, 0. A fourth number
// makes expect(')') fail.
geometry::Point ArgCursor::coordinate() {
  std::array<double, 3> xyz{};
  expect('(');
  std::size_t count = 0;
  while (!failure_ && count < 3) {
    const std::string_view before = rest_;
    const double v = real();
    if (failure_) {
      if (count < 2 || failure_->failure_class != StepFailureClass::Error) return {};
      restore(before);
      break;
    }
    xyz[count++] = v;
    optional_commas();
  }
  expect(')');
  return {xyz[0], xyz[1], xyz[2]};
}

// Reads coordinates in a row without the brackets around the whole list. An Error after the first
// one ends the list and leaves the unread text in the cursor for the caller to judge.
std::vector<geometry::Point> ArgCursor::coordinate_lists() {
  std::vector<geometry::Point> points;
  for (;;) {
    if (failure_) return {};
    const std::string_view before = rest_;
    const geometry::Point p = coordinate();
    if (failure_) {
      if (points.empty() || failure_->failure_class != StepFailureClass::Error) return {};
      restore(before);
      return points;
    }
    points.push_back(p);
    optional_commas();
  }
}

// Works like coordinate_lists, but a group must hold exactly three numbers with commas between
// them. Indices are returned as written, with no shift of their base.
std::vector<std::array<std::uint64_t, 3>> ArgCursor::index_triples() {
  std::vector<std::array<std::uint64_t, 3>> triples;
  for (;;) {
    if (failure_) return {};
    const std::string_view before = rest_;
    std::array<std::uint64_t, 3> t{};
    expect('(');
    for (std::size_t k = 0; k < 3 && !failure_; ++k) {
      if (k > 0) commas();
      if (failure_) break;
      auto n = parse_unsigned_decimal(rest_);
      if (!n) {
        fail(StepFailureClass::Error, rest_, StepErrorKind::Conversion);
        break;
      }
      t[k] = n->value;
      rest_ = n->rest;
    }
    expect(')');
    if (failure_) {
      if (triples.empty() || failure_->failure_class != StepFailureClass::Error) return {};
      restore(before);
      return triples;
    }
    optional_commas();
    triples.push_back(t);
  }
}

std::string ArgCursor::string() {
  if (failure_) return {};
  DecodedString decoded;
  if (auto f = decode_step_string(rest_, decoded)) {
    fail(*f);
    return {};
  }
  rest_ = decoded.rest;
  // The move is needed because a member of a local object is not moved implicitly on return.
  return std::move(decoded.text);
}

// An unset "$" and an empty string both come out as empty text, so callers cannot tell them apart.
std::string ArgCursor::text_or_empty() {
  const std::string_view t = token();
  if (failure_ || t == "$") return {};
  ArgCursor inner(t);
  std::string text = inner.string();
  if (inner.failure_) fail(*inner.failure_);
  return text;
}

// Accepts runs of dots on both sides of the letter. If the closing dot is missing, the letter
// still decides the result, so it counts only without a failure.
bool ArgCursor::boolean() {
  run(is_dot, true);
  if (failure_) return false;
  if (rest_.empty()) {
    fail(StepFailureClass::Incomplete, rest_, StepErrorKind::Conversion);
    return false;
  }
  const char letter = rest_.front();
  if (letter != 'T' && letter != 'F') {
    fail(StepFailureClass::Error, rest_, StepErrorKind::Conversion);
    return false;
  }
  rest_.remove_prefix(1);
  run(is_dot, true);
  return letter == 'T';
}

bool ArgCursor::next_boolean() {
  commas();
  return boolean();
}

std::string_view ArgCursor::token() { return run(is_step_token_char, true); }

std::string_view ArgCursor::next_token() {
  commas();
  return token();
}

void ArgCursor::skip_tokens(int n) {
  for (int i = 0; i < n; ++i) next_token();
}

// Expects the comma after each token, where skip_tokens expects it before. On "$,$,#3" skipping
// two leaves "#3", ready for reference() and not for next_reference().
void ArgCursor::skip_leading_tokens(int n) {
  for (int i = 0; i < n; ++i) {
    token();
    commas();
  }
}

}  // namespace oxa::parsers::ifc
