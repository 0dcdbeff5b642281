#pragma once
// Copy-on-write sharing for the in-memory geometry.
//
// `SharedRef` is an atomically counted shared handle whose uniqueness test
// synchronises with the release of every other holder, so a holder that finds
// itself alone may write without a lock. `SharedCow` adds the unique hint that
// spares the atomic test on every change, and `SharedVec` is the growable list
// the buffered containers are built on.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "oxa/geometry/detail/reserve.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::geometry {

namespace detail {

struct SharedBlock {
  std::atomic<std::size_t> refs{1};
  SharedBlock() = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  virtual ~SharedBlock() = default;
};

template <class U>
struct InlineBlock final : SharedBlock {
  template <class... Args>
  explicit InlineBlock(Args&&... args) : value(std::forward<Args>(args)...) {}
  U value;
};

template <class U>
struct AdoptedBlock final : SharedBlock {
  explicit AdoptedBlock(std::unique_ptr<U> v) : value(std::move(v)) {}
  std::unique_ptr<U> value;
};

// The refusal of a reservation that cannot be met.
helper::Report reservation_refused(std::size_t additional, std::size_t len);

}  // namespace detail

// A shared reference to a T with an atomic count. T may be an abstract base:
// `make<Derived>` keeps the derived object and the count in one allocation.
template <class T>
class SharedRef {
 public:
  SharedRef() noexcept = default;

  template <class U = T, class... Args>
  static SharedRef make(Args&&... args) {
    auto* block = new detail::InlineBlock<U>(std::forward<Args>(args)...);
    return SharedRef(block, &block->value);
  }

  // Takes over an object that was built apart (e.g. a polymorphic copy).
  template <class U>
  static SharedRef adopt(std::unique_ptr<U> owned) {
    if (!owned) return SharedRef();
    U* raw = owned.get();
    auto* block = new detail::AdoptedBlock<U>(std::move(owned));
    return SharedRef(block, raw);
  }

  SharedRef(const SharedRef& other) noexcept : block_(other.block_), ptr_(other.ptr_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRef(SharedRef&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  SharedRef& operator=(const SharedRef& other) noexcept {
    SharedRef(other).swap(*this);
    return *this;
  }
  SharedRef& operator=(SharedRef&& other) noexcept {
    SharedRef(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedRef() { reset(); }

  void reset() noexcept {
    // acq_rel: the last holder must see every other holder's accesses before it destroys.
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
    ptr_ = nullptr;
  }
  void swap(SharedRef& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(ptr_, other.ptr_);
  }

  T* get() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // True when this is the only holder. The acquire load pairs with the
  // release of holders that let go, so their reads come before our writes.
  bool is_unique() const noexcept {
    return block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1;
  }
  std::size_t use_count() const noexcept {
    return block_ ? block_->refs.load(std::memory_order_relaxed) : 0;
  }

 private:
  SharedRef(detail::SharedBlock* block, T* ptr) noexcept : block_(block), ptr_(ptr) {}

  detail::SharedBlock* block_ = nullptr;
  T* ptr_ = nullptr;
};

// A copyable T shared copy on write. Copying a holder shares the value and
// clears the unique hint on both sides; the next change through either holder
// first makes its value unique (in place when it turns out to be alone, else
// by copying). A holder is used by one task at a time; distinct holders of one
// value may live on different threads.
template <class T>
class SharedCow {
 public:
  SharedCow() noexcept = default;  // the empty value, hint set; allocates on first change

  SharedCow(const SharedCow& other) noexcept : data_(other.data_), unique_(false) {
    other.unique_ = false;
  }
  SharedCow(SharedCow&& other) noexcept
      : data_(std::move(other.data_)), unique_(std::exchange(other.unique_, true)) {}
  SharedCow& operator=(const SharedCow& other) noexcept {
    if (this != &other) {
      data_ = other.data_;
      unique_ = false;
      other.unique_ = false;
    }
    return *this;
  }
  SharedCow& operator=(SharedCow&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      unique_ = std::exchange(other.unique_, true);
    }
    return *this;
  }

  const T& get() const noexcept { return data_ ? *data_ : empty(); }

  // The value for writing, copied first when another holder still sees it.
  T& make_mut() {
    if (!(unique_ && data_)) [[unlikely]] make_unique();
    return *data_;
  }

  // Moves the value out when this is its only holder, else copies it. Only
  // the count decides; the hint is not consulted.
  T into_owned() && {
    if (!data_) return T();
    T out = data_.is_unique() ? std::move(*data_) : T(*data_);
    data_.reset();
    unique_ = true;
    return out;
  }

  bool unique_hint() const noexcept { return unique_; }
  std::size_t use_count() const noexcept { return data_.use_count(); }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  void make_unique() {
    if (!data_) {
      data_ = SharedRef<T>::make();
    } else if (!data_.is_unique()) {
      data_ = SharedRef<T>::make(std::as_const(*data_));
    }
    unique_ = true;
  }

  SharedRef<T> data_;
  mutable bool unique_ = true;
};

// The copy-on-write list of the buffered containers.
template <class T>
class SharedVec {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedVec() noexcept = default;

  std::size_t size() const noexcept { return cow_.get().size(); }
  bool empty() const noexcept { return cow_.get().empty(); }
  std::size_t capacity() const noexcept { return cow_.get().capacity(); }
  const T& operator[](std::size_t i) const { return cow_.get()[i]; }
  const T& at(std::size_t i) const { return cow_.get().at(i); }
  const_iterator begin() const noexcept { return cow_.get().begin(); }
  const_iterator end() const noexcept { return cow_.get().end(); }
  const std::vector<T>& vec() const noexcept { return cow_.get(); }
  std::span<const T> span() const noexcept { return cow_.get(); }

  // The list for writing, made unique first.
  std::vector<T>& make_mut() { return cow_.make_mut(); }

  // Appends a run, the list grown as by doubling (reserve_exact's blocks
  // of megabytes and these alike asked for in huge pages). Refused, the
  // list unchanged, when that much cannot be held.
  [[nodiscard]] helper::Result<void> append(std::span<const T> run) {
    auto& v = cow_.make_mut();
    if (!detail::try_append(v, run)) return std::unexpected(detail::reservation_refused(run.size(), v.size()));
    return {};
  }

  // Appends and returns the new item's index.
  std::size_t push(T value) {
    auto& v = cow_.make_mut();
    v.push_back(std::move(value));
    return v.size() - 1;
  }

  // When fewer than `additional` free places remain, grows the capacity to
  // exactly the length plus `additional`. A count no allocation can meet
  // (typically read from a damaged header) is refused, never fatal.
  [[nodiscard]] helper::Result<void> reserve_exact(std::size_t additional) {
    auto& v = cow_.make_mut();
    const std::size_t len = v.size();
    if (additional > v.max_size() - len) {
      return std::unexpected(detail::reservation_refused(additional, len));
    }
    if (v.capacity() - len >= additional) return {};
    try {
      detail::move_to_block_of(v, len + additional);
    } catch (const std::bad_alloc&) {
      return std::unexpected(detail::reservation_refused(additional, len));
    } catch (const std::length_error&) {
      return std::unexpected(detail::reservation_refused(additional, len));
    }
    return {};
  }

  // The list itself, moved out when this holder is alone, else copied.
  std::vector<T> into_vec() && { return std::move(cow_).into_owned(); }

  bool unique_hint() const noexcept { return cow_.unique_hint(); }
  std::size_t use_count() const noexcept { return cow_.use_count(); }

 private:
  SharedCow<std::vector<T>> cow_;
};

}  // namespace oxa::geometry
