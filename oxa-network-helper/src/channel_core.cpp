// The channel's core: one I/O thread per channel, the current connection,
// the calls that wait for one, reconnects and deadlines; and the API of
// `Call` and `Channel` over it.
#include <zstd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "call_state.hpp"
#include "connecting.hpp"
#include "connection.hpp"
#include "engine.hpp"
#include "transport.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::network_helper {
namespace detail {

namespace tracing = helper::tracing;

// Callers' threads post work to the channel's io_context, and its one thread owns the connection,
// the parked calls and the connect attempt, so that state needs no lock. A started call first
// takes a place in a bounded queue, then goes to the live connection or is parked until a connect
// attempt ends, which submits or fails the parked calls. Results travel back through the shared
// CallState, where the blocking reads of head, messages and final status wait on its condition
// variable. Cancelling and deadlines also act on the I/O thread, so they see a call either parked
// or on a connection. A process-wide registry lets the exit handler stop the threads of channels
// still open.
constexpr const char* kIoThreadName = "oxa-channel-io";

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 443 give "[::1]:443", "localhost" and 443 give "localhost:443". Pass the host without
// brackets.
std::string authority_of(const std::string& host, std::uint16_t port) {
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
}

// ---------------------------------------------------------------------------
// The channel's core: the I/O thread, the current connection, reconnects.

class ChannelCore;

// Every open channel. A program that leaves through std::exit with a channel
// still open would run its static destructors (asio's error categories,
// OpenSSL's tables) under the channel's I/O thread: the exit handler stops and
// joins every such thread first.
class LiveChannels {
 public:
  static LiveChannels& get() {
    static auto* live = new LiveChannels();  // never destroyed: the exit handler uses it
    return *live;
  }
  void add(ChannelCore* core);
  // stop_all() holds the same mutex while it joins, so a core destroyed during exit waits here
  // until the threads have stopped.
  void remove(ChannelCore* core) {
    std::lock_guard lock(mutex_);
    std::erase(cores_, core);
  }

 private:
  LiveChannels() = default;
  static void stop_all();

  std::once_flag registered_;
  std::mutex mutex_;
  std::vector<ChannelCore*> cores_;
};

// Other threads reach the fields under "I/O thread" only through asio::post; the queue counter has
// its own mutex and the connection count is atomic. connection_closed() changes conn_ directly and
// so must be called on the I/O thread.
class ChannelCore final : public ChannelCoreBase {
 public:
  explicit ChannelCore(ConnectPlan plan)
      : plan_(std::move(plan)), work_(asio::make_work_guard(io_)), poster_(std::make_shared<IoPoster>()) {
    poster_->io = &io_;
    authority_ = authority_of(plan_.host, plan_.port);
    // Started in the body rather than the initializer list, so that the members declared after
    // thread_ exist before a handler can touch them. The work guard keeps run() from returning
    // while the channel is idle.
    thread_ = std::thread([this] { io_.run(); });
    pthread_setname_np(thread_.native_handle(), kIoThreadName);
    LiveChannels::get().add(this);
  }

