// Isatis grid exports and Surpac string and DTM files imported as features
// into the OXA test server over TLS: what the server stored is, part by part
// and value by value, what the buffered form of the same file builds, and
// the server's own decoding agrees.
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
using parsers::FileFormat;
using test::stored_items;

// Runs each input file twice, once through the buffered parser and once through create_feature2,
// and compares what the server stored with the buffered result. A case carries its files as text
// together with the sizes expected on the server, so a second check rests on fixed numbers and not
// on the reader. The text builders and the case table belong together: a changed row count or null
// marker has to be matched there. The reader classes are seeded before login, and the files are
// written before either path reads them.
struct Case {
  const char* name;
  FileFormat format;
  const char* file;
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  std::int64_t feature_class;  // of the test server's reader classes
  std::uint64_t vertices;      // grid nodes or points
  // Zero for grids and for plain points; the DTM case has its two triangles here.
  std::uint64_t primitives;
  // Value columns stored as properties. The column that supplies the elevations of a 2D grid is
  // not among them, so plane_export has two columns but counts 1.
  std::size_t properties;
};
// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A 3D grid of 4 x 3 x 2 = 24 nodes with a whole number, a decimal and a text column.
std::string voxet_export() {
  std::string text =
      "# FILE SAVING: Directory: /projects/north  File: porosity.csv\n# csv_file=Y\n# csv_separator=\",\"\n"
      "# csv_decimal_symbol=\".\"\n#\n"
      "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n#   sorting=+X +Y +Z;\n"
      "#   x0=1000.00 , y0=2000.00 , z0=-300.00 ;\n#   dx=25.00 , dy=25.00 , dz=5.00 ;\n"
      "#   nx=4 , ny=3 , nz=2 ;\n#   theta=30 , phi=0 , psi=0\n#\n"
      "# field=1 , type=numeric , name=\"facies\" , f_type=Integer , ffff=\"-99\"\n"
      "# field=2 , type=numeric , name=\"porosity\" , f_type=Decimal , ffff=\"-9999.000\"\n"
      "# field=3 , type=alpha , name=\"zone\" , f_type=Decimal\n";
  // One row per node. Each fifth facies and each seventh porosity is the null marker of its
  // column, so row 0 lacks both, while row 4 reads 1,0.040000,lower.
  for (int i = 0; i < 24; ++i)
    text += std::to_string(i % 5 == 0 ? -99 : i % 3) + "," + (i % 7 == 0 ? "-9999.000" : std::to_string(0.01 * i)) +
            "," + (i % 2 ? "upper" : "lower") + "\n";
  return text;
}

// A 2D grid of 5 x 4 = 20 nodes with a decimal comma, which is why the columns are split by
// semicolons.
std::string plane_export() {
  std::string text =
      "# csv_separator=\";\" csv_decimal_symbol=\",\"\n"
      "# structure=grid, x_unit=m, y_unit=m;\n#   sorting=+X +Y;\n#   x0=500000, y0=6000000;\n"
      "#   dx=100, dy=100;\n#   nx=5, ny=4\n"
      "# field=1, type=numeric, name=\"elevation_data\", f_type=Decimal, ffff=\"-9999\"\n"
      "# field=2, type=numeric, name=\"thickness\", f_type=Decimal, ffff=\"-9999\"\n";
  // Row 0 reads 100,5;0,25. Row 7 has an elevation that is not a number, and row 3 has the null
  // marker as its thickness.
  for (int i = 0; i < 20; ++i)
    text += (i == 7 ? std::string("x") : std::to_string(100 + i) + ",5") + ";" + (i == 3 ? "-9999" : std::to_string(i) + ",25") + "\n";
  return text;
}

