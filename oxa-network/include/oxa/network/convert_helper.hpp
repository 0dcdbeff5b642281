#pragma once
// Conversions from the upload's buffers and the geometry records to the
// feature-creation messages. Each copies its input: the caller keeps its
// buffers and reuses them for the next batch. Nothing here sends.
//
// Singular coordinates and colour components of -0.0 become 0.0, so that
// they are left out of the encoding like 0.0 (the generated code would
// write them).
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/color.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::network {

// The 16 bytes of a geometry's id: the Header's id and every data item's geometry_id.
using GeometryIdView = std::span<const std::uint8_t, 16>;
// One bit per item, least significant bit first, 1 for an item without value.
using MissingMask = std::span<const std::uint8_t>;

// Geometry records as protocol records.
proto::Point point_to_proto(const geometry::Point& p);
proto::Point vec3_to_proto(const geometry::Vec3& v);
// Grid indices travel unsigned; the bits of the signed bound are kept.
proto::GridBound grid_bound_to_proto(const geometry::GridBound& b);
proto::GridOrientation grid_orientation_to_proto(const geometry::GridOrientation& o);
proto::Color color_to_proto(const geometry::Color& c);

// Property batches: property_index 0 (the caller sets it), count and
// missing copied, the present items' values in the variant of the type.
// Bool: one byte (0 or 1) per present item.
proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::uint8_t> values,
                                               GeometryIdView geometry_id, std::uint64_t count);
proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::string> values,
                                               GeometryIdView geometry_id, std::uint64_t count);
proto::PropertyBatch property_batch_to_message(MissingMask missing,
                                               std::span<const std::vector<std::int64_t>> values,
                                               GeometryIdView geometry_id, std::uint64_t count);
proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::vector<double>> values,
                                               GeometryIdView geometry_id, std::uint64_t count);
proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::vector<float>> values,
                                               GeometryIdView geometry_id, std::uint64_t count);
// VecBool: one byte (0 or 1) per list element.
proto::PropertyBatch property_batch_to_message(MissingMask missing,
                                               std::span<const std::vector<std::uint8_t>> values,
                                               GeometryIdView geometry_id, std::uint64_t count);

// Timestamp: each date-time as milliseconds, in TypedValues with value_type 0.
proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const geometry::UtcDateTime> values,
                                               GeometryIdView geometry_id, std::uint64_t count);

// Whole milliseconds since 1970-01-01T00:00:00 UTC, taken downward (also before 1970).
std::vector<std::int64_t> timestamps_to_millis(std::span<const geometry::UtcDateTime> values);

// TypedValues of 8-byte values taken bit for bit, little-endian, value_type
// 0 (the caller overwrites it for other value types).
proto::TypedValues property_chunk_to_message_f64(MissingMask missing, std::span<const std::uint64_t> values,
                                                 std::uint64_t count);

// The complete vertices item.
proto::CreateFeatureItem vertex_batch_to_message(std::span<const geometry::Point> points,
                                                 GeometryIdView geometry_id);
// The complete primitives item, three indices per triangle.
proto::CreateFeatureItem triangle_batch_to_message(std::span<const std::array<std::uint64_t, 3>> triangles,
                                                   GeometryIdView geometry_id);
// The same items written straight into an encode buffer, byte for byte equal
// to encode(vertex_batch_to_message(...)) and encode(triangle_batch_to_message(...))
// but without a message per vertex or per primitive. For the upload's hot path.
void append_vertex_item(std::span<const geometry::Point> points, GeometryIdView geometry_id, std::string& out);
void append_primitive_item(std::span<const std::array<std::uint64_t, 2>> segments, GeometryIdView geometry_id,
                           std::string& out);
void append_primitive_item(std::span<const std::array<std::uint64_t, 3>> triangles, GeometryIdView geometry_id,
                           std::string& out);
void append_primitive_item(std::span<const std::array<std::uint64_t, 4>> tetrahedra, GeometryIdView geometry_id,
                           std::string& out);

