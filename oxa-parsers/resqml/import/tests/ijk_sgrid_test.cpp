// IJK grids imported as stratigraphic grids through both reader forms: node
// points and flag words, split nodes, split faces, cell properties, K gaps,
// the checks of sizes against arrays, and damaged files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include "fixtures.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/resqml/import/ijk_grid.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::resqml {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;

// Both constants stand for damaged input: they go into the point arrays and property values that
// the fixture writes, and no expected result contains them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nodes of a grid with x = 10 i, y = 20 j, z = 5 k, as (NK, NI * NJ, 3)
// followed by one extra pillar per entry of `split` (its regular pillar
// shifted by 0.5 in x).
std::vector<double> nodes(int NI, int NJ, int NK, std::vector<int> split = {}) {
  // Points are interleaved x, y, z with i running fastest, and each layer holds NI * NJ +
  // split.size() points. nodes(3, 3, 2, {5}) gives 2 layers of 10 points; pillar 5 is i = 2, j =
  // 1, so the tenth point of a layer is (20.5, 20, z). The shape passed to f64 has to multiply up
  // to the same number of values.
  std::vector<double> out;
  for (int k = 0; k < NK; ++k) {
    for (int p = 0; p < NI * NJ; ++p) out.insert(out.end(), {10.0 * (p % NI), 20.0 * (p / NI), 5.0 * k});
    // Split pillars follow the regular ones within each layer, not at the end of the whole array.
    // The 0.5 shift lets a test tell a split position from the regular node it replaces.
    for (int q : split) out.insert(out.end(), {10.0 * (q % NI) + 0.5, 20.0 * (q / NI), 5.0 * k});
  }
  return out;
}

std::string h5_points(const std::string& path) { return test::coordinates(path); }
// A non-empty `null_value` marks that integer as missing; the zone and facies properties below use
// it, while index arrays leave it out.
std::string ints(const std::string& element, const std::string& path, const std::string& null_value = "") {
  return test::hdf_array(element, path, "resqml2:IntegerHdf5Array", null_value);
}
std::string bools(const std::string& element, const std::string& path) {
  return test::hdf_array(element, path, "resqml2:BooleanHdf5Array");
}

