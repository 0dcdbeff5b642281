/*
 * Pushes property values of several types and checks the batches that come out of the upload
 * channel, first as decoded messages and later as raw bytes. An item costs one byte plus its
 * payload, and a batch leaves with the push that takes the sum past 4095; the flush sends the
 * rest. Values may arrive one by one, as runs or as borrowed text, and the later tests demand the
 * same bytes from each route. Others cover refused types, a closed receiver, and declared
 * properties that have no buffer and so drop their values.
 */
#include "oxa/network/sending_geometry/buffer/property_buffer.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "drain.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace oxa::network::sending_geometry {
namespace {

using geometry::PropertyType;
using testing::drain;
using testing::test_id;

// Pushes one present (or absent) sample value of the buffer's type.
geometry::PushOperation push_sample(PropertyBuffer& b, PropertyType type, bool present, std::size_t i) {
  // The value follows from i, so that bulk pushes can build the same data on their own. Types
  // without a case of their own are pushed as the one-character text "x".
  switch (type) {
    case PropertyType::Int64: return b.push_int64(present ? std::optional<std::int64_t>(std::int64_t(i)) : std::nullopt);
    case PropertyType::Float64: return b.push_float64(present ? std::optional<double>(i * 0.5) : std::nullopt);
    case PropertyType::Float32: return b.push_float32(present ? std::optional<float>(float(i)) : std::nullopt);
    case PropertyType::Bool: return b.push_bool(present ? std::optional<bool>(i % 2 == 0) : std::nullopt);
    case PropertyType::Timestamp:
      // Starts at -5 ms for i = 0, so a time before the epoch is among the samples.
      return b.push_timestamp(present ? std::optional<geometry::Timestamp>(geometry::Timestamp::from_millis(
                                            std::int64_t(i) * 1000 - 5))
                                      : std::nullopt);
    default: return b.push_string(present ? std::optional<std::string>("x") : std::nullopt);
  }
}

struct BatchCase {
  PropertyType type;
  bool present;
  std::size_t due_at;  // the push (1-based) that sends the first batch
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << "type " << static_cast<int>(c.type) << (c.present ? " with values" : " missing") << ", due at " << c.due_at; }


class PropertyBatchLimit : public ::testing::TestWithParam<BatchCase> {};

TEST_P(PropertyBatchLimit, TheBatchGoesOutWithThePushThatPassesTheLimit) {
  const BatchCase& c = GetParam();
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(c.type, tx, test_id(1), 3);
  // Makes due_at - 1 pushes, none of which may send. The push after the drain is number due_at and
  // has the zero-based index due_at - 1.
  for (std::size_t i = 0; i + 1 < c.due_at; ++i) {
    auto index = push_sample(*buffer, c.type, c.present, i).wait();
    ASSERT_TRUE(index);
    ASSERT_EQ(*index, i);
  }
  // Draining here shows that the batch found below was sent by the next push and not by an earlier
  // one.
  EXPECT_TRUE(drain(rx).empty());
  auto index = push_sample(*buffer, c.type, c.present, c.due_at - 1).wait();
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, c.due_at - 1);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  const auto& batch = items[0].property_values();
  EXPECT_EQ(batch.property_index(), 3u);
  EXPECT_EQ(batch.geometry_id(), testing::id_bytes(test_id(1)));
  // The next push starts a new batch, and the flush sends it alone.
  ASSERT_TRUE(push_sample(*buffer, c.type, c.present, c.due_at).wait());
  ASSERT_TRUE(buffer->flush_prop());
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), 1u);
  // Batches that are not carried as typed values, such as texts, skip this check of the count.
  if (rest[0].property_values().has_typed_values()) {
    EXPECT_EQ(rest[0].property_values().typed_values().count(), 1u);
  }
}

