// Pushes that complete no chunk or batch must not allocate, nor value
// batches whose buffers come back.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "drain.hpp"
#include "oxa/network/sending_geometry/buffer/buffer.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace oxa::network::sending_geometry {
namespace {

struct Counting {
  Counting() {
    allocations = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
};

TEST(Allocation, PushesBetweenChunksAndBatchesAllocateNothing) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  VertexBuffer vertices(tx, testing::test_id(1));
  UploadProperty depth = UploadProperty::new_float64("depth");
  depth.initialize_buffer(tx, 0, testing::test_id(1));
  // One full chunk and batch first: the buffers have grown to their working size.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(vertices.push({}));
  for (int i = 0; i < 456; ++i) ASSERT_TRUE(depth.push_float64(1.0).wait());
  testing::drain(rx);
  std::size_t counted = 0;
  {
    Counting scope;
    for (int i = 0; i < 4095; ++i) (void)vertices.push({double(i), 0, 0});
    for (int i = 0; i < 455; ++i) (void)depth.push_float64(i % 4 ? std::optional<double>(i) : std::nullopt).wait();
    counted = allocations;
  }
  EXPECT_EQ(counted, 0u);
  EXPECT_EQ(vertices.buffered(), 4095u);
  // The push that completes the chunk does allocate its stream item: the count works.
  {
    Counting scope;
    (void)vertices.push({});
    counted = allocations;
  }
  EXPECT_GT(counted, 0u);
}

// The call hands an encoded value batch's buffers back; the reader's next
// batches then take them instead of allocating, whichever thread frees.
TEST(Allocation, ValueBatchesWhoseBuffersComeBackAllocateNothing) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  UploadProperty amplitude = UploadProperty::new_float32("amplitude");
  amplitude.initialize_buffer(tx, 0, testing::test_id(1));
  std::string encoded;
  auto send_and_take = [&](int batches) {
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < 820; ++i) (void)amplitude.push_float32(float(i)).wait();
      std::optional<UploadItem> item;
      while (rx.poll(item, nullptr) == UploadChannel::Status::Item) {
        encoded.clear();
        append_encoded(*item, encoded);
        recycle(std::move(*item));
      }
    }
  };
  send_and_take(4);  // the pool, the encode buffer and the ring reach their working size
  std::size_t counted = 0;
  {
    Counting scope;
    send_and_take(20);
    counted = allocations;
  }
  EXPECT_EQ(counted, 0u);
  EXPECT_EQ(amplitude.count(), 24u * 820u);
}

}  // namespace
}  // namespace oxa::network::sending_geometry
