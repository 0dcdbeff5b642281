/*
 * Reads the top-level RESQML objects and picks the right reader from an object type name. Each
 * object's reader lists its fields in a table and fills the record in a callback whose index is
 * the position in that table; records with the same layout share a template. Two ways lead in: a
 * named function per type for callers that know what they hold, and read_data_object, which looks
 * the type up and returns a DataObject. Both go through read_part, so they report the same faults.
 * An unknown object type is an empty result, not an error.
 */
#include <unordered_map>

#include "element_readers.hpp"

namespace oxa::parsers::resqml {
namespace detail {

// Used by read_property below. It has external linkage, so the signature must stay the same as
// that of the definition, or linking fails.
Read<IndexableElement> indexable_element_of(const Item& item);

// Closes a reader: runs the table, passes on the first fault or returns the record. It expects
// element, fields and on_item under exactly these names in the enclosing function. It expands to
// two statements, so it must not be the body of an if without braces, and the caller writes the
// final semicolon.
#define OXA_READ_FIELDS(record)                                       \
  if (auto st = read_fields(element, fields, on_item); !st)           \
    return std::unexpected(st.error());                               \
  return record

// With its only field optional, an element that names no EPSG code is still a valid record, and
// epsg_code keeps its initial state.
template <>
Read<ProjectedCrsEpsgCode> read_element<ProjectedCrsEpsgCode>(xml::Element element) {
  static constexpr Field fields[] = {{"EpsgCode", Presence::Optional}};
  ProjectedCrsEpsgCode c;
  auto on_item = [&](std::size_t, const Item& it) -> Status { return assign(c.epsg_code, u16_of(it)); };
  OXA_READ_FIELDS(c);
}

// The switch must follow the table order, as the compiler cannot notice a swap: the three offsets
// are all read by f64_of, and exchanging two cases would silently exchange two axes.
template <>
Read<LocalDepth3dCRS> read_element<LocalDepth3dCRS>(xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"},
                                     {"XOffset"},
                                     {"YOffset"},
                                     {"ZOffset"},
                                     {"ArealRotation"},
                                     {"ProjectedAxisOrder"},
                                     {"ProjectedUom"},
                                     {"VerticalUom"},
                                     {"ZIncreasingDownward"},
                                     {"ProjectedCrs", Presence::Optional}};
  LocalDepth3dCRS c;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(c.uuid, uuid_of(it));
      case 1: return assign(c.x_offset, f64_of(it));
      case 2: return assign(c.y_offset, f64_of(it));
      case 3: return assign(c.z_offset, f64_of(it));
      case 4: return assign(c.areal_rotation, f64_of(it));
      case 5: return assign(c.projected_axis_order, text_of(it));
      case 6: return assign(c.projected_uom, text_of(it));
      case 7: return assign(c.vertical_uom, text_of(it));
      case 8: return assign(c.z_increasing_downward, bool_of(it));
      // ProjectedCrs is optional for a depth system but not marked so for a time system, so the
      // two tables should not be merged without keeping that difference.
      default: return assign(c.projected_crs, nested<ProjectedCrsEpsgCode>(it));
    }
  };
  OXA_READ_FIELDS(c);
}

// Has no offsets and adds a time unit, so the positions differ from those of the depth system:
// ArealRotation is entry 1 here and entry 4 there. Cases cannot be copied between the two readers
// unchanged.
template <>
Read<LocalTime3dCRS> read_element<LocalTime3dCRS>(xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"},        {"ArealRotation"},       {"ProjectedAxisOrder"},
                                     {"ProjectedUom"}, {"VerticalUom"},         {"ZIncreasingDownward"},
                                     {"TimeUom"},      {"ProjectedCrs"}};
  LocalTime3dCRS c;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(c.uuid, uuid_of(it));
      case 1: return assign(c.areal_rotation, f64_of(it));
      case 2: return assign(c.projected_axis_order, text_of(it));
      case 3: return assign(c.projected_uom, text_of(it));
      case 4: return assign(c.vertical_uom, text_of(it));
      case 5: return assign(c.z_increasing_downward, bool_of(it));
      case 6: return assign(c.time_uom, text_of(it));
      default: return assign(c.projected_crs, nested<ProjectedCrsEpsgCode>(it));
    }
  };
  OXA_READ_FIELDS(c);
}

