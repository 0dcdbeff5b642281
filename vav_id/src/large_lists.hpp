#pragma once
// Room for a large list, asked of the kernel in huge pages where it allows
// them: filling fresh memory costs a page fault per 4 KiB page otherwise,
// which for lists of hundreds of megabytes outweighs the reading itself.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vav_id::detail {

template <class T>
void reserve_large(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::size_t bytes = list.capacity() * sizeof(T);
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(list.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // Only a hint: where huge pages are off, nothing changes.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vav_id::detail
