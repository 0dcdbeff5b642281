#pragma once
// A stand-in for the create_feature2 call: takes the upload channel's items
// on a thread of its own, encodes and decodes each one as the server would
// see it, and records them with how the stream ended.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::testing::reader_kit {

namespace upload = network::sending_geometry;

struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<network::proto::CreateFeatureItem> items;
  std::optional<upload::UploadChannel::Status> end;  // Ended or Abandoned once the stream is over
  bool started = false;

  std::vector<network::proto::CreateFeatureItem> snapshot();
  // Waits until the stream is over.
  upload::UploadChannel::Status wait_end();
};

enum class ConsumerMode {
  Record,   // takes every item
  Gone,     // drops the receiving end at once, as a call that failed at the start
  Stalled,  // takes nothing until released
};

class RecordingClient final : public upload::FeatureStreamClient {
 public:
  explicit RecordingClient(ConsumerMode mode = ConsumerMode::Record);
  upload::CallHandle start_create_feature2(upload::UploadReceiver items) const override;

  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // What a call that ended well answers.
  network::proto::CreateFeatureResponse reply;

 private:
  ConsumerMode mode_;
};

// A sink on a recording client, with the import's end of the call-handle channel.
struct TestUpload {
  std::shared_ptr<RecordingClient> client;
  upload::CallHandleChannel::Receiver call_handles;
  upload::UploadSink sink;

  explicit TestUpload(ConsumerMode mode = ConsumerMode::Record, std::vector<std::optional<std::int64_t>> ids = {},
                      upload::HeaderContext header = {});

  // Releases the sink's own handles and waits for the recorded stream to end.
  std::vector<network::proto::CreateFeatureItem> finish();
};

}  // namespace oxa::testing::reader_kit
