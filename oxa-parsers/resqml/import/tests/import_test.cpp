// Packages written here, imported through both reader forms: every
// representation kind with its properties, the faults of packages and of
// their HDF5 files, and damaged files.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>

#include "fixtures.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/resqml/import/arrays.hpp"
#include "oxa/parsers/resqml/import/header.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::resqml {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;
using test::uuid;

// NaN compares unequal even to itself, so the tests below check that such a value became absent or
// changed nothing else, and don't compare against this constant.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Where the long arrays of representation 86 miss values: the floats one
// in each block they are read in (the null value in the first, NaN in the
// second), the integers at the ends of chunks and blocks.
constexpr std::size_t kNullAt = 2, kNaNAt = 65537;
// Neighbouring pairs lie on both sides of a multiple of 1024 (1023 and 1024) and of 65536 (65535
// and 65536); 0 and 69999 are the first and last index of a 70000-value array. The test for
// representation 86 rebuilds its expected gaps from this list, so an index of 70000 or more would
// write past both vectors.
constexpr std::size_t kCodeGaps[] = {0, 3, 1023, 1024, 65535, 65536, 69999};

// One package with a representation of every kind and the faulty ones.
class Package : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of a suite, not before each test. The
  // parameterised suites that derive from this fixture inherit it, so each of them writes a
  // package of its own. Tests within a suite share the files, and a test that changed one would
  // change what the later tests read.
  static void SetUpTestSuite() {
    dir_ = new oxa::testing::TempDir();
    write(dir_->path(), "model");
  }
  // The pointer returns to null because the next suite that inherits the fixture assigns it anew
  // through the same static member.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Writes the HDF5 files first and the package second, with each HDF5 writer in a block of its
  // own so that it is destroyed before any test opens the files. The package refers to arrays by
  // path alone: a path changed here must be changed in the objects below too.
  static void write(const std::filesystem::path& dir, const std::string& stem) {
    using namespace test;
    {
      // The array file shares the package's stem and folder, which is where the importer looks for
      // it.
      Hdf5Writer h5(dir / (stem + ".h5"));
      // Four points with z values 0, 10, 20 and 30. The zero matters: in a z-down CRS it must turn
      // into negative zero.
      h5.f64("/ps/xyz", {0, 0, 0, 1, 0, 10, 0, 1, 20, 1, 1, 30}, {4, 3});
      // Two kinds of missing value in one array: NaN at index 1 and, at index 3, the number that
      // property 11 declares as its null value.
      h5.f64("/ps/cont", {1.5, kNaN, 2.5, -999});
      h5.i64("/ps/disc", {5, -999, 7, 8});
      h5.i64("/ps/cat", {2, 1, 2, 1});
      // Code 3 has no entry in lookup table 14, which knows 1 and 2, so the property that uses
      // this array must end the import.
      h5.i64("/ps/cat_bad", {2, 3, 2, 1});
      h5.f64("/tin/p0", {0, 0, 0, 1, 0, 1, 0, 1, 2, 1, 1, 3}, {4, 3});
      // With the four nodes of the first patch these three make seven, numbered 0 to 6 through the
      // whole surface.
      h5.f64("/tin/p1", {5, 5, 0, 6, 5, 1, 5, 6, 2}, {3, 3});
      h5.i64("/tin/t0", {0, 1, 2, 2, 1, 3}, {2, 3});
      // Corners count on from the first patch: its nodes are 0 to 3, so the second patch begins at
      // 4.
      h5.i64("/tin/t1", {4, 5, 6}, {1, 3});
      // The highest node of the two patches is 6, so corner 9 points at nothing.
      h5.i64("/tin/t_bad", {4, 5, 9}, {1, 3});
      // One value for each of the seven nodes, equal to the node's number, so that a wrong split
      // between the patches shows at once.
      h5.f64("/tin/nodes", {0, 1, 2, 3, 4, 5, 6});
      h5.i64("/tin/tri", {10, 20, 30});
      h5.f64("/pl/xyz", {0, 0, 0, 1, 0, 0, 1, 1, 0, 5, 5, 5, 6, 6, 6}, {5, 3});
      // The counts add up to the five points above: the first line takes points 0 to 2, the second
      // 3 and 4.
      h5.i64("/pl/counts", {3, 2});
      h5.i64("/pl/negative", {3, -2});
      h5.f64("/pl/nodes", {1, 2, 3, 4, 5});
      // Six heights for a grid of 3 by 2 nodes, without a shape; the next array has the same size
      // in (slow, fast) shape, and both must be read in the same order.
      h5.f64("/g/z", {1, 2, 3, 4, kNaN, 6});
      h5.f64("/g/z2d", {1, 2, 3, 4, 5, 6}, {2, 3});
      h5.f64("/g/nodes", {10, 11, 12, 13, 14, 15}, {2, 3});
      // A grid of 3 by 2 nodes has 2 by 1 cells, hence two values.
      h5.i64("/g/cells", {7, 8});
      // The shape is what counts here: the next array holds the same eight numbers in one
      // dimension, and as cell values of a voxet it is refused.
      h5.f64("/v/cells", {0, 1, 2, 3, 4, 5, 6, 7}, {2, 2, 2});
      h5.f64("/v/flat", {0, 1, 2, 3, 4, 5, 6, 7});
      // Each value spells its own index: node k=1, j=0, i=2 holds 102. If two axes were swapped or
      // a row skipped, the values read would differ from those expected.
      std::vector<double> node_values;
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i) node_values.push_back(100 * k + 10 * j + i);
      h5.f64("/v/nodes", node_values, {3, 3, 3});
      h5.f64("/w/z", {1, 2, 3, 4});
      std::vector<double> many(3 * 5000);
      // The values repeat after 251, which is no multiple of 3, so the pattern moves across the x,
      // y and z columns from one period to the next. Halves are exact in binary, which lets the
      // test compare with equality.
      for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i % 251) * 0.5;
      h5.f64("/blosc/xyz", many, {5000, 3}, true);
      // 70000 is more than one block of 65536 and less than two, so reading it takes a full block
      // and a partial one of 4464 values.
      std::vector<double> big(70000);
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i);
      // Index 65536 is the first value of the second block.
      big[65536] = kNaN;
      h5.f64("/big/v", big);
      std::vector<double> big_xyz(3 * big.size());
      // Point n holds 3n, 3n + 1 and 3n + 2, so a point read from a wrong place has the wrong
      // coordinates.
      for (std::size_t i = 0; i < big_xyz.size(); ++i) big_xyz[i] = static_cast<double>(i);
      h5.f64("/big/xyz", big_xyz, {big.size(), 3});
      // Missing values at the ends of blocks and of the runs they are
      // looked at in, compressed in chunks of 1024.
      std::vector<double> gaps(big.size());
      std::vector<std::int64_t> codes(big.size());
      for (std::size_t i = 0; i < gaps.size(); ++i) {
        // The regular values can't be mistaken for missing ones: these run upward from 0 and the
        // codes stay within 0 to 999, while the null values, -999 and -1, are negative.
        gaps[i] = static_cast<double>(i) * 0.5;
        codes[i] = static_cast<std::int64_t>(i % 1000);
      }
      gaps[kNullAt] = -999;
      gaps[kNaNAt] = kNaN;
      for (const std::size_t i : kCodeGaps) codes[i] = -1;
      h5.f64("/big/gaps", gaps, {}, true);
      h5.i64("/big/codes", codes);
      // Point set 50 reads this dataset and must be refused for the shape it declares.
      h5.huge("/hostile/huge");
      // The target exists and holds a valid point, as written below. The import of point set 51
      // must therefore fail because of the link itself and not because its target can't be found.
      h5.external_link("/hostile/link", (dir / "other.h5").string(), "/secret");
    }
    {
      Hdf5Writer other(dir / "other.h5");
      other.f64("/secret", {9, 9, 9}, {1, 3});
    }
    const auto ps = [](int crs, const std::string& path) { return point_set("points", crs, coordinates(path)); };
    // Value and count are passed as text and go into the XML alone, so a package can declare more
    // points than memory could hold. The count is of numbers, not of points: 210000 gives 70000
    // points.
    const auto constant_points = [](const std::string& value, const std::string& count) {
      return "<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">" +
             test::constant_array("resqml2:Coordinates", value, count, "resqml2:DoubleConstantArray") + "</resqml2:Points>";
    };
    // Each entry gives a type, the id that becomes its uuid, its XML and the ids it is related to.
    // Tests pick objects by id, so a new object needs an unused one. CRS 1 points z down and CRS 2
    // up, which decides the sign expected of z. Representation 10 is also related to 77, which no
    // entry defines: it imports all the same, and a request for 77 itself fails. Most of the
    // faulty objects have their expected messages in the Failures suite.
    write_epc(dir / (stem + ".epc"),
              {
                  {"obj_LocalDepth3dCrs", 1, depth_crs(true), {}},
                  {"obj_LocalDepth3dCrs", 2, depth_crs(false), {}},
                  {"obj_PointSetRepresentation", 10, ps(1, "/ps/xyz"), {11, 12, 13, 15, 77, 1}},
                  {"obj_ContinuousProperty", 11, property("porosity", "nodes", 10, hdf_array("resqml2:Values", "/ps/cont", "resqml2:DoubleHdf5Array", "-999")), {10}},
                  {"obj_DiscreteProperty", 12, property("zone", "nodes", 10, hdf_array("resqml2:Values", "/ps/disc", "resqml2:IntegerHdf5Array", "-999")), {10}},
                  {"obj_CategoricalProperty", 13, property("facies", "nodes", 10, hdf_array("resqml2:Values", "/ps/cat", "resqml2:IntegerHdf5Array"), 14), {10, 14}},
                  {"obj_StringTableLookup", 14, lookup_table({{1, "sand"}, {2, "shale"}}), {13}},
                  {"obj_DiscreteProperty", 15, property("on pillars", "pillars", 10, hdf_array("resqml2:Values", "/ps/disc", "resqml2:IntegerHdf5Array")), {10}},
                  {"obj_TriangulatedSetRepresentation", 20,
                   citation("surface") + triangle_patch(0, 2, 2, "/tin/t0", coordinates("/tin/p0")) +
                       triangle_patch(1, 1, 2, "/tin/t1", coordinates("/tin/p1")),
                   {21, 22}},
                  {"obj_ContinuousProperty", 21, property("depth", "nodes", 20, hdf_array("resqml2:Values", "/tin/nodes")), {20}},
                  {"obj_DiscreteProperty", 22, property("id", "triangles", 20, hdf_array("resqml2:Values", "/tin/tri", "resqml2:IntegerHdf5Array")), {20}},
                  {"obj_PolylineSetRepresentation", 30,
                   polyline_set("lines", true, hdf_array("resqml2:NodeCountPerPolyline", "/pl/counts", "resqml2:IntegerHdf5Array"), 1, coordinates("/pl/xyz")),
                   {31}},
                  {"obj_ContinuousProperty", 31, property("along", "nodes", 30, hdf_array("resqml2:Values", "/pl/nodes")), {30}},
                  {"obj_PointSetRepresentation", 40, ps(2, "/blosc/xyz"), {}},
                  {"obj_PointSetRepresentation", 50, ps(2, "/hostile/huge"), {}},
                  {"obj_PointSetRepresentation", 51, ps(2, "/hostile/link"), {}},
                  {"obj_TriangulatedSetRepresentation", 52,
                   citation("bad") + triangle_patch(0, 2, 2, "/tin/t0", coordinates("/tin/p0")) +
                       triangle_patch(1, 1, 2, "/tin/t_bad", coordinates("/tin/p1")),
                   {}},
                  {"obj_PolylineSetRepresentation", 53,
                   polyline_set("neg", false, hdf_array("resqml2:NodeCountPerPolyline", "/pl/negative", "resqml2:IntegerHdf5Array"), 1, coordinates("/pl/xyz")),
                   {}},
                  {"obj_PolylineSetRepresentation", 54,
                   polyline_set("empty closed", true, test::constant_array("resqml2:NodeCountPerPolyline", "0", "1000000000000000"), 1, coordinates("/pl/xyz")),
                   {}},
                  {"obj_TriangulatedSetRepresentation", 55,
                   citation("crs") + triangle_patch(0, 2, 2, "/tin/t0", coordinates("/tin/p0")) +
                       triangle_patch(7, 1, 1, "/tin/t1", coordinates("/tin/p1")),
                   {}},
                  {"obj_PointSetRepresentation", 56, ps(2, "/ps/xyz"), {57}},
                  {"obj_PointSetRepresentation", 58, ps(2, "/ps/xyz"), {59}},
                  {"obj_DiscreteProperty", 59, property("short", "nodes", 58, hdf_array("resqml2:Values", "/g/cells", "resqml2:IntegerHdf5Array")), {58}},
                  {"obj_PointSetRepresentation", 80, ps(2, "/big/xyz"), {81}},
                  {"obj_ContinuousProperty", 81, property("many", "nodes", 80, hdf_array("resqml2:Values", "/big/v")), {80}},
                  {"obj_PointSetRepresentation", 82, point_set("too many", 2, constant_points("1.5", "805306371")), {}},
                  {"obj_PointSetRepresentation", 83, point_set("constant", 1, constant_points("1.5", "210000")), {}},
                  {"obj_PointSetRepresentation", 84, ps(1, "/big/xyz"), {}},
                  {"obj_PointSetRepresentation", 86, ps(2, "/big/xyz"), {87, 88}},
                  {"obj_ContinuousProperty", 87,
                   property("gaps", "nodes", 86, hdf_array("resqml2:Values", "/big/gaps", "resqml2:DoubleHdf5Array", "-999")),
                   {86}},
                  {"obj_DiscreteProperty", 88,
                   property("codes", "nodes", 86, hdf_array("resqml2:Values", "/big/codes", "resqml2:IntegerHdf5Array", "-1")),
                   {86}},
                  {"obj_PolylineSetRepresentation", 85,
                   polyline_set("past the points", false, test::constant_array("resqml2:NodeCountPerPolyline", "4", "1000000000000000"), 1,
                                constant_points("2", "30")),
                   {}},
                  {"obj_Grid2dRepresentation", 60, grid2d("dem", 1, 3, 2, "/g/z"), {61, 62}},
                  {"obj_ContinuousProperty", 61, property("node value", "nodes", 60, hdf_array("resqml2:Values", "/g/nodes")), {60}},
                  {"obj_DiscreteProperty", 62, property("cell value", "cells", 60, hdf_array("resqml2:Values", "/g/cells", "resqml2:IntegerHdf5Array")), {60}},
                  {"obj_IjkGridRepresentation", 70, ijk_grid("cube", 1, 2, 2, 2), {71, 72}},
                  {"obj_ContinuousProperty", 71, property("porosity", "cells", 70, hdf_array("resqml2:Values", "/v/cells")), {70}},
                  {"obj_DiscreteProperty", 72, property("zone", "cells", 70, test::constant_array("resqml2:Values", "3", "8")), {70}},
                  {"obj_IjkGridRepresentation", 73, ijk_grid("gaps", 1, 2, 2, 2, "",
                       "<resqml2:KGaps><resqml2:Count>1</resqml2:Count>" +
                       test::constant_array("resqml2:GapAfterLayer", "true", "1", "resqml2:BooleanConstantArray") + "</resqml2:KGaps>"), {}},
                  {"obj_IjkGridRepresentation", 74, ijk_grid("flat", 1, 2, 2, 2), {75}},
                  {"obj_ContinuousProperty", 75, property("porosity", "cells", 74, hdf_array("resqml2:Values", "/v/flat")), {74}},
                  {"obj_Grid2dRepresentation", 63, grid2d("dem", 2, 3, 2, "/g/z2d"), {}},
                  {"obj_Grid2dRepresentation", 64, grid2d("dem", 2, 4, 2, "/g/z2d"), {}},
                  {"obj_Grid2dRepresentation", 90, grid2d_lattice("base", 2, 4, 3), {}},
                  {"obj_Grid2dRepresentation", 91, grid2d_window("whole", 2, 2, 2, 90, 0, 1, 4, "/w/z"), {}},
                  {"obj_Grid2dRepresentation", 95, grid2d_window("window", 2, 2, 2, 90, 5, 2, 4, "/w/z"), {}},
                  {"obj_Grid2dRepresentation", 96, grid2d_window("every other row", 2, 2, 2, 90, 2, 1, 8, "/w/z"), {}},
                  {"obj_Grid2dRepresentation", 97, grid2d_window("past the lattice", 2, 2, 2, 90, 11, 1, 4, "/w/z"), {}},
                  {"obj_IjkGridRepresentation", 92, ijk_grid("nodes", 2, 2, 2, 2), {93, 94}},
                  {"obj_ContinuousProperty", 93, property("node value", "nodes", 92, hdf_array("resqml2:Values", "/v/nodes")), {92}},
                  {"obj_DiscreteProperty", 94, property("node zone", "nodes", 92, test::constant_array("resqml2:Values", "4", "27")), {92}},
                  {"obj_CategoricalProperty", 57, property("facies", "nodes", 56, hdf_array("resqml2:Values", "/ps/cat_bad", "resqml2:IntegerHdf5Array"), 14), {56}},
              });
  }

  // With the kind left undefined the object's own type decides what it becomes. An IJK grid is
  // then taken for an SGrid, so the tests that want a voxet pass that kind.
  static ResqmlParser parser(int id, GeometryType kind = GeometryType::Undefined) {
    Uuid u = *parse_uuid(uuid(id));
    return ResqmlParser(kind, u);
  }

  // Hands back the result of the memory form. On failure it records the report and returns an
  // empty feature, since GoogleTest's ASSERT macros can't be used in a function that returns a
  // value; callers therefore check the number of parts before they index into them.
  static kit::DecodedFeature read(int id) {
    auto both = kit::run_both_forms(parser(id), dir_->path(), "model.epc");
    EXPECT_TRUE(both) << (both ? "" : both.error().format());
    return both ? both->from_memory : kit::DecodedFeature{};
  }

  // Shared by the tests of a suite and null between suites, as it is set and cleared by the two
  // static functions above.
  static inline oxa::testing::TempDir* dir_ = nullptr;
};

