// The header-parser dispatcher with its STL and X3D binary headers, and the
// conversions of header entries and property requests.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/testing/h2peer.hpp"
#include "text_line_reader.hpp"

namespace oxa::api {
namespace {

using parsers::FileFormat;

// Folds a result into one string, so a single EXPECT_EQ or EXPECT_NE covers both outcomes. Success
// becomes "<ok>" whatever the list holds, even when it is empty; a failure becomes its bare
// message. Comparing with NE "<ok>" therefore asks only that the call failed, while comparing with
// a message also pins the reason.
std::string error_of(const helper::Result<std::vector<HeaderEntry>>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Packs floats as consecutive 32-bit little-endian words, the byte content of the X3D binary files
// below. The string may hold zero bytes, so it must be handled by size and not as a C string.
// Three values give 12 bytes, four give 16.
std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    std::uint32_t w = std::bit_cast<std::uint32_t>(v);
    // Shifting out the low byte first fixes the order on any host: 1.0f has the bits 0x3F800000
    // and is written as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((w >> (8 * i)) & 0xff);
  }
  return out;
}

// GoogleTest builds a new fixture object for each TEST_F, so the tests do not share a directory
// object. Files that a test needs must be written inside that test.
class HeaderDispatch : public ::testing::Test {
 protected:
  oxa::testing::TempDir dir_;
};

// No file is written here. An exact refusal message, in place of a file error, is what shows that
// the format is judged before the path is touched. A dispatcher that opened the file first would
// fail these comparisons.
TEST_F(HeaderDispatch, RefusalsComeBeforeTheFile) {
  for (auto f : {FileFormat::SEGY, FileFormat::SEGYPOINT, FileFormat::SEGYLINE})
    EXPECT_EQ(error_of(parse_file_header(f, FeatureType::Segy2d, dir_.path(), "missing.sgy")),
              "Internal Error: Segy headers are parsed elsewhere.");
  // These formats share one message, so the format name is streamed into the assertion to tell
  // which one broke. A format that gains a header parser has to leave this list.
  for (auto f : {FileFormat::CSV, FileFormat::I3S, FileFormat::USD, FileFormat::OXAWEB, FileFormat::GLTF,
                 FileFormat::KML, FileFormat::GEOTIFF, FileFormat::TILES3D, FileFormat::GPKGPOINTCLOUD,
                 FileFormat::COMPOSITE_PROFILE_PARSER})
    EXPECT_EQ(error_of(parse_file_header(f, FeatureType::Profile, dir_.path(), "missing")),
              "This header parser does not support this file format yet.")
        << parsers::file_format_name(f);
}

// The entry is named after the file stem, which is why the badly encoded stems at the end fail
// although their content is a well-formed empty solid. A feature class that does not fit gives an
// empty list, whereas a file problem gives an error.
TEST_F(HeaderDispatch, StlHeader) {
  test::write_text(dir_.path() / "dome.stl", "solid dome\nendsolid dome\n");
  // Four requests that admit a TIN: the class itself, subdivided geometry, Unknown and no class at
  // all. The entry reports Tin for each of them, so the requested class acts as a filter and is
  // not copied into the result.
  for (std::optional<FeatureType> type :
       {std::optional(FeatureType::Tin), std::optional(FeatureType::SubdividedGeometry),
        std::optional(FeatureType::Unknown), std::optional<FeatureType>()}) {
    auto r = parse_file_header(FileFormat::STL, type, dir_.path(), "dome.stl");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const auto& e = r->front();
    EXPECT_EQ(e.name, "dome");
    EXPECT_EQ(e.feature_type, FeatureType::Tin);
    // The STL text carries no colour, so this is the reader's default. The first component is the
    // opacity, as the X3D colour case below shows by moving the file's fourth float to the front.
    EXPECT_EQ(e.color, (parsers::HeaderColor{1.0f, 0.0f, 1.0f, 0.0f}));
    EXPECT_TRUE(e.attributes.empty());
    EXPECT_EQ(e.z_axis, 2);
  }
  // A class mismatch is a success with nothing to list. Callers have to tell this from a failure,
  // so the result is checked before the list.
  auto lines = parse_file_header(FileFormat::STL, FeatureType::MultiLine, dir_.path(), "dome.stl");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  // The mismatch does not hide a missing file: the same MultiLine request that gave an empty list
  // for dome.stl is an error when the file is absent.
  EXPECT_NE(error_of(parse_file_header(FileFormat::STL, FeatureType::MultiLine, dir_.path(), "none.stl")), "<ok>");
  EXPECT_NE(error_of(parse_file_header(FileFormat::STL, FeatureType::Tin, dir_.path(), "../outside.stl")), "<ok>");
  // A stem that is not UTF-8 (cut short, overlong, a surrogate) names no TIN.
  for (const char* stem : {"\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    // The file is really created under the odd name, so the expected error concerns the name and
    // not a missing file. In the first case the lead byte C3 is followed by the dot of the
    // extension instead of a continuation byte.
    const std::string name = std::string(stem) + ".stl";
    test::write_text(dir_.path() / name, "solid x\nendsolid x\n");
    EXPECT_EQ(error_of(parse_file_header(FileFormat::STL, FeatureType::Tin, dir_.path(), name)), "TIN-metadata")
        << ::testing::PrintToString(name);
  }
}

// The event lists: one point set on longitude and latitude, whatever the
// feature class.
TEST_F(HeaderDispatch, EventListHeaders) {
  // The heading names five columns and the row has thirteen fields, yet ten properties are
  // expected below. The property list is thus the format's own and does not mirror the heading
  // line.
  test::write_text(dir_.path() / "events.txt",
                   "#EventID|Time|Latitude|Longitude|Depth\n"
                   "e|2011-03-11T05:46:24Z|38.3|142.4|29|us|cat|con|cid|MW|9.1|us|Honshu\n");
  // An empty file is enough for this format's header: its eleven columns are listed without any
  // content to derive them from. The file must still exist, as the lookup of "none" in the loop
  // shows.
  test::write_text(dir_.path() / "quakes.json", "");
  struct Case {
    FileFormat format;
    const char* file;
    std::size_t columns;
    const char* second_column;
  };
  // Tin is requested on purpose. The result is still a point set, so for these two formats the
  // class does not filter, unlike STL, where a mismatch empties the list.
  for (const Case& c : {Case{FileFormat::FDSN, "events.txt", 10, "Time"},
                        Case{FileFormat::SAXQUAKE, "quakes.json", 11, "ERGTIME_UTC"}}) {
    auto r = parse_file_header(c.format, FeatureType::Tin, dir_.path(), c.file);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const auto& e = r->front();
    // The extension stays in the name here, whereas the STL entry for dome.stl is just "dome".
    EXPECT_EQ(e.name, c.file);
    EXPECT_EQ(e.feature_type, FeatureType::PointSet);
    ASSERT_EQ(e.properties.size(), c.columns);
    EXPECT_EQ(e.properties[1].name, c.second_column);
    EXPECT_EQ(e.properties[1].datatype, PropertyDataType::Timestamp);
    EXPECT_EQ(e.srs, (parsers::HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326}));
    EXPECT_EQ(e.z_axis, 2);
    EXPECT_NE(error_of(parse_file_header(c.format, FeatureType::PointSet, dir_.path(), "none")), "<ok>");
  }
  // An FDSN file holding only a comment line is an error, not an empty list, and this holds
  // without a requested class too.
  test::write_text(dir_.path() / "comments.txt", "# nothing\n");
  EXPECT_EQ(error_of(parse_file_header(FileFormat::FDSN, std::nullopt, dir_.path(), "comments.txt")),
            "Invalid or empty FDSN file");
}

// An Isatis export is one grid with its field columns; a Surpac file is
// named by its last component without being opened.
TEST_F(HeaderDispatch, IsatisAndSurpacHeaders) {
  // The fields are declared in the order 2, 1 but expected as code, rock. The properties therefore
  // follow the field numbers and not the order of the lines.
  test::write_text(dir_.path() / "block.v1.csv",
                   "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=0, y0=0, z0=0,"
                   " dx=1, dy=1, dz=1, nx=1, ny=1, nz=1\n"
                   "# field=2, type=alpha, f_type=Decimal, name=\"rock\"\n"
                   "# field=1, type=numeric, f_type=Integer, name=\"code\"\n1,a\n");
  auto grid = parse_file_header(FileFormat::ISATIS, FeatureType::Voxet, dir_.path(), "block.v1.csv");
  ASSERT_TRUE(grid) << grid.error().message();
  ASSERT_EQ(grid->size(), 1u);
  // Only the last extension is dropped: block.v1.csv becomes block.v1, so dots inside the name
  // survive.
  EXPECT_EQ(grid->front().name, "block.v1");
  EXPECT_EQ(grid->front().feature_type, FeatureType::Voxet);
  EXPECT_EQ(grid->front().z_axis, static_cast<std::uint8_t>(parsers::ZAxisKind::Any));
  ASSERT_EQ(grid->front().properties.size(), 2u);
  EXPECT_EQ(grid->front().properties[0].name, "code");
  EXPECT_EQ(grid->front().properties[1].name, "rock");
  EXPECT_EQ(error_of(parse_file_header(FileFormat::ISATIS, FeatureType::Voxet, dir_.path(), "none.csv")).empty(),
            false);

  // The directory pit is never created, which proves that the header comes from the path alone.
  // The name loses its directory but keeps its extension.
  auto dtm = parse_file_header(FileFormat::SURPAC, FeatureType::Tin, dir_.path(), "pit/surface.dtm");
  ASSERT_TRUE(dtm) << dtm.error().message();
  ASSERT_EQ(dtm->size(), 1u);
  EXPECT_EQ(dtm->front().name, "surface.dtm");
  EXPECT_EQ(dtm->front().feature_type, FeatureType::Tin);
  EXPECT_EQ(dtm->front().z_axis, static_cast<std::uint8_t>(parsers::ZAxisKind::Spatial));
  // With no content to look at, the extension decides the kind, so an unknown one is refused and
  // the message quotes the file name.
  EXPECT_EQ(error_of(parse_file_header(FileFormat::SURPAC, FeatureType::Tin, dir_.path(), "surface.txt")),
            "Unknown file type surface.txt");
}

// GOCAD objects are listed with their byte ranges.
TEST_F(HeaderDispatch, GocadObjects) {
  // Both objects are built as separate strings so that the expected offsets can be taken from
  // their sizes. The text includes the line feed after END, which therefore belongs to the first
  // object's range.
  const std::string surface =
      "GOCAD TSurf 1\nHEADER {\nname:s\n}\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n";
  // The third unit of AXIS_UNIT is s, a time, and this is what makes the z-axis code of this
  // object 1 (temporal).
  const std::string line = "GOCAD PLine 1\nHEADER {\nname:l\n}\nAXIS_UNIT m m s\nVRTX 1 0 0 0\nEND\n";
  test::write_text(dir_.path() / "two.ts", surface + line);
  auto all = parse_file_header(FileFormat::GOCAD, std::nullopt, dir_.path(), "two.ts");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).name, "s");
  EXPECT_EQ(all->at(0).feature_type, FeatureType::Tin);
  EXPECT_EQ(all->at(0).read_offset_start, 0);
  // The end offset is exclusive: it equals the start of the next object, so the two ranges meet
  // without a gap or an overlap.
  EXPECT_EQ(all->at(0).read_offset_end, static_cast<std::int64_t>(surface.size()));
  EXPECT_EQ(all->at(1).feature_type, FeatureType::MultiLine);
  EXPECT_EQ(all->at(1).read_offset_start, static_cast<std::int64_t>(surface.size()));
  EXPECT_EQ(all->at(1).z_axis, 1);
  // With a class given, the same file is filtered object by object: the surface is dropped and the
  // line remains, rather than the whole file being refused.
  auto lines = parse_file_header(FileFormat::GOCAD, FeatureType::MultiLine, dir_.path(), "two.ts");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->at(0).name, "l");
  EXPECT_NE(error_of(parse_file_header(FileFormat::GOCAD, std::nullopt, dir_.path(), "../two.ts")), "<ok>");
}

