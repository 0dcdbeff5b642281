#pragma once
// The profile upload: one commit, the missing attributes when asked for, one
// feature per found profile, each linked under a Lido node when asked for.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/server/server_api.hpp"

namespace tarnwell {

// The page's choices of the "Final Upload" section.
struct UploadArguments {
  std::uint64_t selected_srs_index = 0;
  std::string commit_message;
  std::string selected_attributes;  // JSON text
  bool auto_create_attributes = false;
  std::optional<std::uint64_t> link_to_lido;
  std::optional<double> gatekind;
  std::optional<double> fixed_exaggeration_value;
};

struct UploadResult {
  std::uint64_t num_create_profiles = 0;
  std::uint64_t num_input_profiles = 0;
  std::vector<std::string> error_messages;  // "{profile}: {error}"
  friend bool operator==(const UploadResult&, const UploadResult&) = default;
};
nlohmann::ordered_json to_json_value(const UploadResult& result);

// Progress lines go to `progress` (standard output in the program).
CommandResult<UploadResult> upload_profiles(const UploadArguments& arguments, AppState& app, UserDataState& user_data,
                                            FileDataState& file_data, ServerConnector& connector,
                                            std::ostream& progress);

}  // namespace tarnwell
