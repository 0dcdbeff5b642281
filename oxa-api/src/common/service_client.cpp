#include "oxa/api/common/service_client.hpp"

#include <string_view>

#include <fmt/format.h>

#include "oxa/network/codec.hpp"

namespace oxa::api {
namespace {

// Small items are gathered into one data frame up to this size, so a stream
// of headers and end markers does not cost a frame (and a wake-up) each.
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

// The request body of a client-streaming call: polls the caller's stream,
// encodes and frames each item. The encode buffer is reused between items.
class StreamBody final : public nh::Body {
 public:
  StreamBody(std::unique_ptr<MessageSource> source, nh::Compression compression)
      : source_(std::move(source)), encoder_(compression) {}

  nh::BodyPoll poll_frame(const nh::Waker& waker) override {
    if (end_) return nh::BodyEnd{};
    if (failed_) return source_->failure();
    std::vector<std::uint8_t> out;
    while (out.size() < kGatherBytes) {
      StreamPoll poll = source_->poll_message(waker);
      if (poll == StreamPoll::Item) {
        scratch_.clear();
        source_->append_encoded(scratch_);
        if (out.empty()) out.reserve(scratch_.size() + nh::kMessagePrefixBytes);
        encoder_.append({reinterpret_cast<const std::uint8_t*>(scratch_.data()), scratch_.size()}, out);
        continue;
      }
      if (poll == StreamPoll::End) end_ = true;
      if (poll == StreamPoll::Failed) failed_ = true;
      break;
    }
    if (!out.empty()) return nh::Frame{nh::DataFrame{nh::SharedBytes(std::move(out))}};
    if (end_) return nh::BodyEnd{};
    if (failed_) return source_->failure();
    return nh::BodyPending{};
  }

 private:
  std::unique_ptr<MessageSource> source_;
  nh::MessageEncoder encoder_;
  std::string scratch_;
  bool end_ = false;
  bool failed_ = false;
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
  request.body = std::move(body);
  return request;
}

CallResult<Response> ServiceClient::send(nh::Request request) const {
  if (auto ready = service_.ready(); !ready)
    return std::unexpected(nh::Status{nh::StatusCode::Unknown, "Service was not ready: " + display(ready.error())});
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
  auto body = std::make_unique<StreamBody>(std::move(items), settings_.send_compression);
  auto response = send(make_request(method, std::move(body)));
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