namespace {

// For objects of which only the identity is kept. R needs nothing but a uuid member and a declared
// reader; no field of the element besides the attribute is taken into the record.
template <class R>
Read<R> read_uuid_only(xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"}};
  R r;
  auto on_item = [&](std::size_t, const Item& it) -> Status { return assign(r.uuid, uuid_of(it)); };
  OXA_READ_FIELDS(r);
}

// Shared by the two boundary features, which differ only in the name of their kind element and the
// member that receives it.
template <class R>
Read<R> read_boundary_feature(xml::Element element, std::string_view kind_name) {
  // Built at run time because kind_name is a parameter, which a static constexpr table could not
  // use. The array lives on this stack frame, long enough for the read_fields call at the end.
  const Field fields[] = {{"@uuid"}, {kind_name}};
  R r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(r.uuid, uuid_of(it));
    // The choice is made at compile time because each record is asked only for the member it has;
    // an ordinary if would have to compile both branches for both types. Any R other than
    // TectonicBoundaryFeature takes the genetic branch.
    if constexpr (std::is_same_v<R, TectonicBoundaryFeature>)
      return assign(r.tectonic_boundary_kind, text_of(it));
    else
      return assign(r.genetic_boundary_kind, text_of(it));
  };
  OXA_READ_FIELDS(r);
}

// R must have uuid, domain and interpreted_feature members. The feature is kept as a reference and
// not followed, so whether its target exists is not known here.
template <class R>
Read<R> read_interpretation(xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"}, {"Domain"}, {"InterpretedFeature"}};
  R r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(r.uuid, uuid_of(it));
      case 1: return assign(r.domain, text_of(it));
      default: return assign(r.interpreted_feature, nested<DataObjectReference>(it));
    }
  };
  OXA_READ_FIELDS(r);
}

}  // namespace

// The element name given here must match the branch that R takes in read_boundary_feature, as
// nothing else ties the two together.
template <>
Read<TectonicBoundaryFeature> read_element<TectonicBoundaryFeature>(xml::Element element) {
  return read_boundary_feature<TectonicBoundaryFeature>(element, "TectonicBoundaryKind");
}
template <>
Read<GeneticBoundaryFeature> read_element<GeneticBoundaryFeature>(xml::Element element) {
  return read_boundary_feature<GeneticBoundaryFeature>(element, "GeneticBoundaryKind");
}
// This reader and the next two keep only the UUID, which is what references from other objects
// need to find them.
template <>
Read<OrganizationFeature> read_element<OrganizationFeature>(xml::Element element) {
  return read_uuid_only<OrganizationFeature>(element);
}
template <>
Read<EpcExternalPartReference> read_element<EpcExternalPartReference>(xml::Element element) {
  return read_uuid_only<EpcExternalPartReference>(element);
}
// The property kind as an object of its own, reached through "obj_PropertyKind". It is distinct
// from PropertyKind further down, which is the element inside a property.
template <>
Read<PropertyKindDesc> read_element<PropertyKindDesc>(xml::Element element) {
  return read_uuid_only<PropertyKindDesc>(element);
}
// The three interpretations have the same fields but stay separate types, so that a DataObject
// still tells which one was read.
template <>
Read<FaultInterpretation> read_element<FaultInterpretation>(xml::Element element) {
  return read_interpretation<FaultInterpretation>(element);
}
template <>
Read<HorizonInterpretation> read_element<HorizonInterpretation>(xml::Element element) {
  return read_interpretation<HorizonInterpretation>(element);
}
template <>
Read<EarthModelInterpretation> read_element<EarthModelInterpretation>(xml::Element element) {
  return read_interpretation<EarthModelInterpretation>(element);
}

