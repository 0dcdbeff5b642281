// The conversions between the server's messages and the application's
// records, case by case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/api/feature_class_api/types.hpp"
#include "oxa/api/lido_api/types.hpp"
#include "oxa/api/srs_api/mod.hpp"
#include "oxa/api/user_api.hpp"
#include "oxa/api/utils.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;

// The warning events of one conversion: (target, message, value).
struct Warning {
  std::string target;
  std::string message;
  std::string value;
  // Compares all three members, which lets whole lists of warnings be checked with one EXPECT_EQ,
  // including their order and number.
  friend bool operator==(const Warning&, const Warning&) = default;
};
// GoogleTest finds this function by argument-dependent lookup and uses it to print a mismatch
// readably. It must stay in the namespace of Warning to be found.
void PrintTo(const Warning& w, std::ostream* os) { *os << w.target << " / " << w.message << " / " << w.value; }

// Keeps the order in which the events were recorded and skips other levels. An event without a
// field named "value" gives an empty value, so it still counts as a warning and is not dropped
// silently.
std::vector<Warning> warnings(const tracing::ScopedCapture& capture) {
  std::vector<Warning> out;
  for (const auto& e : capture.events()) {
    if (e.level != tracing::Level::Warn) continue;
    std::string value;
    for (const auto& f : e.fields)
      if (f.name == "value") value = f.value;
    out.push_back({e.target, e.message, value});
  }
  return out;
}

constexpr const char* kTypes = "oxa3_api::feature_class_api::types";

// One row of the table below: a number from the wire, the enumerator it must become and whether
// the conversion has to warn. target is the event target expected with that warning and has no
// effect in rows that do not warn.
struct EnumCase {
  const char* enumeration;
  const char* target;
  std::int32_t wire;
  int expected;  // the application value's number
  bool warns;
};

// Lets one table cover conversions with different result types by reducing each result to its
// number. A misspelt name reports a failure of its own and returns -1, which no row expects.
int convert(const EnumCase& c) {
  std::string e = c.enumeration;
  if (e == "FeatureType") return int(feature_type_from_proto(c.wire));
  if (e == "FeatureLockState") return int(feature_lock_state_from_proto(c.wire));
  if (e == "PropertyDataType") return int(property_data_type_from_proto(c.wire));
  if (e == "AttributeDataType") return int(attribute_data_type_from_proto(c.wire));
  if (e == "FeaturePropertyKind") return int(feature_property_kind_from_proto(c.wire));
  if (e == "AdditionalConstrainedInfo") return int(additional_constrained_info_from_proto(c.wire));
  if (e == "TargetType") return int(target_type_from_proto(c.wire));
  if (e == "AccessLevel") return int(access_level_from_proto(c.wire));
  ADD_FAILURE() << "no such enumeration " << e;
  return -1;
}

