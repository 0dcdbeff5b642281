#pragma once
// The entities of an IFC 4 file as the reader keeps them: one record per
// entity line of a known keyword, references held as entity numbers, and the
// index through which the geometry readers follow them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/ifc/step_grammar.hpp"

namespace oxa::parsers::ifc {

using Ref = std::int64_t;
using RefList = std::vector<Ref>;

enum class UnitKind : std::uint8_t { Length = 0, Area = 1, Volume = 2, PlaneAngle = 3, Time = 4, Mass = 5 };

// The unit kind of a unit type token and the factor of its prefix (and the
// degree rule); nothing for an unknown unit type.
std::optional<std::pair<UnitKind, double>> unit_from_tokens(std::string_view unit_type, std::string_view prefix,
                                                            std::string_view name);

// Entities whose arguments are not read.
template <int N>
struct NoArguments {
  friend bool operator==(NoArguments, NoArguments) = default;
};

struct IfcManifoldSolidBrep { Ref outer{}; };
using IfcAdvancedFace = NoArguments<1>;
struct IfcAlignment { std::string global_id; std::optional<Ref> owner_history; Ref axis{}; };
struct IfcAlignmentCurve { Ref horizontal{}; Ref vertical{}; std::string tag; };
struct IfcAlignment2DHorizontalSegment { Ref curve_geometry{}; };
struct IfcAlignment2DHorizontal { double start_dist_along{}; RefList segments; };
struct IfcAlignment2DVerSegLine {
  double start_dist_along{}, horizontal_length{}, start_height{}, start_gradient{};
};
struct IfcAlignment2DVerSegCircularArc {
  double start_dist_along{}, horizontal_length{}, start_height{}, start_gradient{}, radius{};
  bool is_convex{};
};
struct IfcAlignment2DVertical { RefList segments; };
using IfcApplication = NoArguments<9>;
struct IfcAxis2Placement3D { Ref location{}; std::optional<Ref> axis; std::optional<Ref> ref_direction; };
using IfcBSplineSurfaceWithKnots = NoArguments<11>;
struct IfcBuildingElementProxy {
  std::string global_id; std::optional<Ref> owner_history; std::string name; Ref object_placement{}; Ref representation{};
};
struct IfcCartesianPointList3D { std::vector<geometry::Point> coord_list; };
struct IfcCartesianPoint { geometry::Point coordinates; };
struct IfcCircle { Ref position{}; double radius{}; };
struct IfcCircularArcSegment2D {
  Ref start_point{}; double start_direction{}, segment_length{}, radius{}; bool is_ccw{};
};
struct IfcClosedShell { RefList cfs_faces; };
// alpha, red, green, blue; alpha is always 1.
struct IfcColourRgb { std::array<float, 4> colour{}; };
struct IfcCompositeCurve { RefList segments; };
struct IfcCompositeCurveSegment { Ref parent_curve{}; };
struct IfcCurveStyle { Ref curve_colour{}; };
// Its ratios are read where they can be, for the axes of placements; a
// direction that cannot be read has none.
struct IfcDirection { std::vector<double> ratios; };
struct IfcEdgeCurve { Ref edge_start{}, edge_end{}, edge_geometry{}; };
struct IfcEdgeLoop { RefList edge_list; };
struct IfcFace { RefList bounds; };
struct IfcFaceOuterBound { Ref bound{}; bool orientation{}; };
struct IfcGeometricCurveSet { RefList elements; };
using IfcGeometricRepresentationContext = NoArguments<28>;
struct IfcLine { Ref pnt{}, dir{}; };
struct IfcLineSegment2D { Ref start_point{}; double start_direction{}, segment_length{}; };
struct IfcLocalPlacement { std::optional<Ref> placement_rel_to; Ref relative_placement{}; };
struct IfcOrientedEdge { Ref edge_element{}; bool orientation{}; };
using IfcOrganization = NoArguments<33>;
using IfcOwnerHistory = NoArguments<34>;
using IfcPerson = NoArguments<35>;
using IfcPersonAndOrganization = NoArguments<36>;
struct IfcPlane { Ref position{}; };
struct IfcPolyline { RefList points; };
struct IfcPolyLoop { RefList polygon; };
struct IfcPresentationStyle { RefList styles; };
struct IfcProject {
  std::string global_id; std::optional<Ref> owner_history; std::string name; std::string long_name;
  RefList representation_contexts; Ref units_in_context{};
};
struct IfcProjectedCRS { std::string name; std::string description; };
struct IfcProductDefinitionShape { RefList representations; };
struct IfcPropertySet { std::optional<Ref> owner_history; RefList has_properties; };
struct IfcPropertySingleValue { geometry::FeatureAttributeKey name{geometry::feature_attribute_key::Custom{}}; geometry::FeatureAttributeValue nominal_value; };
struct IfcRelAggregates { std::string global_id; std::optional<Ref> owner_history; Ref relating_object{}; RefList related_objects; };
struct IfcRelContainedInSpatialStructure {
  std::string global_id; std::optional<Ref> owner_history; RefList related_elements; Ref relating_structure{};
};
struct IfcRelDefinesByProperties { std::optional<Ref> owner_history; RefList related_objects; Ref relating_property_definition{}; };
struct IfcShapeRepresentation {
  Ref context_of_items{}; std::string representation_identifier; std::string representation_type; RefList items;
};
struct IfcShellBasedSurfaceModel { RefList sbsm_boundary; };
using IfcSite = NoArguments<51>;
struct IfcStyledItem { Ref item{}; RefList styles; };
struct IfcSurfaceStyle { RefList styles; };
struct IfcSurfaceStyleShading { Ref surface_colour{}; };
struct IfcTriangulatedFaceSet { Ref coordinates{}; std::vector<std::array<std::uint64_t, 3>> coord_index; };
// `conversion_factor`: the measure that gives the size of a conversion-based
// unit in another unit; none for an SI unit.
struct IfcNamedUnit {
  UnitKind unit_type{UnitKind::Length};
  double factor{1.0};
  std::optional<Ref> conversion_factor;
};
// A value with its unit, as a conversion-based unit's size: each part is
// none where the arguments do not read as a typed number and a reference.
struct IfcMeasureWithUnit { std::optional<double> value_component; std::optional<Ref> unit_component; };
struct IfcUnitAssignment { RefList units; };
struct IfcVertexPoint { Ref vertex_geometry{}; };
struct IfcVector { Ref orientation{}; double magnitude{}; };
struct OtherEntity { std::string keyword; std::string arguments; };

// In the numbering of the entity kinds (0 to 60).
using IfcEntity = std::variant<
    IfcManifoldSolidBrep, IfcAdvancedFace, IfcAlignment, IfcAlignmentCurve, IfcAlignment2DHorizontalSegment,
    IfcAlignment2DHorizontal, IfcAlignment2DVerSegLine, IfcAlignment2DVerSegCircularArc, IfcAlignment2DVertical,
    IfcApplication, IfcAxis2Placement3D, IfcBSplineSurfaceWithKnots, IfcBuildingElementProxy,
    IfcCartesianPointList3D, IfcCartesianPoint, IfcCircle, IfcCircularArcSegment2D, IfcClosedShell, IfcColourRgb,
    IfcCompositeCurve, IfcCompositeCurveSegment, IfcCurveStyle, IfcDirection, IfcEdgeCurve, IfcEdgeLoop, IfcFace,
    IfcFaceOuterBound, IfcGeometricCurveSet, IfcGeometricRepresentationContext, IfcLine, IfcLineSegment2D,
    IfcLocalPlacement, IfcOrientedEdge, IfcOrganization, IfcOwnerHistory, IfcPerson, IfcPersonAndOrganization,
    IfcPlane, IfcPolyline, IfcPolyLoop, IfcPresentationStyle, IfcProject, IfcProjectedCRS,
    IfcProductDefinitionShape, IfcPropertySet, IfcPropertySingleValue, IfcRelAggregates,
    IfcRelContainedInSpatialStructure, IfcRelDefinesByProperties, IfcShapeRepresentation,
    IfcShellBasedSurfaceModel, IfcSite, IfcStyledItem, IfcSurfaceStyle, IfcSurfaceStyleShading,
    IfcTriangulatedFaceSet, IfcNamedUnit, IfcUnitAssignment, IfcVertexPoint, IfcVector, IfcMeasureWithUnit,
    OtherEntity>;

inline constexpr std::size_t kEntityKinds = std::variant_size_v<IfcEntity>;

template <class T>
constexpr std::size_t kind_of() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t k = 0;
    ((std::is_same_v<T, std::variant_alternative_t<I, IfcEntity>> ? (k = I) : 0), ...);
    return k;
  }(std::make_index_sequence<kEntityKinds>{});
}

