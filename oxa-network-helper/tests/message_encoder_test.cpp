#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper {
namespace {

// Messages of the kinds an upload sends: band-limited noise as float32
// (what entropy coding barely shrinks), small integers as int64 (what it
// shrinks well) and tiny ones.
std::string noise_message(std::uint64_t seed, std::size_t values) {
  std::string out(values * 4, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  double y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < values; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double y = 1.6 * y1 - 0.8 * y2 + 200.0 * (double(state >> 11) * 0x1.0p-53 - 0.5);
    y2 = y1;
    y1 = y;
    const float v = float(y);
    std::memcpy(&out[i * 4], &v, 4);
  }
  return out;
}

// Random small integers as int64: few distinct bytes but hardly a repeat,
// so entropy coding is what shrinks them.
std::string counter_message(std::int64_t seed, std::size_t values) {
  std::string out(values * 8, '\0');
  std::uint64_t state = std::uint64_t(seed) * 0x9E3779B97F4A7C15ull + 7;
  for (std::size_t i = 0; i < values; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::int64_t v = std::int64_t(state % 13) - 6;
    std::memcpy(&out[i * 8], &v, 8);
  }
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits framed messages and decodes each zstd frame, which must state its size.
std::vector<std::string> decode_frames(const std::string& framed, std::vector<std::size_t>* sizes = nullptr) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < framed.size();) {
    EXPECT_LE(at + kMessagePrefixBytes, framed.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(framed.data() + at);
    EXPECT_EQ(p[0], 1) << "every message is flagged compressed";
    const std::size_t n = (std::size_t(p[1]) << 24) | (std::size_t(p[2]) << 16) | (std::size_t(p[3]) << 8) | p[4];
    const char* frame = framed.data() + at + kMessagePrefixBytes;
    const unsigned long long size = ZSTD_getFrameContentSize(frame, n);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    std::string plain(std::size_t(size), '\0');
    EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame, n), plain.size());
    out.push_back(std::move(plain));
    if (sizes) sizes->push_back(n);
    at += kMessagePrefixBytes + n;
  }
  return out;
}

TEST(MessageEncoder, ZstdFramesEveryMessageWhateverItsValuesAndOrder) {
  // Noise runs long enough for the encoder to take its fast level, then
  // compressible and tiny messages, in both forms of output.
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(noise_message(i, 820));
  for (int i = 0; i < 20; ++i) messages.push_back(counter_message(i * 1000, 1000));
  messages.push_back("");
  messages.push_back("x");
  for (int i = 0; i < 20; ++i) messages.push_back(i % 2 ? noise_message(100 + i, 300) : counter_message(i, 200));

  MessageEncoder to_string(Compression::Zstd);
  MessageEncoder to_vector(Compression::Zstd);
  std::string framed;
  std::vector<std::uint8_t> framed_vector;
  for (const auto& m : messages) {
    to_string.append(bytes(m), framed);
    to_vector.append(bytes(m), framed_vector);
  }
  EXPECT_EQ(decode_frames(framed), messages);
  EXPECT_EQ(decode_frames(std::string(framed_vector.begin(), framed_vector.end())), messages);
}

TEST(MessageEncoder, CompressibleMessagesAfterNoiseShrinkAlmostAsWithAFreshEncoder) {
  MessageEncoder used(Compression::Zstd);
  std::string scratch;
  for (int i = 0; i < 100; ++i) used.append(bytes(noise_message(i, 1000)), scratch);

  MessageEncoder fresh(Compression::Zstd);
  std::string after_noise, alone;
  for (int i = 0; i < 64; ++i) {
    const std::string m = counter_message(i, 4000);
    used.append(bytes(m), after_noise);
    fresh.append(bytes(m), alone);
  }
  std::vector<std::size_t> used_sizes, fresh_sizes;
  ASSERT_EQ(decode_frames(after_noise, &used_sizes).size(), 64u);
  decode_frames(alone, &fresh_sizes);
  // The fast level holds for one run at most; then the given level is back,
  // and one-shot frames of the same level are the same.
  for (std::size_t i = MessageEncoder::kZstdFastRun; i < 64; ++i) EXPECT_EQ(used_sizes[i], fresh_sizes[i]) << i;
  EXPECT_LT(fresh_sizes.back(), 4000u * 8 / 2);

  // Noise itself still travels compressed, at no more than zstd's own overhead.
  std::vector<std::size_t> sizes;
  std::string noise;
  for (int i = 0; i < 32; ++i) used.append(bytes(noise_message(500 + i, 1000)), noise);
  decode_frames(noise, &sizes);
  for (std::size_t n : sizes) EXPECT_LE(n, ZSTD_compressBound(4000));
}

