/*
 * Words the error report for a refused reservation, with the extra items asked for and those
 * already held.
 */
#include "oxa/geometry/shared_vec.hpp"

#include <fmt/format.h>

namespace oxa::geometry::detail {

helper::Report reservation_refused(std::size_t additional, std::size_t len) {
  return helper::Report::msg(fmt::format("Cannot reserve room for {} more items beside {} items", additional, len));
}

}  // namespace oxa::geometry::detail