// Every child is one item, chosen by its name; no child is passed over.
template <>
Read<TriangulatedPrecursor> read_element<TriangulatedPrecursor>(xml::Element element) {
  // Goes into the message for an unknown child, so it must be kept in step with the names tested
  // in the loop below.
  static constexpr std::string_view kExpected =
      "one of `Citation`, `RepresentedInterpretation`, `SurfaceRole`, `TrianglePatch`";
  // Not used to drive read_fields here; it only supplies the name for the missing-field error.
  static constexpr Field fields[] = {{"@uuid"}};
  TriangulatedPrecursor t;
  // A missing uuid is remembered instead of returned, so that faults in the children are reported
  // first. An element with no uuid and an unknown child Foo fails with unknown variant Foo, not
  // with the missing field.
  std::optional<ReadError> uuid_missing;
  {
    // The uuid attribute only; the children are read below.
    bool seen = false;
    for (xml::Attribute a : element.attributes()) {
      std::string_view name = a.name();
      // Namespace declarations and xml: attributes are not data. The remaining names are compared
      // without their prefix, so uuid and a:uuid both count as the UUID, and having both is a
      // duplicate.
      if (name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:") ||
          a.local_name() != "uuid")
        continue;
      // Tested before the value is parsed, so a second uuid is reported as a duplicate even if its
      // text is malformed. A malformed first one ends the read before the second is seen.
      if (seen) return fail(ReadError::Kind::DuplicateField, "@uuid");
      seen = true;
      // An Item with no element and only a text stands for an attribute value, the form uuid_of
      // gets for an "@uuid" field elsewhere.
      auto u = uuid_of(Item{std::nullopt, a.value()});
      if (!u) return std::unexpected(std::move(u.error()));
      t.uuid = *u;
    }
    if (!seen) uuid_missing = ReadError{ReadError::Kind::MissingField, std::string(fields[0].name), {}};
  }
  for (xml::Node node : element.children()) {
    // Text directly inside the element is refused under the name "$text", like an unknown child.
    if (!node.is_element())
      return fail(ReadError::Kind::UnknownVariant, "$text", std::string(kExpected));
    xml::Element child = node.element();
    std::string_view name = child.local_name();
    if (name == "Citation") {
      auto c = read_element<Citation>(child);
      if (!c) return std::unexpected(std::move(c.error()));
      // Children are kept in document order and may repeat, so more than one TrianglePatch, or
      // even Citation, is held as it comes. Limits on their number are not applied here.
      t.children.emplace_back(std::move(*c));
    } else if (name == "RepresentedInterpretation") {
      // Only the presence and position of this element are recorded; its content is not read. The
      // same holds for SurfaceRole.
      t.children.emplace_back(RepresentedInterpretationMarker{});
    } else if (name == "SurfaceRole") {
      t.children.emplace_back(SurfaceRoleMarker{});
    } else if (name == "TrianglePatch") {
      auto p = read_element<TrianglePatch>(child);
      if (!p) return std::unexpected(std::move(p.error()));
      t.children.emplace_back(std::move(*p));
    } else {
      return fail(ReadError::Kind::UnknownVariant, std::string(name), std::string(kExpected));
    }
  }
  // The remembered fault comes before the test for no children, so an element lacking both a uuid
  // and children reports "@uuid".
  if (uuid_missing) return std::unexpected(std::move(*uuid_missing));
  if (t.children.empty()) return fail(ReadError::Kind::MissingField, "$value");
  return t;
}

