// setup_main_view, the Lido tree walk and get_fc_description over a
// scripted server.
#include "tarnwell/helper/main_view.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fake_server.hpp"

namespace tarnwell {
namespace {

using oxa::api::FeatureType;
using oxa::api::LidoLink;
using oxa::api::LidoNode;
using oxa::helper::Report;

// Two U+2800 per level of depth.
const std::string kStep = "\u2800\u2800";

// Only the id and the name are set: the id is what a class is matched by, and the name is what the
// page shows.
oxa::network::proto::SrsDefinition srs(std::int32_t id, std::string name) {
  oxa::network::proto::SrsDefinition s;
  s.set_id(id);
  s.set_name(std::move(name));
  return s;
}

// The SRS is given by id alone, so its position has to be looked up in the list from list_srs.
oxa::api::FeatureClassWithCount fc(std::int64_t id, std::string name, FeatureType type, std::int32_t srs_id) {
  oxa::api::FeatureClassWithCount out;
  out.feature_class.id = id;
  out.feature_class.name = std::move(name);
  out.feature_class.feature_type = type;
  out.feature_class.srs.set_id(srs_id);
  return out;
}

// The rank defaults to 0, which leaves siblings in the order in which the links are listed.
LidoLink link(std::int64_t id, std::int64_t ref_id, std::int64_t parent_id, std::int64_t rank = 0) {
  LidoLink l;
  l.id = id;
  l.ref_id = ref_id;
  l.parent_id = parent_id;
  l.sibling_rank = rank;
  return l;
}

// Gives one MultiLine sub-feature per kind, in the order of kinds. Masks and kind files are later
// expected in that same order.
oxa::api::FeatureClass description(std::int64_t id, std::vector<std::string> kinds) {
  oxa::api::FeatureClass d;
  d.id = id;
  d.name = "class " + std::to_string(id);
  for (auto& k : kinds) d.subfeatures.push_back({std::move(k), false, false, false, FeatureType::MultiLine});
  return d;
}

// A logged-in run against a server with SRS, classes of mixed types, a small
// tree and the user.
class MainView : public ::testing::Test {
 protected:
  // Each scripted answer first notes its name in calls_, so a test can check which calls were made
  // and in which order. A test that replaces a script loses that note unless it adds its own.
  void SetUp() override {
    states_.app.lock()->login_credentials = Credentials{"oxa.example", 443, "ada", "pw", "/ca.pem", false};
    auto& s = *connector_.script;
    s.list_srs = [this] {
      calls_.push_back("list_srs");
      // The id 4326 stands at positions 0 and 2, which makes the lookup from a class to its SRS
      // ambiguous on purpose.
      return ServerResult<std::vector<oxa::network::proto::SrsDefinition>>(
          std::vector{srs(4326, "WGS 84"), srs(25832, "UTM 32N"), srs(4326, "WGS 84 again")});
    };
    s.list_feature_classes = [this] {
      calls_.push_back("list_feature_classes");
      // Only classes 1 and 4 are of type Profile. The two between them must drop out without
      // shifting the SRS index of class 4.
      return ServerResult<std::vector<oxa::api::FeatureClassWithCount>>(
          std::vector{fc(1, "Sections", FeatureType::Profile, 25832), fc(2, "Surfaces", FeatureType::Tin, 25832),
                      fc(3, "Unknown kind", FeatureType::Unknown, 4326), fc(4, "Lines", FeatureType::Profile, 4326)});
    };
    s.list_all_elements2 = [this] {
      calls_.push_back("list_all_elements2");
      return ServerResult<std::vector<LidoNode>>(
          std::vector<LidoNode>{{"Projects", 1, 0}, {"Survey A", 2, 0}, {"Line 7", 3, 0}});
    };
    s.list_all_element_links2 = [this] {
      calls_.push_back("list_all_element_links2");
      // Node 10 is the root's only child. Of its children, 12 has the rank -2 and 11 the rank 3,
      // so the walk gives 10, 12, 11.
      return ServerResult<std::vector<LidoLink>>(std::vector{link(10, 1, 0), link(11, 2, 10, 3), link(12, 3, 10, -2)});
    };
    s.get_user_by_name = [this](const std::string& name) {
      calls_.push_back("get_user_by_name " + name);
      return ServerResult<oxa::api::UserAccount>(oxa::api::UserAccount{name, 42, oxa::api::AccessLevel::Unknown});
    };
  }