// Shared by the plain tests and by the parameterised suites derived from it. Tests pick a grid by
// the number of its part and compare the decoded result, so a part or array changed here can alter
// several tests at once.
class SGrids : public ::testing::Test {
 protected:
  // GoogleTest calls this once per test suite, and NodeFlags, Refused and Warned inherit it. The
  // package is therefore written anew for each of them, while the tests within one suite share it
  // and must not change it.
  static void SetUpTestSuite() {
    // A raw static pointer holds the directory because it must outlive the single fixture objects;
    // TearDownTestSuite frees it.
    dir_ = new oxa::testing::TempDir();
    using namespace test;
    {
      // The inner block ends the writer's life before the EPC is written and before a test opens
      // the file.
      Hdf5Writer h5(dir_->path() / "model.h5");
      // The same 8 nodes are stored in three shapes: layers by rows by columns, layers by pillars,
      // and one with a leading axis of length 1. The first two must import alike, the third must
      // be refused although its 24 values are the same.
      h5.f64("/one/xyz4", nodes(2, 2, 2), {2, 2, 2, 3});
      h5.f64("/one/xyz3", nodes(2, 2, 2), {2, 4, 3});
      h5.f64("/one/axes5", nodes(2, 2, 2), {1, 2, 2, 2, 3});
      // Component c of node n sits at 3 * n + c, so index 2 is the z of node 0 and index 3 the x
      // of node 1.
      auto broken = nodes(2, 2, 2);
      broken[0 * 3 + 2] = kInf;  // node 0: z
      broken[1 * 3 + 0] = kNaN;  // node 1: x
      h5.f64("/one/broken", broken, {2, 4, 3});
      h5.f64("/two/xyz", nodes(3, 2, 2), {2, 6, 3});
      // Each K gap adds a node layer: 2 cell layers and 1 gap need 2 + 1 + 1 = 4 layers of 4
      // nodes. With 3 cell layers and 2 gaps, /gap2/xyz needs 6.
      h5.f64("/gap1/xyz", nodes(2, 2, 4), {4, 4, 3});
      // One flag for two layers: the list may stop at Nk - 1, since no layer follows the last one.
      // /gap2/after has a flag for each of its 3 layers instead, and both lengths have to import.
      h5.u8("/gap1/after", {1});
      // Values are stored per cell layer only; the gap between them has no entry in the array and
      // must be filled in by the reader.
      h5.f64("/gap1/v", {7.5, 8.5}, {2, 1, 1});
      h5.f64("/gap1/missing", {kNaN, 8.5}, {2, 1, 1});
      h5.f64("/gap2/xyz", nodes(2, 2, 6), {6, 4, 3});
      h5.u8("/gap2/after", {1, 1, 0});
      // The last of three layers has no defined geometry, which lets grid 110 combine gaps with a
      // dead cell layer.
      h5.u8("/gap2/defined", {1, 1, 0}, {3, 1, 1});
      h5.i64("/gap2/zone", {1, 2, 3}, {3, 1, 1});
      // Marks two gaps where grid 112 declares a count of 1.
      h5.u8("/gap3/after", {1, 1});
      h5.f64("/fault/xyz", nodes(3, 3, 2, {5}), {2, 10, 3});
      h5.f64("/fault/xyz_no_split", nodes(3, 3, 2), {2, 9, 3});
      // Pillar 5 of the 3 x 3 pillars is (2, 1). The columns that touch it in a grid of 2 x 2 are
      // 1, at (1, 0), and 3, at (1, 1), which is what /fault/columns lists.
      h5.i64("/fault/pillars", {5});
      h5.i64("/fault/columns", {1, 3});
      // Column 0 is (0, 0) with corner pillars 0, 1, 3 and 4. It does not touch pillar 5, so
      // naming it for that split line has to fail.
      h5.i64("/fault/columns0", {0});
      h5.i64("/fault/cumulative", {2});
      h5.i64("/fault/cumulative1", {1});
      h5.i64("/fault/trace", {0, 1, 2});
      h5.f64("/fault/porosity", {0.1, 0.2, 0.3, 0.4}, {1, 2, 2});
      // Two extra pillars per layer, at positions 9 and 10, copy pillars 5 and 4 in that order.
      // The descending order shows whether results follow the split lines or the pillar numbers.
      h5.f64("/two_lines/xyz", nodes(3, 3, 2, {5, 4}), {2, 11, 3});
      h5.i64("/two_lines/pillars", {5, 4});
      // Both lines end at 0, so neither has a column, even though the column list used with them
      // holds two.
      h5.i64("/two_lines/cumulative", {0, 0});
      // Pillars 4 and 1 are (1, 1) and (1, 0): a step along j, written against the index order on
      // purpose.
      h5.i64("/faces/down", {4, 1});
      h5.i64("/faces/single", {4});
      // The two traces called "twin" run along i at j = 0 and at j = 2, so faces merged by name
      // would be noticed.
      h5.i64("/faces/twin_a", {0, 1});
      h5.i64("/faces/twin_b", {6, 7});
      // From (0, 0) to (1, 1): the step changes i and j together, which no cell side does.
      h5.i64("/faces/diagonal", {0, 4});
      // With -999 as the null value, the second and third entries are missing for different
      // reasons. -999.5 is a real value that would be lost if the comparison rounded or truncated.
      h5.f64("/props/c", {1, kNaN, -999, -999.5}, {1, 2, 2});
      h5.i64("/props/d", {1, 2, 3, 4}, {1, 2, 2});
      h5.i64("/props/cat", {1, 3, -1, 1}, {1, 2, 2});
      // Key 2 is absent from the lookup table of part 148, which lists 1, 3 and -1.
      h5.i64("/props/cat_bad", {1, 2, 1, 1}, {1, 2, 2});
      // Three values cannot fill a grid of 4 cells. /props/flat has the right number, 4, but on a
      // single axis instead of (nk, nj, ni).
      h5.f64("/props/short", {1, 2, 3}, {1, 1, 3});
      h5.f64("/props/flat", {1, 2, 3, 4});
      // A grid with ni = 0 has 1 x 2 pillars and, with the split one, 3 points per layer. Arrays
      // and counts agree, so the only thing left to refuse is column 0 in a grid that has no
      // columns.
      h5.f64("/nocol/xyz", nodes(1, 2, 2, {0}), {2, 3, 3});
      h5.i64("/nocol/pillars", {0});
      h5.i64("/nocol/columns", {0});
      h5.i64("/nocol/cumulative", {1});
    }
    const std::string fault_lines = split_lines("/fault/pillars", "/fault/columns", "/fault/cumulative");
    // Despite its name this is a point fragment: 3 x 3 pillars without a split, used by the trace
    // and property grids 130 to 156.
    const std::string props = h5_points("/fault/xyz_no_split");
    // Numbers tie the parts together. A grid's fifth entry lists the properties and
    // sub-representations it is related to, and the order of that list is the order the tests
    // expect in the result. Id 77 is named as a CRS but never written, and 999 as a lookup
    // likewise. Broken properties sit on grids of their own, because one failure ends the whole
    // import.
    write_epc(
        dir_->path() / "model.epc",
        {
            {"obj_LocalDepth3dCrs", 1, depth_crs(false), {}},
            {"obj_LocalDepth3dCrs", 2, depth_crs(true), {}},
            {"obj_IjkGridRepresentation", 100, ijk_sgrid("one", 1, 1, 1, 1, 4, h5_points("/one/xyz4")), {}},
            {"obj_IjkGridRepresentation", 101,
             ijk_sgrid("one dead", 1, 1, 1, 1, 4, h5_points("/one/xyz4"),
                       constant_array("resqml2:CellGeometryIsDefined", "false", "1", "resqml2:BooleanConstantArray")),
             {}},
            {"obj_IjkGridRepresentation", 102, ijk_sgrid("two", 1, 2, 1, 1, 6, h5_points("/two/xyz")), {}},
            {"obj_IjkGridRepresentation", 103, ijk_sgrid("pillar shape", 1, 1, 1, 1, 4, h5_points("/one/xyz3")), {}},
            {"obj_IjkGridRepresentation", 104, ijk_sgrid("five axes", 1, 1, 1, 1, 4, h5_points("/one/axes5")), {}},
            {"obj_IjkGridRepresentation", 105, ijk_sgrid("broken", 1, 1, 1, 1, 4, h5_points("/one/broken")), {}},
            {"obj_IjkGridRepresentation", 106, ijk_sgrid("z down", 2, 1, 1, 1, 4, h5_points("/one/xyz3")), {}},
            {"obj_IjkGridRepresentation", 107, ijk_sgrid("no crs", 77, 1, 1, 1, 4, h5_points("/one/xyz3")), {}},
            {"obj_IjkGridRepresentation", 108,
             ijk_sgrid("gap", 1, 1, 1, 2, 4, h5_points("/gap1/xyz"), "",
                       k_gaps(1, bools("resqml2:GapAfterLayer", "/gap1/after"))),
             {109}},
            {"obj_ContinuousProperty", 109,
             property("by layer", "cells", 108, hdf_array("resqml2:Values", "/gap1/v")), {108}},
            {"obj_IjkGridRepresentation", 110,
             ijk_sgrid("gaps", 1, 1, 1, 3, 4, h5_points("/gap2/xyz"), bools("resqml2:CellGeometryIsDefined", "/gap2/defined"),
                       k_gaps(2, bools("resqml2:GapAfterLayer", "/gap2/after"))),
             {111}},
            {"obj_DiscreteProperty", 111, property("zone", "cells", 110, ints("resqml2:Values", "/gap2/zone")), {110}},
            {"obj_IjkGridRepresentation", 112,
             ijk_sgrid("miscounted gaps", 1, 1, 1, 2, 4, h5_points("/gap1/xyz"), "",
                       k_gaps(1, bools("resqml2:GapAfterLayer", "/gap3/after"))),
             {}},
            // A gap between every pair of layers, as a constant of count Nk - 1.
            {"obj_IjkGridRepresentation", 115,
             ijk_sgrid("constant gap", 1, 1, 1, 2, 4, h5_points("/gap1/xyz"), "",
                       k_gaps(1, constant_array("resqml2:GapAfterLayer", "true", "1", "resqml2:BooleanConstantArray"))),
             {116}},
            {"obj_ContinuousProperty", 116,
             property("by layer", "cells", 115, hdf_array("resqml2:Values", "/gap1/v")), {115}},
            // The same grids, their values missing beside the gaps too.
            {"obj_IjkGridRepresentation", 117,
             ijk_sgrid("gap", 1, 1, 1, 2, 4, h5_points("/gap1/xyz"), "",
                       k_gaps(1, bools("resqml2:GapAfterLayer", "/gap1/after"))),
             {118}},
            {"obj_ContinuousProperty", 118,
             property("NaN and null", "cells", 117,
                      hdf_array("resqml2:Values", "/gap1/missing", "resqml2:DoubleHdf5Array", "8.5")),
             {117}},
            {"obj_IjkGridRepresentation", 119,
             ijk_sgrid("gaps", 1, 1, 1, 3, 4, h5_points("/gap2/xyz"), bools("resqml2:CellGeometryIsDefined", "/gap2/defined"),
                       k_gaps(2, bools("resqml2:GapAfterLayer", "/gap2/after"))),
             {129}},
            {"obj_DiscreteProperty", 129, property("zone", "cells", 119, ints("resqml2:Values", "/gap2/zone", "2")), {119}},
            {"obj_IjkGridRepresentation", 113, ijk_sgrid("too large", 1, 1000, 1000, 1000, 4, h5_points("/one/xyz3")), {}},
            // A lattice declares its sizes in the XML alone.
            {"obj_IjkGridRepresentation", 114,
             ijk_grid("huge lattice", 1, 1000000000, 1000000000, 1000000000,
                      constant_array("resqml2:PillarGeometryIsDefined", "true", "1", "resqml2:BooleanConstantArray")),
             {}},
            {"obj_IjkGridRepresentation", 120,
             ijk_sgrid("faulted", 1, 2, 2, 1, 9, h5_points("/fault/xyz"), fault_lines), {121, 122}},
            {"obj_SubRepresentation", 121,
             sub_representation("F1", 120, "pillars", ints("resqml2:Indices", "/fault/trace")), {120}},
            {"obj_ContinuousProperty", 122,
             property("porosity", "cells", 120, hdf_array("resqml2:Values", "/fault/porosity")), {120}},
            {"obj_IjkGridRepresentation", 123,
             ijk_sgrid("split at column 0", 1, 2, 2, 1, 9, h5_points("/fault/xyz"),
                       split_lines("/fault/pillars", "/fault/columns0", "/fault/cumulative1")),
             {}},
            {"obj_IjkGridRepresentation", 124,
             ijk_sgrid("two lines", 2, 2, 2, 1, 9, h5_points("/two_lines/xyz"),
                       split_lines("/two_lines/pillars", "/fault/columns", "/two_lines/cumulative")),
             {}},
            {"obj_IjkGridRepresentation", 125,
             ijk_sgrid("split lines beyond the points", 1, 2, 2, 1, 9, h5_points("/fault/xyz_no_split"), fault_lines), {}},
            {"obj_IjkGridRepresentation", 127,
             ijk_sgrid("pillar count", 1, 2, 2, 1, 8, h5_points("/fault/xyz"), fault_lines), {}},
            // A constant column list of a huge declared length.
            {"obj_IjkGridRepresentation", 128,
             ijk_sgrid("constant columns", 1, 2, 2, 1, 9, h5_points("/fault/xyz"),
                       "<resqml2:SplitCoordinateLines><resqml2:Count>1</resqml2:Count>" +
                           ints("resqml2:PillarIndices", "/fault/pillars") + "<resqml2:ColumnsPerSplitCoordinateLine>" +
                           constant_array("resqml2:Elements", "1", "1000000000000000") +
                           constant_array("resqml2:CumulativeLength", "1000000000000000", "1") +
                           "</resqml2:ColumnsPerSplitCoordinateLine></resqml2:SplitCoordinateLines>"),
             {}},
            {"obj_IjkGridRepresentation", 126,
             ijk_sgrid("no columns", 1, 0, 1, 1, 2, h5_points("/nocol/xyz"),
                       split_lines("/nocol/pillars", "/nocol/columns", "/nocol/cumulative")),
             {}},
            {"obj_IjkGridRepresentation", 130, ijk_sgrid("faces", 1, 2, 2, 1, 9, props), {131, 132, 133, 134, 135}},
            {"obj_SubRepresentation", 131, sub_representation("down", 130, "pillars", ints("resqml2:Indices", "/faces/down")), {130}},
            {"obj_SubRepresentation", 132, sub_representation("single", 130, "pillars", ints("resqml2:Indices", "/faces/single")), {130}},
            {"obj_SubRepresentation", 133, sub_representation("region", 130, "cells", ints("resqml2:Indices", "/faces/down")), {130}},
            {"obj_SubRepresentation", 134, sub_representation("twin", 130, "pillars", ints("resqml2:Indices", "/faces/twin_a")), {130}},
            {"obj_SubRepresentation", 135, sub_representation("twin", 130, "pillars", ints("resqml2:Indices", "/faces/twin_b")), {130}},
            {"obj_IjkGridRepresentation", 136, ijk_sgrid("diagonal", 1, 2, 2, 1, 9, props), {137}},
            {"obj_SubRepresentation", 137, sub_representation("d", 136, "pillars", ints("resqml2:Indices", "/faces/diagonal")), {136}},
            {"obj_IjkGridRepresentation", 140, ijk_sgrid("properties", 1, 2, 2, 1, 9, props),
             {141, 142, 143, 144, 145, 146, 147, 149}},
            {"obj_ContinuousProperty", 141,
             property("c", "cells", 140, hdf_array("resqml2:Values", "/props/c", "resqml2:DoubleHdf5Array", "-999")), {140}},
            {"obj_ContinuousProperty", 142,
             property("t", "triangles", 140, constant_array("resqml2:Values", "2.5", "1", "resqml2:DoubleConstantArray")), {140}},
            {"obj_ContinuousProperty", 143, property("p", "pillars", 140, hdf_array("resqml2:Values", "/props/c")), {140}},
            {"obj_ContinuousProperty", 144, property("e", "interval edges", 140, hdf_array("resqml2:Values", "/props/c")), {140}},
            {"obj_DiscreteProperty", 145, property("d", "cells", 140, ints("resqml2:Values", "/props/d")), {140}},
            {"obj_CategoricalProperty", 146, property("facies", "cells", 140, ints("resqml2:Values", "/props/cat", "-1"), 148),
             {140, 148}},
            {"obj_CategoricalProperty", 147, property("codes", "cells", 140, ints("resqml2:Values", "/props/cat", "-1"), 141),
             {140}},
            {"obj_StringTableLookup", 148, lookup_table({{1, "sand"}, {3, "shale"}, {-1, "null key"}, {3, "silt"}}), {146}},
            {"obj_CategoricalProperty", 149, property("raw", "cells", 140, ints("resqml2:Values", "/props/d"), 999), {140}},
            // Names the grid, but the grid's relationships do not name it.
            {"obj_ContinuousProperty", 158, property("unlisted", "cells", 140, hdf_array("resqml2:Values", "/props/c")), {140}},
            {"obj_IjkGridRepresentation", 150, ijk_sgrid("node property", 1, 2, 2, 1, 9, props), {151}},
            {"obj_ContinuousProperty", 151, property("n", "nodes", 150, hdf_array("resqml2:Values", "/props/c")), {150}},
            {"obj_IjkGridRepresentation", 152, ijk_sgrid("missing key", 1, 2, 2, 1, 9, props), {153}},
            {"obj_CategoricalProperty", 153, property("f", "cells", 152, ints("resqml2:Values", "/props/cat_bad"), 148), {152}},
            {"obj_IjkGridRepresentation", 154, ijk_sgrid("short values", 1, 2, 2, 1, 9, props), {155}},
            {"obj_ContinuousProperty", 155, property("s", "cells", 154, hdf_array("resqml2:Values", "/props/short")), {154}},
            {"obj_IjkGridRepresentation", 156, ijk_sgrid("flat values", 1, 2, 2, 1, 9, props), {157}},
            {"obj_ContinuousProperty", 157, property("f", "cells", 156, hdf_array("resqml2:Values", "/props/flat")), {156}},
        });
  }
  // The pointer is reset because the next suite derived from this fixture uses the same static
  // member and sets it again.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The optional from parse_uuid is dereferenced without a check, so test::uuid must yield text
  // that it accepts.
  static ResqmlParser parser(int id) { return ResqmlParser(GeometryType::SGrid, *parse_uuid(test::uuid(id))); }

