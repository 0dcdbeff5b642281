#pragma once
// Between the reporting set-up and the telemetry installation.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace oxa::api {

// The telemetry runtime: one worker thread that runs the exporter's
// background work in order, kept until the process ends.
class TelemetryExecutor {
 public:
  TelemetryExecutor() : worker_([this] { run(); }) {}
  ~TelemetryExecutor() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

// The runtime current on this thread while the set-up calls setup_telemetry.
extern thread_local TelemetryExecutor* current_telemetry_executor;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name);

}  // namespace oxa::api
