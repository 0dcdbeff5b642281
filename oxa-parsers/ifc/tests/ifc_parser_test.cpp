/*
 * Feeds small hand-written IFC texts to the IFC reader and compares the geometry, the header
 * entries or the exact error text that comes back. ifc_file and road_file build the texts, shared
 * constants hold a site, a road and a house in feet, and parse_buffered turns a text into geometry
 * that vertices_of reads part by part. Tests that compare the in-memory and upload forms write the
 * text to a temporary directory first, because those go through a file. The alignment polyline
 * tests skip the text and hand segments straight to the sampling functions. The damage test cuts
 * and flips the same shared constants, so an edit to one of them changes what several tests cover.
 */
#include "oxa/parsers/ifc/ifc_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::ifc {
namespace {

using geometry::Point;
using Tin = geometry::BufferedMesh<geometry::Triangle>;
using Lines = geometry::BufferedMesh<geometry::Segment>;

// Wraps entity lines in a fixed header and trailer that declare the IFC4 schema. ENDSEC is joined
// straight onto the data, so the caller's text has to end with a newline to keep the trailer on
// its own line. The schema name test searches for the schema line literally, so both spellings
// must stay the same.
std::string ifc_file(std::string_view data) {
  return std::string("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [Any]'),'2;1');\n"
                     "FILE_NAME('x.ifc','2024-05-01T10:00:00',(''),(''),'hand','hand','');\n"
                     "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n") +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A proxy placed at (10, 20, 0) with a tessellation and a faceted brep, a
// curve set, a style, a property set and a projected CRS. One entity runs
// over two lines and one string holds a ';'.
const std::string kSite = ifc_file(
    "#1=IFCPROJECT('0001',#2,'Site',$,$,'\\X2\\00E4\\X0\\rea',$,(#20),#30);\n"
    "#2=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#3=IFCLABEL('a;b');\n"
    "#20=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#11,$);\n"
    "#30=IFCUNITASSIGNMENT((#31,#32));\n"
    "#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#40=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
    "#10=IFCCARTESIANPOINT((10.,20.,0.));\n"
    "#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n"
    "#12=IFCLOCALPLACEMENT($,#11);\n"
    "#13=IFCBUILDINGELEMENTPROXY('p1',#2,'Block',$,$,\n#12,#14,$,$);\n"
    "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15,#16));\n"
    "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
    "#16=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#50));\n"
    "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3),(1,3,4)),$);\n"
    "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"
    "#50=IFCFACETEDBREP(#51);\n"
    "#51=IFCCLOSEDSHELL((#52,#53));\n"
    "#52=IFCFACE((#54));\n"
    "#53=IFCFACE((#55));\n"
    "#54=IFCFACEOUTERBOUND(#56,.T.);\n"
    "#55=IFCFACEOUTERBOUND(#57,.T.);\n"
    "#56=IFCPOLYLOOP((#60,#61,#62));\n"
    "#57=IFCPOLYLOOP((#60,#62,#63));\n"
    "#60=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#61=IFCCARTESIANPOINT((1.,0.,-0.));\n"
    "#62=IFCCARTESIANPOINT((1.,1.,0.));\n"
    "#63=IFCCARTESIANPOINT((0.,1.,0.));\n"
    "#70=IFCSHAPEREPRESENTATION(#20,'Axis','GeometricCurveSet',(#71));\n"
    "#71=IFCGEOMETRICCURVESET((#72));\n"
    "#72=IFCCOMPOSITECURVE((#73,#75),.F.);\n"
    "#73=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#74);\n"
    "#74=IFCPOLYLINE((#60,#61,#62));\n"
    "#75=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#76);\n"
    "#76=IFCPOLYLINE((#63,#64));\n"
    "#64=IFCCARTESIANPOINT((5.,6.));\n"
    "#80=IFCCOLOURRGB($,0.5,0.25,0.);\n"
    "#81=IFCSURFACESTYLESHADING(#80,0.);\n"
    "#82=IFCSURFACESTYLE($,.BOTH.,(#81));\n"
    "#83=IFCPRESENTATIONSTYLE((#82));\n"
    "#84=IFCSTYLEDITEM(#17,(#83),$);\n"
    "#85=IFCCOLOURRGB($,0.1,0.1,0.1);\n"
    "#90=IFCRELDEFINESBYPROPERTIES('r1',#2,$,$,(#13),#91);\n"
    "#91=IFCPROPERTYSET('s1',#2,'Pset',$,(#92,#93,#3));\n"
    "#92=IFCPROPERTYSINGLEVALUE('Depth',$,IFCREAL(12.5),$);\n"
    "#93=IFCPROPERTYSINGLEVALUE('Layer',$,IFCLABEL('Top'),$);\n");

// Builds a road whose plan is two straight segments, 25 and 75 long, under one profile line from 0
// to 100 with gradient 0.1. The angle unit is a whole entity line with its newline and has to
// define #32, which the unit assignment names. Both segments share the direction, given in that
// unit. The second segment starts where second_start says, not where the first ends, so a turned
// road needs a matching start: direction 90 in degrees goes with (0.,25.).
std::string road_file(std::string_view angle_unit, std::string_view direction,
                      std::string_view second_start = "(25.,0.)") {
  return ifc_file(
      "#1=IFCPROJECT('0001',#2,'Road',$,$,'Bypass North',$,(#20),#30);\n"
      "#30=IFCUNITASSIGNMENT((#31,#32));\n"
      "#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n" +
      std::string(angle_unit) +
      "#40=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
      "#100=IFCALIGNMENT('a1',#2,'A1',$,$,$,$,#101,.USERDEFINED.);\n"
      "#101=IFCALIGNMENTCURVE(#102,#110,'axis');\n"
      "#102=IFCALIGNMENT2DHORIZONTAL(0.,(#103,#104));\n"
      "#103=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'a','b',#105);\n"
      "#104=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'b','c',#107);\n"
      "#105=IFCLINESEGMENT2D(#106," + std::string(direction) + ",25.);\n"
      "#106=IFCCARTESIANPOINT((0.,0.));\n"
      "#107=IFCLINESEGMENT2D(#108," + std::string(direction) + ",75.);\n"
      "#108=IFCCARTESIANPOINT(" + std::string(second_start) + ");\n"
      "#110=IFCALIGNMENT2DVERTICAL((#111));\n"
      "#111=IFCALIGNMENT2DVERSEGLINE(.T.,'a','b',0.,100.,0.,0.1);\n");
}
// Must stay above kRoad: namespace-scope objects in one source file are initialised in the order
// of their definitions, and kRoad is built from this string at start-up.
const std::string kRadians = "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n";
const std::string kRoad = road_file(kRadians, "0.");

// Parses text held in memory into a buffered sink and hands over the finished geometry, or passes
// the parser's error on. The requested type is fixed when the parser is constructed, so each call
// makes its own. The name x.ifc comes back in messages that quote the file, such as those for
// non-finite coordinates, so changing it here breaks the expected texts.
helper::Result<geometry::SubdividedGeometry> parse_buffered(std::string_view text, GeometryType requested,
                                                            IfcPeuckerParams params = {}) {
  BufferedGeometrySink sink;
  const IfcParser parser(params, requested);
  if (auto r = parse_text(parser, text, "x.ifc", sink); !r) return std::unexpected(std::move(r.error()));
  return std::move(sink).take();
}

// Copies the vertices of one part out of the geometry, so the result does not depend on how long g
// lives. When the part holds another kind of mesh the list is empty, and the caller's comparison
// fails with a printed difference instead of a null pointer being read.
template <class Mesh>
std::vector<Point> vertices_of(const geometry::SubdividedGeometry& g, std::size_t part) {
  const Mesh* m = g.parts.at(part).get<Mesh>();
  if (!m) return {};
  return {m->vertices.begin(), m->vertices.end()};
}

TEST(IfcParse, ProxyTessellationAndShellArePlaced) {
  auto g = parse_buffered(kSite, GeometryType::Tin);
  ASSERT_TRUE(g) << g.error().message();
  // The name is the project's sixth argument, not the third one, 'Site'. Its escape holds the code
  // unit 00E4, which arrives as the two UTF-8 bytes C3 A4.
  EXPECT_EQ(g->header.name, "\xC3\xA4rea");
  // A Tin request yields one part for the tessellation and one for the brep; the curve set in the
  // same text adds none.
  ASSERT_EQ(g->parts.size(), 2u);
  EXPECT_EQ(vertices_of<Tin>(*g, 0),
            (std::vector<Point>{{10, 20, 0}, {11, 20, 0}, {11, 21, 0}, {10, 21, 0}}));
  const Tin* faces = g->parts[0].get<Tin>();
  // Indices in the file count from 1 and those in the mesh from 0, so (1,2,3) and (1,3,4) become
  // (0,1,2) and (0,2,3).
  EXPECT_EQ(std::vector<geometry::Triangle>(faces->primitives.begin(), faces->primitives.end()),
            (std::vector<geometry::Triangle>{{{0, 1, 2}}, {{0, 2, 3}}}));
  // The shell's shared points are pushed once, and it is placed as well.
  EXPECT_EQ(vertices_of<Tin>(*g, 1),
            (std::vector<Point>{{10, 20, 0}, {11, 20, 0}, {11, 21, 0}, {10, 21, 0}}));
  // The two loops name six points, of which #60 and #62 occur twice, so four vertices carry two
  // triangles.
  EXPECT_EQ(g->parts[1].get<Tin>()->primitives.size(), 2u);
}

TEST(IfcParse, FullPlacementWithParentAndAxes) {
  // The proxy sits at (1, 0, 0) turned by 90 degrees about z, inside a
  // storey at (100, 0, 5).
  const std::string text = ifc_file(
      "#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
      "#5=IFCDIRECTION((0.,0.,1.));\n#6=IFCDIRECTION((0.,1.,0.));\n"
      "#7=IFCCARTESIANPOINT((100.,0.,5.));\n#8=IFCAXIS2PLACEMENT3D(#7,$,$);\n#9=IFCLOCALPLACEMENT($,#8);\n"
      "#10=IFCCARTESIANPOINT((1.,0.,0.));\n#11=IFCAXIS2PLACEMENT3D(#10,#5,#6);\n#12=IFCLOCALPLACEMENT(#9,#11);\n"
      "#13=IFCBUILDINGELEMENTPROXY('p1',#2,$,$,$,#12,#14,$,$);\n"
      "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n"
      "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
      "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"
      "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(2.,0.,0.),(0.,3.,1.)));\n"
      "#30=IFCUNITASSIGNMENT((#31));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n");
  // Traced for the second vertex: (2, 0, 0) turns to (0, 2, 0), the proxy's location makes it (1,
  // 2, 0) and the storey's (101, 2, 5), which in metres is (0.101, 0.002, 0.005). The third, (0,
  // 3, 1), turns to (-3, 0, 1) and ends at (98, 0, 6) millimetres. Rotation comes before the
  // translation of the same placement, and the child's placement before the parent's; swapping
  // either pair gives other numbers. Scaling covers vertices and placements alike.
  auto g = parse_buffered(text, GeometryType::Undefined);
  ASSERT_TRUE(g) << g.error().message();
  // Millimetres become metres.
  EXPECT_EQ(vertices_of<Tin>(*g, 0),
            (std::vector<Point>{{0.101, 0, 0.005}, {0.101, 0.002, 0.005}, {0.098, 0, 0.006}}));
}

// Placement chains that come back to a placement they have passed: each
// placement counts once, in both forms. #31 holds the product; its own
// location is (10, 20, 5), #33's (100, 0, 0) and #35's (0, 0, 1000).
struct PlacementLoop {
  const char* name;
  // Entity lines that define #31 and, where the chain needs them, #33 and #35. The locations they
  // refer to, #41, #43 and #45, come from text shared by all cases.
  std::string placements;
  // Sum of the locations of the distinct placements that can be reached from #31, which is where
  // the product's local origin has to end up.
  Point offset;
};

TEST(IfcParse, PlacementChainsThatLoopCountEachPlacementOnce) {
  const std::string points =
      "#40=IFCCARTESIANPOINT((10.,20.,5.));\n#41=IFCAXIS2PLACEMENT3D(#40,$,$);\n"
      "#42=IFCCARTESIANPOINT((100.,0.,0.));\n#43=IFCAXIS2PLACEMENT3D(#42,$,$);\n"
      "#44=IFCCARTESIANPOINT((0.,0.,1000.));\n#45=IFCAXIS2PLACEMENT3D(#44,$,$);\n";
  // In the ring of three, #31, #33 and #35 are each added once: 10 + 100 + 0, 20 + 0 + 0 and 5 + 0
  // + 1000 give (110, 20, 1005). The ring above the product reaches the same three placements
  // without coming back to #31, so a check that looks only for the starting placement would not
  // end there. Where #35 is not part of the chain, its 1000 must not show in z.
  const PlacementLoop cases[] = {
      {"RelativeToItself", "#31=IFCLOCALPLACEMENT(#31,#41);\n", {10, 20, 5}},
      {"TwoRelativeToEachOther", "#31=IFCLOCALPLACEMENT(#33,#41);\n#33=IFCLOCALPLACEMENT(#31,#43);\n",
       {110, 20, 5}},
      {"ParentRelativeToItself", "#31=IFCLOCALPLACEMENT(#33,#41);\n#33=IFCLOCALPLACEMENT(#33,#43);\n",
       {110, 20, 5}},
      {"ThreeInARing",
       "#31=IFCLOCALPLACEMENT(#33,#41);\n#33=IFCLOCALPLACEMENT(#35,#43);\n#35=IFCLOCALPLACEMENT(#31,#45);\n",
       {110, 20, 1005}},
      {"RingAboveTheProduct",
       "#31=IFCLOCALPLACEMENT(#33,#41);\n#33=IFCLOCALPLACEMENT(#35,#43);\n#35=IFCLOCALPLACEMENT(#33,#45);\n",
       {110, 20, 1005}},
  };
  oxa::testing::TempDir dir("ifc-placement-");
  for (const auto& c : cases) {
    // The triangle is the origin plus one unit along x and one along y, so the result shows both
    // the offset and that no axis was turned. The text names #30 as its unit assignment but does
    // not define it, and the expected coordinates are the file's own numbers, unscaled.
    const std::string text = ifc_file(
        "#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n" + points + c.placements +
        "#13=IFCBUILDINGELEMENTPROXY('p1',#2,$,$,$,#31,#14,$,$);\n#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n"
        "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
        "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"
        "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)));\n");
    const std::string name = std::string(c.name) + ".ifc";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the parser opens the file. Binary mode keeps the newlines as they are in the text on
    // platforms that would translate them.
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    const IfcParser parser({}, GeometryType::Tin);
    EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(parser, dir.path(), name)) << c.name;
    // Calls parse_file through the BufferedParser interface, whose result carries the parts that
    // vertices_of reads. The comparison above only shows that the two forms agree with each other;
    // this second read checks that the agreed result is also the right one.
    auto g = static_cast<const BufferedParser&>(parser).parse_file(dir.path(), name).wait();
    ASSERT_TRUE(g) << c.name << ": " << g.error().message();
    const Point& o = c.offset;
    EXPECT_EQ(vertices_of<Tin>(*g, 0),
              (std::vector<Point>{{o.x, o.y, o.z}, {o.x + 1, o.y, o.z}, {o.x, o.y + 1, o.z}}))
        << c.name;
  }
}

// The site text holds surfaces as well as curves, and with no type requested the lines win: one
// part, no triangles. The curve's representation belongs to no product, so its points keep their
// own coordinates and are not moved by (10, 20, 0).
TEST(IfcParse, CurveSetsBecomeLines) {
  auto g = parse_buffered(kSite, GeometryType::Undefined);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->parts.size(), 1u);
  EXPECT_EQ(vertices_of<Lines>(*g, 0),
            (std::vector<Point>{{0, 0, 0}, {1, 0, -0.0}, {1, 1, 0}, {0, 1, 0}, {5, 6, 0}}));
  // The composite curve joins two polylines, one of three points and one of two. There is no
  // segment from vertex 2 to vertex 3, because separate polylines are not connected. Point #64 has
  // only two coordinates in the file and gets z = 0.
  const Lines* lines = g->parts[0].get<Lines>();
  EXPECT_EQ(std::vector<geometry::Segment>(lines->primitives.begin(), lines->primitives.end()),
            (std::vector<geometry::Segment>{{{0, 1}}, {{1, 2}}, {{3, 4}}}));
}

