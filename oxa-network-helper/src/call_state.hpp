#pragma once
// One call as the engine holds it: the part that the I/O thread drives, the
// part that the caller waits on, and the posting of its wake-ups to the I/O
// thread.
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper::detail {

// Posting from any thread into a channel's I/O thread, safe after shutdown.
struct IoPoster {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::forward<F>(f));
  }
  void clear() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

class Connection;

// One call. The I/O part is touched on the I/O thread only; the caller's part
// is under `mutex`.

struct RawMessage {
  bool compressed = false;
  std::vector<std::uint8_t> bytes;
};

struct CallState final : WakeTarget, std::enable_shared_from_this<CallState> {
  CallState(std::shared_ptr<IoPoster> p, Request r) : poster(std::move(p)), head(std::move(r.head)), body(std::move(r.body)) {}
  ~CallState() override {
    if (dctx) ZSTD_freeDCtx(dctx);
  }

  void wake() override;  // in connection.cpp, beside the resume it posts

  std::shared_ptr<IoPoster> poster;
  RequestHead head;

  // --- I/O thread
  BodyPtr body;
  Connection* conn = nullptr;
  std::int32_t stream_id = -1;
  bool submitted = false;
  bool deferred = false;
  bool body_done = false;
  bool remote_ended = false;
  bool finished_io = false;
  // Since when the request has had data to send and no room in the peer's window.
  std::optional<std::chrono::steady_clock::time_point> blocked_since;
  // Frames polled from the body and not yet sent; DATA frames are written
  // from them straight into the connection's output.
  std::deque<DataFrame> queued;
  std::size_t queued_bytes = 0;
  std::size_t front_offset = 0;
  std::optional<Status> local_status;  // cancel, body failure, message too long
  bool in_trailers = false;
  bool head_seen = false;
  int http_status = 0;
  Metadata head_headers;
  Metadata trailer_headers;
  bool trailers_seen = false;
  std::array<std::uint8_t, kMessagePrefixBytes> prefix{};
  std::size_t prefix_have = 0;
  std::size_t need = 0;
  RawMessage reading;
  std::atomic<bool> wake_posted{false};
  // Ends the call at the head's deadline; cancelled when the call ends first.
  std::shared_ptr<asio::steady_timer> deadline_timer;

  // --- caller's side
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool head_ready = false;
  ResponseHead response_head;
  std::deque<RawMessage> messages;
  bool done = false;
  std::optional<CallFailure> early_failure;  // failed before the head
  Status final_status;
  Metadata trailers;
  ZSTD_DCtx* dctx = nullptr;  // the reader's

  void publish_head(bool end_of_stream) {
    std::lock_guard lock(mutex);
    head_ready = true;
    response_head = ResponseHead{http_status, head_headers, end_of_stream};
    cv.notify_all();
  }

  // Ends the call: releases the body first, so a resend may read a copy of it.
  void complete(std::optional<CallFailure> failure, Status status, Metadata trailer_map) {
    body.reset();
    queued.clear();
    queued_bytes = 0;
    front_offset = 0;
    finished_io = true;
    conn = nullptr;
    // A pending timer would keep the I/O thread from ending until it expired.
    if (deadline_timer) {
      deadline_timer->cancel();
      deadline_timer.reset();
    }
    std::lock_guard lock(mutex);
    if (done) return;
    if (failure && !head_ready) early_failure = std::move(failure);
    else if (failure) status = failure->to_status();
    final_status = std::move(status);
    trailers = std::move(trailer_map);
    done = true;
    cv.notify_all();
  }

  // Splits received DATA into messages; false when a message is too long.
  bool receive(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (prefix_have < kMessagePrefixBytes) {
        std::size_t n = std::min(len, kMessagePrefixBytes - prefix_have);
        std::copy_n(data, n, prefix.begin() + std::ptrdiff_t(prefix_have));
        prefix_have += n;
        data += n;
        len -= n;
        if (prefix_have < kMessagePrefixBytes) break;
        need = (std::size_t(prefix[1]) << 24) | (std::size_t(prefix[2]) << 16) | (std::size_t(prefix[3]) << 8) |
               std::size_t(prefix[4]);
        reading.compressed = prefix[0] & 1;
        const std::size_t max = head.max_reply_message_bytes;
        // A compressed payload may exceed the decoded limit a little.
        const std::size_t raw_max = reading.compressed ? max + max / 64 + 1024 : max;
        if (need > raw_max) {
          local_status = Status{StatusCode::OutOfRange,
                                fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                            need, max)};
          return false;
        }
        reading.bytes.clear();
        reading.bytes.reserve(need);
      }
      std::size_t n = std::min(len, need);
      reading.bytes.insert(reading.bytes.end(), data, data + n);
      data += n;
      len -= n;
      need -= n;
      if (need == 0) {
        prefix_have = 0;
        std::lock_guard lock(mutex);
        messages.push_back(std::move(reading));
        reading = RawMessage{};
        cv.notify_all();
      }
    }
    return true;
  }
};

}  // namespace oxa::network_helper::detail
