#pragma once
// Named properties of the in-memory geometry, single items of any property
// type, and the push of such an item into either form of a property: the
// in-memory `BufferedProperty` or the upload side's buffer (`PropertySink`).
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/property_column.hpp"
#include "oxa/geometry/shared_vec.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::geometry {

// One owned item of any property type; the tag is the alternative's index.
class PropertyValue {
 public:
  using Payload = std::variant<std::optional<std::int64_t>, std::optional<double>, std::optional<float>,
                               std::optional<bool>, std::optional<std::string>,
                               std::optional<std::vector<std::int64_t>>, std::optional<std::vector<double>>,
                               std::optional<std::vector<float>>, std::optional<std::vector<bool>>,
                               std::optional<Timestamp>>;

  // PropertyValue::of<PropertyType::Float64>(2.5), or std::nullopt for an absent item.
  template <PropertyType K>
  static PropertyValue of(std::optional<PropertyValueType<K>> value) {
    return PropertyValue(Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(value)));
  }
  // An absent item of the type.
  static PropertyValue absent(PropertyType type);

  PropertyType tag() const noexcept { return static_cast<PropertyType>(payload_.index()); }
  bool is_absent() const noexcept;

  template <PropertyType K>
  const std::optional<PropertyValueType<K>>* get_if() const noexcept {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }
  const Payload& payload() const& noexcept { return payload_; }
  Payload&& payload() && noexcept { return std::move(payload_); }

  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  explicit PropertyValue(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

// A run of items of one numeric type for a bulk push: the values in order
// and, when some are absent, one flag per value (non-zero: absent, its value
// slot is ignored). An empty flag span means every value is present.
struct ValueRun {
  using Values = std::variant<std::span<const std::int64_t>, std::span<const double>, std::span<const float>>;
  Values values;
  std::span<const std::uint8_t> absent;

  ValueRun(std::span<const std::int64_t> v, std::span<const std::uint8_t> a = {}) : values(v), absent(a) {}
  ValueRun(std::span<const double> v, std::span<const std::uint8_t> a = {}) : values(v), absent(a) {}
  ValueRun(std::span<const float> v, std::span<const std::uint8_t> a = {}) : values(v), absent(a) {}

  PropertyType type() const noexcept {
    return values.index() == 0 ? PropertyType::Int64 : values.index() == 1 ? PropertyType::Float64 : PropertyType::Float32;
  }
  std::size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, values);
  }
  // A flag span whose length differs from the values' is a caller error.
  bool well_formed() const noexcept { return absent.empty() || absent.size() == size(); }
};

// The outcome of a push: complete at once (the item's index, or an error),
// or a send still to be made. `wait` completes it on the calling thread; a
// pending send may block there until its batch is accepted, which is how a
// slow upload holds a reader back.
class [[nodiscard]] PushOperation {
 public:
  using Send = std::move_only_function<helper::Result<std::uint64_t>()>;

  static PushOperation ready(std::uint64_t index) noexcept { return PushOperation(helper::Result<std::uint64_t>(index)); }
  static PushOperation failed(helper::Report report) {
    return PushOperation(helper::Result<std::uint64_t>(std::unexpect, std::move(report)));
  }
  static PushOperation pending(Send send) { return PushOperation(std::move(send)); }

  bool is_pending() const noexcept { return state_.index() == 1; }

  helper::Result<std::uint64_t> wait() &&;

 private:
  explicit PushOperation(helper::Result<std::uint64_t> done) : state_(std::in_place_index<0>, std::move(done)) {}
  explicit PushOperation(Send send) : state_(std::in_place_index<1>, std::move(send)) {}

  std::variant<helper::Result<std::uint64_t>, Send> state_;
};

// The upload form of a property, implemented by the upload side's property
// buffer. Each push takes the value over and gives the item the buffer's
// next index (the running count of all items pushed into it). It completes at
// once, or returns a pending send when the buffered items have reached a
// batch. A pending send that is dropped unwaited must lose nothing: its values
// stay buffered for a later send.
class PropertySink {
 public:
  virtual ~PropertySink() = default;

