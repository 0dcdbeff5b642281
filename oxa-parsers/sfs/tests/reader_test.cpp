// Whole files through the readers: what each main geometry becomes, the
// errors of the stream loop and the factory, property files, and both forms.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/parsers/sfs/error.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sfs {
namespace {

namespace kit = testing::reader_kit;
using geometry::PartKind;
using geometry::Point;

// Creates the folders above the file first, so names such as "wells/model_2.sfs" work in an empty
// directory. The stream closes on return, so a reader started afterwards finds the whole text.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given. The chunk test depends on exact byte positions.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A part as the tests compare it.
struct Part {
  PartKind kind{};
  std::vector<Point> vertices;
  // Vertex indices, two, three or four to an entry depending on the kind; empty for a point set.
  // Plain vectors let one type hold all the meshes.
  std::vector<std::vector<std::uint64_t>> primitives;
  // Compares memberwise, so the order of vertices, of primitives and of the corners inside a
  // primitive counts, and coordinates must match exactly.
  friend bool operator==(const Part&, const Part&) = default;
};

// Found by GoogleTest through the namespace of Part when a comparison fails. It gives the number
// of vertices but writes out each primitive.
void PrintTo(const Part& p, std::ostream* os) {
  *os << fmt::format("kind {} with {} vertices, primitives [", static_cast<int>(p.kind), p.vertices.size());
  for (const auto& prim : p.primitives) *os << fmt::format("({}) ", fmt::join(prim, " "));
  *os << "]";
}

// Copies the vertices as they are and turns each primitive's index array into a vector, so that
// meshes of different primitive types become comparable.
template <class P>
Part mesh_part(PartKind kind, const geometry::BufferedMesh<P>& mesh) {
  Part out{kind, mesh.vertices.vec(), {}};
  for (const auto& prim : mesh.primitives.vec())
    out.primitives.emplace_back(prim.vertices.begin(), prim.vertices.end());
  return out;
}

// Reduces a geometry to comparable parts, in their stored order. The payload type is found by
// trying each get in turn, where null means that the part holds something else. A payload of a
// fifth type records a failure and is left out of the result.
std::vector<Part> parts_of(const geometry::SubdividedGeometry& g) {
  std::vector<Part> out;
  for (const auto& part : g.parts) {
    if (const auto* s = part.get<geometry::BufferedPointSet>()) out.push_back({part.kind, s->points, {}});
    else if (const auto* l = part.get<geometry::BufferedMesh<geometry::Segment>>()) out.push_back(mesh_part(part.kind, *l));
    else if (const auto* t = part.get<geometry::BufferedMesh<geometry::Triangle>>()) out.push_back(mesh_part(part.kind, *t));
    else if (const auto* h = part.get<geometry::BufferedMesh<geometry::Tetrahedron>>()) out.push_back(mesh_part(part.kind, *h));
    else ADD_FAILURE() << "unexpected part payload";
  }
  return out;
}

// Reads a file in the buffered form and waits for the result before returning. The wait has to
// happen in here, since several callers pass a temporary SfsParser that is gone once their
// statement ends.
helper::Result<geometry::SubdividedGeometry> read(const SinkReader& reader, const std::filesystem::path& root,
                                                  const std::string& name) {
  return static_cast<const BufferedParser&>(reader).parse_file(root, name).wait();
}

// Keeps the tables short. A point written in 2D is expected with z 0, so "point (7 8)" becomes
// P(7, 8, 0).
constexpr Point P(double x, double y, double z) { return Point{x, y, z}; }

struct FileCase {
  std::string name;
  std::string text;
  // Selects SfsPlusParser instead of SfsParser, which the net cases need.
  bool sfsplus;
  std::vector<Part> parts;  // empty: the error below
  // The bare message, compared in full. It is looked at only when parts is empty.
  std::string error;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTest : public ::testing::TestWithParam<FileCase> {};

// Reads each case once in the buffered form. An empty parts list means that the read must fail, so
// a successful read without parts cannot be written as a case.
TEST_P(FileTest, BuildsPartsOrFails) {
  const auto& c = GetParam();
  testing::TempDir dir;
  // The name is fixed because the errors about coordinates quote it: "`model.sfs`: vertex 1 has
  // ...".
  write_file(dir.path() / "model.sfs", c.text);
  SfsParser sfs;
  SfsPlusParser plus;
  // The cast gives both branches the type const SinkReader&, so reader refers to one of the two
  // objects above and no copy is made. Both objects must outlive it.
  const SinkReader& reader = c.sfsplus ? static_cast<const SinkReader&>(plus) : sfs;
  auto g = read(reader, dir.path(), "model.sfs");
  if (c.parts.empty()) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
    // Besides the text, the error must carry an SfsError as its cause, so that code can recognise
    // it by type. This covers the failures in the table, including those about UTF-8 and
    // coordinates.
    EXPECT_NE(g.error().cause_as<SfsError>(), nullptr);
    return;
  }
  ASSERT_TRUE(g) << g.error().format();
  EXPECT_EQ(parts_of(*g), c.parts);
  // Reached only by files that were read successfully, with the same reader as above.
  EXPECT_TRUE(kit::equal_in_both_forms(reader, dir.path(), "model.sfs"));
}

// Expected where the text ends or stalls before the reader can go on: a line feed inside a list, a
// missing closing paren, a multipoint with nothing but EMPTY. The property reader's message lacks
// the blank after "catch", so it cannot share this constant.
const std::string kIdle = "parsing error - infinite loop catch (buffer has not consumed any bytes for too long)";

// Corners shared by two triangles of a tin stay separate vertices, so two triangles give six. An
// open ring works for a triangle: of four points the first three are used. The tetrahedron's ring
// has five points and gives four vertices. The UTF-8 errors name index 22 because the good text
// before the bad byte is 22 bytes long. In infinity_in_second_geometry the multipoint holds vertex
// 0 and the line starts with vertex 1, so the bad one is vertex 2. 1e400 is too large for a double
// and turns into inf.
INSTANTIATE_TEST_SUITE_P(
    Files, FileTest,
    ::testing::Values(
        FileCase{"multilinestring",
                 "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 6 6))",
                 false,
                 {{PartKind::MultiLine,
                   {P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(5, 5, 5), P(6, 6, 6)},
                   {{0, 1}, {1, 2}, {3, 4}}}},
                 ""},
        FileCase{"tin_shared_corners_pushed_twice",
                 "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((1 0 0, 1 1 0, 0 1 0, 1 0 0)))",
                 false,
                 {{PartKind::Tin,
                   {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0)},
                   {{0, 1, 2}, {3, 4, 5}}}},
                 ""},
        FileCase{"triangle_open_ring",
                 "triangle z ((0 0 0, 1 0 0, 0 1 0, 0 0 1))",
                 false,
                 {{PartKind::Tin, {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {{0, 1, 2}}}},
                 ""},
        FileCase{"multipolygon_tetrahedron",
                 "multipolygon z (((0 0 0, 1 0 0, 0 1 0, 0 0 1, 0 0 0)))",
                 false,
                 {{PartKind::Tetrahedral, {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)}, {{0, 1, 2, 3}}}},
                 ""},
        FileCase{"multipoint_then_multilinestring_2d",
                 "multipoint z ((1 2 3), (4 5 6))\n\n  multilinestring ((0 0, 1 1))",
                 false,
                 {{PartKind::PointSet, {P(1, 2, 3), P(4, 5, 6)}, {}},
                  {PartKind::MultiLine, {P(0, 0, 0), P(1, 1, 0)}, {{0, 1}}}},
                 ""},
        FileCase{"trianglenet",
                 "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)",
                 true,
                 {{PartKind::Tin, {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)}, {{0, 1, 2}, {1, 3, 2}}}},
                 ""},
        FileCase{"tetrahedronnet_after_tin",
                 "tin z (((9 9 9, 8 8 8, 7 7 7, 9 9 9)))\ntetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 1 1), "
                 "0 1 2 3, 1 2 3 4)",
                 true,
                 {{PartKind::Tin, {P(9, 9, 9), P(8, 8, 8), P(7, 7, 7)}, {{0, 1, 2}}},
                  {PartKind::Tetrahedral,
                   {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 1, 1)},
                   {{0, 1, 2, 3}, {1, 2, 3, 4}}}},
                 ""},
        // Each main geometry of the file is read, the last one too, and
        // white space may end the file.
        FileCase{"three_mains_and_trailing_space",
                 "multipoint z ((1 1 1))\nmultipoint z ((2 2 2))\nmultipoint z ((3 3 3))\n" + std::string(300, ' ') +
                     "\n",
                 false,
                 {{PartKind::PointSet, {P(1, 1, 1)}, {}},
                  {PartKind::PointSet, {P(2, 2, 2)}, {}},
                  {PartKind::PointSet, {P(3, 3, 3)}, {}}},
                 ""},
        // A point or a line string of its own ends like every other main geometry.
        FileCase{"point_main",
                 "point z (1 2 3)\n",
                 false,
                 {{PartKind::PointSet, {P(1, 2, 3)}, {}}},
                 ""},
        FileCase{"linestring_main_then_point",
                 "linestring z (0 0 0, 1 1 1, 2 2 2)\npoint (7 8)",
                 false,
                 {{PartKind::MultiLine, {P(0, 0, 0), P(1, 1, 1), P(2, 2, 2)}, {{0, 1}, {1, 2}}},
                  {PartKind::PointSet, {P(7, 8, 0)}, {}}},
                 ""},
        FileCase{"empty_then_main_after_comma",
                 "multipoint z EMPTY, multipoint z ((1 2 3))",
                 false,
                 {{PartKind::PointSet, {P(1, 2, 3)}, {}}},
                 ""},
        FileCase{"net_in_sfs", "trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2)", false, {},
                 "Trianglenet/Tetrahedronnet only supported in SFSP"},
        FileCase{"net_vertex_missing", "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 7 2)", true, {},
                 "Vertexindex 7 not found"},
        FileCase{"leading_blank", " multipoint z ((1 2 3))", false, {}, "early End of Buffer or wrong fileformat"},
        FileCase{"byte_order_mark", "\xEF\xBB\xBFmultipoint z ((1 2 3))", false, {},
                 "early End of Buffer or wrong fileformat"},
        FileCase{"only_empty", "multipoint EMPTY", false, {}, "early End of Buffer or wrong fileformat"},
        FileCase{"line_feed_inside", "multilinestring z (\n(0 0 0, 1 1 1))", false, {}, kIdle},
        FileCase{"member_too_long", "multipoint z ((1 2 3 4))", false, {},
                 "incorrect file format! point z is missing right paren after its 3D point"},
        FileCase{"empty_sets_2d", "linestring EMPTY, multilinestring z ((0 0 0, 1 1 1))", false, {},
                 "neither 2D point nor EMPTY found in Linestring/SinglePoint"},
        FileCase{"empty_in_list", "multilinestring z ((0 0 0, EMPTY))", false, {},
                 "neither 3D point nor EMPTY found in Linestring/SinglePoint"},
        FileCase{"too_few_for_triangle", "triangle z ((0 0 0, 1 0 0))", false, {},
                 "too few points to build a triangle"},
        FileCase{"too_few_for_tetrahedron", "polygon z ((0 0 0, 1 0 0, 0 1 0))", false, {},
                 "too few points to build a Tetrahedralsurface"},
        FileCase{"too_many_closing", "multipoint EMPTY)", false, {},
                 "Statestack empty but further data found! Too many closing delimiters in Parsed File?"},
        FileCase{"polyhedralsurface", "polyhedralsurface z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", false, {},
                 "incorrect main_geometry_state or sub_geometry"},
        FileCase{"collection_main", "geometrycollection z (point z (1 2 3))", false, {}, "not implemented"},
        FileCase{"empty_file", "", false, {}, "early End of Buffer or wrong fileformat"},
        FileCase{"invalid_utf8", "multipoint z ((1 2 3))\xff", false, {},
                 "invalid utf-8 sequence of 1 bytes from index 22"},
        FileCase{"utf8_cut_by_the_end", "multipoint z ((1 2 3))\xC3", false, {},
                 "incomplete utf-8 byte sequence from index 22"},
        FileCase{"truncated", "multilinestring z ((0 0 0, 1 1 1)", false, {}, kIdle},
        FileCase{"no_vertex", "multipoint z (EMPTY)", false, {}, kIdle},
        FileCase{"empty_geometry", "multipoint z ((1 2 3))\nmultilinestring z ((1 1 1))", false, {},
                 "Parsed SFS file contains an empty geometry and will not be stored."},
        // Coordinates that are not finite numbers are refused with the
        // vertex's number in the file, counted from 0 over all geometries.
        FileCase{"nan_coordinate", "multipoint z ((1 2 3), (nan 5 6))", false, {},
                 "`model.sfs`: vertex 1 has a coordinate that is not a finite number: (NaN, 5, 6)"},
        FileCase{"infinite_coordinate", "multilinestring z ((0 0 0, 1 inf 0))", false, {},
                 "`model.sfs`: vertex 1 has a coordinate that is not a finite number: (1, inf, 0)"},
        FileCase{"overflowing_coordinate", "point z (0 0 1e400)", false, {},
                 "`model.sfs`: vertex 0 has a coordinate that is not a finite number: (0, 0, inf)"},
        FileCase{"infinity_in_second_geometry", "multipoint z ((1 1 1))\nlinestring (0 0, -1e999 Infinity)", false,
                 {}, "`model.sfs`: vertex 2 has a coordinate that is not a finite number: (-inf, inf, 0)"},
        FileCase{"nan_in_net", "trianglenet z ((0 0 0, 1 0 0, 0 NaN 0), 0 1 2)", true, {},
                 "`model.sfs`: vertex 2 has a coordinate that is not a finite number: (0, NaN, 0)"}),
    [](const auto& param_info) { return param_info.param.name; });

