/*
 * Checks GocadParser from file bytes to finished geometry, mostly through tables of small objects
 * with the parts or the exact error each must give. The fixture writes the bytes into a temporary
 * directory and waits for the parse; parts_of, column_text and contents_of then turn the result
 * into text, so one string comparison covers shape, column types and values. Larger generated
 * inputs exercise buffer growth, blocks that never close, and the agreement between bulk and
 * record-by-record reading. A last test covers VertexMap, the lookup from file vertex numbers to
 * entries, without any file.
 */
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/gocad/header.hpp"
#include "oxa/parsers/gocad/mesh.hpp"
#include "oxa/parsers/gocad/stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::gocad {
namespace {

namespace geo = geometry;
namespace kit = oxa::testing::reader_kit;

constexpr std::string_view kHeader = "HEADER {\nname:obj\n}\n";

// Adds the start line and a closed HEADER block only. The body must bring its own END line, which
// lets a case leave it out or cut it short.
std::string object(std::string_view type, std::string_view body) {
  return fmt::format("GOCAD {} 1\n{}{}", type, kHeader, body);
}

class GocadReader : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return name;
  }

  // Each call overwrites object.ts, so the result must not rely on the file afterwards; wait has
  // returned the finished parse by then. The extension stays .ts for every object type, as the
  // type is taken from the GOCAD start line.
  helper::Result<geo::SubdividedGeometry> read(const std::string& bytes, const GocadParser& parser = {}) {
    return parser.parse_file(dir_.path(), write("object.ts", bytes)).wait();
  }

  // Success becomes the text "<ok>", so a table can expect success and failure in the same column,
  // and an unexpected success shows up as a plain string mismatch.
  std::string error_of(const std::string& bytes, const GocadParser& parser = {}) {
    auto r = read(bytes, parser);
    return r ? "<ok>" : r.error().message();
  }

  oxa::testing::TempDir dir_{"gocad_reader"};
};

// The parts as "kind:vertices/primitives".
std::string parts_of(const geo::SubdividedGeometry& g) {
  std::string out;
  for (const auto& p : g.parts) {
    if (!out.empty()) out += " ";
    // get gives a null pointer when the part holds another kind, so the chain tries one kind after
    // another. A kind not listed here prints as "other" and fails the comparison instead of
    // passing unnoticed.
    if (const auto* tin = p.get<geo::BufferedMesh<geo::Triangle>>())
      out += fmt::format("tin:{}/{}", tin->vertices.size(), tin->primitives.size());
    else if (const auto* lines = p.get<geo::BufferedMesh<geo::Segment>>())
      out += fmt::format("lines:{}/{}", lines->vertices.size(), lines->primitives.size());
    else if (const auto* tets = p.get<geo::BufferedMesh<geo::Tetrahedron>>())
      out += fmt::format("tets:{}/{}", tets->vertices.size(), tets->primitives.size());
    else if (const auto* points = p.get<geo::BufferedPointSet>())
      out += fmt::format("points:{}", points->points.size());
    else
      out += "other";
  }
  return out;
}