// The limits follow from one byte per item plus its payload. Eight-byte values cost 9: 455 * 9 =
// 4095 still fits and the 456th passes. Float32 costs 5 and passes at 820 * 5 = 4100; Bool and the
// text "x" cost 2 and pass at 2048 * 2 = 4096; an absent item costs 1 and passes at 4096.
INSTANTIATE_TEST_SUITE_P(
    Types, PropertyBatchLimit,
    ::testing::Values(BatchCase{PropertyType::Float64, true, 456}, BatchCase{PropertyType::Int64, true, 456},
                      BatchCase{PropertyType::Timestamp, true, 456}, BatchCase{PropertyType::Float32, true, 820},
                      BatchCase{PropertyType::Bool, true, 2048}, BatchCase{PropertyType::Int64, false, 4096},
                      BatchCase{PropertyType::String, false, 4096}, BatchCase{PropertyType::Float32, false, 4096},
                      BatchCase{PropertyType::String, true, 2048}),
    [](const ::testing::TestParamInfo<BatchCase>& case_info) {
      // Test names must be unique and made of letters, digits and underscores. Type and presence
      // together are unique in the list above; adding a second case with the same pair would need
      // a longer name.
      std::string name;
      switch (case_info.param.type) {
        case PropertyType::Float64: name = "Float64"; break;
        case PropertyType::Float32: name = "Float32"; break;
        case PropertyType::Int64: name = "Int64"; break;
        case PropertyType::Bool: name = "Bool"; break;
        case PropertyType::String: name = "String"; break;
        case PropertyType::Timestamp: name = "Timestamp"; break;
        default: name = "Type" + std::to_string(static_cast<int>(case_info.param.type)); break;
      }
      return name + (case_info.param.present ? "_values" : "_missing");
    });

TEST(PropertyBuffer, AThousandFloat64ValuesGoOutAs456And456AndTheRestAtTheFlush) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Float64, tx, test_id(2), 4);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(buffer->push_float64(double(i)).wait());
  ASSERT_TRUE(buffer->flush_prop());
  std::vector<std::uint64_t> counts;
  for (const auto& item : drain(rx)) {
    EXPECT_EQ(item.property_values().property_index(), 4u);
    counts.push_back(item.property_values().typed_values().count());
  }
  // Two batches of 456 leave with pushes 456 and 912, and 1000 - 912 = 88 wait for the flush.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{456, 456, 88}));
}

TEST(PropertyBuffer, AbsentItemsOnlyGiveFullMissingBytesAndNoValues) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Int64, tx, test_id(2), 0);
  // An absent item costs one byte, so push 4096 is the first to pass the limit and no flush is
  // needed.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(buffer->push_int64(std::nullopt).wait());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  const auto& typed = items[0].property_values().typed_values();
  EXPECT_EQ(typed.count(), 4096u);
  EXPECT_EQ(typed.value_count(), 0u);
  // One bit per item: 4096 / 8 = 512 bytes with each bit set.
  EXPECT_EQ(typed.missing(), std::string(512, '\xFF'));
  EXPECT_TRUE(typed.values().empty());
}

TEST(PropertyBuffer, MissingBitsAndValuesOfAMixedBatch) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Float64, tx, test_id(2), 1);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(buffer->push_float64(i == 1 || i == 9 ? std::nullopt : std::optional<double>(i + 0.25)).wait());
  ASSERT_TRUE(buffer->flush_prop());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  const auto& typed = items[0].property_values().typed_values();
  EXPECT_EQ(typed.count(), 10u);
  // Bits count up from the lowest one of each byte. Item 1 is bit 1 of the first byte and item 9
  // is bit 1 of the second, which makes both bytes 0x02.
  EXPECT_EQ(typed.missing(), std::string("\x02\x02", 2));
  EXPECT_EQ(typed.value_count(), 8u);
  EXPECT_EQ(typed.value_type(), proto::ValueType_Float64);
  // Absent items leave no gap in the values: eight present ones of 8 bytes each.
  ASSERT_EQ(typed.values().size(), 64u);
  double first = 0;
  // Copied out because a string's data carries no promise of alignment for a double.
  std::memcpy(&first, typed.values().data(), 8);
  EXPECT_EQ(first, 0.25);
}

