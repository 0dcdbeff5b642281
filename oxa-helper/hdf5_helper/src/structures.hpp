#pragma once
// What the structure walk and the signature scan share: both check, over the
// bytes of a mapped file, what HDF5 would otherwise read on trust.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "oxa/helper/hdf5.hpp"

namespace oxa::helper::hdf5::detail {

inline Report error(Hdf5Error::Kind kind, std::string detail) { return Report::from(Hdf5Error{kind, std::move(detail)}); }

inline std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// One collection: "GCOL", version 1, three reserved bytes, its size (a
// length), then objects of index (2 bytes), reference count (2), reserved
// (4), size (a length) and data padded to 8 bytes; index 0 is free space,
// whose size covers its header.
constexpr std::uint64_t kSmallestCollection = 4096;

// The collection at `at` of the file of `file_size` bytes whose lengths are
// `lengths` bytes: its objects fit it and it fits the file.
Result<void> check_collection(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths);

// A local heap (the names of an old-style group): "HEAP", version 0, three
// reserved bytes, then the size of its data segment (a length). HDF5
// allocates that size before it reads the segment.
Result<void> check_local_heap(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths);

// The superblock, whole, and what HDF5 reads on its word alone (the end of
// the file it records, the driver information block it may name).
Result<void> check_superblock(const unsigned char* bytes, std::uint64_t size);

// The walk from the root group over what HDF5 reads on trust. Sets
// `no_heap_unseen` when the walk passed and shows that HDF5 can read no
// heap but those the walk checked.
Result<void> walk_from_root(const unsigned char* bytes, std::uint64_t size, bool& no_heap_unseen);

}  // namespace oxa::helper::hdf5::detail
