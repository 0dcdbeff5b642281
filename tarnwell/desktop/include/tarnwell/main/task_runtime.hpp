#pragma once
// The worker pool that runs command tasks. A task may block for a long time
// (a server call, a dialog the user leaves open), so the pool grows a thread
// whenever every worker is busy instead of queueing behind them; idle workers
// are kept for the next task.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwell {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_threads = 64);
  // Lets queued and running tasks finish, then joins the workers.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Never runs the task on the calling thread. Tasks must not throw.
  void spawn(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace tarnwell
