#include "tarnwell/helper/folder_scan.hpp"

#include <re2/re2.h>

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tarnwell/helper/records_json.hpp"

namespace tarnwell {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kExtension = ".shp";

bool is_shapefile_name(std::string_view name) { return name.ends_with(kExtension); }

// Walks the folder's entries (not its sub-folders) in the platform's order.
template <class F>
CommandResult<void> list_folder(const fs::path& folder, F&& per_entry) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return command_error(ec.message());
  for (const fs::directory_iterator end; it != end;) {
    per_entry(*it);
    it.increment(ec);
    if (ec) return command_error(ec.message());
  }
  return {};
}

bool is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

// The position-line pattern. Byte-wise (Latin-1) matching with `.` taking
// line ends too, so any file name, UTF-8 or not, is matched as it stands.
std::unique_ptr<RE2> position_line_pattern(const FileNameMask& mask) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  const std::string pattern =
      fmt::format("^{}(?P<profile_name>.*){}\\.shp$", RE2::QuoteMeta(mask.prefix), RE2::QuoteMeta(mask.suffix));
  return std::make_unique<RE2>(pattern, options);
}

struct FileRead {
  SubfeatureFile file;
  std::vector<FoundProfile> profiles;
};

CommandResult<FileRead> read_subfeature_file(const fs::path& path, const std::string& profile_name,
                                             const std::optional<std::string>& name_attribute,
                                             const std::optional<std::string>& exaggeration_attribute,
                                             ShapefileHeaderReader& reader) {
  auto headers = reader.read_header(path.parent_path(), path.filename().native());
  if (!headers) return command_error(headers.error().message());

  FileRead out;
  // Each entry's exaggeration, read from the entry itself.
  std::vector<std::optional<double>> exaggerations(headers->size());
  if (exaggeration_attribute) {
    for (std::size_t i = 0; i < headers->size(); ++i) {
      for (const auto& attribute : (*headers)[i].attributes) {
        if (attribute.name != *exaggeration_attribute) continue;
        namespace v = oxa::geometry::feature_attribute_value;
        if (const auto* n = attribute.value.as<v::Integer>()) exaggerations[i] = static_cast<double>(n->value);
        else if (const auto* f = attribute.value.as<v::Float>()) exaggerations[i] = f->value;
        else return command_error("Exaggeration attribute is not a number");
        break;
      }
    }
  }

  if (!name_attribute) {
    FoundProfile found{profile_name, std::nullopt};
    // A profile named after its file takes the first value the file holds.
    for (const auto& e : exaggerations) {
      if (e) {
        found.exaggeration = e;
        break;
      }
    }
    out.file.profile_names.push_back(profile_name);
    out.profiles.push_back(std::move(found));
  } else {
    for (std::size_t i = 0; i < headers->size(); ++i) {
      for (const auto& attribute : (*headers)[i].attributes) {
        if (attribute.name != *name_attribute) continue;
        std::string name = oxa::geometry::display_attribute_value(attribute.value);
        out.file.profile_names.push_back(name);
        out.profiles.push_back({std::move(name), exaggerations[i]});
        break;
      }
    }
  }
  out.file.path = path;
  out.file.headers = std::move(*headers);
  return out;
}

// Reads every listed file of one kind and, when all were read, replaces the
// kind's file list. Returns the profiles they provide.
CommandResult<std::vector<FoundProfile>> collect_subfeature_files(
    const std::vector<std::pair<fs::path, std::string>>& matches, const std::string& kind, FileDataState& file_data,
    const std::optional<std::string>& name_attribute, const std::optional<std::string>& exaggeration_attribute,
    ShapefileHeaderReader& reader) {
  std::vector<SubfeatureFile> files;
  files.reserve(matches.size());
  std::vector<FoundProfile> profiles;
  for (const auto& [path, name] : matches) {
    auto read = read_subfeature_file(path, name, name_attribute, exaggeration_attribute, reader);
    if (!read) return std::unexpected(read.error());
    files.push_back(std::move(read->file));
    for (auto& p : read->profiles) profiles.push_back(std::move(p));
  }
  auto state = file_data.lock();
  for (auto& entry : state->kind_files) {
    if (entry.kind == kind) {
      entry.files = std::move(files);
      break;
    }
  }
  return profiles;
}

}  // namespace

