#pragma once
// The operations through which a reader fills one feature geometry. The
// in-memory form (SubdividedGeometry) and the upload form implement them, so
// a reader is written once against these interfaces. The in-memory form
// never fails a push; the upload form may, when its stream is gone.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/buffered_property.hpp"
#include "oxa/geometry/error.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/geometry/stored_run.hpp"
#include "oxa/geometry/z_fastest.hpp"

namespace oxa::geometry {

// Two vertex indices of a line mesh.
struct Segment {
  std::array<std::uint64_t, 2> vertices{};
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Four vertex indices of a tetrahedral mesh.
struct Tetrahedron {
  std::array<std::uint64_t, 4> vertices{};
  friend bool operator==(const Tetrahedron&, const Tetrahedron&) = default;
};

// The one-by-one form of a point run, for writers without a bulk push of
// their own.
template <class Writer>
Result<void> push_each(std::span<const Point> points, Writer& writer) {
  for (const Point& p : points) {
    Result<std::uint64_t> pushed = [&] {
      if constexpr (requires { writer.push_vertex(p); }) return writer.push_vertex(p);
      else return writer.push_point(p);
    }();
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

// What every part offers: its properties, in declaration order, each filled
// with one item per vertex or primitive as its kind says.
class PartWriter {
 public:
  virtual ~PartWriter() = default;
  virtual std::size_t property_count() const = 0;
  // Appends one item to the property at `index`. An index beyond the list
  // fails with PropertyNotFound, a value of another type with "Property type
  // mismatch"; the upload form may return a pending send.
  virtual PushOperation push_property_value(std::size_t index, PropertyValue value) = 0;
  // Appends a run of items to the property at `index` in one call: what
  // grid readers use for their millions of values. Same failures as the
  // single push; the upload form sends every batch the run fills before it
  // returns. Yields the property's item count after the run.
  virtual Result<std::uint64_t> push_property_values(std::size_t index, const ValueRun& run) = 0;
  // Appends one text item (absent when empty) from borrowed characters and
  // waits for any send it makes; yields the item's index. Same failures as
  // the single push. Writers that can take the characters without making a
  // string first override it.
  virtual Result<std::uint64_t> push_property_text(std::size_t index, std::optional<std::string_view> text) {
    return push_property_value(
               index, PropertyValue::of<PropertyType::String>(
                          text ? std::optional<std::string>(std::in_place, *text) : std::nullopt))
        .wait();
  }
  // The writer's reading of runs that the file stores as they are, for a
  // writer that reads them itself (see stored_run.hpp); nothing for the
  // others, whose readers push the values.
  virtual StoredRunWriter* stored_runs() { return nullptr; }
};

class PointSetWriter : public PartWriter {
 public:
  // The index of the new point.
  virtual Result<std::uint64_t> push_point(const Point& point) = 0;
  // Appends a run of points in one call, as push_point would one by one:
  // what readers of large point arrays use. The upload form sends every
  // chunk the run fills before it returns.
  virtual Result<void> push_points(std::span<const Point> points) { return push_each(points, *this); }
  // Room for `count` more points; refused when that much cannot be held.
  virtual Result<void> reserve_points(std::uint64_t count) = 0;
};

// A mesh of segments, triangles or tetrahedra. Vertex indices are stored as
// given; nothing checks them against the vertex list.
template <class P>
class MeshWriter : public PartWriter {
 public:
  virtual Result<std::uint64_t> push_vertex(const Point& point) = 0;
  // As PointSetWriter::push_points, for the mesh's vertices.
  virtual Result<void> push_vertices(std::span<const Point> points) { return push_each(points, *this); }
  virtual Result<void> reserve_vertices(std::uint64_t count) = 0;
  // Room for `count` more primitives, for a reader that knows how many
  // follow; refused when that much cannot be held. Writers that need no
  // room take it as done.
  virtual Result<void> reserve_primitives(std::uint64_t count) {
    static_cast<void>(count);
    return {};
  }
  virtual Result<std::uint64_t> push_primitive(const P& primitive) = 0;
  // Appends a run of primitives in one call, as push_primitive would one by
  // one: what readers of large cell arrays use. The upload form sends every
  // chunk the run fills before it returns.
  virtual Result<void> push_primitives(std::span<const P> primitives) {
    for (const P& p : primitives) {
      if (auto pushed = push_primitive(p); !pushed) return std::unexpected(std::move(pushed.error()));
    }
    return {};
  }

  Result<std::uint64_t> push_segment(std::uint64_t a, std::uint64_t b)
    requires std::same_as<P, Segment>
  {
    return push_primitive(Segment{{a, b}});
  }
  Result<std::uint64_t> push_triangle(std::uint64_t a, std::uint64_t b, std::uint64_t c)
    requires std::same_as<P, Triangle>
  {
    return push_primitive(Triangle{{a, b, c}});
  }
  Result<std::uint64_t> push_tetrahedron(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
    requires std::same_as<P, Tetrahedron>
  {
    return push_primitive(Tetrahedron{{a, b, c, d}});
  }
};

using LineMeshWriter = MeshWriter<Segment>;
using TinWriter = MeshWriter<Triangle>;
using TetrahedralWriter = MeshWriter<Tetrahedron>;

class VoxetWriter : public PartWriter {
 public:
  // The index of the stored height; 0 when the grid keeps no heights.
  virtual Result<std::uint64_t> push_elevation(std::optional<double> height) = 0;
  // Appends whole region-flag records, so that a large flag file is read in
  // chunks. Refused with InvalidRegionFlags when the grid was created
  // without region flags or the chunk is not a whole number of records.
  virtual Result<void> append_region_flags(std::span<const std::uint8_t> chunk) = 0;
  // The writer's taking of values in the order the file holds them, for a
  // writer that reorders them itself (see z_fastest.hpp); nothing for the
  // others, whose readers reorder the values.
  virtual ZFastestWriter* z_fastest() { return nullptr; }
};

class SGridWriter : public PartWriter {
 public:
  virtual Result<std::uint64_t> push_point(const Point& point) = 0;
  // As PointSetWriter::push_points, for the grid's nodes.
  virtual Result<void> push_points(std::span<const Point> points) { return push_each(points, *this); }
  // Nothing when the grid has no node flags; a record of the wrong size is
  // refused with InvalidRegionFlags.
  virtual Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) = 0;
  virtual std::uint64_t node_flag_count() const = 0;
  // The set with this exact name and sidedness, created when missing with
  // room for `capacity` entries.
  virtual Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) = 0;
  // The set's new entry count, or nothing when no set has that index.
  virtual Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell,
                                                               SplitFace face) = 0;
  // (the node index, the new number of split nodes)
  virtual Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const SplitNode& node) = 0;
  // As VoxetWriter::append_region_flags.
  virtual Result<void> append_region_flags(std::span<const std::uint8_t> chunk) = 0;
};

// The kind of a part; numbers as stored.
enum class PartKind : std::uint32_t {
  PointSet = 0,
  Tin = 1,
  MultiLine = 2,
  Tetrahedral = 3,
  Voxet = 4,
  SGrid = 5,
  ElevationGrid = 6,
  Profile = 7,
  Segy3D = 8,
  Subdivided = 9,
  Segy2D = 10,  // a SEG-Y line: segments, like a multi-line
};

// One feature geometry built part by part. Each creating operation adds one
// part whose name, origin and time-axis flag are the geometry's, whose
// attributes are the given ones merged with the geometry's, and whose
// properties are the given ones or, when none are given, copies of the
// geometry's. The returned writer is valid until the next call on the
// collection. Every part is created as the kind it is, so that the upload
// form can announce it in the part's header.
class GeometryCollection {
 public:
  virtual ~GeometryCollection() = default;

