/*
 * Tests the IFC reader at three levels: whole texts through read_ifc_entities, single argument
 * lists through parse_ifc_entity, and lookups and units through IfcEntityIndex and find_units.
 * Several tests are tables of input and expected result run by one loop, with the input printed on
 * a mismatch. Refusals are tested beside the accepted forms, because the reader is meant to skip
 * some odd lines quietly and to stop at others.
 */
#include "oxa/parsers/ifc/entities.hpp"

#include <gtest/gtest.h>

#include "oxa/parsers/ifc/ifc_parser.hpp"

namespace oxa::parsers::ifc {
namespace {

// Folds success into the marker "(read)", so that a table row can compare one string whether the
// text reads or not.
std::string error_of(std::string_view text) {
  auto r = read_ifc_entities(text);
  return r ? std::string("(read)") : r.error().message();
}

// A schema list that starts with IFC4 passes even if IFC2X3 follows; the reverse order is refused,
// and the message then quotes the rest of the list, with the X turned into a dot. With a blank
// before the bracket the line is not checked as a schema, and a text without a schema line reads
// too.
TEST(IfcReader, SchemaLines) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  const std::string v = "Only IFC version 4.x is supported by OXA. This file is IFC version ";
  const Case cases[] = {
      {"FILE_SCHEMA(('IFC4'));\r\n", ""},
      {"FILE_SCHEMA(('IFC4X3_ADD2'));\n", ""},
      {"FILE_SCHEMA(('IFC2X3'));\n", "2.3"},
      {"FILE_SCHEMA(('IFC'));\n", "<empty>"},
      {"FILE_SCHEMA (('IFC2X3'));\n", ""},
      {"FILE_SCHEMA(('IFC2X3','IFC4'));\n", "2.3','IFC4"},
      {"FILE_SCHEMA(('IFC4','IFC2X3'));\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got, "(read)") << c.text;
    } else {
      // An empty expected error already means that the text reads, so "<empty>" marks the case
      // where the message ends right after the fixed part because no version follows "IFC".
      EXPECT_EQ(got, v + (c.error == "<empty>" ? std::string() : std::string(c.error))) << c.text;
    }
  }
}

// Counts the entries to show what becomes an entity. A line that starts with a blank is passed
// over without an error, and a second entity on the same line adds no entry. A missing argument
// list, an entity that is never closed and a lower-case keyword make the whole read fail.
TEST(IfcReader, DataLines) {
  struct Case {
    std::string_view text;
    std::size_t entries;
    // "?" asks for a refusal without fixing its message; the default empty view means that the
    // text must read.
    std::string_view error = {};
  };
  const Case cases[] = {
      {"#12 = IFCCARTESIANPOINT((0.,0.,0.));\n", 1},
      {" #12=IFCCARTESIANPOINT((0.,0.,0.));\n", 0},
      {"#5=IFCX();\n", 1},
      {"#5=IFCX;\n", 0, "We have an empty IfcEntity, which should not happen."},
      {"#5=IFCX(1);#6=IFCY(2);\n", 1},
      {"#7=IFCWALL('x',$);\r\n", 1},
      // A ';' inside a string does not end the entity.
      {"#5=IFCLABEL('a;b');\n", 1},
      // An entity over several lines.
      {"#5=IFCPOLYLINE((#1,\n#2));\n", 1},
      {"#5=IFCPOLYLINE((#1,\r\n#2\r\n));\r\n", 1},
      {"#5=IFCPOLYLINE((#1,\n", 0, "?"},
      {"#5=ifcpolyline((#1));\n", 0, "?"},
      {"#5=IFCCARTESIANPOINT((1.,2.,3.,4.));\n", 0, "?"},
  };
  for (const auto& c : cases) {
    auto r = read_ifc_entities(c.text);
    if (c.error.empty()) {
      // Stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.text << r.error().message();
      EXPECT_EQ(r->size(), c.entries) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error != "?") {
        EXPECT_EQ(r.error().message(), c.error) << c.text;
      }
    }
  }
  auto multi = read_ifc_entities("#5=IFCPOLYLINE((#1,\n #2,\n#3));\n#6=IFCLABEL('a;b');\n");
  ASSERT_TRUE(multi);
  // std::get throws if the entity was read as another kind, so this line checks the kind as well
  // as the references gathered over three lines.
  EXPECT_EQ(std::get<IfcPolyline>((*multi)[0].entity).points, (RefList{1, 2, 3}));
  // OtherEntity keeps its arguments as raw text, so the apostrophes are still there, and the ';'
  // between them has not cut the entity short.
  EXPECT_EQ(std::get<OtherEntity>((*multi)[1].entity).arguments, "'a;b'");
}

