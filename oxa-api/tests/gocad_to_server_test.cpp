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
  std::string bytes;
  std::int64_t feature_class;  // of the test server's reader classes
  std::size_t parts;
  std::map<std::string, std::string> files = {};  // companion files of a grid
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kLayout = "PROPERTIES p q\nESIZES 1 1\nNO_DATA_VALUES -99 -99\n";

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

class GocadToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
    clients_.emplace(log_in());
  }
  std::optional<ApiClients> clients_;
};

TEST_P(GocadToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const Case& c = GetParam();
  std::ofstream(dir_.path() / "object.ts", std::ios::binary) << c.bytes;
  for (const auto& [name, bytes] : c.files) std::ofstream(dir_.path() / name, std::ios::binary) << bytes;

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = "object.ts";
  r.name = c.name;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::GOCAD;
  r.sink_entries = {101, 102};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().message();

  auto reader = construct_buffered_parser(FileFormat::GOCAD, r.options, parsers::ZAxisKind::Spatial,
                                          ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), "object.ts").wait();
  ASSERT_TRUE(buffered) << buffered.error().message();
  EXPECT_EQ(buffered->parts.size(), c.parts);
  EXPECT_EQ(buffered->header.name, c.name);

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  ASSERT_EQ(features[0].geometries.size(), c.parts + 1);
  for (std::size_t i = 1; i < features[0].geometries.size(); ++i) EXPECT_TRUE(features[0].geometries[i].ended) << i;
  parsers::gocad::GocadParser gocad;
  EXPECT_TRUE(kit::equal_in_both_forms(gocad, dir_.path(), "object.ts"));
}

INSTANTIATE_TEST_SUITE_P(ObjectTypes, GocadToServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
