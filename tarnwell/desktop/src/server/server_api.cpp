/*
 * Puts the desktop's server interface on top of the oxa API. The connector turns credentials into
 * connection settings, opens the clients and, on success, moves them into a new session; the
 * session then hands them to the API function behind each call. A failed connection comes back as
 * a command error with display text, while the session's calls return the API's result as it is.
 */
#include "tarnwell/server/server_api.hpp"

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/lido_api/mod.hpp"
#include "oxa/api/stable_api/mod.hpp"

namespace tarnwell {

// Uses message(), not the format() that start-up prints when GDAL cannot be set up.
std::string display_text(const oxa::helper::Report& report) { return report.message(); }

namespace {

class OxaSession final : public ServerSession {
 public:
  // Takes the clients by value and moves them in, so one session uses the same set for its whole
  // life.
  explicit OxaSession(oxa::api::ApiClients clients) : clients_(std::move(clients)) {}

  ServerResult<std::vector<oxa::network::proto::SrsDefinition>> list_srs() override {
    return oxa::api::list_srs(clients_);
  }
  ServerResult<std::vector<oxa::api::FeatureClassWithCount>> list_feature_classes() override {
    return oxa::api::list_feature_classes(clients_);
  }
  ServerResult<std::vector<oxa::api::LidoNode>> list_all_elements2() override {
    return oxa::api::list_all_elements2(clients_);
  }
  ServerResult<std::vector<oxa::api::LidoLink>> list_all_element_links2() override {
    return oxa::api::list_all_element_links2(clients_);
  }
  // The name is taken by value so that it can be moved on into the API call.
  ServerResult<oxa::api::UserAccount> get_user_by_name(std::string name) override {
    return oxa::api::get_user_by_name(clients_, std::move(name));
  }
  ServerResult<oxa::api::FeatureClass> get_feature_class_description(std::int64_t feature_class_id) override {
    return oxa::api::get_feature_class_description(clients_, feature_class_id);
  }
  ServerResult<oxa::api::Commit> create_commit(std::string message) override {
    return oxa::api::create_commit(clients_, std::move(message));
  }
  ServerResult<oxa::api::AttributeDescription> add_feature_attribute(
      std::int64_t feature_class_id, oxa::api::NewAttributeDescription attribute) override {
    return oxa::api::add_feature_attribute(clients_, feature_class_id, std::move(attribute));
  }
  ServerResult<oxa::api::ImportedFeature> create_feature(const oxa::api::FeatureUploadRequest& request) override {
    return oxa::api::create_feature(clients_, request);
  }
  ServerResult<oxa::api::LidoLink> create_link_adjacency(std::int64_t parent_id, std::int64_t ref_id,
                                                         oxa::api::TargetType target_type, std::int32_t owner_id,
                                                         std::int64_t sibling_rank) override {
    return oxa::api::create_link_adjacency(clients_, parent_id, ref_id, target_type, owner_id, sibling_rank);
  }

 private:
  oxa::api::ApiClients clients_;
};

class OxaConnector final : public ServerConnector {
 public:
  // Keeps no state between calls: each one fills fresh settings, and two calls with equal
  // credentials give two session objects.
  CommandResult<std::unique_ptr<ServerSession>> connect(const Credentials& credentials) override {
    oxa::api::ConnectionSettings settings;
    settings.host = credentials.host;
    settings.port = credentials.port;
    settings.cert_path = credentials.cert_path;
    settings.user = credentials.user;
    settings.password = credentials.password;
    settings.setup_reporting = false;
    auto clients = oxa::api::connect(settings);
    if (!clients) return command_error(display_text(clients.error()));
    // Moves the clients out of the result, which is not read again.
    return std::make_unique<OxaSession>(std::move(*clients));
  }
};

}  // namespace

std::unique_ptr<ServerConnector> make_oxa_connector() { return std::make_unique<OxaConnector>(); }

}  // namespace tarnwell
