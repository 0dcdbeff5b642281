#include "oxa/parsers/scanners.hpp"

#include <cmath>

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

TEST(NumberScanners, Float) {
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
  const NumberCase<double> streaming[] = {
      {"1.5", {}, "", true}, {"1.5e", {}, "", true}, {"", {}, "", true}, {"1.5\n", 1.5, "\n"}, {"x", {}, "", false},
  };
  for (const auto& c : streaming) check(parse_float_f64, c);

  const NumberCase<float> single[] = {
      {"0.1 ", 0.1f, " "}, {"3.4e38", 3.4e38f, ""}, {"3.5e38", {}, ""}, {"1e-46", 0.0f, ""}, {"-1e-46", -0.0f, ""},
  };
  for (const auto& c : single) check(parse_float32_decimal, c);
  const NumberCase<float> single_streaming[] = {{"2.5", {}, "", true}, {"2.5,", 2.5f, ","}};
  for (const auto& c : single_streaming) check(parse_float_f32, c);
  // Zero too small for the type keeps its sign.
  EXPECT_TRUE(std::signbit(parse_float32_decimal("-1e-46")->value));
  EXPECT_TRUE(std::signbit(parse_float_decimal("-1e-400")->value));
}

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
