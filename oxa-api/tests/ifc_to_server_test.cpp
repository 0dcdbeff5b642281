// IFC files, read by the reader the parser factory builds, import into the
// OXA test server through the upload form as their buffered form reads them;
// the header function gives their EPSG code and colour.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace proto = network::proto;
using parsers::FileFormat;

// The server tests here write IFC text into a temporary folder, build a reader for it and run the
// file through two paths: one builds the whole feature in memory, the other streams it into an
// upload. What the test server stored is then decoded and compared with the memory result or with
// fixed numbers. A further test asks the header function alone and needs no server. The IFC texts
// are shared constants, so a change to one of their lines can shift the expected part counts,
// vertices or colours further down.
constexpr std::int64_t kSurfaceClass = 2;  // the test server's "Surfaces"

// Wraps instance lines in the fixed envelope of a STEP file. ENDSEC is appended directly, so the
// data has to end with its own line break, as the three texts here do. The schema is IFC4 for all
// of them.
std::string ifc_file(std::string_view data) {
  return std::string("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [Any]'),'2;1');\n"
                     "FILE_NAME('x.ifc','2024-05-01T10:00:00',(''),(''),'hand','hand','');\n"
                     "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n") +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A placed proxy with a tessellation and a closed shell, and a curve set.
const std::string kSite = ifc_file(
    "#1=IFCPROJECT('0001',#2,'Site',$,$,'Quarry',$,(#20),#30);\n"
    "#30=IFCUNITASSIGNMENT((#31));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#40=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
    "#10=IFCCARTESIANPOINT((10.,20.,0.));\n#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n#12=IFCLOCALPLACEMENT($,#11);\n"
    "#13=IFCBUILDINGELEMENTPROXY('p1',#2,'Block',$,$,#12,#14,$,$);\n"
    "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15,#16));\n"
    "#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
    "#16=IFCSHAPEREPRESENTATION(#20,'Body','Brep',(#50));\n"
    "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3),(1,3,4)),$);\n"
    "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.)));\n"
    "#50=IFCFACETEDBREP(#51);\n#51=IFCCLOSEDSHELL((#52));\n#52=IFCFACE((#54));\n"
    "#54=IFCFACEOUTERBOUND(#56,.T.);\n#56=IFCPOLYLOOP((#60,#61,#62,#63));\n"
    "#60=IFCCARTESIANPOINT((0.,0.,0.));\n#61=IFCCARTESIANPOINT((1.,0.,0.));\n"
    "#62=IFCCARTESIANPOINT((1.,1.,0.));\n#63=IFCCARTESIANPOINT((0.,1.,0.));\n"
    "#70=IFCSHAPEREPRESENTATION(#20,'Axis','GeometricCurveSet',(#71));\n#71=IFCGEOMETRICCURVESET((#72));\n"
    "#72=IFCCOMPOSITECURVE((#73),.F.);\n#73=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#74);\n"
    "#74=IFCPOLYLINE((#60,#61,#62));\n"
    "#80=IFCCOLOURRGB($,0.5,0.25,0.);\n#81=IFCSURFACESTYLESHADING(#80,0.);\n"
    "#82=IFCSURFACESTYLE($,.BOTH.,(#81));\n#83=IFCPRESENTATIONSTYLE((#82));\n#84=IFCSTYLEDITEM(#17,(#83),$);\n");

// One alignment of a line and an arc over a straight grade.
const std::string kRoad = ifc_file(
    "#1=IFCPROJECT('0001',#2,'Road',$,$,'Bypass North',$,(#20),#30);\n"
    "#30=IFCUNITASSIGNMENT((#31,#32));\n#31=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#40=IFCPROJECTEDCRS('EPSG:25832',$,$,$,$,$,$);\n"
    "#100=IFCALIGNMENT('a1',#2,'A1',$,$,$,$,#101,.USERDEFINED.);\n"
    "#101=IFCALIGNMENTCURVE(#102,#110,'axis');\n"
    "#102=IFCALIGNMENT2DHORIZONTAL(0.,(#103,#104));\n"
    "#103=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'a','b',#105);\n"
    "#104=IFCALIGNMENT2DHORIZONTALSEGMENT(.T.,'b','c',#107);\n"
    "#105=IFCLINESEGMENT2D(#106,0.,25.);\n#106=IFCCARTESIANPOINT((0.,0.));\n"
    "#107=IFCCIRCULARARCSEGMENT2D(#108,0.,10.,100.,.T.);\n#108=IFCCARTESIANPOINT((25.,0.));\n"
    "#110=IFCALIGNMENT2DVERTICAL((#111));\n"
    "#111=IFCALIGNMENT2DVERSEGLINE(.T.,'a','b',0.,35.,0.,0.1);\n");

// One row of the parameterized test: which file is read, which geometry is asked for and how many
// parts must come out.
struct IfcCase {
  const char* name;
  std::string file;
  // Copied into the reader's fc_geometry_type. An empty value leaves the reader without a wanted
  // geometry type, as the road case does.
  std::optional<network::FeatureType> target;
  // Parts of the buffered feature. The feature header is not counted, so the server is expected to
  // hold one geometry more.
  std::size_t parts;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const IfcCase& c, std::ostream* os) { *os << c.name; }

class IfcToServer : public test::ServerFixture, public ::testing::WithParamInterface<IfcCase> {
 protected:
  // Holds both IFC files for each case. It is separate from the folder of the server fixture and
  // goes away with the test object.
  oxa::testing::TempDir files_{"oxa-ifc-import-"};
};

using test::stored_items;

// The buffered result is the reference: first the two forms are compared without a server, then
// the upload form feeds a real call and the stored stream is decoded and compared again. A failure
// in the second half alone therefore points at the upload or the server.
TEST_P(IfcToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const IfcCase& c = GetParam();
  std::ofstream(files_.path() / "site.ifc", std::ios::binary) << kSite;
  std::ofstream(files_.path() / "road.ifc", std::ios::binary) << kRoad;
  parsers::FileParsingOptions options;
  options.fc_geometry_type = c.target;
  // The one object built here serves both forms, so the two results come from identical options.
  auto reader = construct_reader(FileFormat::IFC, options, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(**reader, files_.path(), c.file));
  // The type of the reference selects the parse_file that takes no sink and returns the whole
  // feature. The upload form is picked the same way further down.
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(files_.path(), c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  EXPECT_EQ(buffered->parts.size(), c.parts);

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  // iota assigns plain integers to the optionals, so all eight slots hold a value, 1 to 8.
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  // Sending the name the reader found keeps naming from showing up as a difference in the
  // comparison below.
  header.name = buffered->header.name;
  header.feature_class_id = kSurfaceClass;
  const parsers::UploadParser& upload_form = **reader;
  // upload_feature hands the sink to the callback, which passes it on to the reader and blocks
  // until the whole file has been parsed. A parse error becomes the return value of the callback.
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), c.file, std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  // Has to stop the test on a mismatch, because features[0] is read next.
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  // Gives a list of differences in text form; an empty list means that both features agree.
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  // Geometry 0 is the feature header and the parts follow it. SiteAsTins has 2 parts and so 3
  // stored geometries.
  EXPECT_EQ(features[0].geometries.size(), 1u + buffered->parts.size());
}

// A house in feet as many exporters write it: no owner histories and
// apostrophes in its names. It arrives in metres.
const std::string kFeet = ifc_file(
    "#1=IFCPROJECT('0001',$,'Smith''s House',$,$,'Smith''s House',$,(#20),#30);\n"
    "#30=IFCUNITASSIGNMENT((#31,#32));\n"
    "#31=IFCCONVERSIONBASEDUNIT(#33,.LENGTHUNIT.,'FOOT',#34);\n#32=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);\n"
    "#33=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n#34=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#35);\n"
    "#35=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#10=IFCCARTESIANPOINT((10.,20.,0.));\n#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n#12=IFCLOCALPLACEMENT($,#11);\n"
    "#13=IFCBUILDINGELEMENTPROXY('p1',$,'Smith''s Wall',$,$,#12,#14,$,$);\n"
    "#14=IFCPRODUCTDEFINITIONSHAPE($,$,(#15));\n#15=IFCSHAPEREPRESENTATION(#20,'Body','Tessellation',(#17));\n"
    "#17=IFCTRIANGULATEDFACESET(#18,$,.T.,((1,2,3),(1,3,4)),$);\n"
    "#18=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(10.,0.,0.),(10.,10.,5.),(0.,10.,5.)));\n"
    "#90=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#13),#91);\n#91=IFCPROPERTYSET('s1',$,'Pset',$,(#92));\n"
    "#92=IFCPROPERTYSINGLEVALUE('Owner',$,IFCLABEL('O''Brien'),$);\n");

// A plain fixture of its own, because IfcToServer belongs to TEST_P and expects a parameter.
class IfcFeetToServer : public test::ServerFixture {
 protected:
  oxa::testing::TempDir files_{"oxa-ifc-feet-"};
};

// Follows one file from the header function through both reader forms to the stored vertices, with
// fixed numbers as the reference instead of the buffered result.
TEST_F(IfcFeetToServer, AHouseInFeetWithoutOwnerHistoriesArrivesInMetres) {
  std::ofstream(files_.path() / "house.ifc", std::ios::binary) << kFeet;
  auto entries = parse_file_header(FileFormat::IFC, FeatureType::Tin, files_.path(), "house.ifc");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  // A STEP string writes an apostrophe as two, so 'Smith''s House' in the file has to come out
  // with a single one.
  EXPECT_EQ(entries->front().name, "Smith's House");
  EXPECT_EQ(entries->front().feature_type, FeatureType::Tin);

  parsers::FileParsingOptions options;
  options.fc_geometry_type = network::FeatureType::Tin;
  auto reader = construct_reader(FileFormat::IFC, options, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(**reader, files_.path(), "house.ifc"));

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  // The name from the header function is what gets uploaded, so the check of the stored name
  // covers the unescaped apostrophe up to the server.
  header.name = entries->front().name;
  header.feature_class_id = kSurfaceClass;
  const parsers::UploadParser& upload_form = **reader;
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), "house.ifc", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto stored = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(stored) << stored.error().format();
  EXPECT_EQ(stored->feature.name, "Smith's House");
  ASSERT_EQ(stored->parts.size(), 1u);
  const kit::DecodedPart& tin = stored->parts[0];
  EXPECT_EQ(tin.kind, geometry::PartKind::Tin);
  // The proxy's placement (10, 20, 0) and the points, all in feet.
  const std::vector<geometry::Point> metres{
      {3.048, 6.096, 0.0}, {6.096, 6.096, 0.0}, {6.096, 9.144, 1.524}, {3.048, 9.144, 1.524}};
  // Guards the loop, which indexes both vectors with the same counter.
  ASSERT_EQ(tin.vertices.size(), metres.size());
  // Placement is added first and the sum scaled by 0.3048: the third point is (10 + 10, 20 + 10, 0
  // + 5) feet, which gives (6.096, 9.144, 1.524). The tolerance is there because 0.3048 has no
  // exact binary form.
  for (std::size_t i = 0; i < metres.size(); ++i) {
    EXPECT_NEAR(tin.vertices[i].x, metres[i].x, 1e-12) << i;
    EXPECT_NEAR(tin.vertices[i].y, metres[i].y, 1e-12) << i;
    EXPECT_NEAR(tin.vertices[i].z, metres[i].z, 1e-12) << i;
  }
  // The face set counts its points from 1 and the stored triangles count from 0, so (1,2,3) and
  // (1,3,4) become {0,1,2} and {0,2,3}.
  EXPECT_EQ(tin.primitives, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {0, 2, 3}}));
}

