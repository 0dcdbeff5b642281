/*
 * Checks the rules of the application's shared states and the JSON form of profile attributes.
 * Each state has its own lock, and a thread holding one may go on only to states later in a fixed
 * order. Selecting a feature class goes through three of these states and rebuilds the lists that
 * depend on its kinds. Attribute types convert between enum value, name and number, and their
 * names are what the JSON holds. Reading goes through a strict parse first, then a conversion that
 * can refuse the value.
 */
#include "tarnwell/helper/states.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan_fixture.hpp"
#include "tarnwell/helper/records_json.hpp"

namespace tarnwell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StateLocks, TakenInTheFixedOrderOnly) {
  ApplicationStates s;
  {
    // The names stay in scope until the closing brace, so all six locks are held together. This
    // sequence is the permitted order.
    auto a = s.app.lock();
    auto f = s.folder.lock();
    auto u = s.user_data.lock();
    auto m = s.user_mask.lock();
    auto d = s.file_data.lock();
    auto at = s.attribute.lock();
  }
  {
    auto d = s.file_data.lock();
    // `user_mask` comes before `file_data` in the order, so asking for it now is refused. Asking
    // again for the state already held throws as well, where an ordinary mutex would block or be
    // undefined.
    EXPECT_THROW((void)s.user_mask.lock(), std::logic_error);
    EXPECT_THROW((void)s.file_data.lock(), std::logic_error);
    // Refused before waiting, so the state is still free afterwards.
  }
  {
    auto m = s.user_mask.lock();
    auto d = s.file_data.lock();
  }
  // One after another in any order is fine.
  { auto d = s.file_data.lock(); }
  { auto a = s.app.lock(); }
}

TEST(StateSelection, ChoosingAClassResetsMasksAndFilesButKeepsTheRest) {
  ApplicationStates s;
  s.user_data.lock()->user_data = UserData{};
  {
    // The block ends the lock before `select_feature_class` is called, which needs the same states
    // and would be refused while this thread still held one.
    auto m = s.user_mask.lock();
    m->masks = {{"a", "b"}};
    m->name_attribute = "NAME";
    m->exaggeration_attribute = "EX";
  }
  {
    auto d = s.file_data.lock();
    d->kind_files = {{"old", {SubfeatureFile{}}}};
    d->found_profiles = {{"p", 2.0}};
    d->exaggeration_from_attribute = true;
  }
  s.folder.lock()->folder = "/survey";
  // Three kinds replace one old kind and one old mask, so a list that was merely cleared or left
  // at its length would be noticed.
  select_feature_class(s.user_data, s.user_mask, s.file_data, testing::profile_class({"line", "top", "base"}));
  {
    auto d = s.file_data.lock();
    ASSERT_EQ(d->kind_files.size(), 3u);
    EXPECT_EQ(d->kind_files[2], (KindFiles{"base", {}}));
    EXPECT_THAT(d->found_profiles, IsEmpty());
  }
  {
    auto m = s.user_mask.lock();
    // One default mask per kind, which keeps the masks in step with `kind_files` by index.
    EXPECT_EQ(m->masks, std::vector<FileNameMask>(3));
    EXPECT_EQ(m->name_attribute, "NAME");
    EXPECT_EQ(m->exaggeration_attribute, "EX");
  }
  EXPECT_EQ(s.folder.lock()->folder, "/survey");
  EXPECT_EQ(s.user_data.lock()->user_data->fc_description->id, 42);

  // Server data gone meanwhile: the reset still happens, the description is dropped.
  s.user_data.lock()->user_data.reset();
  // A class without kinds leaves both lists empty, and the selection does not create user data to
  // hold the description.
  select_feature_class(s.user_data, s.user_mask, s.file_data, testing::profile_class({}));
  EXPECT_THAT(s.file_data.lock()->kind_files, IsEmpty());
  EXPECT_THAT(s.user_mask.lock()->masks, IsEmpty());
  EXPECT_FALSE(s.user_data.lock()->user_data);
}

TEST(AttributeTypes, NamesInOrder) {
  const char* names[] = {"Int", "Float", "Bool", "String", "Color", "Constrained", "TimeStamp", "Unknown"};
  // The cast relies on the enum running from 0 to 7 in the order of `names`; the data type must
  // have the same number. A new type in the middle would shift all three.
  for (std::uint8_t i = 0; i < 8; ++i) {
    const auto type = static_cast<AttributeType>(i);
    EXPECT_EQ(attribute_type_name(type), names[i]);
    EXPECT_EQ(attribute_type_from_name(names[i]), type);
    EXPECT_EQ(static_cast<std::uint8_t>(attribute_data_type(type)), i);
  }
  // Names match whole and with their case; there are no aliases.
  EXPECT_FALSE(attribute_type_from_name("Integer"));
  EXPECT_FALSE(attribute_type_from_name("int"));
}

