// SFS and SFSPLUS files with property files imported as features into the
// OXA test server over TLS: what the server stored is, part by part and
// value by value, what the buffered form of the same file builds.
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace proto = network::proto;
using parsers::FileFormat;

using test::stored_items;

// One geometry file with its property file. The import is given only the geometry file's name, so
// the two names have to follow the reader's pairing: "_property" goes before a trailing number, as
// in wells_1.sfs and wells_property_1.sfs.
struct Case {
  const char* name;
  FileFormat format;
  const char* file;
  const char* geometry;
  const char* property_file;
  const char* properties;
  std::int64_t feature_class;  // of the test server's reader classes
  // Also the expected number of values in the first property, one per vertex.
  std::size_t vertices;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The third point has no depth and still counts. The lines have 3 + 2 = 5 vertices. In the last
// row each ring's closing point is dropped and points shared by the two polygons are not merged,
// which gives 4 + 4 = 8.
const Case kCases[] = {
    {"points", FileFormat::SFS, "wells_1.sfs", "multipoint z ((1 2 3), (4 5 6), (7 8 9))", "wells_property_1.sfs",
     "depth;name;ok\nfloat;string;bool\n(1.5;A;1;\n2.5;B;0;\n;C;1)", 15, 3},
    {"lines", FileFormat::SFS, "faults.sfs", "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 6 6))",
     "faults_property.sfs", "n\nint\n(1;2;3;4;5)", 14, 5},
    {"triangle_net", FileFormat::SFSPLUS, "top.sfsp", "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)",
     "top_property.sfsp", "t\nfloat 4 bytes\n(0.5;1.5;2.5;3.5)", 13, 4},
    {"tetrahedron_net", FileFormat::SFSPLUS, "body.sfsp",
     "tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 1 1), 0 1 2 3, 1 2 3 4)", "body_property.sfsp",
     "v\nint\n(1;2;3;4;5)", 16, 5},
    {"tetrahedra_from_polygons", FileFormat::SFS, "cells.sfs",
     "multipolygon z (((0 0 0, 1 0 0, 0 1 0, 0 0 1, 0 0 0)), ((1 0 0, 1 1 0, 0 1 0, 1 1 1, 1 0 0)))",
     "cells_property.sfs", "v\nfloat\n(1;2;3;4;5;6;7;8)", 16, 8},
};

class SfsToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Extends the base SetUp: the reader classes are seeded into the running server's store, before
  // any import can name one of them.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
    clients_.emplace(log_in());
  }
  // Optional because the clients exist only after the log-in in SetUp.
  std::optional<ApiClients> clients_;
};

// Binary mode keeps the line ends as written, and the file is closed on return, before a reader
// opens it.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Takes the path of a whole import request, where the SEG-Y tests drive the upload themselves, and
// checks the stored result against a separate buffered parse of the same files.
TEST_P(SfsToServer, TheServerStoresWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  write_file(dir_.path() / c.file, c.geometry);
  // Written before either form runs, so that both see the geometry together with its properties.
  write_file(dir_.path() / c.property_file, c.properties);

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = c.file;
  r.name = c.file;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = c.format;
  r.sink_entries = {101, 102, 103};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().format();

  // Uses the request's own options, so that the two forms differ only in how they deliver the
  // result.
  auto reader = construct_buffered_parser(c.format, r.options, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  ASSERT_EQ(buffered->parts.size(), 1u);

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  // The buffered form names the geometry after its part; the import names the feature.
  EXPECT_TRUE(buffered->header.name.ends_with("-Metadata")) << buffered->header.name;
  auto expected = kit::from_buffered(*buffered);
  // The name is the one field adjusted; other differences between the two forms would still be
  // reported.
  expected.feature.name = r.name;
  const auto diffs = kit::differences(expected, *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  // The server's own view of the one part and its columns.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_TRUE(part.ended);
  ASSERT_FALSE(part.properties.empty());
  // Missing values count as well: the points case expects 3 although only two depths are given.
  EXPECT_EQ(part.properties[0].count, c.vertices);
}

// The case names become test names, so they have to be unique and free of blanks and hyphens.
INSTANTIATE_TEST_SUITE_P(Files, SfsToServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
