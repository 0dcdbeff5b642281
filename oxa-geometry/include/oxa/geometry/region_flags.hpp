#pragma once
// Region membership flags of a grid, stored as the reader found them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/shared_vec.hpp"

namespace oxa::geometry {

struct Region {
  std::string region_name;
  std::uint64_t position{};
  friend bool operator==(const Region&, const Region&) = default;
};

struct RegionFlags {
  std::vector<Region> regions;
  SharedVec<std::uint8_t> data;
  std::uint64_t flag_esize{};        // bytes per record
  std::uint64_t flag_offset{};       // byte offset of the first record in the source file
  std::uint64_t flag_bit_length{};   // declared bits per record

  // Appends whole records; a chunk that is not a whole number of records
  // (any non-empty chunk when the record size is 0) is refused with
  // InvalidRegionFlags and nothing is appended.
  Result<void> append(std::span<const std::uint8_t> chunk);

  // Hands the bytes over, leaving an empty list; moved out without a copy
  // when nobody else holds them.
  std::vector<std::uint8_t> take_data();
};

}  // namespace oxa::geometry