// Builds an expected column, in which an empty optional stands for an absent value. T has to be
// written out at the call, because a braced list that mixes numbers and std::nullopt gives the
// compiler nothing to deduce it from.
template <PropertyType K, class T>
std::vector<PropertyValue> values(std::initializer_list<std::optional<T>> items) {
  std::vector<PropertyValue> out;
  for (const auto& i : items) out.push_back(PropertyValue::of<K>(i));
  return out;
}

TEST_F(Package, PointSetWithNullValuesLookupTablesAndZDown) {
  // Representation 10 uses CRS 1, so each z comes back negated.
  const auto f = read(10);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& p = f.parts[0];
  EXPECT_EQ(p.kind, geometry::PartKind::PointSet);
  EXPECT_EQ(p.name, "points");
  ASSERT_EQ(p.vertices.size(), 4u);
  EXPECT_EQ(p.vertices[3], (geometry::Point{1, 1, -30})) << "z increases downward in the CRS";
  // Negative zero equals zero, so a comparison of points would not notice the sign; the sign bit
  // has to be looked at.
  EXPECT_TRUE(std::signbit(p.vertices[0].z)) << "0 becomes -0";
  // The property on pillars is left out; the others keep their order.
  ASSERT_EQ(p.properties.size(), 3u);
  EXPECT_EQ(p.properties[0].name, "porosity");
  // NaN and the declared null value both end as an absent value, and the values around them keep
  // their places.
  EXPECT_EQ(p.properties[0].values, (values<PropertyType::Float64, double>({1.5, std::nullopt, 2.5, std::nullopt})));
  EXPECT_EQ(p.properties[1].values, (values<PropertyType::Int64, std::int64_t>({5, std::nullopt, 7, 8})));
  // The array holds integers, but the lookup table turns the column into text: codes 2, 1, 2, 1
  // read as shale, sand, shale, sand.
  EXPECT_EQ(p.properties[2].type, PropertyType::String);
  EXPECT_EQ(p.properties[2].values,
            (values<PropertyType::String, std::string>({"shale", "sand", "shale", "sand"})));
}