TEST(PropertyBuffer, TextsCountTheirBytes) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::String, tx, test_id(2), 0);
  // Each text costs 1 + 2000. Two make 4002 and stay; the third makes 6003 and sends the batch
  // with all three in it.
  ASSERT_TRUE(buffer->push_string(std::string(2000, 'a')).wait());
  ASSERT_TRUE(buffer->push_string(std::string(2000, 'b')).wait());
  EXPECT_TRUE(drain(rx).empty());
  ASSERT_TRUE(buffer->push_string(std::string(2000, 'c')).wait());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].property_values().string_values().values_size(), 3);
  // The buffer is empty again after the batch, so this text passes the limit on its own.
  ASSERT_TRUE(buffer->push_string(std::string(4095, 'd')).wait());  // 1 + 4095 > 4095
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST(PropertyBuffer, FlushOfAbsentItemsAndAfterABatch) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::VecFloat32, tx, test_id(2), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(buffer->push_vec_float32(std::nullopt).wait());
  ASSERT_TRUE(buffer->flush_prop());
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].property_values().vec_float32_values().count(), 3u);
  // Items 0, 1 and 2 are absent, which sets the three lowest bits: 1 + 2 + 4 = 7.
  EXPECT_EQ(items[0].property_values().vec_float32_values().missing(), "\x07");

  auto bools = PropertyBuffer::create(PropertyType::Bool, tx, test_id(2), 0);
  // Push 2048 is exactly the one that sends, so the buffer is left empty. The flush after it must
  // succeed without queuing an empty batch.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(bools->push_bool(true).wait());
  EXPECT_EQ(drain(rx).size(), 1u);
  ASSERT_TRUE(bools->flush_prop());
  EXPECT_TRUE(drain(rx).empty());
}

TEST(PropertyBuffer, TimestampsTravelAsMillisecondsOfKindInt) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Timestamp, tx, test_id(2), 0);
  // A negative time, so that a loss of the sign on the way would show.
  ASSERT_TRUE(buffer->push_timestamp(geometry::Timestamp::from_millis(-1500)).wait());
  ASSERT_TRUE(buffer->flush_prop());
  auto items = drain(rx);
  const auto& typed = items.at(0).property_values().typed_values();
  EXPECT_EQ(typed.value_type(), proto::ValueType_Int64);
  std::int64_t millis = 0;
  std::memcpy(&millis, typed.values().data(), 8);
  EXPECT_EQ(millis, -1500);
}

TEST(PropertyBuffer, AGoneReceiverKeepsTheBatchAndFailsTheFlush) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  rx.close();
  auto buffer = PropertyBuffer::create(PropertyType::Float64, tx, test_id(2), 0);
  // 455 values cost 4095 bytes and send nothing, so the closed receiver shows first with the next
  // push.
  for (int i = 0; i < 455; ++i) ASSERT_TRUE(buffer->push_float64(1.0).wait());
  auto failed = buffer->push_float64(1.0).wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "send failed because receiver is gone");
  // The value whose push failed has been taken in and counted.
  EXPECT_EQ(buffer->count(), 456u);
  // No push comes between, so this fails only because the batch is still there to be sent.
  auto flushed = buffer->flush_prop();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "Failed to send to channel");
}

TEST(UploadProperty, DeclarationsWithoutBufferDropValuesAndTheTypedAndGenericConstructorsAgree) {
  EXPECT_EQ(UploadProperty::new_of_type(PropertyType::Float32, "depth"), UploadProperty::new_float32("depth"));
  UploadProperty p = UploadProperty::new_int64("n");
  // Without a buffer nothing is counted, so each push reports index 0 instead of 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*p.push_int64(5).wait(), 0u);
  EXPECT_TRUE(p.flush());
  // The type is checked even where no buffer exists: a value of the right type is dropped quietly,
  // one of the wrong type is an error.
  auto mismatch = geometry::Property::push_value(p, geometry::PropertyValue::of<PropertyType::Float64>(1.0)).wait();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Property type mismatch");
}

