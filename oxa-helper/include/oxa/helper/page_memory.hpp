#pragma once
// Memory laid out by pages. Fresh memory costs a page fault on the first
// touch of every 4 KiB page, which for blocks of tens of megabytes outweighs
// copying the values into them: blocks that large are asked of the kernel in
// huge pages (2 MiB a fault) where it has them; elsewhere the advice changes
// nothing. And a read from the page cache is copied fastest into memory that
// starts where the file's bytes start in their page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace oxa::helper {

inline constexpr std::size_t kSmallPageBytes = 4096;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises huge pages over the pages of [data, data + bytes) before they
// are first touched. The range is widened to whole small pages, so that a
// block the allocator mapped on its own stays one mapping (which it can
// then grow in place). Blocks below a huge page are left alone.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Blocks mapped on their own that start on a huge page and take huge
// pages wherever whole ones fit: `bytes` a multiple of kSmallPageBytes, so
// that a block's end in the middle of a huge page keeps small pages there
// rather than holding a whole huge page for a few of its bytes. Nothing
// when the memory cannot be had.
void* map_huge_block(std::size_t bytes) noexcept;
// Grows or shrinks a block of map_huge_block to `bytes`, moving its pages
// rather than copying them; its contents are kept. Nothing, and the block
// unchanged, when the memory cannot be had.
void* remap_huge_block(void* block, std::size_t old_bytes, std::size_t bytes) noexcept;
void unmap_huge_block(void* block, std::size_t bytes) noexcept;

// A reused buffer of values in whole huge pages, for blocks written many
// rows apart at a time, which in small pages miss the address cache at
// nearly every row. Its new room is left unset: every value is written
// before it is read.
template <class T>
class HugePageBuffer {
 public:
  HugePageBuffer() = default;
  HugePageBuffer(const HugePageBuffer&) = delete;
  HugePageBuffer& operator=(const HugePageBuffer&) = delete;
  ~HugePageBuffer() { unmap_huge_block(data_, bytes_); }

  // Room for `n` values, what it held gone when it must grow; nothing when
  // that much memory cannot be had.
  std::optional<std::span<T>> take(std::size_t n) noexcept {
    if (n > capacity_) {
      unmap_huge_block(data_, bytes_);
      data_ = nullptr;
      bytes_ = capacity_ = 0;
      if (n > (SIZE_MAX - kHugePageBytes) / sizeof(T)) return std::nullopt;
      const std::size_t bytes = (n * sizeof(T) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
      void* block = map_huge_block(bytes);
      if (block == nullptr) return std::nullopt;
      data_ = static_cast<T*>(block);
      bytes_ = bytes;
      capacity_ = n;
    }
    return std::span<T>(data_, n);
  }
  // The room last taken; nothing before the first.
  T* data() const { return data_; }

 private:
  T* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t capacity_ = 0;
};

// A reused buffer of bytes placed in their page as a file's bytes lie in
// theirs, for reads from the file. Its room is left unset.
class PageOffsetBuffer {
 public:
  // Room for `bytes` that starts `page_offset` bytes (modulo the page size)
  // into a page; what it held goes when it must grow. std::bad_alloc when
  // the memory cannot be had.
  unsigned char* room(std::size_t bytes, std::size_t page_offset);

 private:
  std::unique_ptr<unsigned char[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace oxa::helper
