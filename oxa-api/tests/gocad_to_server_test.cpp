// Each GOCAD object type imported through the feature import into the OXA
// test server: what the server stored decodes to what the buffered form of
// the same object keeps, value for value.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "grid_fixtures.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace proto = network::proto;
using parsers::FileFormat;

struct Case {
  const char* name;  // also the object's name in its HEADER
  // Complete text of the GOCAD object, written to disk byte for byte.
  std::string bytes;
  std::int64_t feature_class;  // of the test server's reader classes
  // Parts counted by hand from the text: two TFACE or two ILINE blocks give two parts, a single
  // block or a grid gives one.
  std::size_t parts;
  // Keyed by the file name under which the object text refers to them. The default lets objects
  // without companions leave it out.
  std::map<std::string, std::string> files = {};  // companion files of a grid
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Declares two single-valued properties, so a PVRTX row reads id, x, y, z, p, q. Since -99 marks
// no data for both, "PVRTX 2 1 0 2 -99 3" has no p and a q of 3.
const std::string kLayout = "PROPERTIES p q\nESIZES 1 1\nNO_DATA_VALUES -99 -99\n";

// In the surface, ATOM 4 1 makes vertex 4 of the second TFACE reuse vertex 1 of the first, so the
// second part needs a point that was defined in the other one. The line has blocks of three and
// two vertices, and the solid has two tetrahedra sharing the face 2 3 4. Each name must equal the
// one in the object's header, since the test compares them.
const Case kCases[] = {
    {"tsurf",
     "GOCAD TSurf 1\nHEADER {\nname:tsurf\n}\n" + kLayout +
         "TFACE\nPVRTX 1 0 0 1 1 2\nPVRTX 2 1 0 2 -99 3\nPVRTX 3 0 1 3 4 x\nTRGL 1 2 3\n"
         "TFACE\nATOM 4 1 5 6\nPVRTX 5 2 2 2 7 8\nPVRTX 6 3 3 3 9 10\nTRGL 4 5 6\nEND\n",
     13, 2},
    {"pline", "GOCAD PLine 1\nHEADER {\nname:pline\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 2 1 0\nSEG 1 2\nSEG 2 3\n"
              "ILINE\nVRTX 4 5 5 5\nVRTX 5 6 6 6\nSEG 4 5\nEND\n",
     14, 2},
    {"vset", "GOCAD VSet 1\nHEADER {\nname:vset\n}\nZPOSITIVE Elevation\n" + kLayout +
                 "PVRTX 1 0 0 1 1 2\nPVRTX 2 1 0 2 3 4\nEND\n",
     15, 1},
    {"tsolid", "GOCAD TSolid 1\nHEADER {\nname:tsolid\n}\nTVOLUME\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\n"
               "VRTX 4 0 0 1\nVRTX 5 1 1 1\nTETRA 1 2 3 4\nTETRA 2 3 4 5\nEND\n",
     16, 1},
    // Grids with their property, height, flag and points files.
    {"voxet", parsers::gocad::test::voxet_fixture().object, 5, 1, parsers::gocad::test::voxet_fixture().files},
    {"gsurf", parsers::gocad::test::gsurf_fixture().object, 7, 1, parsers::gocad::test::gsurf_fixture().files},
    {"sgrid", parsers::gocad::test::sgrid_fixture().object, 8, 1, parsers::gocad::test::sgrid_fixture().files},
};

using test::stored_items;

// Also the fixture of plain TEST_F tests further down, which have no parameter and must not call
// GetParam().
class GocadToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Seeding comes before the imports because the class ids of the cases, such as 13 for the
  // surface, refer to the reader classes.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
    clients_.emplace(log_in());
  }
  std::optional<ApiClients> clients_;
};

