#pragma once
// The sender of one regular-grid part (voxet, elevation grid, SEG-Y 3D
// volume). The grid's geometry travels in its Header; then come its property
// batches, its elevation values and, at `flush`, its region-flag bytes.
#include <optional>
#include <vector>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/network/sending_geometry/buffer/buffer.hpp"
#include "oxa/network/sending_geometry/buffer/elevation_buffer.hpp"
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace oxa::network::sending_geometry {

// The GridExtras of a voxet, elevation grid or SEG-Y volume.
proto::GridExtras grid_extras(const geometry::GridBound& bound, const geometry::GridOrientation& orientation,
                              const std::optional<geometry::RegionFlags>& region_flags, ElevationState elevation);

class GridSender {
 public:
  static helper::Result<GridSender> new_with_existing_sink(
      GeometryMetadata metadata, HeaderContext context, std::int32_t feature_type,
      std::vector<PropertyDeclaration> declarations, const geometry::GridBound& bound,
      const geometry::GridOrientation& orientation, std::optional<geometry::RegionFlags> region_flags,
      ElevationState elevation, UploadHandle sink, std::optional<GeometryId> belongs_to);

  // One value per node; yields 0 and drops the value when the grid has no elevation.
  helper::Result<std::uint64_t> push_elevation(std::optional<double> value) {
    if (!elevation_) return 0;
    return elevation_->push(value);
  }

  std::vector<PropertyEntry>& properties() { return properties_; }
  UploadProperty& property(std::size_t i) { return properties_.at(i).property; }

  // The last batch of every property, the region-flag bytes, the last
  // elevation batch, GeometryEnd.
  helper::Result<void> flush();

  const GeometryId& geometry_id() const { return geometry_id_; }
  const std::optional<GeometryId>& belongs_to() const { return belongs_to_; }

 private:
  GridSender() = default;

  std::vector<PropertyEntry> properties_;
  std::optional<geometry::RegionFlags> region_flags_;
  std::optional<ElevationBuffer> elevation_;
  UploadHandle sink_;
  GeometryId geometry_id_{};
  std::optional<GeometryId> belongs_to_;
};

// Pushes the region-flag bytes into a raw-byte buffer of tag 1 and flushes it.
helper::Result<void> send_region_flags(geometry::RegionFlags& flags, const UploadHandle& sink, const GeometryId& id);

}  // namespace oxa::network::sending_geometry
