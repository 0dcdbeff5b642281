/*
 * Drives upload_profiles against a scripted connector and checks what it asks of the server, in
 * which order, and what it reports. The Upload fixture fills the shared states with a login, a
 * feature class and an SRS list; scan() adds found profiles, a test adjusts arguments_, and run()
 * makes the call. The script's handlers append to log_ and requests_, which the tests then
 * compare, and return ids that can be worked out by hand. These records pile up across runs, so a
 * test that runs the command twice clears the ones it inspects.
 */
#include "tarnwell/helper/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "fake_server.hpp"
#include "tarnwell/helper/records_json.hpp"

namespace tarnwell {
namespace {

using ::testing::ElementsAre;
using oxa::parsers::AttributeMap;

// The first kind becomes the position line. Order matters beyond that, since scanned files and
// attribute lists are matched to the kinds by index.
oxa::api::FeatureClass profile_class(std::vector<std::string> kinds) {
  oxa::api::FeatureClass fc;
  fc.id = 42;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    oxa::api::SubFeature sub;
    sub.name = kinds[i];
    sub.is_position_line = i == 0;
    fc.subfeatures.push_back(sub);
  }
  return fc;
}

oxa::network::proto::SrsDefinition srs(std::int32_t id) {
  oxa::network::proto::SrsDefinition s;
  s.set_id(id);
  return s;
}

// Builds an error with two layers. The tests expect the outer text alone in the command's
// messages, so the inner one must not show up there.
oxa::helper::Report failure(std::string inner, std::string outer) {
  return oxa::helper::Report::msg(std::move(inner)).context(std::move(outer));
}

// A scripted server that records what the command asked, in order.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.app.lock()->login_credentials = Credentials{"host", 1, "ann", "pw", "/ca.pem", false};
    UserData data;
    // Two SRS entries here and two Lido ids below make 0 and 1 the valid indexes and 2 the first
    // one out of range, which BadRequestsLeaveNoCommit relies on.
    data.srs_definitions = {srs(4326), srs(25832)};
    data.lido_ids = {500, 501};
    data.user_id = 7;
    data.fc_description = profile_class({"line", "top", "base"});
    states_.user_data.lock()->user_data = std::move(data);
    auto& s = *connector_.script;
    s.create_commit = [this](const std::string& message) -> ServerResult<oxa::api::Commit> {
      log_.push_back("commit " + message);
      return oxa::api::Commit{message, "", 7, 900};
    };
    s.add_feature_attribute = [this](std::int64_t fc, const oxa::api::NewAttributeDescription& d)
        -> ServerResult<oxa::api::AttributeDescription> {
      log_.push_back("attribute " + d.name);
      EXPECT_EQ(fc, 42);
      // Stored before the id is computed, so the first attribute gets 1001 and the second 1002.
      new_attributes_.push_back(d);
      oxa::api::AttributeDescription out;
      out.name = d.name;
      out.id = 1000 + static_cast<std::int64_t>(new_attributes_.size());
      out.datatype = d.datatype;
      return out;
    };
    s.create_feature = [this](const oxa::api::FeatureUploadRequest& r) -> ServerResult<oxa::api::ImportedFeature> {
      log_.push_back("feature " + r.name);
      // Recorded before the failure check, so a refused feature still uses up a number: with P2
      // failing, P1 gets 2001 and P3 gets 2003.
      requests_.push_back(r);
      if (auto it = feature_failures_.find(r.name); it != feature_failures_.end()) {
        return std::unexpected(failure("cause below", it->second));
      }
      oxa::api::ImportedFeature f;
      f.feature.id = 2000 + requests_.size();
      f.feature.name = r.name;
      return f;
    };
    s.create_link_adjacency = [this](std::int64_t parent, std::int64_t ref, oxa::api::TargetType type,
                                     std::int32_t owner, std::int64_t rank) -> ServerResult<oxa::api::LidoLink> {
      // Logged before the failure check, so a refused link still shows in log_.
      log_.push_back("link " + std::to_string(ref));
      EXPECT_EQ(type, oxa::api::TargetType::Geometry);
      EXPECT_EQ(owner, 7);
      EXPECT_EQ(rank, 0);
      if (link_failure_) return std::unexpected(failure("cause below", *link_failure_));
      return oxa::api::LidoLink{3000, ref, parent, rank, owner, type};
    };
  }

  // Profiles P1..Pn, each with a position line and a top file in /survey.
  void scan(std::vector<FoundProfile> profiles, bool exaggeration_from_attribute = false) {
    auto files = states_.file_data.lock();
    // Same order as the kinds in profile_class, because the loop fills them by index. base stays
    // without files.
    files->kind_files = {{"line", {}}, {"top", {}}, {"base", {}}};
    for (const auto& p : profiles) {
      files->kind_files[0].files.push_back({"/survey/" + p.name + "_line.shp", {}, {p.name}});
      files->kind_files[1].files.push_back({"/survey/" + p.name + "_top.shp", {}, {p.name}});
    }
    // Moved after the loop, which still reads the names.
    files->found_profiles = std::move(profiles);
    files->exaggeration_from_attribute = exaggeration_from_attribute;
  }

  // Uses the states as they are at the moment of the call and clears none of the records.
  CommandResult<UploadResult> run() {
    return upload_profiles(arguments_, states_.app, states_.user_data, states_.file_data, connector_, progress_);
  }
  // One entry per feature request, in sending order. A profile that failed in preparation has sent
  // no request and leaves no gap.
  std::vector<std::optional<double>> factors() const {
    std::vector<std::optional<double>> out;
    for (const auto& r : requests_) out.push_back(r.options.geological_profile_exaggeration);
    return out;
  }
  bool commit_created() const { return std::ranges::any_of(log_, [](auto& l) { return l.starts_with("commit"); }); }

  ApplicationStates states_;
  testing::FakeConnector connector_;
  std::ostringstream progress_;
  // A request that passes the checks: index 1 picks SRS 25832, and the empty list selects no
  // attributes. Tests change single fields from here.
  UploadArguments arguments_ = [] {
    UploadArguments a;
    a.selected_srs_index = 1;
    a.commit_message = "survey";
    a.selected_attributes = "[]";
    return a;
  }();
  std::vector<std::string> log_;
  std::vector<oxa::api::NewAttributeDescription> new_attributes_;
  std::vector<oxa::api::FeatureUploadRequest> requests_;
  std::map<std::string, std::string> feature_failures_;
  std::optional<std::string> link_failure_;
};

