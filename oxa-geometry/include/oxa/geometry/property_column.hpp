#pragma once
// Typed property columns: one item per vertex or primitive, each item a value
// or absent. Numbers live densely in a `NullableColumn` (zero in an absent
// slot, one null-mask bit per item); booleans, texts and lists in an
// `OptionalColumn`; timestamps as milliseconds in a `TimestampColumn`.
//
// Columns are shared between holders only through `BufferedProperty`, which
// copies a column before it writes to one that another holder still sees.
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/detail/plain_list.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::geometry {

// The codes are stored and dispatched on: keep the order.
enum class PropertyType : std::uint8_t {
  Int64 = 0,
  Float64 = 1,
  Float32 = 2,
  Bool = 3,
  String = 4,
  VecInt64 = 5,
  VecFloat64 = 6,
  VecFloat32 = 7,
  VecBool = 8,
  Timestamp = 9,
};
inline constexpr std::size_t kPropertyTypeCount = 10;

std::string_view property_type_name(PropertyType type);
std::optional<PropertyType> property_type_from_code(std::uint32_t code);

// ---------------------------------------------------------------------------
// Dates and timestamps

// A day of the proleptic Gregorian calendar.
class Date {
 public:
  Date() = default;  // 1970-01-01
  // Nothing for a month or day that does not exist.
  static std::optional<Date> from_ymd(std::int32_t year, unsigned month, unsigned day);
  // The day `days` after 1970-01-01 (before it when negative). Every day of
  // the millisecond range of a timestamp is representable.
  static Date from_days_since_epoch(std::int64_t days);

  std::int64_t days_since_epoch() const noexcept;
  std::int32_t year() const noexcept { return year_; }
  unsigned month() const noexcept { return month_; }
  unsigned day() const noexcept { return day_; }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  Date(std::int32_t y, std::uint8_t m, std::uint8_t d) : year_(y), month_(m), day_(d) {}
  std::int32_t year_ = 1970;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
};

// A date, the second of that day and a nanosecond fraction; no time zone.
// Its range is that of whole milliseconds since 1970-01-01T00:00:00 in a
// signed 64-bit integer, so every stored count reads back.
class Timestamp {
 public:
  Timestamp() = default;  // 1970-01-01T00:00:00
  // Nothing when the second is beyond 86,399, the fraction beyond
  // 999,999,999 ns, or the instant outside the millisecond range.
  static std::optional<Timestamp> create(Date date, std::uint32_t second_of_day,
                                         std::uint32_t nanosecond);
  // Inverse of `to_millis` at millisecond precision.
  static Timestamp from_millis(std::int64_t millis) noexcept;

  // Whole milliseconds since the epoch, taken downward (also before 1970).
  std::int64_t to_millis() const noexcept;

  Date date() const noexcept { return date_; }
  std::uint32_t second_of_day() const noexcept { return second_of_day_; }
  std::uint32_t nanosecond() const noexcept { return nanosecond_; }

  // ISO 8601 without zone, nanoseconds in full: "1969-12-31T23:59:59.500000000".
  std::string to_string() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(Date d, std::uint32_t s, std::uint32_t n) : date_(d), second_of_day_(s), nanosecond_(n) {}
  Date date_;
  std::uint32_t second_of_day_ = 0;
  std::uint32_t nanosecond_ = 0;
};

// ---------------------------------------------------------------------------
// Faults

namespace detail {
// A broken internal expectation: a caller did what the contract rules out.
[[noreturn]] void broken_expectation(std::string_view message);
// An item index at or beyond the length.
[[noreturn]] void bounds_fault(std::size_t index, std::size_t len);
helper::Report column_reservation_refused(std::size_t additional, std::size_t len);
}  // namespace detail

// ---------------------------------------------------------------------------
// The interface

template <class T>
class NullableColumn;
template <class T>
class OptionalColumn;
class TimestampColumn;

// Identity of a column's concrete storage: nine for ten kinds, because an
// Int64 and a Timestamp column hold the same counts.
enum class StorageIdentity : std::uint8_t {
  NullableInt64,
  NullableFloat64,
  NullableFloat32,
  OptionalBool,
  OptionalString,
  OptionalVecInt64,
  OptionalVecFloat64,
  OptionalVecFloat32,
  OptionalVecBool,
};

// A column seen through its storage; the alternative's index is its `StorageIdentity`.
using ColumnStorage =
    std::variant<NullableColumn<std::int64_t>*, NullableColumn<double>*, NullableColumn<float>*,
                 OptionalColumn<bool>*, OptionalColumn<std::string>*,
                 OptionalColumn<std::vector<std::int64_t>>*, OptionalColumn<std::vector<double>>*,
                 OptionalColumn<std::vector<float>>*, OptionalColumn<std::vector<bool>>*>;

// The operations every column kind has. Typed access (`get`, `push`, `set`,
// `iter`) is on the concrete column, reached by `PropertyType`.
class PropertyColumn {
 public:
  virtual ~PropertyColumn() = default;

  virtual PropertyType property_type() const noexcept = 0;
  virtual std::size_t len() const noexcept = 0;
  bool is_empty() const noexcept { return len() == 0; }

  // Room for `additional` more items, capacity grown to exactly the need.
  // A count no allocation can meet is refused and the column is unchanged.
  [[nodiscard]] virtual helper::Result<void> reserve(std::size_t additional) = 0;
  virtual void shrink_to_fit() = 0;
  virtual void swap(std::size_t a, std::size_t b) = 0;
  virtual std::unique_ptr<PropertyColumn> clone_boxed() const = 0;
  // Moves every item of `other` (same storage identity) behind ours and
  // leaves `other` empty with its capacity.
  virtual void append_from(PropertyColumn& other) = 0;
  virtual ColumnStorage as_any_mut() = 0;
  ColumnStorage as_any() { return as_any_mut(); }
  ColumnStorage into_any() && { return as_any_mut(); }
  StorageIdentity storage_identity() const {
    // Only the alternative's index is read.
    return static_cast<StorageIdentity>(const_cast<PropertyColumn*>(this)->as_any_mut().index());
  }
  virtual void clear() noexcept = 0;
  virtual void truncate(std::size_t count) = 0;

 protected:
  PropertyColumn() = default;
  PropertyColumn(const PropertyColumn&) = default;
  PropertyColumn(PropertyColumn&&) = default;
  PropertyColumn& operator=(const PropertyColumn&) = default;
  PropertyColumn& operator=(PropertyColumn&&) = default;
};

// A forward iterator over a column's items, yielding what `get` returns.
template <class Column>
class ColumnIterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = std::remove_cvref_t<decltype(std::declval<const Column&>().get_unchecked(0))>;

  ColumnIterator() = default;
  ColumnIterator(const Column* column, std::size_t index) : column_(column), index_(index) {}

  decltype(auto) operator*() const { return column_->get_unchecked(index_); }
  ColumnIterator& operator++() {
    ++index_;
    return *this;
  }
  ColumnIterator operator++(int) {
    auto before = *this;
    ++index_;
    return before;
  }
  friend bool operator==(const ColumnIterator&, const ColumnIterator&) = default;

 private:
  const Column* column_ = nullptr;
  std::size_t index_ = 0;
};

