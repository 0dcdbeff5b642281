/*
 * Parses split-face names, indexes split nodes by their grid node and packs node-flag bytes into
 * 32-bit values. The node index stores positions in its record list, several per node if a node is
 * split more than once.
 */
#include "oxa/geometry/s_grid_records.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace oxa::geometry {

// The code is twice the axis, plus 1 for the minus side: "1" and "1+" give 2, "1-" gives 3, and
// the highest is "2-" with 5. Other text is quoted in the error.
Result<SplitFace> SplitFace::from_str(std::string_view text) {
  auto axis_of = [](char c) -> int { return c >= '0' && c <= '2' ? c - '0' : -1; };
  if (text.size() == 1 || text.size() == 2) {
    const int axis = axis_of(text[0]);
    if (axis >= 0) {
      if (text.size() == 1 || text[1] == '+') return SplitFace{static_cast<std::uint8_t>(2 * axis)};
      if (text[1] == '-') return SplitFace{static_cast<std::uint8_t>(2 * axis + 1)};
    }
  }
  std::string message = "Invalid Face number: ";
  append_debug_quoted(message, std::string(text));
  return std::unexpected(Report::msg(std::move(message)));
}

// The positions are either all inline or all in the vector, in the order pushed. A non-empty
// vector marks the second state.
void PositionList::push(std::uint64_t position) {
  if (!spilled_.empty()) {
    spilled_.push_back(position);
  } else if (inline_count_ < inline_.size()) {
    inline_[inline_count_++] = position;
  } else {
    // Reserved before the copy, so the copy and the next push share one allocation.
    spilled_.reserve(inline_.size() * 2);
    spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(position);
  }
}

void IjkSplitNodeIndex::push(IjkSplitNode node) {
  // Position and key are both read before the record is moved into the list.
  const std::uint64_t position = records_.size();
  const NodeKey key{node.i, node.j, node.k};
  records_.push_back(std::move(node));
  by_node_[key].push(position);
}

std::vector<std::uint32_t> node_flags_to_u32(std::span<const std::uint8_t> bytes, std::size_t record_size) {
  if (record_size == 0) {
    if (bytes.empty()) return {};
    throw std::logic_error("we have four u8s");
  }
  const std::size_t count = bytes.size() / record_size;
  if (count == 0) return {};
  // Comes after the count, so another record size is an exception only when at least one whole
  // record is present.
  if (record_size != 4) throw std::logic_error("we have four u8s");
  std::vector<std::uint32_t> values;
  values.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint8_t* b = bytes.data() + 4 * n;
    // The first byte is the highest: bytes 0, 0, 1, 2 give 258.
    values.push_back(static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                     static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]));
  }
  return values;
}

void append_debug(std::string& out, const SplitFace& face) {
  fmt::format_to(std::back_inserter(out), "SplitFace({})", face.value);
}

void append_debug(std::string& out, const SplitNode& node) {
  out += "SplitNode { cells: [";
  for (std::size_t n = 0; n < node.cells.size(); ++n) {
    if (n) out += ", ";
    out += node.cells[n] ? "true" : "false";
  }
  fmt::format_to(std::back_inserter(out), "], node: {}, position: ", node.node);
  append_debug(out, node.position);
  out += " }";
}

}  // namespace oxa::geometry
