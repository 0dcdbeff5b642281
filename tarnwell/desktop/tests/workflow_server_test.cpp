// The page's whole workflow against the OXA test server over TLS, command by
// command in the page's order, from the login to the uploaded profiles: a
// folder of GDAL-written shapefiles becomes one commit, the attributes the
// class lacked, one feature per profile that fits its line, and a link of
// each under the chosen Lido node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "tarnwell/helper/attribute_survey.hpp"
#include "tarnwell/helper/folder_scan.hpp"
#include "tarnwell/helper/main_view.hpp"
#include "tarnwell/helper/records_json.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"
#include "tarnwell/helper/upload.hpp"
#include "tarnwell/login/login.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

namespace proto = oxa::network::proto;
namespace fx = oxa::helper::gdal::testing;

const std::string kUser = "ann";
// The server is started with this same string, so the non-ASCII letter and the colon must survive
// the login unchanged.
const std::string kPassword = "pässword:1";
// Id given to the seeded class; the checks at the end look the class up by it.
constexpr std::int64_t kClass = 50;

// The login keeps no password in the file here, so nothing is protected.
class NoProtection final : public PasswordProtector {
 public:
  oxa::helper::Result<Bytes> protect(std::string_view) override {
    return std::unexpected(oxa::helper::Report::msg("not used"));
  }
  std::optional<std::string> unprotect(const Bytes&) override { return std::nullopt; }
};

// Records a failure and returns list.size() when the name is missing. ASSERT_NE is no option here,
// since it works only in functions that return void.
std::size_t index_of(const std::vector<std::string>& list, const std::string& wanted) {
  const auto it = std::find(list.begin(), list.end(), wanted);
  EXPECT_NE(it, list.end()) << wanted;
  return static_cast<std::size_t>(it - list.begin());
}

// Runs a TLS server with a seeded class in its store and a survey folder on disk, all files inside
// the private directory. credentials() tells the commands how to reach it.
class Workflow : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A proxy set in the environment could take the connection to localhost away from the test
    // server.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // Comes before the server options, which need the paths of the certificate and the key.
    pki_ = oxa::testing::make_test_pki(dir_.path());
    oxa::test_server::ServerOptions options;
    options.cert_chain = pki_.server_cert;
    options.private_key = pki_.server_key;
    options.user = kUser;
    options.password = kPassword;
    server_.emplace(options);
    seed(server_->store());
    write_survey(dir_.path() / "survey");
  }

  static void seed(oxa::test_server::Store& store) {
    // Starts from a copy of class 1 and replaces its id, name and sub-features; whatever else that
    // class carries is kept.
    proto::FeatureClassDescription sections = store.feature_class(1).value();
    sections.set_id(kClass);
    sections.set_name("Survey profiles");
    sections.clear_subfeatures();
    for (const char* kind : {"position_line", "top", "base"}) {
      auto* sub = sections.add_subfeatures();
      sub->set_name(kind);
      sub->set_feature_type(proto::MultiLine);
      // The first kind alone is the position line. The mask in the test lists its suffixes in this
      // same order.
      sub->set_is_position_line(std::string(kind) == "position_line");
    }
    auto* top = sections.add_sub_feature_attribute_descriptions();
    top->set_sub_feature_kind("top");
    // The files' Depth has to match this attribute although the case differs, while their other
    // fields find no match and must be created.
    auto* depth = top->add_feature_attribute_descriptions();
    depth->set_id(60);
    depth->set_name("depth");
    depth->set_type(proto::Double);
    store.add_feature_class(sections);
  }

  // Three profiles with a line 100 long; S2's top reaches 130 along it,
  // beyond the margin of 5 %. S3 spells one field in capitals, which the
  // server must receive as the same attribute. A stray shapefile matches no
  // mask.
  static void write_survey(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Builds a layer with a single line feature; fields and values pair up by position.
    auto layer = [](std::string name, std::string wkt, std::vector<fx::Field> fields, std::vector<fx::Value> values) {
      return fx::LayerSpec{std::move(name), wkbLineString, 25832, std::nullopt, std::move(fields),
                           {{std::move(wkt), std::move(values)}}};
    };
    // The number is where the top line ends along the profile: 100 and 95 stay within the limit of
    // 105, 130 does not.
    for (const auto& [name, length] : {std::pair{"S1", 100}, std::pair{"S2", 130}, std::pair{"S3", 95}}) {
      const std::string n = name;
      // 60 in x and 80 in y give the length 100.
      fx::write_shapefile(folder / (n + "_line.shp"),
                          layer(n + "_line", "LINESTRING (1000 2000,1060 2080)", {{"NAME", OFTString}}, {n}));
      fx::write_shapefile(folder / (n + "_top.shp"),
                          layer(n + "_top", fmt::format("LINESTRING (0 -5,{} -10)", length),
                                {{"Depth", OFTReal}, {n == "S3" ? "DEPTH_M" : "Depth_M", OFTInteger}}, {7.5, 3}));
      fx::write_shapefile(folder / (n + "_base.shp"),
                          layer(n + "_base", "LINESTRING (0 -40,50 -45,90 -60)", {{"Depth_M", OFTInteger}}, {12}));
    }
    fx::write_shapefile(folder / "overview.shp",
                        layer("overview", "LINESTRING (0 0,1 1)", {{"NAME", OFTString}}, {std::string("all")}));
  }

  Credentials credentials() const {
    // Needs the running server for its port, so it can be called only after SetUp. The CA file
    // lets the client verify the test certificate.
    return Credentials{"localhost", server_->port(), kUser, kPassword, pki_.ca_pem.string(), false};
  }

  oxa::testing::TestPki pki_;
  // Optional because its options need the certificates made in SetUp. It is destroyed before dir_,
  // a member of the base class, so the server goes before the directory does.
  std::optional<oxa::test_server::TestServer> server_;
};

