// The page's first steps against the OXA test server over TLS: log_in,
// setup_main_view and get_fc_description with the real connector, then a
// scan of generated shapefiles with the GDAL header reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "tarnwell/helper/folder_scan.hpp"
#include "tarnwell/helper/main_view.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"
#include "tarnwell/login/login.hpp"
#include "tarnwell/login/login_state.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

namespace proto = oxa::network::proto;
namespace fx = oxa::helper::gdal::testing;

// The password holds a letter that takes two bytes in UTF-8 and a colon, so a login that mangled
// either would not match the account made in SetUp.
const std::string kUser = "ann";
const std::string kPassword = "pässword:1";
const std::string kStep = "\u2800\u2800";

// Stands in for a real protector in log_in. What is sealed here cannot be read back, so each login
// rests on the credentials passed to it and not on a stored password.
class KeepsNothing final : public PasswordProtector {
 public:
  oxa::helper::Result<Bytes> protect(std::string_view) override { return Bytes{'x'}; }
  std::optional<std::string> unprotect(const Bytes&) override { return std::nullopt; }
};

// Builds a link as the server would send it. A parent_id of 0 puts the node at the top, and the
// rank may be negative.
proto::NodeLink node_link(std::int64_t id, std::int64_t ref_id, std::int64_t parent_id, std::int64_t rank) {
  proto::NodeLink l;
  l.set_id(id);
  l.set_ref_id(ref_id);
  l.set_parent_id(parent_id);
  l.set_sibling_rank(rank);
  l.set_owner_id(7);
  return l;
}

class MainViewServer : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A proxy set in the caller's shell could draw the calls to localhost away from the test
    // server, so the variables go before any connection is made.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(name);
    // The certificates are made afresh in the temporary home. The server presents server_cert, and
    // credentials() names the CA file of the same set so that the client can verify it.
    pki_ = oxa::testing::make_test_pki(dir_.path());
    oxa::test_server::ServerOptions options;
    options.cert_chain = pki_.server_cert;
    options.private_key = pki_.server_key;
    options.user = kUser;
    options.password = kPassword;
    server_.emplace(options);

    auto& store = server_->store();
    // A Profile class on the first SRS (the seeded "Profiles" class uses the second).
    proto::FeatureClassDescription sections = store.feature_class(1).value();
    // The copy of class 1 needs an id of its own to stand beside the seeded class. It keeps the
    // copied feature type, which setup_main_view filters on.
    sections.set_id(40);
    sections.set_name("Sections");
    *sections.mutable_srs() = store.srs().at(0);
    // Only "line" and "top" remain, so choosing this class must later give two kinds and two
    // masks.
    sections.clear_subfeatures();
    for (const char* kind : {"line", "top"}) {
      auto* sub = sections.add_subfeatures();
      sub->set_name(kind);
      sub->set_feature_type(proto::MultiLine);
    }
    store.add_feature_class(sections);
    proto::LidoElement line;
    line.set_id(3);
    line.mutable_body()->set_label("Line 7");
    store.add_lido_element(line);
    // Top-level nodes have parent 0, which this server's link creation does
    // not take; the links are therefore scripted.
    oxa::test_server::ScriptedReply links;
    // Node 10 is at the top; 11 and 12 hang below it with ranks 1 and -1. Node 12 must therefore
    // be listed before 11, although it is sent after it.
    for (auto l : {node_link(10, 1, 0, 0), node_link(11, 2, 10, 1), node_link(12, 3, 10, -1)})
      links.messages.push_back(std::make_shared<proto::NodeLink>(l));
    server_->script_replies("/OxaLido/ListAllElementLinks", links);
  }

  // The port is read from the running server, so this can be called only once SetUp has created
  // server_.
  Credentials credentials(std::string password = kPassword) const {
    return Credentials{"localhost", server_->port(), kUser, std::move(password), pki_.ca_pem.string(), false};
  }

  oxa::testing::TestPki pki_;
  // Optional because the server's options need the certificate paths, which do not exist before
  // SetUp.
  std::optional<oxa::test_server::TestServer> server_;
  ApplicationStates states_;
  std::unique_ptr<ServerConnector> connector_ = make_oxa_connector();
  KeepsNothing protector_;
};

