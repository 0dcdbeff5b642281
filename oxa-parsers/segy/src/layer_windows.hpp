#pragma once
// The samples of a SEG-Y volume pushed layer by layer: k slowest, then the
// cell table's order (inline, then crossline).
#include <cstdint>
#include <memory>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "oxa/geometry/collection.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::parsers::segy {

// Decoded values held at once: the window of layers each pass over the file
// fills, or, when the volume needs more than one pass, the two windows of half
// this size that are decoded and pushed side by side. Whatever the volume, the
// reader holds no more than this beside the per-cell plan. Each pass costs
// about the same whatever its width, so the windows are as wide as the memory
// aim allows once the trace index is gone.
inline constexpr std::uint64_t kLayerWindowBytes = std::uint64_t{128} << 20;

// What each cell of a volume can give, worked out once: the samples it holds
// and where, and the first sample the file lacks. Streaming needs neither the
// cell table nor the file's trace list, only the file's mapping.
class LayerPlan {
 public:
  static helper::Result<LayerPlan> make(const nubo::segy::SegyFile& file,
                                        const std::vector<const nubo::segy::TraceEntry*>& cells, std::uint64_t n,
                                        std::uint64_t step_by, std::uint64_t window_bytes = kLayerWindowBytes);
  LayerPlan(LayerPlan&&) noexcept;
  LayerPlan& operator=(LayerPlan&&) noexcept;
  ~LayerPlan();

  // As stream_layers below.
  helper::Result<void> stream(geometry::VoxetWriter& part);

 private:
  class Windows;
  explicit LayerPlan(std::unique_ptr<Windows> windows);
  std::unique_ptr<Windows> windows_;
};

// Pushes `n` samples (every `step_by`-th) of each cell of `cells` into
// property 0 of `part`, layer after layer. A cell without a trace, or a
// sample beyond a variable-length trace's own, is a missing value; a sample
// the file lacks ends the stream with the read error, after every value
// before it was pushed.
helper::Result<void> stream_layers(const nubo::segy::SegyFile& file,
                                   const std::vector<const nubo::segy::TraceEntry*>& cells, std::uint64_t n,
                                   std::uint64_t step_by, geometry::VoxetWriter& part,
                                   std::uint64_t window_bytes = kLayerWindowBytes);

}  // namespace oxa::parsers::segy
