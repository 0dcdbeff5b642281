/*
 * Turns messages into length-prefixed gRPC frames, plain or zstd, and holds helpers for metadata,
 * statuses, fixed bodies, pooled buffers and failure texts. An encoder's append makes room, has
 * compress fill it, and writes the prefix once the length is known. The encoder carries a verdict
 * from message to message, moving to a fast level or to stored frames where compression gains too
 * little. StreamPolicy applies that verdict to batches: next_batch picks a form, the batch is
 * framed, and record feeds the encoder's finding into later choices.
 */
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "connect_failure.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper {
namespace {

class EmptyBody final : public Body {
 public:
  BodyPoll poll_frame(const Waker&) override { return BodyEnd{}; }
  bool is_end_stream() const override { return true; }
  SizeHint size_hint() const override { return {0, 0}; }
};

// Yields its bytes as one frame, then the end. It is never pending, so the waker goes unused;
// empty bytes still give one empty frame.
class BytesBody final : public Body {
 public:
  explicit BytesBody(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  BodyPoll poll_frame(const Waker&) override {
    if (done_) return BodyEnd{};
    done_ = true;
    return BodyPoll(std::in_place_type<Frame>, DataFrame{bytes_});
  }
  bool is_end_stream() const override { return done_; }
  SizeHint size_hint() const override {
    // Like any gRPC request body, no minimum is announced.
    return {0, done_ ? 0 : bytes_.size()};
  }

 private:
  SharedBytes bytes_;
  bool done_ = false;
};

}  // namespace

std::string_view status_code_name(StatusCode code) {
  switch (code) {
    case StatusCode::Ok: return "Ok";
    case StatusCode::Cancelled: return "Cancelled";
    case StatusCode::Unknown: return "Unknown";
    case StatusCode::InvalidArgument: return "InvalidArgument";
    case StatusCode::DeadlineExceeded: return "DeadlineExceeded";
    case StatusCode::NotFound: return "NotFound";
    case StatusCode::AlreadyExists: return "AlreadyExists";
    case StatusCode::PermissionDenied: return "PermissionDenied";
    case StatusCode::ResourceExhausted: return "ResourceExhausted";
    case StatusCode::FailedPrecondition: return "FailedPrecondition";
    case StatusCode::Aborted: return "Aborted";
    case StatusCode::OutOfRange: return "OutOfRange";
    case StatusCode::Unimplemented: return "Unimplemented";
    case StatusCode::Internal: return "Internal";
    case StatusCode::Unavailable: return "Unavailable";
    case StatusCode::DataLoss: return "DataLoss";
    case StatusCode::Unauthenticated: return "Unauthenticated";
  }
  return "Unknown";
}

std::string display(const Status& status) {
  return fmt::format("status: {}, message: \"{}\"", status_code_name(status.code), status.message);
}

StatusCode status_from_http(int http_status) {
  switch (http_status) {
    case 400: return StatusCode::Internal;
    case 401: return StatusCode::Unauthenticated;
    case 403: return StatusCode::PermissionDenied;
    // Not NotFound: an HTTP 404 says the method's path is unknown, not that the entity asked for
    // is missing.
    case 404: return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::Unavailable;
    default: return StatusCode::Unknown;
  }
}

// Malformed escapes, such as "%zz" or a "%4" at the end, are copied as they stand, so decoding
// cannot fail: "a%20b" becomes "a b". The result may hold any byte, including zero.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      unsigned v = 0;
      auto r = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == in.data() + i + 3) {
        out.push_back(char(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// No grpc-status gives nullopt, so a caller can tell an absent status from a bad one. A bad one,
// such as "5x" or "17", becomes Unknown and keeps its message.
std::optional<Status> status_from_headers(const Metadata& headers) {
  const std::string* code = headers.find("grpc-status");
  if (!code) return std::nullopt;
  int value = -1;
  auto r = std::from_chars(code->data(), code->data() + code->size(), value);
  StatusCode sc = StatusCode::Unknown;
  if (r.ec == std::errc() && r.ptr == code->data() + code->size() && value >= 0 && value <= 16)
    sc = static_cast<StatusCode>(value);
  const std::string* message = headers.find("grpc-message");
  return Status{sc, message ? percent_decode(*message) : std::string()};
}

// Returns the first match or null. The pointer goes into headers_, so a later set, add or erase
// can invalidate it.
const std::string* Metadata::find(std::string_view name) const {
  for (const auto& h : headers_)
    if (helper::equals_ignoring_case(h.name, name)) return &h.value;
  return nullptr;
}

// Replaces every header of this name with one at the end. The name must not be a view into
// headers_, since erase runs before it is copied.
void Metadata::set(std::string_view name, std::string value) {
  erase(name);
  headers_.push_back({helper::to_ascii_lower(name), std::move(value)});
}

void Metadata::add(std::string name, std::string value) {
  std::ranges::transform(name, name.begin(), helper::ascii_lower);
  headers_.push_back({std::move(name), std::move(value)});
}

void Metadata::erase(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return helper::equals_ignoring_case(h.name, name); });
}

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 9 || (b >= 32 && b <= 126);
  });
}

