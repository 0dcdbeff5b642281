#pragma once
// The gRPC engine: gRPC over HTTP/2 over TLS, on one I/O thread per channel.
//
// The engine moves opaque, already framed request bodies and hands back the
// reply's head, its messages and its final status. Everything above it (the
// request layer with its resend, the service clients with their protobuf
// codecs) builds on these types:
//
//   Request  = RequestHead (path, headers, call identity, compression flags)
//              + Body (a pull source of frames, read on the I/O thread)
//   Channel::start(Request) -> Call
//   Call::head()           -> ResponseHead (the first header block) or CallFailure
//   Call::next_message()   -> reply messages one by one, then the final status
//
// A body answers "pending" when it has nothing yet and wakes the engine
// through its Waker later, so a full upload channel stops the producer and an
// empty one stops the transfer (back-pressure end to end).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oxa::network_helper {

// ---------------------------------------------------------------------------
// Status

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

std::string_view status_code_name(StatusCode code);

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;

  bool ok() const { return code == StatusCode::Ok; }
  friend bool operator==(const Status&, const Status&) = default;
};

// "status: NotFound, message: \"...\"": the form reports and events show.
std::string display(const Status& status);

// The status for an HTTP status of a reply that carries no grpc-status.
StatusCode status_from_http(int http_status);

class Metadata;
// grpc-status and the percent-decoded grpc-message of a header block; nullopt
// without grpc-status. A code outside 0..16 reads as Unknown.
std::optional<Status> status_from_headers(const Metadata& headers);
// Decodes %XX escapes; anything else is kept as it is.
std::string percent_decode(std::string_view text);

// ---------------------------------------------------------------------------
// Headers

struct Header {
  std::string name;  // lower case, as HTTP/2 carries it
  std::string value;
};

// An ordered header list; lookups ignore ASCII letter case.
class Metadata {
 public:
  Metadata() = default;
  Metadata(std::initializer_list<Header> headers) : headers_(headers) {}

  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // Replaces every header of that name by one with this value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  bool empty() const { return headers_.empty(); }
  std::size_t size() const { return headers_.size(); }
  auto begin() const { return headers_.begin(); }
  auto end() const { return headers_.end(); }
  const std::vector<Header>& list() const { return headers_; }

 private:
  std::vector<Header> headers_;
};

// True when every byte is a tab or in 0x20..0x7E: a header value sent as is.
bool is_visible_header_value(std::string_view value);

// ---------------------------------------------------------------------------
// Request bodies

// Bytes held by shared reference: copying a chunk copies no bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    bytes_ = std::span<const std::uint8_t>(*owned);
    owner_ = std::move(owned);
  }
  // Bytes that `owner` keeps alive until the last copy is released.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// Frame buffers that come back when the engine has sent them: a long stream
// writes into a few buffers that are already in memory instead of touching
// fresh pages for every frame. Thread-safe; buffers may return on any thread.
class FrameBufferPool {
 public:
  // Keeps at most `keep` buffers, whose room together stays within `keep_bytes`.
  explicit FrameBufferPool(std::size_t keep = 8, std::size_t keep_bytes = SIZE_MAX);
  // An empty buffer, with the room it had when it came back.
  std::string take();
  // Hands the buffer's bytes out; the buffer returns to the pool when the
  // last copy is released (or is freed when the pool already keeps enough).
  SharedBytes share(std::string buffer);
  // Returns a buffer that was only used as scratch room.
  void give_back(std::string buffer);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct DataFrame {
  SharedBytes bytes;
};
struct TrailersFrame {
  Metadata trailers;
};
using Frame = std::variant<DataFrame, TrailersFrame>;

// What a body hands out when polled.
struct BodyPending {};  // nothing yet; the body calls its waker when it has more
struct BodyEnd {};      // no more frames
using BodyPoll = std::variant<BodyPending, Frame, BodyEnd, Status>;  // Status: the body failed

// Something a waker can wake; implemented by the engine's calls.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() = 0;
};