// Four points in strings 1 and 2. The rows starting with 0 separate the strings and add no points.
// Both Surpac cases use this text.
const std::string kStringFile =
    "pit,16-Dec-2026,,ssi_styles:styles.ssi\n0, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000\n"
    "1, 7000.0, 2000.0, 100.0, crest\n1, 7000.0, 2010.0, 101.0\n0, 0.000, 0.000, 0.000,\n"
    "2, 7010.0, 2000.0, 95.5, toe\n2, 7010.0, 2010.0, 96.0\n0, 0.000, 0.000, 0.000, END\n";

// The DTM names pit.str, which lies beside it in the same folder, and its triangles refer to the
// four points there by number, counted from 1.
std::vector<Case> cases() {
  return {
      {"IsatisVoxet", FileFormat::ISATIS, "grids/porosity.csv", {{"grids/porosity.csv", voxet_export()}}, 5, 24, 0, 3},
      {"IsatisElevationGrid", FileFormat::ISATIS, "top.csv", {{"top.csv", plane_export()}}, 7, 20, 0, 1},
      {"SurpacStringFile", FileFormat::SURPAC, "pit.str", {{"pit.str", kStringFile}}, 15, 4, 0, 0},
      {"SurpacDtm", FileFormat::SURPAC, "pit/pit.dtm",
       {{"pit/pit.str", kStringFile},
        {"pit/pit.dtm", "pit.str,16-Dec-2026,,\n0, 0.000, 0.000, 0.000, END\nOBJECT, 1,\n"
                        "TRISOLATION, 1, neighbours=no\n1, 1, 2, 3, 0, 2, 0\n2, 2, 4, 3, 0, 0, 1\nEND\n"}},
       13, 4, 2, 0},
  };
}

class IsatisSurpacToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // The server must be up before its store can be seeded, and the cases need the seeded classes
  // for their feature_class ids.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
    clients_.emplace(log_in());
  }
  std::optional<ApiClients> clients_;
};

TEST_P(IsatisSurpacToServer, TheServerStoresWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  for (const auto& [name, text] : c.files) {
    // Some cases lie in a subfolder that has to exist before the stream can create the file. For
    // top.csv this is the test folder itself, and the call changes nothing.
    std::filesystem::create_directories((dir_.path() / name).parent_path());
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }

  // Default options here match the request below, which leaves its options untouched; otherwise
  // the two results could differ.
  auto reader = construct_buffered_parser(c.format, parsers::FileParsingOptions{}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  ASSERT_EQ(buffered->parts.size(), 1u);

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = c.file;
  // The import names the feature; the buffered form names it as the reader does.
  r.name = buffered->header.name;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = c.format;
  r.sink_entries = {101, 102, 103};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().format();


  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  // The server's own view of the one part.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  // Geometry 0 is the feature header, so the single part is at index 1.
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_TRUE(part.ended);
  EXPECT_EQ(part.properties.size(), c.properties);
  // Null values count too: the voxet has 24 per property, although some rows hold the null marker.
  for (const auto& p : part.properties) EXPECT_EQ(p.count, c.vertices);
  EXPECT_EQ(part.primitive_count, c.primitives);
  // A grid is described by the bounds in its header, so its nodes are counted from there; other
  // parts are counted by their vertices.
  if (test_server::is_grid_kind(part.header.feature_type())) {
    ASSERT_TRUE(part.grid);
    EXPECT_EQ(test_server::grid_node_count(part.header.grid_extras().bounds()), c.vertices);
    // Holds for the elevation grid alone, as the voxet has three properties.
    if (c.format == FileFormat::ISATIS && c.properties == 1) {
      EXPECT_EQ(part.grid->elevation_count, c.vertices);
      // From "100,5" in row 0, read with the decimal comma.
      EXPECT_EQ(part.grid->elevations[0], 100.5);
      // Row 7 holds "x", which leaves the node without an elevation but keeps it in the count of
      // 20.
      EXPECT_FALSE(part.grid->elevations[7]);
    }
  } else {
    EXPECT_EQ(part.vertex_count, c.vertices);
  }
}

// The case names become suffixes of the test names, so they have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Files, IsatisSurpacToServer, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