BodyPtr empty_body() { return std::make_unique<EmptyBody>(); }
BodyPtr bytes_body(SharedBytes bytes) { return std::make_unique<BytesBody>(std::move(bytes)); }

namespace {

// A context that keeps `level` for every frame it makes; nullptr when out of memory.
ZSTD_CCtx* leveled_context(int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c && ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level))) {
    ZSTD_freeCCtx(c);
    return nullptr;
  }
  return c;
}

}  // namespace

MessageEncoder::MessageEncoder(Compression compression, int zstd_level)
    : compression_(compression), level_(zstd_level) {
  if (compression_ == Compression::Zstd) {
    cctx_ = leveled_context(level_);
    if (!cctx_) throw std::bad_alloc();
  }
}

MessageEncoder::~MessageEncoder() {
  if (cctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
  if (fast_cctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(fast_cctx_));
}

namespace {

constexpr std::size_t kMaxRawBlock = 128 * 1024;

// Rounds up, with at least one block because even an empty frame needs a last block: 131,072 bytes
// give 1, 131,073 give 2.
std::size_t raw_blocks(std::size_t size) { return std::max<std::size_t>(1, (size + kMaxRawBlock - 1) / kMaxRawBlock); }

// The content size field: 1 byte below 256, 2 bytes (less 256) below 65,792, else 4 or 8.
int content_size_code(std::size_t size) { return size < 256 ? 0 : size < 65536 + 256 ? 1 : size <= 0xFFFFFFFFu ? 2 : 3; }

// The magic, the descriptor and the content size of a frame of raw blocks
// holding `size` bytes (one segment, so the window is the content); its length.
std::size_t write_stored_frame_head(std::uint8_t* to, std::size_t size) {
  const int size_code = content_size_code(size);
  const std::size_t size_bytes = std::size_t{1} << size_code;
  std::uint8_t* at = to;
  *at++ = 0x28;
  *at++ = 0xB5;
  *at++ = 0x2F;
  *at++ = 0xFD;
  *at++ = std::uint8_t((size_code << 6) | 0x20);  // single segment, no checksum, no dictionary
  // The two-byte form stores the size less 256, lowest byte first: 1,000 has code 1 and field 744,
  // written as E8 02, for a head of 7 bytes.
  const std::uint64_t field = size_code == 1 ? size - 256 : size;
  for (std::size_t i = 0; i < size_bytes; ++i) *at++ = std::uint8_t(field >> (8 * i));
  return std::size_t(at - to);
}

// Bit 0 marks the last block, bits 1 and 2 stay zero for the raw type, and the size starts at bit
// 3: a last block of 1,000 bytes gives 8,001, written as 41 1F 00.
void write_raw_block_header(std::uint8_t* at, std::size_t n, bool last) {
  const std::uint32_t header = std::uint32_t(n << 3) | (last ? 1u : 0u);
  at[0] = std::uint8_t(header);
  at[1] = std::uint8_t(header >> 8);
  at[2] = std::uint8_t(header >> 16);
}

// One zstd frame of raw blocks, as zstd writes bytes it cannot shrink, at
// the cost of a copy; blocks take at most 128 KiB each.
std::size_t stored_frame(std::span<const std::uint8_t> message, std::uint8_t* to, std::size_t room) {
  const std::size_t size = message.size();
  const std::size_t blocks = raw_blocks(size);
  const std::size_t size_bytes = std::size_t{1} << content_size_code(size);
  // Checked before the first write. An empty message takes 9 bytes: magic 4, descriptor 1, size 1
  // and the header of one empty block 3.
  if (4 + 1 + size_bytes + 3 * blocks + size > room) throw std::logic_error("zstd stored frame within its bound");
  std::uint8_t* at = to + write_stored_frame_head(to, size);
  for (std::size_t b = 0, done = 0; b < blocks; ++b) {
    const std::size_t n = std::min(kMaxRawBlock, size - done);
    write_raw_block_header(at, n, b + 1 == blocks);
    at += 3;
    if (n > 0) std::memcpy(at, message.data() + done, n);
    at += n;
    done += n;
  }
  return std::size_t(at - to);
}

}  // namespace

// A message of at least kZstdProbeBytes that saves less than an eighth at the configured level
// starts a run of kZstdFastRun messages. The run's first message decides whether the rest are
// compressed fast or stored; after the run, the configured level is tried again. The choice rests
// on earlier messages, so calls on one encoder must not overlap.
std::size_t MessageEncoder::compress(std::span<const std::uint8_t> message, std::uint8_t* to, std::size_t room) {
  // Levels at or below the fast one leave the literals as they are already.
  const bool may_go_fast = level_ > kZstdFastLevel;
  if (may_go_fast && fast_left_ > 0 && stored_run_) {
    --fast_left_;
    return stored_frame(message, to, room);
  }
  // Without memory for the fast context, the message goes through the configured level instead of
  // failing.
  if (may_go_fast && fast_left_ > 0 && !fast_cctx_) fast_cctx_ = leveled_context(kZstdFastLevel);
  const bool fast = may_go_fast && fast_left_ > 0 && fast_cctx_;
  auto* context = static_cast<ZSTD_CCtx*>(fast ? fast_cctx_ : cctx_);
  // One-shot: the frame states its content size, which the receiver checks.
  const std::size_t n = ZSTD_compress2(context, to, room, message.data(), message.size());
  if (ZSTD_isError(n)) throw std::logic_error("zstd compression within its bound");
  if (fast) {
    // The run's first message tells whether the fast level finds repeats;
    // where it does not, the rest of the run is stored as it is.
    if (fast_left_ == kZstdFastRun && message.size() >= kZstdProbeBytes) {
      // A saving under 1/32 counts as none: for 32,000 bytes, a result over 31,000 makes the run
      // stored. A first message below kZstdProbeBytes gives no verdict, and the run stays at the
      // fast level.
      stored_run_ = n > message.size() - message.size() / 32;
      storing_ = stored_run_;
    }
    --fast_left_;
  } else if (may_go_fast && message.size() >= kZstdProbeBytes) {
    if (n > message.size() - message.size() / 8) {
      fast_left_ = kZstdFastRun;
      // Cleared so that the run's first message is really compressed and can be judged; storing_
      // keeps its old value until then.
      stored_run_ = false;
    } else {
      storing_ = false;
    }
  }
  return n;
}

// The room to leave before a message so that a one-block stored frame fits without moving it: for
// 1,000 bytes, 5 + 4 + 1 + 2 + 3 = 15.
std::size_t stored_frame_room(std::size_t size) {
  return kMessagePrefixBytes + 4 + 1 + (std::size_t{1} << content_size_code(size)) + 3;
}

// Expects room bytes free to overwrite at start, then the message, which must run to the end of
// out.
void frame_stored_in_place(std::string& out, std::size_t start, std::size_t room) {
  if (room < kMessagePrefixBytes || room > stored_frame_room(0xFFFFFFFFu) || out.size() < start + room)
    throw std::logic_error("a message behind the room of its stored frame");
  const std::size_t from = room - kMessagePrefixBytes;  // where the message starts in the frame
  const std::size_t size = out.size() - start - room;
  const std::size_t blocks = raw_blocks(size);
  const std::size_t head = 4 + 1 + (std::size_t{1} << content_size_code(size));
  const std::size_t frame = head + 3 * blocks + size;
  // Block b moves from `from` + b * 128 KiB to head + 3 * (b + 1) + b * 128 KiB.
  // Only a frame of one block can take less room than it was given (more
  // blocks take a 4-byte size field, the widest room): when the frame grows,
  // every block moves up or stays, the last first, each before its header.
  const bool grows = frame >= from + size;
  // Resized before the pointer is taken, since growing may reallocate. A shrinking frame is cut
  // only after the move, or the message's tail would be lost.
  if (grows) out.resize(start + kMessagePrefixBytes + frame);
  auto* at = reinterpret_cast<std::uint8_t*>(out.data() + start + kMessagePrefixBytes);
  for (std::size_t i = 0; i < blocks; ++i) {
    // For 300,000 bytes behind a room of 17, from is 12 and head is 9: block 2 moves up 6 bytes,
    // block 1 moves 3 and block 0 stays. Going first to last would write block 1 over the start of
    // block 2 before that had moved.
    const std::size_t b = grows ? blocks - 1 - i : i;
    const std::size_t offset = b * kMaxRawBlock;
    const std::size_t n = std::min(kMaxRawBlock, size - offset);
    const std::size_t to = head + 3 * (b + 1) + offset;
    if (to != from + offset && n > 0) std::memmove(at + to, at + from + offset, n);
    write_raw_block_header(at + to - 3, n, b + 1 == blocks);
  }
  write_stored_frame_head(at, size);
  write_message_prefix(at - kMessagePrefixBytes, true, frame);
  if (!grows) out.resize(start + kMessagePrefixBytes + frame);
}

// While storing, stored_between_probes_ batches go out stored, then one as a probe: a value of 2
// gives stored, stored, probe. Each call advances the count, so call it once per batch.
MessageEncoder::StreamPolicy::Form MessageEncoder::StreamPolicy::next_batch() {
  if (!storing_) return Form::Compressed;
  const bool stored = stored_since_probe_ < stored_between_probes_;
  stored_since_probe_ = stored ? stored_since_probe_ + 1 : 0;
  return stored ? Form::Stored : Form::Probe;
}

void MessageEncoder::StreamPolicy::frame_stored(std::string& out, std::size_t start, std::size_t room) {
  // Measured before framing, which changes out.size(), and from the message's own size, whatever
  // room was given.
  stored_room_ = stored_frame_room(out.size() - start - room);
  frame_stored_in_place(out, start, room);
}

bool MessageEncoder::StreamPolicy::probe_first(Form form, WorkerMark& mark) {
  // The exchange runs first so that the mark is updated even when the form already asks for a
  // probe. A mark behind resumed_ gets true once, then follows the form until compression next
  // resumes.
  const bool fresh = std::exchange(mark.resumed_seen, resumed_) != resumed_;
  return form == Form::Probe || fresh;
}

// ends holds rising end offsets into encoded: 10 and 25 mean bytes 0 to 9 and 10 to 24. encoded
// must not lie in out, which may reallocate.
void MessageEncoder::StreamPolicy::compress(MessageEncoder& encoder, bool probe_first, std::string_view encoded,
                                            std::span<const std::size_t> ends, std::string& out) {
  if (probe_first) encoder.probe_next();
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    encoder.append({reinterpret_cast<const std::uint8_t*>(encoded.data() + begin), end - begin}, out);
    begin = end;
  }
}

