#pragma once
// A plain event loop: one thread runs the posted functions one after another.
// The window has GTK's loop; the HTTP test mode and the tests use this one.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwell {

class EventQueue {
 public:
  EventQueue();
  // Runs what is already posted, then stops the thread.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void post(std::function<void()> fn);
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwell
