/*
 * Each record is a plain value that owns its text and compares member by member. Bulk numbers stay
 * outside: a record holds a dataset path or a repeated constant, and links to other objects are
 * uuid-carrying references that the caller has to resolve. A caller that knows the object type
 * uses the matching single-type reader, while one that has only the content type's text goes
 * through `read_data_object` and gets the same records inside the `DataObject` variant. Optional
 * members show that an element may be absent; a plain member has no such state.
 */
#pragma once
// The data objects of a package, one record per object type, and their
// readers: each takes the XML text of one part and reads its first element
// as the record that the part's content type names (the element's own name
// is not looked at).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/parsers/resqml/ijk_geometry.hpp"
#include "oxa/parsers/resqml/patches.hpp"
#include "oxa/parsers/resqml/references.hpp"

namespace oxa::parsers::resqml {

// XML: EpsgCode (optional, 0 to 65535).
struct ProjectedCrsEpsgCode {
  // Kept optional so that an absent code stays distinct from a code of 0.
  std::optional<std::uint16_t> epsg_code;
  bool operator==(const ProjectedCrsEpsgCode&) const = default;
};

struct LocalDepth3dCRS {
  Uuid uuid;
  double x_offset{};
  double y_offset{};
  double z_offset{};
  double areal_rotation{};
  std::string projected_axis_order;
  std::string projected_uom;
  std::string vertical_uom;
  bool z_increasing_downward{};
  // Two levels can be empty: the whole element, or the code inside a present one. Test both before
  // using the code.
  std::optional<ProjectedCrsEpsgCode> projected_crs;
  // The offsets and rotation compare as doubles, without tolerance: a record holding NaN is
  // unequal even to its own copy.
  bool operator==(const LocalDepth3dCRS&) const = default;
};

// Unlike the depth system, this record keeps no x, y or z offsets, and it carries a time unit
// beside the vertical one. Code that handles both systems has to treat the offsets as a depth-only
// part.
struct LocalTime3dCRS {
  Uuid uuid;
  double areal_rotation{};
  std::string projected_axis_order;
  std::string projected_uom;
  std::string vertical_uom;
  bool z_increasing_downward{};
  std::string time_uom;
  // Not optional here, so only the code inside it can be empty.
  ProjectedCrsEpsgCode projected_crs;
  bool operator==(const LocalTime3dCRS&) const = default;
};

// Objects without geometry: only what identifies and classifies them.
struct TectonicBoundaryFeature {
  Uuid uuid;
  // Plain text rather than an enum, so the type itself does not limit it to known kinds.
  std::string tectonic_boundary_kind;
  bool operator==(const TectonicBoundaryFeature&) const = default;
};
struct GeneticBoundaryFeature {
  Uuid uuid;
  std::string genetic_boundary_kind;
  bool operator==(const GeneticBoundaryFeature&) const = default;
};
// Has the same shape as the other uuid-only records; being a separate type is what lets
// `DataObject` tell them apart.
struct OrganizationFeature {
  Uuid uuid;
  bool operator==(const OrganizationFeature&) const = default;
};
struct FaultInterpretation {
  Uuid uuid;
  std::string domain;
  // Names the feature by reference only; its record comes from another part and is matched by
  // uuid.
  DataObjectReference interpreted_feature;
  bool operator==(const FaultInterpretation&) const = default;
};
struct HorizonInterpretation {
  Uuid uuid;
  std::string domain;
  DataObjectReference interpreted_feature;
  bool operator==(const HorizonInterpretation&) const = default;
};
struct EarthModelInterpretation {
  Uuid uuid;
  std::string domain;
  DataObjectReference interpreted_feature;
  bool operator==(const EarthModelInterpretation&) const = default;
};
struct EpcExternalPartReference {
  Uuid uuid;
  bool operator==(const EpcExternalPartReference&) const = default;
};
// The record of a whole property-kind part (not the `PropertyKind` child of
// a property).
struct PropertyKindDesc {
  Uuid uuid;
  bool operator==(const PropertyKindDesc&) const = default;
};

// A triangulated set as read: its uuid and every child in document order.
struct TriangulatedPrecursor {
  Uuid uuid;
  // The type promises neither a citation nor a patch, nor that there is just one of either.
  // Consumers walk the list and test the alternative of each child.
  std::vector<TriangulatedChild> children;
  bool operator==(const TriangulatedPrecursor&) const = default;
};

struct Grid2dRepresentation {
  Citation citation;
  Uuid uuid;
  std::optional<DataObjectReference> represented_interpretation;
  // Node count is the product of the two axis counts: a fastest axis of 4 and a slowest axis of 3
  // give 12 nodes.
  Grid2dPatch grid2d_patch;
  bool operator==(const Grid2dRepresentation&) const = default;
};

struct PointSetRepresentation {
  Citation citation;
  Uuid uuid;
  std::optional<DataObjectReference> represented_interpretation;
  NodePatch node_patch;
  bool operator==(const PointSetRepresentation&) const = default;
};

struct PolylineSetRepresentation {
  Citation citation;
  Uuid uuid;
  std::optional<DataObjectReference> represented_interpretation;
  std::optional<std::string> line_role;
  // Closure is one flag repeated for the whole patch, so open and closed lines cannot be mixed
  // within it.
  LinePatch line_patch;
  bool operator==(const PolylineSetRepresentation&) const = default;
};

// XML: Key (signed 64-bit), Value (text).
struct StringLookup {
  std::int64_t key{};
  std::string value;
  bool operator==(const StringLookup&) const = default;
};

// XML: @uuid, Value (at least one entry; every entry kept, in order).
struct StringLookupTable {
  Uuid uuid;
  // A list and not a map: two entries with key 1 both stay, and whoever looks a key up decides
  // which one counts.
  std::vector<StringLookup> value;
  bool operator==(const StringLookupTable&) const = default;
};

struct IjkGridRepresentation {
  Citation citation;
  Uuid uuid;
  std::optional<DataObjectReference> represented_interpretation;
  // The extents are cell counts along each axis. Check before multiplying them: three extents of
  // 4194304 (2^22) make 2^66, which wraps to 0 in 64 bits.
  std::uint64_t ni{};
  std::uint64_t nj{};
  std::uint64_t nk{};
  IjkGridGeometry geometry;
  // Each gap adds a layer of nodes: 5 cell layers without gaps have 6 node layers, and with 2 gaps
  // they have 8.
  std::optional<KGaps> k_gaps;
  bool operator==(const IjkGridRepresentation&) const = default;
};

struct GridConnectionSetRepresentation {
  Uuid uuid;
  DataObjectReference represented_interpretation;
  std::uint64_t count{};
  // Two cell indices per connection, so a `count` of 10 goes with 20 numbers.
  Dataset<std::int64_t> cell_index_pairs;
  std::optional<Dataset<std::int64_t>> local_face_per_cell_index_pairs;
  DataObjectReference grid;
  bool operator==(const GridConnectionSetRepresentation&) const = default;
};

struct SubRepresentation {
  Citation citation;
  Uuid uuid;
  std::optional<DataObjectReference> represented_interpretation;
  DataObjectReference supporting_representation;
  // Its indices point into the supporting representation, and the element kind stored beside them
  // says what they count, such as cells or nodes.
  SubRepresentationPatch sub_representation_patch;
  bool operator==(const SubRepresentation&) const = default;
};

// XML: Kind, LocalPropertyKind (both optional).
struct PropertyKind {
  // Neither member excludes the other in this type, so be ready for both or none.
  std::optional<std::string> kind;
  std::optional<DataObjectReference> local_property_kind;
  bool operator==(const PropertyKind&) const = default;
};

struct ContinuousProperty {
  Citation citation;
  Uuid uuid;
  // Values per element, not the total: 3 on a grid of 100 cells means 300 values.
  std::uint64_t count{};
  IndexableElement indexable_element;
  DataObjectReference supporting_representation;
  PropertyKind property_kind;
  PatchOfValues<double> patch_of_values;
  bool operator==(const ContinuousProperty&) const = default;
};

struct DiscreteProperty {
  Citation citation;
  Uuid uuid;
  std::uint64_t count{};
  IndexableElement indexable_element;
  DataObjectReference supporting_representation;
  PropertyKind property_kind;
  // Integers here, so a missing value can only be marked by the dataset's `null_value`, where a
  // double could also be NaN.
  PatchOfValues<std::int64_t> patch_of_values;
  bool operator==(const DiscreteProperty&) const = default;
};

// The record of an "obj_CategoricalProperty" part.
struct CategorialProperty {
  Citation citation;
  Uuid uuid;
  std::uint64_t count{};
  IndexableElement indexable_element;
  DataObjectReference supporting_representation;
  PropertyKind property_kind;
  PatchOfValues<std::int64_t> patch_of_values;
  // Leads to the string table that gives the integers their meaning: a value of 2 stands for the
  // text of the entry whose key is 2.
  DataObjectReference lookup;
  bool operator==(const CategorialProperty&) const = default;
};

// The records keep their own strings, so the document text of these readers need not outlive the
// call.
Result<IjkGridRepresentation> read_ijk_grid_representation(std::string_view document);
Result<GridConnectionSetRepresentation> read_grid_connection_set_representation(
    std::string_view document);
Result<SubRepresentation> read_sub_representation(std::string_view document);
Result<TriangulatedPrecursor> read_triangulated_precursor(std::string_view document);
Result<Grid2dRepresentation> read_grid2d_representation(std::string_view document);
Result<PointSetRepresentation> read_point_set_representation(std::string_view document);
Result<PolylineSetRepresentation> read_polyline_set_representation(std::string_view document);
Result<ContinuousProperty> read_continuous_property(std::string_view document);
Result<DiscreteProperty> read_discrete_property(std::string_view document);
Result<CategorialProperty> read_categorial_property(std::string_view document);
Result<PropertyKindDesc> read_property_kind_desc(std::string_view document);
Result<StringLookupTable> read_string_lookup_table(std::string_view document);
Result<LocalDepth3dCRS> read_local_depth_3d_crs(std::string_view document);
Result<LocalTime3dCRS> read_local_time_3d_crs(std::string_view document);
Result<TectonicBoundaryFeature> read_tectonic_boundary_feature(std::string_view document);
Result<GeneticBoundaryFeature> read_genetic_boundary_feature(std::string_view document);
Result<OrganizationFeature> read_organization_feature(std::string_view document);
// The three interpretation readers fill identical fields and ignore the element name, so a horizon
// part given to the fault reader is not told apart. Choose the reader from the content type.
Result<FaultInterpretation> read_fault_interpretation(std::string_view document);
Result<HorizonInterpretation> read_horizon_interpretation(std::string_view document);
Result<EarthModelInterpretation> read_earth_model_interpretation(std::string_view document);
Result<EpcExternalPartReference> read_epc_external_part_reference(std::string_view document);

// One data object of any type.
using DataObject =
    std::variant<IjkGridRepresentation, GridConnectionSetRepresentation, SubRepresentation,
                 TriangulatedPrecursor, Grid2dRepresentation, PointSetRepresentation,
                 PolylineSetRepresentation, ContinuousProperty, DiscreteProperty,
                 CategorialProperty, PropertyKindDesc, StringLookupTable, LocalDepth3dCRS,
                 LocalTime3dCRS, TectonicBoundaryFeature, GeneticBoundaryFeature,
                 OrganizationFeature, FaultInterpretation, HorizonInterpretation,
                 EarthModelInterpretation, EpcExternalPartReference>;

// Reads a part with the reader of its object type (the `type=` of its
// content type, such as "obj_PointSetRepresentation"); nullopt for a type
// that has no reader.
Result<std::optional<DataObject>> read_data_object(std::string_view object_type,
                                                   std::string_view document);
// The same from the part's byte stream; a stream that fails is an error.
Result<std::optional<DataObject>> read_data_object(std::string_view object_type,
                                                   std::istream& part);

}  // namespace oxa::parsers::resqml
