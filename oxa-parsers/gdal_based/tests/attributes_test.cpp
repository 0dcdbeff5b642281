/*
 * Checks how GDAL field values become feature attributes, from single values up to whole attribute
 * lists for geometries and headers. The lower tests feed hand-made values to the converters, while
 * the others build a loose feature in memory, so no file is needed. Together they pin down which
 * fields are passed over, how colour fields are treated, how times are brought to UTC, and where
 * lenient and strict conversion differ. Expected error texts are compared in full, so a change of
 * wording breaks them.
 */
#include "oxa/parsers/gdal_based/attributes.hpp"

#include <gtest/gtest.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
namespace fav = geometry::feature_attribute_value;
namespace fak = geometry::feature_attribute_key;
using geometry::Color;
using geometry::FeatureAttributeKey;
using geometry::FeatureAttributeValue;
using geometry::UtcDateTime;

// Uses EXPECT and not ASSERT because the fatal macros need a function that returns void. A failed
// conversion is recorded and an unset value returned, so the remaining table rows still run.
FeatureAttributeValue value_of(const std::optional<FieldValue>& v, bool colour = false) {
  auto r = attribute_value_from_field_value(v, colour);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : FeatureAttributeValue();
}

TEST(AttributeValueFromFieldValue, ConvertsEveryFieldValue) {
  struct Case {
    const char* what;
    std::optional<FieldValue> in;
    bool colour;
    FeatureAttributeValue out;
  };
  // Offsets are in minutes east of UTC and are subtracted: 12:00 at +120 gives 10:00, and
  // 00:30:05.250 at -60 gives 01:30:05.250, with the 250 milliseconds held as 250,000,000
  // nanoseconds. Colour components are ordered alpha, red, green, blue, so #00FF00 becomes 1, 0,
  // 1, 0. Lists turn into comma-joined text without spaces, and an empty list into an empty
  // string, not an unset value.
  const Case cases[] = {
      {"null", std::nullopt, false, FeatureAttributeValue()},
      {"null colour is light grey", std::nullopt, true, fav::Color{Color{1.0f, 0.8f, 0.8f, 0.8f}}},
      {"int32", std::int32_t{-5}, false, fav::Integer{-5}},
      {"int64", std::int64_t{1} << 40, false, fav::Integer{std::int64_t{1} << 40}},
      {"real", 2.5, false, fav::Float{2.5}},
      {"text", std::string("abc"), false, fav::String{"abc"}},
      {"colour text", std::string("#00FF00"), true, fav::Color{Color{1.0f, 0.0f, 1.0f, 0.0f}}},
      {"colour field's numbers stay numbers", std::int32_t{3}, true, fav::Integer{3}},
      {"real list", std::vector<double>{1.5, 2.0}, false, fav::String{"1.5,2"}},
      {"real list without exponent", std::vector<double>{1e20, 0.0001}, false,
       fav::String{"100000000000000000000,0.0001"}},
      {"empty list", std::vector<double>{}, false, fav::String{""}},
      {"int list", std::vector<std::int32_t>{1, -2}, false, fav::String{"1,-2"}},
      {"int64 list", std::vector<std::int64_t>{std::int64_t{1} << 33}, false, fav::String{"8589934592"}},
      {"text list", std::vector<std::string>{"a", "b c"}, false, fav::String{"a,b c"}},
      {"date", FieldDate{2021, 3, 4}, false, fav::TimeStamp{UtcDateTime::from_civil(2021, 3, 4)}},
      {"date-time with offset", FieldDateTime{2021, 3, 4, 12, 0, 0, 0, 120}, false,
       fav::TimeStamp{UtcDateTime::from_civil(2021, 3, 4, 10)}},
      {"date-time with milliseconds", FieldDateTime{2021, 3, 4, 0, 30, 5, 250, -60}, false,
       fav::TimeStamp{UtcDateTime::from_civil(2021, 3, 4, 1, 30, 5, 250'000'000)}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.in, c.colour), c.out) << c.what;
}

TEST(AttributeValueFromFieldValue, ColourTextMustBeHex) {
  // A colour name, five digits in place of six, a missing hash sign and a trailing space. The last
  // shows that the text isn't trimmed before it is checked.
  for (const char* bad : {"green", "#00FF0", "00FF00", "#00FF00 "}) {
    auto r = attribute_value_from_field_value(std::string(bad), true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("Invalid hex code: ") + bad);
  }
}