// Each part takes the fixed name of its main geometry, and the geometry keeps
// the name of the last one.
TEST(PartNames, FollowTheMainGeometry) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  // The third case puts the point last and the first case puts it first, so the geometry's name is
  // shown to follow position, not kind. With a single part both names are the same.
  const std::vector<Case> cases = {
      {"multipoint z ((1 2 3))\nmultilinestring z ((0 0 0, 1 1 1))", {"Point-Metadata", "Multiline-Metadata"}},
      {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", {"Tin-Metadata"}},
      {"polygon z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 0 0 0))\npoint z (1 2 3)", {"Tetrahedral-Metadata", "Point-Metadata"}},
      {"linestring z (0 0 0, 1 1 1)", {"Multiline-Metadata"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, because the cases share one file name.
    testing::TempDir dir;
    write_file(dir.path() / "model.sfs", c.text);
    auto g = read(SfsParser{}, dir.path(), "model.sfs");
    // Must stop the test on failure, as the lines below dereference g. The case's text is added
    // because the loop gives no other hint of which one failed.
    ASSERT_TRUE(g) << c.text << ": " << g.error().format();
    std::vector<std::string> names;
    for (const auto& part : g->parts) names.push_back(part.header().name);
    EXPECT_EQ(names, c.parts) << c.text;
    // back() needs at least one expected name, which each case above has.
    EXPECT_EQ(g->header.name, c.parts.back()) << c.text;
    EXPECT_TRUE(kit::equal_in_both_forms(SfsParser{}, dir.path(), "model.sfs")) << c.text;
  }
}

// The header announces the kind of part that the parse makes of the file's
// first main geometry.
TEST(Header, ListsWhatTheParseReads) {
  // The header and the parts use two different enums for the kind, so each case states both.
  struct Case {
    std::string text;
    GeometryType listed;
    PartKind parsed;
  };
  const Case cases[] = {
      {"point z (1 2 3)\n", GeometryType::PointSet, PartKind::PointSet},
      {"linestring z (0 0 0, 1 1 1)", GeometryType::MultiLine, PartKind::MultiLine},
      {"polygon z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 0 0 0))", GeometryType::Tetrahedral, PartKind::Tetrahedral},
      {"triangle z ((0 0 0, 1 0 0, 0 1 0, 0 0 0))", GeometryType::Tin, PartKind::Tin},
      {"multipoint z ((1 2 3))", GeometryType::PointSet, PartKind::PointSet},
      {"multilinestring z ((0 0 0, 1 1 1))", GeometryType::MultiLine, PartKind::MultiLine},
      {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", GeometryType::Tin, PartKind::Tin},
      {"multipolygon z (((0 0 0, 1 0 0, 0 1 0, 0 0 1, 0 0 0)))", GeometryType::Tetrahedral, PartKind::Tetrahedral},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    write_file(dir.path() / "model.sfs", c.text);
    // The header must come out the same whether the caller asks for no particular type or for
    // exactly the one in the file.
    for (GeometryType requested : {GeometryType::Undefined, c.listed}) {
      auto header = parse_header(dir.path(), "model.sfs", false, requested);
      ASSERT_TRUE(header) << c.text << ": " << header.error().message();
      // Two checks are needed: the call can fail, and a successful call can still hold no header.
      // The next line dereferences both levels.
      ASSERT_TRUE(*header) << c.text;
      EXPECT_EQ((*header)->geometry_type, c.listed) << c.text;
    }
    auto g = read(SfsParser{}, dir.path(), "model.sfs");
    ASSERT_TRUE(g) << c.text << ": " << g.error().message();
    // front() on an empty list would be undefined, so an empty result has to end the test here.
    ASSERT_FALSE(g->parts.empty()) << c.text;
    EXPECT_EQ(g->parts.front().kind, c.parsed) << c.text;
  }
  // No part is made of a polyhedral surface, so the header refuses it.
  testing::TempDir dir;
  write_file(dir.path() / "model.sfs", "polyhedralsurface z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))");
  auto refused = parse_header(dir.path(), "model.sfs", false, GeometryType::Undefined);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Malformated SFS file. Cannot parse header.");
  // The parse refuses the same text, so header and parse agree. Its message is checked in the
  // table of FileTest.
  EXPECT_FALSE(read(SfsParser{}, dir.path(), "model.sfs"));
}

// Property files: declarations, values, crossparse requests.
struct PropertyCase {
  std::string name;
  std::string properties;
  // Assigned to the reader's crossparse_properties before the read; empty leaves the declared
  // types as they are.
  std::vector<CrossParseRequest> requests;
  // Expected column names and values as text, or the error.
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  // When this is set the read must fail, and columns is not looked at.
  std::string error;
};

void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

// Puts the type into the text, so a column with the right numbers but the wrong type does not
// match: 1 becomes "i1" as an integer, "d1" as a double and "f1" as a float. A missing value is
// "-", which differs from an empty string, "''".
std::string text_of(const geometry::PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Each payload is an optional, so this asks whether there is a value, not what it is. A
        // stored false passes on and becomes "false". The test has to come before the dereferences
        // below.
        if (!v) return "-";
        // if constexpr compiles only the branch that fits the type; with a plain if, the string
        // branch would not compile for numbers. Other types yield "?", which no case expects.
        if constexpr (std::is_same_v<T, std::optional<std::string>>) return "'" + *v + "'";
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return fmt::format("i{}", *v);
        else if constexpr (std::is_same_v<T, std::optional<double>>) return fmt::format("d{}", *v);
        else if constexpr (std::is_same_v<T, std::optional<float>>) return fmt::format("f{}", *v);
        else if constexpr (std::is_same_v<T, std::optional<bool>>) return *v ? "true" : "false";
        else return "?";
      },
      value.payload());
}

class PropertyTest : public ::testing::TestWithParam<PropertyCase> {};

// Each case puts its property text beside the same geometry of two points, hence two values in
// each expected column. An error in the property file fails the whole read, although the geometry
// itself is good.
TEST_P(PropertyTest, DeclaresAndFills) {
  const auto& c = GetParam();
  testing::TempDir dir;
  write_file(dir.path() / "wells/model_2.sfs", "multipoint z ((0 0 0), (1 1 1))");
  // The companion's name has "_property" in front of the last underscore part: model_2 goes with
  // model_property_2. Without such a part it goes at the end, as in m_property.sfs further down.
  write_file(dir.path() / "wells/model_property_2.sfs", c.properties);
  SfsParser reader;
  reader.crossparse_properties = c.requests;
  auto g = read(reader, dir.path(), "wells/model_2.sfs");
  if (!c.error.empty()) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(g) << g.error().format();
  EXPECT_EQ(g->header.name, "Point-Metadata");
  // parts[0] is used below, so any other count must stop the test.
  ASSERT_EQ(g->parts.size(), 1u);
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  for (const auto& p : g->parts[0].header().properties) {
    // emplace_back returns the new pair, and the binding refers into the vector. It is used only
    // until the next round, when the vector may grow and move its elements.
    auto& [name, values] = columns.emplace_back(p.property.name(), std::vector<std::string>{});
    for (std::size_t i = 0; i < p.property.len(); ++i) values.push_back(text_of(p.property.get_value(i)));
  }
  // Compares names, types and values, and also the order of the columns, which is that of the
  // declaration line.
  EXPECT_EQ(columns, c.columns);
  EXPECT_TRUE(kit::equal_in_both_forms(reader, dir.path(), "wells/model_2.sfs"));
}

// The line break and the five tabs are part of the message, which is compared character by
// character.
const std::string kTupleError = "property values arent float OR /\n\t\t\t\t\tproperty data is no multiple of properties";
using Cols = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Sets the name and the wanted type; the other fields of the request keep their defaults.
CrossParseRequest request(std::string name, ParsedPropertyType type) {
  CrossParseRequest r;
  r.prop_name_in_file = std::move(name);
  r.requested_type = type;
  return r;
}

// A plain "float" is read as a double, "float 4 bytes" as a float. Blanks around a string are
// dropped, those inside are kept: " x y " gives 'x y'. An empty field is a missing value for a
// float but an empty string for a string column. Text behind the closing paren is ignored. Three
// values for two columns are an error. A request for a name that the file does not declare changes
// nothing, even if its type would not fit.
INSTANTIATE_TEST_SUITE_P(
    Properties, PropertyTest,
    ::testing::Values(
        PropertyCase{"int_float", "n;x\nint;float\n(1;2.5;2;3.5)", {}, Cols{{"n", {"i1", "i2"}}, {"x", {"d2.5", "d3.5"}}},
                     ""},
        PropertyCase{"missing_value", "n;x\nint;float\n(1;;\n2;3.5)", {}, Cols{{"n", {"i1", "i2"}}, {"x", {"-", "d3.5"}}},
                     ""},
        PropertyCase{"all_types",
                     "a;b;c;d\nfloat 4 bytes;bool;string;float 8 bytes\n( 0.5 ; 1 ; x y ; 7 ;\n 2 ; 0 ; ; 8 )trailing",
                     {},
                     Cols{{"a", {"f0.5", "f2"}}, {"b", {"true", "false"}}, {"c", {"'x y'", "''"}}, {"d", {"d7", "d8"}}},
                     ""},
        PropertyCase{"request_int_for_float", "x\nfloat\n(1;2)", {request("x", ParsedPropertyType::Int64)},
                     Cols{{"x", {"i1", "i2"}}}, ""},
        PropertyCase{"request_for_other_name", "x\nint\n(1;2)", {request("y", ParsedPropertyType::Bool)},
                     Cols{{"x", {"i1", "i2"}}}, ""},
        PropertyCase{"request_bool_for_float", "x\nfloat 8 bytes\n(1;2)", {request("x", ParsedPropertyType::Bool)},
                     {}, "Incompatible properties: Trying to parse a native Float32 property as Bool. This is not permitted."},
        PropertyCase{"request_timestamp_for_string", "x\nstring\n(a;b)", {request("x", ParsedPropertyType::Timestamp)},
                     {}, "SFS parser supports only Long Float, Int, Sting and Bool properties."},
        PropertyCase{"paren_too_early", "n;x\nint;float\n(1;2.5;2)", {}, {}, kTupleError},
        PropertyCase{"section_unclosed", "n\nint\n(1;2;", {}, {},
                     "parsing error - infinite loop catch(buffer has not consumed any bytes for too long)"},
        PropertyCase{"no_left_paren", "n\nint\n1;2)", {}, {}, "Missing initial left paren"}),
    [](const auto& param_info) { return param_info.param.name; });

// The companion file is optional: without it the read succeeds and the part has no columns.
TEST(Properties, NoPropertyFileMeansNoColumns) {
  testing::TempDir dir;
  write_file(dir.path() / "m.sfs", "multipoint z ((0 0 0))");
  auto g = read(SfsParser{}, dir.path(), "m.sfs");
  ASSERT_TRUE(g) << g.error().format();
  EXPECT_TRUE(g->parts.at(0).header().properties.empty());
}

// The link lies inside the root but its target does not. The read still succeeds, as if there were
// no property file, instead of reporting an error.
TEST(Properties, CompanionOutsideTheRootIsNotRead) {
  testing::TempDir dir;
  write_file(dir.path() / "root/m.sfs", "multipoint z ((0 0 0))");
  write_file(dir.path() / "outside/m_property.sfs", "x\nint\n(1)");
  std::error_code ec;
  // The error_code overload does not throw when the link cannot be made; the check below then ends
  // the test, which would show nothing without the link.
  std::filesystem::create_symlink(dir.path() / "outside/m_property.sfs", dir.path() / "root/m_property.sfs", ec);
  ASSERT_FALSE(ec);
  auto g = read(SfsParser{}, dir.path() / "root", "m.sfs");
  ASSERT_TRUE(g) << g.error().format();
  EXPECT_TRUE(g->parts.at(0).header().properties.empty());
}

TEST(Files, BadFileNames) {
  testing::TempDir dir;
  // The file exists, so the error below comes from its name and not from a failed open.
  write_file(dir.path() / "model", "multipoint z ((0 0 0))");
  auto no_dot = read(SfsParser{}, dir.path(), "model");
  ASSERT_FALSE(no_dot);
  EXPECT_EQ(no_dot.error().message(), "Invalid filename (no extension)");
  // For this name and the next, which leads out of the root, only the failure is checked and not
  // its message.
  EXPECT_FALSE(read(SfsParser{}, dir.path(), "missing.sfs"));
  EXPECT_FALSE(read(SfsParser{}, dir.path(), "../x.sfs"));
}

// A file of several chunks whose chunk boundaries cut a number (geometry
// file) and a two-byte character (property file) reads what was written.
TEST(Chunks, BoundariesInsideNumbersAndCharacters) {
  testing::TempDir dir;
  std::string geometry = "multipoint z (";
  std::string properties = "name;v\nstring;int\n(";
  // The values are read in chunks from right behind the "(".
  const std::size_t head = properties.size();
  std::vector<Point> expected;
  std::vector<std::string> names;
  bool number_cut = false;
  bool char_cut = false;
  // Runs until both texts have at least 3 * 65536 = 196608 bytes, so that each spans several
  // chunks of 65536.
  for (int i = 0; geometry.size() < 3 * 65536 || properties.size() < 3 * 65536; ++i) {
    if (i > 0) geometry += ", ";
    // Multiples of 1/8 and 1/2 of this size are exact in a double, so the numbers survive the way
    // through text and the vertices can be compared with ==.
    const double x = 1000.125 + i;
    const std::string point = fmt::format("({} {} -{})", x, i, 0.5 * i);
    // Bytes from the end of the text so far to the next chunk boundary, between 1 and 65536. With
    // 65530 bytes written it is 6.
    const std::size_t boundary = 65536 - (geometry.size() % 65536);
    // True when the boundary falls inside the point's text, with at least one character behind the
    // opening paren before it and at least one in front of the closing paren after it.
    if (boundary > 1 && boundary < point.size() - 1) number_cut = true;
    geometry += point;
    expected.push_back(P(x, i, -0.5 * i));
    // The two escaped bytes form one character. The brace behind them also ends the second escape,
    // which would otherwise take in a following hex digit.
    std::string name = fmt::format("n\xC3\xA9{}", i);
    const std::string lead = i > 0 ? ";" : "";
    std::string field = lead + name + ";" + std::to_string(i);
    // Blanks before the name put the character's first byte last in the chunk.
    const std::size_t first_byte = properties.size() - head + field.find('\xC3');
    // Picks the first field whose character starts 1 to 59 bytes before offset 65535. Fields are
    // much shorter than 60 bytes, so the loop cannot step over this window.
    if (!char_cut && first_byte < 65535 && first_byte + 60 > 65535) {
      // With first_byte at 65500 this inserts 35 blanks, which moves the first byte to 65535, the
      // last of the first chunk; the second byte then opens the next one. The reader drops the
      // blanks, so the expected name is unchanged.
      field = lead + std::string(65535 - first_byte, ' ') + name + ";" + std::to_string(i);
      char_cut = true;
    }
    properties += field;
    // In quotes, the way text_of writes a string.
    names.push_back(fmt::format("'{}'", name));
  }
  geometry += ")";
  properties += ")";
  write_file(dir.path() / "big.sfs", geometry);
  write_file(dir.path() / "big_property.sfs", properties);
  // These checks guard the test itself: if the text had missed the boundaries, a good read would
  // prove nothing about them.
  EXPECT_TRUE(number_cut);
  ASSERT_TRUE(char_cut);
  // Confirms the arithmetic above on the finished text, counted from behind the "(".
  ASSERT_EQ(properties[head + 65535], '\xC3');
  auto g = read(SfsParser{}, dir.path(), "big.sfs");
  ASSERT_TRUE(g) << g.error().format();
  const auto parts = parts_of(*g);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].vertices, expected);
  const auto& columns = g->parts[0].header().properties;
  ASSERT_EQ(columns.size(), 2u);
  // The lengths must agree before the loop reads values by index.
  ASSERT_EQ(columns[0].property.len(), expected.size());
  // ASSERT rather than EXPECT, so a shifted column stops at its first wrong value instead of
  // reporting thousands.
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(text_of(columns[0].property.get_value(i)), names[i]);
  EXPECT_TRUE(kit::equal_in_both_forms(SfsParser{}, dir.path(), "big.sfs"));
}

}  // namespace
}  // namespace oxa::parsers::sfs
