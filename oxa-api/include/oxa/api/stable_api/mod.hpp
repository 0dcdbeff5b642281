#pragma once
// The platform operations on the stable services: one call each, on a
// connection borrowed for the call. Every failed call is a report whose cause
// is the call's status (StatusError), unchanged; a reply that cannot be
// converted is a ConversionError. The calls block the calling thread.
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/feature_class_api/types.hpp"
#include "oxa/api/lido_api/types.hpp"
#include "oxa/api/user_api.hpp"
#include "oxa/api/utils.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::api {

// An empty message is sent as it is.
helper::Result<Commit> create_commit(const ApiClients& clients, std::string message);
helper::Result<UserAccount> get_user_by_name(const ApiClients& clients, std::string name);
helper::Result<FeatureClass> get_feature_class_description(const ApiClients& clients, std::int64_t feature_class_id);

// The whole list in the server's order, or the first failure (nothing partial).
helper::Result<std::vector<network::proto::SrsDefinition>> list_srs(const ApiClients& clients);
helper::Result<std::vector<FeatureClassWithCount>> list_feature_classes(const ApiClients& clients);

// Creates an attribute on a feature class; an Unknown type, key type or
// column info is refused before anything is sent.
helper::Result<AttributeDescription> add_feature_attribute(const ApiClients& clients, std::int64_t feature_class_id,
                                                           NewAttributeDescription attribute);
// Links `ref_id` under the Lido element `parent_id`; an Unknown target type
// is refused before anything is sent.
helper::Result<LidoLink> create_link_adjacency(const ApiClients& clients, std::int64_t parent_id, std::int64_t ref_id,
                                               TargetType target_type, std::int32_t owner_id,
                                               std::int64_t sibling_rank);

}  // namespace oxa::api
