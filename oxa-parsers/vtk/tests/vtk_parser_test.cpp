/*
 * Checks the VTK reader by writing files into a temporary folder and reading them back, mostly in
 * two forms: the buffered one, which returns the whole geometry, and the upload one, which sends
 * it in chunks. Tables of cases drive the tests of imports, refusals and grids; builders write one
 * grid as ASCII, binary or XML, and the ASCII reading serves as the yardstick for the others.
 * Further tests cut or flip bytes and accept either an error with a typed cause or equal results
 * in both forms. The last tests cap the address space in a child process and use a client that
 * counts vertices instead of storing them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lz4.h>
#include <lzma.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures.hpp"
#include "oxa/geometry/error.hpp"
#include "oxa/geometry/voxet.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/vtk/error.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/cutting_sink.hpp"
#include "oxa/testing/reader_kit/recording.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "vav_id/vtk_file.hpp"

namespace oxa::parsers::vtk {
namespace {

// A report's text without the source location, which differs between readers.
std::string message_without_location(const oxa::helper::Report& r) {
  // Without a "Location:" in the text, find gives npos and substr then returns the whole text, so
  // such reports are compared in full.
  const std::string text = r.format();
  return text.substr(0, text.find("Location:"));
}

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace geo = geometry;
using ::testing::HasSubstr;

// Creates the parent folders first, because names such as parts/mesh_0.vtu and run.2/model lie
// below the root. Binary mode keeps the bytes as given, which the binary grids and the byte flips
// depend on. The stream is a temporary, so it is flushed and closed when the statement ends,
// before a reader opens the file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own folder, filled with the importable fixtures, and one reader. Tests add
// their own files beside the fixtures through write.
class VtkFiles : public ::testing::Test {
 protected:
  // The whole set is written for each test, because mesh.pvtu needs parts/mesh_0.vtu on disk next
  // to it.
  void SetUp() override {
    for (const auto& f : testing::importable_fixtures()) write_file(dir_.path() / f.name, f.text);
  }
  // Returns the name, relative to the root, so that the call can stand as the argument of read or
  // of a comparison. An existing file of that name is replaced, which the damage loops use to
  // write thousands of variants under one name.
  std::string write(const std::string& name, const std::string& text) {
    write_file(dir_.path() / name, text);
    return name;
  }
  // The buffered form: parse_file without a sink, waited for here, so the outcome is complete when
  // this returns.
  helper::Result<geo::SubdividedGeometry> read(const std::string& name) const {
    return reader_.parse_file(dir_.path(), name).wait();
  }
  // A damaged file either fails with an error whose text is that of its
  // typed cause (the reader's, the file library's, the model's or the
  // geometry's, such as a grid whose axes a flipped byte made parallel), or
  // reads alike in both forms. Gives whether it failed.
  bool expect_named_cause_or_equal_forms(const std::string& name, const std::string& label) const {
    // The buffered read decides the branch. On success the file is read again in both forms and
    // compared, since damage may leave a file that still parses, with other values in it.
    auto result = read(name);
    if (result) {
      EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), name)) << label;
      return false;
    }
    // Each kind of cause is tried in turn and the first that matches gives the expected text. An
    // empty cause therefore means that the failure carried none of the four types.
    const helper::Report& e = result.error();
    std::string cause;
    if (const auto* r = e.cause_as<VtkReaderError>()) cause = display(*r);
    else if (const auto* l = e.cause_as<VtkLibraryError>()) cause = display(*l);
    else if (const auto* m = e.cause_as<VtkModelError>()) cause = display(*m);
    else if (const auto* g = e.cause_as<geo::GeometryError>()) cause = geo::display(*g);
    EXPECT_FALSE(cause.empty()) << label << ": a failure without a typed cause: " << e.format();
    // The whole message is compared, not a part of it, so a wrapper that adds words of its own
    // around the cause would fail here.
    EXPECT_EQ(e.message(), cause) << label;
    return true;
  }

  oxa::testing::TempDir dir_;
  VtkParser reader_;
};

// Brings the three numeric column types the tests meet to double, so that one expected list serves
// them all. A null or a value of another type becomes -999999, which keeps the positions aligned
// and makes the comparison fail at the right index. The integers used here, up to 4294967295, are
// exact as doubles.
std::vector<double> floats_of(const kit::DecodedProperty& p) {
  std::vector<double> out;
  for (const auto& v : p.values) {
    if (const auto* f = v.template get_if<geo::PropertyType::Float32>(); f && *f) out.push_back(**f);
    else if (const auto* d = v.template get_if<geo::PropertyType::Float64>(); d && *d) out.push_back(**d);
    else if (const auto* i = v.template get_if<geo::PropertyType::Int64>(); i && *i) out.push_back(double(**i));
    else out.push_back(-999999);
  }
  return out;
}

// The parameter type settles how the nested braces are read: each inner pair is one primitive's
// list of point indices.
std::vector<std::vector<std::uint64_t>> prims(std::initializer_list<std::vector<std::uint64_t>> list) { return list; }

// One importable file and what must come out of it. The file name also gives the test its name.
struct ImportCase {
  std::string file;
  geo::PartKind kind;
  std::string name;
  // The number of explicit vertices. It is 0 for voxets and elevation grids, whose positions
  // follow from origin, directions and bound instead.
  std::size_t vertices;
  std::vector<std::vector<std::uint64_t>> primitives;
  // (column name, cell data, values) in column order
  std::vector<std::tuple<std::string, bool, std::vector<double>>> columns;
  // Extra checks for one kind, such as bounds and directions; nullptr where the common checks are
  // enough.
  std::function<void(const kit::DecodedFeature&)> more;
};

// GoogleTest finds this overload by argument lookup and prints the file name in place of the bytes
// of the struct.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.file; }

class Imports : public VtkFiles, public ::testing::WithParamInterface<ImportCase> {};

// Compares the two forms first and then checks one of them against the table. As the forms are
// already known to agree, looking at from_memory covers the upload form too.
TEST_P(Imports, BothFormsGiveTheGeometryWithAlignedColumns) {
  const ImportCase& c = GetParam();
  ASSERT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), c.file));
  auto both = kit::run_both_forms(reader_, dir_.path(), c.file);
  ASSERT_TRUE(both) << both.error().format();
  const kit::DecodedFeature& f = both->from_memory;
  // Asserted rather than expected, since parts[0] is read next. The same holds for the column
  // count further down, which guards the indexing in the loop.
  ASSERT_EQ(f.parts.size(), 1u);
  const kit::DecodedPart& part = f.parts[0];
  EXPECT_EQ(part.kind, c.kind);
  EXPECT_EQ(f.feature.name, c.name);
  EXPECT_EQ(part.vertices.size(), c.vertices);
  EXPECT_EQ(part.primitives, c.primitives);
  ASSERT_EQ(part.properties.size(), c.columns.size());
  for (std::size_t i = 0; i < c.columns.size(); ++i) {
    const auto& [name, cell_data, values] = c.columns[i];
    EXPECT_EQ(part.properties[i].name, name);
    // Values stored per cell must arrive as a property of primitives and values stored per point
    // as one of vertices. Where a cell splits into several primitives, its value has to appear
    // once for each of them.
    EXPECT_EQ(part.properties[i].kind, cell_data ? geo::FeaturePropertyKind::Primitive : geo::FeaturePropertyKind::Vertex);
    EXPECT_EQ(floats_of(part.properties[i]), values) << name;
  }
  // An empty std::function tests as false, so rows that give nullptr skip this.
  if (c.more) c.more(f);
}

// The expected counterpart of the fixtures' generated runs. Exact comparison works because starts
// and steps such as 0.25 and 0.5 are exact in binary and fit into the six decimals written to the
// file.
std::vector<double> ramp(int count, double first, double step) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

// Columns stand in import order, cell data before point data, not in file order. In lines.vtk the
// one-point line still uses up its value 8, so the last segment gets 9. In strips.vtk the strip 0
// 1 2 3 4 becomes 0 1 2, then 2 1 3 with its first two corners swapped, then 2 3 4; its id -3
// appears three times and the second strip's 4 once. Column B has three components and is not
// expected.
const ImportCase kImports[] = {
    {"points.vtk", geo::PartKind::PointSet, "Borehole 7", 4, {}, {{"depth", false, {1.5, 2.5, 3.5, 4.5}}},
     [](const kit::DecodedFeature& f) {
       // The fourth point is the last triple of the POINTS list, so this also shows that no
       // coordinate was shifted on the way.
       EXPECT_EQ(f.parts[0].vertices[3], (geo::Point{0, 1, 2}));
     }},
    // A cell value repeats once per segment of its line; a one-point line adds none.
    {"lines.vtk", geo::PartKind::MultiLine, "faults", 5, prims({{0, 1}, {1, 2}, {3, 4}}),
     {{"zone", true, {7, 7, 9}}, {"code", false, {200, 1, 2, 3, 255}}}, nullptr},
    // Each strip gives all its triangles, every second one turned.
    {"strips.vtk", geo::PartKind::Tin, "strips", 6, prims({{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {1, 2, 5}}),
     {{"id", true, {-3, -3, -3, 4}}, {"A", true, {0.5, 0.5, 0.5, 1.5}}, {"C", true, {4294967295.0, 4294967295.0, 4294967295.0, 0}}},
     nullptr},
    {"tets.vtk", geo::PartKind::Tetrahedral, "solid", 5, prims({{0, 1, 2, 3}, {1, 2, 3, 4}}),
     {{"t", false, {10, 11, 12, 13, 14}}}, nullptr},
    // A grid's upper corner lies one past its last node, so no node is lost.
    {"cube.vtk", geo::PartKind::Voxet, "cube", 0, {}, {{"amp", false, ramp(60, 0.25, 1.0)}},
     [](const kit::DecodedFeature& f) {
       const auto& p = f.parts[0];
       // DIMENSIONS 3 4 5 give nodes 0 to 2, 0 to 3 and 0 to 4, hence the upper corner 3, 4, 5.
       EXPECT_EQ(p.bound, (geo::GridBound{{0, 0, 0}, {3, 4, 5}}));
       ASSERT_TRUE(p.orientation);
       // Each direction is one grid step: the spacing 1, 2, 0.5 along the axes.
       EXPECT_EQ(p.orientation->u_direction, (geo::Vec3{1, 0, 0}));
       EXPECT_EQ(p.orientation->v_direction, (geo::Vec3{0, 2, 0}));
       EXPECT_EQ(p.orientation->w_direction, (geo::Vec3{0, 0, 0.5}));
       EXPECT_EQ(p.origin, (geo::Point{10, 20, 30}));
     }},
    {"sgrid.vtk", geo::PartKind::SGrid, "bent", 6, {}, {{"p", false, {1, 2, 3, 4, 5, 6}}},
     [](const kit::DecodedFeature& f) {
       EXPECT_EQ(f.parts[0].bound, (geo::GridBound{{0, 0, 0}, {3, 2, 1}}));
       EXPECT_EQ(f.parts[0].vertices[1], (geo::Point{1, 0, 0.5}));
     }},
    {"dem.vtk", geo::PartKind::ElevationGrid, "dem", 0, {},
     {{"facies", true, {1, 2, 3, 4, 5, 6}}, {"slope", false, ramp(12, 0.5, 0.25)}},
     [](const kit::DecodedFeature& f) {
       // No grid is declared in dem.vtk; it is recognized from quads over 12 points in 3 rows of
       // 4. The step 10 comes from x = 100, 110, 120, 130 and the step 5 from y = 200, 205, 210.
       // The origin is the first point with its own height 1, and the heights are kept as a list
       // in point order.
       const auto& p = f.parts[0];
       EXPECT_EQ(p.bound, (geo::GridBound{{0, 0, 0}, {4, 3, 1}}));
       ASSERT_TRUE(p.orientation);
       EXPECT_EQ(p.orientation->u_direction, (geo::Vec3{10, 0, 0}));
       EXPECT_EQ(p.orientation->v_direction, (geo::Vec3{0, 5, 0}));
       EXPECT_EQ(p.origin, (geo::Point{100, 200, 1}));
       ASSERT_TRUE(p.elevations);
       ASSERT_EQ(p.elevations->size(), 12u);
       EXPECT_EQ((*p.elevations)[11], 12.0);
     }},
    {"mesh.vtu", geo::PartKind::Tin, "", 4, prims({{0, 1, 2}, {2, 1, 3}}),
     {{"zone", true, {5, 6}}, {"h", false, {1, 2, 3, 4}}}, nullptr},
    // The piece file is found beside the parallel file.
    {"mesh.pvtu", geo::PartKind::Tin, "", 4, prims({{0, 1, 2}, {2, 1, 3}}),
     {{"zone", true, {5, 6}}, {"h", false, {1, 2, 3, 4}}}, nullptr},
    {"image.vti", geo::PartKind::Voxet, "", 0, {}, {{"rock", true, ramp(9, 1, 1)}},
     [](const kit::DecodedFeature& f) {
       // The extent 2 5 0 3 1 1 names the first and last node of each axis, so the upper corner is
       // one more: 6, 4, 2. The start of the extent stays in the bound, and the origin below is
       // the file's Origin as written. Four by four nodes in one layer leave 3 * 3 = 9 cells, one
       // for each rock value.
       EXPECT_EQ(f.parts[0].bound, (geo::GridBound{{2, 0, 1}, {6, 4, 2}}));
       EXPECT_EQ(f.parts[0].orientation->u_direction, (geo::Vec3{-1, 0, 0}));
       EXPECT_EQ(f.parts[0].origin, (geo::Point{1.5, 2.5, -10}));
     }},
    {"grid.vts", geo::PartKind::SGrid, "", 6, {}, {{"poro", false, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}},
     [](const kit::DecodedFeature& f) { EXPECT_EQ(f.parts[0].bound, (geo::GridBound{{0, 0, 0}, {3, 2, 1}})); }},
    // An empty polygon list counts as none.
    {"wells.vtp", geo::PartKind::MultiLine, "", 4, prims({{3, 2}, {2, 1}, {1, 0}}), {{"well", true, {-3, -3, -3}}},
     nullptr},
};

// GoogleTest accepts only letters, digits and underscores in such names, so the dot is replaced:
// mesh.vtu becomes mesh_vtu. Two files whose names differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Kinds, Imports, ::testing::ValuesIn(kImports), [](const auto& param_info) {
  std::string name = param_info.param.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// ---- refusals ----

std::string legacy_grid(const std::string& points, const std::string& cells, const std::string& types,
                        const std::string& tail = "") {
  // Joins the sections as given, without checking counts, so a caller can declare something that
  // its lists do not hold. Each section has to end in its own newline; the tail takes attribute
  // data.
  return "# vtk DataFile Version 3.0\nt\nASCII\nDATASET UNSTRUCTURED_GRID\n" + points + cells + types + tail;
}

// One triangle as a VTK XML unstructured grid, points of `point_type`.
std::string xml_triangle(const std::string& point_type, const std::string& data) {
  // `data` goes in front of the points, where a PointData or CellData element can stand. The cell
  // is one triangle, type 5, over the three points.
  return R"(<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian">
<UnstructuredGrid><Piece NumberOfPoints="3" NumberOfCells="1">)" +
         data + R"(<Points><DataArray type=")" + point_type +
         R"(" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0</DataArray></Points>
<Cells><DataArray type="Int32" Name="connectivity" format="ascii">0 1 2</DataArray><DataArray type="Int32" Name="offsets" format="ascii">3</DataArray><DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells>
</Piece></UnstructuredGrid></VTKFile>)";
}

// The corners of a unit square, so 0 to 3 are the valid indices and the cases below go past them
// with 4 and 9. The table below uses this string while it is being initialized, and globals of one
// source file are initialized in order, so it has to stay above that table.
const std::string kFourPoints = "POINTS 4 float\n0 0 0 1 0 0 0 1 0 1 1 0\n";

// One file that must be refused. Its label becomes the test's name and so may hold only letters,
// digits and underscores.
struct Refusal {
  std::string label;
  // The ending matters: it selects the legacy or the XML reader, and the case without one is
  // refused for that.
  std::string file;
  std::string text;
  // Any part of the formatted report; it is searched for, not compared as a whole.
  std::string error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

class Refusals : public VtkFiles, public ::testing::WithParamInterface<Refusal> {};

// The buffered read is checked first, then the comparison run, which has to fail with the same
// text.
TEST_P(Refusals, FailWithTheirMessageInBothForms) {
  const Refusal& r = GetParam();
  const std::string name = write(r.file, r.text);
  auto result = read(name);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().format(), HasSubstr(r.error));
  auto both = kit::run_both_forms(reader_, dir_.path(), name);
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().format(), HasSubstr(r.error));
}

// Each entry is built around one fault. In too_few_point_values, h has 3 values for 4 points,
// which would shift a column if it were let through. quads_out_of_order holds the two cells of a 3
// by 2 grid in swapped order, and points_off_the_lattice has x = 2.5 where the even step needs 2.
// zero_spacing and quads_sharing_x both leave a direction of zero length, which is reported as
// parallel vectors.
const Refusal kRefusals[] = {
    {"hexahedra", "hex.vtk",
     legacy_grid("POINTS 8 float\n0 0 0 1 0 0 1 1 0 0 1 0 0 0 1 1 0 1 1 1 1 0 1 1\n", "CELLS 1 9\n8 0 1 2 3 4 5 6 7\n",
                 "CELL_TYPES 1\n12\n"),
     "Unsupported geometry (cell) type: Hexahedron"},
    {"mixed_cells", "mixed.vtk",
     legacy_grid(kFourPoints, "CELLS 2 9\n3 0 1 2\n4 0 1 3 2\n", "CELL_TYPES 2\n5\n9\n"), "Cell types are not equal"},
    {"no_cells", "empty.vtk", legacy_grid(kFourPoints, "CELLS 0 0\n", "CELL_TYPES 0\n"), "Empty geometry"},
    {"vertex_cells", "verts.vtk", legacy_grid(kFourPoints, "CELLS 1 2\n1 0\n", "CELL_TYPES 1\n1\n"), "Unexpected Data"},
    {"polygons", "polys.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET POLYDATA\n" + kFourPoints + "POLYGONS 1 4\n3 0 1 2\n",
     "Unsupported geometry type"},
    {"lines_and_polygons", "both.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET POLYDATA\n" + kFourPoints + "LINES 1 3\n2 0 1\nPOLYGONS 1 4\n3 0 1 2\n",
     "Contains multiple data types"},
    {"rectilinear", "rect.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET RECTILINEAR_GRID\nDIMENSIONS 2 1 1\nX_COORDINATES 2 float\n0 1\n"
     "Y_COORDINATES 1 float\n0\nZ_COORDINATES 1 float\n0\n",
     "Input geometry type is not supported by the vtk parser."},
    {"integer_points", "ints.vtu", xml_triangle("Int32", ""), "Unsupported point coordinate type"},
    {"zero_spacing", "flat.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 2 2\nORIGIN 0 0 0\nSPACING 1 0 1\n",
     "Parallel vectors are not valid to describe a Grid."},
    {"quads_sharing_x", "samex.vtk",
     legacy_grid("POINTS 4 float\n0 0 0 0 0 0 0 1 0 0 1 0\n", "CELLS 1 5\n4 0 1 3 2\n", "CELL_TYPES 1\n9\n"),
     "Parallel vectors are not valid to describe a Grid."},
    {"no_extension", "model", "# vtk DataFile Version 3.0\n", "No file extension could be extracted"},
    {"parse_error", "broken.vtk", "# vtk DataFile Version 3.0\nt\nASCII\nDATASET NOTHING\n", "Parse error"},
    {"xml_error", "broken.vtu", "<VTKFile type=\"UnstructuredGrid\"", "XML error"},
    {"two_pieces", "two.vtu",
     R"(<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian">
<UnstructuredGrid>
<Piece NumberOfPoints="3" NumberOfCells="1"><Points><DataArray type="Float32" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0</DataArray></Points>
<Cells><DataArray type="Int32" Name="connectivity" format="ascii">0 1 2</DataArray><DataArray type="Int32" Name="offsets" format="ascii">3</DataArray><DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells></Piece>
<Piece NumberOfPoints="3" NumberOfCells="1"><Points><DataArray type="Float32" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0</DataArray></Points>
<Cells><DataArray type="Int32" Name="connectivity" format="ascii">0 1 2</DataArray><DataArray type="Int32" Name="offsets" format="ascii">3</DataArray><DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells></Piece>
</UnstructuredGrid></VTKFile>)",
     "File contains multiple pieces"},
    // Damaged content that would otherwise shift columns or address missing points.
    {"index_past_the_points", "far.vtk",
     legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 9\n", "CELL_TYPES 1\n5\n"), "A cell refers to a point that does not exist"},
    {"line_index_past_the_points", "farline.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET POLYDATA\n" + kFourPoints + "LINES 1 3\n2 0 4\n",
     "A cell refers to a point that does not exist"},
    {"short_triangle", "short.vtk", legacy_grid(kFourPoints, "CELLS 1 3\n2 0 1\n", "CELL_TYPES 1\n5\n"),
     "A cell has too few points for its kind"},
    {"short_tetra", "shorttet.vtk", legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 2\n", "CELL_TYPES 1\n10\n"),
     "A cell has too few points for its kind"},
    {"too_few_point_values", "fewer.vtk",
     legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 2\n", "CELL_TYPES 1\n5\n", "POINT_DATA 4\nFIELD f 1\nh 1 3 float\n1 2 3\n"),
     "Array does not hold one value per element: h holds 3 values for 4 points"},
    {"too_many_cell_values", "more.vtk",
     legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 2\n", "CELL_TYPES 1\n5\n",
                 "CELL_DATA 1\nFIELD f 1\nz 1 2 int\n1 2\n"),
     "Array does not hold one value per element: z holds 2 values for 1 cells"},
    {"quads_out_of_order", "shuffled.vtk",
     legacy_grid("POINTS 6 float\n0 0 0 1 0 0 2 0 0 0 1 0 1 1 0 2 1 0\n", "CELLS 2 10\n4 1 2 5 4\n4 0 1 4 3\n",
                 "CELL_TYPES 2\n9\n9\n"),
     "The quad cells do not form a regular grid"},
    {"quads_not_covering_the_points", "ragged.vtk",
     legacy_grid("POINTS 7 float\n0 0 0 1 0 0 2 0 0 0 1 0 1 1 0 2 1 0 3 3 3\n", "CELLS 2 10\n4 0 1 4 3\n4 1 2 5 4\n",
                 "CELL_TYPES 2\n9\n9\n"),
     "The quad cells do not form a regular grid"},
    {"points_off_the_lattice", "bent.vtk",
     legacy_grid("POINTS 6 float\n0 0 0 1 0 0 2.5 0 0 0 1 0 1 1 0 2 1 0\n", "CELLS 2 10\n4 0 1 4 3\n4 1 2 5 4\n",
                 "CELL_TYPES 2\n9\n9\n"),
     "The quad cells do not form a regular grid"},
    {"grid_points_short_of_extent", "shortgrid.vtk",
     "# vtk DataFile Version 3.0\nt\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 3 2 1\nPOINTS 5 float\n"
     "0 0 0 1 0 0 2 0 0 0 1 0 1 1 0\n",
     "The number of points does not match the grid's extent"},
    // Names, titles and piece names are UTF-8 as Unicode defines it, in both
    // kinds of file: no overlong forms, no surrogates, nothing past U+10FFFF.
    {"title_with_an_overlong_form", "overlong_title.vtk",
     "# vtk DataFile Version 3.0\nt\xC0\xAF\nASCII\nDATASET POLYDATA\n" + kFourPoints + "POLYGONS 1 4\n3 0 1 2\n", "Parse error: MapRes"},
    {"field_name_with_a_surrogate", "surrogate_name.vtk",
     legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 2\n", "CELL_TYPES 1\n5\n", "POINT_DATA 4\nFIELD f 1\nh\xED\xA0\x80 1 4 float\n1 2 3 4\n"),
     "Parse error: MapRes"},
    {"field_name_past_the_last_code_point", "past_name.vtk",
     legacy_grid(kFourPoints, "CELLS 1 4\n3 0 1 2\n", "CELL_TYPES 1\n5\n", "POINT_DATA 4\nFIELD f 1\nh\xF4\x90\x80\x80 1 4 float\n1 2 3 4\n"),
     "Parse error: MapRes"},
    {"piece_name_with_a_surrogate", "surrogate_piece.pvtu",
     "<VTKFile type=\"PUnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
     "<PUnstructuredGrid GhostLevel=\"0\"><PPoints><PDataArray type=\"Float32\" NumberOfComponents=\"3\"/></PPoints>\n"
     "<Piece Source=\"part.vt\xED\xA0\x80\"/></PUnstructuredGrid></VTKFile>",
     "invalid UTF-8 at byte"},
    {"piece_outside_the_root", "escape.pvtu",
     R"(<VTKFile type="PUnstructuredGrid" version="1.0" byte_order="LittleEndian">
<PUnstructuredGrid GhostLevel="0"><PPoints><PDataArray type="Float32" NumberOfComponents="3"/></PPoints>
<Piece Source="../../etc/passwd.vtu"/></PUnstructuredGrid></VTKFile>)",
     "piece file ../../etc/passwd.vtu"},
};

// The labels are used as they are, so they must be unique as well as plain.
INSTANTIATE_TEST_SUITE_P(Files, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) { return param_info.param.label; });

// What the refusals above leave: well-formed names and titles of more than
// ASCII, up to the last code point, read alike in both forms.
TEST_F(VtkFiles, WellFormedNamesOfMoreThanAsciiImport) {
  // The title mixes two-byte and three-byte characters. The second field's name ends in F4 8F BF
  // BF, which is U+10FFFF, the highest code point; the refused field name above has F4 90 80 80,
  // the next value after it.
  const std::string name =
      write("names.vtk", "# vtk DataFile Version 3.0\nBohrung K\xC3\xB6ln \xE6\x9D\xB1\nASCII\nDATASET UNSTRUCTURED_GRID\n" +
                             kFourPoints + "CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\nPOINT_DATA 4\nFIELD f 2\nh\xC3\xB6he 1 4 float\n"
                             "1 2 3 4\nlast\xF4\x8F\xBF\xBF 1 4 float\n5 6 7 8\n");
  ASSERT_TRUE(read(name)) << read(name).error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), name));
}

TEST_F(VtkFiles, FileNamesOutsideTheRootOrMissingAreRefusedBeforeTheExtension) {
  // The third name decides the order of the checks: it is missing and has no extension either, and
  // the error must still not be the one about the extension.
  for (const std::string name : {"../outside.vtk", "missing.vtk", "missing"}) {
    auto result = read(name);
    ASSERT_FALSE(result) << name;
    EXPECT_THAT(result.error().format(), ::testing::Not(HasSubstr("No file extension"))) << name;
  }
}

TEST_F(VtkFiles, OnlyALowerCaseVtkExtensionSelectsTheLegacyReader) {
  // Entry 0 is a valid legacy file, so the failures below come from the choice of reader and not
  // from the content.
  const std::string legacy = testing::importable_fixtures()[0].text;
  // The legacy text ends up with the XML reader for all three names. In run.2/model the dot of the
  // folder is enough to count as an extension, while plain model among the refusals has no dot and
  // is turned away for that.
  for (const std::string name : {"upper.VTK", "mixed.Vtk", "run.2/model"}) {
    write(name, legacy);
    auto result = read(name);
    ASSERT_FALSE(result) << name;
    EXPECT_THAT(result.error().format(), HasSubstr("XML error")) << name;
  }
}

// A long regular grid stored with 32-bit coordinates far from the origin is
// still regular, though its points are rounded.
TEST_F(VtkFiles, ARoundedLongQuadGridIsAnElevationGrid) {
  // Near x = 512345 neighbouring floats lie 0.03125 apart, and near y = 5801234 they lie 0.5
  // apart. The second row, at 5801241.8, is therefore stored as 5801242, and the steps along x are
  // uneven by a few hundredths. The check for a regular grid has to allow for that over 400
  // columns.
  constexpr int kColumns = 400;
  std::string points, cells;
  // Points go row by row with the column running fastest, so point (col, row) has index col + 400
  // * row; the quads below rely on this.
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < kColumns; ++col)
      points += std::to_string(float(512345.67 + col * 10.01)) + " " + std::to_string(float(5801234.5 + row * 7.3)) +
                " " + std::to_string(col % 7) + "\n";
  // Each quad goes around its square: col, col + 1, then the two points above in reverse. Column 0
  // gives 4 0 1 401 400. There are 399 quads with five numbers each, so the CELLS line reads 399
  // 1995.
  for (int col = 0; col + 1 < kColumns; ++col)
    cells += "4 " + std::to_string(col) + " " + std::to_string(col + 1) + " " + std::to_string(col + 1 + kColumns) +
             " " + std::to_string(col + kColumns) + "\n";
  std::string types;
  for (int col = 0; col + 1 < kColumns; ++col) types += "9\n";
  const std::string name =
      write("long.vtk", legacy_grid("POINTS " + std::to_string(2 * kColumns) + " float\n" + points,
                                    "CELLS " + std::to_string(kColumns - 1) + " " + std::to_string(5 * (kColumns - 1)) +
                                        "\n" + cells,
                                    "CELL_TYPES " + std::to_string(kColumns - 1) + "\n" + types));
  auto result = read(name);
  ASSERT_TRUE(result) << result.error().format();
  // The pointer is null when the part is of another kind, for instance if the quads had not been
  // taken as a grid, so it is asserted before use.
  const auto* grid = result->parts.at(0).get<geo::BufferedVoxet>();
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->bound, (geo::GridBound{{0, 0, 0}, {kColumns, 2, 1}}));
}

// ---- binary legacy grids ----

// A legacy unstructured grid written in each form the reader takes a
// different way through: ASCII, BINARY with offsets and connectivity (read
// straight from the file), BINARY with count-prefixed cells, double points.
struct LegacyGrid {
  // Also the title line of the legacy files, and therefore the feature name the two readings are
  // compared on, besides being the test's name.
  std::string label;
  std::vector<float> points;  // x, y, z of each point in turn
  std::vector<std::vector<std::uint64_t>> cells;
  // The VTK code: 5 triangle, 6 triangle strip, 9 quad, 10 tetrahedron, 3 line.
  int type;  // of every cell
  std::vector<float> heights;  // point data
  std::vector<std::int32_t> zones;  // cell data
  std::string error;  // empty when the grid imports
};

void PrintTo(const LegacyGrid& g, std::ostream* os) { *os << g.label; }

// Builds the bytes by shifting, so the result does not depend on the host's byte order: the lowest
// byte goes to the last place and the 32-bit value 1 becomes 00 00 00 01. The bit_cast needs equal
// sizes, so only types of 4 or 8 bytes compile.
template <class T>
std::string big_endian(T value) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  const U bits = std::bit_cast<U>(value);
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) out[sizeof(T) - 1 - i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// The number of the form goes into file names and trace messages; Ascii comes first and serves as
// the reference.
enum class GridForm { Ascii, BinaryOffsets, BinaryCounts, BinaryDoubles };

// Writes the same grid in the chosen form, so that any difference between two readings comes from
// the reader's path and not from the content.
std::string legacy_grid_file(const LegacyGrid& g, GridForm form) {
  const bool ascii = form == GridForm::Ascii;
  const bool counts = form == GridForm::BinaryCounts;
  // `as` only carries the type to store; its value is not used. In the binary forms each value is
  // converted to it and written big-endian, as legacy VTK files store numbers, while ASCII prints
  // the value in the list's own type. The newline ends the section in both.
  const auto list = [&](auto values, auto as) {
    std::string out;
    for (const auto v : values) out += ascii ? std::to_string(v) + " " : big_endian(static_cast<decltype(as)>(v));
    return out + "\n";
  };
  // For the cells 0 1 2 and 2 1 3 the offsets become 0 3 6, the connectivity 0 1 2 2 1 3 and the
  // prefixed list 3 0 1 2 3 2 1 3. The leading 0 makes the offsets one longer than the number of
  // cells.
  std::vector<std::uint64_t> offsets{0}, connectivity, prefixed;
  for (const auto& c : g.cells) {
    connectivity.insert(connectivity.end(), c.begin(), c.end());
    offsets.push_back(connectivity.size());
    prefixed.push_back(c.size());
    prefixed.insert(prefixed.end(), c.begin(), c.end());
  }
  const std::string n = std::to_string(g.cells.size());
  // The version has to fit the layout of the cells: 5.1 brought the OFFSETS and CONNECTIVITY
  // lists, and 4.2 still has a count in front of each cell.
  std::string text = std::string("# vtk DataFile Version ") + (counts ? "4.2" : "5.1") + "\n" + g.label + "\n" +
                     (ascii ? "ASCII" : "BINARY") + "\nDATASET UNSTRUCTURED_GRID\n";
  const std::string points = std::to_string(g.points.size() / 3);
  // Turning a float into a double is exact, so the double form holds the same coordinates and must
  // give the same geometry.
  if (form == GridForm::BinaryDoubles) text += "POINTS " + points + " double\n" + list(g.points, double{});
  else text += "POINTS " + points + " float\n" + list(g.points, float{});
  if (counts) {
    text += "CELLS " + n + " " + std::to_string(prefixed.size()) + "\n" + list(prefixed, std::int32_t{});
  } else {
    // In this layout the first number on the CELLS line is the length of the offsets, not the
    // number of cells: four triangles give CELLS 5 12.
    text += "CELLS " + std::to_string(offsets.size()) + " " + std::to_string(connectivity.size()) +
            "\nOFFSETS vtktypeint64\n" + list(offsets, std::int64_t{}) + "CONNECTIVITY vtktypeint64\n" +
            list(connectivity, std::int64_t{});
  }
  text += "CELL_TYPES " + n + "\n" + list(std::vector<int>(g.cells.size(), g.type), std::int32_t{});
  // The section declares the size of its own list, so a grid with three heights for six points
  // writes POINT_DATA 3 and is refused by the comparison with the points, not by a list that ends
  // early.
  if (!g.zones.empty())
    text += "CELL_DATA " + std::to_string(g.zones.size()) + "\nSCALARS zone int 1\nLOOKUP_TABLE default\n" + list(g.zones, std::int32_t{});
  if (!g.heights.empty())
    text += "POINT_DATA " + std::to_string(g.heights.size()) + "\nSCALARS height float 1\nLOOKUP_TABLE default\n" + list(g.heights, float{});
  return text;
}

class BinaryLegacyGrids : public VtkFiles, public ::testing::WithParamInterface<LegacyGrid> {};

// The ASCII file is read first and must do what the table says; each binary form is then held to
// that outcome, whether a geometry or an error.
TEST_P(BinaryLegacyGrids, ReadAsTheirAsciiForm) {
  const LegacyGrid& g = GetParam();
  const std::string ascii = write("ascii.vtk", legacy_grid_file(g, GridForm::Ascii));
  // Kept for the whole loop below, as the reference for each binary form.
  auto expected = kit::run_both_forms(reader_, dir_.path(), ascii);
  if (g.error.empty()) {
    ASSERT_TRUE(expected) << expected.error().format();
  } else {
    ASSERT_FALSE(expected);
    EXPECT_THAT(expected.error().format(), HasSubstr(g.error));
  }
  for (const GridForm form : {GridForm::BinaryOffsets, GridForm::BinaryCounts, GridForm::BinaryDoubles}) {
    SCOPED_TRACE(int(form));
    const std::string name = write("binary" + std::to_string(int(form)) + ".vtk", legacy_grid_file(g, form));
    auto both = kit::run_both_forms(reader_, dir_.path(), name);
    // Asserted, because what follows uses either both values or both errors.
    ASSERT_EQ(both.has_value(), expected.has_value());
    if (!both) {
      // The text has to agree up to the source location, since another path through the reader may
      // raise the same error from another place.
      EXPECT_EQ(message_without_location(both.error()), message_without_location(expected.error()));
      continue;
    }
    // Memory is compared with memory and upload with upload, so a fault in only one of the two
    // ways shows by itself.
    EXPECT_THAT(kit::differences(expected->from_memory, both->from_memory), ::testing::IsEmpty());
    EXPECT_THAT(kit::differences(expected->from_upload, both->from_upload), ::testing::IsEmpty());
  }
}

// Six points, so indices 0 to 5 are valid; the faulty grids use 6 and 9. Negative and fractional
// heights make a wrong byte order visible, and all of them survive six decimals of ASCII
// unchanged.
const std::vector<float> kSquare{0, 0, 0, 1, 0, 0.5f, 0, 1, 1.5f, 1, 1, -2, 2, 0, 3, 2, 1, 4};

// Later tests pick entries by position: the XML table takes 0 to 8, and the damage tests take 0
// and 2, so new grids belong at the end. In strips, the six-point strip gives four triangles, the
// empty cell none and the last one, so the zones 4, 5, 6 become 4 4 4 4 6.
const LegacyGrid kLegacyGrids[] = {
    {"triangles", kSquare, {{0, 1, 2}, {2, 1, 3}, {1, 4, 3}, {3, 4, 5}}, 5, {1, 2, 3, 4, 5, 6}, {7, -8, 9, 10}, ""},
    // An empty cell gives no triangle and its value none either.
    {"strips", kSquare, {{0, 1, 2, 3, 4, 5}, {}, {0, 1, 2}}, 6, {}, {4, 5, 6}, ""},
    {"tetrahedra", kSquare, {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}}, 10, {1, 2, 3, 4, 5, 6}, {}, ""},
    {"quads", {0, 0, 1, 1, 0, 2, 2, 0, 3, 0, 1, 4, 1, 1, 5, 2, 1, 6}, {{0, 1, 4, 3}, {1, 2, 5, 4}}, 9, {1, 2, 3, 4, 5, 6},
     {1, 2}, ""},
    {"lines", kSquare, {{0, 1}, {1, 2}}, 3, {}, {}, "Unexpected Data"},
    {"index_past_the_points", kSquare, {{0, 1, 2}, {2, 1, 6}}, 5, {}, {}, "A cell refers to a point that does not exist"},
    {"short_triangle", kSquare, {{0, 1, 2}, {2, 1}}, 5, {}, {}, "A cell has too few points for its kind"},
    // The index is reported though the short cell comes first.
    {"short_triangle_then_index_past", kSquare, {{0, 1, 2}, {2, 1}, {3, 4, 9}}, 5, {}, {},
     "A cell refers to a point that does not exist"},
    {"short_tetra", kSquare, {{0, 1, 2, 3}, {2, 1, 3}}, 10, {}, {}, "A cell has too few points for its kind"},
    {"too_few_heights", kSquare, {{0, 1, 2}}, 5, {1, 2, 3}, {}, "Array does not hold one value per element"},
};

INSTANTIATE_TEST_SUITE_P(Forms, BinaryLegacyGrids, ::testing::ValuesIn(kLegacyGrids),
                         [](const auto& param_info) { return param_info.param.label; });

// Cut short while its lists are streamed from it, a file ends the read in an
// error rather than the program, and what was read is not taken as the file.
TEST_F(VtkFiles, AFileCutShortWhileReadIsIncomplete) {
  // A grid of 3000 points and 2998 triangles takes well over 100 KB in this form, so its lists
  // cannot be taken in with one small read. The offsets form is used because its points and cells
  // are read straight from the file.
  LegacyGrid g{"big", {}, {}, 5, {}, {}, ""};
  for (int i = 0; i < 3000; ++i) g.points.insert(g.points.end(), {float(i), float(i % 7), 0.5f * float(i)});
  for (std::uint64_t i = 0; i + 2 < 3000; ++i) g.cells.push_back({i, i + 1, i + 2});
  const std::string name = write("big.vtk", legacy_grid_file(g, GridForm::BinaryOffsets));
  // The sink gets the path of the very file that is being read, so the file has to be written
  // before the sink is made.
  kit::CuttingSink sink(dir_.path() / name, 200);
  // The cast picks the reader's interface that takes a sink, which lets the test put its own sink
  // into the middle of the read.
  auto read = static_cast<const SinkReader&>(reader_).parse(dir_.path(), name, sink);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "The file is incomplete");
}

// The same grids as VTK XML files: ascii arrays are converted into the
// document's lists, Base64 ones (appended, or inline and long, plain or
// compressed) are streamed from the file's text; all read alike, faults
// included.
struct XmlGrid {
  LegacyGrid grid;
  // XML offsets hold the end of each cell without a leading 0. Lists such as 6 3 9 or 3 7 put a
  // fault here that could not be expressed through the cells.
  std::vector<std::int64_t> offsets;  // in place of the cells' own when given
  // 2 writes coordinate pairs; the declared number of points is then the number of coordinates
  // divided by 2.
  std::uint32_t point_components = 3;
  // Whether every array holds what the piece declares; an appended array
  // is read by the declared count alone, so that a fault then shows as
  // another one.
  bool as_declared = true;
};

void PrintTo(const XmlGrid& g, std::ostream* os) { *os << g.grid.label; }

enum class Packer { Zlib, Lz4, Lzma };

// Compresses one block as a whole and returns just the bytes used, since each block's compressed
// size goes into the header of the array. When LZ4 or xz reports a failure the result is an empty
// string.
std::string pack(std::string_view raw, Packer packer) {
  std::string out;
  switch (packer) {
    case Packer::Zlib: {
      // `size` goes in as the room available and comes back as the length written, so the buffer
      // is made for the worst case first and shrunk afterwards.
      uLongf size = compressBound(raw.size());
      out.resize(size);
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
      out.resize(size);
      break;
    }
    case Packer::Lz4:
      out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
      out.resize(static_cast<std::size_t>(LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                                                               static_cast<int>(out.size()))));
      break;
    case Packer::Lzma: {
      std::size_t used = 0;
      // Half the input plus 4096 bytes is enough for what is packed here: blocks of 16 bytes,
      // where the constant leaves room for the stream's own framing, and long runs of zeros, which
      // shrink to very little. Large blocks that hardly compress would not fit and would give the
      // empty result.
      out.resize(raw.size() / 2 + 4096);
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(raw.data()),
                                  raw.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
        used = 0;
      out.resize(used);
      break;
    }
  }
  return out;
}

// Uncompressed: appended, or inline (big-endian, 64-bit headers, Int32
// indices, Float64 points); compressed in blocks of 16 bytes, the same
// layouts, the appended ones with zlib or xz and the inline ones with LZ4.
enum class XmlGridForm { Ascii, Appended, Inline, AppendedZlib, InlineLz4, AppendedXz };

// Nothing for the uncompressed forms; the caller takes that as the sign to write a plain byte
// count in front of the data and no compressor attribute.
std::optional<Packer> packer_of(XmlGridForm form) {
  switch (form) {
    case XmlGridForm::AppendedZlib: return Packer::Zlib;
    case XmlGridForm::InlineLz4: return Packer::Lz4;
    case XmlGridForm::AppendedXz: return Packer::Lzma;
    default: return std::nullopt;
  }
}


// Three bytes become four symbols, and missing bytes at the end become padding: the single byte 01
// gives AQ==. The casts to unsigned char keep bytes from 0x80 up from being sign-extended over
// their neighbours.
std::string base64_text(const std::string& bytes) {
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kSymbols[(v >> 18) & 63];
    out += kSymbols[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kSymbols[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kSymbols[v & 63] : '=';
  }
  return out;
}

// Appended: little-endian, 32-bit header, Int64 indices, Float32 points.
// Inline: big-endian, 64-bit header, Int32 indices, Float64 points, each
// text behind a long run of blanks so that it is long enough to stream.
// `damaged_points` spoils the last compressed block of the points.
std::string xml_grid_file(const XmlGrid& x, XmlGridForm form, bool damaged_points = false) {
  const LegacyGrid& g = x.grid;
  // For XML the offset is taken after a cell's points are added, so two triangles give 3 6,
  // without the leading 0 of the legacy layout.
  std::vector<std::int64_t> offsets, connectivity;
  for (const auto& c : g.cells) {
    for (const std::uint64_t i : c) connectivity.push_back(static_cast<std::int64_t>(i));
    offsets.push_back(static_cast<std::int64_t>(connectivity.size()));
  }
  if (!x.offsets.empty()) offsets = x.offsets;
  // One flag decides byte order, header width and number types together, so the inline and
  // appended forms differ in all of them at once.
  const bool big = form == XmlGridForm::Inline || form == XmlGridForm::InlineLz4;
  const bool inline_text = big;
  const std::optional<Packer> packer = packer_of(form);
  // Grows with each call of `array` in an appended form, so the calls below also set where each
  // array's data lies. No statement makes more than one such call, which keeps that order fixed.
  std::string appended;
  // Writes one DataArray element and, for the appended forms, stores its data as a side effect. As
  // in the legacy builder, `as` only names the stored type.
  const auto array = [&](const std::string& type, const std::string& name, auto values, auto as,
                         std::uint32_t components = 1) {
    std::string head = "<DataArray type=\"" + type + "\" Name=\"" + name + "\" NumberOfComponents=\"" +
                       std::to_string(components) + "\" format=\"";
    if (form == XmlGridForm::Ascii) {
      std::string text;
      for (const auto v : values) text += std::to_string(static_cast<decltype(as)>(v)) + " ";
      return head + "ascii\">" + text + "</DataArray>\n";
    }
    std::string bytes;
    for (const auto v : values) {
      const auto value = static_cast<decltype(as)>(v);
      // A single byte has no byte order, and big_endian takes only 4 or 8 bytes, so the cell types
      // go through here.
      if constexpr (sizeof(value) == 1) {
        bytes += static_cast<char>(value);
      } else if (big) {
        bytes += big_endian(value);
      } else {
        // Copies the value as it lies in memory, so the little-endian forms count on a
        // little-endian host, as does the narrow branch of `word` below.
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
      }
    }
    // A header number in the width the file declares: eight bytes for the big-endian forms, and
    // the low four bytes of the value for the others.
    const auto word = [&](std::uint64_t w) {
      return big ? big_endian(w) : std::string(reinterpret_cast<const char*>(&w), 4);
    };
    std::string text;
    if (!packer) {
      // Byte count and data are encoded together as one Base64 text. The compressed branch encodes
      // the header by itself, because a reader must know the block sizes before it can find the
      // blocks.
      text = base64_text(word(bytes.size()) + bytes);
    } else {
      // A tiny block size makes several blocks out of small arrays. Six Float32 points are 72
      // bytes: five blocks, the last of 8 bytes. As Float64 they are 144 bytes: nine full blocks.
      constexpr std::size_t kBlock = 16;
      std::vector<std::string> blocks;
      for (std::size_t at = 0; at < bytes.size(); at += kBlock) blocks.push_back(pack(bytes.substr(at, kBlock), *packer));
      // Flips bits in the middle third of the last block and leaves its length alone: of 24 bytes,
      // those at 8 to 16 change. The header stays true, so the damage cannot show before this
      // block is decompressed.
      if (damaged_points && name == "Points" && !blocks.empty()) {
        std::string& last = blocks.back();
        for (std::size_t k = last.size() / 3; k < last.size() * 2 / 3 + 1 && k < last.size(); ++k) last[k] ^= 0x5A;
      }
      // The order is number of blocks, block size, size of the last partial block, then the
      // compressed size of each block. When the length is a multiple of 16 the third number is 0,
      // which the format takes to mean that the last block is full.
      std::string header = word(blocks.size()) + word(kBlock) + word(bytes.size() % kBlock), packed;
      for (const std::string& b : blocks) {
        header += word(b.size());
        packed += b;
      }
      text = base64_text(header) + base64_text(packed);
    }
    if (inline_text) return head + "binary\">\n" + std::string(5000, ' ') + text + "\n</DataArray>\n";
    // The offset is the length of the text stored so far, taken before this array's own text is
    // added, so the first array has offset 0.
    head += "appended\" offset=\"" + std::to_string(appended.size()) + "\"/>\n";
    appended += text;
    return head;
  };
  const bool narrow = inline_text;
  // Derived from the coordinates and not from the cells: eight coordinates in pairs declare four
  // points.
  std::string piece = "<Piece NumberOfPoints=\"" + std::to_string(g.points.size() / x.point_components) +
                      "\" NumberOfCells=\"" + std::to_string(g.cells.size()) + "\">\n";
  // An empty list writes no element at all, and as `array` is then not called, no data is left in
  // the appended block either.
  piece += "<PointData>" + (g.heights.empty() ? "" : array("Float32", "height", g.heights, float{})) + "</PointData>\n";
  piece += "<CellData>" + (g.zones.empty() ? "" : array("Int32", "zone", g.zones, std::int32_t{})) + "</CellData>\n";
  piece += "<Points>" +
           (inline_text ? array("Float64", "Points", g.points, double{}, x.point_components)
                                        : array("Float32", "Points", g.points, float{}, x.point_components)) +
           "</Points>\n<Cells>\n";
  // The type written into the element and the type of the stored values are given separately and
  // have to match; otherwise the declared and the real length of the data would differ.
  piece += narrow ? array("Int32", "connectivity", connectivity, std::int32_t{})
                  : array("Int64", "connectivity", connectivity, std::int64_t{});
  piece += narrow ? array("Int32", "offsets", offsets, std::int32_t{}) : array("Int64", "offsets", offsets, std::int64_t{});
  piece += array("UInt8", "types", std::vector<int>(g.cells.size(), g.type), std::uint8_t{});
  piece += "</Cells>\n</Piece>\n";
  std::string text = std::string("<?xml version=\"1.0\"?>\n<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" ") +
                     "byte_order=\"" + (big ? "BigEndian" : "LittleEndian") + "\" header_type=\"" +
                     (big ? "UInt64" : "UInt32") + "\"" +
                     (!packer                      ? ""
                      : *packer == Packer::Zlib ? " compressor=\"vtkZLibDataCompressor\""
                      : *packer == Packer::Lz4  ? " compressor=\"vtkLZ4DataCompressor\""
                                                : " compressor=\"vtkLZMADataCompressor\"") +
                     ">\n<UnstructuredGrid>\n" + piece + "</UnstructuredGrid>\n";
  // The underscore marks the start of the data, and the offsets in the elements count from the
  // character after it.
  if (!appended.empty()) text += "<AppendedData encoding=\"base64\">\n_" + appended + "\n</AppendedData>\n";
  return text + "</VTKFile>\n";
}

class XmlGrids : public VtkFiles, public ::testing::WithParamInterface<XmlGrid> {};

// Works like the legacy comparison: the ascii file sets the outcome, and five Base64 forms are
// held to it.
TEST_P(XmlGrids, ReadAsTheirAsciiForm) {
  const XmlGrid& g = GetParam();
  const std::string ascii = write("ascii.vtu", xml_grid_file(g, XmlGridForm::Ascii));
  auto expected = kit::run_both_forms(reader_, dir_.path(), ascii);
  if (g.grid.error.empty()) {
    ASSERT_TRUE(expected) << expected.error().format();
  } else {
    ASSERT_FALSE(expected);
    EXPECT_THAT(expected.error().format(), HasSubstr(g.grid.error));
  }
  for (const XmlGridForm form : {XmlGridForm::Appended, XmlGridForm::Inline, XmlGridForm::AppendedZlib,
                                 XmlGridForm::InlineLz4, XmlGridForm::AppendedXz}) {
    SCOPED_TRACE(int(form));
    const std::string name = write("base64_" + std::to_string(int(form)) + ".vtu", xml_grid_file(g, form));
    auto both = kit::run_both_forms(reader_, dir_.path(), name);
    ASSERT_EQ(both.has_value(), expected.has_value());
    if (!both) {
      // A compressed array's block header says how long it is.
      if (g.as_declared || form != XmlGridForm::Appended) {
        // With as_declared false, the uncompressed appended form has to fail as well, but its
        // message may differ. The remaining forms must give the ascii file's error.
        EXPECT_EQ(message_without_location(both.error()), message_without_location(expected.error()));
      }
      continue;
    }
    EXPECT_THAT(kit::differences(expected->from_memory, both->from_memory), ::testing::IsEmpty());
    EXPECT_THAT(kit::differences(expected->from_upload, both->from_upload), ::testing::IsEmpty());
  }
}

// After the grid come the replacement offsets, the number of components and whether the arrays
// hold what is declared. The short heights have an entry of their own, because XML reports them
// with another message than the legacy form. The offsets 6 3 9 step backwards, and in 3 7 the last
// one lies past the six indices stored. The index -1 goes through an unsigned type and is turned
// back into -1 when it is written.
const XmlGrid kXmlGrids[] = {
    {kLegacyGrids[0], {}},
    {kLegacyGrids[1], {}},
    {kLegacyGrids[2], {}},
    {kLegacyGrids[3], {}},
    {kLegacyGrids[4], {}},
    {kLegacyGrids[5], {}},
    {kLegacyGrids[6], {}},
    {kLegacyGrids[7], {}},
    {kLegacyGrids[8], {}},
    {{"too_few_heights", kSquare, {{0, 1, 2}}, 5, {1, 2, 3}, {}, "DataArraySizeMismatch"}, {}, 3, false},
    {{"negative_index", kSquare, {{0, 1, 2}, {2, 1, std::uint64_t(-1)}}, 5, {}, {}, "InvalidDataFormat"}, {}},
    {{"offsets_going_back", kSquare, {{0, 1, 2}, {2, 1, 3}, {1, 4, 3}}, 5, {}, {}, "its counts or offsets"},
     {6, 3, 9}},
    {{"negative_offset", kSquare, {{0, 1, 2}, {2, 1, 3}}, 5, {}, {}, "InvalidDataFormat"}, {-3, 6}},
    {{"offset_past_the_connectivity", kSquare, {{0, 1, 2}, {2, 1, 3}}, 5, {}, {}, "DataArraySizeMismatch"},
     {3, 7}, 3, false},
    {{"pairs_of_coordinates", {0, 0, 1, 0, 0, 1, 1, 1}, {{0, 1, 2}}, 5, {}, {}, "divisible by 3"}, {}, 2},
};

INSTANTIATE_TEST_SUITE_P(Forms, XmlGrids, ::testing::ValuesIn(kXmlGrids),
                         [](const auto& param_info) { return param_info.param.grid.label; });

// Meshes written by VTK's own XML writer in every layout and compressor, over
// several blocks each, read in both forms as the ascii file of the same mesh
// reads; the Base64 ones stream their points and cells from the file.
TEST_F(VtkFiles, MeshesWrittenByVtkReadAsTheirAsciiFile) {
  // The install script installs python3-vtk9: a machine without it fails here.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import vtk' >/dev/null 2>&1"), 0) << "python3-vtk9 is not installed";
  // The path of the writer script is a macro set by the build; the script gets the test's folder
  // and has to leave its files there under the names put together below.
  const std::string command = std::string("/usr/bin/python3 ") + OXA_VTK_VTK9_MESH_WRITER + " " + dir_.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The surface has 97 * 97 = 9409 points and two triangles in each of its 96 * 96 squares, 18432
  // in all. The solid has 25 points along each axis, 15625, and 24 * 24 * 24 = 13824 tetrahedra.
  const struct {
    const char* mesh;
    std::size_t vertices, primitives;
  } meshes[] = {{"tin", 97 * 97, 2 * 96 * 96}, {"tets", 25 * 25 * 25, 24 * 24 * 24}};
  for (const auto& m : meshes) {
    auto expected = kit::run_both_forms(reader_, dir_.path(), std::string(m.mesh) + "_ascii_none.vtu");
    ASSERT_TRUE(expected) << m.mesh << ": " << expected.error().format();
    // The sizes are checked on the ascii file alone; the eight others of the mesh are compared
    // with it in full and so inherit the check.
    ASSERT_EQ(expected->from_memory.parts.size(), 1u);
    EXPECT_EQ(expected->from_memory.parts[0].vertices.size(), m.vertices) << m.mesh;
    EXPECT_EQ(expected->from_memory.parts[0].primitives.size(), m.primitives) << m.mesh;
    for (const char* layout : {"binary", "appended"}) {
      for (const char* compressor : {"none", "zlib", "lz4", "lzma"}) {
        const std::string file = std::string(m.mesh) + "_" + layout + "_" + compressor + ".vtu";
        auto both = kit::run_both_forms(reader_, dir_.path(), file);
        ASSERT_TRUE(both) << file << ": " << both.error().format();
        EXPECT_THAT(kit::differences(expected->from_memory, both->from_memory), ::testing::IsEmpty()) << file;
        EXPECT_THAT(kit::differences(expected->from_upload, both->from_upload), ::testing::IsEmpty()) << file;
      }
    }
  }
}

// A damaged last block of compressed points is found only as they are read,
// after the geometry has started: each form ends in the error that the
// conversion of the whole file gives, and the upload form abandons its
// stream, so that no feature is created.
TEST_F(VtkFiles, ADamagedLastBlockOfStreamedPointsEndsBothFormsInTheErrorOfTheWholeDecode) {
  // Compressed forms only: a damaged block is then noticed by its decompressor, where changed
  // plain bytes would just be other coordinates.
  for (const XmlGridForm form : {XmlGridForm::AppendedZlib, XmlGridForm::InlineLz4, XmlGridForm::AppendedXz}) {
    SCOPED_TRACE(int(form));
    const std::string text = xml_grid_file(kXmlGrids[0], form, true);
    const std::string name = write("late_" + std::to_string(int(form)) + ".vtu", text);
    // A view onto `text`, which has to live until the import below has returned, as the source
    // borrows the bytes and does not own them.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto whole = vav_id::import_vtk_source(name, vav_id::ByteSource::borrow(bytes));
    ASSERT_FALSE(whole);
    // The expected message is taken from the file library's own decode of the same bytes, not
    // written out, so it follows whatever each decompressor reports.
    const std::string want = display(VtkLibraryError{whole.error()});
    EXPECT_THAT(want, ::testing::StartsWith("XML error"));

    auto buffered = read(name);
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().message(), want);

    auto client = std::make_shared<kit::RecordingClient>();
    auto created = upload::upload_feature(client, {}, upload::HeaderContext{}, [&](upload::UploadSink sink) {
      // The cast selects the overload that takes a sink. upload_feature supplies the sink, and the
      // parser's outcome is waited for inside the callback.
      return static_cast<const UploadParser&>(reader_).parse_file(dir_.path(), name, std::move(sink)).wait();
    });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), want);
    // The error alone would not show what became of the stream. It has to be recorded as
    // abandoned, because a stream that ended normally would let a server keep half a feature.
    EXPECT_EQ(client->rec->wait_end(), upload::UploadChannel::Status::Abandoned);
  }
}

// Streamed lists of a damaged file: cut at every byte and with its bytes'
// top bits flipped, a read ends in a result or an error.
TEST_F(VtkFiles, DamagedStreamedXmlMeshesEndInAnErrorOrAResult) {
  for (const XmlGridForm form : {XmlGridForm::Appended, XmlGridForm::Inline}) {
    const std::string text = xml_grid_file(kXmlGrids[0], form);
    // An inline file carries 5000 blanks in each of its six arrays, more than 30000 bytes, so only
    // every seventh position is tried there. The appended form is short enough to be cut at each
    // byte.
    for (std::size_t cut = 0; cut < text.size(); cut += form == XmlGridForm::Inline ? 7 : 1)
      expect_named_cause_or_equal_forms(write("damaged.vtu", text.substr(0, cut)), "cut at " + std::to_string(cut));
    for (std::size_t at = 0; at < text.size(); at += form == XmlGridForm::Inline ? 7 : 1) {
      std::string bytes = text;
      // Sets the top bit of an ASCII byte, which leaves no valid Base64 symbol or markup
      // character.
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ 0x80);
      expect_named_cause_or_equal_forms(write("damaged.vtu", bytes), "flipped at " + std::to_string(at));
      // Starts again from the untouched text, so that one bit differs and not two. This flip often
      // leaves a valid symbol, B becoming C for example, so the file may still read, with another
      // value in it; both forms then have to agree on that value.
      bytes[at] = static_cast<char>(static_cast<unsigned char>(text[at]) ^ 0x01);
      expect_named_cause_or_equal_forms(write("damaged.vtu", bytes), "bit 0 flipped at " + std::to_string(at));
    }
  }
}

// The lists read straight from a damaged file: cut at every byte and with
// its bytes' top bits flipped, a read ends in a result or an error.
TEST_F(VtkFiles, DamagedBinaryMeshesEndInAnErrorOrAResult) {
  for (const LegacyGrid& g : {kLegacyGrids[0], kLegacyGrids[2]}) {
    const std::string text = legacy_grid_file(g, GridForm::BinaryOffsets);
    // Adds up the failures of the cuts, each true counting as 1. Without the count, a reader that
    // took a shortened list as complete in both forms would pass unnoticed.
    std::size_t failed = 0;
    for (std::size_t cut = 0; cut < text.size(); ++cut)
      failed += expect_named_cause_or_equal_forms(write("damaged.vtk", text.substr(0, cut)),
                                                  g.label + " cut at " + std::to_string(cut));
    // A binary list cut short can never be read whole.
    EXPECT_GT(failed, text.size() / 2) << g.label;
    // The flips are not counted: a changed coordinate is still a number, so many of these files
    // rightly import.
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string bytes = text;
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ 0x80);
      expect_named_cause_or_equal_forms(write("damaged.vtk", bytes), g.label + " flipped at " + std::to_string(at));
    }
  }
}

// ---- header entries ----

TEST_F(VtkFiles, HeaderEntriesNameTheKindAndTheColumns) {
  struct Case {
    std::string file;
    GeometryType type;
    std::string name;
    std::vector<HeaderProperty> properties;
  };
  // Columns are expected in the order of the import, cell data first. Integer types of any width
  // are listed as Int64, from unsigned_char to unsigned_int. Arrays of several components, such as
  // the vectors of points.vtk, B in strips.vtk and the normals of mesh.vtu, do not appear.
  const Case cases[] = {
      {"points.vtk", GeometryType::PointSet, "Borehole 7", {{"depth", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}}},
      {"lines.vtk", GeometryType::MultiLine, "faults",
       {{"zone", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64},
        {"code", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Int64}}},
      {"strips.vtk", GeometryType::Tin, "strips",
       {{"id", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64},
        {"A", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Float32},
        {"C", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64}}},
      {"dem.vtk", GeometryType::ElevationGrid, "dem",
       {{"facies", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64},
        {"slope", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Float32}}},
      {"mesh.pvtu", GeometryType::Tin, "",
       {{"zone", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64},
        {"h", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}}},
      {"image.vti", GeometryType::Voxet, "", {{"rock", geo::FeaturePropertyKind::Primitive, ParsedPropertyType::Int64}}},
      {"grid.vts", GeometryType::SGrid, "", {{"poro", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}}},
  };
  for (const auto& c : cases) {
    // Undefined is passed as the type, so the kind in the entry must come from the file itself.
    auto entries = vtk_header_from_file(dir_.path(), c.file, GeometryType::Undefined);
    ASSERT_TRUE(entries) << c.file << ": " << entries.error().format();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].geometry_type, c.type) << c.file;
    EXPECT_EQ((*entries)[0].name, c.name) << c.file;
    EXPECT_EQ((*entries)[0].properties, c.properties) << c.file;
    EXPECT_EQ((*entries)[0].read_offset_start, 0);
    EXPECT_EQ((*entries)[0].read_offset_end, 0);
  }
  // A rectilinear grid can be listed though it cannot be imported: the entry has no kind and no
  // columns, even when the caller passes Tin as the type.
  const std::string rect = write("rect.vtk",
                                 "# vtk DataFile Version 3.0\nt\nASCII\nDATASET RECTILINEAR_GRID\nDIMENSIONS 2 1 1\n"
                                 "X_COORDINATES 2 float\n0 1\nY_COORDINATES 1 float\n0\nZ_COORDINATES 1 float\n0\n");
  auto entries = vtk_header_from_file(dir_.path(), rect, GeometryType::Tin);
  ASSERT_TRUE(entries) << entries.error().format();
  EXPECT_EQ((*entries)[0].geometry_type, GeometryType::Undefined);
  EXPECT_TRUE((*entries)[0].properties.empty());
}

// A listing decodes no array but the cell types that decide the kind: arrays
// that cannot be decoded (here standing for ones that would expand to
// gigabytes) cost it nothing, while the import refuses them.
TEST_F(VtkFiles, HeaderDecodesOnlyTheCellTypes) {
  // A single triangle whose points, heights and cell types are put in as text. The compressor is
  // declared for the whole file but concerns only the two binary arrays; the ascii ones are read
  // as plain numbers.
  const auto grid = [](const std::string& points, const std::string& height, const std::string& types) {
    return R"(<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32" compressor="vtkLZMADataCompressor">
  <UnstructuredGrid>
    <Piece NumberOfPoints="3" NumberOfCells="1">
      <PointData><DataArray type="Float64" Name="height" format="binary">)" +
           height + R"(</DataArray></PointData>
      <Points><DataArray type="Float32" NumberOfComponents="3" format="binary">)" +
           points + R"(</DataArray></Points>
      <Cells>
        <DataArray type="Int64" Name="connectivity" format="ascii">0 1 2</DataArray>
        <DataArray type="Int64" Name="offsets" format="ascii">3</DataArray>
        <DataArray type="UInt8" Name="types" format="ascii">)" +
           types + R"(</DataArray>
      </Cells>
    </Piece>
  </UnstructuredGrid>
</VTKFile>
)";
  };
  // One block each whose compressed bytes are no xz stream.
  const std::string garbage = "AQAAACQAAAAkAAAACAAAAA==AAAAAAAAAAA=";
  const std::string hgarbage = "AQAAABgAAAAYAAAACAAAAA==AAAAAAAAAAA=";
  const struct {
    const char* file;
    std::string text;
    bool listed;  // as a TIN with the column "height"
  } cases[] = {
      {"points.vtu", grid(garbage, hgarbage, "5"), true},
      // The cell types are read, so damage there fails the listing.
      {"types.vtu", grid(garbage, hgarbage, "5 x"), false},
      {"code.vtu", grid(garbage, hgarbage, "300"), false},
  };
  // The two unlisted files fail on the cell types: one has a word that is no number after the 5,
  // the other the value 300, which is more than a UInt8 can hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file, c.text);
    auto entries = vtk_header_from_file(dir_.path(), c.file, GeometryType::Undefined);
    if (!c.listed) {
      ASSERT_FALSE(entries.has_value());
      EXPECT_NE(entries.error().cause_as<VtkLibraryError>(), nullptr) << entries.error().format();
      continue;
    }
    ASSERT_TRUE(entries) << entries.error().format();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].geometry_type, GeometryType::Tin);
    EXPECT_EQ((*entries)[0].properties,
              (std::vector<HeaderProperty>{{"height", geo::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64}}));
    // Even a file that lists well has to be refused here, because an import needs the points and
    // heights that the listing left alone.
    auto parsed = read(c.file);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(expect_named_cause_or_equal_forms(c.file, c.file));
  }
}

// ---- damage ----

std::string base64(std::string_view bytes) {
  // Works on whole groups of three, with zeros for missing bytes. A group with n real bytes gives
  // n + 1 symbols, which is what the test k <= n says, and padding for the rest: two bytes give
  // three symbols and one equals sign.
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kSymbols[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Little-endian words, built by shifting so that the host does not matter: 1 becomes 01 00 00 00.
// The headers of arrays in files with UInt32 headers are made of these.
std::string u32_words(std::initializer_list<std::uint32_t> words) {
  std::string out;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) out += static_cast<char>((w >> (8 * b)) & 0xFF);
  return out;
}

// The points of a polyline stored zlib-compressed: the VTK library's
// records of the block header reach the structured tracing at trace level.
TEST_F(VtkFiles, CompressedArraysTraceTheirBlockHeader) {
  // Four points of three floats make 48 bytes, the number that appears again as the size of the
  // last block.
  std::string raw;
  for (float v : {0.f, 0.f, 0.f, 0.f, 0.f, -1.f, 0.f, 0.f, -2.f, 0.f, 1.f, -3.f})
    raw.append(reinterpret_cast<const char*>(&v), sizeof v);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 9),
            Z_OK);
  packed.resize(size);
  // One block, a block size of 32768, a last block of 48 bytes and its compressed size: four
  // words, 16 bytes, 24 Base64 symbols. The expected trace messages repeat just these numbers.
  const std::string points = base64(u32_words({1, 32768, 48, static_cast<std::uint32_t>(size)})) + base64(packed);
  const std::string name = write("compressed.vtp", R"(<?xml version="1.0"?>
<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" header_type="UInt32" compressor="vtkZLibDataCompressor">
  <PolyData>
    <Piece NumberOfPoints="4" NumberOfVerts="0" NumberOfLines="1" NumberOfStrips="0" NumberOfPolys="0">
      <Points>
        <DataArray type="Float32" NumberOfComponents="3" format="binary">)" + points + R"(</DataArray>
      </Points>
      <Lines>
        <DataArray type="Int32" Name="connectivity" format="ascii">3 2 1 0</DataArray>
        <DataArray type="Int32" Name="offsets" format="ascii">4</DataArray>
      </Lines>
    </Piece>
  </PolyData>
</VTKFile>
)");
  const std::string total = std::to_string(size);
  struct Case {
    const char* filter;
    std::vector<std::string> messages;
  };
  // The second filter lets everything through at trace level but holds this one target at debug.
  // No message is then expected, which shows that the entry for the target wins over the general
  // one.
  for (const Case& c : {Case{"vav_id::xml=trace",
                             {"[decompress]: Num blocks: 1", "[decompress]: header bytes: 4",
                              "[decompress]: full header bytes: 16", "[decompress]: full header bytes in base 64: 24",
                              "[decompress]: Decoded header length: 16", "[decompress]: Block size: 32768",
                              "[decompress]: Last block size: 48", "[decompress]: Compressed offsets: [0, " + total + "]",
                              "[decompress]: Total number of bytes: " + total}},
                        Case{"trace,vav_id::xml=debug", {}}}) {
    SCOPED_TRACE(c.filter);
    // Made anew for each filter and gone at the end of the pass, so the events of one case do not
    // reach the next.
    helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse(c.filter));
    auto read_back = read(name);
    ASSERT_TRUE(read_back) << read_back.error().format();
    std::vector<std::string> messages;
    for (const auto& e : capture.events()) {
      // The general trace filter also lets events of other targets in, and those are not what is
      // compared here.
      if (e.target != "vav_id::xml") continue;
      EXPECT_EQ(e.level, helper::tracing::Level::Trace);
      messages.push_back(e.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
}

// Every fixture cut short at several points and with single bytes flipped:
// each read ends in a result or an error, never a crash or a hang.
TEST_F(VtkFiles, DamagedFilesEndInAnErrorOrAResult) {
  for (const auto& f : testing::importable_fixtures()) {
    const std::string& text = f.text;
    // Keeps the ending, so that a damaged copy goes to the same reader as its fixture. The copies
    // lie in the root folder, where a damaged mesh.pvtu still finds its intact piece under parts.
    const std::string ext = f.name.substr(f.name.rfind('.'));
    int variant = 0;
    // Numbers the copies, so each attempt has a file of its own, and returns whether the read
    // failed. The two calls below need that answer; the later ones drop it, since a file short of
    // its last newline may well import.
    auto attempt = [&](const std::string& bytes) {
      const std::string name = "damaged_" + std::to_string(variant++) + ext;
      write(name, bytes);
      return expect_named_cause_or_equal_forms(name, f.name + " as " + name);
    };
    // A file cut to nothing, or inside its first word, holds no data set.
    EXPECT_TRUE(attempt(text.substr(0, 0))) << f.name;
    EXPECT_TRUE(attempt(text.substr(0, 1))) << f.name;
    for (std::size_t cut : {text.size() / 4, text.size() / 2, text.size() * 3 / 4, text.size() - 1})
      attempt(text.substr(0, cut));
    // About forty positions for each file: a text of 400 bytes is touched at every tenth. The
    // lower limit of 1 keeps the loop moving for texts shorter than 40 bytes, where the division
    // gives 0.
    for (std::size_t at = 0; at < text.size(); at += std::max<std::size_t>(1, text.size() / 40)) {
      // Three strengths of damage: a neighbouring character, a character further off, and a byte
      // outside ASCII.
      for (const unsigned char flip : {0x01, 0x10, 0x80}) {
        std::string bytes = text;
        bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
        attempt(bytes);
      }
    }
  }
}

// ---- arrays no allocation can hold ----

// An unstructured grid of `points` points at the origin (250 million: 3 GB
// of Float32 zeros), as a VTK writer compresses them in blocks of 32 MiB: a
// few megabytes on disk at most.
std::string zero_points_file(Packer packer, std::uint64_t points = 250'000'000) {
  // Three Float32 coordinates take 12 bytes a point, so 250 million points are 3,000,000,000
  // bytes. At least one point is needed, as the block arithmetic below subtracts 1 from the number
  // of blocks.
  const std::uint64_t total = 12 * points;
  constexpr std::uint32_t kBlock = 32u << 20;
  // Rounded up: 3,000,000,000 bytes make 90 blocks, 89 full ones and a last one of 13,655,552
  // bytes. The last size therefore lies between 1 and the block size and is not 0. The product is
  // taken in 64 bits, as these totals can pass what 32 bits hold.
  const auto blocks = static_cast<std::uint32_t>((total + kBlock - 1) / kBlock);
  const auto last_size = static_cast<std::uint32_t>(total - std::uint64_t{kBlock} * (blocks - 1));
  const std::string zeros(kBlock, '\0');
  // All full blocks hold the same zeros, so one is compressed and its bytes are repeated, which
  // keeps the making of the file cheap in time and memory.
  const std::string full = pack(zeros, packer), last = pack(std::string_view(zeros).substr(0, last_size), packer);
  std::vector<std::uint32_t> header{blocks, kBlock, last_size};
  // The size of the full block is entered blocks - 1 times and the last one's own size after it,
  // matching the order in which the blocks are joined below.
  header.insert(header.end(), blocks - 1, static_cast<std::uint32_t>(full.size()));
  header.push_back(static_cast<std::uint32_t>(last.size()));
  std::string packed;
  for (std::uint32_t b = 0; b + 1 < blocks; ++b) packed += full;
  packed += last;
  std::string head;
  for (std::uint32_t w : header) head += u32_words({w});
  const char* compressor = packer == Packer::Zlib  ? "vtkZLibDataCompressor"
                           : packer == Packer::Lz4 ? "vtkLZ4DataCompressor"
                                                   : "vtkLZMADataCompressor";
  return std::string(R"(<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" header_type="UInt32" compressor=")") +
         compressor + R"(">
  <UnstructuredGrid>
    <Piece NumberOfPoints=")" + std::to_string(points) + R"(" NumberOfCells="1">
      <Points>
        <DataArray type="Float32" Name="Points" NumberOfComponents="3" format="binary">)" +
         base64(head) + base64(packed) + R"(</DataArray>
      </Points>
      <Cells>
        <DataArray type="Int64" Name="connectivity" format="ascii">0 1 2</DataArray>
        <DataArray type="Int64" Name="offsets" format="ascii">3</DataArray>
        <DataArray type="UInt8" Name="types" format="ascii">5</DataArray>
      </Cells>
    </Piece>
  </UnstructuredGrid>
</VTKFile>
)";
}

// Under an address space of 1 GiB each file ends, in the buffered form, in
// the error that names it and the room it could not reserve for the
// vertices, before a block inflates; never in the end of the program.
TEST_F(VtkFiles, ArraysNoAllocationCanHoldEndInAnErrorNamingTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
#endif
  // Runs in the child process that EXPECT_EXIT starts, so the limit set here does not stay with
  // the other tests.
  const auto refuse_all = [&] {
    const rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    int failures = 0;
    for (const auto& [packer, name] : {std::pair{Packer::Lzma, "bomb_lzma.vtu"}, std::pair{Packer::Zlib, "bomb_zlib.vtu"},
                                       std::pair{Packer::Lz4, "bomb_lz4.vtu"}}) {
      write(name, zero_points_file(packer));
      // The full message is spelled out, with the count of 250000000 that the file declares, so a
      // failure at another allocation would not pass for this one.
      const std::string want = "Not enough memory to read \"" + std::string(name) +
                               "\": Cannot reserve room for 250000000 more items beside 0 items";
      auto buffered = read(name);
      // Null when the read succeeded. The condition below tests success first, so error() is not
      // called on a result that holds a value.
      const ParserError* cause = buffered ? nullptr : buffered.error().cause_as<ParserError>();
      if (buffered || buffered.error().message() != want || !cause || !cause->as<parser_error::OutOfMemory>()) {
        // A failed expectation inside the child would not reach the parent's report, so the reason
        // goes to stderr and the number of failures becomes the exit code.
        std::fprintf(stderr, "%s: %s\n", name, buffered ? "read" : buffered.error().format().c_str());
        ++failures;
      }
    }
    std::exit(failures);
  };
  // Exit code 0 means that each of the three files was refused as expected. A crash or an abort
  // for want of memory is no normal exit and fails here too.
  EXPECT_EXIT(refuse_all(), ::testing::ExitedWithCode(0), "");
}

// A create_feature2 call that takes every item as a server would and keeps
// nothing of them but the number of vertices they carry.
class CountingClient final : public upload::FeatureStreamClient {
 public:
  // Takes over the receiving end and returns a running call. The counter is shared and not
  // referenced, so the thread can go on using it whatever becomes of the client.
  upload::CallHandle start_create_feature2(upload::UploadReceiver items) const override {
    return std::make_unique<Task>(std::move(items), vertices);
  }
  std::shared_ptr<std::atomic<std::uint64_t>> vertices = std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  class Task final : public upload::CallTask {
   public:
    // The aborter is taken from `items` before the thread's lambda moves `items` away. That order
    // comes from the declaration of the members, not from the order written here.
    Task(upload::UploadReceiver items, std::shared_ptr<std::atomic<std::uint64_t>> vertices)
        : aborter_(items.aborter()), thread_([this, items = std::move(items), vertices]() mutable {
            for (;;) {
              std::optional<upload::UploadItem> item;
              // Anything but an item ends the loop. Only a proper end sets the flag, so an
              // abandoned stream stays distinguishable in wait.
              const auto status = items.recv(item);
              if (status != upload::UploadChannel::Status::Item) {
                ended_ = status == upload::UploadChannel::Status::Ended;
                return;
              }
              // Counted before the item is handed on below, since that call moves it. Items of
              // other kinds are taken and passed on uncounted, so the sender does not wait for
              // them.
              if (const auto* chunk = std::get_if<upload::VertexChunk>(&*item)) *vertices += chunk->points.size();
              upload::recycle(std::move(*item));
            }
          }) {}
    // Covers a call dropped without wait. The stream is aborted before the join, because the
    // thread may be sitting in recv, and destroying a joinable std::thread would end the program.
    ~Task() override {
      if (!thread_.joinable()) return;
      aborter_.abort();
      thread_.join();
    }
    helper::Result<upload::CreateFeatureReply> wait() override {
      // The join comes before the flag is read: the flag is a plain bool written by the thread,
      // and the join is what makes its value visible here.
      if (thread_.joinable()) thread_.join();
      if (!ended_) return std::unexpected(helper::Report::msg("stream abandoned"));
      upload::CreateFeatureReply reply;
      // A fixed id stands for the created feature; the counting helper below does not look at it.
      reply.response.mutable_description()->set_id(42);
      return reply;
    }
    void cancel() override { aborter_.abort(); }

   private:
    upload::UploadChannel::Aborter aborter_;
    bool ended_ = false;
    // Declared last, so that the aborter and the flag are set up before the thread starts and can
    // write to them. Moving it up would let the flag's initializer run after the thread had begun.
    std::thread thread_;
  };
};

// The upload form of `name` into a counting call: the vertices sent.
helper::Result<std::uint64_t> upload_counting(const VtkParser& reader, const std::filesystem::path& root,
                                              const std::string& name) {
  // The client stays alive here through the shared pointer, so the count can still be read once
  // the upload is over. The count is returned only for an upload that succeeded.
  auto client = std::make_shared<CountingClient>();
  auto created = upload::upload_feature(client, {}, upload::HeaderContext{}, [&](upload::UploadSink sink) {
    return static_cast<const UploadParser&>(reader).parse_file(root, name, std::move(sink)).wait();
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return client->vertices->load();
}

// The upload form streams compressed points a few blocks at a time: under
// an address space of 1 GiB it sends every point of an array of 1.2 GB,
// which the whole decode could not hold.
TEST_F(VtkFiles, CompressedPointsUploadWithinAnAddressSpaceTheirArrayExceeds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
#endif
  // At 12 bytes a point this is 1,200,000,000 bytes in 36 blocks, more than the 1,073,741,824
  // bytes that the limit leaves for the whole process.
  constexpr std::uint64_t kPoints = 100'000'000;
  const auto upload_all = [&] {
    const rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    int failures = 0;
    for (const auto& [packer, name] : {std::pair{Packer::Lzma, "zeros_lzma.vtu"}, std::pair{Packer::Zlib, "zeros_zlib.vtu"},
                                       std::pair{Packer::Lz4, "zeros_lz4.vtu"}}) {
      write(name, zero_points_file(packer, kPoints));
      auto sent = upload_counting(reader_, dir_.path(), name);
      // The count must match exactly: a stream that stopped early but still ended well would show
      // as too few vertices. The first test keeps `sent` from being read when it holds an error.
      if (!sent || *sent != kPoints) {
        std::fprintf(stderr, "%s: %s\n", name, sent ? ("sent " + std::to_string(*sent)).c_str() : sent.error().format().c_str());
        ++failures;
      }
    }
    std::exit(failures);
  };
  // As in the test before it, the limit stays in the child process, and the exit code is the
  // number of files that did not upload in full.
  EXPECT_EXIT(upload_all(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxa::parsers::vtk