// The items from a position to the end; knows how many remain.
template <class Column>
class ColumnItems {
 public:
  ColumnItems(const Column* column, std::size_t from, std::size_t to) : begin_(column, from), end_(column, to), count_(to - from) {}
  ColumnIterator<Column> begin() const { return begin_; }
  ColumnIterator<Column> end() const { return end_; }
  std::size_t size() const { return count_; }

 private:
  ColumnIterator<Column> begin_;
  ColumnIterator<Column> end_;
  std::size_t count_;
};

// ---------------------------------------------------------------------------
// NullableColumn: dense values plus a null mask of 64-bit words

namespace detail {
inline constexpr std::size_t mask_words(std::size_t bits) { return (bits + 63) / 64; }
inline constexpr std::uint64_t mask_bit(std::size_t i) { return std::uint64_t{1} << (i & 63); }
}  // namespace detail

// T is std::int64_t, double or float. Item i is always slot i; an absent item
// holds zero and has bit (i mod 64) of word (i div 64) set. Bits beyond the
// last item are kept clear, so the words can be sent as they are.
template <class T>
class NullableColumn final : public PropertyColumn {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> || std::is_same_v<T, float>);

 public:
  using Item = std::optional<T>;

  NullableColumn() = default;

  PropertyType property_type() const noexcept override {
    if constexpr (std::is_same_v<T, std::int64_t>) return PropertyType::Int64;
    else if constexpr (std::is_same_v<T, double>) return PropertyType::Float64;
    else return PropertyType::Float32;
  }
  std::size_t len() const noexcept override { return values_.size(); }

  void push(Item v) {
    const std::size_t n = values_.size();
    if ((n & 63) == 0) mask_.push_back(0);
    if (v) {
      values_.push_back(*v);
    } else {
      values_.push_back(T{});
      mask_[n >> 6] |= detail::mask_bit(n);
    }
  }

  // Appends `values`; where `absent` (empty, or one flag per value) is
  // non-zero the item is absent and stored as zero. The run is copied
  // whole and its mask bits are set a word at a time.
  void append(std::span<const T> values, std::span<const std::uint8_t> absent) {
    const std::size_t n = values_.size();
    values_.append(values.data(), values.size());
    mask_.resize(detail::mask_words(values_.size()), 0);
    if (absent.empty()) return;
    T* slots = values_.data() + n;
    for (std::size_t k = 0; k < values.size(); ++k) slots[k] = absent[k] != 0 ? T{} : slots[k];
    std::uint64_t* words = mask_.data();
    for (std::size_t k = 0; k < values.size();) {
      const std::size_t at = n + k;
      const std::size_t shift = at & 63;
      const std::size_t take = std::min<std::size_t>(64 - shift, values.size() - k);
      std::uint64_t bits = 0;
      for (std::size_t j = 0; j < take; ++j) bits |= static_cast<std::uint64_t>(absent[k + j] != 0) << j;
      words[at >> 6] |= bits << shift;
      k += take;
    }
  }

  void set(std::size_t i, Item v) {
    check(i);
    values_[i] = v.value_or(T{});
    if (v) mask_[i >> 6] &= ~detail::mask_bit(i);
    else mask_[i >> 6] |= detail::mask_bit(i);
  }

  Item get(std::size_t i) const {
    check(i);
    return get_unchecked(i);
  }
  Item get_unchecked(std::size_t i) const {
    if (is_null_unchecked(i)) return std::nullopt;
    return values_[i];
  }
  bool is_null(std::size_t i) const {
    check(i);
    return is_null_unchecked(i);
  }

  ColumnItems<NullableColumn> iter() const { return {this, 0, len()}; }
  ColumnIterator<NullableColumn> begin() const { return {this, 0}; }
  ColumnIterator<NullableColumn> end() const { return {this, len()}; }

  // The slots, zero where an item is absent.
  std::span<const T> values() const noexcept { return values_; }
  // One bit per item, set when absent; exactly as many words as the bits need.
  std::span<const std::uint64_t> null_mask_words() const noexcept { return mask_; }
  std::size_t capacity() const noexcept { return values_.capacity(); }
  std::size_t mask_capacity() const noexcept { return mask_.capacity(); }

  [[nodiscard]] helper::Result<void> reserve(std::size_t additional) override {
    const std::size_t n = values_.size();
    if (additional > values_.max_size() - n) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    }
    try {
      values_.reserve(n + additional);
      mask_.reserve(detail::mask_words(n + additional));
    } catch (const std::bad_alloc&) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    } catch (const std::length_error&) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    }
    return {};
  }

  void shrink_to_fit() override {
    values_.shrink_to_fit();
    mask_.shrink_to_fit();
  }

  void swap(std::size_t a, std::size_t b) override {
    check(a);
    check(b);
    const bool null_a = is_null_unchecked(a);
    const bool null_b = is_null_unchecked(b);
    put_bit(a, null_b);
    put_bit(b, null_a);
    std::swap(values_[a], values_[b]);
  }

  std::unique_ptr<PropertyColumn> clone_boxed() const override {
    // Copying a vector allocates exactly its length.
    return std::make_unique<NullableColumn>(*this);
  }

  void append_from(PropertyColumn& other) override {
    auto storage = other.as_any_mut();
    auto* source = std::get_if<NullableColumn*>(&storage);
    if (source == nullptr) detail::broken_expectation("We know that type");
    append_storage(**source);
  }

  // Moves the other column's items behind ours; it is left empty with its capacity.
  void append_storage(NullableColumn& other) {
    if (&other == this) detail::broken_expectation("A column cannot append itself");
    const std::size_t n = values_.size();
    const std::size_t m = other.values_.size();
    if (m == 0) return;
    values_.append(other.values_.data(), m);
    const std::size_t shift = n & 63;
    if (shift == 0) {
      mask_.append(other.mask_.data(), other.mask_.size());
    } else {
      const std::size_t first = n >> 6;
      mask_.resize(detail::mask_words(n + m), 0);
      for (std::size_t k = 0; k < other.mask_.size(); ++k) {
        const std::uint64_t w = other.mask_[k];
        mask_[first + k] |= w << shift;
        if (first + k + 1 < mask_.size()) mask_[first + k + 1] |= w >> (64 - shift);
      }
    }
    other.values_.clear();
    other.mask_.clear();
  }

  ColumnStorage as_any_mut() override { return ColumnStorage(std::in_place_type<NullableColumn*>, this); }

  void clear() noexcept override {
    values_.clear();
    mask_.clear();
  }

  void truncate(std::size_t count) override {
    if (count >= values_.size()) return;
    values_.resize(count);
    mask_.resize(detail::mask_words(count));
    if (count & 63) mask_.back() &= detail::mask_bit(count) - 1;
  }

 private:
  void check(std::size_t i) const {
    if (i >= values_.size()) [[unlikely]] detail::bounds_fault(i, values_.size());
  }
  bool is_null_unchecked(std::size_t i) const { return (mask_[i >> 6] & detail::mask_bit(i)) != 0; }
  void put_bit(std::size_t i, bool null) {
    if (null) mask_[i >> 6] |= detail::mask_bit(i);
    else mask_[i >> 6] &= ~detail::mask_bit(i);
  }

  detail::PlainList<T> values_;
  detail::PlainList<std::uint64_t> mask_;
};