// Checks that plan, profile and units combine into one line. Heights come from the distance along
// the plan: the second vertex lies at 25, so its height is 25 * 0.1 = 2.5, and the end at 25 + 75
// = 100 is at 10. The degree case gives the same road turned onto y. Its text refers to #33 and
// #34 without defining them, so the degree has to be understood without a conversion factor from
// the file.
TEST(IfcParse, AlignmentsWithCrsAndUnits) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Point> vertices;
  };
  const Case cases[] = {
      {"radians", kRoad, {{0, 0, 0}, {25, 0, 2.5}, {100, 0, 10}}},
      // A direction of 90 in a file that counts in degrees points along y.
      {"degrees",
       road_file("#32=IFCCONVERSIONBASEDUNIT(#33,.PLANEANGLEUNIT.,'degree',#34);\n", "90.", "(0.,25.)"),
       {{0, 0, 0}, {0, 25, 2.5}, {0, 100, 10}}},
  };
  for (const auto& c : cases) {
    auto g = parse_buffered(c.text, GeometryType::MultiLine);
    ASSERT_TRUE(g) << c.name << g.error().message();
    // For alignments the imported name joins the project's third and sixth arguments with a dash.
    // The header test expects only the sixth, 'Bypass North', for the same text.
    EXPECT_EQ(g->header.name, "Road-Bypass North") << c.name;
    ASSERT_EQ(g->header.attributes.size(), 1u) << c.name;
    EXPECT_EQ(g->header.attributes[0].first.to_attribute_name(), "CRS");
    ASSERT_EQ(g->parts.size(), 1u) << c.name;
    const auto v = vertices_of<Lines>(*g, 0);
    ASSERT_EQ(v.size(), c.vertices.size()) << c.name;
    // Compared with a tolerance because the cosine of 90 degrees is not exactly zero in floating
    // point, so x comes out as a tiny number rather than 0.
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_NEAR(v[i].x, c.vertices[i].x, 1e-9) << c.name << i;
      EXPECT_NEAR(v[i].y, c.vertices[i].y, 1e-9) << c.name << i;
      EXPECT_NEAR(v[i].z, c.vertices[i].z, 1e-9) << c.name << i;
    }
  }
}

