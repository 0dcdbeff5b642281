#pragma once
// The growable list of plain numbers under a property column. Beside a
// std::vector it grows without copying once it is large: from a huge page
// on it lives in a mapping of its own whose pages move when it grows, and
// that mapping takes huge pages. So a column filled without a count up
// front neither copies its values again nor holds twice their memory while
// it grows, and memory it reserved but never filled is never touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "oxa/helper/page_memory.hpp"

namespace oxa::geometry::detail {

template <class T>
class PlainList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PlainList() noexcept = default;
  // A copy holds exactly the other's items.
  PlainList(const PlainList& other) {
    if (other.size_ == 0) return;
    reallocate(other.size_);
    std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }
  PlainList(PlainList&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, 0)) {}
  PlainList& operator=(const PlainList& other) {
    if (this != &other) {
      PlainList copy(other);
      swap(copy);
    }
    return *this;
  }
  PlainList& operator=(PlainList&& other) noexcept {
    if (this != &other) {
      PlainList taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~PlainList() { release(); }

  void swap(PlainList& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  static constexpr std::size_t max_size() noexcept { return std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T); }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow_for(1);
    data_[size_++] = value;
  }

  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (n > capacity_ - size_) grow_for(n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }

  // Shrinks, or grows with `fill`.
  void resize(std::size_t n, T fill = T{}) {
    if (n > size_) {
      if (n > capacity_) grow_for(n - size_);
      std::fill(data_ + size_, data_ + n, fill);
    }
    size_ = n;
  }

  void clear() noexcept { size_ = 0; }

  // Room for `capacity` items, exactly, when it holds fewer. Throws as
  // std::vector::reserve does: std::length_error past max_size,
  // std::bad_alloc when the memory cannot be had.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
  }

  void shrink_to_fit() {
    if (capacity_ > size_) reallocate(size_);
  }

 private:
  // Doubling, as std::vector's, but a large list moves its pages rather
  // than copying its items, and touches none of the room it gained.
  void grow_for(std::size_t more) {
    if (more > max_size() - size_) throw std::length_error("PlainList");
    const std::size_t need = size_ + more;
    const std::size_t doubled = capacity_ > max_size() / 2 ? max_size() : 2 * capacity_;
    reallocate(std::max(need, doubled));
  }

  void reallocate(std::size_t capacity) {
    if (capacity > max_size()) throw std::length_error("PlainList");
    if (capacity == 0) {
      release();
      return;
    }
    const std::size_t bytes = capacity * sizeof(T);
    if (bytes >= helper::kHugePageBytes) {
      constexpr std::size_t kPage = helper::kSmallPageBytes;
      const std::size_t whole = (bytes + kPage - 1) / kPage * kPage;
      if (mapped_ != 0) {
        if (whole != mapped_) {
          void* moved = helper::remap_huge_block(data_, mapped_, whole);
          if (moved == nullptr) throw std::bad_alloc();
          data_ = static_cast<T*>(moved);
          mapped_ = whole;
        }
      } else {
        void* block = helper::map_huge_block(whole);
        if (block == nullptr) throw std::bad_alloc();
        if (size_ != 0) std::memcpy(block, data_, size_ * sizeof(T));
        std::free(data_);
        data_ = static_cast<T*>(block);
        mapped_ = whole;
      }
    } else if (mapped_ != 0) {
      T* block = static_cast<T*>(std::malloc(bytes));
      if (block == nullptr) throw std::bad_alloc();
      std::memcpy(block, data_, std::min(size_, capacity) * sizeof(T));
      helper::unmap_huge_block(data_, mapped_);
      data_ = block;
      mapped_ = 0;
    } else {
      void* block = std::realloc(data_, bytes);
      if (block == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(block);
    }
    capacity_ = capacity;
    size_ = std::min(size_, capacity);
  }

  void release() noexcept {
    if (mapped_ != 0) helper::unmap_huge_block(data_, mapped_);
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // bytes of the mapping a large list lives in; 0 for one from malloc
};

}  // namespace oxa::geometry::detail