TEST_F(Upload, WithoutUserDataNothingIsConnected) {
  states_.user_data.lock()->user_data.reset();
  // Tried without and with a link index: index 0 cannot be checked against a list that is not
  // there, so the missing user data has to be reported first.
  for (auto link : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    arguments_.link_to_lido = link;
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Missing user credentials");
  }
  EXPECT_EQ(connector_.connects, 0);
}

TEST_F(Upload, NoProfilesStillMakesTheCommitAndTheAttributes) {
  arguments_.auto_create_attributes = true;
  // The outer list is indexed by kind: the empty first list is for line, and the second puts
  // Depth_M on top.
  arguments_.selected_attributes =
      R"([[], [["Depth_M", {"number_of_appearances": 1, "matched_attribute": null, "attribute_type": "Float"}]]])";
  scan({});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (UploadResult{0, 0, {}}));
  EXPECT_THAT(log_, ElementsAre("commit survey", "attribute depth_m"));
  EXPECT_EQ(dump_json(to_json_value(*r)), R"({"num_create_profiles":0,"num_input_profiles":0,"error_messages":[]})");
}

TEST_F(Upload, AFailedImportIsReportedAndTheOthersGoOn) {
  scan({{"P1", {}}, {"P2", {}}, {"P3", {}}});
  // This is the outer error text; the result shows it after the profile's name and a colon.
  feature_failures_["P2"] = "Point outside of tolerated line length";
  arguments_.link_to_lido = 1;
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (UploadResult{2, 3, {"P2: Point outside of tolerated line length"}}));
  // Each created feature is linked right after its import, under the chosen node.
  EXPECT_THAT(log_, ElementsAre("commit survey", "feature P1", "link 2001", "feature P2", "feature P3", "link 2003"));
  // P2 lacks the closing line, which is written once the import, and the link if one was asked
  // for, has succeeded.
  EXPECT_EQ(progress_.str(),
            "Preparing creation of profile P1\nCreating profile ...\nProfile created!\n"
            "Preparing creation of profile P2\nCreating profile ...\n"
            "Preparing creation of profile P3\nCreating profile ...\nProfile created!\n");
  EXPECT_EQ(dump_json(to_json_value(*r)),
            R"({"num_create_profiles":2,"num_input_profiles":3,)"
            R"("error_messages":["P2: Point outside of tolerated line length"]})");
}

