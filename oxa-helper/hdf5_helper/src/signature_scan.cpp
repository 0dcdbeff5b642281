// The scan of a whole HDF5 file for heaps the structure walk cannot show
// to be out of HDF5's reach, and the check that runs the two.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "structures.hpp"

namespace oxa::helper::hdf5 {

namespace {

using detail::check_collection;
using detail::check_local_heap;
using detail::kSmallestCollection;
using detail::little_endian;

// The start of the first block of 64 bytes from `at` on in which "GCOL" or
// "HEAP" may start (its first and last bytes match), or `end` when none
// does; `end` - `at` is a multiple of 64 and 3 more bytes can be read.
// Loads are unaligned, `Width` bytes at a time, through memcpy: a vector
// read through a cast may be compiled into an aligned load (clang does so
// even for a type declared aligned(1)), which faults on these offsets.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));
using Bytes32 = unsigned char __attribute__((vector_size(32)));
using Mask32 = signed char __attribute__((vector_size(32)));

template <class Bytes, class Mask>
[[gnu::always_inline]] inline std::uint64_t signature_blocks(const unsigned char* bytes, std::uint64_t at,
                                                            std::uint64_t end) {
  constexpr std::size_t Width = sizeof(Mask);
  constexpr std::size_t kSteps = 64 / Width;
  for (; at < end; at += 64) {
    Mask hit{};
    for (std::size_t k = 0; k < kSteps; ++k) {
      Bytes first;
      Bytes last;
      std::memcpy(&first, bytes + at + k * Width, Width);
      std::memcpy(&last, bytes + at + k * Width + 3, Width);
      hit |= ((first == 'G') & (last == 'L')) | ((first == 'H') & (last == 'P'));
    }
    std::uint64_t lanes[Width / 8];
    std::memcpy(lanes, &hit, sizeof lanes);
    std::uint64_t any = 0;
    for (const std::uint64_t lane : lanes) any |= lane;
    if (any != 0) return at;
  }
  return end;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target("avx2")]] std::uint64_t signature_blocks_avx2(const unsigned char* bytes, std::uint64_t at,
                                                             std::uint64_t end) {
  return signature_blocks<Bytes32, Mask32>(bytes, at, end);
}
#endif

std::uint64_t next_signature_block(const unsigned char* bytes, std::uint64_t at, std::uint64_t end) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return signature_blocks_avx2(bytes, at, end);
#endif
  return signature_blocks<Bytes16, Mask16>(bytes, at, end);
}

// Calls found(offset, is_collection) at each "GCOL" and "HEAP" of the file
// `fd` of `size` bytes, in order, until it yields false. One pass, copied
// block by block into a buffer (where a first touch of a mapping's pages is
// far slower); blocks without a signature's first and last bytes are
// skipped whole. `mapped` serves what cannot be read.
template <class Found>
void each_signature(int fd, const unsigned char* mapped, std::uint64_t size, Found&& found) {
  constexpr std::uint64_t kBlock = std::uint64_t{256} << 10;  // a multiple of 64
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock + 3);
  for (std::uint64_t start = 0; size >= 4 && start <= size - 4; start += kBlock) {
    // The block and the three bytes after it, where a signature may end.
    const std::uint64_t length = std::min(kBlock + 3, size - start);
    std::uint64_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, buffer.get() + got, length - got, static_cast<off_t>(start + got));
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    const unsigned char* block = got == length ? buffer.get() : mapped + start;
    auto at_signature = [&](std::uint64_t k) {
      if (std::memcmp(block + k, "GCOL", 4) == 0) return found(start + k, true);
      if (std::memcmp(block + k, "HEAP", 4) == 0) return found(start + k, false);
      return true;
    };
    const std::uint64_t starts = std::min(kBlock, length - 3);
    const std::uint64_t whole = std::min(kBlock, (length - 3) / 64 * 64);
    std::uint64_t at = 0;
    while ((at = next_signature_block(block, at, whole)) < whole) {
      for (std::uint64_t k = at; k < at + 64; ++k)
        if (!at_signature(k)) return;
      at += 64;
    }
    for (; at < starts; ++at)
      if (!at_signature(at)) return;
  }
}

}  // namespace

Result<void> check_structures(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 8) return {};  // HDF5 reports what it cannot open
  const auto size = static_cast<std::uint64_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return {};
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  // The size of a length, from a superblock at the start of the file.
  Result<void> result = detail::check_superblock(bytes, size);
  std::size_t lengths = 8;
  static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  // A superblock at the start is whole when the check above passed.
  if (result && size >= 16 && std::memcmp(bytes, kSignature, 8) == 0) lengths = bytes[8] < 2 ? bytes[14] : bytes[10];
  // The walk goes first; its failure is reported after the scan's.
  bool no_heap_unseen = false;
  Result<void> walked = result ? detail::walk_from_root(bytes, size, no_heap_unseen) : Result<void>{};
  // A file in which HDF5 reads no heap but those the walk checked is not
  // scanned: the heaps anywhere else (or what reads as one in the values of
  // a dataset) are never read.
  if (result && !no_heap_unseen && (lengths == 2 || lengths == 4 || lengths == 8)) {
    // Collections are all checked before local heaps; a heap's failure is
    // kept until the scan has found no collection failing.
    std::optional<Result<void>> heap_failure;
    detail::CollectionBudget budget(size);
    each_signature(fd, bytes, size, [&](std::uint64_t at, bool collection) {
      const unsigned char* p = bytes + at;
      if (at + 8 + lengths > size || p[5] != 0 || p[6] != 0 || p[7] != 0) return true;
      if (collection) {
        // Version 1, zero reserved bytes and at least the smallest size HDF5
        // gives a collection; raw data that happens to read "GCOL" is not one.
        // (HDF5 itself fails on a header cut off by the end of the file.)
        if (p[4] != 1 || little_endian(p + 8, lengths) < kSmallestCollection) return true;
        result = check_collection(bytes, size, at, lengths, budget);
        return static_cast<bool>(result);
      }
      if (p[4] == 0 && !heap_failure)
        if (auto ok = check_local_heap(bytes, size, at, lengths); !ok) heap_failure = std::move(ok);
      return true;
    });
    if (result && heap_failure) result = std::move(*heap_failure);
  }
  if (result) result = std::move(walked);
  ::munmap(mapped, size);
  return result;
}

}  // namespace oxa::helper::hdf5