TEST_F(GocadReader, ObjectsBecomeOnePartPerSection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The two triangles use separate vertex numbers, 1 to 3 and 4 to 6, because a triangle may not
  // name a vertex of an earlier part.
  const std::string tri = "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\n";
  const std::string tri2 = "VRTX 4 0 0 1\nVRTX 5 1 0 1\nVRTX 6 0 1 1\nTRGL 4 5 6\n";
  // A marker with nothing after it yields no part, so two TFACE lines in a row still give one tin.
  // In the atom case the second part has two atoms and one vertex of its own, which makes 3
  // vertices for its triangle.
  const Case cases[] = {
      {"two_tfaces", object("TSurf", "TFACE\n" + tri + "TFACE\n" + tri2 + "END\n"), "tin:3/1 tin:3/1"},
      {"no_part_marker", object("TSurf", tri + "END\n"), "tin:3/1"},
      {"two_markers_in_a_row", object("TSurf", "TFACE\nTFACE\n" + tri + "END\n"), "tin:3/1"},
      {"two_ilines", object("PLine", "ILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nILINE\nVRTX 3 0 0 0\nVRTX 4 1 1 1\n"
                                     "VRTX 5 2 2 2\nSEG 3 4\nSEG 4 5\nEND\n"),
       "lines:2/1 lines:3/2"},
      {"vset_without_subvset", object("VSet", "VRTX 1 0 0 0\nVRTX 2 1 0 0\nEND\n"), "points:2"},
      {"vset_one_vertex", object("VSet", "VRTX 1 0 0 0\nEND\n"), "points:1"},
      {"tsolid", object("TSolid", "TVOLUME\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nVRTX 4 0 0 1\nTETRA 1 2 3 4\nEND\n"),
       "tets:4/1"},
      {"light_tsolid", "GOCAD LightTSolid 1\n" + std::string(kHeader) +
                           "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nVRTX 4 0 0 1\nTETRA 1 2 3 4\nEND\n",
       "tets:4/1"},
      {"atoms_bring_vertices_into_a_part",
       object("TSurf", "TFACE\n" + tri + "TFACE\nATOM 7 1\nATOM 8 2\nVRTX 9 5 5 5\nTRGL 7 8 9\nEND\n"), "tin:3/1 tin:3/1"},
      {"end_without_line_feed", object("TSurf", tri + "END"), "tin:3/1"},
      {"blank_lines_between_records", object("TSurf", "VRTX 1 0 0 0\n\n  \nVRTX 2 1 0 0\nVRTX 3 0 1 0\n\nTRGL 1 2 3\nEND\n"),
       "tin:3/1"},
      {"crlf_lines", "GOCAD TSurf 1\r\nHEADER {\r\nname:obj\r\n}\r\nVRTX 1 0 0 0\r\nVRTX 2 1 0 0\r\nVRTX 3 0 1 0\r\n"
                     "TRGL 1 2 3\r\nEND\r\n",
       "tin:3/1"},
      // An object ends at its END: the next object's lines are not its records.
      {"second_object_not_read", object("TSurf", tri + "END\n") + object("TSurf", tri2 + tri2 + "END\n"), "tin:3/1"},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(parts_of(*r), c.expected) << c.name;
    EXPECT_EQ(r->header.name, "obj") << c.name;
    // The comparison takes a parser, a root and a relative name, so the same bytes are written
    // once more under a second name.
    EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), write("both.ts", c.bytes))) << c.name;
  }
}

TEST_F(GocadReader, RefusedObjects) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Vertices only, unlike the string of the same name in the test above: without a TRGL line a
  // TSurf has nothing to build and is refused as empty.
  const std::string tri = "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\n";
  // In vertex_of_another_part the triangle 1 2 4 mixes both parts, and the message names 1, the
  // first foreign number. cut_inside_a_line has neither END nor a line feed and is incomplete,
  // while header_only ends in a bare END and gets as far as the check for an empty collection.
  const Case cases[] = {
      {"no_triangle", object("TSurf", tri + "END\n"), "The collection is empty."},
      {"header_only", object("TSurf", "END"), "The collection is empty."},
      {"no_header_name", "GOCAD TSurf 1\nNAME x\n" + tri + "TRGL 1 2 3\nEND\n", "No Header found"},
      {"undefined_vertex", object("TSurf", tri + "TRGL 1 2 9\nEND\n"), "Vertexindex 9 not found"},
      {"vertex_of_another_part", object("TSurf", "TFACE\n" + tri + "TRGL 1 2 3\nTFACE\nVRTX 4 0 0 0\nTRGL 1 2 4\nEND\n"),
       "Vertexindex 1 belongs to another part"},
      {"atom_of_undefined_vertex", object("TSurf", "VRTX 1 0 0 0\nATOM 4 9\nEND\n"), "Vertexindex 9 not found"},
      {"triangle_in_vset", object("VSet", tri + "TRGL 1 2 3\nEND\n"), "Invalid record found in VSet file"},
      {"tetra_in_pline", object("PLine", tri + "TETRA 1 2 3 1\nEND\n"), "Invalid record found in PLine file"},
      {"segment_in_tsurf", object("TSurf", tri + "SEG 1 2\nEND\n"), "Invalid record found in TSurf file"},
      {"triangle_in_tsolid", object("TSolid", tri + "TRGL 1 2 3\nEND\n"), "Invalid record found in TSolid file"},
      {"cut_inside_a_line", object("TSurf", tri + "TRGL 1 2"), "The file is incomplete"},
      {"cr_without_lf", object("TSurf", tri + "TRGL 1 2 3\rX\nEND\n"), "invalid syntax: 'Parser with message Tag' "},
      {"start_line_without_version", "GOCAD TSurf\n" + std::string(kHeader), "invalid syntax: 'Parser with message Space' "},
      {"unknown_type", "GOCAD Surface 1\n", "invalid syntax: 'Unknown gocad file type Surface' "},
      {"voxet_without_axes", "GOCAD Voxet 1\n" + std::string(kHeader) + "END\n", "No valid AXIS_O entry found"},
      {"sgrid_without_points", "GOCAD SGrid 1\n" + std::string(kHeader) + "AXIS_N 2 2 2\nEND\n",
       "No points file/AXIS_N found for SGrid"},
      {"time_unit_for_a_spatial_class", object("TSurf", "AXIS_UNIT m m ms\n" + tri + "TRGL 1 2 3\nEND\n"),
       "Feature z-axis unit (ms) is incompatible with feature class."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.expected) << c.name;
}