// ---------------------------------------------------------------------------
// OptionalColumn: one optional entry per item

// T is bool, std::string or a std::vector of std::int64_t, double, float or
// bool. A present empty text or list is a value, not an absent item.
template <class T>
class OptionalColumn final : public PropertyColumn {
 public:
  using Item = std::optional<T>;

  OptionalColumn() = default;

  PropertyType property_type() const noexcept override {
    if constexpr (std::is_same_v<T, bool>) return PropertyType::Bool;
    else if constexpr (std::is_same_v<T, std::string>) return PropertyType::String;
    else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) return PropertyType::VecInt64;
    else if constexpr (std::is_same_v<T, std::vector<double>>) return PropertyType::VecFloat64;
    else if constexpr (std::is_same_v<T, std::vector<float>>) return PropertyType::VecFloat32;
    else {
      static_assert(std::is_same_v<T, std::vector<bool>>);
      return PropertyType::VecBool;
    }
  }
  std::size_t len() const noexcept override { return items_.size(); }

  void push(Item v) { items_.push_back(std::move(v)); }

  void set(std::size_t i, Item v) {
    check(i);
    items_[i] = std::move(v);
  }

  // A read-only view of the stored item, valid until the column next changes.
  const Item& get(std::size_t i) const {
    check(i);
    return items_[i];
  }
  const Item& get_unchecked(std::size_t i) const { return items_[i]; }

  ColumnItems<OptionalColumn> iter() const { return {this, 0, len()}; }
  ColumnIterator<OptionalColumn> begin() const { return {this, 0}; }
  ColumnIterator<OptionalColumn> end() const { return {this, len()}; }
  std::size_t capacity() const noexcept { return items_.capacity(); }

  [[nodiscard]] helper::Result<void> reserve(std::size_t additional) override {
    const std::size_t n = items_.size();
    if (additional > items_.max_size() - n) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    }
    try {
      items_.reserve(n + additional);
    } catch (const std::bad_alloc&) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    } catch (const std::length_error&) {
      return std::unexpected(detail::column_reservation_refused(additional, n));
    }
    return {};
  }

  void shrink_to_fit() override { items_.shrink_to_fit(); }

  void swap(std::size_t a, std::size_t b) override {
    check(a);
    check(b);
    std::swap(items_[a], items_[b]);
  }

  std::unique_ptr<PropertyColumn> clone_boxed() const override {
    return std::make_unique<OptionalColumn>(*this);
  }

  void append_from(PropertyColumn& other) override {
    auto storage = other.as_any_mut();
    auto* source = std::get_if<OptionalColumn*>(&storage);
    if (source == nullptr) detail::broken_expectation("We know that type");
    OptionalColumn& from = **source;
    if (&from == this) detail::broken_expectation("A column cannot append itself");
    items_.insert(items_.end(), std::make_move_iterator(from.items_.begin()),
                  std::make_move_iterator(from.items_.end()));
    from.items_.clear();
  }

  ColumnStorage as_any_mut() override { return ColumnStorage(std::in_place_type<OptionalColumn*>, this); }

  void clear() noexcept override { items_.clear(); }

  void truncate(std::size_t count) override {
    if (count < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(count), items_.end());
  }

 private:
  void check(std::size_t i) const {
    if (i >= items_.size()) [[unlikely]] detail::bounds_fault(i, items_.size());
  }

  std::vector<Item> items_;
};