  // A UserData from an earlier run, with a selected description.
  void earlier_run() {
    // The ids 9, 99 and 7 do not occur in the scripted answers, so a test can tell kept data from
    // newly stored data.
    UserData data;
    data.feature_classes.push_back(fc(9, "Old", FeatureType::Profile, 1).feature_class);
    data.lido_ids = {99};
    data.fc_description = description(9, {"line"});
    data.user_id = 7;
    states_.user_data.lock()->user_data = std::move(data);
  }
  // value() throws when no UserData is held, so a lost record ends the test instead of passing as
  // an empty list.
  std::vector<std::int64_t> stored_lido_ids() { return states_.user_data.lock()->user_data.value().lido_ids; }

  testing::FakeConnector connector_;
  ApplicationStates states_;
  std::vector<std::string> calls_;
};

// Starts from earlier data to show that a successful setup replaces the whole record, the old
// selection included.
TEST_F(MainView, SetupAnswersTheFourListsAndStoresAlignedRecords) {
  earlier_run();
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_TRUE(view) << view.error();

  EXPECT_EQ(view->fc_names, (std::vector<std::string>{"Sections", "Lines"}));
  EXPECT_EQ(view->srs_names, (std::vector<std::string>{"WGS 84", "UTM 32N", "WGS 84 again"}));
  EXPECT_EQ(view->lido_names, (std::vector<std::string>{"Projects", kStep + "Line 7", kStep + "Survey A"}));
  // A duplicated SRS id points to its first listing.
  EXPECT_EQ(view->fc_srs_indices, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(to_json_value(*view).dump(),
            R"({"fc_names":["Sections","Lines"],"srs_names":["WGS 84","UTM 32N","WGS 84 again"],)"
            R"("lido_names":["Projects",")" +
                kStep + R"(Line 7",")" + kStep + R"(Survey A"],"fc_srs_indices":[1,0]})");

  // The calls run one after another over a single connection. The user is looked up last, by the
  // name in the stored login.
  EXPECT_EQ(calls_, (std::vector<std::string>{"list_srs", "list_feature_classes", "list_all_elements2",
                                              "list_all_element_links2", "get_user_by_name ada"}));
  EXPECT_EQ(connector_.connects, 1);
  EXPECT_EQ(connector_.last_credentials->password, "pw");

  auto users = states_.user_data.lock();
  const UserData& data = users->user_data.value();
  // Record i must belong to fc_names[i], because the page sends back only a position and
  // get_fc_description looks it up in this list.
  ASSERT_EQ(data.feature_classes.size(), 2u);
  EXPECT_EQ(data.feature_classes[0].id, 1);
  EXPECT_EQ(data.feature_classes[1].id, 4);
  EXPECT_EQ(data.srs_definitions.size(), 3u);
  EXPECT_EQ(data.lido_ids, (std::vector<std::int64_t>{10, 12, 11}));
  // A description from the earlier run would belong to a class that may no longer be listed.
  EXPECT_FALSE(data.fc_description.has_value());
  EXPECT_EQ(data.user_id, 42);
}

// Here the only class is a Tin and there are no links, though elements are still listed. The setup
// succeeds with empty names and still stores a record.
TEST_F(MainView, EmptyServerListsAreNoFailure) {
  connector_.script->list_feature_classes = [] {
    return ServerResult<std::vector<oxa::api::FeatureClassWithCount>>(
        std::vector{fc(2, "Surfaces", FeatureType::Tin, 25832)});
  };
  connector_.script->list_all_element_links2 = [] { return ServerResult<std::vector<LidoLink>>(); };
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->fc_names.empty());
  EXPECT_TRUE(view->fc_srs_indices.empty());
  EXPECT_EQ(view->srs_names.size(), 3u);
  EXPECT_TRUE(view->lido_names.empty());
  EXPECT_TRUE(stored_lido_ids().empty());
}

