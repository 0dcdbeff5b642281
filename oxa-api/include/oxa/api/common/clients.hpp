/*
 * Puts a typed front for each server service over the generic ServiceClient. A client is built
 * from a ClientService, which it moves into a ServiceClient together with its service name. Each
 * method then adds the method name and the reply type and forwards the request, in one of three
 * shapes: one message each way, a stream of requests with one reply, or one request with a stream
 * of replies. The settings sit in the ServiceClient held by the common base, where set_compression
 * reaches them through client(). Clients built on copies of one ClientService share its session
 * id.
 */
#pragma once
// The service clients of the OXA server, one per service, with the methods
// this program calls. Method names are the server's own.
#include <memory>

#include "oxa/api/common/service_client.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::api {

namespace proto = oxa::network::proto;

// Shared by every typed client: the generic client and its settings.
class TypedClient {
 public:
  // Takes the ServiceClient by value and moves it in, so a derived client is complete once its
  // base is built and needs no members of its own.
  explicit TypedClient(ServiceClient client) : client_(std::move(client)) {}
  const ServiceClient& client() const { return client_; }
  // The mutable overload is what the set_compression template needs to change a client in place;
  // the calls themselves are const and work through a const client.
  ServiceClient& client() { return client_; }
  // A reference into client_, valid only as long as this client lives.
  const ClientSettings& settings() const { return client_.settings(); }

 protected:
  ServiceClient client_;
};

// Internal services.

class OxaNetworkApiClient : public TypedClient {
 public:
  // Static, so the constructor can hand it to the base before any part of the object exists.
  static constexpr const char* kService = "OxaNetworkApi";
  explicit OxaNetworkApiClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  CallResult<UnaryReply<proto::GetVersionResponse>> get_version(const proto::Void& request = {}) const {
    // The reply type can't be deduced from the method name, so it is spelled out here and must be
    // the message the server sends for that name.
    return client_.unary<proto::GetVersionResponse>("get_version", request);
  }
};

class OxaFeatureApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaFeatureApi";
  explicit OxaFeatureApiClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  // Takes over the stream: the caller's pointer is empty afterwards, so another upload needs a new
  // stream.
  CallResult<UnaryReply<proto::CreateFeatureResponse>> create_feature2(
      std::unique_ptr<RequestStream<proto::CreateFeatureItem>> items) const {
    return client_.client_streaming<proto::CreateFeatureResponse>("create_feature2", std::move(items));
  }
  // The same call on a source of items (for items written straight into their encoding).
  CallResult<UnaryReply<proto::CreateFeatureResponse>> create_feature2(std::unique_ptr<MessageSource> items) const {
    // Both overloads send the same method name; only the pointer's type chooses between them. The
    // source must therefore yield encoded CreateFeatureItem messages, which the compiler can't
    // check here as it does for the typed stream.
    return client_.client_streaming_source<proto::CreateFeatureResponse>("create_feature2", std::move(items));
  }
  // The reply is a Void, so the caller learns the outcome from the CallResult and not from the
  // message.
  CallResult<UnaryReply<proto::Void>> stream_texture_upload(
      std::unique_ptr<RequestStream<proto::TextureUploadItem>> items) const {
    return client_.client_streaming<proto::Void>("stream_texture_upload", std::move(items));
  }
};

class OxaFeatureClassApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaFeatureClassApi";
  explicit OxaFeatureClassApiClient(ClientService service)
      : TypedClient(ServiceClient(std::move(service), kService)) {}
  // Has the same request and reply types as the stable GetFeatureClassDescription, so the compiler
  // won't notice if one is used in place of the other.
  CallResult<UnaryReply<proto::FeatureClassDescription>> get_fc_description_of_feature(
      const proto::IdRequest& request) const {
    return client_.unary<proto::FeatureClassDescription>("get_fc_description_of_feature", request);
  }
};