TEST_F(Package, TwoPatchSurfaceNumbersNodesAcrossPatches) {
  const auto f = read(20);
  // Each patch becomes a part of its own, with its own vertices and with its slice of the property
  // columns.
  ASSERT_EQ(f.parts.size(), 2u);
  EXPECT_EQ(f.parts[0].kind, geometry::PartKind::Tin);
  EXPECT_EQ(f.parts[0].vertices.size(), 4u);
  EXPECT_EQ(f.parts[0].vertices[3], (geometry::Point{1, 1, 3})) << "z up: unchanged";
  EXPECT_EQ(f.parts[0].primitives, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {2, 1, 3}}));
  // Corners are stored with numbers that run through the whole surface and come back relative to
  // their part: 4, 5 and 6 less the four nodes of the first patch are 0, 1 and 2.
  EXPECT_EQ(f.parts[1].primitives, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}}));
  ASSERT_EQ(f.parts[1].properties.size(), 2u);
  // The seven node values are divided like the nodes: the first four belong to the first patch,
  // the last three to this one.
  EXPECT_EQ(f.parts[1].properties[0].values, (values<PropertyType::Float64, double>({4, 5, 6})));
  // Triangle values go with the triangles of each patch.
  EXPECT_EQ(f.parts[0].properties[1].values, (values<PropertyType::Int64, std::int64_t>({10, 20})));
  // Three triangle values for 2 + 1 triangles, so the third goes to the second patch.
  EXPECT_EQ(f.parts[1].properties[1].values, (values<PropertyType::Int64, std::int64_t>({30})));
  EXPECT_EQ(f.parts[1].properties[1].kind, geometry::FeaturePropertyKind::Primitive);
}

TEST_F(Package, ClosedPolylinesGetTheirClosingSegments) {
  const auto f = read(30);
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.parts[0].kind, geometry::PartKind::MultiLine);
  EXPECT_EQ(f.parts[0].vertices.size(), 5u);
  // A closed line of n nodes gets n segments, the last one leading back to its first node. The
  // line of two nodes thus has the same segment in both directions, {3, 4} and {4, 3}.
  EXPECT_EQ(f.parts[0].primitives,
            (std::vector<std::vector<std::uint64_t>>{{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 3}}));
  // Closing a line adds segments but no vertices, so five values still fit five points.
  EXPECT_EQ(f.parts[0].properties[0].values, (values<PropertyType::Float64, double>({1, 2, 3, 4, 5})));
}

TEST_F(Package, TwoDimensionalGridsBecomeElevationGrids) {
  const auto f = read(60);
  EXPECT_EQ(f.feature.origin, (geometry::Point{100, 200, -1})) << "the first node, z down";
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& g = f.parts[0];
  EXPECT_EQ(g.kind, geometry::PartKind::ElevationGrid);
  // The bound counts nodes, 3 along the fast axis and 2 along the slow one.
  EXPECT_EQ(g.bound, (geometry::GridBound{{0, 0, 0}, {3, 2, 1}}));
  ASSERT_TRUE(g.orientation);
  EXPECT_EQ(g.orientation->u_direction, (geometry::Vec3{25, 0, 1}));
  EXPECT_EQ(g.orientation->v_direction, (geometry::Vec3{0, 50, 3}));
  // A flat z array goes node by node; NaN is a node without a height.
  ASSERT_TRUE(g.elevations);
  // The heights are negated for the z-down CRS, and the gap stays at its place between -4 and -6.
  EXPECT_EQ(*g.elevations, (std::vector<std::optional<double>>{-1, -2, -3, -4, std::nullopt, -6}));
  ASSERT_EQ(g.properties.size(), 2u);
  EXPECT_EQ(g.properties[0].values, (values<PropertyType::Float64, double>({10, 11, 12, 13, 14, 15})));
  // Cell values come unchanged next to node values, though there are two of them against six: (3 -
  // 1) x (2 - 1) cells.
  EXPECT_EQ(g.properties[1].values, (values<PropertyType::Int64, std::int64_t>({7, 8})));
  // A z array in (slow, fast) shape is read the same way.
  const auto f2 = read(63);
  ASSERT_EQ(f2.parts.size(), 1u);
  // This grid uses the z-up CRS, so the heights keep their sign.
  EXPECT_EQ(*f2.parts[0].elevations, (std::vector<std::optional<double>>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Package, IjkGridsRequestedAsVoxetsBecomeVoxets) {
  // The kind must be given: the same grid without it is refused, as it has no pillar geometry to
  // make an SGrid from.
  auto both = kit::run_both_forms(parser(70, GeometryType::Voxet), dir_->path(), "model.epc");
  ASSERT_TRUE(both) << both.error().format();
  const auto& f = both->from_memory;
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& v = f.parts[0];
  EXPECT_EQ(v.kind, geometry::PartKind::Voxet);
  // Unlike the bound of an elevation grid, this one counts cells: 2 x 2 x 2.
  EXPECT_EQ(v.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 2}}));
  ASSERT_TRUE(v.orientation);
  EXPECT_EQ(v.orientation->w_direction, (geometry::Vec3{0, 0, -5})) << "z down";
  EXPECT_EQ(v.properties[0].values, (values<PropertyType::Float64, double>({0, 1, 2, 3, 4, 5, 6, 7})));
  // The property is a constant array that declares eight values in the XML and has no dataset; it
  // is spread over the eight cells.
  EXPECT_EQ(v.properties[1].values, (values<PropertyType::Int64, std::int64_t>({3, 3, 3, 3, 3, 3, 3, 3})));
  EXPECT_TRUE(kit::equal_in_both_forms(parser(70, GeometryType::Voxet), dir_->path(), "model.epc"));
}