// Each case has to fail with its exact message, which also pins the order of the checks when a
// text has more than one fault. The lines request without lines has no project either, yet it is
// refused for its geometry type; only a text that holds the requested kind gets as far as the
// missing project name.
TEST(IfcParse, RefusalsAndErrors) {
  struct Case {
    std::string name;
    std::string text;
    GeometryType requested;
    std::string error;
  };
  // Shared by two situations: a type the parser does not produce at all, such as PointSet, and a
  // type it does produce but for which this text has no entities.
  const std::string only = "Only TIN and MultiLine geometries supported by the IFC parser.";
  // File indices are lowered by one before the lookup, in unsigned arithmetic. Index 0 therefore
  // wraps round to 18446744073709551615, and index 5 in a list of four points is reported as 4.
  // The arc cases append an entity after the trailer of a finished road: the text behind END-ISO
  // is still read, and the later definition of #105 or #111 replaces the earlier one, so the road
  // turns into the faulty one.
  const Case cases[] = {
      {"point set requested", kSite, GeometryType::PointSet, only},
      {"lines requested without lines", ifc_file("#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"),
       GeometryType::MultiLine, only},
      {"tin requested without tins", kRoad, GeometryType::Tin, only},
      {"no project", ifc_file("#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"), GeometryType::Tin,
       "Project name not found."},
      {"shell without representation",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n#51=IFCCLOSEDSHELL((#52));\n"), GeometryType::Tin,
       "Cannot get tessellations from this IFC file (No IfcShapeRepresentations found)."},
      {"index 0",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
                "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
                "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((0,2,3)),$);\n"
                "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"),
       GeometryType::Tin, "Invalid face: Point at index = 18446744073709551615 not found."},
      {"index n + 1",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
                "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
                "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,5)),$);\n"
                "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"),
       GeometryType::Tin, "Invalid face: Point at index = 4 not found."},
      {"polyloop of 5",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
                "#16=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#50));\n#50=IFCFACETEDBREP(#51);\n"
                "#51=IFCCLOSEDSHELL((#52));\n#52=IFCFACE((#54));\n#54=IFCFACEOUTERBOUND(#56,.T.);\n"
                "#56=IFCPOLYLOOP((#5,#6,#7,#8,#9));\n"),
       GeometryType::Tin, "Unsupported Polyloop (point count is 5)"},
      {"polyloop point missing",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
                "#16=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#50));\n#50=IFCFACETEDBREP(#51);\n"
                "#51=IFCCLOSEDSHELL((#52));\n#52=IFCFACE((#54));\n#54=IFCFACEOUTERBOUND(#56,.T.);\n"
                "#56=IFCPOLYLOOP((#5,#6,#7));\n#5=IFCCARTESIANPOINT((0.,0.,0.));\n"
                "#6=IFCCARTESIANPOINT((0.,1.,0.));\n#7=IFCDIRECTION((1.,0.,0.));\n"),
       GeometryType::Tin, "Malformed IFC. Points in polyloop missing from file (polyloop refs: [5, 6, 7])"},
      {"polyline of one point",
       ifc_file("#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n"
                "#70=IFCSHAPEREPRESENTATION(#20,'Axis','GeometricCurveSet',(#71));\n"
                "#71=IFCGEOMETRICCURVESET((#72));\n#72=IFCCOMPOSITECURVE((#73),.F.);\n"
                "#73=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#74);\n#74=IFCPOLYLINE((#60));\n"),
       GeometryType::MultiLine, "A polyline must contain at least two points."},
      {"alignment without units",
       ifc_file("#1=IFCPROJECT('0001',#2,'R',$,$,$,$,(#20),#30);\n"
                "#100=IFCALIGNMENT('a1',#2,'A1',$,$,$,$,#101,.USERDEFINED.);\n"
                "#101=IFCALIGNMENTCURVE(#102,#110,'axis');\n#102=IFCALIGNMENT2DHORIZONTAL(0.,(#103));\n"
                "#110=IFCALIGNMENT2DVERTICAL((#111));\n"),
       GeometryType::MultiLine, "IfcUnitAssignment not found when making alignment model"},
      {"arc radius 0",
       road_file(kRadians, "0.") + "#105=IFCCIRCULARARCSEGMENT2D(#106,0.,25.,0.,.T.);\n", GeometryType::MultiLine,
       "The horizontal arc 103 has a radius at or below 0."},
      {"convex vertical arc past its circle",
       road_file(kRadians, "0.") + "#111=IFCALIGNMENT2DVERSEGCIRCULARARC(.T.,'a','b',0.,50.,0.,0.,40.,.T.);\n",
       GeometryType::MultiLine,
       "The vertical arc 111 runs past its circle: a horizontal length of 50 and a gradient of 0 do not fit a radius "
       "of 40."},
      {"concave vertical arc past its circle",
       road_file(kRadians, "0.") + "#111=IFCALIGNMENT2DVERSEGCIRCULARARC(.T.,'a','b',0.,100.,0.,-0.5,90.,.F.);\n",
       GeometryType::MultiLine,
       "The vertical arc 111 runs past its circle: a horizontal length of 100 and a gradient of -0.5 do not fit a "
       "radius of 90."},
  };
  // The last two arcs fail by geometry. In the convex one a level start puts the beginning at the
  // circle's lowest point, and a length of 50 is more than the radius of 40. In the concave one a
  // gradient of -0.5 starts about 40 past the top, since 90 * 0.5 / sqrt(1.25) is about 40.2, and
  // 100 more lies far outside the radius of 90.
  for (const auto& c : cases) {
    auto g = parse_buffered(c.text, c.requested);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().message(), c.error) << c.name;
  }
}

