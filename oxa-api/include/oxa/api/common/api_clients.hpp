#pragma once
// The log-in's set of clients: the stable and the internal bundle, each with
// its own session, the compression the server asks for, and the gate on the
// server's version.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "oxa/api/common/clients.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network_helper/channel.hpp"

namespace oxa::api {

inline constexpr const char* kClientVersion = "3.18.1";
inline constexpr const char* kStableClientName = "oxa-stable-client";
inline constexpr const char* kInternalClientName = "oxa-internal-client";
// A bare version: a caret ("compatible with") requirement.
inline constexpr const char* kServerVersionRequirement = "3.18.0";
// How long the log-in's calls (the compression setting, the version) may take
// together, resends included, once the connection is open: as long as opening
// it may take. A server that completes the handshake and then answers nothing
// would otherwise hold the log-in for an idle timeout per call and resend.
inline constexpr std::chrono::milliseconds kLogInAnswerTimeout{30'000};

// The clients of the stable services. The network client asks for the
// compression setting and never compresses.
struct StableApiClient {
  OxaStableNetworkApiClient network;
  OxaStableFeatureClassApiClient feature_class;
  OxaStableLidoApiClient lido;
  OxaStableSrsApiClient srs;
  OxaStableUserApiClient user;
  OxaStableFeatureAttributeApiClient feature_attribute;
  OxaStableCommitsApiClient commits;
};

// The clients of the internal services.
struct InternalApiClient {
  OxaNetworkApiClient network;
  OxaFeatureApiClient feature;
  OxaFeatureClassApiClient feature_class;
  OxaLidoClient lido;
};

struct ApiClients {
  InternalApiClient internal;
  StableApiClient stable;
  nh::Channel channel;
  std::string user;
  std::string password;
};

// Builds both bundles on clones of `channel`; asks the server for its
// compression setting twice (once per bundle, through the stable network
// client) and applies each answer to its bundle. No failure of its own. The
// queries end at `deadline`; the clients built keep no deadline.
ApiClients build_clients(const nh::Channel& channel, const std::string& user, const std::string& password,
                         std::optional<nh::Deadline> deadline = std::nullopt);
StableApiClient build_stable_client(const nh::Channel& channel, const std::string& user, const std::string& password,
                                    std::optional<nh::Deadline> deadline = std::nullopt);

// The server's compression setting; any failure gives none, a passed deadline too.
nh::Compression get_compression_config(const OxaStableNetworkApiClient& client,
                                       std::optional<nh::Deadline> deadline = std::nullopt);

// Applies the setting: zstd compresses requests and accepts zstd replies,
// none leaves the client as it is. Writes the debug event "Set compression".
template <class Client>
Client set_compression(Client client, nh::Compression setting);
void set_compression(ServiceClient& client, nh::Compression setting);

// Asks the server's version through the internal network client and checks
// it against the requirement "3.18.0"; the query ends at `deadline`.
helper::Result<void> check_server_version(const ApiClients& clients,
                                          std::optional<nh::Deadline> deadline = std::nullopt);

// What connecting needs.
struct ConnectionSettings {
  nh::ProxySetting proxy = nh::System{};
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> cert_path;
  std::string user;
  std::string password;
  // Set up error reports and telemetry first (the desktop log-in leaves it off).
  bool setup_reporting = false;
  nh::ChannelOptions options;
  nh::SystemSources sources;
  // The log-in's calls together; tests shorten it.
  std::chrono::milliseconds answer_timeout = kLogInAnswerTimeout;
};

// Opens the channel, builds the bundles and passes the version gate. A server
// that does not answer the log-in's calls within `answer_timeout` ends it
// with a text naming the server.
helper::Result<ApiClients> connect(const ConnectionSettings& settings);

template <class Client>
Client set_compression(Client client, nh::Compression setting) {
  set_compression(client.client(), setting);
  return client;
}

}  // namespace oxa::api