// ---------------------------------------------------------------------------
// TimestampColumn: milliseconds since the epoch in an Int64 storage

class TimestampColumn final : public PropertyColumn {
 public:
  using Item = std::optional<Timestamp>;

  TimestampColumn() = default;

  PropertyType property_type() const noexcept override { return PropertyType::Timestamp; }
  std::size_t len() const noexcept override { return counts_.len(); }

  void push(Item v) { counts_.push(to_count(v)); }
  void set(std::size_t i, Item v) { counts_.set(i, to_count(v)); }
  Item get(std::size_t i) const { return to_timestamp(counts_.get(i)); }
  Item get_unchecked(std::size_t i) const { return to_timestamp(counts_.get_unchecked(i)); }

  ColumnItems<TimestampColumn> iter() const { return {this, 0, len()}; }
  ColumnIterator<TimestampColumn> begin() const { return {this, 0}; }
  ColumnIterator<TimestampColumn> end() const { return {this, len()}; }

  // The stored milliseconds and null mask, as an Int64 column holds them.
  const NullableColumn<std::int64_t>& counts() const noexcept { return counts_; }

  [[nodiscard]] helper::Result<void> reserve(std::size_t additional) override { return counts_.reserve(additional); }
  void shrink_to_fit() override { counts_.shrink_to_fit(); }
  void swap(std::size_t a, std::size_t b) override { counts_.swap(a, b); }
  std::unique_ptr<PropertyColumn> clone_boxed() const override { return std::make_unique<TimestampColumn>(*this); }
  void append_from(PropertyColumn& other) override { counts_.append_from(other); }
  ColumnStorage as_any_mut() override { return counts_.as_any_mut(); }
  void clear() noexcept override { counts_.clear(); }
  void truncate(std::size_t count) override { counts_.truncate(count); }