// A CreateFeatureItem holding a text PropertyBatch, byte for byte equal to
// encode() of an item around property_batch_to_message(missing, texts,
// geometry_id, count) with `property_index` set. The present texts lie back
// to back in `text`; `ends` holds each one's end offset.
void append_text_batch_item(std::string_view text, std::span<const std::size_t> ends, MissingMask missing,
                            std::uint64_t count, std::uint32_t property_index, GeometryIdView geometry_id,
                            std::string& out);

// A CreateFeatureItem holding a TypedValues PropertyBatch, byte for byte
// equal to encode() of the item built field by field: `values` holds the
// `value_count` present values' little-endian bytes.
void append_value_batch_item(std::string_view values, std::uint64_t value_count, proto::ValueType value_type,
                             MissingMask missing, std::uint64_t count, std::uint32_t property_index,
                             GeometryIdView geometry_id, std::string& out);

// Only the index lists; the caller adds the geometry id and wraps them.
google::protobuf::RepeatedPtrField<proto::IndexList> tetrahedron_batch_to_message(
    std::span<const std::array<std::uint64_t, 4>> tetrahedra);
google::protobuf::RepeatedPtrField<proto::IndexList> segment_batch_to_message(
    std::span<const std::array<std::uint64_t, 2>> segments);

// A split node of an s-grid: eight cell flags, the linear node index and
// the node's split position (the geometry model's SplitNode has this shape).
template <class S>
concept SplitNodeRecord = requires(const S& s) {
  { s.node } -> std::convertible_to<std::uint64_t>;
  { s.position } -> std::convertible_to<geometry::Point>;
  { s.cells.size() } -> std::convertible_to<std::size_t>;
  { s.cells[0] } -> std::convertible_to<bool>;
};

// Only the entries; the caller builds the SplitNodeBatch with the geometry id.
template <SplitNodeRecord S>
google::protobuf::RepeatedPtrField<proto::SplitNodeEntry> split_node_batch_to_message(std::span<const S> nodes) {
  google::protobuf::RepeatedPtrField<proto::SplitNodeEntry> out;
  out.Reserve(static_cast<int>(nodes.size()));
  for (const S& n : nodes) {
    proto::SplitNodeEntry& entry = *out.Add();
    entry.set_node(n.node);
    *entry.mutable_position() = point_to_proto(n.position);
    entry.mutable_cells()->Reserve(static_cast<int>(n.cells.size()));
    for (std::size_t i = 0; i < n.cells.size(); ++i) entry.add_cells(static_cast<bool>(n.cells[i]));
  }
  return out;
}

// One split-face set's cells as (linear cell index, face code 0..5); the complete item.
proto::CreateFeatureItem split_face_batch_to_message(std::uint64_t split_face_index,
                                                     std::span<const std::pair<std::uint64_t, std::uint8_t>> cells,
                                                     GeometryIdView geometry_id);
// Node or region flags; the caller wraps the batch as raw_bytes.
proto::RawByteBatch raw_bytes_batch_to_message(std::span<const std::uint8_t> data, GeometryIdView geometry_id,
                                               std::uint8_t kind);
// The present nodes' elevations as Float64 TypedValues; the caller wraps it.
proto::ElevationBatch elevation_batch_to_message(MissingMask missing, std::span<const double> values,
                                                 GeometryIdView geometry_id, std::uint64_t count);

// One attribute of the feature for the Header: name = the key's attribute
// name, id 0 (the caller fills it), the given ordering, the value converted.
proto::FeatureAttribute feature_attributes_to_messages(std::optional<std::int32_t> ordering,
                                                       const geometry::FeatureAttribute& attribute);

// The header packet of a texture upload; `id` travels as its 8 little-endian bytes.
proto::TextureHeader texture_header_to_message(std::uint64_t geom_id, std::string tex_file_path,
                                               std::uint64_t file_size, std::uint64_t id);

}  // namespace oxa::network