TEST_F(GocadReader, VertexNumbersZFactorAndAtoms) {
  // Indices follow the order of the lines, not the file's numbers: 100 is 0, the first 105 is 1,
  // 102 is 2, the second 105 is 3 and the atom 200 is 4. TRGL 100 105 102 therefore becomes 0, 3,
  // 2.
  auto r = read(object("TSurf",
                       "VRTX 100 0 0 5\nVRTX 105 1 0 5\nVRTX 102 0 1 5\nVRTX 105 9 9 9\nTRGL 100 105 102\n"
                       "ATOM 200 100\nTRGL 200 102 105\nEND\n"));
  ASSERT_TRUE(r) << r.error().message();
  const auto* tin = r->parts.at(0).get<geo::BufferedMesh<geo::Triangle>>();
  ASSERT_NE(tin, nullptr);
  // Both definitions of 105 stay; later primitives use the second.
  ASSERT_EQ(tin->vertices.size(), 5u);
  // With no ZPOSITIVE line, z is negated, so 5 is stored as -5.
  EXPECT_EQ(tin->vertices[0], (geo::Point{0, 0, -5}));
  EXPECT_EQ(tin->vertices[4], (geo::Point{0, 0, -5}));  // the atom copies the scaled point
  EXPECT_EQ(tin->primitives[0], (geo::Triangle{{0, 3, 2}}));
  EXPECT_EQ(tin->primitives[1], (geo::Triangle{{4, 2, 3}}));

  // ZPOSITIVE Elevation keeps the sign, so z stays 3.
  auto up = read(object("VSet", "ZPOSITIVE Elevation\nVRTX 1 1 2 3\nEND\n"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->parts.at(0).get<geo::BufferedPointSet>()->points.at(0), (geo::Point{1, 2, 3}));
  GocadParser temporal;
  // The parser must be set to Temporal, since a time unit is refused under the default settings.
  // Seconds become milliseconds and the sign flips: 0.5 s is stored as -500.
  temporal.temporal_z_axis = ZAxisKind::Temporal;
  auto seconds = read(object("VSet", "AXIS_UNIT m m s\nVRTX 1 1 2 0.5\nEND\n"), temporal);
  ASSERT_TRUE(seconds) << seconds.error().message();
  EXPECT_EQ(seconds->parts.at(0).get<geo::BufferedPointSet>()->points.at(0), (geo::Point{1, 2, -500}));
  EXPECT_TRUE(seconds->header.temporal_z_axis);
}

// Each column's values as text; "-" for a missing entry.
std::string column_text(const geo::GeometryHeader& header, std::size_t i) {
  // The suffix carries the column type: none for Float64, f for Float32 and i for Int64. A
  // comparison of the text thus fails on a wrong type even when the numbers agree. The last branch
  // reads the column as Int64, so it holds only for columns of these three types.
  const auto& p = header.properties.at(i).property;
  std::string out = p.name() + ":";
  for (std::size_t k = 0; k < p.len(); ++k) {
    if (k) out += ",";
    if (p.property_type() == geo::PropertyType::Float64) {
      auto v = p.column_as<geo::PropertyType::Float64>().get(k);
      out += v ? fmt::format("{}", *v) : "-";
    } else if (p.property_type() == geo::PropertyType::Float32) {
      auto v = p.column_as<geo::PropertyType::Float32>().get(k);
      out += v ? fmt::format("{}f", *v) : "-";
    } else {
      auto v = p.column_as<geo::PropertyType::Int64>().get(k);
      out += v ? fmt::format("{}i", *v) : "-";
    }
  }
  return out;
}

TEST_F(GocadReader, VertexProperties) {
  // Storage types after the three counted lines would not be read.
  const std::string layout = "PROP_STORAGE_TYPES Octet Short\nPROPERTIES a b\nESIZES 1 3\nNO_DATA_VALUES -99 -99\n";
  // The layout asks for 1 + 3 = 4 values per vertex, and the fifth value, 77, is ignored. In the
  // second row, -99.000000000000001 rounds to the double -99 and so equals the no-data value, and
  // x is not a number; both become missing entries. An ATOM brings its own values instead of
  // taking those of vertex 1.
  const std::string bytes = object("VSet", layout +
                                                "PVRTX 1 0 0 0 1.5 1.7 2 3 77\n"
                                                "PVRTX 2 0 0 0 -99 -99.000000000000001 x -2.5\n"
                                                "ATOM 3 1 abc 4 5 6\n"
                                                "END\n");
  auto r = read(bytes);
  ASSERT_TRUE(r) << r.error().message();
  const auto& header = r->parts.at(0).get<geo::BufferedPointSet>()->header;
  // The three components of b become separate columns, b, b_1 and b_2, which with a makes four.
  ASSERT_EQ(header.properties.size(), 4u);
  EXPECT_EQ(column_text(header, 0), "a:1.5,-,-");
  // Short gives an Int64 column and the fraction is cut off towards zero: 1.7 becomes 1 here, and
  // -2.5 becomes -2 in b_2.
  EXPECT_EQ(column_text(header, 1), "b:1i,-,4i");
  EXPECT_EQ(column_text(header, 2), "b_1:2i,-,5i");
  EXPECT_EQ(column_text(header, 3), "b_2:3i,-2i,6i");
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), write("props.vs", bytes)));

  struct Case {
    const char* name;
    std::string lines;
    std::string expected;
  };
  // Too few values are an error, even on a plain VRTX line, but surplus values are not. ESIZES 300
  // is refused although it is a whole number, so the accepted range ends below it. A value of
  // 1e300 in a Long column fails the read, whereas text that is no number only leaves a gap.
  const Case cases[] = {
      {"short_row", layout + "PVRTX 1 0 0 0 1 2 3\nEND\n", "found VRTX with less properties than PROPERTIES suggests"},
      {"plain_vertex_with_properties", layout + "VRTX 1 0 0 0\nEND\n",
       "found VRTX with less properties than PROPERTIES suggests"},
      {"counts_differ", "PROPERTIES a b\nESIZES 1\nNO_DATA_VALUES -99\nVRTX 1 0 0 0\nEND\n",
       "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
      {"storage_count_differs", "PROP_STORAGE_TYPES Short Long\nPROPERTIES a\nESIZES 1\nNO_DATA_VALUES -99\n"
                                "VRTX 1 0 0 0\nEND\n",
       "PROPERTIES, ESIZES and NO_DATA_VALUES must have same data-count!"},
      // Words that are not UTF-8 are named as such, not as a count that differs.
      {"names_not_utf8", "PROPERTIES a b\xff\nESIZES 1 1\nNO_DATA_VALUES -99 -99\nVRTX 1 0 0 0\nEND\n",
       "non-utf8 property-name found"},
      {"quoted_name_not_utf8", "PROPERTIES a \"b\xff\"\nESIZES 1 1\nNO_DATA_VALUES -99 -99\nVRTX 1 0 0 0\nEND\n",
       "non-utf8 property-name found"},
      {"esizes_not_utf8", "PROPERTIES a\nESIZES \xc3\nNO_DATA_VALUES -99\nVRTX 1 0 0 0\nEND\n",
       "non-utf8 property-esizes found"},
      {"no_data_not_utf8", "PROPERTIES a\nESIZES 1\nNO_DATA_VALUES -99\xe9\nVRTX 1 0 0 0\nEND\n",
       "Failed to parse nodata value"},
      {"bad_esize", "PROPERTIES a\nESIZES 300\nNO_DATA_VALUES -99\nVRTX 1 0 0 0\nEND\n",
       "value after ESIZE is no unsigned integer"},
      {"bad_no_data", "PROPERTIES a\nESIZES 1\nNO_DATA_VALUES none\nVRTX 1 0 0 0\nEND\n", "Failed to parse nodata value"},
      {"integer_out_of_range", "PROP_STORAGE_TYPES Long\nPROPERTIES a\nESIZES 1\nNO_DATA_VALUES -99\n"
                               "PVRTX 1 0 0 0 1e300\nEND\n",
       "invalid syntax: 'Could not parse float value as integer.' "},
      {"surplus_values_without_properties", "PVRTX 1 0 0 0 1 2\nEND\n", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(object("VSet", c.lines)), c.expected) << c.name;
}

TEST_F(GocadReader, CrossparseRequests) {
  const std::string bytes =
      object("VSet", "PROPERTIES a\nESIZES 1\nNO_DATA_VALUES -99\nPVRTX 1 0 0 0 2.5\nEND\n");
  GocadParser as_float32;
  // Without a request the column would be Float64; asking for Float32 changes the column itself,
  // which the f in the expected text shows.
  as_float32.crossparse_properties = {CrossParseRequest{"a", "", ParsedPropertyType::Float32}};
  auto r = read(bytes, as_float32);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(column_text(r->parts.at(0).get<geo::BufferedPointSet>()->header, 0), "a:2.5f");

  GocadParser as_int;
  // A floating-point column is not converted to integers on request: 2.5 is not cut to 2, and the
  // read fails.
  as_int.crossparse_properties = {CrossParseRequest{"a", "", ParsedPropertyType::Int64}};
  EXPECT_EQ(error_of(bytes, as_int), "Mismatched property types found when parsing Gocad mesh.");
}

// A block whose closing brace never comes is named by the readers of every
// object type; a long one is searched for its brace once, not parsed again
// at every refill, up to the largest buffer.
TEST_F(GocadReader, UnclosedBlocksAreNamed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Builds whole key lines until the requested size is reached, so the result may run over by part
  // of a line. The extra 32 bytes hold that overshoot: with seven-digit numbers a line has 25
  // bytes.
  auto entries = [](std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 32);
    for (std::size_t n = 0; out.size() < bytes; ++n) out += fmt::format("key{}:value {}\n", n, n);
    return out;
  };
  // Leaves the HEADER brace open on purpose. Keys appended to it stay inside the block until a
  // closing brace is added, as the closed.ts case does.
  const std::string open = "HEADER {\nname:obj\ncolor:1 0 0\n";
  // The message takes the word before the brace, or says "A block" where there is none. Five MiB
  // still fit the buffer, so the reader reaches the end of the file and reports a plain unclosed
  // block; 101 MiB pass the limit, and the message then names it.
  const Case cases[] = {
      {"tsurf", "GOCAD TSurf 1\n" + open, "The HEADER block is not closed"},
      {"vset_crlf", "GOCAD VSet 1\r\nHEADER {\r\nname:obj\r\n", "The HEADER block is not closed"},
      {"voxet", "GOCAD Voxet 1\n" + open, "The HEADER block is not closed"},
      {"sgrid", "GOCAD SGrid 1\nAXIS_N 2 2 2\n" + open, "The HEADER block is not closed"},
      {"block_in_the_body", "GOCAD TSurf 1\n" + std::string(kHeader) + "VRTX 1 0 0 0\nTFACE_INFO {\na:1\n",
       "The TFACE_INFO block is not closed"},
      {"unnamed_block", "GOCAD TSurf 1\n{\na:1\n", "A block is not closed"},
      {"five_megabytes", "GOCAD TSurf 1\n" + open + entries(5 * 1048576), "The HEADER block is not closed"},
      {"past_the_largest_buffer", "GOCAD TSurf 1\n" + open + entries(101 * 1048576),
       "The HEADER block is not closed within 100 MiB"},
  };
  for (const auto& c : cases) {
    // Written once per case, as the parser and the listing below both read this file, which can
    // exceed 100 MiB.
    write("open.ts", c.bytes);
    auto r = GocadParser{}.parse_file(dir_.path(), "open.ts").wait();
    EXPECT_EQ(r ? "<ok>" : r.error().message(), c.expected) << c.name;
    // The listing looks for each object's END line first.
    auto listed = header::parse_header(dir_.path(), "open.ts", GeometryType::Undefined);
    // None of the cases has an END line, so the listing gives the same message for all of them and
    // never gets to the open block.
    EXPECT_EQ(listed ? "<ok>" : listed.error().message(), "Gocad file ends with incomplete geometry.") << c.name;
  }
  // Closed after many megabytes, the block is read whole.
  write("closed.ts", "GOCAD VSet 1\n" + open + entries(3 * 1048576) + "}\nVRTX 1 0 0 0\nEND\n");
  auto closed = GocadParser{}.parse_file(dir_.path(), "closed.ts").wait();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(parts_of(*closed), "points:1");
  EXPECT_EQ(closed->header.name, "obj");
}

