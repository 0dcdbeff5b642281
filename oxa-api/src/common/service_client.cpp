#include "oxa/api/common/service_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "oxa/helper/cores.hpp"
#include "oxa/network/codec.hpp"

namespace oxa::api {
namespace {

// Small items are gathered into one data frame up to this size, so a stream
// of headers and end markers does not cost a frame (and a wake-up) each.
// Larger gathers measured slower: the batches in flight then outgrow the
// cache between the encoding worker and the I/O thread that encrypts them.
constexpr std::size_t kGatherBytes = 64 * 1024;

nh::Status missing_reply() { return {nh::StatusCode::Internal, "Missing response message."}; }

std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

CallResult<void> decode_reply(const std::vector<std::uint8_t>& bytes, google::protobuf::Message& out) {
  auto decoded = network::decode_into(as_chars(bytes), out);
  if (!decoded) return std::unexpected(nh::Status{nh::StatusCode::Internal, decoded.error().message()});
  return {};
}

// Frame buffers outlive the stream that wrote them. A stream that began with
// an empty pool of its own faulted in some 3 MB of fresh pages while
// encoding; uploads one after another now write into the same room. Bounded
// in bytes, so a stream of large items leaves no more behind than this.
nh::FrameBufferPool& frame_buffers() {
  static nh::FrameBufferPool pool(32, 16u << 20);
  return pool;
}

// zstd contexts outlive the stream as well: each keeps a workspace that a
// fresh context would allocate and touch anew for every stream. At most as
// many are kept as run at once.
class ZstdEncoders {
 public:
  explicit ZstdEncoders(std::size_t keep) : keep_(keep) {}

  std::unique_ptr<nh::MessageEncoder> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto encoder = std::move(free_.back());
        free_.pop_back();
        // The last stream's values tell nothing of the next one's.
        encoder->probe_next();
        return encoder;
      }
    }
    return std::make_unique<nh::MessageEncoder>(nh::Compression::Zstd);
  }

  void give_back(std::unique_ptr<nh::MessageEncoder> encoder) {
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(encoder));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<nh::MessageEncoder>> free_;
  std::size_t keep_;
};

// Workers of one zstd stream, at most: one reads while the others compress.
// Three compress about 1.5 GB/s of large messages, more than the reader
// encodes; more workers only added wake-ups, and beside a producer and the
// I/O thread they slowed an upload down.
constexpr std::size_t kMaxZstdWorkers = 4;

ZstdEncoders& zstd_encoders() {
  static ZstdEncoders encoders(kMaxZstdWorkers);
  return encoders;
}