  // The buffered form's grid, after checking that the upload form agrees.
  static kit::DecodedPart read(int id) {
    // Importing through both forms here means that each test calling read also checks that they
    // agree. On failure an empty part comes back and the test goes on, so callers assert sizes
    // before they index into vectors.
    auto both = kit::run_both_forms(parser(id), dir_->path(), "model.epc");
    EXPECT_TRUE(both) << (both ? "" : both.error().format());
    if (!both) return {};
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    EXPECT_EQ(both->from_memory.parts.size(), 1u);
    if (both->from_memory.parts.size() != 1) return {};
    auto part = both->from_memory.parts[0];
    EXPECT_EQ(part.kind, geometry::PartKind::SGrid);
    return part;
  }

  static std::string error_of(int id) {
    // Binding the temporary parser to a const reference keeps it alive until the function returns,
    // so it outlasts the wait on the next line.
    const BufferedParser& form = parser(id);
    auto r = form.parse_file(dir_->path(), "model.epc").wait();
    // A successful import yields a text that matches none of the expected messages, so a case that
    // wrongly imports fails and its output says why.
    return r ? std::string("(imported)") : r.error().format();
  }

  static inline oxa::testing::TempDir* dir_ = nullptr;
};

// Flags take four bytes per node. The size is checked first, so a node beyond the received bytes
// reads as zeros rather than outside the vector.
std::array<std::uint8_t, 4> flag_bytes(const kit::DecodedPart& p, std::size_t node) {
  std::array<std::uint8_t, 4> out{};
  if (p.node_flags.size() >= 4 * (node + 1))
    for (std::size_t b = 0; b < 4; ++b) out[b] = p.node_flags[4 * node + b];
  return out;
}

