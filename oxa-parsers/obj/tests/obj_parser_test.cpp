/*
 * Exercises the OBJ import and its header on small files written to a temporary folder, from parts
 * and columns to axes, materials, textures and damaged input. Tests write their files through the
 * fixture, call its parse or obj::parse_header on the same root, and compare the results with
 * values worked out from the OBJ text. The two texts at the top are shared by several tests, so a
 * change to either shifts expectations in more than one place. Two tests also put files in the
 * parent of the root to show that they are not reached.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers {
namespace {

using geometry::Point;
using geometry::PropertyType;
using geometry::PropertyValue;
using Tin = geometry::BufferedMesh<geometry::Triangle>;

// Two objects; 'a' is textured and uses a red material, 'b' a blue one
// without texture coordinates.
constexpr std::string_view kTwoObjects =
    "mtllib two.mtl\n"
    "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 1 1 1\n"
    "vt 0.25 0.5\nvt 0.75 1\n"
    "o a\nusemtl red\nf 1/1 2/2 3/1\n"
    "o b\nusemtl blue\nf 2 3 4\nf 4 3 1\n";
// red has no Ka and blue has no d, and shine.png is not written by the tests; the header test
// depends on all three.
constexpr std::string_view kTwoMaterials =
    "newmtl red\nKd 1 0 0\nd 0.5\nmap_Kd tex.png\nmap_Ks shine.png\n"
    "newmtl blue\nKa 0 0 0.5\nKd 0 0 1\n";

class ObjParserTest : public ::testing::Test {
 protected:
  // Binary mode keeps line ends as given. An existing file is replaced, which the loops over cases
  // rely on, and the stream closes at the end of the statement, so the bytes are written out
  // before the next parse.
  void write(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  helper::Result<geometry::SubdividedGeometry> parse(const std::string& name, ObjParser parser = {}) {
    return parser.parse_file(root_, name).wait();
  }
  oxa::testing::TempDir dir_{"obj-test-"};
  // Refers into dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::filesystem::path& root_ = dir_.path();
};

// A part of another kind yields an empty list, so the comparison fails instead of a null pointer
// being followed.
std::vector<Point> vertices_of(const geometry::GeometryPart& part) {
  const Tin* tin = part.get<Tin>();
  return tin ? std::vector<Point>(tin->vertices.begin(), tin->vertices.end()) : std::vector<Point>{};
}

std::vector<PropertyValue> column_of(const geometry::GeometryPart& part, std::size_t index) {
  std::vector<PropertyValue> out;
  const auto& property = part.header().properties.at(index).property;
  for (std::size_t i = 0; i < property.len(); ++i) out.push_back(property.get_value(i));
  return out;
}

PropertyValue f64(std::optional<double> v) { return PropertyValue::of<PropertyType::Float64>(v); }

TEST_F(ObjParserTest, ImportsEveryObjectAsATinPart) {
  write("two.obj", kTwoObjects);
  write("two.mtl", kTwoMaterials);
  auto geometry = parse("two.obj");
  ASSERT_TRUE(geometry.has_value()) << geometry.error().format();
  EXPECT_EQ(geometry->header.name, "Tin-Metadata");
  ASSERT_EQ(geometry->header.attributes.size(), 1u);
  EXPECT_EQ(geometry->header.attributes[0].second,
            geometry::FeatureAttributeValue(geometry::feature_attribute_value::Color{geometry::Color{1, 0, 1, 0}}));
  ASSERT_EQ(geometry->parts.size(), 2u);
  EXPECT_THAT(vertices_of(geometry->parts[0]), ::testing::ElementsAre(Point{1, 2, 3}, Point{4, 5, 6}, Point{7, 8, 9}));
  // Each part numbers its own vertices in order of first use: faces 2 3 4 and 4 3 1 give file
  // vertices 2, 3, 4, 1, hence the triangles {0, 1, 2} and {2, 1, 3}.
  EXPECT_THAT(vertices_of(geometry->parts[1]),
              ::testing::ElementsAre(Point{4, 5, 6}, Point{7, 8, 9}, Point{1, 1, 1}, Point{1, 2, 3}));
  const Tin* b = geometry->parts[1].get<Tin>();
  EXPECT_THAT(std::vector<geometry::Triangle>(b->primitives.begin(), b->primitives.end()),
              ::testing::ElementsAre(geometry::Triangle{{0, 1, 2}}, geometry::Triangle{{2, 1, 3}}));
  // Both parts carry the columns; the part without texture coordinates has
  // missing values, one per vertex.
  EXPECT_THAT(column_of(geometry->parts[0], 0), ::testing::ElementsAre(f64(0.25), f64(0.75), f64(0.25)));
  EXPECT_THAT(column_of(geometry->parts[0], 1), ::testing::ElementsAre(f64(0.5), f64(1), f64(0.5)));
  EXPECT_THAT(column_of(geometry->parts[1], 0), ::testing::ElementsAre(f64({}), f64({}), f64({}), f64({})));
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(ObjParser{}, root_, "two.obj"));
}

TEST_F(ObjParserTest, VerticesWithoutTexcoordsGetMissingValues) {
  write("mixed.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0.5 0.5\nf 1 2/1 3\nf 2/1 4 3\n");
  auto geometry = parse("mixed.obj");
  ASSERT_TRUE(geometry.has_value()) << geometry.error().format();
  ASSERT_EQ(geometry->parts.size(), 1u);
  // Six corners give four vertices: file vertices 2 and 3 appear in both faces with the same
  // texture reference each time and are not split.
  EXPECT_EQ(vertices_of(geometry->parts[0]).size(), 4u);
  // Only file vertex 2 has a texture coordinate, at index 1, so the single pair must land there
  // and not at index 0.
  EXPECT_THAT(column_of(geometry->parts[0], 0), ::testing::ElementsAre(f64({}), f64(0.5), f64({}), f64({})));
  EXPECT_THAT(column_of(geometry->parts[0], 1), ::testing::ElementsAre(f64({}), f64(0.5), f64({}), f64({})));
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(ObjParser{}, root_, "mixed.obj"));
}

TEST_F(ObjParserTest, SelectsModelsByName) {
  write("sub/box.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // A change of material inside object a starts a second model of the same name, so asking for "a"
  // gives two parts and the whole file three.
  write("split.obj", "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\no a\nusemtl red\nf 1 2 3\nusemtl blue\nf 3 2 1\n"
                     "o b\nf 1 2 3\n");
  write("two.mtl", kTwoMaterials);
  // "sub/box_0" is the name made up for an unnamed model: the path without its ending plus a
  // number.
  const struct {
    std::string file;
    std::optional<std::string> model;
    std::size_t parts;  // 0: the parse fails
  } cases[] = {
      {"sub/box.obj", std::nullopt, 1}, {"sub/box.obj", "sub/box_0", 1}, {"split.obj", "a", 2},
      {"split.obj", "b", 1},            {"split.obj", std::nullopt, 3}, {"split.obj", "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.model.value_or("(all)"));
    ObjParser parser;
    parser.model_name = c.model;
    auto geometry = parse(c.file, parser);
    if (c.parts == 0) {
      ASSERT_FALSE(geometry.has_value());
      EXPECT_EQ(geometry.error().message(), "Desired model is \"x\", but it was not found in the file.");
      continue;
    }
    ASSERT_TRUE(geometry.has_value()) << geometry.error().format();
    EXPECT_EQ(geometry->parts.size(), c.parts);
  }
}

// A face that uses vertex 1 three times leaves one vertex in the part, so each case compares a
// single point.
TEST_F(ObjParserTest, TurnsAxesAndShifts) {
  write("one.obj", "v 1 2 3\nf 1 1 1\n");
  // With Y up, (1, 2, 3) turns into (1, -3, 2) right-handed and (1, 3, 2) left-handed; with Z up
  // and left-handed axes it is (1, -2, 3). The shift is added afterwards, so y ends at 17, 23 and
  // 18.
  const struct {
    UpAxis up;
    CoordinateOrientation orientation;
    std::array<double, 3> shift;
    Point expected;
  } cases[] = {
      {UpAxis::Z, CoordinateOrientation::RightHanded, {0, 0, 0}, {1, 2, 3}},
      {UpAxis::Y, CoordinateOrientation::RightHanded, {10, 20, 30}, {11, 17, 32}},
      {UpAxis::Y, CoordinateOrientation::LeftHanded, {10, 20, 30}, {11, 23, 32}},
      {UpAxis::Z, CoordinateOrientation::LeftHanded, {10, 20, 30}, {11, 18, 33}},
  };
  for (const auto& c : cases) {
    ObjParser parser;
    parser.up_axis = c.up;
    parser.coordinate_orientation = c.orientation;
    parser.shift = c.shift;
    auto geometry = parse("one.obj", parser);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_THAT(vertices_of(geometry->parts.at(0)), ::testing::ElementsAre(c.expected));
  }
}

TEST_F(ObjParserTest, LoaderErrorsNameTheFormat) {
  write("bad.obj", "v 0 0 0\nf 1/x 1 1\n");
  write("lib.obj", "mtllib none.mtl\nv 0 0 0\nf 1 1 1\n");
  auto bad = parse("bad.obj");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "File (type: OBJ) cannot be parsed into a valid geometry: face parse error.");
  // A missing library costs the parse nothing, and the header lists the
  // model without materials, as the parse reads it.
  EXPECT_TRUE(parse("lib.obj").has_value());
  for (GeometryType requested : {GeometryType::Tin, GeometryType::Undefined}) {
    auto header = obj::parse_header(root_, "lib.obj", requested);
    ASSERT_TRUE(header.has_value()) << header.error().format();
    ASSERT_EQ(header->size(), 1u);
    EXPECT_EQ(header->at(0).name, "lib_0");
    EXPECT_EQ(header->at(0).geometry_type, GeometryType::Tin);
    EXPECT_FALSE(header->at(0).color.has_value());
    EXPECT_TRUE(header->at(0).textures.empty());
  }
  // A library that is there but broken is still reported.
  write("broken.obj", "mtllib broken.mtl\nv 0 0 0\nf 1 1 1\n");
  // The library opens but its illum value is refused, an error parse_header passes on where it
  // lets a failed open go.
  write("broken.mtl", "newmtl m\nillum 256\n");
  auto broken = obj::parse_header(root_, "broken.obj", GeometryType::Tin);
  ASSERT_FALSE(broken.has_value());
  // The header reports the loader's bare text; only the parse wraps it in the sentence that names
  // the format.
  EXPECT_EQ(broken.error().message(), "material parse error");
  EXPECT_FALSE(parse("missing.obj").has_value());
}

TEST_F(ObjParserTest, RefusesCoordinatesThatAreNotFiniteNumbers) {
  // 1e400 is beyond the range of a double and is expected to end as infinity, so it is refused
  // like a written inf.
  const struct {
    const char* vertex;
    const char* shown;
  } cases[] = {
      {"nan 0 0", "(NaN, 0, 0)"},  {"0 inf 0", "(0, inf, 0)"},      {"0 0 -inf", "(0, 0, -inf)"},
      {"1e400 0 0", "(inf, 0, 0)"}, {"0 -1e400 0", "(0, -inf, 0)"}, {"0 0 NaN", "(0, 0, NaN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vertex);
    // The face has to use the third vertex, because a model keeps only the vertices its faces
    // name. Counted from 0 it is vertex 2 in the message, and the default options leave the shown
    // coordinates in file order.
    write("sub/bad.obj", std::string("o wall\nv 0 0 0\nv 1 0 0\nv ") + c.vertex + "\nf 1 2 3\n");
    auto geometry = parse("sub/bad.obj");
    ASSERT_FALSE(geometry.has_value());
    EXPECT_EQ(geometry.error().message(),
              std::string("`sub/bad.obj`: vertex 2 of model \"wall\" has a coordinate that is not a finite number: ") +
                  c.shown);
  }
  // A model that is not imported is not looked at.
  write("two.obj", "o good\nv 0 0 0\nf 1 1 1\no bad\nv nan 0 0\nf 2 2 2\n");
  ObjParser only_good;
  only_good.model_name = "good";
  EXPECT_TRUE(parse("two.obj", only_good).has_value());
  EXPECT_FALSE(parse("two.obj").has_value());
}

TEST_F(ObjParserTest, HeaderListsModelsWithColoursAndTextures) {
  write("two.obj", kTwoObjects);
  write("two.mtl", kTwoMaterials);
  // The header only checks that a texture can be opened, so any bytes will do.
  write("tex.png", "not really an image");
  auto tin = obj::parse_header(root_, "two.obj", GeometryType::Tin);
  ASSERT_TRUE(tin.has_value()) << tin.error().format();
  ASSERT_EQ(tin->size(), 2u);
  const FileHeaderEntry& a = (*tin)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.geometry_type, GeometryType::Tin);
  EXPECT_EQ(a.color, (HeaderColor{0.5f, 1, 0, 0}));
  ASSERT_EQ(a.properties.size(), 2u);
  EXPECT_EQ(a.properties[1].name, "tex_v");
  // map_Ks names shine.png, which is not there and is left out without an error.
  ASSERT_EQ(a.textures.size(), 1u);
  EXPECT_EQ(a.textures[0].first, "diffuse");
  EXPECT_EQ(a.textures[0].second, path_text(root_ / "tex.png"));
  // No d means opacity 1, and Tin reads Kd 0 0 1, not the Ka 0 0 0.5.
  EXPECT_EQ((*tin)[1].color, (HeaderColor{1, 0, 0, 1}));
  EXPECT_TRUE((*tin)[1].properties.empty());

  // Undefined takes the ambient colour, which the red material lacks.
  auto undefined = obj::parse_header(root_, "two.obj", GeometryType::Undefined);
  ASSERT_FALSE(undefined.has_value());
  EXPECT_EQ(undefined.error().message(), "Point or line with missing ambient color.");
  // No OBJ model is listed as a point set, yet the file is still opened, so the missing file
  // further down is an error.
  auto points = obj::parse_header(root_, "two.obj", GeometryType::PointSet);
  ASSERT_TRUE(points.has_value());
  EXPECT_TRUE(points->empty());
  EXPECT_FALSE(obj::parse_header(root_, "missing.obj", GeometryType::PointSet).has_value());

  // The reverse case: this material has Ka alone, so Tin fails and Undefined succeeds.
  write("nodiffuse.obj", "mtllib amb.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  write("amb.mtl", "newmtl m\nKa 0.25 0.5 1\n");
  auto missing = obj::parse_header(root_, "nodiffuse.obj", GeometryType::Tin);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "TIN with missing diffuse color.");
  auto ambient = obj::parse_header(root_, "nodiffuse.obj", GeometryType::Undefined);
  ASSERT_TRUE(ambient.has_value());
  EXPECT_EQ(ambient->at(0).color, (HeaderColor{1, 0.25f, 0.5f, 1}));
}

TEST_F(ObjParserTest, MaterialLibrariesAreFoundBesideTheFileInsideTheRoot) {
  write("models/cube.obj", "mtllib cube.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  write("models/cube.mtl", "newmtl m\nKd 0 1 0\n");
  write("models/escape.obj", "mtllib ../../outside.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  // The file really exists one level above the root, so only the root check can keep it from being
  // read.
  std::ofstream(root_.parent_path() / "outside.mtl") << "newmtl m\nKd 0 1 0\n";
  auto beside = obj::parse_header(root_, "models/cube.obj", GeometryType::Tin);
  ASSERT_TRUE(beside.has_value()) << beside.error().format();
  EXPECT_EQ(beside->at(0).color, (HeaderColor{1, 0, 1, 0}));
  EXPECT_EQ(beside->at(0).name, "models/cube_0");
  // A library outside the root is never read: the model has no material.
  auto escape = obj::parse_header(root_, "models/escape.obj", GeometryType::Tin);
  // Removed before the assertions, since a failed ASSERT leaves the test at once and this file
  // lies outside the temporary folder.
  std::filesystem::remove(root_.parent_path() / "outside.mtl");
  ASSERT_TRUE(escape.has_value()) << escape.error().format();
  ASSERT_EQ(escape->size(), 1u);
  EXPECT_FALSE(escape->at(0).color.has_value());
}

TEST_F(ObjParserTest, TexturesAreFoundBesideTheirLibraryInsideTheRoot) {
  // The same name at the root is a decoy: the library's folder is the one.
  write("tex.png", "decoy");
  write("models/tex.png", "texture");
  write("models/maps/rock.png", "rock");
  write("models/cube.obj", "mtllib cube.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  write("models/cube.mtl", "newmtl m\nKd 0 1 0\nmap_Kd tex.png\nmap_Ka maps/rock.png\n");
  write("models/deep.obj", "mtllib lib/deep.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  // From models/lib, ../tex.png leads to models/tex.png, while ../../../outside.png climbs above
  // the root and is dropped.
  write("models/lib/deep.mtl", "newmtl m\nKd 0 1 0\nmap_Kd ../tex.png\nmap_Ks ../../../outside.png\n");
  write("models/root.obj", "mtllib ../root.mtl\nv 0 0 0\nusemtl m\nf 1 1 1\n");
  // This library lies at the root, so its tex.png is the very file that is a decoy for the others,
  // whatever folder the OBJ is in.
  write("root.mtl", "newmtl m\nKd 0 1 0\nmap_Kd tex.png\nmap_Ks models/tex.png\n");
  std::ofstream(root_.parent_path() / "outside.png") << "outside";
  using Textures = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* file;
    Textures textures;
  } cases[] = {
      {"models/cube.obj",
       {{"diffuse", path_text(root_ / "models/tex.png")}, {"ambient", path_text(root_ / "models/maps/rock.png")}}},
      {"models/deep.obj", {{"diffuse", path_text(root_ / "models/tex.png")}}},
      {"models/root.obj",
       {{"diffuse", path_text(root_ / "tex.png")}, {"specular", path_text(root_ / "models/tex.png")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto header = obj::parse_header(root_, c.file, GeometryType::Tin);
    ASSERT_TRUE(header.has_value()) << header.error().format();
    ASSERT_EQ(header->size(), 1u);
    EXPECT_EQ(header->at(0).textures, c.textures);
  }
  std::filesystem::remove(root_.parent_path() / "outside.png");
}

TEST_F(ObjParserTest, DamagedFilesFailWithoutHarm) {
  const std::string good(kTwoObjects);
  write("two.mtl", kTwoMaterials);
  // A damaged copy either fails with the loader's text naming the cause,
  // or reads alike in both forms.
  std::vector<std::string> loader_failures;
  // Walks the error codes by number, so FaceColorOutOfBounds has to be the highest; a later code
  // would be missing from the accepted texts.
  for (int e = 0; e <= static_cast<int>(obj_loader::ObjLoadError::FaceColorOutOfBounds); ++e)
    loader_failures.push_back("File (type: OBJ) cannot be parsed into a valid geometry: " +
                              std::string(obj_loader::to_string(static_cast<obj_loader::ObjLoadError>(e))) + ".");
  std::size_t failed = 0;
  // Tries every proper prefix, from the empty file to one byte short of the whole.
  for (std::size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    write("cut.obj", good.substr(0, size));
    auto geometry = parse("cut.obj");
    if (geometry) {
      EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(ObjParser{}, root_, "cut.obj"));
      continue;
    }
    ++failed;
    EXPECT_THAT(loader_failures, ::testing::Contains(geometry.error().message()));
  }
  // Cuts inside a "v" or "vt" line leave too few numbers.
  EXPECT_GT(failed, 0u);
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // XOR with 0x41 changes every byte and keeps it ASCII: a space becomes 'a' and a newline 'K',
    // which joins fields and lines, and '1' becomes 'p'.
    bad[at] = static_cast<char>(bad[at] ^ 0x41);
    write("flipped.obj", bad);
    auto geometry = parse("flipped.obj");
    if (!geometry) {
      EXPECT_THAT(loader_failures, ::testing::Contains(geometry.error().message())) << "flipped at " << at;
      continue;
    }
    EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(ObjParser{}, root_, "flipped.obj")) << "flipped at " << at;
    // A copy that still parses may hold other faces or vertices than the good one, but each
    // triangle index must stay below its own part's vertex count.
    for (const auto& part : geometry->parts) {
      const Tin* tin = part.get<Tin>();
      ASSERT_NE(tin, nullptr);
      for (const auto& t : tin->primitives)
        for (auto i : t.vertices) EXPECT_LT(i, tin->vertices.size());
    }
  }
}

}  // namespace
}  // namespace oxa::parsers