TEST_F(GocadReader, ByteRanges) {
  const std::string first = object("VSet", "VRTX 1 0 0 0\nEND\n");
  const std::string second = object("VSet", "VRTX 1 0 0 0\nVRTX 2 1 1 1\nEND\n");
  // The extra line feed leaves a byte after the second object, so reading one byte past its end
  // offset still finds data.
  write("two.vs", first + second + "\n");
  GocadParser p;
  // The end offset just after the END line's line feed: one more byte is read.
  p.read_offset_start = first.size();
  p.read_offset_end = first.size() + second.size();
  auto r = p.parse_file(dir_.path(), "two.vs").wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(parts_of(*r), "points:2");

  GocadParser only_end;
  // This range stops just before the line feed of the first object's END line, and the object is
  // still read whole. The start offset is left unset, which reads from the beginning of the file.
  only_end.read_offset_end = first.size() - 1;
  r = only_end.parse_file(dir_.path(), "two.vs").wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(parts_of(*r), "points:1");

  GocadParser backwards;
  backwards.read_offset_start = 10;
  backwards.read_offset_end = 5;
  r = backwards.parse_file(dir_.path(), "two.vs").wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The object's end offset 5 lies before its start offset 10");

  // A range that cuts the object short.
  GocadParser cut;
  // Six bytes back removes END with its line feed, the line feed of the vertex line and that
  // line's last digit, so no END lies in the range.
  cut.read_offset_end = first.size() - 6;
  r = cut.parse_file(dir_.path(), "two.vs").wait();
  ASSERT_FALSE(r);
}

