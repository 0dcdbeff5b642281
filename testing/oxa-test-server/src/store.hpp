#pragma once
// The store's data, shared by the store's accessors and the services.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "item_log.hpp"
#include "oxa/test_server/test_server.hpp"

namespace oxa::test_server {

struct FeatureClassEntry {
  proto::FeatureClassDescription description;
  std::int64_t seeded_feature_count = 0;
};

// A stored feature as the server keeps it: its geometries with their counts,
// and the bytes of their items (without keep_upload_items, none), which the
// store decodes when it is read.
struct KeptFeature {
  StoredFeature feature;
  std::shared_ptr<const KeptItems> items;
};

struct Store::Data {
  mutable std::mutex mutex;
  std::vector<proto::User> users;
  std::vector<proto::SrsDefinition> srs;
  std::vector<FeatureClassEntry> classes;
  std::vector<proto::LidoElement> elements;
  std::vector<proto::CommitDesc> commits;
  std::vector<proto::NodeLink> links;
  std::vector<KeptFeature> features;
  std::vector<StoredTexture> textures;
  std::int64_t next_commit_id = 1;
  std::int64_t next_attribute_id = 100;
  std::int64_t next_link_id = 1;
  std::uint64_t next_feature_id = 1000;

  FeatureClassEntry* find_class(std::int64_t id) {
    for (auto& c : classes)
      if (c.description.id() == id) return &c;
    return nullptr;
  }
};

// The store's data behind its lock, for the services.
class Services {
 public:
  static Store::Data& data(Store& store) { return *store.data_; }
};

}  // namespace oxa::test_server
