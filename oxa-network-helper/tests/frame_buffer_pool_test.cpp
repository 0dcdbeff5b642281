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

}  // namespace
}  // namespace oxa::network_helper