// Class 2 names the SRS 31467, which list_srs does not give. It has to leave the names, the
// indices and the stored classes together; if it left only one of them, "C" would be paired with
// the wrong entry.
TEST_F(MainView, ProfileClassWithAnUnlistedSrsIsLeftOutAndTheListsStayAligned) {
  connector_.script->list_feature_classes = [] {
    return ServerResult<std::vector<oxa::api::FeatureClassWithCount>>(
        std::vector{fc(1, "A", FeatureType::Profile, 25832), fc(2, "Lost SRS", FeatureType::Profile, 31467),
                    fc(3, "C", FeatureType::Profile, 4326)});
  };
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->fc_names, (std::vector<std::string>{"A", "C"}));
  // "A" uses 25832 at position 1, and "C" uses 4326, first found at position 0.
  EXPECT_EQ(view->fc_srs_indices, (std::vector<std::uint64_t>{1, 0}));
  auto users = states_.user_data.lock();
  ASSERT_EQ(users->user_data->feature_classes.size(), 2u);
  EXPECT_EQ(users->user_data->feature_classes[1].id, 3);
}

// With no SRS there is no valid index to give, so classes 1 and 4 drop out although they are
// Profile classes. The call itself still succeeds.
TEST_F(MainView, WithoutAnySrsEveryProfileClassIsLeftOut) {
  connector_.script->list_srs = [] { return ServerResult<std::vector<oxa::network::proto::SrsDefinition>>(); };
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->fc_names.empty());
  EXPECT_TRUE(view->srs_names.empty());
  EXPECT_TRUE(states_.user_data.lock()->user_data->feature_classes.empty());
}

// The login is checked before connecting: connects stays at 0 and the earlier ids remain.
TEST_F(MainView, WithoutLoginNothingIsAskedAndNothingChanges) {
  states_.app.lock()->login_credentials.reset();
  earlier_run();
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "No credentials available");
  EXPECT_EQ(connector_.connects, 0);
  EXPECT_EQ(stored_lido_ids(), (std::vector<std::int64_t>{99}));
}

// Each failure point: the text the page sees, no later call, and the
// earlier UserData with its selection left in force.
struct FailureCase {
  // Also becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  std::string name;
  int failing_call;  // -1: the connection
  // Ends with the failing call itself, since a scripted call is noted before it answers.
  std::vector<std::string> calls_made;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


// Takes the scripted server from MainView and adds the parameter, so each case replaces just one
// of the answers.
class MainViewFailure : public MainView, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MainViewFailure, StopsAtTheFirstFailureWithItsOutermostMessage) {
  const auto& c = GetParam();
  // The report has an inner cause, "socket closed", and an outer context. Only the outer text may
  // reach the page, so the two differ.
  auto fail = [] { return std::unexpected(Report::msg("socket closed").context("Status Unavailable: gone")); };
  auto& s = *connector_.script;
  switch (c.failing_call) {
    case -1:
      // The connector refuses before a script can run, hence the empty call list of this case.
      connector_.refuse = "Status Unavailable: gone";
      break;
    case 0:
      // The replacement notes the call as the one in SetUp does; otherwise calls_ would lack its
      // last entry.
      s.list_srs = [&, fail] {
        calls_.push_back("list_srs");
        return ServerResult<std::vector<oxa::network::proto::SrsDefinition>>(fail());
      };
      break;
    case 1:
      s.list_feature_classes = [&, fail] {
        calls_.push_back("list_feature_classes");
        return ServerResult<std::vector<oxa::api::FeatureClassWithCount>>(fail());
      };
      break;
    case 2:
      s.list_all_elements2 = [&, fail] {
        calls_.push_back("list_all_elements2");
        return ServerResult<std::vector<LidoNode>>(fail());
      };
      break;
    case 3:
      s.list_all_element_links2 = [&, fail] {
        calls_.push_back("list_all_element_links2");
        return ServerResult<std::vector<LidoLink>>(fail());
      };
      break;
    case 4:
      // Notes the call without the user's name, unlike the script in SetUp, and the "user" case
      // expects it in that form.
      s.get_user_by_name = [&, fail](const std::string&) {
        calls_.push_back("get_user_by_name");
        return ServerResult<oxa::api::UserAccount>(fail());
      };
      break;
  }
  earlier_run();
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "Status Unavailable: gone");
  EXPECT_EQ(calls_, c.calls_made);
  // Even a failure at the fifth call, with four lists already fetched, must leave the old record
  // whole. The new data may be stored only after the last call has succeeded.
  auto users = states_.user_data.lock();
  EXPECT_EQ(users->user_data->lido_ids, (std::vector<std::int64_t>{99}));
  EXPECT_TRUE(users->user_data->fc_description.has_value());
  EXPECT_EQ(users->user_data->user_id, 7);
}

