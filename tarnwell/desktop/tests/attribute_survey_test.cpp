/*
 * Checks how update_main_view turns the header entries of each kind's files into counted
 * attributes and matches them to the selected class, and how unicode_lower maps letters. Nearly
 * every test follows one path: the fixture edits a class description, select() puts it into the
 * shared states, files_of() fills in a kind's files, and survey() runs the function on those
 * states. That order matters, since later edits of the description do not reach the states without
 * another select(), and files_of() needs the kind entries to exist. Files are built in memory, so
 * their paths need not exist. Index 0 is the kind "line" and index 1 is "top".
 */
#include "tarnwell/helper/attribute_survey.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan_fixture.hpp"
#include "tarnwell/helper/records_json.hpp"
#include "tarnwell/helper/text.hpp"

namespace tarnwell {
namespace {

using oxa::api::AttributeDataType;
using testing::entry;
namespace av = oxa::geometry::feature_attribute_value;

oxa::api::AttributeDescription described(std::int64_t id, std::string name, AttributeDataType type) {
  oxa::api::AttributeDescription d;
  d.id = id;
  d.name = std::move(name);
  d.datatype = type;
  return d;
}

// A default value is enough, because the case that uses it depends on the type alone.
av::TimeStamp a_time() { return av::TimeStamp{}; }

// GoogleTest builds a new fixture object for each test, so no test sees the states left by
// another.
class Survey : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.user_data.lock()->user_data = UserData{};
    description_ = testing::profile_class({"line", "top"});
  }
  // Selects the class with its attributes and lays out the kinds' files.
  void select() {
    select_feature_class(states_.user_data, states_.user_mask, states_.file_data, description_);
  }
  // Appends to the kind's group, or opens a group if there is none. Repeated calls keep their
  // order, which the test of the first fitting candidate relies on. It changes the description
  // alone, so it belongs before select().
  void add_kind_attribute(const std::string& kind, oxa::api::AttributeDescription d) {
    for (auto& group : description_.sub_feature_attribute_descriptions) {
      if (group.sub_feature_kind == kind) {
        group.descriptions.push_back(std::move(d));
        return;
      }
    }
    description_.sub_feature_attribute_descriptions.push_back({kind, {std::move(d)}});
  }
  // Replaces the kind's whole file list. at() throws if the kind has no entry, as when select()
  // was forgotten.
  void files_of(std::size_t kind, std::vector<SubfeatureFile> files) {
    states_.file_data.lock()->kind_files.at(kind).files = std::move(files);
  }
  UpdateMainView survey() { return update_main_view(states_.user_data, states_.file_data, states_.attribute); }

  ApplicationStates states_;
  oxa::api::FeatureClass description_;
};

SubfeatureFile shp(std::string path, std::vector<FileHeaderEntry> headers) {
  return {std::move(path), std::move(headers), {"P"}};
}

TEST_F(Survey, KindWithoutFilesGivesEmptyListAndEmptyObject) {
  select();
  // Only "line" gets a file. "top" must still appear in all three lists, with an empty list, an
  // empty object and false, so that the positions stay aligned. The path is shown as its file name
  // alone.
  files_of(0, {shp("/s/P_line.shp", {entry({{"NAME", av::String{"P"}}})})});
  const auto view = survey();
  EXPECT_EQ(view.subfeature_files, (std::vector<std::vector<std::string>>{{"P_line.shp"}, {}}));
  ASSERT_EQ(view.attributes.size(), 2u);
  EXPECT_TRUE(view.attributes[1].empty());
  EXPECT_EQ(view.subfeature_kinds, (std::vector<std::pair<std::string, bool>>{{"line", true}, {"top", false}}));
  EXPECT_EQ(dump_json(to_json_value(view)),
            R"({"subfeature_files":[["P_line.shp"],[]],"attributes":[{"NAME":{"number_of_appearances":1,)"
            R"("matched_attribute":null,"attribute_type":"String"}},{}],"subfeature_kinds":[["line",true],["top",false]]})");
}

TEST_F(Survey, DepthInTwoFilesMatchesTheKindsClassAttribute) {
  add_kind_attribute("top", described(17, "depth", AttributeDataType::Int));
  select();
  files_of(1, {shp("/s/P1_top.shp", {entry({{"Depth", av::Integer{3}}})}),
               shp("/s/P2_top.shp", {entry({{"Depth", av::Integer{4}}})})});
  const auto view = survey();
  // One "Depth" in each of two files gives a count of 2. It is matched to the class's "depth"
  // although the case differs, and the result keeps the file's spelling as its key.
  const ProfileAttribute expected{2, MatchedAttribute{17, "top"}, AttributeType::Int};
  EXPECT_EQ(view.attributes.at(1).at("Depth"), expected);
  // The state keeps what was answered.
  EXPECT_EQ(states_.attribute.lock()->attributes, view.attributes);
}

