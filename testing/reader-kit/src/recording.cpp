/*
 * Plays the receiving end of an upload so that a test can read back what was streamed.
 * RecordingClient starts a RecordingTask, whose thread takes items from the channel and appends
 * them to the Recording that client and task share; the mutex and condition variable there guard
 * the items and the end status. TestUpload ties a client and the call handle channel to a sink
 * context. Its finish belongs after the last push: it releases the sender, waits for the end and
 * only then copies the items.
 */
#include "oxa/testing/reader_kit/recording.hpp"

#include <chrono>
#include <string>

#include "oxa/network/codec.hpp"
#include "oxa/network/sending_geometry/upload_item.hpp"

namespace oxa::testing::reader_kit {
namespace {

class RecordingTask final : public upload::CallTask {
 public:
  RecordingTask(std::shared_ptr<Recording> rec, upload::UploadReceiver items, ConsumerMode mode,
                std::shared_ptr<std::atomic<bool>> release, network::proto::CreateFeatureResponse reply)
      : rec_(std::move(rec)), aborter_(items.aborter()), reply_(std::move(reply)) {
    // No thread runs in this mode, so the end status is set here; otherwise wait_end would block
    // for good.
    if (mode == ConsumerMode::Gone) {
      items.close();
      finish(upload::UploadChannel::Status::Abandoned);
      return;
    }
    thread_ = std::thread([this, items = std::move(items), mode, release]() mutable {
      if (mode == ConsumerMode::Stalled) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::string scratch;
      for (;;) {
        std::optional<upload::UploadItem> item;
        auto status = items.recv(item);
        if (status != upload::UploadChannel::Status::Item) {
          finish(status);
          return;
        }
        // Through the wire form, so that what is recorded is what a server reads.
        scratch.clear();
        upload::append_encoded(*item, scratch);
        auto decoded = network::decode<network::proto::CreateFeatureItem>(scratch);
        std::lock_guard lock(rec_->mutex);
        // An item that fails to decode is kept as an empty one, so positions and counts still
        // match the stream.
        rec_->items.push_back(decoded ? std::move(*decoded) : network::proto::CreateFeatureItem());
        rec_->changed.notify_all();
      }
    });
  }
  ~RecordingTask() override {
    if (thread_.joinable()) {
      // The thread uses this object and must end before the members go. The abort comes first, as
      // the thread otherwise goes on receiving until the stream ends.
      aborter_.abort();
      thread_.join();
    }
  }
  helper::Result<upload::CreateFeatureReply> wait() override {
    if (thread_.joinable()) thread_.join();
    if (rec_->wait_end() != upload::UploadChannel::Status::Ended)
      return std::unexpected(helper::Report::msg("stream abandoned"));
    upload::CreateFeatureReply reply;
    reply.response = reply_;
    return reply;
  }
  void cancel() override { aborter_.abort(); }

 private:
  // Sets the status under the mutex before notifying, so a waiter in wait_end cannot miss it.
  void finish(upload::UploadChannel::Status status) {
    std::lock_guard lock(rec_->mutex);
    rec_->end = status;
    rec_->changed.notify_all();
  }
  std::shared_ptr<Recording> rec_;
  upload::UploadChannel::Aborter aborter_;
  network::proto::CreateFeatureResponse reply_;
  std::thread thread_;
};

}  // namespace

std::vector<network::proto::CreateFeatureItem> Recording::snapshot() {
  std::lock_guard lock(mutex);
  return items;
}

upload::UploadChannel::Status Recording::wait_end() {
  std::unique_lock lock(mutex);
  // The predicate lets a call that comes after the end return at once, so wait and TestUpload can
  // both ask.
  changed.wait(lock, [&] { return end.has_value(); });
  return *end;
}

RecordingClient::RecordingClient(ConsumerMode mode) : mode_(mode) {
  reply.mutable_description()->set_id(42);
  reply.mutable_description()->set_name("created");
}

upload::CallHandle RecordingClient::start_create_feature2(upload::UploadReceiver items) const {
  rec->started = true;
  return std::make_unique<RecordingTask>(rec, std::move(items), mode_, release, reply);
}

TestUpload::TestUpload(ConsumerMode mode, std::vector<std::optional<std::int64_t>> ids, upload::HeaderContext header)
    : client(std::make_shared<RecordingClient>(mode)) {
  auto [tx, rx] = upload::CallHandleChannel::create(1);
  call_handles = std::move(rx);
  sink.context.client = client;
  sink.context.feature_property_ids = std::move(ids);
  sink.context.call_handles = std::move(tx);
  sink.header_context = std::move(header);
}

std::vector<network::proto::CreateFeatureItem> TestUpload::finish() {
  sink.context.call_handles.release();
  client->rec->wait_end();
  return client->rec->snapshot();
}

}  // namespace oxa::testing::reader_kit
