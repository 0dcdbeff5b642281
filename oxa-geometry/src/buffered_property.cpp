/*
 * Holds a property's values in a typed column that copies share, and routes tagged values and
 * whole runs into such a property or into a sink. Copying clears unique_ on both sides, because
 * neither may then assume that the column is its own; make_unique gives the property its own
 * column and sets the flag again. The push functions compare types before they store anything, and
 * the casts and variant accesses after that rely on the check.
 */
#include "oxa/geometry/buffered_property.hpp"

#include <array>
#include <memory>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace oxa::geometry {

PropertyValue PropertyValue::absent(PropertyType type) {
  // The dispatcher passes the type as a compile-time constant in `kind`, which is how a runtime
  // type can select a template.
  return dispatch_property_type(type, [](auto kind) { return of<decltype(kind)::value>(std::nullopt); });
}

bool PropertyValue::is_absent() const noexcept {
  return std::visit([](const auto& v) { return !v.has_value(); }, payload_);
}

// State 0 holds a finished result and state 1 a function that does the work only now. Both are
// moved out, so an operation can be waited for once.
helper::Result<std::uint64_t> PushOperation::wait() && {
  if (state_.index() == 0) return std::move(std::get<0>(state_));
  auto send = std::move(std::get<1>(state_));
  return send();
}

BufferedProperty::BufferedProperty(PropertyType type, SharedRef<PropertyColumn> column, std::string name)
    : property_type_(type), column_(std::move(column)), unique_(true), name_(std::move(name)) {}

BufferedProperty BufferedProperty::create(PropertyType type, std::string_view name) {
  auto column = dispatch_property_type(type, [](auto kind) {
    return SharedRef<PropertyColumn>::make<PropertyColumnType<decltype(kind)::value>>();
  });
  return BufferedProperty(type, std::move(column), std::string(name));
}

BufferedProperty::BufferedProperty(const BufferedProperty& other)
    : property_type_(other.property_type_), column_(other.column_), unique_(false), name_(other.name_) {
  // The source now shares its column too. If its flag stayed set, it would go on claiming sole
  // ownership of values the copy also sees.
  other.unique_ = false;
}

BufferedProperty& BufferedProperty::operator=(const BufferedProperty& other) {
  if (this != &other) {
    property_type_ = other.property_type_;
    column_ = other.column_;
    name_ = other.name_;
    unique_ = false;
    other.unique_ = false;
  }
  return *this;
}

// A moved-from property is empty and gets a fresh column at its next push.
BufferedProperty::BufferedProperty(BufferedProperty&& other) noexcept
    : property_type_(other.property_type_),
      column_(std::move(other.column_)),
      unique_(std::exchange(other.unique_, false)),
      name_(std::move(other.name_)) {}