TEST_F(Upload, TheRequestOfOneProfile) {
  scan({{"P1", {}}});
  // A value selects gating by a cutoff with that margin; the second run below has none and gets
  // the absolute scale.
  arguments_.gatekind = 0.1;
  // Two lists for three kinds are accepted; the third kind then has no selected attributes.
  arguments_.selected_attributes =
      R"([[["NAME", {"number_of_appearances": 1, "matched_attribute": {"id": 11, "subkind": "line"},
                     "attribute_type": "String"}]], []])";
  ASSERT_TRUE(run());
  ASSERT_EQ(requests_.size(), 1u);
  const auto& r = requests_[0];
  EXPECT_EQ(r.base_path, "/survey");
  EXPECT_EQ(r.file_path, "P1_line.shp");
  EXPECT_EQ(r.name, "P1");
  EXPECT_EQ(r.srs_id, 25832);
  EXPECT_EQ(r.feature_class_id, 42);
  EXPECT_EQ(r.commit_id, 900);
  EXPECT_EQ(r.z_axis_code, 1);
  EXPECT_EQ(r.file_format, oxa::parsers::FileFormat::COMPOSITE_PROFILE_PARSER);
  EXPECT_EQ(r.user_mapping, (std::vector<AttributeMap>{{"NAME", 11, "line"}}));
  EXPECT_EQ(r.options.model_name, "P1");
  EXPECT_EQ(r.options.geological_profile_gating, oxa::parsers::ProfileGating::cutoff_with_margin(0.1));
  // No fixed value is set and scan() left exaggeration_from_attribute false, so the factor falls
  // back to 1.0.
  EXPECT_EQ(r.options.geological_profile_exaggeration, 1.0);
  ASSERT_EQ(r.options.geological_profile_subparser_settings.size(), 2u);
  // The top file comes first with its full path, the position line last with its bare file name,
  // although its kind is the first in the class. base has no file and so no entry.
  EXPECT_EQ(r.options.geological_profile_subparser_settings[0].file_name, "/survey/P1_top.shp");
  EXPECT_EQ(r.options.geological_profile_subparser_settings[1].file_name, "P1_line.shp");

  arguments_.gatekind.reset();
  // Otherwise at(0) would still be the request of the first run.
  requests_.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(requests_.at(0).options.geological_profile_gating, oxa::parsers::ProfileGating::absolute_scale());
}

