#pragma once
// Small geometries of every grid kind, written into a reader sink the way the
// grid readers write theirs: bulk value runs with absent items, elevations,
// region flags in chunks, split faces, split nodes and node flags. Shared by
// the sink's own tests and the tests against the OXA test server.
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "oxa/parsers/parser.hpp"

namespace oxa::testing::reader_kit {

// A reader whose parse routine is given; it reads no file.
class ScriptedReader final : public parsers::SinkReader {
 public:
  using Script = std::function<helper::Result<void>(parsers::GeometrySink&)>;
  explicit ScriptedReader(Script script) : script_(std::move(script)) {}
  helper::Result<void> parse(const std::filesystem::path&, const std::string&,
                             parsers::GeometrySink& sink) const override {
    return script_(sink);
  }

 private:
  Script script_;
};

struct GridSample {
  const char* name;
  std::function<helper::Result<void>(parsers::GeometrySink&)> write;
  geometry::PartKind kind;  // of the one part it writes
  bool temporal;            // the time-axis flag of its description
  std::size_t values;       // items of its first property
};

// Shown by name when a test of a sample fails.
inline void PrintTo(const GridSample& sample, std::ostream* os) { *os << sample.name; }

// Voxet, voxet with elevation, elevation grid, SEG-Y 3D and 2D, s-grid and a
// temporal point set.
std::span<const GridSample> grid_samples();

// Pushes `count` float values into property 0 in runs of `run`, every
// seventh one absent; value n is 0.25 n.
helper::Result<void> push_floats(geometry::PartWriter& part, std::size_t count, std::size_t run);

// A tilted orientation with axes of different lengths.
geometry::GridOrientation tilted();

}  // namespace oxa::testing::reader_kit
