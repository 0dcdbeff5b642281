/*
 * Collects region-flag bytes in whole records and hands them out on request.
 */
#include "oxa/geometry/region_flags.hpp"

namespace oxa::geometry {

Result<void> RegionFlags::append(std::span<const std::uint8_t> chunk) {
  // Size 0 is handled apart because a remainder by 0 is undefined; only an empty chunk then
  // passes.
  const bool whole_records = flag_esize == 0 ? chunk.empty() : chunk.size() % flag_esize == 0;
  if (!whole_records) return fail(geometry_error::InvalidRegionFlags{});
  auto& bytes = data.make_mut();
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return {};
}

std::vector<std::uint8_t> RegionFlags::take_data() {
  SharedVec<std::uint8_t> old = std::move(data);
  // Leaves a fresh, usable vector behind.
  data = SharedVec<std::uint8_t>();
  return std::move(old).into_vec();
}

}  // namespace oxa::geometry