  virtual PropertyType property_type() const = 0;
  // Items pushed so far.
  virtual std::uint64_t count() const = 0;

  virtual PushOperation push_int64(std::optional<std::int64_t> value) = 0;
  virtual PushOperation push_float64(std::optional<double> value) = 0;
  virtual PushOperation push_float32(std::optional<float> value) = 0;
  virtual PushOperation push_bool(std::optional<bool> value) = 0;
  virtual PushOperation push_string(std::optional<std::string> value) = 0;
  virtual PushOperation push_vec_int64(std::optional<std::vector<std::int64_t>> value) = 0;
  virtual PushOperation push_vec_float64(std::optional<std::vector<double>> value) = 0;
  virtual PushOperation push_vec_float32(std::optional<std::vector<float>> value) = 0;
  virtual PushOperation push_vec_bool(std::optional<std::vector<bool>> value) = 0;
  virtual PushOperation push_timestamp(std::optional<Timestamp> value) = 0;
  // A text item from borrowed characters, as push_string would take it. The
  // upload buffer copies the characters into its batch without a string per
  // item; this form makes the string and pushes it.
  virtual PushOperation push_text(std::optional<std::string_view> value) {
    return push_string(value ? std::optional<std::string>(std::in_place, *value) : std::nullopt);
  }

  // Appends a run of items and yields the item count after it, waiting for
  // every send the run makes. Refused with "Property type mismatch" (nothing
  // appended) when the run's type is not the property's. This form pushes
  // item by item; buffers that can do better override it.
  virtual helper::Result<std::uint64_t> push_run(const ValueRun& run);

 protected:
  PropertySink() = default;
  PropertySink(const PropertySink&) = default;
  PropertySink& operator=(const PropertySink&) = default;
};

// One named property of an in-memory geometry: its type, its name and a
// shared column of items. Copies share the column; the first push through a
// holder that is not alone copies the column first, so a copy never sees
// items pushed after it was taken. One task uses a property at a time
// (copying counts as use); copies may be used by other tasks meanwhile.
class BufferedProperty {
 public:
  static BufferedProperty new_int64(std::string_view name) { return create(PropertyType::Int64, name); }
  static BufferedProperty new_float64(std::string_view name) { return create(PropertyType::Float64, name); }
  static BufferedProperty new_float32(std::string_view name) { return create(PropertyType::Float32, name); }
  static BufferedProperty new_bool(std::string_view name) { return create(PropertyType::Bool, name); }
  static BufferedProperty new_string(std::string_view name) { return create(PropertyType::String, name); }
  static BufferedProperty new_vec_int64(std::string_view name) { return create(PropertyType::VecInt64, name); }
  static BufferedProperty new_vec_float64(std::string_view name) { return create(PropertyType::VecFloat64, name); }
  static BufferedProperty new_vec_float32(std::string_view name) { return create(PropertyType::VecFloat32, name); }
  static BufferedProperty new_vec_bool(std::string_view name) { return create(PropertyType::VecBool, name); }
  static BufferedProperty new_timestamp(std::string_view name) { return create(PropertyType::Timestamp, name); }
  // An empty property of the type, as the constructor of that type makes it.
  static BufferedProperty create(PropertyType type, std::string_view name);
  // An empty property with the type and name of `existing`.
  static BufferedProperty new_of_type(const BufferedProperty& existing) {
    return create(existing.property_type_, existing.name_);
  }

  // Copying is `clone`.
  BufferedProperty(const BufferedProperty& other);
  BufferedProperty& operator=(const BufferedProperty& other);
  BufferedProperty(BufferedProperty&& other) noexcept;
  BufferedProperty& operator=(BufferedProperty&& other) noexcept;
  ~BufferedProperty() = default;

  // Shares the column; clears the unique hint here and in the copy.
  BufferedProperty clone() const { return BufferedProperty(*this); }

