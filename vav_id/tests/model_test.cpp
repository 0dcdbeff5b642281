/*
 * Checks the document model without reading a file: turning cell lists into connectivity and end
 * offsets, mapping cell type codes, and building and copying data sets. The first two groups run
 * tables of cases in which an empty expectation means refusal. The data-set tests build pieces by
 * hand and compare whole values, using pointers only to tell a copy from shared storage.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vav_id/model/document.hpp"

namespace vav_id::model {
namespace {

using U64s = std::vector<std::uint64_t>;

// `vertices` holds, for each cell, its vertex count and then that many indices.
VertexNumbers legacy(std::uint32_t num_cells, std::vector<std::uint32_t> vertices) {
  return {VertexNumbers::Legacy{num_cells, std::move(vertices)}};
}

// `ends` holds one value per cell, the position just past its last index, with no leading 0.
VertexNumbers offsets(U64s connectivity, U64s ends) {
  return {VertexNumbers::Offsets{std::move(connectivity), std::move(ends)}};
}

struct OffsetsCase {
  const char* name;
  VertexNumbers numbers;
  std::optional<CellOffsets> expected;  // nothing: the list must be refused
};

TEST(VertexNumbersToOffsets, ConvertsWellFormedListsAndRefusesBrokenOnes) {
  // In "two cells" the count 3 takes 0 1 2 and the count 2 takes 2 3, so the ends are 3 and 5. In
  // the wrapping case the position after the count is 1, and 1 + 4294967295 is 0 in 32 bits, so a
  // bounds check done in that width would accept the group.
  const OffsetsCase cases[] = {
      {"two cells", legacy(2, {3, 0, 1, 2, 2, 2, 3}), CellOffsets{{0, 1, 2, 2, 3}, {3, 5}}},
      {"empty legacy list", legacy(0, {}), CellOffsets{}},
      {"counts of zero repeat the offset", legacy(3, {0, 1, 7, 0}), CellOffsets{{7}, {0, 1, 1}}},
      {"largest 32-bit index", legacy(1, {1, 4294967295u}), CellOffsets{{4294967295u}, {1}}},
      {"offsets form unchanged", offsets({4, 5, 6}, {1, 3}), CellOffsets{{4, 5, 6}, {1, 3}}},
      {"offsets form empty", offsets({}, {}), CellOffsets{}},
      {"fewer values than cells", legacy(3, {0, 0}), std::nullopt},
      {"group runs past the end", legacy(1, {5, 0, 1}), std::nullopt},
      {"values left over", legacy(1, {1, 0, 9}), std::nullopt},
      {"one group too many", legacy(1, {1, 0, 1, 1}), std::nullopt},
      {"count that would wrap", legacy(1, {4294967295u, 0}), std::nullopt},
      {"decreasing offsets", offsets({0, 1, 2}, {2, 1}), std::nullopt},
      {"offset past the connectivity", offsets({0, 1}, {1, 3}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vertex_numbers_to_offsets(c.numbers), c.expected);
  }
}

TEST(CellType, KnowsExactlyTheValidCodesAndTheirNames) {
  struct Case {
    std::uint8_t code;
    const char* name;  // nullptr: invalid
  };
  // The codes sit on both sides of the gaps, such as 14 and 15 or 20 and 21, where a wrong bound
  // would show.
  const Case cases[] = {{1, "Vertex"},           {14, "Pyramid"},       {21, "QuadraticEdge"},
                        {35, "CubicLine"},       {41, "ConvexPointSet"}, {42, "Polyhedron"},
                        {51, "ParametricCurve"}, {56, "ParametricHexRegion"}, {60, "HigherOrderEdge"},
                        {67, "HigherOrderHexahedron"}, {68, "LagrangeCurve"}, {75, "BezierCurve"},
                        {81, "BezierPyramid"},   {0, nullptr},          {15, nullptr},
                        {20, nullptr},           {36, nullptr},         {40, nullptr},
                        {43, nullptr},           {50, nullptr},         {57, nullptr},
                        {59, nullptr},           {82, nullptr},         {255, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    const auto type = cell_type_from_code(c.code);
    ASSERT_EQ(type.has_value(), c.name != nullptr);
    if (type) {
      EXPECT_EQ(static_cast<std::uint8_t>(*type), c.code);
      EXPECT_EQ(cell_type_name(*type), c.name);
    }
  }
  int valid = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int code = 0; code < 256; ++code) valid += cell_type_from_code(static_cast<std::uint8_t>(code)).has_value();
  // Catches codes the table leaves out. The runs 1–14, 21–35, 41–42, 51–56 and 60–81 hold 14 + 15
  // + 2 + 6 + 22 = 59 codes.
  EXPECT_EQ(valid, 59);
}

TEST(DataSet, DeepCopySharesNothingWithItsSource) {
  PolyDataPiece piece;
  piece.points = DataBuffer{std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}};
  piece.verts = legacy(1, {1, 0});
  piece.lines = legacy(1, {2, 0, 1});
  piece.polys = offsets({0, 1, 2}, {3});
  piece.strips = legacy(1, {3, 0, 1, 2});
  // Held in an optional so that the source can be destroyed in the middle of the test.
  auto source = std::make_optional(data_set_from_piece(piece));
  const DataSet copy = *source;
  ASSERT_EQ(copy, *source);

  // Changing and then dropping the source leaves the copy as it was.
  auto& held = std::get<DataSet::PolyData>(source->value);
  const PolyDataPiece* inline_piece = held.pieces[0].inline_data();
  ASSERT_NE(inline_piece, nullptr);
  // Goes through the variant to change the piece in place. The inequality below then shows both
  // that the change reached the source and that the copy didn't follow it.
  std::get<DataSetPiece<PolyDataPiece>::Inline>(held.pieces[0].value).piece->verts.reset();
  EXPECT_NE(copy, *source);
  source.reset();
  // Read after the source is gone, so storage shared with it would no longer be valid here.
  const auto* copied = std::get<DataSet::PolyData>(copy.value).pieces[0].inline_data();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(*copied, piece);

  // A loaded data set nests a whole data set and copies with it.
  DataSetPiece<PolyDataPiece> loaded{DataSetPiece<PolyDataPiece>::Loaded{Box<DataSet>(copy)}};
  const auto loaded_copy = loaded;
  EXPECT_EQ(*std::get<DataSetPiece<PolyDataPiece>::Loaded>(loaded_copy.value).data_set, copy);
  // Equal contents at different addresses: the nested data set was cloned, not shared.
  EXPECT_NE(std::get<DataSetPiece<PolyDataPiece>::Loaded>(loaded_copy.value).data_set.get(),
            std::get<DataSetPiece<PolyDataPiece>::Loaded>(loaded.value).data_set.get());
}

TEST(DataSet, FromOnePieceHoldsItInlineWithItsExtent) {
  const Extent extent{Extent::Dimensions{3, 2, 1}};
  // The 3 by 2 by 1 extent has six points, and three coordinates each make 18 values.
  const StructuredGridPiece piece{extent, DataBuffer{std::vector<double>(18, 0.5)}, {}};
  const DataSet data_set = data_set_from_piece(piece);
  const auto* grid = std::get_if<DataSet::StructuredGrid>(&data_set.value);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->extent, extent);
  EXPECT_FALSE(grid->meta);
  ASSERT_EQ(grid->pieces.size(), 1u);
  ASSERT_NE(grid->pieces[0].inline_data(), nullptr);
  EXPECT_EQ(*grid->pieces[0].inline_data(), piece);
}

}  // namespace
}  // namespace vav_id::model