// One file attribute against one class attribute, case by case.
TEST_F(Survey, MatchingRules) {
  struct Case {
    const char* what;
    std::optional<std::string> class_kind;  // none: a feature-level attribute
    std::string class_name;
    AttributeDataType class_type;
    std::string file_name;
    oxa::geometry::FeatureAttributeValue value;
    // Whether the result should be the attribute with id 5 under "top"; otherwise no match is
    // expected.
    bool matches;
    // The type of the file's value, expected whether or not there is a match: a Float value
    // against an Int attribute still reports Float.
    AttributeType type;
  };
  // Some literals are split, as in "\xC3\x9C" "BER", because a hex escape takes in every hex digit
  // that follows it and would swallow the B and the E.
  const Case cases[] = {
      {"same kind, name and type", "top", "depth", AttributeDataType::Int, "depth", av::Integer{1}, true,
       AttributeType::Int},
      {"case ignored", "top", "DEPTH", AttributeDataType::Float, "Depth", av::Float{1}, true, AttributeType::Float},
      {"Unicode case ignored", "top", "\xC3\x9C" "BER", AttributeDataType::String, "\xC3\xBC" "ber", av::String{"x"},
       true, AttributeType::String},
      {"capital sharp s lower-cases", "top", "STRA\xE1\xBA\x9E" "E", AttributeDataType::String, "stra\xC3\x9F" "e",
       av::String{"x"}, true, AttributeType::String},
      {"final sigma", "top", "\xCE\x9F\xCE\xA3", AttributeDataType::String, "\xCE\xBF\xCF\x82", av::String{"x"}, true,
       AttributeType::String},
      {"dotted capital I", "top", "\xC4\xB0" "d", AttributeDataType::String, "i\xCC\x87" "d", av::String{"x"}, true,
       AttributeType::String},
      {"feature-level class attribute", std::nullopt, "depth", AttributeDataType::Int, "Depth", av::Integer{1}, false,
       AttributeType::Int},
      {"another kind's attribute", "line", "depth", AttributeDataType::Int, "Depth", av::Integer{1}, false,
       AttributeType::Int},
      {"float against Integer", "top", "depth", AttributeDataType::Int, "depth", av::Float{1.5}, false,
       AttributeType::Float},
      {"timestamp never matches", "top", "when", AttributeDataType::TimeStamp, "when", a_time(), false,
       AttributeType::TimeStamp},
      {"bool", "top", "ok", AttributeDataType::Bool, "OK", av::Bool{true}, true, AttributeType::Bool},
      {"colour", "top", "c", AttributeDataType::Color, "C", av::Color{}, true, AttributeType::Color},
      {"Constrained takes no value", "top", "c", AttributeDataType::Constrained, "c", av::String{"x"}, false,
       AttributeType::String},
      {"unknown data type takes no value", "top", "c", AttributeDataType::Unknown, "c", av::Integer{1}, false,
       AttributeType::Int},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from a fresh description; otherwise the attributes of earlier cases, which
    // have the same id, could match in its place.
    description_ = testing::profile_class({"line", "top"});
    if (c.class_kind) add_kind_attribute(*c.class_kind, described(5, c.class_name, c.class_type));
    else description_.attribute_descriptions.push_back(described(5, c.class_name, c.class_type));
    select();
    // The file always belongs to "top", so a class attribute under "line" or at feature level must
    // stay unmatched even when its name and type agree.
    files_of(1, {shp("/s/P_top.shp", {entry({{c.file_name, c.value}})})});
    const auto view = survey();
    const auto& got = view.attributes.at(1).at(c.file_name);
    EXPECT_EQ(got.matched_attribute, c.matches ? std::optional(MatchedAttribute{5, "top"}) : std::nullopt);
    EXPECT_EQ(got.attribute_type, c.type);
  }
}

TEST_F(Survey, FirstFittingCandidateWinsAndFeatureLevelOnesAreSkipped) {
  description_.attribute_descriptions.push_back(described(1, "depth", AttributeDataType::Int));
  add_kind_attribute("top", described(2, "depth", AttributeDataType::Float));
  add_kind_attribute("top", described(3, "Depth", AttributeDataType::Int));
  add_kind_attribute("top", described(4, "DEPTH", AttributeDataType::Int));
  select();
  files_of(1, {shp("/s/P_top.shp", {entry({{"depth", av::Integer{1}}})})});
  // Id 1 is at feature level and id 2 has the wrong type for an Integer, although its spelling is
  // exact. Ids 3 and 4 both fit, and the earlier one is taken.
  EXPECT_EQ(survey().attributes.at(1).at("depth").matched_attribute, (MatchedAttribute{3, "top"}));
}

