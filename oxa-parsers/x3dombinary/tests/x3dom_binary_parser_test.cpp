/*
 * Checks the X3DOM binary reader at three levels: buffer naming, the single-record readers, and
 * whole parses of buffer sets written to a temporary folder. A table pairs buffer contents with
 * either the expected counts and colour or an error text, and one test body runs its rows. The
 * last test cuts and alters good buffers and asks only that a mesh which does come back has
 * indices within its vertices.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/parsers/x3dombinary/x3dom_binary_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers {
namespace {

using Tin = geometry::BufferedMesh<geometry::Triangle>;

template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// 48 bytes, four vertices. The last one, (0, 1, 0.5), has the only z that is not zero, and the
// parse test looks it up to see that order and height survive.
const std::string kFourVertices = bytes_of<float>({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0.5f});
const std::string kTwoTriangles = bytes_of<std::uint32_t>({0, 1, 2, 0, 2, 3});

// The second case keeps its name because "coord" is removed only with a dot before it. For the
// same reason the third keeps "coords/" in the mesh name, while the sibling paths have that folder
// rewritten.
TEST(X3domBufferFiles, AreNamedFromTheGivenFile) {
  const struct {
    const char* given;
    const char* indices;
    const char* color;
    const char* name;
  } cases[] = {
      {"mesh.coord", "mesh.indexes", "mesh.color_intern", "mesh"},
      {"coord", "indexes", "color_intern", "coord"},
      {"coords/mesh.coord", "indexess/mesh.indexes", "color_interns/mesh.color_intern", "coords/mesh"},
  };
  for (const auto& c : cases) {
    const auto files = x3dombinary::buffer_files(c.given);
    EXPECT_EQ(files.coordinates, c.given);
    EXPECT_EQ(files.indices, c.indices);
    EXPECT_EQ(files.color, c.color);
    EXPECT_EQ(files.name, c.name);
  }
}

// The three bytes after the colour must not disturb it. The vertex stream holds 16 bytes: the
// first read takes 12, and the second finds 4 and has to fail.
TEST(X3domRecords, ReadWholeRecordsOnly) {
  std::istringstream colour(bytes_of<float>({0.25f, 0.5f, 0.75f, 1.0f}) + "xyz");
  auto argb = x3dombinary::read_x3dom_color(colour);
  ASSERT_TRUE(argb.has_value());
  EXPECT_EQ(*argb, (std::array<float, 4>{1.0f, 0.25f, 0.5f, 0.75f}));
  std::istringstream vertex(bytes_of<float>({1, 2, 3, 4}));
  EXPECT_EQ(*x3dombinary::read_x3dom_vertex(vertex), (geometry::Point{1, 2, 3}));
  auto partial = x3dombinary::read_x3dom_vertex(vertex);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message(), "failed to fill whole buffer");
  std::istringstream small(bytes_of<std::uint16_t>({7, 8, 9}));
  EXPECT_EQ(*x3dombinary::read_x3dom_triangle(small, true), (std::array<std::uint64_t, 3>{7, 8, 9}));
}

// One row of the parse table. An empty `error` means success is expected, and only then do the
// counts and `expected_color` (alpha first) matter.
struct ParseCase {
  const char* name;
  std::string coordinates;
  std::optional<std::string> indices = std::nullopt;  // absent: no index file
  std::optional<std::string> color = std::nullopt;    // absent: no colour file
  bool u16 = false;
  // On success: counts and colour; else the message.
  std::size_t vertices = 0;
  std::size_t triangles = 0;
  geometry::Color expected_color{1, 0, 1, 0};
  std::string error = {};
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class X3domParse : public ::testing::TestWithParam<ParseCase> {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  // Declared before `root_`, whose initialiser calls `dir_.path()`; members are initialised in
  // order of declaration.
  oxa::testing::TempDir dir_{"x3dom-test-"};
  const std::filesystem::path& root_ = dir_.path();
};

TEST_P(X3domParse, ReadsTheBufferSet) {
  const ParseCase& c = GetParam();
  write("mesh.coord", c.coordinates);
  if (c.indices) write("mesh.indexes", *c.indices);
  if (c.color) write("mesh.color_intern", *c.color);
  // Buffers under the default names must not be picked up instead.
  write("coord", kFourVertices + kFourVertices);
  // Doubled contents give 8 vertices and 4 triangles, which match no row's counts. In the
  // NoIndexFile row this file also shows that "indexes" does not stand in for the absent
  // "mesh.indexes".
  write("indexes", kTwoTriangles + kTwoTriangles);
  X3domBinaryParser parser = default_x3dom_buffer_names();
  parser.u16_indices = c.u16;
  auto geometry = parser.parse_file(root_, "mesh.coord").wait();
  if (!c.error.empty()) {
    ASSERT_FALSE(geometry.has_value());
    EXPECT_THAT(geometry.error().message(), ::testing::HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(geometry.has_value()) << geometry.error().format();
  EXPECT_EQ(geometry->header.name, "Tin-Metadata");
  EXPECT_EQ(geometry->header.attributes.at(0).second,
            geometry::FeatureAttributeValue(geometry::feature_attribute_value::Color{c.expected_color}));
  const Tin* tin = geometry->parts.at(0).get<Tin>();
  ASSERT_NE(tin, nullptr);
  EXPECT_EQ(tin->vertices.size(), c.vertices);
  EXPECT_EQ(tin->primitives.size(), c.triangles);
  // Needs at least four vertices, so the rows that expect success use `kFourVertices`.
  EXPECT_EQ(tin->vertices[3], (geometry::Point{0, 1, 0.5}));
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(parser, root_, "mesh.coord"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X3domParse,
    ::testing::Values(
        ParseCase{.name = "TrailingBytesIgnored", .coordinates = kFourVertices + "12345", .indices = kTwoTriangles + "ab",
                  .color = std::nullopt, .vertices = 4, .triangles = 2},
        ParseCase{.name = "ColourFromFirstRecord", .coordinates = kFourVertices, .indices = kTwoTriangles,
                  .color = bytes_of<float>({0.25f, 0.5f, 0.75f, 0.5f, 9.0f}), .vertices = 4, .triangles = 2,
                  .expected_color = {0.5f, 0.25f, 0.5f, 0.75f}},
        ParseCase{.name = "ShortColour", .coordinates = kFourVertices, .indices = kTwoTriangles,
                  .color = std::string(10, '\0'), .error = "failed to fill whole buffer"},
        ParseCase{.name = "SixteenBitIndices", .coordinates = kFourVertices,
                  .indices = bytes_of<std::uint16_t>({0, 1, 2, 0, 2, 3, 1, 2, 3}), .u16 = true, .vertices = 4,
                  .triangles = 3},
        ParseCase{.name = "TwoVertices", .coordinates = kFourVertices.substr(0, 24), .indices = kTwoTriangles,
                  .error = "X3DOM binary does not contain enough vertices (2<3)."},
        ParseCase{.name = "NoTriangles", .coordinates = kFourVertices, .indices = std::string(),
                  .error = "X3DOM binary does not contain any triangles."},
        ParseCase{.name = "IndexBeyondVertices", .coordinates = kFourVertices,
                  .indices = bytes_of<std::uint32_t>({0, 1, 2, 0, 2, 4}),
                  .error = "X3DOM binary triangle 1 refers to vertex 4, but there are only 4 vertices."},
        ParseCase{.name = "NoIndexFile", .coordinates = kFourVertices, .indices = std::nullopt,
                  .error = "mesh.indexes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Tries each buffer at every length from empty to complete, once merely cut and once with a byte
// changed as well, while the other buffer stays good. A failed parse is an accepted result.
TEST_F(X3domParse, DamagedBuffersFailWithoutHarm) {
  const std::string good[] = {kFourVertices, kTwoTriangles};
  for (int which = 0; which < 2; ++which) {
    for (std::size_t size = 0; size <= good[which].size(); ++size) {
      for (int flip = 0; flip < 2; ++flip) {
        std::string bad = good[which].substr(0, size);
        // Flips the low seven bits of the middle byte. In the complete index buffer that is byte
        // 12, the lowest byte of the fourth index, so 0 becomes 127 and is refused against 4
        // vertices.
        if (flip && !bad.empty()) bad[size / 2] = static_cast<char>(bad[size / 2] ^ 0x7F);
        write("coord", which == 0 ? bad : good[0]);
        write("indexes", which == 1 ? bad : good[1]);
        auto geometry = default_x3dom_buffer_names().parse_file(root_, "coord").wait();
        if (!geometry) continue;
        const Tin* tin = geometry->parts.at(0).get<Tin>();
        for (const auto& t : tin->primitives)
          for (auto i : t.vertices) EXPECT_LT(i, tin->vertices.size());
      }
    }
  }
}

}  // namespace
}  // namespace oxa::parsers
