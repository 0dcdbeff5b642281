#include "oxa/network/sending_geometry/buffer/property_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oxa/helper/tracing.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {
namespace {

namespace tracing = helper::tracing;
using geometry::PropertyType;
using geometry::PushOperation;

constexpr std::string_view kTarget = "oxa_network::sending_geometry::buffer::property_buffer";

// Stored value, value bytes counted, and room reserved per type.
template <PropertyType K>
struct Kind;
template <>
struct Kind<PropertyType::Int64> {
  using Stored = std::int64_t;
  static constexpr std::size_t room = 512;
};
template <>
struct Kind<PropertyType::Float64> {
  using Stored = double;
  static constexpr std::size_t room = 512;
};
template <>
struct Kind<PropertyType::Float32> {
  using Stored = float;
  static constexpr std::size_t room = 1024;
};
template <>
struct Kind<PropertyType::Bool> {
  using Stored = std::uint8_t;
  static constexpr std::size_t room = 4096;
};
template <>
struct Kind<PropertyType::String> {
  using Stored = std::string;
  static constexpr std::size_t room = 170;
};
template <>
struct Kind<PropertyType::VecInt64> {
  using Stored = std::vector<std::int64_t>;
  static constexpr std::size_t room = 170;
};
template <>
struct Kind<PropertyType::VecFloat64> {
  using Stored = std::vector<double>;
  static constexpr std::size_t room = 170;
};
template <>
struct Kind<PropertyType::VecFloat32> {
  using Stored = std::vector<float>;
  static constexpr std::size_t room = 170;
};
template <>
struct Kind<PropertyType::VecBool> {
  using Stored = std::vector<std::uint8_t>;
  static constexpr std::size_t room = 170;
};
template <>
struct Kind<PropertyType::Timestamp> {
  using Stored = geometry::Timestamp;
  static constexpr std::size_t room = 341;
};

helper::Report mismatch() { return helper::Report::msg("Property type mismatch"); }

template <class V>
std::uint64_t value_bytes(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) return v.size();
  else if constexpr (std::is_same_v<V, geometry::Timestamp>) return 8;
  else if constexpr (requires { v.size(); }) return v.size() * sizeof(typename V::value_type);
  else return sizeof(V);
}

// Adds one item to a batch's missing bits: one bit per item, set when the
// item has no value, a new byte every eighth item.
template <class Bytes>
void add_item_bit(Bytes& missing, std::uint64_t& items, bool absent) {
  const std::uint64_t bit = items % 8;
  if (bit == 0) missing.push_back(0);
  ++items;
  if (absent) missing.back() = static_cast<typename Bytes::value_type>(missing.back() | (1u << bit));
}

template <class E>
void set_le_bytes(std::string* out, const std::vector<E>& values) {
  // Host order is little-endian on every platform we build for.
  static_assert(std::endian::native == std::endian::little);
  out->assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(E));
}

template <PropertyType K>
class TypedPropertyBuffer final : public PropertyBuffer {
  using Stored = typename Kind<K>::Stored;

 public:
  TypedPropertyBuffer(UploadHandle sink, const GeometryId& id, std::uint32_t index)
      : PropertyBuffer(index), sink_(std::move(sink)), geometry_id_(id) {
    tracing::Span span(tracing::Level::Info, kTarget, "new");
    values_.reserve(Kind<K>::room);
    missing_.reserve((Kind<K>::room + 7) / 8);
  }

  PropertyType property_type() const override { return K; }
  std::uint64_t count() const override { return count_; }

  PushOperation push_int64(std::optional<std::int64_t> v) override { return push_as<PropertyType::Int64>(std::move(v)); }
  PushOperation push_float64(std::optional<double> v) override { return push_as<PropertyType::Float64>(std::move(v)); }
  PushOperation push_float32(std::optional<float> v) override { return push_as<PropertyType::Float32>(std::move(v)); }
  PushOperation push_bool(std::optional<bool> v) override { return push_as<PropertyType::Bool>(std::move(v)); }
  PushOperation push_string(std::optional<std::string> v) override { return push_as<PropertyType::String>(std::move(v)); }
  PushOperation push_vec_int64(std::optional<std::vector<std::int64_t>> v) override {
    return push_as<PropertyType::VecInt64>(std::move(v));
  }
  PushOperation push_vec_float64(std::optional<std::vector<double>> v) override {
    return push_as<PropertyType::VecFloat64>(std::move(v));
  }
  PushOperation push_vec_float32(std::optional<std::vector<float>> v) override {
    return push_as<PropertyType::VecFloat32>(std::move(v));
  }
  PushOperation push_vec_bool(std::optional<std::vector<bool>> v) override {
    return push_as<PropertyType::VecBool>(std::move(v));
  }
  PushOperation push_timestamp(std::optional<geometry::Timestamp> v) override {
    return push_as<PropertyType::Timestamp>(std::move(v));
  }