class OxaLidoClient : public TypedClient {
 public:
  // Has no "Api" at the end, unlike the other service names here; the string goes to ServiceClient
  // as it stands.
  static constexpr const char* kService = "OxaLido";
  explicit OxaLidoClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  // The default request is a temporary that ends with the calling expression, while the returned
  // stream can live on, so nothing in the stream may refer to the request.
  CallResult<ReplyStream<proto::LidoElement>> ListAllElements(const proto::Void& request = {}) const {
    return client_.server_streaming<proto::LidoElement>("ListAllElements", request);
  }
  CallResult<ReplyStream<proto::NodeLink>> ListAllElementLinks(const proto::Void& request = {}) const {
    return client_.server_streaming<proto::NodeLink>("ListAllElementLinks", request);
  }
};

// Stable services.

class OxaStableNetworkApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableNetworkApi";
  explicit OxaStableNetworkApiClient(ClientService service)
      : TypedClient(ServiceClient(std::move(service), kService)) {}
  CallResult<UnaryReply<proto::GetCompressionConfigResponse>> GetCompressionConfig(
      const proto::Void& request = {}) const {
    // get_compression_config takes this client by const reference, which works because the call is
    // const.
    return client_.unary<proto::GetCompressionConfigResponse>("GetCompressionConfig", request);
  }
};

class OxaStableFeatureClassApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableFeatureClassApi";
  explicit OxaStableFeatureClassApiClient(ClientService service)
      : TypedClient(ServiceClient(std::move(service), kService)) {}
  CallResult<UnaryReply<proto::FeatureClassDescription>> GetFeatureClassDescription(
      const proto::IdRequest& request) const {
    return client_.unary<proto::FeatureClassDescription>("GetFeatureClassDescription", request);
  }
  // Streams one message per class, of a different type from the full description that
  // GetFeatureClassDescription returns.
  CallResult<ReplyStream<proto::SimpleFeatureClassDescriptionWithFeatureCount>> GetFeatureClassDescriptions(
      const proto::Void& request = {}) const {
    return client_.server_streaming<proto::SimpleFeatureClassDescriptionWithFeatureCount>(
        "GetFeatureClassDescriptions", request);
  }
};

class OxaStableCommitsApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableCommitsApi";
  explicit OxaStableCommitsApiClient(ClientService service)
      : TypedClient(ServiceClient(std::move(service), kService)) {}
  // Takes the same NameRequest type as GetUserByName; what the name refers to depends only on the
  // method called.
  CallResult<UnaryReply<proto::CommitDesc>> CreateCommit(const proto::NameRequest& request) const {
    return client_.unary<proto::CommitDesc>("CreateCommit", request);
  }
};

class OxaStableUserApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableUserApi";
  explicit OxaStableUserApiClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  CallResult<UnaryReply<proto::User>> GetUserByName(const proto::NameRequest& request) const {
    return client_.unary<proto::User>("GetUserByName", request);
  }
};

class OxaStableFeatureAttributeApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableFeatureAttributeApi";
  explicit OxaStableFeatureAttributeApiClient(ClientService service)
      : TypedClient(ServiceClient(std::move(service), kService)) {}
  // Returns the description of the attribute, the same record type that collect_attribute_mapping
  // turns into name and id entries.
  CallResult<UnaryReply<proto::FeatureAttributeDescription>> AddFeatureAttribute(
      const proto::AddFeatureAttributeRequest& request) const {
    return client_.unary<proto::FeatureAttributeDescription>("AddFeatureAttribute", request);
  }
};

class OxaStableLidoApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableLidoApi";
  explicit OxaStableLidoApiClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  // Gives back a NodeLink, the message type that the internal ListAllElementLinks streams, so both
  // results can be handled by the same code.
  CallResult<UnaryReply<proto::NodeLink>> CreateLinkAdjacency(const proto::LinkAdjacencyRequest& request) const {
    return client_.unary<proto::NodeLink>("CreateLinkAdjacency", request);
  }
};

class OxaStableSrsApiClient : public TypedClient {
 public:
  static constexpr const char* kService = "OxaStableSrsApi";
  explicit OxaStableSrsApiClient(ClientService service) : TypedClient(ServiceClient(std::move(service), kService)) {}
  // The definitions arrive as a stream, so the caller reads until its end to have the full list.
  CallResult<ReplyStream<proto::SrsDefinition>> ListSrs(const proto::Void& request = {}) const {
    return client_.server_streaming<proto::SrsDefinition>("ListSrs", request);
  }
};

}  // namespace oxa::api