TEST(IfcHeader, TheDispatcherGivesEpsgCodeAndColour) {
  oxa::testing::TempDir files("oxa-ifc-header-");
  std::ofstream(files.path() / "site.ifc", std::ios::binary) << kSite;
  auto entries = parse_file_header(FileFormat::IFC, FeatureType::Tin, files.path(), "site.ifc");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE(entries->front().srs);
  // Comes from the text 'EPSG:25832' in instance #40, which no other instance of the file refers
  // to.
  EXPECT_EQ(entries->front().srs->epsg, 25832);
  // The last three values are the colour of #80, which is tied to the face set #17 through #84,
  // #83, #82 and #81. The fractions are exact in binary, so comparing floats for equality works.
  EXPECT_EQ(entries->front().color, (parsers::HeaderColor{1.0f, 0.5f, 0.25f, 0.0f}));
}

// The site file runs twice: as Tin it yields the tessellation and the closed shell, as MultiLine
// just the curve set. In the road file the line of 25 and the arc of 10 add up to the 35 of the
// vertical segment and form one part. The names become test name suffixes, so they have to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, IfcToServer,
    ::testing::Values(IfcCase{"SiteAsTins", "site.ifc", network::FeatureType::Tin, 2},
                      IfcCase{"SiteCurveSet", "site.ifc", network::FeatureType::MultiLine, 1},
                      IfcCase{"RoadAlignment", "road.ifc", std::nullopt, 1}),
    [](const ::testing::TestParamInfo<IfcCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