  helper::Result<void> flush_prop() override {
    tracing::Span span(tracing::Level::Info, kTarget, "flush_prop");
    helper::Result<void> result;
    if (items_ > 0 && sink_.valid()) {
      if (!send_item(sink_, batch())) result = std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
    }
    std::vector<Stored>().swap(values_);
    std::vector<std::uint8_t>().swap(missing_);
    items_ = 0;
    sink_.release();
    return result;
  }

 private:
  template <PropertyType P, class V>
  PushOperation push_as(std::optional<V> value) {
    if constexpr (P != K) {
      return PushOperation::failed(mismatch());
    } else {
      const std::uint64_t index = count_++;
      add_item_bit(missing_, items_, !value);
      if (value) {
        if constexpr (K == PropertyType::Bool) {
          values_.push_back(*value ? 1 : 0);
          value_bytes_ += 1;
        } else if constexpr (K == PropertyType::VecBool) {
          values_.emplace_back(value->begin(), value->end());
          value_bytes_ += value->size();
        } else {
          value_bytes_ += value_bytes(*value);
          values_.push_back(std::move(*value));
        }
      }
      if (items_ + value_bytes_ <= kPropertyBatchLimit) [[likely]] return PushOperation::ready(index);
      return send_due(index);
    }
  }

  // Sends the batch that the last push completed. When the channel is
  // closed the batch stays buffered.
  PushOperation send_due(std::uint64_t index) {
    if (tracing::enabled(tracing::Level::Trace, kTarget)) tracing::emit(tracing::Level::Trace, kTarget, "Send buffer");
    if (!send_item(sink_, batch())) return PushOperation::failed(upload_error(UploadError::Kind::ReceiverGone));
    values_.clear();
    missing_.clear();
    items_ = 0;
    value_bytes_ = 0;
    return PushOperation::ready(index);
  }

  proto::CreateFeatureItem batch() const {
    proto::CreateFeatureItem item;
    proto::PropertyBatch* batch = item.mutable_property_values();
    const GeometryIdView id(geometry_id_);
    if constexpr (K == PropertyType::Timestamp) {
      proto::TypedValues* typed = batch->mutable_typed_values();
      typed->set_count(items_);
      typed->set_missing(reinterpret_cast<const char*>(missing_.data()), missing_.size());
      typed->set_value_count(values_.size());
      std::vector<std::int64_t> millis;
      millis.reserve(values_.size());
      for (const auto& t : values_) millis.push_back(t.to_millis());
      set_le_bytes(typed->mutable_values(), millis);
      typed->set_value_type(proto::ValueType_Int64);
      batch->set_geometry_id(id_string(geometry_id_));
    } else {
      *batch = property_batch_to_message(MissingMask(missing_), std::span<const Stored>(values_), id, items_);
    }
    batch->set_property_index(property_index_);
    return item;
  }

  UploadHandle sink_;
  GeometryId geometry_id_;
  std::vector<Stored> values_;
  std::vector<std::uint8_t> missing_;
  std::uint64_t items_ = 0;        // items of the current batch
  std::uint64_t value_bytes_ = 0;  // value bytes of the current batch
  std::uint64_t count_ = 0;
};

// A buffer of one type that takes no other: every push it does not
// override is refused as a mismatch.
class OneTypeBuffer : public PropertyBuffer {
 public:
  PushOperation push_int64(std::optional<std::int64_t>) override { return refused(); }
  PushOperation push_float64(std::optional<double>) override { return refused(); }
  PushOperation push_float32(std::optional<float>) override { return refused(); }
  PushOperation push_bool(std::optional<bool>) override { return refused(); }
  PushOperation push_string(std::optional<std::string>) override { return refused(); }
  PushOperation push_vec_int64(std::optional<std::vector<std::int64_t>>) override { return refused(); }
  PushOperation push_vec_float64(std::optional<std::vector<double>>) override { return refused(); }
  PushOperation push_vec_float32(std::optional<std::vector<float>>) override { return refused(); }
  PushOperation push_vec_bool(std::optional<std::vector<bool>>) override { return refused(); }
  PushOperation push_timestamp(std::optional<geometry::Timestamp>) override { return refused(); }

 protected:
  using PropertyBuffer::PropertyBuffer;

 private:
  static PushOperation refused() { return PushOperation::failed(mismatch()); }
};