// The last member of a date-time is GDAL's time zone flag: 1 is local time, 100 is UTC, and each
// step from 100 is a quarter of an hour. Flag 4 therefore means (4 - 100) * 15 = -1440 minutes, a
// whole day, and that field is refused.
TEST(ReadFeatureFields, ReadsEachTypeAndPassesOverTheRest) {
  fx::LooseFeature f(
      {{"i", OFTInteger}, {"blob", OFTBinary}, {"r", OFTReal}, {"t", OFTString}, {"d", OFTDate},
       {"local", OFTDateTime}, {"utc", OFTDateTime}, {"far", OFTDateTime}, {"none", OFTInteger64},
       {"ints", OFTIntegerList}, {"texts", OFTStringList}, {"tod", OFTTime}},
      {-5, fx::Binary{1, 2}, 0.5, std::string("x"), fx::Date{2021, 3, 4},
       fx::DateTime{2021, 3, 4, 12, 0, 0.0f, 1}, fx::DateTime{2021, 3, 4, 12, 0, 1.5f, 100},
       fx::DateTime{2021, 3, 4, 12, 0, 0.0f, 4}, fx::Null{}, std::vector<int>{1, 2},
       std::vector<std::string>{"a"}, fx::DateTime{0, 0, 0, 10, 0, 0.0f, 0}});
  const auto fields = read_feature_fields(f.get());
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.name);
  // Binary, local time, an offset of a whole day and times of day are passed over.
  EXPECT_EQ(names, (std::vector<std::string>{"i", "r", "t", "d", "utc", "none", "ints", "texts"}));
  EXPECT_EQ(fields[0].value, FieldValue(std::int32_t{-5}));
  // The index is the field's place in the feature's definition, not in the returned list: the real
  // field is second in the list but has index 2, because the skipped binary field holds index 1.
  EXPECT_EQ(fields[1].index, 2);
  EXPECT_EQ(fields[3].value, FieldValue(FieldDate{2021, 3, 4}));
  // GDAL's 1.5 seconds are split into 1 second and 500 milliseconds, and flag 100 becomes an
  // offset of 0 minutes.
  EXPECT_EQ(fields[4].value, FieldValue(FieldDateTime{2021, 3, 4, 12, 0, 1, 500, 0}));
  // A null field is returned with an empty value. It must not vanish like an unreadable one, since
  // its type is known and a null colour still gets a default.
  EXPECT_FALSE(fields[5].value.has_value());
  EXPECT_EQ(fields[6].value, FieldValue(std::vector<std::int32_t>{1, 2}));
}

TEST(PropertyKinds, FollowTheFieldTypes) {
  fx::LooseFeature f({{"id", OFTInteger}, {"big", OFTInteger64}, {"colorval", OFTString}, {"ColorVal", OFTString},
                      {"depth", OFTReal}, {"when", OFTDateTime}, {"day", OFTDate}, {"blob", OFTBinary},
                      {"list", OFTRealList}, {"tod", OFTTime}},
                     {});
  using K = AttributeValueKind;
  // There is one kind per defined field, and unreadable types get NotSet as a placeholder, which
  // keeps positions equal to field indexes. The colour name is matched by exact case: colorval is
  // a colour, ColorVal plain text.
  EXPECT_EQ(collect_field_kinds(f.definition()),
            (std::vector<K>{K::Integer, K::Integer, K::Color, K::String, K::Float, K::TimeStamp, K::TimeStamp,
                            K::NotSet, K::String, K::NotSet}));
}

TEST(FieldDescriptors, LeaveOutColourAndUnreadableFields) {
  fx::LooseFeature f({{"id", OFTInteger}, {"colorval", OFTString}, {"blob", OFTBinary}, {"depth", OFTReal},
                      {"when", OFTDateTime}},
                     {});
  using K = AttributeValueKind;
  // Unlike the list of kinds, this one closes its gaps: five fields give three descriptors, so a
  // position here can't be used as a field index.
  EXPECT_EQ(collect_field_descriptors(f.definition()),
            (std::vector<FieldDescriptor>{{"id", K::Integer}, {"depth", K::Float}, {"when", K::TimeStamp}}));
}

