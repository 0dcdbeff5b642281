/*
 * Checks the shared holders: copying a SharedVec or SharedCow shares one value until a holder
 * changes it, and SharedRef counts the holders of an object seen through its base. Whether a copy
 * took place is read from storage addresses, use counts and capacities, because equal contents
 * alone would not show it.
 */
#include "oxa/geometry/shared_vec.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxa::geometry {
namespace {

TEST(SharedVec, NewListIsEmptyAndUnique) {
  SharedVec<std::uint64_t> list;
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.unique_hint());
  EXPECT_EQ(list.push(10), 0u);
  EXPECT_EQ(list.push(11), 1u);
  EXPECT_EQ(list.vec(), (std::vector<std::uint64_t>{10, 11}));
}

TEST(SharedVec, CopyOnWrite) {
  SharedVec<int> source;
  for (int i = 0; i < 5; ++i) source.push(i);
  // Taken after the last push of the loop, since growing the list may move its storage.
  const int* before = source.span().data();

  {
    SharedVec<int> copy = source;
    EXPECT_FALSE(source.unique_hint());
    EXPECT_FALSE(copy.unique_hint());
    EXPECT_EQ(source.use_count(), 2u);
    copy.push(99);  // copied: the source keeps its five items
    EXPECT_TRUE(copy.unique_hint());
    EXPECT_EQ(source.size(), 5u);
    EXPECT_EQ(copy.size(), 6u);
    // The writer moved to new storage; the source was left where it was.
    EXPECT_EQ(source.span().data(), before);
  }

  // The copy is gone: the next change finds the list alone and copies nothing.
  ASSERT_GT(source.capacity(), source.size());
  // The spare capacity asserted above matters: without it the push would reallocate, and the
  // address would change even for an unshared list.
  source.push(5);
  EXPECT_TRUE(source.unique_hint());
  EXPECT_EQ(source.span().data(), before);  // written in place, not copied
  EXPECT_EQ(source.size(), 6u);
  EXPECT_EQ(source[5], 5);

  // A copy made on a shared list has exactly its length as capacity.
  SharedVec<int> other = source;
  // The source asks for write access while other shares the items, so the source gets the fresh
  // copy with a capacity of 6.
  source.make_mut();
  EXPECT_EQ(source.capacity(), source.size());
  EXPECT_EQ(other.size(), 6u);
}

TEST(SharedVec, ReserveExactAndRefusal) {
  SharedVec<double> list;
  list.push(1.0);
  ASSERT_TRUE(list.reserve_exact(100));
  // The argument is room beyond the present items: 1 + 100 = 101. The later request for 50 needs
  // only 51, so nothing changes.
  EXPECT_EQ(list.capacity(), 101u);
  ASSERT_TRUE(list.reserve_exact(50));  // room enough: unchanged
  EXPECT_EQ(list.capacity(), 101u);

  // Added to the one item present, this count exceeds std::size_t. It must come back as an error
  // and leave the list usable.
  auto refused = list.reserve_exact(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Cannot reserve room"), std::string::npos);
  EXPECT_EQ(list.size(), 1u);
}

TEST(SharedVec, IntoVecMovesWhenAloneAndCopiesWhenShared) {
  SharedVec<int> alone;
  alone.push(1);
  alone.push(2);
  const int* data = alone.span().data();
  // into_vec consumes the holder, hence the std::move; the equal address shows that the items were
  // not copied.
  auto moved = std::move(alone).into_vec();
  EXPECT_EQ(moved.data(), data);

  SharedVec<int> shared;
  shared.push(3);
  // This second holder must keep its items, so into_vec has to copy here.
  SharedVec<int> keeper = shared;
  auto copied = std::move(shared).into_vec();
  EXPECT_EQ(copied, std::vector<int>{3});
  EXPECT_NE(copied.data(), keeper.span().data());
  EXPECT_EQ(keeper.vec(), std::vector<int>{3});
}

TEST(SharedCow, WorksForAnyCopyableValue) {
  SharedCow<std::map<std::uint64_t, std::vector<std::size_t>>> index;
  index.make_mut()[4].push_back(0);
  auto copy = index;
  // The write separates the two maps, so the list at key 4 grows in the copy only.
  copy.make_mut()[4].push_back(1);
  EXPECT_EQ(index.get().at(4).size(), 1u);
  EXPECT_EQ(copy.get().at(4).size(), 2u);

  // A moved-from holder reads as empty and can be used again.
  auto moved = std::move(copy);
  EXPECT_TRUE(copy.get().empty());  // NOLINT(bugprone-use-after-move)
  // The map's operator[] inserts key 1 with an empty list, which is the single entry counted
  // below.
  copy.make_mut()[1];
  EXPECT_EQ(copy.get().size(), 1u);
  EXPECT_EQ(moved.get().at(4).size(), 2u);
}

TEST(SharedRef, CountsHoldersOfADerivedObject) {
  struct Base {
    virtual ~Base() = default;
    virtual int value() const = 0;
  };
  struct Derived final : Base {
    explicit Derived(int v, int* destroyed) : v(v), destroyed(destroyed) {}
    // Counts destructor runs, so a lost or a doubled release shows in the final check.
    ~Derived() override { ++*destroyed; }
    int value() const override { return v; }
    int v;
    int* destroyed;
  };
  int destroyed = 0;
  {
    auto a = SharedRef<Base>::make<Derived>(7, &destroyed);
    EXPECT_TRUE(a.is_unique());
    auto b = a;
    EXPECT_FALSE(a.is_unique());
    EXPECT_EQ(b->value(), 7);
    // Takes over an object that already exists, where make constructs a new one.
    auto c = SharedRef<Base>::adopt(std::make_unique<Derived>(8, &destroyed));
    EXPECT_EQ(c->value(), 8);
    // The assignment gives up b's hold on the first object, which leaves a as its only holder, and
    // makes b the second holder of the other.
    b = c;
    EXPECT_TRUE(a.is_unique());
    EXPECT_EQ(c.use_count(), 2u);
  }
  // Three holders shared two objects, and each object was destroyed once.
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace oxa::geometry
