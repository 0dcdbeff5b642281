/*
 * Declares the boundary between a channel's core and one HTTP/2 session. The core in engine.cpp
 * builds a Connection around a transport whose handshakes are done, calls start() once and, if
 * that gives no error, passes it calls with submit() for as long as accepts_calls() holds. The way
 * back is ChannelCoreBase::connection_closed(): the core then stops using the connection for new
 * calls, but keeps it while active_streams() is above zero.
 */
#pragma once
// One HTTP/2 connection: an nghttp2 session driven through its memory
// interface over a transport, the calls on its streams, the watch for a peer
// that stops answering.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "call_state.hpp"
#include "engine.hpp"
#include "transport.hpp"

namespace oxa::network_helper::detail {

// The channel that owns the connection, told when it takes no more calls.
class ChannelCoreBase {
 public:
  virtual ~ChannelCoreBase() = default;
  virtual void connection_closed(Connection* conn) = 0;
};

// One HTTP/2 connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, ChannelCoreBase& core, std::unique_ptr<Transport> transport,
             const ConnectPlan& plan);
  ~Connection();

  // Returns the error, or nothing on success. After an error the core calls fail() itself and does
  // not make this connection its current one.
  std::optional<std::string> start();

  // Says nothing about calls already in streams_: a connection can turn new calls away and still
  // carry old ones.
  bool accepts_calls() const { return !dead_ && !goaway_; }
  const std::string& authority() const { return authority_; }

  void submit(const std::shared_ptr<CallState>& c);
  void cancel(CallState& c, Status why);
  void resume(CallState& c);

  // Ends the connection and every call on it.
  void fail(const std::string& detail);

  std::size_t active_streams() const { return streams_.size(); }

  void flush();

 private:
  static constexpr std::size_t kWriteBatch = 256 * 1024;

  void read();
  // This and the other functions with an nghttp2_session* parameter are static because nghttp2 is
  // a C library that takes plain function pointers.
  static int on_error(nghttp2_session*, int lib_error_code, const char* msg, std::size_t len, void* user);
  std::string http2_failure(std::string detail) const;
  void arm_idle_timer();
  void on_idle_tick();
  void cancel_blocked_calls(std::chrono::steady_clock::time_point now);
  static CallState* call_of(nghttp2_session* session, std::int32_t stream_id);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*);
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                       nghttp2_data_source* source, void* user);
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void*);
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);
  void finish_call(CallState& c, std::uint32_t error_code) const;

  // A reference, like plan_: both belong to the ChannelCore that creates the connection, so the
  // connection must not be used once that core is gone.
  ChannelCoreBase& core_;
  std::unique_ptr<Transport> transport_;
  const ConnectPlan& plan_;
  asio::steady_timer idle_timer_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  // Keyed by stream id. The shared_ptr keeps a call's state alive while its entry is here.
  std::map<std::int32_t, std::shared_ptr<CallState>> streams_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool dead_ = false;
  bool goaway_ = false;
  bool deleting_ = false;
  bool ping_sent_ = false;
  int first_error_ = 0;  // nghttp2's code of the first fault in the server's frames
  std::string protocol_error_;
  std::chrono::steady_clock::time_point last_receive_;
};

}  // namespace oxa::network_helper::detail
