/*
 * Tests typed property columns and the ways items get into them. A BufferedProperty appends to a
 * column that its clones share until one of them pushes, while Property::push_value checks a
 * value's type and passes it to a buffered property or to a PropertySink. Each push yields the
 * index of its item, directly or through a PushOperation that has to be waited on.
 * FakeUploadBuffer plays the sink whose operations may be pending, and the typed tests repeat the
 * value checks for the kinds in AllKinds. The last two tests read shared columns and lists on
 * several threads while the owner pushes.
 */
#include "oxa/geometry/buffered_property.hpp"

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/geometry/records.hpp"
#include "property_samples.hpp"

namespace oxa::geometry {
namespace {

using P = PropertyType;
using testing_samples::sample;

// Finishes a push and returns its index. Waiting consumes the operation and, if it was pending,
// runs the deferred send. On failure it returns the largest 64-bit value, which equals no index
// expected here, so the caller's comparison fails too instead of stopping on a missing result.
std::uint64_t done(PushOperation op) {
  auto r = std::move(op).wait();
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(~std::uint64_t{0});
}

TEST(BufferedProperty, NewPropertyCountsItsPushes) {
  auto depth = BufferedProperty::new_float64("depth");
  EXPECT_EQ(depth.property_type(), P::Float64);
  EXPECT_EQ(depth.name(), "depth");
  EXPECT_EQ(depth.len(), 0u);
  EXPECT_TRUE(depth.is_unique());
  EXPECT_EQ(depth.push_float64(1.0), 0u);
  // An absent item takes an index and counts toward the length like any other.
  EXPECT_EQ(depth.push_float64(std::nullopt), 1u);
  EXPECT_EQ(depth.push_float64(3.0), 2u);
  EXPECT_EQ(depth.column_as<P::Float64>().get(1), std::nullopt);

  for (std::uint32_t code = 0; code < kPropertyTypeCount; ++code) {
    // The dereference relies on the codes being dense: each one below kPropertyTypeCount must name
    // a type.
    const auto type = *property_type_from_code(code);
    auto p = BufferedProperty::create(type, "p");
    EXPECT_EQ(p.property_type(), type);
    EXPECT_EQ(p.column().property_type(), type);
  }
}

// The copy-on-write cases: who copies, and who finds itself alone.
TEST(BufferedProperty, CopyOnWrite) {
  auto source = BufferedProperty::new_int64("id");
  source.push_int64(1);
  source.push_int64(2);
  // The column's address tells whether a push copied: an unchanged address means it wrote in
  // place.
  const PropertyColumn* original = &source.column();

  {  // a push through a clone copies the column; the source keeps its items
    auto clone = source.clone();
    EXPECT_FALSE(source.is_unique());
    EXPECT_FALSE(clone.is_unique());
    EXPECT_EQ(&clone.column(), original);
    EXPECT_EQ(clone.push_int64(3), 2u);
    EXPECT_TRUE(clone.is_unique());
    EXPECT_NE(&clone.column(), original);
    EXPECT_EQ(source.len(), 2u);
    EXPECT_EQ(clone.len(), 3u);
    EXPECT_EQ(clone.get_value(1), source.get_value(1));
  }

  {  // a clone destroyed before the next push: nothing is copied
    auto clone = source.clone();
  }
  // The source still reports itself as shared, although the clone is gone. The next push finds
  // that it is alone, writes in place and makes is_unique true again.
  EXPECT_FALSE(source.is_unique());
  EXPECT_EQ(source.push_int64(4), 2u);
  EXPECT_TRUE(source.is_unique());
  EXPECT_EQ(&source.column(), original);

  {  // a push through the source copies as well; the clone then is alone
    auto clone = source.clone();
    // The push moves the source to a new column and leaves the original to the clone, which then
    // appends without copying. Both end with four items: 1, 2, 4, 5 in the source and 1, 2, 4, 6
    // in the clone.
    source.push_int64(5);
    EXPECT_NE(&source.column(), original);
    EXPECT_EQ(&clone.column(), original);
    EXPECT_EQ(clone.len(), 3u);
    clone.push_int64(6);
    EXPECT_EQ(&clone.column(), original);
    EXPECT_EQ(clone.len(), 4u);
    EXPECT_EQ(source.len(), 4u);
  }

  // Copy assignment and move keep the same rules.
  auto assigned = BufferedProperty::new_int64("other");
  assigned = source;
  EXPECT_EQ(assigned.name(), "id");
  EXPECT_FALSE(source.is_unique());
  auto moved = std::move(assigned);
  EXPECT_EQ(moved.len(), 4u);
  EXPECT_EQ(assigned.len(), 0u);  // NOLINT(bugprone-use-after-move): reads as empty
  // A moved-from property must stay usable: it starts again at index 0, and its push must not
  // reach the column that source and moved still share.
  EXPECT_EQ(assigned.push_int64(9), 0u);
  EXPECT_EQ(source.len(), 4u);
}

TEST(BufferedProperty, NewOfTypeAndGetValue) {
  auto flags = BufferedProperty::new_vec_bool("flags");
  flags.push_string_or_list(std::vector<bool>{true, false});
  // The empty optional is typed, so the call still says which kind of item is absent.
  flags.push_string_or_list(std::optional<std::vector<bool>>{});
  auto empty = BufferedProperty::new_of_type(flags);
  EXPECT_EQ(empty.property_type(), P::VecBool);
  EXPECT_EQ(empty.name(), "flags");
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(flags.len(), 2u);
  EXPECT_EQ(flags.get_value(0), PropertyValue::of<P::VecBool>(std::vector<bool>{true, false}));

  auto names = BufferedProperty::new_string("names");
  names.push_string_or_list(std::optional<std::string>{});
  names.push_string_or_list(std::string());
  // An absent value keeps its type tag, and it differs from the present but empty string pushed
  // after it.
  const auto absent = names.get_value(0);
  EXPECT_EQ(absent.tag(), P::String);
  EXPECT_TRUE(absent.is_absent());
  EXPECT_EQ(names.get_value(1), PropertyValue::of<P::String>(std::string()));
  EXPECT_THROW((void)names.get_value(2), std::out_of_range);

  // A push of another type breaks the caller's contract.
  EXPECT_THROW(names.push_int64(1), std::logic_error);
  // The refused push must leave nothing behind, not even an absent item.
  EXPECT_EQ(names.len(), 2u);
}

TEST(Property, PushValueChecksTheType) {
  auto depth = BufferedProperty::new_float64("depth");
  EXPECT_EQ(done(Property::push_value(depth, PropertyValue::of<P::Float64>(2.5))), 0u);
  // The types must match exactly; the integer 2 is not converted to a float.
  auto refused = Property::push_value(depth, PropertyValue::of<P::Int64>(2));
  // A mismatch is settled at once, so no send is waiting behind it.
  EXPECT_FALSE(refused.is_pending());
  auto result = std::move(refused).wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Property type mismatch");
  EXPECT_EQ(depth.len(), 1u);

  auto when = BufferedProperty::new_timestamp("when");
  const auto t = Timestamp::from_millis(-500);
  EXPECT_EQ(done(Property::push_value(when, PropertyValue::of<P::Timestamp>(t))), 0u);
  EXPECT_EQ(when.get_value(0), PropertyValue::of<P::Timestamp>(t));
}

// The fixture holds no state; it only carries the kind as a type parameter.
template <class K>
class PropertyKinds : public ::testing::Test {};
TYPED_TEST_SUITE(PropertyKinds, testing_samples::AllKinds);

// Copying item by item through values reproduces every item, absent ones too.
TYPED_TEST(PropertyKinds, CopiesItemByItem) {
  constexpr PropertyType K = TypeParam::value;
  auto source = BufferedProperty::create(K, "source");
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(done(Property::push_value(source, PropertyValue::of<K>(sample<K>(i)))), i);
  }
  auto target = BufferedProperty::new_of_type(source);
  for (std::size_t i = 0; i < source.len(); ++i) {
    EXPECT_EQ(done(Property::push_value(target, source.get_value(i))), i);
  }
  ASSERT_EQ(target.len(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(target.get_value(i), PropertyValue::of<K>(sample<K>(i))) << i;
  }
  // A value of any other type is refused.
  const auto other = static_cast<PropertyType>((static_cast<int>(K) + 1) % kPropertyTypeCount);
  // The next type code, with the last wrapping round to 0, is sure to differ from K. An absent
  // value is enough, because the check goes by the tag and not by the contents.
  EXPECT_FALSE(Property::push_value(target, PropertyValue::absent(other)).wait());
  EXPECT_EQ(target.len(), 20u);
}

// The upload side's buffer, as far as its contract matters here: indices
// from a running count, a pending send once items plus value bytes exceed
// 4095, values kept until that send runs.
class FakeUploadBuffer final : public PropertySink {
 public:
  explicit FakeUploadBuffer(PropertyType type) : type_(type) {}

