#pragma once
// Generated-style service clients: the unary, client-streaming and
// server-streaming calls of one gRPC service, on a copy of its bundle's
// ClientService. Messages are encoded with the protocol codec (so that
// PropertyBatch keeps its wire order), compressed with zstd when the client
// is set to, and framed; replies are decoded with the codec's field-naming
// errors. The calls block the calling thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "oxa/api/common/client_service.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace oxa::api {

template <class T>
using CallResult = std::expected<T, nh::Status>;

// The reply of a unary or client-streaming call with the response metadata
// (the first header block and the trailers, merged).
template <class M>
struct UnaryReply {
  M message;
  nh::Metadata metadata;
};

// What a request stream hands out when polled.
enum class StreamPoll {
  Item,     // the next item was written into the caller's message
  Pending,  // nothing yet: the stream wakes the waker when it has more
  End,      // no more items
  Failed,   // the producer failed; the call fails with the stream's status
};

// The caller's side of a client-streaming call, read on the engine's I/O
// thread while the call runs. Implementations must not block in poll_message.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual StreamPoll poll_message(const nh::Waker& waker) = 0;
  // Appends the encoding of the item of the last poll that answered Item.
  // Sources that hold their items already encoded append the bytes as they are.
  virtual void append_encoded(std::string& out) const = 0;
  // The status of a poll that answered Failed.
  virtual nh::Status failure() const { return {nh::StatusCode::Cancelled, "The request stream failed"}; }
};

// A request stream of items of type M.
template <class M>
class RequestStream {
 public:
  virtual ~RequestStream() = default;
  // Writes the next item into `out` (reused between polls) and answers Item.
  virtual StreamPoll poll_next(M& out, const nh::Waker& waker) = 0;
  virtual nh::Status failure() const { return {nh::StatusCode::Cancelled, "The request stream failed"}; }
};

// A request stream over a list given up front.
template <class M>
class ListStream final : public RequestStream<M> {
 public:
  explicit ListStream(std::vector<M> items) : items_(std::move(items)) {}
  StreamPoll poll_next(M& out, const nh::Waker&) override {
    if (next_ == items_.size()) return StreamPoll::End;
    out = std::move(items_[next_++]);
    return StreamPoll::Item;
  }

 private:
  std::vector<M> items_;
  std::size_t next_ = 0;
};

namespace detail {
template <class M>
class TypedSource final : public MessageSource {
 public:
  explicit TypedSource(std::unique_ptr<RequestStream<M>> stream) : stream_(std::move(stream)) {}
  StreamPoll poll_message(const nh::Waker& waker) override { return stream_->poll_next(item_, waker); }
  void append_encoded(std::string& out) const override { network::encode(item_, out); }
  nh::Status failure() const override { return stream_->failure(); }

 private:
  std::unique_ptr<RequestStream<M>> stream_;
  M item_;
};
}  // namespace detail

// A listing's replies together may not pass this many bytes: the largest
// real listing is far smaller, and a server that streams without end must
// not fill the client's memory.
inline constexpr std::uint64_t kMaxListingBytes = 256u << 20;

// The replies of a server-streaming call, read one by one.
class ReplyReader {
 public:
  ReplyReader() = default;
  explicit ReplyReader(nh::Call call, std::uint64_t max_bytes = kMaxListingBytes)
      : call_(std::move(call)), max_bytes_(max_bytes) {}
  // Decodes the next item into `out`: true for an item, false at the end
  // (status OK); a non-OK status, an item that does not decode or replies
  // past the byte limit are the error and end the stream.
  CallResult<bool> next_into(google::protobuf::Message& out);
  // Cancels the call when the stream is dropped early.
  void cancel() { call_.cancel(); }

 private:
  nh::Call call_;
  std::uint64_t max_bytes_ = kMaxListingBytes;
  std::uint64_t received_ = 0;
  bool done_ = false;
};

template <class M>
class ReplyStream {
 public:
  explicit ReplyStream(ReplyReader reader) : reader_(std::move(reader)) {}
  // The next item, nullopt at the end, or the stream's error.
  CallResult<std::optional<M>> next() {
    M item;
    auto got = reader_.next_into(item);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::optional<M>();
    return std::optional<M>(std::move(item));
  }
  // Every remaining item, or the first error.
  CallResult<std::vector<M>> collect() {
    std::vector<M> items;
    for (;;) {
      auto item = next();
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) return items;
      items.push_back(std::move(**item));
    }
  }
  void cancel() { reader_.cancel(); }

 private:
  ReplyReader reader_;
};

// The client settings the bundles set.
struct ClientSettings {
  nh::Compression send_compression = nh::Compression::None;  // requests
  bool accept_zstd = false;                                   // replies, announced
  nh::Metadata headers;  // sent with every request of the client (none in the application)
  std::uint64_t max_listing_bytes = kMaxListingBytes;  // server-streaming replies together
  // Every call ends with DeadlineExceeded when it has not finished by then,
  // its resend included (the log-in's calls); none: no time limit.
  std::optional<nh::Deadline> deadline;
};

// One service's client: its name, its ClientService copy and its settings.
// Cheap to copy; copies share the channel and the bundle's session.
class ServiceClient {
 public:
  ServiceClient(ClientService service, std::string service_name)
      : service_(std::move(service)), service_name_(std::move(service_name)) {}

  const std::string& service_name() const { return service_name_; }
  const ClientSettings& settings() const { return settings_; }
  ClientSettings& settings() { return settings_; }
  const ClientService& service() const { return service_; }

  template <class Reply>
  CallResult<UnaryReply<Reply>> unary(std::string_view method, const google::protobuf::Message& request) const {
    UnaryReply<Reply> reply;
    auto metadata = unary_into(method, request, reply.message);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    reply.metadata = std::move(*metadata);
    return reply;
  }

  template <class Reply, class Item>
  CallResult<UnaryReply<Reply>> client_streaming(std::string_view method,
                                                 std::unique_ptr<RequestStream<Item>> items) const {
    UnaryReply<Reply> reply;
    auto metadata = client_streaming_into(
        method, std::make_unique<detail::TypedSource<Item>>(std::move(items)), reply.message);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    reply.metadata = std::move(*metadata);
    return reply;
  }

  template <class Item>
  CallResult<ReplyStream<Item>> server_streaming(std::string_view method,
                                                 const google::protobuf::Message& request) const {
    auto reader = server_streaming_reader(method, request);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return ReplyStream<Item>(std::move(*reader));
  }

  // The untyped forms of the three calls.
  CallResult<nh::Metadata> unary_into(std::string_view method, const google::protobuf::Message& request,
                                      google::protobuf::Message& reply) const;
  template <class Reply>
  CallResult<UnaryReply<Reply>> client_streaming_source(std::string_view method,
                                                        std::unique_ptr<MessageSource> items) const {
    UnaryReply<Reply> reply;
    auto metadata = client_streaming_into(method, std::move(items), reply.message);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    reply.metadata = std::move(*metadata);
    return reply;
  }

  CallResult<nh::Metadata> client_streaming_into(std::string_view method, std::unique_ptr<MessageSource> items,
                                                 google::protobuf::Message& reply) const;
  CallResult<ReplyReader> server_streaming_reader(std::string_view method,
                                                  const google::protobuf::Message& request) const;

 private:
  nh::Request make_request(std::string_view method, nh::BodyPtr body) const;
  CallResult<Response> send(nh::Request request) const;

  ClientService service_;
  std::string service_name_;
  ClientSettings settings_;
};

}  // namespace oxa::api
