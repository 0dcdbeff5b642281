#pragma once
// Blocks of a voxet property's values in the order files keep an (x, y, z)
// array in (z fastest, then y, then x), handed to a voxet writer that puts
// them in the grid's order itself, where they land. The confined reader's
// writer does: the reader sends a block as the file holds it and the
// program reorders it once, instead of the reader reordering it into a
// buffer of its own that both sides then copy. Every other writer has none
// (VoxetWriter::z_fastest), and the reader reorders the values and pushes
// them as ever. Either way the part receives the same items.
#include <cstddef>
#include <cstdint>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/geometry/stored_run.hpp"

namespace oxa::geometry {

// The values (i, j, k) of a box of nx by ny by nz nodes, each of the
// property's type, at `at` + i * slice + j * row + k * its size, in this
// machine's byte order or, when `swapped`, in the other. The reader makes
// the box one that the grid's order takes in one run: whole layers, or
// lines of one layer.
struct ZFastestBlock {
  const unsigned char* at = nullptr;
  PropertyType type = PropertyType::Float32;  // Int64, Float64 or Float32
  bool swapped = false;
  std::uint64_t nx = 0, ny = 0, nz = 0;
  std::uint64_t row = 0, slice = 0;  // bytes
};

class ZFastestWriter {
 public:
  virtual ~ZFastestWriter() = default;

  // The block's items of the property at `index`, x fastest, then y, then
  // z, absent where `missing` says (the keys as values of the property's
  // type). Same failures as push_property_values; false when the writer
  // did not take the block, which the reader then reorders and pushes
  // itself.
  virtual Result<bool> push_z_fastest(std::size_t index, const ZFastestBlock& block,
                                      const StoredMissing& missing) = 0;
};

}  // namespace oxa::geometry
