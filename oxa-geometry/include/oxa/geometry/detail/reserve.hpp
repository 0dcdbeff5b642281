#pragma once
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "oxa/helper/page_memory.hpp"

namespace oxa::geometry::detail {

// Moves the list into a block of `capacity` items; a block of megabytes is
// advised for huge pages before the items are copied into it.
template <class T>
void move_to_block_of(std::vector<T>& list, std::size_t capacity) {
  if (capacity * sizeof(T) < helper::kHugePageBytes) {
    list.reserve(capacity);
    return;
  }
  std::vector<T> block;
  block.reserve(capacity);
  helper::advise_huge_pages(block.data(), block.capacity() * sizeof(T));
  block.insert(block.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  list.swap(block);
}

// Before a push_back: a full list about to double into megabytes doubles
// into a block advised for huge pages instead. Throws as push_back would.
template <class T>
void make_room_for_one(std::vector<T>& list) {
  if (list.size() == list.capacity() && list.capacity() >= helper::kHugePageBytes / sizeof(T) / 2 &&
      list.capacity() <= list.max_size() / 2)
    move_to_block_of(list, 2 * list.capacity());
}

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
    move_to_block_of(list, static_cast<std::size_t>(wanted));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Appends a run as insert would, growing the list by doubling when it is
// full, but into blocks advised for huge pages. False, the list unchanged,
// when that much cannot be held.
template <class T>
bool try_append(std::vector<T>& list, std::span<const T> run) {
  if (list.capacity() - list.size() < run.size()) {
    const std::size_t need = list.size() + run.size();
    if (run.size() > list.max_size() - list.size()) return false;
    const std::size_t doubled = list.capacity() > list.max_size() / 2 ? list.max_size() : 2 * list.capacity();
    try {
      move_to_block_of(list, need > doubled ? need : doubled);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  list.insert(list.end(), run.begin(), run.end());
  return true;
}

}  // namespace oxa::geometry::detail
