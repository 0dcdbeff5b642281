/*
 * Finds the reader executable: a path given in the settings is returned unchecked, otherwise the
 * first candidate this process may execute, or ProgramNotFound when there is none.
 */
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "oxa/parsers/confined/confined_reader.hpp"
#include "stop.hpp"

namespace oxa::parsers::confined {
namespace {

constexpr std::string_view kProgramName = "oxa-tarnwell-reader";

}  // namespace

helper::Result<std::filesystem::path> find_reader_program(const ConfinementSettings& settings) {
  if (!settings.program.empty()) return settings.program;
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back(self.parent_path() / kProgramName);
    // For a program at /opt/app/bin/tool this gives
    // /opt/app/libexec/oxa-tarnwell/oxa-tarnwell-reader, tried after
    // /opt/app/bin/oxa-tarnwell-reader.
    places.push_back(self.parent_path().parent_path() / "libexec" / "oxa-tarnwell" / kProgramName);
  }
#ifdef OXA_READER_BUILD_PATH
  places.emplace_back(OXA_READER_BUILD_PATH);
#endif
  // Order decides: the build path, when defined, is tried last.
  for (const auto& p : places)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::unexpected(program_side::stop(confined_error::ProgramNotFound{}));
}
}  // namespace oxa::parsers::confined