json to_json_value(const ProcessFolderResult& result) {
  json out = json::object();
  out["found_profile_names"] = result.found_profile_names;
  out["remaining_files"] = result.remaining_files;
  return out;
}

CommandResult<MaskInput> parse_new_mask(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return command_error("Invalid mask: " + parsed.error());
  const json& v = *parsed;
  const auto malformed = [] {
    return command_error("Invalid mask: expected [[[prefix, suffix], ...], name attribute or null, "
                         "exaggeration attribute or null]");
  };
  if (!v.is_array() || v.size() != 3 || !v[0].is_array()) return malformed();
  MaskInput out;
  for (const auto& m : v[0]) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) return malformed();
    out.masks.push_back({m[0].get<std::string>(), m[1].get<std::string>()});
  }
  const auto optional_text = [](const json& x, std::optional<std::string>& into) {
    if (x.is_null()) return true;
    if (!x.is_string()) return false;
    into = x.get<std::string>();
    return true;
  };
  if (!optional_text(v[1], out.name_attribute) || !optional_text(v[2], out.exaggeration_attribute)) return malformed();
  return out;
}

CommandResult<ProcessFolderResult> process_folder(FolderState& folder_state, UserMaskState& user_mask,
                                                  FileDataState& file_data, UserDataState& user_data,
                                                  ShapefileHeaderReader& reader) {
  fs::path folder;
  {
    auto state = folder_state.lock();
    if (!state->folder) return command_error("No folder selected!");
    folder = *state->folder;
  }
  std::vector<std::string> kinds;
  {
    auto state = user_data.lock();
    if (!state->user_data || !state->user_data->fc_description) return command_error("No feature class selected!");
    for (const auto& sub : state->user_data->fc_description->subfeatures) kinds.push_back(sub.name);
  }
  if (kinds.empty()) return command_error("The selected feature class has no sub-feature kinds");

  // Held for the whole scan: scans never overlap.
  auto masks_state = user_mask.lock();
  const std::vector<FileNameMask> masks = masks_state->masks;
  const std::size_t kind_count = std::min(masks.size(), kinds.size());
  ProcessFolderResult result;

  bool all_empty = true;
  for (const auto& m : masks) all_empty = all_empty && m.empty();
  if (all_empty || kind_count == 0) {
    auto files = file_data.lock();
    for (auto& entry : files->kind_files) entry.files.clear();
    files->found_profiles.clear();
    files->exaggeration_from_attribute = false;
    auto listed = list_folder(folder, [&](const fs::directory_entry& entry) {
      if (is_directory(entry)) return;
      std::string name = entry.path().filename().native();
      if (is_shapefile_name(name)) result.remaining_files.push_back(std::move(name));
    });
    if (!listed) return std::unexpected(listed.error());
    return result;
  }

  const auto line_pattern = position_line_pattern(masks[0]);
  if (!line_pattern->ok()) return command_error("Invalid mask: " + line_pattern->error());
  const int group = line_pattern->NamedCapturingGroups().at("profile_name");
  const auto position_line_name = [&](const std::string& file_name) -> std::optional<std::string> {
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group) + 1);
    if (!line_pattern->Match(file_name, 0, file_name.size(), RE2::ANCHOR_BOTH, groups.data(),
                             static_cast<int>(groups.size()))) {
      return std::nullopt;
    }
    return std::string(groups[static_cast<std::size_t>(group)]);
  };

  std::vector<std::pair<fs::path, std::string>> line_matches;
  auto listed = list_folder(folder, [&](const fs::directory_entry& entry) {
    if (is_directory(entry)) return;
    if (auto name = position_line_name(entry.path().filename().native())) {
      line_matches.emplace_back(entry.path(), std::move(*name));
    }
  });
  if (!listed) return std::unexpected(listed.error());

  auto found = collect_subfeature_files(line_matches, kinds[0], file_data, masks_state->name_attribute,
                                        masks_state->exaggeration_attribute, reader);
  if (!found) return std::unexpected(found.error());
  {
    auto files = file_data.lock();
    files->found_profiles = *found;
    files->exaggeration_from_attribute = masks_state->exaggeration_attribute.has_value() && !line_matches.empty();
  }
  result.found_profile_names.reserve(found->size());
  for (const auto& p : *found) result.found_profile_names.push_back(p.name);

  // The masks are literal text, so a kind pattern matches exactly one file
  // name: look names up instead of trying every (kind, profile) pattern. The
  // first kind in mask order, then the first profile in found order, wins.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> kind_names;
  kind_names.reserve((kind_count - 1) * found->size());
  for (std::size_t k = 1; k < kind_count; ++k) {
    for (std::size_t p = 0; p < found->size(); ++p) {
      std::string name = masks[k].prefix;
      name += (*found)[p].name;
      name += masks[k].suffix;
      name += kExtension;
      kind_names.try_emplace(std::move(name), k, p);
    }
  }

  std::vector<std::vector<std::pair<fs::path, std::string>>> kind_matches(kind_count);
  listed = list_folder(folder, [&](const fs::directory_entry& entry) {
    std::string name = entry.path().filename().native();
    if (position_line_name(name) || !is_shapefile_name(name)) return;
    if (auto it = kind_names.find(name); it != kind_names.end()) {
      kind_matches[it->second.first].emplace_back(entry.path(), (*found)[it->second.second].name);
    } else {
      result.remaining_files.push_back(std::move(name));
    }
  });
  if (!listed) return std::unexpected(listed.error());

  for (std::size_t k = 1; k < kind_count; ++k) {
    auto collected = collect_subfeature_files(kind_matches[k], kinds[k], file_data, std::nullopt, std::nullopt, reader);
    if (!collected) return std::unexpected(collected.error());
  }
  return result;
}

