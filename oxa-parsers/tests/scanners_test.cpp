/*
 * Checks the scanners for numbers, identifiers, STEP entity lines and references, and hex colours
 * against tables and against std::from_chars. A scan yields a value and the rest of the input, or
 * an error with the place, what was expected and whether the input ended too early. The number
 * scanners come in two forms: those named after a type, such as f64, report a number that touches
 * the end of the input as incomplete, while the decimal ones accept it as finished. Small tables
 * run through check, and large number lists are compared with from_chars.
 */
#include "oxa/parsers/scanners.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxa::parsers {
namespace {

// One table row. An empty value means the scan must fail. rest is compared for successes and
// incomplete for failures, so whichever does not apply can hold a filler.
template <class T>
struct NumberCase {
  std::string_view input;
  std::optional<T> value;  // nothing: a failure
  std::string_view rest;
  bool incomplete = false;
};

// Runs one scanner on one row. A fatal assertion leaves just this function, so the remaining rows
// of the calling loop still run.
template <class T>
void check(ScanResult<T> (*scan)(std::string_view), const NumberCase<T>& c) {
  const auto r = scan(c.input);
  if (c.value) {
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->value, *c.value) << c.input;
    EXPECT_EQ(r->rest, c.rest) << c.input;
  } else {
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().incomplete, c.incomplete) << c.input;
    // A failure consumes nothing.
    EXPECT_EQ(r.error().at.data(), c.input.data()) << c.input;
  }
}

