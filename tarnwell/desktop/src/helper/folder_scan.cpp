#include "tarnwell/helper/folder_scan.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "tarnwell/helper/records_json.hpp"
#include "tarnwell/helper/text.hpp"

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

// --- which files GDAL may be handed -----------------------------------------

bool lies_inside(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() && p != path.end();
}

// A regular file that is, or a link that leads to, a file inside `root`.
// Opening anything else may block (a FIFO, a device) or read outside the
// chosen folder.
bool is_regular_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_symlink(own)) {
    const fs::path target = fs::canonical(path, ec);
    if (ec || !lies_inside(root, target)) return false;
    return fs::is_regular_file(fs::status(target, ec)) && !ec;
  }
  return fs::is_regular_file(own);
}

// The shapefile driver opens these beside the main file by itself, in
// either letter case.
constexpr std::array<std::string_view, 8> kCompanions = {".shx", ".SHX", ".dbf", ".DBF",
                                                         ".prj", ".PRJ", ".cpg", ".CPG"};

// Whether the shapefile at `path` and every companion that exists may be
// opened. `root` is the folder's canonical path.
bool may_open_shapefile(const fs::path& root, const fs::path& path) {
  if (!is_regular_inside(root, path)) return false;
  const std::string& name = path.native();
  const std::string stem = name.substr(0, name.size() - kExtension.size());
  for (std::string_view extension : kCompanions) {
    const fs::path companion = stem + std::string(extension);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(companion, ec);
    if (status.type() == fs::file_type::not_found) continue;
    if (ec || !is_regular_inside(root, companion)) return false;
  }
  return true;
}

// --- masks --------------------------------------------------------------

RE2::Options pattern_options(RE2::Options::Encoding encoding) {
  RE2::Options options;
  options.set_encoding(encoding);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  return options;
}

std::string mask_error(const std::string& error) { return "Invalid mask: " + error; }

// A pattern built from the user's mask text. Names that are UTF-8 are
// matched by characters; a name that is not is matched byte by byte, so
// literal text still finds it.
struct Pattern {
  std::unique_ptr<RE2> utf8;
  std::unique_ptr<RE2> bytes;  // null when the text does not compile byte-wise

  static CommandResult<Pattern> compile(const std::string& text) {
    Pattern p;
    p.utf8 = std::make_unique<RE2>(text, pattern_options(RE2::Options::EncodingUTF8));
    if (!p.utf8->ok()) return command_error(mask_error(p.utf8->error()));
    auto bytes = std::make_unique<RE2>(text, pattern_options(RE2::Options::EncodingLatin1));
    if (bytes->ok()) p.bytes = std::move(bytes);
    return p;
  }
  const RE2* for_name(std::string_view name) const { return is_valid_utf8(name) ? utf8.get() : bytes.get(); }
};

// "^", prefix, "(?P<profile_name>.*)", suffix, "\.shp$": prefix and suffix
// are the user's pattern text, inserted unchanged.
class PositionLinePattern {
 public:
  static CommandResult<PositionLinePattern> compile(const FileNameMask& mask) {
    auto pattern = Pattern::compile(fmt::format("^{}(?P<profile_name>.*){}\\.shp$", mask.prefix, mask.suffix));
    if (!pattern) return std::unexpected(pattern.error());
    PositionLinePattern out;
    out.pattern_ = std::move(*pattern);
    return out;
  }

  // The profile name when the whole file name matches.
  std::optional<std::string> match(const std::string& file_name) const {
    const RE2* re = pattern_.for_name(file_name);
    if (re == nullptr) return std::nullopt;
    const auto& groups = re->NamedCapturingGroups();
    const auto it = groups.find("profile_name");
    if (it == groups.end()) return std::nullopt;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(it->second) + 1);
    if (!re->Match(file_name, 0, file_name.size(), RE2::ANCHOR_BOTH, found.data(), static_cast<int>(found.size()))) {
      return std::nullopt;
    }
    return std::string(found.back());
  }

 private:
  Pattern pattern_;
};

// Text without any character that has a meaning in a pattern matches only
// itself.
bool is_plain_text(std::string_view text) {
  return text.find_first_of("\\.+*?()[]{}|^$") == std::string_view::npos;
}

