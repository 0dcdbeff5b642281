#include "oxa/parsers/upload_sink.hpp"

#include <vector>

#include "oxa/geometry/error.hpp"

namespace oxa::parsers {
namespace upload = network::sending_geometry;
namespace {

geometry::PushOperation push_entry(std::vector<upload::PropertyEntry>& entries, std::size_t index,
                                   geometry::PropertyValue value) {
  if (index >= entries.size()) {
    return geometry::PushOperation::failed(geometry::GeometryError(geometry::geometry_error::PropertyNotFound{}).into_report());
  }
  return geometry::Property::push_value(entries[index].property, std::move(value));
}

class PointWriter final : public geometry::PointSetWriter {
 public:
  explicit PointWriter(upload::PointSender& sender) : sender_(sender) {}
  std::size_t property_count() const override { return sender_.properties().size(); }
  geometry::PushOperation push_property_value(std::size_t index, geometry::PropertyValue value) override {
    return push_entry(sender_.properties(), index, std::move(value));
  }
  helper::Result<std::uint64_t> push_point(const geometry::Point& point) override { return sender_.push_vertex(point); }
  // Points stream out in chunks: nothing to reserve.
  helper::Result<void> reserve_points(std::uint64_t) override { return {}; }

 private:
  upload::PointSender& sender_;
};

template <class P, std::size_t N>
class MeshWriter final : public geometry::MeshWriter<P> {
 public:
  explicit MeshWriter(upload::MeshSender<N>& sender) : sender_(sender) {}
  std::size_t property_count() const override { return sender_.properties().size(); }
  geometry::PushOperation push_property_value(std::size_t index, geometry::PropertyValue value) override {
    return push_entry(sender_.properties(), index, std::move(value));
  }
  helper::Result<std::uint64_t> push_vertex(const geometry::Point& point) override { return sender_.push_vertex(point); }
  helper::Result<void> reserve_vertices(std::uint64_t) override { return {}; }
  helper::Result<std::uint64_t> push_primitive(const P& primitive) override {
    return sender_.push_primitive(primitive.vertices);
  }

 private:
  upload::MeshSender<N>& sender_;
};

std::optional<upload::PropertyDeclarations> optional_declarations(
    const std::optional<geometry::GeometryProperties>& properties) {
  if (!properties) return std::nullopt;
  return upload_declarations(*properties);
}

std::unexpected<helper::Report> grids_not_offered() {
  return std::unexpected(helper::Report::msg("Grid parts cannot be uploaded through the reader sink yet"));
}

}  // namespace

class UploadGeometrySink::Collection final : public geometry::GeometryCollection {
 public:
  explicit Collection(upload::UploadCollection collection) : collection_(std::move(collection)) {}

  helper::Result<geometry::PointSetWriter*> create_pointset(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    auto sender = collection_.create_pointset(std::move(attributes), optional_declarations(properties));
    if (!sender) return std::unexpected(std::move(sender.error()));
    return keep(std::make_unique<PointWriter>(**sender));
  }
  helper::Result<geometry::LineMeshWriter*> create_multi_line(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    auto sender = collection_.create_multi_line(std::move(attributes), optional_declarations(properties));
    if (!sender) return std::unexpected(std::move(sender.error()));
    return keep(std::make_unique<MeshWriter<geometry::Segment, 2>>(**sender));
  }
  helper::Result<geometry::TinWriter*> create_tin(geometry::FeatureAttributeList attributes,
                                                  std::optional<geometry::GeometryProperties> properties) override {
    auto sender = collection_.create_tin(std::move(attributes), optional_declarations(properties));
    if (!sender) return std::unexpected(std::move(sender.error()));
    return keep(std::make_unique<MeshWriter<geometry::Triangle, 3>>(**sender));
  }
  helper::Result<geometry::TetrahedralWriter*> create_tetrahedral(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    auto sender = collection_.create_tetrahedral(std::move(attributes), optional_declarations(properties));
    if (!sender) return std::unexpected(std::move(sender.error()));
    return keep(std::make_unique<MeshWriter<geometry::Tetrahedron, 4>>(**sender));
  }
  helper::Result<geometry::VoxetWriter*> create_voxet(geometry::GridBound, geometry::GridOrientation,
                                                      std::optional<geometry::RegionFlags>,
                                                      std::optional<geometry::NullableColumn<double>>,
                                                      geometry::FeatureAttributeList,
                                                      std::optional<geometry::GeometryProperties>) override {
    return grids_not_offered();
  }
  helper::Result<geometry::SGridWriter*> create_sgrid(geometry::GridBound, std::optional<geometry::RegionFlags>, bool,
                                                      std::size_t, bool, geometry::FeatureAttributeList,
                                                      std::optional<geometry::GeometryProperties>) override {
    return grids_not_offered();
  }

  upload::UploadCollection take() && {
    writers_.clear();
    return std::move(collection_);
  }

 protected:
  // A profile part is sent as the multi-line it was made as; the other
  // retagged kinds are grids, which are refused above.
  void retag_last_part(geometry::PartKind, geometry::PartKind) override {}

 private:
  template <class W>
  W* keep(std::unique_ptr<W> writer) {
    W* raw = writer.get();
    writers_.push_back(std::move(writer));
    return raw;
  }

  upload::UploadCollection collection_;
  std::vector<std::unique_ptr<geometry::PartWriter>> writers_;
};

upload::PropertyDeclarations upload_declarations(const geometry::GeometryProperties& properties) {
  upload::PropertyDeclarations out;
  out.reserve(properties.size());
  for (const auto& p : properties) {
    out.push_back(upload::PropertyEntry{p.kind, upload::UploadProperty::new_of_type(p.property.property_type(),
                                                                                    p.property.name())});
  }
  return out;
}

UploadGeometrySink::UploadGeometrySink(upload::UploadSink sink) : sink_(std::move(sink)) {}
UploadGeometrySink::~UploadGeometrySink() = default;

helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_geometry(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  if (collection_) return std::unexpected(helper::Report::msg("A reader started its geometry twice"));
  auto started = upload::start_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  if (!started) return std::unexpected(std::move(started.error()));
  collection_ = std::make_unique<Collection>(std::move(*started));
  return collection_.get();
}

helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_profile(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  if (collection_) return std::unexpected(helper::Report::msg("A reader started its geometry twice"));
  auto started = upload::start_profile_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  if (!started) return std::unexpected(std::move(started.error()));
  collection_ = std::make_unique<Collection>(std::move(*started));
  return collection_.get();
}

helper::Result<upload::UploadCollection> UploadGeometrySink::take() && {
  if (!collection_) return std::unexpected(helper::Report::msg("The reader did not start its geometry"));
  return std::move(*collection_).take();
}

}  // namespace oxa::parsers
