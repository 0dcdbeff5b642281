/*
 * Maps attribute keys, parsed from the described names, to attribute ids, and supplies the hash
 * for such keys.
 */
#include "oxa/api/common/attribute_mapping.hpp"

namespace oxa::api {

std::size_t AttributeMappingKeyHash::operator()(const AttributeMappingKey& key) const {
  std::size_t h = std::hash<std::string>()(key.first.to_attribute_name());
  // Mixing in the index separates keys that share a name but differ in index.
  h ^= key.first.index() * 0x9e3779b97f4a7c15ULL;
  if (key.second) h ^= std::hash<std::string>()(*key.second) + 0x632be59bd9b4e019ULL + (h << 6) + (h >> 2);
  return h;
}

AttributeMapping collect_attribute_mapping(std::vector<network::proto::FeatureAttributeDescription> descriptions) {
  AttributeMapping mapping;
  mapping.reserve(descriptions.size());
  // If two descriptions give the same key, the later id wins.
  for (const auto& d : descriptions)
    mapping.insert_or_assign(AttributeMappingKey{geometry::FeatureAttributeKey::from_attribute_name(d.name()), std::nullopt},
                             d.id());
  return mapping;
}

}  // namespace oxa::api