BufferedProperty& BufferedProperty::operator=(BufferedProperty&& other) noexcept {
  if (this != &other) {
    property_type_ = other.property_type_;
    column_ = std::move(other.column_);
    unique_ = std::exchange(other.unique_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

const PropertyColumn& BufferedProperty::column() const {
  if (!column_) {
    // Only a moved-from property has none; it reads as empty.
    static const auto empty = [] {
      // Indexed by the numeric value of PropertyType, so those values must run from 0 without
      // gaps. The columns are built once and handed out as const, so all moved-from properties can
      // share them.
      std::array<std::unique_ptr<PropertyColumn>, kPropertyTypeCount> columns;
      for (std::size_t code = 0; code < kPropertyTypeCount; ++code) {
        columns[code] = make_property_column(static_cast<PropertyType>(code));
      }
      return columns;
    }();
    return *empty[static_cast<std::size_t>(property_type_)];
  }
  return *column_;
}

// Ends with a column that has no other holder: a new one if there was none, a clone if it is
// shared. If the other holders have gone in the meantime, the column is kept and just the flag is
// set.
void BufferedProperty::make_unique() {
  if (!column_) {
    column_ = SharedRef<PropertyColumn>::adopt(make_property_column(property_type_));
  } else if (!column_.is_unique()) {
    // The other holders keep the old column as it is.
    column_ = SharedRef<PropertyColumn>::adopt(column_->clone_boxed());
  }
  unique_ = true;
}

void BufferedProperty::wrong_push(PropertyType pushed) const {
  detail::broken_expectation(fmt::format("Push of a {} item into the {} property \"{}\"", property_type_name(pushed),
                                         property_type_name(property_type_), name_));
}

PropertyValue BufferedProperty::get_value(std::size_t index) const {
  return dispatch_property_type(property_type_, [&](auto kind) {
    constexpr PropertyType K = decltype(kind)::value;
    // Valid because the column is made for property_type_ and both travel together in copies and
    // moves.
    const auto& column = static_cast<const PropertyColumnType<K>&>(this->column());
    // Texts and lists are copied out of the column's view.
    return PropertyValue::of<K>(std::optional<PropertyValueType<K>>(column.get(index)));
  });
}

namespace {

helper::Report mismatch() { return helper::Report::msg("Property type mismatch"); }

}  // namespace

PushOperation Property::push_value(BufferedProperty& property, PropertyValue value) {
  // A wrong type is an ordinary failed operation here, and the property is left untouched.
  if (value.tag() != property.property_type()) return PushOperation::failed(mismatch());
  auto payload = std::move(value).payload();
  // The numbers in std::get follow the order of the payload's alternatives, so reordering them
  // means changing both switches. With no default case, a compiler can warn about a type that is
  // not handled.
  switch (property.property_type()) {
    case PropertyType::Int64: return PushOperation::ready(property.push_int64(std::get<0>(std::move(payload))));
    case PropertyType::Float64: return PushOperation::ready(property.push_float64(std::get<1>(std::move(payload))));
    case PropertyType::Float32: return PushOperation::ready(property.push_float32(std::get<2>(std::move(payload))));
    case PropertyType::Bool: return PushOperation::ready(property.push_bool(std::get<3>(std::move(payload))));
    case PropertyType::String:
      return PushOperation::ready(property.push_string_or_list(std::get<4>(std::move(payload))));
    case PropertyType::VecInt64:
      return PushOperation::ready(property.push_string_or_list(std::get<5>(std::move(payload))));
    case PropertyType::VecFloat64:
      return PushOperation::ready(property.push_string_or_list(std::get<6>(std::move(payload))));
    case PropertyType::VecFloat32:
      return PushOperation::ready(property.push_string_or_list(std::get<7>(std::move(payload))));
    case PropertyType::VecBool:
      return PushOperation::ready(property.push_string_or_list(std::get<8>(std::move(payload))));
    case PropertyType::Timestamp:
      return PushOperation::ready(property.push_timestamp(std::get<9>(std::move(payload))));
  }
  detail::broken_expectation("Unknown property type");
}

// Unlike the buffered overload, this returns the sink's own operation, which may still have work
// to do until wait() is called.
PushOperation Property::push_value(PropertySink& property, PropertyValue value) {
  if (value.tag() != property.property_type()) return PushOperation::failed(mismatch());
  auto payload = std::move(value).payload();
  switch (property.property_type()) {
    case PropertyType::Int64: return property.push_int64(std::get<0>(std::move(payload)));
    case PropertyType::Float64: return property.push_float64(std::get<1>(std::move(payload)));
    case PropertyType::Float32: return property.push_float32(std::get<2>(std::move(payload)));
    case PropertyType::Bool: return property.push_bool(std::get<3>(std::move(payload)));
    case PropertyType::String: return property.push_string(std::get<4>(std::move(payload)));
    case PropertyType::VecInt64: return property.push_vec_int64(std::get<5>(std::move(payload)));
    case PropertyType::VecFloat64: return property.push_vec_float64(std::get<6>(std::move(payload)));
    case PropertyType::VecFloat32: return property.push_vec_float32(std::get<7>(std::move(payload)));
    case PropertyType::VecBool: return property.push_vec_bool(std::get<8>(std::move(payload)));
    case PropertyType::Timestamp: return property.push_timestamp(std::get<9>(std::move(payload)));
  }
  detail::broken_expectation("Unknown property type");
}

}  // namespace oxa::geometry

namespace oxa::geometry {
namespace {

helper::Report malformed_run() { return helper::Report::msg("A run of values has as many absent flags as values"); }

// Pushes the values one by one and returns the count after the last, or the first failure. Items
// pushed before a failure stay pushed.
template <class Push>
helper::Result<std::uint64_t> push_items(const ValueRun& run, Push push) {
  return std::visit(
      [&](const auto& values) -> helper::Result<std::uint64_t> {
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
          using T = std::remove_cvref_t<decltype(values[k])>;
          // An empty `absent` means that every value is present, so it must be tested before it is
          // indexed.
          const bool absent = !run.absent.empty() && run.absent[k] != 0;
          auto pushed = push(absent ? std::optional<T>() : std::optional<T>(values[k]));
          if (!pushed) return pushed;
          // push returns the index of its item. Three values pushed after five others return 5, 6
          // and 7, which makes the count 8.
          count = *pushed + 1;
        }
        return count;
      },
      run.values);
}

}  // namespace

helper::Result<std::uint64_t> PropertySink::push_run(const ValueRun& run) {
  if (run.type() != property_type()) return std::unexpected(helper::Report::msg("Property type mismatch"));
  if (!run.well_formed()) return std::unexpected(malformed_run());
  // push_items learns the count from its pushes and would return 0 for an empty run, even if the
  // sink already has items.
  if (run.size() == 0) return count();
  return push_items(run, [&](auto value) -> helper::Result<std::uint64_t> {
    using T = typename decltype(value)::value_type;
    // Each push is waited for before the next starts. The last branch takes float, the one type
    // left.
    if constexpr (std::is_same_v<T, std::int64_t>) return push_int64(value).wait();
    else if constexpr (std::is_same_v<T, double>) return push_float64(value).wait();
    else return push_float32(value).wait();
  });
}

helper::Result<std::uint64_t> BufferedProperty::push_run(const ValueRun& run) {
  if (run.type() != property_type_) return std::unexpected(helper::Report::msg("Property type mismatch"));
  if (!run.well_formed()) return std::unexpected(malformed_run());
  std::visit(
      [&](const auto& values) {
        using T = typename std::remove_cvref_t<decltype(values)>::value_type;
        // Appends the whole run at once instead of item by item; the type check above is what
        // makes the cast to NullableColumn<T> valid.
        static_cast<NullableColumn<T>&>(writable_column()).append(values, run.absent);
      },
      run.values);
  return len();
}

}  // namespace oxa::geometry
