#include "tarnwell/main/task_runtime.hpp"

namespace tarnwell {

TaskRuntime::TaskRuntime(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every idle worker may already be promised to an earlier queued task.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
  }
}

}  // namespace tarnwell