// The numeric form (Int64, Float64, Float32): values are written as their
// little-endian bytes straight into the batch's buffer, which leaves as a
// ValueBatch and comes back through the buffer pool once encoded. Batches
// fall due exactly where the other typed forms' would.
template <PropertyType K>
class ValuePropertyBuffer final : public OneTypeBuffer {
  using Stored = typename Kind<K>::Stored;
  static constexpr proto::ValueType kValueType = K == PropertyType::Int64     ? proto::ValueType_Int64
                                                 : K == PropertyType::Float32 ? proto::ValueType_Float32
                                                                              : proto::ValueType_Float64;

 public:
  ValuePropertyBuffer(UploadHandle sink, const GeometryId& id, std::uint32_t index)
      : OneTypeBuffer(index), sink_(std::move(sink)), geometry_id_(id) {
    tracing::Span span(tracing::Level::Info, kTarget, "new");
    take_buffers();
  }

  PropertyType property_type() const override { return K; }
  std::uint64_t count() const override { return count_; }

  PushOperation push_int64(std::optional<std::int64_t> v) override { return push_as<PropertyType::Int64>(v); }
  PushOperation push_float64(std::optional<double> v) override { return push_as<PropertyType::Float64>(v); }
  PushOperation push_float32(std::optional<float> v) override { return push_as<PropertyType::Float32>(v); }
  helper::Result<std::uint64_t> push_run(const geometry::ValueRun& run) override {
    if (run.type() != K) return std::unexpected(mismatch());
    if (!run.well_formed()) return PropertySink::push_run(run);
    const auto values = std::get<std::span<const Stored>>(run.values);
    // One present value that leaves the batch within its limit: what
    // readers pushing a value per point do, without the batch walk below.
    if (values.size() == 1 && run.absent.empty() && items_ + values_.size() + 1 + sizeof(Stored) <= kPropertyBatchLimit) {
      add_item_bit(missing_, items_, false);
      append_value(values[0]);
      return ++count_;
    }
    std::size_t at = 0;
    while (at < values.size()) {
      std::size_t take = 0;
      if (run.absent.empty()) {
        // Every item costs one missing bit's item count and its value bytes:
        // the batch takes as many as keep it within the limit, plus the one
        // that makes it due, exactly as single pushes would.
        constexpr std::uint64_t cost = 1 + sizeof(Stored);
        const std::uint64_t used = items_ + values_.size();
        const std::uint64_t fit = used > kPropertyBatchLimit ? 0 : (kPropertyBatchLimit - used) / cost + 1;
        take = static_cast<std::size_t>(std::min<std::uint64_t>(fit, values.size() - at));
        values_.append(reinterpret_cast<const char*>(values.data() + at), take * sizeof(Stored));
        items_ += take;
        missing_.resize((items_ + 7) / 8, '\0');
      } else {
        for (; at + take < values.size(); ++take) {
          const bool absent = run.absent[at + take] != 0;
          add_item_bit(missing_, items_, absent);
          if (!absent) append_value(values[at + take]);
          if (items_ + values_.size() > kPropertyBatchLimit) {
            ++take;
            break;
          }
        }
      }
      at += take;
      count_ += take;
      if (items_ + values_.size() > kPropertyBatchLimit) {
        if (auto sent = send_due(count_ - 1).wait(); !sent) return std::unexpected(std::move(sent.error()));
      }
    }
    return count_;
  }

  helper::Result<void> flush_prop() override {
    tracing::Span span(tracing::Level::Info, kTarget, "flush_prop");
    helper::Result<void> result;
    if (items_ > 0 && sink_.valid()) {
      if (!send_batch()) result = std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
    }
    std::string().swap(values_);
    std::string().swap(missing_);
    items_ = 0;
    sink_.release();
    return result;
  }

 private:
  template <PropertyType P, class V>
  PushOperation push_as(std::optional<V> value) {
    if constexpr (P != K) {
      return PushOperation::failed(mismatch());
    } else {
      const std::uint64_t index = count_++;
      add_item_bit(missing_, items_, !value);
      if (value) append_value(*value);
      if (items_ + values_.size() <= kPropertyBatchLimit) [[likely]] return PushOperation::ready(index);
      return send_due(index);
    }
  }

  void append_value(Stored v) {
    // Host order is little-endian on every platform we build for.
    static_assert(std::endian::native == std::endian::little);
    char bytes[sizeof(Stored)];
    std::memcpy(bytes, &v, sizeof(Stored));
    values_.append(bytes, sizeof(Stored));
  }

  // Sends the batch that the last push completed. When the channel is
  // closed the batch stays buffered.
  PushOperation send_due(std::uint64_t index) {
    if (tracing::enabled(tracing::Level::Trace, kTarget)) tracing::emit(tracing::Level::Trace, kTarget, "Send buffer");
    if (!send_batch()) return PushOperation::failed(upload_error(UploadError::Kind::ReceiverGone));
    return PushOperation::ready(index);
  }

