/*
 * Checks a request body that can be sent again: frames read from a source through one ReplayBody
 * are buffered, and a copy made earlier replays them and then goes on with the rest of the source.
 * The copies share one state, which belongs to the copy being read until that copy is destroyed.
 * The tests therefore make the copy first, read the original, reset it and only then poll the
 * copy. A scripted source and a small reading loop stand in for the network on either side.
 */
#include "oxa/api/retry_helper.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace oxa::api {
namespace {

// A source body that hands out fixed frames, optionally pausing before one.
class ScriptedBody final : public nh::Body {
 public:
  // Like the gRPC client's bodies, it announces no size unless asked to.
  explicit ScriptedBody(std::vector<nh::Frame> frames, bool exact_hint = false)
      : frames_(frames.begin(), frames.end()), exact_hint_(exact_hint) {}
  // Answers at once on each call, so the waker is not needed. Once the frames run out, further
  // polls keep returning the end.
  nh::BodyPoll poll_frame(const nh::Waker&) override {
    if (frames_.empty()) return nh::BodyEnd{};
    nh::BodyPoll out(std::in_place_type<nh::Frame>, std::move(frames_.front()));
    frames_.pop_front();
    return out;
  }
  bool is_end_stream() const override { return frames_.empty(); }
  // Counts the data bytes still queued, so the hint shrinks as frames are taken; trailers add
  // nothing.
  nh::SizeHint size_hint() const override {
    if (!exact_hint_) return {};
    std::uint64_t n = 0;
    for (const auto& f : frames_)
      if (auto* d = std::get_if<nh::DataFrame>(&f)) n += d->bytes.size();
    return {n, n};
  }

