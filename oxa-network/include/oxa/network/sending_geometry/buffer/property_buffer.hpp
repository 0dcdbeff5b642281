#pragma once
// The upload form of a property column: one optional value per item, sent in
// PropertyBatch items of about 4 KiB (a batch goes out as soon as its number
// of items plus its value bytes pass 4095). Each batch carries one missing
// bit per item (1 = no value, least significant bit first) and the values of
// the present items only.
#include <cstdint>
#include <memory>

#include "oxa/geometry/buffered_property.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::network::sending_geometry {

// A batch is due when items + value bytes exceed this.
inline constexpr std::uint64_t kPropertyBatchLimit = 4095;

class PropertyBuffer : public geometry::PropertySink {
 public:
  // A buffer of the type's values, numbered `property_index` in the Header.
  static std::unique_ptr<PropertyBuffer> create(geometry::PropertyType type, UploadHandle sink,
                                                const GeometryId& geometry_id, std::uint32_t property_index);

  // Queues the last batch, if it holds an item, and releases the handle.
  virtual helper::Result<void> flush_prop() = 0;

  // Items pushed so far, over all batches.
  virtual std::uint64_t count() const = 0;
  std::uint32_t property_index() const { return property_index_; }

 protected:
  explicit PropertyBuffer(std::uint32_t property_index) : property_index_(property_index) {}
  std::uint32_t property_index_;
};

}  // namespace oxa::network::sending_geometry