TEST_P(GocadToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const Case& c = GetParam();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the import opens it. All object types share this file name; the type stands in the first line
  // of the text.
  std::ofstream(dir_.path() / "object.ts", std::ios::binary) << c.bytes;
  // Companions lie beside the object, where the names in its text lead.
  for (const auto& [name, bytes] : c.files) std::ofstream(dir_.path() / name, std::ios::binary) << bytes;

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = "object.ts";
  r.name = c.name;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::GOCAD;
  // Two ids suffice for p and q, the widest property layout among the texts above.
  r.sink_entries = {101, 102};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().message();

  auto reader = construct_buffered_parser(FileFormat::GOCAD, r.options, parsers::ZAxisKind::Spatial,
                                          ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), "object.ts").wait();
  ASSERT_TRUE(buffered) << buffered.error().message();
  // Checks the reader against the hand-counted parts, which comparing the two forms with each
  // other could not do.
  EXPECT_EQ(buffered->parts.size(), c.parts);
  EXPECT_EQ(buffered->header.name, c.name);

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  // One more than the parts for the collection's header: the surface with its two TFACE blocks is
  // stored as three geometries.
  ASSERT_EQ(features[0].geometries.size(), c.parts + 1);
  for (std::size_t i = 1; i < features[0].geometries.size(); ++i) EXPECT_TRUE(features[0].geometries[i].ended) << i;
  parsers::gocad::GocadParser gocad;
  // Compares both forms once more with a parser built directly, without factory or server. If this
  // holds while the comparison above fails, the cause lies in the import path and not in the
  // reader.
  EXPECT_TRUE(kit::equal_in_both_forms(gocad, dir_.path(), "object.ts"));
}