std::uint32_t flag_word(const kit::DecodedPart& p, std::size_t node) {
  const auto b = flag_bytes(p, node);
  // Puts the bytes together with the first one highest: 17 83 80 0E in hex becomes 0x1783800E. The
  // widening to 32 unsigned bits comes before the shift, since a byte alone would be promoted to a
  // signed int.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// `node` counts i first, then j, then k over regular nodes. `name` becomes part of the test name,
// so it must be unique and made of letters and digits.
struct FlagCase {
  const char* name;
  int grid;
  std::size_t node;
  std::array<std::uint8_t, 4> bytes;
};
// GoogleTest finds this overload through the argument's type; without it a failing case would be
// printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class NodeFlags : public SGrids, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(NodeFlags, AreSentMostSignificantByteFirst) {
  const FlagCase& c = GetParam();
  const auto part = read(c.grid);
  EXPECT_EQ(flag_bytes(part, c.node), c.bytes);
}

// In the gap grids a layer has 4 nodes, so nodes 4, 8, 12 and 16 are the first ones of node layers
// 1 to 4. In grid 102 node 1 is the middle of three pillars, shared by both cells. The constant
// gap array must give exactly the bytes of the stored one.
INSTANTIATE_TEST_SUITE_P(
    Examples, NodeFlags,
    ::testing::Values(
        FlagCase{"FirstNodeOfOneCell", 100, 0, {0x00, 0x03, 0x80, 0x07}},
        FlagCase{"SecondNodeOfOneCell", 100, 1, {0x17, 0x83, 0x80, 0x0E}},
        FlagCase{"LastNodeOfOneCell", 100, 7, {0x17, 0x83, 0x80, 0x38}},
        FlagCase{"FirstNodeOfAnUndefinedCell", 101, 0, {0x0F, 0x83, 0x80, 0x07}},
        FlagCase{"SecondNodeOfAnUndefinedCell", 101, 1, {0x0F, 0x83, 0x80, 0x0E}},
        FlagCase{"NodeBetweenTwoLiveCells", 102, 1, {0x00, 0x03, 0x00, 0x0F}},
        // K gaps: the position after a gap-marked layer is dead.
        FlagCase{"GapPosition", 108, 4, {0x13, 0x81, 0x80, 0x27}},
        FlagCase{"LayerAboveAGap", 108, 8, {0x10, 0x01, 0x80, 0x27}},
        FlagCase{"GapPositionOfAConstantGapArray", 115, 4, {0x13, 0x81, 0x80, 0x27}},
        FlagCase{"LayerAboveAConstantGapArray", 115, 8, {0x10, 0x01, 0x80, 0x27}},
        // Two gaps: position 2 is layer 1 (alive), position 4 is layer 2,
        // whose cell is undefined, above the second gap.
        FlagCase{"SecondLayerBetweenTwoGaps", 110, 8, {0x10, 0x01, 0x80, 0x27}},
        FlagCase{"SecondGap", 110, 12, {0x13, 0x81, 0x80, 0x27}},
        FlagCase{"UndefinedLayerAboveTheSecondGap", 110, 16, {0x0B, 0x81, 0x80, 0x27}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SGrids, NodesArePushedInNodeOrderFromEitherPointShape) {
  const auto four_axes = read(100);
  ASSERT_EQ(four_axes.vertices.size(), 8u);
  // Vertices 1, 2 and 4 are one step along i, j and k, which pins down the order of all three
  // axes.
  EXPECT_EQ(four_axes.vertices[1], (geometry::Point{10, 0, 0}));
  EXPECT_EQ(four_axes.vertices[2], (geometry::Point{0, 20, 0}));
  EXPECT_EQ(four_axes.vertices[4], (geometry::Point{0, 0, 5}));
  // The bound counts nodes, not cells: one cell gives 2 x 2 x 2.
  EXPECT_EQ(four_axes.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 2}}));
  EXPECT_TRUE(four_axes.node_flags_declared);
  EXPECT_FALSE(four_axes.point_aligned);
  EXPECT_EQ(four_axes.node_flags.size(), 8u * 4);
  EXPECT_EQ(read(103).vertices, four_axes.vertices);
}

