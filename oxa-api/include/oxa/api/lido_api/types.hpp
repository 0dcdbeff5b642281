#pragma once
// The Lido tree's elements and links as the application keeps them.
#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::api {

// What a link points to. Unknown has no wire number and is never sent.
enum class TargetType : std::uint8_t { Element = 0, Geometry = 1, Unknown = 2 };
// "Element", "Geometry", "Unknown".
std::string_view display_name(TargetType type);

struct LidoNode {
  std::string label;
  std::int64_t id = 0;
  std::int32_t owner_id = 0;
  friend bool operator==(const LidoNode&, const LidoNode&) = default;
};

struct LidoLink {
  std::int64_t id = 0;
  std::int64_t ref_id = 0;
  std::int64_t parent_id = 0;
  std::int64_t sibling_rank = 0;
  std::int32_t owner_id = 0;
  TargetType target_type = TargetType::Element;
  friend bool operator==(const LidoLink&, const LidoLink&) = default;
};

// Numbers other than 0 and 1 give Unknown after a warning event.
TargetType target_type_from_proto(std::int32_t wire);
helper::Result<network::proto::TargetType> target_type_to_proto(TargetType type);
// Requires the body.
helper::Result<LidoNode> lido_element_from_proto(network::proto::LidoElement element);
LidoLink node_link_from_proto(const network::proto::NodeLink& link);

}  // namespace oxa::api