 private:
  static std::optional<std::int64_t> to_count(const Item& v) {
    if (!v) return std::nullopt;
    return v->to_millis();
  }
  static Item to_timestamp(std::optional<std::int64_t> count) {
    if (!count) return std::nullopt;
    return Timestamp::from_millis(*count);
  }

  NullableColumn<std::int64_t> counts_;
};

// ---------------------------------------------------------------------------
// From a property type to its value and column

template <PropertyType K>
struct PropertyKind;
template <>
struct PropertyKind<PropertyType::Int64> {
  using Value = std::int64_t;
  using Column = NullableColumn<std::int64_t>;
};
template <>
struct PropertyKind<PropertyType::Float64> {
  using Value = double;
  using Column = NullableColumn<double>;
};
template <>
struct PropertyKind<PropertyType::Float32> {
  using Value = float;
  using Column = NullableColumn<float>;
};
template <>
struct PropertyKind<PropertyType::Bool> {
  using Value = bool;
  using Column = OptionalColumn<bool>;
};
template <>
struct PropertyKind<PropertyType::String> {
  using Value = std::string;
  using Column = OptionalColumn<std::string>;
};
template <>
struct PropertyKind<PropertyType::VecInt64> {
  using Value = std::vector<std::int64_t>;
  using Column = OptionalColumn<std::vector<std::int64_t>>;
};
template <>
struct PropertyKind<PropertyType::VecFloat64> {
  using Value = std::vector<double>;
  using Column = OptionalColumn<std::vector<double>>;
};
template <>
struct PropertyKind<PropertyType::VecFloat32> {
  using Value = std::vector<float>;
  using Column = OptionalColumn<std::vector<float>>;
};
template <>
struct PropertyKind<PropertyType::VecBool> {
  using Value = std::vector<bool>;
  using Column = OptionalColumn<std::vector<bool>>;
};
template <>
struct PropertyKind<PropertyType::Timestamp> {
  using Value = Timestamp;
  using Column = TimestampColumn;
};

