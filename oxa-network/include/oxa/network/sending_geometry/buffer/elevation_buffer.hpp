#pragma once
// Elevation values of a grid, one optional value per node, sent in
// ElevationBatch items of 512 values with one missing bit per value.
#include <cstdint>
#include <optional>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::network::sending_geometry {

inline constexpr std::size_t kElevationBatchItems = 512;

// Whether a grid part carries elevation values. The buffer itself is made by
// the grid start once the part has its id.
enum class ElevationState { Absent, Declared };

class ElevationBuffer {
 public:
  ElevationBuffer(UploadHandle sink, GeometryId geometry_id);

  // The value's index among all values of the grid; the push that fills a
  // batch of 512 queues it first.
  helper::Result<std::uint64_t> push(std::optional<double> value);
  // Queues the last batch, if any, and releases the handle.
  helper::Result<void> flush();

  std::uint64_t count() const { return count_; }

 private:
  UploadItem batch() const;

  std::vector<double> values_;
  std::vector<std::uint8_t> missing_;
  std::uint64_t items_ = 0;
  UploadHandle sink_;
  GeometryId geometry_id_;
  std::uint64_t count_ = 0;
};

}  // namespace oxa::network::sending_geometry
