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

// How many objects the checks of one file may read over all the
// collections they check. Each is read whole, and collections made to
// overlap (many headers leading into one long run of objects) would take
// time of the square of the file's size; collections that do not overlap
// give each object 16 bytes of its own at least, so a sound file stays far
// below this, look-alikes nested a few deep in its objects included.
struct CollectionBudget {
  explicit CollectionBudget(std::uint64_t file_size) : left(4 * (file_size / 16) + (std::uint64_t{1} << 20)) {}
  std::uint64_t left;
};

// The collection at `at` of the file of `file_size` bytes whose lengths are
// `lengths` bytes: its objects fit it and it fits the file. Fails too once
// `budget` is spent.
Result<void> check_collection(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths,
                              CollectionBudget& budget);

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
