/*
 * Checks the listing of GOCAD objects in a file, and the region colours derived from header text,
 * against exact expected results. Tests on the fixture write literal file bytes into a temporary
 * directory, pass that directory and a relative name to parse_header, and compare the entries or
 * the error. The listing test then feeds each entry's byte range back into GocadParser, which ties
 * what is listed to what can be read. The region colour test needs no file and calls
 * build_region_color_attribute on a text map.
 */
#include "oxa/parsers/gocad/header.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/gocad/stream.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::gocad::header {
namespace {

class GocadHeader : public ::testing::Test {
 protected:
  // Returns the bare name, not the path, because parse_header takes the directory and the name
  // separately. The stream is a temporary, so the file is closed before the function returns.
  // Binary mode keeps line feeds and carriage returns as given; the byte offsets compared below
  // depend on that.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return name;
  }
  oxa::testing::TempDir dir_{"gocad_header"};
};

// END_X stands before the real END: a search that matched only the prefix would end the object
// early and give a smaller end offset. Each PVRTX row carries four values because ESIZES gives 1
// for a and 3 for b.
const std::string kSurface =
    "GOCAD TSurf 1\n"
    "HEADER {\nname:surface\n*solid*color:0 0 1 0.5\nowner:me\n*regions*Salt*solid*color:#FF0000\n}\n"
    "PROPERTIES a b\nESIZES 1 3\nNO_DATA_VALUES -99 -99\n"
    "REGION Salt 3\nREGION Shale 1\n"
    "PVRTX 1 0 0 0 1 2 3 4\nPVRTX 2 1 0 0 1 2 3 4\nPVRTX 3 0 1 0 1 2 3 4\nTRGL 1 2 3\nEND_X\nEND\n";
// The carriage return and line feed after END both belong to the object's range. The ms axis unit
// makes this object temporal, while kSurface names no unit and counts as spatial.
const std::string kLine =
    "GOCAD PLine 1\nHEADER {\nname:line\n*line*color:#00ff00\n}\nAXIS_UNIT m m ms\n"
    "ILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\r\n";

TEST_F(GocadHeader, ListsObjectsWithRanges) {
  write("two.ts", kSurface + kLine);
  struct Case {
    GeometryType requested;
    std::vector<std::string> names;
  };
  // A PLine is listed for MultiLine and for Profile. PointSet matches neither object, which gives
  // an empty list and not an error.
  const Case cases[] = {{GeometryType::Undefined, {"surface", "line"}},
                        {GeometryType::MultiLine, {"line"}},
                        {GeometryType::Profile, {"line"}},
                        {GeometryType::Tin, {"surface"}},
                        {GeometryType::PointSet, {}}};
  for (const auto& c : cases) {
    auto r = parse_header(dir_.path(), "two.ts", c.requested);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& e : *r) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << static_cast<int>(c.requested);
  }

  auto all = parse_header(dir_.path(), "two.ts", GeometryType::Undefined);
  ASSERT_TRUE(all);
  const auto& s = all->at(0);
  const auto& l = all->at(1);
  // Ranges are half-open and adjoin: the surface runs from 0 up to kSurface.size(), and the line
  // starts at that same offset.
  EXPECT_EQ(s.read_offset_start, 0);
  EXPECT_EQ(s.read_offset_end, static_cast<std::int64_t>(kSurface.size()));
  EXPECT_EQ(l.read_offset_start, static_cast<std::int64_t>(kSurface.size()));
  EXPECT_EQ(l.read_offset_end, static_cast<std::int64_t>(kSurface.size() + kLine.size()));
  EXPECT_EQ(s.geometry_type, GeometryType::Tin);
  EXPECT_EQ(l.geometry_type, GeometryType::MultiLine);
  // Two descriptions, not one per element.
  ASSERT_EQ(s.properties.size(), 2u);
  EXPECT_EQ(s.properties[1], (HeaderProperty{"b", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}));
  // HeaderColor holds alpha first, while the file gives it last: 0 0 1 0.5 becomes 0.5, 0, 0, 1.
  // The colour #00ff00 has no alpha and gets 1.
  EXPECT_EQ(s.color, (HeaderColor{0.5f, 0, 0, 1}));
  EXPECT_EQ(l.color, (HeaderColor{1, 0, 1, 0}));
  EXPECT_EQ(s.z_axis, ZAxisKind::Spatial);
  EXPECT_EQ(l.z_axis, ZAxisKind::Temporal);
  // Text attributes: every other HEADER key.
  std::vector<std::string> keys;
  for (const auto& a : s.attributes) keys.push_back(a.name);
  // Sorting keeps the check independent of the order of the attributes. The name and the object's
  // own colour are absent because they have fields of their own.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"*regions*Salt*solid*color", "owner"}));
  // Regions by number, with their colours.
  ASSERT_EQ(s.regions.size(), 2u);
  // The file names Salt (3) before Shale (1), so this order comes from the numbers. Shale has no
  // colour key and gets the grey 0.8.
  EXPECT_EQ(s.regions[0].name, "Shale");
  EXPECT_EQ(s.regions[0].color, (std::array<float, 3>{0.8f, 0.8f, 0.8f}));
  EXPECT_EQ(s.regions[1].name, "Salt");
  EXPECT_EQ(s.regions[1].color, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(s.regions[1].members, (std::vector<std::string>{"m_regions_surface"}));

  // Each listed object reads alone through its range.
  for (const auto& e : *all) {
    GocadParser p;
    p.read_offset_start = static_cast<std::uint64_t>(e.read_offset_start);
    p.read_offset_end = static_cast<std::uint64_t>(e.read_offset_end);
    // One object is spatial and the other temporal; Any lets the same settings read both. A parser
    // left at its default refuses the ms unit.
    p.temporal_z_axis = ZAxisKind::Any;
    auto g = p.parse_file(dir_.path(), "two.ts").wait();
    ASSERT_TRUE(g) << e.name << ": " << g.error().message();
    EXPECT_EQ(g->header.name, e.name);
    EXPECT_EQ(g->parts.size(), 1u);
  }
}