template <PropertyType K>
using PropertyValueType = typename PropertyKind<K>::Value;
template <PropertyType K>
using PropertyColumnType = typename PropertyKind<K>::Column;

// Calls f(std::integral_constant<PropertyType, K>{}) for the runtime type.
template <class F>
decltype(auto) dispatch_property_type(PropertyType type, F&& f) {
  using P = PropertyType;
  switch (type) {
    case P::Int64: return f(std::integral_constant<P, P::Int64>{});
    case P::Float64: return f(std::integral_constant<P, P::Float64>{});
    case P::Float32: return f(std::integral_constant<P, P::Float32>{});
    case P::Bool: return f(std::integral_constant<P, P::Bool>{});
    case P::String: return f(std::integral_constant<P, P::String>{});
    case P::VecInt64: return f(std::integral_constant<P, P::VecInt64>{});
    case P::VecFloat64: return f(std::integral_constant<P, P::VecFloat64>{});
    case P::VecFloat32: return f(std::integral_constant<P, P::VecFloat32>{});
    case P::VecBool: return f(std::integral_constant<P, P::VecBool>{});
    case P::Timestamp: return f(std::integral_constant<P, P::Timestamp>{});
  }
  detail::broken_expectation("Unknown property type");
}

// A new empty column of the kind.
std::unique_ptr<PropertyColumn> make_property_column(PropertyType type);

}  // namespace oxa::geometry
