/*
 * Fills and serves the in-memory platform data behind the test server. The services change the
 * same data directly, so the accessors take its mutex and return copies, which callers may use
 * without the lock and whose changes do not reach the store. The constructor seeds without
 * locking, as no other thread can know the object yet. Uploaded features are kept with the raw
 * bytes of their items, which are decoded only when the features are read.
 */
#include <algorithm>

#include "feature_items.hpp"
#include "store.hpp"

namespace oxa::test_server {
namespace {

proto::FeatureAttributeDescription attribute(std::int64_t id, const char* name, proto::AttributeDataType type) {
  proto::FeatureAttributeDescription a;
  a.set_id(id);
  a.set_name(name);
  a.set_type(type);
  return a;
}

proto::SubFeatureDefinition subfeature(const char* name, proto::FeatureType type, bool required, bool position_line) {
  proto::SubFeatureDefinition s;
  s.set_name(name);
  s.set_feature_type(type);
  s.set_is_required(required);
  s.set_is_position_line(position_line);
  return s;
}

}  // namespace

Store::Store() : data_(std::make_unique<Data>()) {
  // A small platform: two users, two reference systems, three feature
  // classes (one of profiles with sub-features) and a two-level Lido tree.
  proto::User admin;
  admin.set_id(1);
  admin.set_name("oxa-user");
  admin.set_right(proto::Admin);
  proto::User reader;
  reader.set_id(2);
  reader.set_name("reader");
  reader.set_right(proto::Read);
  // The administrator must stay first: seed_reader_classes takes the front user as owner, and the
  // server renames that entry to the account it accepts.
  data_->users = {admin, reader};

  proto::SrsDefinition wgs84;
  wgs84.set_id(1);
  wgs84.set_name("WGS 84");
  wgs84.set_proj_4_param("+proj=longlat +datum=WGS84 +no_defs");
  wgs84.set_code_type("EPSG");
  wgs84.set_code_name("4326");
  proto::SrsDefinition utm;
  utm.set_id(2);
  utm.set_name("ETRS89 / UTM zone 32N");
  utm.set_proj_4_param("+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs");
  utm.set_code_type("EPSG");
  utm.set_code_name("25832");
  utm.set_prefer_authority_definition(true);
  data_->srs = {wgs84, utm};

  proto::FeatureClassDescription profiles;
  profiles.set_id(1);
  profiles.set_name("Profiles");
  profiles.set_type(proto::Profile);
  *profiles.mutable_owner() = admin;
  *profiles.mutable_srs() = utm;
  profiles.set_coordinatesystem(2);
  *profiles.add_feature_attribute_descriptions() = attribute(11, "Name", proto::Text);
  *profiles.add_feature_attribute_descriptions() = attribute(12, "Exaggeration", proto::Double);
  *profiles.add_subfeatures() = subfeature("position_line", proto::MultiLine, true, true);
  *profiles.add_subfeatures() = subfeature("section", proto::Tin, false, false);
  // The second value is a feature count that the class listing adds to the features really stored.
  data_->classes.push_back({profiles, 0});

  proto::FeatureClassDescription surfaces;
  surfaces.set_id(2);
  surfaces.set_name("Surfaces");
  surfaces.set_type(proto::Tin);
  *surfaces.mutable_owner() = admin;
  *surfaces.mutable_srs() = utm;
  surfaces.set_coordinatesystem(2);
  *surfaces.add_feature_attribute_descriptions() = attribute(21, "Color", proto::ColorAttribute);
  *surfaces.add_feature_attribute_descriptions() = attribute(22, "oname", proto::Text);
  // With nothing uploaded, this class is listed with 3 features although the store holds none;
  // after one upload it shows 4.
  data_->classes.push_back({surfaces, 3});

  proto::FeatureClassDescription points;
  points.set_id(3);
  points.set_name("Points");
  points.set_type(proto::PointSet);
  *points.mutable_owner() = admin;
  *points.mutable_srs() = wgs84;
  points.set_coordinatesystem(1);
  data_->classes.push_back({points, 0});

  proto::LidoElement root;
  root.set_id(1);
  root.mutable_body()->set_label("Projects");
  root.mutable_body()->set_owner_id(1);
  proto::LidoElement survey;
  survey.set_id(2);
  survey.mutable_body()->set_label("Survey A");
  survey.mutable_body()->set_owner_id(1);
  data_->elements = {root, survey};

  // Nodes of the tree: "Projects" at the top (parent node 0), "Survey A" below it.
  proto::NodeLink top;
  // Link ids start at 1, so this node gets 1, the child gets 2, and the next link created gets 3.
  top.set_id(data_->next_link_id++);
  top.set_ref_id(1);
  top.set_target_type(proto::TargetType_Element);
  top.set_parent_id(0);
  top.set_owner_id(1);
  proto::NodeLink child;
  child.set_id(data_->next_link_id++);
  child.set_ref_id(2);
  child.set_target_type(proto::TargetType_Element);
  // The parent is named by its link id, not by its element id. Both are 1 here, but they are
  // counted separately.
  child.set_parent_id(top.id());
  child.set_owner_id(1);
  data_->links = {top, child};
}

Store::~Store() = default;

void Store::add_user(proto::User user) {
  std::lock_guard lock(data_->mutex);
  data_->users.push_back(std::move(user));
}
void Store::add_srs(proto::SrsDefinition srs) {
  std::lock_guard lock(data_->mutex);
  data_->srs.push_back(std::move(srs));
}
// Ids are not checked for duplicates: find_class returns the first match, so a later class with
// the same id is listed but never found by id.
void Store::add_feature_class(proto::FeatureClassDescription description, std::int64_t feature_count) {
  std::lock_guard lock(data_->mutex);
  data_->classes.push_back({std::move(description), feature_count});
}
void Store::add_lido_element(proto::LidoElement element) {
  std::lock_guard lock(data_->mutex);
  data_->elements.push_back(std::move(element));
}
// Adds one empty class per seed, with ids 5 to 16, clear of the constructor's 1 to 3. A second
// call would append them all again. The user and reference system lists must not be empty, since
// front() is taken from both.
void Store::seed_reader_classes() {
  constexpr int kDepth = 1;
  constexpr int kTime = 2;
  struct Seed {
    std::int64_t id;
    const char* name;
    proto::FeatureType type;
    int z_axis;
  };
  static constexpr Seed kSeeds[] = {
      {5, "Voxets", proto::Voxet, kDepth},
      {6, "Voxets in time", proto::Voxet, kTime},
      {7, "Elevation grids", proto::ElevationGrid, kDepth},
      {8, "S-grids", proto::SGrid, kDepth},
      {9, "SEG-Y lines", proto::Segy2d, kTime},
      {10, "SEG-Y lines in depth", proto::Segy2d, kDepth},
      {11, "SEG-Y volumes", proto::Segy3d, kTime},
      {12, "SEG-Y volumes in depth", proto::Segy3d, kDepth},
      {13, "TINs", proto::Tin, kDepth},
      {14, "Multi-lines", proto::MultiLine, kDepth},
      {15, "Point sets", proto::PointSet, kDepth},
      {16, "Tetrahedral meshes", proto::Tetrahedral, kDepth},
  };
  std::lock_guard lock(data_->mutex);
  // Each class stores its own copy of the owner. Renaming the user later does not reach it, which
  // is why the server's constructor, seeding first, then renames the owners of all classes as
  // well.
  const proto::User owner = data_->users.front();
  // A fallback, kept only if no entry has code 25832. With the constructor's data this starts as
  // WGS 84 and the loop replaces it with the UTM system.
  proto::SrsDefinition utm = data_->srs.front();
  for (const auto& srs : data_->srs)
    if (srs.code_name() == "25832") utm = srs;
  for (const auto& seed : kSeeds) {
    proto::FeatureClassDescription c;
    c.set_id(seed.id);
    c.set_name(seed.name);
    c.set_type(seed.type);
    *c.mutable_owner() = owner;
    *c.mutable_srs() = utm;
    c.set_coordinatesystem(seed.z_axis);
    data_->classes.push_back({std::move(c), 0});
  }
}

// Stored features stay, but their class ids no longer resolve, and an upload is refused as not
// found until its class is added again.
void Store::clear_feature_classes() {
  std::lock_guard lock(data_->mutex);
  data_->classes.clear();
}

void Store::clear_features() {
  // Declared outside the locked block so that the old contents are freed after the lock is
  // released; freeing large uploads would otherwise hold up the services. The id counters are
  // untouched, so new features do not reuse old ids.
  std::vector<KeptFeature> features;
  std::vector<StoredTexture> textures;
  {
    std::lock_guard lock(data_->mutex);
    features.swap(data_->features);
    textures.swap(data_->textures);
  }
}

std::vector<proto::User> Store::users() const {
  std::lock_guard lock(data_->mutex);
  return data_->users;
}
std::vector<proto::SrsDefinition> Store::srs() const {
  std::lock_guard lock(data_->mutex);
  return data_->srs;
}
std::vector<proto::FeatureClassDescription> Store::feature_classes() const {
  std::lock_guard lock(data_->mutex);
  std::vector<proto::FeatureClassDescription> out;
  // The seeded count is left out; only the class listing service reports it.
  for (const auto& c : data_->classes) out.push_back(c.description);
  return out;
}
std::optional<proto::FeatureClassDescription> Store::feature_class(std::int64_t id) const {
  std::lock_guard lock(data_->mutex);
  // The pointer is good only under the lock, since adding a class may move the entries, so the
  // description is copied out before returning.
  if (auto* c = data_->find_class(id)) return c->description;
  return std::nullopt;
}
// Matches the exact name, case included; among classes of the same name the one added first wins.
std::optional<proto::FeatureClassDescription> Store::feature_class_named(std::string_view name) const {
  std::lock_guard lock(data_->mutex);
  for (const auto& c : data_->classes)
    if (c.description.name() == name) return c.description;
  return std::nullopt;
}
std::vector<proto::LidoElement> Store::lido_elements() const {
  std::lock_guard lock(data_->mutex);
  return data_->elements;
}
std::vector<proto::CommitDesc> Store::commits() const {
  std::lock_guard lock(data_->mutex);
  return data_->commits;
}
std::vector<proto::NodeLink> Store::links() const {
  std::lock_guard lock(data_->mutex);
  return data_->links;
}
std::vector<StoredFeature> Store::features() const {
  // Decoded outside the lock, which uploads need as they end.
  std::vector<KeptFeature> kept;
  {
    std::lock_guard lock(data_->mutex);
    // The item bytes are shared, not copied. This reference also keeps them alive if
    // clear_features runs while they are being decoded.
    kept = data_->features;
  }
  std::vector<StoredFeature> out;
  out.reserve(kept.size());
  for (auto& k : kept) {
    StoredFeature& f = out.emplace_back(std::move(k.feature));
    // Without kept items the feature is still returned, with its geometries and their counts but
    // no decoded contents.
    if (!k.items) continue;
    // Both lists run in step: the feature builder adds one entry to each for every geometry
    // header, so index i means the same geometry in both.
    for (std::size_t i = 0; i < f.geometries.size() && i < k.items->geometries.size(); ++i)
      decode_kept_items(f.geometries[i], k.items->geometries[i]);
  }
  return out;
}
std::vector<StoredTexture> Store::textures() const {
  std::lock_guard lock(data_->mutex);
  // Unlike features(), this copies the texture bytes themselves while holding the lock, so large
  // textures delay the services for that long.
  return data_->textures;
}

}  // namespace oxa::test_server
