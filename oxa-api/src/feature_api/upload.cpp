/*
 * Runs the streaming feature uploads, each on a thread of its own that pulls items from a channel
 * through a stream source. The caller's side keeps an aborter for that channel; aborting it makes
 * the source report a Cancelled failure, so a partial upload isn't ended like a complete one.
 * Results pass from the call's thread through plain variables, which may be read only after the
 * join.
 */
#include "oxa/api/feature_api/upload.hpp"

#include <deque>
#include <optional>
#include <thread>

#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"
#include "oxa/network/texture/texture.hpp"

namespace oxa::api {
namespace {

namespace sg = network::sending_geometry;
namespace texture = network::texture;

nh::Status upload_canceled() { return {nh::StatusCode::Cancelled, "Upload canceled"}; }

// The upload channel as the call's message source.
class UploadSource final : public MessageSource {
 public:
  explicit UploadSource(sg::UploadReceiver items) : items_(std::move(items)) {}

  // Each poll first drops the item the previous poll offered, then serves the rest of the batch,
  // and asks the channel only once the batch is empty. If poll_some takes 3 items, this poll and
  // the next two return Item, and the fourth goes back to the channel.
  StreamPoll poll_message(const nh::Waker& waker) override {
    // The last item is encoded by now; its buffers serve the reader again.
    if (!taken_.empty()) {
      sg::recycle(std::move(taken_.front()));
      taken_.pop_front();
    }
    if (!taken_.empty()) return StreamPoll::Item;
    // The waker is captured by copy because the callback may run after this poll has returned.
    switch (items_.poll_some(taken_, kTakenAtOnce, [waker] { waker.wake(); })) {
      case sg::UploadChannel::Status::Item: return StreamPoll::Item;
      case sg::UploadChannel::Status::Pending: return StreamPoll::Pending;
      case sg::UploadChannel::Status::Ended: return StreamPoll::End;
      case sg::UploadChannel::Status::Abandoned: break;
    }
    return StreamPoll::Failed;
  }
  // Valid only after a poll returned Item, as it reads the front without checking for an empty
  // batch.
  void append_encoded(std::string& out) const override { sg::append_encoded(taken_.front(), out); }
  nh::Status failure() const override { return upload_canceled(); }

 private:
  // Items taken from the channel in one go; the front one is the current.
  // Small against the channel's capacity, so an abort leaves few of them to send.
  static constexpr std::size_t kTakenAtOnce = 32;
  sg::UploadReceiver items_;
  std::deque<sg::UploadItem> taken_;
};

class UploadCallTask final : public sg::CallTask {
 public:
  // The aborter is taken here, before the body moves the receiver into the thread.
  UploadCallTask(OxaFeatureApiClient client, sg::UploadReceiver items) : aborter_(items.aborter()) {
    thread_ = std::thread([this, client = std::move(client), items = std::move(items)]() mutable {
      auto reply = client.create_feature2(std::make_unique<UploadSource>(std::move(items)));
      if (!reply) {
        result_ = std::unexpected(helper::Report::from(std::move(reply.error())));
        return;
      }
      sg::CreateFeatureReply out;
      out.response = std::move(reply->message);
      for (const auto& h : reply->metadata) out.metadata.emplace_back(h.name, h.value);
      result_ = std::move(out);
    });
  }
  // A task dropped without wait() aborts first, or the join could last as long as the sender keeps
  // the channel open.
  ~UploadCallTask() override {
    if (thread_.joinable()) {
      aborter_.abort();
      thread_.join();
    }
  }
  // Gives the outcome once: a second call skips the join, finds result_ empty and returns an
  // error.
  helper::Result<sg::CreateFeatureReply> wait() override {
    if (thread_.joinable()) thread_.join();
    if (!result_) return std::unexpected(helper::Report::msg("The call's result was already taken"));
    auto out = std::move(*result_);
    // Moving out of an optional leaves it engaged, so the reset is what marks the result as taken.
    result_.reset();
    return out;
  }
  // Doesn't join, so wait() still collects the outcome.
  void cancel() override { aborter_.abort(); }

 private:
  sg::UploadChannel::Aborter aborter_;
  std::optional<helper::Result<sg::CreateFeatureReply>> result_;
  std::thread thread_;
};

class TextureStream final : public RequestStream<proto::TextureUploadItem> {
 public:
  explicit TextureStream(texture::TextureChannel::Receiver items) : items_(std::move(items)) {}
  StreamPoll poll_next(proto::TextureUploadItem& out, const nh::Waker& waker) override {
    std::optional<proto::TextureUploadItem> item;
    switch (items_.poll(item, [waker] { waker.wake(); })) {
      case texture::TextureChannel::Status::Item: out = std::move(*item); return StreamPoll::Item;
      case texture::TextureChannel::Status::Pending: return StreamPoll::Pending;
      case texture::TextureChannel::Status::Ended: return StreamPoll::End;
      case texture::TextureChannel::Status::Abandoned: break;
    }
    return StreamPoll::Failed;
  }
  nh::Status failure() const override { return upload_canceled(); }

 private:
  texture::TextureChannel::Receiver items_;
};

}  // namespace

// The call starts at once, with its own copy of the client.
sg::CallHandle FeatureUploadClient::start_create_feature2(sg::UploadReceiver items) const {
  return std::make_unique<UploadCallTask>(client_, std::move(items));
}

helper::Result<void> stream_texture_for_tin2(const OxaFeatureApiClient& client, const std::string& file_path,
                                             std::uint64_t feature_id) {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa3_api::feature_api", "stream_texture_for_tin2");
  auto [tx, rx] = texture::TextureChannel::create(1);
  auto aborter = rx.aborter();
  // Written by the call's thread and read after the join, so it needs no lock.
  std::optional<nh::Status> call_failure;
  std::thread call([&, rx = std::move(rx)]() mutable {
    auto reply = client.stream_texture_upload(std::make_unique<TextureStream>(std::move(rx)));
    if (!reply) call_failure = std::move(reply.error());
  });
  auto sent = texture::send_texture(std::move(tx), file_path, feature_id);
  if (!sent) aborter.abort();  // reset the call rather than end its stream
  call.join();
  if (call_failure) {
    // The packets failing on a closed channel means the call failed first: its status is the cause.
    const auto* packet_error = sent ? nullptr : sent.error().cause_as<sg::UploadError>();
    if (sent || (packet_error && packet_error->kind() == sg::UploadError::Kind::ReceiverGone))
      return std::unexpected(helper::Report::from(std::move(*call_failure)));
  }
  // Any other sending error is returned as it is. The abort above may have made the call fail too,
  // but its Cancelled status would only hide the cause.
  return sent;
}

}  // namespace oxa::api