// The frame header's content size field changes width at 256 and 65,792
// bytes, and a block holds at most 128 KiB: noise of each of those sizes,
// sent in a run that the fast level could not shrink, decodes to itself and
// costs only zstd's headers.
TEST(MessageEncoder, NoiseTheFastLevelCannotShrinkTravelsAsStoredFramesOfEverySize) {
  struct Case {
    std::size_t bytes;
    std::size_t overhead;  // magic, descriptor, content size field, block headers
  };
  const Case cases[] = {
      {0, 4 + 1 + 1 + 3},           {4, 4 + 1 + 1 + 3},           {252, 4 + 1 + 1 + 3},
      {256, 4 + 1 + 2 + 3},         {65788, 4 + 1 + 2 + 3},       {65792, 4 + 1 + 4 + 3},
      {131072, 4 + 1 + 4 + 3},      {131076, 4 + 1 + 4 + 2 * 3},  {3 * 131072 + 400, 4 + 1 + 4 + 4 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    MessageEncoder encoder(Compression::Zstd);
    std::string framed;
    // The given level's probe starts the run; the run's first message tries the fast level.
    encoder.append(bytes(noise_message(1, 4000)), framed);
    encoder.append(bytes(noise_message(2, 4000)), framed);
    const std::size_t before = framed.size();
    const std::string m = noise_message(3 + c.bytes, c.bytes / 4);
    encoder.append(bytes(m), framed);
    EXPECT_EQ(framed.size() - before, kMessagePrefixBytes + m.size() + c.overhead);
    std::vector<std::size_t> sizes;
    const auto decoded = decode_frames(framed, &sizes);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[2], m);
    EXPECT_LE(sizes[2], ZSTD_compressBound(m.size()));
  }
}

// A message encoded behind the room made for its size, or for another
// size, and framed where it lies comes out as the encoder's own stored
// frame, byte for byte, at every width of the content size field and across
// block boundaries, after other frames.
TEST(MessageEncoder, StoredFramesWrittenInPlaceAreTheEncodersOwn) {
  const std::size_t sizes[] = {0, 4, 255, 256, 4096, 65791, 65792, 131072, 131076, 3 * 131072 + 400};
  for (std::size_t size : sizes) {
    MessageEncoder encoder(Compression::Zstd);
    std::string framed;
    encoder.append(bytes(noise_message(1, 4000)), framed);
    encoder.append(bytes(noise_message(2, 4000)), framed);
    ASSERT_TRUE(encoder.storing());
    const std::size_t before = framed.size();
    std::string m = noise_message(3 + size, size / 4 + 1);
    m.resize(size);
    encoder.append(bytes(m), framed);
    for (std::size_t room_for : {std::size_t{0}, std::size_t{4096}, std::size_t{70000}, size}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in the room for " << room_for);
      std::string in_place = "earlier frames";
      const std::size_t start = in_place.size();
      const std::size_t room = stored_frame_room(room_for);
      in_place.append(room, '\x55');
      in_place += m;
      frame_stored_in_place(in_place, start, room);
      EXPECT_EQ(in_place.substr(0, start), "earlier frames");
      EXPECT_EQ(in_place.substr(start), framed.substr(before));
      const auto decoded = decode_frames(in_place.substr(start));
      ASSERT_EQ(decoded.size(), 1u);
      EXPECT_EQ(decoded[0], m);
    }
  }
  EXPECT_EQ(stored_frame_room(4096), kMessagePrefixBytes + 4 + 1 + 2 + 3);
  std::string too_short(stored_frame_room(0) - 1, '\0');
  EXPECT_THROW(frame_stored_in_place(too_short, 0, stored_frame_room(0)), std::logic_error);
}