TEST_F(Upload, ExaggerationOfEachProfile) {
  struct Case {
    const char* what;
    std::optional<double> fixed;
    bool from_attribute;
    std::vector<std::optional<double>> values;  // per found profile
    std::vector<std::optional<double>> factors;
    std::vector<std::string> errors;
  };
  // The factor is the reciprocal of the exaggeration: 4.0 gives 0.25 and 2.0 gives 0.5. A fixed
  // value wins over the profiles' own, so in the first case 2.0 gives 0.5 twice, even for the
  // profile without a value.
  const Case cases[] = {
      {"fixed value for every profile", 2.0, true, {4.0, std::nullopt}, {0.5, 0.5}, {}},
      {"each profile's own value", std::nullopt, true, {4.0, 2.0}, {0.25, 0.5}, {}},
      {"no attribute: 1.0", std::nullopt, false, {std::nullopt, std::nullopt}, {1.0, 1.0}, {}},
      {"a profile without a value is reported", std::nullopt, true, {std::nullopt, 2.0}, {0.5},
       {"P1: No exaggeration value found"}},
      {"an exaggeration of zero is reported", std::nullopt, true, {0.0, 2.0}, {0.5},
       {"P1: Exaggeration 0 has no usable reciprocal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    requests_.clear();
    std::vector<FoundProfile> profiles;
    for (std::size_t i = 0; i < c.values.size(); ++i) profiles.push_back({"P" + std::to_string(i + 1), c.values[i]});
    scan(profiles, c.from_attribute);
    arguments_.fixed_exaggeration_value = c.fixed;
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(factors(), c.factors);
    EXPECT_EQ(r->error_messages, c.errors);
    EXPECT_EQ(r->num_input_profiles, c.values.size());
    // A profile that failed in preparation counts as input but has no factor, so the number of
    // factors is the number created.
    EXPECT_EQ(r->num_create_profiles, c.factors.size());
  }
}

TEST_F(Upload, AttributeMapping) {
  // Leaves matched_attribute out altogether, which counts as unmatched just like an explicit null.
  const std::string unmatched = R"({"number_of_appearances": 2, "attribute_type": "Int"})";
  const std::string matched = R"({"number_of_appearances": 2, "matched_attribute": {"id": 17, "subkind": "top"},
                                  "attribute_type": "Int"})";
  // Four lists: Name for line; Depth_M, Depth and DEPTH_M for top; Depth_M for base; and Beyond
  // for a fourth kind that the class does not have. Depth_M and DEPTH_M differ in case alone.
  arguments_.selected_attributes = "[[[\"Name\", " + unmatched + "]], [[\"Depth_M\", " + unmatched +
                                   "], [\"Depth\", " + matched + "], [\"DEPTH_M\", " + unmatched +
                                   "]], [[\"Depth_M\", " + unmatched + "]], [[\"Beyond\", " + unmatched + "]]]";
  scan({{"P1", {}}});

  arguments_.auto_create_attributes = false;
  ASSERT_TRUE(run());
  EXPECT_TRUE(new_attributes_.empty());
  EXPECT_EQ(progress_.str().find("creating"), std::string::npos);
  // Without creation the unmatched attributes drop out of the mapping, while the matched Depth
  // keeps its id 17.
  EXPECT_EQ(requests_.at(0).user_mapping, (std::vector<AttributeMap>{{"Depth", 17, "top"}}));

  requests_.clear();
  progress_.str("");
  arguments_.auto_create_attributes = true;
  ASSERT_TRUE(run());
  // Once per lower-cased name and kind; the kind list beyond the class's kinds is ignored.
  ASSERT_EQ(new_attributes_.size(), 3u);
  // Name, kind and ordering, where the ordering equals the kind's index in the class. depth_m is
  // created under both top and base, because a name is shared within a kind and not across kinds.
  const std::tuple<std::string, std::string, std::int32_t> created[] = {
      {"name", "line", 0}, {"depth_m", "top", 1}, {"depth_m", "base", 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(new_attributes_[i].name, std::get<0>(created[i]));
    EXPECT_EQ(new_attributes_[i].sub_feature_kind, std::get<1>(created[i]));
    EXPECT_EQ(new_attributes_[i].ordering, std::get<2>(created[i]));
    EXPECT_EQ(new_attributes_[i].datatype, oxa::api::AttributeDataType::Int);
    EXPECT_FALSE(new_attributes_[i].constraint);
  }
  // The mapping keeps the files' spelling while the ids follow the lower-cased name: Depth_M and
  // DEPTH_M on top both point to 1002, whereas Depth_M on base has its own 1003.
  EXPECT_EQ(requests_.at(0).user_mapping, (std::vector<AttributeMap>{{"Name", 1001, "line"},
                                                                     {"Depth_M", 1002, "top"},
                                                                     {"Depth", 17, "top"},
                                                                     {"DEPTH_M", 1002, "top"},
                                                                     {"Depth_M", 1003, "base"}}));
  // The 48 characters are three lines, 14 for Name and 17 for each Depth_M. They show the file's
  // spelling, and DEPTH_M adds no line since nothing is created for it.
  EXPECT_EQ(progress_.str().substr(0, 48), "creating Name\ncreating Depth_M\ncreating Depth_M\n");
}

TEST_F(Upload, AttributeTypesAreSentAtTheirPosition) {
  // The type's name in the JSON and the datatype it must become. The check below pairs them by
  // index, so creation has to follow the order of the list.
  const std::pair<const char*, oxa::api::AttributeDataType> types[] = {
      {"Int", oxa::api::AttributeDataType::Int},       {"Float", oxa::api::AttributeDataType::Float},
      {"Bool", oxa::api::AttributeDataType::Bool},     {"String", oxa::api::AttributeDataType::String},
      {"Color", oxa::api::AttributeDataType::Color},   {"Constrained", oxa::api::AttributeDataType::Constrained},
      {"TimeStamp", oxa::api::AttributeDataType::TimeStamp}};
  std::string list;
  for (const auto& [name, type] : types) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"(["a_{}", {{"number_of_appearances": 1, "attribute_type": "{}"}}])", name, name);
  }
  arguments_.auto_create_attributes = true;
  arguments_.selected_attributes = "[[" + list + "]]";
  // No profiles are needed, as the attributes are created before the profiles are walked.
  scan({});
  ASSERT_TRUE(run());
  ASSERT_EQ(new_attributes_.size(), std::size(types));
  for (std::size_t i = 0; i < std::size(types); ++i) EXPECT_EQ(new_attributes_[i].datatype, types[i].second);
}

