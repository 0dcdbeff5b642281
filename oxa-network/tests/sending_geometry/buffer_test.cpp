/*
 * Pushes vertices, primitives and raw bytes into geometry buffers and checks the chunks they queue
 * on an upload channel. A chunk leaves with the push that completes 4096 elements; a remainder
 * leaves with the flush. The tests keep the receiving end and drain it between steps, which tells
 * chunks sent by pushes from those sent by the flush. The last two cover a buffer dropped without
 * a flush and a receiver closed before the first push.
 */
#include "oxa/network/sending_geometry/buffer/buffer.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "drain.hpp"

namespace oxa::network::sending_geometry {
namespace {

using testing::drain;
using testing::test_id;

struct ChunkCase {
  std::size_t pushes;
  std::vector<int> during;  // chunk sizes queued by the pushes
  int at_flush;             // chunk size queued by flush, 0 for none
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.pushes << " pushes"; }


class VertexChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(VertexChunks, ChunkBoundariesAndIndices) {
  const ChunkCase& c = GetParam();
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  const GeometryId id = test_id(1);
  VertexBuffer buffer(tx, id);
  for (std::size_t i = 0; i < c.pushes; ++i) {
    auto index = buffer.push(geometry::Point{double(i), 0.5, -1.0});
    ASSERT_TRUE(index);
    ASSERT_EQ(*index, i);
  }
  auto during = drain(rx);
  ASSERT_EQ(during.size(), c.during.size());
  // Runs on across the chunks: each x holds its push index, so a lost, repeated or reordered
  // vertex breaks the match.
  std::size_t next = 0;
  for (std::size_t k = 0; k < during.size(); ++k) {
    ASSERT_TRUE(during[k].has_vertices());
    EXPECT_EQ(during[k].vertices().vertices_size(), c.during[k]);
    EXPECT_EQ(during[k].vertices().geometry_id(), testing::id_bytes(id));
    for (const auto& p : during[k].vertices().vertices()) EXPECT_EQ(p.x(), double(next++));
  }
  ASSERT_TRUE(buffer.flush());
  auto flushed = drain(rx);
  ASSERT_EQ(flushed.size(), c.at_flush ? 1u : 0u);
  if (c.at_flush) {
    EXPECT_EQ(flushed[0].vertices().vertices_size(), c.at_flush);
    // next now equals the number of vertices already sent. After 4097 pushes the flushed chunk
    // starts at x = 4096.
    EXPECT_EQ(flushed[0].vertices().vertices(0).x(), double(next));
  }
}

// The sizes sit on both sides of the 4096 boundary. 10000 pushes give two full chunks and 10000 -
// 2 * 4096 = 1808 at the flush; an exact 4096 leaves the flush nothing to send.
INSTANTIATE_TEST_SUITE_P(Sizes, VertexChunks,
                         ::testing::Values(ChunkCase{0, {}, 0}, ChunkCase{4095, {}, 4095}, ChunkCase{4096, {4096}, 0},
                                           ChunkCase{4097, {4096}, 1},
                                           ChunkCase{10000, {4096, 4096}, 1808}),
                         [](const ::testing::TestParamInfo<ChunkCase>& case_info) {
                           // Test names may hold just letters, digits and underscores, so the
                           // pushes make up the name.
                           return "pushes_" + std::to_string(case_info.param.pushes);
                         });

TEST(GeometryBuffer, PrimitiveChunksCarryIndexListsAndOnlyTheId) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  GeometryBuffer<Tetrahedron> tets(tx, test_id(3));
  // Element i names the corners i to i + 3, so the one left for the flush, i = 4096, ends with
  // index 4099.
  for (std::uint64_t i = 0; i < 4097; ++i) ASSERT_TRUE(tets.push({i, i + 1, i + 2, i + 3}));
  ASSERT_TRUE(tets.flush());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0].has_primitives());
  EXPECT_EQ(items[0].primitives().primitives_size(), 4096);
  EXPECT_EQ(items[1].primitives().primitives_size(), 1);
  const auto& last = items[1].primitives().primitives(0);
  ASSERT_EQ(last.indices_size(), 4);
  EXPECT_EQ(last.indices(0), 4096u);
  EXPECT_EQ(last.indices(3), 4099u);
}

TEST(GeometryBuffer, RawByteChunksCarryTheTag) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  RawByteBuffer bytes(tx, test_id(4), kNodeFlagsTag);
  // The cast keeps the low byte, so the values repeat every 256 pushes.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(bytes.push(static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(bytes.flush());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].raw_bytes().data().size(), 4096u);
  EXPECT_EQ(items[1].raw_bytes().data().size(), 904u);
  EXPECT_EQ(items[1].raw_bytes().kind(), 2);
  // The second chunk starts with push 4096, whose low byte is 0.
  EXPECT_EQ(static_cast<std::uint8_t>(items[1].raw_bytes().data()[0]), static_cast<std::uint8_t>(4096));
}

TEST(GeometryBuffer, ReleasedWithoutFlushSendsNothing) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  {
    VertexBuffer buffer(tx, test_id(5));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(buffer.push({}));
  }
  // The test holds a sender of its own; until that is released the channel cannot report Ended.
  tx.release();
  EXPECT_TRUE(drain(rx).empty());
  std::optional<UploadItem> item;
  EXPECT_EQ(rx.poll(item, nullptr), UploadChannel::Status::Ended);
}

TEST(GeometryBuffer, AGoneReceiverFailsTheChunkPushAndTheFlush) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  rx.close();
  VertexBuffer buffer(tx, test_id(6));
  // One short of a chunk: nothing is sent yet, so the closed receiver goes unnoticed.
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(buffer.push({}));
  auto failed = buffer.push({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "send failed because receiver is gone");
  // The vertex whose push failed is counted all the same.
  EXPECT_EQ(buffer.count(), 4096u);
  // A failed chunk does not block the buffer: the next push succeeds, and the flush then fails
  // with a message of its own.
  ASSERT_TRUE(buffer.push({}));
  auto flushed = buffer.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "Failed to send to channel");
}

}  // namespace
}  // namespace oxa::network::sending_geometry
