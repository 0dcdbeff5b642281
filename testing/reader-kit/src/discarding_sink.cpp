/*
 * Takes everything a reader pushes and keeps only running totals of it. The sink's begin makes a
 * single collection, each create call on that makes a writer, and all writers add to the same
 * Counts. A property value is refused for a bad index or once the value limit is reached, which
 * lets a test stop a reader midway; its content is not looked at. Counts and limit belong to the
 * sink and are held by reference, so neither the collection nor a writer may be used after the
 * sink is gone.
 */
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::testing::reader_kit {
namespace {

using Counts = DiscardingSink::Counts;

// Adds the property side to whichever writer interface is given as Base, so the classes below only
// have to deal with their own geometry.
template <class Base>
class Dropping : public Base {
 public:
  Dropping(Counts& counts, std::size_t properties, const std::uint64_t& value_limit)
      : counts_(counts), properties_(properties), value_limit_(value_limit) {}
  std::size_t property_count() const override { return properties_; }
  geometry::PushOperation push_property_value(std::size_t index, geometry::PropertyValue) override {
    if (index >= properties_) return geometry::PushOperation::failed(helper::Report::msg("no such property"));
    // The total runs over all properties and parts, so the limit is one for the whole import. With
    // a limit of 0 the first value is refused.
    if (counts_.values >= value_limit_) return geometry::PushOperation::failed(helper::Report::msg("Value refused"));
    // Answers with the total as it was before this value; the bulk call below answers with the
    // total after its run.
    return geometry::PushOperation::ready(counts_.values++);
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const geometry::ValueRun& run) override {
    if (index >= properties_) return std::unexpected(helper::Report::msg("no such property"));
    // The first test keeps the unsigned subtraction from wrapping below zero. With a limit of 10
    // and 8 values taken, a run of 3 exceeds the 2 left and is refused as a whole, the total
    // staying at 8. Once the limit is reached, an empty run is refused too.
    if (counts_.values >= value_limit_ || run.size() > value_limit_ - counts_.values) {
      return std::unexpected(helper::Report::msg("Value refused"));
    }
    counts_.values += run.size();
    return counts_.values;
  }

 protected:
  Counts& counts_;
  std::size_t properties_;
  // A reference and not a copy, so a limit changed on the sink also holds for writers that already
  // exist.
  const std::uint64_t& value_limit_;
};

class Points final : public Dropping<geometry::PointSetWriter> {
 public:
  using Dropping::Dropping;
  helper::Result<std::uint64_t> push_point(const geometry::Point&) override { return counts_.vertices++; }
  helper::Result<void> push_points(std::span<const geometry::Point> points) override {
    counts_.vertices += points.size();
    return {};
  }
  // Nothing is stored, so there is no room to reserve.
  helper::Result<void> reserve_points(std::uint64_t) override { return {}; }
};

template <class P>
class Mesh final : public Dropping<geometry::MeshWriter<P>> {
 public:
  using Dropping<geometry::MeshWriter<P>>::Dropping;
  // The base class depends on P, so its members are only found through this->.
  helper::Result<std::uint64_t> push_vertex(const geometry::Point&) override { return this->counts_.vertices++; }
  helper::Result<void> push_vertices(std::span<const geometry::Point> points) override {
    this->counts_.vertices += points.size();
    return {};
  }
  helper::Result<void> reserve_vertices(std::uint64_t) override { return {}; }
  helper::Result<std::uint64_t> push_primitive(const P&) override { return this->counts_.primitives++; }
  helper::Result<void> push_primitives(std::span<const P> primitives) override {
    this->counts_.primitives += primitives.size();
    return {};
  }
};

class Voxet final : public Dropping<geometry::VoxetWriter> {
 public:
  using Dropping::Dropping;
  // Elevations are added to the same total as property values. They are not checked against the
  // limit here, but they use it up: after 6 elevations a limit of 10 leaves room for 4 property
  // values.
  helper::Result<std::uint64_t> push_elevation(std::optional<double>) override { return counts_.values++; }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    counts_.bytes += chunk.size();
    return {};
  }
};

class SGrid final : public Dropping<geometry::SGridWriter> {
 public:
  using Dropping::Dropping;
  helper::Result<std::uint64_t> push_point(const geometry::Point&) override { return counts_.vertices++; }
  helper::Result<void> push_points(std::span<const geometry::Point> points) override {
    counts_.vertices += points.size();
    return {};
  }
  // Adds the record's size to the byte total and answers with its index in this grid, the first
  // being 0. Two records of 2 bytes give a node flag count of 2 and 4 bytes more.
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override {
    counts_.bytes += record.size();
    return std::optional<std::uint64_t>(node_flags_++);
  }
  std::uint64_t node_flag_count() const override { return node_flags_; }
  // Faces are not told apart: any name gets index 0, and push_split_face ignores the index it is
  // given.
  helper::Result<std::size_t> find_or_add_split_face(std::string, bool, std::uint64_t) override { return 0; }
  helper::Result<std::optional<std::uint64_t>> push_split_face(std::size_t, std::uint64_t, geometry::SplitFace) override {
    // Split faces go into the primitive total and split nodes, below, into the vertex total. A
    // grid of 100 points with 3 split nodes therefore counts 103 vertices.
    return std::optional<std::uint64_t>(++counts_.primitives);
  }
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const geometry::SplitNode& node) override {
    return std::pair<std::uint64_t, std::uint64_t>(node.node, ++counts_.vertices);
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    counts_.bytes += chunk.size();
    return {};
  }

 private:
  // Belongs to one grid and starts again at 0 with the next, unlike the shared totals.
  std::uint64_t node_flags_ = 0;
};

}  // namespace

