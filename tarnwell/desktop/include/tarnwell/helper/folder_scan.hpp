#pragma once
// The folder scan: which shapefiles of the chosen folder belong to which
// profile and sub-feature kind, by one file-name mask per kind.
//
// A mask's prefix and suffix are regular-expression text (RE2, whose matching
// time is linear, so no mask can hang the scan); the profile name is quoted
// into the patterns of the further kinds. Only regular files inside the
// folder, with regular companion files, are handed to the header reader.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/dialogs.hpp"
#include "tarnwell/helper/header_entry.hpp"
#include "tarnwell/helper/states.hpp"

namespace tarnwell {

struct ProcessFolderResult {
  std::vector<std::string> found_profile_names;  // scan order, duplicates kept
  std::vector<std::string> remaining_files;      // names no mask assigned
  friend bool operator==(const ProcessFolderResult&, const ProcessFolderResult&) = default;
};
// Names that are not UTF-8 are written lossily.
nlohmann::ordered_json to_json_value(const ProcessFolderResult& result);

// The `new_mask` text: [[[prefix, suffix], ...], name attribute or null,
// exaggeration attribute or null].
struct MaskInput {
  std::vector<FileNameMask> masks;
  std::optional<std::string> name_attribute;
  std::optional<std::string> exaggeration_attribute;
};
CommandResult<MaskInput> parse_new_mask(std::string_view text);

// Runs the scan over the folder of FolderState with the masks of
// UserMaskState for the class selected in UserDataState, and records the
// files, profile names and exaggerations in FileDataState.
CommandResult<ProcessFolderResult> process_folder(FolderState& folder, UserMaskState& user_mask,
                                                  FileDataState& file_data, UserDataState& user_data,
                                                  ShapefileHeaderReader& headers);

// Stores the masks (position by position) and both attributes, then scans.
CommandResult<ProcessFolderResult> apply_mask(std::string_view new_mask, FolderState& folder,
                                              UserMaskState& user_mask, FileDataState& file_data,
                                              UserDataState& user_data, ShapefileHeaderReader& headers);

// Lets the user pick the folder (cancel forgets the folder), then scans.
// Answers the folder as JSON text (a JSON string), or the scan's error text.
CommandResult<std::string> open_folder_dialog(NativeDialogs& dialogs, FolderState& folder, UserMaskState& user_mask,
                                              FileDataState& file_data, UserDataState& user_data,
                                              ShapefileHeaderReader& headers);

}  // namespace tarnwell
