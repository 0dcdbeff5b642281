#include "oxa/network/sending_geometry/upload_item.hpp"

#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"

namespace oxa::network::sending_geometry {
namespace {

template <std::size_t N>
proto::CreateFeatureItem primitive_message(const PrimitiveChunk<N>& chunk) {
  proto::CreateFeatureItem item;
  auto* batch = item.mutable_primitives();
  batch->mutable_primitives()->Reserve(static_cast<int>(chunk.primitives.size()));
  for (const auto& p : chunk.primitives) {
    auto* list = batch->add_primitives();
    for (std::uint64_t i : p) list->add_indices(i);
  }
  batch->set_geometry_id(id_string(chunk.geometry_id));
  return item;
}

proto::CreateFeatureItem text_message(const TextBatch& batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.ends.size());
  std::size_t start = 0;
  for (const std::size_t end : batch.ends) {
    texts.emplace_back(batch.text, start, end - start);
    start = end;
  }
  proto::CreateFeatureItem item;
  *item.mutable_property_values() = property_batch_to_message(MissingMask(batch.missing), std::span<const std::string>(texts),
                                                              GeometryIdView(batch.geometry_id), batch.count);
  item.mutable_property_values()->set_property_index(batch.property_index);
  return item;
}

}  // namespace

void append_encoded(const UploadItem& item, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::CreateFeatureItem>) {
          encode(v, out);
        } else if constexpr (std::is_same_v<V, VertexChunk>) {
          append_vertex_item(v.points, GeometryIdView(v.geometry_id), out);
        } else if constexpr (std::is_same_v<V, TextBatch>) {
          append_text_batch_item(v.text, v.ends, v.missing, v.count, v.property_index, GeometryIdView(v.geometry_id),
                                 out);
        } else {
          append_primitive_item(std::span(v.primitives), GeometryIdView(v.geometry_id), out);
        }
      },
      item);
}

proto::CreateFeatureItem to_message(const UploadItem& item) {
  return std::visit(
      [](const auto& v) -> proto::CreateFeatureItem {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::CreateFeatureItem>) {
          return v;
        } else if constexpr (std::is_same_v<V, VertexChunk>) {
          return vertex_batch_to_message(v.points, GeometryIdView(v.geometry_id));
        } else if constexpr (std::is_same_v<V, TextBatch>) {
          return text_message(v);
        } else {
          return primitive_message(v);
        }
      },
      item);
}

}  // namespace oxa::network::sending_geometry
