#pragma once
// The server as the commands see it: a connector that logs in with a
// credentials record, and the session it answers, which is dropped (and its
// connection closed) when the command ends. The real connector speaks to the
// OXA server; tests hand in their own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/feature_class_api/types.hpp"
#include "oxa/api/lido_api/types.hpp"
#include "oxa/api/user_api.hpp"
#include "oxa/api/utils.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"
#include "tarnwell/helper/command.hpp"
#include "tarnwell/login/credentials.hpp"

namespace tarnwell {

template <class T>
using ServerResult = oxa::helper::Result<T>;

// One logged-in connection. Every call blocks until the server answered; a
// failure is a report whose outermost message is what the page is shown.
class ServerSession {
 public:
  virtual ~ServerSession() = default;

  virtual ServerResult<std::vector<oxa::network::proto::SrsDefinition>> list_srs() = 0;
  virtual ServerResult<std::vector<oxa::api::FeatureClassWithCount>> list_feature_classes() = 0;
  virtual ServerResult<std::vector<oxa::api::LidoNode>> list_all_elements2() = 0;
  virtual ServerResult<std::vector<oxa::api::LidoLink>> list_all_element_links2() = 0;
  virtual ServerResult<oxa::api::UserAccount> get_user_by_name(std::string name) = 0;
  virtual ServerResult<oxa::api::FeatureClass> get_feature_class_description(std::int64_t feature_class_id) = 0;
  virtual ServerResult<oxa::api::Commit> create_commit(std::string message) = 0;
  virtual ServerResult<oxa::api::AttributeDescription> add_feature_attribute(
      std::int64_t feature_class_id, oxa::api::NewAttributeDescription attribute) = 0;
  virtual ServerResult<oxa::api::ImportedFeature> create_feature(const oxa::api::FeatureUploadRequest& request) = 0;
  virtual ServerResult<oxa::api::LidoLink> create_link_adjacency(std::int64_t parent_id, std::int64_t ref_id,
                                                                 oxa::api::TargetType target_type,
                                                                 std::int32_t owner_id, std::int64_t sibling_rank) = 0;
};

class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  // Connects, builds the clients and passes the server version gate. The
  // error is the failure's outermost message only.
  virtual CommandResult<std::unique_ptr<ServerSession>> connect(const Credentials& credentials) = 0;
};

// The connector to the OXA server: "https://<host>:<port>" with the CA file
// at `cert_path` (always handed over, also when empty), the proxy the
// environment names, and error reports left off.
std::unique_ptr<ServerConnector> make_oxa_connector();

// The text a command shows for a failed server operation: the outermost
// message, without the chain of causes.
std::string display_text(const oxa::helper::Report& report);

}  // namespace tarnwell
