/*
 * Tests load_mtl on text held in memory: one input with many kinds of statement, a table of inputs
 * that must fail, and the rules for unnamed and repeated materials. Successful loads are checked
 * through both the material list and name_index, which maps a name to a position in that list.
 * Failures are compared by error code.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "obj_loader/obj_loader.hpp"

namespace obj_loader {
namespace {

using ::testing::ElementsAre;

TEST(MtlLoad, ReadsEveryKindOfStatement) {
  // The Kd ahead of the first newmtl belongs to no named material and must leave no trace. The mix
  // of indentation, CRLF endings and extra words must not disturb the values.
  const auto got = load_mtl(
      "Kd 9 9 9\n"
      "newmtl first\n"
      "  Ka 0.1 0.2 0.3 extra\r\n"
      "Kd 1 0 0\n"
      "Ks 0 1 0\n"
      "Ke 0 0 1\n"
      "Ns 10\nNi 1.5\nd 0.5\nillum +2\n"
      "map_Kd  -s 2 2 1 my tex.png \n"
      "map_Ka a.png\nmap_Ks s.png\nmap_ns n.png\nmap_d d.png\nbump b.png\n"
      "Tf 1 1 1\n#\n#glued comment\nTr\nKd 0.5 0.5 0.5\n"
      "newmtl second material\n");
  ASSERT_TRUE(got.has_value()) << debug_name(got.error());
  ASSERT_EQ(got->materials.size(), 2u);
  const ObjMaterial& m = got->materials[0];
  EXPECT_EQ(m.name, "first");
  EXPECT_THAT(*m.ambient, ElementsAre(0.1, 0.2, 0.3));
  EXPECT_THAT(*m.diffuse, ElementsAre(0.5, 0.5, 0.5));  // the later statement holds
  EXPECT_THAT(*m.specular, ElementsAre(0, 1, 0));
  EXPECT_THAT(*m.emissive, ElementsAre(0, 0, 1));
  EXPECT_EQ(m.shininess, 10.0);
  EXPECT_EQ(m.optical_density, 1.5);
  EXPECT_EQ(m.dissolve, 0.5);
  EXPECT_EQ(m.illumination_model, 2);
  // Texture options are not parsed: the rest of the line is kept as one trimmed string.
  EXPECT_EQ(m.diffuse_texture, "-s 2 2 1 my tex.png");
  EXPECT_EQ(m.ambient_texture, "a.png");
  EXPECT_EQ(m.specular_texture, "s.png");
  EXPECT_EQ(m.shininess_texture, "n.png");
  EXPECT_EQ(m.dissolve_texture, "d.png");
  EXPECT_EQ(m.normal_texture, "b.png");
  // Unknown keywords are kept with their remaining text, which may be empty. A lone "#" is a
  // comment, but "#glued" counts as a keyword.
  EXPECT_EQ(m.other_params.at("Tf"), "1 1 1");
  EXPECT_EQ(m.other_params.at("#glued"), "comment");
  EXPECT_EQ(m.other_params.at("Tr"), "");
  EXPECT_EQ(got->materials[1].name, "second material");
  // Values do not carry over from the material before.
  EXPECT_FALSE(got->materials[1].diffuse.has_value());
  EXPECT_EQ(got->name_index.at("second material"), 1u);
}

TEST(MtlLoad, RefusesBadStatements) {
  // illum has to lie in 0 to 255, so 256 and -1 both fail. The last input shows that a bad byte
  // fails the load even after good lines.
  const struct {
    const char* text;
    ObjLoadError error;
  } cases[] = {
      {"newmtl\n", ObjLoadError::InvalidObjectName},
      {"newmtl a\nillum 256\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nillum -1\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nillum +\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nd -halo 0.5\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nKa spectral file.rfl\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nKd 1 0\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nNs\n", ObjLoadError::MaterialParseError},
      {"newmtl a\nmap_Kd   \n", ObjLoadError::MaterialParseError},
      {"newmtl a\nKd 1 0 0\nnewmtl b\xff\n", ObjLoadError::ReadError},
  };
  for (const auto& c : cases) {
    const auto got = load_mtl(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(MtlLoad, UnnamedMaterialsAreDropped) {
  const auto got = load_mtl("Kd 1 1 1\nillum 3\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->materials.empty());
  const auto twice = load_mtl("newmtl a\nKd 1 0 0\nnewmtl a\nKd 0 1 0\n");
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->materials.size(), 2u);
  // Both materials named "a" stay in the list, and the name leads to the later one.
  EXPECT_EQ(twice->name_index.at("a"), 1u);
}

}  // namespace
}  // namespace obj_loader