  // At process exit only: nothing runs on the I/O thread after this.
  void stop_for_exit() {
    // A handler already running finishes, while queued ones stay unrun. The id check covers an
    // exit begun on the I/O thread itself, which cannot join itself.
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // The order matters. Leaving the registry first keeps the exit handler off a core that is being
  // torn down, and the poster, which is shared and points at io_, is cleared before io_ goes away.
  // shutdown() is posted before the work guard is released, so run() still has it to do, and the
  // join returns only after the remaining work has ended.
  ~ChannelCore() override {
    LiveChannels::get().remove(this);
    poster_->clear();
    asio::post(io_, [this] { shutdown(); });
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // never expected: the I/O thread holds no owning reference
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Waits for a live connection, opening one when there is none; the error
  // is the underlying failure.
  std::optional<std::string> ensure_connected() { return request_connection().get(); }

  // The same, giving up at `deadline`; the attempt goes on for later calls.
  std::expected<void, CallFailure> wait_connected(std::optional<Deadline> deadline) {
    // Checked before anything is posted, so an expired deadline does not start a connect attempt.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(CallFailure::status(no_connection_in_time()));
    // The future comes from a promise, so dropping it after a timeout does not block.
    auto result = request_connection();
    if (deadline && result.wait_until(*deadline) == std::future_status::timeout)
      return std::unexpected(CallFailure::status(no_connection_in_time()));
    if (auto error = result.get()) return std::unexpected(CallFailure::transport(std::move(*error)));
    return {};
  }

  // Waits for room when kRequestQueue calls are already waiting in front of the connection.
  void start_call(std::shared_ptr<CallState> c) {
    {
      // The place is taken on the caller's thread, before the post, so the limit also counts calls
      // the I/O thread has not seen yet. Each way out of the queue must give the place back
      // exactly once through leave_queue(). Never call this on the I/O thread: a full queue would
      // block the thread that makes room.
      std::unique_lock lock(queue_mutex_);
      queue_room_.wait(lock, [&] { return queued_ < kRequestQueue; });
      ++queued_;
    }
    asio::post(io_, [this, c = std::move(c)]() mutable {
      if (shut_down_) {
        leave_queue(1);
        c->complete(CallFailure::transport("the channel is shut down"), {}, {});
        return;
      }
      if (c->head.deadline) {
        // Past its deadline already (a resend late in a log-in): nothing is sent.
        if (std::chrono::steady_clock::now() >= *c->head.deadline) {
          leave_queue(1);
          c->complete(std::nullopt, conn_ && conn_->accepts_calls() ? unanswered_in_time() : no_connection_in_time(),
                      {});
          return;
        }
        // Armed before the call is submitted or parked, so one timer covers both the wait for a
        // connection and the wait for the reply.
        arm_deadline(c);
      }
      if (conn_ && conn_->accepts_calls()) {
        leave_queue(1);
        conn_->submit(c);
        return;
      }
      // Parked before connecting: if an attempt is already under way begin_connect() does nothing,
      // and that attempt picks this call up when it ends.
      waiting_.push_back(std::move(c));
      begin_connect();
    });
  }

  void cancel_call(std::shared_ptr<CallState> c) {
    asio::post(io_, [this, c = std::move(c)] {
      Status why{StatusCode::Cancelled, "Cancelled"};
      // A call on a connection is cancelled there, and a parked one is completed here. One that
      // was submitted but has no connection any more needs nothing.
      if (c->conn) {
        c->conn->cancel(*c, why);
        return;
      }
      if (!c->submitted) {
        // std::erase returns how many entries it removed, so a call that has already left waiting_
        // gives back 0 places, not a second one.
        leave_queue(std::erase(waiting_, c));
        c->complete(std::nullopt, why, {});
      }
    });
  }

  void connection_closed(Connection* conn) override {
    // Only the current connection is retired; one that failed in start() never became conn_. With
    // conn_ empty, the next call opens a new connection while streams on the retired one may go
    // on.
    if (conn_.get() == conn) {
      retired_.push_back(conn_);
      conn_.reset();
    }
    // Drop retired connections with no calls left once the stack unwinds.
    asio::post(io_, [this] {
      // A connection with streams left stays in retired_ until a later sweep, which the next
      // connection_closed() posts, or until shutdown().
      std::erase_if(retired_, [](const std::shared_ptr<Connection>& c) {
        if (c->active_streams() > 0) return false;
        c->fail("the connection was retired");
        return true;
      });
    });
  }

  const std::string& authority() const { return authority_; }
  std::uint64_t connections_opened() const { return connections_opened_.load(); }
  const std::shared_ptr<IoPoster>& poster() const { return poster_; }

 private:
  // A connection whose peer has not answered the call (not even with its
  // HTTP/2 settings), and none at all.
  Status unanswered_in_time() const {
    return Status{StatusCode::DeadlineExceeded,
                  fmt::format("{}{} did not answer before the call's deadline", kServerAt, authority_)};
  }
  Status no_connection_in_time() const {
    return Status{StatusCode::DeadlineExceeded,
                  fmt::format("no connection to {}{} before the call's deadline", kServerAt, authority_)};
  }

  // The promise is shared: a waiter that gave up leaves it to the attempt.
  std::future<std::optional<std::string>> request_connection() {
    // The future yields nullopt once a connection accepts calls, otherwise the error text.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      if (shut_down_) {
        done->set_value("the channel is shut down");
        return;
      }
      if (conn_ && conn_->accepts_calls()) {
        done->set_value(std::nullopt);
        return;
      }
      connect_waiters_.push_back([done](std::optional<std::string> error) { done->set_value(std::move(error)); });
      begin_connect();
    });
    return result;
  }

