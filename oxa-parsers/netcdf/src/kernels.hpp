#pragma once
// The buffers a grid's values are reordered into and the threads that
// share the reordering of a mapped array.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>

namespace oxa::parsers::netcdf::detail {

// A reused buffer whose new room is left uninitialised: every value is
// written by the read or the reordering before it is used. Its memory is
// asked for in huge pages: a block is written many layers at a time,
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

// Calls part(first, last) over [begin, end) cut into `parts` ranges of whole
// tiles of 16, all but the last on threads of their own (or here, when no
// thread can be had), and returns when all are done.
void in_parts(std::uint64_t begin, std::uint64_t end, std::uint64_t parts,
              const std::function<void(std::uint64_t, std::uint64_t)>& part);

}  // namespace oxa::parsers::netcdf::detail