TEST_F(Survey, CountingFollowsTheOccurrenceThatEnteredTheName) {
  add_kind_attribute("top", described(9, "depth", AttributeDataType::Int));
  select();
  // "Depth" is unset in the first entry, so it is not counted there. The Integer in the second
  // entry brings it in with count 1 and type Int; the unset one and the Float in the third make 3,
  // and the String in the second file makes 4. The type and the match stay those of the first
  // value. "depth" is a name of its own with count 1, and both names may match the same class
  // attribute.
  files_of(1, {shp("/s/P1_top.shp",
                   {entry({{"Depth", {}}, {"Note", {}}}),            // unset before the first value: not counted
                    entry({{"Depth", av::Integer{1}}, {"depth", av::Integer{2}}}),
                    entry({{"Depth", {}}, {"Depth", av::Float{2}}})}),  // later occurrences count whatever they hold
               shp("/s/P2_top.shp", {entry({{"Depth", av::String{"deep"}}})})});
  const auto view = survey();
  const auto& kind = view.attributes.at(1);
  EXPECT_EQ(kind.size(), 2u) << "Note only occurs without a value";
  EXPECT_EQ(kind.at("Depth"), (ProfileAttribute{4, MatchedAttribute{9, "top"}, AttributeType::Int}));
  EXPECT_EQ(kind.at("depth"), (ProfileAttribute{1, MatchedAttribute{9, "top"}, AttributeType::Int}));
}

TEST_F(Survey, WithoutASelectedClassNothingMatches) {
  add_kind_attribute("top", described(9, "depth", AttributeDataType::Int));
  select();
  // The class is taken away after select(), so the files' entries remain. Their attributes are
  // still listed, without a match, while the list of kinds becomes empty.
  states_.user_data.lock()->user_data->fc_description.reset();
  files_of(1, {shp("/s/P_top.shp", {entry({{"depth", av::Integer{1}}})})});
  auto view = survey();
  EXPECT_TRUE(view.subfeature_kinds.empty());
  EXPECT_EQ(view.attributes.at(1).at("depth").matched_attribute, std::nullopt);

  // Missing user data altogether has to give the same result as user data without a class.
  states_.user_data.lock()->user_data.reset();
  view = survey();
  EXPECT_TRUE(view.subfeature_kinds.empty());
  EXPECT_EQ(view.attributes.at(1).at("depth").matched_attribute, std::nullopt);

  // With no kinds left, the attributes stored by the previous survey must vanish too and not be
  // merged with the new result.
  states_.file_data.lock()->kind_files.clear();
  view = survey();
  EXPECT_TRUE(view.subfeature_files.empty());
  EXPECT_TRUE(view.attributes.empty());
  EXPECT_TRUE(states_.attribute.lock()->attributes.empty()) << "replaced as a whole";
}

TEST_F(Survey, NamesThatAreNotUtf8AreShownLossily) {
  select();
  files_of(1, {shp("/s/P_\xff.shp", {entry({{"d\xfe", av::Integer{1}}})})});
  const auto view = survey();
  // The view keeps the raw bytes. Only the JSON text replaces each invalid byte with U+FFFD,
  // written EF BF BD, in values and in keys alike.
  EXPECT_EQ(view.subfeature_files.at(1).at(0), "P_\xff.shp");
  const std::string text = dump_json(to_json_value(view));
  EXPECT_NE(text.find("P_\xEF\xBF\xBD.shp"), std::string::npos) << text;
  EXPECT_NE(text.find("\"d\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(UnicodeLower, FullMappingIndependentOfTheLocale) {
  // The result may differ in length from the input: İ grows from two bytes to three, while ẞ
  // shrinks from three to two. A capital sigma depends on its place, becoming CF 82 at the end of
  // a word and CF 83 at the start. An invalid byte does not stop the mapping, as the Y after it is
  // still lowered.
  const std::pair<std::string, std::string> cases[] = {
      {"Depth_M", "depth_m"},
      {"\xC3\x9C" "BER", "\xC3\xBC" "ber"},                                 // ÜBER
      {"\xC4\xB0", "i\xCC\x87"},                                            // İ becomes two characters
      {"\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1"},  // ΟΣ ΣΑ: final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                         // ẞ
      {"x\xFFY", "x\xFFy"},                                                 // invalid bytes kept
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

}  // namespace
}  // namespace tarnwell
