#pragma once
// The attribute ids of a feature class for the upload side, fetched from
// the server and merged with the user's choice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/common/attribute_mapping.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/sending_geometry/sink.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::api {

// Whose feature class: the class itself, or the class of a feature.
struct MappingTarget {
  enum class Kind : std::uint8_t { Class = 0, Feature = 1 };
  Kind kind = Kind::Class;
  std::int64_t id = 0;
  static MappingTarget of_class(std::int64_t id) { return {Kind::Class, id}; }
  static MappingTarget of_feature(std::int64_t id) { return {Kind::Feature, id}; }
};
// "Class(12)", "Feature(7)".
std::string debug(const MappingTarget& target);

// The class's mapping: every attribute (and, for profiles, one entry per
// subfeature for "m_subfeature_kind") for profile classes and classes tagged
// ShpCollection; the plain attributes for SEG-Y classes; nothing otherwise.
AttributeMapping attribute_mapping_of_description(const network::proto::FeatureClassDescription& description);

helper::Result<AttributeMapping> get_attribute_mapping_for_class(const MappingTarget& target,
                                                                 const ApiClients& clients);

// With the user's mapping: the user's entries, plus the class's
// "m_subfeature_kind" entries, which win over a user's entry of the same key.
helper::Result<AttributeMapping> get_attribute_mapping(const MappingTarget& target, const ApiClients& clients,
                                                       const std::optional<std::vector<parsers::AttributeMap>>& user_mapping);

// The upload side's form of a mapping.
network::sending_geometry::AttributeMapping to_upload_mapping(const AttributeMapping& mapping);

}  // namespace oxa::api
