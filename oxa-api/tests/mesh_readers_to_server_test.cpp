// The mesh readers, built by the parser factory, import their files into the
// OXA test server through the upload form: what the server stored is what
// the buffered form of the same file keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/parsers/file_access.hpp"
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

constexpr std::int64_t kSurfaceClass = 2;  // the test server's "Surfaces"

// One case of the parameterised test. The test writes every entry of `contents` into an empty
// folder, then hands the reader only `file`. So `file` must be among the names in `contents`, and
// companions such as the .mtl have to be found by the reader itself.
struct MeshFile {
  const char* name;
  FileFormat format;
  std::string file;
  std::vector<std::pair<std::string, std::string>> contents;  // file name, bytes
  // Over all parts, what the buffered form and so the server hold.
  std::size_t vertices;
  std::size_t triangles;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter.
// Without it, a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const MeshFile& m, std::ostream* os) { *os << m.name; }

// Appends the object bytes of each value in the host's byte order. The element type is given at
// each call because it fixes the width: `bytes_of<float>({0, 0, 1})` yields 12 bytes, although the
// literals are ints.
template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Two facets in 184 bytes: an 80-byte header, a 4-byte count, then twice 50 bytes (12 for the
// normal, 36 for three corners, 2 that are zero). The facets share the corners (1,0,0) and
// (0,1,0), so their 6 corners are expected to come out as 4 vertices.
std::string binary_stl() {
  std::string out(80, ' ');
  out += bytes_of<std::uint32_t>({2});
  for (const auto& corners : {bytes_of<float>({0, 0, 0, 1, 0, 0, 0, 1, 0}), bytes_of<float>({1, 0, 0, 1, 1, 1, 0, 1, 0})})
    out += bytes_of<float>({0, 0, 1}) + corners + std::string(2, '\0');
  return out;
}

// The capitals case in `mesh_files` cuts the first 8 characters, exactly "solid s" and its
// newline, and puts its own first line there. A longer or shorter name here needs the same change
// in that `substr`.
const std::string kAsciiStl =
    "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
    "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 1\nvertex 0 1 0\nendloop\nendfacet\nendsolid s\n";

// Writers that leave the solid's name empty, with CRLF line ends.
const std::string kBareSolidStl =
    "solid\r\nfacet normal 0 0 1\r\nouter loop\r\nvertex 0 0 0\r\nvertex 1 0 0\r\nvertex 0 1 0\r\nendloop\r\n"
    "endfacet\r\nfacet normal 0 0 1\r\nouter loop\r\nvertex 1 0 0\r\nvertex 1 1 1\r\nvertex 0 1 0\r\nendloop\r\n"
    "endfacet\r\nendsolid\r\n";

// Vertex counts are sums over parts, not lines in the file. The OBJ has 4 `v` lines, but `left`
// uses vertices 1, 2, 3 and `right` uses 2, 4, 3, and each part keeps its own three: 3 + 3 = 6.
// The X3DOM case has 12 floats for 4 points and 6 indices for 2 triangles.
std::vector<MeshFile> mesh_files() {
  return {
      {"ObjTwoObjectsWithMaterials", FileFormat::OBJ, "pair.obj",
       {{"pair.obj", "mtllib pair.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\nvt 0.5 0.5\n"
                     "o left\nusemtl red\nf 1/1 2/1 3\no right\nusemtl blue\nf 2 4 3\n"},
        {"pair.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n"}},
       6, 2},
      {"StlAscii", FileFormat::STL, "mesh.stl", {{"mesh.stl", kAsciiStl}}, 4, 2},
      {"StlAsciiBareSolid", FileFormat::STL, "bare.stl", {{"bare.stl", kBareSolidStl}}, 4, 2},
      {"StlAsciiInCapitals", FileFormat::STL, "caps.stl", {{"caps.stl", "SOLID CAPS\n" + kAsciiStl.substr(8)}}, 4, 2},
      {"StlBinary", FileFormat::STL, "mesh.stl", {{"mesh.stl", binary_stl()}}, 4, 2},
      {"X3domBinary", FileFormat::X3DOMBIN, "hill.coord",
       {{"hill.coord", bytes_of<float>({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1})},
        {"hill.indexes", bytes_of<std::uint32_t>({0, 1, 2, 1, 3, 2})},
        {"hill.color_intern", bytes_of<float>({0.2f, 0.4f, 0.6f, 1.0f})}},
       4, 2},
  };
}

// Serves both TEST_P and TEST_F. GoogleTest builds a new fixture for each test, so cases that use
// the same file name, such as the two called mesh.stl, never meet in one folder. `GetParam` may be
// called only in the TEST_P body.
class MeshReadersToServer : public test::ServerFixture, public ::testing::WithParamInterface<MeshFile> {
 protected:
  oxa::testing::TempDir files_{"oxa-mesh-import-"};
};

using test::stored_items;

TEST_P(MeshReadersToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const MeshFile& mesh = GetParam();
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before a reader opens the file. Binary mode keeps the CRLF case and the float data unchanged.
  for (const auto& [name, bytes] : mesh.contents) std::ofstream(files_.path() / name, std::ios::binary) << bytes;
  auto reader = construct_reader(mesh.format, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(**reader, files_.path(), mesh.file));
  // The reader offers both interfaces, and each has a `parse_file`. Binding it to one of them
  // selects the form: this one returns the whole mesh, the `UploadParser` below writes into a
  // sink.
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(files_.path(), mesh.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  // The comparisons with the buffered form can't notice a mistake that both forms share. These
  // totals are checked against numbers written by hand in `mesh_files`.
  std::size_t vertices = 0, triangles = 0;
  for (const auto& part : buffered->parts) {
    const auto* tin = part.get<geometry::BufferedMesh<geometry::Triangle>>();
    ASSERT_NE(tin, nullptr);
    vertices += tin->vertices.size();
    triangles += tin->primitives.size();
  }
  EXPECT_EQ(vertices, mesh.vertices);
  EXPECT_EQ(triangles, mesh.triangles);

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = buffered->header.name;
  header.feature_class_id = kSurfaceClass;
  const parsers::UploadParser& upload_form = **reader;
  // The callback gets the sink from the upload and runs the parse to its end, so a parse error is
  // its return value. It captures by reference: the reader, the folder and the case have to
  // outlive the upload.
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), mesh.file, std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  // Turns the stored items back into the kit's form, so that both sides of the comparison below
  // have the same type. An empty list of differences means they agree.
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  // The server holds one geometry more than there are parts: the OBJ with its two objects gives 3.
  EXPECT_EQ(features[0].geometries.size(), 1u + buffered->parts.size());
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, MeshReadersToServer, ::testing::ValuesIn(mesh_files()),
                         [](const ::testing::TestParamInfo<MeshFile>& p) { return std::string(p.param.name); });

// Files that real tools write without any geometry: the readers read them
// as an empty mesh, and the import refuses to create a feature of nothing,
// resetting the call so that the server creates none.
struct EmptyMesh {
  const char* name;
  FileFormat format;
  std::string file;
  std::string bytes;
};

TEST_F(MeshReadersToServer, AFileWithoutGeometryCreatesNoFeature) {
  // The binary case is 84 bytes, a header and a count of zero. The OBJ does have points, but no
  // face uses them, so they must not count as geometry.
  const EmptyMesh cases[] = {
      {"StlOnlySolid", FileFormat::STL, "solid.stl", "solid\n"},
      {"StlBinaryWithoutFacets", FileFormat::STL, "none.stl", std::string(80, ' ') + bytes_of<std::uint32_t>({0})},
      {"ObjVerticesOnly", FileFormat::OBJ, "points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"},
  };
  auto clients = log_in();
  for (const auto& c : cases) {
    std::ofstream(files_.path() / c.file, std::ios::binary) << c.bytes;
    auto reader = construct_reader(c.format, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
    ASSERT_TRUE(reader) << c.name;
    // Both forms read the file, and agree that it holds nothing.
    auto both = kit::run_both_forms(**reader, files_.path(), c.file);
    ASSERT_TRUE(both) << c.name << ": " << both.error().format();
    EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty()) << c.name;
    // A reading may hold a part as long as it has no vertices; one with no parts at all passes as
    // well.
    for (const auto& part : both->from_memory.parts) EXPECT_TRUE(part.vertices.empty()) << c.name;

    // One log-in and one server serve all cases. Clearing here drops the calls of the log-in and
    // of earlier cases, so the wait for two calls below counts only this import's.
    server_->clear_calls();
    FeatureUploadRequest r;
    r.base_path = files_.path().string();
    r.file_path = c.file;
    r.name = c.name;
    r.feature_class_id = kSurfaceClass;
    r.commit_id = 5;
    r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
    r.file_format = c.format;
    auto imported = create_feature2(clients, r);
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.error().message(), "The file holds no geometry: no feature was created") << c.name;
    // The call was opened, then reset before the server saw its end.
    ASSERT_TRUE(server_->wait_for_calls(2)) << c.name;
    // The client can return before the server has noted the reset, hence the wait above before the
    // records are read.
    const auto calls = server_->calls_to("/OxaFeatureApi/create_feature2");
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_TRUE(calls[0].cancelled) << c.name;
    EXPECT_TRUE(server_->store().features().empty()) << c.name;
  }
}

// An OBJ in a subfolder with its library and texture beside it: the header
// names the texture there, and the import sends the model and that texture.
TEST_F(MeshReadersToServer, AnObjInASubfolderImportsWithItsTexture) {
  const auto root = files_.path();
  std::filesystem::create_directories(root / "models");
  std::ofstream(root / "models/cube.obj") << "mtllib cube.mtl\nv 0 0 0\nv 2 0 0\nv 0 2 0\nv 2 2 1\n"
                                             "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\no cube\nusemtl rock\n"
                                             "f 1/1 2/2 3/3\nf 2/2 4/4 3/3\n";
  std::ofstream(root / "models/cube.mtl") << "newmtl rock\nKd 0.5 0.25 0\nmap_Kd tex.png\n";
  const std::string texture(3000, 't');
  std::ofstream(root / "models/tex.png", std::ios::binary) << texture;
  // A decoy of the same name. If `tex.png` were looked up from the import's root instead of the
  // OBJ's folder, this file would be found, and the comparison of the bytes at the end would fail.
  std::ofstream(root / "tex.png", std::ios::binary) << "a different file at the root";

  auto entries = parse_file_header(FileFormat::OBJ, FeatureType::Tin, root, "models/cube.obj");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "cube");
  const std::vector<std::pair<std::string, std::string>> textures = {
      {"diffuse", parsers::path_text(root / "models/tex.png")}};
  ASSERT_EQ(entries->front().textures, textures);