// The attribute has its place in the same table as the child elements; the "@" in its name tells
// them apart, so it takes an index like any other field.
template <>
Read<Grid2dRepresentation> read_element<Grid2dRepresentation>(xml::Element element) {
  static constexpr Field fields[] = {
      {"Citation"}, {"@uuid"}, {"RepresentedInterpretation", Presence::Optional}, {"Grid2dPatch"}};
  Grid2dRepresentation r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(r.citation, nested<Citation>(it));
      case 1: return assign(r.uuid, uuid_of(it));
      // Optional, and left at its initial state when absent, so users of the record must test it
      // before following the reference.
      case 2: return assign(r.represented_interpretation, nested<DataObjectReference>(it));
      default: return assign(r.grid2d_patch, nested<Grid2dPatch>(it));
    }
  };
  OXA_READ_FIELDS(r);
}

// Same layout as the 2D grid except for the last field: the points come in a NodePatch instead of
// a Grid2dPatch.
template <>
Read<PointSetRepresentation> read_element<PointSetRepresentation>(xml::Element element) {
  static constexpr Field fields[] = {
      {"Citation"}, {"@uuid"}, {"RepresentedInterpretation", Presence::Optional}, {"NodePatch"}};
  PointSetRepresentation r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(r.citation, nested<Citation>(it));
      case 1: return assign(r.uuid, uuid_of(it));
      case 2: return assign(r.represented_interpretation, nested<DataObjectReference>(it));
      default: return assign(r.node_patch, nested<NodePatch>(it));
    }
  };
  OXA_READ_FIELDS(r);
}

// LineRole stands before LinePatch in the table, so the patch is entry 4 here and not 3 as in the
// two readers above. The role is kept as plain text, so unknown roles are not refused.
template <>
Read<PolylineSetRepresentation> read_element<PolylineSetRepresentation>(xml::Element element) {
  static constexpr Field fields[] = {{"Citation"},
                                     {"@uuid"},
                                     {"RepresentedInterpretation", Presence::Optional},
                                     {"LineRole", Presence::Optional},
                                     {"LinePatch"}};
  PolylineSetRepresentation r;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(r.citation, nested<Citation>(it));
      case 1: return assign(r.uuid, uuid_of(it));
      case 2: return assign(r.represented_interpretation, nested<DataObjectReference>(it));
      case 3: return assign(r.line_role, text_of(it));
      default: return assign(r.line_patch, nested<LinePatch>(it));
    }
  };
  OXA_READ_FIELDS(r);
}

// One row of a lookup table. The key is signed, which allows negative codes, and the value is text
// of its own element.
template <>
Read<StringLookup> read_element<StringLookup>(xml::Element element) {
  static constexpr Field fields[] = {{"Key"}, {"Value"}};
  StringLookup s;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(s.key, i64_of(it));
    return assign(s.value, text_of(it));
  };
  OXA_READ_FIELDS(s);
}

// The name Value is used on two levels: in the table it is a whole row, read as a StringLookup,
// and inside that row it is the text. A row that cannot be read fails the table.
template <>
Read<StringLookupTable> read_element<StringLookupTable>(xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"}, {"Value", Presence::List}};
  StringLookupTable t;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(t.uuid, uuid_of(it));
    auto entry = nested<StringLookup>(it);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Rows are appended as they are met, without a search for an equal key, so duplicate keys
    // remain and their meaning is left to the user of the table.
    t.value.push_back(std::move(*entry));
    return {};
  };
  OXA_READ_FIELDS(t);
}

// The three extents are read independently of the geometry. For a grid with Nk 4, for example,
// nothing here compares the 4 with the Count in KGaps or with the size of a dataset.
template <>
Read<IjkGridRepresentation> read_element<IjkGridRepresentation>(xml::Element element) {
  static constexpr Field fields[] = {{"Citation"},
                                     {"@uuid"},
                                     {"RepresentedInterpretation", Presence::Optional},
                                     {"Ni"},
                                     {"Nj"},
                                     {"Nk"},
                                     {"Geometry"},
                                     {"KGaps", Presence::Optional}};
  IjkGridRepresentation g;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(g.citation, nested<Citation>(it));
      case 1: return assign(g.uuid, uuid_of(it));
      case 2: return assign(g.represented_interpretation, nested<DataObjectReference>(it));
      case 3: return assign(g.ni, u64_of(it));
      case 4: return assign(g.nj, u64_of(it));
      case 5: return assign(g.nk, u64_of(it));
      case 6: return assign(g.geometry, nested<IjkGridGeometry>(it));
      // A grid without gaps simply has no KGaps element, so an unset k_gaps is a normal state and
      // not a failed read.
      default: return assign(g.k_gaps, nested<KGaps>(it));
    }
  };
  OXA_READ_FIELDS(g);
}

