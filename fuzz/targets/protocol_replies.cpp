// The decode of the server's replies: the first byte picks the reply
// message, the rest is its wire form. What decodes is also converted and
// shown as the logs would show it.
#include <array>
#include <memory>

#include "fuzz_target.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/feature_description.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace {

namespace proto = oxa::network::proto;

template <class M>
std::unique_ptr<google::protobuf::Message> make() {
  return std::make_unique<M>();
}

constexpr std::array kReplies{
    &make<proto::CreateFeatureResponse>,
    &make<proto::FeatureDescription>,
    &make<proto::FeatureClassDescription>,
    &make<proto::FeatureAttributeDescription>,
    &make<proto::SimpleFeatureClassDescriptionWithFeatureCount>,
    &make<proto::CommitDesc>,
    &make<proto::User>,
    &make<proto::NodeLink>,
    &make<proto::LidoElement>,
    &make<proto::SrsDefinition>,
    &make<proto::GetVersionResponse>,
    &make<proto::GetCompressionConfigResponse>,
};

}  // namespace

OXA_FUZZ_TARGET(protocol_replies) {
  if (input.empty()) return;
  const auto bytes = oxa::fuzz::text_of(input.subspan(1));
  auto message = kReplies[input[0] % kReplies.size()]();
  if (!oxa::network::decode_into(bytes, *message)) return;
  (void)oxa::network::diagnostic_text(*message);
  if (auto* created = dynamic_cast<proto::CreateFeatureResponse*>(message.get()); created && created->has_description())
    (void)oxa::network::feature_description_from_proto(created->description());
  if (auto* description = dynamic_cast<proto::FeatureDescription*>(message.get()))
    (void)oxa::network::feature_description_from_proto(*description);
  // The same bytes as a grpc-message header value.
  (void)oxa::network_helper::percent_decode(bytes);
}
