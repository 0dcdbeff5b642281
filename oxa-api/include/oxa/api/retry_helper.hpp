#pragma once
// A request body that can be sent a second time.
//
// The wrapped body hands its frames to the first attempt and keeps them (up to
// a byte limit); a copy made before the first attempt hands the kept frames
// out again and then continues with the rest of the source body. Past the
// limit the kept frames are dropped and a replay fails with
// RESOURCE_EXHAUSTED "Buffer contains too many items".
//
// One copy holds the body's state at a time; releasing it parks the state for
// the next copy, so a copy may only be read once the previous reader has been
// released (the engine releases a call's body before reporting its outcome).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::api {

namespace nh = oxa::network_helper;

// The request layer's replay limit.
inline constexpr std::uint64_t kReplayLimitBytes = 5'000'000;

class ReplayBody final : public nh::Body {
 public:
  // Wraps `body`; refuses (and gives it back) when its size hint announces more than `max_bytes`.
  static std::expected<std::unique_ptr<ReplayBody>, nh::BodyPtr> try_new(nh::BodyPtr body, std::uint64_t max_bytes);

  ~ReplayBody() override;
  ReplayBody(const ReplayBody&) = delete;
  ReplayBody& operator=(const ReplayBody&) = delete;

  // A copy that first replays what earlier copies read.
  std::unique_ptr<ReplayBody> copy() const;

  nh::BodyPoll poll_frame(const nh::Waker& waker) override;
  bool is_end_stream() const override;
  nh::SizeHint size_hint() const override;

  // False once more than the limit has passed, so a replay would fail.
  bool can_replay() const;

 private:
  struct BodyState {
    nh::BodyPtr rest;
    std::vector<nh::Frame> buf;
    std::uint64_t max_bytes_remaining = 0;  // plus one; 0: capped
    bool is_completed = false;
  };
  struct SharedReplayState {
    std::mutex mutex;
    std::optional<BodyState> parked_state;
    bool source_was_empty = false;
    nh::SizeHint source_size_hint;
  };

  ReplayBody(std::optional<BodyState> state, std::shared_ptr<SharedReplayState> shared, bool replay_pending);

  std::optional<BodyState> state_;
  std::shared_ptr<SharedReplayState> shared_;
  std::uint64_t replay_index_ = 0;
  bool replay_pending_ = false;
};

}  // namespace oxa::api
