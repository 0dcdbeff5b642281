#include "oxa/helper/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace oxa::helper {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor is closed exactly once, by whichever holder has it last: a
// second close could hit a descriptor the process has reused meanwhile.
TEST(Fd, ClosesOnceWhereverItsDescriptorWent) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    Fd first(ends[0]);
    Fd moved(std::move(first));
    EXPECT_EQ(first.get(), -1);
    Fd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), ends[0]);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));

  int kept = -1;
  {
    Fd released(ends[1]);
    kept = released.release();
    EXPECT_EQ(released.get(), -1);
  }
  EXPECT_TRUE(is_open(kept));
  Fd closing(kept);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(kept));
  EXPECT_EQ(closing.close(), 0);  // nothing left to close
}

// Assigning over a held descriptor closes the old one with the source.
TEST(Fd, AssigningOverADescriptorClosesTheOldOne) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd held(ends[0]);
  {
    Fd other(ends[1]);
    held = std::move(other);
  }
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_TRUE(is_open(ends[1]));
}

// A reset closes what was held at once and holds the new descriptor; one
// given again is the one held, and stays open.
TEST(Fd, ResetClosesTheHeldDescriptorAtOnce) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd held(ends[0]);
  held.reset(ends[1]);
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_EQ(held.get(), ends[1]);
  held.reset(ends[1]);
  EXPECT_TRUE(is_open(ends[1]));
  held.reset();
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_EQ(held.get(), -1);
}

}  // namespace
}  // namespace oxa::helper
