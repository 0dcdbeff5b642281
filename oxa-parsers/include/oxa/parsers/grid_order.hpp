#pragma once
// A grid's values from the order files keep an (x, y, z) array in, z
// fastest, into the order a grid's columns take them, x fastest, and their
// no-data flags. Shared by the netCDF reader, which reorders what it reads,
// and the confined reader's program, which reorders what the reader sends
// as the file holds it.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "oxa/parsers/kernels.hpp"

namespace oxa::parsers::kernels {

// A reused buffer for blocks of a grid's values, whose new room is left
// unset: every value is written before it is read. Its memory is asked for
// in huge pages, as a block is written many layers at a time, which with
// small pages misses the address cache at nearly every line.
template <class T>
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() { release(); }

  // Room for n values; nothing when that much memory cannot be had.
  std::optional<std::span<T>> take(std::size_t n) {
    if (n > capacity_) {
      release();
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      if (n > (SIZE_MAX - kHuge) / sizeof(T)) return std::nullopt;
      const std::size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
      void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at == MAP_FAILED) return std::nullopt;
      // Only advice: without it the buffer works in small pages.
      static_cast<void>(::madvise(at, bytes, MADV_HUGEPAGE));
      data_ = static_cast<T*>(at);
      bytes_ = bytes;
      capacity_ = n;
    }
    return std::span<T>(data_, n);
  }

 private:
  void release() {
    if (data_) ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
    capacity_ = 0;
  }
  T* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t capacity_ = 0;
};

// A box of values stored z fastest, as S in the file's byte order.
struct ZFastest {
  const unsigned char* at = nullptr;  // the box's value (0, 0, 0)
  std::size_t row = 0;                // bytes from one y to the next
  std::size_t slice = 0;              // bytes from one x to the next
};

// Where the box goes, x fastest, as T: its value (i, j, k) at
// at[k * layer + j * line + i].
template <class T>
struct XFastest {
  T* at = nullptr;
  std::size_t line = 0;   // values from one y to the next
  std::size_t layer = 0;  // values from one z to the next
};

// Reorders the ni x nj x nk values of the box, the stored type S widened
// to T as netCDF-C converts it (unsigned 64-bit values keeping their
// bits). Taken 64 bytes of z at a time across every x of each y, so that
// each line of the source is read whole once and each layer is written
// line after line: sixteen layers written at once at most, as the
// processor follows that many streams of writes.
template <class S, class T, bool Swap>
void reorder_to_x_fastest(const ZFastest& in, std::size_t ni, std::size_t nj, std::size_t nk,
                          const XFastest<T>& out);

// flags[q] = 1 where `no_data` marks values[q], else 0, for a run of n
// values; yields whether any is 1. Floats several at a time.
template <class T>
bool flag_missing(const T* values, std::uint8_t* flags, std::size_t n, const MissingValues<T>& no_data);

}  // namespace oxa::parsers::kernels