// A house in feet as many exporters write it: no owner histories, and
// apostrophes in its names and values.
const std::string kFeet = ifc_file(
    "#1=IFCPROJECT('0001',$,'Smith''s House',$,$,'Smith''s House',$,(#20),#30);\n"
    "#30=IFCUNITASSIGNMENT((#31,#32));\n"
    "#31=IFCCONVERSIONBASEDUNIT(#33,.LENGTHUNIT.,'FOOT',#34);\n"
    "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#33=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
    "#34=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#35);\n"
    "#35=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#10=IFCCARTESIANPOINT((10.,20.,0.));\n#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n#12=IFCLOCALPLACEMENT($,#11);\n"
    "#13=IFCBUILDINGELEMENTPROXY('p1',$,'Smith''s Wall',$,$,#12,#14,$,$);\n"
    "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n"
    "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
    "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3),(1,3,4)),$);\n"
    "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(10.,0.,0.),(10.,10.,5.),(0.,10.,5.)));\n"
    "#90=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#13),#91);\n"
    "#91=IFCPROPERTYSET('s1',$,'Pset',$,(#92));\n"
    "#92=IFCPROPERTYSINGLEVALUE('Owner',$,IFCLABEL('O''Brien'),$);\n");

TEST(IfcParse, FeetWithoutOwnerHistoryArriveInMetres) {
  auto g = parse_buffered(kFeet, GeometryType::Tin);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->header.name, "Smith's House");
  ASSERT_EQ(g->parts.size(), 1u);
  // The local vertex and the placement are both in feet, so the factor applies to their sum. The
  // second vertex has x = (10 + 10) * 0.3048 = 6.096, and the third has y = (10 + 20) * 0.3048 =
  // 9.144 and z = 5 * 0.3048 = 1.524.
  const std::vector<Point> expected{{3.048, 6.096, 0}, {6.096, 6.096, 0}, {6.096, 9.144, 1.524}, {3.048, 9.144, 1.524}};
  const auto v = vertices_of<Tin>(*g, 0);
  ASSERT_EQ(v.size(), expected.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(v[i].x, expected[i].x, 1e-12) << i;
    EXPECT_NEAR(v[i].y, expected[i].y, 1e-12) << i;
    EXPECT_NEAR(v[i].z, expected[i].z, 1e-12) << i;
  }
  // The header is read from the same text by a separate entry point, so the missing owner
  // histories and the doubled apostrophes are checked there too. A doubled apostrophe inside a
  // quoted string stands for a single one, in names as in property values.
  auto header = parse_header_text(kFeet, "feet.ifc", GeometryType::Tin);
  ASSERT_TRUE(header) << header.error().message();
  ASSERT_EQ(header->size(), 1u);
  EXPECT_EQ(header->front().name, "Smith's House");
  ASSERT_EQ(header->front().attributes.size(), 1u);
  EXPECT_EQ(header->front().attributes[0].name, "Owner");
  EXPECT_EQ(header->front().attributes[0].value,
            geometry::FeatureAttributeValue{geometry::feature_attribute_value::String{"O'Brien"}});
}

