// The verdicts of the voxet check and the refusals of the point readers,
// on records built here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "oxa/parsers/resqml/import/arrays.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::resqml {
namespace {

using test::uuid;

// Dereferences the parse result unchecked, which holds because test::uuid writes a well-formed
// UUID for the small positive numbers used here.
Uuid id(int n) { return *parse_uuid(uuid(n)); }

// Only the id's form and UUID are filled in; the two strings stay empty, since the cases below
// tell relationships apart by id alone.
Relationship related(int n) { return {{RelationshipId::Form::PrefixedUuid, id(n)}, "", ""}; }
Relationship hdf5_file() { return {{RelationshipId::Form::Hdf5File, {}}, "", ""}; }

// Sets just the UUID and the kind of element the patch indexes. In the voxet cases that kind
// decides whether a related sub-representation counts as a face split.
SubRepresentation sub_on(int n, IndexableElement::Kind kind) {
  SubRepresentation s;
  s.uuid = id(n);
  s.sub_representation_patch.element_indices.indexable_element.kind = kind;
  return s;
}

// The value and its count sit in the dataset itself, so a reader can answer from it without any
// array in the HDF5 file.
Dataset<double> constant(double value, std::uint64_t count) {
  return {"resqml2:DoubleConstantArray", std::nullopt, ConstantArray<double>{value, count}};
}

// Two sources of splits are told apart: split nodes come from the grid's own geometry, split faces
// from a related sub-representation on pillars. K-gaps come from the grid and are reported alone.
TEST(VoxetCheck, GridsWithGapsOrSplitsAreRefusedWithTheirReason) {
  EpcPackage objects;
  // Key, object UUID and entry id are the same number, so related(2) leads to the pillars object
  // and related(3) to the cells object.
  objects.emplace(id(2), PackageEntry{sub_on(2, IndexableElement::Kind::Pillars), {}, id(2)});
  objects.emplace(id(3), PackageEntry{sub_on(3, IndexableElement::Kind::Cells), {}, id(3)});
  struct Case {
    const char* name;
    bool k_gaps;
    bool split_lines;
    std::vector<Relationship> relationships;
    std::optional<std::string> refusal;
  };
  const std::string nodes = "The geometry has split nodes and cannot be parsed as voxet (try parsing as sgrid).";
  const std::string faces = "The geometry has split faces and cannot be parsed as voxet (try parsing as sgrid).";
  const std::string both =
      "The geometry has split nodes and split faces and cannot be parsed as voxet (try parsing as sgrid).";
  const std::string gaps = "IJK grid contains K-gaps: This grid cannot be parsed as a voxet.";
  // SplitFaces lists the cells object before the pillars object, so a check that stopped at the
  // first relationship would miss the split. KGapsBeforeSplits has all three obstacles and expects
  // only the K-gaps text. PillarsNotRelated points at 9, which is not in the package: the pillars
  // object is present there too, but without a relationship to it the grid passes.
  for (const Case& c : {Case{"Plain", false, false, {hdf5_file()}, std::nullopt},
                        Case{"SplitNodes", false, true, {hdf5_file()}, nodes},
                        Case{"SplitFaces", false, false, {hdf5_file(), related(3), related(2)}, faces},
                        Case{"SplitNodesAndFaces", false, true, {related(2)}, both},
                        Case{"KGapsBeforeSplits", true, true, {related(2)}, gaps},
                        Case{"SubRepresentationOnCells", false, false, {related(3)}, std::nullopt},
                        Case{"PillarsNotRelated", false, false, {related(9)}, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    IjkGridRepresentation grid;
    grid.uuid = id(1);
    // An empty KGaps, like the empty split lines below, is enough for a refusal: the check goes by
    // presence, not by the counts inside.
    if (c.k_gaps) grid.k_gaps = KGaps{};
    if (c.split_lines) grid.geometry.split_coordinate_lines = ColumnLayerSplitCoordinateLines{};
    auto verdict = check_voxet_compatible(grid, objects, c.relationships);
    // Must stop here on a mismatch, because error() below is read only on the strength of this
    // comparison.
    ASSERT_EQ(verdict.has_value(), !c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(verdict.error().message(), *c.refusal);
    }
  }
}

class PointReaders : public ::testing::Test {
 protected:
  // The inner block ends the writer's life, and so closes the new file, before it is opened again
  // for reading. The file holds no arrays; the readers want an open file even when the data are
  // constants.
  void SetUp() override {
    { test::Hdf5Writer h5(dir_.path() / "m.h5"); }
    auto f = helper::hdf5::File::open_read_only((dir_.path() / "m.h5").string());
    ASSERT_TRUE(f) << f.error().format();
    file_.emplace(std::move(*f));
  }

  oxa::testing::TempDir dir_;
  std::optional<helper::hdf5::File> file_;
};

// Origin (10, 20, 30); steps (1, 0, 0) x 2.0 four times, (0, 1, 0) x 3.0
// twice and (0, 0, 1) x 5.0 once.
Point3dLatticeArray lattice() {
  return {{10, 20, 30},
          {{{1, 0, 0}, constant(2.0, 4)}, {{0, 1, 0}, constant(3.0, 2)}, {{0, 0, 1}, constant(5.0, 1)}}};
}

TEST_F(PointReaders, AStandaloneLatticeCountsShapesAndPlacesItsNodes) {
  const PointDataset points = lattice();
  auto count = point_count(points, *file_);
  ASSERT_TRUE(count) << count.error().format();
  // An axis of n steps has n + 1 nodes: (4 + 1) * (2 + 1) * (1 + 1) = 30.
  EXPECT_EQ(*count, 30u);
  auto shape = point_dataset_shape(points, *file_, {});
  ASSERT_TRUE(shape) << shape.error().format();
  // The shape gives the steps of each offset in stored order, not the nodes, so its product is 8
  // and not the count of 30 above.
  EXPECT_EQ(*shape, (std::vector<std::uint64_t>{4, 2, 1}));
  auto source = read_points(points, *file_, {});
  ASSERT_TRUE(source) << source.error().format();
  // The index runs opposite to the offsets: its last part goes with the first offset. So x = 10 +
  // 3 * 2 = 16, y = 20 + 2 * 3 = 26 and z = 30 + 1 * 5 = 35.
  const std::uint64_t kji[3] = {1, 2, 3};
  auto p = (*source)(kji);
  ASSERT_TRUE(p) << p.error().format();
  EXPECT_EQ(*p, (geometry::Point{16, 26, 35}));
}

// A bad dataset can be refused at three moments: when the source is made, when its shape is asked
// for, or when a point is computed. Each case names the moments that must fail; nullopt means that
// the step succeeds or, for the call, is not reached.
TEST_F(PointReaders, ReadsThatCannotSucceedAreRefusedWithTheirReason) {
  EpcPackage objects;
  {
    PointSetRepresentation points;
    points.uuid = id(5);
    objects.emplace(id(5), PackageEntry{points, {}, id(5)});
    Grid2dRepresentation explicit_grid;
    explicit_grid.uuid = id(6);
    // This grid has plain coordinates for points, so a lookup that finds the right type of object
    // still finds no lattice in it.
    explicit_grid.grid2d_patch.geometry.points = CoordinateArray{constant(0, 3)};
    objects.emplace(id(6), PackageEntry{explicit_grid, {}, id(6)});
  }
  // Builds Z values over nodes of object n. Object 4 does not exist, 5 is a point set and 6 a grid
  // without lattice, which gives the three supporting-geometry refusals in turn.
  const auto on_grid = [](int n) {
    NodeIndexLattice nodes;
    nodes.supporting_representation.uuid = id(n);
    nodes.offsets = {{1, 2}, {1, 3}};
    return PointDataset(ZValueArray{constant(1, 6), nodes});
  };
  Point3dLatticeArray two_offsets = lattice();
  two_offsets.offsets.pop_back();
  // The knot count is checked when the source is made, the line kind only when a point is
  // computed. That is why kinds 0, 7 and -2 read without error and fail in the call.
  const auto lines = [](std::int64_t knots, std::int64_t kind) {
    ParametricArray a;
    a.parameters = constant(1, 1);
    a.parametric_lines = {constant(0, 2), constant(0, 6), knots,
                          {"resqml2:IntegerConstantArray", std::nullopt, ConstantArray<std::int64_t>{kind, 1}}};
    return PointDataset(a);
  };
  const std::string quoted4 = "\"" + uuid(4) + "\".", quoted5 = "\"" + uuid(5) + "\".", quoted6 = "\"" + uuid(6) + "\".";
  struct Case {
    const char* name;
    PointDataset points;
    std::optional<std::string> read;   // refusal of read_points
    std::optional<std::string> shape;  // refusal of point_dataset_shape
    std::optional<std::string> call;   // refusal of the point at (0, 0)
  };
  const std::vector<Case> cases = {
      {"TwoOffsets", two_offsets, "Standalone Point3dLatticeArray should have 3 offsets.",
       "Standalone Point3dLatticeArray should have 3 offsets.", std::nullopt},
      {"NoSupportingObject", on_grid(4), "Malformed dataset, object not found for " + quoted4,
       "Malformed dataset, object not found for " + quoted4, std::nullopt},
      {"SupportedByAPointSet", on_grid(5), "Malformed dataset. Expected `Grid2dRepresentation` at " + quoted5,
       "Malformed dataset. Expected `Grid2dRepresentation` at " + quoted5, std::nullopt},
      {"SupportedByAGridWithoutLattice", on_grid(6),
       "Malformed dataset. Expected Point3dLatticeArray in representation at " + quoted6,
       "Malformed dataset. Expected Point3dLatticeArray in representation at " + quoted6, std::nullopt},
      {"ThreeKnots", lines(3, 1), "Unsupported knot_count (not 2)", std::nullopt, std::nullopt},
      {"VerticalLine", lines(2, 0), std::nullopt, std::nullopt, "Unsupported line kind index: Vertical"},
      {"LineKindBeyondTheTable", lines(2, 7), std::nullopt, std::nullopt, "Invalid Line Kind Index: 7"},
      {"LineKindBelowTheTable", lines(2, -2), std::nullopt, std::nullopt, "Invalid Line Kind Index: -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = read_points(c.points, *file_, objects);
    ASSERT_EQ(source.has_value(), !c.read.has_value());
    if (c.read) {
      EXPECT_EQ(source.error().message(), *c.read);
    }
    auto shape = point_dataset_shape(c.points, *file_, objects);
    ASSERT_EQ(shape.has_value(), !c.shape.has_value());
    if (c.shape) {
      EXPECT_EQ(shape.error().message(), *c.shape);
    }
    if (source) {
      // Two parts are the index length that parametric lines take, and only the line-kind cases
      // get this far.
      const std::uint64_t first[2] = {0, 0};
      auto p = (*source)(first);
      ASSERT_EQ(p.has_value(), !c.call.has_value());
      if (c.call) {
        EXPECT_EQ(p.error().message(), *c.call);
      }
    }
  }
  // Counting does not need three offsets, though reading and shaping do: with the last offset
  // gone, (4 + 1) * (2 + 1) = 15.
  auto count = point_count(two_offsets, *file_);
  ASSERT_TRUE(count) << "two offsets still count";
  EXPECT_EQ(*count, 15u);
}

}  // namespace
}  // namespace oxa::parsers::resqml
