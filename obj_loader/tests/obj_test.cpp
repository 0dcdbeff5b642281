/*
 * Tests the OBJ reader from text to finished meshes, mostly through tables of named cases run as
 * parameterized tests. The load helper stands in for the file system: it serves material libraries
 * from a map, so no test touches a disk. Many inputs start with kFourVertices, which lets a case
 * hold only the statements it is about. Two kinds of failure are kept apart: a bad OBJ statement
 * fails the whole load, whereas a material library failure is reported in the materials member of
 * a load that succeeds.
 */
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "obj_loader/obj_loader.hpp"

namespace obj_loader {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Loads `text` as the OBJ reader does, with material libraries taken from
// `libraries` by name.
std::expected<ObjLoad, ObjLoadError> load(const std::string& text, std::map<std::string, std::string> libraries = {},
                                          std::optional<std::string> prefix = "model") {
  ObjLoadOptions options;
  // With nullopt the reader falls back on its own name for unnamed models, which the empty file
  // test checks.
  options.unnamed_prefix = std::move(prefix);
  // Captures the map by copy, so the fetcher depends on nothing outside itself. A name that is not
  // in the map acts like a file that cannot be opened.
  LibraryFetcher fetch = [libraries](std::string_view name) -> std::expected<std::string, ObjLoadError> {
    auto it = libraries.find(std::string(name));
    if (it == libraries.end()) return std::unexpected(ObjLoadError::OpenFileFailed);
    return it->second;
  };
  return load_obj(text, options, fetch);
}

// The corners of a unit square in order, numbered 1 to 4 in face statements. Tests compare the x
// values 0, 1, 1, 0, so changing a corner changes many expectations.
const char* const kFourVertices = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";

struct ErrorCase {
  const char* name;
  std::string text;
  ObjLoadError error;
};
// Lets GoogleTest print the case name in place of the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ObjErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case holds one fault, so the error code shows which check stopped the load.
TEST_P(ObjErrors, FailTheLoad) {
  const auto got = load(GetParam().text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), GetParam().error) << debug_name(got.error());
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ObjErrors,
    ::testing::Values(
        ErrorCase{"ShortVertex", "v 1 2\n", ObjLoadError::PositionParseError},
        ErrorCase{"VertexWord", "v 1 2 x\n", ObjLoadError::PositionParseError},
        ErrorCase{"VertexBadW", "v 1 2 3 w\n", ObjLoadError::PositionParseError},
        ErrorCase{"ZeroW", "v 1 2 3 0\n", ObjLoadError::ScalingByZeroError},
        ErrorCase{"NegativeZeroW", "v 1 2 3 -0.0\n", ObjLoadError::ScalingByZeroError},
        ErrorCase{"TwoColourWords", "v 1 2 3 4 5\n", ObjLoadError::ColorParseError},
        ErrorCase{"FourColourWords", "v 1 2 3 1 1 1 1\n", ObjLoadError::ColorParseError},
        ErrorCase{"ColourNotNumber", "v 1 2 3 1 x 1\n", ObjLoadError::ColorParseError},
        ErrorCase{"ShortTexcoord", "vt 1\n", ObjLoadError::TexcoordParseError},
        ErrorCase{"ShortNormal", "vn 1 2\n", ObjLoadError::NormalParseError},
        ErrorCase{"FaceLetter", std::string(kFourVertices) + "f 1/x 2 3\n", ObjLoadError::FaceParseError},
        ErrorCase{"FaceFourthComponent", std::string(kFourVertices) + "f 1/1/1/1 2 3\n",
                  ObjLoadError::FaceParseError},
        ErrorCase{"FaceLoneSign", std::string(kFourVertices) + "f - 2 3\n", ObjLoadError::FaceParseError},
        ErrorCase{"FaceDoubleSign", std::string(kFourVertices) + "l +-1 2\n", ObjLoadError::FaceParseError},
        ErrorCase{"FaceOverflow", std::string(kFourVertices) + "f 99999999999999999999 2 3\n",
                  ObjLoadError::FaceParseError},
        ErrorCase{"EmptyFace", std::string(kFourVertices) + "f\n", ObjLoadError::InvalidPolygon},
        ErrorCase{"ZeroIndex", std::string(kFourVertices) + "f 0 1 2\n", ObjLoadError::FaceVertexOutOfBounds},
        ErrorCase{"IndexBeyond", std::string(kFourVertices) + "f 1 2 5\n", ObjLoadError::FaceVertexOutOfBounds},
        ErrorCase{"NegativeBeyond", std::string(kFourVertices) + "f -5 1 2\n", ObjLoadError::FaceVertexOutOfBounds},
        ErrorCase{"TexcoordBeyond", std::string(kFourVertices) + "vt 0 0\nf 1/2 2/1 3/1\n",
                  ObjLoadError::FaceTexCoordOutOfBounds},
        ErrorCase{"NormalBeyond", std::string(kFourVertices) + "vn 0 0 1\nf 1//1 2//2 3//1\n",
                  ObjLoadError::FaceNormalOutOfBounds},
        ErrorCase{"ColourBeyond", "v 0 0 0 1 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ObjLoadError::FaceColorOutOfBounds},
        ErrorCase{"UseMaterialWithoutName", "usemtl\n", ObjLoadError::MaterialParseError},
        ErrorCase{"NotUtf8", std::string(kFourVertices) + "o caf\xE9\nf 1 2 3\n", ObjLoadError::ReadError}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ObjLoad, AnEmptyFileGivesOneEmptyModel) {
  // Vertices without a face add nothing to a mesh, so the third text must give the same result as
  // the empty one.
  for (const char* text : {"", "# only a comment\n\n", "v 1 2 3\nv 4 5 6\n"}) {
    auto got = load(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(got->models.size(), 1u);
    EXPECT_EQ(got->models[0].name, "model_0");
    EXPECT_TRUE(got->models[0].mesh.positions.empty());
    EXPECT_TRUE(got->models[0].mesh.indices.empty());
    // No library was asked for, which counts as success with an empty list and not as an error.
    ASSERT_TRUE(got->materials.has_value());
    EXPECT_TRUE(got->materials->empty());
  }
  auto unprefixed = load("", {}, std::nullopt);
  ASSERT_TRUE(unprefixed.has_value());
  EXPECT_EQ(unprefixed->models[0].name, "unnamed_object_0");
}

struct FaceCase {
  const char* name;
  std::string faces;  // after the four vertices and a fifth at (2, 2, 0)
  // Positions in the mesh's own vertex list, counted from 0 in order of first use, not the numbers
  // in the file.
  std::vector<std::uint32_t> indices;
  std::vector<double> first_positions;  // x of the mesh vertices in order
};
void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class ObjFaces : public ::testing::TestWithParam<FaceCase> {};

// The fifth vertex has x = 2, which makes it easy to tell from the corners of the square.
TEST_P(ObjFaces, AreTriangulatedInOrder) {
  auto got = load(std::string(kFourVertices) + "v 2 2 0\n" + GetParam().faces);
  ASSERT_TRUE(got.has_value()) << debug_name(got.error());
  ASSERT_EQ(got->models.size(), 1u);
  const ObjMesh& mesh = got->models[0].mesh;
  EXPECT_THAT(mesh.indices, ElementsAreArray(GetParam().indices));
  std::vector<double> xs;
  // Positions are stored flat as x, y, z, so a step of three picks out each x.
  for (std::size_t i = 0; i < mesh.positions.size(); i += 3) xs.push_back(mesh.positions[i]);
  EXPECT_THAT(xs, ElementsAreArray(GetParam().first_positions));
  // Once everything is a triangle there are no sizes to record.
  EXPECT_TRUE(mesh.face_sizes.empty());
}

// Polygons become a fan around their first corner: a quad gives 0 1 2 and 0 2 3. Shorter elements
// are filled up by repeating the last corner, so a line gives 0 1 1 and a point 0 0 0. With five
// vertices, -1 -5 -2 means vertices 5, 1 and 4, hence the x values 2, 0, 0. In SharedCorners the
// second face reuses mesh vertices 2 and 1 and adds only number 3. VertexAfterFace requires that a
// face may name a vertex defined further down.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ObjFaces,
    ::testing::Values(FaceCase{"Triangle", "f 1 2 3\n", {0, 1, 2}, {0, 1, 1}},
                      FaceCase{"Quad", "f 1 2 3 4\n", {0, 1, 2, 0, 2, 3}, {0, 1, 1, 0}},
                      FaceCase{"Pentagon", "f 1 2 3 4 5\n", {0, 1, 2, 0, 2, 3, 0, 3, 4}, {0, 1, 1, 0, 2}},
                      FaceCase{"LineOfTwo", "l 1 2\n", {0, 1, 1}, {0, 1}},
                      FaceCase{"Point", "f 2\n", {0, 0, 0}, {1}},
                      FaceCase{"PolylineIsAFace", "l 1 2 3\n", {0, 1, 2}, {0, 1, 1}},
                      FaceCase{"NegativeIndices", "f -1 -5 -2\n", {0, 1, 2}, {2, 0, 0}},
                      FaceCase{"SharedCorners", "f 1 2 3\nf 3 2 5\n", {0, 1, 2, 2, 1, 3}, {0, 1, 1, 2}},
                      FaceCase{"SlashForms", "f 1/ 2// 3//\n", {0, 1, 2}, {0, 1, 1}},
                      FaceCase{"VertexAfterFace", "f 1 2 6\nv 9 9 9\n", {0, 1, 2}, {0, 1, 9}},
                      FaceCase{"CrLf", "f 1 2 3\r\nf 1 3 4\r\n", {0, 1, 2, 0, 2, 3}, {0, 1, 1, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ObjLoad, FacesKeepTheirSizesWithoutTriangulation) {
  ObjLoadOptions options;
  options.triangulate_faces = false;
  // Drops "f 1" from the result but keeps the line of two.
  options.skip_points = true;
  auto got = load_obj(std::string(kFourVertices) + "f 1 2 3 4\nf 1\nl 1 2\nf 1 2 3\n", options, {});
  ASSERT_TRUE(got.has_value());
  // The sizes cut up the flat index list: 4 + 2 + 3 matches the nine indices below.
  EXPECT_THAT(got->models[0].mesh.face_sizes, ElementsAre(4, 2, 3));
  EXPECT_THAT(got->models[0].mesh.indices, ElementsAre(0, 1, 2, 3, 0, 1, 0, 1, 2));
}

TEST(ObjLoad, VertexStatementsScaleAndColour) {
  // Colours go by position number: the only colour, written on the second
  // "v", belongs to the first position.
  auto got = load("v 2 4 6 2\nv 1 1 1 0.5 0.25 1\nf 1 1 1\nvt 1 2 3\n");
  ASSERT_TRUE(got.has_value());
  const ObjMesh& mesh = got->models[0].mesh;
  // The fourth number of the first "v" is w = 2, and 2 4 6 is divided by it. Only position 1 is
  // used by the face, so the second one is absent.
  EXPECT_THAT(mesh.positions, ElementsAre(1, 2, 3));
  EXPECT_THAT(mesh.vertex_colors, ElementsAre(0.5, 0.25, 1));
  EXPECT_THAT(mesh.indices, ElementsAre(0, 0, 0));
}

TEST(ObjLoad, TexcoordsFollowTheVerticesThatHaveThem) {
  auto got = load(std::string(kFourVertices) + "vt 0.5 0.25 9\nvt 1 1\nf 1/1 2/2 3\nf 1/2 3 4\n");
  ASSERT_TRUE(got.has_value());
  const ObjMesh& mesh = got->models[0].mesh;
  // Position 1 with two texcoords is two vertices; vertices 2 and 4 have none.
  EXPECT_THAT(mesh.indices, ElementsAre(0, 1, 2, 3, 2, 4));
  // Five mesh vertices come from the corners 1/1, 2/2, 3, 1/2 and 4, in that order. The position
  // of corner 1 is therefore stored twice.
  EXPECT_THAT(mesh.positions, ElementsAre(0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0));
  // Holds pairs only for vertices 0, 1 and 3, so it cannot be indexed by vertex number directly;
  // the third number of a "vt" is dropped.
  EXPECT_THAT(mesh.tex_coords, ElementsAre(0.5, 0.25, 1, 1, 1, 1));
  // This list tells which vertices to skip when the packed pairs are matched to vertices.
  EXPECT_THAT(mesh.untextured_vertices, ElementsAre(2, 4));
}

struct NamingCase {
  const char* name;
  std::string text;
  // Expected names in model order; a name may occur more than once when a material change splits
  // an object.
  std::vector<std::string> models;
};
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

// Both libraries define "red", so that a clash of names can be tested.
const std::map<std::string, std::string> kLibraries = {
    {"colours.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n"},
    {"more.mtl", "newmtl red\nKd 0.5 0 0\n"},
};

class ObjNaming : public ::testing::TestWithParam<NamingCase> {};

// Only names and their order are compared, so a wrong split shows up as a missing or additional
// name.
TEST_P(ObjNaming, NamesModels) {
  auto got = load(std::string(kFourVertices) + GetParam().text, kLibraries);
  ASSERT_TRUE(got.has_value()) << debug_name(got.error());
  std::vector<std::string> names;
  for (const auto& m : got->models) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAreArray(GetParam().models));
}

// A new model starts at an object or group statement, or at a usemtl that really changes the
// material. An object without faces is dropped when another follows, yet the last one is kept even
// if empty. The number in a generated name rises with each unnamed model, including one that was
// split off by a material. An unknown material name changes nothing and so does not split.
INSTANTIATE_TEST_SUITE_P(
    Statements, ObjNaming,
    ::testing::Values(
        NamingCase{"TwoObjects", "o a\nf 1 2 3\no b\nf 1 3 4\n", {"a", "b"}},
        NamingCase{"UnnamedObjectsCount", "o\nf 1 2 3\no\nf 1 3 4\n", {"model_0", "model_1"}},
        NamingCase{"EmptyGroupsAreDropped", "o a\ng b\nf 1 2 3\n", {"b"}},
        NamingCase{"NameKeepsInnerBlanks", "g  left  wall \t\nf 1 2 3\n", {"left  wall"}},
        NamingCase{"BlanksBeforeKeyword", "  o wall\nf 1 2 3\n", {"o wall"}},
        NamingCase{"LastModelMayBeEmpty", "o a\nf 1 2 3\no b\n", {"a", "b"}},
        NamingCase{"MaterialChangeSplits", "mtllib colours.mtl\no a\nusemtl red\nf 1 2 3\nusemtl blue\nf 1 3 4\n",
                   {"a", "a"}},
        NamingCase{"SameMaterialDoesNotSplit", "mtllib colours.mtl\nusemtl red\nf 1 2 3\nusemtl red\nf 1 3 4\n",
                   {"model_0"}},
        NamingCase{"UnknownMaterialDoesNotSplit", "f 1 2 3\nusemtl nothing\nf 1 3 4\n", {"model_0"}},
        NamingCase{"UnnamedSplitsAreNumbered", "mtllib colours.mtl\nf 1 2 3\nusemtl blue\nf 1 3 4\n",
                   {"model_0", "model_1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ObjLoad, MaterialLibraries) {
  // One library that loads is enough: a missing one before it is then no error. Materials are
  // joined in load order, so with both libraries "red" is at 0 and 2, and the later one is used. A
  // usemtl ahead of its mtllib finds no material. The text after mtllib is a single name, which is
  // why "colours.mtl more.mtl" cannot be opened.
  const struct {
    const char* text;
    std::vector<std::string> materials;  // empty with `error` set: the outcome is that error
    std::optional<ObjLoadError> error;
    // Index into the joined list, or nullopt when the first model has no material.
    std::optional<std::size_t> first_model_material;
  } cases[] = {
      {"mtllib missing.mtl\nf 1 2 3\n", {}, ObjLoadError::OpenFileFailed, std::nullopt},
      {"mtllib missing.mtl\nmtllib colours.mtl\nusemtl blue\nf 1 2 3\n", {"red", "blue"}, std::nullopt, 1},
      {"mtllib colours.mtl\nmtllib more.mtl\nusemtl red\nf 1 2 3\n", {"red", "blue", "red"}, std::nullopt, 2},
      {"usemtl red\nmtllib colours.mtl\nf 1 2 3\n", {"red", "blue"}, std::nullopt, std::nullopt},
      {"mtllib colours.mtl more.mtl\nf 1 2 3\n", {}, ObjLoadError::OpenFileFailed, std::nullopt},
      {"mtllib broken.mtl\nf 1 2 3\n", {}, ObjLoadError::InvalidObjectName, std::nullopt},
  };
  // A copy, so the broken library stays out of the naming tests.
  auto libraries = kLibraries;
  libraries["broken.mtl"] = "newmtl\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = load(std::string(kFourVertices) + c.text, libraries);
    // Checked for every case: the geometry must load whatever happens to the libraries.
    ASSERT_TRUE(got.has_value());
    if (c.error) {
      ASSERT_FALSE(got->materials.has_value());
      EXPECT_EQ(got->materials.error(), *c.error);
    } else {
      ASSERT_TRUE(got->materials.has_value());
      std::vector<std::string> names;
      for (const auto& m : *got->materials) names.push_back(m.name);
      EXPECT_THAT(names, ElementsAreArray(c.materials));
    }
    // Holds for the failing cases as well, where both sides are nullopt.
    EXPECT_EQ(got->models[0].mesh.material_index, c.first_model_material);
  }
}

TEST(ObjLoad, SplitIndicesNumberEachAttribute) {
  ObjLoadOptions options;
  // Each attribute then has its own index list, so a position is stored once even if its texcoords
  // differ.
  options.unified_indices = false;
  auto got = load_obj(std::string(kFourVertices) + "vt 0 0\nvt 1 1\nf 1 2/2 3\nf 1/1 3/2 4/1\n", options, {});
  ASSERT_TRUE(got.has_value());
  const ObjMesh& mesh = got->models[0].mesh;
  // Corners of 1 2 3 and 1 3 4, as plain positions counted from 0.
  EXPECT_THAT(mesh.indices, ElementsAre(0, 1, 2, 0, 2, 3));
  // The first corner has none: the file's first texcoord stands in.
  EXPECT_THAT(mesh.tex_coord_indices, ElementsAre(0, 1, 1, 0, 1, 0));
  // Stored once each in file order, unlike the packed pairs of the unified layout. The third
  // corner has no texcoord either, and its expected index repeats the 1 of the corner before it.
  EXPECT_THAT(mesh.tex_coords, ElementsAre(0, 0, 1, 1));
  EXPECT_TRUE(mesh.normal_indices.empty());
}

}  // namespace
}  // namespace obj_loader
