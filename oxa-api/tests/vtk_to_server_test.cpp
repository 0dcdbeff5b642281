// Each kind of VTK data set imported as a feature of the OXA test server
// through the feature import: what the server stored is what the buffered
// form of the VTK reader builds from the same file, value for value.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/reader_kit/decoded.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
using parsers::FileFormat;

// One import case. The file name is relative to the data directory, and it also serves as the
// fallback feature name and as the source of the test's name.
struct Case {
  const char* file;
  std::int64_t feature_class;  // the test server's reader classes
  // The number of properties that the stored part's header must declare.
  std::size_t columns;
};

// GoogleTest finds this overload through the argument's namespace, so a failing case is reported
// by its file name and not as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

// Each file has to be among the fixtures that SetUp writes, and each class number among the seeded
// reader classes.
const Case kCases[] = {
    {"points.vtk", 15, 1}, {"lines.vtk", 14, 2}, {"strips.vtk", 13, 3}, {"tets.vtk", 16, 1},
    {"cube.vtk", 5, 1},    {"sgrid.vtk", 8, 1},  {"dem.vtk", 7, 2},     {"mesh.pvtu", 13, 2},
    {"image.vti", 5, 1},   {"grid.vts", 8, 1},   {"wells.vtp", 14, 1},
};

// Shared by the parameterized test and by the two plain TEST_F tests. The plain ones have no
// parameter, so they must not call GetParam.
class VtkToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The reader classes have to be in the store before an import names one of them by number.
    server_->store().seed_reader_classes();
    for (const auto& f : parsers::vtk::testing::importable_fixtures()) {
      const auto path = dir_.path() / "data" / f.name;
      // A fixture's name may contain a subdirectory, so the parent of each file is created first;
      // a directory that already exists is no error.
      std::filesystem::create_directories(path.parent_path());
      // Binary mode keeps the fixture's bytes unchanged on every platform. The temporary stream
      // closes at the end of the statement, so the file is complete before a test reads it.
      std::ofstream(path, std::ios::binary) << f.text;
    }
    clients_.emplace(log_in());
  }
  // Empty until SetUp has logged in; the tests dereference it without a check.
  std::optional<ApiClients> clients_;
};

using test::stored_items;