// Every request that cannot be carried out is refused before the commit.
TEST_F(Upload, BadRequestsLeaveNoCommit) {
  struct Case {
    const char* what;
    // Turns the working request into a bad one by changing copies of the arguments and the user
    // data.
    std::function<void(UploadArguments&, UserData&)> change;
    // Compared as a prefix, because more detail may follow it, as with the text that is not JSON.
    std::string text;
  };
  const Case cases[] = {
      {"Lido index", [](auto& a, auto&) { a.link_to_lido = 2; }, "Lido entry 2 is not in the list of 2 entries"},
      {"SRS index", [](auto& a, auto&) { a.selected_srs_index = 2; }, "SRS entry 2 is not in the list of 2 entries"},
      {"no class", [](auto&, auto& d) { d.fc_description.reset(); }, "No feature class selected!"},
      {"no kinds", [](auto&, auto& d) { d.fc_description->subfeatures.clear(); },
       "The selected feature class has no sub-feature kinds"},
      {"not JSON", [](auto& a, auto&) { a.selected_attributes = "[[["; }, "Invalid attribute selection: "},
      {"not a list", [](auto& a, auto&) { a.selected_attributes = "{}"; },
       "Invalid attribute selection: expected one list per sub-feature kind"},
      {"not pairs", [](auto& a, auto&) { a.selected_attributes = R"([[["a"]]])"; },
       "Invalid attribute selection: expected a [name, attribute] pair"},
      {"bad record", [](auto& a, auto&) { a.selected_attributes = R"([[["a", {"attribute_type": "Int"}]]])"; },
       "Invalid attribute selection: missing field `number_of_appearances`"},
      {"key twice",
       [](auto& a, auto&) {
         // A repeated key is an error here, not a silent choice of one of its values.
         a.selected_attributes = R"([[["a", {"number_of_appearances": 1, "number_of_appearances": 2}]]])";
       },
       "Invalid attribute selection: duplicate field `number_of_appearances`"},
      {"negative id",
       [](auto& a, auto&) {
         a.selected_attributes =
             R"([[["a", {"number_of_appearances": 1, "matched_attribute": {"id": -3}, "attribute_type": "Int"}]]])";
       },
       "Invalid attribute selection: attribute id -3 is negative"},
      {"Unknown to create",
       [](auto& a, auto&) {
         // Creation is switched on and x has no match, so x would have to be created, which its
         // type does not allow.
         a.auto_create_attributes = true;
         a.selected_attributes = R"([[], [["x", {"number_of_appearances": 1, "attribute_type": "Unknown"}]]])";
       },
       "Attribute x has the type Unknown and cannot be created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each case, so that one change does not leak into the next.
    UploadArguments arguments = arguments_;
    UserData data = *states_.user_data.lock()->user_data;
    c.change(arguments, data);
    UserDataState user_data;
    user_data.lock()->user_data = std::move(data);
    auto r = upload_profiles(arguments, states_.app, user_data, states_.file_data, connector_, progress_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
  }
  // Checked once after the loop: a single case that got as far as connecting would show here.
  EXPECT_EQ(connector_.connects, 0);
  EXPECT_FALSE(commit_created());

  // An Unknown attribute that is matched, or not to be created, is no obstacle.
  arguments_.selected_attributes = R"([[["x", {"number_of_appearances": 1, "attribute_type": "Unknown"}]]])";
  EXPECT_TRUE(run());
}

TEST_F(Upload, FailuresThatEndTheCommand) {
  scan({{"P1", {}}, {"P2", {}}});
  arguments_.link_to_lido = 0;

  // Makes the connection itself fail; the connector's text must come back unchanged.
  connector_.refuse = "Oxa-Api requires feature level 3.18.0 but server only supports level 3.1.0";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *connector_.refuse);
  connector_.refuse.reset();

  states_.app.lock()->login_credentials.reset();
  EXPECT_EQ(run().error(), "No credentials available");
  states_.app.lock()->login_credentials = Credentials{"host", 1, "ann", "pw", "/ca.pem", false};

  // Kept so that the later steps can get past the commit. Up to the link at the end, each step
  // restores what it broke before the next one begins.
  auto commit = connector_.script->create_commit;
  connector_.script->create_commit = [](const std::string&) -> ServerResult<oxa::api::Commit> {
    return std::unexpected(failure("cause below", "commit refused"));
  };
  EXPECT_EQ(run().error(), "commit refused");
  connector_.script->create_commit = commit;

  arguments_.auto_create_attributes = true;
  arguments_.selected_attributes = R"([[["a", {"number_of_appearances": 1, "attribute_type": "Int"}]]])";
  auto add = connector_.script->add_feature_attribute;
  connector_.script->add_feature_attribute = [](std::int64_t, const oxa::api::NewAttributeDescription&)
      -> ServerResult<oxa::api::AttributeDescription> { return std::unexpected(failure("below", "exists already")); };
  EXPECT_EQ(run().error(), "exists already");
  connector_.script->add_feature_attribute = add;
  // None of the four failures above reached a feature, so the next import is numbered 2001.
  EXPECT_TRUE(requests_.empty());

  // A failed link ends the walk; the feature it was for stays created.
  link_failure_ = "Lido element 500 not found";
  // Drops the commit entry left by the step before.
  log_.clear();
  progress_.str("");
  EXPECT_EQ(run().error(), "Lido element 500 not found");
  // The walk stops at P1. A failed import is noted and the next profile tried, but a failed link
  // means that P2 is never requested.
  EXPECT_THAT(log_, ElementsAre("commit survey", "attribute a", "feature P1", "link 2001"));
  EXPECT_EQ(progress_.str().find("Profile created!"), std::string::npos);
}

TEST_F(Upload, TextsThatAreNotUtf8NeverThrow) {
  // The byte FF cannot occur in valid UTF-8.
  scan({{"P\xff", {}}});
  // The profile's path is not UTF-8: its preparation fails with a text.
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // The message keeps the raw byte. The JSON below has the replacement character U+FFFD, bytes EF
  // BF BD, in its place, because JSON text has to be valid UTF-8.
  EXPECT_EQ(r->error_messages, (std::vector<std::string>{"P\xff: we have good paths"}));
  EXPECT_EQ(dump_json(to_json_value(*r)),
            "{\"num_create_profiles\":0,\"num_input_profiles\":1,\"error_messages\":[\"P\xEF\xBF\xBD: we have good "
            "paths\"]}");
}

}  // namespace
}  // namespace tarnwell