  PropertyType property_type() const override { return type_; }
  // Items already sent are still counted, as the index is never set back.
  std::uint64_t count() const override { return next_index_; }
  // An absent value adds no value bytes, but it still adds one to the item count that take
  // compares with the limit.
  PushOperation push_int64(std::optional<std::int64_t> v) override { return take<P::Int64>(v, v ? 8 : 0); }
  PushOperation push_float64(std::optional<double> v) override { return take<P::Float64>(v, v ? 8 : 0); }
  PushOperation push_float32(std::optional<float> v) override { return take<P::Float32>(v, v ? 4 : 0); }
  PushOperation push_bool(std::optional<bool> v) override { return take<P::Bool>(v, v ? 1 : 0); }
  PushOperation push_string(std::optional<std::string> v) override {
    // The size is read before the call because the order in which arguments are evaluated is
    // unspecified: the string could already be moved from.
    const std::size_t bytes = v ? v->size() : 0;
    return take<P::String>(std::move(v), bytes);
  }
  PushOperation push_vec_int64(std::optional<std::vector<std::int64_t>> v) override {
    const std::size_t bytes = v ? v->size() * 8 : 0;
    return take<P::VecInt64>(std::move(v), bytes);
  }
  PushOperation push_vec_float64(std::optional<std::vector<double>> v) override {
    const std::size_t bytes = v ? v->size() * 8 : 0;
    return take<P::VecFloat64>(std::move(v), bytes);
  }
  PushOperation push_vec_float32(std::optional<std::vector<float>> v) override {
    const std::size_t bytes = v ? v->size() * 4 : 0;
    return take<P::VecFloat32>(std::move(v), bytes);
  }
  PushOperation push_vec_bool(std::optional<std::vector<bool>> v) override {
    // Counts one byte for each bool, not the packed bits of std::vector<bool>.
    const std::size_t bytes = v ? v->size() : 0;
    return take<P::VecBool>(std::move(v), bytes);
  }
  PushOperation push_timestamp(std::optional<Timestamp> v) override { return take<P::Timestamp>(v, v ? 8 : 0); }