// Case n, counted from 0, expects n + 1 calls: "elements" fails at call 2 and so lists three. The
// connection case comes before all of them and lists none.
INSTANTIATE_TEST_SUITE_P(
    EachStep, MainViewFailure,
    ::testing::Values(
        FailureCase{"connection", -1, {}}, FailureCase{"srs", 0, {"list_srs"}},
        FailureCase{"classes", 1, {"list_srs", "list_feature_classes"}},
        FailureCase{"elements", 2, {"list_srs", "list_feature_classes", "list_all_elements2"}},
        FailureCase{"links", 3, {"list_srs", "list_feature_classes", "list_all_elements2", "list_all_element_links2"}},
        FailureCase{
            "user",
            4,
            {"list_srs", "list_feature_classes", "list_all_elements2", "list_all_element_links2", "get_user_by_name"}}),
    [](const auto& p) { return p.param.name; });

// All the server's answers arrive here, but the links lead from 10 to 11 and back to 10. The error
// of the tree walk must reach the page, and the record must stay as it was.
TEST_F(MainView, LinkDataThatIsNotATreeFailsAndLeavesTheStateAlone) {
  earlier_run();
  connector_.script->list_all_element_links2 = [] {
    return ServerResult<std::vector<LidoLink>>(std::vector{link(10, 1, 0), link(11, 2, 10), link(10, 3, 11)});
  };
  auto view = setup_main_view(states_.app, states_.user_data, connector_);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "The Lido links do not form a tree: node 10 is reached more than once");
  EXPECT_EQ(stored_lido_ids(), (std::vector<std::int64_t>{99}));
}

// --- the tree walk ---------------------------------------------------------

struct TreeCase {
  std::string name;
  // In the order the server would send them; the walk may not count on parents coming before their
  // children.
  std::vector<LidoLink> links;
  std::vector<LidoNode> elements;
  // The entries, or the error text.
  std::variant<std::vector<LidoTreeEntry>, std::string> expected;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }


// The id 1 is there twice, as "A" and "A twin", so that a case can show which label wins. No
// element has the id 9, which another case uses for a missing element.
const std::vector<LidoNode> kElements = {{"A", 1, 0}, {"B", 2, 0}, {"C", 3, 0}, {"D", 4, 0}, {"A twin", 1, 0}};

class LidoTree : public ::testing::TestWithParam<TreeCase> {};

// Runs flatten_lido_tree alone, without connector or states. The type held in expected decides
// whether the case must succeed or fail.
TEST_P(LidoTree, FlattensOrRefuses) {
  const auto& c = GetParam();
  auto entries = flatten_lido_tree(c.links, c.elements);
  // get_if gives null when the case holds entries, so the else branch may read them with std::get.
  if (const auto* error = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(entries) << entries->size() << " entries";
    EXPECT_EQ(entries.error(), *error);
  } else {
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, std::get<std::vector<LidoTreeEntry>>(c.expected));
  }
}

using Entries = std::vector<LidoTreeEntry>;
// The start of the message for a node reached twice; each case adds the node id and the rest.
const std::string kCycle = "The Lido links do not form a tree: node ";