TEST(UploadProperty, OnlyDeclarationsWithAnIdGetBuffersNumberedFromZero) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  std::vector<PropertyDeclaration> decls;
  decls.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_int64("A"), 10});
  // Has no id, so it gets no buffer and uses up no index: C, the third entry, becomes number 1.
  decls.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_int64("B"), std::nullopt});
  decls.push_back({geometry::FeaturePropertyKind::Primitive, UploadProperty::new_string("C"), 11});
  auto entries = initialize_property_buffers(std::move(decls), tx, test_id(9));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].property.property_index(), 0u);
  EXPECT_FALSE(entries[1].property.has_buffer());
  EXPECT_EQ(entries[2].property.property_index(), 1u);
  EXPECT_EQ(entries[2].kind, geometry::FeaturePropertyKind::Primitive);
  for (auto& e : entries) {
    // The push into B succeeds as well, but its value is dropped, which is why two items and not
    // three arrive below.
    auto pushed = e.property.property_type() == PropertyType::Int64 ? e.property.push_int64(1).wait()
                                                                     : e.property.push_string("s").wait();
    ASSERT_TRUE(pushed);
  }
  // Flushes in the order of the entries, so the batch of A is queued before that of C.
  ASSERT_TRUE(flush_properties(entries));
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].property_values().property_index(), 0u);
  EXPECT_EQ(items[1].property_values().property_index(), 1u);
  EXPECT_TRUE(items[1].property_values().has_string_values());
}

}  // namespace
}  // namespace oxa::network::sending_geometry

namespace oxa::network::sending_geometry {
namespace {

// A bulk push sends exactly the batches that item-by-item pushes send.
TEST(PropertyRuns, SendTheSameBatchesAsSinglePushes) {
  // run is the number of items handed over per call; the last call takes what is left.
  struct Case {
    PropertyType type;
    bool with_absent;
    std::size_t run;
  };
  // The run lengths are chosen against the batch sizes. 1000 floats cross the boundary at 820
  // within a call, and 3000 doubles fill six batches of 456 in one call and leave 264. Runs of 777
  // and 7 with absent items start at changing places in a batch.
  const Case cases[] = {
      {PropertyType::Float32, false, 1},    {PropertyType::Float32, false, 1000}, {PropertyType::Float32, true, 777},
      {PropertyType::Float64, false, 3000}, {PropertyType::Float64, true, 7},     {PropertyType::Int64, true, 2500},
      // One value per run, as readers push a value per point, across every batch boundary.
      {PropertyType::Float64, false, 1},    {PropertyType::Int64, false, 1},      {PropertyType::Int64, true, 1},
  };
  // At most seven batches per buffer, for doubles without gaps. Nothing is drained before the end,
  // so a much larger count could fill the channel and leave a push waiting.
  constexpr std::size_t kCount = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << " absent " << c.with_absent << " run " << c.run);
    std::vector<std::uint8_t> absent(kCount);
    // A nonzero flag marks an absent item: with gaps these are 1, 4, 7 and so on.
    for (std::size_t i = 0; i < kCount; ++i) absent[i] = c.with_absent && i % 3 == 1;

    auto [tx1, rx1] = UploadChannel::create(kUploadChannelCapacity);
    auto single = PropertyBuffer::create(c.type, tx1, test_id(1), 0);
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(push_sample(*single, c.type, !absent[i], i).wait());
    ASSERT_TRUE(single->flush_prop());