// A voxet's columns fit its cells: a node property stored over the
// (Ni + 1) x (Nj + 1) x (Nk + 1) nodes gives the values of the nodes below
// (Nk, Nj, Ni), i fastest, and its column stays on the nodes.
TEST_F(Package, IjkGridNodePropertiesAreReadOverTheCells) {
  // The grid has 2 x 2 x 2 cells and therefore 3 x 3 x 3 = 27 nodes, while the columns expected
  // below have eight values.
  auto both = kit::run_both_forms(parser(92, GeometryType::Voxet), dir_->path(), "model.epc");
  ASSERT_TRUE(both) << both.error().format();
  const auto& v = both->from_memory.parts.at(0);
  ASSERT_EQ(v.properties.size(), 2u);
  std::vector<PropertyValue> expected, zones;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        // These are the values the writer gave to nodes with every index below 2: 0, 1, 10, 11,
        // 100, 101, 110, 111. Taking the first eight of the array instead would give 0, 1, 2, 10
        // and so on.
        expected.push_back(PropertyValue::of<PropertyType::Float64>(std::optional<double>(100 * k + 10 * j + i)));
        zones.push_back(PropertyValue::of<PropertyType::Int64>(std::optional<std::int64_t>(4)));
      }
  EXPECT_EQ(v.properties[0].kind, geometry::FeaturePropertyKind::Vertex);
  EXPECT_EQ(v.properties[1].kind, geometry::FeaturePropertyKind::Vertex);
  EXPECT_EQ(v.properties[0].values, expected);
  // The constant declares 27 values, one per node, and is cut down to the cells in the same way as
  // the array.
  EXPECT_EQ(v.properties[1].values, zones);
  // Compares the two results already at hand instead of importing the grid twice more.
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
}

// Heights on a window of another grid's lattice lie where the window's
// start and steps put them: here on a lattice of 4 x 3 nodes from (100, 200)
// with steps of 25 along x and 50 along y.
struct Window {
  const char* name;
  int id;
  geometry::Point origin;
  geometry::Vec3 u;
  geometry::Vec3 v;
};

// GoogleTest finds this function through the namespace of its argument and uses it to show the
// parameter in messages; without it the struct would be printed as raw bytes.
void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

// Takes the package from the one base and the parameter from the other. As a suite of its own it
// has its package written afresh.
class Windows : public Package, public ::testing::WithParamInterface<Window> {};

TEST_P(Windows, ArePlacedByTheirStartAndSteps) {
  const Window& c = GetParam();
  auto both = kit::run_both_forms(parser(c.id), dir_->path(), "model.epc");
  ASSERT_TRUE(both) << both.error().format();
  const auto& f = both->from_memory;
  EXPECT_EQ(f.feature.origin, c.origin);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& g = f.parts[0];
  // Each window has 2 by 2 nodes, whatever part of the 4 by 3 lattice it covers.
  EXPECT_EQ(g.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 1}}));
  ASSERT_TRUE(g.orientation);
  EXPECT_EQ(g.orientation->u_direction, c.u);
  EXPECT_EQ(g.orientation->v_direction, c.v);
  ASSERT_TRUE(g.elevations);
  // The same four heights are used for all three windows, so a start or step may change where they
  // lie but not their values or order.
  EXPECT_EQ(*g.elevations, (std::vector<std::optional<double>>{1, 2, 3, 4}));
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
}