// Wakes the reader of a body that answered pending. Cheap to copy, callable
// from any thread and any number of times; waking a finished call does nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::weak_ptr<WakeTarget> target) : target_(std::move(target)) {}
  void wake() const {
    if (auto t = target_.lock()) t->wake();
  }

 private:
  std::weak_ptr<WakeTarget> target_;
};

struct SizeHint {
  std::uint64_t lower = 0;
  std::optional<std::uint64_t> upper;
};

// A request body: a pull source of frames. One reader at a time calls
// poll_frame (the engine calls it on its I/O thread); after BodyEnd or a
// Status it is not polled again. The engine releases the body as soon as the
// call is finished, before the caller learns the outcome.
class Body {
 public:
  virtual ~Body() = default;
  virtual BodyPoll poll_frame(const Waker& waker) = 0;
  // True when the body is known to hold nothing more.
  virtual bool is_end_stream() const { return false; }
  virtual SizeHint size_hint() const { return {}; }
};
using BodyPtr = std::unique_ptr<Body>;

// A body without frames.
BodyPtr empty_body();
// A body of one data frame (a unary request's framed message).
BodyPtr bytes_body(SharedBytes bytes);

// ---------------------------------------------------------------------------
// gRPC message framing

enum class Compression { None, Zstd };

inline constexpr std::size_t kMessagePrefixBytes = 5;
inline constexpr std::size_t kDefaultMaxReplyMessageBytes = 4 * 1024 * 1024;

// Frames messages: the flag byte (1 when compressed), the big-endian length,
// the payload. Keeps its compression context and scratch for reuse; one
// encoder per thread.
//
// With zstd every message is one zstd frame. Entropy coding of the literals
// is most of zstd's cost and gains little on values that are close to noise
// (recorded amplitudes, full-mantissa coordinates: a few percent at a sixth
// of the speed). A message of at least kZstdProbeBytes that the given level
// shrinks by less than an eighth therefore sends the next kZstdFastRun
// messages through a fast level, which still finds repeats but leaves the
// literals as they are; then the given level is tried again. When the run's
// first message shrinks by less than a 32nd at the fast level too, the rest
// of the run goes as stored zstd frames (raw blocks), which cost a copy.
class MessageEncoder {
 public:
  static constexpr std::size_t kZstdProbeBytes = 1024;
  static constexpr int kZstdFastRun = 15;
  static constexpr int kZstdFastLevel = -1;

  explicit MessageEncoder(Compression compression, int zstd_level = 1);
  ~MessageEncoder();
  MessageEncoder(const MessageEncoder&) = delete;
  MessageEncoder& operator=(const MessageEncoder&) = delete;

  Compression compression() const { return compression_; }
  // Appends one framed message to `out`.
  void append(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);
  void append(std::span<const std::uint8_t> message, std::string& out);
  // One framed message as a shared chunk.
  SharedBytes frame(std::span<const std::uint8_t> message);

  // Whether the latest probe found messages that neither level shrinks, so
  // that this encoder stores them until it probes again.
  bool storing() const { return storing_; }
  // Ends the current run: the next message probes the given level again.
  void probe_next() { fast_left_ = 0; }

  // When the batches of a stream that several encoders compress go stored.
  class StreamPolicy;

 private:
  // Compresses `message` into `to` (room for its bound) as one zstd frame; its size.
  std::size_t compress(std::span<const std::uint8_t> message, std::uint8_t* to, std::size_t room);

  Compression compression_;
  int level_;
  void* cctx_ = nullptr;       // at `level_`
  void* fast_cctx_ = nullptr;  // at kZstdFastLevel, made on first use
  int fast_left_ = 0;          // messages still due for the fast level
  bool stored_run_ = false;    // the fast level found nothing: the run is stored
  bool storing_ = false;       // see storing()
};

// Writes the five prefix bytes of a message of `length` bytes at `at`.
void write_message_prefix(std::uint8_t* at, bool compressed, std::size_t length);

// The room to encode a message of about `size` bytes behind, so that
// frame_stored_in_place frames it where it lies: the prefix and the headers
// of a stored zstd frame of one block, whose content size field is as wide
// as that size takes.
std::size_t stored_frame_room(std::size_t size);

