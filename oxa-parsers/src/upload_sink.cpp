/*
 * Lets a reader that writes through the geometry interfaces send its data to an upload. A start
 * call on the sink opens an upload collection and wraps it in a Collection; each part created
 * there gets a writer that forwards points, primitives, flags and property values to that part's
 * sender. The writers hold references into the upload collection, so they are usable only until
 * take() moves it out. A sink starts one geometry, and take() must come after that start.
 */
#include "oxa/parsers/upload_sink.hpp"

#include <algorithm>
#include <vector>

#include "oxa/geometry/error.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::parsers {
namespace upload = network::sending_geometry;
namespace {

// The answer to an index past the declared properties, shared by the three property pushes below.
helper::Report property_not_found() {
  return geometry::GeometryError(geometry::geometry_error::PropertyNotFound{}).into_report();
}

// For interfaces that report only success or failure: the count is dropped, an error is moved on
// unchanged.
helper::Result<void> discard_count(helper::Result<std::uint64_t> pushed) {
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

// The property pushes every upload writer shares, over its sender's entries.
template <class Base>
class EntryWriter : public Base {
 public:
  // Takes the sender's own vector by reference, so the sender must outlive the writer.
  explicit EntryWriter(std::vector<upload::PropertyEntry>& entries) : entries_(entries) {}
  std::size_t property_count() const override { return entries_.size(); }
  // Here a bad index comes back as an operation that has already failed, as the return type has no
  // separate error; the two pushes below return the error directly.
  geometry::PushOperation push_property_value(std::size_t index, geometry::PropertyValue value) override {
    if (index >= entries_.size()) return geometry::PushOperation::failed(property_not_found());
    return geometry::Property::push_value(entries_[index].property, std::move(value));
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const geometry::ValueRun& run) override {
    if (index >= entries_.size()) return std::unexpected(property_not_found());
    return entries_[index].property.push_run(run);
  }
  helper::Result<std::uint64_t> push_property_text(std::size_t index, std::optional<std::string_view> text) override {
    if (index >= entries_.size()) return std::unexpected(property_not_found());
    // Waits for the operation to finish, so its count or error is known when this returns.
    return entries_[index].property.push_text(text).wait();
  }

 private:
  // A reference and not a copy, so that pushed values land in the entries the sender holds.
  std::vector<upload::PropertyEntry>& entries_;
};

class PointWriter final : public EntryWriter<geometry::PointSetWriter> {
 public:
  // The base is built before sender_ is set, so the entries have to come from the parameter.
  explicit PointWriter(upload::PointSender& sender) : EntryWriter(sender.properties()), sender_(sender) {}
  helper::Result<std::uint64_t> push_point(const geometry::Point& point) override { return sender_.push_vertex(point); }
  helper::Result<void> push_points(std::span<const geometry::Point> points) override {
    return discard_count(sender_.push_vertices(points));
  }
  // Points stream out in chunks: nothing to reserve.
  helper::Result<void> reserve_points(std::uint64_t) override { return {}; }

 private:
  upload::PointSender& sender_;
};

// One writer for the mesh kinds: P is the primitive type and N its number of vertices. The two
// must agree, as in Segment with 2, Triangle with 3 and Tetrahedron with 4.
template <class P, std::size_t N>
class MeshWriter final : public EntryWriter<geometry::MeshWriter<P>> {
 public:
  explicit MeshWriter(upload::MeshSender<N>& sender)
      : EntryWriter<geometry::MeshWriter<P>>(sender.properties()), sender_(sender) {}
  helper::Result<std::uint64_t> push_vertex(const geometry::Point& point) override { return sender_.push_vertex(point); }
  helper::Result<void> push_vertices(std::span<const geometry::Point> points) override {
    return discard_count(sender_.push_vertices(points));
  }
  // As with points, the announced number is ignored and the call succeeds.
  helper::Result<void> reserve_vertices(std::uint64_t) override { return {}; }
  helper::Result<std::uint64_t> push_primitive(const P& primitive) override {
    return sender_.push_primitive(primitive.vertices);
  }
  // The sender keeps bare index arrays: the run goes over in chunk-sized
  // slices through a reused buffer, so that whole chunks still leave in one.
  helper::Result<void> push_primitives(std::span<const P> primitives) override {
    // If a chunk held 4 items, ten primitives would go over as 4, 4 and 2. An empty span pushes
    // nothing and succeeds.
    while (!primitives.empty()) {
      const std::size_t take = std::min(primitives.size(), upload::kChunkItems);
      // Shrinking keeps the capacity, so after the first full slice no further allocation is
      // needed.
      slice_.resize(take);
      for (std::size_t k = 0; k < take; ++k) slice_[k] = primitives[k].vertices;
      // An error ends the loop at once. Slices pushed before it stay with the sender, so a failed
      // call may have delivered part of the run.
      if (auto pushed = sender_.push_primitives(slice_); !pushed) return std::unexpected(std::move(pushed.error()));
      primitives = primitives.subspan(take);
    }
    return {};
  }

 private:
  upload::MeshSender<N>& sender_;
  // Scratch space for push_primitives, refilled for each slice; it is a member only to keep its
  // memory between calls.
  std::vector<typename upload::MeshSender<N>::Primitive> slice_;
};

// Adds no state or checks of its own beyond the property index test: heights and region flags go
// straight to the grid sender.
class VoxetWriter final : public EntryWriter<geometry::VoxetWriter> {
 public:
  explicit VoxetWriter(upload::GridSender& sender) : EntryWriter(sender.properties()), sender_(sender) {}
  // A missing height is passed on as nullopt and not replaced by a number.
  helper::Result<std::uint64_t> push_elevation(std::optional<double> height) override {
    return sender_.push_elevation(height);
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return sender_.append_region_flags(chunk);
  }

 private:
  upload::GridSender& sender_;
};

// Answers as the in-memory grid does: counts after a push, not positions.
class SGridWriter final : public EntryWriter<geometry::SGridWriter> {
 public:
  explicit SGridWriter(upload::SGridSender& sender) : EntryWriter(sender.properties()), sender_(sender) {}
  helper::Result<std::uint64_t> push_point(const geometry::Point& point) override { return sender_.push_vertex(point); }
  helper::Result<void> push_points(std::span<const geometry::Point> points) override {
    return discard_count(sender_.push_vertices(points));
  }
  // Has three outcomes: an error, an empty optional when the sender reports no byte for the
  // record, or the index of the last flag stored so far.
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override {
    auto last_byte = sender_.push_node_flags(record);
    if (!last_byte) return std::unexpected(std::move(last_byte.error()));
    if (!*last_byte) return std::optional<std::uint64_t>();
    // The sender's own value serves only as a yes or no; the index comes from the count. With 24
    // flags held this returns 23. The subtraction relies on at least one flag being there after
    // such a push.
    return std::optional<std::uint64_t>(sender_.node_flag_count() - 1);
  }
  std::uint64_t node_flag_count() const override { return sender_.node_flag_count(); }
  // Only declared sets can be sent: the grid's header announced them.
  helper::Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t) override {
    // Name and sidedness both have to match a declared set. The last parameter is unnamed and has
    // no effect, and the name is moved only once the lookup has failed.
    if (auto declared = sender_.declared_split_face(name, sided)) return static_cast<std::size_t>(*declared);
    return std::unexpected(helper::Report::from(upload::UploadError::unknown_split_face(std::move(name))));
  }
  helper::Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell,
                                                              geometry::SplitFace face) override {
    // Only the cell and the face's raw value go to the sender; set is the number that
    // find_or_add_split_face returned.
    auto position = sender_.push_split_face_cell(set, upload::SplitFaceCell{cell, face.value});
    // An error and an empty position both go back unchanged; only a real position is turned into a
    // count.
    if (!position || !*position) return position;
    // Positions start at 0 and counts at 1, so the cell stored at position 0 is answered with 1.
    return std::optional<std::uint64_t>(**position + 1);
  }
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const geometry::SplitNode& node) override {
    auto pushed = sender_.push_split_node(node);
    if (!pushed) return pushed;
    // Only the second number becomes a count; the first passes through, so (5, 0) is answered as
    // (5, 1).
    return std::pair<std::uint64_t, std::uint64_t>(pushed->first, pushed->second + 1);
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return sender_.append_region_flags(chunk);
  }

 private:
  upload::SGridSender& sender_;
};

