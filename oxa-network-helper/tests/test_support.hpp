/*
 * Lets a test feed a request body while its call runs, and run a call to its end against a local
 * peer. QueueSender and QueueBody share one mutex-guarded state: push waits there for room, and a
 * poll that finds nothing leaves its waker there for the next push or close to fire. PeerFixture
 * makes the PKI and then the peer in SetUp, so target and connect work only after it. run_call
 * turns a call into an Outcome that tests can compare.
 */
#pragma once
// Shared pieces of the engine's tests: a queue-fed request body with
// back-pressure, and a fixture with a CA and the scriptable peer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oxa/network_helper/channel.hpp"
#include "oxa/network_helper/grpc.hpp"
#include "oxa/testing/h2peer.hpp"

namespace oxa::network_helper::test {

// A body fed from another thread through a bounded queue: the producer waits
// while the queue is full, the engine waits (pending) while it is empty.
class QueueBody final : public Body {
 public:
  // Owned jointly by the sender and the body, so either may be destroyed first. The mutex guards
  // the other fields.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<SharedBytes> items;
    // With four items queued, a fifth push waits until a poll takes one.
    std::size_t capacity = 4;
    bool closed = false;
    bool receiver_gone = false;
    Waker waker;
  };

  explicit QueueBody(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Releases a producer blocked in push, which then returns false instead of waiting for room that
  // would never come.
  ~QueueBody() override {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->cv.notify_all();
  }
  BodyPoll poll_frame(const Waker& waker) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->items.empty()) {
      SharedBytes bytes = std::move(shared_->items.front());
      shared_->items.pop_front();
      shared_->cv.notify_all();
      return BodyPoll(std::in_place_type<Frame>, DataFrame{std::move(bytes)});
    }
    // Tested only once the queue is empty, so items pushed before close are still delivered.
    if (shared_->closed) return BodyEnd{};
    // Stored under the same lock that found the queue empty; otherwise a push in between would
    // wake an outdated waker and the body would stall.
    shared_->waker = waker;
    return BodyPending{};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class QueueSender {
 public:
  QueueSender() : shared_(std::make_shared<QueueBody::Shared>()) {}
  BodyPtr body() { return std::make_unique<QueueBody>(shared_); }
  // False once the body is gone (the call ended).
  bool push(SharedBytes bytes) {
    Waker waker;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return shared_->items.size() < shared_->capacity || shared_->receiver_gone; });
      // Comes before the push, so a departed receiver wins even when there is room.
      if (shared_->receiver_gone) return false;
      shared_->items.push_back(std::move(bytes));
      waker = shared_->waker;
    }
    // Called after the lock is released, so a poll started by the wake can take the mutex.
    waker.wake();
    return true;
  }
  // Adds no item and so never waits for room; the wake lets a pending poll see the end.
  void close() {
    Waker waker;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      waker = shared_->waker;
    }
    waker.wake();
  }

 private:
  std::shared_ptr<QueueBody::Shared> shared_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Binary mode keeps the bytes unchanged; a file that can't be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a finished call gave back.
struct Outcome {
  std::optional<ResponseHead> head;
  std::optional<CallFailure> failure;
  std::vector<std::string> messages;
  Status status;
};

// A failed head fills failure and status and leaves head empty. A later error sets only status,
// and the messages read before it are kept.
inline Outcome run_call(Call call) {
  Outcome out;
  auto head = call.head();
  if (!head) {
    out.failure = head.error();
    out.status = head.error().to_status();
    return out;
  }
  out.head = *head;
  for (;;) {
    auto m = call.next_message();
    if (!m) {
      out.status = m.error();
      break;
    }
    // The stream ended without an error, so status keeps its default value.
    if (!*m) break;
    out.messages.push_back(text_of(**m));
  }
  return out;
}

// A CA, the peer and a channel to it.
class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = oxa::testing::make_test_pki(dir_.path());
    peer_.emplace(pki_, dir_.path() / "peer.log", "h2", peer_max_frame_size_, peer_after_handshake_);
  }

  ConnectTarget target(ChannelOptions options = {}) const {
    ConnectTarget t;
    t.host = "localhost";
    t.port = peer_->port();
    t.ca_pem = read_file(pki_.ca_pem);
    t.options = options;
    return t;
  }

  // A failure is recorded but does not stop the test; the caller then gets a default-constructed
  // Channel.
  Channel connect(ChannelOptions options = {}) {
    auto channel = open_channel(target(options));
    EXPECT_TRUE(channel.has_value()) << (channel ? "" : channel.error().format());
    return channel ? *channel : Channel();
  }

  // A request with the peer's behaviour headers and framed messages.
  static Request request(std::string path, Metadata headers, const std::vector<std::string>& messages,
                         Compression compression = Compression::None) {
    // One encoder frames all the messages back to back, and the head below must name the same
    // compression.
    MessageEncoder encoder(compression);
    std::vector<std::uint8_t> framed;
    for (const auto& m : messages) encoder.append(bytes_of(m), framed);
    Request r;
    r.head.path = std::move(path);
    r.head.headers = std::move(headers);
    r.head.compression = compression;
    r.head.accept_zstd = true;
    r.body = bytes_body(SharedBytes(std::move(framed)));
    return r;
  }

  std::vector<nlohmann::json> requests_at(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : oxa::testing::read_log(peer_->log_file()))
      if (r["event"] == "request" && r["path"] == path) out.push_back(r);
    return out;
  }

  // Declared first and so destroyed last: the peer, whose log lies in this directory, goes before
  // it.
  oxa::testing::TempDir dir_;
  oxa::testing::TestPki pki_;
  std::optional<oxa::testing::H2Peer> peer_;
  std::uint32_t peer_max_frame_size_ = 16384;  // what the peer announces; set before SetUp
  oxa::testing::AfterHandshake peer_after_handshake_ = oxa::testing::AfterHandshake::Answer;  // likewise
};

}  // namespace oxa::network_helper::test
