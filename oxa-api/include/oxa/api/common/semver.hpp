#pragma once
// Semantic Versioning 2.0.0 versions, read strictly, and the caret
// requirement of the server version gate.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oxa::api {

struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"; empty: none
  std::string build;  // without the "+"; empty: none
};

// major.minor.patch without leading zeros, optional "-" pre-release and "+"
// build metadata; no blanks, no prefix. The error is the reason as text; for
// an empty text "empty string, expected a semver version".
std::expected<SemVersion, std::string> parse_semver(std::string_view text);

// Whether `version` satisfies the caret requirement `requirement` (a bare
// version): same major part (for 0.x the same minor, for 0.0.x the same
// patch), not below the requirement, and no pre-release part since the
// requirement names none. Build metadata is ignored.
bool satisfies_caret(const SemVersion& version, const SemVersion& requirement);

}  // namespace oxa::api
