/*
 * Opens a connection to the server and builds the clients that talk through it. connect() opens
 * the channel, fixes one deadline, has build_clients() ask the server for its compression setting
 * and create a stable and an internal bundle, and last compares the server's version with the
 * required one. The clients of a bundle are made from one ClientService and so share one session;
 * the two bundles have separate sessions over the same channel. The deadline bounds only these
 * opening queries: until() sets it on copies, so the returned clients do not carry it.
 */
#include "oxa/api/common/api_clients.hpp"

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "oxa/api/common/ffi.hpp"
#include "oxa/api/common/semver.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kCommon = "oxa3_api::common";
constexpr std::string_view kStable = "oxa3_api::stable_api";

ClientService bundle_service(const nh::Channel& channel, const std::string& user, const std::string& password,
                             const char* client_name) {
  return ClientService(channel, user, password, std::make_shared<SessionState>(), client_name, kClientVersion);
}

// A copy of the client whose calls end at `deadline`; the bundle's own stays without.
template <class Client>
Client until(Client client, std::optional<nh::Deadline> deadline) {
  client.client().settings().deadline = deadline;
  return client;
}

}  // namespace

void set_compression(ServiceClient& client, nh::Compression setting) {
  // The stable services are the ones named "OxaStable..."; their events carry the stable module's target.
  std::string_view target = client.service_name().starts_with("OxaStable") ? kStable : kCommon;
  tracing::emit(tracing::Level::Debug, target, "Set compression",
                {{"compression", setting == nh::Compression::Zstd ? "Some(Zstd)" : "None"}});
  // Only Zstd changes the settings; None leaves them as they were instead of switching compression
  // off. Both directions are set together, so a client that compresses its requests also accepts
  // compressed replies.
  if (setting == nh::Compression::Zstd) {
    client.settings().send_compression = nh::Compression::Zstd;
    client.settings().accept_zstd = true;
  }
}

nh::Compression get_compression_config(const OxaStableNetworkApiClient& client, std::optional<nh::Deadline> deadline) {
  auto reply = until(client, deadline).GetCompressionConfig();
  // A failed query counts as no compression and is not reported here. Within connect(), a server
  // that cannot answer therefore shows up as the failure of the version query that follows.
  if (!reply) return nh::Compression::None;
  // The number is compared raw so that a value this code does not know, say 2, is warned about and
  // falls back to no compression.
  int value = int(reply->message.compression());
  if (value == 0) return nh::Compression::Zstd;
  if (value == 1) return nh::Compression::None;
  tracing::emit(tracing::Level::Warn, kStable, fmt::format("Unknown compression config: {}", value));
  return nh::Compression::None;
}

StableApiClient build_stable_client(const nh::Channel& channel, const std::string& user, const std::string& password,
                                    std::optional<nh::Deadline> deadline) {
  const ClientService service = bundle_service(channel, user, password, kStableClientName);
  OxaStableNetworkApiClient network(service);
  const nh::Compression setting = get_compression_config(network, deadline);
  // The client that asked the question is moved in without passing through set_compression(), so
  // it keeps the settings it was built with whatever the server answered.
  return StableApiClient{
      .network = std::move(network),
      .feature_class = set_compression(OxaStableFeatureClassApiClient(service), setting),
      .lido = set_compression(OxaStableLidoApiClient(service), setting),
      .srs = set_compression(OxaStableSrsApiClient(service), setting),
      .user = set_compression(OxaStableUserApiClient(service), setting),
      .feature_attribute = set_compression(OxaStableFeatureAttributeApiClient(service), setting),
      .commits = set_compression(OxaStableCommitsApiClient(service), setting),
  };
}

ApiClients build_clients(const nh::Channel& channel, const std::string& user, const std::string& password,
                         std::optional<nh::Deadline> deadline) {
  // The stable bundle has to come first: its network client is the one that asks for the internal
  // bundle's setting below.
  StableApiClient stable = build_stable_client(channel, user, password, deadline);
  const ClientService service = bundle_service(channel, user, password, kInternalClientName);
  // Asked again: this answer, not the stable bundle's, decides the internal clients.
  const nh::Compression setting = get_compression_config(stable.network, deadline);
  InternalApiClient internal{
      .network = set_compression(OxaNetworkApiClient(service), setting),
      .feature = set_compression(OxaFeatureApiClient(service), setting),
      .feature_class = set_compression(OxaFeatureClassApiClient(service), setting),
      .lido = set_compression(OxaLidoClient(service), setting),
  };
  return ApiClients{std::move(internal), std::move(stable), channel, user, password};
}

helper::Result<void> check_server_version(const ApiClients& clients, std::optional<nh::Deadline> deadline) {
  // OpenSSL needs no process-wide cryptography provider to be chosen first.
  auto reply = until(clients.internal.network, deadline).get_version();
  // The status is kept as the report's cause, which is how connect() can tell a missed deadline
  // from other failures.
  if (!reply) return std::unexpected(helper::Report::from(std::move(reply.error())));
  const std::string& semver = reply->message.semver();
  auto requirement = parse_semver(kServerVersionRequirement);
  // A built-in requirement that does not parse is a programming error and throws, whereas an
  // unreadable version from the server is an ordinary failure handed to the caller.
  if (!requirement) throw std::logic_error("The version requirement is a valid version");
  auto version = parse_semver(semver);
  if (!version) return std::unexpected(helper::Report::msg(std::move(version.error())));
  // The argument order matters: the server's version is tested against the requirement. Swapped, a
  // server older than the requirement could pass.
  if (!satisfies_caret(*version, *requirement))
    return std::unexpected(helper::Report::msg(fmt::format(
        "Oxa-Api requires feature level {} but server only supports level {}", kServerVersionRequirement, semver)));
  return {};
}

helper::Result<ApiClients> connect(const ConnectionSettings& settings) {
  if (settings.setup_reporting) ensure_reporting();
  // The channel is opened before the deadline is taken, so the time this needs does not use up
  // answer_timeout. With a timeout of 5000 ms, two compression queries of 2000 ms each would leave
  // 1000 ms for the version query.
  auto channel = nh::connect_channel(settings.proxy, settings.host, settings.cert_path, settings.port,
                                     settings.options, settings.sources);
  if (!channel) return std::unexpected(std::move(channel.error()));
  // One deadline for every call from here on: a query that meets it gives no
  // compression, and the version query then fails at once.
  const nh::Deadline deadline = std::chrono::steady_clock::now() + settings.answer_timeout;
  ApiClients clients = build_clients(*channel, settings.user, settings.password, deadline);
  if (auto checked = check_server_version(clients, deadline); !checked) {
    // Only the outermost message reaches the user: it names the server.
    const nh::Status* status = checked.error().cause_as<nh::Status>();
    // A server may answer DeadlineExceeded for reasons of its own, so the clock must also show
    // that this deadline has passed before the message speaks of the timeout.
    if (status && status->code == nh::StatusCode::DeadlineExceeded && std::chrono::steady_clock::now() >= deadline)
      checked.error().context(fmt::format("the server at {} accepted the connection but did not answer within {} ms",
                                          channel->authority(), settings.answer_timeout.count()));
    return std::unexpected(std::move(checked.error()));
  }
  return clients;
}

}  // namespace oxa::api