// The request body of a client-streaming call. Items are encoded (and, with
// zstd, compressed) on threads of this body, not on the engine's I/O thread,
// which only hands finished frames to the connection and encrypts them: the
// two run side by side. Reading the source is serial: one worker, the
// reader, takes a batch of items from it, encodes them and numbers the
// batch. Without compression it encodes each item behind its prefix straight
// into the frame buffer. With zstd the reader hands the batch on and reads
// the next one at once, while the other workers compress the batches handed
// on (one zstd frame per message); the reader keeps going, so encoding never
// waits for a compressing worker to wake, and it compresses batches itself
// when it cannot read. A batch cut short because the source has nothing more
// for now is compressed by the reader. Batches that zstd cannot shrink are
// framed by the reader as stored frames around the messages where it encodes
// them, as without compression, but for probes: which batches go so is the
// encoders' own policy (MessageEncoder::StreamPolicy), which this body only
// asks. The reader waits on a condition of its own, so
// that a wake for reading never goes to a worker that only compresses (when
// any worker took the reading in turn, the stream of stored frames, which
// only reads, woke them in turn and ran at two thirds of the pace without
// compression on three cores). Workers are counted on the cores the process
// may run on, not the machine's. Frames
// leave in the order of their numbers. At most `in_flight` batches are out
// of the source and not yet sent, so a slow connection stops the workers
// and, through the full upload channel, the producer.
class WorkerStreamBody final : public nh::Body {
 public:
  WorkerStreamBody(std::unique_ptr<MessageSource> source, nh::Compression compression)
      : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    state_->compression = compression;
    // A weak reference: a wake that comes after the body is gone does nothing.
    state_->source_waker = nh::Waker(std::weak_ptr<nh::WakeTarget>(state_));
    const unsigned cores = std::max(2u, oxa::helper::usable_cores());
    const std::size_t workers =
        compression == nh::Compression::Zstd ? std::clamp<std::size_t>(cores - 1, 1, kMaxZstdWorkers) : 1;
    // Two batches per worker (one compressed, one waiting), and never fewer
    // than sixteen: the reader is woken only once half have left (see
    // poll_frame), and the half still out must keep the engine's next
    // socket write full.
    state_->in_flight = std::max<std::uint64_t>(16, 2 * workers + 2);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([s = state_.get(), i] { run(*s, i == 0); });
  }

  ~WorkerStreamBody() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
    state_->reader_cv.notify_all();
    for (auto& w : workers_) w.join();
    for (auto& room : state_->scratch) state_->pool.give_back(std::move(room));
  }

  nh::BodyPoll poll_frame(const nh::Waker& waker) override {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (auto it = s.ready.find(s.next_out); it != s.ready.end()) {
      nh::SharedBytes bytes = std::move(it->second);
      s.ready.erase(it);
      ++s.next_out;
      // The reader waiting for room is woken once half the batches have
      // left, not for each one: it then reads several in a row, where one
      // wake-up per frame sent kept the reader, the engine and the producer
      // taking turns on the cores. The batches still out are sent without it.
      const bool room = s.next_seq - s.next_out <= s.in_flight / 2;
      lock.unlock();
      if (room) s.reader_cv.notify_one();
      return nh::Frame{nh::DataFrame{std::move(bytes)}};
    }
    if (s.source_done && s.next_out == s.next_seq) {
      if (s.failure) return *s.failure;
      return nh::BodyEnd{};
    }
    s.engine_waiting = true;
    s.engine_waker = waker;
    return nh::BodyPending{};
  }

 private:
  using Policy = nh::MessageEncoder::StreamPolicy;

  // A batch read and encoded, waiting for a worker to compress it.
  struct Batch {
    std::uint64_t seq = 0;
    std::string encoded;
    std::vector<std::size_t> ends;  // where each message ends in `encoded`
    Policy::Form form = Policy::Form::Compressed;
  };

  // The workers wait for `work_or_stop`: the reader on `reader_cv`, the
  // others on `cv`. Each change that makes it true lets one more worker go,
  // so one notified worker is enough.
  struct State final : nh::WakeTarget {
    std::mutex mutex;
    std::condition_variable cv;         // workers that only compress
    std::condition_variable reader_cv;  // the reader
    std::unique_ptr<MessageSource> source;  // read by the reader while it set `reading`
    nh::Compression compression = nh::Compression::None;
    std::uint64_t in_flight = 16;           // set before the workers start
    nh::Waker source_waker;                 // set before the workers start
    bool reading = false;
    std::uint64_t source_wakes = 0;
    std::optional<std::uint64_t> pending_at;  // source_wakes when the source last had nothing
    bool source_done = false;
    std::optional<nh::Status> failure;
    std::uint64_t next_seq = 0;  // batches taken from the source
    std::uint64_t next_out = 0;  // batches handed to the engine
    std::deque<Batch> to_compress;
    std::size_t compressing = 0;  // workers compressing a batch now
    Policy zstd_policy;  // which batches go stored, and which probe
    // Room for the next reads: that of compressed batches, and of reads that
    // found no item. Kept apart from the frame pool, which the resend buffer
    // holds empty for much of a zstd stream.
    std::vector<std::string> scratch;
    std::map<std::uint64_t, nh::SharedBytes> ready;
    bool engine_waiting = false;
    nh::Waker engine_waker;
    bool stop = false;
    nh::FrameBufferPool& pool = frame_buffers();

    void wake() override {
      {
        std::lock_guard lock(mutex);
        ++source_wakes;
      }
      reader_cv.notify_one();
    }

    // With the lock held.
    bool may_read() const {
      return !source_done && !reading && next_seq - next_out < in_flight &&
             (!pending_at || *pending_at != source_wakes);
    }
    bool work_or_stop(bool reader) const { return stop || (reader && may_read()) || !to_compress.empty(); }

    // With the lock held: the engine's waker when the next frame is due or the stream is over.
    nh::Waker take_engine_waker() {
      const bool due = ready.contains(next_out) || (source_done && next_out == next_seq);
      if (!engine_waiting || !due) return {};
      engine_waiting = false;
      return std::exchange(engine_waker, nh::Waker());
    }

    // With the lock held; unlocks it to wake the engine.
    void publish(std::unique_lock<std::mutex>& lock, std::uint64_t seq, nh::SharedBytes bytes) {
      ready.emplace(seq, std::move(bytes));
      nh::Waker waker = take_engine_waker();
      lock.unlock();
      waker.wake();
    }
  };

  static void run(State& s, bool reader) {
    const bool zstd = s.compression == nh::Compression::Zstd;
    std::unique_ptr<nh::MessageEncoder> encoder = zstd ? zstd_encoders().take() : nullptr;
    Policy::WorkerMark mark;
    std::condition_variable& cv = reader ? s.reader_cv : s.cv;
    std::unique_lock lock(s.mutex);
    for (;;) {
      cv.wait(lock, [&] { return s.work_or_stop(reader); });
      if (s.stop) {
        lock.unlock();
        if (encoder) zstd_encoders().give_back(std::move(encoder));
        return;
      }
      // Reading goes first: it is the one serial step.
      if (reader && s.may_read()) {
        s.reading = true;
        const std::uint64_t wakes_before = s.source_wakes;
        const Policy::Form form = zstd ? s.zstd_policy.next_batch() : Policy::Form::Compressed;
        const bool stored = form == Policy::Form::Stored;
        std::string into;
        if (!s.scratch.empty()) {
          into = std::move(s.scratch.back());
          s.scratch.pop_back();
        }
        lock.unlock();

        // Without compression, and for stored frames, this buffer is the
        // frame; with zstd it holds the batch's messages until a worker has
        // compressed them.
        if (into.capacity() <= std::string().capacity()) into = s.pool.take();
        into.clear();
        std::vector<std::size_t> ends;
        StreamPoll last = StreamPoll::Item;
        while (into.size() < kGatherBytes) {
          last = s.source->poll_message(s.source_waker);
          if (last != StreamPoll::Item) break;
          const std::size_t start = into.size();
          const std::size_t room = !zstd ? nh::kMessagePrefixBytes : stored ? s.zstd_policy.stored_room() : 0;
          into.resize(start + room);
          s.source->append_encoded(into);
          if (stored)
            s.zstd_policy.frame_stored(into, start, room);
          else if (!zstd)
            nh::write_message_prefix(reinterpret_cast<std::uint8_t*>(into.data() + start), false,
                                     into.size() - start - nh::kMessagePrefixBytes);
          ends.push_back(into.size());
        }
        std::optional<nh::Status> failure;
        if (last == StreamPoll::Failed) failure = s.source->failure();

        lock.lock();
        s.reading = false;
        s.pending_at.reset();
        if (last == StreamPoll::Pending) s.pending_at = wakes_before;
        if (last == StreamPoll::End || last == StreamPoll::Failed) {
          s.source_done = true;
          s.failure = std::move(failure);
        }
        if (ends.empty()) {
          s.scratch.push_back(std::move(into));
          nh::Waker waker = s.take_engine_waker();
          lock.unlock();
          waker.wake();
          lock.lock();
          continue;
        }
        const std::uint64_t seq = s.next_seq++;
        if (zstd && !stored && last != StreamPoll::Item) {
          // The source has nothing more for now: handing the batch to
          // another worker would only add a wake-up before it leaves.
          ++s.compressing;
          const bool probe_first = s.zstd_policy.probe_first(form, mark);
          lock.unlock();
          compress_and_publish(s, *encoder, Batch{seq, std::move(into), std::move(ends), form}, probe_first, lock);
          lock.lock();
          continue;
        }
        if (zstd && !stored) {
          s.to_compress.push_back(Batch{seq, std::move(into), std::move(ends), form});
          // A worker compressing now takes the next batch when it is done;
          // another is woken only when the batches wait for more than those.
          // Each wake-up costs a system call on both sides.
          if (s.to_compress.size() > s.compressing) s.cv.notify_one();
          continue;
        }
        lock.unlock();
        nh::SharedBytes bytes = s.pool.share(std::move(into));
        lock.lock();
        s.publish(lock, seq, std::move(bytes));
        lock.lock();
        continue;
      }

      Batch batch = std::move(s.to_compress.front());
      s.to_compress.pop_front();
      const bool probe_first = s.zstd_policy.probe_first(batch.form, mark);
      ++s.compressing;
      lock.unlock();
      compress_and_publish(s, *encoder, std::move(batch), probe_first, lock);
      lock.lock();
    }
  }

  // Compresses a batch counted in `compressing`, without the lock, and
  // publishes it; returns with the lock released.
  static void compress_and_publish(State& s, nh::MessageEncoder& encoder, Batch batch, bool probe_first,
                                   std::unique_lock<std::mutex>& lock) {
    std::string out = s.pool.take();
    Policy::compress(encoder, probe_first, batch.encoded, batch.ends, out);
    nh::SharedBytes bytes = s.pool.share(std::move(out));
    lock.lock();
    --s.compressing;
    s.zstd_policy.record(batch.seq, batch.form, encoder);
    s.scratch.push_back(std::move(batch.encoded));
    s.publish(lock, batch.seq, std::move(bytes));
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

// A unary or server-streaming request: the one encoded, framed message.
nh::BodyPtr single_message_body(const google::protobuf::Message& message, nh::Compression compression) {
  std::string encoded = network::encode(message);
  nh::MessageEncoder encoder(compression);
  return nh::bytes_body(encoder.frame({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()}));
}

// Reads the one reply message of a unary or client-streaming call.
CallResult<nh::Metadata> read_single_reply(Response response, google::protobuf::Message& reply) {
  nh::Metadata metadata = response.head.headers;
  if (auto status = nh::status_from_headers(response.head.headers); status && !status->ok())
    return std::unexpected(std::move(*status));
  auto first = response.call.next_message();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(missing_reply());
  if (auto decoded = decode_reply(**first, reply); !decoded) {
    response.call.cancel();
    return std::unexpected(std::move(decoded.error()));
  }
  // Exactly one message: a second one is a protocol error at once, so a
  // server that keeps sending cannot fill the client's memory.
  auto second = response.call.next_message();
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) {
    response.call.cancel();
    return std::unexpected(nh::Status{nh::StatusCode::Internal, "More than one reply message to a unary call."});
  }
  for (const auto& header : response.call.trailers()) metadata.add(header.name, header.value);
  return metadata;
}

}  // namespace

