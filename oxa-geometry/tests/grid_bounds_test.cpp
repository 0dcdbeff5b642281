/*
 * Checks the arithmetic that turns grid corners and node indices into counts, linear indices and
 * boxes, and the parsing of faces, flag records and split nodes. The bound and face tests run
 * through tables in which an empty optional or -1 marks a refusal, and each check prints the case
 * it failed on. The tests share no state beyond two integer limits. Many rows sit at the edge of
 * 64 bits, where a plain product or difference would wrap.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/geometry/s_grid_records.hpp"

namespace oxa::geometry {
namespace {

// The distance from kMin to kMax is 2^64 - 1, which fits an unsigned 64-bit extent but not a
// signed one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The count is the product of the extents, so one zero extent gives a count of 0, while an empty
// optional means that the product does not fit. The last row multiplies to 2^(22+21+21) = 2^64,
// one more than the largest representable count.
TEST(GridBound, ExtentsAndNodeCount) {
  struct Case {
    GridBound bound;
    std::array<std::uint64_t, 3> extents;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {{{0, 0, 0}, {2, 3, 4}}, {2, 3, 4}, 24},
      {{{1, 0, 0}, {11, 5, 1}}, {10, 5, 1}, 50},
      // Extents are distances, whichever corner is larger.
      {{{5, 5, 5}, {2, 3, 4}}, {3, 2, 1}, 6},
      {{{0, 0, 0}, {0, 3, 4}}, {0, 3, 4}, 0},
      // The widest range still has a representable extent.
      {{{kMin, 0, 0}, {kMax, 1, 1}}, {std::numeric_limits<std::uint64_t>::max(), 1, 1},
       std::numeric_limits<std::uint64_t>::max()},
      // Extents from a hostile header whose product leaves 64 bits.
      {{{0, 0, 0}, {kMax, kMax, 2}}, {std::uint64_t(kMax), std::uint64_t(kMax), 2}, std::nullopt},
      {{{0, 0, 0}, {1LL << 22, 1LL << 21, 1LL << 21}}, {1ULL << 22, 1ULL << 21, 1ULL << 21}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bound.extents(), c.extents) << debug(c.bound);
    EXPECT_EQ(c.bound.node_count(), c.count) << debug(c.bound);
  }
}

// The i axis runs fastest: with extents 2, 3, 4 the offsets 1, 2, 3 give 1 + 2 * (2 + 3 * 3) = 23.
// Offsets are taken from the lower corner, which is inclusive, so negative corners work the same
// way.
TEST(GridBound, LinearIndex) {
  struct Case {
    GridBound bound;
    std::int64_t i, j, k;
    std::optional<std::uint64_t> index;
  };
  const Case cases[] = {
      {{{0, 0, 0}, {2, 3, 4}}, 1, 2, 3, 23},
      {{{0, 0, 0}, {2, 3, 4}}, 0, 0, 0, 0},
      {{{0, 0, 0}, {2, 3, 4}}, 2, 0, 0, std::nullopt},   // upper is exclusive
      {{{0, 0, 0}, {2, 3, 4}}, -1, 0, 0, std::nullopt},
      {{{0, 0, 0}, {2, 3, 4}}, 0, 3, 0, std::nullopt},
      {{{0, 0, 0}, {2, 3, 4}}, 0, 0, 4, std::nullopt},
      {{{-1, -2, -3}, {1, 1, 1}}, -1, -2, -3, 0},
      {{{-1, -2, -3}, {1, 1, 1}}, 0, 0, 0, 1 + 2 * (2 + 3 * 3)},
      // An upper corner below the lower one holds no node.
      {{{5, 5, 5}, {2, 3, 4}}, 3, 4, 4, std::nullopt},
      // Nodes of a grid whose index leaves 64 bits: no wrap-around.
      {{{kMin, kMin, 0}, {kMax, kMax, 2}}, kMax - 1, kMax - 1, 1, std::nullopt},
      {{{kMin, 0, 0}, {kMax, 1, 1}}, kMax - 1, 0, 0, std::numeric_limits<std::uint64_t>::max() - 1},
      {{{0, 0, 0}, {kMax, kMax, kMax}}, 0, 0, 1, std::nullopt},
      // The index fits, but the grid itself has more nodes than 64 bits count.
      {{{0, 0, 0}, {kMax, kMax, kMax}}, 5, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The uneven cell pattern and the distinct coordinates would show a flag or position that is
    // reordered or lost on the way into the result.
    const IjkSplitNode node{{true, false, true, false, false, false, false, true}, c.i, c.j, c.k, Point{1, 2, 3}};
    const auto result = GridBound::linear_index(node, c.bound);
    // Both sides must agree on having a value before c.index is dereferenced below.
    ASSERT_EQ(result.has_value(), c.index.has_value()) << debug(c.bound) << " " << c.i << "," << c.j << "," << c.k;
    if (result) {
      EXPECT_EQ(result->node, *c.index);
      EXPECT_EQ(result->cells, node.cells);
      EXPECT_EQ(result->position, node.position);
    }
  }
}

// The corner is the origin plus each lower index times its axis vector, and each edge is an extent
// times its vector. For the tilted grid the corner is 1*(2,1,0) + 2*(0,3,0) + 3*(0,0,-1) =
// (2,7,-3). The vectors keep their length and sign.
TEST(BoundingBoxFromGrid, CornerAtLowerIndexEdgesSpanExtents) {
  const auto unit = GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  ASSERT_TRUE(unit);
  EXPECT_EQ(BoundingBox::from_grid({{1, 0, 0}, {11, 5, 1}}, {100, 200, 0}, *unit),
            (BoundingBox{{101, 200, 0}, {10, 0, 0}, {0, 5, 0}, {0, 0, 1}}));

  const auto tilted = GridOrientation::create({2, 1, 0}, {0, 3, 0}, {0, 0, -1});
  ASSERT_TRUE(tilted);
  EXPECT_EQ(BoundingBox::from_grid({{1, 2, 3}, {4, 3, 5}}, {0, 0, 0}, *tilted),
            (BoundingBox{{2, 1 + 6, -3}, {6, 3, 0}, {0, 3, 0}, {0, 0, -2}}));
}

// The value is twice the digit, plus one for a minus sign, so "1-" gives 3. A missing sign counts
// as plus, and the whole text must match, without trimming.
TEST(SplitFace, FromStr) {
  struct Case {
    std::string_view text;
    int face;  // -1: refused
  };
  const Case cases[] = {
      {"0", 0}, {"0+", 0}, {"0-", 1}, {"1", 2}, {"1+", 2}, {"1-", 3}, {"2", 4}, {"2+", 4}, {"2-", 5},
      {"3+", -1}, {"0 +", -1}, {"", -1}, {"+0", -1}, {"3", -1}, {"0*", -1}, {"0+ ", -1},
  };
  for (const auto& c : cases) {
    const auto result = SplitFace::from_str(c.text);
    if (c.face >= 0) {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(result->value, c.face) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), "Invalid Face number: \"" + std::string(c.text) + "\"");
    }
  }
  // The message escapes the refused text: the quote and the newline each appear as a backslash
  // sequence.
  EXPECT_EQ(SplitFace::from_str("\"\n").error().message(), "Invalid Face number: \"\\\"\\n\"");
}

TEST(NodeFlagsToU32, BigEndianRecords) {
  const std::vector<std::uint8_t> bytes{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(node_flags_to_u32(bytes, 4), (std::vector<std::uint32_t>{1, 4294967295u}));
  // Seven bytes hold one whole record of four; the three left over are dropped.
  EXPECT_EQ(node_flags_to_u32(std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 1, 2, 3}, 4),
            (std::vector<std::uint32_t>{0x12345678u}));
  EXPECT_TRUE(node_flags_to_u32(std::vector<std::uint8_t>{1, 2, 3}, 4).empty());
  // Other record sizes are caller errors; never a division by zero.
  EXPECT_THROW(node_flags_to_u32(bytes, 2), std::logic_error);
  EXPECT_THROW(node_flags_to_u32(bytes, 0), std::logic_error);
  // Input too short for one record gives an empty list even with a size other than 4, and so does
  // empty input with size 0.
  EXPECT_TRUE(node_flags_to_u32(std::vector<std::uint8_t>{1, 2, 3}, 8).empty());
  EXPECT_TRUE(node_flags_to_u32({}, 0).empty());
}

TEST(IjkSplitNodeIndex, KeepsPushOrderPerNodeAndKjiOrder) {
  IjkSplitNodeIndex index;
  auto node = [](std::int64_t i, std::int64_t j, std::int64_t k) { return IjkSplitNode{{}, i, j, k, Point{}}; };
  index.push(node(5, 0, 1));
  index.push(node(0, 1, 0));
  index.push(node(1, 0, 0));
  for (int n = 0; n < 5; ++n) index.push(node(-1, 0, 0));  // a fifth position spills
  index.push(node(0, 1, 0));

  ASSERT_EQ(index.records().size(), 9u);
  std::vector<IjkSplitNodeIndex::NodeKey> keys;
  for (const auto& [key, positions] : index.by_node()) keys.push_back(key);
  // Keys are written i, j, k but sorted by k first, then j, then i, so {5, 0, 1} comes last
  // although it was pushed first.
  const std::vector<IjkSplitNodeIndex::NodeKey> expected{{-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 1}};
  EXPECT_EQ(keys, expected);

  const auto spans = [&](IjkSplitNodeIndex::NodeKey key) {
    const auto p = index.by_node().at(key).positions();
    return std::vector<std::uint64_t>(p.begin(), p.end());
  };
  // The positions are indices into records() in push order. Node {0, 1, 0} was pushed second and
  // ninth, which gives 1 and 8.
  EXPECT_EQ(spans({-1, 0, 0}), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(spans({0, 1, 0}), (std::vector<std::uint64_t>{1, 8}));
  EXPECT_EQ(spans({5, 0, 1}), (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace oxa::geometry