// storing() tells a caller whether the messages since the latest probe went
// stored; probe_next() makes the next message a probe at the given level.
TEST(MessageEncoder, StoringHoldsFromAFailedProbeUntilOneThatShrinks) {
  struct Step {
    const char* what;
    std::string message;
    bool probe_first;
    bool storing_after;
    bool stored;  // sent as a stored frame
  };
  std::string repeating;
  const std::string block = noise_message(9, 250);
  while (repeating.size() < 8000) repeating += block;
  const Step steps[] = {
      {"a fresh encoder compresses", counter_message(1, 1000), false, false, false},
      {"noise fails the given level", noise_message(1, 1000), false, false, false},
      // zstd itself falls back to a raw block here.
      {"and the fast one: stored from here", noise_message(2, 1000), false, true, true},
      {"inside the run", noise_message(3, 1000), false, true, true},
      {"compressible values inside the run go stored", counter_message(2, 1000), false, true, true},
      {"a probe asked for finds them compressible", counter_message(3, 1000), true, false, false},
      {"noise again", noise_message(4, 1000), false, false, false},
      {"the fast level finds repeats", repeating, false, false, false},
      {"tiny messages decide nothing", "x", true, false, false},
  };
  MessageEncoder encoder(Compression::Zstd);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.probe_first) encoder.probe_next();
    std::string framed;
    encoder.append(bytes(step.message), framed);
    EXPECT_EQ(encoder.storing(), step.storing_after);
    std::vector<std::size_t> sizes;
    ASSERT_EQ(decode_frames(framed, &sizes), std::vector<std::string>{step.message});
    // A stored frame is the message behind zstd's headers, which the compressors never reach.
    if (step.message.size() >= 1024) {
      EXPECT_EQ(sizes[0] == step.message.size() + 4 + 1 + 2 + 3, step.stored);
    }
  }
  // At the fast level already, nothing is ever stored.
  MessageEncoder fast(Compression::Zstd, MessageEncoder::kZstdFastLevel);
  std::string framed;
  for (int i = 0; i < 4; ++i) fast.append(bytes(noise_message(i, 1000)), framed);
  EXPECT_FALSE(fast.storing());
}

TEST(MessageEncoder, AFastLevelThatFindsRepeatsKeepsItsRun) {
  // Noise that repeats itself every 1000 bytes: the given level's entropy
  // coding gains little beside the repeats, but the fast level finds them,
  // so the run stays compressed rather than stored.
  std::string repeating;
  const std::string block = noise_message(9, 250);
  while (repeating.size() < 8000) repeating += block;
  std::string noise_then_repeats;
  MessageEncoder encoder(Compression::Zstd);
  encoder.append(bytes(noise_message(1, 4000)), noise_then_repeats);
  for (int i = 0; i < 4; ++i) encoder.append(bytes(repeating), noise_then_repeats);
  std::vector<std::size_t> sizes;
  const auto decoded = decode_frames(noise_then_repeats, &sizes);
  ASSERT_EQ(decoded.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(decoded[i], repeating);
    EXPECT_LT(sizes[i], repeating.size() / 4) << i;
  }
}

TEST(MessageEncoder, WithoutCompressionMessagesAreFramedAsTheyAre) {
  MessageEncoder encoder(Compression::None);
  std::string framed;
  const std::string m = counter_message(7, 10);
  encoder.append(bytes(m), framed);
  ASSERT_EQ(framed.size(), kMessagePrefixBytes + m.size());
  EXPECT_EQ(framed[0], 0);
  EXPECT_EQ(framed.substr(kMessagePrefixBytes), m);
}

