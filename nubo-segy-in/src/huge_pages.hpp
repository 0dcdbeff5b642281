#pragma once
// Fresh memory costs a fault on the first touch of each page, which on a
// virtual machine can cost as much as copying a hundred kilobytes; memory of
// several megabytes is taken in huge pages where the kernel has them.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace nubo::segy::detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
#ifdef MADV_COLLAPSE
inline constexpr int kCollapse = MADV_COLLAPSE;
#else
inline constexpr int kCollapse = 25;  // Linux 6.1
#endif

// A count of T to reserve in a std::vector for at least `n`. A block of
// megabytes comes from a mapping of its own, which the kernel starts on a
// huge page when its length is a whole number of them; the allocator keeps a
// header in front (16 bytes, and rounds the rest up to 16), so the count
// fills such a mapping to within a page. Where the allocator or kernel work
// otherwise, it is just a count.
template <class T>
std::size_t huge_capacity(std::size_t n) {
  constexpr std::size_t kHeader = 32;
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kHugePage / 2) return n;
  const std::size_t whole = (bytes + kHeader + kHugePage - 1) / kHugePage * kHugePage;
  return (whole - kHeader) / sizeof(T);
}

// Asks for huge pages over the block of a std::vector reserved with
// `huge_capacity`: over the whole huge pages inside it, and over the huge
// page at either end as well when the block reaches within a few bytes of
// its edge.
inline void advise_huge_block(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kSlack = 64;
  constexpr std::uintptr_t kMask = kHugePage - 1;
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const auto to = from + bytes;
  const auto begin = (from & kMask) <= kSlack ? from & ~kMask : (from + kMask) & ~kMask;
  const auto end = ((to + kMask) & ~kMask) - to <= 4096 + kSlack ? (to + kMask) & ~kMask : to & ~kMask;
  if (end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // The allocator wrote its header into the first huge page, which is then
  // mapped in small pages; it is made one huge page at once where the kernel
  // can (an older kernel refuses, and the pages fault one by one).
  if (begin < from) ::madvise(reinterpret_cast<void*>(begin), kHugePage, kCollapse);
}

// Scratch bytes of a size given at first use; from 256 KiB on they start
// on a huge page and are rounded up to whole ones, so that a megabyte
// takes one fault rather than hundreds. Unset bytes are whatever was there
// before.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  HugeBuffer(HugeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HugeBuffer& operator=(HugeBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~HugeBuffer() { release(); }

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Room for at least `bytes`; what was held goes when it must grow.
  // std::bad_alloc when the memory cannot be had.
  void reserve(std::size_t bytes) {
    if (bytes <= size_) return;
    release();
    if (bytes < kHugePage / 8) {
      // Too little to be worth clearing a huge page for.
      const std::size_t size = (bytes + 4095) / 4096 * 4096;
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<std::byte*>(p);
      size_ = size;
      return;
    }
    const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Mapped one huge page longer, so that the part kept can start on one.
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto aligned = (at + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > at) ::munmap(p, aligned - at);
    if (const std::size_t tail = kHugePage - (aligned - at); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    data_ = reinterpret_cast<std::byte*>(aligned);
    size_ = size;
  }

 private:
  void release() noexcept {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nubo::segy::detail