// The rows sit mainly at the edges: the last known number and the first one past it. An unknown
// number must become the enumeration's Unknown value, with one warning that names the original
// number.
TEST(EnumerationsFromWire, KnownNumbersMapAndOthersBecomeUnknownWithOneWarning) {
  // The result is not always the wire number. Property types 6 and 7 change places, and access
  // levels 0, 1, 2 and 4 become 1, 2, 4 and 8, with 3 an unknown gap between known numbers.
  // Feature type 11 yields 11 only because that is the number of Unknown, hence its warning.
  const EnumCase cases[] = {
      {"FeatureType", kTypes, 0, 0, false},
      {"FeatureType", kTypes, 10, 10, false},
      {"FeatureType", kTypes, 11, 11, true},
      {"FeatureType", kTypes, -1, 11, true},
      {"FeatureLockState", kTypes, 2, 2, false},
      {"FeatureLockState", kTypes, 3, 3, true},
      {"PropertyDataType", kTypes, 5, 5, false},
      {"PropertyDataType", kTypes, 6, 7, false},  // VecFloat64
      {"PropertyDataType", kTypes, 7, 6, false},  // VecBool
      {"PropertyDataType", kTypes, 9, 9, false},
      {"PropertyDataType", kTypes, 10, 10, true},
      {"AttributeDataType", kTypes, 4, 4, false},
      {"AttributeDataType", kTypes, 6, 6, false},
      {"AttributeDataType", kTypes, 7, 7, true},
      {"FeaturePropertyKind", kTypes, 1, 1, false},
      {"FeaturePropertyKind", kTypes, 2, 2, true},
      {"AdditionalConstrainedInfo", kTypes, 5, 5, false},
      {"AdditionalConstrainedInfo", kTypes, 6, 6, true},
      {"TargetType", "oxa3_api::lido_api::types", 1, 1, false},
      {"TargetType", "oxa3_api::lido_api::types", 5, 2, true},
      {"AccessLevel", "oxa3_api::user_api", 0, 1, false},
      {"AccessLevel", "oxa3_api::user_api", 1, 2, false},
      {"AccessLevel", "oxa3_api::user_api", 2, 4, false},
      {"AccessLevel", "oxa3_api::user_api", 3, 9, true},
      {"AccessLevel", "oxa3_api::user_api", 4, 8, false},
      {"AccessLevel", "oxa3_api::user_api", 8, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enumeration) + " wire " + std::to_string(c.wire));
    // A new capture for each row keeps the warnings of earlier rows out of the comparison.
    tracing::ScopedCapture capture;
    EXPECT_EQ(convert(c), c.expected);
    // Stays empty for known numbers, so the comparison also fails if a conversion warns without
    // need.
    std::vector<Warning> expected;
    if (c.warns)
      expected.push_back({c.target, std::string("Unknown enum variant for ") + c.enumeration, std::to_string(c.wire)});
    EXPECT_EQ(warnings(capture), expected);
  }
}

// The filter lets through errors alone, so the warning is not recorded. The mapping to Unknown
// must not depend on whether anyone listens for the event.
TEST(EnumerationsFromWire, ResultIsTheSameWithWarningsOff) {
  tracing::ScopedCapture capture(*tracing::Filter::parse("error"));
  EXPECT_EQ(property_data_type_from_proto(42), PropertyDataType::Unknown);
  EXPECT_EQ(access_level_from_proto(3), AccessLevel::Unknown);
  EXPECT_TRUE(capture.events().empty());
}

