#pragma once
// In-memory regular grids: voxets, elevation grids and 3-D SEG-Y volumes.
#include <cstdint>
#include <optional>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/geometry/region_flags.hpp"

namespace oxa::geometry {

class BufferedVoxet final : public VoxetWriter {
 public:
  BufferedVoxet(GeometryHeader header_, GridBound bound_, GridOrientation orientation_,
                std::optional<RegionFlags> region_flags_, std::optional<NullableColumn<double>> elevation_)
      : header(std::move(header_)),
        region_flags(std::move(region_flags_)),
        elevation(std::move(elevation_)),
        bound(bound_),
        orientation(orientation_) {}

  std::size_t property_count() const override { return header.properties.size(); }
  PushOperation push_property_value(std::size_t index, PropertyValue value) override {
    return push_header_property(header, index, std::move(value));
  }
  Result<std::uint64_t> push_property_values(std::size_t index, const ValueRun& run) override {
    return push_header_property_values(header, index, run);
  }

  // An absent height is stored as 0.0 with its mask bit set. Without a
  // height column nothing is stored and the result is 0.
  Result<std::uint64_t> push_elevation(std::optional<double> height) override {
    if (!elevation) return 0;
    elevation->push(height);
    return elevation->len() - 1;
  }

  Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    if (!region_flags) return fail(geometry_error::InvalidRegionFlags{});
    return region_flags->append(chunk);
  }

  GeometryHeader header;  // its origin is the grid origin
  std::optional<RegionFlags> region_flags;
  std::optional<NullableColumn<double>> elevation;
  GridBound bound;
  GridOrientation orientation;
};

}  // namespace oxa::geometry