// Creates the writers. Names, attributes, bounds and whatever region flags or elevations come with
// a create call are dropped without being counted; of the arguments only the number of properties
// matters.
class DiscardingSink::Collection final : public geometry::GeometryCollection {
 public:
  Collection(Counts& counts, std::size_t properties, const std::uint64_t& value_limit)
      : counts_(counts), feature_properties_(properties), value_limit_(value_limit) {}

  helper::Result<geometry::PointSetWriter*> create_pointset(geometry::FeatureAttributeList,
                                                            std::optional<geometry::GeometryProperties> p) override {
    return make<Points>(p);
  }
  helper::Result<geometry::LineMeshWriter*> create_multi_line(geometry::FeatureAttributeList,
                                                              std::optional<geometry::GeometryProperties> p) override {
    return make<Mesh<geometry::Segment>>(p);
  }
  helper::Result<geometry::TinWriter*> create_tin(geometry::FeatureAttributeList,
                                                  std::optional<geometry::GeometryProperties> p) override {
    return make<Mesh<geometry::Triangle>>(p);
  }
  helper::Result<geometry::TetrahedralWriter*> create_tetrahedral(geometry::FeatureAttributeList,
                                                                  std::optional<geometry::GeometryProperties> p) override {
    return make<Mesh<geometry::Tetrahedron>>(p);
  }
  helper::Result<geometry::VoxetWriter*> create_voxet(geometry::GridBound, geometry::GridOrientation,
                                                      std::optional<geometry::RegionFlags>,
                                                      std::optional<geometry::NullableColumn<double>>,
                                                      geometry::FeatureAttributeList,
                                                      std::optional<geometry::GeometryProperties> p) override {
    return make<Voxet>(p);
  }
  helper::Result<geometry::SGridWriter*> create_sgrid(geometry::GridBound, std::optional<geometry::RegionFlags>, bool,
                                                      std::vector<geometry::SplitFaceDeclaration>, bool,
                                                      geometry::FeatureAttributeList,
                                                      std::optional<geometry::GeometryProperties> p) override {
    return make<SGrid>(p);
  }
  // Profiles and 2D seismic lines are counted by the multi-line writer, as elevation grids and 3D
  // seismic volumes further down are by the voxet writer.
  helper::Result<geometry::LineMeshWriter*> create_profile(geometry::FeatureAttributeList a,
                                                           std::optional<geometry::GeometryProperties> p) override {
    return create_multi_line(std::move(a), std::move(p));
  }
  helper::Result<geometry::LineMeshWriter*> create_segy2d(geometry::FeatureAttributeList a,
                                                          std::optional<geometry::GeometryProperties> p) override {
    return create_multi_line(std::move(a), std::move(p));
  }
  helper::Result<geometry::VoxetWriter*> create_elevation_grid(
      geometry::GridBound b, geometry::GridOrientation o, std::optional<geometry::RegionFlags> r,
      std::optional<geometry::NullableColumn<double>> e, geometry::FeatureAttributeList a,
      std::optional<geometry::GeometryProperties> p) override {
    return create_voxet(b, o, std::move(r), std::move(e), std::move(a), std::move(p));
  }
  helper::Result<geometry::VoxetWriter*> create_segy3d(geometry::GridBound b, geometry::GridOrientation o,
                                                       std::optional<geometry::RegionFlags> r,
                                                       geometry::FeatureAttributeList a,
                                                       std::optional<geometry::GeometryProperties> p) override {
    return create_voxet(b, o, std::move(r), std::nullopt, std::move(a), std::move(p));
  }

