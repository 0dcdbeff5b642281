/*
 * Wraps a request body so that it can be sent again: frames are kept in a buffer as they are read,
 * and a copy first replays that buffer, then goes on reading the source. The body state has one
 * owner at a time. A handle parks it in the shared state when destroyed, and a copy picks it up on
 * its first poll, so the earlier handle must be gone before the copy is polled.
 */
#include "oxa/api/retry_helper.hpp"

#include <limits>
#include <stdexcept>

#include "oxa/helper/tracing.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa3_api::retry_helper";

// Only the message text is deferred. Fields are built by the caller, which is why calls with
// fields check the level first.
void trace(std::string_view message, std::vector<tracing::Field> fields = {}) {
  tracing::event_with(tracing::Level::Trace, kTarget, [&] { return std::string(message); }, std::move(fields));
}

std::uint64_t data_length(const nh::Frame& frame) {
  if (auto* data = std::get_if<nh::DataFrame>(&frame)) return data->bytes.size();
  return 0;
}

}  // namespace

ReplayBody::ReplayBody(std::optional<BodyState> state, std::shared_ptr<SharedReplayState> shared, bool replay_pending)
    : state_(std::move(state)), shared_(std::move(shared)), replay_pending_(replay_pending) {}

std::expected<std::unique_ptr<ReplayBody>, nh::BodyPtr> ReplayBody::try_new(nh::BodyPtr body, std::uint64_t max_bytes) {
  nh::SizeHint hint = body ? body->size_hint() : nh::SizeHint{0, 0};
  if (body && body->is_end_stream()) hint = {0, 0};
  if (tracing::enabled(tracing::Level::Trace, kTarget))
    tracing::emit(tracing::Level::Trace, kTarget, "",
                  {{"body.size_hint", std::to_string(hint.lower)}, {"max_bytes", std::to_string(max_bytes)}});
  // A body already known to be too large is handed back to the caller unwrapped.
  if (max_bytes < hint.lower) return std::unexpected(std::move(body));
  auto shared = std::make_shared<SharedReplayState>();
  shared->source_was_empty = !body || body->is_end_stream();
  shared->source_size_hint = hint;
  BodyState state;
  state.rest = std::move(body);
  // One extra byte lets zero mean "limit exceeded". With a limit of 10 the count starts at 11, so
  // 10 bytes leave 1 and stay replayable, while 11 leave 0. The maximum value is kept as it is,
  // since adding one would wrap to zero.
  state.max_bytes_remaining =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  return std::unique_ptr<ReplayBody>(new ReplayBody(std::move(state), std::move(shared), false));
}

ReplayBody::~ReplayBody() {
  if (!state_) return;
  // With no other handle left, nobody could replay, and the state is simply destroyed.
  if (shared_.use_count() > 1) {
    tracing::emit(tracing::Level::Debug, kTarget, "Put back the body");
    std::lock_guard lock(shared_->mutex);
    shared_->parked_state = std::move(state_);
  }
}

std::unique_ptr<ReplayBody> ReplayBody::copy() const {
  return std::unique_ptr<ReplayBody>(new ReplayBody(std::nullopt, shared_, true));
}

nh::BodyPoll ReplayBody::poll_frame(const nh::Waker& waker) {
  if (!state_) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->parked_state) throw std::logic_error("missing body state");
    state_ = std::move(shared_->parked_state);
    // Moving from an optional leaves it engaged, so without the reset another copy would take a
    // hollow state instead of hitting the error above.
    shared_->parked_state.reset();
  }
  BodyState& state = *state_;
  if (tracing::enabled(tracing::Level::Trace, kTarget))
    trace("ReplayBody::poll_data", {{"replay", std::to_string(replay_index_)},
                                    {"body.is_completed", state.is_completed ? "true" : "false"},
                                    {"body.max_bytes_remaining", std::to_string(state.max_bytes_remaining)}});
  if (replay_pending_) {
    trace("Replay");
    if (replay_index_ < state.buf.size()) {
      trace("Replaying body");
      return state.buf[replay_index_++];
    }
    // Once the limit is passed the buffer is empty, so a replay fails before its first frame and
    // never delivers part of a body.
    if (state.max_bytes_remaining == 0) {
      trace("Cannot replay buffered body, maximum buffer length reached");
      return nh::Status{nh::StatusCode::ResourceExhausted, "Buffer contains too many items"};
    }
    trace("Fetch other parts");
  }
  replay_pending_ = false;
  // The flag travels with the state, so a copy does not poll a finished source again.
  if (state.is_completed) {
    trace("Complete");
    return nh::BodyEnd{};
  }
  if (!state.rest) {
    trace("State.rest is none");
    return nh::BodyEnd{};
  }
  trace("Polling initial frame");
  nh::BodyPoll poll = state.rest->poll_frame(waker);
  if (std::holds_alternative<nh::BodyEnd>(poll)) {
    trace("Initial frame completed");
    state.is_completed = true;
    return poll;
  }
  auto* frame = std::get_if<nh::Frame>(&poll);
  if (!frame) return poll;  // pending or the source's failure, unchanged
  const std::uint64_t n = data_length(*frame);
  const std::uint64_t r = state.max_bytes_remaining;
  state.max_bytes_remaining = n > r ? 0 : r - n;
  // Frames without data count as zero bytes and are kept while any budget remains. The frame that
  // uses up the budget is still returned to the caller; only the ability to replay is lost.
  if (n < r) {
    state.buf.push_back(*frame);
  } else if (!state.buf.empty()) {
    if (tracing::enabled(tracing::Level::Trace, kTarget))
      trace("Buffered maximum capacity, discarding buffer", {{"buf.size", std::to_string(state.buf.size())}});
    state.buf.clear();
    state.buf.shrink_to_fit();
  }
  return poll;
}

bool ReplayBody::is_end_stream() const {
  if (shared_->source_was_empty) return true;
  // While a replay is pending, buffered frames may still be due even if the source has ended.
  if (!state_ || replay_pending_) return false;
  if (!state_->rest) return false;
  return state_->rest->is_end_stream();
}

nh::SizeHint ReplayBody::size_hint() const {
  if (!state_) return shared_->source_size_hint;
  std::uint64_t b = 0;
  for (std::size_t i = replay_index_; i < state_->buf.size(); ++i) b += data_length(state_->buf[i]);
  if (state_->rest && !state_->rest->is_end_stream()) {
    nh::SizeHint source = state_->rest->size_hint();
    nh::SizeHint out{b + source.lower, std::nullopt};
    if (source.upper) out.upper = b + *source.upper;
    return out;
  }
  return {b, b};
}

bool ReplayBody::can_replay() const {
  if (state_) return state_->max_bytes_remaining != 0;
  std::lock_guard lock(shared_->mutex);
  // If another handle still holds the state, the answer is an optimistic true.
  return !shared_->parked_state || shared_->parked_state->max_bytes_remaining != 0;
}

}  // namespace oxa::api