// Frames the message that `out` holds from `room` bytes after `start` to its
// end as MessageEncoder frames a message it stores: flagged compressed, one
// zstd frame of raw blocks; the same bytes. A message of the size the room
// was made for stays where it is; others move by a few bytes, and one of
// more than 128 KiB by 3 more per block.
void frame_stored_in_place(std::string& out, std::size_t start, std::size_t room);

// The zstd policy of one client stream whose messages come in numbered
// batches: a reader takes each batch from the source and encodes it, and
// workers compress the batches, each with an encoder of its own. While the
// latest batch compressed (by number) proved incompressible, the reader
// frames batches as stored frames where it encodes them (frame_stored), and
// hands only every so many on as a probe: 1 after the first batch that
// proved incompressible, twice as many after each probe that proves so
// again, up to kMaxStoredBetweenProbes. A probe that shrinks ends the
// storing. Values that turn compressible thus travel stored for at most that
// many batches.
//
// The caller serialises the calls (the stream's lock), but for stored_room,
// frame_stored and compress, which take none of the shared state.
class MessageEncoder::StreamPolicy {
 public:
  static constexpr std::uint32_t kMaxStoredBetweenProbes = 8;

  // How a batch goes, fixed when the reader starts it.
  enum class Form {
    Compressed,  // a worker compresses its messages
    Probe,       // the same while storing, to find whether zstd shrinks the values again
    Stored,      // the reader frames its messages as stored frames; no worker sees it
  };

  // What a worker saw of the stream when it last took a batch; one per worker.
  class WorkerMark {
    friend class StreamPolicy;
    std::uint64_t resumed_seen = 0;
  };

  // The reader, as it starts a batch.
  Form next_batch();

  // The reader alone, for each message of a Stored batch: the room to leave
  // in `out` before it, and, once it is encoded behind that room, its frame.
  std::size_t stored_room() const { return stored_room_; }
  void frame_stored(std::string& out, std::size_t start, std::size_t room);

  // A worker, as it takes a batch of `form` to compress: whether its encoder
  // probes afresh first. A probe does; so does a worker's first batch since
  // storing ended, as its encoder may still be amid a stored run of its own.
  bool probe_first(Form form, WorkerMark& mark);

  // Compresses the messages of a batch (`ends`: where each ends in
  // `encoded`) into `out`, each one framed.
  static void compress(MessageEncoder& encoder, bool probe_first, std::string_view encoded,
                       std::span<const std::size_t> ends, std::string& out);

  // A worker, once it has compressed batch `seq` of `form` with `encoder`.
  // Batches finish out of order: only a later batch's verdict counts.
  void record(std::uint64_t seq, Form form, const MessageEncoder& encoder);

 private:
  bool storing_ = false;
  std::optional<std::uint64_t> verdict_seq_;  // the batch `storing_` was taken from
  std::uint32_t stored_between_probes_ = 1;
  std::uint32_t stored_since_probe_ = 0;
  std::uint64_t resumed_ = 0;  // times storing ended
  // Messages of a kind come in runs: the next one likely takes the room of the last.
  std::size_t stored_room_ = stored_frame_room(4096);
};

// ---------------------------------------------------------------------------
// Requests and replies

// The service and method names of a call, e.g. "OxaStableUserApi", "GetUserByName".
struct CallIdentity {
  std::string service;
  std::string method;
};

// When a call or a wait for the connection gives up: a point on the steady clock.
using Deadline = std::chrono::steady_clock::time_point;

struct RequestHead {
  std::string path;  // "/Service/Method"
  Metadata headers;  // the caller's headers (authorization, client names, trace context, ...)
  std::optional<CallIdentity> identity;
  // Announced with grpc-encoding; the body's frames must be compressed to match.
  Compression compression = Compression::None;
  // Announces grpc-accept-encoding: zstd; compressed replies are decoded either way.
  bool accept_zstd = false;
  // Longest reply message accepted after decompression.
  std::size_t max_reply_message_bytes = kDefaultMaxReplyMessageBytes;
  // The call ends with DeadlineExceeded when it has not finished by then
  // (the stream is reset); none: no time limit of the call's own.
  std::optional<Deadline> deadline;
};

struct Request {
  RequestHead head;
  BodyPtr body;
};

