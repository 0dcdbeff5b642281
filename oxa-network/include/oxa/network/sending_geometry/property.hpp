#pragma once
// Property declarations of an upload and their buffers.
//
// A reader declares each property as an UploadProperty before the upload
// starts. When a sender has queued its geometry's Header, every declaration
// that took a feature property id gets a PropertyBuffer and its index (its
// position among the properties the Header declares); the others accept
// pushes and drop the values. At the end each sender flushes its entries in
// declaration order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/buffered_property.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/network/sending_geometry/buffer/property_buffer.hpp"

namespace oxa::network::sending_geometry {

class UploadProperty final : public geometry::PropertySink {
 public:
  static UploadProperty new_int64(std::string_view name) { return new_of_type(geometry::PropertyType::Int64, name); }
  static UploadProperty new_float64(std::string_view name) { return new_of_type(geometry::PropertyType::Float64, name); }
  static UploadProperty new_float32(std::string_view name) { return new_of_type(geometry::PropertyType::Float32, name); }
  static UploadProperty new_bool(std::string_view name) { return new_of_type(geometry::PropertyType::Bool, name); }
  static UploadProperty new_string(std::string_view name) { return new_of_type(geometry::PropertyType::String, name); }
  static UploadProperty new_vec_int64(std::string_view name) { return new_of_type(geometry::PropertyType::VecInt64, name); }
  static UploadProperty new_vec_float64(std::string_view name) {
    return new_of_type(geometry::PropertyType::VecFloat64, name);
  }
  static UploadProperty new_vec_float32(std::string_view name) {
    return new_of_type(geometry::PropertyType::VecFloat32, name);
  }
  static UploadProperty new_vec_bool(std::string_view name) { return new_of_type(geometry::PropertyType::VecBool, name); }
  static UploadProperty new_timestamp(std::string_view name) {
    return new_of_type(geometry::PropertyType::Timestamp, name);
  }
  static UploadProperty new_of_type(geometry::PropertyType type, std::string_view name);

  UploadProperty(UploadProperty&&) noexcept = default;
  UploadProperty& operator=(UploadProperty&&) noexcept = default;

  // The same declaration without a buffer.
  UploadProperty declaration_copy() const { return new_of_type(type_, name_); }

  geometry::PropertyType property_type() const override { return type_; }
  const std::string& name() const { return name_; }
  bool has_buffer() const { return buffer_ != nullptr; }
  std::optional<std::uint32_t> property_index() const {
    return buffer_ ? std::optional<std::uint32_t>(buffer_->property_index()) : std::nullopt;
  }

  // Gives the declaration a new buffer of its type (dropping any earlier one).
  void initialize_buffer(UploadHandle sink, std::uint32_t property_index, const GeometryId& geometry_id);
  // Queues the buffer's last batch and releases it; nothing without a buffer.
  helper::Result<void> flush();

  geometry::PushOperation push_int64(std::optional<std::int64_t> v) override;
  geometry::PushOperation push_float64(std::optional<double> v) override;
  geometry::PushOperation push_float32(std::optional<float> v) override;
  geometry::PushOperation push_bool(std::optional<bool> v) override;
  geometry::PushOperation push_string(std::optional<std::string> v) override;
  geometry::PushOperation push_vec_int64(std::optional<std::vector<std::int64_t>> v) override;
  geometry::PushOperation push_vec_float64(std::optional<std::vector<double>> v) override;
  geometry::PushOperation push_vec_float32(std::optional<std::vector<float>> v) override;
  geometry::PushOperation push_vec_bool(std::optional<std::vector<bool>> v) override;
  geometry::PushOperation push_timestamp(std::optional<geometry::Timestamp> v) override;
  geometry::PushOperation push_text(std::optional<std::string_view> v) override;
  // Without a buffer (a declaration that took no property id) the items are
  // dropped and the count stays 0.
  helper::Result<std::uint64_t> push_run(const geometry::ValueRun& run) override;
  std::uint64_t count() const override;

  // Declarations are equal by type and name (and both without buffer).
  friend bool operator==(const UploadProperty& a, const UploadProperty& b) {
    return a.type_ == b.type_ && a.name_ == b.name_ && !a.buffer_ && !b.buffer_;
  }

 private:
  UploadProperty(geometry::PropertyType type, std::string name) : type_(type), name_(std::move(name)) {}
  geometry::PropertyType type_;
  std::unique_ptr<PropertyBuffer> buffer_;
  std::string name_;
};

// A property of a sender: where its values sit and the property itself.
struct PropertyEntry {
  geometry::FeaturePropertyKind kind = geometry::FeaturePropertyKind::Vertex;
  UploadProperty property;
};

// A declaration with the feature property id it took, if any.
struct PropertyDeclaration {
  geometry::FeaturePropertyKind kind = geometry::FeaturePropertyKind::Vertex;
  UploadProperty property;
  std::optional<std::int64_t> feature_property_id;

  PropertyDeclaration declaration_copy() const { return {kind, property.declaration_copy(), feature_property_id}; }
};

// Declarations as a reader hands them over, without ids.
using PropertyDeclarations = std::vector<PropertyEntry>;

// Buffers for the declarations that carry an id, indexed from 0 in list order.
std::vector<PropertyEntry> initialize_property_buffers(std::vector<PropertyDeclaration> declarations,
                                                       const UploadHandle& sink, const GeometryId& geometry_id);

// The last batch of one entry; its buffer is released either way.
helper::Result<void> flush_property(PropertyEntry entry);

// Every entry in order; at the first failure the rest are dropped unflushed.
helper::Result<void> flush_properties(std::vector<PropertyEntry>& entries);

}  // namespace oxa::network::sending_geometry