// Every vertex, triangle and property value of a part list, exactly.
std::string contents_of(const geo::SubdividedGeometry& g) {
  std::string out;
  for (const auto& p : g.parts) {
    const auto* tin = p.get<geo::BufferedMesh<geo::Triangle>>();
    if (!tin) {
      out += "not a tin;";
      continue;
    }
    // fmt prints a double with the shortest digits that read back to the same value, so equal text
    // means equal coordinates, and -0 stays distinct from 0.
    for (const auto& v : tin->vertices) out += fmt::format("v {} {} {};", v.x, v.y, v.z);
    for (const auto& t : tin->primitives) out += fmt::format("t {} {} {};", t.vertices[0], t.vertices[1], t.vertices[2]);
    for (std::size_t i = 0; i < tin->header.properties.size(); ++i) out += column_text(tin->header, i) + ";";
  }
  return out;
}

// Vertex and triangle lines are read in bulk where they start a buffer and
// by the record rules after any other record: both readings give the same
// part, value for value, or the same error.
TEST_F(GocadReader, BulkAndRecordReadingsAgree) {
  struct Case {
    const char* name;
    std::string lines;
  };
  // These three rows open every case, so later triangles can name 100, 101 and 102 whatever the
  // case adds. Their two values fill the columns a and b of the layouts below.
  const std::string tri = "VRTX 100 0 0 0 1 2\nVRTX 101 1 0 0 1 2\nVRTX 102 0 1 0 1 2\n";
  // The table holds no expected results, because the two readings are checked only against each
  // other. The cases aim at input where a fast number or line scan could part from the record
  // rules: digits beyond double precision, denormals, signs and bare points, text glued to a
  // number, mixed blanks, carriage returns, and vertex numbers at both ends of the 64-bit range.
  const Case cases[] = {
      {"plain", tri + "PVRTX 1 1.5 2.25 -3e2 0.5 7\nTRGL 100 101 1\n"},
      {"blank_runs_and_tabs", tri + "PVRTX 2 0 0 0 0.5  \t7\nPVRTX 3 0\t0  0 0.5 7   \nTRGL 100 2 3\n"},
      {"text_tokens", tri + "PVRTX 4 0 0 0 abc 7\nPVRTX 6 0 0 0 12abc 5\nPVRTX 7 0 0 0 1.5e 5\nTRGL 4 6 7\n"},
      {"specials", tri + "PVRTX 5 0 0 0 nan -INF\nPVRTX 8 0 0 0 Infinity +inf\n"},
      {"surplus_values", tri + "PVRTX 7 0 0 0 1 2 3\nPVRTX 8 0 0 0 1 2 x\n"},
      {"near_no_data", tri + "PVRTX 8 0 0 0 -99.000000000001 -98.9\nPVRTX 9 0 0 0 -99.00000001 -99\n"},
      {"long_and_edge_numbers", tri + "PVRTX 9 0.1234567890123456789 1e-310 6700000.00000000 1.7976931348623157e308 "
                                      "4.9e-324\nPVRTX 10 123456789012345678901234 9007199254740993 1e22 1e23 2e-23\n"},
      {"exponents_and_signs", tri + "PVRTX 10 1E5 1e+5 1.e5 .5e-3 5.\nPVRTX 11 +1 -0 +0.5 -0.0 +7\nPVRTX +12 1 1 1 1 1\n"},
      {"line_endings", tri + "PVRTX 12 1 2 3 4 5\r\nTRGL 100 101 12\r\nTRGL 100 12 102 extra words\n"
                             "TRGL 12  101\t102   \nVRTX 13 1 1 1 0.25 9   \r\n"},
      {"vertex_redefined", tri + "PVRTX 100 5 5 5 5 5\nTRGL 100 101 102\n"},
      {"integer_edges", tri + "PVRTX -9223372036854775808 0 0 0 1 2\nPVRTX 9223372036854775807 0 0 0 1 2\n"
                              "TRGL -9223372036854775808 9223372036854775807 100\n"},
      {"short_row", tri + "PVRTX 14 0 0 0 1\n"},
      {"unknown_vertex", tri + "TRGL 100 101 103\n"},
      {"huge_value_for_an_integer", tri + "PVRTX 15 0 0 0 1 1e300\n"},
      {"row_ends", tri + "PVRTX 16 0 0 0 1 2\t \r\nPVRTX 17 0 0 0 1 2x\nPVRTX 18 0 0 0abc 1 2\nPVRTX 19 0 0 0 1,2 3\n"
                         "PVRTX 20 0 0 0 1 2 \n TRGL 16 17 18\nTRGL 17 18 19 \nTRGL 18 19 20\t\n"},
      {"cr_inside_a_row", tri + "PVRTX 21 0 0 0 1\r2\n"},
      {"cr_after_a_triangle", tri + "TRGL 100 101 102\r\rTRGL 100 101 102\n"},
  };
  // The same lines run against two default columns, against a Float and a Long column, and against
  // no properties at all. In the last layout the values after the coordinates are surplus.
  const std::string layouts[] = {
      "PROPERTIES a b\nESIZES 1 1\nNO_DATA_VALUES -99 -99\n",
      "PROP_STORAGE_TYPES Float Long\nPROPERTIES a b\nESIZES 1 1\nNO_DATA_VALUES -99 -99\n",
      "",
  };
  for (const auto& layout : layouts) {
    for (const auto& c : cases) {
      // The assertions below name neither the case nor the layout, so the trace adds both to a
      // failure.
      SCOPED_TRACE(fmt::format("{} with layout '{}'", c.name, layout));
      // After the comment, every line of the buffer goes through the rules.
      auto bulk = read(object("TSurf", layout + "TFACE\n" + c.lines + "END\n"));
      auto rules = read(object("TSurf", layout + "TFACE\n# rules from here on\n" + c.lines + "END\n"));
      // This must stop the test on a mismatch: the lines below take a value or an error from both
      // results according to bulk alone.
      ASSERT_EQ(bulk.has_value(), rules.has_value());
      if (bulk) EXPECT_EQ(contents_of(*bulk), contents_of(*rules));
      else EXPECT_EQ(bulk.error().message(), rules.error().message());
    }
  }
  // What both readings give for some of them.
  auto r = read(object("TSurf", layouts[1] + "TFACE\n" + tri + "PVRTX 4 0 0 0 abc 7.9\nPVRTX 5 0 0 0 -99.0000000000001 -7.9\n"
                                                          "TRGL 4 5 100\nEND\n"));
  ASSERT_TRUE(r) << r.error().message();
  // Storage type Float still gives a Float64 column, as no value carries an f. The value
  // -99.0000000000001 is a different double from -99 and yet counts as missing, so the no-data
  // comparison allows a small difference.
  EXPECT_EQ(column_text(r->parts.at(0).get<geo::BufferedMesh<geo::Triangle>>()->header, 0), "a:1,1,1,-,-");
  // Integers are cut towards zero on both sides of it: 7.9 becomes 7 and -7.9 becomes -7.
  EXPECT_EQ(column_text(r->parts.at(0).get<geo::BufferedMesh<geo::Triangle>>()->header, 1), "b:2i,2i,2i,7i,-7i");
}

