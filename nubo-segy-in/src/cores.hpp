#pragma once
// The cores this process may run on, which a pinned process has fewer of
// than the machine.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace nubo::segy::detail {

inline std::uint64_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nubo::segy::detail