TEST(NumberScanners, Unsigned) {
  // 18446744073709551615 is the largest 64-bit value, and one more must fail instead of wrapping
  // to 0. Leading zeros do not mean octal, so 007 is 7.
  const NumberCase<std::uint64_t> complete[] = {
      {"123abc", 123, "abc"},
      {"abc", {}, ""},
      {"", {}, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", {}, ""},
      {"007 x", 7, " x"},
  };
  for (const auto& c : complete) check(parse_unsigned_decimal, c);
  // At the end of the input another digit might follow, so "123" and even "" are incomplete, while
  // "x" cannot become a number and is a plain failure.
  const NumberCase<std::uint64_t> streaming[] = {
      {"123", {}, "", true},
      {"", {}, "", true},
      {"123 ", 123, " "},
      {"x", {}, "", false},
  };
  for (const auto& c : streaming) check(parse_unsigned_u64, c);
}

TEST(NumberScanners, Signed) {
  // A sign in the middle belongs to the run, so "4-2" fails as a whole instead of giving 4 with
  // "-2" left over. The range is uneven: -9223372036854775808 is read, and the same digits without
  // the minus fail.
  const NumberCase<std::int64_t> complete[] = {
      {"-42,", -42, ","},  {"+7", 7, ""},        {"4-2", {}, ""},       {"-", {}, ""},
      {"+-1", {}, ""},     {"--1", {}, ""},      {"12=", 12, "="},      {"x", {}, ""},
      {"-9223372036854775808)", INT64_MIN, ")"}, {"9223372036854775808", {}, ""},
  };
  for (const auto& c : complete) check(parse_signed_decimal, c);
  const NumberCase<std::int64_t> streaming[] = {{"-42", {}, "", true}, {"-42;", -42, ";"}, {"", {}, "", true}};
  for (const auto& c : streaming) check(parse_signed_i64, c);
}

TEST(NumberScanners, Float) {
  // The two ends of the range are treated differently: 1e-400 gives zero, while 1e400 fails. The
  // words nan and inf are refused as well.
  const NumberCase<double> complete[] = {
      {"1.5 2", 1.5, " 2"},
      {"-2.25e3,", -2250.0, ","},
      {"+7", 7.0, ""},
      {"1.", 1.0, ""},
      {".5)", 0.5, ")"},
      {"-.5", -0.5, ""},
      {"1E-2;", 0.01, ";"},
      {"3e+2", 300.0, ""},
      {"0.1", 0.1, ""},
      {"007.25x", 7.25, "x"},
      // Too small for the type: zero, not a failure.
      {"1e-400", 0.0, ""},
      {"4.9e-324", 4.9e-324, ""},
      // The run is converted as a whole: no number followed by more input.
      {"1.5e", {}, ""},
      {"1.5E+", {}, ""},
      {"1e5-3", {}, ""},
      {"1-2", {}, ""},
      {"1.2.3", {}, ""},
      {"+-1", {}, ""},
      {".", {}, ""},
      {"-", {}, ""},
      {"e5", {}, ""},
      {"", {}, ""},
      {"nan", {}, ""},
      {"inf", {}, ""},
      {"-inf", {}, ""},
      {"1e400", {}, ""},
      {"-1e400", {}, ""},
  };
  for (const auto& c : complete) check(parse_float_decimal, c);
  // "1.5e" is incomplete here but a plain failure above, since with more input it could go on as
  // "1.5e3".
  const NumberCase<double> streaming[] = {
      {"1.5", {}, "", true}, {"1.5e", {}, "", true}, {"", {}, "", true}, {"1.5\n", 1.5, "\n"}, {"x", {}, "", false},
  };
  for (const auto& c : streaming) check(parse_float_f64, c);

  // The float range ends near 3.4028e38, between the 3.4e38 that is read and the 3.5e38 that
  // fails. 1e-46 is less than half the smallest float, about 1.4e-45, and becomes zero.
  const NumberCase<float> single[] = {
      {"0.1 ", 0.1f, " "}, {"3.4e38", 3.4e38f, ""}, {"3.5e38", {}, ""}, {"1e-46", 0.0f, ""}, {"-1e-46", -0.0f, ""},
  };
  for (const auto& c : single) check(parse_float32_decimal, c);
  const NumberCase<float> single_streaming[] = {{"2.5", {}, "", true}, {"2.5,", 2.5f, ","}};
  for (const auto& c : single_streaming) check(parse_float_f32, c);
  // Zero too small for the type keeps its sign.
  EXPECT_TRUE(std::signbit(parse_float32_decimal("-1e-46")->value));
  // The sign needs its own check because 0.0 == -0.0 holds, so the comparison in the tables would
  // pass with a lost sign.
  EXPECT_TRUE(std::signbit(parse_float_decimal("-1e-400")->value));
}

// What every float scanner must give for a complete number followed by a
// blank: exactly what from_chars gives for the number's text, bit for bit.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// Takes the expected value from from_chars and appends a blank to the scanned text, without which
// the streaming scanners would report an incomplete number. The number has to be one that
// from_chars reads to its end.
template <class T>
void expect_as_from_chars(ScanResult<T> (*scan)(std::string_view), const std::string& number) {
  std::string_view text = number;
  // from_chars accepts a leading minus but no plus, which the scanners do accept.
  if (text.starts_with('+')) text.remove_prefix(1);
  T expected{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
  const std::string line = number + " ";
  const auto r = scan(line);
  if (ec == std::errc::result_out_of_range) return;  // the out-of-range rules have their own table
  ASSERT_TRUE(ec == std::errc{} && ptr == text.data() + text.size()) << "not a number: " << number;
  ASSERT_TRUE(r) << number;
  EXPECT_EQ(std::bit_cast<Bits<T>>(r->value), std::bit_cast<Bits<T>>(expected)) << number;
  EXPECT_EQ(r->rest, " ") << number;
}

// Each text goes through the double and the float scanners, so a number that is easy for one type
// can test the other. 1e308, for example, is a normal double but out of range for float, where the
// comparison is skipped.
void expect_all_as_from_chars(const std::vector<std::string>& numbers) {
  for (const auto& n : numbers) {
    expect_as_from_chars<double>(parse_float_f64, n);
    expect_as_from_chars<double>(parse_float_decimal, n);
    expect_as_from_chars<float>(parse_float_f32, n);
    expect_as_from_chars<float>(parse_float32_decimal, n);
  }
}

// Values at the edges of exact conversion and of each type's range: the
// largest exact digit counts and powers and one beyond, halfway cases,
// subnormals, long mantissas, exponents of every length.
const std::vector<std::string> kTrickyNumbers = {
    "0", "-0", "+0", "0.0", "-0.0", "0e0", "-0e-5", "00000000000000000000", "0.00000000000000000000001",
    "1", "-1", "+1.5", "1.", ".5", "-.5", "1e0", "1E+0", "1e-0", "1.5e3", "1.5E-3",
    "9007199254740992", "9007199254740993", "9007199254740991", "-9007199254740993", "18014398509481985",
    "16777216", "16777217", "16777215", "33554433", "16777217e3", "1677721.7",
    "1e22", "1e23", "1e-22", "1e-23", "9007199254740991e22", "9007199254740991e-22", "9007199254740993e22",
    "1e10", "1e11", "1e-10", "1e-11", "16777215e10", "16777215e-10", "16777217e-10",
    "0.1", "0.2", "0.3", "0.7", "1.1", "2.675", "1.005", "123456.789", "450000.00000000", "6700000.00000000",
    "1500.01000000", "0.00100000", "3.14159265358979323846264338327950288", "2.718281828459045235360287",
    "1234567890123456789", "12345678901234567890", "1234567890.123456789", "0.1234567890123456789",
    "9999999999999999999", "99999999999999999999", "1.7976931348623157e308", "1.7976931348623158e308",
    "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9406564584124654e-324", "2.4703282292062328e-324",
    "2.4703282292062327e-324", "5e-324", "1e-320", "3.4028234663852886e38", "3.4028235e38", "1.17549435e-38",
    "1.4e-45", "7.0e-46", "7.1e-46", "1e-45", "1.1754942e-38",
    "8.589973e9", "8.589974e9", "9.5e-5", "0.000095", "2.2250738585072012e-308", "1.0000000000000002",
    "1.00000000000000011102230246251565404236316680908203125", "1.0000000000000001110223024625156540423631668090820312",
    "1.00000005960464477539062500", "1.00000005960464477539062499", "1.00000005960464477539062501",
    "7.038531e-26", "1e308", "1e-307", "123e-310", "1e999", "1e-999", "1e0000005", "0.5e-0000000003",
};

// Two entries show the rounding at stake: 9007199254740993 is 2^53 + 1, has no double of its own
// and rounds to 9007199254740992, and 16777217, which is 2^24 + 1, rounds to 16777216 as a float.
TEST(NumberScanners, FloatsAsFromCharsOnTrickyValues) {
  expect_all_as_from_chars(kTrickyNumbers);
}

// Random decimals of every shape: digit counts on both sides of the dot,
// with and without exponents, and the printed forms of random bit patterns
// (shortest and long, fixed and scientific).
std::vector<std::string> random_numbers(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  auto digits = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  char buf[128];
  while (out.size() < count) {
    std::string s;
    switch (rng() % 6) {
      case 0:
      case 1: {
        if (rng() % 3 == 0) s = rng() % 2 ? "-" : "+";
        s += digits(rng() % 12);
        if (rng() % 4 != 0) s += "." + digits(rng() % 14);
        // Texts such as "", "-" or "." hold no digit and are not numbers. The 7 turns them into
        // "7", "-7" and ".7" before an exponent may be added.
        if (s.find_first_of("0123456789") == std::string::npos) s += "7";
        if (rng() % 3 == 0)
          s += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 40);
        break;
      }
      case 2: {
        const auto bits = rng();
        const auto v = std::bit_cast<double>(bits);
        // Random bits can form an infinity or NaN, which print as words. continue goes back to the
        // while loop, so nothing is added and another number is drawn; break would push the empty
        // string.
        if (!std::isfinite(v)) continue;
        std::snprintf(buf, sizeof buf, rng() % 2 ? "%.17g" : "%.6e", v);
        s = buf;
        break;
      }
      case 3: {
        const auto v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(v)) continue;
        std::snprintf(buf, sizeof buf, rng() % 2 ? "%.9g" : "%.3e", static_cast<double>(v));
        s = buf;
        break;
      }
      // Gives values from -500000.00 to 499999.99 in steps of 0.01, printed with 0 to 9 decimals.
      case 4: {
        // Coordinates as files write them.
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 10),
                      static_cast<double>(rng() % 100000000) / 100.0 - 500000.0);
        s = buf;
        break;
      }
      default: {
        // The mask clears the sign and the lowest exponent bit. The exponent field can then not be
        // all ones, so the value is finite and needs no check. to_chars without a format writes
        // the shortest text that reads back as the same double.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFULL));
        s.assign(buf, end);
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(NumberScanners, FloatsAsFromCharsOnRandomValues) {
  const auto numbers = random_numbers(200000, 20261216);
  expect_all_as_from_chars(numbers);
}

// Integers of every length, with signs and at the 64-bit edges, as
// from_chars reads them; a number followed by another number character is
// one run and fails.
TEST(NumberScanners, IntegersAsFromChars) {
  std::mt19937_64 rng(7);
  std::vector<std::string> numbers = {"0", "-0", "+0", "9223372036854775807", "-9223372036854775808",
                                      "9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                      "18446744073709551616", "000000000000000000000000001", "99999999",
                                      "100000000", "123456789012345678", "1234567890123456789"};
  for (int i = 0; i < 20000; ++i) {
    std::string s = rng() % 3 == 0 ? "-" : (rng() % 5 == 0 ? "+" : "");
    // One to 21 digits, past the 19 of the largest signed and the 20 of the largest unsigned
    // value, so overflows are drawn too.
    const std::size_t n = 1 + rng() % 21;
    for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char>('0' + rng() % 10));
    numbers.push_back(std::move(s));
  }
  for (const auto& number : numbers) {
    SCOPED_TRACE(number);
    std::string_view text = number;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t expected_signed = 0;
    const auto s = std::from_chars(text.data(), text.data() + text.size(), expected_signed);
    const bool signed_ok = s.ec == std::errc{} && s.ptr == text.data() + text.size();
    const std::string signed_line = number + ";";
    const std::string unsigned_line = number + " ";
    for (auto scan : {parse_signed_i64, parse_signed_decimal}) {
      const auto r = scan(signed_line);
      ASSERT_EQ(r.has_value(), signed_ok);
      if (signed_ok) {
        EXPECT_EQ(r->value, expected_signed);
        EXPECT_EQ(r->rest, ";");
      }
      // The added "-1" makes one longer run that is no number, so the scan must fail even where
      // the number alone was read.
      EXPECT_FALSE(scan(number + "-1").has_value());
    }
    std::uint64_t expected_unsigned = 0;
    // Uses number and not text, whose plus was removed: from_chars refuses a sign for unsigned
    // types, and the unsigned scanners must do the same.
    const auto u = std::from_chars(number.data(), number.data() + number.size(), expected_unsigned);
    const bool unsigned_ok = u.ec == std::errc{} && u.ptr == number.data() + number.size();
    for (auto scan : {parse_unsigned_u64, parse_unsigned_decimal}) {
      const auto r = scan(unsigned_line);
      ASSERT_EQ(r.has_value(), unsigned_ok);
      if (unsigned_ok) {
        EXPECT_EQ(r->value, expected_unsigned);
        EXPECT_EQ(r->rest, " ");
      }
    }
    // At the end of the input the streaming forms wait for more.
    EXPECT_TRUE(parse_signed_i64(number).error().incomplete);
  }
}

// Number scanners place their error at the start of the number, even when they got as far as the
// "e" in "1.5e". The identifier and reference scanners place it where they stopped, such as at the
// "x" in ", x".
TEST(ScanErrors, SayWhatWasExpected) {
  struct Case {
    std::string name;
    ScanError error;
    std::string_view at;
    ScanExpected expected;
    bool incomplete = false;
  };
  const std::string_view step_line = ", x";
  const Case cases[] = {
      {"unsigned", parse_unsigned_decimal("-1").error(), "-1", ScanExpected::Unsigned},
      {"unsigned streaming", parse_unsigned_u64("12").error(), "12", ScanExpected::Unsigned, true},
      {"signed", parse_signed_decimal("x").error(), "x", ScanExpected::Signed},
      {"signed streaming", parse_signed_i64("-").error(), "-", ScanExpected::Signed, true},
      {"float", parse_float_decimal("1.5e").error(), "1.5e", ScanExpected::Float},
      {"float streaming", parse_float_f32("1.").error(), "1.", ScanExpected::Float, true},
      {"identifier", identifier_token("  ;").error(), ";", ScanExpected::Identifier},
      {"identifier end", identifier_token("abc,").error(), ",", ScanExpected::IdentifierEnd},
      {"identifier runs", identifier_runs(",").error(), ",", ScanExpected::Identifier},
      {"comma", step_reference_after_commas("#1").error(), "#1", ScanExpected::Comma},
      {"reference sign", step_reference_after_commas(step_line).error(), "x", ScanExpected::ReferenceSign},
      {"reference number", step_reference_item("#x").error(), "x", ScanExpected::Signed},
      {"step parameter", step_optional_reference(",#5").error(), ",#5", ScanExpected::StepParameter},
      {"optional reference", step_optional_reference("5,").error(), "5", ScanExpected::ReferenceSign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.at, c.at);
    EXPECT_EQ(c.error.expected, c.expected);
    EXPECT_EQ(c.error.incomplete, c.incomplete);
  }
  EXPECT_EQ(scan_expected_text(ScanExpected::Float), "a number");
  EXPECT_EQ(scan_expected_text(ScanExpected::ReferenceSign), "'#'");
}

// Leading blanks are dropped, inner ones kept, and the terminator is consumed, so the rest begins
// after it. A lone "\r" does not end a line, and input that stops without a terminator fails.
TEST(IdentifierToken, TakesARunEndedBySemicolonOrLineEnd) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> value;
    std::string_view rest;
  };
  const Case cases[] = {
      {"  my name.v2;rest", "my name.v2", "rest"},
      {"abc\r\nx", "abc", "x"},
      {"abc\nx", "abc", "x"},
      {"abc", {}, ""},
      {"abc,x", {}, ""},
      {"abc\r", {}, ""},
      {"\t;", {}, ""},
  };
  for (const auto& c : cases) {
    const auto r = identifier_token(c.input);
    if (c.value) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->value, *c.value);
      EXPECT_EQ(r->rest, c.rest);
    } else {
      EXPECT_FALSE(r) << c.input;
    }
  }
  // identifier_runs leaves the comma that ends the run in the rest, and a blank does not split the
  // run in two.
  const auto runs = identifier_runs("IFC WALL_1.x,rest");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->value.size(), 1u);
  EXPECT_EQ(runs->value[0], "IFC WALL_1.x");
  EXPECT_EQ(runs->rest, ",rest");
  EXPECT_FALSE(identifier_runs(",x"));
}

