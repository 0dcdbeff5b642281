/*
 * Runs posted functions one at a time, in posting order, on the queue's own thread; the destructor
 * lets everything already queued finish before it joins.
 */
#include "tarnwell/main/event_queue.hpp"

namespace tarnwell {

EventQueue::EventQueue() : thread_([this] { run(); }) {}

EventQueue::~EventQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void EventQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void EventQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    // Releases the captures before the mutex is taken again.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace tarnwell