CallResult<bool> ReplyReader::next_into(google::protobuf::Message& out) {
  if (done_) return false;
  auto message = call_.next_message();
  if (!message) {
    done_ = true;
    return std::unexpected(std::move(message.error()));
  }
  if (!*message) {
    done_ = true;
    return false;
  }
  received_ += (*message)->size();
  if (received_ > max_bytes_) {
    done_ = true;
    call_.cancel();
    return std::unexpected(nh::Status{
        nh::StatusCode::ResourceExhausted,
        fmt::format("The listing's replies passed the limit of {} bytes; the listing was stopped.", max_bytes_)});
  }
  out.Clear();
  if (auto decoded = decode_reply(**message, out); !decoded) {
    done_ = true;
    call_.cancel();
    return std::unexpected(std::move(decoded.error()));
  }
  return true;
}

nh::Request ServiceClient::make_request(std::string_view method, nh::BodyPtr body) const {
  nh::Request request;
  request.head.path = "/" + service_name_ + "/" + std::string(method);
  request.head.headers = settings_.headers;
  request.head.identity = nh::CallIdentity{service_name_, std::string(method)};
  request.head.compression = settings_.send_compression;
  request.head.accept_zstd = settings_.accept_zstd;
  request.head.deadline = settings_.deadline;
  request.body = std::move(body);
  return request;
}