TEST_F(GocadHeader, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Messages are compared whole, so even the trailing blank in cr_in_header counts. In
  // layout_counts the absent ESIZES and NO_DATA_VALUES lines count as a mismatch with the one name
  // in PROPERTIES.
  const Case cases[] = {
      {"no_end", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nVRTX 1 0 0 0\n", "Gocad file ends with incomplete geometry."},
      {"bad_region", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nREGION only\nEND\n", "Invalid Region entry"},
      {"bad_colour", "GOCAD TSurf 1\nHEADER {\nname:x\ncolor:red\n}\nEND\n", "parse_color: Char (input: red)"},
      {"layout_counts", "GOCAD VSet 1\nHEADER {\nname:x\n}\nPROPERTIES a\nEND\n",
       "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
      {"layout_names_not_utf8", "GOCAD VSet 1\nHEADER {\nname:x\n}\nPROPERTIES a \xfe\nESIZES 1 1\nNO_DATA_VALUES 1 1\nEND\n",
       "non-utf8 property-name found"},
      {"grid_property_name_not_utf8",
       "GOCAD Voxet 1\nHEADER {\nname:x\n}\nPROPERTY 1 \xfe\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 f\nEND\n",
       "Could not convert property name to utf8"},
      {"sgrid_without_alignment", "GOCAD SGrid 1\nHEADER {\nname:g\n}\nEND\n",
       "SGrid header file should contain PROP_ALIGNMENT but it was not found."},
      {"cr_in_header", "GOCAD TSurf 1\nHEADER {\nname:x\n}\nNAME\rx\nEND\n",
       "invalid syntax: 'Parser failed at/after line/Position `unknown line`' "},
  };
  for (const auto& c : cases) {
    // Each case overwrites bad.ts, and write runs as an argument, so the file is complete before
    // parse_header opens it.
    auto r = parse_header(dir_.path(), write("bad.ts", c.bytes), GeometryType::Undefined);
    EXPECT_EQ(r ? "<ok>" : r.error().message(), c.expected) << c.name;
  }
  auto outside = parse_header(dir_.path(), "../elsewhere.ts", GeometryType::Undefined);
  EXPECT_FALSE(outside);
}

TEST_F(GocadHeader, ObjectEndsAndUnnamedObjects) {
  // An END followed by a carriage return ends the object; no HEADER: no name, no regions.
  write("one.vs", "GOCAD VSet 1\nREGION a 1\nVRTX 1 0 0 0\nEND\r\nGOCAD VSet 1\nHEADER {\nname:b\n}\nEND");
  // The second object stops at the end of the file with no line feed after END, and is still
  // listed.
  auto r = parse_header(dir_.path(), "one.vs", GeometryType::Undefined);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).name, "");
  EXPECT_TRUE(r->at(0).regions.empty());
  EXPECT_EQ(r->at(1).name, "b");
}

// Grid properties are listed as the readers make their columns: readable
// ones only, without a GSurf's heights, and at the grid's alignment.
TEST_F(GocadHeader, ListsGridProperties) {
  // The index fills {0} in four places: with 1, the last line becomes PROP_FILE 1 f1. The pattern
  // is no compile-time constant, hence fmt::runtime where it is used.
  const std::string ieee = "PROP_ESIZE {0} 4\nPROP_ETYPE {0} IEEE\nPROP_FILE {0} f{0}\n";
  const std::string gsurf = "GOCAD GSurf 1\nHEADER {\nname:dem\n}\nPROPERTY 1 Z\n" + fmt::format(fmt::runtime(ieee), 1) +
                            "PROPERTY 2 ZZ\n" + fmt::format(fmt::runtime(ieee), 2) + "END\n";
  // Three of these five properties are listed. at_nodes drops out because its POINTS differs from
  // the grid's CELLS, and text because its format is Ascii.
  const std::string sgrid = "GOCAD SGrid 1\nHEADER {\nname:sg\n}\nPROP_ALIGNMENT CELLS\nPROPERTY 1 perm\n" +
                            fmt::format(fmt::runtime(ieee), 1) +
                            "PROPERTY 2 facies\nPROP_ESIZE 2 2\nPROP_SIGNED 2 1\nPROP_STORAGE_TYPE 2 Short\n"
                            "INTERPOLATION_METHOD Block\nPROP_FILE 2 g\n"
                            "PROPERTY 3 at_nodes\nPROP_ALIGNMENT 3 POINTS\n" + fmt::format(fmt::runtime(ieee), 3) +
                            "PROPERTY 4 text\nPROP_ESIZE 4 4\nPROP_ETYPE 4 IEEE\nPROP_FORMAT 4 Ascii\nPROP_FILE 4 h\n"
                            "PROPERTY 5 zone\nPROP_ESIZE 5 1\nPROP_ETYPE 5 IEEE\nPROP_SIGNED 5 0\nPROP_FILE 5 z\n"
                            "END\n";
  write("grids.gp", gsurf + sgrid);
  auto entries = parse_header(dir_.path(), "grids.gp", GeometryType::Undefined);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  using geometry::FeaturePropertyKind;
  EXPECT_EQ((*entries)[0].properties,
            (std::vector<HeaderProperty>{{"ZZ", FeaturePropertyKind::Vertex, ParsedPropertyType::Float32}}));
  // CELLS makes the kind Primitive. perm, with 4 IEEE bytes, is Float32; facies, with 2 bytes
  // stored as Short, is Int64; zone, with 1 byte, is Int64 although its PROP_ETYPE says IEEE.
  EXPECT_EQ((*entries)[1].properties,
            (std::vector<HeaderProperty>{{"perm", FeaturePropertyKind::Primitive, ParsedPropertyType::Float32},
                                         {"facies", FeaturePropertyKind::Primitive, ParsedPropertyType::Int64},
                                         {"zone", FeaturePropertyKind::Primitive, ParsedPropertyType::Int64}}));
}

TEST(RegionColors, Keys) {
  // The key with two stars in a row belongs to the region with the empty name. The one without a
  // region part colours none of them, so its green appears in no entry.
  const HeaderTextMap map{{"name", "obj"},
                          {"*regions*Salt*solid*color", "#FF0000"},
                          {"*regions*Shale*solid*color", "red"},
                          {"*regions*solid*color", "#00FF00"},
                          {"*regions**solid*color", "#0000FF"}};
  const std::vector<Region> regions{{"Salt", 3}, {"Shale", 1}, {"", 2}, {"Salt", 0}};
  auto r = build_region_color_attribute(map, regions);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "m_regions_obj");
  // Entries are ordered by number, and both Salt regions stay and share one key. The unreadable
  // "red" falls back to grey here, whereas an unreadable object colour is an error in Refusals.
  const std::vector<RegionEntry> expected{{"Salt", "Salt", 0, {1, 0, 0}},
                                          {"Shale", "Shale", 1, {0.8f, 0.8f, 0.8f}},
                                          {"", "", 2, {0, 0, 1}},
                                          {"Salt", "Salt", 3, {1, 0, 0}}};
  EXPECT_EQ(r->entries, expected);
  auto unnamed = build_region_color_attribute(HeaderTextMap{}, regions);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "Geometry name not found.");
}

}  // namespace
}  // namespace oxa::parsers::gocad::header