// The outermost parentheses are removed and inner ones kept, so the point still has "(0.,0.,0.)".
// Text after the closing semicolon is ignored.
TEST(StepEntityLine, SplitsNumberNameAndParameters) {
  struct Case {
    std::string_view line;
    std::int64_t number;
    std::string_view name;
    std::string_view parameters;
  };
  const Case cases[] = {
      {"#12= IFCCARTESIANPOINT((0.,0.,0.));", 12, "IFCCARTESIANPOINT", "(0.,0.,0.)"},
      {"  #7 = IFCWALL('a', $); trailing", 7, "IFCWALL", "'a', $"},
      // A semicolon inside a quoted string does not end the entity.
      {"#12=IFCWALL('a;b');", 12, "IFCWALL", "'a;b'"},
      // '' is an escaped quote: the string goes on past it.
      {"#3=IFCLABEL('it''s; fine',#4);", 3, "IFCLABEL", "'it''s; fine',#4"},
      {"#5=IFCEMPTY('');", 5, "IFCEMPTY", "''"},
  };
  for (const auto& c : cases) {
    const auto r = parse_step_entity_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->number, c.number);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->parameters, c.parameters);
  }
}

// Three messages tell the failures apart: the number, equals sign or closing semicolon is not
// found, there are no parameters, or the parameters are not directly enclosed in parentheses. In
// "'open;" the quote stays open, so its semicolon does not count.
TEST(StepEntityLine, RefusesMalformedLines) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  const Case cases[] = {
      {"12=IFCWALL();", "Nom Error parsing T"},
      {"#x=IFCWALL();", "Nom Error parsing T"},
      {"#12 IFCWALL();", "Nom Error parsing T"},
      {"#12=IFCWALL()", "Nom Error parsing T"},
      {"#12=IFCWALL('open;", "Nom Error parsing T"},
      {"#12=IFCWALL;", "We have an empty IfcEntity, which should not happen."},
      {"#12=IFCWALL(;", "We have an empty IfcEntity, which should not happen."},
      {"#12=IFCWALL 'a';", "Content byte line is wrongly pre-parsed."},
      {"#12=IFCWALL('a') ;", "Content byte line is wrongly pre-parsed."},
  };
  for (const auto& c : cases) {
    const auto r = parse_step_entity_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message(), c.message) << c.line;
  }
}

