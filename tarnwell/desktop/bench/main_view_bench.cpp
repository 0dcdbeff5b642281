// setup_main_view with 50,000 Lido links, as deep chains and as a wide
// two-level tree, over a session that answers from memory: the figure is the
// command's own cost (tree walk, lists, state update), not the network's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarnwell/helper/main_view.hpp"

namespace {

using oxa::api::LidoLink;
using oxa::api::LidoNode;

// Both builders must yield exactly this many links, and it has to stay a multiple of 200 and of
// 250 so that the chains and the child groups come out whole.
constexpr std::int64_t kLinks = 50'000;

struct Tree {
  std::vector<LidoNode> elements;
  std::vector<LidoLink> links;
};

// 250 chains of 200 levels, each node the child of the one before. The
// labels carry their indentation, so the answer grows with the square of
// the depth: one chain of 50,000 would be gigabytes of text.
Tree deep_tree() {
  Tree t;
  t.elements.push_back({"Layer", 1, 0});
  // Two U+2800 are six bytes in UTF-8 for each level, so one chain carries about 120 KB of
  // indentation and all 250 about 30 MB.
  constexpr std::int64_t kDepth = 200;
  for (std::int64_t i = 1; i <= kLinks; ++i) {
    // Parent 0 starts a new chain: links 1, 201 and 401 hang from the root, while link 200 hangs
    // from 199.
    const std::int64_t parent = (i - 1) % kDepth == 0 ? 0 : i - 1;
    t.links.push_back({i, 1, parent, 0, 0, oxa::api::TargetType::Element});
  }
  return t;
}

// 250 top-level nodes with 199 children each, ranks descending so the
// sort has work, links listed children first.
Tree wide_tree() {
  Tree t;
  for (std::int64_t e = 1; e <= 1000; ++e) t.elements.push_back({"Element " + std::to_string(e), e, 0});
  constexpr std::int64_t kTop = 250;
  // Ids 1 to 250 are kept for the top nodes, so the children run from 251 to 250 + 250 * 199 =
  // 50,000.
  std::int64_t id = kTop;
  for (std::int64_t top = 1; top <= kTop; ++top) {
    // Braces evaluate left to right, so the element id uses the already incremented link id: the
    // first child is link 251 on element 252, the last is link 50,000 on element 1.
    for (std::int64_t c = 0; c < kLinks / kTop - 1; ++c)
      t.links.push_back({++id, 1 + id % 1000, top, -c, 0, oxa::api::TargetType::Element});
  }
  for (std::int64_t top = 1; top <= kTop; ++top)
    t.links.push_back({top, top, 0, kTop - top, 0, oxa::api::TargetType::Element});
  return t;
}

// Keeps only a reference, so the tree must outlive the session. The list calls return by value,
// which puts a copy of the tree's vectors into each timed pass.
class MemorySession final : public tarnwell::ServerSession {
 public:
  explicit MemorySession(const Tree& tree) : tree_(tree) {}
  tarnwell::ServerResult<std::vector<oxa::network::proto::SrsDefinition>> list_srs() override {
    oxa::network::proto::SrsDefinition s;
    s.set_id(25832);
    s.set_name("UTM 32N");
    return std::vector{s};
  }
  tarnwell::ServerResult<std::vector<oxa::api::FeatureClassWithCount>> list_feature_classes() override {
    oxa::api::FeatureClassWithCount fc;
    fc.feature_class.name = "Sections";
    fc.feature_class.feature_type = oxa::api::FeatureType::Profile;
    // Same id as the one list_srs answers, so the class refers to an SRS that is in the list.
    fc.feature_class.srs.set_id(25832);
    return std::vector{fc};
  }
  tarnwell::ServerResult<std::vector<LidoNode>> list_all_elements2() override { return tree_.elements; }
  tarnwell::ServerResult<std::vector<LidoLink>> list_all_element_links2() override { return tree_.links; }
  tarnwell::ServerResult<oxa::api::UserAccount> get_user_by_name(std::string name) override {
    return oxa::api::UserAccount{std::move(name), 1, oxa::api::AccessLevel::Unknown};
  }
  tarnwell::ServerResult<oxa::api::FeatureClass> get_feature_class_description(std::int64_t) override {
    return unused();
  }
  tarnwell::ServerResult<oxa::api::Commit> create_commit(std::string) override { return unused(); }
  tarnwell::ServerResult<oxa::api::AttributeDescription> add_feature_attribute(
      std::int64_t, oxa::api::NewAttributeDescription) override {
    return unused();
  }
  tarnwell::ServerResult<oxa::api::ImportedFeature> create_feature(const oxa::api::FeatureUploadRequest&) override {
    return unused();
  }
  tarnwell::ServerResult<LidoLink> create_link_adjacency(std::int64_t, std::int64_t, oxa::api::TargetType, std::int32_t,
                                                         std::int64_t) override {
    return unused();
  }

 private:
  // The bare unexpected converts to a ServerResult of whatever value type the calling override
  // declares.
  static std::unexpected<oxa::helper::Report> unused() {
    return std::unexpected(oxa::helper::Report::msg("not used here"));
  }
  const Tree& tree_;
};

class MemoryConnector final : public tarnwell::ServerConnector {
 public:
  explicit MemoryConnector(const Tree& tree) : tree_(tree) {}
  tarnwell::CommandResult<std::unique_ptr<tarnwell::ServerSession>> connect(const tarnwell::Credentials&) override {
    return std::make_unique<MemorySession>(tree_);
  }

 private:
  const Tree& tree_;
};

void run(benchmark::State& state, const Tree& tree) {
  tarnwell::ApplicationStates states;
  // The temporary lock ends with this statement, so the mutex is free again when set-up receives
  // the state.
  states.app.lock()->login_credentials = tarnwell::Credentials{"h", 1, "u", "p", "c.pem", false};
  MemoryConnector connector(tree);
  for (auto _ : state) {
    auto view = tarnwell::setup_main_view(states.app, states.user_data, connector);
    // One name per link is required, so a pass that drops part of the tree is reported as an error
    // and not as a fast time.
    if (!view || view->lido_names.size() != tree.links.size()) state.SkipWithError("set-up failed");
    benchmark::DoNotOptimize(view);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.links.size()));
}

void BM_SetupMainViewDeepTree(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the tree is built once, outside the timed loop.
  static const Tree tree = deep_tree();
  run(state, tree);
}
BENCHMARK(BM_SetupMainViewDeepTree)->Unit(benchmark::kMillisecond);

void BM_SetupMainViewWideTree(benchmark::State& state) {
  static const Tree tree = wide_tree();
  run(state, tree);
}
BENCHMARK(BM_SetupMainViewWideTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