// In the indentation case the links come child first: 30 under 20, 20 under 10, 10 under the root.
// The walk still gives A, B, C with zero, two and four blanks. With equal ranks, node 11 goes
// first for its rank 0, then 12 and 10, both of rank 1, in the order listed, so the sort must be
// stable. In the unreachable case 20 names the parent 77, which is no node, so 20 and its child 21
// are both missing from the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, LidoTree,
    ::testing::Values(
        TreeCase{"NoLinks", {}, kElements, Entries{}}, TreeCase{"NoElementsAndNoLinks", {}, {}, Entries{}},
        TreeCase{"IndentGrowsTwoBlanksPerLevel",
                 {link(30, 3, 20), link(10, 1, 0), link(20, 2, 10)},
                 kElements,
                 Entries{{"A", 10}, {kStep + "B", 20}, {kStep + kStep + "C", 30}}},
        // Signed ranks; each sibling is followed at once by its own subtree.
        TreeCase{"SiblingsBySignedRankEachWithItsSubtree",
                 {link(10, 1, 0, 5), link(11, 2, 0, -1), link(12, 3, 0, 0), link(13, 4, 11), link(14, 4, 10)},
                 kElements,
                 Entries{{"B", 11}, {kStep + "D", 13}, {"C", 12}, {"A", 10}, {kStep + "D", 14}}},
        TreeCase{"EqualRanksKeepTheServerOrder",
                 {link(12, 3, 0, 1), link(10, 1, 0, 1), link(11, 2, 0, 0)},
                 kElements,
                 Entries{{"B", 11}, {"C", 12}, {"A", 10}}},
        TreeCase{"UnreachableParentsAreLeftOutWithTheirSubtrees",
                 {link(10, 1, 0), link(20, 2, 77), link(21, 3, 20)},
                 kElements,
                 Entries{{"A", 10}}},
        TreeCase{"AnElementAtTwoNodesIsListedTwice",
                 {link(10, 4, 0), link(11, 4, 0)},
                 kElements,
                 Entries{{"D", 10}, {"D", 11}}},
        TreeCase{"TheFirstElementWithAnIdGivesTheLabel", {link(10, 1, 0)}, kElements, Entries{{"A", 10}}},
        // A node whose element is gone is skipped with its subtree; its
        // siblings stay.
        TreeCase{"NodeWithoutElementIsSkippedWithItsSubtree",
                 {link(10, 9, 0), link(11, 2, 10), link(12, 3, 0)},
                 kElements,
                 Entries{{"C", 12}}},
        TreeCase{"NoElementsListedSkipsEveryNode", {link(10, 1, 0)}, {}, Entries{}},
        TreeCase{"Cycle",
                 {link(10, 1, 0), link(11, 2, 10), link(12, 3, 11), link(10, 4, 12)},
                 kElements,
                 kCycle + "10 is reached more than once"},
        TreeCase{"NodeIsItsOwnParent",
                 {link(10, 1, 0), link(10, 2, 10)},
                 kElements,
                 kCycle + "10 is reached more than once"},
        TreeCase{"NodeWithIdZero",
                 {link(0, 1, 0)},
                 kElements,
                 "The Lido links do not form a tree: a node has the id 0, which marks the root"},
        // Two nodes with one id and children would list those children twice.
        TreeCase{"RepeatedNodeIdWithChildren",
                 {link(10, 1, 0), link(10, 2, 0), link(11, 3, 10)},
                 kElements,
                 kCycle + "10 is reached more than once"},
        // Without children nothing is walked twice: listed as the server sent it.
        TreeCase{"RepeatedLeafIdIsListed", {link(10, 1, 0), link(10, 2, 0)}, kElements, Entries{{"A", 10}, {"B", 10}}},
        // A cycle that the root does not reach is never walked.
        TreeCase{"UnreachableCycleIsIgnored",
                 {link(10, 1, 0), link(20, 2, 21), link(21, 3, 20)},
                 kElements,
                 Entries{{"A", 10}}}),
    [](const auto& p) { return p.param.name; });

TEST(LidoTreeSize, DeepChainKeepsItsOrderAndIndentation) {
  // The indentation makes the answer grow with the square of the depth.
  std::vector<LidoLink> links;
  // Deep enough to matter and still affordable: at six bytes per level the texts together come to
  // about 12 MB.
  constexpr std::int64_t kDepth = 2'000;
  // Node i hangs under node i - 1, and node 1 under the root. The links are added deepest first,
  // so the list order is the reverse of the walk. All nodes share element 1.
  for (std::int64_t i = kDepth; i >= 1; --i) links.push_back(link(i, 1, i - 1));
  auto entries = flatten_lido_tree(links, {{"x", 1, 0}});
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(entries->back().node_id, kDepth);
  // The last node lies 1,999 levels below the top one. With six bytes per level and one for "x"
  // its text is 11,995 bytes long.
  EXPECT_EQ(entries->back().text.size(), (kDepth - 1) * kStep.size() + 1);
}

// --- get_fc_description ----------------------------------------------------