// Lattice nodes are numbered along the fast axis first, four to a row. Start 5 is row 1, column 1:
// x = 100 + 25 and y = 200 + 50. A fast step of 2 doubles u to 50. The slow step is in node
// numbers too: 4 is the next row, 50 further in y, and 8 skips a row, which gives 100. The z parts
// of u and v come from the heights 1, 2, 3, 4: 2 - 1 = 1 and 3 - 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    All, Windows,
    ::testing::Values(Window{"FromTheFirstNode", 91, {100, 200, 1}, {25, 0, 1}, {0, 50, 2}},
                      Window{"FromNodeFiveInStepsOfTwo", 95, {125, 250, 1}, {50, 0, 1}, {0, 50, 2}},
                      Window{"EveryOtherRow", 96, {150, 200, 1}, {25, 0, 1}, {0, 100, 2}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Package, LongPropertiesAreReadInBlocks) {
  const auto f = read(80);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& v = f.parts[0].properties[0].values;
  ASSERT_EQ(v.size(), 70000u);
  // The last value of the first block and, two lines on, the last value of all: an offset error in
  // the second block would show in the latter.
  EXPECT_EQ(v[65535], PropertyValue::of<PropertyType::Float64>(65535.0));
  EXPECT_TRUE(v[65536].is_absent()) << "NaN at the start of the second block";
  EXPECT_EQ(v[69999], PropertyValue::of<PropertyType::Float64>(69999.0));
}

// Missing values (NaN or the null value) are marked absent wherever they lie
// in the blocks and runs the arrays are read and looked at in, and only
// there.
TEST_F(Package, MissingValuesOfLongPropertiesAreAbsentWhereverTheyLie) {
  const auto f = read(86);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& props = f.parts[0].properties;
  ASSERT_EQ(props.size(), 2u);
  ASSERT_EQ(props[0].values.size(), 70000u);
  ASSERT_EQ(props[1].values.size(), 70000u);
  // The list of gaps as flags, so that the loop can look up each index directly.
  std::vector<bool> gap(70000);
  for (const std::size_t i : kCodeGaps) gap[i] = true;
  for (std::size_t i = 0; i < gap.size(); ++i) {
    const auto expected_value =
        i == kNullAt || i == kNaNAt
            ? PropertyValue::of<PropertyType::Float64>(std::nullopt)
            : PropertyValue::of<PropertyType::Float64>(std::optional<double>(static_cast<double>(i) * 0.5));
    const auto expected_code =
        gap[i] ? PropertyValue::of<PropertyType::Int64>(std::nullopt)
               : PropertyValue::of<PropertyType::Int64>(std::optional<std::int64_t>(static_cast<std::int64_t>(i % 1000)));
    // ASSERT ends the test at the first wrong value; with EXPECT a shift by one place would print
    // tens of thousands of messages.
    ASSERT_EQ(props[0].values[i], expected_value) << i;
    ASSERT_EQ(props[1].values[i], expected_code) << i;
  }
  EXPECT_TRUE(kit::equal_in_both_forms(parser(86), dir_->path(), "model.epc"));
}

// A missing value is found in every lane of the wide registers a block is
// looked at in and in the values after the last whole register, with and
// without a null value, and nowhere else.
TEST(MissingValues, AreAbsentInEveryPlaceOfABlock) {
  struct Case {
    std::size_t at;
    bool null;            // the null value rather than NaN
    bool declared = true;  // the property declares a null value
  };
  // Each block has 100 values, and 100 = 6 x 16 + 4: positions 96 and 99 lie behind the last full
  // group of sixteen, while 15, 16, 31, 32 and 63 lie at the edges of such groups. In the cases
  // whose third field is false no null value is declared, so NaN alone can mark the gap.
  const Case cases[] = {{0, false},        {5, false},        {15, false},       {16, false},       {31, false},
                        {32, false},       {63, false},       {96, false},       {99, false},       {0, true},
                        {7, true},         {8, true},         {15, true},        {17, true},        {95, true},
                        {96, true},        {99, true},        {0, false, false}, {3, false, false}, {4, false, false},
                        {9, false, false}, {14, false, false}, {16, false, false}, {47, false, false}, {95, false, false},
                        {96, false, false}, {99, false, false}};
  for (const Case& c : cases) {
    oxa::testing::TempDir dir;
    std::vector<double> v(100);
    // The values start at 0.25 and rise, so none of them equals the null value -7.5 by chance.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) + 0.25;
    v[c.at] = c.null ? -7.5 : kNaN;
    {
      test::Hdf5Writer h5(dir.path() / "one.h5");
      // The coordinates stay zero, as nothing here looks at them; the point set has to have one
      // node for each value.
      std::vector<double> xyz(3 * v.size());
      h5.f64("/xyz", xyz, {v.size(), 3});
      h5.f64("/v", v);
    }
    // CRS 9 is not among the package's objects; the import succeeds without it.
    test::write_epc(dir.path() / "one.epc",
                    {{"obj_PointSetRepresentation", 1, test::point_set("points", 9, test::coordinates("/xyz")), {2}},
                     {"obj_ContinuousProperty", 2,
                      test::property("v", "nodes", 1,
                                     test::hdf_array("resqml2:Values", "/v", "resqml2:DoubleHdf5Array",
                                                     c.declared ? "-7.5" : "")),
                      {1}}});
    auto both = kit::run_both_forms(ResqmlParser(GeometryType::Undefined, *parse_uuid(uuid(1))), dir.path(), "one.epc");
    ASSERT_TRUE(both) << both.error().format();
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    // The local name hides the function template of the same name, so the expected values are
    // built one at a time below.
    const auto& values = both->from_memory.parts[0].properties.at(0).values;
    ASSERT_EQ(values.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      ASSERT_EQ(values[i], PropertyValue::of<PropertyType::Float64>(i == c.at ? std::nullopt : std::optional(v[i])))
          << "missing at " << c.at << (c.null ? " (null value)" : c.declared ? " (NaN)" : " (NaN, no null value)")
          << ", value " << i;
  }
}

// Points go to the part in runs of 65536: the second run starts where the
// first ended, with z negated in a z-down CRS.
TEST_F(Package, LongPointArraysAreReadInBlocks) {
  const auto f = read(84);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& v = f.parts[0].vertices;
  ASSERT_EQ(v.size(), 70000u);
  // The first and last point and the two on either side of the seam between the runs.
  for (std::size_t n : {0u, 65535u, 65536u, 69999u}) {
    const double x = 3.0 * static_cast<double>(n);
    // Follows from the writer's numbering: point 65536 is (196608, 196609) with a stored z of
    // 196610, which becomes -196610.
    EXPECT_EQ(v[n], (geometry::Point{x, x + 1, -(x + 2)})) << n;
  }
  EXPECT_TRUE(kit::equal_in_both_forms(parser(84), dir_->path(), "model.epc"));
}

TEST_F(Package, ConstantCoordinatesGiveThatPointEverywhere) {
  const auto f = read(83);
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& v = f.parts[0].vertices;
  // 210000 numbers at three per point.
  ASSERT_EQ(v.size(), 70000u);
  EXPECT_TRUE(std::ranges::all_of(v, [](const geometry::Point& p) { return p == geometry::Point{1.5, 1.5, -1.5}; }));
  EXPECT_TRUE(kit::equal_in_both_forms(parser(83), dir_->path(), "model.epc"));
}

TEST_F(Package, ReadsBloscCompressedArrays) {
  const auto f = read(40);
  ASSERT_EQ(f.parts.size(), 1u);
  ASSERT_EQ(f.parts[0].vertices.size(), 5000u);
  // The last row covers the flat indexes 14997 to 14999, so it is reached only if the whole array
  // was unpacked. The point set uses the z-up CRS, so its z is not negated.
  EXPECT_EQ(f.parts[0].vertices[4999], (geometry::Point{(14997 % 251) * 0.5, (14998 % 251) * 0.5, (14999 % 251) * 0.5}));
}

TEST_F(Package, EveryRepresentationIsEqualInBothForms) {
  // Point sets, surfaces, lines and the 2D grid are compared here; the voxet tests compare the
  // forms themselves.
  for (int id : {10, 20, 30, 40, 60}) EXPECT_TRUE(kit::equal_in_both_forms(parser(id), dir_->path(), "model.epc")) << id;
}

// The message may be a part of the whole report, as it is searched for and not compared.
struct Failure {
  const char* name;
  int id;
  const char* message;
  GeometryType kind = GeometryType::Undefined;
};

class Failures : public Package, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, EndTheImportWithAReport) {
  const Failure& c = GetParam();
  // Binding the temporary parser to a const reference keeps it alive to the end of the test, and
  // so beyond the wait for the result.
  const BufferedParser& form = parser(c.id, c.kind);
  auto r = form.parse_file(dir_->path(), "model.epc").wait();
  ASSERT_FALSE(r);
  // The whole formatted report is searched because the telling text may stand in a cause below the
  // top message. If it is missing, the report is printed.
  EXPECT_NE(r.error().format().find(c.message), std::string::npos) << r.error().format();
}

// Where the numbers come from: 805306371 coordinates make 268435457 points, one past the limit.
// Property 59 has two values for four points, so element 2 is the first without one. In 85, 30
// numbers make ten points and each line takes four, so the third line runs out although 10^15
// lines are declared. Grid 64 declares 4 x 2 nodes for six heights. Window 97 starts at node 11,
// the last of the lattice's twelve, and its first step leaves it.
INSTANTIATE_TEST_SUITE_P(
    All, Failures,
    ::testing::Values(Failure{"NoSuchObject", 77, "Feature with given subfeature id not found"},
                      Failure{"NotARepresentation", 1, "Unsupported geometry type"},
                      Failure{"PropertyObject", 11, "Unsupported geometry type"},
                      Failure{"HugeDeclaredShape", 50, "HDF5 dataset too large"},
                      Failure{"ExternalLink", 51, "external links are not followed"},
                      Failure{"CornerOutsideThePatch", 52, "Triangle corner 9 of patch with index 1 is not a node"},
                      Failure{"NegativeNodeCount", 53, "negative node count -2"},
                      Failure{"PatchesInTwoCrs", 55,
                              "All TrianglePatches must use the same crs (\"6a1c2e4f-8b3d-4e5f-9a7b-000000000002\"), but "
                              "patch with index 7 uses crs with uuid (\"6a1c2e4f-8b3d-4e5f-9a7b-000000000001\")."},
                      Failure{"CodeMissingFromLookupTable", 56, "Failed to get value via lookup table"},
                      Failure{"FewerValuesThanPoints", 58, "Property has no value for element 2"},
                      Failure{"VoxetWithKGaps", 73, "Cannot parse IjkGrid as voxet. Try parsing as SGrid.", GeometryType::Voxet},
                      Failure{"VoxetCellsFromAFlatArray", 74, "Property has no value for element 0", GeometryType::Voxet},
                      Failure{"IjkGridAsSGridWithoutPillarGeometry", 70,
                              "IJK grid must have PillarGeometryIsDefined in order to be parsed as an SGrid."},
                      Failure{"ConstantCoordinatesBeyondTheLimit", 82,
                              "Constant coordinates declare 268435457 points, more than the 268435456 allowed"},
                      Failure{"NodeCountsPastConstantCoordinates", 85, "Out of bound point access"},
                      Failure{"WindowPastTheSupportingLattice", 97, "Out of bound spacing access"},
                      Failure{"GridSizeAndPointCountDiffer", 64,
                              "Broken elevation grid: Point count is 6 but grid size is (4, 2, 1)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Line set 54 declares 10^15 closed lines of zero nodes each. A line without nodes must not get a
// closing segment, and the import must not do work for each declared line, or this test would
// never end.
TEST_F(Package, EmptyClosedPolylinesAddNothing) {
  const auto f = read(54);
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_TRUE(f.parts[0].vertices.empty());
  EXPECT_TRUE(f.parts[0].primitives.empty());
}

TEST_F(Package, HeaderListsTheRepresentationsWithKindsPropertiesAndSrs) {
  // Gives the header's entries by object id, for one requested kind. A failure is recorded and
  // yields an empty map, so the test asserts that an id is there before it goes on.
  auto listed = [&](GeometryType requested) {
    auto entries = parse_header(dir_->path(), "model.epc", requested);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().format());
    std::map<std::string, FileHeaderEntry> by_id;
    if (entries) {
      // The key is copied from the entry before the entry is moved, because a pair builds its
      // first member first. If two entries had the same id, the first would stay.
      for (auto& e : *entries) by_id.emplace(*e.object_path, std::move(e));
    }
    return by_id;
  };
  auto all = listed(GeometryType::Undefined);
  ASSERT_TRUE(all.contains(uuid(10)));
  const FileHeaderEntry& ps = all.at(uuid(10));
  EXPECT_EQ(ps.name, "points");
  EXPECT_EQ(ps.geometry_type, GeometryType::PointSet);
  EXPECT_EQ(ps.srs, (HeaderSrs{std::nullopt, 23031}));
  EXPECT_EQ(ps.z_axis, ZAxisKind::Spatial);
  ASSERT_EQ(ps.attributes.size(), 2u);
  EXPECT_EQ(ps.attributes[0].name, "Author");
  EXPECT_EQ(ps.attributes[1].kind, HeaderAttributeKind::TimeStamp);
  // The header agrees with the import of the same object: the property on pillars is left out, and
  // the categorical one is announced as text, the form its looked-up values take.
  EXPECT_EQ(ps.properties, (std::vector<HeaderProperty>{
                               {"porosity", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64},
                               {"zone", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::Int64},
                               {"facies", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::String}}));
  EXPECT_EQ(all.at(uuid(20)).geometry_type, GeometryType::Tin);
  // Property 22 lies on triangles, so it is listed as belonging to primitives.
  EXPECT_EQ(all.at(uuid(20)).properties[1].kind, geometry::FeaturePropertyKind::Primitive);
  EXPECT_EQ(all.at(uuid(30)).geometry_type, GeometryType::MultiLine);
  EXPECT_EQ(all.at(uuid(60)).geometry_type, GeometryType::ElevationGrid);
  // Whether a grid is listed depends on the kind asked for: this one is missing here but appears
  // below once voxets are requested.
  EXPECT_FALSE(all.contains(uuid(70))) << "no pillar geometry: no s-grid";
  EXPECT_FALSE(all.contains(uuid(11))) << "properties are not representations";
  auto voxets = listed(GeometryType::Voxet);
  EXPECT_EQ(voxets.at(uuid(70)).geometry_type, GeometryType::Voxet);
  EXPECT_FALSE(voxets.contains(uuid(73))) << "K gaps and no pillar geometry";
}

TEST(Header, CreationDatesAreRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;
  };
  // A space or a small t may stand for the T. The offset is taken off to reach UTC: +01:00 gives
  // 3600 seconds less than the first case and -00:30 gives 1800 more. The half second is dropped
  // from the whole seconds. A date without a time, a time without an offset and month 13 give no
  // value.
  for (const Case& c : {Case{"2021-03-04T05:06:07Z", 1614834367}, Case{"2021-03-04 05:06:07.5+01:00", 1614830767},
                        Case{"2021-03-04t05:06:07-00:30", 1614836167}, Case{"2021-03-04", std::nullopt},
                        Case{"2021-03-04T05:06:07", std::nullopt}, Case{"2021-13-04T05:06:07Z", std::nullopt}}) {
    auto t = parse_rfc3339(c.text);
    // Whether there is a value is compared first, as both optionals are dereferenced afterwards.
    ASSERT_EQ(t.has_value(), c.unix_seconds.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->seconds, *c.unix_seconds) << c.text;
    }
  }
}

TEST(PackageFiles, TheHdf5FileLiesBesideThePackage) {
  struct Case {
    const char* package;
    const char* expected;
  };
  // Only the last extension is replaced, so a.b.epc keeps its first dot. In ".epc" the leading dot
  // belongs to the name and does not start an extension, so the new one is added behind it.
  for (const Case& c : {Case{"model.epc", "model.h5"}, Case{"a.b.epc", "a.b.h5"}, Case{".epc", ".epc.h5"},
                        Case{"model", "model.h5"}, Case{"sub/model.epc", "sub/model.h5"}}) {
    auto name = hdf5_file_name(c.package);
    ASSERT_TRUE(name) << c.package;
    EXPECT_EQ(*name, c.expected) << c.package;
  }
  // These have no file name to take a stem from: an empty path, one that ends in the parent folder
  // and one that ends in a slash.
  for (const char* bad : {"", "sub/..", "sub/"}) {
    auto name = hdf5_file_name(bad);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error().message(), "Failed to extract file stem");
  }
}