// Each step works on what the one before left in states_: the login, then the class list, then the
// chosen class with its empty masks, then the scan. The order cannot be changed.
TEST_F(MainViewServer, LogInSetUpChooseAClassAndScan) {
  ASSERT_TRUE(log_in(credentials(), states_.app, *connector_, protector_));

  auto view = setup_main_view(states_.app, states_.user_data, *connector_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->fc_names, (std::vector<std::string>{"Profiles", "Sections"}));
  EXPECT_EQ(view->srs_names, (std::vector<std::string>{"WGS 84", "ETRS89 / UTM zone 32N"}));
  // Positions in srs_names, not SRS ids: "Profiles" uses the second entry and "Sections" the
  // first.
  EXPECT_EQ(view->fc_srs_indices, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(view->lido_names, (std::vector<std::string>{"Projects", kStep + "Line 7", kStep + "Survey A"}));
  {
    // The block ends the lock on user_data before get_fc_description is handed the same state.
    auto users = states_.user_data.lock();
    EXPECT_EQ(users->user_data->lido_ids, (std::vector<std::int64_t>{10, 12, 11}));
    // The id of the logged-in user as the server knows it.
    std::int32_t expected_id = -1;
    for (const auto& u : server_->store().users())
      if (u.name() == kUser && expected_id < 0) expected_id = u.id();
    EXPECT_EQ(users->user_data->user_id, expected_id);
  }
  auto asked = server_->calls_to("/OxaStableUserApi/GetUserByName");
  ASSERT_EQ(asked.size(), 1u);

  // The 1 is a position in fc_names, which holds "Sections", and not a class id; the stored
  // description then has the id 40.
  ASSERT_TRUE(get_fc_description(1, states_.app, states_.user_data, states_.file_data, states_.user_mask, *connector_));
  EXPECT_EQ(states_.user_data.lock()->user_data->fc_description->id, 40);
  EXPECT_EQ(states_.file_data.lock()->kind_files, (std::vector<KindFiles>{{"line", {}}, {"top", {}}}));
  EXPECT_EQ(states_.user_mask.lock()->masks.size(), 2u);

  // An index past the list is refused before the server is asked.
  const auto fetches = server_->calls_to("/OxaStableFeatureClassApi/GetFeatureClassDescription").size();
  // Two classes are listed, so 2 is the first position past the end.
  auto refused =
      get_fc_description(2, states_.app, states_.user_data, states_.file_data, states_.user_mask, *connector_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server_->calls_to("/OxaStableFeatureClassApi/GetFeatureClassDescription").size(), fetches);

  // The scan reads the generated files' headers through GDAL.
  fx::LayerSpec layer;
  layer.geometry_type = wkbLineString;
  layer.fields = {{"EXAG", OFTInteger}};
  layer.features = {{"LINESTRING (0 0, 1 1)", {5}}};
  std::filesystem::create_directories(dir_.path() / "scan");
  fx::write_shapefile(dir_.path() / "scan" / "P_12_line.shp", layer);
  fx::write_shapefile(dir_.path() / "scan" / "P_12_top.shp", layer);
  states_.folder.lock()->folder = dir_.path() / "scan";
  auto reader = make_gdal_shapefile_header_reader();
  // The pairs are prefix and suffix for "line" and "top", in that order. Taking "P_" and "_line"
  // off P_12_line leaves "12", and the "_top" file gives "12" again, so one profile is found. Its
  // exaggeration is the 5 in the EXAG field, read as 5.0.
  auto scan = apply_mask(R"([[["P_", "_line"], ["P_", "_top"]], null, "EXAG"])", states_.folder, states_.user_mask,
                         states_.file_data, states_.user_data, *reader);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->found_profile_names, (std::vector<std::string>{"12"}));
  auto files = states_.file_data.lock();
  EXPECT_EQ(files->found_profiles, (std::vector<FoundProfile>{{"12", 5.0}}));
  ASSERT_EQ(files->kind_files.at(1).files.size(), 1u);
  EXPECT_EQ(files->kind_files[1].files[0].headers.size(), 1u);
}

// Each refusal follows a successful login, so that an empty login afterwards shows that the failed
// attempt cleared it.
TEST_F(MainViewServer, RefusedLoginsEmptyTheLogin) {
  ASSERT_TRUE(log_in(credentials(), states_.app, *connector_, protector_));

  auto wrong = log_in(credentials("wrong"), states_.app, *connector_, protector_);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().empty());
  EXPECT_FALSE(is_logged_in(states_.app));

  ASSERT_TRUE(log_in(credentials(), states_.app, *connector_, protector_));
  // The user and password are still right here; only the feature level is too low, 3.17 against
  // the required 3.18.
  server_->set_version("3.17.9");
  auto old = log_in(credentials(), states_.app, *connector_, protector_);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Oxa-Api requires feature level 3.18.0 but server only supports level 3.17.9");
  EXPECT_FALSE(is_logged_in(states_.app));
  auto view = setup_main_view(states_.app, states_.user_data, *connector_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "No credentials available");
}

}  // namespace
}  // namespace tarnwell