CallResult<Response> ServiceClient::send(nh::Request request) const {
  if (auto ready = service_.ready(request.head.deadline); !ready) {
    // A deadline that passed while waiting is the call's own status.
    if (!ready.error().is_transport()) return std::unexpected(ready.error().status_value());
    return std::unexpected(nh::Status{nh::StatusCode::Unknown, "Service was not ready: " + display(ready.error())});
  }
  auto response = service_.call(std::move(request));
  if (!response) return std::unexpected(response.error().to_status());
  return std::move(*response);
}

CallResult<nh::Metadata> ServiceClient::unary_into(std::string_view method, const google::protobuf::Message& request,
                                                   google::protobuf::Message& reply) const {
  auto response = send(make_request(method, single_message_body(request, settings_.send_compression)));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_single_reply(std::move(*response), reply);
}

CallResult<nh::Metadata> ServiceClient::client_streaming_into(std::string_view method,
                                                              std::unique_ptr<MessageSource> items,
                                                              google::protobuf::Message& reply) const {
  auto response =
      send(make_request(method, std::make_unique<WorkerStreamBody>(std::move(items), settings_.send_compression)));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_single_reply(std::move(*response), reply);
}

CallResult<ReplyReader> ServiceClient::server_streaming_reader(std::string_view method,
                                                               const google::protobuf::Message& request) const {
  auto response = send(make_request(method, single_message_body(request, settings_.send_compression)));
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto status = nh::status_from_headers(response->head.headers); status && !status->ok())
    return std::unexpected(std::move(*status));
  return ReplyReader(std::move(response->call), settings_.max_listing_bytes);
}

}  // namespace oxa::api
