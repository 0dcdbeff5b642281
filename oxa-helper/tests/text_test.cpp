#include "oxa/helper/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace oxa::helper {
namespace {

TEST(Utf8, StrictRefusesWhatTheLaxRuleOnlyShapes) {
  struct Case {
    std::string bytes;
    bool strict;
    bool lax;
  };
  const Case cases[] = {
      {"", true, true},
      {"plain ASCII, longer than one word of eight", true, true},
      {"\xC3\xA9", true, true},                          // é
      {"\xE2\x82\xAC", true, true},                      // €
      {"\xF0\x9F\x98\x80", true, true},                  // beyond the basic plane
      {"\xF4\x8F\xBF\xBF", true, true},                  // U+10FFFF, the last
      {"\xEF\xBF\xBF", true, true},                      // U+FFFF
      {"abcdefgh\xC3\xA9ijklmnop", true, true},          // after a word of ASCII
      // Overlong forms.
      {"\xC0\x80", false, true},
      {"\xC1\xBF", false, true},
      {"\xE0\x80\xAF", false, true},
      {"\xE0\x9F\xBF", false, true},                     // U+07FF in three bytes
      {"\xF0\x8F\xBF\xBF", false, true},                 // U+FFFF in four bytes
      // Surrogates.
      {"\xED\xA0\x80", false, true},
      {"\xED\xBF\xBF", false, true},
      {"\xED\xA0\xBD\xED\xB8\x80", false, true},         // a pair in CESU-8 form
      // Past U+10FFFF.
      {"\xF4\x90\x80\x80", false, true},
      {"\xF7\xBF\xBF\xBF", false, true},
      // Truncated at the end, inside and after a word of ASCII.
      {"\xC3", false, false},
      {"\xE2\x82", false, false},
      {"\xF0\x9F\x98", false, false},
      {"abcdefgh\xE2\x82", false, false},
      // Not a sequence at all.
      {"\x80", false, false},
      {"a\xBF", false, false},
      {"\xC3(", false, false},
      {"\xE2\x28\xA1", false, false},
      {"\xF8\x88\x80\x80\x80", false, false},
      {"\xFF", false, false},
      {"\xFE\xFE\xFF\xFF", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.strict) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(valid_utf8_lax(c.bytes), c.lax) << ::testing::PrintToString(c.bytes);
  }
}

TEST(EqualsIgnoringCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"nan", "NaN", true},        {"INFINITY", "infinity", true}, {"", "", true},
      {"inf", "infinity", false},  {"inf", "inF ", false},         {"@", "`", false},  // one below 'A', below 'a'
      {"[", "{", false},           {"\xC3\x89", "\xC3\xA9", false},                    // É is not é here
      {"grpc-Status", "GRPC-STATUS", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string_view text;
    std::string_view lower;
    std::string_view upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Length", "content-length", "CONTENT-LENGTH"},
      {"AZaz09", "azaz09", "AZAZ09"},
      {"@[`{", "@[`{", "@[`{"},  // the bytes beside each range of letters
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // É and é stay as they are
      {"\xC9\xE9", "\xC9\xE9", "\xC9\xE9"},  // the same letters in Latin-1
      {std::string_view("a\0B", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ascii_lower(c.text), c.lower) << ::testing::PrintToString(std::string(c.text));
    EXPECT_EQ(to_ascii_upper(c.text), c.upper) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace oxa::helper