// Which batches of a stream go stored and which probe, from the verdicts
// of encoders that store or shrink what they are given.
class StreamPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string framed;
    storing_.append(bytes(noise_message(1, 1000)), framed);
    storing_.append(bytes(noise_message(2, 1000)), framed);
    ASSERT_TRUE(storing_.storing());
    shrinking_.append(bytes(counter_message(1, 1000)), framed);
    ASSERT_FALSE(shrinking_.storing());
  }

  static char letter(MessageEncoder::StreamPolicy::Form form) {
    using F = MessageEncoder::StreamPolicy::Form;
    return form == F::Compressed ? 'C' : form == F::Probe ? 'P' : 'S';
  }

  MessageEncoder storing_{Compression::Zstd};
  MessageEncoder shrinking_{Compression::Zstd};
};

TEST_F(StreamPolicyTest, StoredRunsDoubleUpToTheirLimitUntilAProbeShrinks) {
  using Policy = MessageEncoder::StreamPolicy;
  static_assert(Policy::kMaxStoredBetweenProbes == 8);
  // Compressed batches (C) and probes (P) get a verdict, stored ones (S) none.
  // Every verdict is "stores" but the sixth, which shrinks.
  const std::string expected = "CSPSSPSSSSPSSSSSSSSPSSSSSSSSPCC";
  Policy policy;
  int verdicts = 0;
  std::string forms;
  for (std::uint64_t seq = 0; seq < expected.size(); ++seq) {
    const auto form = policy.next_batch();
    forms += letter(form);
    if (form == Policy::Form::Stored) continue;
    ++verdicts;
    policy.record(seq, form, verdicts == 6 || verdicts == 7 ? shrinking_ : storing_);
  }
  EXPECT_EQ(forms, expected);
}

TEST_F(StreamPolicyTest, OnlyALaterBatchsVerdictCountsAndEachWorkerProbesAfreshAfterStoring) {
  using Policy = MessageEncoder::StreamPolicy;
  Policy policy;
  Policy::WorkerMark first, second;
  EXPECT_FALSE(policy.probe_first(Policy::Form::Compressed, first));
  policy.record(5, Policy::Form::Compressed, storing_);
  policy.record(3, Policy::Form::Compressed, shrinking_);  // finished late: too old to count
  EXPECT_EQ(policy.next_batch(), Policy::Form::Stored);
  EXPECT_EQ(policy.next_batch(), Policy::Form::Probe);
  EXPECT_TRUE(policy.probe_first(Policy::Form::Probe, first));
  EXPECT_FALSE(policy.probe_first(Policy::Form::Compressed, second));

  policy.record(7, Policy::Form::Probe, shrinking_);  // storing ends
  EXPECT_EQ(policy.next_batch(), Policy::Form::Compressed);
  // Each worker's next batch probes afresh, once.
  EXPECT_TRUE(policy.probe_first(Policy::Form::Compressed, first));
  EXPECT_FALSE(policy.probe_first(Policy::Form::Compressed, first));
  EXPECT_TRUE(policy.probe_first(Policy::Form::Compressed, second));
  EXPECT_FALSE(policy.probe_first(Policy::Form::Compressed, second));
}

// A stored batch's messages are framed where they were encoded, each
// behind the room its predecessor took.
TEST_F(StreamPolicyTest, StoredMessagesAreFramedInPlaceBehindTheRoomOfTheLast) {
  MessageEncoder::StreamPolicy policy;
  EXPECT_EQ(policy.stored_room(), stored_frame_room(4096));
  std::string out;
  std::vector<std::string> messages = {std::string(100, 'a'), std::string(100, 'b'), std::string(70000, 'c'), "d"};
  for (const auto& m : messages) {
    const std::size_t start = out.size();
    const std::size_t room = policy.stored_room();
    out.resize(start + room);
    out += m;
    policy.frame_stored(out, start, room);
    EXPECT_EQ(policy.stored_room(), stored_frame_room(m.size()));
  }
  EXPECT_EQ(decode_frames(out), messages);
}

}  // namespace
}  // namespace oxa::network_helper
