#pragma once
// Fresh memory costs a page fault on the first touch of every 4 KiB page,
// which for lists of tens of megabytes outweighs copying the values into
// them. Lists that large are asked of the kernel in huge pages (2 MiB a
// fault) where it has them; elsewhere the advice changes nothing.
#include <cstddef>

namespace oxa::geometry::detail {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises huge pages over the pages of [data, data + bytes) before they
// are first touched. The range is widened to whole small pages, so that a
// block the allocator mapped on its own stays one mapping (which it can
// then grow in place). Blocks below a huge page are left alone.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

inline constexpr std::size_t kSmallPageBytes = 4096;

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

}  // namespace oxa::geometry::detail