// Keeps a part without property information (nullopt) distinct from one with an empty list, so the
// collection receives that difference.
std::optional<upload::PropertyDeclarations> optional_declarations(
    const std::optional<geometry::GeometryProperties>& properties) {
  if (!properties) return std::nullopt;
  return upload_declarations(*properties);
}

// Only the presence of the column matters here. Values already in it are not read; heights reach
// the sender through push_elevation.
upload::ElevationState elevation_state(const std::optional<geometry::NullableColumn<double>>& elevation) {
  return elevation ? upload::ElevationState::Declared : upload::ElevationState::Absent;
}

}  // namespace

// Every part is created on the upload collection as the kind it is, so its
// header names the right feature type from the start.
class UploadGeometrySink::Collection final : public geometry::GeometryCollection {
 public:
  explicit Collection(upload::UploadCollection collection) : collection_(std::move(collection)) {}

  void set_current_name(std::string name) override { collection_.set_current_name(std::move(name)); }

  helper::Result<geometry::PointSetWriter*> create_pointset(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    // The properties are reduced to declarations here; their values follow later through the
    // returned writer. A failed creation goes through wrap as an error, and no writer is kept.
    return wrap<PointWriter>(collection_.create_pointset(std::move(attributes), optional_declarations(properties)));
  }
  helper::Result<geometry::LineMeshWriter*> create_multi_line(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    return wrap<MeshWriter<geometry::Segment, 2>>(
        collection_.create_multi_line(std::move(attributes), optional_declarations(properties)));
  }
  // A profile part is sent as the multi-line it is made of.
  helper::Result<geometry::LineMeshWriter*> create_profile(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    return create_multi_line(std::move(attributes), std::move(properties));
  }
  helper::Result<geometry::LineMeshWriter*> create_segy2d(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    return wrap<MeshWriter<geometry::Segment, 2>>(
        collection_.create_segy2d(std::move(attributes), optional_declarations(properties)));
  }
  helper::Result<geometry::TinWriter*> create_tin(geometry::FeatureAttributeList attributes,
                                                  std::optional<geometry::GeometryProperties> properties) override {
    return wrap<MeshWriter<geometry::Triangle, 3>>(
        collection_.create_tin(std::move(attributes), optional_declarations(properties)));
  }
  helper::Result<geometry::TetrahedralWriter*> create_tetrahedral(
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    return wrap<MeshWriter<geometry::Tetrahedron, 4>>(
        collection_.create_tetrahedral(std::move(attributes), optional_declarations(properties)));
  }
  helper::Result<geometry::VoxetWriter*> create_voxet(geometry::GridBound bound, geometry::GridOrientation orientation,
                                                      std::optional<geometry::RegionFlags> region_flags,
                                                      std::optional<geometry::NullableColumn<double>> elevation,
                                                      geometry::FeatureAttributeList attributes,
                                                      std::optional<geometry::GeometryProperties> properties) override {
    // Region flags are moved over whole, while the elevation column is reduced to declared or
    // absent.
    return wrap<VoxetWriter>(collection_.create_voxet(bound, orientation, std::move(region_flags),
                                                      elevation_state(elevation), std::move(attributes),
                                                      optional_declarations(properties)));
  }
  helper::Result<geometry::VoxetWriter*> create_elevation_grid(
      geometry::GridBound bound, geometry::GridOrientation orientation,
      std::optional<geometry::RegionFlags> region_flags, std::optional<geometry::NullableColumn<double>> elevation,
      geometry::FeatureAttributeList attributes, std::optional<geometry::GeometryProperties> properties) override {
    return wrap<VoxetWriter>(collection_.create_elevation_grid(bound, orientation, std::move(region_flags),
                                                               elevation_state(elevation), std::move(attributes),
                                                               optional_declarations(properties)));
  }
  helper::Result<geometry::VoxetWriter*> create_segy3d(geometry::GridBound bound,
                                                       geometry::GridOrientation orientation,
                                                       std::optional<geometry::RegionFlags> region_flags,
                                                       geometry::FeatureAttributeList attributes,
                                                       std::optional<geometry::GeometryProperties> properties) override {
    // This kind has no elevation argument, so the writer is the same VoxetWriter but no elevation
    // state is declared.
    return wrap<VoxetWriter>(collection_.create_segy3d(bound, orientation, std::move(region_flags),
                                                       std::move(attributes), optional_declarations(properties)));
  }
  helper::Result<geometry::SGridWriter*> create_sgrid(geometry::GridBound bound,
                                                      std::optional<geometry::RegionFlags> region_flags,
                                                      bool node_flags,
                                                      std::vector<geometry::SplitFaceDeclaration> split_faces,
                                                      bool point_aligned, geometry::FeatureAttributeList attributes,
                                                      std::optional<geometry::GeometryProperties> properties) override {
    // split_faces has to name the sets in full now, because the writer can only look sets up later
    // and cannot add one.
    return wrap<SGridWriter>(collection_.create_sgrid(bound, std::move(region_flags), node_flags,
                                                      std::move(split_faces), point_aligned, std::move(attributes),
                                                      optional_declarations(properties)));
  }

