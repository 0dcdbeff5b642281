#pragma once
// Side records of structured grids: split faces, split nodes and the index
// in which readers gather split nodes given by (i, j, k).
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/records.hpp"

namespace oxa::geometry {

// One face of a hexahedral cell: 2 * axis + side, side 0 positive, 1 negative.
struct SplitFace {
  std::uint8_t value{};
  friend bool operator==(const SplitFace&, const SplitFace&) = default;

  // "0+" 0, "0-" 1, "1+" 2, "1-" 3, "2+" 4, "2-" 5; an axis alone ("0", "1",
  // "2") means its positive face. Anything else: "Invalid Face number: "
  // and the quoted text.
  static Result<SplitFace> from_str(std::string_view text);
};

// A split-face set as a reader declares it before the grid is filled: the
// upload form announces every set, with its length, in the grid's header.
struct SplitFaceDeclaration {
  std::string face_name;
  std::uint64_t len = 0;  // entries the reader will push into the set
  bool sided = false;
  friend bool operator==(const SplitFaceDeclaration&, const SplitFaceDeclaration&) = default;
};

// An alternative position of a grid node, used by the cells whose flag is set.
struct SplitNode {
  std::array<bool, 8> cells{};
  std::uint64_t node{};
  Point position;
  friend bool operator==(const SplitNode&, const SplitNode&) = default;
};

// A split node before linearisation.
struct IjkSplitNode {
  std::array<bool, 8> cells{};
  std::int64_t i{};
  std::int64_t j{};
  std::int64_t k{};
  Point position;
  friend bool operator==(const IjkSplitNode&, const IjkSplitNode&) = default;
};

// Positions in push order; up to four are kept without a separate allocation.
class PositionList {
 public:
  void push(std::uint64_t position);
  std::span<const std::uint64_t> positions() const {
    if (!spilled_.empty()) return spilled_;
    return std::span<const std::uint64_t>(inline_.data(), inline_count_);
  }
  std::size_t size() const { return positions().size(); }

 private:
  std::array<std::uint64_t, 4> inline_{};
  std::size_t inline_count_ = 0;
  std::vector<std::uint64_t> spilled_;
};

// Split nodes as a reader collects them, with an index by node ordered by
// k, then j, then i: the order of linear node indices.
class IjkSplitNodeIndex {
 public:
  struct NodeKey {
    std::int64_t i{};
    std::int64_t j{};
    std::int64_t k{};
    friend bool operator==(const NodeKey&, const NodeKey&) = default;
  };
  struct KjiOrder {
    bool operator()(const NodeKey& a, const NodeKey& b) const {
      if (a.k != b.k) return a.k < b.k;
      if (a.j != b.j) return a.j < b.j;
      return a.i < b.i;
    }
  };
  using ByNode = std::map<NodeKey, PositionList, KjiOrder>;

  void push(IjkSplitNode node);

  const std::vector<IjkSplitNode>& records() const { return records_; }
  const ByNode& by_node() const { return by_node_; }

 private:
  std::vector<IjkSplitNode> records_;
  ByNode by_node_;
};

// Flag records read as big-endian 32-bit numbers; a trailing partial record
// is ignored. A record size other than 4 is a caller error.
std::vector<std::uint32_t> node_flags_to_u32(std::span<const std::uint8_t> bytes, std::size_t record_size);

void append_debug(std::string& out, const SplitFace& face);
void append_debug(std::string& out, const SplitNode& node);

}  // namespace oxa::geometry