class FcDescription : public MainView {
 protected:
  // Builds on MainView's login and connector. The script answers with a description of whichever
  // id is asked for and notes that id, which shows how a position was turned into a class.
  void SetUp() override {
    MainView::SetUp();
    connector_.script->get_feature_class_description = [this](std::int64_t id) {
      requested_.push_back(id);
      return ServerResult<oxa::api::FeatureClass>(description(id, {"line", "top", "base"}));
    };
  }
  // A main view with three classes and an earlier selection with a scan.
  void selected_before() {
    // The ids 5, 6 and 7 differ from their positions 0, 1 and 2, so a mix-up of the two would show
    // in requested_.
    UserData data;
    for (std::int64_t id : {5, 6, 7})
      data.feature_classes.push_back(fc(id, "c", FeatureType::Profile, 1).feature_class);
    data.fc_description = description(5, {"old"});
    states_.user_data.lock()->user_data = std::move(data);
    {
      // Each state is locked in its own block, so no two of these locks are held at once.
      auto masks = states_.user_mask.lock();
      masks->masks = {{"P_", "_old"}};
      masks->name_attribute = "NAME";
      masks->exaggeration_attribute = "EXAG";
    }
    {
      auto files = states_.file_data.lock();
      // One old kind with one file and one found profile: enough for a test to see whether the
      // scan was reset or kept.
      files->kind_files = {{"old", {SubfeatureFile{"/d/P_1_old.shp", {}, {"1"}}}}};
      files->found_profiles = {{"1", 2.0}};
      files->exaggeration_from_attribute = true;
    }
    states_.folder.lock()->folder = "/d";
  }
  // The counterpart of selected_before: it checks a part of each state that a successful choice
  // would have replaced. It reads user_data and its description without a check, so it needs both
  // to be there.
  void expect_earlier_selection_kept() {
    EXPECT_EQ(states_.user_data.lock()->user_data->fc_description->id, 5);
    EXPECT_EQ(states_.user_mask.lock()->masks, (std::vector<FileNameMask>{{"P_", "_old"}}));
    auto files = states_.file_data.lock();
    ASSERT_EQ(files->kind_files.size(), 1u);
    EXPECT_EQ(files->kind_files[0].files.size(), 1u);
    EXPECT_EQ(files->found_profiles.size(), 1u);
  }
  // Takes a position in the list of classes, not an id.
  CommandResult<void> choose(std::uint64_t index) {
    return get_fc_description(index, states_.app, states_.user_data, states_.file_data, states_.user_mask, connector_);
  }
  // Holds the ids asked for through the script from SetUp. A test that replaces that script leaves
  // this list empty.
  std::vector<std::int64_t> requested_;
};

