/*
 * Words the message for a cell that names a missing vertex; the vertex is signed, so negative
 * numbers print as they came.
 */
#include "oxa/geometry/stored_run.hpp"

#include <fmt/format.h>

namespace oxa::geometry {

std::string primitive_past_bound(std::uint64_t primitive, std::int64_t vertex, std::uint64_t vertices) {
  return fmt::format("cell {} refers to vertex {}, but the object has {} vertices", primitive, vertex, vertices);
}

}  // namespace oxa::geometry