// Reads the same file twice, once directly with the buffered parser and once through an upload.
// Both results are then turned into the reader kit's decoded form and compared there.
TEST_P(VtkToServer, TheServerStoresWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  const auto root = dir_.path() / "data";
  auto reader = construct_buffered_parser(FileFormat::VTK, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  // Parsed before the import because the request takes its name from this header.
  auto buffered = (*reader)->parse_file(root, c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  FeatureUploadRequest r;
  r.base_path = root.string();
  r.file_path = c.file;
  // A file whose header has no name is uploaded under its file name.
  r.name = buffered->header.name.empty() ? c.file : buffered->header.name;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::VTK;
  r.sink_entries = {101, 102, 103, 104};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  // Two geometries are required, and the one at index 1 is the part whose header carries the
  // file's columns. Stopping here on another count keeps the index below in range.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  const auto& part = features[0].geometries[1];
  EXPECT_TRUE(part.ended);
  ASSERT_EQ(static_cast<std::size_t>(part.header.properties_size()), c.columns);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  auto expected = kit::from_buffered(*buffered);
  // The feature name is copied from the decoded side, which leaves it out of the comparison.
  expected.feature.name = decoded->feature.name;
  // Part names are left out in the same way. With nothing decoded, the expected part keeps its own
  // name, which avoids indexing an empty list.
  for (auto& p : expected.parts) p.name = decoded->parts.empty() ? p.name : decoded->parts[0].name;
  const auto diffs = kit::differences(expected, *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VtkToServer, ::testing::ValuesIn(kCases), [](const auto& param_info) {
  std::string name = param_info.param.file;
  // GoogleTest accepts only letters, digits and underscores in a parameter name, so points.vtk
  // becomes points_vtk. The cast is needed because isalnum is undefined for negative char values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A legacy file with the global and pedigree ids and edge flags that VTK's
// writers add: they are stepped over, and the mesh and the columns around
// them reach the server.
TEST_F(VtkToServer, ALegacyFileWithGlobalIdsImports) {
  const auto root = dir_.path() / "data";
  // The three offsets 0 3 6 bound two cells in the connectivity list: entries 0 to 2 give the
  // triangle 0 1 2, and entries 3 to 5 give 1 3 2.
  std::ofstream(root / "ids.vtk", std::ios::binary)
      << "# vtk DataFile Version 5.1\nids\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 4 float\n"
         "0 0 0 1 0 0 0 1 0 1 1 2\nCELLS 3 6\nOFFSETS vtktypeint64\n0 3 6\nCONNECTIVITY vtktypeint64\n"
         "0 1 2 1 3 2\nCELL_TYPES 2\n5 5\n"
         "CELL_DATA 2\nGLOBAL_IDS cell_ids vtkIdType\n100 101\nPEDIGREE_IDS names string\nleft\nright%20half\n\n"
         "SCALARS zone int\nLOOKUP_TABLE default\n7 8\n"
         "POINT_DATA 4\nGLOBAL_IDS ids vtkIdType\n10 11 12 13\nMETADATA\nINFORMATION 0\n\n"
         "EDGE_FLAGS edges unsigned_char\n1 0 1 1\nSCALARS height float\nLOOKUP_TABLE default\n0.5 1.5 2.5 3.5\n";
  auto entries = parse_file_header(FileFormat::VTK, FeatureType::Tin, root, "ids.vtk");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].feature_type, FeatureType::Tin);
  // Only the two scalar columns are listed, the cell column before the point column as in the
  // file. The ids and the edge flags add no entry.
  ASSERT_EQ((*entries)[0].properties.size(), 2u);
  EXPECT_EQ((*entries)[0].properties[0].name, "zone");
  EXPECT_EQ((*entries)[0].properties[1].name, "height");

  FeatureUploadRequest r;
  r.base_path = root.string();
  r.file_path = "ids.vtk";
  r.name = "ids";
  r.feature_class_id = 13;  // the test server's TINs
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::VTK;
  r.sink_entries = {101, 102};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  ASSERT_EQ(decoded->parts.size(), 1u);
  const auto& part = decoded->parts[0];
  EXPECT_EQ(part.vertices, (std::vector<geometry::Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 2}}));
  EXPECT_EQ(part.primitives, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {1, 3, 2}}));
  ASSERT_EQ(part.properties.size(), 2u);
  // The cell column has one value for each of the two triangles, the point column one for each of
  // the four vertices.
  EXPECT_EQ(part.properties[0].values.size(), 2u);
  EXPECT_EQ(part.properties[1].values.size(), 4u);
  EXPECT_EQ(part.properties[1].values[3],
            geometry::PropertyValue::of<geometry::PropertyType::Float32>(3.5f));
}

// The header dispatcher lists a VTK file's one geometry, and refuses a data
// set that has no feature type.
TEST_F(VtkToServer, TheHeaderDispatcherListsTheGeometry) {
  const auto root = dir_.path() / "data";
  // No feature type is requested here, so the type checked below is the one the dispatcher found.
  auto entries = parse_file_header(FileFormat::VTK, std::nullopt, root, "lines.vtk");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "faults");
  EXPECT_EQ((*entries)[0].feature_type, FeatureType::MultiLine);
  ASSERT_EQ((*entries)[0].properties.size(), 2u);
  EXPECT_EQ((*entries)[0].properties[0].name, "zone");

  std::ofstream(root / "rect.vtk") << "# vtk DataFile Version 3.0\nt\nASCII\nDATASET RECTILINEAR_GRID\n"
                                      "DIMENSIONS 2 1 1\nX_COORDINATES 2 float\n0 1\nY_COORDINATES 1 float\n0\n"
                                      "Z_COORDINATES 1 float\n0\n";
  auto refused = parse_file_header(FileFormat::VTK, std::nullopt, root, "rect.vtk");
  // This must stop the test on an unexpected success, because error() may not be called on a
  // result that holds a value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The VTK file holds no geometry that can be imported.");
}

}  // namespace
}  // namespace oxa::api
