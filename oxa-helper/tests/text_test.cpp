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
      {"\xE6\x9D\xB1\xE4\xBA\xAC", true, true},              // 東京
      {std::string("a\0b", 3), true, true},               // a NUL is a character like any other
      {"\xE2\x82\xAC", true, true},                      // €
      {"\xF0\x9F\x98\x80", true, true},                  // beyond the basic plane
      {"\xF4\x8F\xBF\xBF", true, true},                  // U+10FFFF, the last
      {"\xEF\xBF\xBF", true, true},                      // U+FFFF
      {"abcdefgh\xC3\xA9ijklmnop", true, true},          // after a word of ASCII
      // Overlong forms.
      {"\xC0\x80", false, true},
      {"\xC1\xBF", false, true},
      {"\xC0\xAF", false, true},                         // '/' in two bytes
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
      {"K\xC3", false, false},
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
    EXPECT_EQ(is_valid_utf8(c.bytes), c.strict) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_lax_utf8(c.bytes), c.lax) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(!first_utf8_fault(c.bytes), c.strict) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes) == c.bytes, c.strict) << ::testing::PrintToString(c.bytes);
  }
}

// Where the first fault starts, how many bytes it takes and whether more
// bytes could have completed it: what the streaming readers report and wait on.
TEST(Utf8, FirstFaultStartsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::size_t length;
    bool cut;
  };
  const Case cases[] = {
      {"\xFF", 0, 1, false},
      {"abc\x80", 3, 1, false},                    // a continuation byte without a lead
      {"abcdefghij\xC3(", 10, 1, false},           // after a word of ASCII
      {"\xC3\xA9\xE2\x82", 2, 2, true},            // cut: more bytes may complete it
      {"\xF0\x9F\x98", 0, 3, true},
      {"\xE2\x82" "A", 0, 2, false},               // not cut: a byte that cannot continue it
      {"\xE0\x80\xAF", 0, 1, false},               // overlong: the lead alone
      {"\xE0\x80", 0, 1, false},                   // never completes, so not cut
      {"\xED\xA0\x80", 0, 1, false},               // surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},           // past U+10FFFF
      {"\xF4\x8F\xBF", 0, 3, true},
      {"\xC0\xAF", 0, 1, false},
      {"\xF5\x80\x80\x80", 0, 1, false},
  };
  for (const auto& c : cases) {
    const auto fault = first_utf8_fault(c.bytes);
    ASSERT_TRUE(fault) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->at, c.at) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->cut, c.cut) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DecodingGivesTheCodePointOfEachWellFormedSequence) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {std::string("\0", 1), 1, 0},
      {"\xC2\x85", 2, 0x85},                 // next line, which counts as blank
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xE3\x80\x80", 3, 0x3000},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = decode_utf8(c.bytes);
    EXPECT_TRUE(seq.well_formed) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                          // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                      // overlong form: each byte replaced
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"abcdefgh\xFF\xFEijklmnop\xC3", "abcdefgh" + r + r + "ijklmnop" + r},
      {"\x80\x80", r + r},
      {std::string("\0\xFF", 2), std::string("\0", 1) + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in))) << ::testing::PrintToString(c.in);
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