  auto clients = log_in();
  FeatureUploadRequest r;
  r.base_path = root.string();
  r.file_path = "models/cube.obj";
  r.name = "cube";
  r.feature_class_id = kSurfaceClass;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.file_format = FileFormat::OBJ;
  r.sink_entries = {101, 102};
  // The path the header reading found goes straight into the import, so this also checks that the
  // one's output suits the other as input.
  r.texture_path = entries->front().textures.front().second;
  auto imported = create_feature2(clients, r);
  ASSERT_TRUE(imported) << imported.error().format();
  // A texture error is reported inside a successful result, so the assertion above would not
  // reveal it.
  EXPECT_FALSE(imported->texture_error);

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  ASSERT_EQ(features[0].geometries.size(), 2u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  ASSERT_EQ(decoded->parts.size(), 1u);
  EXPECT_EQ(decoded->parts[0].vertices,
            (std::vector<geometry::Point>{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 1}}));
  // OBJ counts vertices from 1 and the stored indices from 0: `f 2/2 4/4 3/3` becomes {1, 3, 2}.
  EXPECT_EQ(decoded->parts[0].primitives, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {1, 3, 2}}));
  const auto stored_textures = server_->store().textures();
  ASSERT_EQ(stored_textures.size(), 1u);
  EXPECT_EQ(stored_textures[0].bytes, texture);
}

}  // namespace
}  // namespace oxa::api