TEST_F(SGrids, NonFiniteCoordinatesTakeThePreviousNodes) {
  const auto p = read(105);
  ASSERT_EQ(p.vertices.size(), 8u);
  // Undamaged, node 1 would lie at (10, 0, 0); its NaN x makes it fall back to node 0's position.
  // Node 0 has nothing before it and gets 0 for its infinite z.
  EXPECT_EQ(p.vertices[0], (geometry::Point{0, 0, 0})) << "an infinite z before any node";
  EXPECT_EQ(p.vertices[1], (geometry::Point{0, 0, 0})) << "a NaN x after node 0";
}

TEST_F(SGrids, ZDownNegatesPointsButNotTheOrigin) {
  // read returns only the part, and the origin belongs to the feature, so this test runs both
  // forms itself.
  auto both = kit::run_both_forms(parser(106), dir_->path(), "model.epc");
  ASSERT_TRUE(both) << both.error().format();
  const auto& p = both->from_memory.parts.at(0);
  EXPECT_EQ(p.vertices[4], (geometry::Point{0, 0, -5}));
  EXPECT_EQ(both->from_memory.feature.origin, (geometry::Point{0, 0, 0}));
  // A CRS that the package lacks leaves z as it is.
  EXPECT_EQ(read(107).vertices[4], (geometry::Point{0, 0, 5}));
}

TEST_F(SGrids, KGapsGiveGapPositionsMissingValuesAndReadLayersByLayer) {
  const auto one = read(108);
  EXPECT_EQ(one.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 4}})) << "Nk + 1 + gaps node layers";
  EXPECT_EQ(one.vertices.size(), 16u);
  ASSERT_EQ(one.properties.size(), 1u);
  // Wraps a plain or absent number as a property value; an absent one still carries its type,
  // which the comparison needs.
  const auto f = [](std::optional<double> v) { return PropertyValue::of<PropertyType::Float64>(v); };
  // Four node layers leave three cell positions along k: layer 0, the gap, layer 1. The two stored
  // values go to positions 0 and 2.
  EXPECT_EQ(one.properties[0].values, (std::vector<PropertyValue>{f(7.5), f(std::nullopt), f(8.5)}));

  // A constant GapAfterLayer ends at its count: the same grid as the array.
  const auto constant = read(115);
  EXPECT_EQ(constant.bound, one.bound);
  EXPECT_EQ(constant.vertices, one.vertices);
  EXPECT_EQ(constant.node_flags, one.node_flags);
  ASSERT_EQ(constant.properties.size(), 1u);
  EXPECT_EQ(constant.properties[0].values, one.properties[0].values);

  const auto two = read(110);
  ASSERT_EQ(two.properties.size(), 1u);
  const auto i = [](std::optional<std::int64_t> v) { return PropertyValue::of<PropertyType::Int64>(v); };
  // Three layers and two gaps give five positions. The value 3 stays although the cell of that
  // layer is marked undefined: missing geometry does not remove a property value.
  EXPECT_EQ(two.properties[0].values,
            (std::vector<PropertyValue>{i(1), i(std::nullopt), i(2), i(std::nullopt), i(3)}));
}

