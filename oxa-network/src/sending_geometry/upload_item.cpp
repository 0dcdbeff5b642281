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

}  // namespace

void append_encoded(const UploadItem& item, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::CreateFeatureItem>) {
          encode(v, out);
        } else if constexpr (std::is_same_v<V, VertexChunk>) {
          append_vertex_item(v.points, GeometryIdView(v.geometry_id), out);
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
        } else {
          return primitive_message(v);
        }
      },
      item);
}

}  // namespace oxa::network::sending_geometry
