#pragma once
// A stand-in for the create_feature2 call: takes the upload channel's items
// on a thread of its own, encodes and decodes each one as the server would
// see it, and records them with how the stream ended.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "oxa/network/codec.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::network::sending_geometry::testing {

struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<proto::CreateFeatureItem> items;
  std::optional<UploadChannel::Status> end;  // Ended or Abandoned once the stream is over
  bool started = false;

  std::vector<proto::CreateFeatureItem> snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
  // Waits until the stream is over.
  UploadChannel::Status wait_end() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return end.has_value(); });
    return *end;
  }
};

enum class ConsumerMode {
  Record,      // takes every item
  Gone,        // drops the receiving end at once, as a call that failed at the start
  Stalled,     // takes nothing until released
};

class RecordingTask final : public CallTask {
 public:
  RecordingTask(std::shared_ptr<Recording> rec, UploadReceiver items, ConsumerMode mode,
                std::shared_ptr<std::atomic<bool>> release, std::optional<proto::CreateFeatureResponse> reply)
      : rec_(std::move(rec)), aborter_(items.aborter()), reply_(std::move(reply)) {
    if (mode == ConsumerMode::Gone) {
      items.close();
      finish(UploadChannel::Status::Abandoned);
      return;
    }
    thread_ = std::thread([this, items = std::move(items), mode, release]() mutable {
      if (mode == ConsumerMode::Stalled) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::string scratch;
      for (;;) {
        std::optional<UploadItem> item;
        auto status = items.recv(item);
        if (status != UploadChannel::Status::Item) {
          finish(status);
          return;
        }
        scratch.clear();
        append_encoded(*item, scratch);
        auto decoded = decode<proto::CreateFeatureItem>(scratch);
        std::lock_guard lock(rec_->mutex);
        rec_->items.push_back(decoded ? std::move(*decoded) : proto::CreateFeatureItem());
        rec_->changed.notify_all();
      }
    });
  }
  ~RecordingTask() override {
    if (thread_.joinable()) {
      aborter_.abort();
      thread_.join();
    }
  }
  helper::Result<CreateFeatureReply> wait() override {
    if (thread_.joinable()) thread_.join();
    if (rec_->wait_end() != UploadChannel::Status::Ended)
      return std::unexpected(helper::Report::msg("stream abandoned"));
    CreateFeatureReply reply;
    if (reply_) reply.response = *reply_;
    return reply;
  }
  void cancel() override { aborter_.abort(); }

 private:
  void finish(UploadChannel::Status status) {
    std::lock_guard lock(rec_->mutex);
    rec_->end = status;
    rec_->changed.notify_all();
  }
  std::shared_ptr<Recording> rec_;
  UploadChannel::Aborter aborter_;
  std::optional<proto::CreateFeatureResponse> reply_;
  std::thread thread_;
};

class RecordingClient final : public FeatureStreamClient {
 public:
  explicit RecordingClient(ConsumerMode mode = ConsumerMode::Record) : mode_(mode) {
    proto::CreateFeatureResponse r;
    r.mutable_description()->set_id(42);
    r.mutable_description()->set_name("created");
    reply_ = r;
  }
  CallHandle start_create_feature2(UploadReceiver items) const override {
    rec->started = true;
    return std::make_unique<RecordingTask>(rec, std::move(items), mode_, release, reply_);
  }

  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::optional<proto::CreateFeatureResponse> reply_;

 private:
  ConsumerMode mode_;
};

// A sink on a recording client, with the import's end of the call-handle channel.
struct TestUpload {
  std::shared_ptr<RecordingClient> client;
  CallHandleChannel::Receiver call_handles;
  UploadSink sink;

  explicit TestUpload(ConsumerMode mode = ConsumerMode::Record, std::vector<std::optional<std::int64_t>> ids = {},
                      HeaderContext header = {})
      : client(std::make_shared<RecordingClient>(mode)) {
    auto [tx, rx] = CallHandleChannel::create(1);
    call_handles = std::move(rx);
    sink.context.client = client;
    sink.context.feature_property_ids = std::move(ids);
    sink.context.call_handles = std::move(tx);
    sink.header_context = std::move(header);
  }

  // Releases the sink's own handles and waits for the recorded stream to end.
  std::vector<proto::CreateFeatureItem> finish() {
    sink.context.call_handles.release();
    client->rec->wait_end();
    return client->rec->snapshot();
  }
};

}  // namespace oxa::network::sending_geometry::testing
