#pragma once
// The attribute survey after a folder scan: per sub-feature kind the matched
// files and every attribute their header entries carry, matched against the
// selected feature class.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/states.hpp"

namespace tarnwell {

struct UpdateMainView {
  std::vector<std::vector<std::string>> subfeature_files;
  std::vector<std::map<std::string, ProfileAttribute>> attributes;
  std::vector<std::pair<std::string, bool>> subfeature_kinds;  // (name, is_position_line)
  friend bool operator==(const UpdateMainView&, const UpdateMainView&) = default;
};
// File names that are not UTF-8 are written lossily.
nlohmann::ordered_json to_json_value(const UpdateMainView& view);

// Never fails: missing server data gives empty lists and no matches.
UpdateMainView update_main_view(UserDataState& user_data, FileDataState& file_data, AttributeState& attribute);

}  // namespace tarnwell