    auto [tx2, rx2] = UploadChannel::create(kUploadChannelCapacity);
    auto bulk = PropertyBuffer::create(c.type, tx2, test_id(1), 0);
    std::vector<std::int64_t> ints(kCount);
    std::vector<double> doubles(kCount);
    std::vector<float> floats(kCount);
    // These must stay the same values that push_sample makes from i, or the two sides differ for
    // reasons unrelated to runs. Absent positions hold a number too; the flags alone keep it out
    // of the batch.
    for (std::size_t i = 0; i < kCount; ++i) {
      ints[i] = std::int64_t(i);
      doubles[i] = i * 0.5;
      floats[i] = float(i);
    }
    for (std::size_t at = 0; at < kCount; at += c.run) {
      // The last run may be shorter: with 777 per run the fourth starts at 2331 and takes 669.
      const std::size_t n = std::min(c.run, kCount - at);
      const std::span<const std::uint8_t> flags(absent.data() + at, n);
      const geometry::ValueRun run = c.type == PropertyType::Int64     ? geometry::ValueRun(std::span<const std::int64_t>(ints.data() + at, n), flags)
                                     : c.type == PropertyType::Float64 ? geometry::ValueRun(std::span<const double>(doubles.data() + at, n), flags)
                                                                       : geometry::ValueRun(std::span<const float>(floats.data() + at, n), flags);
      auto count = bulk->push_run(run);
      ASSERT_TRUE(count) << count.error().format();
      // push_run returns the running total of the buffer, not the length of this run.
      EXPECT_EQ(*count, at + n);
    }
    ASSERT_TRUE(bulk->flush_prop());

    const auto expected = drain(rx1);
    const auto actual = drain(rx2);
    // Asserted before the loop, which indexes actual by the size of expected.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(actual[i].SerializeAsString(), expected[i].SerializeAsString()) << "batch " << i;
  }
}

TEST(PropertyRuns, ARunOfAnotherTypeIsRefusedWhole) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Float32, tx, test_id(1), 0);
  const std::vector<double> values{1, 2, 3};
  // Without flags a run counts as fully present.
  auto refused = buffer->push_run(geometry::ValueRun(std::span<const double>(values)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Property type mismatch");
  // The type is checked before anything is taken, so no part of the run is counted.
  EXPECT_EQ(buffer->count(), 0u);
}

}  // namespace
}  // namespace oxa::network::sending_geometry