// Number 7 is used twice, first by a wall, which reads as OtherEntity, and then by a plane. The
// typed lookup has to return the plane with position 3, while the lists by type still hold the
// wall and both planes.
TEST(IfcReader, IndexLookups) {
  auto entries = read_ifc_entities("#7=IFCWALL('x',$);\n#7=IFCPLANE(#3);\n#1=IFCPLANE(#4);\n");
  ASSERT_TRUE(entries);
  const IfcEntityIndex index(*entries);
  ASSERT_NE(index.lookup<IfcPlane>(7), nullptr);
  EXPECT_EQ(index.lookup<IfcPlane>(7)->position, 3);
  EXPECT_EQ(index.all<IfcPlane>().size(), 2u);
  EXPECT_EQ(index.all<OtherEntity>().size(), 1u);
  EXPECT_EQ(index.lookup_by_id(99), nullptr);
  // None of the three entities is a project, so the name comes back as an error and not as an
  // empty string.
  EXPECT_EQ(index.project_name().error().message(), "Project name not found.");
}

// Parses one argument list and returns the record as T. ASSERT macros need a function that returns
// void, so a failed parse or a wrong kind is recorded with EXPECT and a default T is returned; the
// caller's comparisons then still run.
template <class T>
T read_as(std::string_view keyword, std::string_view args) {
  auto e = parse_ifc_entity(keyword, args);
  EXPECT_TRUE(e) << keyword << "(" << args << ")";
  if (!e) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*e)) << keyword;
  // Checks the kind again because std::get would throw on a mismatch and end the test early.
  return std::holds_alternative<T>(*e) ? std::get<T>(*e) : T{};
}

