#pragma once
// The cores this process may run on: a pinned process has fewer than the
// machine, and threads beyond them only wait for each other's turn.
#include <sched.h>

#include <algorithm>
#include <thread>

namespace oxa::helper {

inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace oxa::helper