TEST(PackageFiles, PackagesInSubfoldersAndMissingArrays) {
  oxa::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  test::write_epc(dir.path() / "sub" / "model.epc",
                  {{"obj_PointSetRepresentation", 10, test::point_set("p", 1, test::coordinates("/ps/xyz")), {}}});
  {
    test::Hdf5Writer h5(dir.path() / "sub" / "model.h5");
    h5.f64("/ps/xyz", {1, 2, 3}, {1, 3});
  }
  const ResqmlParser p(GeometryType::Undefined, *parse_uuid(test::uuid(10)));
  // The package is named relative to the root folder, and its HDF5 file is expected in the same
  // subfolder, not in the root.
  auto both = kit::run_both_forms(p, dir.path(), "sub/model.epc");
  ASSERT_TRUE(both) << both.error().format();
  // The point set names CRS 1, which this package does not contain; z then keeps its sign.
  EXPECT_EQ(both->from_memory.parts[0].vertices, (std::vector<geometry::Point>{{1, 2, 3}}));
  // The package itself stays as it was, so the failure below is due to the absent array file.
  std::filesystem::remove(dir.path() / "sub" / "model.h5");
  const BufferedParser& form = p;
  EXPECT_FALSE(form.parse_file(dir.path(), "sub/model.epc").wait()) << "no HDF5 file, no import";
}

// Parts in folders have their relationships at the packaging conventions'
// place ("sub/_rels/x.xml.rels") or under the root's "_rels"; part names
// lose only a leading "/"; a part without relationships is left out.
TEST(PackageFiles, PartNamesAndRelationshipPlaces) {
  oxa::testing::TempDir dir;
  const std::string points = test::point_set("p", 1, test::coordinates("/xyz"));
  test::write_epc(dir.path() / "m.epc",
                  {{"obj_PointSetRepresentation", 1, points, {}, "", "sub/", true},
                   {"obj_PointSetRepresentation", 2, points, {}, "", "sub/", false},
                   {"obj_PointSetRepresentation", 3, points, {}, "", "", false, false}});
  auto package = read_epc_package(dir.path(), "m.epc");
  ASSERT_TRUE(package) << package.error().format();
  // The count shows that the package holds these three objects and nothing besides.
  EXPECT_EQ(package->size(), 3u);
  for (int id : {1, 2, 3}) EXPECT_TRUE(package->contains(*parse_uuid(test::uuid(id)))) << id;
}

// A part of a few kilobytes in the archive may unpack to millions of
// elements; its nodes are counted before any tree is built.
TEST(PackageFiles, PartsPastTheNodeBudgetAreRefusedByName) {
  oxa::testing::TempDir dir;
  std::string elements;
  elements.reserve(4 * ((1u << 22) + 1));
  // 2^22 + 1 elements of four characters each, about 16 MiB of text: one element more than the
  // 4194304 nodes allowed, even before those of the point set are counted.
  for (std::uint32_t i = 0; i < (1u << 22) + 1; ++i) elements += "<a/>";
  test::write_epc(dir.path() / "m.epc",
                  {{"obj_LocalDepth3dCrs", 1, test::depth_crs(true), {}},
                   {"obj_PointSetRepresentation", 10, test::point_set("p", 1, test::coordinates("/xyz")) + elements, {}}});
  {
    // The array the point set needs is there, so its absence can't be the reason for the refusal.
    test::Hdf5Writer h5(dir.path() / "m.h5");
    h5.f64("/xyz", {1, 2, 3}, {1, 3});
  }
  auto package = read_epc_package(dir.path(), "m.epc");
  ASSERT_FALSE(package);
  // The message names the part and the cause gives the limit, so a user can tell which object of
  // the package is at fault.
  EXPECT_EQ(package.error().message(), "The package part \"obj_10.xml\" is too large to be read");
  EXPECT_EQ(package.error().cause_message(), "document too large: more than 4194304 nodes");
  // Listing the header reads the same parts, so it too fails as a whole and names the part; it
  // does not skip it.
  auto header = parse_header(dir.path(), "m.epc", GeometryType::Undefined);
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().format().find("obj_10.xml"), std::string::npos) << header.error().format();
}

