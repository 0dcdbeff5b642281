/*
 * Packs a batch of bytes, split nodes or split face cells into one upload item stamped with its
 * geometry id. The make functions share one signature, so code that sends chunks can treat the
 * element types alike, but each gives the last number its own use.
 */
#include "oxa/network/sending_geometry/buffer/buffer.hpp"

#include "oxa/network/convert_helper.hpp"

namespace oxa::network::sending_geometry {

// The tag must fit in 0 to 255, because the cast keeps only the low eight bits.
UploadItem ChunkKind<std::uint8_t>::make(std::span<const std::uint8_t> items, const GeometryId& id,
                                         std::uint64_t tag) {
  proto::CreateFeatureItem item;
  *item.mutable_raw_bytes() = raw_bytes_batch_to_message(items, GeometryIdView(id), static_cast<std::uint8_t>(tag));
  return item;
}

// Split nodes have no use for the number, so it stays unnamed.
UploadItem ChunkKind<geometry::SplitNode>::make(std::span<const geometry::SplitNode> items, const GeometryId& id,
                                                std::uint64_t) {
  proto::CreateFeatureItem item;
  auto* batch = item.mutable_split_nodes();
  *batch->mutable_split_nodes() = split_node_batch_to_message(items);
  batch->set_geometry_id(id_string(id));
  return item;
}

// Here the number goes out as the split face index, once for the whole batch.
UploadItem ChunkKind<SplitFaceCell>::make(std::span<const SplitFaceCell> items, const GeometryId& id,
                                          std::uint64_t position) {
  proto::CreateFeatureItem item;
  auto* batch = item.mutable_split_face_cells();
  batch->mutable_split_face_cells()->Reserve(static_cast<int>(items.size()));
  for (const SplitFaceCell& c : items) {
    auto* entry = batch->add_split_face_cells();
    entry->set_face(c.cell_face);
    entry->set_cell(c.cell);
  }
  batch->set_geometry_id(id_string(id));
  batch->set_split_face_index(position);
  return item;
}

}  // namespace oxa::network::sending_geometry
