#pragma once
// Decoding and checking the data items of one geometry of a create_feature2
// stream. Each step answers nothing or the text of an INVALID_ARGUMENT refusal.
// On arrival the items are only checked and counted (`keep` false); their
// values are decoded when the store is read, from the bytes it kept.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oxa/test_server/test_server.hpp"

namespace oxa::test_server {

// The numbers of a property batch or of elevations, where they lie.
struct TypedView {
  std::uint64_t count = 0;
  std::string_view missing;
  std::uint64_t value_count = 0;
  std::string_view values;
  std::int32_t value_type = 0;
};

// The item of a column's numbers, the most frequent of all, read where its
// bytes lie rather than decoded into a message: a CreateFeatureItem holding
// a PropertyBatch of TypedValues.
struct TypedBatch {
  std::string_view geometry_id;
  std::uint32_t property_index = 0;
  TypedView values;
};
// The batch when `item` holds nothing else and each field once at most;
// nullopt for any other item, which is then decoded whole.
std::optional<TypedBatch> typed_batch_of(std::string_view item);

// After the header is set: prepares the decoded form, checks a grid's header.
std::optional<std::string> start_geometry(StoredGeometry& g, bool keep);
// One data item other than GeometryEnd.
std::optional<std::string> add_item(StoredGeometry& g, const proto::CreateFeatureItem& item, bool keep);
// A batch read in place, as add_item takes the same item (without keeping
// its values); its property index is one of the header's.
std::optional<std::string> add_typed_batch(StoredGeometry& g, const TypedBatch& batch);
// On GeometryEnd: the checks that need the whole geometry; sets a grid's box.
std::optional<std::string> end_geometry(StoredGeometry& g);
// A stored geometry as a test reads it: its data items and their values
// decoded from the bytes it arrived as (items that were checked on arrival).
void decode_kept_items(StoredGeometry& g, std::span<const std::string_view> items);

// Box helpers: `box` holds a growing axis-aligned box (o the minimum, u.x,
// v.y, w.z the maximum) until finish_box turns it into o and edge vectors.
void extend_box(proto::BoundingBox& box, bool first, const proto::Point& p);
void finish_box(proto::BoundingBox& box);
// The eight corners of a box given by o and edge vectors.
void extend_box_by_corners(proto::BoundingBox& box, bool first, const proto::BoundingBox& of);

}  // namespace oxa::test_server