TEST(IfcEntities, KindsAndRecords) {
  EXPECT_EQ(read_as<IfcPolyLoop>("IFCPOLYLOOP", "(#1,#2,#3)").polygon, (RefList{1, 2, 3}));
  // Keywords have to match exactly, in case and in length. Unknown ones become OtherEntity instead
  // of an error, so a file with unsupported entities can still be read.
  for (auto other : {"IfcPolyLoop", "IFCPOLYLOOPX", "IFCFOO", "ABCDEF", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH"}) {
    EXPECT_TRUE(std::holds_alternative<OtherEntity>(*parse_ifc_entity(other, "(#1,#2,#3)"))) << other;
  }
  // The escape stays as written, since the arguments of an OtherEntity are not decoded.
  EXPECT_EQ(read_as<OtherEntity>("IFCFOO", "'a',\\X\\E4").arguments, "'a',\\X\\E4");
  // The short keyword IFCAXIS yields the same record type as IFCAXIS2PLACEMENT3D further down.
  EXPECT_EQ(read_as<IfcAxis2Placement3D>("IFCAXIS", "#1,$,$").location, 1);
  EXPECT_EQ(read_as<IfcManifoldSolidBrep>("IFCFACETEDBREP", "#5").outer, 5);
  EXPECT_EQ(read_as<IfcManifoldSolidBrep>("IFCADVANCEDBREP", "#5").outer, 5);
  // The arguments of a site are not examined, so even this text parses. The checks are the ones
  // inside read_as, and the result is dropped.
  read_as<IfcSite>("IFCSITE", "=!?");
  EXPECT_EQ(read_as<IfcLine>("IFCLINE", "#5,#6").dir, 6);
  // The missing third coordinate is filled with 0.
  EXPECT_EQ(read_as<IfcCartesianPoint>("IFCCARTESIANPOINT", "(1.,2.)").coordinates, (geometry::Point{1, 2, 0}));
  EXPECT_EQ(read_as<IfcCartesianPointList3D>("IFCCARTESIANPOINTLIST3D", "((0.,0.,0.),(1.,0.,0.))").coord_list.size(),
            2u);
  const auto a = read_as<IfcAxis2Placement3D>("IFCAXIS2PLACEMENT3D", "#1,#2,#3");
  EXPECT_EQ(a.axis, 2);
  EXPECT_EQ(a.ref_direction, 3);
  const auto lp = read_as<IfcLocalPlacement>("IFCLOCALPLACEMENT", "$,#7");
  // "$" has to give nullopt and not 0, so that an unset parent differs from a reference.
  EXPECT_EQ(lp.placement_rel_to, std::nullopt);
  EXPECT_EQ(lp.relative_placement, 7);
  EXPECT_EQ(read_as<IfcVector>("IFCVECTOR", "#4,2.5").magnitude, 2.5);
  EXPECT_EQ(read_as<IfcCircle>("IFCCIRCLE", "#9,10.").radius, 10.0);
  const auto tfs = read_as<IfcTriangulatedFaceSet>("IFCTRIANGULATEDFACESET", "#5,$,.T.,((1,2,3),(2,3,4)),$");
  EXPECT_EQ(tfs.coordinates, 5);
  // The indices are kept as they stand in the text: the reader does not subtract 1.
  EXPECT_EQ(tfs.coord_index, (std::vector<std::array<std::uint64_t, 3>>{{1, 2, 3}, {2, 3, 4}}));
  // The first element is 1 in both colours and does not come from the arguments; the three numbers
  // read follow it.
  EXPECT_EQ(read_as<IfcColourRgb>("IFCCOLOURRGB", "$,1.,0.5,0.").colour, (std::array<float, 4>{1, 1, 0.5f, 0}));
  EXPECT_EQ(read_as<IfcColourRgb>("IFCCOLOURRGB", "'Red',0.1,0.2,0.3").colour,
            (std::array<float, 4>{1, 0.1f, 0.2f, 0.3f}));
  const auto crs = read_as<IfcProjectedCRS>("IFCPROJECTEDCRS", "'EPSG:25832',$,$,$,$,$,#30");
  EXPECT_EQ(crs.name, "EPSG:25832");
  EXPECT_EQ(crs.description, "");
  EXPECT_EQ(read_as<IfcProjectedCRS>("IFCPROJECTEDCRS", "$,$,$,$,$,$,$").name, "");
  const auto p = read_as<IfcProject>("IFCPROJECT", "'2Xd4',#2,'P1',$,$,'Long name',$,(#20),#30");
  EXPECT_EQ(p.name, "P1");
  EXPECT_EQ(p.long_name, "Long name");
  EXPECT_EQ(p.representation_contexts, RefList{20});
  EXPECT_EQ(p.units_in_context, 30);
  // An unset long name gets this fixed text, whereas an unset name makes the whole project fail,
  // as RefusedArguments shows.
  EXPECT_EQ(read_as<IfcProject>("IFCPROJECT", "'2Xd4',#2,'P1',$,$,$,$,(#20),#30").long_name, "Unnamed Project");
  // The group 00E4 is the code point 0xE4, which UTF-8 writes as 0xC0 | 3 = C3 and 0x80 | 0x24 =
  // A4.
  EXPECT_EQ(read_as<IfcProject>("IFCPROJECT", "'2Xd4',#2,'P1',$,$,'\\X2\\00E4\\X0\\',$,(#20),#30").long_name,
            "\xC3\xA4");
  const auto arc = read_as<IfcCircularArcSegment2D>("IFCCIRCULARARCSEGMENT2D", "#3,0.,25.,100.,.T.");
  EXPECT_EQ(arc.segment_length, 25.0);
  EXPECT_TRUE(arc.is_ccw);
  // The gradient is the seventh argument and the radius the eighth; the numbers before them
  // differ, so reading one place too early or too late would show.
  const auto va =
      read_as<IfcAlignment2DVerSegCircularArc>("IFCALIGNMENT2DVERSEGCIRCULARARC", ".F.,'a','b',0.,50.,100.,0.02,2000.,.F.");
  EXPECT_EQ(va.radius, 2000.0);
  EXPECT_EQ(va.start_gradient, 0.02);
  EXPECT_FALSE(va.is_convex);
  // The axis is the second of the two references after the name, so 4 here would mean that the
  // wrong one was taken.
  EXPECT_EQ(read_as<IfcAlignment>("IFCALIGNMENT", "'g',#2,'A1',$,$,#4,$,#6,.USERDEFINED.").axis, 6);
  const auto rep = read_as<IfcShapeRepresentation>("IFCSHAPEREPRESENTATION", "#11,'Body','Tessellation',(#55)");
  EXPECT_EQ(rep.representation_type, "Tessellation");
  EXPECT_EQ(rep.items, RefList{55});
  // Text after the one reference that a plane needs does not make it fail.
  EXPECT_EQ(read_as<IfcPlane>("IFCPLANE", "#3,#4").position, 3);
  // The keyword around the value picks the alternative of the variant: IFCREAL gives Float, and
  // the checks below cover Integer, String, Bool and TimeStamp.
  const auto depth = read_as<IfcPropertySingleValue>("IFCPROPERTYSINGLEVALUE", "'Depth',$,IFCREAL(12.5),$");
  EXPECT_EQ(depth.name.to_attribute_name(), "Depth");
  EXPECT_EQ(depth.nominal_value, geometry::FeatureAttributeValue{geometry::feature_attribute_value::Float{12.5}});
  EXPECT_EQ(read_as<IfcPropertySingleValue>("IFCPROPERTYSINGLEVALUE", "'n',$,IFCINTEGER(7),$").nominal_value,
            geometry::FeatureAttributeValue{geometry::feature_attribute_value::Integer{7}});
  EXPECT_EQ(read_as<IfcPropertySingleValue>("IFCPROPERTYSINGLEVALUE", "'n',$,IFCLABEL('A'),$").nominal_value,
            geometry::FeatureAttributeValue{geometry::feature_attribute_value::String{"A"}});
  EXPECT_EQ(read_as<IfcPropertySingleValue>("IFCPROPERTYSINGLEVALUE", "'n',$,IFCBOOLEAN(.T.),$").nominal_value,
            geometry::FeatureAttributeValue{geometry::feature_attribute_value::Bool{true}});
  EXPECT_EQ(read_as<IfcPropertySingleValue>("IFCPROPERTYSINGLEVALUE", "'n',$,IFCTIMESTAMP(0),$").nominal_value,
            (geometry::FeatureAttributeValue{geometry::feature_attribute_value::TimeStamp{geometry::UtcDateTime{0, 0}}}));
}

// The second argument may be "$" in all these kinds, and must then be nullopt. The rows with #2
// and #7 show that a set reference still comes through.
TEST(IfcEntities, UnsetOwnerHistory) {
  struct Case {
    std::string_view keyword, args;
    std::optional<Ref> owner;
  };
  const Case cases[] = {
      {"IFCPROJECT", "'2Xd4',$,'P1',$,$,'Long name',$,(#20),#30", std::nullopt},
      {"IFCPROJECT", "'2Xd4',#2,'P1',$,$,'Long name',$,(#20),#30", 2},
      {"IFCBUILDINGELEMENTPROXY", "'p1',$,'Block',$,$,#12,#14,$,$", std::nullopt},
      {"IFCALIGNMENT", "'g',$,'A1',$,$,#4,$,#6,.USERDEFINED.", std::nullopt},
      {"IFCPROPERTYSET", "'s1',$,'Pset',$,(#92)", std::nullopt},
      {"IFCRELDEFINESBYPROPERTIES", "'r1',$,$,$,(#13),#91", std::nullopt},
      {"IFCRELAGGREGATES", "'r2',$,$,$,#1,(#13)", std::nullopt},
      {"IFCRELCONTAINEDINSPATIALSTRUCTURE", "'r3',$,$,$,(#13),#1", std::nullopt},
      {"IFCRELCONTAINEDINSPATIALSTRUCTURE", "'r3',#7,$,$,(#13),#1", 7},
  };
  for (const auto& c : cases) {
    auto e = parse_ifc_entity(c.keyword, c.args);
    ASSERT_TRUE(e) << c.keyword << "(" << c.args << ")";
    std::visit(
        [&](const auto& record) {
          // std::visit compiles this lambda for every kind in the variant, including those without
          // the field, so the test for the member has to happen at compile time. Reaching the
          // other branch means the keyword gave the wrong kind.
          if constexpr (requires { record.owner_history; }) {
            EXPECT_EQ(record.owner_history, c.owner) << c.keyword << "(" << c.args << ")";
          } else {
            ADD_FAILURE() << c.keyword << " read as an entity without owner history";
          }
        },
        *e);
  }
  // Everything after the unset owner history reads as before.
  const auto p = read_as<IfcProject>("IFCPROJECT", "'2Xd4',$,'Smith''s House',$,$,'Smith''s House',$,(#20),#30");
  EXPECT_EQ(p.name, "Smith's House");
  EXPECT_EQ(p.long_name, "Smith's House");
  EXPECT_EQ(p.units_in_context, 30);
  const auto proxy = read_as<IfcBuildingElementProxy>("IFCBUILDINGELEMENTPROXY", "'p1',$,'Bob''s',$,$,#12,#14,$,$");
  EXPECT_EQ(proxy.name, "Bob's");
  EXPECT_EQ(proxy.object_placement, 12);
  EXPECT_EQ(proxy.representation, 14);
  const auto rel = read_as<IfcRelDefinesByProperties>("IFCRELDEFINESBYPROPERTIES", "'r1',$,$,$,(#13),#91");
  EXPECT_EQ(rel.related_objects, RefList{13});
  EXPECT_EQ(rel.relating_property_definition, 91);
  // Only "$" stands for an unset reference.
  EXPECT_FALSE(parse_ifc_entity("IFCPROJECT", "'2Xd4',*,'P1',$,$,'L',$,(#20),#30"));
  // A doubled sign is not the unset mark, and it must not pass as "$" with something left over.
  EXPECT_FALSE(parse_ifc_entity("IFCPROJECT", "'2Xd4',$$,'P1',$,$,'L',$,(#20),#30"));
}

// Each row breaks one rule of its kind: a blank before a comma or at the start, an empty list, "$"
// where a value is required, too few arguments, a value type that a property does not take, or a
// flag other than T or F.
TEST(IfcEntities, RefusedArguments) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"IFCLINE", "#5 ,#6"},
      {"IFCCARTESIANPOINTLIST3D", "()"},
      {"IFCAXIS2PLACEMENT3D", "$,#2,#3"},
      {"IFCTRIANGULATEDFACESET", " #5,$,.T.,((1,2,3)),$"},
      {"IFCTRIANGULATEDFACESET", "#5,((0.,0.,1.)),.T.,((1,2,3)),$"},
      {"IFCPROJECTEDCRS", "'EPSG:25832',$,$,$,$"},
      {"IFCPROJECT", "'2Xd4',#2,$,$,$,'L',$,(#20),#30"},
      {"IFCPROPERTYSINGLEVALUE", "'Depth',$,IFCLENGTHMEASURE(2.),$"},
      {"IFCPROPERTYSINGLEVALUE", "'Depth',$,IFCREAL(12.5)"},
      {"IFCSIUNIT", "*,.THERMODYNAMICTEMPERATUREUNIT.,$,.KELVIN."},
      {"IFCCIRCULARARCSEGMENT2D", "#3,0.,25.,100.,.X."},
      {"IFCALIGNMENT2DVERSEGCIRCULARARC", "$,'a','b',0.,50.,100.,0.02,2000.,.F."},
      {"IFCALIGNMENT", "'g',#2,'A1',$,$,#4,$,#6,$"},
      {"IFCCLOSEDSHELL", "()"},
  };
  // Checks the refusal alone, so the wording of these errors may change without touching the
  // table.
  for (const auto& [keyword, args] : cases) EXPECT_FALSE(parse_ifc_entity(keyword, args)) << keyword << " " << args;
}

