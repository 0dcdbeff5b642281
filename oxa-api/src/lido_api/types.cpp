/*
 * Converts LIDO nodes, links and target types from the wire, and target types back to it. Unknown
 * target numbers are tolerated when received but can't be sent.
 */
#include "oxa/api/lido_api/types.hpp"

#include "oxa/api/utils.hpp"

namespace oxa::api {

std::string_view display_name(TargetType type) {
  switch (type) {
    case TargetType::Element: return "Element";
    case TargetType::Geometry: return "Geometry";
    case TargetType::Unknown: return "Unknown";
  }
  return "Unknown";
}

TargetType target_type_from_proto(std::int32_t wire) {
  // The cast relies on Element and Geometry being numbered 0 and 1 as on the wire; a 2 becomes
  // Unknown.
  if (wire == 0 || wire == 1) return static_cast<TargetType>(wire);
  warn_unknown_variant(kLidoTypesTarget, "TargetType", wire);
  return TargetType::Unknown;
}

helper::Result<network::proto::TargetType> target_type_to_proto(TargetType type) {
  if (type == TargetType::Unknown)
    return std::unexpected(helper::Report::from(ConversionError::not_sendable(display_name(type))));
  return static_cast<network::proto::TargetType>(type);
}

helper::Result<LidoNode> lido_element_from_proto(network::proto::LidoElement element) {
  // Checked first because mutable_body() would create an empty body.
  if (!element.has_body()) return std::unexpected(helper::Report::from(ConversionError::missing("Field `body` is set.")));
  auto& body = *element.mutable_body();
  return LidoNode{std::move(*body.mutable_label()), element.id(), body.owner_id()};
}

// Can't fail: an unfamiliar target type still yields a link, marked Unknown.
LidoLink node_link_from_proto(const network::proto::NodeLink& link) {
  return {link.id(),       link.ref_id(),   link.parent_id(),
          link.sibling_rank(), link.owner_id(), target_type_from_proto(link.target_type())};
}

}  // namespace oxa::api