// One entity line's keyword and argument text as an entity; a known keyword
// whose arguments do not read fails.
std::expected<IfcEntity, StepFailure> parse_ifc_entity(std::string_view keyword, std::string_view arguments);

struct EntityEntry {
  Ref id{};
  IfcEntity entity;
};

// The whole file's entities in file order. Entity lines may run over several
// lines, and a ';' inside a quoted string does not end an entity. The file
// must not name an IFC version other than 4.x.
helper::Result<std::vector<EntityEntry>> read_ifc_entities(std::string_view text);

class IfcEntityIndex {
 public:
  explicit IfcEntityIndex(const std::vector<EntityEntry>& entries);

  const IfcEntity* lookup_by_id(Ref id) const;
  template <class T>
  const T* lookup(Ref id) const {
    const IfcEntity* e = lookup_by_id(id);
    return e ? std::get_if<T>(e) : nullptr;
  }
  std::span<const EntityEntry* const> entities_of_kind(std::size_t kind) const { return by_kind_[kind]; }
  template <class T>
  std::span<const EntityEntry* const> all() const {
    return by_kind_[kind_of<T>()];
  }
  template <class T>
  const T* first() const {
    auto list = all<T>();
    return list.empty() ? nullptr : &std::get<T>(list.front()->entity);
  }
  // The first IfcProject's long name; "Project name not found." without one.
  helper::Result<std::string> project_name() const;

 private:
  std::unordered_map<Ref, const IfcEntity*> by_id_;
  std::array<std::vector<const EntityEntry*>, kEntityKinds> by_kind_;
};

}  // namespace oxa::parsers::ifc
