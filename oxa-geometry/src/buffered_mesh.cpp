/*
 * Joins the segments of a mesh into line strings, starting a new line wherever a segment does not
 * begin at the previous one's end.
 */
#include "oxa/geometry/buffered_mesh.hpp"

#include <fmt/format.h>

namespace oxa::geometry {

Result<std::vector<LineString>> multiline_to_linestrings(const BufferedMesh<Segment>& mesh) {
  const std::uint64_t vertex_count = mesh.vertices.size();
  std::vector<LineString> lines;
  std::optional<std::uint64_t> previous_end;
  for (std::size_t n = 0; n < mesh.primitives.size(); ++n) {
    const auto [a, b] = mesh.primitives[n].vertices;
    if (a >= vertex_count || b >= vertex_count) {
      return std::unexpected(Report::msg(fmt::format("Segment {} refers to vertex {}, but the mesh has {} vertices",
                                                     n, a >= vertex_count ? a : b, vertex_count)));
    }
    // Segments (0,1), (1,2), (4,5) give two lines, of three and two points. Vertex indices are
    // compared, not positions.
    if (!previous_end || *previous_end != a) lines.push_back(LineString{mesh.vertices[a]});
    lines.back().push_back(mesh.vertices[b]);
    previous_end = b;
  }
  return lines;
}

}  // namespace oxa::geometry
