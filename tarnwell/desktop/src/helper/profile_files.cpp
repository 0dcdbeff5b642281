/*
 * Turns a profile name and the scanned file lists into an upload request. prepare_profile_upload
 * first has select_profile_files find the file that provides the profile in the first kind and at
 * most one part file in each later kind. It then inverts the exaggeration and builds the parser
 * options from both results. Kind names pair with the lists by position, and the first one belongs
 * to the position line. The shared lists are read only under the file_data lock; what is needed
 * later is copied out.
 */
#include "tarnwell/helper/profile_files.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwell/helper/text.hpp"

namespace tarnwell {

namespace fs = std::filesystem;

namespace {

bool provides(const SubfeatureFile& file, const std::string& name) {
  return std::find(file.profile_names.begin(), file.profile_names.end(), name) != file.profile_names.end();
}

}  // namespace

// Within a kind the first file listing the name wins. A missing position line file is an error,
// whereas a later kind without a match is simply left out of the parts.
CommandResult<ProfileFiles> select_profile_files(const std::string& profile_name,
                                                 const std::vector<std::string>& kind_names,
                                                 FileDataState& file_data) {
  std::optional<SubfeatureFile> line_file;
  std::vector<std::optional<fs::path>> part_paths;
  {
    auto state = file_data.lock();
    // front() below needs at least one kind.
    if (state->kind_files.empty()) return command_error("we have a location subfeature");
    for (const auto& file : state->kind_files.front().files) {
      if (provides(file, profile_name)) {
        // A full copy, because profile_names and path are still read after the lock is released.
        line_file = file;
        break;
      }
    }
    for (std::size_t k = 1; k < state->kind_files.size(); ++k) {
      std::optional<fs::path> path;
      for (const auto& file : state->kind_files[k].files) {
        if (provides(file, profile_name)) {
          path = file.path;
          break;
        }
      }
      // Pushed even when empty, so that part_paths[k - 1] keeps belonging to kind k.
      part_paths.push_back(std::move(path));
    }
  }
  if (!line_file || !line_file->path.has_filename()) return command_error("we have a location file");
  if (kind_names.empty()) return command_error("we have a location subfeature");

  ProfileFiles out;
  const auto& names = line_file->profile_names;
  // provides() found the name in this same list, so the search cannot reach the end. Duplicates
  // give the first position: for "B" in {"A", "B", "B"} the index is 1.
  out.position_line_idx = static_cast<std::uint64_t>(std::find(names.begin(), names.end(), profile_name) - names.begin());
  out.root_folder = line_file->path.parent_path().native();
  out.file_name = line_file->path.filename().native();
  out.position_line_kind = kind_names.front();
  // A bare file name such as "a.shp" has an empty parent path and is refused here.
  if (out.root_folder.empty()) return command_error("we have a root folder");
  if (!is_valid_utf8(out.root_folder) || !is_valid_utf8(out.file_name)) return command_error("we have good paths");

  // Every part file found must name a file, also one of a kind beyond the
  // kind names, before the parts are paired with their kinds.
  std::vector<std::optional<std::string>> part_names;
  part_names.reserve(part_paths.size());
  for (const auto& path : part_paths) {
    if (!path) {
      part_names.emplace_back();
      continue;
    }
    if (!path->has_filename()) return command_error("we know it's a file");
    std::string name = path->filename().native();
    if (!is_valid_utf8(name)) return command_error("we have good paths");
    part_names.emplace_back(std::move(name));
  }

  // The subtraction cannot wrap, since empty kind_names returned earlier. With four part entries
  // and three kind names, min(4, 2) pairs two and ignores the rest.
  const std::size_t pairs = std::min(part_names.size(), kind_names.size() - 1);
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!part_names[i]) continue;
    // The part's own folder gives way to the root folder.
    out.parts.push_back({kind_names[i + 1], fmt::format("{}/{}", out.root_folder, *part_names[i])});
  }
  // The position line goes last and keeps its bare file name, unlike the parts above, which carry
  // the root folder.
  out.parts.push_back({out.position_line_kind, out.file_name});
  return out;
}

oxa::parsers::ProfileGating profile_gating(std::optional<double> gatekind) {
  // Tests for presence, not for non-zero: a gatekind of 0 still selects the cutoff.
  if (gatekind) return oxa::parsers::ProfileGating::cutoff_with_margin(*gatekind);
  return oxa::parsers::ProfileGating::absolute_scale();
}

oxa::parsers::FileParsingOptions profile_parsing_options(const ProfileFiles& files, const std::string& profile_name,
                                                         std::optional<double> gatekind,
                                                         std::optional<double> exaggeration_factor) {
  oxa::parsers::FileParsingOptions options;
  options.geological_profile_position_line_idx = files.position_line_idx;
  options.geological_profile_exaggeration = exaggeration_factor;
  options.geological_profile_gating = profile_gating(gatekind);
  for (const auto& part : files.parts) {
    oxa::parsers::ProfileParserSetting setting;
    setting.subfeature_kind = part.subfeature_kind;
    setting.file_name = part.file_name;
    setting.parser = oxa::parsers::FileFormat::SHPCOLLECTION;
    setting.coordinate_space = oxa::parsers::CoordinateSpace::Paper2d;
    options.geological_profile_subparser_settings.push_back(std::move(setting));
  }
  options.model_name = profile_name;
  options.geological_profile_position_line_subfeature_kind = files.position_line_kind;
  return options;
}

// An absent exaggeration is a success holding an empty optional, distinct from an error. Otherwise
// the reciprocal is returned, so 2 becomes 0.5.
CommandResult<std::optional<double>> exaggeration_factor(std::optional<double> exaggeration) {
  if (!exaggeration) return std::optional<double>{};
  const double factor = 1.0 / *exaggeration;
  // Zero gives an infinite factor, an infinite input gives 0, and NaN stays NaN; all three are
  // refused.
  if (!std::isfinite(factor) || factor == 0.0) {
    return command_error(fmt::format("Exaggeration {} has no usable reciprocal", *exaggeration));
  }
  return std::optional<double>(factor);
}

CommandResult<oxa::api::FeatureUploadRequest> prepare_profile_upload(
    const std::string& profile_name, std::optional<double> exaggeration, std::optional<double> gatekind,
    const std::vector<std::string>& kind_names, FileDataState& file_data, std::int32_t srs_id,
    std::int64_t feature_class_id, std::int64_t commit_id,
    const std::vector<oxa::parsers::AttributeMap>& attribute_mapping) {
  auto files = select_profile_files(profile_name, kind_names, file_data);
  if (!files) return std::unexpected(std::move(files.error()));
  auto factor = exaggeration_factor(exaggeration);
  if (!factor) return std::unexpected(std::move(factor.error()));

  oxa::api::FeatureUploadRequest request;
  // Built before the two moves below take strings out of files.
  request.options = profile_parsing_options(*files, profile_name, gatekind, *factor);
  request.base_path = std::move(files->root_folder);
  request.file_path = std::move(files->file_name);
  request.name = profile_name;
  request.srs_id = srs_id;
  request.user_mapping = attribute_mapping;
  request.feature_class_id = feature_class_id;
  request.commit_id = commit_id;
  request.z_axis_code = 1;
  request.file_format = oxa::parsers::FileFormat::COMPOSITE_PROFILE_PARSER;
  return request;
}

}  // namespace tarnwell
