#pragma once
// A compressed array's room in a value list of the caller's: reserved once
// for the whole array, without touching it, and grown within that
// reservation, never moved.
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "vav_id/xml/decode.hpp"
#include "../large_lists.hpp"

namespace vav_id::xml {

template <class T>
class VectorRoom final : public ArrayRoom {
 public:
  explicit VectorRoom(std::vector<T>& values) : values_(values) {}

  bool reserve(std::uint64_t bytes) override {
    const std::uint64_t n = elements(bytes);
    if (n > values_.max_size()) return false;
    try {
      vav_id::detail::reserve_large(values_, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  std::span<std::uint8_t> grow(std::uint64_t bytes) override {
    const std::uint64_t n = elements(bytes);
    if (n > values_.capacity()) return {};
    values_.resize(static_cast<std::size_t>(n));
    return {reinterpret_cast<std::uint8_t*>(values_.data()), static_cast<std::size_t>(bytes)};
  }

 private:
  static std::uint64_t elements(std::uint64_t bytes) { return bytes / sizeof(T) + (bytes % sizeof(T) != 0 ? 1 : 0); }
  std::vector<T>& values_;
};

}  // namespace vav_id::xml