TEST_F(GocadReader, LineLongerThanTheBufferIsRead) {
  // A body line of more than a mebibyte grows the buffer.
  const std::string tri = "VRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\n";
  // The long line is a comment between the vertices and their triangle, so the triangle resolves
  // only if the vertices read before the buffer grew are kept. Its 1,300,000 characters exceed the
  // 1,048,576 of a mebibyte.
  const std::string bytes = object("TSurf", tri + "# " + std::string(1'300'000, 'a') + "\nTRGL 1 2 3\nEND\n");
  auto r = read(bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(parts_of(*r), "tin:3/1");
}

// A body of several buffers: vertex and triangle lines read in bulk, with
// other records between them, keep every vertex and triangle; a triangle
// after a new part marker still may not name the first part's vertices.
TEST_F(GocadReader, BodiesOfManyBuffersKeepEveryVertexAndTriangle) {
  // Being constexpr, it can be used in the lambda without a capture as long as only its value is
  // read there.
  constexpr long kSide = 200;
  // Writes a grid of 200 by 200 vertices numbered row by row from 1000, so point i, j has the
  // number 1000 + j * 200 + i. With split set, a TFACE line falls among the triangles, after all
  // the vertices.
  const auto body = [](bool split) {
    std::string text = "PROPERTIES p q\nESIZES 1 1\nNO_DATA_VALUES -9 -9\nTFACE\n";
    for (long j = 0; j < kSide; ++j) {
      for (long i = 0; i < kSide; ++i)
        text += fmt::format("PVRTX {} {}.25 {}.5 {} {} {}\n", 1000 + j * kSide + i, i, j, (i * j) % 17, i % 7, -9);
      if (j == kSide / 2) text += "# a comment between the vertices\n";
    }
    // The atom adds one vertex to the 40,000 of the grid. It also puts another kind of record
    // between the vertex lines and the triangle lines.
    text += "ATOM 999999 1000 1 2\n";
    for (long j = 0; j + 1 < kSide; ++j) {
      if (split && j == kSide / 2) text += "TFACE\n";
      for (long i = 0; i + 1 < kSide; ++i) {
        const long a = 1000 + j * kSide + i;
        text += fmt::format("TRGL {} {} {}\n", a, a + 1, a + kSide);
      }
    }
    return text + "END\n";
  };
  const std::string bytes = object("TSurf", body(false));
  // Guards the premise of the test: if the generated text shrank to a single buffer, the checks
  // below would still pass but prove less.
  ASSERT_GT(bytes.size(), 2 * kMiB);
  auto r = read(bytes);
  ASSERT_TRUE(r) << r.error().message();
  // The expected text is tin:40001/39601, from 200 * 200 + 1 vertices and 199 * 199 triangles.
  EXPECT_EQ(parts_of(*r), fmt::format("tin:{}/{}", kSide * kSide + 1, (kSide - 1) * (kSide - 1)));
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), write("many.ts", bytes)));
  // The marker comes before row 100, whose first triangle starts at 1000 + 100 * 200 = 21000. All
  // vertices were defined under the first marker, so that number is the one reported.
  EXPECT_EQ(error_of(object("TSurf", body(true))),
            fmt::format("Vertexindex {} belongs to another part", 1000 + (kSide / 2) * kSide));
}

