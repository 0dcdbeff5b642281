// Event times and numbers written as text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "oxa/parsers/fdsn/event_text.hpp"

namespace oxa::parsers::fdsn {
namespace {

// Selects the function under test. Event goes through parse_event_time and so covers the fallback
// from one form to the other.
enum class Form { Rfc3339, WithoutOffset, Event };

struct TimeCase {
  const char* name;
  Form form;
  const char* text;
  // UTC, "YYYY-MM-DDThh:mm:ss.nnnnnnnnn"; nullptr: the text does not read.
  const char* expected;
};

// Lets gtest name the case in its output instead of dumping the struct.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

std::optional<geometry::Timestamp> read(const TimeCase& c) {
  switch (c.form) {
    case Form::Rfc3339: return parse_rfc3339_utc(c.text);
    case Form::WithoutOffset: return parse_utc_without_offset(c.text);
    case Form::Event: return parse_event_time(c.text);
  }
  // Reached only for a value outside the enumerators, as the switch returns for each of them.
  return std::nullopt;
}

// Several cases come in pairs that differ in one rule: ten fraction digits read with a 'Z' but not
// without, and a blank separator reads only with an offset. In
// "second_60_with_fraction_and_offset" the offset of 3,600 seconds is lowered to 3,599, so
// 23:59:59 becomes 23:00:00 and the fraction .25 is kept. The 1906 case reaches the negative
// remainder in to_timestamp.
const TimeCase kTimes[] = {
    {"fraction_without_offset", Form::Event, "2011-03-11T05:46:24.120", "2011-03-11T05:46:24.120000000"},
    {"zulu", Form::Event, "2011-03-11T05:46:24Z", "2011-03-11T05:46:24.000000000"},
    {"offset_east", Form::Event, "2011-03-11T14:46:24+09:00", "2011-03-11T05:46:24.000000000"},
    // A plain time without fraction and offset is a time like any other.
    {"no_fraction_no_offset", Form::Event, "2011-03-11T05:46:24", "2011-03-11T05:46:24.000000000"},
    {"nine_fraction_digits", Form::Event, "2011-03-11T05:46:24.123456789", "2011-03-11T05:46:24.123456789"},
    {"ten_fraction_digits_without_offset", Form::Event, "2011-03-11T05:46:24.1234567891", nullptr},
    {"ten_fraction_digits_with_offset", Form::Event, "2011-03-11T05:46:24.1234567891Z",
     "2011-03-11T05:46:24.123456789"},
    {"blank_separator_needs_offset", Form::Event, "2011-03-11 05:46:24", nullptr},
    {"offset_crosses_midnight", Form::Rfc3339, "2011-03-11T01:00:00+02:00", "2011-03-10T23:00:00.000000000"},
    {"negative_offset_crosses_year", Form::Rfc3339, "2010-12-31T23:30:00.5-01:00", "2011-01-01T00:30:00.500000000"},
    {"blank_separator", Form::Rfc3339, "2017-04-29 08:28:53+02:00", "2017-04-29T06:28:53.000000000"},
    {"lower_case_t_and_z", Form::Rfc3339, "2017-04-29t06:28:53z", "2017-04-29T06:28:53.000000000"},
    {"rfc_without_offset", Form::Rfc3339, "2017-04-29T06:28:53", nullptr},
    {"day_first", Form::Rfc3339, "29.04.2017 06:28:53", nullptr},
    {"rfc_one_digit_month", Form::Rfc3339, "2017-4-29T06:28:53Z", nullptr},
    {"short_fields_without_offset", Form::WithoutOffset, "2017-4-9T6:8:3", "2017-04-09T06:08:03.000000000"},
    {"empty_fraction", Form::WithoutOffset, "2017-04-29T06:28:53.", nullptr},
    {"february_30", Form::Event, "2017-02-30T00:00:00Z", nullptr},
    {"leap_day", Form::Event, "2016-02-29T00:00:00", "2016-02-29T00:00:00.000000000"},
    {"hour_24", Form::Event, "2017-04-29T24:00:00Z", nullptr},
    // A leap second is the first instant of the next minute.
    {"second_60", Form::Event, "2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000000"},
    {"second_60_with_fraction_and_offset", Form::Rfc3339, "2016-12-31T23:59:60.25+01:00",
     "2016-12-31T23:00:00.250000000"},
    {"second_61", Form::Rfc3339, "2016-12-31T23:59:61Z", nullptr},
    {"offset_hours_beyond_23", Form::Rfc3339, "2017-04-29T00:00:00+24:00", nullptr},
    {"trailing_text", Form::Event, "2017-04-29T00:00:00Zx", nullptr},
    {"leading_blank", Form::Event, " 2017-04-29T00:00:00Z", nullptr},
    {"before_1970", Form::Event, "1906-04-18T13:12:21.5", "1906-04-18T13:12:21.500000000"},
    {"empty", Form::Event, "", nullptr},
};

class EventTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(EventTime, ReadsAsUtc) {
  const TimeCase& c = GetParam();
  const auto t = read(c);
  if (c.expected == nullptr) {
    // The message is built only when the check fails, which is when `t` holds a value, so the
    // dereference is valid.
    EXPECT_FALSE(t) << t->to_string();
  } else {
    // ASSERT rather than EXPECT, because the next line dereferences `t` and must not run on an
    // empty optional.
    ASSERT_TRUE(t);
    // Comparing the text checks the date, the time and all nine fraction digits at once.
    EXPECT_EQ(t->to_string(), c.expected);
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Times, EventTime, ::testing::ValuesIn(kTimes),
                         [](const ::testing::TestParamInfo<TimeCase>& p) { return std::string(p.param.name); });

// Accepted texts must be used up to the last character. Blanks on either side, a decimal comma, an
// exponent without digits and a hexadecimal prefix all give nothing.
TEST(FloatField, ReadsTheWholeTextOnly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // ".5" and "5." show that digits are needed on only one side of the point. "+" is refused
  // because the word left after the sign is empty, and "infinit" because a word must match in
  // full.
  const Case cases[] = {
      {"38.3", 38.3},   {"-29", -29.0},     {"+1.5", 1.5},   {"1e3", 1000.0},  {"2.5E-1", 0.25},
      {".5", 0.5},      {"5.", 5.0},        {"inf", kInf},   {"-Infinity", -kInf}, {"INF", kInf},
      {"", std::nullopt}, {" 38.3", std::nullopt}, {"38.3 ", std::nullopt}, {"1,5", std::nullopt},
      {"1e", std::nullopt}, {"--1", std::nullopt}, {"n/a", std::nullopt}, {"0x10", std::nullopt},
      {"nan(1)", std::nullopt}, {"+", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares optionals exactly, without a tolerance: the reader must give the same double as the
    // literal, and an empty result equals only std::nullopt.
    EXPECT_EQ(parse_float_field(c.text), c.expected) << '"' << c.text << '"';
  }
  // NaN is unequal even to itself, so these texts cannot stand in the table above and are checked
  // with isnan. The sign of the result is not tested.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto v = parse_float_field(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

}  // namespace
}  // namespace oxa::parsers::fdsn