// The words nan and inf in any case, and numbers too large for a double, are read as numbers and
// refused only once they would become a vertex. 1e400 is beyond the largest double, about 1.8e308,
// and turns into infinity. Each message names the file, the entity and the coordinates, so the
// reader of the error can find the spot.
TEST(IfcParse, NonFiniteCoordinatesAreRefused) {
  struct Case {
    std::string name;
    std::string text;
    GeometryType requested;
    std::string error;
  };
  // Common middle part of the messages. The coordinates that follow print as NaN, inf or -inf
  // whatever the spelling in the file, and ordinary numbers without trailing zeros.
  const std::string tail = " has a coordinate that is not a finite number: ";
  // Puts the given point second in a list of three. Points in a list have no id of their own, so
  // the message gives the list's id, 18, and the position counted from 1, vertex 2. The point text
  // brings its own parentheses.
  auto tessellation = [](std::string_view point) {
    return ifc_file(
        "#1=IFCPROJECT('0001',$,'P',$,$,$,$,(#20),#30);\n"
        "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
        "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3)),$);\n"
        "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)," + std::string(point) + ",(1.,1.,0.)));\n");
  };
  // The given point becomes #6, the second corner of a shell's only loop. It is an entity of its
  // own, so the message names its id and needs no position.
  auto shell = [](std::string_view point) {
    return ifc_file(
        "#1=IFCPROJECT('0001',$,'P',$,$,$,$,(#20),#30);\n"
        "#16=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#50));\n#50=IFCFACETEDBREP(#51);\n"
        "#51=IFCCLOSEDSHELL((#52));\n#52=IFCFACE((#54));\n#54=IFCFACEOUTERBOUND(#56,.T.);\n"
        "#56=IFCPOLYLOOP((#5,#6,#7));\n#5=IFCCARTESIANPOINT((0.,0.,0.));\n"
        "#6=IFCCARTESIANPOINT(" + std::string(point) + ");\n#7=IFCCARTESIANPOINT((0.,1.,0.));\n");
  };
  // The given point ends a polyline of two points and has two coordinates only; the message shows
  // the added z as 0.
  auto curve = [](std::string_view point) {
    return ifc_file(
        "#1=IFCPROJECT('0001',$,'P',$,$,$,$,(#20),#30);\n"
        "#70=IFCSHAPEREPRESENTATION(#20,'Axis','GeometricCurveSet',(#71));\n"
        "#71=IFCGEOMETRICCURVESET((#72));\n#72=IFCCOMPOSITECURVE((#73),.F.);\n"
        "#73=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#74);\n#74=IFCPOLYLINE((#60,#61));\n"
        "#60=IFCCARTESIANPOINT((0.,0.,0.));\n#61=IFCCARTESIANPOINT(" + std::string(point) + ");\n");
  };
  // In the alignment case the second plan segment starts at x = nan. The first segment still gives
  // two good vertices, so vertex 3 is the first one refused. Its height is NaN as well, because
  // heights follow from the distance along the plan, which the bad x spoils.
  const Case cases[] = {
      {"nan in a point list", tessellation("(nan,0.,0.)"), GeometryType::Tin,
       "`x.ifc`: vertex 2 of IfcCartesianPointList3D 18" + tail + "(NaN, 0, 0)"},
      {"inf in a point list", tessellation("(1.,-INF,0.)"), GeometryType::Tin,
       "`x.ifc`: vertex 2 of IfcCartesianPointList3D 18" + tail + "(1, -inf, 0)"},
      {"1e400 in a point list", tessellation("(1.,0.,1e400)"), GeometryType::Tin,
       "`x.ifc`: vertex 2 of IfcCartesianPointList3D 18" + tail + "(1, 0, inf)"},
      {"nan in a shell", shell("(1.,nan,0.)"), GeometryType::Tin,
       "`x.ifc`: the vertex of IfcCartesianPoint 6" + tail + "(1, NaN, 0)"},
      {"1e400 in a shell", shell("(1e400,0.,0.)"), GeometryType::Tin,
       "`x.ifc`: the vertex of IfcCartesianPoint 6" + tail + "(inf, 0, 0)"},
      {"inf in a polyline", curve("(inf,1.)"), GeometryType::MultiLine,
       "`x.ifc`: the vertex of IfcCartesianPoint 61" + tail + "(inf, 1, 0)"},
      {"nan alignment start", road_file(kRadians, "0.", "(nan,0.)"), GeometryType::MultiLine,
       "`x.ifc`: vertex 3 of IfcAlignment 100" + tail + "(NaN, 0, NaN)"},
  };
  for (const auto& c : cases) {
    auto g = parse_buffered(c.text, c.requested);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().message(), c.error) << c.name;
  }
}