// Differs from the representations above: there is no Citation, and RepresentedInterpretation is
// not marked optional.
template <>
Read<GridConnectionSetRepresentation> read_element<GridConnectionSetRepresentation>(
    xml::Element element) {
  static constexpr Field fields[] = {{"@uuid"},
                                     {"RepresentedInterpretation"},
                                     {"Count"},
                                     {"CellIndexPairs"},
                                     {"LocalFacePerCellIndexPairs", Presence::Optional},
                                     {"Grid"}};
  GridConnectionSetRepresentation g;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(g.uuid, uuid_of(it));
      case 1: return assign(g.represented_interpretation, nested<DataObjectReference>(it));
      case 2: return assign(g.count, u64_of(it));
      case 3: return assign(g.cell_index_pairs, nested<Dataset<std::int64_t>>(it));
      case 4:
        // The faces are optional, so a connection set may give only its cell pairs. Both are
        // integer datasets that can refer to HDF5, so Count is the size available without opening
        // that data.
        return assign(g.local_face_per_cell_index_pairs, nested<Dataset<std::int64_t>>(it));
      default: return assign(g.grid, nested<DataObjectReference>(it));
    }
  };
  OXA_READ_FIELDS(g);
}

// The supporting representation and the patch belong together: the patch holds indices, which have
// a meaning only within the object the reference names. That object is not loaded here.
template <>
Read<SubRepresentation> read_element<SubRepresentation>(xml::Element element) {
  static constexpr Field fields[] = {{"Citation"},
                                     {"@uuid"},
                                     {"RepresentedInterpretation", Presence::Optional},
                                     {"SupportingRepresentation"},
                                     {"SubRepresentationPatch"}};
  SubRepresentation s;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(s.citation, nested<Citation>(it));
      case 1: return assign(s.uuid, uuid_of(it));
      case 2: return assign(s.represented_interpretation, nested<DataObjectReference>(it));
      case 3: return assign(s.supporting_representation, nested<DataObjectReference>(it));
      default: return assign(s.sub_representation_patch, nested<SubRepresentationPatch>(it));
    }
  };
  OXA_READ_FIELDS(s);
}

// The kind is either a name in text or a reference to another object. Both fields are optional and
// the reader does not insist on one, so code that uses the record must allow for neither being
// set.
template <>
Read<PropertyKind> read_element<PropertyKind>(xml::Element element) {
  static constexpr Field fields[] = {{"Kind", Presence::Optional},
                                     {"LocalPropertyKind", Presence::Optional}};
  PropertyKind k;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(k.kind, text_of(it));
    return assign(k.local_property_kind, nested<DataObjectReference>(it));
  };
  OXA_READ_FIELDS(k);
}

