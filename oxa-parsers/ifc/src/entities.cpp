/*
 * Reads the text of an IFC file into typed entities and indexes them. read_ifc_entities gathers
 * each entity into one line, has it cut into number, keyword and arguments, and passes the last
 * two to parse_ifc_entity. That looks the keyword up in a sorted table and runs the matching
 * reader on an ArgCursor. Readers seldom test for errors: after a mismatch the cursor ignores
 * further reads, and the failure is checked once at the end. IfcEntityIndex then finds the
 * entities by id or by kind, through pointers into the vector that was read.
 */
#include "oxa/parsers/ifc/entities.hpp"

#include <algorithm>
#include <functional>

#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::ifc {
namespace {

using C = ArgCursor;

// '$' is included so that an unset argument is read as a token of its own; digits and lower case
// end the run.
bool is_enumeration_char(char c) { return (c >= 'A' && c <= 'Z') || c == '$' || c == '.' || c == '_'; }
bool is_type_keyword_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_predefined_char(char c) { return is_identifier_char(c); }

std::optional<geometry::UtcDateTime> seconds_to_datetime(std::int64_t seconds) {
  // The range of a proleptic Gregorian date of years -262144 to 262143.
  if (seconds < -8334632851200LL || seconds > 8210298412799LL) return std::nullopt;
  return geometry::UtcDateTime{seconds, 0};
}

// Sets the unit's kind and factor from its raw tokens. An earlier failure is left as it is, so
// callers need not check the cursor first. An unknown unit type fails the whole entity.
void unit_tokens(C& c, std::string_view type, std::string_view prefix, std::string_view name, IfcNamedUnit& unit) {
  if (!c.ok()) return;
  auto u = unit_from_tokens(type, prefix, name);
  if (!u) return c.fail(StepFailureClass::Failure, c.rest(), StepErrorKind::Conversion);
  unit.unit_type = u->first;
  unit.factor = u->second;
}

using Reader = IfcEntity (*)(C&);

// Reader for entities that are recognised but whose arguments are not looked at: it gives a
// default value and cannot fail, whatever the text holds.
template <class T>
IfcEntity none(C&) {
  return T{};
}

// Reads a name, a passed-over description, a typed value and a passed-over unit. For
// 'Width',$,IFCREAL(2.5),$ the keyword is IFCREAL and the inner text 2.5, which becomes a Float.
// Errors inside the value are copied back to c, as the caller sees no other cursor.
IfcEntity property_single_value(C& c) {
  IfcPropertySingleValue v;
  const std::string name = c.string();
  c.next_token();
  c.optional_commas();
  const std::string_view keyword = c.run(is_type_keyword_char, false);
  c.expect('(');
  if (!c.ok()) return v;
  const std::string_view rest = c.rest();
  // The value is what stands before the first ')'. Without one, inner takes all that is left, and
  // the check for ')' further down then fails on empty text.
  const std::size_t close = rest.find(')');
  const std::string_view inner = rest.substr(0, close == std::string_view::npos ? rest.size() : close);
  C in(inner);
  if (keyword == "IFCTEXT" || keyword == "IFCLABEL") {
    v.nominal_value = geometry::feature_attribute_value::String{in.string()};
  } else if (keyword == "IFCREAL") {
    v.nominal_value = geometry::feature_attribute_value::Float{in.real()};
  } else if (keyword == "IFCINTEGER" || keyword == "IFCTIMESTAMP") {
    // Integers and timestamps share one parse; a timestamp must also lie in the range that
    // seconds_to_datetime accepts.
    auto n = parse_signed_decimal(inner);
    if (!n) {
      in.fail(StepFailureClass::Error, inner, StepErrorKind::Conversion);
    } else if (keyword == "IFCINTEGER") {
      v.nominal_value = geometry::feature_attribute_value::Integer{n->value};
    } else if (auto t = seconds_to_datetime(n->value)) {
      v.nominal_value = geometry::feature_attribute_value::TimeStamp{*t};
    } else {
      in.fail(StepFailureClass::Error, inner, StepErrorKind::Conversion);
    }
  } else if (keyword == "IFCBOOLEAN") {
    v.nominal_value = geometry::feature_attribute_value::Bool{in.boolean()};
  } else {
    // Any other value type is an error, which also ends the read in read_ifc_entities.
    in.fail(StepFailureClass::Error, rest, StepErrorKind::Conversion);
  }
  if (in.failure()) {
    c.fail(*in.failure());
    return v;
  }
  // A new cursor checks what follows the value, starting at the ')'. c itself stays behind at the
  // value, which does no harm as nothing reads from it afterwards.
  C after(rest.substr(inner.size()));
  after.expect(')');
  after.next_token();
  if (after.failure()) {
    c.fail(*after.failure());
    return v;
  }
  v.name = geometry::FeatureAttributeKey::from_attribute_name(name);
  return v;
}

// The long name is tried as a string and may fail to read; the other arguments must match.
IfcEntity project(C& c) {
  IfcProject p;
  p.global_id = c.string();
  p.owner_history = c.next_reference_or_unset();
  c.commas();
  p.name = c.string();
  c.skip_tokens(2);
  // This return is needed because restore() below clears any failure, and would otherwise hide one
  // from the arguments above.
  if (!c.ok()) return p;
  const std::string_view at = c.rest();
  c.commas();
  p.long_name = c.string();
  if (!c.ok()) {
    // Goes back to before the commas, so next_token() can pass over the argument that was no
    // string. Reading then goes on with the contexts and units, and project_name() reports the
    // substitute.
    c.restore(at);
    c.next_token();
    p.long_name = "Unnamed Project";
  }
  c.next_token();
  p.representation_contexts = c.next_reference_list();
  p.units_in_context = c.next_reference();
  return p;
}

// The boolean and the two strings are checked but not kept. vertical_arc calls this for its own
// first arguments, so a change here affects both entities.
IfcEntity vertical_line(C& c) {
  IfcAlignment2DVerSegLine s;
  c.boolean();
  c.optional_commas();
  c.string();
  c.optional_commas();
  c.string();
  s.start_dist_along = c.next_real();
  s.horizontal_length = c.next_real();
  s.start_height = c.next_real();
  s.start_gradient = c.next_real();
  return s;
}

IfcEntity vertical_arc(C& c) {
  // std::get cannot throw, since vertical_line returns this alternative even after a failure. In
  // that case the reads below do nothing and the failure stays in c.
  const auto line = std::get<IfcAlignment2DVerSegLine>(vertical_line(c));
  IfcAlignment2DVerSegCircularArc s{line.start_dist_along, line.horizontal_length, line.start_height,
                                    line.start_gradient, 0.0, false};
  s.radius = c.next_real();
  s.is_convex = c.next_boolean();
  return s;
}

IfcEntity direction(C& c) {
  // Never fails: a direction that does not read has no ratios.
  IfcDirection d;
  // The probe works on a copy of the position, so its failures never reach c and the entity is
  // still accepted.
  C probe(c.rest());
  probe.expect('(');
  for (int i = 0; i < 3 && probe.ok(); ++i) {
    const double v = probe.real();
    if (!probe.ok()) break;
    d.ratios.push_back(v);
    probe.optional_commas();
  }
  // Two ratios are enough: for (0.,1.) the third read fails at the ')' and both values stay. (1.)
  // fails with one value and is cleared. After three ratios the closing ')' is not checked.
  if (!probe.ok() && d.ratios.size() < 2) d.ratios.clear();
  return d;
}

// Reads *,.LENGTHUNIT.,.MILLI.,.METRE. as a length with factor 0.001. A '$' as prefix matches no
// entry and leaves the factor at 1.
IfcEntity si_unit(C& c) {
  IfcNamedUnit u;
  c.token();
  c.commas();
  const auto type = c.run(is_enumeration_char, false);
  c.commas();
  const auto prefix = c.run(is_enumeration_char, false);
  c.commas();
  const auto name = c.run(is_enumeration_char, false);
  unit_tokens(c, type, prefix, name, u);
  return u;
}

// Takes no prefix, and reads the name as a token that keeps its apostrophes, the form
// unit_from_tokens compares. The reference is kept as an id only; its measure is not looked up
// here.
IfcEntity conversion_unit(C& c) {
  IfcNamedUnit u;
  c.token();
  c.commas();
  const auto type = c.run(is_enumeration_char, false);
  c.commas();
  const auto name = c.token();
  u.conversion_factor = c.next_reference();
  unit_tokens(c, type, {}, name, u);
  return u;
}

IfcEntity measure_with_unit(C& c) {
  // Never fails: a measure that does not read leaves its unit without a size.
  IfcMeasureWithUnit m;
  C probe(c.rest());
  probe.run(is_type_keyword_char, true);
  probe.expect('(');
  const double value = probe.real();
  probe.expect(')');
  // The value is kept even if the reference after it does not read. The reference is kept only if
  // the value was read too, since unit starts wherever the probe stopped.
  if (probe.ok()) m.value_component = value;
  C unit(probe.rest());
  const Ref id = unit.next_reference();
  if (probe.ok() && unit.ok()) m.unit_component = id;
  return m;
}

// The leading reference is parsed by hand and allows no blanks before the '#'. Two arguments are
// passed over before the index list.
IfcEntity triangulated_face_set(C& c) {
  IfcTriangulatedFaceSet f;
  if (c.rest().empty() || c.rest().front() != '#') {
    c.fail(StepFailureClass::Error, c.rest(), StepErrorKind::ExpectedCharacter);
    return f;
  }
  auto id = parse_signed_decimal(c.rest().substr(1));
  if (!id) {
    c.fail(StepFailureClass::Error, c.rest().substr(1), StepErrorKind::Conversion);
    return f;
  }
  f.coordinates = id->value;
  // Used here only to move the cursor past the reference; there is no failure to undo at this
  // point.
  c.restore(id->rest);
  c.skip_tokens(2);
  c.commas();
  c.expect('(');
  // The outer parentheses are read here, around the triples.
  f.coord_index = c.index_triples();
  c.expect(')');
  return f;
}

// Ties a keyword to the function that reads its arguments. Captureless lambdas fit Reader because
// they convert to plain function pointers.
struct KeywordReader {
  std::string_view keyword;
  Reader read;
};

// Sorted by keyword for the binary search below.
const std::vector<KeywordReader>& keyword_table() {
  // Built on the first call and shared afterwards; the language makes this initialisation run once
  // even with several threads. The list below need not be in order, as it is sorted before use.
  static const std::vector<KeywordReader> table = [] {
    std::vector<KeywordReader> t = {
        {"IFCFACETEDBREP", [](C& c) -> IfcEntity { return IfcManifoldSolidBrep{c.reference()}; }},
        {"IFCADVANCEDBREP", [](C& c) -> IfcEntity { return IfcManifoldSolidBrep{c.reference()}; }},
        {"IFCADVANCEDFACE", none<IfcAdvancedFace>},
        {"IFCALIGNMENT",
         [](C& c) -> IfcEntity {
           IfcAlignment a;
           a.global_id = c.string();
           a.owner_history = c.next_reference_or_unset();
           c.commas();
           // Five arguments are passed over, and the cursor must then stand on the axis, because
           // reference() takes no commas.
           c.skip_leading_tokens(5);
           a.axis = c.reference();
           c.commas();
           // The last argument must be present, but its value is dropped.
           c.run(is_predefined_char, true);
           return a;
         }},
        {"IFCALIGNMENTCURVE",
         [](C& c) -> IfcEntity {
           IfcAlignmentCurve a;
           // Both references are required: a '$' in either place fails the entity.
           a.horizontal = c.reference();
           a.vertical = c.next_reference();
           c.commas();
           a.tag = c.string();
           return a;
         }},
        {"IFCALIGNMENT2DHORIZONTALSEGMENT",
         [](C& c) -> IfcEntity {
           // Only the reference to the curve geometry is kept; the flag and the two strings must
           // still read correctly.
           c.boolean();
           c.optional_commas();
           c.string();
           c.optional_commas();
           c.string();
           return IfcAlignment2DHorizontalSegment{c.next_reference()};
         }},
        {"IFCALIGNMENT2DHORIZONTAL",
         [](C& c) -> IfcEntity {
           IfcAlignment2DHorizontal h;
           h.start_dist_along = c.real();
           h.segments = c.next_reference_list();
           return h;
         }},
        {"IFCALIGNMENT2DVERSEGLINE", vertical_line},
        {"IFCALIGNMENT2DVERSEGCIRCULARARC", vertical_arc},
        {"IFCALIGNMENT2DVERTICAL", [](C& c) -> IfcEntity { return IfcAlignment2DVertical{c.reference_list()}; }},
        {"IFCAPPLICATION", none<IfcApplication>},
        {"IFCAXIS2PLACEMENT3D",
         [](C& c) -> IfcEntity {
           IfcAxis2Placement3D p;
           p.location = c.reference();
           c.commas();
           // Both directions may be '$' and are then left unset. optional_reference() takes no
           // commas, hence the explicit calls.
           p.axis = c.optional_reference();
           c.commas();
           p.ref_direction = c.optional_reference();
           return p;
         }},
        {"IFCBSPLINESURFACEWITHKNOTS", none<IfcBSplineSurfaceWithKnots>},
        {"IFCBUILDINGELEMENTPROXY",
         [](C& c) -> IfcEntity {
           IfcBuildingElementProxy p;
           p.global_id = c.string();
           p.owner_history = c.next_reference_or_unset();
           c.commas();
           // A '$' gives an empty name here, while the placement and representation below must be
           // real references.
           p.name = c.text_or_empty();
           c.skip_tokens(2);
           p.object_placement = c.next_reference();
           p.representation = c.next_reference();
           c.skip_tokens(2);
           return p;
         }},
        {"IFCCARTESIANPOINTLIST3D",
         [](C& c) -> IfcEntity {
           // As with the face index list, the outer parentheses are read here and the inner lists
           // by the cursor method.
           c.expect('(');
           IfcCartesianPointList3D l{c.coordinate_lists()};
           c.expect(')');
           return l;
         }},
        {"IFCCARTESIANPOINT", [](C& c) -> IfcEntity { return IfcCartesianPoint{c.coordinate()}; }},
        {"IFCCIRCLE",
         [](C& c) -> IfcEntity {
           IfcCircle x;
           x.position = c.reference();
           x.radius = c.next_real();
           return x;
         }},
        {"IFCCIRCULARARCSEGMENT2D",
         [](C& c) -> IfcEntity {
           IfcCircularArcSegment2D s;
           // The order of these reads is the order of the arguments in the file and must not
           // change; the same holds for the other readers.
           s.start_point = c.reference();
           s.start_direction = c.next_real();
           s.segment_length = c.next_real();
           s.radius = c.next_real();
           s.is_ccw = c.next_boolean();
           return s;
         }},
        {"IFCCLOSEDSHELL", [](C& c) -> IfcEntity { return IfcClosedShell{c.reference_list()}; }},
        {"IFCCOLOURRGB",
         [](C& c) -> IfcEntity {
           c.token();
           const double r = c.next_real();
           const double g = c.next_real();
           const double b = c.next_real();
           // The first component is fixed at 1, and the three values read follow it as floats.
           return IfcColourRgb{{1.0f, static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)}};
         }},
        {"IFCCOMPOSITECURVE",
         [](C& c) -> IfcEntity {
           IfcCompositeCurve x{c.reference_list()};
           // The token after the list must be there, although it is not kept.
           c.next_token();
           return x;
         }},
        {"IFCCOMPOSITECURVESEGMENT",
         [](C& c) -> IfcEntity {
           // Two tokens are passed over, and only the reference to the parent curve is kept.
           c.token();
           c.next_token();
           return IfcCompositeCurveSegment{c.next_reference()};
         }},
        {"IFCCURVESTYLE",
         [](C& c) -> IfcEntity {
           c.token();
           c.skip_tokens(2);
           c.optional_commas();
           // Only the last argument is kept, and it has to be a reference.
           IfcCurveStyle s{c.reference()};
           return s;
         }},
        {"IFCDIRECTION", direction},
        {"IFCEDGECURVE",
         [](C& c) -> IfcEntity {
           IfcEdgeCurve e;
           e.edge_start = c.reference();
           e.edge_end = c.next_reference();
           e.edge_geometry = c.next_reference();
           c.commas();
           // The flag is checked in three parts, as dots, letter and dots, and then dropped, so
           // the edge does not record it.
           c.run([](char ch) { return ch == '.'; }, true);
           c.run([](char ch) { return ch == 'T' || ch == 'F'; }, true);
           c.run([](char ch) { return ch == '.'; }, true);
           return e;
         }},
        {"IFCEDGELOOP", [](C& c) -> IfcEntity { return IfcEdgeLoop{c.reference_list()}; }},
        {"IFCFACE", [](C& c) -> IfcEntity { return IfcFace{c.reference_list()}; }},
        {"IFCFACEOUTERBOUND",
         [](C& c) -> IfcEntity {
           IfcFaceOuterBound b;
           b.bound = c.reference();
           b.orientation = c.next_boolean();
           return b;
         }},
        {"IFCGEOMETRICCURVESET", [](C& c) -> IfcEntity { return IfcGeometricCurveSet{c.reference_list()}; }},
        {"IFCGEOMETRICREPRESENTATIONCONTEXT", none<IfcGeometricRepresentationContext>},
        {"IFCLINE",
         [](C& c) -> IfcEntity {
           IfcLine l;
           l.pnt = c.reference();
           l.dir = c.next_reference();
           return l;
         }},
        {"IFCLINESEGMENT2D",
         [](C& c) -> IfcEntity {
           IfcLineSegment2D s;
           s.start_point = c.reference();
           s.start_direction = c.next_real();
           s.segment_length = c.next_real();
           return s;
         }},
        {"IFCLOCALPLACEMENT",
         [](C& c) -> IfcEntity {
           IfcLocalPlacement p;
           // A '$' means that the placement is not relative to another one.
           p.placement_rel_to = c.optional_reference();
           p.relative_placement = c.next_reference();
           return p;
         }},
        {"IFCORIENTEDEDGE",
         [](C& c) -> IfcEntity {
           IfcOrientedEdge e;
           // The first two arguments are passed over as tokens, so a '*' is accepted there. The
           // orientation is kept, since it tells which way the shared edge is followed.
           c.token();
           c.commas();
           c.token();
           e.edge_element = c.next_reference();
           e.orientation = c.next_boolean();
           return e;
         }},
        {"IFCORGANIZATION", none<IfcOrganization>},
        {"IFCOWNERHISTORY", none<IfcOwnerHistory>},
        {"IFCPERSON", none<IfcPerson>},
        {"IFCPERSONANDORGANIZATION", none<IfcPersonAndOrganization>},
        {"IFCPLANE", [](C& c) -> IfcEntity { return IfcPlane{c.reference()}; }},
        {"IFCPOLYLINE", [](C& c) -> IfcEntity { return IfcPolyline{c.reference_list()}; }},
        {"IFCPOLYLOOP", [](C& c) -> IfcEntity { return IfcPolyLoop{c.reference_list()}; }},
        {"IFCPRESENTATIONSTYLE", [](C& c) -> IfcEntity { return IfcPresentationStyle{c.reference_list()}; }},
        {"IFCPROJECT", project},
        {"IFCPROJECTEDCRS",
         [](C& c) -> IfcEntity {
           IfcProjectedCRS crs;
           // Name and description may both be '$' and are then empty.
           crs.name = c.text_or_empty();
           c.commas();
           crs.description = c.text_or_empty();
           c.skip_tokens(5);
           return crs;
         }},
        {"IFCPRODUCTDEFINITIONSHAPE",
         [](C& c) -> IfcEntity {
           // The first two arguments may be '$' or strings, as they are only passed over.
           c.token();
           c.commas();
           c.token();
           return IfcProductDefinitionShape{c.next_reference_list()};
         }},
        {"IFCPROPERTYSET",
         [](C& c) -> IfcEntity {
           IfcPropertySet s;
           // The string is checked but not kept, and the two arguments after the owner history are
           // passed over; what remains is the list of property references.
           c.string();
           s.owner_history = c.next_reference_or_unset();
           c.skip_tokens(2);
           s.has_properties = c.next_reference_list();
           return s;
         }},
        {"IFCPROPERTYSINGLEVALUE", property_single_value},
        {"IFCRELAGGREGATES",
         [](C& c) -> IfcEntity {
           IfcRelAggregates r;
           r.global_id = c.string();
           r.owner_history = c.next_reference_or_unset();
           c.skip_tokens(2);
           // Here the single reference comes before the list.
           r.relating_object = c.next_reference();
           r.related_objects = c.next_reference_list();
           return r;
         }},
        {"IFCRELCONTAINEDINSPATIALSTRUCTURE",
         [](C& c) -> IfcEntity {
           IfcRelContainedInSpatialStructure r;
           r.global_id = c.string();
           r.owner_history = c.next_reference_or_unset();
           c.skip_tokens(2);
           // The list comes first here, the reverse of IFCRELAGGREGATES, so the two readers cannot
           // share these lines.
           r.related_elements = c.next_reference_list();
           r.relating_structure = c.next_reference();
           return r;
         }},
        {"IFCRELDEFINESBYPROPERTIES",
         [](C& c) -> IfcEntity {
           IfcRelDefinesByProperties r;
           // The first argument is passed over as a token rather than decoded as a string. After
           // it the list again precedes the single reference.
           c.token();
           r.owner_history = c.next_reference_or_unset();
           c.skip_tokens(2);
           r.related_objects = c.next_reference_list();
           r.relating_property_definition = c.next_reference();
           return r;
         }},
        {"IFCSHAPEREPRESENTATION",
         [](C& c) -> IfcEntity {
           IfcShapeRepresentation r;
           r.context_of_items = c.reference();
           // Optional commas accept a missing separator, whereas commas() would fail on it.
           c.optional_commas();
           r.representation_identifier = c.string();
           c.optional_commas();
           r.representation_type = c.string();
           c.optional_commas();
           r.items = c.reference_list();
           return r;
         }},
        {"IFCSHELLBASEDSURFACEMODEL",
         [](C& c) -> IfcEntity { return IfcShellBasedSurfaceModel{c.reference_list()}; }},
        {"IFCSITE", none<IfcSite>},
        {"IFCSTYLEDITEM",
         [](C& c) -> IfcEntity {
           IfcStyledItem s;
           s.item = c.reference();
           c.optional_commas();
           s.styles = c.reference_list();
           c.optional_commas();
           // The trailing argument must be present but is not kept.
           c.token();
           return s;
         }},
        {"IFCSURFACESTYLE",
         [](C& c) -> IfcEntity {
           // Two tokens are passed over, and only the list of style references is kept.
           c.token();
           c.optional_commas();
           c.token();
           c.optional_commas();
           return IfcSurfaceStyle{c.reference_list()};
         }},
        {"IFCSURFACESTYLESHADING", [](C& c) -> IfcEntity { return IfcSurfaceStyleShading{c.reference()}; }},
        {"IFCTRIANGULATEDFACESET", triangulated_face_set},
        {"IFCSIUNIT", si_unit},
        {"IFCCONVERSIONBASEDUNIT", conversion_unit},
        {"IFCMEASUREWITHUNIT", measure_with_unit},
        {"IFCUNITASSIGNMENT", [](C& c) -> IfcEntity { return IfcUnitAssignment{c.reference_list()}; }},
        {"IFCVERTEXPOINT", [](C& c) -> IfcEntity { return IfcVertexPoint{c.reference()}; }},
        {"IFCVECTOR",
         [](C& c) -> IfcEntity {
           IfcVector v;
           v.orientation = c.reference();
           v.magnitude = c.next_real();
           return v;
         }},
    };
    // Gives IFCAXIS the reader of IFCAXIS2PLACEMENT3D, which is entry 11 of the list above,
    // counted from 0. This must run before the sort, and an entry added ahead of that one shifts
    // the index.
    t.push_back({"IFCAXIS", t[11].read});
    std::ranges::sort(t, {}, &KeywordReader::keyword);
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::pair<UnitKind, double>> unit_from_tokens(std::string_view unit_type, std::string_view prefix,
                                                            std::string_view name) {
  // Tokens are compared as they stand in the file, with their dots. A unit type outside this list
  // gives no result, which unit_tokens turns into a failure.
  static constexpr std::pair<std::string_view, UnitKind> kinds[] = {
      {".LENGTHUNIT.", UnitKind::Length},       {".AREAUNIT.", UnitKind::Area}, {".VOLUMEUNIT.", UnitKind::Volume},
      {".PLANEANGLEUNIT.", UnitKind::PlaneAngle}, {".TIMEUNIT.", UnitKind::Time}, {".MASSUNIT.", UnitKind::Mass}};
  static constexpr std::pair<std::string_view, double> prefixes[] = {
      {".EXA.", 1e18},  {".PETA.", 1e15},  {".TERA.", 1e12},  {".GIGA.", 1e9},  {".MEGA.", 1e6},   {".KILO.", 1e3},
      {".HECTO.", 1e2}, {".DECA.", 1e1},   {".DECI.", 1e-1},  {".CENTI.", 1e-2}, {".MILLI.", 1e-3}, {".MICRO.", 1e-6},
      {".NANO.", 1e-9}, {".PICO.", 1e-12}, {".FEMTO.", 1e-15}, {".ATTO.", 1e-18}};
  std::optional<UnitKind> kind;
  for (const auto& [token, k] : kinds) {
    if (token == unit_type) kind = k;
  }
  if (!kind) return std::nullopt;
  // An empty, unset or unknown prefix leaves the factor at 1 and is no error.
  double factor = 1.0;
  for (const auto& [token, f] : prefixes) {
    if (token == prefix) factor = f;
  }
  // Degrees are converted to radians, so 180 times the factor is pi. The name has to match
  // exactly, with apostrophes and in lower case; other names do not change the factor.
  if (*kind == UnitKind::PlaneAngle && name == "'degree'") factor *= 0.0174532925199433;
  return std::pair{*kind, factor};
}

// A keyword that is not in the table is no error: the entity is kept as text in an OtherEntity,
// with invalid UTF-8 replaced. Arguments left over after a reader's last read are not checked.
std::expected<IfcEntity, StepFailure> parse_ifc_entity(std::string_view keyword, std::string_view arguments) {
  const auto& table = keyword_table();
  const auto it = std::ranges::lower_bound(table, keyword, {}, &KeywordReader::keyword);
  // lower_bound gives the first keyword not less than the one sought, so equality must still be
  // tested, and the end has to be ruled out before that.
  if (it == table.end() || it->keyword != keyword) {
    return OtherEntity{helper::lossy_utf8(keyword), helper::lossy_utf8(arguments)};
  }
  C cursor(arguments);
  IfcEntity entity = it->read(cursor);
  // On failure the reader has returned a partly filled entity, which is dropped here.
  if (cursor.failure()) return std::unexpected(*cursor.failure());
  return entity;
}

namespace {

helper::Report version_error(std::string_view version) {
  return helper::Report::msg("Only IFC version 4.x is supported by OXA. This file is IFC version " +
                             std::string(version));
}

// Gives an error only for a schema line it recognises and whose version does not start with 4.
// Other lines pass, so a file without such a line is accepted too.
std::optional<helper::Report> check_schema_line(std::string_view line) {
  while (!line.empty() && (is_step_blank(line.front()) || line.front() == '\f')) line.remove_prefix(1);
  while (!line.empty() && (is_step_blank(line.back()) || line.back() == '\f')) line.remove_suffix(1);
  constexpr std::string_view head = "FILE_SCHEMA(('IFC";
  constexpr std::string_view tail = "'));";
  // 21 is the length of head (17) plus tail (4). The test keeps the two from overlapping and the
  // subtraction below from wrapping round.
  if (line.size() < 21 || !line.starts_with(head) || !line.ends_with(tail)) return std::nullopt;
  std::string version = helper::lossy_utf8(line.substr(head.size(), line.size() - head.size() - tail.size()));
  // IFC2X3 gives 2.3, which is rejected and named that way in the message; IFC4X3 gives 4.3 and
  // passes.
  std::ranges::replace(version, 'X', '.');
  if (version.empty() || version.front() != '4') return version_error(version);
  return std::nullopt;
}

// Where the entity that starts at `text` ends: just after its first ';'
// outside a quoted string, or npos.
std::size_t entity_end(std::string_view text, bool& in_string) {
  // in_string belongs to the caller, so a string left open on one line is still open on the next.
  // A doubled apostrophe inside a string flips the flag twice and so changes nothing.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') in_string = !in_string;
    else if (c == ';' && !in_string) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Returns the entities in file order, repeated ids included. The first schema, line or argument
// error ends the read and no partial result is given.
helper::Result<std::vector<EntityEntry>> read_ifc_entities(std::string_view text) {
  std::vector<EntityEntry> entries;
  std::string joined;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // May step past the end of the text, which the loop condition handles.
    pos = eol + 1;
    if (line.empty()) continue;
    // An entity has to start with '#' in the first column; other lines are only looked at for the
    // schema.
    if (line.front() != '#') {
      if (auto e = check_schema_line(line)) return std::unexpected(std::move(*e));
      continue;
    }
    // Starts afresh for each entity, so an unclosed string cannot affect the next one. The scan of
    // the first line leaves its state here for the lines that follow.
    bool in_string = false;
    if (entity_end(line, in_string) == std::string_view::npos) {
      // The entity goes on over the next lines; their line breaks are no
      // part of it.
      joined.assign(line);
      if (!joined.empty() && joined.back() == '\r') joined.pop_back();
      std::size_t end = std::string_view::npos;
      // Without a closing ';' the loop runs to the end of the text, and parse_step_entity_line
      // then gets the unfinished line.
      while (end == std::string_view::npos && pos < text.size()) {
        eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view next = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
        end = entity_end(next, in_string);
        // Copies up to and including the ';'; anything after it on that line is dropped.
        joined.append(next.substr(0, end == std::string_view::npos ? next.size() : end));
      }
      // line now points into joined, which must stay unchanged until the entity has been parsed.
      // The buffer is reused for the next entity that spans lines.
      line = joined;
    }
    auto cut = parse_step_entity_line(line);
    if (!cut) return std::unexpected(std::move(cut.error()));
    auto entity = parse_ifc_entity(cut->name, cut->parameters);
    if (!entity) return std::unexpected(helper::Report::msg("Could not parse IFC entity: " + describe(entity.error())));
    entries.push_back(EntityEntry{cut->number, std::move(*entity)});
  }
  return entries;
}

// Stores pointers to the entries, not copies, so the vector must outlive the index and must not be
// resized or moved from. If an id occurs twice, lookup_by_id gives the later entity, while
// by_kind_ holds both.
IfcEntityIndex::IfcEntityIndex(const std::vector<EntityEntry>& entries) {
  by_id_.reserve(entries.size());
  for (const auto& e : entries) by_id_.insert_or_assign(e.id, &e.entity);
  // The kind is the index of the alternative held by the variant, so entries of one kind stay in
  // file order.
  for (const auto& e : entries) by_kind_[e.entity.index()].push_back(&e);
}

// Gives null for an id that is not in the file; callers following references must test for it.
const IfcEntity* IfcEntityIndex::lookup_by_id(Ref id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// An error means there is no project entity at all. A project whose long name could not be read
// still succeeds, with the substitute set by its reader.
helper::Result<std::string> IfcEntityIndex::project_name() const {
  const auto* p = first<IfcProject>();
  if (!p) return std::unexpected(helper::Report::msg("Project name not found."));
  return p->long_name;
}

}  // namespace oxa::parsers::ifc