  PropertyType property_type() const noexcept { return property_type_; }
  const std::string& name() const noexcept { return name_; }
  std::size_t len() const noexcept { return column_ ? column_->len() : 0; }
  bool is_empty() const noexcept { return len() == 0; }
  // True when this property is known to hold its column alone.
  bool is_unique() const noexcept { return unique_; }

  // The shared column, for reading.
  const PropertyColumn& column() const;
  // The concrete column, for reading; K must be the property's type.
  template <PropertyType K>
  const PropertyColumnType<K>& column_as() const {
    if (K != property_type_) detail::broken_expectation("Column read as another property type");
    return static_cast<const PropertyColumnType<K>&>(column());
  }

  // Room for `additional` more items in the property's own column; a count
  // no allocation can meet is refused.
  [[nodiscard]] helper::Result<void> reserve(std::size_t additional) { return writable_column().reserve(additional); }

  // Typed pushes: each appends one item to a property of its type and returns
  // the item's index. A push of another type breaks the caller's contract.
  std::uint64_t push_int64(std::optional<std::int64_t> value) {
    return push_into<PropertyType::Int64>(std::move(value));
  }
  std::uint64_t push_float64(std::optional<double> value) {
    return push_into<PropertyType::Float64>(std::move(value));
  }
  std::uint64_t push_float32(std::optional<float> value) {
    return push_into<PropertyType::Float32>(std::move(value));
  }
  std::uint64_t push_bool(std::optional<bool> value) { return push_into<PropertyType::Bool>(std::move(value)); }
  std::uint64_t push_string_or_list(std::optional<std::string> value) {
    return push_into<PropertyType::String>(std::move(value));
  }
  std::uint64_t push_string_or_list(std::optional<std::vector<std::int64_t>> value) {
    return push_into<PropertyType::VecInt64>(std::move(value));
  }
  std::uint64_t push_string_or_list(std::optional<std::vector<double>> value) {
    return push_into<PropertyType::VecFloat64>(std::move(value));
  }
  std::uint64_t push_string_or_list(std::optional<std::vector<float>> value) {
    return push_into<PropertyType::VecFloat32>(std::move(value));
  }
  std::uint64_t push_string_or_list(std::optional<std::vector<bool>> value) {
    return push_into<PropertyType::VecBool>(std::move(value));
  }
  std::uint64_t push_timestamp(std::optional<Timestamp> value) {
    return push_into<PropertyType::Timestamp>(std::move(value));
  }

  // Appends a run of items; "Property type mismatch" when the run's type is
  // not the property's (nothing appended). Yields the item count after it.
  helper::Result<std::uint64_t> push_run(const ValueRun& run);

  // A copy of the item at `index` (below `len`), tagged with the property's type.
  PropertyValue get_value(std::size_t index) const;

 private:
  BufferedProperty(PropertyType type, SharedRef<PropertyColumn> column, std::string name);

  template <PropertyType K>
  std::uint64_t push_into(std::optional<PropertyValueType<K>> value) {
    if (property_type_ != K) [[unlikely]] wrong_push(K);
    auto& column = static_cast<PropertyColumnType<K>&>(writable_column());
    const std::uint64_t index = column.len();
    column.push(std::move(value));
    return index;
  }

  // The column for writing: copied first when another holder still sees it.
  PropertyColumn& writable_column() {
    if (!(unique_ && column_)) [[unlikely]] make_unique();
    return *column_;
  }
  void make_unique();
  [[noreturn]] void wrong_push(PropertyType pushed) const;

  PropertyType property_type_;
  SharedRef<PropertyColumn> column_;
  mutable bool unique_ = true;
  std::string name_;
};

// Appending an item of any type to either form of a property.
struct Property {
  // Completes at once: the new item's index, or "Property type mismatch"
  // when the value's tag is not the property's type (the property is unchanged).
  static PushOperation push_value(BufferedProperty& property, PropertyValue value);
  // The same rule on the upload side: completes at once or with the buffer's
  // pending send.
  static PushOperation push_value(PropertySink& property, PropertyValue value);
};

}  // namespace oxa::geometry