// The factor turns a unit into metres, square metres or radians, and the prefix scales it: .MILLI.
// gives 0.001, .KILO. 1000 and "$" 1. The name 'degree' is matched in lower case; other spellings
// get 1. A type without its dots, or one for temperature, gives no unit.
TEST(IfcUnits, Tokens) {
  struct Case {
    std::string_view type, prefix, name;
    std::optional<std::pair<UnitKind, double>> unit;
  };
  const Case cases[] = {
      {".LENGTHUNIT.", ".MILLI.", ".METRE.", std::pair{UnitKind::Length, 0.001}},
      {".LENGTHUNIT.", "$", ".METRE.", std::pair{UnitKind::Length, 1.0}},
      {".PLANEANGLEUNIT.", "$", ".RADIAN.", std::pair{UnitKind::PlaneAngle, 1.0}},
      {".AREAUNIT.", "$", ".SQUARE_METRE.", std::pair{UnitKind::Area, 1.0}},
      {".PLANEANGLEUNIT.", "", "'degree'", std::pair{UnitKind::PlaneAngle, 0.0174532925199433}},
      {".PLANEANGLEUNIT.", "", "'DEGREE'", std::pair{UnitKind::PlaneAngle, 1.0}},
      {".PLANEANGLEUNIT.", "", "'deg'", std::pair{UnitKind::PlaneAngle, 1.0}},
      {".LENGTHUNIT.", ".KILO.", ".METRE.", std::pair{UnitKind::Length, 1000.0}},
      {".THERMODYNAMICTEMPERATUREUNIT.", "$", ".KELVIN.", std::nullopt},
      {"LENGTHUNIT", "$", ".METRE.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_from_tokens(c.type, c.prefix, c.name), c.unit) << c.type << c.name;
  // 0.0174532925199433 is pi / 180, rounded. It comes from the name alone, since nothing here
  // supplies entity #11.
  EXPECT_EQ(read_as<IfcNamedUnit>("IFCCONVERSIONBASEDUNIT", "#10,.PLANEANGLEUNIT.,'degree',#11").factor,
            0.0174532925199433);
  EXPECT_EQ(read_as<IfcNamedUnit>("IFCSIUNIT", "*,.LENGTHUNIT.,.MILLI.,.METRE.").factor, 0.001);
}

// The result is a pair, the length factor first and the angle factor second.
TEST(IfcUnits, FindUnits) {
  auto entries = read_ifc_entities(
      "#1=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#3=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n#4=IFCCONVERSIONBASEDUNIT(#9,.PLANEANGLEUNIT.,'degree',#11);\n"
      "#5=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n");
  ASSERT_TRUE(entries);
  const IfcEntityIndex index(*entries);
  // The area unit comes first in the list and has to be passed over: 0.001 is from #2 and 1.0 from
  // #3.
  EXPECT_EQ(find_units({1, 2, 3}, index), (std::pair{0.001, 1.0}));
  // The order of the references does not decide the order of the pair. Entity #11, which #4 names,
  // does not exist here, yet the degree still has its factor.
  EXPECT_EQ(find_units({4, 5}, index), (std::pair{1.0, 0.0174532925199433}));
  // With two length units listed, the first one counts, so the result is 1.0 from #5 and not 0.001
  // from #2.
  EXPECT_EQ(find_units({5, 2, 3}, index)->first, 1.0);
  EXPECT_EQ(find_units({5}, index).error().message(), "Could not find angular unit. Aborting.");
  // When both units are missing, the length unit is the one reported.
  EXPECT_EQ(find_units({}, index).error().message(), "Could not find length unit. Aborting.");
}

// The size of a converted unit is its measure times the size of the unit that the measure is given
// in. Inches give 25.4 * 0.001 = 0.0254, and the yard goes through the foot: 3 * 0.3048 = 0.9144.
TEST(IfcUnits, ConversionBasedLengthUnits) {
  // Feet in metres, inches in millimetres, a yard in feet; then units whose
  // size cannot be told.
  auto entries = read_ifc_entities(
      "#1=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
      "#3=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n#4=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
      "#10=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#11);\n#11=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#1);\n"
      "#12=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'INCH',#13);\n#13=IFCMEASUREWITHUNIT(IFCRATIOMEASURE(25.4),#2);\n"
      "#14=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'YARD',#15);\n#15=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(3.),#10);\n"
      "#20=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#99);\n"
      "#21=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#22);\n#22=IFCMEASUREWITHUNIT(IFCLABEL('ft'),#1);\n"
      "#23=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'FOOT',#24);\n#24=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#3);\n"
      "#25=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'LOOP',#26);\n#26=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(2.),#25);\n"
      "#27=IFCCONVERSIONBASEDUNIT(#4,.LENGTHUNIT.,'ZERO',#28);\n#28=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.),#1);\n");
  ASSERT_TRUE(entries) << entries.error().message();
  const IfcEntityIndex index(*entries);
  struct Case {
    Ref unit;
    // 0 can mark a refusal because a unit of size zero is itself refused, as #27 shows.
    double metres;  // 0: refused
    Ref measure = 0;
  };
  // The refused rows are, in order: a measure that does not exist, one that holds a label, one
  // given in an angle unit, one that leads back to its own unit, and one of size 0.
  const Case cases[] = {
      {10, 0.3048}, {12, 0.0254}, {14, 0.9144}, {20, 0, 99}, {21, 0, 22}, {23, 0, 24}, {25, 0, 26}, {27, 0, 28},
  };
  for (const auto& c : cases) {
    // #3 is added because find_units also fails without an angle unit, which would hide the result
    // for the length.
    auto units = find_units({c.unit, 3}, index);
    if (c.metres > 0) {
      ASSERT_TRUE(units) << c.unit << units.error().message();
      // The factors are products of rounded numbers, so the last bits may differ from the literal;
      // an exact comparison would be too strict.
      EXPECT_DOUBLE_EQ(units->first, c.metres) << c.unit;
      EXPECT_EQ(units->second, 1.0) << c.unit;
    } else {
      ASSERT_FALSE(units) << c.unit;
      // The message names the unit and the measure it points to, even where that entity does not
      // exist, as with 99.
      EXPECT_EQ(units.error().message(),
                "The length unit " + std::to_string(c.unit) + " is converted by entity " + std::to_string(c.measure) +
                    ", which does not give its size in metres.")
          << c.unit;
    }
  }
  const auto measure = read_as<IfcMeasureWithUnit>("IFCMEASUREWITHUNIT", "IFCLENGTHMEASURE(0.3048),#1");
  EXPECT_EQ(measure.value_component, 0.3048);
  EXPECT_EQ(measure.unit_component, 1);
  // Parsing one entity keeps just the reference to the measure; it takes the index, as in
  // find_units, to follow it to a size.
  EXPECT_EQ(read_as<IfcNamedUnit>("IFCCONVERSIONBASEDUNIT", "#4,.LENGTHUNIT.,'FOOT',#11").conversion_factor, 11);
}

// The code has to fit into 32 bits: 4294967295 is the largest that reads, and one more gives
// nullopt instead of wrapping to 0. A plus sign is accepted; a minus sign, a blank, a second colon
// or a lower-case prefix is not.
TEST(IfcUnits, EpsgCodes) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"EPSG:25832", 25832},        {"EPSG:+25832", 25832},       {"EPSG:4294967295", 4294967295u},
      {"EPSG:4294967296", {}},      {"EPSG:", {}},                {"EPSG: 25832", {}},
      {"EPSG::25832", {}},          {"EPSG:-1", {}},              {"epsg:25832", {}},
      {"ETRS89 / UTM zone 32N", {}}, {"", {}},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(parse_epsg_code(name), code) << name;
}

}  // namespace
}  // namespace oxa::parsers::ifc
