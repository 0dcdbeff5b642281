/*
 * Checks how the in-memory grids are filled: BufferedSGrid with points, node flags, split faces
 * and split nodes, RegionFlags with raw chunks, and BufferedVoxet with heights. Extents and counts
 * come from a header, so creation must answer impossible sizes with an error and not with an
 * overflow or an exception. Later pushes return an index or a running count, and a refused push
 * must leave the stored data as it was. Most tests start from grid(), a small grid of 24 nodes.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "oxa/geometry/s_grid.hpp"
#include "oxa/geometry/voxet.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::geometry {
namespace {

namespace ge = geometry_error;
// Extents built from this value make the node count exceed 64 bits.
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

// Builds a header with one float64 property per entry of kinds, named p0, p1 and so on. Name and
// value type do not matter to the tests here; the kind does, because the alignment check compares
// it.
GeometryHeader header_with(std::vector<FeaturePropertyKind> kinds) {
  GeometryHeader header{"grid", {}, {}, Point{}, false};
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    header.properties.push_back(GeometryProperty{kinds[n], BufferedProperty::new_float64("p" + std::to_string(n))});
  }
  return header;
}

// Makes a point-aligned grid of 2 x 3 x 4 nodes without properties or declared split-face sets.
BufferedSGrid grid(bool node_flags = false) {
  auto created = BufferedSGrid::create(header_with({}), GridBound{{0, 0, 0}, {2, 3, 4}}, std::nullopt, node_flags,
                                       0, true);
  // ASSERT_TRUE cannot stand here: it returns without a value, and this function returns a grid.
  EXPECT_TRUE(created);
  return std::move(*created);
}

TEST(BufferedSGrid, AlignmentOfProperties) {
  using K = FeaturePropertyKind;
  struct Case {
    std::vector<K> kinds;
    bool point_aligned;
    bool created;
  };
  // Vertex properties need a point-aligned grid and Primitive properties one that is not. A
  // mixture is refused for either setting, and a grid without properties may have both.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, true},
      {{K::Vertex, K::Vertex}, true, true},
      {{K::Vertex, K::Primitive}, true, false},
      {{K::Primitive}, false, true},
      {{K::Primitive, K::Vertex}, false, false},
  };
  for (const auto& c : cases) {
    auto created = BufferedSGrid::create(header_with(c.kinds), GridBound{{0, 0, 0}, {2, 3, 4}}, std::nullopt, false, 0,
                                         c.point_aligned);
    ASSERT_EQ(created.has_value(), c.created);
    if (created) {
      // The upper bound is exclusive, so {2, 3, 4} gives 2 * 3 * 4 = 24 nodes.
      EXPECT_EQ(created->points.capacity(), 24u);  // one allocation for every node
      EXPECT_EQ(created->point_aligned, c.point_aligned);
      EXPECT_FALSE(created->node_flags);
    } else {
      EXPECT_EQ(created.error().message(), "Expected SGrid property alignment does not match property alignments.");
      // This refusal has no GeometryError as its cause, unlike the size errors in the next test,
      // so callers cannot find it through cause_as.
      EXPECT_EQ(created.error().cause_as<GeometryError>(), nullptr);
    }
  }
}

TEST(BufferedSGrid, RefusesHostileExtents) {
  struct Case {
    GridBound bound;
    std::string message;
    std::size_t split_face_sets = 0;
  };
  // The first row overflows in the product. In the second the width alone, 2 * (2^63 - 1) =
  // 18446744073709551614, is beyond a signed 64-bit integer, so it has to be computed unsigned,
  // and times 3 it can no longer be counted. The third and fourth rows can be counted, with 2^62
  // and 2^45 nodes, and fail at the reservation instead. The last row has a valid grid and fails
  // on its second number, the count of split-face sets.
  const Case cases[] = {
      {{{0, 0, 0}, {kMaxIndex, kMaxIndex, 2}},
       "Invalid SGrid: 9223372036854775807 x 9223372036854775807 x 2 nodes are more than can be counted"},
      {{{-kMaxIndex, 0, 0}, {kMaxIndex, 3, 1}},
       "Invalid SGrid: 18446744073709551614 x 3 x 1 nodes are more than can be counted"},
      // Countable, but beyond what any list or address space holds.
      {{{0, 0, 0}, {1LL << 31, 1LL << 31, 1}}, "Invalid SGrid: cannot reserve room for 4611686018427387904 nodes"},
      {{{0, 0, 0}, {1LL << 15, 1LL << 15, 1LL << 15}}, "Invalid SGrid: cannot reserve room for 35184372088832 nodes"},
      // A small grid whose header declares more split-face sets than a list holds.
      {{{0, 0, 0}, {2, 3, 4}}, "Invalid SGrid: cannot reserve room for 18446744073709551615 split-face sets",
       std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Only the row with 2^45 nodes has this upper z, so the others still run under the sanitizers.
    if (c.bound.upper.z == 1LL << 15) continue;  // only a real allocator refuses it
#endif
    auto created = BufferedSGrid::create(header_with({}), c.bound, std::nullopt, true, c.split_face_sets, true);
    ASSERT_FALSE(created) << debug(c.bound);
    ASSERT_NE(created.error().cause_as<GeometryError>(), nullptr);
    // Both failures, uncountable and unreservable, arrive as InvalidSGrid, so a caller handles one
    // alternative.
    EXPECT_NE(created.error().cause_as<GeometryError>()->as<ge::InvalidSGrid>(), nullptr);
    EXPECT_EQ(created.error().message(), c.message);
  }
}

TEST(BufferedSGrid, PointsAndNodeFlags) {
  auto g = grid(true);
  // A push returns the index of the new point, counted from zero.
  EXPECT_EQ(*g.push_point({1, 2, 3}), 0u);
  EXPECT_EQ(*g.push_point({4, 5, 6}), 1u);

  // One record is four bytes here, the size the grid expects for each node.
  const std::vector<std::uint8_t> record{1, 2, 3, 4};
  // The index counts records, not bytes: after the second push there are 8 bytes, and the index is
  // 1.
  EXPECT_EQ(*g.push_node_flags(record), 0u);
  EXPECT_EQ(*g.push_node_flags(record), 1u);
  // Too short, too long and empty records are all refused; a partial record would shift the ones
  // after it.
  for (const std::size_t size : {3u, 5u, 0u}) {
    const std::vector<std::uint8_t> wrong(size, 0);
    const auto refused = g.push_node_flags(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Voxet Region Flags data is corrupt.");
    ASSERT_NE(refused.error().cause_as<GeometryError>(), nullptr);
    EXPECT_NE(refused.error().cause_as<GeometryError>()->as<ge::InvalidRegionFlags>(), nullptr);
  }
  // Two records of four bytes: the three refused pushes added nothing.
  EXPECT_EQ(g.node_flags->flag_data.size(), 8u);

  // Records of no bytes cannot be counted: refused, never an index.
  auto zero = grid(true);
  // With a record size of zero, an empty record would have the matching length, and the count
  // would divide by zero. The push must refuse it and the count must be 0.
  zero.node_flags->flag_esize = 0;
  const auto empty = zero.push_node_flags({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Voxet Region Flags data is corrupt.");
  EXPECT_EQ(zero.node_flag_count(), 0u);

  // A grid created without node flags accepts the call but stores nothing, so a reader can push
  // flags without asking first.
  auto without = grid(false);
  const auto ignored = without.push_node_flags(record);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  EXPECT_FALSE(without.node_flags);
}

TEST(BufferedSGrid, NodeFlagCountTracesItsOperands) {
  auto g = grid(true);
  // Pushed before the capture begins, so events of the push itself are not counted below.
  ASSERT_TRUE(g.push_node_flags(std::vector<std::uint8_t>{0, 0, 0, 1}));
  helper::tracing::ScopedCapture capture;
  // The count is derived on each call from the lengths, here 4 / 4 = 1, and leaves exactly one
  // event that shows both operands.
  EXPECT_EQ(g.node_flag_count(), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, helper::tracing::Level::Debug);
  EXPECT_EQ(events[0].target, "oxa_geometry::s_grids::node_flags");
  EXPECT_EQ(events[0].message, "self.flag_data.len()=4, self.flag_esize=4");
}

TEST(BufferedSGrid, SplitFaceSets) {
  auto g = grid();
  // A set is identified by its name together with the sided flag. The same pair returns the
  // existing index 0, while the same name with the other flag opens set 1. The last argument is
  // the room to reserve for entries.
  EXPECT_EQ(*g.find_or_add_split_face("fault", false, 4), 0u);
  EXPECT_EQ(*g.find_or_add_split_face("fault", false, 4), 0u);
  EXPECT_EQ(*g.find_or_add_split_face("fault", true, 0), 1u);
  EXPECT_EQ(*g.find_or_add_split_face("Fault", false, 0), 2u);  // names compare byte for byte
  EXPECT_EQ(g.split_face_sets[0].cells.capacity(), 4u);
  EXPECT_TRUE(g.split_face_sets[1].sided);

  // Returns the number of entries the set now has, so the first push gives 1, unlike push_point,
  // which gives an index.
  EXPECT_EQ(*g.push_split_face(0, 7, SplitFace{1}), 1u);
  EXPECT_EQ(*g.push_split_face(0, 9, SplitFace{4}), 2u);
  // Three sets exist, so index 3 is one past the end. The call succeeds with an empty value and
  // does not count as an error.
  EXPECT_EQ(*g.push_split_face(3, 9, SplitFace{4}), std::nullopt);
  // Cells and faces are parallel lists: entry 1 pairs cell 9 with SplitFace{4}.
  EXPECT_EQ(g.split_face_sets[0].cells[1], 9u);
  EXPECT_EQ(g.split_face_sets[0].faces[1], SplitFace{4});
  EXPECT_EQ(g.split_face_sets[1].cells.size(), 0u);

  auto two = grid();
  ASSERT_TRUE(two.find_or_add_split_face("a", false, 0));
  ASSERT_TRUE(two.find_or_add_split_face("b", false, 0));
  // An index equal to the number of sets is already outside.
  EXPECT_EQ(*two.push_split_face(2, 1, SplitFace{0}), std::nullopt);

  // An entry count from a hostile header is refused, and no set is added.
  const auto refused = two.find_or_add_split_face("c", false, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid SGrid: cannot reserve room for 18446744073709551615 split faces");
  EXPECT_EQ(two.split_face_sets.size(), 2u);
}

TEST(BufferedSGrid, SplitNodesListedPerNodeInPushOrder) {
  auto g = grid();
  // The x coordinate numbers the pushes, so a stored node can be traced back to the push that
  // added it.
  auto split = [](std::uint64_t node, double x) { return SplitNode{{true}, node, Point{x, 0, 0}}; };
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // The result pairs the node with the number of split nodes in the whole grid, not with those of
  // this node: the second push for node 5 gives 3.
  EXPECT_EQ(*g.push_split_node(split(5, 0)), (Pair{5, 1}));
  EXPECT_EQ(*g.push_split_node(split(3, 1)), (Pair{3, 2}));
  EXPECT_EQ(*g.push_split_node(split(5, 2)), (Pair{5, 3}));
  // Copies the positions into a vector so they can be compared as a whole.
  auto positions = [](const SplitNodeIndex& index, std::uint64_t node) {
    const auto p = index.positions(node);
    return std::vector<std::uint64_t>(p.begin(), p.end());
  };
  // The values are places in split_nodes: node 5 was pushed first and third, hence 0 and 2.
  EXPECT_EQ(positions(g.split_node_index, 5), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(positions(g.split_node_index, 3), (std::vector<std::uint64_t>{1}));
  // A node that was never split has an empty list; asking for it is no error.
  EXPECT_EQ(positions(g.split_node_index, 4), (std::vector<std::uint64_t>{}));

  // A copy of the index keeps what it saw; more than four positions stay complete.
  const SplitNodeIndex before = g.split_node_index;
  // These four land at positions 3 to 6, which gives node 5 six positions in total.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(g.push_split_node(split(5, 3 + n)));
  EXPECT_EQ(positions(g.split_node_index, 5), (std::vector<std::uint64_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(positions(before, 5), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(g.split_nodes.size(), 7u);
  // The last push had n = 3, so its x is 3 + 3 = 6.
  EXPECT_EQ(g.split_nodes[6].position, (Point{6, 0, 0}));
}

TEST(RegionFlags, AppendWholeRecordsOnly) {
  struct Case {
    std::uint64_t esize;
    std::size_t chunk;
    bool accepted;
  };
  // A chunk must be a multiple of the record size: 8 bytes are two records of 4, while 10 leave 2
  // over. An empty chunk always fits. With a record size of 0 only the empty chunk is accepted, so
  // the remainder must not be computed in that case.
  const Case cases[] = {
      {4, 8, true}, {4, 0, true}, {4, 10, false}, {1, 3, true}, {0, 0, true}, {0, 1, false},
  };
  for (const auto& c : cases) {
    RegionFlags flags;
    flags.flag_esize = c.esize;
    // One whole record goes in first, so a refusal can be seen to keep earlier data. With a record
    // size of 0 this chunk is empty.
    ASSERT_TRUE(flags.append(std::vector<std::uint8_t>(c.esize == 0 ? 0 : c.esize, 7)));
    const std::size_t before = flags.data.size();
    const auto result = flags.append(std::vector<std::uint8_t>(c.chunk, 1));
    EXPECT_EQ(result.has_value(), c.accepted) << c.esize << " " << c.chunk;
    if (result) {
      EXPECT_EQ(flags.data.size(), before + c.chunk);
    } else {
      EXPECT_EQ(result.error().message(), "Voxet Region Flags data is corrupt.");
      ASSERT_NE(result.error().cause_as<GeometryError>(), nullptr);
      EXPECT_NE(result.error().cause_as<GeometryError>()->as<ge::InvalidRegionFlags>(), nullptr);
      EXPECT_EQ(flags.data.size(), before);  // earlier chunks stay
    }
  }
}

TEST(RegionFlags, TakeDataMovesWhenAloneCopiesWhenShared) {
  RegionFlags flags{{{"north", 0}, {"south", 1}}, {}, 2, 128, 16};
  ASSERT_TRUE(flags.append(std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The address is kept to show below that the bytes were handed over in the same block, not
  // copied.
  const std::uint8_t* block = flags.data.vec().data();
  const auto taken = flags.take_data();
  EXPECT_EQ(taken, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(taken.data(), block);
  // Only the bytes leave. The list is empty and unshared again, the regions and the offset stay,
  // and further chunks can be appended.
  EXPECT_EQ(flags.data.size(), 0u);
  EXPECT_TRUE(flags.data.unique_hint());
  EXPECT_EQ(flags.regions.size(), 2u);
  EXPECT_EQ(flags.flag_offset, 128u);

  ASSERT_TRUE(flags.append(std::vector<std::uint8_t>{5, 6}));
  // A second holder of the same bytes: moving them out would empty it as well, so take_data has to
  // copy.
  const SharedVec<std::uint8_t> other = flags.data;
  const auto copied = flags.take_data();
  EXPECT_EQ(copied, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_NE(copied.data(), other.vec().data());
  EXPECT_EQ(other.size(), 2u);
}

TEST(BufferedVoxet, PushElevation) {
  const auto axes = GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  ASSERT_TRUE(axes);
  BufferedVoxet heights(GeometryHeader{"dem", {}, {}, Point{}, false}, GridBound{{0, 0, 0}, {2, 1, 1}}, *axes,
                        std::nullopt, NullableColumn<double>{});
  // Each push takes the next slot, and an absent height takes one too, so slots stay in step with
  // the nodes.
  EXPECT_EQ(*heights.push_elevation(12.5), 0u);
  EXPECT_EQ(*heights.push_elevation(std::nullopt), 1u);
  EXPECT_EQ(heights.elevation->get(0), 12.5);
  EXPECT_EQ(heights.elevation->get(1), std::nullopt);
  // An absent item still occupies a value of 0.0; the mask tells it from a real zero. Bit n stands
  // for item n and is set when the item is absent, so 0b10 marks item 1.
  EXPECT_EQ(heights.elevation->values()[1], 0.0);
  EXPECT_EQ(heights.elevation->null_mask_words()[0], 0b10u);

  BufferedVoxet plain(GeometryHeader{"cube", {}, {}, Point{}, false}, GridBound{{0, 0, 0}, {2, 1, 1}}, *axes,
                      std::nullopt, std::nullopt);
  // Without a height column the push succeeds, stores nothing and returns 0 each time; it does not
  // create the column.
  EXPECT_EQ(*plain.push_elevation(1.0), 0u);
  EXPECT_EQ(*plain.push_elevation(2.0), 0u);
  EXPECT_FALSE(plain.elevation);
}

}  // namespace
}  // namespace oxa::geometry
