/*
 * Collects points, primitives and property values in memory behind the same writer interfaces that
 * producers push into. Single pushes of points and primitives append to a list and return the new
 * item's zero-based index, while property values go to the columns inside the geometry header.
 * Primitives refer to vertices by those indices, but a push does not check them. Meshes keep their
 * lists in shared holders, whereas point sets own a plain vector.
 */
#pragma once
// In-memory point sets and meshes of segments, triangles or tetrahedra.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/detail/reserve.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/shared_vec.hpp"

namespace oxa::geometry {

// A mesh's lists taken out as plain lists (BufferedMesh::into_owned).
template <class P>
struct OwnedMesh {
  GeometryHeader header;
  std::vector<Point> vertices;
  std::vector<P> primitives;
};

// P is the primitive type. Nothing here ties the number of property values to the number of
// vertices or primitives, so the caller keeps them in step.
template <class P>
class BufferedMesh final : public MeshWriter<P> {
 public:
  explicit BufferedMesh(GeometryHeader header_) : header(std::move(header_)) {}

  static BufferedMesh create(std::string_view name, Point origin, GeometryProperties properties,
                             FeatureAttributeList attributes, bool temporal_z_axis) {
    return BufferedMesh(GeometryHeader{std::string(name), std::move(properties), std::move(attributes), origin,
                                       temporal_z_axis});
  }

  std::size_t property_count() const override { return header.properties.size(); }
  // The index selects a column in the header's property list.
  PushOperation push_property_value(std::size_t index, PropertyValue value) override {
    return push_header_property(header, index, std::move(value));
  }
  Result<std::uint64_t> push_property_values(std::size_t index, const ValueRun& run) override {
    return push_header_property_values(header, index, run);
  }

  Result<std::uint64_t> push_vertex(const Point& point) override {
    // The list may be shared with another holder, so it is written through make_mut and not
    // directly.
    auto& list = vertices.make_mut();
    detail::make_room_for_one(list);
    list.push_back(point);
    // The index is taken after the append: the first vertex gets 0, the second 1.
    return list.size() - 1;
  }

  Result<void> push_vertices(std::span<const Point> points) override { return vertices.append(points); }

  Result<void> reserve_vertices(std::uint64_t count) override { return vertices.reserve_exact(count); }

  // Stored as given, so a vertex it names may still be pushed later.
  Result<std::uint64_t> push_primitive(const P& primitive) override {
    auto& list = primitives.make_mut();
    detail::make_room_for_one(list);
    list.push_back(primitive);
    return list.size() - 1;
  }

  Result<void> push_primitives(std::span<const P> run) override { return primitives.append(run); }

  Result<void> reserve_primitives(std::uint64_t count) override { return primitives.reserve_exact(count); }

  // Moves the lists out when this mesh is their only holder, else copies them.
  OwnedMesh<P> into_owned() && {
    // Callable only on an rvalue, since the header and both lists are moved from and the mesh is
    // spent afterwards.
    return OwnedMesh<P>{std::move(header), std::move(vertices).into_vec(), std::move(primitives).into_vec()};
  }

  GeometryHeader header;
  SharedVec<Point> vertices;
  SharedVec<P> primitives;
};

// Its points are a plain vector, so copying the set copies every point, unlike the shared lists of
// a mesh.
class BufferedPointSet final : public PointSetWriter {
 public:
  explicit BufferedPointSet(GeometryHeader header_) : header(std::move(header_)) {}

  std::size_t property_count() const override { return header.properties.size(); }
  PushOperation push_property_value(std::size_t index, PropertyValue value) override {
    return push_header_property(header, index, std::move(value));
  }
  Result<std::uint64_t> push_property_values(std::size_t index, const ValueRun& run) override {
    return push_header_property_values(header, index, run);
  }

  Result<std::uint64_t> push_point(const Point& point) override {
    detail::make_room_for_one(points);
    points.push_back(point);
    return points.size() - 1;
  }

  Result<void> push_points(std::span<const Point> run) override {
    // A refused allocation comes back as an error that carries the size of the run and the number
    // of points already held.
    if (!detail::try_append(points, run)) return std::unexpected(detail::reservation_refused(run.size(), points.size()));
    return {};
  }

  Result<void> reserve_points(std::uint64_t count) override {
    // The count is room beyond the points already held, not a total.
    if (!detail::try_reserve_more(points, count)) {
      return std::unexpected(detail::reservation_refused(count, points.size()));
    }
    return {};
  }

  GeometryHeader header;
  std::vector<Point> points;
};

using LineString = std::vector<Point>;

// Splits a segment mesh into line strings: a segment that starts where the
// previous one ended continues the current line string, any other starts a
// new one. A segment naming a vertex the mesh does not have is refused.
Result<std::vector<LineString>> multiline_to_linestrings(const BufferedMesh<Segment>& mesh);

// Only the vertex list is read, so a vertex that no primitive uses still widens the box.
template <class P>
BoundingBox BoundingBox::from_points(const BufferedMesh<P>& mesh) {
  const auto extent = min_max_of_points(mesh.vertices.vec());
  // A mesh without vertices has no extent and yields a default box.
  if (!extent) return BoundingBox{};
  const auto& [lo, hi] = *extent;
  // The box is a corner and three edge vectors along the axes. Vertices from (1, 2, 3) to (4, 6,
  // 3) give the corner (1, 2, 3) and the edges (3, 0, 0), (0, 4, 0) and (0, 0, 0), so a flat mesh
  // has a zero edge.
  return BoundingBox{lo, Vec3{hi.x - lo.x, 0, 0}, Vec3{0, hi.y - lo.y, 0}, Vec3{0, 0, hi.z - lo.z}};
}

}  // namespace oxa::geometry
