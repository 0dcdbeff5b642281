#include "oxa/parsers/scanners.hpp"

#include <gtest/gtest.h>

namespace oxa::parsers {
namespace {

template <class T>
struct NumberCase {
  std::string_view input;
  std::optional<T> value;  // nothing: a failure
  std::string_view rest;
  bool incomplete = false;
};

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
  const NumberCase<std::uint64_t> complete[] = {
      {"123abc", 123, "abc"},
      {"abc", {}, ""},
      {"", {}, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", {}, ""},
      {"007 x", 7, " x"},
  };
  for (const auto& c : complete) check(parse_unsigned_decimal, c);
  const NumberCase<std::uint64_t> streaming[] = {
      {"123", {}, "", true},
      {"", {}, "", true},
      {"123 ", 123, " "},
      {"x", {}, "", false},
  };
  for (const auto& c : streaming) check(parse_unsigned_u64, c);
}

TEST(NumberScanners, Signed) {
  const NumberCase<std::int64_t> complete[] = {
      {"-42,", -42, ","},  {"+7", 7, ""},        {"4-2", {}, ""},       {"-", {}, ""},
      {"+-1", {}, ""},     {"--1", {}, ""},      {"12=", 12, "="},      {"x", {}, ""},
      {"-9223372036854775808)", INT64_MIN, ")"}, {"9223372036854775808", {}, ""},
  };
  for (const auto& c : complete) check(parse_signed_decimal, c);
  const NumberCase<std::int64_t> streaming[] = {{"-42", {}, "", true}, {"-42;", -42, ";"}, {"", {}, "", true}};
  for (const auto& c : streaming) check(parse_signed_i64, c);
}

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
  const auto runs = identifier_runs("IFC WALL_1.x,rest");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->value.size(), 1u);
  EXPECT_EQ(runs->value[0], "IFC WALL_1.x");
  EXPECT_EQ(runs->rest, ",rest");
  EXPECT_FALSE(identifier_runs(",x"));
}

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