  // On the I/O thread, for a call with a deadline that is still ahead.
  void arm_deadline(const std::shared_ptr<CallState>& c) {
    auto timer = std::make_shared<asio::steady_timer>(io_, *c->head.deadline);
    c->deadline_timer = timer;
    // The call owns the timer and the handler holds the timer, so a strong reference to the call
    // here would form a cycle and keep it alive while the timer is pending.
    timer->async_wait([this, timer, weak = std::weak_ptr<CallState>(c)](std::error_code ec) {
      std::shared_ptr<CallState> call = weak.lock();
      // A cancelled timer reports an error code; the other checks cover a call that is gone or has
      // ended before the handler ran.
      if (ec || !call || call->finished_io) return;
      if (call->conn) {
        // Ended here rather than when the reset has gone out: a peer that
        // reads nothing may hold the reset back for as long as it likes.
        const Status why = unanswered_in_time();
        call->conn->cancel(*call, why);
        call->complete(std::nullopt, why, {});
      } else if (!call->submitted) {
        leave_queue(std::erase(waiting_, call));
        call->complete(std::nullopt, no_connection_in_time(), {});
      }
    });
  }

  void leave_queue(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(queue_mutex_);
    queued_ -= n;
    // Wakes all starters because one batch can free several places: three parked calls handed over
    // at once let three blocked callers in.
    queue_room_.notify_all();
  }

  void begin_connect() {
    // One attempt at a time; later callers share its outcome through waiting_ and
    // connect_waiters_.
    if (connecting_ || shut_down_) return;
    connecting_ = true;
    auto guard = std::make_shared<ConnectGuard>();
    // The coroutine gets only a raw pointer, so the completion handler's copy keeps the guard
    // alive until the attempt ends. guard_ is weak and lets shutdown() reach an attempt only while
    // it exists.
    guard_ = guard;
    // The wait handler holds the timer until it has run (expired or cancelled).
    auto timer = std::make_shared<asio::steady_timer>(io_, plan_.options.connect_timeout);
    timer->async_wait([guard, timer](std::error_code ec) {
      if (ec || guard->finished) return;
      // Set before close(), so the flag is in place when the interrupted operation resumes.
      guard->timed_out = true;
      guard->close();
    });
    asio::co_spawn(io_, connect_transport(plan_, guard.get()),
                   [this, timer, guard](std::exception_ptr e, std::unique_ptr<Transport> transport) {
                     timer->cancel();
                     // Cleared on success and failure alike; otherwise begin_connect() would
                     // refuse every later attempt.
                     connecting_ = false;
                     guard_.reset();
                     if (e) {
                       std::string detail = "connect failed";
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         detail = ex.what();
                       }
                       connect_failed(detail);
                       return;
                     }
                     connected(std::move(transport));
                   });
  }

  void connected(std::unique_ptr<Transport> transport) {
    // Counts each transport that was opened, including one that arrives after shutdown or whose
    // connection then fails to start.
    connections_opened_.fetch_add(1);
    if (shut_down_) {
      transport->close();
      connect_failed("the channel is shut down");
      return;
    }
    auto conn = std::make_shared<Connection>(io_, *this, std::move(transport), plan_);
    if (auto error = conn->start()) {
      conn->fail(*error);
      connect_failed(*error);
      return;
    }
    conn_ = conn;
    // Moved to a local list first, so a waiter that causes new entries cannot disturb the loop;
    // clear() makes the moved-from vector surely empty.
    auto waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& w : waiters) w(std::nullopt);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) {
      // Checked again for each call, since submitting one may close the connection, which resets
      // conn_, or leave it unable to take more.
      if (conn_ && conn_->accepts_calls()) conn_->submit(c);
      else c->complete(CallFailure::transport("the connection closed at once"), {}, {});
    }
  }

  // No retry is scheduled here. The parked calls and waiters fail with the same detail, and the
  // next call or readiness check starts a new attempt.
  void connect_failed(const std::string& detail) {
    tracing::event_with(tracing::Level::Debug, kTarget, [] { return "Connecting failed"; }, {{"error", detail}});
    auto waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& w : waiters) w(detail);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) c->complete(CallFailure::transport(detail), {}, {});
  }

  void shutdown() {
    // Set first, so handlers that run later refuse new calls and connects.
    shut_down_ = true;
    if (auto g = guard_.lock()) {
      // connect_waiters_ is left alone: the aborted attempt still reaches its completion handler,
      // and both outcomes there end in connect_failed(), which answers them.
      g->aborted = true;
      g->close();
    }
    if (conn_) conn_->fail("the channel is shut down");
    for (auto& c : retired_) c->fail("the channel is shut down");
    retired_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) c->complete(CallFailure::transport("the channel is shut down"), {}, {});
  }

  // Declared first and so destroyed last: the work guard, the connections and the timers of parked
  // calls all depend on it.
  asio::io_context io_;
  ConnectPlan plan_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<IoPoster> poster_;
  std::string authority_;
  std::thread thread_;
  // --- I/O thread
  std::shared_ptr<Connection> conn_;
  std::vector<std::shared_ptr<Connection>> retired_;
  // Calls without a connection, in order of arrival; each still holds a place in queued_.
  std::vector<std::shared_ptr<CallState>> waiting_;
  // Calls started but not yet handed to a connection (posted or in waiting_).
  std::mutex queue_mutex_;
  std::condition_variable queue_room_;
  std::size_t queued_ = 0;
  std::vector<std::function<void(std::optional<std::string>)>> connect_waiters_;
  std::weak_ptr<ConnectGuard> guard_;
  bool connecting_ = false;
  bool shut_down_ = false;
  std::atomic<std::uint64_t> connections_opened_{0};
};

void LiveChannels::add(ChannelCore* core) {
  // Exit handlers and static destructors run in reverse order of registration, which is why the
  // statics come first.
  std::call_once(registered_, [] {
    // Function-local statics made after the handler is registered would be
    // destroyed before it runs: make the ones the I/O thread uses now.
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_ssl_category();
    (void)asio::ssl::error::get_stream_category();
    std::atexit(&LiveChannels::stop_all);
  });
  std::lock_guard lock(mutex_);
  cores_.push_back(core);
}

void LiveChannels::stop_all() {
  auto& live = get();
  std::lock_guard lock(live.mutex_);
  // Cores are stopped but not destroyed. An owner may still destroy one later, and its destructor
  // then finds no joinable thread.
  for (ChannelCore* core : live.cores_) core->stop_for_exit();
}

// Blocks until the first connection is up or has failed. On failure the core is destroyed on
// return, which also joins its thread.
std::expected<std::shared_ptr<ChannelCore>, std::string> open_core(ConnectPlan plan) {
  auto core = std::make_shared<ChannelCore>(std::move(plan));
  if (auto error = core->ensure_connected()) return std::unexpected(*error);
  return core;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Call and Channel

Call::Call(std::shared_ptr<detail::ChannelCore> core, std::shared_ptr<detail::CallState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
// The moved-from call has no state left, so its destructor cancels nothing.
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The call held so far is abandoned, so it is cancelled before its state is replaced. The
    // self-assignment check keeps a call from cancelling itself.
    cancel();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}
// Dropping an unfinished call cancels it; for a finished one this does nothing.
Call::~Call() { cancel(); }

std::expected<ResponseHead, CallFailure> Call::head() {
  if (!state_) return std::unexpected(CallFailure::status({StatusCode::Internal, "no call"}));
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->head_ready || state_->done; });
  // A head that arrived wins over a later failure, which then shows up in next_message() or
  // finish().
  if (state_->head_ready) return state_->response_head;
  if (state_->early_failure) return std::unexpected(*state_->early_failure);
  return std::unexpected(CallFailure::status(state_->final_status));
}