  // Hands the buffers to the channel and starts the next batch in fresh ones;
  // a refused batch gets its buffers back.
  bool send_batch() {
    ValueBatch batch{std::move(values_), std::move(missing_), items_, 0, kValueType, property_index_, geometry_id_};
    batch.value_count = batch.values.size() / sizeof(Stored);
    auto sent = sink_.send(UploadItem(std::move(batch)));
    if (!sent) {
      auto& back = std::get<ValueBatch>(sent.error());
      values_ = std::move(back.values);
      missing_ = std::move(back.missing);
      return false;
    }
    items_ = 0;
    take_buffers();
    return true;
  }

  void take_buffers() {
    values_ = take_batch_buffer();
    missing_ = take_batch_buffer();
    // A batch holds at most the limit's bytes, plus the value that makes it due.
    values_.reserve(kPropertyBatchLimit + sizeof(Stored));
    missing_.reserve((kPropertyBatchLimit + 8) / 8);
  }

  UploadHandle sink_;
  GeometryId geometry_id_;
  std::string values_;   // the present values' bytes
  std::string missing_;  // one bit per item, 1 = no value
  std::uint64_t items_ = 0;  // items of the current batch
  std::uint64_t count_ = 0;
};

// The text form: the texts of a batch lie back to back in one reused
// buffer and leave as a TextBatch, so no item costs a string of its own.
// Batches fall due exactly where the typed form's would.
class TextPropertyBuffer final : public OneTypeBuffer {
 public:
  TextPropertyBuffer(UploadHandle sink, const GeometryId& id, std::uint32_t index)
      : OneTypeBuffer(index), sink_(std::move(sink)), geometry_id_(id) {
    tracing::Span span(tracing::Level::Info, kTarget, "new");
    text_.reserve(kPropertyBatchLimit + 1);
    ends_.reserve(Kind<PropertyType::String>::room);
    missing_.reserve((kPropertyBatchLimit + 8) / 8);
  }

  PropertyType property_type() const override { return PropertyType::String; }
  std::uint64_t count() const override { return count_; }

  PushOperation push_string(std::optional<std::string> v) override {
    return v ? push_text(std::string_view(*v)) : push_text(std::nullopt);
  }

  PushOperation push_text(std::optional<std::string_view> v) override {
    const std::uint64_t index = count_++;
    add_item_bit(missing_, items_, !v);
    if (v) {
      text_.append(*v);
      ends_.push_back(text_.size());
    }
    if (items_ + text_.size() <= kPropertyBatchLimit) [[likely]] return PushOperation::ready(index);
    return send_due(index);
  }

  helper::Result<void> flush_prop() override {
    tracing::Span span(tracing::Level::Info, kTarget, "flush_prop");
    helper::Result<void> result;
    if (items_ > 0 && sink_.valid()) {
      if (!send_item(sink_, batch())) result = std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
    }
    std::string().swap(text_);
    std::vector<std::size_t>().swap(ends_);
    std::vector<std::uint8_t>().swap(missing_);
    items_ = 0;
    sink_.release();
    return result;
  }

 private:
  // As the typed form: a closed channel keeps the batch buffered.
  PushOperation send_due(std::uint64_t index) {
    if (tracing::enabled(tracing::Level::Trace, kTarget)) tracing::emit(tracing::Level::Trace, kTarget, "Send buffer");
    if (!send_item(sink_, batch())) return PushOperation::failed(upload_error(UploadError::Kind::ReceiverGone));
    text_.clear();
    ends_.clear();
    missing_.clear();
    items_ = 0;
    return PushOperation::ready(index);
  }

  // Copies of the batch's exact size; the buffers here stay warm for the next.
  TextBatch batch() const { return TextBatch{text_, ends_, missing_, items_, property_index_, geometry_id_}; }

  UploadHandle sink_;
  GeometryId geometry_id_;
  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint8_t> missing_;
  std::uint64_t items_ = 0;  // items of the current batch
  std::uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<PropertyBuffer> PropertyBuffer::create(PropertyType type, UploadHandle sink, const GeometryId& geometry_id,
                                                       std::uint32_t property_index) {
  if (type == PropertyType::String) return std::make_unique<TextPropertyBuffer>(std::move(sink), geometry_id, property_index);
  return geometry::dispatch_property_type(type, [&](auto kind) -> std::unique_ptr<PropertyBuffer> {
    constexpr PropertyType K = decltype(kind)::value;
    if constexpr (K == PropertyType::Int64 || K == PropertyType::Float64 || K == PropertyType::Float32)
      return std::make_unique<ValuePropertyBuffer<K>>(std::move(sink), geometry_id, property_index);
    else
      return std::make_unique<TypedPropertyBuffer<K>>(std::move(sink), geometry_id, property_index);
  });
}

}  // namespace oxa::network::sending_geometry