void MessageEncoder::StreamPolicy::record(std::uint64_t seq, Form form, const MessageEncoder& encoder) {
  // Only a newer verdict counts, whatever order they arrive in: after 7, one for 5 is dropped.
  if (verdict_seq_ && *verdict_seq_ >= seq) return;
  verdict_seq_ = seq;
  if (!encoder.storing()) {
    if (storing_) ++resumed_;
    storing_ = false;
  } else if (!storing_) {
    storing_ = true;
    stored_between_probes_ = 1;
    stored_since_probe_ = 0;
  } else if (form == Form::Probe) {
    // Each probe that still finds storing right doubles the wait, 1, 2, 4 and on up to the cap;
    // other batches leave it alone.
    stored_between_probes_ = std::min(2 * stored_between_probes_, kMaxStoredBetweenProbes);
  }
}

// A flag byte, then the length in four bytes, highest first: 300 compressed bytes give 01 00 00 01
// 2C.
void write_message_prefix(std::uint8_t* at, bool compressed, std::size_t length) {
  at[0] = compressed ? 1 : 0;
  at[1] = std::uint8_t(length >> 24);
  at[2] = std::uint8_t(length >> 16);
  at[3] = std::uint8_t(length >> 8);
  at[4] = std::uint8_t(length);
}

// Shared by the pool and the deleters made in share, so a buffer released after the pool is gone
// still has a list to return to.
struct FrameBufferPool::State {
  std::mutex mutex;
  std::vector<std::string> free;
  std::size_t keep;
  std::size_t keep_bytes;
  std::size_t kept_bytes = 0;  // the room of the buffers in `free`

  void keep_or_free(std::string& buffer) {
    std::lock_guard lock(mutex);
    const std::size_t room = buffer.capacity();
    if (room <= std::string().capacity()) return;  // no room of its own to keep
    // kept_bytes stays at or below keep_bytes, so the subtraction cannot wrap. A buffer that does
    // not fit stays with the caller, which destroys it.
    if (free.size() < keep && room <= keep_bytes - kept_bytes) {
      kept_bytes += room;
      free.push_back(std::move(buffer));
    }
  }
};

FrameBufferPool::FrameBufferPool(std::size_t keep, std::size_t keep_bytes) : state_(std::make_shared<State>()) {
  state_->keep = keep;
  state_->keep_bytes = keep_bytes;
}

std::string FrameBufferPool::take() {
  std::lock_guard lock(state_->mutex);
  if (state_->free.empty()) return {};
  std::string buffer = std::move(state_->free.back());
  state_->free.pop_back();
  state_->kept_bytes -= buffer.capacity();
  buffer.clear();
  return buffer;
}