struct ResponseHead {
  int http_status = 0;
  Metadata headers;  // the first header block, without pseudo headers
  // The first header block also ended the reply (a trailers-only reply).
  bool end_of_stream = false;
};

// Why a call failed before its reply head arrived.
class CallFailure {
 public:
  // The connection, TLS or HTTP/2 exchange failed ("transport error").
  static CallFailure transport(std::string detail) {
    return CallFailure(true, Status{StatusCode::Unavailable, std::move(detail)});
  }
  // The call ended with a status of its own (its body failed, it was cancelled).
  static CallFailure status(Status status) { return CallFailure(false, std::move(status)); }

  bool is_transport() const { return transport_; }
  // The underlying failure's text (for a transport failure) or the status.
  const Status& status_value() const { return status_; }
  // The status a gRPC call reports for this failure.
  Status to_status() const;

 private:
  CallFailure(bool transport, Status status) : transport_(transport), status_(std::move(status)) {}
  bool transport_;
  Status status_;
};

// "transport error" for the transport kind, the status otherwise.
std::string display(const CallFailure& failure);
// With the underlying failure.
std::string debug(const CallFailure& failure);

namespace detail {
struct CallState;
class ChannelCore;
}  // namespace detail

// One call in flight. Movable; dropping an unfinished call cancels it
// (RST_STREAM CANCEL). The blocking operations wait on the caller's thread.
class Call {
 public:
  Call() = default;
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  // Waits for the first header block. A trailers-only reply is returned once
  // the call is finished, so its request body is already released.
  std::expected<ResponseHead, CallFailure> head();

  // The next reply message, decompressed; nullopt after the last one when the
  // final status is OK. A non-OK final status, a failure before the head, an
  // undecodable or too long message are the error.
  std::expected<std::optional<std::vector<std::uint8_t>>, Status> next_message();

  // Waits for the end of the call and returns its final status; reply
  // messages not read yet are dropped.
  Status finish();

  // The trailers (after the end of the call; the first header block of a
  // trailers-only reply).
  Metadata trailers() const;

  // Sends RST_STREAM CANCEL (when the stream is open) and ends the call with
  // status Cancelled. Does nothing on a finished call.
  void cancel();

  bool valid() const { return state_ != nullptr; }

 private:
  friend class Channel;
  Call(std::shared_ptr<detail::ChannelCore> core, std::shared_ptr<detail::CallState> state);
  std::shared_ptr<detail::ChannelCore> core_;
  std::shared_ptr<detail::CallState> state_;
};

// Calls that may wait in front of a channel's connection before the next start waits.
inline constexpr std::size_t kRequestQueue = 1024;

// Limits of a channel. The timeouts keep a call from hanging on a dead peer;
// they are reported as transport errors.
struct ChannelOptions {
  // TCP connect, proxy handshake and TLS handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  // With calls in flight and nothing received for half of this, a PING is
  // sent; nothing received for all of it fails the connection. A call whose
  // request has found no room in the server's flow-control window for all
  // of it ends with Unavailable (the server stopped reading).
  std::chrono::milliseconds idle_timeout{60'000};
  std::uint32_t connection_receive_window = 16 * 1024 * 1024;
  std::uint32_t stream_receive_window = 2 * 1024 * 1024;
};

// A handle to one HTTP/2 connection to a server; cheap to copy, all copies
// share the connection. When the connection breaks, the calls on it fail with
// a transport error and the next call opens a new connection.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

  // Starts a call; never waits for the network. When kRequestQueue calls are
  // already waiting for the connection (while it is being opened), waits for room.
  Call start(Request request) const;

  // Waits until the channel has a live connection, opening a new one when the
  // last one broke; a failed connection attempt is a transport failure, and
  // no connection by `deadline` the status DeadlineExceeded.
  std::expected<void, CallFailure> ready(std::optional<Deadline> deadline = std::nullopt) const;

  // "host:port" as sent in :authority.
  const std::string& authority() const;

  bool valid() const { return core_ != nullptr; }

  // Connections opened so far (reconnects included); for tests and diagnostics.
  std::uint64_t connections_opened() const;

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace oxa::network_helper