// Tags have two kinds of bad number. An unrecognised one, such as 9, is accepted as Unknown with a
// warning, while 0 is an error that the caller has to handle.
TEST(FeatureClassTags, DefaultIsRefusedAndUnknownTagsWarn) {
  tracing::ScopedCapture capture;
  EXPECT_EQ(feature_class_tag_from_proto(3).value(), FeatureClassTag::TexturedGeometry);
  EXPECT_EQ(feature_class_tag_from_proto(5).value(), FeatureClassTag::ShpCollection);
  EXPECT_EQ(feature_class_tag_from_proto(9).value(), FeatureClassTag::Unknown);
  // Compared before tag 0 is converted, so this list covers the three accepted tags: 3 and 5 add
  // nothing, 9 adds one entry.
  EXPECT_EQ(warnings(capture), (std::vector<Warning>{{kTypes, "Received unknown feature class tag", "9"}}));
  auto refused = feature_class_tag_from_proto(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tag Default has been deprecated");
}

// A description without an owner is refused, so tests that build their own use this to get past
// that check.
proto::User owner() {
  proto::User u;
  u.set_id(7);
  u.set_name("ann");
  u.set_right(proto::Write);
  return u;
}

// Needed for the same reason as owner(): a description without it is an error. The fields all hold
// non-default values, so one lost in conversion changes the serialized bytes compared later.
proto::SrsDefinition srs() {
  proto::SrsDefinition s;
  s.set_id(3);
  s.set_name("ETRS89 / UTM zone 32N");
  s.set_code_type("EPSG");
  s.set_code_name("25832");
  s.set_prefer_authority_definition(true);
  return s;
}

// A description with one element in every list.
proto::FeatureClassDescription full_description() {
  // Ids and names differ between the parts, so a value copied into the wrong place shows up in the
  // comparison. The error tests start from this message as well and break one part at a time, so
  // it must remain fully convertible.
  proto::FeatureClassDescription d;
  d.set_id(41);
  d.set_name("Profiles");
  d.set_type(proto::Profile);
  *d.mutable_owner() = owner();
  *d.mutable_srs() = srs();
  d.set_coordinatesystem(2);
  d.set_is_protected(true);
  auto* a = d.add_feature_attribute_descriptions();
  a->set_id(11);
  a->set_name("Colour");
  a->set_type(proto::Constrained);
  // Zero is set explicitly: an ordering that is present with value 0 must arrive as 0, whereas the
  // inner attribute "depth" leaves it unset and must arrive as nullopt.
  a->set_ordering(0);
  // A constrained attribute needs both the columns it offers and the table they come from; leaving
  // out the table makes the whole description an error.
  auto* data = a->mutable_constrained_data();
  auto* column = data->add_fields();
  column->set_column_name("hex");
  column->set_id(5);
  column->set_is_nullable(true);
  column->set_info(proto::ColorHex);
  column->set_datatype(proto::Text);
  auto* table = data->mutable_table();
  table->set_table_name("colours");
  table->set_schema_name("public");
  table->set_database_id(2);
  table->set_key_column_name("id");
  table->set_key_datatype(proto::Integer);
  auto* p = d.add_feature_property_descriptions();
  p->set_id(21);
  p->set_name("amplitude");
  p->set_type(proto::PropertyDataType_VecFloat64);
  p->set_dimension(3);
  p->set_kind(proto::Primitive);
  d.add_tags(proto::ShpCollection);
  // Attributes of sub-features are grouped under the kind they belong to and are converted like
  // the top-level ones, including their errors.
  auto* sa = d.add_sub_feature_attribute_descriptions();
  sa->set_sub_feature_kind("section");
  auto* inner = sa->add_feature_attribute_descriptions();
  inner->set_id(12);
  inner->set_name("depth");
  inner->set_type(proto::Double);
  auto* sf = d.add_subfeatures();
  sf->set_name("position_line");
  sf->set_feature_type(proto::MultiLine);
  sf->set_is_required(true);
  sf->set_is_position_line(true);
  auto* sp = d.add_sub_feature_property_descriptions();
  sp->set_sub_feature_kind("section");
  auto* inner_p = sp->add_feature_property_descriptions();
  inner_p->set_id(22);
  inner_p->set_name("flag");
  // Together with VecFloat64 above, this puts both of the property types whose numbers change
  // places into one description.
  inner_p->set_type(proto::PropertyDataType_VecBool);
  return d;
}

TEST(FeatureClassDescription, EveryPartIsConverted) {
  auto converted = feature_class_description_from_proto(full_description());
  ASSERT_TRUE(converted) << converted.error().message();
  const FeatureClass& fc = *converted;
  EXPECT_EQ(fc.name, "Profiles");
  EXPECT_EQ(fc.id, 41);
  EXPECT_EQ(fc.coordinatesystem, 2);
  EXPECT_TRUE(fc.is_protected);
  EXPECT_EQ(fc.feature_type, FeatureType::Profile);
  EXPECT_EQ(fc.owner, (UserAccount{"ann", 7, AccessLevel::Write}));
  // Generated protobuf messages have no equality operator, so the two are compared through their
  // serialized bytes.
  EXPECT_EQ(fc.srs.SerializeAsString(), srs().SerializeAsString());
  ASSERT_EQ(fc.attribute_descriptions.size(), 1u);
  // The initialisers follow the record's order: name, constraint, ordering, id, type. Names of
  // types change on the way: Text becomes String, Integer becomes Int and Double becomes Float.
  AttributeDescription colour{"Colour",
                              ConstraintDescription{{{"hex", 5, true, AdditionalConstrainedInfo::ColorHex,
                                                      AttributeDataType::String}},
                                                    {"colours", "public", "id", 2, AttributeDataType::Int}},
                              0,
                              11,
                              AttributeDataType::Constrained};
  EXPECT_EQ(fc.attribute_descriptions[0], colour);
  EXPECT_EQ(fc.property_descriptions,
            (std::vector<PropertyDescription>{
                {"amplitude", 21, 3, FeaturePropertyKind::Primitive, PropertyDataType::VecFloat64}}));
  EXPECT_EQ(fc.tags, std::vector<FeatureClassTag>{FeatureClassTag::ShpCollection});
  ASSERT_EQ(fc.sub_feature_attribute_descriptions.size(), 1u);
  EXPECT_EQ(fc.sub_feature_attribute_descriptions[0].sub_feature_kind, "section");
  EXPECT_EQ(fc.sub_feature_attribute_descriptions[0].descriptions,
            (std::vector<AttributeDescription>{{"depth", std::nullopt, std::nullopt, 12, AttributeDataType::Float}}));
  // The last of the three flags is allow_image, which was left unset in the message and therefore
  // reads as false.
  EXPECT_EQ(fc.subfeatures, (std::vector<SubFeature>{{"position_line", true, true, false, FeatureType::MultiLine}}));
  ASSERT_EQ(fc.sub_feature_property_descriptions.size(), 1u);
  EXPECT_EQ(fc.sub_feature_property_descriptions[0].descriptions[0].datatype, PropertyDataType::VecBool);
}

// Unknown numbers inside a description do not make it fail; they become Unknown one by one.
// Missing lists are no error either, unlike a missing owner or srs.
TEST(FeatureClassDescription, EmptyListsGiveEmptyListsAndUnknownNumbersStay) {
  proto::FeatureClassDescription d;
  *d.mutable_owner() = owner();
  d.mutable_owner()->set_right(static_cast<proto::AccessLevel>(3));
  *d.mutable_srs() = srs();
  // The cast passes a number without an enumerator through the typed setter, as it could arrive
  // from the wire.
  d.set_type(static_cast<proto::FeatureType>(12));
  d.add_tags(static_cast<proto::FeatureClassTag>(3));
  d.add_tags(static_cast<proto::FeatureClassTag>(5));
  d.add_tags(static_cast<proto::FeatureClassTag>(9));
  tracing::ScopedCapture capture;
  auto fc = feature_class_description_from_proto(d);
  ASSERT_TRUE(fc) << fc.error().message();
  EXPECT_EQ(fc->feature_type, FeatureType::Unknown);
  EXPECT_EQ(fc->owner.access, AccessLevel::Unknown);
  EXPECT_EQ(fc->tags, (std::vector<FeatureClassTag>{FeatureClassTag::TexturedGeometry, FeatureClassTag::ShpCollection,
                                                    FeatureClassTag::Unknown}));
  EXPECT_TRUE(fc->attribute_descriptions.empty());
  EXPECT_TRUE(fc->property_descriptions.empty());
  EXPECT_TRUE(fc->sub_feature_attribute_descriptions.empty());
  EXPECT_TRUE(fc->subfeatures.empty());
  EXPECT_TRUE(fc->sub_feature_property_descriptions.empty());
  // One warning each for access level 3, feature type 12 and tag 9. Tags 3 and 5 are known and
  // stay silent.
  EXPECT_EQ(warnings(capture).size(), 3u);
}

// A missing required part fails the whole conversion instead of giving a half-filled record, and
// the error names the field. The deprecated tag is refused with its own text, without the prefix
// that the missing fields get.
TEST(FeatureClassDescription, RepliesWithoutRequiredPartsAreErrors) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*damage)(proto::FeatureClassDescription&);
    const char* text;
  };
  const Case cases[] = {
      {"no owner", [](proto::FeatureClassDescription& d) { d.clear_owner(); },
       "The server's reply cannot be read: expected that owner field is set"},
      {"no srs", [](proto::FeatureClassDescription& d) { d.clear_srs(); },
       "The server's reply cannot be read: expected that srs field is set"},
      {"constraint without table",
       [](proto::FeatureClassDescription& d) {
         d.mutable_feature_attribute_descriptions(0)->mutable_constrained_data()->clear_table();
       },
       "The server's reply cannot be read: expected that table field is set"},
      {"constraint without table in a sub-feature",
       [](proto::FeatureClassDescription& d) {
         // Calling the mutable accessor is all that is needed: it makes the constraint present but
         // empty, so its table is missing. This also shows that errors from nested lists reach the
         // caller.
         d.mutable_sub_feature_attribute_descriptions(0)->mutable_feature_attribute_descriptions(0)
             ->mutable_constrained_data();
       },
       "The server's reply cannot be read: expected that table field is set"},
      {"deprecated tag", [](proto::FeatureClassDescription& d) { d.add_tags(static_cast<proto::FeatureClassTag>(0)); }, "Tag Default has been deprecated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for every case, so that the damage of one does not carry over into the next.
    auto d = full_description();
    c.damage(d);
    auto fc = feature_class_description_from_proto(d);
    ASSERT_FALSE(fc);
    EXPECT_EQ(fc.error().message(), c.text);
  }
}