 private:
  std::deque<nh::Frame> frames_;
  bool exact_hint_;
};

// The fill byte serves as the frame's label in read_all, which looks at the first byte, so `n`
// must be at least 1.
nh::Frame data(std::size_t n, std::uint8_t fill) { return nh::DataFrame{nh::SharedBytes(std::vector<std::uint8_t>(n, fill))}; }

// Reads a body to its end: the data frames' first bytes and sizes, or the failure.
struct Read {
  std::vector<std::pair<std::uint8_t, std::size_t>> frames;
  std::size_t trailers = 0;
  std::optional<nh::Status> failure;
};

// `limit` caps the number of polls, trailers included, which lets a test stop with part of the
// source unread.
Read read_all(nh::Body& body, std::size_t limit = SIZE_MAX) {
  Read out;
  for (std::size_t i = 0; i < limit; ++i) {
    nh::BodyPoll p = body.poll_frame(nh::Waker());
    if (std::holds_alternative<nh::BodyEnd>(p)) break;
    if (auto* s = std::get_if<nh::Status>(&p)) {
      out.failure = *s;
      break;
    }
    // std::get throws on any other poll result, so a body that is not ready fails the test rather
    // than looping.
    auto& f = std::get<nh::Frame>(p);
    if (auto* d = std::get_if<nh::DataFrame>(&f)) out.frames.emplace_back(d->bytes.span()[0], d->bytes.size());
    else ++out.trailers;
  }
  return out;
}

std::unique_ptr<ReplayBody> wrap(std::vector<nh::Frame> frames, bool exact_hint = false) {
  auto r = ReplayBody::try_new(std::make_unique<ScriptedBody>(std::move(frames), exact_hint), kReplayLimitBytes);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Four frames of 1,000,000 bytes plus the last make 5,000,000, which still replays, or 5,000,001,
// which does not. The source announces no size, so the limit is met while reading and not in
// try_new.
TEST(ReplayBody, ReplaysUpToTheLimitAndRefusesBeyondIt) {
  struct Case {
    std::size_t last_frame;
    bool replayable;
  } cases[] = {{1'000'000, true}, {1'000'001, false}};
  for (const auto& c : cases) {
    std::vector<nh::Frame> frames{data(1'000'000, 1), data(1'000'000, 2), data(1'000'000, 3), data(1'000'000, 4),
                                  data(c.last_frame, 5)};
    auto first = wrap(frames);
    auto second = first->copy();
    Read a = read_all(*first);
    // Passing the limit costs only the replay: the first reader still gets all five frames.
    EXPECT_EQ(a.frames.size(), 5u);
    first.reset();
    EXPECT_EQ(second->can_replay(), c.replayable);
    Read b = read_all(*second);
    if (c.replayable) {
      EXPECT_EQ(b.frames, a.frames);
      EXPECT_FALSE(b.failure);
    } else {
      // The refusal comes before any frame, not after the part that would have fitted.
      EXPECT_TRUE(b.frames.empty());
      EXPECT_EQ(b.failure, (nh::Status{nh::StatusCode::ResourceExhausted, "Buffer contains too many items"}));
    }
  }
}

TEST(ReplayBody, CopyReplaysWhatWasReadThenContinuesWithTheSource) {
  auto first = wrap({data(10, 1), data(20, 2), nh::TrailersFrame{{{"x", "y"}}}, data(30, 3), data(40, 4)}, true);
  auto second = first->copy();
  // Three polls take 10 bytes, 20 bytes and the trailers, leaving the 30 and 40 byte frames in the
  // source.
  Read a = read_all(*first, 3);
  EXPECT_EQ(a.frames.size(), 2u);
  EXPECT_EQ(a.trailers, 1u);
  EXPECT_EQ(second->size_hint().lower, 10u + 20 + 30 + 40);  // without state: the source's hint
  first.reset();
  Read b = read_all(*second);
  EXPECT_EQ(b.frames, (std::vector<std::pair<std::uint8_t, std::size_t>>{{1, 10}, {2, 20}, {3, 30}, {4, 40}}));
  EXPECT_EQ(b.trailers, 1u);  // a trailers frame is kept (and counts no bytes)
}

TEST(ReplayBody, SizeHintOfTheHolderCountsBufferedAndRemainingBytes) {
  auto first = wrap({data(10, 1), data(20, 2), data(30, 3)}, true);
  auto second = first->copy();
  read_all(*first, 2);
  first.reset();
  second->poll_frame(nh::Waker());  // takes the state, replays frame 1
  nh::SizeHint h = second->size_hint();
  // Of the 30 bytes buffered, 10 have just been replayed; the other 20 and the 30 still in the
  // source make 50.
  EXPECT_EQ(h.lower, 20u + 30);
  EXPECT_EQ(h.upper, std::optional<std::uint64_t>(50));
}

TEST(ReplayBody, EmptySourceEndsAtOnceInEveryCopy) {
  auto first = wrap({});
  auto second = first->copy();
  EXPECT_TRUE(first->is_end_stream());
  EXPECT_TRUE(second->is_end_stream());
  EXPECT_TRUE(std::holds_alternative<nh::BodyEnd>(first->poll_frame(nh::Waker())));
  first.reset();
  EXPECT_TRUE(std::holds_alternative<nh::BodyEnd>(second->poll_frame(nh::Waker())));
}

// The announced 11 bytes exceed the limit of 10, so try_new refuses and its error carries the body
// for the caller to use unreplayed.
TEST(ReplayBody, BodyAnnouncingMoreThanTheLimitIsGivenBack) {
  auto r = ReplayBody::try_new(std::make_unique<ScriptedBody>(std::vector<nh::Frame>{data(11, 1)}, true), 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), nullptr);
}

TEST(ReplayBody, ReadingACopyWhileAnotherHoldsTheStateIsAnInternalError) {
  auto first = wrap({data(1, 1)});
  auto second = first->copy();
  read_all(*first, 1);
  // `first` is still alive and keeps the state, even though its single frame has been read.
  EXPECT_THROW(second->poll_frame(nh::Waker()), std::logic_error);
}

}  // namespace
}  // namespace oxa::api
