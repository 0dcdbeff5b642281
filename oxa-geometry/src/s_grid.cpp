/*
 * Collects a structured grid in memory. create() checks the property alignment and the node count
 * and reserves room, then the push methods append points, node flags, split faces and split nodes.
 * The return values differ: points and node flags report the index of the new item, split faces
 * and split nodes the count after adding it.
 */
#include "oxa/geometry/s_grid.hpp"

#include <fmt/format.h>

#include "oxa/geometry/detail/reserve.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::geometry {
namespace {

// The default argument is evaluated where the helper is called, so the report names the failing
// check and not this function.
std::unexpected<Report> invalid_sgrid(std::string msg, std::source_location where = std::source_location::current()) {
  return fail(geometry_error::InvalidSGrid{std::move(msg)}, where);
}

}  // namespace

// A node without split nodes gives an empty span, not an error. The span is a view, so do not keep
// it across changes to the index.
std::span<const std::uint64_t> SplitNodeIndex::positions(std::uint64_t node) const {
  const Map& map = map_.get();
  const auto found = map.find(node);
  if (found == map.end()) return {};
  return found->second.positions();
}

Result<BufferedSGrid> BufferedSGrid::create(GeometryHeader header, GridBound bound,
                                            std::optional<RegionFlags> region_flags, bool node_flags,
                                            std::size_t split_face_capacity, bool point_aligned) {
  const FeaturePropertyKind expected = point_aligned ? FeaturePropertyKind::Vertex : FeaturePropertyKind::Primitive;
  // One property of the other alignment refuses the whole grid; a header without properties
  // passes.
  for (const GeometryProperty& p : header.properties) {
    if (p.kind != expected) {
      return std::unexpected(Report::msg("Expected SGrid property alignment does not match property alignments."));
    }
  }
  // Comes before any reservation, since an uncountable grid has no size to reserve.
  const auto node_count = bound.node_count();
  if (!node_count) {
    const auto [ni, nj, nk] = bound.extents();
    return invalid_sgrid(fmt::format("{} x {} x {} nodes are more than can be counted", ni, nj, nk));
  }

  BufferedSGrid grid(std::move(header));
  // Reserving everything now turns a lack of memory into an error here: 100 x 100 x 10 nodes ask
  // for 100000 points at once.
  if (!grid.points.reserve_exact(*node_count)) {
    return invalid_sgrid(fmt::format("cannot reserve room for {} nodes", *node_count));
  }
  // Makes room only; the sets themselves are added by the caller or by find_or_add_split_face().
  if (!detail::try_reserve_more(grid.split_face_sets, split_face_capacity)) {
    return invalid_sgrid(fmt::format("cannot reserve room for {} split-face sets", split_face_capacity));
  }
  if (node_flags) grid.node_flags = NodeFlags{};
  grid.region_flags = std::move(region_flags);
  grid.bound = bound;
  grid.point_aligned = point_aligned;
  return grid;
}

Result<std::uint64_t> BufferedSGrid::push_point(const Point& point) {
  auto& list = points.make_mut();
  list.push_back(point);
  return list.size() - 1;
}

// Has three outcomes: an empty optional when the grid keeps no node flags, an error for a record
// of the wrong size, otherwise the index of the stored record.
Result<std::optional<std::uint64_t>> BufferedSGrid::push_node_flags(std::span<const std::uint8_t> record) {
  if (!node_flags) return std::optional<std::uint64_t>{};
  // A zero record size would accept an empty record and count it as no record at all.
  if (record.size() != node_flags->flag_esize || record.empty()) return fail(geometry_error::InvalidRegionFlags{});
  auto& bytes = node_flags->flag_data.make_mut();
  bytes.insert(bytes.end(), record.begin(), record.end());
  // Read after the insert, so the first record gives count 1 and index 0.
  return std::optional<std::uint64_t>{node_flag_count() - 1};
}

std::uint64_t BufferedSGrid::node_flag_count() const {
  if (!node_flags) return 0;
  const std::uint64_t length = node_flags->flag_data.size();
  const std::uint64_t esize = node_flags->flag_esize;
  helper::tracing::event_with(helper::tracing::Level::Debug, "oxa_geometry::s_grids::node_flags", [&] {
    return fmt::format("self.flag_data.len()={}, self.flag_esize={}", length, esize);
  });
  // Guards the division when no record size is set.
  return esize == 0 ? 0 : length / esize;
}

// A set is identified by name and sidedness together, so one name can have two sets. The capacity
// is used only when a new set is made, and a refused reservation adds none.
Result<std::size_t> BufferedSGrid::find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) {
  for (std::size_t n = 0; n < split_face_sets.size(); ++n) {
    if (split_face_sets[n].name == name && split_face_sets[n].sided == sided) return n;
  }
  SplitFaceSet set{std::move(name), {}, {}, sided};
  if (!set.cells.reserve_exact(capacity) || !set.faces.reserve_exact(capacity)) {
    return invalid_sgrid(fmt::format("cannot reserve room for {} split faces", capacity));
  }
  split_face_sets.push_back(std::move(set));
  return split_face_sets.size() - 1;
}

// An unknown set index is answered with an empty optional, not an error. Cells and faces grow
// together: entry n of one belongs to entry n of the other.
Result<std::optional<std::uint64_t>> BufferedSGrid::push_split_face(std::size_t set, std::uint64_t cell,
                                                                    SplitFace face) {
  if (set >= split_face_sets.size()) return std::optional<std::uint64_t>{};
  SplitFaceSet& target = split_face_sets[set];
  auto& cells = target.cells.make_mut();
  cells.push_back(cell);
  target.faces.make_mut().push_back(face);
  return std::optional<std::uint64_t>{cells.size()};
}

Result<std::pair<std::uint64_t, std::uint64_t>> BufferedSGrid::push_split_node(const SplitNode& node) {
  // Taken before the push, so it is the slot the node is about to fill and the index can lead back
  // to it. The first split node is indexed at 0 and reported with count 1.
  const std::uint64_t position = split_nodes.size();
  split_nodes.make_mut().push_back(node);
  split_node_index.push(node.node, position);
  return std::pair{node.node, position + 1};
}

}  // namespace oxa::geometry