// A run that holds gap positions and values marked missing (NaN, the null
// value) has every one of them absent, and the rest present.
TEST_F(SGrids, GapPositionsAndMissingValuesAreAbsentInOneRun) {
  const auto f = [](std::optional<double> v) { return PropertyValue::of<PropertyType::Float64>(v); };
  const auto i = [](std::optional<std::int64_t> v) { return PropertyValue::of<PropertyType::Int64>(v); };
  struct Case {
    int grid;
    std::vector<PropertyValue> values;
  };
  // Grid 117 stores NaN and 8.5 with 8.5 as its null value, so with the gap between them nothing
  // is left. Grid 119 stores 1, 2, 3 with null value 2, so positions 1 to 3 are absent in a row,
  // the middle one for another reason than its neighbours.
  for (const Case& c : {Case{117, {f(std::nullopt), f(std::nullopt), f(std::nullopt)}},
                        Case{119, {i(1), i(std::nullopt), i(std::nullopt), i(std::nullopt), i(3)}}}) {
    // Adds the grid number to a failure message, since both cases run through the same lines.
    SCOPED_TRACE(c.grid);
    const auto p = read(c.grid);
    ASSERT_EQ(p.properties.size(), 1u);
    EXPECT_EQ(p.properties[0].values, c.values);
  }
}

TEST_F(SGrids, FaultedGridHasSplitNodesAndAFace) {
  const auto p = read(120);
  ASSERT_EQ(p.split_nodes.size(), 2u);
  // The eight entries are the cells around a node. Compared with grid 128, where column 1 alone
  // sets 3 and 7, this shows that column 3 sets 1 and 5. Each column fills two entries four apart,
  // one for the cell on either side of the node along k.
  const std::array<bool, 8> cells{false, true, false, true, false, true, false, true};
  EXPECT_EQ(p.split_nodes[0].cells, cells);
  EXPECT_EQ(p.split_nodes[0].node, 5u);
  EXPECT_EQ(p.split_nodes[0].position, (geometry::Point{20.5, 20, 0}));
  // Node numbers count the 9 regular pillars only: pillar 5 in layer 1 is 9 + 5 = 14, although the
  // point array has 10 points per layer.
  EXPECT_EQ(p.split_nodes[1].node, 14u);
  EXPECT_EQ(p.split_nodes[1].position, (geometry::Point{20.5, 20, 5}));
  for (std::size_t n : {5u, 14u}) EXPECT_NE(flag_word(p, n) & node_flag::kSplitPillar, 0u) << n;
  EXPECT_EQ(flag_word(p, 4) & node_flag::kSplitPillar, 0u);

  ASSERT_EQ(p.split_faces.size(), 1u);
  EXPECT_EQ(p.split_faces[0].name, "F1");
  EXPECT_TRUE(p.split_faces[0].sided);
  // The trace 0, 1, 2 has two segments, each listed once per node layer: nodes 0 and 9 for the
  // first, 1 and 10 for the second. Both run along i and carry 2; the trace along j in grid 130
  // carries 1.
  const std::vector<std::pair<std::uint64_t, std::uint8_t>> face{{0, 2}, {9, 2}, {1, 2}, {10, 2}};
  EXPECT_EQ(p.split_faces[0].cells, face);
  // The face marks the nodes of all three pillars in both layers, but the edge start only where a
  // segment begins, so pillar 2 lacks it. Only the outer pillars 0 and 2 are trace ends.
  for (std::size_t n : {0u, 1u, 2u, 9u, 10u, 11u}) EXPECT_NE(flag_word(p, n) & node_flag::kFaceEdgeI, 0u) << n;
  for (std::size_t n : {0u, 9u, 1u, 10u}) EXPECT_NE(flag_word(p, n) & node_flag::kEdgeStartI, 0u) << n;
  for (std::size_t n : {2u, 11u}) EXPECT_EQ(flag_word(p, n) & node_flag::kEdgeStartI, 0u) << n;
  for (std::size_t n : {0u, 9u, 2u, 11u}) EXPECT_NE(flag_word(p, n) & node_flag::kTraceEnd, 0u) << n;
  for (std::size_t n : {1u, 10u}) EXPECT_EQ(flag_word(p, n) & node_flag::kTraceEnd, 0u) << n;

  ASSERT_EQ(p.properties.size(), 1u);
  // Cell values run along i first, matching the array shape (nk, nj, ni) = (1, 2, 2).
  EXPECT_EQ(p.properties[0].values[1], PropertyValue::of<PropertyType::Float64>(0.2)) << "cell (1, 0, 0) second";
  EXPECT_EQ(p.properties[0].values[2], PropertyValue::of<PropertyType::Float64>(0.3)) << "cell (0, 1, 0) third";
}

TEST_F(SGrids, SplitLinesComeLineByLineAndLayerByLayer) {
  const auto p = read(124);
  ASSERT_EQ(p.split_nodes.size(), 4u);
  const std::vector<std::uint64_t> node_order{5, 14, 4, 13};
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(p.split_nodes[n].node, node_order[n]) << n;
    EXPECT_EQ(p.split_nodes[n].cells, (std::array<bool, 8>{})) << "no columns: no cell uses the split point";
  }
  // Line 1 reads the second extra pillar; z down negates it.
  EXPECT_EQ(p.split_nodes[3].position, (geometry::Point{10.5, 20, -5}));
}

TEST_F(SGrids, AConstantColumnListNamesOneColumn) {
  const auto p = read(128);
  ASSERT_EQ(p.split_nodes.size(), 2u);
  // The list declares 10^15 ones, far too many to hold in memory, so it has to be read without
  // being expanded. Repeating column 1 changes nothing: only the two entries of that column are
  // set.
  EXPECT_EQ(p.split_nodes[0].cells, (std::array<bool, 8>{false, false, false, true, false, false, false, true}));
}

