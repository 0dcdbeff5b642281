// The mesh readers, built by the parser factory, import their files into the
// OXA test server through the upload form: what the server stored is what
// the buffered form of the same file keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "oxa/api/feature_api/upload.hpp"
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

struct MeshFile {
  const char* name;
  FileFormat format;
  std::string file;
  std::vector<std::pair<std::string, std::string>> contents;  // file name, bytes
};
void PrintTo(const MeshFile& m, std::ostream* os) { *os << m.name; }

template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

std::string binary_stl() {
  std::string out(80, ' ');
  out += bytes_of<std::uint32_t>({2});
  for (const auto& corners : {bytes_of<float>({0, 0, 0, 1, 0, 0, 0, 1, 0}), bytes_of<float>({1, 0, 0, 1, 1, 1, 0, 1, 0})})
    out += bytes_of<float>({0, 0, 1}) + corners + std::string(2, '\0');
  return out;
}

const std::string kAsciiStl =
    "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
    "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 1\nvertex 0 1 0\nendloop\nendfacet\nendsolid s\n";

std::vector<MeshFile> mesh_files() {
  return {
      {"ObjTwoObjectsWithMaterials", FileFormat::OBJ, "pair.obj",
       {{"pair.obj", "mtllib pair.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\nvt 0.5 0.5\n"
                     "o left\nusemtl red\nf 1/1 2/1 3\no right\nusemtl blue\nf 2 4 3\n"},
        {"pair.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n"}}},
      {"StlAscii", FileFormat::STL, "mesh.stl", {{"mesh.stl", kAsciiStl}}},
      {"StlBinary", FileFormat::STL, "mesh.stl", {{"mesh.stl", binary_stl()}}},
      {"X3domBinary", FileFormat::X3DOMBIN, "hill.coord",
       {{"hill.coord", bytes_of<float>({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1})},
        {"hill.indexes", bytes_of<std::uint32_t>({0, 1, 2, 1, 3, 2})},
        {"hill.color_intern", bytes_of<float>({0.2f, 0.4f, 0.6f, 1.0f})}}},
  };
}

class MeshReadersToServer : public test::ServerFixture, public ::testing::WithParamInterface<MeshFile> {
 protected:
  oxa::testing::TempDir files_{"oxa-mesh-import-"};
};

using test::stored_items;

TEST_P(MeshReadersToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const MeshFile& mesh = GetParam();
  for (const auto& [name, bytes] : mesh.contents) std::ofstream(files_.path() / name, std::ios::binary) << bytes;
  auto reader = construct_reader(mesh.format, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(**reader, files_.path(), mesh.file));
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(files_.path(), mesh.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = buffered->header.name;
  header.feature_class_id = kSurfaceClass;
  const parsers::UploadParser& upload_form = **reader;
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), mesh.file, std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  EXPECT_EQ(features[0].geometries.size(), 1u + buffered->parts.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, MeshReadersToServer, ::testing::ValuesIn(mesh_files()),
                         [](const ::testing::TestParamInfo<MeshFile>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