TEST(PointSources, ParametricLinesAndLattices) {
  using D = DatasetAccessor<double>;
  // Makes one line with two control points, (0, 0, 0) and (10, 20, 30). The argument gives the
  // parameters at these two points, and the last array the parameters of two nodes on the line,
  // 0.25 and 2.
  auto line = [](std::vector<double> parameters) {
    return PointSource(PointSource::Parametric{DatasetAccessor<std::int64_t>::constant(1),
                                               D::array({0, 0, 0, 10, 20, 30}, {2, 1, 3}),
                                               D::array(std::move(parameters), {2, 1}), D::array({0.25, 2}, {2, 1})});
  };
  // The first index part picks the node and the second the line.
  const std::uint64_t first[2] = {0, 0}, second[2] = {1, 0};
  auto p = line({0, 1})(first);
  ASSERT_TRUE(p);
  // With control parameters 0 and 1, parameter 0.25 lies a quarter of the way along: 0.25 x (10,
  // 20, 30).
  EXPECT_EQ(*p, (geometry::Point{2.5, 5, 7.5}));
  EXPECT_EQ(*line({0, 1})(second), (geometry::Point{20, 40, 60})) << "beyond the last control point it extrapolates";
  // Equal parameters leave an interval of length zero, by which no position between the two points
  // can be computed, so an error must come back instead of a point with infinite or NaN
  // coordinates.
  auto degenerate = line({1, 1})(first);
  ASSERT_FALSE(degenerate) << "equal parameters place no point";
  EXPECT_NE(degenerate.error().message().find("Degenerate parametric line"), std::string::npos);

  // Spacings 1, 2, 3 along i put nodes at 0, 1, 3, 6; a constant spacing at multiples.
  PointSource::Lattice l;
  l.origin = {100, 0, 0};
  // Each axis has either a constant spacing or a list of offsets, and between them the number of
  // spacings. Three spacings reach four nodes, hence four offsets.
  l.axes = {{std::nullopt, 3, {0, 1, 3, 6}}, {2.0, 4, {}}, {0.5, 1, {}}};
  l.vectors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const PointSource lattice(std::move(l));
  // Index parts run from the slowest axis to the fastest. The first node has i = 3 at offset 6, j
  // = 4 at 4 x 2 = 8 and k = 1 at 0.5, which from the origin (100, 0, 0) gives (106, 8, 0.5). The
  // second asks for j = 5, but four spacings end at node 4.
  const std::uint64_t node[3] = {1, 4, 3}, beyond[3] = {0, 5, 0};
  EXPECT_EQ(*lattice(node), (geometry::Point{106, 8, 0.5}));
  EXPECT_FALSE(lattice(beyond));
  const std::uint64_t two[2] = {0, 0};
  EXPECT_FALSE(lattice(two)) << "a lattice takes three index parts";
}

TEST(ParserOptions, SubfeatureIdAndGeometryKind) {
  FileParsingOptions o;
  auto none = ResqmlParser::from_options(o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Uuid is obligatory for RESQML parser.");
  // The id may come without hyphens, in braces, or as a URN in capitals; it is always given back
  // in the hyphenated lower-case form.
  for (const char* text : {"6a1c2e4f8b3d4e5f9a7b000000000001", "{6a1c2e4f-8b3d-4e5f-9a7b-000000000001}",
                           "urn:uuid:6A1C2E4F-8B3D-4E5F-9A7B-000000000001"}) {
    o.subfeature_id = text;
    auto p = ResqmlParser::from_options(o);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->subfeature_id.to_string(), test::uuid(1));
  }
  // The last character is no hexadecimal digit.
  o.subfeature_id = "6a1c2e4f-8b3d-4e5f-9a7b-00000000000g";
  EXPECT_FALSE(ResqmlParser::from_options(o));
  // A valid id again, as the parsers made below are dereferenced without a check.
  o.subfeature_id = test::uuid(1);
  o.fc_geometry_type = network::FeatureType::Voxet;
  EXPECT_EQ(ResqmlParser::from_options(o)->geometry_kind, GeometryType::Voxet);
  // A kind the parser has no counterpart for is no error: it leaves the choice to the object's
  // type.
  o.fc_geometry_type = network::FeatureType::SubdividedGeometry;
  EXPECT_EQ(ResqmlParser::from_options(o)->geometry_kind, GeometryType::Undefined);
}

// A package of a few kilobytes may declare grids of any size in its XML
// alone; those that no array backs are refused before anything is
// allocated, so the import stays far below the memory cap.
[[noreturn]] void import_grids_declared_huge(const std::filesystem::path& dir) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve their shadow memory far beyond this cap: under
  // them this checks the refusals, an ordinary build the memory bound too.
  const rlimit limit{1u << 30, 1u << 30};
  // Caps the address space of the process at 1 GiB. The hard limit is lowered too, which an
  // ordinary process can't undo, so this function must run in the child process of a death test
  // and never in the test program itself.
  setrlimit(RLIMIT_AS, &limit);
#endif
  struct Case {
    int id;
    GeometryType kind;
    std::string message;
  };
  const std::string tail = " that no array holds, more than the 268435456 allowed";
  // The limit is 2^28 = 268435456. 646 is the smallest edge whose cube passes it: 646^3 =
  // 269586136, while 645^3 = 268336125 would still be allowed. The other two lie far beyond, with
  // 10^9 cells and 10^10 nodes.
  const Case cases[] = {
      {10, GeometryType::Voxet, "IJK grid \"cells\" (" + uuid(10) + ") declares 1000 x 1000 x 1000 cells" + tail},
      {20, GeometryType::Voxet, "IJK grid \"nodes\" (" + uuid(20) + ") declares 646 x 646 x 646 cells" + tail},
      {30, GeometryType::Undefined, "2D grid \"dem\" (" + uuid(30) + ") declares 100000 x 100000 nodes" + tail},
  };
  int wrong = 0;
  for (const Case& c : cases) {
    const ResqmlParser p(c.kind, *parse_uuid(uuid(c.id)));
    const BufferedParser& form = p;
    auto r = form.parse_file(dir, "huge.epc").wait();
    const std::string said = r ? "an import" : r.error().message();
    // The whole message is compared, so the grid's name, id and declared size must be right as
    // well.
    if (said != c.message) {
      // A failed GoogleTest check in the child process would not reach the parent, so mismatches
      // go to stderr and are counted into the exit status.
      std::fprintf(stderr, "%d: %s\n", c.id, said.c_str());
      ++wrong;
    }
  }
  // Status 0 means that each refusal came with its expected message; the parent checks for just
  // that.
  std::exit(wrong);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the fork away