  std::vector<PropertyType> calls;
  std::vector<PropertyValue> buffered;
  // One entry for each send that has run, holding the items in push order.
  std::vector<std::vector<PropertyValue>> sent;

 private:
  // Common path of the typed pushes: records the call, gives out the index, keeps the value, then
  // checks the limit. The index is fixed before any send, so a pending operation returns the right
  // one whenever it runs. The value that crosses the limit is already buffered and goes out with
  // that send.
  template <PropertyType K>
  PushOperation take(std::optional<PropertyValueType<K>> v, std::size_t bytes) {
    calls.push_back(K);
    const std::uint64_t index = next_index_++;
    buffered.push_back(PropertyValue::of<K>(std::move(v)));
    value_bytes_ += bytes;
    if (buffered.size() + value_bytes_ <= 4095) return PushOperation::ready(index);
    // The operation holds a pointer to this buffer, so the buffer must outlive it. Nothing is sent
    // and the counters stay over the limit until it is waited on.
    return PushOperation::pending([this, index]() -> helper::Result<std::uint64_t> {
      sent.push_back(std::move(buffered));
      // A moved-from vector has unspecified contents, so it is cleared before it is used again.
      buffered.clear();
      value_bytes_ = 0;
      return index;
    });
  }

  PropertyType type_;
  std::uint64_t next_index_ = 0;
  std::size_t value_bytes_ = 0;
};

TEST(Property, PushValueIntoTheUploadForm) {
  FakeUploadBuffer buffer(P::Float64);
  // 455 items and 3640 value bytes make 4095: still kept.
  for (std::uint64_t i = 0; i < 455; ++i) {
    auto op = Property::push_value(buffer, PropertyValue::of<P::Float64>(static_cast<double>(i)));
    ASSERT_FALSE(op.is_pending());
    EXPECT_EQ(done(std::move(op)), i);
  }
  // The 456th item brings the sum to 456 + 3648 = 4104, over 4095, so this push is pending.
  auto full = Property::push_value(buffer, PropertyValue::of<P::Float64>(1.0));
  ASSERT_TRUE(full.is_pending());
  EXPECT_TRUE(buffer.sent.empty());
  EXPECT_EQ(done(std::move(full)), 455u);
  ASSERT_EQ(buffer.sent.size(), 1u);
  EXPECT_EQ(buffer.sent[0].size(), 456u);
  // Indices run on across the send: the new batch starts at 456, not at 0.
  EXPECT_EQ(done(Property::push_value(buffer, PropertyValue::of<P::Float64>(std::nullopt))), 456u);

  // A mismatch reaches nothing on the upload side.
  const auto calls = buffer.calls.size();
  auto refused = Property::push_value(buffer, PropertyValue::of<P::Float32>(1.0f)).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Property type mismatch");
  EXPECT_EQ(buffer.calls.size(), calls);
}

// Shows that push_value calls the typed push belonging to the value's kind and no other. Three
// samples must stay under the limit, or buffered would not hold them all.
TYPED_TEST(PropertyKinds, UploadFormTakesTheMatchingPush) {
  constexpr PropertyType K = TypeParam::value;
  FakeUploadBuffer buffer(K);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done(Property::push_value(buffer, PropertyValue::of<K>(sample<K>(i)))), i);
  }
  EXPECT_EQ(buffer.calls, std::vector<PropertyType>(3, K));
  ASSERT_EQ(buffer.buffered.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(buffer.buffered[i], PropertyValue::of<K>(sample<K>(i)));
}

// A shared column is read on several threads while its owner writes into its
// own copy; later the owner finds itself alone once the readers let go, and
// writes in place. Run under ThreadSanitizer as well (-DOXA_SANITIZE=thread).
TEST(BufferedPropertyConcurrency, ReadersOfASharedColumnWhileTheOwnerWrites) {
  constexpr std::size_t kItems = 100'000;
  constexpr int kReaders = 4;
  // Items are computed from their index, so readers need no shared reference data: item 7 is
  // absent and item 8 is 4.0.
  auto expected = [](std::size_t i) -> std::optional<double> {
    if (i % 7 == 0) return std::nullopt;
    return static_cast<double>(i) * 0.5;
  };
  auto owner = BufferedProperty::new_float64("depth");
  ASSERT_TRUE(owner.reserve(kItems));
  for (std::size_t i = 0; i < kItems; ++i) owner.push_float64(expected(i));

  auto read_all = [&](const BufferedProperty& share) {
    const auto& column = share.column_as<P::Float64>();
    if (column.len() != kItems) return false;
    std::size_t i = 0;
    for (const auto item : column.iter()) {
      if (item != expected(i++)) return false;
    }
    return true;
  };

  std::atomic<int> bad_reads{0};
  {
    // The count includes the owner's thread, so the reads and the owner's pushes start together.
    std::latch start(kReaders + 1);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      // The clone is made here on the owner's thread, before any push, so each reader's share
      // holds exactly kItems items.
      readers.emplace_back([&, share = owner.clone()] {
        start.arrive_and_wait();
        for (int pass = 0; pass < 3; ++pass) {
          if (!read_all(share)) bad_reads.fetch_add(1);
        }
      });
    }
    start.arrive_and_wait();
    // While readers hold shares, the first of these pushes must copy the column; otherwise they
    // would see it grow.
    for (std::size_t i = 0; i < kItems; ++i) owner.push_float64(-1.0);
    for (auto& t : readers) t.join();
  }
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(owner.len(), 2 * kItems);
  // The last item from before the copy must have survived it: 99'999 leaves 4 when divided by 7,
  // so it is present as 49999.5.
  EXPECT_EQ(owner.column_as<P::Float64>().get(kItems - 1), expected(kItems - 1));