TEST_F(SGrids, PillarTracesBecomeSplitFacesByDeclaration) {
  const auto p = read(130);
  // The cell sub-representation gives no face; the twins stay two faces.
  ASSERT_EQ(p.split_faces.size(), 4u);
  EXPECT_EQ(p.split_faces[0].name, "down");
  // A segment is named by the pillar that comes first in the trace. For 4, 1 this is pillar 4, not
  // the lower index, so the nodes are 4 and 9 + 4 = 13.
  EXPECT_EQ(p.split_faces[0].cells, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{4, 1}, {13, 1}}));
  for (std::size_t n : {4u, 13u, 1u, 10u}) EXPECT_NE(flag_word(p, n) & node_flag::kFaceEdgeJ, 0u) << n;
  for (std::size_t n : {4u, 13u}) EXPECT_NE(flag_word(p, n) & node_flag::kEdgeStartJ, 0u) << n;
  EXPECT_EQ(p.split_faces[1].name, "single");
  // One pillar makes no segment, yet the face itself is kept with its name.
  EXPECT_TRUE(p.split_faces[1].cells.empty());
  EXPECT_EQ(p.split_faces[2].name, "twin");
  EXPECT_EQ(p.split_faces[2].cells, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{0, 2}, {9, 2}}));
  EXPECT_EQ(p.split_faces[3].name, "twin");
  EXPECT_EQ(p.split_faces[3].cells, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{6, 2}, {15, 2}}));
  // A one-pillar trace marks only its ends.
  EXPECT_NE(flag_word(p, 4) & node_flag::kTraceEnd, 0u);
  EXPECT_NE(flag_word(p, 13) & node_flag::kTraceEnd, 0u);
}

TEST_F(SGrids, CellPropertiesKeepOrderNullsAndLookups) {
  const auto p = read(140);
  // The grid lists eight properties. Those on pillars and interval edges are dropped without an
  // error, while one on nodes makes the import fail, as grid 150 shows.
  ASSERT_EQ(p.properties.size(), 6u) << "pillar and interval-edge properties are left out";
  const auto f = [](std::optional<double> v) { return PropertyValue::of<PropertyType::Float64>(v); };
  const auto i = [](std::optional<std::int64_t> v) { return PropertyValue::of<PropertyType::Int64>(v); };
  const auto s = [](std::optional<std::string> v) { return PropertyValue::of<PropertyType::String>(std::move(v)); };
  const auto none = std::nullopt;
  EXPECT_EQ(p.properties[0].name, "c");
  // NaN and the null value both come out absent, and -999.5 stays because the comparison is exact.
  EXPECT_EQ(p.properties[0].values, (std::vector<PropertyValue>{f(1), f(none), f(none), f(-999.5)}));
  EXPECT_EQ(p.properties[1].name, "t");
  // The constant declares a count of 1 and the element "triangles", yet its value covers all four
  // cells.
  EXPECT_EQ(p.properties[1].values, (std::vector<PropertyValue>{f(2.5), f(2.5), f(2.5), f(2.5)})) << "a constant";
  EXPECT_EQ(p.properties[2].values, (std::vector<PropertyValue>{i(1), i(2), i(3), i(4)}));
  EXPECT_EQ(p.properties[3].type, PropertyType::String);
  // The stored keys are 1, 3, -1, 1. Key 3 is listed twice in the table, first as "shale" and then
  // as "silt".
  EXPECT_EQ(p.properties[3].values, (std::vector<PropertyValue>{s("sand"), s("silt"), s(none), s("sand")}))
      << "the later entry of a key wins; the null value is missing even when the table lists it";
  EXPECT_EQ(p.properties[4].name, "codes") << "a lookup that is no table: raw keys";
  EXPECT_EQ(p.properties[4].values, (std::vector<PropertyValue>{i(1), i(3), i(none), i(1)}));
  EXPECT_EQ(p.properties[5].name, "raw") << "a lookup naming no object: raw keys";
  EXPECT_EQ(p.properties[5].values, (std::vector<PropertyValue>{i(1), i(2), i(3), i(4)}));
}

// `message` needs to be only a part of the report, so surrounding context may change without
// touching the cases.
struct FailureCase {
  const char* name;
  int grid;
  const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Refused : public SGrids, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Refused, EndsTheImportWithItsReport) {
  const auto text = error_of(GetParam().grid);
  EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
}

// Some cases in numbers: grid 113 would need 1001 nodes along each axis but has 8 points. Grid 114
// would need about 10^27 nodes, more than 64 bits can count, and must still be refused. Grid 125
// needs 9 + 1 points per layer and has 9. Grid 127 declares 8 pillars where 3 x 3 = 9 are
// required.
INSTANTIATE_TEST_SUITE_P(
    All, Refused,
    ::testing::Values(
        FailureCase{"FiveAxesOfPoints", 104, "Unknown shape of the point array"},
        FailureCase{"GapCountUnlikeTheMarkedGaps", 112, "KGaps Count is 1 but GapAfterLayer marks 2 among its 2 layers"},
        FailureCase{"MoreNodesThanPoints", 113,
                    "The point array of shape [2, 4, 3] does not hold the nodes of an IJK grid of 1000 x 1000 x 1000"},
        FailureCase{"HugeLattice", 114, "does not hold the nodes of an IJK grid of 1000000000 x 1000000000"},
        FailureCase{"ColumnAwayFromItsPillar", 123, "Unknown shifted cell configuration"},
        FailureCase{"SplitLinesWithoutTheirPoints", 125, "does not hold 9 pillars and 1 split coordinate lines"},
        FailureCase{"ColumnOfAGridWithoutColumns", 126, "lies in a grid without columns"},
        FailureCase{"PillarCountUnlikeTheGrid", 127,
                    "PillarGeometryIsDefined holds 8 values, but a grid of 2 x 2 cells has 2 + 1 by 2 + 1 pillars"},
        FailureCase{"DiagonalTrace", 136, "Unknown split face kind orientation"},
        FailureCase{"NodeProperty", 150, "Expected SGrid property alignment does not match property alignments."},
        FailureCase{"KeyMissingFromTheLookup", 152, "Failed to get value via lookup table"},
        FailureCase{"FewerValuesThanCells", 154, "Inside geometry bounds"},
        FailureCase{"FlatValues", 156, "Inside geometry bounds"}),
    [](const auto& p) { return std::string(p.param.name); });