// The three scanners treat commas differently: step_reference_after_commas needs at least one in
// front, step_reference_item consumes those that follow, and step_optional_reference leaves the
// next comma in the rest.
TEST(StepReferences, CommaListsAndOptionalParameters) {
  auto after = step_reference_after_commas(",, #12)");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value, 12);
  EXPECT_EQ(after->rest, ")");
  EXPECT_FALSE(step_reference_after_commas("#12"));
  const auto missing_hash = step_reference_after_commas(", 12");
  ASSERT_FALSE(missing_hash);
  EXPECT_EQ(missing_hash.error().at, "12");

  auto item = step_reference_item("  #5,,#6");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, 5);
  EXPECT_EQ(item->rest, "#6");

  auto unset = step_optional_reference("$,#5");
  ASSERT_TRUE(unset);
  // "$" is a successful scan without a value, which differs from a failure such as the one for
  // ",#5".
  EXPECT_FALSE(unset->value.has_value());
  EXPECT_EQ(unset->rest, ",#5");
  auto set = step_optional_reference("#5,#6");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value, 5);
  EXPECT_EQ(set->rest, ",#6");
  EXPECT_FALSE(step_optional_reference("5"));
  EXPECT_FALSE(step_optional_reference(",#5"));
  // The rest starts after the whole parameter, not after the number.
  auto spaced = step_optional_reference(" #7 )x,y");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->value, 7);
  EXPECT_EQ(spaced->rest, ",y");
}

TEST(HexColour, ReadsLowerCaseDigits) {
  const auto orange = parse_hex_colour_xml("ff8000");
  ASSERT_TRUE(orange);
  EXPECT_FLOAT_EQ((*orange)[0], 1.0f);
  EXPECT_FLOAT_EQ((*orange)[1], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ((*orange)[2], 0.0f);
  struct Case {
    std::string text;
    std::string message;
  };
  // Length is counted in characters, so the last row, 7 bytes long, passes the length check and
  // fails on its digits. Its literal is split because the 0 would otherwise be read as part of the
  // hex escape before it.
  const Case failures[] = {
      {"FF8000", "Invalid hexadecimal found."},
      {"ff80g0", "Invalid hexadecimal found."},
      {"fff", "Expected a hexadecimal specification for colour in XMLParser but found fff"},
      {"ff80001", "Expected a hexadecimal specification for colour in XMLParser but found ff80001"},
      // Six characters, one of them two bytes long.
      {"ff80\xC3\xA9" "0", "Invalid hexadecimal found."},
  };
  for (const auto& c : failures) {
    const auto r = parse_hex_colour_xml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace oxa::parsers