  // Replaces the current name, which the parts created from now on take
  // (and, in memory, the geometry's own). Collections that keep no names
  // ignore it.
  virtual void set_current_name(std::string name) { static_cast<void>(name); }

  virtual Result<PointSetWriter*> create_pointset(FeatureAttributeList attributes,
                                                  std::optional<GeometryProperties> properties) = 0;
  virtual Result<LineMeshWriter*> create_multi_line(FeatureAttributeList attributes,
                                                    std::optional<GeometryProperties> properties) = 0;
  virtual Result<TinWriter*> create_tin(FeatureAttributeList attributes,
                                        std::optional<GeometryProperties> properties) = 0;
  virtual Result<TetrahedralWriter*> create_tetrahedral(FeatureAttributeList attributes,
                                                        std::optional<GeometryProperties> properties) = 0;
  virtual Result<VoxetWriter*> create_voxet(GridBound bound, GridOrientation orientation,
                                            std::optional<RegionFlags> region_flags,
                                            std::optional<NullableColumn<double>> elevation,
                                            FeatureAttributeList attributes,
                                            std::optional<GeometryProperties> properties) = 0;
  // `split_faces`: the split-face sets the reader will fill, declared up
  // front (the in-memory form reserves room for them). Fails when a
  // property's kind does not match `point_aligned`, or the bound holds more
  // nodes than can be kept.
  virtual Result<SGridWriter*> create_sgrid(GridBound bound, std::optional<RegionFlags> region_flags,
                                            bool node_flags, std::vector<SplitFaceDeclaration> split_faces,
                                            bool point_aligned, FeatureAttributeList attributes,
                                            std::optional<GeometryProperties> properties) = 0;

  // A multi-line part marked as a profile.
  virtual Result<LineMeshWriter*> create_profile(FeatureAttributeList attributes,
                                                 std::optional<GeometryProperties> properties) = 0;
  // A multi-line part marked as a SEG-Y line.
  virtual Result<LineMeshWriter*> create_segy2d(FeatureAttributeList attributes,
                                                std::optional<GeometryProperties> properties) = 0;
  // A voxet part marked as an elevation grid, keeping its height column.
  virtual Result<VoxetWriter*> create_elevation_grid(GridBound bound, GridOrientation orientation,
                                                     std::optional<RegionFlags> region_flags,
                                                     std::optional<NullableColumn<double>> elevation,
                                                     FeatureAttributeList attributes,
                                                     std::optional<GeometryProperties> properties) = 0;
  // A voxet part without heights marked as a SEG-Y volume.
  virtual Result<VoxetWriter*> create_segy3d(GridBound bound, GridOrientation orientation,
                                             std::optional<RegionFlags> region_flags,
                                             FeatureAttributeList attributes,
                                             std::optional<GeometryProperties> properties) = 0;
};

}  // namespace oxa::geometry