INSTANTIATE_TEST_SUITE_P(ObjectTypes, GocadToServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A voxet of octet, short and four-byte integer codes beside a float: the
// server stores every column, the codes as Int64 values, absent where the
// file holds the no-data value.
TEST_F(GocadToServer, CodedVoxetStoresEveryProperty) {
  const auto f = parsers::gocad::test::coded_voxet_fixture();
  f.write(dir_.path(), "codes.vo");
  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = "codes.vo";
  r.name = "codes";
  r.feature_class_id = 5;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::GOCAD;
  // Seven ids for seven columns; with fewer, the count of stored properties below would fall
  // short.
  r.sink_entries = {101, 102, 103, 104, 105, 106, 107};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().message();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  ASSERT_EQ(features[0].geometries.size(), 2u);
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_TRUE(part.ended);
  using I = std::vector<std::optional<std::int64_t>>;
  const auto none = std::nullopt;
  // Expected state of one stored column. The integer list stays empty for the float column, whose
  // values are compared separately at the end.
  struct Column {
    std::string name;
    proto::PropertyDataType type;
    I ints;
  };
  // The values sit at the edges of each code width, where a wrong sign or size would show. An
  // octet of 200 stays 200 in facies while tilt reaches down to -128. The sixteen bits that read
  // as 40000 in count read as -25536 in region, since 40000 - 65536 = -25536. The 4294967295 in
  // hash does not fit a signed four-byte integer, which is why the codes are stored as Int64.
  const Column columns[] = {
      {"facies", proto::PropertyDataType_Int, I{0, 1, 2, none, 200, 3, 3, 2, 1, 0, none, 254}},
      {"porosity", proto::PropertyDataType_Float32, {}},
      {"tilt", proto::PropertyDataType_Int, I{-1, -128, 127, 0, 5, -5, 1, 2, 3, 4, 6, 7}},
      {"region", proto::PropertyDataType_Int, I{-2, -25536, 7, none, 0, 1, 2, 3, 4, 5, 6, 32767}},
      {"count", proto::PropertyDataType_Int, I{65535, 40000, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"cell_id", proto::PropertyDataType_Int, I{none, 2147483647, -2147483648LL, 100000, -100000, 5, 6, 7, 8, 9, 10, 11}},
      {"hash", proto::PropertyDataType_Int, I{4294967295LL, 3000000000LL, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  // Both sizes are asserted first because the loop indexes header and values by the same n.
  ASSERT_EQ(part.header.properties_size(), static_cast<int>(std::size(columns)));
  ASSERT_EQ(part.properties.size(), std::size(columns));
  for (std::size_t n = 0; n < std::size(columns); ++n) {
    const Column& c = columns[n];
    EXPECT_EQ(part.header.properties(static_cast<int>(n)).name(), c.name);
    EXPECT_EQ(part.header.properties(static_cast<int>(n)).tpe(), c.type) << c.name;
    // The count includes absent items: facies has ten codes and two gaps, which makes 12.
    EXPECT_EQ(part.properties[n].count, 12u) << c.name;
    if (c.type == proto::PropertyDataType_Int) {
      EXPECT_EQ(part.properties[n].int64s, c.ints) << c.name;
    }
  }
  // Index 1 is porosity, the column the loop checked only by name, type and count.
  EXPECT_EQ(part.properties[1].float32s,
            (std::vector<std::optional<float>>{0.5f, 0.25f, std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Imports a grid fixture into feature class `feature_class`; the one part
// the server stored.
class GocadGridToServer : public GocadToServer {
 protected:
  // The returned reference points into features_, so it stays valid until the next call of this
  // method replaces that member, or the test ends.
  const test_server::StoredGeometry& import(const parsers::gocad::test::GridFixture& f, std::int64_t feature_class) {
    f.write(dir_.path(), f.name + ".gp");
    FeatureUploadRequest r;
    r.base_path = dir_.path().string();
    r.file_path = f.name + ".gp";
    r.name = f.name;
    r.feature_class_id = feature_class;
    r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
    r.file_format = FileFormat::GOCAD;
    r.sink_entries = {101, 102};
    auto imported = create_feature2(*clients_, r);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this method has
    // to return a reference.
    EXPECT_TRUE(imported) << imported.error().message();
    features_ = server_->store().features();
    // Checked before anything is indexed. On a mismatch the failure is recorded and the caller
    // gets an empty geometry, so the test's own assertions still have something to look at.
    if (features_.size() != 1u || features_[0].geometries.size() != 2u) {
      ADD_FAILURE() << "expected one feature of one part";
      // Static, so that the reference outlives the call.
      static const test_server::StoredGeometry none;
      return none;
    }
    EXPECT_TRUE(features_[0].geometries[1].ended);
    return features_[0].geometries[1];
  }
  // Keeps the stored features alive for the reference that import returns.
  std::vector<test_server::StoredFeature> features_;
};

// A voxet with properties the reader cannot read (SEG-Y values, values in
// the ASCII_DATA_FILE) beside a float one: the float one is stored.
TEST_F(GocadGridToServer, VoxetStoresTheReadablePropertyOfSeveral) {
  const auto& part = import(parsers::gocad::test::voxet_with_unreadable_properties_fixture(), 5);
  // Unreadable properties must not appear in the header either, so porosity moves to index 0 and
  // no empty columns are left beside it.
  ASSERT_EQ(part.header.properties_size(), 1);
  EXPECT_EQ(part.header.properties(0).name(), "porosity");
  EXPECT_EQ(part.header.properties(0).tpe(), proto::PropertyDataType_Float32);
  ASSERT_EQ(part.properties.size(), 1u);
  EXPECT_EQ(part.properties[0].float32s,
            (std::vector<std::optional<float>>{0.5f, 0.25f, std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// An SGrid aligned on its cells as GOCAD exports write it, with its region
// flags stored per node: the server keeps every node's flag.
TEST_F(GocadGridToServer, SGridStoresRegionFlagsPerNode) {
  const auto& part = import(parsers::gocad::test::exported_sgrid_fixture(), 8);
  // Guards the dereferences of part.grid that follow.
  ASSERT_TRUE(part.grid);
  // The braces list byte values, not digits: one byte for each of the 12 nodes, matching the flag
  // size of 1 checked below. The value 3 has both the bit of 1 and the bit of 2 set, so those two
  // nodes carry both flags.
  EXPECT_EQ(part.grid->region_flags, (std::string{1, 1, 3, 1, 1, 3, 2, 2, 2, 2, 2, 2}));
  ASSERT_TRUE(part.header.grid_extras().has_region_flags_header());
  EXPECT_EQ(part.header.grid_extras().region_flags_header().flag_esize(), 1u);
  EXPECT_EQ(part.grid->node_points.size(), 12u);
  // Checks the last node, which would be off if nodes were dropped or their order changed.
  EXPECT_EQ(part.grid->node_points[11], (test_server::Xyz{200, 50, -20}));
  ASSERT_EQ(part.properties.size(), 1u);
  // The property belongs to cells, not nodes: 12 nodes as 3 by 2 by 2 enclose 2 by 1 by 1 cells,
  // hence two values, the second of them absent.
  EXPECT_EQ(part.properties[0].float32s, (std::vector<std::optional<float>>{12.5f, std::nullopt}));
}

}  // namespace
}  // namespace oxa::api
