/*
 * Connects declared properties to the buffers that upload their values.
 * initialize_property_buffers gives a buffer to each declaration that has an id, pushes are
 * forwarded to it, and flushing sends what remains and drops it. A property without a buffer,
 * either never initialized or already flushed, accepts pushes without sending anything.
 */
#include "oxa/network/sending_geometry/property.hpp"

#include "oxa/helper/tracing.hpp"

namespace oxa::network::sending_geometry {

using geometry::PushOperation;

UploadProperty UploadProperty::new_of_type(geometry::PropertyType type, std::string_view name) {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::property", "new");
  return UploadProperty(type, std::string(name));
}

void UploadProperty::initialize_buffer(UploadHandle sink, std::uint32_t property_index, const GeometryId& geometry_id) {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::property", "initialize_buffer");
  buffer_ = PropertyBuffer::create(type_, std::move(sink), geometry_id, property_index);
}

helper::Result<void> UploadProperty::flush() {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::property", "flush");
  if (!buffer_) return {};
  // The result is kept so that the buffer can be dropped on failure too; a second flush then finds
  // none and succeeds.
  auto result = buffer_->flush_prop();
  buffer_.reset();
  return result;
}

// Expands to one push method per type, each forwarding to the buffer method of the same name.
// Without a buffer the push completes at once with index 0.
#define OXA_FORWARD_PUSH(method, type)                            \
  PushOperation UploadProperty::method(std::optional<type> v) {   \
    if (!buffer_) return PushOperation::ready(0);                 \
    return buffer_->method(std::move(v));                         \
  }
OXA_FORWARD_PUSH(push_int64, std::int64_t)
OXA_FORWARD_PUSH(push_float64, double)
OXA_FORWARD_PUSH(push_float32, float)
OXA_FORWARD_PUSH(push_bool, bool)
OXA_FORWARD_PUSH(push_string, std::string)
OXA_FORWARD_PUSH(push_vec_int64, std::vector<std::int64_t>)
OXA_FORWARD_PUSH(push_vec_float64, std::vector<double>)
OXA_FORWARD_PUSH(push_vec_float32, std::vector<float>)
OXA_FORWARD_PUSH(push_vec_bool, std::vector<bool>)
OXA_FORWARD_PUSH(push_timestamp, geometry::Timestamp)
#undef OXA_FORWARD_PUSH

PushOperation UploadProperty::push_text(std::optional<std::string_view> v) {
  if (!buffer_) return PushOperation::ready(0);
  return buffer_->push_text(v);
}

helper::Result<std::uint64_t> UploadProperty::push_run(const geometry::ValueRun& run) {
  // Checked before the buffer, so a run of the wrong type is an error even for a property that
  // isn't uploaded.
  if (run.type() != type_) return std::unexpected(helper::Report::msg("Property type mismatch"));
  if (!buffer_) return 0;
  return buffer_->push_run(run);
}

std::uint64_t UploadProperty::count() const { return buffer_ ? buffer_->count() : 0; }

std::vector<PropertyEntry> initialize_property_buffers(std::vector<PropertyDeclaration> declarations,
                                                       const UploadHandle& sink, const GeometryId& geometry_id) {
  std::vector<PropertyEntry> entries;
  entries.reserve(declarations.size());
  std::uint32_t index = 0;
  for (PropertyDeclaration& d : declarations) {
    // The index advances only for declarations with an id. For ids 10, none and 12 the buffers get
    // 0 and 1, matching the header's property list.
    if (d.feature_property_id) d.property.initialize_buffer(sink, index++, geometry_id);
    // Every declaration yields an entry, so positions still match the declared order.
    entries.push_back(PropertyEntry{d.kind, std::move(d.property)});
  }
  return entries;
}

helper::Result<void> flush_property(PropertyEntry entry) { return entry.property.flush(); }

// Empties the caller's list, then flushes in order and stops at the first error; the entries after
// it are destroyed without being flushed.
helper::Result<void> flush_properties(std::vector<PropertyEntry>& entries) {
  std::vector<PropertyEntry> taken = std::move(entries);
  entries.clear();
  for (PropertyEntry& e : taken) {
    if (auto done = flush_property(std::move(e)); !done) return done;
  }
  return {};
}

}  // namespace oxa::network::sending_geometry
