#pragma once
// One profile's files and settings for its import: the position-line file
// to import and the part files the composite profile parser reads beside it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/parsers/options.hpp"
#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"

namespace tarnwell {

struct ProfilePart {
  std::string subfeature_kind;
  std::string file_name;  // "<root folder>/<name>"; the bare name for the position line
  friend bool operator==(const ProfilePart&, const ProfilePart&) = default;
};

struct ProfileFiles {
  std::string root_folder;             // the position-line file's folder
  std::string file_name;               // the position-line file's name
  std::uint64_t position_line_idx = 0; // which geometry of that file is this profile's line
  std::string position_line_kind;      // the first kind name
  // The part files in kind order, the position line last.
  std::vector<ProfilePart> parts;
  friend bool operator==(const ProfileFiles&, const ProfileFiles&) = default;
};

// Picks the profile's files from FileDataState, locking it for the look-up
// only. A state that does not hold the profile (a scan changed it meanwhile)
// or a path that is not UTF-8 gives the text of the expectation that failed
// ("we have a location file", "we have good paths", ...), which becomes that
// profile's error message instead of ending the program.
CommandResult<ProfileFiles> select_profile_files(const std::string& profile_name,
                                                 const std::vector<std::string>& kind_names,
                                                 FileDataState& file_data);

// Line checking: a margin gives "Within margin and cutoff" (CutoffWithMargin),
// none "Accept all and scale to fit" (AbsoluteScale).
oxa::parsers::ProfileGating profile_gating(std::optional<double> gatekind);

// The factor the profile parser multiplies depths by: the reciprocal of the
// exaggeration. An exaggeration without a finite, non-zero reciprocal (0,
// infinity, NaN) is refused with a text.
CommandResult<std::optional<double>> exaggeration_factor(std::optional<double> exaggeration);

// The composite profile parser's options for one profile: one shapefile
// collection reader per part in Paper2d coordinates, the position line's
// index and kind, the gating and the depth factor, the profile as the model
// name; every other field stays at its default.
oxa::parsers::FileParsingOptions profile_parsing_options(const ProfileFiles& files, const std::string& profile_name,
                                                         std::optional<double> gatekind,
                                                         std::optional<double> exaggeration_factor);

// One profile's import request: the position-line file under its folder,
// the other parts through the composite profile parser, the SRS by its
// server id, in the given commit with the given attribute mapping. Reads
// FileDataState anew (a scan between two profiles changes the later ones);
// an expectation the state no longer meets, or an exaggeration without a
// usable reciprocal, is the text that becomes the profile's error message.
CommandResult<oxa::api::FeatureUploadRequest> prepare_profile_upload(
    const std::string& profile_name, std::optional<double> exaggeration, std::optional<double> gatekind,
    const std::vector<std::string>& kind_names, FileDataState& file_data, std::int32_t srs_id,
    std::int64_t feature_class_id, std::int64_t commit_id,
    const std::vector<oxa::parsers::AttributeMap>& attribute_mapping);

}  // namespace tarnwell
