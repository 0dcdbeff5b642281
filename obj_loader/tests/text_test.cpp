/*
 * Checks the public text helpers directly with tables of input and expected result, without
 * loading a model. Numbers, trimming and UTF-8 checking are covered separately, which helps tell a
 * fault in these helpers from one in the OBJ or MTL reader built on them.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "obj_loader/obj_loader.hpp"

namespace obj_loader {
namespace {

struct NumberCase {
  std::string_view word;
  std::optional<double> value;  // nullopt: refused; NaN: a NaN
};

TEST(ObjText, NumbersAreWholeDecimalWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The words with exponents around 400 do not fit a double and must become infinity or zero, not
  // a refusal. In "0.000001e-400" the leading zeros push the value down further.
  const NumberCase cases[] = {
      {"1", 1.0},         {"-2.5", -2.5},      {"+3", 3.0},          {".5", 0.5},        {"5.", 5.0},
      {"1e3", 1000.0},    {"1E-2", 0.01},      {"-1.5e+1", -15.0},   {"inf", inf},       {"-Infinity", -inf},
      {"NaN", nan},       {"1e400", inf},      {"-1e400", -inf},     {"1e-400", 0.0},    {"0.000001e-400", 0.0},
      {"", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt},  {"1e", std::nullopt}, {"1e+", std::nullopt},
      {"+-1", std::nullopt}, {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"nan()", std::nullopt},
      {"infin", std::nullopt}, {"1,5", std::nullopt}, {"12a", std::nullopt}, {"e5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    const auto got = text::parse_number(c.word);
    // Has to come first and stop the test, since the value is read below.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!c.value) continue;
    // NaN is unequal to itself, so EXPECT_EQ could never pass here.
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.value);
    }
  }
}

// Only the ends are stripped; the blank inside "a b" stays.
TEST(ObjText, TrimTakesEveryUnicodeSpace) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" \t a b \r\v\f", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                 // no-break space, ideographic space
      {"\xE2\x80\x8A" "x" "\xE2\x80\xA8", "x"},       // hair space, line separator
      {"\xC2\x85x\xE1\x9A\x80", "x"},                 // next line, ogham space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // zero width space is no White_Space
      {"\xEF\xBB\xBFv", "\xEF\xBB\xBFv"},             // a byte-order mark stays
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

// The expected count is the index of the bad sequence's first byte, not of the byte that gave it
// away. The 29 ASCII characters cover both paths: three blocks of eight, then five single bytes.
TEST(ObjText, Utf8PrefixStopsAtTheFirstBadByte) {
  const struct {
    std::string in;
    std::size_t valid;
  } cases[] = {
      {"plain ascii text, long enough", 29},
      {"\xC3\xA9t\xC3\xA9", 5},
      {std::string("ab\xC0\xAF"), 2},         // overlong
      {std::string("ab\xED\xA0\x80"), 2},     // surrogate
      {std::string("abc\xF4\x90\x80\x80"), 3},  // beyond U+10FFFF
      {std::string("abcdefghij\xE2\x82"), 10},  // cut short
      {std::string("\xF0\x9F\x98\x80!"), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8_prefix(c.in), c.valid) << c.in;
}

}  // namespace
}  // namespace obj_loader
