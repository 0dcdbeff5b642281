#pragma once
// The main view's server data: set-up after the login, and the choice of one
// feature class with the reset of everything that depends on it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oxa/api/lido_api/types.hpp"
#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/server/server_api.hpp"

namespace tarnwell {

// The page's lists; index i of each list addresses element i of the lists
// kept in UserData.
struct SetupMainView {
  std::vector<std::string> fc_names;
  std::vector<std::string> srs_names;
  std::vector<std::string> lido_names;
  std::vector<std::uint64_t> fc_srs_indices;
  friend bool operator==(const SetupMainView&, const SetupMainView&) = default;
};
nlohmann::ordered_json to_json_value(const SetupMainView& view);

// One node of the flattened Lido tree: its indented label and its node id.
struct LidoTreeEntry {
  std::string text;
  std::int64_t node_id = 0;
  friend bool operator==(const LidoTreeEntry&, const LidoTreeEntry&) = default;
};

// Every node reachable from the root (parent id 0) in depth-first pre-order,
// siblings by ascending rank (ties keep the server's order), each label
// behind two U+2800 per level of depth. Link data that is not a tree below
// the root is refused with a text.
CommandResult<std::vector<LidoTreeEntry>> flatten_lido_tree(const std::vector<oxa::api::LidoLink>& links,
                                                            const std::vector<oxa::api::LidoNode>& elements);

CommandResult<SetupMainView> setup_main_view(AppState& app, UserDataState& user_data, ServerConnector& connector);

// Makes the class at `selected_fc` the selected class and resets the masks,
// the per-kind file lists and the found profiles.
CommandResult<void> get_fc_description(std::uint64_t selected_fc, AppState& app, UserDataState& user_data,
                                       FileDataState& file_data, UserMaskState& user_mask,
                                       ServerConnector& connector);

}  // namespace tarnwell
