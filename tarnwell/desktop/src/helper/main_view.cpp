#include "tarnwell/helper/main_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "oxa/helper/tracing.hpp"
#include "tarnwell/login/login.hpp"
#include "tarnwell/login/login_state.hpp"

namespace tarnwell {

namespace {

namespace tracing = oxa::helper::tracing;
constexpr std::string_view kTarget = "tarnwell::main_view";

// Two U+2800 BRAILLE PATTERN BLANK per level: the page trims ordinary
// spaces, these survive and still look blank.
constexpr std::string_view kIndent = "\u2800\u2800";

// The links grouped by parent id, each group in ascending sibling rank with
// ties in the server's order. One flat array of link indices; a group is a
// range of it. Built in one pass over the links plus one sort per group.
class ChildGroups {
 public:
  explicit ChildGroups(const std::vector<oxa::api::LidoLink>& links) {
    std::vector<std::size_t> group_of_link;
    group_of_link.reserve(links.size());
    group_index_.reserve(links.size());
    std::vector<std::size_t> sizes;
    for (const auto& link : links) {
      auto [it, inserted] = group_index_.try_emplace(link.parent_id, sizes.size());
      if (inserted) sizes.push_back(0);
      ++sizes[it->second];
      group_of_link.push_back(it->second);
    }
    starts_.resize(sizes.size() + 1, 0);
    for (std::size_t g = 0; g < sizes.size(); ++g) starts_[g + 1] = starts_[g] + sizes[g];
    order_.resize(links.size());
    std::vector<std::size_t> fill(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < links.size(); ++i) order_[fill[group_of_link[i]]++] = i;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
      std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(starts_[g]),
                       order_.begin() + static_cast<std::ptrdiff_t>(starts_[g + 1]),
                       [&](std::size_t a, std::size_t b) { return links[a].sibling_rank < links[b].sibling_rank; });
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t group(std::int64_t parent_id) const {
    auto it = group_index_.find(parent_id);
    return it == group_index_.end() ? kNone : it->second;
  }
  std::size_t group_count() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::size_t begin(std::size_t g) const { return starts_[g]; }
  std::size_t end(std::size_t g) const { return starts_[g + 1]; }
  std::size_t link_at(std::size_t position) const { return order_[position]; }

 private:
  std::unordered_map<std::int64_t, std::size_t> group_index_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> order_;
};

std::string not_a_tree(std::int64_t node_id) {
  if (node_id == 0) return "The Lido links do not form a tree: a node has the id 0, which marks the root";
  return fmt::format("The Lido links do not form a tree: node {} is reached more than once", node_id);
}

}  // namespace

nlohmann::ordered_json to_json_value(const SetupMainView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fc_names"] = view.fc_names;
  out["srs_names"] = view.srs_names;
  out["lido_names"] = view.lido_names;
  out["fc_srs_indices"] = view.fc_srs_indices;
  return out;
}

CommandResult<std::vector<LidoTreeEntry>> flatten_lido_tree(const std::vector<oxa::api::LidoLink>& links,
                                                            const std::vector<oxa::api::LidoNode>& elements) {
  std::vector<LidoTreeEntry> entries;
  const ChildGroups groups(links);
  const std::size_t root = groups.group(0);
  if (root == ChildGroups::kNone) return entries;

  // The first element with a given id is the one shown.
  std::unordered_map<std::int64_t, const std::string*> labels;
  labels.reserve(elements.size());
  for (const auto& element : elements) labels.try_emplace(element.id, &element.label);

  // A group walked twice means a node id came back (a cycle, or a node
  // with id 0 leading back to the root): refused rather than walked again,
  // which also keeps the walk linear.
  std::vector<bool> walked(groups.group_count(), false);
  walked[root] = true;

  struct Frame {
    std::size_t next;
    std::size_t end;
  };
  std::vector<Frame> stack;
  stack.push_back({groups.begin(root), groups.end(root)});
  entries.reserve(links.size());
  std::string indent;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.end) {
      stack.pop_back();
      if (!indent.empty()) indent.resize(indent.size() - kIndent.size());
      continue;
    }
    const auto& link = links[groups.link_at(frame.next++)];
    auto label = labels.find(link.ref_id);
    if (label == labels.end()) {
      // A node whose element is gone is left out with its subtree, so one
      // stale link does not keep the user from the main view.
      tracing::emit(tracing::Level::Warn, kTarget, "Lido node shows no listed element; left out with its subtree",
                    {{"node_id", std::to_string(link.id)}, {"ref_id", std::to_string(link.ref_id)}});
      continue;
    }
    // `indent` holds one step per frame above the root's.
    std::string text;
    text.reserve(indent.size() + label->second->size());
    text += indent;
    text += *label->second;
    entries.push_back({std::move(text), link.id});

    const std::size_t children = groups.group(link.id);
    if (children == ChildGroups::kNone) continue;
    if (walked[children]) return command_error(not_a_tree(link.id));
    walked[children] = true;
    stack.push_back({groups.begin(children), groups.end(children)});
    indent += kIndent;
  }
  return entries;
}

CommandResult<SetupMainView> setup_main_view(AppState& app, UserDataState& user_data, ServerConnector& connector) {
  auto credentials = stored_credentials(app);
  if (!credentials) return std::unexpected(credentials.error());
  auto session = connector.connect(*credentials);
  if (!session) return std::unexpected(session.error());
  ServerSession& server = **session;

  auto srs = server.list_srs();
  if (!srs) return command_error(display_text(srs.error()));
  auto classes = server.list_feature_classes();
  if (!classes) return command_error(display_text(classes.error()));

  SetupMainView view;
  UserData data;
  data.srs_definitions = std::move(*srs);
  view.srs_names.reserve(data.srs_definitions.size());
  // The first SRS with a given id wins, as a linear search from the start would.
  std::unordered_map<std::int32_t, std::uint64_t> srs_index;
  for (std::size_t i = 0; i < data.srs_definitions.size(); ++i) {
    view.srs_names.push_back(data.srs_definitions[i].name());
    srs_index.try_emplace(data.srs_definitions[i].id(), i);
  }
  for (auto& item : *classes) {
    auto& fc = item.feature_class;
    if (fc.feature_type != oxa::api::FeatureType::Profile) continue;
    auto index = srs_index.find(fc.srs.id());
    if (index == srs_index.end()) {
      // Without its SRS the class cannot be uploaded to; it is left out so
      // the lists stay aligned and the other classes stay usable.
      tracing::emit(tracing::Level::Warn, kTarget, "Profile feature class has an SRS the server did not list; left out",
                    {{"feature_class", fc.name}, {"srs_id", std::to_string(fc.srs.id())}});
      continue;
    }
    view.fc_names.push_back(fc.name);
    view.fc_srs_indices.push_back(index->second);
    data.feature_classes.push_back(std::move(fc));
  }

  auto elements = server.list_all_elements2();
  if (!elements) return command_error(display_text(elements.error()));
  auto links = server.list_all_element_links2();
  if (!links) return command_error(display_text(links.error()));
  auto tree = flatten_lido_tree(*links, *elements);
  if (!tree) return std::unexpected(tree.error());
  view.lido_names.reserve(tree->size());
  data.lido_ids.reserve(tree->size());
  for (auto& entry : *tree) {
    view.lido_names.push_back(std::move(entry.text));
    data.lido_ids.push_back(entry.node_id);
  }

  auto user = server.get_user_by_name(credentials->user);
  if (!user) return command_error(display_text(user.error()));
  data.user_id = user->id;

  user_data.lock()->user_data = std::move(data);
  session->reset();
  return view;
}

CommandResult<void> get_fc_description(std::uint64_t selected_fc, AppState& app, UserDataState& user_data,
                                       FileDataState& file_data, UserMaskState& user_mask, ServerConnector& connector) {
  auto session = connected_clients(app, connector);
  if (!session) return std::unexpected(session.error());

  std::int64_t feature_class_id = 0;
  {
    auto users = user_data.lock();
    if (!users->user_data) return command_error("No userdata retrieved");
    const auto& classes = users->user_data->feature_classes;
    if (classes.empty()) return command_error("No fcs available");
    if (selected_fc >= classes.size()) {
      return command_error(
          fmt::format("No feature class at position {}: there are {} feature classes", selected_fc, classes.size()));
    }
    feature_class_id = classes[selected_fc].id;
  }

  auto description = (*session)->get_feature_class_description(feature_class_id);
  if (!description) return command_error(display_text(description.error()));
  select_feature_class(user_data, user_mask, file_data, std::move(*description));
  session->reset();
  return {};
}

}  // namespace tarnwell
