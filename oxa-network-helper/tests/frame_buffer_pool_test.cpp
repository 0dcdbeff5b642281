#include <gtest/gtest.h>

#include <string>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper {
namespace {

// Run under AddressSanitizer as well: its leak check catches a holder left
// behind by a buffer that went back to the pool.
TEST(FrameBufferPool, ReleasedBuffersComeBackWithTheirRoomUpToTheKeptNumber) {
  FrameBufferPool pool(1);
  {
    SharedBytes first = pool.share(std::string(5000, 'a'));
    const SharedBytes copy = first;
    SharedBytes second = pool.share(std::string(7000, 'b'));
    ASSERT_EQ(copy.size(), 5000u);
    EXPECT_EQ(copy.span()[4999], 'a');
    EXPECT_EQ(second.size(), 7000u);
    second = SharedBytes();  // kept: the pool had room for one
    first = SharedBytes();   // the copy still holds it
    EXPECT_EQ(copy.span()[0], 'a');
  }  // the copy goes last, to a full pool: freed
  const std::string back = pool.take();
  EXPECT_TRUE(back.empty());
  EXPECT_GE(back.capacity(), 7000u);
  EXPECT_LT(pool.take().capacity(), 5000u);  // nothing else was kept
}

// A pool that lives as long as the program holds no more room than it was
// given, however large the frames that pass through it; and the room of a
// buffer taken out is free again for the next that comes back.
TEST(FrameBufferPool, KeptRoomStaysWithinItsBytes) {
  FrameBufferPool pool(8, 20000);
  auto room_of = [](std::size_t n) {
    std::string s;
    s.reserve(n);
    return s;
  };
  pool.share(room_of(12000));  // kept
  pool.share(room_of(9000));   // would pass the bytes: freed
  pool.share(room_of(6000));   // kept, 18,000 in all
  std::string a = pool.take();
  std::string b = pool.take();
  EXPECT_EQ(a.capacity(), 6000u);
  EXPECT_EQ(b.capacity(), 12000u);
  EXPECT_EQ(pool.take().capacity(), std::string().capacity());  // nothing else was kept
  pool.share(std::move(a));
  pool.share(std::move(b));
  EXPECT_EQ(pool.take().capacity(), 12000u);  // both came back
  EXPECT_EQ(pool.take().capacity(), 6000u);
  // Scratch room comes back without being shared; a string without room of
  // its own takes no place.
  pool.give_back(std::string());
  pool.give_back(room_of(3000));
  EXPECT_EQ(pool.take().capacity(), 3000u);
  EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

}  // namespace
}  // namespace oxa::network_helper