TEST_F(Workflow, FromTheLogInToTheUploadedProfiles) {
  auto connector = make_oxa_connector();
  NoProtection protector;
  // The commands hand their results on through these states, so their order matters:
  // upload_profiles takes the login from app, the class and the SRS and Lido lists from user_data,
  // and the found files from file_data.
  ApplicationStates states;

  auto logged_in = log_in(credentials(), states.app, *connector, protector);
  ASSERT_TRUE(logged_in) << logged_in.error();

  auto view = setup_main_view(states.app, states.user_data, *connector);
  ASSERT_TRUE(view) << view.error();
  // The commands take positions in the listed names, not ids, so each choice is first looked up by
  // name.
  const std::size_t fc = index_of(view->fc_names, "Survey profiles");
  const std::size_t srs = index_of(view->srs_names, "ETRS89 / UTM zone 32N");
  // The listed name starts with two U+2800 blanks, which belong to the text searched for.
  const std::size_t lido = index_of(view->lido_names, "\u2800\u2800Survey A");
  const std::int64_t survey_node = states.user_data.lock()->user_data->lido_ids.at(lido);

  auto selected = get_fc_description(fc, states.app, states.user_data, states.file_data, states.user_mask, *connector);
  ASSERT_TRUE(selected) << selected.error();

  // The folder dialog's part: the chosen folder.
  states.folder.lock()->folder = dir_.path() / "survey";
  auto headers = make_gdal_shapefile_header_reader();
  // One [prefix, suffix] pair per kind, in the class's order. What is left of a file name is the
  // profile: S1_line without _line gives S1. overview fits no pair and ends up in remaining_files.
  auto scan = apply_mask(R"([[["", "_line"], ["", "_top"], ["", "_base"]], null, null])", states.folder,
                         states.user_mask, states.file_data, states.user_data, *headers);
  ASSERT_TRUE(scan) << scan.error();
  auto found = scan->found_profile_names;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(scan->remaining_files, (std::vector<std::string>{"overview.shp"}));

  const UpdateMainView survey = update_main_view(states.user_data, states.file_data, states.attribute);
  EXPECT_EQ(survey.subfeature_kinds,
            (std::vector<std::pair<std::string, bool>>{{"position_line", true}, {"top", false}, {"base", false}}));
  ASSERT_EQ(survey.attributes.size(), 3u);
  // The number counts the files with that field. Depth is in the top files of S1, S2 and S3 and
  // matches attribute 60. Depth_M is in two of them and DEPTH_M in S3; the survey keeps the
  // spellings apart, and the upload joins them later.
  EXPECT_EQ(survey.attributes[1].at("Depth"), (ProfileAttribute{3, MatchedAttribute{60, "top"}, AttributeType::Float}));
  EXPECT_EQ(survey.attributes[1].at("Depth_M"), (ProfileAttribute{2, std::nullopt, AttributeType::Int}));
  EXPECT_EQ(survey.attributes[1].at("DEPTH_M"), (ProfileAttribute{1, std::nullopt, AttributeType::Int}));
  EXPECT_EQ(survey.attributes[2].at("Depth_M"), (ProfileAttribute{3, std::nullopt, AttributeType::Int}));
  EXPECT_EQ(survey.attributes[0].at("NAME"), (ProfileAttribute{3, std::nullopt, AttributeType::String}));

  // The page sends every surveyed attribute back as chosen.
  nlohmann::ordered_json chosen = nlohmann::ordered_json::array();
  for (const auto& kind : survey.attributes) {
    // Created as an array, so a kind without attributes would be sent as [] and not as null. On an
    // array, push_back with two braced values appends a [name, attribute] pair.
    auto pairs = nlohmann::ordered_json::array();
    for (const auto& [name, attribute] : kind) pairs.push_back({name, to_json_value(attribute)});
    chosen.push_back(std::move(pairs));
  }
  UploadArguments arguments;
  arguments.selected_srs_index = srs;
  arguments.commit_message = "survey 2026";
  arguments.selected_attributes = dump_json(chosen);
  arguments.auto_create_attributes = true;
  arguments.link_to_lido = lido;
  // A margin of 5 % on the line of 100 gives the limit 105 named in the error below, which S2
  // exceeds with 130.
  arguments.gatekind = 0.05;
  std::ostringstream progress;
  auto result = upload_profiles(arguments, states.app, states.user_data, states.file_data, *connector, progress);
  ASSERT_TRUE(result) << result.error();
  // S2's failure is noted in the result and does not end the command, so the call succeeds with
  // two of three.
  EXPECT_EQ(result->num_create_profiles, 2u);
  EXPECT_EQ(result->num_input_profiles, 3u);
  EXPECT_EQ(result->error_messages, (std::vector<std::string>{
                                        "S2: Point outside of tolerated line length (Max len = 105, point length = 130)"}));

  auto& store = server_->store();
  const auto commits = store.commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].commit_message(), "survey 2026");

  // The missing attributes, lower-cased, once per name and kind (the server
  // refuses a second one), numbered by the kind's position.
  const auto description = store.feature_class(kClass).value();
  std::vector<std::tuple<std::string, std::string, proto::AttributeDataType>> attributes;
  for (const auto& group : description.sub_feature_attribute_descriptions()) {
    for (const auto& a : group.feature_attribute_descriptions()) {
      attributes.emplace_back(group.sub_feature_kind(), a.name(), a.type());
    }
  }
  // Sorted so that the server's order of the groups does not matter.
  std::sort(attributes.begin(), attributes.end());
  EXPECT_EQ(attributes, (std::vector<std::tuple<std::string, std::string, proto::AttributeDataType>>{
                            {"base", "depth_m", proto::Integer},
                            {"position_line", "name", proto::Text},
                            {"top", "depth", proto::Double},
                            {"top", "depth_m", proto::Integer}}));
  std::vector<std::pair<std::string, std::int32_t>> numbers;
  // The ordering is taken from the recorded requests. Depth is absent since it existed already,
  // and top appears once although two spellings needed the new attribute.
  for (const auto& call : server_->calls_to("/OxaStableFeatureAttributeApi/AddFeatureAttribute")) {
    for (const auto& r : call.messages_as<proto::AddFeatureAttributeRequest>()) {
      EXPECT_EQ(r.feature_class_id(), kClass);
      numbers.emplace_back(r.attribute().sub_feature_kind(), r.attribute().ordering());
    }
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::pair<std::string, std::int32_t>>{
                         {"base", 2}, {"position_line", 0}, {"top", 1}}));

  // The two profiles that fit, in the commit, on the chosen SRS by its id.
  const auto features = store.features();
  ASSERT_EQ(features.size(), 2u);
  std::vector<std::string> names;
  for (const auto& f : features) {
    EXPECT_EQ(f.feature_class_id, kClass);
    EXPECT_EQ(f.commit_id, commits[0].id());
    // front() below needs at least one geometry; the first one is the profile itself.
    ASSERT_FALSE(f.geometries.empty());
    const auto& header = f.geometries.front().header;
    names.push_back(header.name());
    EXPECT_EQ(header.feature_type(), proto::Profile);
    EXPECT_EQ(header.srs().srsid(), 2);
    EXPECT_EQ(header.coordinatesystem(), 1);
    EXPECT_EQ(f.geometries.size(), 4u) << "the profile, its two parts and the position line";
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"S1", "S3"}));
  // The files' attributes reach the server under the ids of the class's
  // attributes, the matched one and the created ones.
  std::map<std::pair<std::string, std::string>, std::int64_t> attribute_ids;
  for (const auto& group : description.sub_feature_attribute_descriptions()) {
    for (const auto& a : group.feature_attribute_descriptions()) {
      // Keyed by kind and name together, because depth_m exists under both top and base.
      attribute_ids[{group.sub_feature_kind(), a.name()}] = a.id();
    }
  }
  // One list per part, in the order of the geometries: top, base, position line. Both features
  // must show the same ids, as DEPTH_M in S3 and Depth_M in S1 share one attribute.
  const std::vector<std::vector<std::int64_t>> expected_ids = {
      {60, attribute_ids[{"top", "depth_m"}]},
      {attribute_ids[{"base", "depth_m"}]},
      {attribute_ids[{"position_line", "name"}]}};
  for (const auto& f : features) {
    std::vector<std::vector<std::int64_t>> part_ids;
    // Starts at 1 to skip the profile's own geometry.
    for (std::size_t g = 1; g < f.geometries.size(); ++g) {
      auto& ids = part_ids.emplace_back();
      for (const auto& a : f.geometries[g].header.feature_attribute_values()) ids.push_back(a.id());
    }
    EXPECT_EQ(part_ids, expected_ids);
  }

  // Each linked once under Survey A's node, as a geometry owned by the user.
  std::optional<std::int32_t> user_id;
  for (const auto& u : store.users()) {
    if (u.name() == kUser && !user_id) user_id = u.id();
  }
  ASSERT_TRUE(user_id);
  std::vector<std::uint64_t> linked;
  for (const auto& l : store.links()) {
    if (l.target_type() != proto::TargetType_Geometry) continue;  // the seeded tree
    EXPECT_EQ(l.parent_id(), survey_node);
    EXPECT_EQ(l.owner_id(), *user_id);
    EXPECT_EQ(l.sibling_rank(), 0);
    linked.push_back(static_cast<std::uint64_t>(l.ref_id()));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& f : features) ids.push_back(f.id);
  // Equal sorted lists mean one link per feature: a missing or doubled link would change the
  // length.
  std::sort(linked.begin(), linked.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(linked, ids);

  const std::string lines = progress.str();
  // Presence is checked, not order. The S2 line is there although S2 fails, since it is written
  // before the import.
  for (const char* line : {"creating NAME\n", "creating Depth_M\n", "Preparing creation of profile S2\n",
                           "Creating profile ...\n", "Profile created!\n"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarnwell
