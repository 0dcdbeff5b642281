// The connection's HTTP/2 session: requests submitted and their bodies sent
// without a copy, replies split into messages, the batched writes, the idle
// timer, and the end of each call as its stream closes.
#include <algorithm>
#include <array>
#include <charconv>

#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::network_helper::detail {

namespace tracing = helper::tracing;

// Creates no session yet: start() does, and has to succeed before a call is submitted. The buffer
// sized here takes up to 262144 bytes per read and must not be resized while a read is pending.
Connection::Connection(asio::io_context& io, ChannelCoreBase& core, std::unique_ptr<Transport> transport,
                       const ConnectPlan& plan)
    : core_(core), transport_(std::move(transport)), plan_(plan), idle_timer_(io),
      authority_(authority_of(plan.host, plan.port)) {
  in_.resize(256 * 1024);
}

// With `deleting_` set, on_stream_close returns at once, so tearing down the session cannot reach
// calls or members that are going away.
Connection::~Connection() {
  if (session_) {
    deleting_ = true;
    nghttp2_session_del(session_);
  }
}

// Returns the failure's text, or nullopt once reading, writing and the timer run. It is separate
// from the constructor because read() takes shared_from_this(), which needs an owning shared_ptr.
// On failure none of the three has been started.
std::optional<std::string> Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Connection::send_data);
  nghttp2_session_callbacks_set_error_callback2(cbs, &Connection::on_error);
  // `this` becomes the user pointer that the static callbacks cast back. The session keeps its own
  // copy of the callback table, so the table is freed whether or not this succeeds.
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fmt::format("HTTP/2 session: {}", nghttp2_strerror(rv));
  std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, plan_.options.stream_receive_window},
  }};
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The initial window in SETTINGS applies to streams only; the window of the whole connection,
  // stream 0, has to be raised by itself.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               std::int32_t(plan_.options.connection_receive_window));
  if (rv != 0) return fmt::format("HTTP/2 settings: {}", nghttp2_strerror(rv));
  last_receive_ = std::chrono::steady_clock::now();
  read();
  // Sends the client preface and the SETTINGS queued above.
  flush();
  arm_idle_timer();
  return std::nullopt;
}

// Registers the call and starts its request. The outcome arrives through the call's complete(),
// which runs before this returns if no stream could be opened.
void Connection::submit(const std::shared_ptr<CallState>& c) {
  std::vector<nghttp2_nv> nva;
  // Holds pointers, not copies, so the names and values have to stay alive until
  // nghttp2_submit_request, which copies them.
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  // HTTP/2 requires the fields that begin with a colon to come before the others.
  add(":method", "POST");
  add(":scheme", plan_.server_tls ? "https" : "http");
  add(":path", c->head.path);
  add(":authority", authority_);
  add("te", "trailers");
  add("content-type", "application/grpc");
  if (c->head.compression == Compression::Zstd) add("grpc-encoding", "zstd");
  if (c->head.accept_zstd) add("grpc-accept-encoding", "zstd");
  for (const auto& h : c->head.headers.list()) {
    // A caller's field beginning with a colon would repeat or follow the pseudo-headers and make
    // the request malformed. The test for an empty name guards the index.
    if (h.name.empty() || h.name[0] == ':') continue;
    add(h.name, h.value);
  }
  nghttp2_data_provider provider{};
  // A raw pointer, given to nghttp2 twice: as the body's source and as the stream's user data that
  // call_of reads. The shared_ptr in `streams_` keeps the call alive for as long as the stream is
  // open.
  provider.source.ptr = c.get();
  provider.read_callback = &Connection::read_body;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, c.get());
  if (id < 0) {
    // Stream ids used up: this connection takes no more calls.
    goaway_ = true;
    c->complete(CallFailure::transport(fmt::format("HTTP/2 request: {}", nghttp2_strerror(id))), {}, {});
    return;
  }
  c->stream_id = id;
  c->conn = this;
  c->submitted = true;
  // The call has to be registered before the flush, which can run read_body and close streams
  // within this very call.
  streams_[id] = c;
  // Silence while no call was open must not count against the server, so the first call restarts
  // the clock.
  if (streams_.size() == 1) last_receive_ = std::chrono::steady_clock::now();
  flush();
}

// Ends nothing by itself: it queues a reset, and finish_call completes the call with
// `local_status` when the stream closes. The first reason given is kept.
void Connection::cancel(CallState& c, Status why) {
  if (c.finished_io || c.stream_id < 0) return;
  if (!c.local_status) c.local_status = std::move(why);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, c.stream_id, NGHTTP2_CANCEL);
  flush();
}

void Connection::resume(CallState& c) {
  // Only a live stream that still sends: one the server ended is being reset.
  if (c.finished_io || c.stream_id < 0 || !c.deferred || c.remote_ended || dead_) return;
  // Cleared before the flush, since read_body may run inside it and defer the call again.
  c.deferred = false;
  nghttp2_session_resume_data(session_, c.stream_id);
  flush();
}

// Ends the connection and each open call once; later calls return at `dead_`. The map is moved out
// before the loop, so a completion that reaches back into this connection cannot disturb the
// iteration.
void Connection::fail(const std::string& detail) {
  if (dead_) return;
  dead_ = true;
  tracing::event_with(tracing::Level::Debug, kTarget, [&] { return "Connection failed"; },
                      {{"error", detail}});
  idle_timer_.cancel();
  transport_->close();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, c] : streams) {
    (void)id;
    c->complete(CallFailure::transport(detail), {}, {});
  }
  core_.connection_closed(this);
}

// Collects frames into `out_` and starts at most one write. While a write is pending `out_` is in
// use by the transport, so this returns without touching it; the write's handler calls flush()
// again and picks up what was queued meanwhile.
void Connection::flush() {
  if (writing_ || dead_) return;
  out_.clear();
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes are valid only until the next call, so they are copied. Request bodies do
    // not come this way: send_data appends them to `out_` during this call, which keeps the frames
    // in order.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      fail(fmt::format("HTTP/2: {}", nghttp2_strerror(int(n))));
      return;
    }
    // Zero means that nothing can be sent now or that send_data paused on a full batch; either way
    // what was collected is written below.
    if (n == 0) break;
    out_.insert(out_.end(), data, data + n);
    if (out_.size() >= kWriteBatch) break;
  }
  // The transport may hold output of its own, so a write can be needed with `out_` empty. Without
  // any output, a session that wants neither to read nor to write is over.
  if (out_.empty() && !transport_->has_pending_output()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
      fail(http2_failure("the HTTP/2 session ended"));
    return;
  }
  writing_ = true;
  // The captured shared_ptr keeps the connection, and with it `out_`, alive until the write has
  // completed.
  transport_->async_write(asio::buffer(out_), [self = shared_from_this()](std::error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->dead_) return;
    if (ec) {
      self->fail(self->http2_failure(ec == asio::error::broken_pipe || ec == asio::error::connection_reset
                                         ? std::string(kResetByThePeer)
                                         : fmt::format("write: {}", ec.message())));
      return;
    }
    self->flush();
  });
}

// One read at a time: the handler feeds the bytes to nghttp2, which runs the on_ callbacks before
// it returns, and then starts the next read.
void Connection::read() {
  transport_->async_read(asio::buffer(in_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    if (self->dead_) return;
    if (ec) {
      self->fail(self->http2_failure(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                         ? std::string(kClosedByThePeer)
                                     : ec == asio::error::connection_reset
                                         ? std::string(kResetByThePeer)
                                         : fmt::format("read: {}", ec.message())));
      return;
    }
    // Received bytes of whatever kind, a ping's answer included, prove the peer alive and allow a
    // new ping in the next silence.
    self->last_receive_ = std::chrono::steady_clock::now();
    self->ping_sent_ = false;
    ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
    if (rv < 0) {
      self->fail(self->http2_failure(fmt::format("HTTP/2: {}", nghttp2_strerror(int(rv)))));
      return;
    }
    // Sends what the received bytes gave rise to, such as acknowledgements, window updates and
    // resets. It can also fail the connection, hence the check before reading on.
    self->flush();
    if (!self->dead_) self->read();
  });
}