// Reads only the header entries, which describe what an import would offer: name, type, reference
// system, colour and attributes. The same text gives different entries for different requested
// types.
TEST(IfcHeader, SiteAndRoad) {
  auto site = parse_header_text(kSite, "site.ifc", GeometryType::Tin);
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_EQ(site->size(), 1u);
  const FileHeaderEntry& e = site->front();
  EXPECT_EQ(e.name, "\xC3\xA4rea");
  EXPECT_EQ(e.geometry_type, GeometryType::Tin);
  ASSERT_TRUE(e.srs);
  EXPECT_EQ(e.srs->epsg, 25832);
  // Alpha comes first, so this is opaque with red 0.5, green 0.25 and blue 0. The colour is found
  // from the styled item for face set #17 through #83, #82 and #81 to #80. The grey of #85 is not
  // tied to any style and must not be picked.
  EXPECT_EQ(e.color, (HeaderColor{1.0f, 0.5f, 0.25f, 0.0f}));
  // The property set lists three entities, but #3 is a bare label and not a property, so two
  // attributes remain, in the order of the list.
  ASSERT_EQ(e.attributes.size(), 2u);
  EXPECT_EQ(e.attributes[0].name, "Depth");
  EXPECT_EQ(e.attributes[1].name, "Layer");

  auto lines = parse_header_text(kSite, "site.ifc", GeometryType::MultiLine);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().geometry_type, GeometryType::MultiLine);
  // No styled item for the curve: the first colour of the file.
  EXPECT_EQ(lines->front().color, (HeaderColor{1.0f, 0.5f, 0.25f, 0.0f}));

  // With no type requested the road is listed as lines. Its text has no colour entity, so the
  // colour stays unset instead of taking a default.
  auto road = parse_header_text(kRoad, "road.ifc", GeometryType::Undefined);
  ASSERT_TRUE(road);
  ASSERT_EQ(road->size(), 1u);
  EXPECT_EQ(road->front().name, "Bypass North");
  EXPECT_EQ(road->front().geometry_type, GeometryType::MultiLine);
  EXPECT_FALSE(road->front().color);

  // A type the reader does not offer gives an empty list here and not an error, unlike the import,
  // which refuses such a request with a message.
  auto none = parse_header_text(kRoad, "road.ifc", GeometryType::Voxet);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(IfcHeader, ShellsOfProxiesAreListedAsTheImportReadsThem) {
  // Builds a proxy with one triangular shell. The first argument is the representation's type text
  // and the second the whole line, newline included, that defines #50 around shell #51. The
  // placement #12 is named but not defined, which is why the expected vertices are the shell's own
  // points.
  auto shells = [](std::string_view type, std::string_view item) {
    return ifc_file(
        "#1=IFCPROJECT('0001',$,'P',$,$,'Shells',$,(#20),#30);\n"
        "#13=IFCBUILDINGELEMENTPROXY('p1',$,'Block',$,$,#12,#14,$,$);\n"
        "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#16));\n"
        "#16=IFCSHAPEREPRESENTATION(#20,'Body','" + std::string(type) + "',(#50));\n" + std::string(item) +
        "#51=IFCCLOSEDSHELL((#52));\n#52=IFCFACE((#54));\n#54=IFCFACEOUTERBOUND(#56,.T.);\n"
        "#56=IFCPOLYLOOP((#60,#61,#62));\n#60=IFCCARTESIANPOINT((0.,0.,0.));\n"
        "#61=IFCCARTESIANPOINT((1.,0.,0.));\n#62=IFCCARTESIANPOINT((1.,1.,0.));\n");
  };
  struct Case {
    std::string name;
    std::string text;
    GeometryType requested;
    // Type of the one entry the header has to show; nullopt means that the header succeeds with an
    // empty list.
    std::optional<GeometryType> listed;
  };
  const std::string brep = shells("Brep", "#50=IFCFACETEDBREP(#51);\n");
  const std::string model = shells("SurfaceModel", "#50=IFCSHELLBASEDSURFACEMODEL((#51));\n");
  // The entities equal those of the brep case and only the representation's type text differs, so
  // this shows that the header goes by that text as well as by the item it finds.
  const std::string swept = shells("SweptSolid", "#50=IFCFACETEDBREP(#51);\n");
  const Case cases[] = {
      {"brep as tin", brep, GeometryType::Tin, GeometryType::Tin},
      {"brep as anything", brep, GeometryType::Undefined, GeometryType::Tin},
      {"brep as lines", brep, GeometryType::MultiLine, std::nullopt},
      {"surface model as tin", model, GeometryType::Tin, GeometryType::Tin},
      {"surface model as anything", model, GeometryType::Undefined, GeometryType::Tin},
      {"swept solid", swept, GeometryType::Tin, std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = parse_header_text(c.text, "shells.ifc", c.requested);
    ASSERT_TRUE(header) << c.name << header.error().message();
    // The import runs for unlisted cases too, but its result is looked at only where the header
    // lists something, because the promise goes one way: a listed entry can be imported.
    auto g = parse_buffered(c.text, c.requested);
    if (!c.listed) {
      EXPECT_TRUE(header->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(header->size(), 1u) << c.name;
    EXPECT_EQ(header->front().name, "Shells") << c.name;
    EXPECT_EQ(header->front().geometry_type, *c.listed) << c.name;
    // What the header lists, the import reads.
    ASSERT_TRUE(g) << c.name << g.error().message();
    ASSERT_EQ(g->parts.size(), 1u) << c.name;
    EXPECT_EQ(vertices_of<Tin>(*g, 0), (std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}})) << c.name;
  }
}

TEST(IfcAlignmentPolyline, Walks) {
  using H = HorizontalSegment;
  using V = VerticalSegment;
  struct Case {
    std::string name;
    // Plan segments in order. The values are the arc flag, the start point, the direction, the
    // length and, for arcs, the radius and whether the arc turns counter-clockwise.
    std::vector<H> h;
    // Profile segments. The values are the arc flag, the start distance, the horizontal length,
    // the start height, the start gradient and, for arcs, the radius and whether the arc is
    // convex.
    std::vector<V> v;
    std::vector<Point> vertices;
  };
  // A change in the profile adds a vertex even inside a plan segment, as at distance 50 in the
  // third case. The arc of half a step turns by 10 / 2000 = 0.005 radians and becomes one straight
  // edge. In the last case the profile has samples at 50 and 250 with heights 5 and 25, so
  // distance 100 gets 5 + 50 / 200 * 20 = 10.
  const Case cases[] = {
      {"one line", {H{false, {0, 0, 0}, 0, 100}}, {V{false, 0, 100, 10, 0.01}}, {{0, 0, 10}, {100, 0, 11}}},
      {"two lines", {H{false, {0, 0, 0}, 0, 25}, H{false, {25, 0, 0}, 0, 75}}, {V{false, 0, 100, 0, 0.1}},
       {{0, 0, 0}, {25, 0, 2.5}, {100, 0, 10}}},
      // The point that ends the plan line is kept past the end of the profile.
      {"profile ends inside the last edge", {H{false, {0, 0, 0}, 0, 100}}, {V{false, 0, 50, 0, 0.1}},
       {{0, 0, 0}, {50, 0, 5}, {100, 0, 5}}},
      {"profile beyond the plan", {H{false, {0, 0, 0}, 0, 100}}, {V{false, 1000, 10, 7, 0}},
       {{0, 0, 7}, {100, 0, 7}}},
      {"half a step", {H{true, {0, 0, 0}, 0, 10, 2000, true}}, {V{false, 0, 10, 0, 0}}, {{0, 0, 0}, {10, 0, 0}}},
      // The last point takes the last sample's distance as well as its
      // height, so the point before it is interpolated up to distance 250.
      {"profile past the plan's end",
       {H{false, {0, 0, 0}, 0, 100}, H{false, {100, 0, 0}, 0, 50}},
       {V{false, 0, 50, 0, 0.1}, V{false, 200, 50, 20, 0.1}},
       {{0, 0, 0}, {50, 0, 5}, {100, 0, 10}, {150, 0, 25}}},
  };
  for (const auto& c : cases) {
    const auto line = build_alignment_polyline(c.h, c.v, IfcPeuckerParams{});
    EXPECT_EQ(line.vertices, c.vertices) << c.name;
    // One segment fewer than vertices means that the line is a single connected run.
    EXPECT_EQ(line.segments.size(), c.vertices.size() - 1) << c.name;
  }
}

// Checks the test for arcs that leave their circle against the sampler itself: the heights turn
// non-finite exactly for the segments the test rejects. If the two ever disagree, a bad arc could
// pass the test and put NaN into the geometry.
TEST(IfcAlignmentPolyline, VerticalArcsStayOnTheirCircle) {
  using V = VerticalSegment;
  struct Case {
    std::string name;
    V segment;
    bool on_circle;
  };
  // For the sloped starts, 0.5 with radius 100 means a start 100 * 0.5 / sqrt(1.25), about 44.7,
  // away from the lowest or highest point. The rising convex arc ends at 44.7 + 30 = 74.7, inside
  // 100. The falling one starts at -44.7 and ends at 105.3, outside. The short arc turns by only
  // 0.005 radians and is taken as straight, and a line has no circle to leave.
  const Case cases[] = {
      {"convex within", V{true, 0, 50, 0, 0, 1000, true}, true},
      {"concave within", V{true, 0, 50, 0, 0, 1000, false}, true},
      {"convex past", V{true, 0, 50, 0, 0, 40, true}, false},
      {"concave past", V{true, 0, 50, 0, 0, 40, false}, false},
      // A rising start moves a convex arc's lowest point back, a concave one's top forward.
      {"convex rising start", V{true, 0, 30, 0, 0.5, 100, true}, true},
      {"convex falling start past", V{true, 0, 150, 0, -0.5, 100, true}, false},
      {"concave falling start", V{true, 0, 30, 0, -0.5, 100, false}, true},
      {"short arc is a straight step", V{true, 0, 5, 0, 0, 1000, true}, true},
      {"line", V{false, 0, 5000, 0, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vertical_arc_stays_on_circle(c.segment), c.on_circle) << c.name;
    const auto samples = discretise_vertical_segments({c.segment}, 100, IfcPeuckerParams{});
    const bool finite = std::ranges::all_of(samples, [](const Point& p) { return std::isfinite(p.z); });
    EXPECT_EQ(finite, c.on_circle) << c.name;
  }
}

// Pins sample counts and values for arcs to the last bit, so a rearranged formula that rounds
// differently will fail here even if it is equal on paper.
TEST(IfcAlignmentPolyline, ArcSamplesAreExact) {
  const IfcPeuckerParams params{};
  for (bool ccw : {true, false}) {
    // Samples are 0.01 radians apart. Length 10 on radius 100 turns by 0.1 radians, so ten steps
    // give eleven points. The first step ends at x = 100 * sin(0.01) and y = 100 * (1 -
    // cos(0.01)), with y negated for a clockwise arc.
    const auto points = discretise_horizontal_segments({HorizontalSegment{true, {0, 0, 0}, 0, 10, 100, ccw}}, 100.0,
                                                       10, params);
    ASSERT_EQ(points.size(), 11u);
    EXPECT_EQ(points[1].x, 0.9999833334166673);
    EXPECT_EQ(points[1].y, ccw ? 0.004999958333473664 : -0.004999958333473664);
  }
  // A length of 10.05 is 10.05 steps; the remainder does not add a sample, so the count stays at
  // eleven.
  EXPECT_EQ(discretise_horizontal_segments({HorizontalSegment{true, {0, 0, 0}, 0, 10.05, 100, true}}, 100.0, 10, params)
                .size(),
            11u);
  // With radius 0 there is no angle to step through, and only the start point comes back.
  EXPECT_EQ(discretise_horizontal_segments({HorizontalSegment{true, {0, 0, 0}, 0, 10, 0, true}}, 100.0, 10, params)
                .size(),
            1u);
  for (bool convex : {true, false}) {
    const auto samples =
        discretise_vertical_segments({VerticalSegment{true, 0, 50, 0, 0, 1000, convex}}, 50, params);
    ASSERT_EQ(samples.size(), 6u);
    // In a profile sample x is the distance along the axis and z the height. A length of 50 on
    // radius 1000 gives five steps of 10, and the height after the first is 1000 - sqrt(1000 *
    // 1000 - 10 * 10), about 0.05, upwards for a convex arc and downwards for a concave one.
    EXPECT_EQ(samples[1].x, 10.0);
    EXPECT_EQ(samples[1].z, convex ? 0.05000125006245071 : -0.05000125006245071);
  }
  // A tiny radius no longer asks for billions of samples.
  EXPECT_LE(discretise_horizontal_segments({HorizontalSegment{true, {0, 0, 0}, 0, 1000, 1e-9, true}}, 100.0, 1000,
                                           params)
                .size(),
            static_cast<std::size_t>(kMaxArcSamples + 1));
}

// What reading the entity table can fail with; the header fails with
// nothing else.
const std::vector<std::string_view> kReadErrors = {
    "Could not parse IFC entity: Parsing ", "Could not parse IFC entity: Parsing requires more data",
    "Only IFC version 4.x is supported by OXA. This file is IFC version ", "Nom Error parsing T",
    "We have an empty IfcEntity, which should not happen.", "Content byte line is wrongly pre-parsed."};
// What building the geometry can fail with, each naming what is missing or wrong.
const std::vector<std::string_view> kGeometryErrors = {
    "Project name not found.", "Only TIN and MultiLine geometries supported by the IFC parser.",
    "Cannot get tessellations from this IFC file (No IfcShapeRepresentation", "No IfcTriangulatedFaceSet with id ",
    "No IfcCartesianPointList3D with id ", "Invalid face: Point at index = ", "No surface with id ",
    "Unsupported Polyloop (point count is ", "Malformed IFC. Points in polyloop missing from file",
    "A polyline must contain at least two points.", "Point with id ", "No IfcGeometricCurveSet with id ",
    "No IfcCompositeCurve with id ", "No IfcCompositeCurveSegment with id ", "No IfcPolyLine with id ",
    "IfcProject not found when building alignment model.", "IfcAlignmentCurve not found when building",
    "No horizontal segments found in alignment curve.", "No vertical segments found in alignment curve.",
    "IfcUnitAssignment not found when making alignment model", "Could not find length unit. Aborting.",
    "Could not find angular unit. Aborting.", "The vertical arc ", "The horizontal arc ",
    "Not all `Alignment2DVerSegLine` references defined.", "Not all `Alignment2DHorizontalSegment` references",
    "The length unit ", "`x.ifc`: "};

// Matches by prefix because many messages end in ids, counts or coordinates that depend on the
// damage. An empty string in a list would match every message and switch the check off.
bool starts_with_one_of(std::string_view text, const std::vector<std::string_view>& heads) {
  return std::ranges::any_of(heads, [&](std::string_view head) { return text.starts_with(head); });
}

// Damages the three shared texts in many places and reads each copy for three requested types.
// Success and failure are both fine; what matters is that a failure carries a known message, that
// both forms give the same geometry on success, and that the header fails together with the import
// when the entity table cannot be read.
TEST(IfcDamage, TruncatedAndFlippedFilesEndInAFeatureOrANamedError) {
  oxa::testing::TempDir dir("ifc-damage-");
  for (const std::string* text : {&kSite, &kRoad, &kFeet}) {
    std::vector<std::pair<std::string, std::string>> copies;
    // The first cut is at 0, so the empty file is among the copies.
    for (std::size_t cut = 0; cut < text->size(); cut += 97) {
      copies.emplace_back(text->substr(0, cut), "cut at " + std::to_string(cut));
    }
    for (std::size_t at = 0; at < text->size(); at += 13) {
      std::string flipped = *text;
      // XOR with a non-zero value changes the byte in every copy, and since the top bit of 0x5A is
      // clear, these ASCII texts stay ASCII.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
      copies.emplace_back(std::move(flipped), "flipped at " + std::to_string(at));
    }
    for (const auto& [copy, what] : copies) {
      // One file name is reused for all copies. It has to be x.ifc, as the list of geometry errors
      // holds messages that begin with that name, and truncation keeps a longer earlier copy from
      // showing through behind a shorter one.
      std::ofstream(dir.path() / "x.ifc", std::ios::binary | std::ios::trunc) << copy;
      for (GeometryType requested : {GeometryType::Tin, GeometryType::MultiLine, GeometryType::Undefined}) {
        const std::string where = what + " as " + std::to_string(static_cast<int>(requested));
        auto both = testing::reader_kit::run_both_forms(IfcParser({}, requested), dir.path(), "x.ifc");
        auto header = parse_header(dir.path(), "x.ifc", requested);
        if (both) {
          EXPECT_TRUE(testing::reader_kit::differences(both->from_memory, both->from_upload).empty()) << where;
        } else {
          const std::string cause = both.error().cause_message();
          EXPECT_TRUE(starts_with_one_of(cause, kReadErrors) || starts_with_one_of(cause, kGeometryErrors))
              << where << ": " << cause;
          // The header reads the same entity table, so it fails alike.
          if (starts_with_one_of(cause, kReadErrors)) {
            ASSERT_FALSE(header) << where << ": " << cause;
            EXPECT_EQ(header.error().message(), cause) << where;
          }
        }
        // The other direction: a header failure must be a read error, and the import must have
        // stopped on the very same message. The assertion on both has to come before its error is
        // read.
        if (!header) {
          EXPECT_TRUE(starts_with_one_of(header.error().message(), kReadErrors))
              << where << ": " << header.error().message();
          ASSERT_FALSE(both) << where;
          EXPECT_EQ(both.error().cause_message(), header.error().message()) << where;
        }
      }
    }
  }
  // Self-referencing placements are cut rather than followed for ever.
  const std::string loop = ifc_file(
      "#1=IFCPROJECT('0001',#2,'P',$,$,$,$,(#20),#30);\n#10=IFCCARTESIANPOINT((1.,0.,0.));\n"
      "#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n#12=IFCLOCALPLACEMENT(#12,#11);\n"
      "#13=IFCBUILDINGELEMENTPROXY('p1',#2,$,$,$,#12,#14,$,$);\n#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n"
      "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
      "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,1,1)),$);\n#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)));\n");
  // The triangle uses the only point three times, so this also shows that a collapsed triangle is
  // accepted and not reported as an error.
  EXPECT_TRUE(parse_buffered(loop, GeometryType::Tin));
}

// A schema name that is not UTF-8 is named in the refusal with each
// ill-formed sequence as one U+FFFD, in both forms and in the header.
TEST(IfcFiles, SchemaNameThatIsNotUtf8IsShownWithReplacements) {
  // UTF-8 bytes of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string schema;
    std::string shown;
  };
  // The shown version drops the IFC prefix and writes X as a dot, so IFC2X3 reads 2.3. In the last
  // case the literal is split before the 4, because a hex escape takes in all hex digits that
  // follow and would swallow it.
  const Case cases[] = {
      {"IFC2X3\xC0\xAF", "2.3" + r + r},                // overlong '/': each byte
      {"IFC2X3\xED\xA0\x80", "2.3" + r + r + r},        // surrogate: each byte
      {"IFC2X3\xE2\x82", "2.3" + r},                    // cut short: one
      {"IFC\xF4\x90\x80\x80" "4", r + r + r + r + "4"},  // past U+10FFFF, so not version 4
  };
  oxa::testing::TempDir dir("ifc-schema-");
  for (const auto& c : cases) {
    std::string text = ifc_file("#1=IFCPROJECT('0001',$,'P',$,$,$,$,$,$);\n");
    const std::string ifc4 = "FILE_SCHEMA(('IFC4'));";
    // Swaps the schema line for the case's own. The searched text has to match ifc_file exactly:
    // if it is not found, replace gets npos as its position and throws.
    text.replace(text.find(ifc4), ifc4.size(), "FILE_SCHEMA(('" + c.schema + "'));");
    std::ofstream(dir.path() / "x.ifc", std::ios::binary | std::ios::trunc) << text;
    const std::string expected = "Only IFC version 4.x is supported by OXA. This file is IFC version " + c.shown;
    auto both = testing::reader_kit::run_both_forms(IfcParser({}, GeometryType::Tin), dir.path(), "x.ifc");
    // PrintToString escapes the ill-formed bytes, so the failure output stays readable.
    ASSERT_FALSE(both) << ::testing::PrintToString(c.schema);
    EXPECT_EQ(both.error().cause_message(), expected);
    // run_both_forms gives back a single error, so the upload form is run once more by itself to
    // compare its own message.
    auto upload = testing::reader_kit::run_upload_form(IfcParser({}, GeometryType::Tin), dir.path(), "x.ifc");
    ASSERT_FALSE(upload) << ::testing::PrintToString(c.schema);
    EXPECT_EQ(upload.error().cause_message(), expected);
    auto header = parse_header(dir.path(), "x.ifc", GeometryType::Tin);
    ASSERT_FALSE(header) << ::testing::PrintToString(c.schema);
    EXPECT_EQ(header.error().message(), expected);
  }
}

// Reads each shared text from disk in both forms. The road is requested as lines only, since a Tin
// request for it is refused for lack of surfaces.
TEST(IfcFiles, BothFormsAgree) {
  oxa::testing::TempDir dir("ifc-test-");
  std::ofstream(dir.path() / "site.ifc", std::ios::binary) << kSite;
  std::ofstream(dir.path() / "road.ifc", std::ios::binary) << kRoad;
  for (GeometryType requested : {GeometryType::Tin, GeometryType::MultiLine}) {
    EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(IfcParser({}, requested), dir.path(), "site.ifc"));
  }
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(IfcParser({}, GeometryType::MultiLine), dir.path(), "road.ifc"));
  std::ofstream(dir.path() / "feet.ifc", std::ios::binary) << kFeet;
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(IfcParser({}, GeometryType::Tin), dir.path(), "feet.ifc"));
  auto header = parse_header(dir.path(), "site.ifc", GeometryType::Tin);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->at(0).srs->epsg, 25832);
  // A name that climbs out of the given directory has to fail, although a file called site.ifc
  // does exist inside it. For a missing file the failure arrives in the result after wait().
  EXPECT_FALSE(parse_header(dir.path(), "../site.ifc", GeometryType::Tin));
  EXPECT_FALSE(IfcParser({}, GeometryType::Tin).parse_file(dir.path(), "missing.ifc").wait());
}

}  // namespace
}  // namespace oxa::parsers::ifc
