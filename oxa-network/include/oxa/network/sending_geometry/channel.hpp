#pragma once
// A bounded multi-producer, single-consumer queue with counted sender handles.
//
// Every copy of a Sender counts as one producer; the queue closes for the
// receiver when the last one is released and the queued items are taken.
// A send waits while the queue is full and fails, handing the item back,
// once the receiver is gone. The receiver can be driven by a blocking `recv`
// or, from an event loop, by `poll` with a wake callback.
//
// A channel made with `requires_completion` tells a normal end (some sender
// called `complete` before the last one went) from an abandoned one, so that
// a consumer can abort its stream instead of ending it as if it were whole.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace oxa::network::sending_geometry {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap, bool completion) : slots(cap), capacity(cap), requires_completion(completion) {}

  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::vector<std::optional<T>> slots;  // ring of `capacity` slots
  std::size_t head = 0;
  std::size_t size = 0;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool requires_completion;
  bool completed = false;
  bool aborted = false;
  std::function<void()> wake;  // set by a receiver that polled an empty queue

  // Takes the wake callback to run after the lock is released.
  std::function<void()> take_wake() {
    std::function<void()> w;
    w.swap(wake);
    return w;
  }
};

}  // namespace detail

template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;

  // A new channel with room for `capacity` (at least one) waiting items.
  static std::pair<Sender, Receiver> create(std::size_t capacity, bool requires_completion = false) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, requires_completion);
    state->senders = 1;
    return {Sender(state), Receiver(state)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues `item`, waiting while the queue is full. When the receiver is
    // gone (or the channel was aborted) the item is handed back.
    std::expected<void, T> send(T item) {
      if (!state_) return std::unexpected(std::move(item));
      std::function<void()> wake;
      {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !open_for_send() || state_->size < state_->capacity; });
        if (!open_for_send()) return std::unexpected(std::move(item));
        push_locked(std::move(item));
        wake = state_->take_wake();
      }
      state_->not_empty.notify_one();
      if (wake) wake();
      return {};
    }

    // Queues `item` only when there is room at once.
    std::expected<void, T> try_send(T item) {
      if (!state_) return std::unexpected(std::move(item));
      std::function<void()> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (!open_for_send() || state_->size >= state_->capacity) return std::unexpected(std::move(item));
        push_locked(std::move(item));
        wake = state_->take_wake();
      }
      state_->not_empty.notify_one();
      if (wake) wake();
      return {};
    }

    // Marks the stream as whole: when the last sender is released the
    // receiver sees a normal end.
    void complete() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->completed = true;
    }

    // True while the receiver takes items.
    bool is_open() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return open_for_send();
    }

    bool valid() const { return state_ != nullptr; }

    // Releases this handle now (the destructor does the same).
    void release() {
      if (!state_) return;
      std::function<void()> wake;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
        if (last) wake = state_->take_wake();
      }
      if (last) state_->not_empty.notify_all();
      if (wake) wake();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    bool open_for_send() const { return state_->receiver_alive && !state_->aborted; }
    void push_locked(T item) {
      auto& s = *state_;
      s.slots[(s.head + s.size) % s.capacity].emplace(std::move(item));
      ++s.size;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  // What a receive found.
  enum class Status {
    Item,       // an item was taken
    Pending,    // nothing queued yet; the wake callback runs when that changes
    Ended,      // every sender is gone and the queue is empty
    Abandoned,  // as Ended, but the stream was never completed, or it was aborted
  };

  // A handle that aborts the channel from anywhere: senders then fail and
  // the receiver sees Abandoned. Holding it keeps no producer alive.
  class Aborter {
   public:
    Aborter() = default;
    void abort() const {
      auto state = state_.lock();
      if (!state) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(state->mutex);
        state->aborted = true;
        wake = state->take_wake();
      }
      state->not_full.notify_all();
      state->not_empty.notify_all();
      if (wake) wake();
    }

   private:
    friend class BoundedChannel;
    explicit Aborter(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::ChannelState<T>> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the next item without waiting. On Pending, `wake` is kept and
    // called once when an item arrives, the last sender goes or the channel
    // is aborted.
    Status poll(std::optional<T>& out, std::function<void()> wake) {
      std::unique_lock lock(state_->mutex);
      Status status = take_locked(out);
      if (status == Status::Pending) state_->wake = std::move(wake);
      lock.unlock();
      if (status == Status::Item) state_->not_full.notify_one();
      return status;
    }

    // As poll, but takes up to `max` queued items at once, appended to `out`
    // in queue order. A consumer that drains in batches frees the producer
    // once per batch rather than once per item, so neither side wakes the
    // other for every item while the queue runs full.
    template <class Container>
    Status poll_some(Container& out, std::size_t max, std::function<void()> wake) {
      std::unique_lock lock(state_->mutex);
      std::size_t taken = 0;
      Status status = Status::Pending;
      std::optional<T> item;
      while (taken < max && (status = take_locked(item)) == Status::Item) {
        out.push_back(std::move(*item));
        item.reset();
        ++taken;
      }
      if (taken > 0) status = Status::Item;
      if (status == Status::Pending) state_->wake = std::move(wake);
      lock.unlock();
      if (taken == 1) state_->not_full.notify_one();
      if (taken > 1) state_->not_full.notify_all();
      return status;
    }

    // Takes the next item, waiting while the queue is empty and senders remain.
    Status recv(std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      Status status;
      state_->not_empty.wait(lock, [&] { return (status = take_locked(out)) != Status::Pending; });
      lock.unlock();
      if (status == Status::Item) state_->not_full.notify_one();
      return status;
    }

    Aborter aborter() const { return Aborter(state_); }

    // Drops the receiving end: queued items are discarded and every waiting
    // or later send fails.
    void close() {
      if (!state_) return;
      std::vector<std::optional<T>> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->wake = nullptr;
        dropped.swap(state_->slots);
        state_->size = 0;
        state_->head = 0;
      }
      state_->not_full.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Status take_locked(std::optional<T>& out) {
      auto& s = *state_;
      if (s.aborted) return Status::Abandoned;
      if (s.size > 0) {
        out.emplace(std::move(*s.slots[s.head]));
        s.slots[s.head].reset();
        s.head = (s.head + 1) % s.capacity;
        --s.size;
        return Status::Item;
      }
      if (s.senders > 0) return Status::Pending;
      return (s.requires_completion && !s.completed) ? Status::Abandoned : Status::Ended;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
  };
};

}  // namespace oxa::network::sending_geometry