// from threads that other tests may start.
TEST(DeclaredSizesDeathTest, HugeGridsWithoutArraysAreRefusedBeforeTheyAllocate) {
  oxa::testing::TempDir dir;
  using namespace test;
  {
    Hdf5Writer h5(dir.path() / "huge.h5");
    // The file can be opened but holds none of the grids' data, so the refusals rest on the sizes
    // declared in the XML.
    h5.f64("/unused", {0});
  }
  write_epc(dir.path() / "huge.epc",
            {{"obj_LocalDepth3dCrs", 1, depth_crs(false), {}},
             {"obj_IjkGridRepresentation", 10, ijk_grid("cells", 1, 1000, 1000, 1000), {11}},
             {"obj_ContinuousProperty", 11,
              property("porosity", "cells", 10, constant_array("resqml2:Values", "0.25", "1000000000", "resqml2:DoubleConstantArray")),
              {10}},
             // A node property of a voxet is pushed once per cell: 646^3 of them.
             {"obj_IjkGridRepresentation", 20, ijk_grid("nodes", 1, 646, 646, 646), {21}},
             {"obj_DiscreteProperty", 21, property("zone", "nodes", 20, constant_array("resqml2:Values", "2", "269586136")), {20}},
             {"obj_Grid2dRepresentation", 30,
              grid2d_with_z("dem", 1, 100000, 100000,
                            constant_array("resqml2:ZValues", "1.5", "10000000000", "resqml2:DoubleConstantArray")),
              {}}});
  // Makes sure that the package really is small and that the sizes exist as declarations alone.
  ASSERT_LT(std::filesystem::file_size(dir.path() / "huge.epc"), 8000u);
  // The statement runs in a child process, so the memory cap ends with it. The empty pattern
  // accepts any output on stderr.
  EXPECT_EXIT(import_grids_declared_huge(dir.path()), ::testing::ExitedWithCode(0), "");
}

// The bytes of an HDF5 file that hold the data of its contiguous datasets:
// HDF5 keeps no checksum of them, so a change there reads as other values.
std::vector<std::pair<std::uint64_t, std::uint64_t>> value_ranges(const std::filesystem::path& path) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // This function calls the HDF5 library directly, so it has to take the same lock as the helper's
  // users and hold it until the file is closed.
  std::lock_guard guard(helper::hdf5::library_lock());
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0);
  // The lambda captures nothing, so that it can be passed as a C function pointer; the result
  // vector travels through the untyped data argument instead.
  auto visit = [](hid_t root, const char* name, const H5O_info_t* info, void* data) -> herr_t {
    // Groups hold no values. Returning 0 lets the visit go on, while any other value would end it.
    if (info->type != H5O_TYPE_DATASET) return 0;
    const hid_t d = H5Dopen2(root, name, H5P_DEFAULT);
    const haddr_t at = H5Dget_offset(d);
    // A dataset without one contiguous, allocated block has no single address and adds no range.
    // The ranges include their start and exclude their end.
    if (at != HADDR_UNDEF)
      static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(data)->emplace_back(at, at + H5Dget_storage_size(d));
    H5Dclose(d);
    return 0;
  };
  H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, visit, &out, H5O_INFO_BASIC);
  H5Fclose(file);
  return out;
}

// Shortened and byte-flipped copies of a package and of its HDF5 file (in
// the format whose metadata carries checksums). A damaged package is refused
// by the archive layer, which checks each part's CRC, or reads as the whole
// one; a damaged HDF5 file is refused with the library's reason, or reads
// the same in both forms, and as the whole file unless the byte held values.
TEST(DamagedFiles, AreRefusedWithTheirCauseOrReadAsTheWholeFiles) {
  oxa::testing::TempDir whole;
  // Opened as binary, so that no byte is translated on the way in.
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Damaged copies go to a second folder, and the whole files stay as they are for the comparison.
  oxa::testing::TempDir work;
  test::write_epc(whole.path() / "m.epc",
                  {{"obj_LocalDepth3dCrs", 1, test::depth_crs(true), {}},
                   {"obj_PointSetRepresentation", 10, test::point_set("p", 1, test::coordinates("/xyz")), {11}},
                   {"obj_ContinuousProperty", 11,
                    test::property("v", "nodes", 10, test::hdf_array("resqml2:Values", "/v")), {10}}});
  {
    test::Hdf5Writer h5(whole.path() / "m.h5", true);
    h5.f64("/xyz", {0, 0, 0, 1, 1, 1}, {2, 3});
    h5.f64("/v", {1, 2});
  }
  const std::string epc = slurp(whole.path() / "m.epc"), h5 = slurp(whole.path() / "m.h5");
  const auto values = value_ranges(whole.path() / "m.h5");
  // One range for each of the two datasets. If one were missing, a flip among its values would be
  // held to the stricter check and fail.
  ASSERT_EQ(values.size(), 2u);
  const ResqmlParser p(GeometryType::Undefined, *parse_uuid(test::uuid(10)));
  auto undamaged = kit::run_both_forms(p, whole.path(), "m.epc");
  ASSERT_TRUE(undamaged) << undamaged.error().format();
  ASSERT_EQ(undamaged->from_memory.parts.at(0).vertices.size(), 2u);

  // The cause must be of the HDF5 error type and carry the library's own explanation: an empty
  // detail or the placeholder text counts as a failure.
  auto hdf5_cause = [](const Report& r) {
    const auto* e = r.cause_as<helper::hdf5::Hdf5Error>();
    return e && !e->detail.empty() && e->detail.find("unknown HDF5 error") == std::string::npos;
  };
  auto archive_cause = [](const Report& r) { return r.cause_message().find("Zip archive") != std::string::npos; };
  struct Damage {
    std::string epc, h5;
    bool may_read;       // a flip that checksums need not catch
    bool values_only;    // the flip lies in an HDF5 dataset's values
  };
  std::vector<Damage> damages;
  // Cuts from nothing at all to everything but the last byte. None of these may be read, so the
  // flag for that is false.
  for (std::size_t cut : {std::size_t{0}, std::size_t{22}, epc.size() / 3, epc.size() / 2, epc.size() - 1})
    damages.push_back({epc.substr(0, cut), h5, false, false});
  for (std::size_t cut : {std::size_t{0}, std::size_t{22}, h5.size() / 3, h5.size() / 2, h5.size() - 1})
    damages.push_back({epc, h5.substr(0, cut), false, false});
  for (std::size_t at = 0; at < epc.size(); at += 29) {
    std::string f = epc;
    // Inverting all eight bits guarantees that the byte changes, whatever it was. Steps of 29
    // bytes spread the flips over the file and keep the number of imports down.
    f[at] = static_cast<char>(~f[at]);
    damages.push_back({f, h5, true, false});
  }
  for (std::size_t at = 0; at < h5.size(); at += 29) {
    std::string f = h5;
    f[at] = static_cast<char>(~f[at]);
    // A flip inside a dataset's values goes unnoticed by checksums, so such a file may read with
    // other numbers.
    const bool in_values = std::ranges::any_of(values, [&](const auto& r) { return at >= r.first && at < r.second; });
    damages.push_back({epc, f, true, in_values});
  }
  std::size_t refused = 0;
  for (const Damage& d : damages) {
    // Each stream is a temporary that is closed at the end of its statement, so both files are
    // complete before the import. Truncating matters because a copy may be shorter than the one
    // written before it.
    std::ofstream(work.path() / "m.epc", std::ios::binary | std::ios::trunc) << d.epc;
    std::ofstream(work.path() / "m.h5", std::ios::binary | std::ios::trunc) << d.h5;
    // Each case damages just one of the two files, so this also tells which layer has to report
    // the fault.
    const bool package_damaged = d.epc != epc;
    const std::string where = (package_damaged ? "package of " : "HDF5 file of ") +
                              std::to_string(package_damaged ? d.epc.size() : d.h5.size()) + " bytes";
    auto both = kit::run_both_forms(p, work.path(), "m.epc");
    if (!both) {
      ++refused;
      EXPECT_TRUE(package_damaged ? archive_cause(both.error()) : hdf5_cause(both.error()))
          << where << ": " << both.error().format();
      continue;
    }
    // Reading is an acceptable outcome for a flipped byte but not for a shortened file.
    EXPECT_TRUE(d.may_read) << where << ": a shortened file was read";
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << where << ": " << ::testing::PrintToString(diffs);
    // The numbers may have changed, so the comparison with the whole file is skipped. The shape is
    // not stored among the values, so there must still be two points.
    if (d.values_only) {
      EXPECT_EQ(both->from_memory.parts.at(0).vertices.size(), 2u) << where;
      continue;
    }
    // If the flip was not noticed and lies outside the values, it must have had no effect on the
    // result.
    const auto changed = kit::differences(undamaged->from_memory, both->from_memory);
    EXPECT_TRUE(changed.empty()) << where << ": " << ::testing::PrintToString(changed);
  }
  // The loop accepts both outcomes for flipped bytes, so without this bound it could pass with
  // hardly any damage detected.
  EXPECT_GT(refused, damages.size() / 4);
}

}  // namespace
}  // namespace oxa::parsers::resqml