// The class is checked before any file is opened here: a point set request succeeds with no file
// on disk. STL behaves the other way round and reports the missing file first.
TEST_F(HeaderDispatch, X3domBinaryHeader) {
  EXPECT_EQ(error_of(parse_file_header(FileFormat::X3DOMBIN, FeatureType::PointSet, dir_.path(), "none.coord.bin")),
            "<ok>");
  test::write_text(dir_.path() / "hill.coord.bin", floats({0, 0, 0}));
  EXPECT_NE(error_of(parse_file_header(FileFormat::X3DOMBIN, FeatureType::Tin, dir_.path(), "hill.coord.bin")), "<ok>")
      << "the index file is required";
  test::write_text(dir_.path() / "hill.indexes.bin", std::string(12, '\0'));
  auto plain = parse_file_header(FileFormat::X3DOMBIN, FeatureType::Tin, dir_.path(), "hill.coord.bin");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  // The middle part .coord is removed and .bin is kept, so hill.coord.bin is listed as hill.bin.
  EXPECT_EQ(plain->front().name, "hill.bin");
  // The colour file is optional. Without it the colour stays unset and no default is filled in,
  // unlike the STL entry.
  EXPECT_FALSE(plain->front().color);

  test::write_text(dir_.path() / "hill.color_intern.bin", floats({0.25f, 0.5f, 0.75f, 1.0f}));
  auto coloured = parse_file_header(FileFormat::X3DOMBIN, std::nullopt, dir_.path(), "hill.coord.bin");
  ASSERT_TRUE(coloured) << coloured.error().message();
  // The file stores the opacity last and HeaderColor holds it first: 0.25, 0.5, 0.75, 1.0 in the
  // file become 1.0, 0.25, 0.5, 0.75.
  EXPECT_EQ(coloured->front().color, (parsers::HeaderColor{1.0f, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(coloured->front().feature_type, FeatureType::Tin);
  // An unset z-axis kind is stored as 2.
  EXPECT_EQ(plain->front().z_axis, 2);
  EXPECT_EQ(coloured->front().z_axis, 2);

  // A colour file that exists must be complete. Three floats are 12 bytes where 16 are read, and
  // the short file fails the header instead of being treated as absent.
  test::write_text(dir_.path() / "hill.color_intern.bin", floats({0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(error_of(parse_file_header(FileFormat::X3DOMBIN, FeatureType::Tin, dir_.path(), "hill.coord.bin")),
            "failed to fill whole buffer");
}

// Each o line opens a model of its own, while both models use the same three vertices declared
// before the first one.
TEST_F(HeaderDispatch, ObjHeaderListsItsModels) {
  test::write_text(dir_.path() / "pair.obj", "mtllib pair.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\no left\nusemtl grey\n"
                                             "f 1 2 3\no right\nf 3 2 1\n");
  test::write_text(dir_.path() / "pair.mtl", "newmtl grey\nKd 0.5 0.5 0.5\n");
  auto r = parse_file_header(FileFormat::OBJ, FeatureType::Tin, dir_.path(), "pair.obj");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "left");
  // The colour comes from the Kd line of the material named by usemtl, found through mtllib beside
  // the OBJ file. Kd has three components, so the leading 1.0 is supplied by the reader.
  EXPECT_EQ((*r)[0].color, (parsers::HeaderColor{1.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ((*r)[1].name, "right");
  EXPECT_EQ((*r)[1].feature_type, FeatureType::Tin);
  for (const auto& e : *r) EXPECT_EQ(e.z_axis, 2) << e.name;
  // As with STL, a class that does not fit yields a successful empty list.
  auto lines = parse_file_header(FileFormat::OBJ, FeatureType::MultiLine, dir_.path(), "pair.obj");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

TEST_F(HeaderDispatch, ShapefileFeaturesInTheirOrder) {
  namespace gt = helper::gdal::testing;
  // The NAME field supplies the entry names checked below, and 25832 is the EPSG code expected
  // back from the written shapefile.
  gt::LayerSpec layer{"lines", wkbLineString, 25832, std::nullopt, {{"NAME", OFTString}, {"depth", OFTReal}}, {}};
  // The names are deliberately out of alphabetical order, so sorting anywhere on the way would
  // change the result.
  for (const char* name : {"c", "a", "b"})
    layer.features.push_back({"LINESTRING (0 0,1 1)", {std::string(name), 2.5}});
  gt::write_shapefile(dir_.path() / "lines.shp", layer);
  auto r = parse_file_header(FileFormat::SHP, FeatureType::Profile, dir_.path(), "lines.shp");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "c");
  EXPECT_EQ((*r)[1].name, "a");
  EXPECT_EQ((*r)[2].name, "b");
  // The requested class Profile is kept for line geometry here. SFS differs: its line_for_profile
  // case reports MultiLine for the same request.
  EXPECT_EQ((*r)[0].feature_type, FeatureType::Profile);
  ASSERT_TRUE((*r)[0].srs);
  EXPECT_EQ((*r)[0].srs->epsg, 25832);
  // A missing file is the reader's error.
  EXPECT_NE(error_of(parse_file_header(FileFormat::SHP, FeatureType::Profile, dir_.path(), "none.shp")), "<ok>");
}

// SFS and SFSPLUS: the kind of the first keyword, checked against the
// feature class, and for SFSPLUS the properties of the companion file.
struct SfsHeaderCase {
  // Labels the row in failure output through SCOPED_TRACE; it is not passed to the parser.
  std::string name;
  FileFormat format;
  // Path relative to the temporary directory. It may contain a subdirectory, which the loop
  // creates and which remains part of the entry name.
  std::string file;
  std::string text;
  // The class to filter by; nullopt accepts whatever kind the keyword gives.
  std::optional<FeatureType> type;
  // Expected: entry name and kind (no entry when the name is empty), or the error.
  std::string entry_name;
  // Compared only when an entry is expected, so rows without one leave it value-initialised.
  FeatureType kind;
  // Takes precedence when it is not empty: the row then expects a failure with exactly this
  // message, and the entry fields are ignored.
  std::string error;
};

// Three outcomes are told apart: one entry, a successful empty list when the kind does not fit the
// class, and an error when the keyword or the file name cannot be used.
TEST_F(HeaderDispatch, SfsHeaders) {
  // Several texts stop right after the opening parenthesis and still give an entry, so the header
  // does not depend on a complete geometry. The keyword has to start at the first byte, though,
  // and a bare "tin" is too short. In the names, the endings .SFS and .SFSP are removed but the
  // lower-case .sfs stays.
  const std::vector<SfsHeaderCase> cases = {
      {"upper_extension_removed", FileFormat::SFS, "wells/model.SFS", "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))",
       FeatureType::Tin, "wells/model", FeatureType::Tin, ""},
      {"lower_extension_kept", FileFormat::SFS, "model.sfs", "multipoint z ((1 2 3))", FeatureType::PointSet,
       "model.sfs", FeatureType::PointSet, ""},
      {"sfsp_removed", FileFormat::SFSPLUS, "net.SFSP", "trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2)",
       std::nullopt, "net", FeatureType::Tin, ""},
      {"collection_fits_every_class", FileFormat::SFS, "c.sfs", "geometrycollection (", FeatureType::Voxet, "c.sfs",
       FeatureType::Unknown, ""},
      {"multipolygon_is_tetrahedral", FileFormat::SFS, "t.sfs", "multipolygon z (", FeatureType::Tetrahedral,
       "t.sfs", FeatureType::Tetrahedral, ""},
      {"multipolygon_not_tin", FileFormat::SFS, "t.sfs", "multipolygon z (", FeatureType::Tin, "", {}, ""},
      {"multipoint_not_line", FileFormat::SFS, "p.sfs", "multipoint z (", FeatureType::MultiLine, "", {}, ""},
      {"line_for_profile", FileFormat::SFS, "l.sfs", "multilinestring z (", FeatureType::Profile, "l.sfs",
       FeatureType::MultiLine, ""},
      // The single geometries are listed as the parse reads them.
      {"point_as_point_set", FileFormat::SFS, "p.sfs", "point z (1 2 3)", std::nullopt, "p.sfs",
       FeatureType::PointSet, ""},
      {"linestring_as_lines", FileFormat::SFS, "l.sfs", "linestring z (0 0 0, 1 1 1)", FeatureType::Profile, "l.sfs",
       FeatureType::MultiLine, ""},
      {"polygon_as_tetrahedral", FileFormat::SFS, "g.sfs", "polygon z ((0 0 0, 1 0 0, 0 1 0, 0 0 1))",
       FeatureType::Tetrahedral, "g.sfs", FeatureType::Tetrahedral, ""},
      {"triangle_as_tin", FileFormat::SFS, "t.sfs", "triangle z ((0 0 0, 1 0 0, 0 1 0))", FeatureType::Tin, "t.sfs",
       FeatureType::Tin, ""},
      {"triangle_not_point_set", FileFormat::SFS, "t.sfs", "triangle z ((0 0 0, 1 0 0, 0 1 0))",
       FeatureType::PointSet, "", {}, ""},
      {"polyhedralsurface_refused", FileFormat::SFS, "s.sfs", "polyhedralsurface z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))",
       std::nullopt, "", {}, "Malformated SFS file. Cannot parse header."},
      {"leading_line_feed", FileFormat::SFS, "p.sfs", "\ntin (", std::nullopt, "", {}, "Invalid SFS geometry."},
      {"short_keyword", FileFormat::SFS, "p.sfs", "tin", std::nullopt, "", {}, "Invalid SFS geometry."},
      {"no_extension", FileFormat::SFS, "p", "tin (", std::nullopt, "", {}, "Invalid filename (no extension)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for wells/model.SFS. For plain names the parent is the temporary directory itself,
    // and creating a directory that exists is not an error.
    std::filesystem::create_directories((dir_.path() / c.file).parent_path());
    // Rows reuse names such as p.sfs and t.sfs, so the text must be written anew right before each
    // parse.
    test::write_text(dir_.path() / c.file, c.text);
    auto r = parse_file_header(c.format, c.type, dir_.path(), c.file);
    // Error rows also have an empty entry name, so this test has to come before the one for an
    // empty list; otherwise the success assertion below would reject them.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.entry_name.empty()) {
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().name, c.entry_name);
    EXPECT_EQ(r->front().feature_type, c.kind);
    // This also covers net.SFSP, which has no companion file here: SFSPLUS then lists no
    // properties and does not fail.
    EXPECT_TRUE(r->front().properties.empty());
  }
}

// The companion is found by inserting _property before the extension: m.sfsp leads to
// m_property.sfsp. Its first line holds the names and its second the types, paired by position.
TEST_F(HeaderDispatch, SfsplusListsThePropertyFile) {
  test::write_text(dir_.path() / "m.sfsp", "multipoint z ((1 2 3))");
  test::write_text(dir_.path() / "m_property.sfsp", "depth;porosity;facies;n;ok\nfloat;float 4 bytes;string;int;bool\n(1;2;a;3;1)");
  auto plus = parse_file_header(FileFormat::SFSPLUS, FeatureType::PointSet, dir_.path(), "m.sfsp");
  ASSERT_TRUE(plus) << plus.error().message();
  ASSERT_EQ(plus->size(), 1u);
  std::vector<std::pair<std::string, PropertyDataType>> listed;
  for (const auto& p : plus->front().properties) listed.emplace_back(p.name, p.datatype);
  // A plain float means 64 bits, and only "float 4 bytes" gives Float32. The order of the columns
  // is kept.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, PropertyDataType>>{{"depth", PropertyDataType::Float64},
                                                                           {"porosity", PropertyDataType::Float32},
                                                                           {"facies", PropertyDataType::String},
                                                                           {"n", PropertyDataType::Int},
                                                                           {"ok", PropertyDataType::Bool}}));
  // The same pair read as SFS lists no properties.
  auto plain = parse_file_header(FileFormat::SFS, FeatureType::PointSet, dir_.path(), "m.sfsp");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->front().properties.empty());
  // A bad head is an error for SFSPLUS even though the geometry is fine.
  test::write_text(dir_.path() / "m_property.sfsp", "a\nint\n1)");
  // The third line is "1)" without its opening parenthesis. The values are not listed in a header,
  // yet their start is checked, so a malformed companion fails the whole call.
  EXPECT_EQ(error_of(parse_file_header(FileFormat::SFSPLUS, FeatureType::PointSet, dir_.path(), "m.sfsp")),
            "Missing initial left paren");
}

// The default is pinned in three places that have to agree: the parser entry's code, the converted
// entry and a default-constructed HeaderEntry. Since Any is also 2, an unset kind and Any cannot
// be told apart after the conversion.
TEST(HeaderConversion, UnsetZAxisKindIsStoredAsTwo) {
  parsers::FileHeaderEntry e;
  e.name = "n";
  e.geometry_type = parsers::GeometryType::Tin;
  EXPECT_EQ(e.z_axis_code(), 2);
  auto unset = header_entry_from_parser(e);
  ASSERT_TRUE(unset) << unset.error().message();
  EXPECT_EQ(unset->z_axis, 2);
  EXPECT_EQ(HeaderEntry{}.z_axis, 2);
  const std::pair<parsers::ZAxisKind, std::uint8_t> kinds[] = {
      {parsers::ZAxisKind::Spatial, 0}, {parsers::ZAxisKind::Temporal, 1}, {parsers::ZAxisKind::Any, 2}};
  for (const auto& [kind, code] : kinds) {
    // The same entry is reused with only the axis changed, so a differing code can come from
    // nothing else.
    e.z_axis = kind;
    auto set = header_entry_from_parser(e);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->z_axis, code);
  }
}

TEST(HeaderConversion, AttributeKindsPropertyTypesAndKinds) {
  parsers::FileHeaderEntry e;
  e.name = "n";
  e.regions.push_back({});
  // The attribute values are default-constructed, so the expected data types can come only from
  // the declared kinds.
  e.attributes = {{"i", geometry::FeatureAttributeValue(), parsers::HeaderAttributeKind::Int},
                  {"c", geometry::FeatureAttributeValue(), parsers::HeaderAttributeKind::Color},
                  {"t", geometry::FeatureAttributeValue(), parsers::HeaderAttributeKind::TimeStamp}};
  e.properties = {{"vb", geometry::FeaturePropertyKind::Primitive, parsers::ParsedPropertyType::VecBool},
                  {"f32", geometry::FeaturePropertyKind::Vertex, parsers::ParsedPropertyType::Float32},
                  {"vf64", geometry::FeaturePropertyKind::Vertex, parsers::ParsedPropertyType::VecFloat64}};
  e.srs = parsers::HeaderSrs{"+proj=longlat", 4326};
  e.z_axis = parsers::ZAxisKind::Temporal;
  // The dispatcher refuses SEGY files, but the conversion still has to map this geometry type,
  // whose spelling differs between the two enums.
  e.geometry_type = parsers::GeometryType::Segy3D;
  auto r = header_entry_from_parser(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attributes[0].datatype, AttributeDataType::Int);
  EXPECT_EQ(r->attributes[1].datatype, AttributeDataType::Color);
  EXPECT_EQ(r->attributes[2].datatype, AttributeDataType::TimeStamp);
  EXPECT_EQ(r->properties[0].datatype, PropertyDataType::VecBool);
  // Pins the numeric value as well as the name, so inserting or reordering enumerators before
  // VecBool fails here.
  EXPECT_EQ(static_cast<int>(r->properties[0].datatype), 6);
  EXPECT_EQ(r->properties[0].kind, geometry::FeaturePropertyKind::Primitive);
  EXPECT_EQ(r->properties[1].datatype, PropertyDataType::Float32);
  EXPECT_EQ(r->properties[2].datatype, PropertyDataType::VecFloat64);
  EXPECT_FALSE(r->properties[0].text);
  EXPECT_EQ(r->feature_type, FeatureType::Segy3d);
  EXPECT_EQ(r->srs, e.srs);
  EXPECT_EQ(r->z_axis, 1);

  // One unknown attribute fails the entire entry, although the three before it convert. It is
  // neither skipped nor passed on as unknown.
  e.attributes.push_back({"bad", geometry::FeatureAttributeValue(), parsers::HeaderAttributeKind::Unknown});
  auto bad = header_entry_from_parser(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unknown parser attribute kind.");
}

// Integers change their name on the way: Int becomes Int64 and VecInt becomes VecInt64. The other
// types keep theirs.
TEST(CrossparseConversion, EveryTypeAndUnknown) {
  const std::vector<std::pair<PropertyDataType, parsers::ParsedPropertyType>> cases = {
      {PropertyDataType::Int, parsers::ParsedPropertyType::Int64},
      {PropertyDataType::Float64, parsers::ParsedPropertyType::Float64},
      {PropertyDataType::Bool, parsers::ParsedPropertyType::Bool},
      {PropertyDataType::String, parsers::ParsedPropertyType::String},
      {PropertyDataType::Float32, parsers::ParsedPropertyType::Float32},
      {PropertyDataType::VecInt, parsers::ParsedPropertyType::VecInt64},
      {PropertyDataType::VecBool, parsers::ParsedPropertyType::VecBool},
      {PropertyDataType::VecFloat64, parsers::ParsedPropertyType::VecFloat64},
      {PropertyDataType::VecFloat32, parsers::ParsedPropertyType::VecFloat32},
      {PropertyDataType::Timestamp, parsers::ParsedPropertyType::Timestamp},
  };
  for (const auto& [from, to] : cases) {
    auto r = crossparse_request_from_property("depth", from);
    ASSERT_TRUE(r);
    // The date format is the same for each type in the table, not just for Timestamp. It puts the
    // day first, so 11 March 2011 at 05:46:24 reads 11.03.2011 05:46:24.
    EXPECT_EQ(*r, (parsers::CrossParseRequest{"depth", "%d.%m.%Y %H:%M:%S", to}));
  }
  // Unknown has no counterpart to fall back on, so the request is refused rather than read as a
  // string or another default.
  auto unknown = crossparse_request_from_property("depth", PropertyDataType::Unknown);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Cannot convert a unknown property data type to a parser property type");
}

}  // namespace
}  // namespace oxa::api
