#pragma once
// The sender of one regular-grid part (voxet, elevation grid, SEG-Y 3D
// volume). The grid's geometry travels in its Header; then come its property
// batches, its elevation values and, at `flush`, its region-flag bytes.
#include <optional>
#include <span>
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

// The region flags of a grid part: the bytes given when the part was made
// are sent at the end, unless the reader appends chunks; then everything
// streams out in raw-byte chunks of tag 1 as it comes, so that a large flag
// file is never held whole.
class RegionFlagStream {
 public:
  RegionFlagStream() = default;
  RegionFlagStream(std::optional<geometry::RegionFlags> flags, const UploadHandle& sink, const GeometryId& id);

  // Refused with InvalidRegionFlags when the part has no region flags or the
  // chunk is not a whole number of records.
  helper::Result<void> append(std::span<const std::uint8_t> chunk);
  // Sends what is left; nothing for a part without region flags.
  helper::Result<void> flush();
  void release();

 private:
  std::optional<geometry::RegionFlags> flags_;
  std::optional<RawByteBuffer> stream_;
};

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

  // See RegionFlagStream::append.
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) { return region_flags_.append(chunk); }

  // The last batch of every property, the region-flag bytes, the last
  // elevation batch, GeometryEnd.
  helper::Result<void> flush();

  const GeometryId& geometry_id() const { return geometry_id_; }
  const std::optional<GeometryId>& belongs_to() const { return belongs_to_; }

 private:
  GridSender() = default;

  std::vector<PropertyEntry> properties_;
  RegionFlagStream region_flags_;
  std::optional<ElevationBuffer> elevation_;
  UploadHandle sink_;
  GeometryId geometry_id_{};
  std::optional<GeometryId> belongs_to_;
};


}  // namespace oxa::network::sending_geometry
