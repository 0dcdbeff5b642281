// The version parser and caret requirement of the version gate, and the
// attribute mapping of a feature class description.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <string_view>

#include "oxa/api/common/attribute_mapping.hpp"
#include "oxa/api/common/semver.hpp"

namespace oxa::api {
namespace {

// One version text and what the gate makes of it. passes is read only when parses is true; rows
// that do not parse carry false.
struct GateCase {
  const char* version;
  bool parses;
  bool passes;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.version; }


class SemverGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(SemverGate, ParsesStrictlyAndMatchesTheCaretRequirement) {
  const auto& c = GetParam();
  // A caret requirement on 3.18.0 accepts 3.18.0 and later within major version 3: 3.25.1 passes,
  // 3.17.9 and 4.0.0 do not.
  auto requirement = parse_semver("3.18.0");
  ASSERT_TRUE(requirement);
  auto version = parse_semver(c.version);
  // The error is read only when there is no value, since a result that holds a version has no
  // error to show.
  ASSERT_EQ(version.has_value(), c.parses) << (version ? "" : version.error());
  if (version) {
    EXPECT_EQ(satisfies_caret(*version, *requirement), c.passes);
  } else {
    // A refused text has to come with a reason.
    EXPECT_FALSE(version.error().empty());
  }
}

// Build metadata does not affect the match, while a pre-release parses and is then refused, even
// 3.19.0-rc.1 with its higher minor number. The rows that do not parse cover a prefix, a missing
// part, leading zeros, blanks, empty or invalid identifiers, and a number too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Versions, SemverGate,
    ::testing::Values(GateCase{"3.18.0", true, true}, GateCase{"3.18.5", true, true}, GateCase{"3.25.1", true, true},
                      GateCase{"3.18.1+build.7", true, true}, GateCase{"3.18.0+hotfix", true, true},
                      GateCase{"3.17.9", true, false}, GateCase{"4.0.0", true, false},
                      GateCase{"2.99.99", true, false}, GateCase{"3.19.0-rc.1", true, false},
                      GateCase{"3.18.0-alpha", true, false}, GateCase{"v3.18.0", false, false},
                      GateCase{"3.18", false, false}, GateCase{"03.18.0", false, false},
                      GateCase{"3.018.0", false, false}, GateCase{" 3.18.0", false, false},
                      GateCase{"3.18.0 ", false, false}, GateCase{"3.18.0-", false, false},
                      GateCase{"3.18.0-01", false, false}, GateCase{"3.18.0+", false, false},
                      GateCase{"3.18.0-a..b", false, false}, GateCase{"3.18.0-a_b", false, false},
                      GateCase{"99999999999999999999.0.0", false, false}),
    [](const ::testing::TestParamInfo<GateCase>& case_info) {
      // The version text with its signs spelled out: 3.18.0-rc.1 gives 3_18_0m_rc_1.
      std::string name;
      // gtest takes only letters, digits and underscores in a name and wants no duplicates. A code
      // of its own for a blank keeps "3.18.0" and "3.18.0 " apart, as 3_18_0 and 3_18_0sp_.
      for (const char c : std::string_view(case_info.param.version)) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) name += c;
        else if (c == '.') name += '_';
        else if (c == '-') name += "m_";
        else if (c == '+') name += "p_";
        else if (c == ' ') name += "sp_";
        else name += "u_";
      }
      return name;
    });

TEST(Semver, EmptyTextAndParts) {
  EXPECT_EQ(parse_semver("").error(), "empty string, expected a semver version");
  // Only the first hyphen starts the pre-release, so the one in x-y stays part of it. Leading
  // zeros are kept in build metadata, though 3.18.0-01 above is refused for one in the
  // pre-release.
  auto v = parse_semver("3.19.2-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 19u);
  EXPECT_EQ(v->patch, 2u);
  EXPECT_EQ(v->pre, "rc.1.x-y");
  EXPECT_EQ(v->build, "build.007");
}

// Builds one attribute of a class description, with just the two fields these tests set.
network::proto::FeatureAttributeDescription record(const char* name, std::int64_t id) {
  network::proto::FeatureAttributeDescription d;
  d.set_name(name);
  d.set_id(id);
  return d;
}

TEST(AttributeMapping, KeysByAttributeKeyAndLastIdWins) {
  using geometry::FeatureAttributeKey;
  namespace key = geometry::feature_attribute_key;
  // Names are matched by case: "Color" gives the built-in key and "color" a custom one, so the two
  // records do not collide.
  auto mapping = collect_attribute_mapping({record("Color", 3), record("color", 4)});
  ASSERT_EQ(mapping.size(), 2u);
  EXPECT_EQ(mapping.at({FeatureAttributeKey(key::Color{}), std::nullopt}), 3);
  EXPECT_EQ(mapping.at({FeatureAttributeKey(key::Custom{"color"}), std::nullopt}), 4);

  // Two records with one key leave one entry, and the later id, 9, replaces 5.
  mapping = collect_attribute_mapping({record("oname", 5), record("oname", 9)});
  ASSERT_EQ(mapping.size(), 1u);
  EXPECT_EQ(mapping.at({FeatureAttributeKey(key::Oname{}), std::nullopt}), 9);

  EXPECT_TRUE(collect_attribute_mapping({}).empty());
}

}  // namespace
}  // namespace oxa::api