TEST(FeatureAttributes, KeysComeFromTheColourFieldAndKnownNames) {
  // Must exist before the attributes are collected, because the log event checked at the end is
  // emitted during that call.
  helper::tracing::ScopedCapture capture;
  fx::LooseFeature f({{"colorval", OFTString}, {"ColorVal", OFTString}, {"oname", OFTString}, {"depth", OFTReal}},
                     {std::string("#FF0000"), std::string("#00FF00"), std::string("well"), 2.0});
  auto attributes = try_collect_feature_attributes(f.get());
  ASSERT_TRUE(attributes) << attributes.error().message();
  ASSERT_EQ(attributes->size(), 4u);
  EXPECT_EQ((*attributes)[0], geometry::FeatureAttribute(fak::Color{}, fav::Color{Color{1, 1, 0, 0}}));
  // With a different case the name is an ordinary custom key, and its text stays a string although
  // it would be a valid colour.
  EXPECT_EQ((*attributes)[1], geometry::FeatureAttribute(fak::Custom{"ColorVal"}, fav::String{"#00FF00"}));
  EXPECT_EQ((*attributes)[2], geometry::FeatureAttribute(fak::Oname{}, fav::String{"well"}));
  EXPECT_EQ((*attributes)[3], geometry::FeatureAttribute(fak::Custom{"depth"}, fav::Float{2.0}));
  bool logged = false;
  for (const auto& e : capture.events()) {
    // The event's field holds the name and the value together as one text, with the string value
    // in quotes.
    if (e.message == "From gdal" && e.target == "oxa_parsers::gdal_based" && e.fields.size() == 1 &&
        e.fields[0].name == "n" && e.fields[0].value == "oname: \"well\"") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// The same feature goes through both collectors. The lenient one drops the bad colour and keeps
// its neighbours, so b moves up to position 1; the strict one returns the colour's error and no
// list at all.
TEST(FeatureAttributes, ABadColourIsDroppedOrFailsTheWholeList) {
  fx::LooseFeature f({{"a", OFTInteger}, {"colorval", OFTString}, {"b", OFTInteger}}, {1, std::string("green"), 2});
  const auto lenient = collect_feature_attributes(f.get());
  ASSERT_EQ(lenient.size(), 2u);
  EXPECT_EQ(lenient[1].first, FeatureAttributeKey(fak::Custom{"b"}));
  auto strict = try_collect_feature_attributes(f.get());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "Invalid hex code: green");
}

TEST(HeaderAttributes, DateAttributeTextsBecomeTimeStamps) {
  struct Case {
    const char* field;
    const char* text;
    std::optional<std::string> date_attribute;
    std::optional<HeaderAttribute> out;  // nothing: fails
    const char* error;
  };
  const auto stamp = fav::TimeStamp{UtcDateTime::from_civil(2021, 3, 4, 12, 30, 0)};
  // Only the form day.month.year hour:minute:second is accepted, with or without leading zeros in
  // day and month. Month 13 is refused as out of range, while 31 February passes the range checks
  // and fails when the date is put together. The last two rows show that the field name must match
  // by exact case, and that without a date attribute the text stays a string.
  const Case cases[] = {
      {"Datum", "04.03.2021 12:30:00", "Datum", HeaderAttribute{"Datum", stamp, AttributeValueKind::TimeStamp}, ""},
      {"Datum", "4.3.2021 12:30:00", "Datum", HeaderAttribute{"Datum", stamp, AttributeValueKind::TimeStamp}, ""},
      {"Datum", "2021-03-04", "Datum", std::nullopt,
       "error while parsing timestamp: input contains invalid characters"},
      {"Datum", "04.03.2021", "Datum", std::nullopt, "error while parsing timestamp: premature end of input"},
      {"Datum", "31.02.2021 12:30:00", "Datum", std::nullopt,
       "error while parsing timestamp: no possible date and time matching input"},
      {"Datum", "04.13.2021 12:30:00", "Datum", std::nullopt, "error while parsing timestamp: input is out of range"},
      {"Datum", "04.03.2021 12:30:00x", "Datum", std::nullopt, "error while parsing timestamp: trailing input"},
      {"datum", "04.03.2021 12:30:00", "Datum",
       HeaderAttribute{"datum", fav::String{"04.03.2021 12:30:00"}, AttributeValueKind::String}, ""},
      {"Datum", "04.03.2021 12:30:00", std::nullopt,
       HeaderAttribute{"Datum", fav::String{"04.03.2021 12:30:00"}, AttributeValueKind::String}, ""},
  };
  for (const auto& c : cases) {
    const ReadableField field{c.field, FieldValue(std::string(c.text)), 0};
    // The kind passed in is String in every row, so a TimeStamp kind in the result proves that a
    // parsed date replaces the kind along with the value.
    auto r = convert_field_with_date(field, AttributeValueKind::String, c.date_attribute);
    if (c.out) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// The kinds are NotSet, Integer, Color and TimeStamp, but just three fields are readable. Pairing
// them by list position would give id the blob's NotSet; pairing by field index gives it Integer.
// The null colour also shows the light grey default reaching the header.
TEST(HeaderAttributes, KindsFollowTheirOwnFieldPastABlob) {
  fx::LooseFeature f({{"blob", OFTBinary}, {"id", OFTInteger}, {"colorval", OFTString}, {"when", OFTDate}},
                     {fx::Binary{9}, 7, fx::Null{}, fx::Date{2020, 1, 2}});
  auto attributes = collect_header_attributes(f.get(), collect_field_kinds(f.definition()), std::nullopt);
  ASSERT_TRUE(attributes) << attributes.error().message();
  using K = AttributeValueKind;
  EXPECT_EQ(*attributes,
            (std::vector<HeaderAttribute>{
                {"id", fav::Integer{7}, K::Integer},
                {"colorval", fav::Color{Color{1.0f, 0.8f, 0.8f, 0.8f}}, K::Color},
                {"when", fav::TimeStamp{UtcDateTime::from_civil(2020, 1, 2)}, K::TimeStamp},
            }));
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