  // The readers let go of their shares with no other synchronisation; the
  // owner's uniqueness test alone must order their reads before its writes.
  auto second = BufferedProperty::new_float64("second");
  for (std::size_t i = 0; i < kItems; ++i) second.push_float64(expected(i));
  const PropertyColumn* column = &second.column();
  std::atomic<int> released{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, share = second.clone()]() mutable {
      {
        // Moving the share into this block ends its life before released is raised. Left in the
        // capture, it would last beyond the increment, and the owner could still find itself
        // sharing.
        BufferedProperty mine = std::move(share);
        if (!read_all(mine)) bad_reads.fetch_add(1);
      }
      // Relaxed on purpose: the counter says that the shares are gone but orders nothing else.
      released.fetch_add(1, std::memory_order_relaxed);
    });
  }
  while (released.load(std::memory_order_relaxed) < kReaders) std::this_thread::yield();
  second.push_float64(1.0);
  EXPECT_EQ(&second.column(), column);  // alone again: written in place
  // Joined only after the push, since a join would itself order the reads before the write and
  // hide a missing ordering in the uniqueness test.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(second.len(), kItems + 1);
}

// The same holds for the shared lists of the containers.
TEST(SharedVecConcurrency, ReadersOfASharedListWhileTheOwnerWrites) {
  constexpr std::size_t kItems = 50'000;
  SharedVec<Point> owner;
  for (std::size_t i = 0; i < kItems; ++i) owner.push(Point{static_cast<double>(i), 0, 0});
  std::atomic<int> bad_reads{0};
  // Three readers and the owner.
  std::latch start(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // Here a plain copy of the list is the share, again taken on the owner's thread before the
    // pushes below.
    readers.emplace_back([&, share = owner] {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < share.size(); ++i) {
        if (share[i].x != static_cast<double>(i)) bad_reads.fetch_add(1);
      }
      if (share.size() != kItems) bad_reads.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  for (std::size_t i = 0; i < kItems; ++i) owner.push(Point{-1, 0, 0});
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  // The owner's own list holds the old items followed by the new ones, while the readers kept
  // seeing kItems.
  EXPECT_EQ(owner.size(), 2 * kItems);
}

}  // namespace
}  // namespace oxa::geometry