 private:
  // Counts the part and replaces the writer before it. Only the newest writer is kept alive, so a
  // pointer from an earlier create call dangles as soon as the next part is made.
  template <class W>
  helper::Result<W*> make(const std::optional<geometry::GeometryProperties>& properties) {
    ++counts_.parts;
    // A part without a property list of its own takes the number given for the feature. A list
    // that is there but empty means 0 properties, and then every property push is refused.
    last_ = std::make_unique<W>(counts_, properties ? properties->size() : feature_properties_, value_limit_);
    return static_cast<W*>(last_.get());
  }

  Counts& counts_;
  std::size_t feature_properties_;
  const std::uint64_t& value_limit_;
  std::unique_ptr<geometry::PartWriter> last_;
};

// Defaulted here, below the definition of Collection, because code that destroys a Collection has
// to see its full type.
DiscardingSink::DiscardingSink() = default;
DiscardingSink::~DiscardingSink() = default;

helper::Result<geometry::GeometryCollection*> DiscardingSink::begin(std::size_t properties) {
  // The collection is never reset, so a sink serves one import only; a second start gets an error
  // and leaves the first collection in place.
  if (collection_) return std::unexpected(helper::Report::msg("A reader started its geometry twice"));
  collection_ = std::make_unique<Collection>(counts_, properties, value_limit_);
  return collection_.get();
}

// The other start calls all end up here, since the description is ignored and only the number of
// properties is passed on. The grid, SEG-Y and GOCAD forms hand over an empty description to
// select this overload.
helper::Result<geometry::GeometryCollection*> DiscardingSink::start_geometry(geometry::GeometryDescription,
                                                                             geometry::GeometryProperties p) {
  return begin(p.size());
}
helper::Result<geometry::GeometryCollection*> DiscardingSink::start_geometry(geometry::GridDescription,
                                                                             geometry::GeometryProperties p) {
  return start_geometry(geometry::GeometryDescription{}, std::move(p));
}
helper::Result<geometry::GeometryCollection*> DiscardingSink::start_geometry(geometry::SegyDescription,
                                                                             geometry::GeometryProperties p) {
  return start_geometry(geometry::GeometryDescription{}, std::move(p));
}
helper::Result<geometry::GeometryCollection*> DiscardingSink::start_geometry(const geometry::GocadPartView&,
                                                                             geometry::GeometryProperties p) {
  return start_geometry(geometry::GeometryDescription{}, std::move(p));
}
helper::Result<geometry::GeometryCollection*> DiscardingSink::start_profile(geometry::GeometryDescription d,
                                                                            geometry::GeometryProperties p) {
  return start_geometry(std::move(d), std::move(p));
}

}  // namespace oxa::testing::reader_kit