namespace oxa::network::sending_geometry {
namespace {

// Like testing::drain, but keeps the items as queued instead of decoding them, because the tests
// below compare their bytes and look at which kind of item was sent.
std::vector<UploadItem> drain_items(UploadReceiver& rx) {
  std::vector<UploadItem> out;
  for (;;) {
    std::optional<UploadItem> item;
    if (rx.poll(item, nullptr) != UploadChannel::Status::Item) return out;
    out.push_back(std::move(*item));
  }
}

// append_encoded adds to the string it is given, so it starts from an empty one here.
std::string encoded(const UploadItem& item) {
  std::string bytes;
  append_encoded(item, bytes);
  return bytes;
}

// Texts pushed from borrowed characters leave in exactly the bytes that
// string pushes built as messages gave, batch for batch.
TEST(PropertyRuns, TextPushesSendTheSameBytesAsStringMessages) {
  // text gives the item for an index; nullopt stands for an absent one, which is not the same as
  // an empty text.
  struct Case {
    const char* name;
    std::uint32_t property_index;
    std::size_t count;
    std::function<std::optional<std::string>(std::size_t)> text;
  };
  // Empty and absent texts cost one byte each, so 5000 and 4100 of them pass the limit once and
  // leave 904 and 4 for the flush. Lengths from 128 to 197 and the index 300 need two varint
  // bytes. A text of 5000 passes the limit alone, together with the short one before it. The text
  // with a zero byte gives its length of 7, since the literal would otherwise end there.
  const Case cases[] = {
      {"short ASCII", 0, 3000, [](std::size_t i) { return std::optional<std::string>("p" + std::to_string(i)); }},
      {"every third absent", 2, 3000,
       [](std::size_t i) { return i % 3 == 1 ? std::nullopt : std::optional<std::string>("v" + std::to_string(i)); }},
      {"empty texts", 1, 5000, [](std::size_t) { return std::optional<std::string>(""); }},
      {"only absent", 0, 4100, [](std::size_t) { return std::optional<std::string>(); }},
      {"texts past one length byte", 300, 200,
       [](std::size_t i) { return std::optional<std::string>(std::in_place, 128 + i % 70, char('a' + i % 26)); }},
      {"texts larger than a batch", 7, 5,
       [](std::size_t i) { return std::optional<std::string>(std::in_place, i % 2 ? 5000 : 3, 'z'); }},
      {"UTF-8 and zero bytes", 4, 1000,
       [](std::size_t i) { return std::optional<std::string>(std::string("\xC3\xA9t\xC3\xA9\0x", 7) + std::to_string(i)); }},
      {"one item", 1, 1, [](std::size_t) { return std::optional<std::string>("one"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx1, rx1] = UploadChannel::create(kUploadChannelCapacity);
    auto strings = PropertyBuffer::create(PropertyType::String, tx1, test_id(3), c.property_index);
    auto [tx2, rx2] = UploadChannel::create(kUploadChannelCapacity);
    auto texts = PropertyBuffer::create(PropertyType::String, tx2, test_id(3), c.property_index);
    for (std::size_t i = 0; i < c.count; ++i) {
      // The view pushed below borrows from this string, which therefore has to live until that
      // push has been waited for.
      const std::optional<std::string> text = c.text(i);
      auto single = strings->push_string(text).wait();
      ASSERT_TRUE(single);
      EXPECT_EQ(*single, i);
      auto borrowed = texts->push_text(text ? std::optional<std::string_view>(*text) : std::nullopt).wait();
      ASSERT_TRUE(borrowed);
      EXPECT_EQ(*borrowed, i);
      // Batches leave with the same push on both sides.
      if (i % 97 == 0) {
        // Both queues are emptied here in the same step, so the two sides stay comparable for the
        // next count.
        ASSERT_EQ(drain_items(rx1).size(), drain_items(rx2).size()) << "after item " << i;
      }
    }
    ASSERT_TRUE(strings->flush_prop());
    ASSERT_TRUE(texts->flush_prop());
    const auto expected = drain_items(rx1);
    const auto actual = drain_items(rx2);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The message is the reference: both ways of pushing have to encode to exactly what the
      // protobuf encoder writes for it.
      const proto::CreateFeatureItem message = to_message(expected[i]);
      EXPECT_EQ(encoded(actual[i]), encode(message)) << "batch " << i;
      EXPECT_EQ(encoded(expected[i]), encode(message)) << "batch " << i;
      EXPECT_EQ(message.property_values().property_index(), c.property_index);
    }
  }
}

// The one batch `rx` holds, in bytes: `fields` and then the 16 bytes of
// test_id(1), which every such batch ends with.
void expect_one_batch_in_bytes(UploadReceiver& rx, std::string fields) {
  const auto items = drain_items(rx);
  ASSERT_EQ(items.size(), 1u);
  // test_id(1) counts up from 1, so its bytes are 1 to 16. A caller has to create its buffer with
  // that id.
  for (char b = 1; b <= 16; ++b) fields.push_back(b);
  EXPECT_EQ(encoded(items[0]), fields);
}

TEST(PropertyRuns, ATextBatchInBytes) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::String, tx, test_id(1), 1);
  ASSERT_TRUE(buffer->push_text(std::string_view("ab")).wait());
  ASSERT_TRUE(buffer->push_text(std::nullopt).wait());
  // An empty view is a present text of length zero, unlike the nullopt before it: of the three
  // items only the second is marked missing.
  ASSERT_TRUE(buffer->push_text(std::string_view()).wait());
  ASSERT_TRUE(buffer->flush_prop());
  // The literal is split before "ab" because a and b are hex digits and would be read into the
  // escape in front of them. The length of 19 is given because of the zero byte inside.
  expect_one_batch_in_bytes(rx, std::string("\x22\x21\x08\x01\x2A\x0B\x12\x02"
                                            "ab\x12\x00\x18\x03\x22\x01\x02\x32\x10",
                                            19));
}

// Numeric batches are written without message objects; their bytes must be
// the message's, field for field, whatever is set or left out.
TEST(PropertyRuns, ValueBatchesLeaveInTheBytesOfTheirMessage) {
  // present decides for each index whether push_sample pushes a value or an absent item.
  struct Case {
    const char* name;
    PropertyType type;
    std::uint32_t property_index;
    std::size_t count;
    std::function<bool(std::size_t)> present;
  };
  // 2000 floats leave as 820, 820 and 360; 5000 absent items as 4096 and 904, with no values at
  // all. The case with one item has nothing but a flush batch.
  const Case cases[] = {
      {"float32, several batches", PropertyType::Float32, 0, 2000, [](std::size_t) { return true; }},
      {"float64 with gaps", PropertyType::Float64, 5, 1200, [](std::size_t i) { return i % 7 != 3; }},
      {"int64, only absent", PropertyType::Int64, 1, 5000, [](std::size_t) { return false; }},
      {"int64, a property index past one varint byte", PropertyType::Int64, 300, 10, [](std::size_t) { return true; }},
      {"float32, one item", PropertyType::Float32, 2, 1, [](std::size_t) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
    auto buffer = PropertyBuffer::create(c.type, tx, test_id(4), c.property_index);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_TRUE(push_sample(*buffer, c.type, c.present(i), i).wait());
    ASSERT_TRUE(buffer->flush_prop());
    const auto items = drain_items(rx);
    ASSERT_FALSE(items.empty());
    std::uint64_t items_seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Makes sure that the item is of the kind written without a message; for any other kind the
      // comparison of bytes would not test that writer.
      ASSERT_TRUE(std::holds_alternative<ValueBatch>(items[i])) << "batch " << i;
      const proto::CreateFeatureItem message = to_message(items[i]);
      // Compared as a whole: a difference would print some thousand bytes.
      EXPECT_TRUE(encoded(items[i]) == encode(message)) << "batch " << i;
      EXPECT_EQ(message.property_values().property_index(), c.property_index);
      // count includes absent items, so the sum over the batches has to reach the number of pushes
      // even where few values were sent.
      items_seen += message.property_values().typed_values().count();
    }
    EXPECT_EQ(items_seen, c.count);
  }
}

TEST(PropertyRuns, AValueBatchInBytes) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto buffer = PropertyBuffer::create(PropertyType::Float32, tx, test_id(1), 1);
  // The absent item after it raises count to 2 but not value_count. 1.0f is 0x3F800000, which
  // stands in the batch with its lowest byte first: 00 00 80 3F.
  ASSERT_TRUE(buffer->push_float32(1.0f).wait());
  ASSERT_TRUE(buffer->push_float32(std::nullopt).wait());
  ASSERT_TRUE(buffer->flush_prop());
  // property_values { property_index 1, geometry_id, typed_values { count 2,
  // missing 0x02, value_count 1, values 1.0f, value_type Float32 } }
  expect_one_batch_in_bytes(
      rx, std::string("\x22\x25\x08\x01\x62\x0F\x08\x02\x12\x01\x02\x18\x01\x22\x04\x00\x00\x80\x3F\x28\x01"
                      "\x32\x10",
                      23));
}

TEST(PropertyRuns, TextsIntoAnotherTypeAreRefusedAndWithoutBufferDropped) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  auto numbers = PropertyBuffer::create(PropertyType::Float64, tx, test_id(1), 0);
  // Text is not parsed into a number, even where it reads as one.
  auto refused = numbers->push_text(std::string_view("1.5")).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Property type mismatch");
  // A refused push leaves the count alone, unlike a push whose send fails.
  EXPECT_EQ(numbers->count(), 0u);
  auto texts = PropertyBuffer::create(PropertyType::String, tx, test_id(1), 0);
  auto wrong = texts->push_float64(1.5).wait();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Property type mismatch");
  EXPECT_EQ(texts->count(), 0u);

  // A declaration without a buffer: the text has the right type, so the push succeeds with index
  // 0, and the count shows that nothing was kept.
  UploadProperty declared = UploadProperty::new_string("name");
  EXPECT_EQ(*declared.push_text(std::string_view("x")).wait(), 0u);
  EXPECT_EQ(declared.count(), 0u);
}

}  // namespace
}  // namespace oxa::network::sending_geometry