// Yields a message, an empty optional after a successful end, or the failure. Messages already
// queued are handed out before the end is reported, even if the call has failed meanwhile.
std::expected<std::optional<std::vector<std::uint8_t>>, Status> Call::next_message() {
  if (!state_) return std::unexpected(Status{StatusCode::Internal, "no call"});
  auto& s = *state_;
  detail::RawMessage raw;
  {
    // The lock covers only taking the message, so decompressing a large one does not hold up the
    // I/O thread.
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return !s.messages.empty() || s.done; });
    if (s.messages.empty()) {
      if (s.early_failure) return std::unexpected(s.early_failure->to_status());
      if (!s.final_status.ok()) return std::unexpected(s.final_status);
      return std::optional<std::vector<std::uint8_t>>();
    }
    raw = std::move(s.messages.front());
    s.messages.pop_front();
  }
  if (!raw.compressed) return std::optional(std::move(raw.bytes));
  const std::string* encoding = s.response_head.headers.find("grpc-encoding");
  if (!encoding || *encoding != "zstd") {
    cancel();
    return std::unexpected(Status{StatusCode::Internal, encoding ? fmt::format("unsupported grpc-encoding {}", *encoding)
                                                                 : std::string("a compressed message without grpc-encoding")});
  }
  // A client without compression accepts none, whatever the server sends.
  if (!s.head.accept_zstd) {
    cancel();
    return std::unexpected(Status{StatusCode::Internal, "a zstd-compressed reply to a call that does not accept zstd"});
  }
  const std::size_t max = s.head.max_reply_message_bytes;
  auto too_long = [&](std::size_t found) {
    cancel();
    return std::unexpected(Status{
        StatusCode::OutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, max)});
  };
  // Made at the first compressed message and reused for the rest of the call; the reset drops what
  // an earlier frame left behind. It is used outside the mutex, so only one thread at a time may
  // read messages of a call.
  if (!s.dctx) s.dctx = ZSTD_createDCtx();
  ZSTD_DCtx_reset(s.dctx, ZSTD_reset_session_only);
  unsigned long long announced = ZSTD_getFrameContentSize(raw.bytes.data(), raw.bytes.size());
  // A size announced in the frame header is checked before any memory is set aside for it. The
  // header may omit it, so the loop below checks the real output too.
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced > max)
    return too_long(std::size_t(announced));
  std::vector<std::uint8_t> out;
  // The spare byte keeps a correctly announced frame from filling the buffer: 100 announced bytes
  // get 101, and the loop ends without growing it.
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR) out.resize(std::size_t(announced) + 1);
  ZSTD_inBuffer in{raw.bytes.data(), raw.bytes.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > max) return too_long(produced);
      // Doubles, by at least 64 KiB, but stops at one byte over the limit, enough to detect an
      // excess. With a limit of 100000 and no announced size, the buffer goes from 0 to 65536 to
      // 100001, and a frame that fills it is refused.
      out.resize(std::min(max + 1, out.size() + std::max<std::size_t>(out.size(), 64 * 1024)));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    std::size_t rc = ZSTD_decompressStream(s.dctx, &ob, &in);
    produced += ob.pos;
    if (ZSTD_isError(rc)) {
      cancel();
      return std::unexpected(Status{StatusCode::Internal, fmt::format("zstd: {}", ZSTD_getErrorName(rc))});
    }
    if (produced > max) return too_long(produced);
    // Zero means the frame is fully decoded and flushed.
    if (rc == 0) break;
    // Input used up with output room to spare means the frame needs bytes that are not there. With
    // a full buffer, zstd may still hold output, so the loop goes round again.
    if (in.pos == in.size && ob.pos < ob.size) {
      cancel();
      return std::unexpected(Status{StatusCode::Internal, "zstd: truncated message"});
    }
  }
  out.resize(produced);
  return std::optional(std::move(out));
}

// Waits for the call to end but does not end it, and discards messages not yet read, so read those
// first.
Status Call::finish() {
  if (!state_) return Status{StatusCode::Internal, "no call"};
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->done; });
  state_->messages.clear();
  if (state_->early_failure) return state_->early_failure->to_status();
  return state_->final_status;
}

// Does not wait; call it after finish() to be sure the call has ended.
Metadata Call::trailers() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->trailers;
}

void Call::cancel() {
  if (!state_ || !core_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Only saves a needless post: the call can still end before the posted handler runs. Nothing
    // waits for the cancel, so finish() may report the call's own status instead of Cancelled.
    if (state_->done) return;
  }
  core_->cancel_call(state_);
}

// Needs a channel that holds a core, and may block while the queue is full. The returned Call
// shares ownership of the core, so it can outlive this Channel object.
Call Channel::start(Request request) const {
  if (!request.body) request.body = empty_body();
  auto state = std::make_shared<detail::CallState>(core_->poster(), std::move(request));
  core_->start_call(state);
  return Call(core_, std::move(state));
}

std::expected<void, CallFailure> Channel::ready(std::optional<Deadline> deadline) const {
  if (!core_) return std::unexpected(CallFailure::transport("no channel"));
  return core_->wait_connected(deadline);
}

const std::string& Channel::authority() const { return core_->authority(); }

std::uint64_t Channel::connections_opened() const { return core_ ? core_->connections_opened() : 0; }

}  // namespace oxa::network_helper