CommandResult<ProcessFolderResult> apply_mask(std::string_view new_mask, FolderState& folder, UserMaskState& user_mask,
                                              FileDataState& file_data, UserDataState& user_data,
                                              ShapefileHeaderReader& headers) {
  auto input = parse_new_mask(new_mask);
  if (!input) return std::unexpected(input.error());
  {
    auto state = user_mask.lock();
    if (input->masks.size() > state->masks.size()) {
      return command_error(fmt::format("Invalid mask: {} masks for {} sub-feature kinds", input->masks.size(),
                                       state->masks.size()));
    }
    for (std::size_t i = 0; i < input->masks.size(); ++i) state->masks[i] = std::move(input->masks[i]);
    state->name_attribute = std::move(input->name_attribute);
    state->exaggeration_attribute = std::move(input->exaggeration_attribute);
  }
  return process_folder(folder, user_mask, file_data, user_data, headers);
}

CommandResult<std::string> open_folder_dialog(NativeDialogs& dialogs, FolderState& folder, UserMaskState& user_mask,
                                              FileDataState& file_data, UserDataState& user_data,
                                              ShapefileHeaderReader& headers) {
  auto chosen = dialogs.pick_folder();
  {
    auto state = folder.lock();
    state->folder = chosen;
  }
  auto scanned = process_folder(folder, user_mask, file_data, user_data, headers);
  if (!scanned) return std::unexpected(scanned.error());
  // The scan only succeeds with a folder set.
  return dump_json(json(chosen->native()));
}

}  // namespace tarnwell