TEST(ProfileAttributeJson, WrittenWithTheKeysInOrder) {
  ProfileAttribute p{2, MatchedAttribute{17, "top"}, AttributeType::Int};
  // The comparison is on text, so the order of the keys counts. An absent match or subkind is
  // written as `null` and not left out.
  EXPECT_EQ(to_json_value(p).dump(),
            R"({"number_of_appearances":2,"matched_attribute":{"id":17,"subkind":"top"},"attribute_type":"Int"})");
  p.matched_attribute = MatchedAttribute{-3, std::nullopt};
  EXPECT_EQ(to_json_value(p).dump(),
            R"({"number_of_appearances":2,"matched_attribute":{"id":-3,"subkind":null},"attribute_type":"Int"})");
  p.matched_attribute.reset();
  EXPECT_EQ(to_json_value(p).dump(), R"({"number_of_appearances":2,"matched_attribute":null,"attribute_type":"Int"})");
}

struct ReadCase {
  const char* text;
  std::optional<ProfileAttribute> expected;  // none: refused
};

TEST(ProfileAttributeJson, ReadingRules) {
  // Objects may have their keys in any order and carry unknown ones, and a missing match or
  // subkind reads as none. Arrays are read by position and must be complete, so `[4, null]` is
  // refused. The count must be a whole number of at least zero, and a match needs its `id`. A
  // repeated key is refused at either level.
  const ReadCase cases[] = {
      {R"({"number_of_appearances":3,"attribute_type":"Int"})", ProfileAttribute{3, std::nullopt, AttributeType::Int}},
      {R"({"attribute_type":"Color","x":[1],"matched_attribute":{"subkind":"k","id":5,"y":0},"number_of_appearances":1})",
       ProfileAttribute{1, MatchedAttribute{5, "k"}, AttributeType::Color}},
      {R"({"number_of_appearances":1,"matched_attribute":{"id":5},"attribute_type":"Bool"})",
       ProfileAttribute{1, MatchedAttribute{5, std::nullopt}, AttributeType::Bool}},
      {R"([4, [9, null], "TimeStamp"])", ProfileAttribute{4, MatchedAttribute{9, std::nullopt}, AttributeType::TimeStamp}},
      {R"([4, null, "String"])", ProfileAttribute{4, std::nullopt, AttributeType::String}},
      {R"({"number_of_appearances":3,"attribute_type":"Integer"})", std::nullopt},
      {R"({"number_of_appearances":3})", std::nullopt},
      {R"({"attribute_type":"Int"})", std::nullopt},
      {R"({"number_of_appearances":3,"attribute_type":"Int","matched_attribute":{"subkind":"k"}})", std::nullopt},
      {R"({"number_of_appearances":3,"number_of_appearances":4,"attribute_type":"Int"})", std::nullopt},
      {R"({"number_of_appearances":3,"attribute_type":"Int","matched_attribute":{"id":1,"id":2}})", std::nullopt},
      {R"({"number_of_appearances":-1,"attribute_type":"Int"})", std::nullopt},
      {R"({"number_of_appearances":1.5,"attribute_type":"Int"})", std::nullopt},
      {R"([4, null])", std::nullopt},
      {R"("Int")", std::nullopt},
  };
  for (const auto& c : cases) {
    // An error of the strict parse and one of the conversion end up in the same result, so a case
    // need not say which step refuses it.
    auto json = parse_json_strict(c.text);
    CommandResult<ProfileAttribute> read =
        json ? profile_attribute_from_json(*json) : CommandResult<ProfileAttribute>(std::unexpected(json.error()));
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(JsonText, DuplicateKeysAreNamedAndBadUtf8IsWrittenLossily) {
  // The key "b" appears twice but in different objects, so it is no duplicate.
  EXPECT_EQ(parse_json_strict(R"({"a":{"b":1},"c":{"b":2}})").has_value(), true);
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, written as the three bytes EF
  // BF BD, where the library's default would throw.
  EXPECT_EQ(dump_json(nlohmann::ordered_json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarnwell
