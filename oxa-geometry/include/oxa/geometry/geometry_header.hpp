#pragma once
// The head of every in-memory geometry and of each of its parts, and the
// builders that make it from a reader's description.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/buffered_property.hpp"
#include "oxa/geometry/records.hpp"

namespace oxa::geometry {

// Whether a property has one item per vertex (point, grid node) or per
// primitive (segment, triangle, tetrahedron, grid cell). Numbers as on the wire.
enum class FeaturePropertyKind : std::uint8_t { Vertex = 0, Primitive = 1 };

struct GeometryProperty {
  FeaturePropertyKind kind{FeaturePropertyKind::Vertex};
  BufferedProperty property;

  // Shares the column; the first push through either side copies it.
  GeometryProperty clone() const { return GeometryProperty{kind, property.clone()}; }
};

using GeometryProperties = std::vector<GeometryProperty>;

// Copies of every property that share their columns with the originals.
GeometryProperties clone_properties(const GeometryProperties& properties);

struct GeometryHeader {
  std::string name;
  GeometryProperties properties;
  FeatureAttributeList attributes;
  Point origin;  // (0, 0, 0) when the format has none
  bool temporal_z_axis = false;
};

// What most readers know about a geometry.
struct GeometryDescription {
  std::string name;
  Point origin;
  FeatureAttributeList attributes;
};

// Grids whose z axis may be a time axis (RESQML grids, picked SEG-Y horizons).
struct GridDescription {
  std::string name;
  FeatureAttributeList attributes;
  Point origin;
  bool temporal_z_axis = false;
};

struct SegyDescription {
  std::string name;
  FeatureAttributeList attributes;
  Point origin;
  std::uint8_t z_axis_kind = 0;  // 0: no time axis; anything else: a time axis
};

// A borrowed view of a GOCAD part record: the GOCAD reader lives above this
// library, so it lends the four fields the header needs.
struct GocadPartView {
  std::string_view name;
  std::span<const FeatureAttribute> attributes;
  Point origin;
  bool time_axis = false;
};

// The in-memory form of PartWriter::push_property_value.
PushOperation push_header_property(GeometryHeader& header, std::size_t index, PropertyValue value);
// The in-memory form of PartWriter::push_property_values.
Result<std::uint64_t> push_header_property_values(GeometryHeader& header, std::size_t index, const ValueRun& run);

GeometryHeader make_geometry_header(GeometryDescription description, GeometryProperties properties);
GeometryHeader make_grid_geometry_header(GridDescription description, GeometryProperties properties);
GeometryHeader make_segy_geometry_header(SegyDescription description, GeometryProperties properties);
GeometryHeader make_sgrid_geometry_header(const GocadPartView& part, GeometryProperties properties);

}  // namespace oxa::geometry
