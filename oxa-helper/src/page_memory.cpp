#include "oxa/helper/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace oxa::helper {
namespace {

constexpr std::uintptr_t kSmallPage = kSmallPageBytes;
constexpr std::uintptr_t kHugeMask = kHugePageBytes - 1;

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kHugePageBytes) return;
  const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(kSmallPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes + kSmallPage - 1) & ~(kSmallPage - 1);
  // Only advice: a kernel without huge pages refuses it, and the pages
  // fault one by one as before.
  static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE));
}

void* map_huge_block(std::size_t bytes) noexcept {
  if (bytes == 0 || (bytes & (kSmallPage - 1)) != 0 || bytes > SIZE_MAX - kHugePageBytes) return nullptr;
  // One huge page longer, so that a part of it starts on one.
  void* mapped = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (at + kHugeMask) & ~kHugeMask;
  if (aligned > at) ::munmap(mapped, aligned - at);
  if (const std::size_t tail = kHugePageBytes - (aligned - at); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  static_cast<void>(::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE));
  return reinterpret_cast<void*>(aligned);
}

void* remap_huge_block(void* block, std::size_t old_bytes, std::size_t bytes) noexcept {
  if ((bytes & (kSmallPage - 1)) != 0 || bytes == 0) return nullptr;
  // In place where the addresses after it are free (always when it shrinks).
  if (void* same = ::mremap(block, old_bytes, bytes, 0); same != MAP_FAILED) return same;
  // Else its pages move into a block of their own that starts on a huge
  // page, so that they stay huge ones.
  void* target = map_huge_block(bytes);
  if (target == nullptr) return nullptr;
  void* moved = ::mremap(block, old_bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    ::munmap(target, bytes);
    return nullptr;
  }
  return moved;
}

void unmap_huge_block(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, bytes);
}

unsigned char* PageOffsetBuffer::room(std::size_t bytes, std::size_t page_offset) {
  if (bytes > SIZE_MAX - kSmallPageBytes) throw std::bad_alloc();
  if (size_ < bytes + kSmallPageBytes) {
    // A page more than asked for, so that the room can start anywhere in one.
    storage_ = std::make_unique_for_overwrite<unsigned char[]>(bytes + kSmallPageBytes);
    size_ = bytes + kSmallPageBytes;
  }
  const std::size_t wanted = page_offset % kSmallPageBytes;
  const std::size_t at = reinterpret_cast<std::uintptr_t>(storage_.get()) % kSmallPageBytes;
  return storage_.get() + (wanted + kSmallPageBytes - at) % kSmallPageBytes;
}

}  // namespace oxa::helper