// The patterns of one further kind, one per found profile name:
// "^", prefix, the name quoted, suffix, "\.shp$". `match` gives the first
// profile, in found order, whose pattern matches the whole file name.
class KindPatterns {
 public:
  static CommandResult<KindPatterns> compile(const FileNameMask& mask, const std::vector<FoundProfile>& profiles) {
    KindPatterns out;
    // Plain masks make every pattern a literal name: a look-up finds it.
    if (is_plain_text(mask.prefix) && is_plain_text(mask.suffix)) {
      out.literal_ = true;
      out.names_.reserve(profiles.size());
      for (std::size_t p = 0; p < profiles.size(); ++p) {
        out.names_.try_emplace(mask.prefix + profiles[p].name + mask.suffix + std::string(kExtension), p);
      }
      return out;
    }
    // One set matches a name against every profile's pattern at once; room
    // for some thousand profiles.
    RE2::Options set_options = pattern_options(RE2::Options::EncodingUTF8);
    set_options.set_max_mem(64 << 20);
    out.set_ = std::make_unique<RE2::Set>(set_options, RE2::ANCHOR_BOTH);
    out.patterns_.reserve(profiles.size());
    for (const auto& profile : profiles) {
      const std::string text = fmt::format("^{}{}{}\\.shp$", mask.prefix, RE2::QuoteMeta(profile.name), mask.suffix);
      std::unique_ptr<RE2> utf8;
      if (is_valid_utf8(profile.name)) {
        utf8 = std::make_unique<RE2>(text, pattern_options(RE2::Options::EncodingUTF8));
        if (!utf8->ok()) return command_error(mask_error(utf8->error()));
      }
      auto bytes = std::make_unique<RE2>(text, pattern_options(RE2::Options::EncodingLatin1));
      if (!bytes->ok()) {
        if (!utf8) return command_error(mask_error(bytes->error()));
        bytes.reset();
      }
      // The set holds the UTF-8 patterns; a name that cannot have one gets
      // a pattern that never matches, to keep the indices aligned.
      std::string error;
      if (out.set_->Add(utf8 ? text : "[^\\x00-\\x{10FFFF}]", &error) < 0) return command_error(mask_error(error));
      out.patterns_.push_back({std::move(utf8), std::move(bytes)});
    }
    if (!out.set_->Compile()) out.set_.reset();
    return out;
  }

  std::optional<std::size_t> match(const std::string& file_name) const {
    if (literal_) {
      const auto it = names_.find(file_name);
      if (it == names_.end()) return std::nullopt;
      return it->second;
    }
    if (set_ && is_valid_utf8(file_name)) {
      std::vector<int> matched;
      RE2::Set::ErrorInfo info{};
      if (set_->Match(file_name, &matched, &info)) {
        return static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()));
      }
      if (info.kind == RE2::Set::kNoError) return std::nullopt;
      // The set ran out of memory: try the patterns one by one.
    }
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
      const RE2* re = patterns_[p].for_name(file_name);
      if (re != nullptr && RE2::FullMatch(file_name, *re)) return p;
    }
    return std::nullopt;
  }

 private:
  bool literal_ = false;
  std::unordered_map<std::string, std::size_t> names_;
  std::vector<Pattern> patterns_;
  std::unique_ptr<RE2::Set> set_;
};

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
  // File names are bytes; the page takes only UTF-8.
  json names = json::array();
  for (const auto& name : result.found_profile_names) names.push_back(lossy_utf8(name));
  json remaining = json::array();
  for (const auto& name : result.remaining_files) remaining.push_back(lossy_utf8(name));
  out["found_profile_names"] = std::move(names);
  out["remaining_files"] = std::move(remaining);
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

  auto line_pattern = PositionLinePattern::compile(masks[0]);
  if (!line_pattern) return std::unexpected(line_pattern.error());
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return command_error(ec.message());

  // Only files that may be opened are read; the others, FIFOs, devices,
  // links leading out of the folder, are left among the remaining files.
  std::vector<std::pair<fs::path, std::string>> line_matches;
  std::unordered_set<std::string> read_as_line;
  auto listed = list_folder(folder, [&](const fs::directory_entry& entry) {
    if (is_directory(entry)) return;
    std::string file_name = entry.path().filename().native();
    auto name = line_pattern->match(file_name);
    if (!name || !may_open_shapefile(root, entry.path())) return;
    line_matches.emplace_back(entry.path(), std::move(*name));
    read_as_line.insert(std::move(file_name));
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

  // Every kind pattern is compiled before the second listing.
  std::vector<KindPatterns> kind_patterns;
  kind_patterns.reserve(kind_count);
  for (std::size_t k = 1; k < kind_count; ++k) {
    auto patterns = KindPatterns::compile(masks[k], *found);
    if (!patterns) return std::unexpected(patterns.error());
    kind_patterns.push_back(std::move(*patterns));
  }

  std::vector<std::vector<std::pair<fs::path, std::string>>> kind_matches(kind_count);
  listed = list_folder(folder, [&](const fs::directory_entry& entry) {
    std::string name = entry.path().filename().native();
    if (!is_shapefile_name(name)) return;
    if (line_pattern->match(name)) {
      // Read in the first listing, or a sub-folder, which is never one.
      if (read_as_line.contains(name) || is_directory(entry)) return;
      result.remaining_files.push_back(std::move(name));
      return;
    }
    if (may_open_shapefile(root, entry.path())) {
      // The kinds in mask order; within a kind the first profile found.
      for (std::size_t k = 1; k < kind_count; ++k) {
        if (auto p = kind_patterns[k - 1].match(name)) {
          kind_matches[k].emplace_back(entry.path(), (*found)[*p].name);
          return;
        }
      }
    }
    result.remaining_files.push_back(std::move(name));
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