// The first protocol fault nghttp2 found in what the server sent.
int Connection::on_error(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Later errors are often consequences of the first, so only that one is kept. The text is copied
  // because `msg` belongs to nghttp2.
  if (self->first_error_ == 0) {
    self->first_error_ = lib_error_code;
    self->protocol_error_.assign(msg, len);
  }
  return 0;
}

// A connection that ends after the server sent something other than
// HTTP/2, or broke it, says so; otherwise `detail` stands.
std::string Connection::http2_failure(std::string detail) const {
  if (first_error_ == NGHTTP2_ERR_SETTINGS_EXPECTED)
    return fmt::format("{}{} does not speak HTTP/2: what it sent does not begin with an HTTP/2 SETTINGS frame",
                       kServerAt, authority_);
  // Only a fault that ended the session: nghttp2 also reports faults of
  // single streams, which it resets and goes on.
  if (first_error_ != 0 && !nghttp2_session_want_read(session_))
    return fmt::format("{}{} broke the HTTP/2 protocol: {}", kServerAt, authority_, protocol_error_);
  return detail;
}

// Ticks at an eighth of the timeout but no faster than every 5 ms: 20000 ms gives 2500 ms, and 16
// ms gives 5 instead of 2. A limit is therefore noticed about one tick late at most when the loop
// is not held up.
void Connection::arm_idle_timer() {
  auto idle = plan_.options.idle_timeout;
  auto tick = std::max(std::chrono::milliseconds(5), idle / 8);
  idle_timer_.expires_after(tick);
  idle_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->dead_) return;
    self->on_idle_tick();
  });
}

// Silence counts only while calls are open. With a timeout of 20 s, a ping goes out at the first
// tick after 10 s without data, and the connection fails at the first tick after 20 s. The timer
// is not armed again after that failure.
void Connection::on_idle_tick() {
  auto now = std::chrono::steady_clock::now();
  auto idle = plan_.options.idle_timeout;
  if (streams_.empty()) {
    last_receive_ = now;
  } else if (now - last_receive_ >= idle) {
    fail(fmt::format("{}{} stopped answering: no data from the peer for {} ms", kServerAt, authority_, idle.count()));
    return;
  } else if (now - last_receive_ >= idle / 2 && !ping_sent_) {
    ping_sent_ = true;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
  }
  // If the flush above failed the connection, `streams_` is empty here and the timer armed next
  // ends at its `dead_` check.
  cancel_blocked_calls(now);
  arm_idle_timer();
}