  // Callable only on an expiring Collection. Writer pointers handed out earlier are dangling
  // afterwards.
  upload::UploadCollection take() && {
    // The writers refer to senders inside collection_, so they go before it is moved out.
    writers_.clear();
    return std::move(collection_);
  }

 private:
  // Keeps the writer over the new part's sender; the sender lives in the
  // collection until it is sent.
  template <class W, class S>
  helper::Result<W*> wrap(helper::Result<S*> sender) {
    // Passes a failed creation on before the pointer is used, so writers_ holds only writers with
    // a sender.
    if (!sender) return std::unexpected(std::move(sender.error()));
    auto writer = std::make_unique<W>(**sender);
    // Read before the move below, which leaves writer null. The address stays valid while writers_
    // grows, since only the owning pointers are moved around, not the writers.
    W* raw = writer.get();
    writers_.push_back(std::move(writer));
    return raw;
  }

  upload::UploadCollection collection_;
  // Declared after collection_ and therefore destroyed before it, so no writer outlives the sender
  // it refers to.
  std::vector<std::unique_ptr<geometry::PartWriter>> writers_;
};

// Copies kind, type and name of each property but none of its values. The order is kept, so an
// index into the reader's property list also fits the entries that the property pushes address.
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
// Defined in this file because destroying collection_ needs the complete Collection type, which is
// known only here.
UploadGeometrySink::~UploadGeometrySink() = default;

