/*
 * Gives callers plain functions over the stable clients. The single-reply functions fill a
 * request, make the call through take_reply and convert the message that comes back. The two list
 * functions pass the streaming call and an item converter to collect_converted. Failures of
 * argument conversion, of the call or of reply conversion come back in the Result.
 */
#include "oxa/api/stable_api/mod.hpp"

#include "../call_frame.hpp"

namespace oxa::api {

helper::Result<Commit> create_commit(const ApiClients& clients, std::string message) {
  // Declared first so that the span, if tracing lets it open, lasts until the return and covers
  // the conversion of the reply as well as the call.
  OperationSpan span(kStableApiTarget, "create_commit");
  proto::NameRequest request;
  request.set_text(std::move(message));
  auto reply = detail::take_reply(clients.stable.commits.CreateCommit(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The conversion can fail too: a reply without a creation time is an error here although the
  // server has answered the call with success.
  return commit_from_proto(std::move(*reply));
}

helper::Result<UserAccount> get_user_by_name(const ApiClients& clients, std::string name) {
  OperationSpan span(kStableApiTarget, "get_user_by_name");
  proto::NameRequest request;
  request.set_text(std::move(name));
  auto reply = detail::take_reply(clients.stable.user.GetUserByName(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return user_from_proto(std::move(*reply));
}

helper::Result<FeatureClass> get_feature_class_description(const ApiClients& clients, std::int64_t feature_class_id) {
  OperationSpan span(kStableApiTarget, "get_feature_class_description");
  proto::IdRequest request;
  request.set_id(feature_class_id);
  auto reply = detail::take_reply(clients.stable.feature_class.GetFeatureClassDescription(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return feature_class_description_from_proto(std::move(*reply));
}

helper::Result<std::vector<proto::SrsDefinition>> list_srs(const ApiClients& clients) {
  OperationSpan span(kStableApiTarget, "list_srs");
  // The definitions are returned as protobuf messages, so the converter just hands its item back.
  return detail::collect_converted<proto::SrsDefinition>(clients.stable.srs.ListSrs(),
                                                         [](proto::SrsDefinition srs) { return srs; });
}

helper::Result<std::vector<FeatureClassWithCount>> list_feature_classes(const ApiClients& clients) {
  OperationSpan span(kStableApiTarget, "list_feature_classes");
  return detail::collect_converted<FeatureClassWithCount>(clients.stable.feature_class.GetFeatureClassDescriptions(),
                                                          feature_class_with_count_from_proto);
}

helper::Result<AttributeDescription> add_feature_attribute(const ApiClients& clients, std::int64_t feature_class_id,
                                                           NewAttributeDescription attribute) {
  OperationSpan span(kStableApiTarget, "add_feature_attribute");
  // Converted before the request is built, so an attribute that cannot be sent fails here and the
  // server is not asked.
  auto description = feature_attribute_description_to_proto(std::move(attribute));
  if (!description) return std::unexpected(std::move(description.error()));
  proto::AddFeatureAttributeRequest request;
  request.set_feature_class_id(feature_class_id);
  *request.mutable_attribute() = std::move(*description);
  auto reply = detail::take_reply(clients.stable.feature_attribute.AddFeatureAttribute(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return attribute_description_from_proto(std::move(*reply));
}

helper::Result<LidoLink> create_link_adjacency(const ApiClients& clients, std::int64_t parent_id, std::int64_t ref_id,
                                               TargetType target_type, std::int32_t owner_id,
                                               std::int64_t sibling_rank) {
  OperationSpan span(kStableApiTarget, "create_link_adjacency");
  auto wire_type = target_type_to_proto(target_type);
  // A target type without a wire form ends the function here, before a link is requested.
  if (!wire_type) return std::unexpected(std::move(wire_type.error()));
  proto::LinkAdjacencyRequest request;
  request.set_parent_id(parent_id);
  request.set_ref_id(ref_id);
  request.set_target_type(*wire_type);
  request.set_owner_id(owner_id);
  request.set_sibling_rank(sibling_rank);
  auto reply = detail::take_reply(clients.stable.lido.CreateLinkAdjacency(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return node_link_from_proto(*reply);
}

}  // namespace oxa::api
