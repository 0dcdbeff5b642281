#pragma once
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace oxa::geometry::detail {

// Grows the capacity to exactly size + additional when fewer places are
// free. Counts come from file headers, so a count that cannot be held or
// allocated gives false instead of ending the process.
template <class T>
bool try_reserve_more(std::vector<T>& list, std::uint64_t additional) {
  if (list.capacity() - list.size() >= additional) return true;
  std::uint64_t wanted = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(list.size()), additional, &wanted) ||
      wanted > list.max_size()) {
    return false;
  }
  try {
    list.reserve(static_cast<std::size_t>(wanted));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace oxa::geometry::detail
