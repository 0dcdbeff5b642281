#pragma once
// What the records of the stream share: the program's state while it
// replays a parse, the reader's spans as entered in the program, and the
// writing of a record's number. Each record's writing in the confined
// process (`write`) lies beside its replay into the program's sink
// (`replay`), by family: wire_records_geometry.hpp (the geometry, its parts
// and the reader's spans and events), wire_records_values.hpp (property
// values, points and primitives), wire_records_grids.hpp (blocks given z
// fastest and the grids' own records) and wire_records_stored.hpp (runs the
// program reads from the file). A new sink call is a new number in `Op`, a
// block in its family, its entry in the replay's list (wire_operations.cpp)
// and the writing sink's call of its `write` (writing_sink.cpp).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/error.hpp"
#include "oxa/geometry/stored_run.hpp"
#include "oxa/helper/page_memory.hpp"
#include "oxa/parsers/grid_order.hpp"
#include "oxa/parsers/kernels.hpp"
#include "wire.hpp"
#include "wire_fields.hpp"

namespace oxa::parsers::confined::wire {

namespace g = geometry;
namespace tracing = helper::tracing;


// What the program keeps open of the reader's spans at most.
inline constexpr std::size_t kMaxOpenSpans = 1024;

inline void put_op(Writer& w, Op op) { w.u8(static_cast<std::uint8_t>(op)); }

// The reader's spans as entered in the program; those still open when the
// stream ends are left then, innermost first.
class TraceReplay {
 public:
  TraceReplay() = default;
  TraceReplay(const TraceReplay&) = delete;
  TraceReplay& operator=(const TraceReplay&) = delete;
  ~TraceReplay() {
    while (!open_.empty()) open_.pop_back();
  }

  Reader& reader() { return *r_; }
  void attach(Reader& r) { r_ = &r; }
  std::vector<std::unique_ptr<tracing::Span>>& open() { return open_; }

 private:
  Reader* r_ = nullptr;
  std::vector<std::unique_ptr<tracing::Span>> open_;
};

// The program's side of a parse: the sink, the part its calls go to now,
// and the buffers the runs are read into, kept from record to record.
class Replaying {
 public:
  Replaying(Reader& reader, GeometrySink& into, char* shared, const RunPlace* place)
      : r(reader), sink(into), ring(shared), stored(place) {}

  // The stream is damaged; the sink has refused nothing.
  helper::Result<void> damaged(std::string what) {
    r.damaged(std::move(what));
    return {};
  }

  // A stored run or its file refused: the stream damaged, or the read failed.
  helper::Result<void> refused(RunRefusal refusal) {
    if (refusal.damage) return damaged(std::move(*refusal.damage));
    run_failed = std::move(refusal.report);
    return {};
  }

  void clear_part() {
    part = nullptr;
    points = nullptr;
    lines = nullptr;
    tin = nullptr;
    tetrahedra = nullptr;
    voxet = nullptr;
    sgrid = nullptr;
  }

  template <class W>
  helper::Result<void> take(helper::Result<W*> created, W*& slot) {
    if (!created) return std::unexpected(std::move(created.error()));
    clear_part();
    slot = *created;
    part = *created;
    return {};
  }

  Reader& r;
  GeometrySink& sink;
  RingView ring;
  StoredReads stored;
  std::optional<helper::Report> run_failed;
  g::GeometryCollection* collection = nullptr;
  g::PartWriter* part = nullptr;
  g::PointSetWriter* points = nullptr;
  g::LineMeshWriter* lines = nullptr;
  g::TinWriter* tin = nullptr;
  g::TetrahedralWriter* tetrahedra = nullptr;
  g::VoxetWriter* voxet = nullptr;
  g::SGridWriter* sgrid = nullptr;
  std::vector<g::Point> point_run;
  std::vector<g::Segment> segment_run;
  std::vector<g::Triangle> triangle_run;
  std::vector<g::Tetrahedron> tetrahedron_run;
  std::vector<std::int64_t> int64_run;
  std::vector<double> float64_run;
  std::vector<float> float32_run;
  std::vector<std::uint8_t> absent;
  std::vector<std::uint8_t> bytes;

  // A block of values given z fastest, while its pieces arrive: stripe by
  // stripe of whole rows of y, each from x = 0 on.
  struct ZBlock {
    std::size_t index = 0;
    g::PropertyType type{};
    bool swapped = false;
    std::uint64_t nx = 0, ny = 0, nz = 0;
    g::StoredMissing missing;
    std::uint64_t stripe = 0, stripe_rows = 0, next_x = 0;
  };
  std::optional<ZBlock> z_block;
  helper::HugePageBuffer<std::int64_t> z_int64;
  helper::HugePageBuffer<double> z_float64;
  helper::HugePageBuffer<float> z_float32;
  helper::HugePageBuffer<std::uint8_t> z_flags;
};

template <class R>
helper::Result<void> done(R result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace oxa::parsers::confined::wire
