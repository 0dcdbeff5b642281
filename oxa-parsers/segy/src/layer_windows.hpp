#pragma once
// The samples of a SEG-Y volume pushed layer by layer: k slowest, then the
// cell table's order (inline, then crossline).
#include <cstdint>
#include <memory>
#include <string_view>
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

// Whether the file's pages are kept mapped from pass to pass. A pass reads a
// few bytes of every trace, so when the volume needs many passes each one
// goes over every page of the file: kept, the mapped pages add up to the
// whole file; not kept, each pass reads its traces through the descriptor a
// tile at a time, into a block of at most 4 MiB per decoding thread (a tile
// whose traces lie farther apart reads the mapping and lets go of the pages
// behind its run of columns). That copies the whole file on every pass,
// which on a volume read in dozens of passes takes a few times the reading
// time, so the pages are not kept only when the file is larger than half the
// memory the system has available as the stream starts: kept, they would
// push out other work's memory, or the file's own pages, which a pass then
// reads from the disk anyway.
enum class PageRelease { WhenFileIsLarge, Always };

// The error of memory a grid needed and could not have: it names the file
// and what the memory was for, in place of an allocation failure that would
// end the program.
helper::Report not_held(std::string_view file_name, std::string_view what, std::uint64_t count, std::uint64_t bytes);

// What each cell of a volume can give, worked out once: the samples it holds
// and where, and the first sample the file lacks. Streaming needs neither the
// cell table nor the file's trace list, only the file's mapping and descriptor.
class LayerPlan {
 public:
  // `file_name` names the file in the errors of memory it could not have.
  static helper::Result<LayerPlan> make(const nubo::segy::SegyFile& file,
                                        const std::vector<const nubo::segy::TraceEntry*>& cells, std::uint64_t n,
                                        std::uint64_t step_by, std::uint64_t window_bytes = kLayerWindowBytes,
                                        PageRelease release = PageRelease::WhenFileIsLarge,
                                        std::string_view file_name = {});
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
                                   std::uint64_t window_bytes = kLayerWindowBytes,
                                   PageRelease release = PageRelease::WhenFileIsLarge);

}  // namespace oxa::parsers::segy
