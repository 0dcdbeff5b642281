/*
 * Gives the tests a live TLS server to log in to, a way to read back what it stored, and a request
 * stream they can feed by hand. SetUp makes the certificates and then the server; the connection
 * helpers read the running server's port, so they work only after it. QueueStream joins two ends
 * through one shared state under a mutex: the test pushes, closes or cancels while the call polls.
 * A full queue blocks the producer on a condition variable, while an empty one leaves a waker
 * behind for the next change to call.
 */
#pragma once
// A test server over TLS with a CA made for the test, and connections to it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"

namespace oxa::api::test {

inline const std::string kUser = "ann";
// Holds a letter outside ASCII and a colon, so the handling of credentials on the way to the
// server meets both.
inline const std::string kPassword = "pässword:1";

// The stored geometries of one feature as the request stream they came
// from: each geometry's header followed by its kept items.
inline std::vector<network::proto::CreateFeatureItem> stored_items(const test_server::StoredFeature& feature) {
  std::vector<network::proto::CreateFeatureItem> items;
  for (const auto& g : feature.geometries) {
    network::proto::CreateFeatureItem header;
    *header.mutable_header() = g.header;
    // The header is a fresh local and can be moved; the kept items are copied, since the stored
    // feature is const.
    items.push_back(std::move(header));
    items.insert(items.end(), g.items.begin(), g.items.end());
  }
  return items;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = oxa::testing::make_test_pki(dir_.path());
    test_server::ServerOptions options;
    options.cert_chain = pki_.server_cert;
    options.private_key = pki_.server_key;
    options.user = kUser;
    options.password = kPassword;
    server_.emplace(options);
  }

  ConnectionSettings settings() const {
    ConnectionSettings s;
    s.proxy = nh::Direct{};
    s.host = "localhost";
    // Read from the running server, so this needs SetUp to have completed.
    s.port = server_->port();
    s.cert_path = pki_.ca_pem.string();
    s.user = kUser;
    s.password = kPassword;
    s.options.connect_timeout = std::chrono::seconds(5);
    return s;
  }

  nh::Channel channel() const {
    auto s = settings();
    auto c = nh::connect_channel(s.proxy, s.host, s.cert_path, s.port, s.options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().format());
    // EXPECT records the failure but does not return, so a default channel stands in for the
    // missing one.
    return c ? *c : nh::Channel();
  }

  ApiClients log_in() {
    auto clients = connect(settings());
    EXPECT_TRUE(clients.has_value()) << (clients ? "" : clients.error().format());
    // ASSERT cannot be used in a function that returns a value; the exception ends the test
    // instead, and gtest reports it as a failure.
    if (!clients) throw std::runtime_error("log-in failed");
    // Drops the calls made by logging in, so a test that counts calls sees only its own.
    server_->clear_calls();
    return std::move(*clients);
  }

  std::vector<std::string> authorizations(const std::string& path) const {
    std::vector<std::string> out;
    // A call without the header still gets an entry, so the result has one element per call, in
    // the order the server lists them.
    for (const auto& c : server_->calls_to(path)) out.push_back(c.header("authorization").value_or("<none>"));
    return out;
  }

  // Members are destroyed in reverse order: the server goes first and the directory with its
  // certificate files last.
  oxa::testing::TempDir dir_;
  oxa::testing::TestPki pki_;
  std::optional<test_server::TestServer> server_;
};

// A request stream fed from another thread through a bounded queue; the
// producer waits while it is full, the call waits (pending) while it is empty.
template <class M>
class QueueStream {
 public:
  // Owned jointly by the queue and its streams, so either end may be destroyed first.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<M> items;
    std::size_t capacity = 8;
    bool closed = false;
    bool cancelled = false;
    bool receiver_gone = false;
    nh::Waker waker;
  };

  class Stream final : public RequestStream<M> {
   public:
    explicit Stream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Wakes a producer that waits on a full queue; its push then returns false instead of blocking
    // for good.
    ~Stream() override {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      shared_->cv.notify_all();
    }
    StreamPoll poll_next(M& out, const nh::Waker& waker) override {
      std::lock_guard lock(shared_->mutex);
      // Cancelling takes precedence over queued items, which are then not delivered.
      if (shared_->cancelled) return StreamPoll::Failed;
      if (!shared_->items.empty()) {
        out = std::move(shared_->items.front());
        shared_->items.pop_front();
        shared_->cv.notify_all();
        return StreamPoll::Item;
      }
      // Checked after the items, so a closed queue is drained before it ends.
      if (shared_->closed) return StreamPoll::End;
      // Stored under the same lock as the empty check: an item pushed afterwards finds this waker,
      // so no wake-up is lost.
      shared_->waker = waker;
      return StreamPoll::Pending;
    }
    nh::Status failure() const override { return {nh::StatusCode::Cancelled, "Upload cancelled"}; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  QueueStream() : shared_(std::make_shared<Shared>()) {}
  // Take one stream per queue: a second one would share the items, and the end of either makes
  // push fail.
  std::unique_ptr<RequestStream<M>> stream() { return std::make_unique<Stream>(shared_); }

  // False once the call has dropped the stream.
  bool push(M item) {
    return change([&] {
      // The mutex is already locked by change. Adopting it lets the wait give it up while blocked;
      // release then hands it back still locked, because change does the unlocking.
      std::unique_lock lock(shared_->mutex, std::adopt_lock);
      shared_->cv.wait(lock, [&] { return shared_->items.size() < shared_->capacity || shared_->receiver_gone; });
      lock.release();
      if (shared_->receiver_gone) return false;
      shared_->items.push_back(std::move(item));
      return true;
    });
  }
  // Does not wait for room and adds no item: what is queued is still delivered before the end.
  void close() {
    change([&] {
      shared_->closed = true;
      return true;
    });
  }
  void cancel() {
    change([&] {
      shared_->cancelled = true;
      return true;
    });
  }

 private:
  template <class F>
  bool change(F&& f) {
    nh::Waker waker;
    bool result;
    {
      shared_->mutex.lock();
      result = f();
      waker = shared_->waker;
      shared_->mutex.unlock();
    }
    // Called after the unlock, because a waker that polled at once on this thread would block on
    // the mutex.
    waker.wake();
    return result;
  }
  std::shared_ptr<Shared> shared_;
};

}  // namespace oxa::api::test