namespace {

// The seven fields that the three property records share, and the lookup
// table reference of a categorical one.
template <class P>
Read<P> read_property(xml::Element element) {
  // Known at compile time, so it can choose both the table length below and the branch that
  // touches lookup.
  constexpr bool categorical = std::is_same_v<P, CategorialProperty>;
  static constexpr Field all_fields[] = {{"Citation"},
                                         {"@uuid"},
                                         {"Count"},
                                         {"IndexableElement"},
                                         {"SupportingRepresentation"},
                                         {"PropertyKind"},
                                         {"PatchOfValues"},
                                         {"Lookup"}};
  // The table has eight entries, and a property that is not categorical sees only the first seven.
  // Lookup must therefore stay last; a new shared field goes before it, and both counts grow by
  // one. Only ContinuousProperty has double values; the discrete and the categorical one both use
  // 64-bit integers.
  std::span<const Field> fields(all_fields, categorical ? 8 : 7);
  using Value = std::conditional_t<std::is_same_v<P, ContinuousProperty>, double, std::int64_t>;
  P p;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    switch (i) {
      case 0: return assign(p.citation, nested<Citation>(it));
      case 1: return assign(p.uuid, uuid_of(it));
      case 2: return assign(p.count, u64_of(it));
      case 3: return assign(p.indexable_element, indexable_element_of(it));
      case 4: return assign(p.supporting_representation, nested<DataObjectReference>(it));
      case 5: return assign(p.property_kind, nested<PropertyKind>(it));
      case 6: return assign(p.patch_of_values, nested<PatchOfValues<Value>>(it));
      default:
        // Only the categorical record is asked for a lookup member, so the test has to be if
        // constexpr. For the others index 7 lies outside their table, and the empty success only
        // gives the branch a return value.
        if constexpr (categorical) return assign(p.lookup, nested<DataObjectReference>(it));
        else return {};
    }
  };
  OXA_READ_FIELDS(p);
}

}  // namespace

// These three specializations choose the record type; the field count and the type of the values
// follow from it inside read_property.
template <>
Read<ContinuousProperty> read_element<ContinuousProperty>(xml::Element element) {
  return read_property<ContinuousProperty>(element);
}
template <>
Read<DiscreteProperty> read_element<DiscreteProperty>(xml::Element element) {
  return read_property<DiscreteProperty>(element);
}
template <>
Read<CategorialProperty> read_element<CategorialProperty>(xml::Element element) {
  return read_property<CategorialProperty>(element);
}

#undef OXA_READ_FIELDS

}  // namespace detail

// Defines the public reader of one type. The caller states the type by its choice of function:
// read_part passes on no expected root element name, so a document of another type is noticed only
// by its fields.
#define OXA_OBJECT_READER(T, fn) \
  Result<T> fn(std::string_view document) { return detail::read_part<T>(document); }

OXA_OBJECT_READER(IjkGridRepresentation, read_ijk_grid_representation)
OXA_OBJECT_READER(GridConnectionSetRepresentation, read_grid_connection_set_representation)
OXA_OBJECT_READER(SubRepresentation, read_sub_representation)
OXA_OBJECT_READER(TriangulatedPrecursor, read_triangulated_precursor)
OXA_OBJECT_READER(Grid2dRepresentation, read_grid2d_representation)
OXA_OBJECT_READER(PointSetRepresentation, read_point_set_representation)
OXA_OBJECT_READER(PolylineSetRepresentation, read_polyline_set_representation)
OXA_OBJECT_READER(ContinuousProperty, read_continuous_property)
OXA_OBJECT_READER(DiscreteProperty, read_discrete_property)
OXA_OBJECT_READER(CategorialProperty, read_categorial_property)
OXA_OBJECT_READER(PropertyKindDesc, read_property_kind_desc)
OXA_OBJECT_READER(StringLookupTable, read_string_lookup_table)
OXA_OBJECT_READER(LocalDepth3dCRS, read_local_depth_3d_crs)
OXA_OBJECT_READER(LocalTime3dCRS, read_local_time_3d_crs)
OXA_OBJECT_READER(TectonicBoundaryFeature, read_tectonic_boundary_feature)
OXA_OBJECT_READER(GeneticBoundaryFeature, read_genetic_boundary_feature)
OXA_OBJECT_READER(OrganizationFeature, read_organization_feature)
OXA_OBJECT_READER(FaultInterpretation, read_fault_interpretation)
OXA_OBJECT_READER(HorizonInterpretation, read_horizon_interpretation)
OXA_OBJECT_READER(EarthModelInterpretation, read_earth_model_interpretation)
OXA_OBJECT_READER(EpcExternalPartReference, read_epc_external_part_reference)

