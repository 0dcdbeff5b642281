#pragma once
// An IJK grid imported as a stratigraphic grid: one point and one flag word
// per node, split nodes for split coordinate lines, one split face per pillar
// sub-representation and one value per cell for each cell property.
#include <cstdint>
#include <vector>

#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/parser.hpp"
#include "oxa/parsers/resqml/import/package.hpp"

namespace oxa::parsers::resqml {

// Bits of a node's flag word.
namespace node_flag {
inline constexpr std::uint32_t kNextI = 1u << 0;
inline constexpr std::uint32_t kNextJ = 1u << 1;
inline constexpr std::uint32_t kNextK = 1u << 2;
inline constexpr std::uint32_t kPreviousI = 1u << 3;
inline constexpr std::uint32_t kPreviousJ = 1u << 4;
inline constexpr std::uint32_t kPreviousK = 1u << 5;
inline constexpr std::uint32_t kSplitPillar = 1u << 11;
inline constexpr std::uint32_t kEdgeStartJ = 1u << 12;
inline constexpr std::uint32_t kEdgeStartI = 1u << 13;
inline constexpr std::uint32_t kBorderI = 1u << 15;
inline constexpr std::uint32_t kBorderJ = 1u << 16;
inline constexpr std::uint32_t kBorderK = 1u << 17;
inline constexpr std::uint32_t kFaceEdgeJ = 1u << 18;
inline constexpr std::uint32_t kFaceEdgeI = 1u << 19;
inline constexpr std::uint32_t kTraceEnd = 1u << 22;
inline constexpr std::uint32_t kDeadCell = 1u << 23;
inline constexpr std::uint32_t kDeadBorderI = 1u << 24;
inline constexpr std::uint32_t kDeadBorderJ = 1u << 25;
inline constexpr std::uint32_t kDeadBorderK = 1u << 26;
inline constexpr std::uint32_t kAllAroundDead = 1u << 27;
inline constexpr std::uint32_t kSomeAroundDead = 1u << 28;
}  // namespace node_flag

// Node layers are Nk + 1 + the K gap count. After layer l with
// GapAfterLayer[l] the next cell position is a gap: its cells are dead and
// its property items missing; cell flags and property values are read at
// the layer, not at the position. The grid's sizes are checked against its
// arrays before anything of the size of the grid is allocated.
Result<void> parse_ijk_grid_as_sgrid(const IjkGridRepresentation& grid, const EpcPackage& objects,
                                     const std::vector<Relationship>& relationships, const helper::hdf5::File& file,
                                     GeometrySink& sink);

}  // namespace oxa::parsers::resqml