// A server that still answers pings but opens no window for a request
// that has data to send would hold its call for ever.
void Connection::cancel_blocked_calls(std::chrono::steady_clock::time_point now) {
  const auto idle = plan_.options.idle_timeout;
  // All streams share this window: once it is used up, each call with data to send is blocked,
  // whatever its own window holds.
  const bool connection_full = nghttp2_session_get_remote_window_size(session_) <= 0;
  // Gathered first and cancelled after the loop, because cancel() flushes, which can close streams
  // and change the map being walked.
  std::vector<std::shared_ptr<CallState>> stuck;
  for (auto& [id, c] : streams_) {
    // A deferred call waits for its own body and not for the server, and one with a `local_status`
    // is already being reset; neither counts as blocked.
    const bool blocked = (!c->body_done || !c->queued.empty()) && !c->deferred && !c->remote_ended && !c->local_status &&
                         (connection_full || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
    if (!blocked) {
      c->blocked_since.reset();
    } else if (!c->blocked_since) {
      c->blocked_since = now;
    } else if (now - *c->blocked_since >= idle) {
      stuck.push_back(c);
    }
  }
  for (auto& c : stuck)
    cancel(*c, Status{StatusCode::Unavailable,
                      fmt::format("the server stopped reading the request: no room to send for {} ms", idle.count())});
}

// Null for a stream without a call, such as stream 0 or one that is already closed.
CallState* Connection::call_of(nghttp2_session* session, std::int32_t stream_id) {
  return static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

// Says how much of the body the next DATA frame carries; the bytes are
// written by send_data without nghttp2 copying them first.
ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                              nghttp2_data_source* source, void*) {
  auto* c = static_cast<CallState*>(source->ptr);
  // A call without a body sends an empty one: the first DATA frame carries no bytes and ends the
  // stream.
  if (!c->body) c->body_done = true;
  while (c->queued_bytes < length && !c->body_done) {
    // The waker gets a weak reference, so one that is kept for long does not keep the call alive.
    BodyPoll poll = c->body->poll_frame(Waker(c->weak_from_this()));
    // Bytes already queued still go out; the stream is deferred below only when there are none.
    if (std::holds_alternative<BodyPending>(poll)) break;
    if (auto* frame = std::get_if<Frame>(&poll)) {
      if (auto* data = std::get_if<DataFrame>(frame); data && !data->bytes.empty()) {
        c->queued_bytes += data->bytes.size();
        c->queued.push_back(std::move(*data));
      }
      // Request trailers are not part of gRPC; a trailers frame carries nothing to send.
      continue;
    }
    if (std::holds_alternative<BodyEnd>(poll)) {
      c->body_done = true;
      break;
    }
    c->local_status = std::get<Status>(std::move(poll));
    c->body_done = true;
    c->body.reset();
    // Resets the stream; the call ends with the body's status.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // With a length of 16384 and 20000 bytes queued, this frame takes 16384 and the other 3616 wait
  // for the next one.
  const std::size_t n = std::min(length, c->queued_bytes);
  if (n == 0 && !c->body_done) {
    c->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // Set only on the frame that takes the last queued byte, as the flag ends the request side of
  // the stream.
  if (c->body_done && n == c->queued_bytes) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // Tells nghttp2 to fetch these bytes through send_data, which relies on `queued` still holding
  // at least this many.
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return ssize_t(n);
}

// Writes one DATA frame: its header, then `length` bytes of the queued frames.
int Connection::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                          nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* c = static_cast<CallState*>(source->ptr);
  // Room opened and was used: a window that is full whenever the idle timer
  // looks is a slow reader, not one that stopped.
  c->blocked_since.reset();
  auto& out = self->out_;
  // An HTTP/2 frame header is always 9 bytes.
  out.insert(out.end(), framehd, framehd + 9);
  const std::size_t padlen = frame->data.padlen;
  // `padlen` includes this length byte itself: 5 writes the value 4 here and four zero bytes after
  // the data.
  if (padlen > 0) out.push_back(std::uint8_t(padlen - 1));
  std::size_t left = length;
  // A frame may begin inside one queued chunk and run over several. The queue cannot run dry,
  // since read_body announced no more than `queued_bytes`.
  while (left > 0) {
    auto bytes = c->queued.front().bytes.span().subspan(c->front_offset);
    const std::size_t n = std::min(left, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    left -= n;
    c->queued_bytes -= n;
    c->front_offset += n;
    if (n == bytes.size()) {
      c->queued.pop_front();
      c->front_offset = 0;
    }
  }
  if (padlen > 1) out.insert(out.end(), padlen - 1, 0);
  // A full batch goes out before more frames are made.
  return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* c = call_of(session, frame->hd.stream_id);
  if (!c) return 0;
  // `head_seen` is set only once a final head is complete, so a block after it holds trailers,
  // while one that follows an informational reply is still a head.
  c->in_trailers = c->head_seen;
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* c = call_of(session, frame->hd.stream_id);
  if (!c) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (c->in_trailers) {
    c->trailer_headers.add(std::string(n), std::string(v));
  } else if (n == ":status") {
    // A value that is not a number leaves `http_status` unchanged. The final head overwrites the
    // status of an informational one.
    std::from_chars(v.data(), v.data() + v.size(), c->http_status);
  } else if (!n.empty() && n[0] != ':') {
    c->head_headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // No new streams may be opened, but those already open can still finish, so they stay in
    // `streams_`. fail() reports the connection again later, so the core can be told twice.
    self->goaway_ = true;
    self->core_.connection_closed(self);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  CallState* c = call_of(session, frame->hd.stream_id);
  // A call its deadline ended is only waiting for its reset to go out.
  if (!c || c->finished_io) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (!c->head_seen) {
      if (c->http_status / 100 == 1) {  // an informational reply: the real head follows
        c->head_headers = Metadata{};
        return 0;
      }
      c->head_seen = true;
      if (end) {
        // The only header block was also the last, so it carries the gRPC status. The copy lets
        // finish_call read the status from one place, and finish_call also publishes this head.
        c->trailer_headers = c->head_headers;
        c->trailers_seen = true;
      } else {
        c->publish_head(false);
      }
    } else {
      c->trailers_seen = true;
    }
  }
  if (end) {
    c->remote_ended = true;
    // The server finished first: stop sending so the body is not read again.
    if (!c->body_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, c->stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void*) {
  CallState* c = call_of(session, stream_id);
  // Only a gRPC reply's body is parsed; an HTTP error's body is dropped.
  if (!c || c->local_status || c->http_status != 200) return 0;
  // Resets this stream alone; returning 0 keeps the session going for the other calls.
  if (!c->receive(data, len)) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                                void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->deleting_) return 0;
  (void)session;
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  // Taken out before the erase, so the call outlives its map entry until finish_call is done.
  std::shared_ptr<CallState> c = std::move(it->second);
  self->streams_.erase(it);
  self->finish_call(*c, error_code);
  return 0;
}

// Picks the outcome by precedence: a status decided on this side, then the trailers, then a
// missing head, an HTTP error, a reset, and last an end without trailers. The earlier checks have
// to stay in front: a call cancelled here would otherwise be reported as reset by the peer.
void Connection::finish_call(CallState& c, std::uint32_t error_code) const {
  if (c.local_status) {
    c.complete(std::nullopt, *c.local_status, c.trailer_headers);
    return;
  }
  auto http_failure = [&] {
    return Status{status_from_http(c.http_status), fmt::format("HTTP status {}", c.http_status)};
  };
  if (c.trailers_seen) {
    Status status;
    // A gRPC status in the trailers wins even over an HTTP status other than 200.
    if (auto s = status_from_headers(c.trailer_headers)) status = std::move(*s);
    else if (c.http_status != 200) status = http_failure();
    else status = Status{StatusCode::Unknown, "grpc-status missing from the reply's trailers"};
    // Bytes of an unfinished message contradict only a success; an error status from the server is
    // kept as it is.
    if (status.ok() && c.prefix_have + c.need > 0)
      status = Status{StatusCode::Internal, "the reply ended inside a message"};
    bool trailers_only = false;
    {
      // The lock has a scope of its own, so it is released before the head is published and the
      // call completed.
      std::lock_guard lock(c.mutex);
      trailers_only = !c.head_ready;
    }
    // A trailers-only reply shows its head only now, with the body released.
    c.body.reset();
    if (trailers_only) c.publish_head(true);
    c.complete(std::nullopt, std::move(status), c.trailer_headers);
    return;
  }
  if (!c.head_seen) {
    // A session that ended on the server's fault closes its streams first.
    c.complete(CallFailure::transport(http2_failure(
                   fmt::format("the stream was closed before the reply: {}", nghttp2_http2_strerror(error_code)))),
               {}, {});
    return;
  }
  if (c.http_status != 200) {
    c.complete(std::nullopt, http_failure(), {});
    return;
  }
  // A reset after the head arrived is a status and not a transport failure, because the reply had
  // begun.
  if (error_code != NGHTTP2_NO_ERROR) {
    StatusCode code = error_code == NGHTTP2_CANCEL            ? StatusCode::Cancelled
                      : error_code == NGHTTP2_REFUSED_STREAM ? StatusCode::Unavailable
                                                             : StatusCode::Internal;
    c.complete(std::nullopt,
               Status{code, fmt::format("the stream was reset by the peer: {}", nghttp2_http2_strerror(error_code))},
               {});
    return;
  }
  c.complete(std::nullopt, Status{StatusCode::Internal, "the reply ended without trailers"}, {});
}

void CallState::wake() {
  // Several wakes before the posted task runs count as one; the later ones find the flag set and
  // return.
  if (wake_posted.exchange(true)) return;
  poster->post([self = shared_from_this()] {
    // Cleared before the resume, so a wake that comes during it posts again and is not lost.
    self->wake_posted = false;
    if (self->conn) self->conn->resume(*self);
  });
}

}  // namespace oxa::network_helper::detail
