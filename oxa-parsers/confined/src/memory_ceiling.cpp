#include <sys/resource.h>
#include <unistd.h>

#include "oxa/parsers/confined/confined_reader.hpp"

namespace oxa::parsers::confined {

MemoryCeiling choose_memory_ceiling(std::optional<std::uint64_t> setting, std::uint64_t machine_memory,
                                    std::uint64_t inherited_hard_limit) {
  MemoryCeiling out{setting.value_or(kDefaultMemoryLimit), MemorySource::Setting};
  // A reader let past the machine's memory pushes the desktop into swap
  // before it reaches its ceiling; a setting of the user's own is kept.
  if (!setting && machine_memory != 0 && machine_memory < out.bytes) out = {machine_memory, MemorySource::Machine};
  if (inherited_hard_limit < out.bytes) out = {inherited_hard_limit, MemorySource::Inherited};
  return out;
}

MemoryCeiling memory_ceiling(const ConfinementSettings& settings) {
  rlimit inherited{};
  std::uint64_t hard = RLIM_INFINITY;
  if (::getrlimit(RLIMIT_AS, &inherited) == 0) hard = inherited.rlim_max;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // In whole MiB, as the text gives it.
  const std::uint64_t machine =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / kMiB * kMiB : 0;
  return choose_memory_ceiling(settings.memory_limit, machine, hard);
}
}  // namespace oxa::parsers::confined
