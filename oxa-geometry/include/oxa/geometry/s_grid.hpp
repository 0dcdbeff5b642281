#pragma once
// In-memory structured grids: node positions, node flags, region flags,
// split nodes and named split-face sets, with properties that all belong
// either to nodes or to cells.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/geometry/shared_vec.hpp"

namespace oxa::geometry {

struct NodeFlags {
  SharedVec<std::uint8_t> flag_data;  // records one after the other
  std::uint64_t flag_esize = 4;       // bytes per record
};

struct SplitFaceSet {
  std::string name;
  SharedVec<std::uint64_t> cells;  // entry n is (cells[n], faces[n])
  SharedVec<SplitFace> faces;
  bool sided = false;
};

// Positions in split_nodes by node index. Shared between copies of a grid;
// the first change through a holder that is not alone copies the map.
class SplitNodeIndex {
 public:
  struct NodeHash {
    std::size_t operator()(std::uint64_t node) const noexcept {
      // A multiplicative mix: node indices are dense, the table wants spread.
      return static_cast<std::size_t>((node ^ (node >> 31)) * 0x9E3779B97F4A7C15ULL);
    }
  };
  using Map = std::unordered_map<std::uint64_t, PositionList, NodeHash>;

  void push(std::uint64_t node, std::uint64_t position) { map_.make_mut()[node].push(position); }
  const Map& map() const { return map_.get(); }
  // The positions of one node's split nodes, in push order.
  std::span<const std::uint64_t> positions(std::uint64_t node) const;

 private:
  SharedCow<Map> map_;
};

class BufferedSGrid final : public SGridWriter {
 public:
  // Refuses properties whose kind does not match `point_aligned` ("Expected
  // SGrid property alignment does not match property alignments."), and a
  // bound with more nodes than can be counted or reserved (InvalidSGrid).
  static Result<BufferedSGrid> create(GeometryHeader header, GridBound bound, std::optional<RegionFlags> region_flags,
                                      bool node_flags, std::size_t split_face_capacity, bool point_aligned);

  std::size_t property_count() const override { return header.properties.size(); }
  PushOperation push_property_value(std::size_t index, PropertyValue value) override {
    return push_header_property(header, index, std::move(value));
  }
  Result<std::uint64_t> push_property_values(std::size_t index, const ValueRun& run) override {
    return push_header_property_values(header, index, run);
  }

  Result<std::uint64_t> push_point(const Point& point) override;
  Result<void> push_points(std::span<const Point> run) override { return points.append(run); }
  Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override;
  std::uint64_t node_flag_count() const override;
  Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) override;
  Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell, SplitFace face) override;
  Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const SplitNode& node) override;
  Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    if (!region_flags) return fail(geometry_error::InvalidRegionFlags{});
    return region_flags->append(chunk);
  }

  GeometryHeader header;
  std::vector<SplitFaceSet> split_face_sets;
  std::optional<RegionFlags> region_flags;
  SharedVec<Point> points;
  SharedVec<SplitNode> split_nodes;
  SplitNodeIndex split_node_index;
  GridBound bound;
  std::optional<NodeFlags> node_flags;
  bool point_aligned = true;

 private:
  explicit BufferedSGrid(GeometryHeader header_) : header(std::move(header_)) {}
};

}  // namespace oxa::geometry
