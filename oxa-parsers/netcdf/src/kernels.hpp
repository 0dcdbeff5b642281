#pragma once
// The reordering of a grid's values from the file's order (z fastest) into
// the grid's (x fastest), and the buffers it writes into.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>

#include "oxa/parsers/kernels.hpp"

namespace oxa::parsers::netcdf::detail {

// A reused buffer whose new room is left uninitialised: every value is
// written by the read or the reordering before it is used. Its memory is
// asked for in huge pages: a block is written a tile at a time all over,
// which with small pages misses the address cache at nearly every line.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { release(); }

  std::span<T> take(std::size_t n) {
    if (n > capacity_) {
      release();
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      const std::size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
      void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at == MAP_FAILED) throw std::bad_alloc();
      // Only advice: without it the buffer works in small pages.
      (void)::madvise(at, bytes, MADV_HUGEPAGE);
      data_ = static_cast<T*>(at);
      bytes_ = bytes;
      capacity_ = n;
    }
    return {data_, n};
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

// Values (i, j, k) of an array stored z fastest, for i in [i_begin, i_end),
// j in [j0, j0 + jn) and k in [k0, k0 + kn), into `out` in the grid's order
// (x fastest, then y, then z; x lines nx long), and their no-data flags at
// the same places of `flags` when the column has any. `at` holds the value
// (i_begin, 0, 0). Taken in square tiles: x slices a tile at a time, each
// walked forward along its runs, and each line of the grid written a tile's
// width at a time. (Rows lie a large power of two apart, so walking down a
// column of the file would keep evicting its own lines.) Built for each
// stored type S (with the column's type T) and byte order.
template <class S, class T, bool Swap>
void gather(const unsigned char* at, std::size_t i_begin, std::size_t i_end, std::size_t nx, std::size_t ny,
            std::size_t nz, std::size_t j0, std::size_t jn, std::size_t k0, std::size_t kn, T* out,
            const parsers::kernels::MissingValues<T>& no_data, std::uint8_t* flags);

// Calls part(first, last) over [begin, end) cut into `parts` ranges of whole
// tiles of 16, all but the last on threads of their own (or here, when no
// thread can be had), and returns when all are done.
void in_parts(std::uint64_t begin, std::uint64_t end, std::uint64_t parts,
              const std::function<void(std::uint64_t, std::uint64_t)>& part);

}  // namespace oxa::parsers::netcdf::detail
