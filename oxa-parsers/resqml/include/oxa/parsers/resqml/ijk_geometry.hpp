#pragma once
// The geometry of an IJK grid: pillars, cell flags, split coordinate lines,
// node points, and the gaps between its layers.
#include <cstdint>
#include <optional>
#include <string>

#include "oxa/parsers/resqml/arrays.hpp"
#include "oxa/parsers/resqml/points.hpp"
#include "oxa/parsers/resqml/references.hpp"

namespace oxa::parsers::resqml {

// Read from the texts "down" and "up" only.
enum class KDirection : std::uint8_t { Down, Up };

// XML: Elements, CumulativeLength (read from `ColumnsPerSplitCoordinateLine`).
struct ResqmlJaggedArray {
  Dataset<std::int64_t> elements;
  Dataset<std::int64_t> cumulative_length;
  bool operator==(const ResqmlJaggedArray&) const = default;
};

// XML: Count, PillarIndices, ColumnsPerSplitCoordinateLine (read from
// `SplitCoordinateLines`).
struct ColumnLayerSplitCoordinateLines {
  std::uint64_t count{};
  Dataset<std::int64_t> pillar_indices;
  ResqmlJaggedArray columns_per_split_coordinate_line;
  bool operator==(const ColumnLayerSplitCoordinateLines&) const = default;
};

// XML: GridIsRighthanded, KDirection, PillarGeometryIsDefined, PillarShape,
// CellGeometryIsDefined, SplitCoordinateLines, Points, LocalCrs.
struct IjkGridGeometry {
  std::optional<bool> grid_is_righthanded;
  KDirection k_direction{KDirection::Down};
  std::optional<Dataset<bool>> pillar_geometry_is_defined;
  std::optional<std::string> pillar_shape;
  std::optional<Dataset<bool>> cell_geometry_is_defined;
  std::optional<ColumnLayerSplitCoordinateLines> split_coordinate_lines;
  PointDataset points;
  DataObjectReference local_crs;
  bool operator==(const IjkGridGeometry&) const = default;
};

// XML: Count, GapAfterLayer.
struct KGaps {
  std::uint64_t count{};
  Dataset<bool> gap_after_layer;
  bool operator==(const KGaps&) const = default;
};

}  // namespace oxa::parsers::resqml
