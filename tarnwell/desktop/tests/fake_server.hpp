/*
 * Lets tests run code that needs a server session without a network. A test fills in the functions
 * of the connector's script, and connect() hands out sessions that forward their calls to it. The
 * script is shared, not copied, so a function set or replaced after connecting takes effect on the
 * next call of an open session.
 */
#pragma once
// A scripted stand-in for the server: each operation runs the function the
// test set, or fails with "not scripted: <operation>". The connector counts
// its connections and can refuse them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwell/server/server_api.hpp"

namespace tarnwell::testing {

template <class T>
using Op = std::function<ServerResult<T>()>;

// One function for each session operation, taking the arguments the test may want to check. An
// empty one means not scripted, so a test sets just the operations it expects and an unexpected
// call comes back as an error naming it.
struct ServerScript {
  std::function<ServerResult<std::vector<oxa::network::proto::SrsDefinition>>()> list_srs;
  std::function<ServerResult<std::vector<oxa::api::FeatureClassWithCount>>()> list_feature_classes;
  std::function<ServerResult<std::vector<oxa::api::LidoNode>>()> list_all_elements2;
  std::function<ServerResult<std::vector<oxa::api::LidoLink>>()> list_all_element_links2;
  std::function<ServerResult<oxa::api::UserAccount>(const std::string&)> get_user_by_name;
  std::function<ServerResult<oxa::api::FeatureClass>(std::int64_t)> get_feature_class_description;
  std::function<ServerResult<oxa::api::Commit>(const std::string&)> create_commit;
  std::function<ServerResult<oxa::api::AttributeDescription>(std::int64_t, const oxa::api::NewAttributeDescription&)>
      add_feature_attribute;
  std::function<ServerResult<oxa::api::ImportedFeature>(const oxa::api::FeatureUploadRequest&)> create_feature;
  std::function<ServerResult<oxa::api::LidoLink>(std::int64_t parent_id, std::int64_t ref_id, oxa::api::TargetType,
                                                 std::int32_t owner_id, std::int64_t sibling_rank)>
      create_link_adjacency;
};

inline oxa::helper::Report not_scripted(std::string_view operation) {
  return oxa::helper::Report::msg("not scripted: " + std::string(operation));
}

class FakeSession final : public ServerSession {
 public:
  explicit FakeSession(std::shared_ptr<ServerScript> script) : script_(std::move(script)) {}

// Forms the whole body of a method: it returns on both paths. The name serves twice, as the
// script's member and, through #name, as the text of the error, so a member must be called exactly
// like its operation. Testing the function first matters because calling an empty std::function
// throws.
#define TARNWELL_FAKE_CALL(name, ...)                                        \
  if (!script_->name) return std::unexpected(not_scripted(#name));          \
  return script_->name(__VA_ARGS__)

  ServerResult<std::vector<oxa::network::proto::SrsDefinition>> list_srs() override { TARNWELL_FAKE_CALL(list_srs); }
  ServerResult<std::vector<oxa::api::FeatureClassWithCount>> list_feature_classes() override {
    TARNWELL_FAKE_CALL(list_feature_classes);
  }
  ServerResult<std::vector<oxa::api::LidoNode>> list_all_elements2() override {
    TARNWELL_FAKE_CALL(list_all_elements2);
  }
  ServerResult<std::vector<oxa::api::LidoLink>> list_all_element_links2() override {
    TARNWELL_FAKE_CALL(list_all_element_links2);
  }
  ServerResult<oxa::api::UserAccount> get_user_by_name(std::string name) override {
    TARNWELL_FAKE_CALL(get_user_by_name, name);
  }
  ServerResult<oxa::api::FeatureClass> get_feature_class_description(std::int64_t id) override {
    TARNWELL_FAKE_CALL(get_feature_class_description, id);
  }
  ServerResult<oxa::api::Commit> create_commit(std::string message) override {
    TARNWELL_FAKE_CALL(create_commit, message);
  }
  ServerResult<oxa::api::AttributeDescription> add_feature_attribute(
      std::int64_t feature_class_id, oxa::api::NewAttributeDescription attribute) override {
    TARNWELL_FAKE_CALL(add_feature_attribute, feature_class_id, attribute);
  }
  ServerResult<oxa::api::ImportedFeature> create_feature(const oxa::api::FeatureUploadRequest& request) override {
    TARNWELL_FAKE_CALL(create_feature, request);
  }
  ServerResult<oxa::api::LidoLink> create_link_adjacency(std::int64_t parent_id, std::int64_t ref_id,
                                                         oxa::api::TargetType target_type, std::int32_t owner_id,
                                                         std::int64_t sibling_rank) override {
    TARNWELL_FAKE_CALL(create_link_adjacency, parent_id, ref_id, target_type, owner_id, sibling_rank);
  }
#undef TARNWELL_FAKE_CALL

 private:
  // Shared ownership keeps the script alive for a session that outlives its connector.
  std::shared_ptr<ServerScript> script_;
};

class FakeConnector final : public ServerConnector {
 public:
  std::shared_ptr<ServerScript> script = std::make_shared<ServerScript>();
  // When set, every connection fails with this text.
  std::optional<std::string> refuse;
  // Counts attempts, including refused ones, so 0 proves that the code under test did not try to
  // connect.
  int connects = 0;
  std::optional<Credentials> last_credentials;

  CommandResult<std::unique_ptr<ServerSession>> connect(const Credentials& credentials) override {
    ++connects;
    // Recorded before the refusal, so a test can look at the credentials of a failed login too.
    last_credentials = credentials;
    if (refuse) return command_error(*refuse);
    // A new session for each successful connection, but with the same script, so sessions from
    // repeated logins answer alike.
    return std::make_unique<FakeSession>(script);
  }
};

}  // namespace tarnwell::testing
