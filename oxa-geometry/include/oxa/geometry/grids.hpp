#pragma once
// Axis vectors of a structured or regular grid.
#include <string>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/records.hpp"

namespace oxa::geometry {

struct GridOrientation {
  Vec3 u_direction;
  Vec3 v_direction;
  Vec3 w_direction;
  friend bool operator==(const GridOrientation&, const GridOrientation&) = default;

  // Refuses a zero axis and two axes pointing the same way; opposite axes
  // pass. The vectors are kept as given, not normalised.
  static Result<GridOrientation> create(Vec3 u_direction, Vec3 v_direction, Vec3 w_direction);
};

void append_debug(std::string& out, const GridOrientation& o);

}  // namespace oxa::geometry
