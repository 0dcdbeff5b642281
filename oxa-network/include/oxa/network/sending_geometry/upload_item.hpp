#pragma once
// The item of the upload channel: one CreateFeatureItem of the
// create_feature2 request stream. Vertex and primitive chunks, text batches
// and numeric value batches stay in their compact form until the call takes
// them and writes them straight into its encode buffer (the same bytes as the
// message form, without one message object per vertex or primitive, one
// string per text, or the message objects of a value batch).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network/sending_geometry/uuid.hpp"

namespace oxa::network::sending_geometry {

struct VertexChunk {
  std::vector<geometry::Point> points;
  GeometryId geometry_id{};
};

template <std::size_t N>
struct PrimitiveChunk {
  std::vector<std::array<std::uint64_t, N>> primitives;
  GeometryId geometry_id{};
};

// A batch of a text property: the present texts back to back with their end
// offsets, instead of one string object per text.
struct TextBatch {
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<std::uint8_t> missing;
  std::uint64_t count = 0;
  std::uint32_t property_index = 0;
  GeometryId geometry_id{};
};

// A batch of an Int64, Float64 or Float32 property as TypedValues carries
// it: the present values' little-endian bytes and one missing bit per item.
struct ValueBatch {
  std::string values;
  std::string missing;
  std::uint64_t count = 0;        // items, present or not
  std::uint64_t value_count = 0;  // present items
  proto::ValueType value_type = proto::ValueType_Int64;
  std::uint32_t property_index = 0;
  GeometryId geometry_id{};
};

using UploadItem = std::variant<proto::CreateFeatureItem, VertexChunk, PrimitiveChunk<2>, PrimitiveChunk<3>,
                                PrimitiveChunk<4>, TextBatch, ValueBatch>;

// Appends the protobuf encoding of the item as a CreateFeatureItem.
void append_encoded(const UploadItem& item, std::string& out);

// The byte buffers of value batches, kept for reuse: a batch is filled on the
// reader's thread and released on the call's, and with a fresh allocation per
// batch the two threads contend for the allocator's lock about a hundred
// thousand times per second of upload. `take_batch_buffer` hands out an empty
// buffer (with the room it had before, if any); `recycle` takes back the
// buffers of an item once it is encoded. Both may be called from any thread.
std::string take_batch_buffer();
void recycle(UploadItem&& item);

// The item as a message (the chunks converted); for tests and diagnostics.
proto::CreateFeatureItem to_message(const UploadItem& item);

}  // namespace oxa::network::sending_geometry