// The start functions share this path and differ only in the callable they pass. It runs after the
// check for an earlier start, so a second start opens no upload.
template <class Start>
helper::Result<geometry::GeometryCollection*> UploadGeometrySink::begin(Start start) {
  if (collection_) return std::unexpected(helper::Report::msg("A reader started its geometry twice"));
  helper::Result<upload::UploadCollection> started = start();
  // On failure collection_ stays null, and take() then reports that no geometry was started.
  if (!started) return std::unexpected(std::move(started.error()));
  collection_ = std::make_unique<Collection>(std::move(*started));
  // The sink keeps ownership; the pointer is valid only as long as the sink lives.
  return collection_.get();
}

helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_geometry(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  // Capturing by reference is fine because begin calls the lambda before it returns, while the
  // parameters still exist. The same holds for the other start functions.
  return begin([&] {
    return upload::start_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  });
}

// The overloads are told apart by the description type alone, which picks the upload call that
// opens the collection.
helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_geometry(
    geometry::GridDescription description, geometry::GeometryProperties properties) {
  return begin([&] {
    return upload::start_grid_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  });
}

helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_geometry(
    geometry::SegyDescription description, geometry::GeometryProperties properties) {
  return begin([&] {
    return upload::start_segy_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  });
}

helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_geometry(
    const geometry::GocadPartView& part, geometry::GeometryProperties properties) {
  // The part is only a view held by the caller, so it is passed on by reference, where the other
  // overloads move their description.
  return begin([&] { return upload::start_sgrid_geometry_upload(sink_, part, upload_declarations(properties)); });
}

// Needs a name of its own: its parameter types are the same as those of the first start_geometry,
// so an overload could not tell them apart.
helper::Result<geometry::GeometryCollection*> UploadGeometrySink::start_profile(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  return begin([&] {
    return upload::start_profile_geometry_upload(sink_, std::move(description), upload_declarations(properties));
  });
}

// Ends the use of the sink. collection_ is emptied but not reset to null, so a later start is
// still refused as a second one.
helper::Result<upload::UploadCollection> UploadGeometrySink::take() && {
  // A reader may finish without having started a geometry; that is reported as an error, as there
  // is no collection to move out.
  if (!collection_) return std::unexpected(helper::Report::msg("The reader did not start its geometry"));
  return std::move(*collection_).take();
}

}  // namespace oxa::parsers
