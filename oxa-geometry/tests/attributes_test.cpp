/*
 * Checks attribute names, keys, values and lists against tables of expected results. A name is
 * read into a key with from_attribute_name and written back with to_attribute_name, so both
 * directions are held to the same rows. Values are checked through their display text and their
 * debug text, with timestamps resting on the UtcDateTime conversions tested before them. The last
 * tests merge lists of key and value pairs and then change an original to see that its copies stay
 * as they were. The tests share only constant data, so they can run in any order.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "oxa/geometry/attributes.hpp"

namespace oxa::geometry {
namespace {
namespace fak = feature_attribute_key;
namespace fav = feature_attribute_value;
namespace sak = segy_attribute_key;

struct NamedKey {
  const char* name;
  FeatureAttributeKey key;
};

// Every key with a fixed name.
const NamedKey kFixedKeys[] = {
    {"Color", fak::Color{}},
    {"m_coc", fak::ConstrainedColor{}},
    {"m_gid", fak::Id{}},
    {"oname", fak::Oname{}},
    {"m_captured_version", fak::CapturedVersion{}},
    {"m_subfeature_kind", fak::SubfeatureKind{}},
    {"m_subfeature_image_metadata", fak::SubfeatureImageMetadata{}},
    {"m_sample_interval", FeatureAttributeKey{sak::SampleInterval{}}},
    {"m_trace_max_length", FeatureAttributeKey{sak::MaxTraceLength{}}},
    {"m_text_header", FeatureAttributeKey{sak::TextHeader{}}},
    {"m_binary_header", FeatureAttributeKey{sak::BinaryHeader{}}},
    {"m_volume_label", FeatureAttributeKey{sak::VolumeLabel{}}},
    {"m_segy_settings", FeatureAttributeKey{sak::SegySettings{}}},
    {"shapestyle", fak::ShapeStyle{}},
    {"shapetype", fak::ShapeType{}},
    {"m_relative_surface_section_height", fak::RelativeSurfaceSectionHeight{}},
    {"m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use", fak::WebPopTilingLimit{}},
};

// A key that wrongly fell through to Custom would still write the right name, so the second check
// compares the keys themselves. Custom and fixed keys are unequal even when they spell the same
// name.
TEST(FeatureAttributeKey, FixedNamesRoundTrip) {
  for (const auto& [name, key] : kFixedKeys) {
    EXPECT_EQ(key.to_attribute_name(), name);
    EXPECT_EQ(FeatureAttributeKey::from_attribute_name(name), key) << name;
  }
}

// Names that carry a number or a suffix. A header number may have one plus sign and leading zeros
// and goes up to 65535; anything else leaves the whole name, unchanged, in a Custom key. So
// "m_extended_header_003" is read as 3 and written back as "m_extended_header_3", while
// "m_extended_header_65536" stays custom.
TEST(FeatureAttributeKey, NamesWithPayloads) {
  struct Case {
    const char* name;
    FeatureAttributeKey key;
    const char* written;  // the name written back from the key
  };
  // A download suffix starts after the underscore that follows "download". A bare trailing
  // underscore therefore gives an empty suffix, and "m_additional_downloads", with no underscore
  // there, is custom. Case counts too: "color" and "M_GID" do not match the fixed names.
  const Case cases[] = {
      {"m_extended_header_3", FeatureAttributeKey{sak::ExtraTextHeader{3}}, "m_extended_header_3"},
      {"m_extended_header_003", FeatureAttributeKey{sak::ExtraTextHeader{3}}, "m_extended_header_3"},
      {"m_extended_header_+3", FeatureAttributeKey{sak::ExtraTextHeader{3}}, "m_extended_header_3"},
      {"m_extended_header_0", FeatureAttributeKey{sak::ExtraTextHeader{0}}, "m_extended_header_0"},
      {"m_extended_header_65535", FeatureAttributeKey{sak::ExtraTextHeader{65535}}, "m_extended_header_65535"},
      {"m_extended_header_000065535", FeatureAttributeKey{sak::ExtraTextHeader{65535}}, "m_extended_header_65535"},
      {"m_extended_header_65536", fak::Custom{"m_extended_header_65536"}, "m_extended_header_65536"},
      {"m_extended_header_99999999999999999999", fak::Custom{"m_extended_header_99999999999999999999"},
       "m_extended_header_99999999999999999999"},
      {"m_extended_header_", fak::Custom{"m_extended_header_"}, "m_extended_header_"},
      {"m_extended_header_-1", fak::Custom{"m_extended_header_-1"}, "m_extended_header_-1"},
      {"m_extended_header_+", fak::Custom{"m_extended_header_+"}, "m_extended_header_+"},
      {"m_extended_header_++3", fak::Custom{"m_extended_header_++3"}, "m_extended_header_++3"},
      {"m_extended_header_x", fak::Custom{"m_extended_header_x"}, "m_extended_header_x"},
      {"m_extended_header_3 ", fak::Custom{"m_extended_header_3 "}, "m_extended_header_3 "},
      {"m_replace_download", fak::AdditionalDownload{true, std::nullopt}, "m_replace_download"},
      {"m_additional_download", fak::AdditionalDownload{false, std::nullopt}, "m_additional_download"},
      {"m_additional_download_front", fak::AdditionalDownload{false, "front"}, "m_additional_download_front"},
      {"m_replace_download_a_b", fak::AdditionalDownload{true, "a_b"}, "m_replace_download_a_b"},
      {"m_additional_download_", fak::AdditionalDownload{false, ""}, "m_additional_download_"},
      {"m_additional_downloads", fak::Custom{"m_additional_downloads"}, "m_additional_downloads"},
      {"m_replace_downloadx", fak::Custom{"m_replace_downloadx"}, "m_replace_downloadx"},
      {"color", fak::Custom{"color"}, "color"},
      {"Oname", fak::Custom{"Oname"}, "Oname"},
      {"M_GID", fak::Custom{"M_GID"}, "M_GID"},
      {"", fak::Custom{""}, ""},
      {"Höhe", fak::Custom{"Höhe"}, "Höhe"},
  };
  for (const auto& c : cases) {
    // Reading a name yields a key directly, with no error to check: even the empty name becomes a
    // Custom key.
    const auto key = FeatureAttributeKey::from_attribute_name(c.name);
    EXPECT_EQ(key, c.key) << c.name << " read as " << debug(key);
    EXPECT_EQ(key.to_attribute_name(), c.written);
  }
}

TEST(FeatureAttributeKey, EqualityFollowsPayloads) {
  EXPECT_NE(FeatureAttributeKey{sak::ExtraTextHeader{1}}, FeatureAttributeKey{sak::ExtraTextHeader{2}});
  EXPECT_NE(FeatureAttributeKey{sak::TextHeader{}}, FeatureAttributeKey{sak::BinaryHeader{}});
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_NE((FeatureAttributeKey{fak::AdditionalDownload{true, std::nullopt}}),
            (FeatureAttributeKey{fak::AdditionalDownload{false, std::nullopt}}));
  // No suffix and an empty suffix are different names, so different keys.
  EXPECT_NE((FeatureAttributeKey{fak::AdditionalDownload{false, std::nullopt}}),
            (FeatureAttributeKey{fak::AdditionalDownload{false, ""}}));
  EXPECT_NE(FeatureAttributeKey{fak::Custom{"a"}}, FeatureAttributeKey{fak::Custom{"A"}});

  // A custom key spelling a fixed name writes that name and reads back as the fixed key.
  const FeatureAttributeKey custom = fak::Custom{"oname"};
  // Keys compare by kind first, so the custom spelling differs from Oname until it has gone
  // through its name.
  EXPECT_NE(custom, FeatureAttributeKey{fak::Oname{}});
  EXPECT_EQ(FeatureAttributeKey::from_attribute_name(custom.to_attribute_name()), FeatureAttributeKey{fak::Oname{}});
}

// Keys from the sak namespace are wrapped in Segy(...), and a payload is shown inside its own
// key's form.
TEST(FeatureAttributeKey, DebugForms) {
  EXPECT_EQ(debug(FeatureAttributeKey{fak::Oname{}}), "Oname");
  EXPECT_EQ(debug(FeatureAttributeKey{sak::TextHeader{}}), "Segy(TextHeader)");
  EXPECT_EQ(debug(FeatureAttributeKey{sak::ExtraTextHeader{7}}), "Segy(ExtraTextHeader(7))");
  EXPECT_EQ(debug(FeatureAttributeKey{fak::AdditionalDownload{true, "a"}}),
            "AdditionalDownload { replace: true, suffix: Some(\"a\") }");
  EXPECT_EQ(debug(FeatureAttributeKey{fak::AdditionalDownload{false, std::nullopt}}),
            "AdditionalDownload { replace: false, suffix: None }");
  // Quotes inside the name come out escaped: the text compared here is Custom("say \"hi\"").
  EXPECT_EQ(debug(FeatureAttributeKey{fak::Custom{"say \"hi\""}}), "Custom(\"say \\\"hi\\\"\")");
}

// Seconds are rounded toward minus infinity, so the nanosecond part stays between 0 and
// 999'999'999 and counts forward, also for negative times. For -1'001 ms the second is -2 and the
// rest is 999 ms, as -2'000 + 999 = -1'001. Truncating toward zero would give -1 and a negative
// rest.
TEST(UtcDateTime, MillisecondsTakenDownward) {
  struct Case {
    std::int64_t millis;
    UtcDateTime time;
  };
  const Case cases[] = {
      {0, {0, 0}},
      {1'500, {1, 500'000'000}},
      {-1, {-1, 999'000'000}},
      {-1'000, {-1, 0}},
      {-1'001, {-2, 999'000'000}},
  };
  // The way back is exact because the rows hold whole milliseconds.
  for (const auto& c : cases) {
    EXPECT_EQ(UtcDateTime::from_unix_millis(c.millis), c.time) << c.millis;
    EXPECT_EQ(c.time.unix_millis(), c.millis);
  }
  // Sub-millisecond parts are dropped downward, also before 1970.
  EXPECT_EQ((UtcDateTime{-1, 999'999'999}).unix_millis(), -1);
  // 999'999 ns is just short of a millisecond and adds nothing. In the check above, 999'999'999 ns
  // adds 999 to -1'000, which gives -1.
  EXPECT_EQ((UtcDateTime{0, 999'999}).unix_millis(), 0);
  EXPECT_EQ(UtcDateTime::from_civil(2020, 1, 2), (UtcDateTime{1'577'923'200, 0}));
  // The last argument is in nanoseconds. One second before the epoch is second -1, and the 5 ns
  // count forward from there.
  EXPECT_EQ(UtcDateTime::from_civil(1969, 12, 31, 23, 59, 59, 5), (UtcDateTime{-1, 5}));
}

// Floats are written without an exponent, using the shortest digits that identify the value, and a
// whole number gets no decimal point: 3.0 gives "3". The sign of negative zero is kept.
TEST(DisplayAttributeValue, Texts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FeatureAttributeValue value;
    const char* text;
  };
  // A colour's first constructor argument is written last, so Color{1, 0.5, 0, 0.25} reads
  // "0.5/0/0.25/1". A timestamp's fraction is left out when zero and otherwise takes three, six or
  // nine digits, as few as hold it: 1'000 ns gives ".000001". Years are padded to four digits
  // after any minus sign and grow beyond that when needed.
  const Case cases[] = {
      {fav::NotSet{}, ""},
      {fav::Integer{42}, "42"},
      {fav::Integer{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {fav::Float{3.0}, "3"},
      {fav::Float{0.1}, "0.1"},
      {fav::Float{1e-7}, "0.0000001"},
      {fav::Float{-2.5}, "-2.5"},
      {fav::Float{1e20}, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value
      // (99999999999999991611392).
      {fav::Float{1e23}, "100000000000000000000000"},
      {fav::Float{-4.35e22}, "-43500000000000000000000"},
      {fav::Float{123.456}, "123.456"},
      {fav::Float{1.5e-10}, "0.00000000015"},
      {fav::Float{-0.0}, "-0"},
      {fav::Float{std::numeric_limits<double>::quiet_NaN()}, "NaN"},
      {fav::Float{inf}, "inf"},
      {fav::Float{-inf}, "-inf"},
      {fav::String{"a b"}, "a b"},
      {fav::Bool{true}, "true"},
      {fav::Bool{false}, "false"},
      {fav::Color{Color{1.0f, 0.5f, 0.0f, 0.25f}}, "0.5/0/0.25/1"},
      // The 32-bit value's shortest text, not the widened double's.
      {fav::Color{Color{1.0f, 0.1f, 0.2f, 0.3f}}, "0.1/0.2/0.3/1"},
      {fav::Color{Color{1.0f, 1e20f, 16777216.0f, 2.5e-6f}}, "100000000000000000000/16777216/0.0000025/1"},
      {fav::TimeStamp{UtcDateTime::from_civil(2020, 1, 2)}, "timestamp: 2020-01-02 00:00:00 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(1999, 12, 31, 23, 59, 58, 500'000'000)},
       "timestamp: 1999-12-31 23:59:58.500 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(2024, 2, 29, 1, 2, 3, 1'000)},
       "timestamp: 2024-02-29 01:02:03.000001 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(2024, 2, 29, 1, 2, 3, 7)},
       "timestamp: 2024-02-29 01:02:03.000000007 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_unix_millis(-1)}, "timestamp: 1969-12-31 23:59:59.999 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(5, 3, 1)}, "timestamp: 0005-03-01 00:00:00 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(12345, 3, 1)}, "timestamp: 12345-03-01 00:00:00 UTCs"},
      {fav::TimeStamp{UtcDateTime::from_civil(-44, 3, 15)}, "timestamp: -0044-03-15 00:00:00 UTCs"},
  };
  for (const auto& c : cases) {
    // The debug form goes into the message because the display text loses the type: Bool{true} and
    // a String holding "true" would look alike.
    EXPECT_EQ(display_attribute_value(c.value), c.text) << debug(c.value);
  }
}

// A default-constructed value is NotSet. Unlike the display text, the debug text keeps ".0" on a
// whole float, so Float and Integer stay distinguishable.
TEST(FeatureAttributeValue, DebugForms) {
  EXPECT_EQ(debug(FeatureAttributeValue{}), "NotSet");
  EXPECT_EQ(debug(FeatureAttributeValue{fav::Float{2.0}}), "Float(2.0)");
  EXPECT_EQ(debug(FeatureAttributeValue{fav::TimeStamp{UtcDateTime{0, 1'000'000}}}),
            "TimeStamp(1970-01-01T00:00:00.001Z)");
  const FeatureAttributeList list{{fak::Color{}, fav::Integer{1}}, {fak::Oname{}, fav::String{"a"}}};
  EXPECT_EQ(debug(list), "[(Color, Integer(1)), (Oname, String(\"a\"))]");
  EXPECT_EQ(debug(FeatureAttributeList{}), "[]");
}

// Takes both lists by value, so a test can pass a constant list it uses again or a braced list,
// and merge_attribute_maps still gets lists it may consume.
FeatureAttributeList merged(FeatureAttributeList source, FeatureAttributeList target) {
  return merge_attribute_maps(std::move(source), std::move(target));
}

// For each source pair the first target pair with an equal key decides: NotSet is filled in place,
// any other value is kept, and a key not found is appended in source order. In the first row Color
// is found as NotSet and becomes 1, then Oname is appended, so the result equals the source. List
// equality includes order, so misplaced pairs fail as well.
TEST(MergeAttributeMaps, FillsNotSetKeepsValuesAppendsNewKeys) {
  const FeatureAttributeList source{{fak::Color{}, fav::Integer{1}}, {fak::Oname{}, fav::String{"a"}}};
  struct Case {
    FeatureAttributeList target;
    FeatureAttributeList expected;
  };
  const Case cases[] = {
      {{{fak::Color{}, fav::NotSet{}}}, source},
      {{{fak::Color{}, fav::Integer{2}}}, {{fak::Color{}, fav::Integer{2}}, {fak::Oname{}, fav::String{"a"}}}},
      {{}, source},
      // The target's order is kept; a found pair stays in place.
      {{{fak::Id{}, fav::Bool{true}}, {fak::Oname{}, fav::NotSet{}}},
       {{fak::Id{}, fav::Bool{true}}, {fak::Oname{}, fav::String{"a"}}, {fak::Color{}, fav::Integer{1}}}},
      // Only the first matching target pair is looked at.
      {{{fak::Color{}, fav::Integer{5}}, {fak::Color{}, fav::NotSet{}}},
       {{fak::Color{}, fav::Integer{5}}, {fak::Color{}, fav::NotSet{}}, {fak::Oname{}, fav::String{"a"}}}},
      // A custom key spelling a fixed name is another key.
      {{{fak::Custom{"Color"}, fav::NotSet{}}},
       {{fak::Custom{"Color"}, fav::NotSet{}}, {fak::Color{}, fav::Integer{1}}, {fak::Oname{}, fav::String{"a"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged(source, c.target), c.expected) << debug(c.target);
  }
}

// Source pairs are merged one after another into the growing target, so a repeated key meets the
// pair its predecessor appended and the result holds one pair. With 1 then 2 the first value
// stays; with NotSet then 2 the second fills the gap.
TEST(MergeAttributeMaps, RepeatedSourceKeySeesPairsAppendedEarlier) {
  const FeatureAttributeKey key = fak::AdditionalDownload{false, "x"};
  EXPECT_EQ(merged({{key, fav::Integer{1}}, {key, fav::Integer{2}}}, {}),
            (FeatureAttributeList{{key, fav::Integer{1}}}));
  EXPECT_EQ(merged({{key, fav::NotSet{}}, {key, fav::Integer{2}}}, {}),
            (FeatureAttributeList{{key, fav::Integer{2}}}));
}

// Covers both copy_attribute_list and the plain copy constructor. The key's string and the value's
// string are both replaced afterwards, since either payload could be shared on its own.
TEST(FeatureAttributeList, CopiesAreDeep) {
  FeatureAttributeList original{{fak::Custom{"name"}, fav::String{"value"}}};
  FeatureAttributeList copy = copy_attribute_list(original);
  FeatureAttributeList whole = original;
  original[0].second = fav::String{"changed"};
  original[0].first = fak::Custom{"other"};
  const FeatureAttributeList expected{{fak::Custom{"name"}, fav::String{"value"}}};
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(whole, expected);
}

}  // namespace
}  // namespace oxa::geometry