TEST(FeatureClassSummary, ListingItemNeedsItsDescriptionAndKeepsTheCount) {
  proto::SimpleFeatureClassDescriptionWithFeatureCount item;
  auto* d = item.mutable_feature_class_description();
  d->set_id(5);
  d->set_name("Points");
  d->set_type(proto::PointSet);
  *d->mutable_owner() = owner();
  *d->mutable_srs() = srs();
  d->add_tags(proto::TexturedGeometry);
  auto* sf = d->add_subfeatures();
  sf->set_name("image");
  sf->set_allow_image(true);
  sf->set_feature_type(proto::Tin);
  auto converted = feature_class_with_count_from_proto(item);
  ASSERT_TRUE(converted) << converted.error().message();
  // The count has not been set yet. An absent count reads as zero and is not an error, unlike an
  // absent description.
  EXPECT_EQ(converted->feature_count, 0);
  EXPECT_EQ(converted->feature_class.name, "Points");
  EXPECT_EQ(converted->feature_class.id, 5);
  EXPECT_EQ(converted->feature_class.tags, std::vector<FeatureClassTag>{FeatureClassTag::TexturedGeometry});
  EXPECT_EQ(converted->feature_class.subfeatures,
            (std::vector<SubFeature>{{"image", false, false, true, FeatureType::Tin}}));

  item.set_feature_count(12);
  EXPECT_EQ(feature_class_with_count_from_proto(item)->feature_count, 12);
  // The damage builds up: first a part inside the description goes, then the description itself.
  // The inner error has to come first, since clearing the description leaves nothing inside to
  // examine.
  item.mutable_feature_class_description()->clear_srs();
  EXPECT_EQ(feature_class_with_count_from_proto(item).error().message(),
            "The server's reply cannot be read: expected that srs field is set");
  item.clear_feature_class_description();
  EXPECT_EQ(feature_class_with_count_from_proto(item).error().message(),
            "The server's reply cannot be read: expected that feature_class_description field is set");
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 500,000,000 ns gives ".500"
// and 1,000 ns gives ".000001". Years outside 0 to 9999 carry a sign, so year 10000 is written
// "+10000" and the year before 0 is "-0001".
TEST(CommitTime, FormatsUtcWithTheShortestExactFraction) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  };
  // Nanoseconds from 1,000,000,000 upwards express a leap second and are allowed at second 59:
  // 1,250,000,000 there reads as second 60 plus 250 ms, hence "00:00:60.250".
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00"},
      {0, 1'000'000, "1970-01-01T00:00:00.001"},
      {0, 1'000, "1970-01-01T00:00:00.000001"},
      {0, 1, "1970-01-01T00:00:00.000000001"},
      {1'700'000'000, 0, "2023-11-14T22:13:20"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.500"},
      {-1, 0, "1969-12-31T23:59:59"},
      {951'782'400, 0, "2000-02-29T00:00:00"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00"},
      {-62'135'596'801, 0, "0000-12-31T23:59:59"},
      {-62'167'219'201, 0, "-0001-12-31T23:59:59"},
      {253'402'300'800, 0, "+10000-01-01T00:00:00"},
      {59, 1'000'000'000, "1970-01-01T00:00:60"},
      {59, 1'250'000'000, "1970-01-01T00:00:60.250"},
  };
  for (const auto& c : cases) {
    auto text = timestamp_to_text(c.seconds, c.nanos);
    ASSERT_TRUE(text) << c.seconds << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.seconds << " s " << c.nanos << " ns";
  }
}

TEST(CommitTime, UnrepresentableTimesAreErrors) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Covers both limits of the nanoseconds and of the year. The two extreme 64-bit values must come
  // back as errors as well, so the range has to be checked without overflowing on the way.
  const Case cases[] = {
      {0, -1},
      {0, 2'000'000'000},
      {58, 1'000'000'000},  // a leap second only at second 59
      {INT64_MAX, 0},
      {INT64_MIN, 0},
      {8'210'298'412'800, 0},    // year 262144
      {-8'334'632'851'201, 0},   // year -262145
  };
  for (const auto& c : cases) {
    auto text = timestamp_to_text(c.seconds, c.nanos);
    // The streamed text is evaluated only if the assertion fails, which is exactly when there is a
    // value to dereference.
    ASSERT_FALSE(text) << c.seconds << " s " << c.nanos << " ns gave " << *text;
    EXPECT_EQ(text.error().message(), "The server's reply cannot be read: expected that we send correct time values");
  }
  // The last representable second.
  EXPECT_EQ(timestamp_to_text(8'210'298'412'799, 0).value(), "+262143-12-31T23:59:59");
  // The first representable second; the table above has the one before it, which is refused.
  EXPECT_EQ(timestamp_to_text(-8'334'632'851'200, 0).value(), "-262144-01-01T00:00:00");
}

// The user is optional and becomes nullopt when absent, while the creation time is required. Both
// ids are small numbers in the same record, so they differ here, 4 for the user and 9 for the
// commit, to expose a mix-up.
TEST(Commit, TakesTheCommitIdAndNeedsTheCreationTime) {
  proto::CommitDesc desc;
  desc.set_id(9);
  desc.set_commit_message("survey");
  desc.set_user_id(4);
  desc.mutable_created_at()->set_seconds(1'700'000'000);
  EXPECT_EQ(commit_from_proto(desc).value(), (Commit{"survey", "2023-11-14T22:13:20", 4, 9}));
  desc.clear_user_id();
  EXPECT_EQ(commit_from_proto(desc)->user_id, std::nullopt);
  desc.clear_created_at();
  EXPECT_EQ(commit_from_proto(desc).error().message(),
            "The server's reply cannot be read: expected that Timestamp field is set");
}

// An element without a body is an error, but a link with an unknown target type is still
// converted, with Unknown in its place. In the other direction Unknown is refused, because there
// is no wire number to send for it.
TEST(Lido, ElementsNeedTheirBodyAndLinksKeepUnknownTargets) {
  proto::LidoElement element;
  element.set_id(3);
  element.mutable_body()->set_label("Survey B");
  element.mutable_body()->set_owner_id(2);
  EXPECT_EQ(lido_element_from_proto(element).value(), (LidoNode{"Survey B", 3, 2}));
  element.clear_body();
  EXPECT_EQ(lido_element_from_proto(element).error().message(),
            "The server's reply cannot be read: expected that Field `body` is set.");

  proto::NodeLink link;
  link.set_id(1);
  link.set_ref_id(2);
  link.set_parent_id(3);
  link.set_owner_id(4);
  link.set_sibling_rank(-5);
  link.set_target_type(static_cast<proto::TargetType>(7));
  // The record places the sibling rank before the owner, so -5 comes ahead of 4. The five numbers
  // are all different, which makes swapped fields visible.
  EXPECT_EQ(node_link_from_proto(link), (LidoLink{1, 2, 3, -5, 4, TargetType::Unknown}));
  auto refused = target_type_to_proto(TargetType::Unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Sending a Unknown value is not supported");
}

// One leading plus and leading zeros are accepted; spaces, a minus and a sign without digits are
// not. 4294967295 is the largest 32-bit value and one more is too large. A wrong character
// outranks the size: "99999999999x" reports an invalid digit although its digits alone would be
// too large.
TEST(SrsSelection, EpsgCodesParseAsUnsigned32BitNumbers) {
  struct Case {
    const char* text;
    // Not compared in rows that expect an error, where it is 0 as a filler.
    std::uint32_t code;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"4326", 4326, nullptr},
      {"+4326", 4326, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"007", 7, nullptr},
      {"4326 ", 0, "invalid digit found in string"},
      {" 4326", 0, "invalid digit found in string"},
      {"-4326", 0, "invalid digit found in string"},
      {"+", 0, "invalid digit found in string"},
      {"-", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
      {"", 0, "cannot parse integer from empty string"},
      {"4294967296", 0, "number too large to fit in target type"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
      {"99999999999x", 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    auto params = srs_params_from_selection({c.text, SrsKind::Epsg});
    if (c.error) {
      ASSERT_FALSE(params);
      EXPECT_EQ(params.error().message(), c.error);
    } else {
      ASSERT_TRUE(params) << params.error().message();
      ASSERT_TRUE(params->has_epsg());
      EXPECT_EQ(params->epsg().code(), c.code);
    }
  }
}

// Unlike EPSG codes, these kinds are not parsed or trimmed: outer spaces and even an empty text
// reach the message as they are.
TEST(SrsSelection, TextKindsPassTheTextUnchanged) {
  auto wkt = srs_params_from_selection({"", SrsKind::Wkt});
  // The has_wkt check matters because an unset message would also return an empty format, so the
  // text alone would not show that the kind was chosen.
  ASSERT_TRUE(wkt && wkt->has_wkt());
  EXPECT_EQ(wkt->wkt().format(), "");
  auto esri = srs_params_from_selection({"PROJCS[\"x\"]", SrsKind::Esri});
  ASSERT_TRUE(esri && esri->has_esri());
  EXPECT_EQ(esri->esri().format(), "PROJCS[\"x\"]");
  auto proj = srs_params_from_selection({" +proj=longlat ", SrsKind::Proj4});
  ASSERT_TRUE(proj && proj->has_proj4());
  EXPECT_EQ(proj->proj4().format(), " +proj=longlat ");
}

TEST(NewAttribute, OptionalPartsAreWrittenOnlyWhenPresent) {
  // The initialisers are name, constraint, sub-feature kind, ordering and type. The three in the
  // middle are optional, and nullopt must leave the field unset rather than write a default.
  NewAttributeDescription plain{"colour", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::Color};
  auto converted = feature_attribute_description_to_proto(plain);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->type(), proto::ColorAttribute);
  EXPECT_FALSE(converted->has_constrained_data());
  EXPECT_FALSE(converted->has_sub_feature_kind());
  EXPECT_FALSE(converted->has_ordering());

  NewAttributeDescription placed{"depth", std::nullopt, std::string(), 0, AttributeDataType::Float};
  converted = feature_attribute_description_to_proto(placed);
  ASSERT_TRUE(converted);
  // Present empty and zero values are written: field 4 empty, field 5 zero.
  EXPECT_EQ(converted->SerializeAsString(), std::string("\x0a\x05" "depth" "\x10\x01" "\x22\x00" "\x28\x00", 13));

  // The constraint is flat here, with the table's details and the columns side by side, whereas
  // the message has a separate table part. The checks below follow each value to its new place.
  NewAttributeDescription constrained{
      "kind",
      NewConstraintDescription{"kinds", "public", "id", 3, AttributeDataType::Int, {{"hex", AdditionalConstrainedInfo::ColorHex}}},
      "section",
      2,
      AttributeDataType::Constrained};
  converted = feature_attribute_description_to_proto(constrained);
  ASSERT_TRUE(converted);
  const auto& data = converted->constrained_data();
  EXPECT_EQ(data.table().table_name(), "kinds");
  EXPECT_EQ(data.table().schema_name(), "public");
  EXPECT_EQ(data.table().key_column_name(), "id");
  EXPECT_EQ(data.table().database_id(), 3);
  EXPECT_EQ(data.table().key_datatype(), proto::Integer);
  ASSERT_EQ(data.fields_size(), 1);
  EXPECT_EQ(data.fields(0).column_name(), "hex");
  EXPECT_EQ(data.fields(0).info(), proto::ColorHex);
  EXPECT_EQ(converted->sub_feature_kind(), "section");
  EXPECT_EQ(converted->ordering(), 2);
}

TEST(NewAttribute, UnknownValuesCannotBeSent) {
  // Builds a constrained attribute from the three values that can be Unknown, so that each case
  // below differs from a valid one in a single place.
  auto with = [](AttributeDataType type, AttributeDataType key, AdditionalConstrainedInfo info) {
    return NewAttributeDescription{"a", NewConstraintDescription{"t", "s", "k", 1, key, {{"c", info}}}, std::nullopt,
                                   std::nullopt, type};
  };
  // Unknown is refused wherever it occurs: as the attribute's own type, as the type of the key
  // column and as the info of a column inside the list.
  const NewAttributeDescription cases[] = {
      {"a", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::Unknown},
      with(AttributeDataType::Constrained, AttributeDataType::Unknown, AdditionalConstrainedInfo::NoInfo),
      with(AttributeDataType::Constrained, AttributeDataType::Int, AdditionalConstrainedInfo::Unknown),
  };
  for (const auto& c : cases) {
    auto converted = feature_attribute_description_to_proto(c);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), "Sending a Unknown value is not supported");
  }
}

// The message is quoted and follows the description of the code. When it is empty the whole
// message part is left out, including the comma.
TEST(StatusText, RendersCodeDescriptionAndMessage) {
  EXPECT_EQ(display(StatusError{{nh::StatusCode::NotFound, "User bob not found"}}),
            "code: 'Some requested entity was not found', message: \"User bob not found\"");
  EXPECT_EQ(display(StatusError{{nh::StatusCode::NotFound, ""}}), "code: 'Some requested entity was not found'");
  EXPECT_EQ(display(StatusError{{nh::StatusCode::Unauthenticated, "Invalid session"}}),
            "code: 'The request does not have valid authentication credentials', message: \"Invalid session\"");
  // 0 to 16 is the full range of gRPC status codes, so a code without a description would be found
  // here.
  for (int code = 0; code <= 16; ++code)
    EXPECT_FALSE(status_code_description(nh::StatusCode(code)).empty()) << code;
  EXPECT_EQ(status_code_description(nh::StatusCode::Ok), "The operation completed successfully");
  EXPECT_EQ(status_code_description(nh::StatusCode::Unimplemented), "Operation is not implemented or not supported");
}

}  // namespace
}  // namespace oxa::api