TEST_F(GocadReader, FilesOutsideTheRootAreRefused) {
  oxa::testing::TempDir other{"gocad_other"};
  // The file exists and holds a valid object, so a refusal can only come from where it lies.
  std::ofstream(other.path() / "x.ts") << object("VSet", "VRTX 1 0 0 0\nEND\n");
  // Reaches the same file by its absolute path and by a relative path that climbs out of the root;
  // both must be refused.
  for (const std::string& name : {(other.path() / "x.ts").string(), std::string("../") +
                                     other.path().filename().string() + "/x.ts"}) {
    auto r = GocadParser{}.parse_file(dir_.path(), name).wait();
    ASSERT_FALSE(r) << name;
    // Only the beginning is compared, as the rest of the message is left open here.
    EXPECT_TRUE(r.error().message().starts_with("Requested a non-local path")) << r.error().message();
  }
}

}  // namespace
}  // namespace oxa::parsers::gocad

namespace oxa::parsers::gocad {
namespace {

// Numbers in a run, out of order, repeated, negative and at the ends of the
// 64-bit range all find their latest entry.
TEST(VertexMapTest, EveryNumberFindsItsLatestEntry) {
  VertexMap map;
  std::vector<std::int64_t> numbers;
  // A gapless run of 2995 numbers comes first. The numbers added after it lie below, inside, right
  // after and far beyond the run; 10 repeats one from the run, and -7 occurs twice.
  for (std::int64_t n = 5; n < 3000; ++n) numbers.push_back(n);
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{-7}, std::int64_t{4}, std::int64_t{100000},
                         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                         std::int64_t{3000}, std::int64_t{10}, std::int64_t{-7}})
    numbers.push_back(n);
  // A std::map fed with the same insertions serves as the reference. For a repeated number the
  // later position wins: -7 is first inserted at 2996 and must end up with 3003.
  std::map<std::int64_t, std::uint64_t> expected;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    map.insert_or_assign(numbers[i], VertexEntry{i, {}, 0});
    expected[numbers[i]] = i;
  }
  // Counts distinct numbers, so the two repeats do not add to the size: 3004 insertions leave 3002
  // entries.
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [n, index] : expected) {
    const VertexEntry* e = map.find(n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->index, index) << n;
  }
  // Numbers never inserted must give a null pointer, including those in gaps between stored ones,
  // such as 2 between 1 and 4, and 3001 right after the extended run.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{2}, std::int64_t{3001}, std::int64_t{-1}})
    EXPECT_EQ(map.find(n), nullptr) << n;
}

}  // namespace
}  // namespace oxa::parsers::gocad
