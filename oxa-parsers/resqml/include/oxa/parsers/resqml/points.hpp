#pragma once
// The points of a geometry: the `Points` element read into one flat record
// and turned into one of the four point dataset kinds.
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "oxa/parsers/resqml/arrays.hpp"

namespace oxa::parsers::resqml {

// XML: ControlPointParameters, ControlPoints, KnotCount, LineKindIndices.
struct ParametricLineArray {
  Dataset<double> control_point_parameters;
  Dataset<double> control_points;
  std::int64_t knot_count{};
  Dataset<std::int64_t> line_kind_indices;
  bool operator==(const ParametricLineArray&) const = default;
};

// XML: Origin, Offset (list), NodeIndicesOnSupportingRepresentation,
// SupportingRepresentation; all optional.
struct SupportingGeometry {
  std::optional<Point3d> origin;
  std::optional<std::vector<Offset>> offsets;
  std::optional<IntegerLatticeArrayIntermediate> node_indices_on_supporting_representation;
  std::optional<DataObjectReference> supporting_representation;
  bool operator==(const SupportingGeometry&) const = default;
};

// Every child that any point form uses; all optional.
struct PointDatasetProxy {
  std::optional<Dataset<double>> coordinates;
  std::optional<SupportingGeometry> supporting_geometry;
  std::optional<Dataset<double>> z_values;
  std::optional<Dataset<double>> parameters;
  std::optional<ParametricLineArray> parametric_lines;
  std::optional<Point3d> origin;
  std::optional<std::vector<Offset>> offsets;
};

struct CoordinateArray {
  Dataset<double> coordinates;
  bool operator==(const CoordinateArray&) const = default;
};

struct Point3dLatticeArray {
  Point3d origin;
  std::vector<Offset> offsets;
  bool operator==(const Point3dLatticeArray&) const = default;
};

struct ParametricArray {
  Dataset<double> parameters;
  ParametricLineArray parametric_lines;
  bool operator==(const ParametricArray&) const = default;
};

struct NodeIndexLattice {
  DataObjectReference supporting_representation;
  std::uint64_t start_value{};
  std::vector<IntegerOffset> offsets;
  bool operator==(const NodeIndexLattice&) const = default;
};

struct ZValueArray {
  Dataset<double> z_values;
  std::variant<Point3dLatticeArray, NodeIndexLattice> supporting_geometry;
  bool operator==(const ZValueArray&) const = default;
};

using PointDataset = std::variant<CoordinateArray, Point3dLatticeArray, ParametricArray, ZValueArray>;

// A lattice, then coordinates, then parametric lines, then z values over a
// supporting geometry, whichever comes first; fails with a fixed message.
std::expected<PointDataset, ReadError> point_dataset_from_proxy(PointDatasetProxy proxy);

}  // namespace oxa::parsers::resqml
