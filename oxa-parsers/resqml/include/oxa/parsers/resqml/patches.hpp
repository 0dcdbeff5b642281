#pragma once
// The patches of point sets, 2D grids, polyline sets and triangulated sets,
// of sub-representations and of property values.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "oxa/parsers/resqml/arrays.hpp"
#include "oxa/parsers/resqml/points.hpp"
#include "oxa/parsers/resqml/references.hpp"

namespace oxa::parsers::resqml {

// XML: LocalCrs, Points. Read from the `Geometry` element of node and 2D
// grid patches ("struct PointGeometry") and of line and triangle patches
// ("struct Geometry"); the two differ only in that name.
struct PointGeometry {
  DataObjectReference local_crs;
  PointDataset points;
  bool operator==(const PointGeometry&) const = default;
};
struct Geometry {
  DataObjectReference local_crs;
  PointDataset points;
  bool operator==(const Geometry&) const = default;
};

// XML: PatchIndex, Count, Geometry.
struct NodePatch {
  std::uint64_t patch_index{};
  std::uint64_t count{};
  PointGeometry geometry;
  bool operator==(const NodePatch&) const = default;
};

// XML: PatchIndex, FastestAxisCount, SlowestAxisCount, Geometry.
struct Grid2dPatch {
  std::uint64_t patch_index{};
  std::uint64_t fastest_axis_count{};
  std::uint64_t slowest_axis_count{};
  PointGeometry geometry;
  bool operator==(const Grid2dPatch&) const = default;
};

// XML: PatchIndex, ClosedPolylines, NodeCountPerPolyline, Geometry.
struct LinePatch {
  std::uint64_t patch_index{};
  ClosedPolylines closed_polylines;
  Dataset<std::int64_t> node_count_per_polyline;
  Geometry geometry;
  bool operator==(const LinePatch&) const = default;
};

// XML: PatchIndex, Count, NodeCount, Triangles, Geometry.
struct TrianglePatch {
  std::uint64_t patch_index{};
  std::uint64_t count{};
  std::uint64_t node_count{};
  Dataset<std::int64_t> triangles;
  Geometry geometry;
  bool operator==(const TrianglePatch&) const = default;
};

// One child of a triangulated set, chosen by its element name. The two
// markers keep nothing of their element.
struct RepresentedInterpretationMarker {
  bool operator==(const RepresentedInterpretationMarker&) const = default;
};
struct SurfaceRoleMarker {
  bool operator==(const SurfaceRoleMarker&) const = default;
};
using TriangulatedChild =
    std::variant<Citation, RepresentedInterpretationMarker, SurfaceRoleMarker, TrianglePatch>;

// XML: IndexableElement, Indices.
struct ElementIndices {
  IndexableElement indexable_element;
  Dataset<std::int64_t> indices;
  bool operator==(const ElementIndices&) const = default;
};

// XML: PatchIndex, Count, ElementIndices.
struct SubRepresentationPatch {
  std::uint64_t patch_index{};
  std::uint64_t count{};
  ElementIndices element_indices;
  bool operator==(const SubRepresentationPatch&) const = default;
};

// XML: RepresentationPatchIndex (optional), Values. T is double in a
// continuous property and std::int64_t in discrete and categorical ones.
template <class T>
struct PatchOfValues {
  std::optional<std::uint64_t> representation_patch_index;
  Dataset<T> values;
  bool operator==(const PatchOfValues&) const = default;
};

}  // namespace oxa::parsers::resqml
