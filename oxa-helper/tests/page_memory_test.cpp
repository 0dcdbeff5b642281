#include "oxa/helper/page_memory.hpp"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace oxa::helper {
namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Each room starts where its offset lies in a page, and holds all its
// bytes (the sanitizers see a write past it), also once the buffer has
// grown or is taken smaller again.
TEST(PageOffsetBuffer, PlacesEachRoomAtItsOffsetInAPage) {
  struct Case {
    std::size_t bytes;
    std::size_t page_offset;
  };
  PageOffsetBuffer buffer;
  for (const Case& c : {Case{0, 0}, Case{1, 4095}, Case{100, 8}, Case{70000, 4000}, Case{70000, 4096 + 24},
                        Case{10, 0}, Case{1 << 20, 12345}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.page_offset);
    unsigned char* room = buffer.room(c.bytes, c.page_offset);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(address(room) % kSmallPageBytes, c.page_offset % kSmallPageBytes);
    std::memset(room, 0xA5, c.bytes);
  }
}

TEST(PageOffsetBuffer, RefusesARoomNoBufferCanHold) {
  PageOffsetBuffer buffer;
  EXPECT_THROW(buffer.room(SIZE_MAX - 100, 0), std::bad_alloc);
  // The buffer is still one that serves.
  unsigned char* room = buffer.room(64, 32);
  std::memset(room, 0, 64);
  EXPECT_EQ(address(room) % kSmallPageBytes, 32u);
}

// Room starts on a huge page, keeps its block while what is asked fits,
// and is refused without an exception when it cannot be had.
TEST(HugePageBuffer, TakesWholeHugePagesAndReusesThem) {
  HugePageBuffer<double> buffer;
  EXPECT_EQ(buffer.data(), nullptr);
  auto first = buffer.take(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000u);
  EXPECT_EQ(address(first->data()) % kHugePageBytes, 0u);
  std::iota(first->begin(), first->end(), 0.0);
  auto smaller = buffer.take(10);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->data(), first->data());
  EXPECT_EQ((*smaller)[9], 9.0);
  // More than a huge page holds: a block of its own, again on a huge page.
  auto larger = buffer.take(kHugePageBytes / sizeof(double) + 1);
  ASSERT_TRUE(larger);
  EXPECT_EQ(address(larger->data()) % kHugePageBytes, 0u);
  EXPECT_EQ(buffer.data(), larger->data());
  (*larger)[larger->size() - 1] = 1.0;

  for (const std::size_t refused : {SIZE_MAX / sizeof(double), std::size_t{1} << 58})
    EXPECT_FALSE(buffer.take(refused)) << refused;
  // What was held has gone; the next room is had afresh.
  auto again = buffer.take(3);
  ASSERT_TRUE(again);
  (*again)[2] = 2.0;
}

// A huge block starts on a huge page; a length that is no whole number of
// small pages is refused; a block moved to grow keeps what it held.
TEST(HugeBlock, StartsOnAHugePageAndKeepsItsBytesWhenItGrows) {
  EXPECT_EQ(map_huge_block(0), nullptr);
  EXPECT_EQ(map_huge_block(kSmallPageBytes + 1), nullptr);
  EXPECT_EQ(map_huge_block(SIZE_MAX - kSmallPageBytes + 1), nullptr);

  const std::size_t bytes = kHugePageBytes + kSmallPageBytes;
  auto* block = static_cast<unsigned char*>(map_huge_block(bytes));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(address(block) % kHugePageBytes, 0u);
  for (std::size_t i = 0; i < bytes; i += kSmallPageBytes) block[i] = static_cast<unsigned char>(i / kSmallPageBytes);
  const std::size_t grown = 4 * kHugePageBytes;
  auto* moved = static_cast<unsigned char*>(remap_huge_block(block, bytes, grown));
  ASSERT_NE(moved, nullptr);
  for (std::size_t i = 0; i < bytes; i += kSmallPageBytes)
    ASSERT_EQ(moved[i], static_cast<unsigned char>(i / kSmallPageBytes)) << i;
  moved[grown - 1] = 1;
  EXPECT_EQ(remap_huge_block(moved, grown, grown + 1), nullptr);
  unmap_huge_block(moved, grown);
  unmap_huge_block(nullptr, 0);
}

}  // namespace
}  // namespace oxa::helper