// The buffer moves into a heap string so that its bytes keep their address, even for a short
// string stored inline. The deleter offers it to the pool when the last holder lets go.
SharedBytes FrameBufferPool::share(std::string buffer) {
  auto owned = std::shared_ptr<std::string>(new std::string(std::move(buffer)), [state = state_](std::string* b) {
    state->keep_or_free(*b);
    delete b;  // the pool keeps the bytes, not this holder
  });
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size());
  return SharedBytes(std::shared_ptr<const void>(std::move(owned)), bytes);
}

void FrameBufferPool::give_back(std::string buffer) { state_->keep_or_free(buffer); }

// message must not point into out, because growing out may move its bytes.
void MessageEncoder::append(std::span<const std::uint8_t> message, std::string& out) {
  const std::size_t start = out.size();
  if (compression_ != Compression::Zstd) {
    out.resize(start + kMessagePrefixBytes);
    out.append(reinterpret_cast<const char*>(message.data()), message.size());
    write_message_prefix(reinterpret_cast<std::uint8_t*>(out.data() + start), false, message.size());
    return;
  }
  const std::size_t bound = ZSTD_compressBound(message.size());
  // Grows geometrically: a frame buffer taken from a pool keeps its room.
  if (out.capacity() < start + kMessagePrefixBytes + bound)
    out.reserve(std::max(out.capacity() * 2, start + kMessagePrefixBytes + bound));
  // Compressed straight into the frame, without zeroing the room first.
  out.resize_and_overwrite(start + kMessagePrefixBytes + bound, [&](char* data, std::size_t) {
    auto* at = reinterpret_cast<std::uint8_t*>(data + start);
    std::size_t n = 0;
    try {
      n = compress(message, at + kMessagePrefixBytes, bound);
    } catch (...) {
      // The operation given to resize_and_overwrite must not throw. Returning start restores the
      // old length, and as success adds at least the prefix, the check below can tell failure by
      // an unchanged size.
      return start;
    }
    write_message_prefix(at, true, n);
    return start + kMessagePrefixBytes + n;
  });
  if (out.size() == start) throw std::logic_error("zstd compression within its bound");
}

void MessageEncoder::append(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  std::size_t payload = message.size();
  std::uint8_t flag = 0;
  if (compression_ == Compression::Zstd) {
    // Room for the worst case, cut to the compressed size afterwards; unlike the string overload,
    // resize zeroes it first.
    out.resize(start + kMessagePrefixBytes + ZSTD_compressBound(message.size()));
    payload = compress(message, out.data() + start + kMessagePrefixBytes, out.size() - start - kMessagePrefixBytes);
    flag = 1;
    out.resize(start + kMessagePrefixBytes + payload);
  } else {
    out.resize(start + kMessagePrefixBytes + payload);
    if (payload) std::copy(message.begin(), message.end(), out.begin() + std::ptrdiff_t(start + kMessagePrefixBytes));
  }
  out[start] = flag;
  out[start + 1] = std::uint8_t(payload >> 24);
  out[start + 2] = std::uint8_t(payload >> 16);
  out[start + 3] = std::uint8_t(payload >> 8);
  out[start + 4] = std::uint8_t(payload);
}

SharedBytes MessageEncoder::frame(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(kMessagePrefixBytes + message.size() + 64);
  append(message, out);
  return SharedBytes(std::move(out));
}

// For a transport failure only the message of status_ is used, and the code becomes Unavailable;
// otherwise status_ is returned as it is.
Status CallFailure::to_status() const {
  if (!transport_) return status_;
  return Status{StatusCode::Unavailable, "transport error: " + status_.message};
}

// For a transport failure this shows at most a recognised cause; the raw message is left to debug.
std::string display(const CallFailure& failure) {
  if (!failure.is_transport()) return display(failure.status_value());
  // A cause the user can act on is named, as at log-in: this text is often all the user sees.
  if (const auto cause = detail::named_cause(failure.status_value().message); !cause.empty())
    return "transport error: " + std::string(cause);
  return "transport error";
}

std::string debug(const CallFailure& failure) {
  return failure.is_transport() ? "transport error: " + failure.status_value().message
                                : display(failure.status_value());
}

}  // namespace oxa::network_helper