// Describes the one field that differs between the warnings, with its value as text.
struct WarningCase {
  const char* name;
  int grid;
  const char* field;
  const char* value;
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class Warned : public SGrids, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(Warned, BeforeTheError) {
  const WarningCase& c = GetParam();
  // The capture must exist before the import starts. The filter keeps warnings of this one target,
  // so messages from other modules do not disturb the count.
  helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::resqml::ijk_grid=warn"));
  (void)error_of(c.grid);
  const auto events = capture.events();
  // Exactly one event is expected, which fits error_of: it imports through a single form.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, helper::tracing::Level::Warn);
  EXPECT_EQ(events[0].target, "oxa_parsers::resqml::ijk_grid");
  // Fields are compared by position, so their order in the warning matters as well as their
  // number.
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "desktop");
  EXPECT_EQ(events[0].fields[0].value, "true");
  EXPECT_EQ(events[0].fields[1].name, c.field);
  EXPECT_EQ(events[0].fields[1].value, c.value);
}

// The pairs are differences of (i, j). Column 0 at (0, 0) minus pillar 5 at (2, 1) gives (-2, -1);
// the diagonal trace goes from (0, 0) to (1, 1), and start minus next gives (-1, -1).
INSTANTIATE_TEST_SUITE_P(All, Warned,
                         ::testing::Values(WarningCase{"Shape", 104, "shape", "[1, 2, 2, 2, 3]"},
                                           WarningCase{"Config", 123, "config", "(-2, -1)"},
                                           WarningCase{"Orientation", 136, "orientation", "(-1, -1)"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Every damaged copy of a faulted grid's package and HDF5 file gives a
// report or an import, never a crash or a runaway allocation.
TEST(DamagedSGrids, GiveReportsNotCrashes) {
  // One directory keeps the intact package as the source of every damaged copy; the other is
  // overwritten on each run.
  oxa::testing::TempDir whole;
  oxa::testing::TempDir work;
  auto slurp = [](const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are, which the offsets used for cutting and flipping
    // depend on.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    test::Hdf5Writer h5(whole.path() / "m.h5");
    // This grid has a split line, a trace and a cell property, so damage can reach the reading of
    // each of them.
    h5.f64("/xyz", nodes(3, 3, 2, {5}), {2, 10, 3});
    h5.i64("/pillars", {5});
    h5.i64("/columns", {1, 3});
    h5.i64("/cumulative", {2});
    h5.i64("/trace", {0, 1, 2});
    h5.f64("/v", {0.1, 0.2, 0.3, 0.4}, {1, 2, 2});
  }
  test::write_epc(whole.path() / "m.epc",
                  {{"obj_LocalDepth3dCrs", 1, test::depth_crs(true), {}},
                   {"obj_IjkGridRepresentation", 10,
                    test::ijk_sgrid("g", 1, 2, 2, 1, 9, test::coordinates("/xyz"),
                                    test::split_lines("/pillars", "/columns", "/cumulative")),
                    {11, 12}},
                   {"obj_SubRepresentation", 11, test::sub_representation("F", 10, "pillars", ints("resqml2:Indices", "/trace")), {10}},
                   {"obj_ContinuousProperty", 12, test::property("v", "cells", 10, test::hdf_array("resqml2:Values", "/v")), {10}}});
  const std::string epc = slurp(whole.path() / "m.epc"), h5 = slurp(whole.path() / "m.h5");
  const ResqmlParser p(GeometryType::SGrid, *parse_uuid(test::uuid(10)));
  const BufferedParser& form = p;
  {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the parser opens it.
    std::ofstream(work.path() / "m.epc", std::ios::binary) << epc;
    std::ofstream(work.path() / "m.h5", std::ios::binary) << h5;
    auto whole_import = form.parse_file(work.path(), "m.epc").wait();
    // The undamaged copy has to import first. Otherwise the runs below could all stop at the same
    // early error and never reach the code they are meant to exercise.
    ASSERT_TRUE(whole_import) << whole_import.error().format();
  }
  auto run = [&](const std::string& e, const std::string& h) {
    // Both files are written in full each time, so damage from one run never carries over into the
    // next.
    std::ofstream(work.path() / "m.epc", std::ios::binary | std::ios::trunc) << e;
    std::ofstream(work.path() / "m.h5", std::ios::binary | std::ios::trunc) << h;
    (void)form.parse_file(work.path(), "m.epc").wait();
  };
  // The loop goes over pointers because run must be told which file is damaged: comparing
  // addresses picks the altered text for one and the intact text for the other.
  for (const std::string* damaged : {&epc, &h5}) {
    // Truncated copies range from an empty file to one that lacks just its last byte. Subtracting
    // 1 relies on a non-empty file, which the successful import above ensures.
    for (std::size_t cut : {std::size_t{0}, std::size_t{22}, damaged->size() / 3, damaged->size() / 2, damaged->size() - 1}) {
      const std::string t = damaged->substr(0, cut);
      run(damaged == &epc ? t : epc, damaged == &h5 ? t : h5);
    }
    // Each run damages a single byte, taken from every 23rd offset to limit the number of imports:
    // a file of 10000 bytes gives 435 runs.
    for (std::size_t at = 0; at < damaged->size(); at += 23) {
      std::string f = *damaged;
      // Inverting all eight bits changes the byte whatever it was, for example 0x50 to 0xAF. The
      // cast is needed because ~ works on an int.
      f[at] = static_cast<char>(~f[at]);
      run(damaged == &epc ? f : epc, damaged == &h5 ? f : h5);
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::resqml