// Position 2 is the last of the three classes and stands for the id 7. What depends on the class
// is replaced; what the user set for all classes stays.
TEST_F(FcDescription, ChoosingTheLastClassStoresItAndResetsWhatDependsOnTheClass) {
  selected_before();
  ASSERT_TRUE(choose(2));
  EXPECT_EQ(requested_, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(states_.user_data.lock()->user_data->fc_description->id, 7);
  {
    auto masks = states_.user_mask.lock();
    // One empty mask for each of the three kinds, in place of the single "P_", "_old" mask. The
    // attribute names are not tied to a class and stay.
    EXPECT_EQ(masks->masks, (std::vector<FileNameMask>(3)));
    EXPECT_EQ(masks->name_attribute, "NAME");
    EXPECT_EQ(masks->exaggeration_attribute, "EXAG");
  }
  {
    auto files = states_.file_data.lock();
    EXPECT_EQ(files->kind_files, (std::vector<KindFiles>{{"line", {}}, {"top", {}}, {"base", {}}}));
    // The old result was found with masks that no longer exist, so it goes, while the choice to
    // read the exaggeration from an attribute is kept.
    EXPECT_TRUE(files->found_profiles.empty());
    EXPECT_TRUE(files->exaggeration_from_attribute);
  }
  // get_fc_description is not handed the folder state, so the chosen folder outlives a change of
  // class.
  EXPECT_EQ(states_.folder.lock()->folder, std::filesystem::path("/d"));

  // The same class again empties the masks typed since.
  states_.user_mask.lock()->masks[0] = {"X", "Y"};
  // There is no shortcut for a class that is already selected: the fetch and the reset run again.
  ASSERT_TRUE(choose(2));
  EXPECT_EQ(states_.user_mask.lock()->masks, (std::vector<FileNameMask>(3)));
}

// The old mask and the old kind must go even when nothing takes their place, or they would be left
// over from a class no longer chosen.
TEST_F(FcDescription, ClassWithoutSubFeaturesLeavesNoKindsAndNoMasks) {
  selected_before();
  connector_.script->get_feature_class_description = [](std::int64_t id) {
    return ServerResult<oxa::api::FeatureClass>(description(id, {}));
  };
  ASSERT_TRUE(choose(0));
  EXPECT_TRUE(states_.user_mask.lock()->masks.empty());
  EXPECT_TRUE(states_.file_data.lock()->kind_files.empty());
}

TEST_F(FcDescription, MainViewDataGoneDuringTheFetchStillResetsButStoresNothing) {
  selected_before();
  connector_.script->get_feature_class_description = [this](std::int64_t id) {
    // The script takes the lock on user_data in the middle of the fetch, so get_fc_description
    // must not be holding it while it waits for the server.
    states_.user_data.lock()->user_data.reset();
    return ServerResult<oxa::api::FeatureClass>(description(id, {"line"}));
  };
  // With the record gone there is nowhere to put the description. The choice still counts as a
  // success, and masks and files take the shape of the fetched class; no new record is made for
  // it.
  ASSERT_TRUE(choose(1));
  EXPECT_FALSE(states_.user_data.lock()->user_data.has_value());
  EXPECT_EQ(states_.user_mask.lock()->masks.size(), 1u);
  EXPECT_EQ(states_.file_data.lock()->kind_files, (std::vector<KindFiles>{{"line", {}}}));
}

// Refusals: the text, no state touched, the earlier selection with its masks
// and files left usable.
enum class Arrange { LoggedOut, ConnectionRefused, NoUserData, NoClasses, FetchFails, None };

// One way to be refused: arrange is applied on top of selected_before, then index is chosen and
// text is the expected error.
struct RefusalCase {
  std::string name;
  Arrange arrange;
  std::uint64_t index;
  std::string text;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


// Inherits the description script, so a case that did ask the server would show up in requested_.
class FcDescriptionRefusal : public FcDescription, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FcDescriptionRefusal, LeavesTheStatesAsTheyWere) {
  const auto& c = GetParam();
  selected_before();
  switch (c.arrange) {
    case Arrange::LoggedOut:
      states_.app.lock()->login_credentials.reset();
      break;
    case Arrange::ConnectionRefused:
      connector_.refuse = "Could not connect";
      break;
    case Arrange::NoUserData:
      // Drops the whole record, and so the earlier description with it; the checks at the end
      // treat this case apart.
      states_.user_data.lock()->user_data.reset();
      break;
    case Arrange::NoClasses:
      states_.user_data.lock()->user_data->feature_classes.clear();
      break;
    case Arrange::FetchFails:
      // This script does not note the id, so requested_ stays empty here too and one check serves
      // all the cases.
      connector_.script->get_feature_class_description = [](std::int64_t) {
        return ServerResult<oxa::api::FeatureClass>(
            std::unexpected(Report::msg("row 7 missing").context("Status NotFound: no such class")));
      };
      break;
    case Arrange::None:
      break;
  }
  auto answer = choose(c.index);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), c.text);
  // The login is checked before connecting, the record and the index only afterwards. A refused
  // connection also counts as one attempt.
  EXPECT_EQ(connector_.connects, c.arrange == Arrange::LoggedOut ? 0 : 1);
  EXPECT_TRUE(requested_.empty());
  // The helper would read a description from a record that this case has removed, so only masks
  // and files are compared.
  if (c.arrange == Arrange::NoUserData) {
    EXPECT_EQ(states_.user_mask.lock()->masks, (std::vector<FileNameMask>{{"P_", "_old"}}));
    EXPECT_EQ(states_.file_data.lock()->kind_files.size(), 1u);
  } else {
    expect_earlier_selection_kept();
  }
}

// With three classes the last valid position is 2, so 3 is the smallest one refused. UINT64_MAX
// must be refused as it stands and appear in full in the text: turned into a signed number it
// would be -1, and adding 1 to it would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FcDescriptionRefusal,
    ::testing::Values(RefusalCase{"NoLogin", Arrange::LoggedOut, 0, "No credentials available"},
                      RefusalCase{"ConnectionFails", Arrange::ConnectionRefused, 0, "Could not connect"},
                      RefusalCase{"NoUserData", Arrange::NoUserData, 0, "No userdata retrieved"},
                      RefusalCase{"NoFeatureClasses", Arrange::NoClasses, 0, "No fcs available"},
                      RefusalCase{"IndexEqualToTheCount", Arrange::None, 3,
                                  "No feature class at position 3: there are 3 feature classes"},
                      RefusalCase{"HugeIndex", Arrange::None, UINT64_MAX,
                                  "No feature class at position 18446744073709551615: there are 3 feature classes"},
                      RefusalCase{"FetchFails", Arrange::FetchFails, 1, "Status NotFound: no such class"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tarnwell