#undef OXA_OBJECT_READER

namespace {

// Gives every reader the same signature, so that their addresses fit in one table. The value is
// always wrapped in a filled optional; an empty one is reserved for an unknown object type.
template <class T>
Result<std::optional<DataObject>> read_as(std::string_view document) {
  auto r = detail::read_part<T>(document);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<DataObject>(std::move(*r));
}

using ObjectReader = Result<std::optional<DataObject>> (*)(std::string_view);

// Built once, on the first call, and shared afterwards without change. The keys are views of
// string literals, which last as long as the program. They follow the spelling of the documents,
// not of the C++ types: "obj_CategoricalProperty" leads to CategorialProperty and
// "obj_StringTableLookup" to StringLookupTable. Matching is exact, including case.
const std::unordered_map<std::string_view, ObjectReader>& object_readers() {
  static const std::unordered_map<std::string_view, ObjectReader> readers{
      {"obj_IjkGridRepresentation", &read_as<IjkGridRepresentation>},
      {"obj_GridConnectionSetRepresentation", &read_as<GridConnectionSetRepresentation>},
      {"obj_SubRepresentation", &read_as<SubRepresentation>},
      {"obj_TriangulatedSetRepresentation", &read_as<TriangulatedPrecursor>},
      {"obj_Grid2dRepresentation", &read_as<Grid2dRepresentation>},
      {"obj_PointSetRepresentation", &read_as<PointSetRepresentation>},
      {"obj_PolylineSetRepresentation", &read_as<PolylineSetRepresentation>},
      {"obj_ContinuousProperty", &read_as<ContinuousProperty>},
      {"obj_DiscreteProperty", &read_as<DiscreteProperty>},
      {"obj_CategoricalProperty", &read_as<CategorialProperty>},
      {"obj_PropertyKind", &read_as<PropertyKindDesc>},
      {"obj_StringTableLookup", &read_as<StringLookupTable>},
      {"obj_LocalDepth3dCrs", &read_as<LocalDepth3dCRS>},
      {"obj_LocalTime3dCrs", &read_as<LocalTime3dCRS>},
      {"obj_TectonicBoundaryFeature", &read_as<TectonicBoundaryFeature>},
      {"obj_GeneticBoundaryFeature", &read_as<GeneticBoundaryFeature>},
      {"obj_OrganizationFeature", &read_as<OrganizationFeature>},
      {"obj_FaultInterpretation", &read_as<FaultInterpretation>},
      {"obj_HorizonInterpretation", &read_as<HorizonInterpretation>},
      {"obj_EarthModelInterpretation", &read_as<EarthModelInterpretation>},
      {"obj_EpcExternalPartReference", &read_as<EpcExternalPartReference>},
  };
  return readers;
}

}  // namespace

// Has three outcomes: an error when the document cannot be read, an empty optional when the type
// is not in the table, and otherwise the object. The key is the form parse_content_type yields:
// "type=obj_SubRepresentation" loses its first five bytes and leaves "obj_SubRepresentation".
Result<std::optional<DataObject>> read_data_object(std::string_view object_type,
                                                   std::string_view document) {
  auto it = object_readers().find(object_type);
  if (it == object_readers().end()) return std::optional<DataObject>();
  return it->second(document);
}

Result<std::optional<DataObject>> read_data_object(std::string_view object_type,
                                                   std::istream& part) {
  // Tested before the stream is touched, so a part of an unknown type costs no reading and leaves
  // the stream where it was. The overload called below looks the type up again to get its reader.
  if (!object_readers().contains(object_type)) return std::optional<DataObject>();
  auto bytes = helper::xml::read_all(part);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return read_data_object(object_type, *bytes);
}

}  // namespace oxa::parsers::resqml
