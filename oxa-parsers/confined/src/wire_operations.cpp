// The records of the stream, one block each: its writing in the confined
// process (`write`) beside its replay into the program's sink (`replay`).
// A new sink call is a new number in `Op`, a block here, its entry in the
// replay's list and the writing sink's call of its `write`.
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
namespace {

namespace g = geometry;
namespace tracing = helper::tracing;

// What the program keeps open of the reader's spans at most.
constexpr std::size_t kMaxOpenSpans = 1024;

void put_op(Writer& w, Op op) { w.u8(static_cast<std::uint8_t>(op)); }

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

// ==== the geometry ====

enum class StartKind : std::uint8_t { Geometry, Grid, Segy, GocadPart, Profile };

// A geometry started: its kind, name, origin and attributes, a byte of its
// kind's own (grids, SEG-Y and GOCAD parts) and its properties.
struct StartRecord {
  static constexpr Op op = Op::Start;

  static void write(Writer& w, StartKind kind, std::string_view name, const g::Point& origin,
                    const g::FeatureAttributeList& attributes, std::optional<std::uint8_t> extra,
                    const g::GeometryProperties& properties) {
    put_op(w, op);
    w.u8(static_cast<std::uint8_t>(kind));
    w.str(name);
    put_point(w, origin);
    put_attributes(w, attributes);
    if (extra) w.u8(*extra);
    put_properties(w, properties);
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const auto kind = static_cast<StartKind>(r.u8());
    std::string name = r.str();
    const g::Point origin = get_point(r);
    auto attributes = get_attributes(r);
    const std::uint8_t extra =
        (kind == StartKind::Grid || kind == StartKind::Segy || kind == StartKind::GocadPart) ? r.u8() : 0;
    auto properties = get_properties(r);
    if (!properties) return std::unexpected(std::move(properties.error()));
    if (!r.ok()) return {};
    helper::Result<g::GeometryCollection*> started = nullptr;
    switch (kind) {
      case StartKind::Geometry:
        started = s.sink.start_geometry(g::GeometryDescription{std::move(name), origin, std::move(attributes)},
                                        std::move(*properties));
        break;
      case StartKind::Grid:
        started = s.sink.start_geometry(
            g::GridDescription{std::move(name), std::move(attributes), origin, extra != 0}, std::move(*properties));
        break;
      case StartKind::Segy:
        started = s.sink.start_geometry(g::SegyDescription{std::move(name), std::move(attributes), origin, extra},
                                        std::move(*properties));
        break;
      case StartKind::GocadPart:
        started = s.sink.start_geometry(g::GocadPartView{name, attributes, origin, extra != 0}, std::move(*properties));
        break;
      case StartKind::Profile:
        started = s.sink.start_profile(g::GeometryDescription{std::move(name), origin, std::move(attributes)},
                                       std::move(*properties));
        break;
      default: return s.damaged("an unknown geometry start");
    }
    if (!started) return std::unexpected(std::move(started.error()));
    s.collection = *started;
    s.clear_part();
    return {};
  }
};

// The name of the geometry's parts from here on.
struct SetNameRecord {
  static constexpr Op op = Op::SetName;

  static void write(Writer& w, std::string_view name) {
    put_op(w, op);
    w.str(name);
  }

  static helper::Result<void> replay(Replaying& s) {
    std::string name = s.r.str();
    if (!s.r.ok()) return {};
    if (!s.collection) return s.damaged("a name before the geometry");
    s.collection->set_current_name(std::move(name));
    return {};
  }
};

enum class CreateKind : std::uint8_t {
  PointSet,
  MultiLine,
  Tin,
  Tetrahedral,
  Voxet,
  SGrid,
  Profile,
  Segy2D,
  ElevationGrid,
  Segy3D
};

// A part of the geometry created: its kind, then a plain part's attributes
// and properties, a grid's bound, orientation, region flags and heights
// first, an s-grid's bound, region flags, node flags and split-face sets.
struct CreateRecord {
  static constexpr Op op = Op::Create;

  static void write_plain(Writer& w, CreateKind kind, const g::FeatureAttributeList& attributes,
                          const std::optional<g::GeometryProperties>& properties) {
    put_op(w, op);
    w.u8(static_cast<std::uint8_t>(kind));
    put_attributes(w, attributes);
    put_optional_properties(w, properties);
  }

  // `elevation`: nothing for a SEG-Y cube, which has no heights.
  static void write_grid(Writer& w, CreateKind kind, const g::GridBound& bound, const g::GridOrientation& orientation,
                         const std::optional<g::RegionFlags>& region_flags,
                         const std::optional<g::NullableColumn<double>>* elevation,
                         const g::FeatureAttributeList& attributes,
                         const std::optional<g::GeometryProperties>& properties) {
    put_op(w, op);
    w.u8(static_cast<std::uint8_t>(kind));
    put_bound(w, bound);
    put_orientation(w, orientation);
    put_region_flags(w, region_flags);
    if (elevation) put_elevation(w, *elevation);
    put_attributes(w, attributes);
    put_optional_properties(w, properties);
  }

  static void write_sgrid(Writer& w, const g::GridBound& bound, const std::optional<g::RegionFlags>& region_flags,
                          bool node_flags, const std::vector<g::SplitFaceDeclaration>& split_faces, bool point_aligned,
                          const g::FeatureAttributeList& attributes,
                          const std::optional<g::GeometryProperties>& properties) {
    put_op(w, op);
    w.u8(static_cast<std::uint8_t>(CreateKind::SGrid));
    put_bound(w, bound);
    put_region_flags(w, region_flags);
    w.u8(node_flags ? 1 : 0);
    w.u64(split_faces.size());
    for (const auto& f : split_faces) {
      w.str(f.face_name);
      w.u64(f.len);
      w.u8(f.sided ? 1 : 0);
    }
    w.u8(point_aligned ? 1 : 0);
    put_attributes(w, attributes);
    put_optional_properties(w, properties);
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const auto kind = static_cast<CreateKind>(r.u8());
    if (!r.ok()) return {};
    if (!s.collection) return s.damaged("a part before the geometry");
    auto& c = *s.collection;
    switch (kind) {
      case CreateKind::PointSet:
      case CreateKind::MultiLine:
      case CreateKind::Tin:
      case CreateKind::Tetrahedral:
      case CreateKind::Profile:
      case CreateKind::Segy2D: {
        auto attributes = get_attributes(r);
        auto properties = get_optional_properties(r);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r.ok()) return {};
        switch (kind) {
          case CreateKind::PointSet:
            return s.take(c.create_pointset(std::move(attributes), std::move(*properties)), s.points);
          case CreateKind::MultiLine:
            return s.take(c.create_multi_line(std::move(attributes), std::move(*properties)), s.lines);
          case CreateKind::Tin: return s.take(c.create_tin(std::move(attributes), std::move(*properties)), s.tin);
          case CreateKind::Tetrahedral:
            return s.take(c.create_tetrahedral(std::move(attributes), std::move(*properties)), s.tetrahedra);
          case CreateKind::Profile:
            return s.take(c.create_profile(std::move(attributes), std::move(*properties)), s.lines);
          default: return s.take(c.create_segy2d(std::move(attributes), std::move(*properties)), s.lines);
        }
      }
      case CreateKind::Voxet:
      case CreateKind::ElevationGrid:
      case CreateKind::Segy3D: {
        const auto bound = get_bound(r);
        const auto orientation = get_orientation(r);
        auto region_flags = get_region_flags(r);
        std::optional<g::NullableColumn<double>> elevation;
        if (kind != CreateKind::Segy3D) elevation = get_elevation(r);
        auto attributes = get_attributes(r);
        auto properties = get_optional_properties(r);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r.ok()) return {};
        if (kind == CreateKind::Voxet)
          return s.take(c.create_voxet(bound, orientation, std::move(region_flags), std::move(elevation),
                                       std::move(attributes), std::move(*properties)),
                        s.voxet);
        if (kind == CreateKind::ElevationGrid)
          return s.take(c.create_elevation_grid(bound, orientation, std::move(region_flags), std::move(elevation),
                                                std::move(attributes), std::move(*properties)),
                        s.voxet);
        return s.take(c.create_segy3d(bound, orientation, std::move(region_flags), std::move(attributes),
                                      std::move(*properties)),
                      s.voxet);
      }
      case CreateKind::SGrid: {
        const auto bound = get_bound(r);
        auto region_flags = get_region_flags(r);
        const bool node_flags = r.u8() != 0;
        std::vector<g::SplitFaceDeclaration> sets;
        for (std::uint64_t n = r.count(17); n > 0 && r.ok(); --n) {
          g::SplitFaceDeclaration f;
          f.face_name = r.str();
          f.len = r.u64();
          f.sided = r.u8() != 0;
          sets.push_back(std::move(f));
        }
        const bool point_aligned = r.u8() != 0;
        auto attributes = get_attributes(r);
        auto properties = get_optional_properties(r);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r.ok()) return {};
        return s.take(c.create_sgrid(bound, std::move(region_flags), node_flags, std::move(sets), point_aligned,
                                     std::move(attributes), std::move(*properties)),
                      s.sgrid);
      }
    }
    return s.damaged("an unknown part kind");
  }
};

// ==== property values ====

// One value of a property of the part.
struct PropertyValueRecord {
  static constexpr Op op = Op::PropertyValue;

  static void write(Writer& w, std::size_t index, const g::PropertyValue& value) {
    put_op(w, op);
    w.u64(index);
    put_value(w, value);
  }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t index = s.r.u64();
    auto value = get_value(s.r);
    if (!s.r.ok()) return {};
    if (!s.part) return s.damaged("a property value outside a part");
    auto pushed = s.part->push_property_value(index, std::move(value)).wait();
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  }
};

// A run of plain numbers (at most kMaxRunItems) on the pipe: the index,
// the type, the count, whether absent flags follow, the values and flags.
struct PropertyRunRecord {
  static constexpr Op op = Op::PropertyRun;

  template <class T>
  static void write(Writer& w, std::size_t index, g::PropertyType type, std::span<const T> values,
                    std::span<const std::uint8_t> absent) {
    put_op(w, op);
    w.u64(index);
    w.u8(static_cast<std::uint8_t>(type));
    w.u64(values.size());
    w.u8(absent.empty() ? 0 : 1);
    w.put(values.data(), values.size() * sizeof(T));
    if (!absent.empty()) w.put(absent.data(), absent.size());
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const std::uint64_t index = r.u64();
    const auto type = get_type(r);
    const std::uint64_t n = r.u64();
    const bool has_absent = r.u8() != 0;
    if (!r.ok()) return {};
    if (n > kMaxRunItems) return s.damaged("a value run too long");
    if (!s.part) return s.damaged("property values outside a part");
    auto push = [&]<class T>(std::vector<T>& values) -> helper::Result<void> {
      values.resize(n);
      r.get(values.data(), n * sizeof(T));
      s.absent.resize(has_absent ? n : 0);
      r.get(s.absent.data(), s.absent.size());
      if (!r.ok()) return {};
      auto pushed = s.part->push_property_values(index, g::ValueRun(std::span<const T>(values), s.absent));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      return {};
    };
    switch (*type) {
      case g::PropertyType::Int64: return push(s.int64_run);
      case g::PropertyType::Float64: return push(s.float64_run);
      case g::PropertyType::Float32: return push(s.float32_run);
      default: return s.damaged("a value run of a type without runs");
    }
  }
};

// A run of plain numbers in the ring: the index, the type, the count,
// whether absent flags follow the values there, and the run's offset.
struct SharedPropertyRunRecord {
  static constexpr Op op = Op::SharedPropertyRun;

  // Copies the run into the ring, in pieces of at most kMaxSharedRun bytes.
  template <class T>
  static void write(Writer& w, std::size_t index, g::PropertyType type, std::span<const T> values,
                    std::span<const std::uint8_t> absent) {
    const bool has_absent = !absent.empty();
    const std::size_t per = sizeof(T) + (has_absent ? 1 : 0);
    const std::size_t most = kMaxSharedRun / per;
    for (std::size_t at = 0; at < values.size(); at += most) {
      const std::size_t n = std::min(most, values.size() - at);
      std::uint64_t offset = 0;
      char* room = w.reserve_shared(n * per, offset);
      if (!room) return;
      std::memcpy(room, values.data() + at, n * sizeof(T));
      if (has_absent) std::memcpy(room + n * sizeof(T), absent.data() + at, n);
      w.commit_shared(n * per);
      put_op(w, op);
      w.u64(index);
      w.u8(static_cast<std::uint8_t>(type));
      w.u64(n);
      w.u8(has_absent ? 1 : 0);
      w.u64(offset);
      // The program replays this run while the reader reads on.
      w.flush();
    }
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const std::uint64_t index = r.u64();
    const auto type = get_type(r);
    const std::uint64_t n = r.u64();
    const bool has_absent = r.u8() != 0;
    const std::uint64_t offset = r.u64();
    if (!r.ok()) return {};
    if (!s.part) return s.damaged("property values outside a part");
    auto push = [&]<class T>(std::type_identity<T>) -> helper::Result<void> {
      const char* at = s.ring.take(r, offset, n, sizeof(T) + (has_absent ? 1 : 0));
      if (!at) return {};
      // The values go to the sink where they lie; the flags, which it
      // checks, are copied first.
      s.absent.assign(has_absent ? at + n * sizeof(T) : at, has_absent ? at + n * sizeof(T) + n : at);
      auto pushed = s.part->push_property_values(
          index, g::ValueRun(std::span<const T>(reinterpret_cast<const T*>(at), n), s.absent));
      s.ring.release();
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      return {};
    };
    switch (*type) {
      case g::PropertyType::Int64: return push(std::type_identity<std::int64_t>{});
      case g::PropertyType::Float64: return push(std::type_identity<double>{});
      case g::PropertyType::Float32: return push(std::type_identity<float>{});
      default: return s.damaged("a value run of a type without runs");
    }
  }
};

// One text value, or an absent one, of a property of the part.
struct PropertyTextRecord {
  static constexpr Op op = Op::PropertyText;

  static void write(Writer& w, std::size_t index, std::optional<std::string_view> text) {
    put_op(w, op);
    w.u64(index);
    w.u8(text ? 1 : 0);
    if (text) w.str(*text);
  }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t index = s.r.u64();
    std::optional<std::string> text;
    if (s.r.u8() != 0) text = s.r.str();
    if (!s.r.ok()) return {};
    if (!s.part) return s.damaged("a text outside a part");
    auto pushed = s.part->push_property_text(index, text ? std::optional<std::string_view>(*text) : std::nullopt);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  }
};

// ==== a grid's values as the file holds them ====

std::size_t run_value_size(g::PropertyType type) { return type == g::PropertyType::Float32 ? 4 : 8; }

// Values the program pushes a run at a time, with flags made for each run.
constexpr std::uint64_t kZFastestPush = std::uint64_t{1} << 20;

// A piece of the block: the rows of z for x from x0 and y from y0, nx by
// ny of them, x slowest, in the ring at the offset.
struct ZFastestPieceRecord {
  static constexpr Op op = Op::ZFastestPiece;

  // False when the pipe failed.
  static bool write(Writer& w, const g::ZFastestBlock& b, std::uint64_t x0, std::uint64_t nx, std::uint64_t y0,
                    std::uint64_t ny) {
    const std::size_t row = static_cast<std::size_t>(b.nz * run_value_size(b.type));
    std::uint64_t offset = 0;
    char* room = w.reserve_shared(static_cast<std::size_t>(nx * ny) * row, offset);
    if (!room) return false;
    for (std::uint64_t i = 0; i < nx; ++i) {
      const unsigned char* from = b.at + (x0 + i) * b.slice + y0 * b.row;
      char* to = room + static_cast<std::size_t>(i * ny) * row;
      // The next x slice's rows are fetched while these are copied: the
      // reads jump from slice to slice.
      if (i + 1 < nx)
        for (std::uint64_t j = 0; j < ny; ++j) __builtin_prefetch(from + b.slice + j * b.row);
      if (b.row == row) {
        std::memcpy(to, from, static_cast<std::size_t>(ny) * row);
      } else if (row == 64) {
        for (std::uint64_t j = 0; j < ny; ++j) std::memcpy(to + j * 64, from + j * b.row, 64);
      } else {
        for (std::uint64_t j = 0; j < ny; ++j) std::memcpy(to + j * row, from + j * b.row, row);
      }
    }
    w.commit_shared(static_cast<std::size_t>(nx * ny) * row);
    put_op(w, op);
    w.u64(x0);
    w.u64(nx);
    w.u64(y0);
    w.u64(ny);
    w.u64(offset);
    // The program reorders this piece while the reader copies the next.
    return w.flush();
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const std::uint64_t x0 = r.u64(), nx = r.u64(), y0 = r.u64(), ny = r.u64(), offset = r.u64();
    if (!r.ok()) return {};
    if (!s.z_block) return s.damaged("a piece of a block outside one");
    Replaying::ZBlock& z = *s.z_block;
    if (x0 != z.next_x || y0 != z.stripe || nx == 0 || ny == 0 || nx > z.nx - x0 || ny > z.ny - y0 ||
        (x0 > 0 && ny != z.stripe_rows))
      return s.damaged("a piece of a block out of its place");
    const std::uint64_t size = run_value_size(z.type);
    const char* at = s.ring.take(r, offset, nx * ny, z.nz * size);
    if (!at) return {};
    auto place = [&]<class T>(helper::HugePageBuffer<T>& buffer) {
      T* block = buffer.take(z.nx * z.ny * z.nz)->data();
      const parsers::kernels::ZFastest in{reinterpret_cast<const unsigned char*>(at), z.nz * sizeof(T),
                                          ny * z.nz * sizeof(T)};
      const parsers::kernels::XFastest<T> out{block + y0 * z.nx + x0, z.nx, z.nx * z.ny};
      if (z.swapped) parsers::kernels::reorder_to_x_fastest<T, T, true>(in, nx, ny, z.nz, out);
      else parsers::kernels::reorder_to_x_fastest<T, T, false>(in, nx, ny, z.nz, out);
    };
    if (z.type == g::PropertyType::Int64) place(s.z_int64);
    else if (z.type == g::PropertyType::Float64) place(s.z_float64);
    else place(s.z_float32);
    s.ring.release();
    if (x0 == 0) z.stripe_rows = ny;
    z.next_x = x0 + nx;
    if (z.next_x == z.nx) {
      z.next_x = 0;
      z.stripe += z.stripe_rows;
    }
    if (z.stripe < z.ny) return {};
    const Replaying::ZBlock whole = z;
    s.z_block.reset();
    if (whole.type == g::PropertyType::Int64) return push_block(s, whole, s.z_int64);
    if (whole.type == g::PropertyType::Float64) return push_block(s, whole, s.z_float64);
    return push_block(s, whole, s.z_float32);
  }

  // The whole block in the grid's order, a run at a time.
  template <class T>
  static helper::Result<void> push_block(Replaying& s, const Replaying::ZBlock& z,
                                         helper::HugePageBuffer<T>& buffer) {
    const std::uint64_t n = z.nx * z.ny * z.nz;
    const T* values = buffer.take(n)->data();
    parsers::kernels::MissingValues<T> marks;
    marks.count = z.missing.count;
    for (std::size_t k = 0; k < z.missing.count; ++k)
      marks.keys[k] = std::is_same_v<T, std::int64_t> ? static_cast<T>(z.missing.int_keys[k])
                                                      : static_cast<T>(z.missing.float_keys[k]);
    marks.nan = std::is_floating_point_v<T> && z.missing.nan;
    const bool flagged = marks.count > 0 || marks.nan;
    std::uint8_t* flags = nullptr;
    if (flagged) {
      const auto room = s.z_flags.take(static_cast<std::size_t>(std::min(n, kZFastestPush)));
      if (!room) return std::unexpected(helper::Report::msg(fmt::format("Not enough memory for a block of {} values", n)));
      flags = room->data();
    }
    for (std::uint64_t at = 0; at < n; at += kZFastestPush) {
      const auto m = static_cast<std::size_t>(std::min(kZFastestPush, n - at));
      const bool any = flagged && parsers::kernels::flag_missing(values + at, flags, m, marks);
      auto pushed = s.part->push_property_values(
          z.index, g::ValueRun(std::span<const T>(values + at, m),
                               any ? std::span<const std::uint8_t>(flags, m) : std::span<const std::uint8_t>()));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
    return {};
  }
};

// A block of a voxet property's values given z fastest (the reader's
// z_fastest push): its record (the property's index and type, the byte
// order, the extent, what marks a value absent), then the block in pieces
// through the ring, each of whole rows of z (ZFastestPieceRecord). The
// program reorders each piece into the grid's order as it arrives and
// pushes the block when it is whole.
struct ZFastestBlockRecord {
  static constexpr Op op = Op::ZFastestBlock;

  // Whether a block of this extent crosses this way: large enough for the
  // ring, small enough for the program to hold, rows that fit a piece.
  static bool takes(const g::ZFastestBlock& b) {
    const std::uint64_t size = run_value_size(b.type);
    if (b.nx == 0 || b.ny == 0 || b.nz == 0 || b.nz > kMaxSharedRun / size) return false;
    const std::uint64_t rows = b.nx * b.ny;
    if (b.ny > kMaxZFastestBlock / b.nx || b.nz > kMaxZFastestBlock / size / rows) return false;
    return rows * b.nz * size >= kMinSharedRun;
  }

  static void write(Writer& w, std::size_t index, const g::ZFastestBlock& b, const g::StoredMissing& missing) {
    put_op(w, op);
    w.u64(index);
    w.u8(static_cast<std::uint8_t>(b.type));
    w.u8(b.swapped ? 1 : 0);
    w.u64(b.nx);
    w.u64(b.ny);
    w.u64(b.nz);
    w.u8(static_cast<std::uint8_t>(missing.count));
    for (std::size_t k = 0; k < missing.count; ++k) {
      if (b.type == g::PropertyType::Int64) w.i64(missing.int_keys[k]);
      else w.f64(missing.float_keys[k]);
    }
    w.u8(missing.nan ? 1 : 0);
    // Pieces of whole stripes of y where a stripe of rows fits, else of
    // runs of x within one row of y.
    const std::uint64_t row = b.nz * run_value_size(b.type);
    const std::uint64_t fit = kMaxSharedRun / row;
    const std::uint64_t stripe = fit >= b.nx ? std::min(b.ny, fit / b.nx) : 1;
    const std::uint64_t across = fit >= b.nx ? b.nx : fit;
    for (std::uint64_t y0 = 0; y0 < b.ny; y0 += stripe) {
      const std::uint64_t ny = std::min(stripe, b.ny - y0);
      for (std::uint64_t x0 = 0; x0 < b.nx; x0 += across) {
        const std::uint64_t nx = std::min(across, b.nx - x0);
        if (!ZFastestPieceRecord::write(w, b, x0, nx, y0, ny)) return;
      }
    }
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    Replaying::ZBlock z;
    z.index = r.u64();
    const auto type = get_type(r);
    z.swapped = r.u8() != 0;
    z.nx = r.u64();
    z.ny = r.u64();
    z.nz = r.u64();
    const std::uint8_t keys = r.u8();
    if (!r.ok()) return {};
    if (keys > 2) return s.damaged("a block with too many absent keys");
    z.missing.count = keys;
    for (std::size_t k = 0; k < keys; ++k) {
      if (*type == g::PropertyType::Int64) z.missing.int_keys[k] = r.i64();
      else z.missing.float_keys[k] = r.f64();
    }
    z.missing.nan = r.u8() != 0;
    if (!r.ok()) return {};
    if (!s.voxet) return s.damaged("a block of values outside a grid");
    if (s.z_block) return s.damaged("a block of values inside another");
    if (*type != g::PropertyType::Int64 && *type != g::PropertyType::Float64 && *type != g::PropertyType::Float32)
      return s.damaged("a block of values of a type without runs");
    z.type = *type;
    if (!takes(g::ZFastestBlock{nullptr, z.type, z.swapped, z.nx, z.ny, z.nz, 0, 0}))
      return s.damaged("a block of values of an extent that does not cross so");
    const std::uint64_t n = z.nx * z.ny * z.nz;
    const bool room = z.type == g::PropertyType::Int64     ? s.z_int64.take(n).has_value()
                      : z.type == g::PropertyType::Float64 ? s.z_float64.take(n).has_value()
                                                           : s.z_float32.take(n).has_value();
    if (!room) return std::unexpected(helper::Report::msg(fmt::format("Not enough memory for a block of {} values", n)));
    s.z_block = z;
    // Which way a reader's values came is seen in the program's tracing.
    constexpr std::string_view kTarget = "oxa_parsers::confined";
    if (tracing::enabled(tracing::Level::Debug, kTarget))
      tracing::emit(tracing::Level::Debug, kTarget, "Reordered a block given as the file holds it",
                    {{"index", std::to_string(z.index)}, {"count", std::to_string(n)}});
    return {};
  }
};

// ==== points and primitives ====

// One point of the part: a point set's, a mesh's vertex or an s-grid's.
struct PointRecord {
  static constexpr Op op = Op::Point;

  static void write(Writer& w, const g::Point& p) {
    put_op(w, op);
    put_point(w, p);
  }

  static helper::Result<void> replay(Replaying& s) {
    const g::Point p = get_point(s.r);
    if (!s.r.ok()) return {};
    if (s.points) return done(s.points->push_point(p));
    if (s.lines) return done(s.lines->push_vertex(p));
    if (s.tin) return done(s.tin->push_vertex(p));
    if (s.tetrahedra) return done(s.tetrahedra->push_vertex(p));
    if (s.sgrid) return done(s.sgrid->push_point(p));
    return s.damaged("a point outside a part with points");
  }
};

helper::Result<void> push_points(Replaying& s, std::span<const g::Point> run) {
  if (s.points) return done(s.points->push_points(run));
  if (s.lines) return done(s.lines->push_vertices(run));
  if (s.tin) return done(s.tin->push_vertices(run));
  if (s.tetrahedra) return done(s.tetrahedra->push_vertices(run));
  if (s.sgrid) return done(s.sgrid->push_points(run));
  return s.damaged("points outside a part with points");
}

// Room for `n` more points of the part, which has points.
helper::Result<void> reserve_points(Replaying& s, std::uint64_t n) {
  if (s.points) return s.points->reserve_points(n);
  if (s.lines) return s.lines->reserve_vertices(n);
  if (s.tin) return s.tin->reserve_vertices(n);
  if (s.tetrahedra) return s.tetrahedra->reserve_vertices(n);
  return {};
}

// A run of points (at most kMaxRunItems) on the pipe: the count and the points.
struct PointsRecord {
  static constexpr Op op = Op::Points;

  static void write(Writer& w, std::span<const g::Point> points) {
    put_op(w, op);
    w.u64(points.size());
    w.put(points.data(), points.size() * sizeof(g::Point));
  }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t n = s.r.u64();
    if (!s.r.ok()) return {};
    if (n > kMaxRunItems) return s.damaged("a point run too long");
    s.point_run.resize(n);
    s.r.get(s.point_run.data(), n * sizeof(g::Point));
    if (!s.r.ok()) return {};
    return push_points(s, s.point_run);
  }
};

// A run of points or primitives copied into the ring, in pieces of at most
// kMaxSharedRun bytes, each announced by `op`'s record: the count and the
// offset.
template <class T>
void write_shared(Writer& w, Op op, std::span<const T> items) {
  constexpr std::size_t most = kMaxSharedRun / sizeof(T);
  for (std::size_t at = 0; at < items.size(); at += most) {
    const std::size_t n = std::min(most, items.size() - at);
    std::uint64_t offset = 0;
    char* room = w.reserve_shared(n * sizeof(T), offset);
    if (!room) return;
    std::memcpy(room, items.data() + at, n * sizeof(T));
    w.commit_shared(n * sizeof(T));
    put_op(w, op);
    w.u64(n);
    w.u64(offset);
    w.flush();
  }
}

// A run of points in the ring, handed to the sink where it lies.
struct SharedPointsRecord {
  static constexpr Op op = Op::SharedPoints;

  static void write(Writer& w, std::span<const g::Point> points) { write_shared(w, op, points); }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t n = s.r.u64();
    const std::uint64_t offset = s.r.u64();
    if (!s.r.ok()) return {};
    if (!s.points && !s.lines && !s.tin && !s.tetrahedra && !s.sgrid)
      return s.damaged("points outside a part with points");
    const char* at = s.ring.take(s.r, offset, n, sizeof(g::Point));
    if (!at) return {};
    auto pushed = push_points(s, std::span<const g::Point>(reinterpret_cast<const g::Point*>(at), n));
    s.ring.release();
    return pushed;
  }
};

enum class Reserved : std::uint8_t { Points, Primitives };

// Room for so many points, or primitives, of the part.
struct ReserveRecord {
  static constexpr Op op = Op::Reserve;

  static void write(Writer& w, Reserved what, std::uint64_t count) {
    put_op(w, op);
    w.u8(static_cast<std::uint8_t>(what));
    w.u64(count);
  }

  static helper::Result<void> replay(Replaying& s) {
    const auto what = static_cast<Reserved>(s.r.u8());
    const std::uint64_t n = s.r.u64();
    if (!s.r.ok()) return {};
    if (what == Reserved::Primitives) {
      if (s.lines) return s.lines->reserve_primitives(n);
      if (s.tin) return s.tin->reserve_primitives(n);
      if (s.tetrahedra) return s.tetrahedra->reserve_primitives(n);
      return s.damaged("a reservation outside a mesh");
    }
    if (what != Reserved::Points) return s.damaged("an unknown reservation");
    if (!s.points && !s.lines && !s.tin && !s.tetrahedra) return s.damaged("a reservation outside a part with points");
    return reserve_points(s, n);
  }
};

// A mesh's primitives, one (`many` false) or a counted run, from the pipe.
template <class P>
helper::Result<void> push_primitives(Replaying& s, g::MeshWriter<P>& mesh, bool many) {
  const std::uint64_t n = many ? s.r.u64() : 1;
  if (!s.r.ok()) return {};
  if (n > kMaxRunItems) return s.damaged("a primitive run too long");
  std::vector<P> items(n);
  s.r.get(items.data(), n * sizeof(P));
  if (!s.r.ok()) return {};
  if (!many) return done(mesh.push_primitive(items[0]));
  return mesh.push_primitives(items);
}

helper::Result<void> replay_primitives(Replaying& s, bool many) {
  if (s.lines) return push_primitives(s, *s.lines, many);
  if (s.tin) return push_primitives(s, *s.tin, many);
  if (s.tetrahedra) return push_primitives(s, *s.tetrahedra, many);
  return s.damaged("primitives outside a mesh");
}

// One primitive of the mesh: a segment, triangle or tetrahedron.
struct PrimitiveRecord {
  static constexpr Op op = Op::Primitive;

  template <class P>
  static void write(Writer& w, const P& primitive) {
    put_op(w, op);
    w.put(&primitive, sizeof primitive);
  }

  static helper::Result<void> replay(Replaying& s) { return replay_primitives(s, false); }
};

// A run of primitives (at most kMaxRunItems) on the pipe: the count and the primitives.
struct PrimitivesRecord {
  static constexpr Op op = Op::Primitives;

  template <class P>
  static void write(Writer& w, std::span<const P> primitives) {
    put_op(w, op);
    w.u64(primitives.size());
    w.put(primitives.data(), primitives.size() * sizeof(P));
  }

  static helper::Result<void> replay(Replaying& s) { return replay_primitives(s, true); }
};

// A run of primitives in the ring. The sink checks each primitive's
// vertices, so the run is copied out first; its room goes back to the
// reader at once.
struct SharedPrimitivesRecord {
  static constexpr Op op = Op::SharedPrimitives;

  template <class P>
  static void write(Writer& w, std::span<const P> primitives) {
    write_shared(w, op, primitives);
  }

  template <class P>
  static helper::Result<void> push(Replaying& s, g::MeshWriter<P>& mesh, std::vector<P>& items, std::uint64_t n,
                                   std::uint64_t offset) {
    const char* at = s.ring.take(s.r, offset, n, sizeof(P));
    if (!at) return {};
    items.resize(n);
    std::memcpy(items.data(), at, n * sizeof(P));
    s.ring.release();
    return mesh.push_primitives(items);
  }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t n = s.r.u64();
    const std::uint64_t offset = s.r.u64();
    if (!s.r.ok()) return {};
    if (s.lines) return push(s, *s.lines, s.segment_run, n, offset);
    if (s.tin) return push(s, *s.tin, s.triangle_run, n, offset);
    if (s.tetrahedra) return push(s, *s.tetrahedra, s.tetrahedron_run, n, offset);
    return s.damaged("primitives outside a mesh");
  }
};

// ==== runs that the file stores as they are ====

// A file that the reader's stored runs lie in: its name and identity. The
// program opens it and numbers it in the order named.
struct StoredFileRecord {
  static constexpr Op op = Op::StoredFile;

  static void write(Writer& w, const g::StoredRun& run) {
    put_op(w, op);
    w.str(run.file);
    w.u64(run.device);
    w.u64(run.inode);
  }

  static helper::Result<void> replay(Replaying& s) {
    std::string name = s.r.str();
    const std::uint64_t device = s.r.u64();
    const std::uint64_t inode = s.r.u64();
    if (!s.r.ok()) return {};
    if (auto refused = s.stored.add_file(name, device, inode)) return s.refused(std::move(*refused));
    return {};
  }
};

// Where a run lies: its file's number, the number type and byte order, the
// offset and the count.
void put_run(Writer& w, std::uint32_t file, const g::StoredRun& run) {
  w.u32(file);
  w.u8(static_cast<std::uint8_t>(run.number));
  w.u8(run.big_endian ? 1 : 0);
  w.u64(run.offset);
  w.u64(run.count);
}

struct RunAt {
  std::uint32_t file = 0;
  g::StoredRun run;
};

RunAt get_run(Reader& r) {
  RunAt at;
  at.file = r.u32();
  at.run.number = static_cast<g::StoredNumber>(r.u8());
  at.run.big_endian = r.u8() != 0;
  at.run.offset = r.u64();
  at.run.count = r.u64();
  return at;
}

// A run read where the file stores it, told at debug level: which way a
// reader's values came is seen in the program's tracing.
void tell_stored(const Replaying& s, const RunAt& at, std::string_view items) {
  constexpr std::string_view kTarget = "oxa_parsers::confined";
  if (!tracing::enabled(tracing::Level::Debug, kTarget)) return;
  tracing::emit(tracing::Level::Debug, kTarget, "Read a stored run",
                {{"file", s.stored.file_name(at.file)},
                 {"items", std::string(items)},
                 {"count", std::to_string(at.run.count)}});
}

bool is_float(g::StoredNumber number) {
  return number == g::StoredNumber::Float32 || number == g::StoredNumber::Float64;
}

// Values of a property stored in the file: where they lie, the property's
// index and type, and what marks a value absent (the keys in the type's
// width, then whether NaN does).
struct StoredValuesRecord {
  static constexpr Op op = Op::StoredValues;

  static void write(Writer& w, std::uint32_t file, std::size_t index, g::PropertyType type, const g::StoredRun& run,
                    const g::StoredMissing& missing) {
    put_op(w, op);
    put_run(w, file, run);
    w.u64(index);
    w.u8(static_cast<std::uint8_t>(type));
    w.u8(static_cast<std::uint8_t>(missing.count));
    for (std::size_t k = 0; k < missing.count; ++k) {
      if (type == g::PropertyType::Int64) w.i64(missing.int_keys[k]);
      else w.f64(missing.float_keys[k]);
    }
    w.u8(missing.nan ? 1 : 0);
  }

  static helper::Result<void> replay(Replaying& s) {
    Reader& r = s.r;
    const RunAt at = get_run(r);
    const std::uint64_t index = r.u64();
    const auto type = get_type(r);
    const std::uint8_t keys = r.u8();
    if (!r.ok()) return {};
    if (keys > 2) return s.damaged("a stored run with too many absent keys");
    g::StoredMissing missing;
    missing.count = keys;
    for (std::size_t k = 0; k < keys; ++k) {
      if (*type == g::PropertyType::Int64) missing.int_keys[k] = r.i64();
      else missing.float_keys[k] = r.f64();
    }
    missing.nan = r.u8() != 0;
    if (!r.ok()) return {};
    if (!s.part) return s.damaged("stored values outside a part");
    if (!g::stored_converts(at.run.number, *type)) return s.damaged("stored values of a type they cannot be");
    if (auto refused = s.stored.check(at.file, at.run, 1)) return s.refused(std::move(*refused));
    tell_stored(s, at, "values");
    auto push = [&]<class T>(std::type_identity<T>) -> helper::Result<void> {
      parsers::kernels::MissingValues<T> marks;
      marks.count = missing.count;
      for (std::size_t k = 0; k < missing.count; ++k)
        marks.keys[k] = std::is_same_v<T, std::int64_t> ? static_cast<T>(missing.int_keys[k])
                                                        : static_cast<T>(missing.float_keys[k]);
      marks.nan = std::is_floating_point_v<T> && missing.nan;
      for (std::uint64_t done = 0; done < at.run.count;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockItems, at.run.count - done));
        const T* values = nullptr;
        if (auto refused = s.stored.numbers(at.file, at.run, done, n, values)) return s.refused(std::move(*refused));
        const std::span<const T> block(values, n);
        const bool any_absent = marks.any(block);
        if (any_absent) {
          s.absent.resize(n);
          marks.mark(values, s.absent.data(), n);
        }
        auto pushed = s.part->push_property_values(
            index, g::ValueRun(block, any_absent ? std::span<const std::uint8_t>(s.absent.data(), n)
                                                 : std::span<const std::uint8_t>()));
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        if (auto refused = s.stored.held()) return s.refused(std::move(*refused));
        done += n;
      }
      return {};
    };
    switch (*type) {
      case g::PropertyType::Int64: return push(std::type_identity<std::int64_t>{});
      case g::PropertyType::Float64: return push(std::type_identity<double>{});
      default: return push(std::type_identity<float>{});
    }
  }
};

// Points stored in the file, three numbers each: where they lie and whether
// z is negated.
struct StoredPointsRecord {
  static constexpr Op op = Op::StoredPoints;

  static void write(Writer& w, std::uint32_t file, const g::StoredRun& run, bool negate_z) {
    put_op(w, op);
    put_run(w, file, run);
    w.u8(negate_z ? 1 : 0);
  }

  static helper::Result<void> replay(Replaying& s) {
    const RunAt at = get_run(s.r);
    const bool negate_z = s.r.u8() != 0;
    if (!s.r.ok()) return {};
    if (!s.points && !s.lines && !s.tin && !s.tetrahedra && !s.sgrid)
      return s.damaged("stored points outside a part with points");
    if (!is_float(at.run.number)) return s.damaged("stored points that are no floats");
    if (auto refused = s.stored.check(at.file, at.run, 3)) return s.refused(std::move(*refused));
    tell_stored(s, at, "points");
    // The file holds them all: a part kept in memory takes room for them at once.
    if (auto room = reserve_points(s, at.run.count); !room) return room;
    static_assert(sizeof(g::Point) == 3 * sizeof(double) && std::is_standard_layout_v<g::Point>);
    for (std::uint64_t done = 0; done < at.run.count;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockItems, at.run.count - done));
      const double* xyz = nullptr;
      if (auto refused = s.stored.numbers(at.file, at.run, 3 * done, 3 * n, xyz)) return s.refused(std::move(*refused));
      const auto* points = reinterpret_cast<const g::Point*>(xyz);
      if (negate_z) {
        // The numbers may lie in the file's pages: negated in a copy.
        s.point_run.assign(points, points + n);
        for (g::Point& p : s.point_run) p.z = -p.z;
        points = s.point_run.data();
      }
      if (auto pushed = push_points(s, std::span<const g::Point>(points, n)); !pushed) return pushed;
      if (auto refused = s.stored.held()) return s.refused(std::move(*refused));
      done += n;
    }
    return {};
  }
};

// Points that are all one point: the point and their count.
struct ConstantPointsRecord {
  static constexpr Op op = Op::ConstantPoints;

  static void write(Writer& w, const g::Point& point, std::uint64_t count) {
    put_op(w, op);
    put_point(w, point);
    w.u64(count);
  }

  static helper::Result<void> replay(Replaying& s) {
    const g::Point point = get_point(s.r);
    const std::uint64_t count = s.r.u64();
    if (!s.r.ok()) return {};
    if (!s.points && !s.lines && !s.tin && !s.tetrahedra && !s.sgrid)
      return s.damaged("constant points outside a part with points");
    if (count > g::kMaxConstantPoints) return s.damaged("a constant run too long");
    if (auto room = reserve_points(s, count); !room) return room;
    s.point_run.assign(static_cast<std::size_t>(std::min<std::uint64_t>(count, kRunBlockItems)), point);
    for (std::uint64_t done = 0; done < count;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockItems, count - done));
      if (auto pushed = push_points(s, std::span<const g::Point>(s.point_run.data(), n)); !pushed) return pushed;
      done += n;
    }
    return {};
  }
};

// Primitives stored in the file, an integer per corner: where they lie, the
// vertices they must stay below, the reader's text for one that does not
// and the number of the run's first primitive, for that text.
struct StoredPrimitivesRecord {
  static constexpr Op op = Op::StoredPrimitives;

  static void write(Writer& w, std::uint32_t file, const g::StoredRun& run, std::uint64_t vertices,
                    std::string_view refusal, std::uint64_t first) {
    put_op(w, op);
    put_run(w, file, run);
    w.u64(vertices);
    w.str(refusal);
    w.u64(first);
  }

  template <class P>
  static helper::Result<void> push(Replaying& s, g::MeshWriter<P>& mesh, const RunAt& at, std::uint64_t vertices,
                                   const std::string& refusal, std::uint64_t first) {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) % sizeof(std::uint64_t) == 0);
    constexpr std::size_t kCorners = sizeof(P) / sizeof(std::uint64_t);
    if (auto refused = s.stored.check(at.file, at.run, kCorners)) return s.refused(std::move(*refused));
    tell_stored(s, at, "primitives");
    if (auto room = mesh.reserve_primitives(at.run.count); !room) return room;
    for (std::uint64_t done = 0; done < at.run.count;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBlockItems, at.run.count - done));
      // Widened as signed numbers: a negative one lies past every vertex.
      const std::uint64_t* numbers = nullptr;
      bool below = false;
      if (auto refused =
              s.stored.vertex_numbers(at.file, at.run, kCorners * done, kCorners * n, vertices, numbers, below))
        return s.refused(std::move(*refused));
      const auto* items = reinterpret_cast<const P*>(numbers);
      std::size_t valid = n;
      if (!below)
        valid = static_cast<std::size_t>(std::ranges::find_if(numbers, numbers + kCorners * n,
                                                              [&](std::uint64_t v) { return v >= vertices; }) -
                                         numbers) /
                kCorners;
      // The primitives before a refused one go in, as in the reader.
      if (auto pushed = mesh.push_primitives(std::span<const P>(items, valid)); !pushed)
        return std::unexpected(std::move(pushed.error()));
      if (auto refused = s.stored.held()) return s.refused(std::move(*refused));
      if (valid < n) {
        const auto& corners = items[valid].vertices;
        const auto past = *std::ranges::find_if(corners, [&](std::uint64_t v) { return v >= vertices; });
        s.run_failed = helper::Report::msg(
            refusal + g::primitive_past_bound(first + done + valid, std::bit_cast<std::int64_t>(past), vertices));
        return {};
      }
      done += n;
    }
    return {};
  }

  static helper::Result<void> replay(Replaying& s) {
    const RunAt at = get_run(s.r);
    const std::uint64_t vertices = s.r.u64();
    const std::string refusal = s.r.str();
    const std::uint64_t first = s.r.u64();
    if (!s.r.ok()) return {};
    if (at.run.number < g::StoredNumber::Int8 || at.run.number > g::StoredNumber::Int64)
      return s.damaged("stored primitives that are no integers");
    if (s.lines) return push(s, *s.lines, at, vertices, refusal, first);
    if (s.tin) return push(s, *s.tin, at, vertices, refusal, first);
    if (s.tetrahedra) return push(s, *s.tetrahedra, at, vertices, refusal, first);
    return s.damaged("stored primitives outside a mesh");
  }
};

// ==== grids ====

// One height of a grid, or an absent one.
struct ElevationRecord {
  static constexpr Op op = Op::Elevation;

  static void write(Writer& w, std::optional<double> height) {
    put_op(w, op);
    w.u8(height ? 1 : 0);
    w.f64(height.value_or(0.0));
  }

  static helper::Result<void> replay(Replaying& s) {
    const bool present = s.r.u8() != 0;
    const double height = s.r.f64();
    if (!s.r.ok()) return {};
    if (!s.voxet) return s.damaged("a height outside a grid");
    return done(s.voxet->push_elevation(present ? std::optional<double>(height) : std::nullopt));
  }
};

// A record of bytes, for the flag records: its op, the count, the bytes.
void put_byte_record(Writer& w, Op op, std::span<const std::uint8_t> bytes) {
  put_op(w, op);
  w.u64(bytes.size());
  w.put(bytes.data(), bytes.size());
}

// Reads the bytes of such a record into `s.bytes`; false when the stream is damaged.
bool take_byte_record(Replaying& s) {
  const std::uint64_t n = s.r.count(1);
  s.bytes.clear();
  get_bytes(s.r, s.bytes, n);
  return s.r.ok();
}

// Region flags of a grid's cells: their bytes.
struct RegionFlagsRecord {
  static constexpr Op op = Op::RegionFlags;

  static void write(Writer& w, std::span<const std::uint8_t> chunk) { put_byte_record(w, op, chunk); }

  static helper::Result<void> replay(Replaying& s) {
    if (!take_byte_record(s)) return {};
    if (s.voxet) return s.voxet->append_region_flags(s.bytes);
    if (s.sgrid) return s.sgrid->append_region_flags(s.bytes);
    return s.damaged("region flags outside a grid");
  }
};

// One record of an s-grid's node flags: its bytes.
struct NodeFlagsRecord {
  static constexpr Op op = Op::NodeFlags;

  static void write(Writer& w, std::span<const std::uint8_t> record) { put_byte_record(w, op, record); }

  static helper::Result<void> replay(Replaying& s) {
    if (!take_byte_record(s)) return {};
    if (!s.sgrid) return s.damaged("node flags outside an s-grid");
    return done(s.sgrid->push_node_flags(s.bytes));
  }
};

// An s-grid's split-face set by its name and sidedness, added when new.
struct FindSplitFaceRecord {
  static constexpr Op op = Op::FindSplitFace;

  static void write(Writer& w, std::string_view name, bool sided, std::uint64_t capacity) {
    put_op(w, op);
    w.str(name);
    w.u8(sided ? 1 : 0);
    w.u64(capacity);
  }

  static helper::Result<void> replay(Replaying& s) {
    std::string name = s.r.str();
    const bool sided = s.r.u8() != 0;
    const std::uint64_t capacity = s.r.u64();
    if (!s.r.ok()) return {};
    if (!s.sgrid) return s.damaged("a split-face set outside an s-grid");
    return done(s.sgrid->find_or_add_split_face(std::move(name), sided, capacity));
  }
};

// One split face of a set: the set, the cell and the face.
struct SplitFaceRecord {
  static constexpr Op op = Op::SplitFace;

  static void write(Writer& w, std::size_t set, std::uint64_t cell, g::SplitFace face) {
    put_op(w, op);
    w.u64(set);
    w.u64(cell);
    w.u8(face.value);
  }

  static helper::Result<void> replay(Replaying& s) {
    const std::uint64_t set = s.r.u64();
    const std::uint64_t cell = s.r.u64();
    const g::SplitFace face{s.r.u8()};
    if (!s.r.ok()) return {};
    if (!s.sgrid) return s.damaged("a split face outside an s-grid");
    return done(s.sgrid->push_split_face(set, cell, face));
  }
};

// One split node of an s-grid: the cells it splits, the node and its position.
struct SplitNodeRecord {
  static constexpr Op op = Op::SplitNode;

  static void write(Writer& w, const g::SplitNode& node) {
    put_op(w, op);
    for (bool c : node.cells) w.u8(c ? 1 : 0);
    w.u64(node.node);
    put_point(w, node.position);
  }

  static helper::Result<void> replay(Replaying& s) {
    g::SplitNode node;
    for (bool& c : node.cells) c = s.r.u8() != 0;
    node.node = s.r.u64();
    node.position = get_point(s.r);
    if (!s.r.ok()) return {};
    if (!s.sgrid) return s.damaged("a split node outside an s-grid");
    return done(s.sgrid->push_split_node(node));
  }
};

// ==== the reader's spans and events ====

// An event of the reader's: its level, target, message and fields, emitted
// in the program under its own filter.
struct EventRecord {
  static constexpr Op op = Op::Event;

  static void write(Writer& w, const tracing::Event& event) {
    put_op(w, op);
    put_level(w, event.level);
    w.str(event.target);
    w.str(event.message);
    put_trace_fields(w, event.fields);
  }

  static helper::Result<void> replay(TraceReplay& t) {
    Reader& r = t.reader();
    const auto level = get_level(r);
    std::string target = r.str();
    std::string message = r.str();
    auto fields = get_trace_fields(r);
    if (level && r.ok()) tracing::emit(*level, target, std::move(message), std::move(fields));
    return {};
  }
};

// A span of the reader's thread entered: its level, target, name and fields.
struct SpanEnterRecord {
  static constexpr Op op = Op::SpanEnter;

  static void write(Writer& w, const tracing::Span& span) {
    put_op(w, op);
    put_level(w, span.level());
    w.str(span.target());
    w.str(span.name());
    put_trace_fields(w, span.fields());
  }

  static helper::Result<void> replay(TraceReplay& t) {
    Reader& r = t.reader();
    const auto level = get_level(r);
    std::string target = r.str();
    std::string name = r.str();
    auto fields = get_trace_fields(r);
    if (!level || !r.ok()) return {};
    if (t.open().size() >= kMaxOpenSpans) {
      r.damaged("spans nested too deep");
      return {};
    }
    t.open().push_back(std::make_unique<tracing::Span>(*level, target, std::move(name), std::move(fields)));
    return {};
  }
};

// The innermost span of the reader's thread left.
struct SpanExitRecord {
  static constexpr Op op = Op::SpanExit;

  static void write(Writer& w) { put_op(w, op); }

  static helper::Result<void> replay(TraceReplay& t) {
    if (t.open().empty()) t.reader().damaged("a span left that was not entered");
    else t.open().pop_back();
    return {};
  }
};

// ==== the replay's lists ====

// Each record's replay by its number; nothing for a number that is none of
// `Records`.
template <class State, class... Records>
struct ReplayTable {
  using Fn = helper::Result<void> (*)(State&);
  static constexpr std::array<Fn, 256> kByOp = [] {
    std::array<Fn, 256> table{};
    ((table[static_cast<std::uint8_t>(Records::op)] = &Records::replay), ...);
    return table;
  }();
  static Fn find(Op op) { return kByOp[static_cast<std::uint8_t>(op)]; }
};

using GeometryRecords =
    ReplayTable<Replaying, StartRecord, SetNameRecord, CreateRecord, PropertyValueRecord, PropertyRunRecord,
                SharedPropertyRunRecord, ZFastestBlockRecord, ZFastestPieceRecord, PropertyTextRecord, PointRecord,
                PointsRecord, SharedPointsRecord, ReserveRecord, PrimitiveRecord, PrimitivesRecord,
                SharedPrimitivesRecord, StoredFileRecord, StoredValuesRecord, StoredPointsRecord, ConstantPointsRecord,
                StoredPrimitivesRecord, ElevationRecord, RegionFlagsRecord, NodeFlagsRecord, FindSplitFaceRecord,
                SplitFaceRecord, SplitNodeRecord>;
using TraceRecords = ReplayTable<TraceReplay, EventRecord, SpanEnterRecord, SpanExitRecord>;

// Whether `op` is a trace record; it has been read then, unless the stream
// turned out damaged.
bool take_trace(TraceReplay& trace, Op op) {
  const auto replay = TraceRecords::find(op);
  if (!replay) return false;
  static_cast<void>(replay(trace));
  return true;
}

// ==== the reader's sink in the confined process ====

// The files the reader's stored runs lie in, each named on the stream once,
// before its first run.
class StoredFileNames {
 public:
  explicit StoredFileNames(Writer& w) : w_(w) {}

  // Nothing when the run's file would be one too many: the reader then
  // reads the run itself.
  std::optional<std::uint32_t> number_of(const g::StoredRun& run) {
    for (std::size_t n = 0; n < files_.size(); ++n) {
      const g::StoredRun& f = files_[n];
      if (f.file == run.file && f.device == run.device && f.inode == run.inode) return static_cast<std::uint32_t>(n);
    }
    if (files_.size() >= kMaxRunFiles) return std::nullopt;
    StoredFileRecord::write(w_, run);
    files_.push_back(run);
    return static_cast<std::uint32_t>(files_.size() - 1);
  }

 private:
  Writer& w_;
  std::vector<g::StoredRun> files_;
};

template <class Interface>
class WritingPart : public Interface, public g::StoredRunWriter {
 public:
  WritingPart(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types)
      : w_(w), files_(files), types_(std::move(types)), counts_(types_.size()) {}

  std::size_t property_count() const override { return types_.size(); }

  // The program reads the runs where the file stores them.
  g::StoredRunWriter* stored_runs() override { return this; }

  helper::Result<bool> push_stored_values(std::size_t index, g::PropertyType type, const g::StoredRun& run,
                                          const g::StoredMissing& missing) override {
    if (auto refused = check(index, type)) return std::unexpected(std::move(*refused));
    if (!g::stored_converts(run.number, type) || missing.count > 2) return false;
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredValuesRecord::write(w_, *file, index, type, run, missing);
    // The program reads the run while the reader reads on.
    w_.flush();
    counts_[index] += run.count;
    return true;
  }

  helper::Result<bool> push_stored_points(const g::StoredRun& run, bool negate_z) override {
    std::uint64_t* count = point_count();
    if (!count || !is_float(run.number)) return false;
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredPointsRecord::write(w_, *file, run, negate_z);
    // The program reads the run while the reader reads on.
    w_.flush();
    *count += run.count;
    return true;
  }

  helper::Result<bool> push_constant_points(const g::Point& point, std::uint64_t count) override {
    std::uint64_t* points = point_count();
    if (!points || count > g::kMaxConstantPoints) return false;
    ConstantPointsRecord::write(w_, point, count);
    *points += count;
    return true;
  }

  helper::Result<bool> push_stored_primitives(const g::StoredRun& run, std::uint64_t vertices, std::string_view refusal,
                                              std::uint64_t first) override {
    std::uint64_t* count = primitive_count();
    if (!count || is_float(run.number) || helper::stored_size(run.number) == 0) return false;
    const auto file = files_.number_of(run);
    if (!file) return false;
    StoredPrimitivesRecord::write(w_, *file, run, vertices, refusal, first);
    // The program reads the run while the reader reads on.
    w_.flush();
    *count += run.count;
    return true;
  }

  g::PushOperation push_property_value(std::size_t index, g::PropertyValue value) override {
    if (auto refused = check(index, value.tag())) return g::PushOperation::failed(std::move(*refused));
    PropertyValueRecord::write(w_, index, value);
    return g::PushOperation::ready(counts_[index]++);
  }

  helper::Result<std::uint64_t> push_property_values(std::size_t index, const g::ValueRun& run) override {
    if (auto refused = check(index, run.type())) return std::unexpected(std::move(*refused));
    if (!run.well_formed()) return g::fail(g::geometry_error::PropertyTypeMismatch{});
    std::visit(
        [&](const auto& values) {
          using T = std::remove_cvref_t<decltype(values[0])>;
          const std::span<const T> all(values.data(), values.size());
          const std::span<const std::uint8_t> absent(run.absent.data(), run.absent.size());
          const std::size_t per = sizeof(T) + (absent.empty() ? 0 : 1);
          if (w_.has_ring() && all.size() * per >= kMinSharedRun) {
            SharedPropertyRunRecord::write(w_, index, run.type(), all, absent);
            return;
          }
          for (std::size_t at = 0; at < all.size(); at += kMaxRunItems) {
            const std::size_t n = std::min(kMaxRunItems, all.size() - at);
            PropertyRunRecord::write(w_, index, run.type(), all.subspan(at, n),
                                     absent.empty() ? absent : absent.subspan(at, n));
          }
        },
        run.values);
    counts_[index] += run.size();
    return counts_[index];
  }

  helper::Result<std::uint64_t> push_property_text(std::size_t index, std::optional<std::string_view> text) override {
    if (auto refused = check(index, g::PropertyType::String)) return std::unexpected(std::move(*refused));
    PropertyTextRecord::write(w_, index, text);
    return counts_[index]++;
  }

 protected:
  // The values of a block given z fastest go through the ring as they
  // are, when there is one and the block crosses so.
  helper::Result<bool> z_fastest_block(std::size_t index, const g::ZFastestBlock& block,
                                       const g::StoredMissing& missing) {
    if (auto refused = check(index, block.type)) return std::unexpected(std::move(*refused));
    if (!w_.has_ring() || missing.count > 2 || !ZFastestBlockRecord::takes(block)) return false;
    ZFastestBlockRecord::write(w_, index, block, missing);
    counts_[index] += block.nx * block.ny * block.nz;
    return true;
  }

  // A run of points or primitives: through the ring when it is large
  // enough to be worth it, else in records of at most kMaxRunItems.
  template <class Shared, class OnPipe, class T>
  void run(std::span<const T> items) {
    if (w_.has_ring() && items.size() * sizeof(T) >= kMinSharedRun) {
      Shared::write(w_, items);
      return;
    }
    for (std::size_t at = 0; at < items.size(); at += kMaxRunItems)
      OnPipe::write(w_, items.subspan(at, std::min(kMaxRunItems, items.size() - at)));
  }
  helper::Result<void> region_flags(const std::optional<std::uint64_t>& record_size,
                                    std::span<const std::uint8_t> chunk) {
    if (!record_size || (*record_size == 0 && !chunk.empty()) || (*record_size != 0 && chunk.size() % *record_size != 0))
      return g::fail(g::geometry_error::InvalidRegionFlags{});
    RegionFlagsRecord::write(w_, chunk);
    return {};
  }

  // The part's counts of points and primitives, for the parts that have them.
  virtual std::uint64_t* point_count() { return nullptr; }
  virtual std::uint64_t* primitive_count() { return nullptr; }

  Writer& w_;

 private:
  std::optional<helper::Report> check(std::size_t index, g::PropertyType type) const {
    if (index >= types_.size()) return g::fail(g::geometry_error::PropertyNotFound{}).error();
    if (types_[index] != type) return g::fail(g::geometry_error::PropertyTypeMismatch{}).error();
    return std::nullopt;
  }

  StoredFileNames& files_;
  std::vector<g::PropertyType> types_;
  std::vector<std::uint64_t> counts_;
};

class WritingPointSet final : public WritingPart<g::PointSetWriter> {
 public:
  using WritingPart::WritingPart;
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    PointRecord::write(w_, p);
    return count_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run<SharedPointsRecord, PointsRecord>(points);
    count_ += points.size();
    return {};
  }
  helper::Result<void> reserve_points(std::uint64_t count) override {
    ReserveRecord::write(w_, Reserved::Points, count);
    return {};
  }

 private:
  std::uint64_t* point_count() override { return &count_; }
  std::uint64_t count_ = 0;
};

template <class P>
class WritingMesh final : public WritingPart<g::MeshWriter<P>> {
 public:
  using WritingPart<g::MeshWriter<P>>::WritingPart;
  helper::Result<std::uint64_t> push_vertex(const g::Point& p) override {
    PointRecord::write(this->w_, p);
    return vertices_++;
  }
  helper::Result<void> push_vertices(std::span<const g::Point> points) override {
    this->template run<SharedPointsRecord, PointsRecord>(points);
    vertices_ += points.size();
    return {};
  }
  helper::Result<void> reserve_vertices(std::uint64_t count) override {
    ReserveRecord::write(this->w_, Reserved::Points, count);
    return {};
  }
  helper::Result<void> reserve_primitives(std::uint64_t count) override {
    ReserveRecord::write(this->w_, Reserved::Primitives, count);
    return {};
  }
  helper::Result<std::uint64_t> push_primitive(const P& primitive) override {
    PrimitiveRecord::write(this->w_, primitive);
    return primitives_++;
  }
  helper::Result<void> push_primitives(std::span<const P> primitives) override {
    this->template run<SharedPrimitivesRecord, PrimitivesRecord>(primitives);
    primitives_ += primitives.size();
    return {};
  }

 private:
  std::uint64_t* point_count() override { return &vertices_; }
  std::uint64_t* primitive_count() override { return &primitives_; }
  std::uint64_t vertices_ = 0;
  std::uint64_t primitives_ = 0;
};

class WritingVoxet final : public WritingPart<g::VoxetWriter>, public g::ZFastestWriter {
 public:
  WritingVoxet(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types, bool heights,
               std::optional<std::uint64_t> record_size)
      : WritingPart(w, files, std::move(types)), heights_(heights), record_size_(record_size) {}
  // The program reorders blocks given z fastest where they land.
  g::ZFastestWriter* z_fastest() override { return this; }
  helper::Result<bool> push_z_fastest(std::size_t index, const g::ZFastestBlock& block,
                                      const g::StoredMissing& missing) override {
    return z_fastest_block(index, block, missing);
  }
  helper::Result<std::uint64_t> push_elevation(std::optional<double> height) override {
    ElevationRecord::write(w_, height);
    return heights_ ? heights_count_++ : 0;
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return region_flags(record_size_, chunk);
  }

 private:
  bool heights_;
  std::uint64_t heights_count_ = 0;
  std::optional<std::uint64_t> record_size_;
};

class WritingSGrid final : public WritingPart<g::SGridWriter> {
 public:
  WritingSGrid(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types, bool node_flags,
               std::optional<std::uint64_t> record_size, const std::vector<g::SplitFaceDeclaration>& sets)
      : WritingPart(w, files, std::move(types)), node_flags_(node_flags), record_size_(record_size) {
    for (const auto& s : sets) sets_.push_back({s.face_name, s.sided, 0});
  }
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    PointRecord::write(w_, p);
    return points_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run<SharedPointsRecord, PointsRecord>(points);
    points_ += points.size();
    return {};
  }
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override {
    if (!node_flags_) return std::optional<std::uint64_t>{};
    NodeFlagsRecord::write(w_, record);
    return std::optional<std::uint64_t>{flag_records_++};
  }
  std::uint64_t node_flag_count() const override { return flag_records_; }
  helper::Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) override {
    FindSplitFaceRecord::write(w_, name, sided, capacity);
    for (std::size_t n = 0; n < sets_.size(); ++n)
      if (sets_[n].name == name && sets_[n].sided == sided) return n;
    sets_.push_back({std::move(name), sided, 0});
    return sets_.size() - 1;
  }
  helper::Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell,
                                                               g::SplitFace face) override {
    if (set >= sets_.size()) return std::optional<std::uint64_t>{};
    SplitFaceRecord::write(w_, set, cell, face);
    return std::optional<std::uint64_t>{++sets_[set].count};
  }
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const g::SplitNode& node) override {
    SplitNodeRecord::write(w_, node);
    return std::pair{node.node, ++split_nodes_};
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) override {
    return region_flags(record_size_, chunk);
  }

 private:
  struct Set {
    std::string name;
    bool sided;
    std::uint64_t count;
  };
  std::uint64_t* point_count() override { return &points_; }
  bool node_flags_;
  std::optional<std::uint64_t> record_size_;
  std::vector<Set> sets_;
  std::uint64_t points_ = 0;
  std::uint64_t flag_records_ = 0;
  std::uint64_t split_nodes_ = 0;
};

std::vector<g::PropertyType> types_of(const g::GeometryProperties& properties) {
  std::vector<g::PropertyType> out;
  out.reserve(properties.size());
  for (const auto& p : properties) out.push_back(p.property.property_type());
  return out;
}

std::optional<std::uint64_t> record_size_of(const std::optional<g::RegionFlags>& flags) {
  if (!flags) return std::nullopt;
  return flags->flag_esize;
}

class WritingCollection final : public g::GeometryCollection {
 public:
  WritingCollection(Writer& w, StoredFileNames& files, std::vector<g::PropertyType> types)
      : w_(w), files_(files), types_(std::move(types)) {}

  void set_current_name(std::string name) override { SetNameRecord::write(w_, name); }

  helper::Result<g::PointSetWriter*> create_pointset(g::FeatureAttributeList attributes,
                                                     std::optional<g::GeometryProperties> properties) override {
    return plain<WritingPointSet>(CreateKind::PointSet, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_multi_line(g::FeatureAttributeList attributes,
                                                       std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Segment>>(CreateKind::MultiLine, attributes, properties);
  }
  helper::Result<g::TinWriter*> create_tin(g::FeatureAttributeList attributes,
                                           std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Triangle>>(CreateKind::Tin, attributes, properties);
  }
  helper::Result<g::TetrahedralWriter*> create_tetrahedral(g::FeatureAttributeList attributes,
                                                           std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Tetrahedron>>(CreateKind::Tetrahedral, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_profile(g::FeatureAttributeList attributes,
                                                    std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Segment>>(CreateKind::Profile, attributes, properties);
  }
  helper::Result<g::LineMeshWriter*> create_segy2d(g::FeatureAttributeList attributes,
                                                   std::optional<g::GeometryProperties> properties) override {
    return plain<WritingMesh<g::Segment>>(CreateKind::Segy2D, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_voxet(g::GridBound bound, g::GridOrientation orientation,
                                               std::optional<g::RegionFlags> region_flags,
                                               std::optional<g::NullableColumn<double>> elevation,
                                               g::FeatureAttributeList attributes,
                                               std::optional<g::GeometryProperties> properties) override {
    return grid(CreateKind::Voxet, bound, orientation, region_flags, &elevation, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_elevation_grid(g::GridBound bound, g::GridOrientation orientation,
                                                        std::optional<g::RegionFlags> region_flags,
                                                        std::optional<g::NullableColumn<double>> elevation,
                                                        g::FeatureAttributeList attributes,
                                                        std::optional<g::GeometryProperties> properties) override {
    return grid(CreateKind::ElevationGrid, bound, orientation, region_flags, &elevation, attributes, properties);
  }
  helper::Result<g::VoxetWriter*> create_segy3d(g::GridBound bound, g::GridOrientation orientation,
                                                std::optional<g::RegionFlags> region_flags,
                                                g::FeatureAttributeList attributes,
                                                std::optional<g::GeometryProperties> properties) override {
    return grid(CreateKind::Segy3D, bound, orientation, region_flags, nullptr, attributes, properties);
  }
  helper::Result<g::SGridWriter*> create_sgrid(g::GridBound bound, std::optional<g::RegionFlags> region_flags,
                                               bool node_flags, std::vector<g::SplitFaceDeclaration> split_faces,
                                               bool point_aligned, g::FeatureAttributeList attributes,
                                               std::optional<g::GeometryProperties> properties) override {
    CreateRecord::write_sgrid(w_, bound, region_flags, node_flags, split_faces, point_aligned, attributes, properties);
    auto part = std::make_unique<WritingSGrid>(w_, files_, part_types(properties), node_flags,
                                               record_size_of(region_flags),
                                               split_faces);
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

 private:
  std::vector<g::PropertyType> part_types(const std::optional<g::GeometryProperties>& properties) const {
    return properties ? types_of(*properties) : types_;
  }
  template <class Part>
  helper::Result<Part*> plain(CreateKind kind, const g::FeatureAttributeList& attributes,
                              const std::optional<g::GeometryProperties>& properties) {
    CreateRecord::write_plain(w_, kind, attributes, properties);
    auto part = std::make_unique<Part>(w_, files_, part_types(properties));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }
  helper::Result<g::VoxetWriter*> grid(CreateKind kind, const g::GridBound& bound, const g::GridOrientation& orientation,
                                       const std::optional<g::RegionFlags>& region_flags,
                                       const std::optional<g::NullableColumn<double>>* elevation,
                                       const g::FeatureAttributeList& attributes,
                                       const std::optional<g::GeometryProperties>& properties) {
    CreateRecord::write_grid(w_, kind, bound, orientation, region_flags, elevation, attributes, properties);
    auto part = std::make_unique<WritingVoxet>(w_, files_, part_types(properties), elevation && elevation->has_value(),
                                               record_size_of(region_flags));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

  Writer& w_;
  StoredFileNames& files_;
  std::vector<g::PropertyType> types_;
  std::unique_ptr<g::PartWriter> part_;
};

class WritingSink final : public GeometrySink {
 public:
  explicit WritingSink(Writer& w) : w_(w), files_(w) {}

  helper::Result<g::GeometryCollection*> start_geometry(g::GeometryDescription d,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Geometry, d.name, d.origin, d.attributes, std::nullopt, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::GridDescription d,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Grid, d.name, d.origin, d.attributes, d.temporal_z_axis ? 1 : 0, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::SegyDescription d,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Segy, d.name, d.origin, d.attributes, d.z_axis_kind, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(const g::GocadPartView& part,
                                                        g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::GocadPart, part.name, part.origin, g::copy_attribute_list(part.attributes),
                       part.time_axis ? 1 : 0, properties);
    return started(properties);
  }
  helper::Result<g::GeometryCollection*> start_profile(g::GeometryDescription d,
                                                       g::GeometryProperties properties) override {
    StartRecord::write(w_, StartKind::Profile, d.name, d.origin, d.attributes, std::nullopt, properties);
    return started(properties);
  }

 private:
  helper::Result<g::GeometryCollection*> started(const g::GeometryProperties& properties) {
    // A second start is refused by the program's sink, as in process.
    collection_ = std::make_unique<WritingCollection>(w_, files_, types_of(properties));
    return collection_.get();
  }

  Writer& w_;
  StoredFileNames files_;
  std::unique_ptr<WritingCollection> collection_;
};

// ==== the replay in the program ====

ReplayEnd run_replay(Reader& r, GeometrySink& sink, char* ring, const RunPlace* place) {
  Replaying state(r, sink, ring, place);
  TraceReplay trace;
  trace.attach(r);
  while (true) {
    const auto op = static_cast<Op>(r.u8());
    if (!r.ok()) return StreamEnded{};
    if (take_trace(trace, op)) {
      if (!r.ok()) return StreamEnded{};
      continue;
    }
    helper::Result<void> done;
    // A block given z fastest is whole before anything else is pushed.
    if (state.z_block && op != Op::ZFastestPiece) {
      r.damaged("a block of values left unfinished");
      return StreamEnded{};
    }
    if (const auto replay = GeometryRecords::find(op)) {
      done = replay(state);
    } else if (op == Op::EndOk) {
      return Finished{};
    } else if (op == Op::EndError) {
      auto report = get_report(r);
      if (!r.ok()) return StreamEnded{};
      return ReaderFailed{std::move(report)};
    } else {
      r.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
    }
    if (!r.ok()) return StreamEnded{};
    if (!done) return SinkFailed{std::move(done.error())};
    if (state.run_failed) return RunFailed{std::move(*state.run_failed)};
  }
}

}  // namespace

// ==== the stream's ends ====

void write_end(Writer& w) { put_op(w, Op::EndOk); }

void write_error(Writer& w, const helper::Report& report) {
  put_op(w, Op::EndError);
  put_report(w, report);
}

void write_header(Writer& w, const std::vector<FileHeaderEntry>& entries) {
  put_op(w, Op::EndHeader);
  put_header_entries(w, entries);
}

HeaderEnd read_header(Reader& r) {
  TraceReplay trace;
  trace.attach(r);
  auto op = static_cast<Op>(r.u8());
  while (r.ok() && take_trace(trace, op) && r.ok()) op = static_cast<Op>(r.u8());
  if (!r.ok()) return StreamEnded{};
  if (op == Op::EndError) {
    auto report = get_report(r);
    if (!r.ok()) return StreamEnded{};
    return ReaderFailed{std::move(report)};
  }
  if (op != Op::EndHeader) {
    r.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
    return StreamEnded{};
  }
  auto entries = get_header_entries(r);
  if (!r.ok()) return StreamEnded{};
  return entries;
}

std::unique_ptr<GeometrySink> make_writing_sink(Writer& writer) { return std::make_unique<WritingSink>(writer); }

ReplayEnd replay(Reader& reader, GeometrySink& sink, char* ring, const RunPlace* place) {
  return run_replay(reader, sink, ring, place);
}

// ==== the reader's spans and events, forwarded ====

std::shared_ptr<TraceForward> TraceForward::install(Writer& writer, tracing::Filter filter) {
  if (filter.max_level() == tracing::Level::Off) return nullptr;
  auto forward = std::make_shared<TraceForward>(writer);
  tracing::set_span_observer(forward);
  tracing::install(forward, std::move(filter));
  return forward;
}

TraceForward::TraceForward(Writer& writer) : w_(writer), reader_(std::this_thread::get_id()) {}

bool TraceForward::on_reader_thread() const { return std::this_thread::get_id() == reader_; }

void TraceForward::on_event(const tracing::Event& event) {
  if (!on_reader_thread()) {
    const std::lock_guard lock(mutex_);
    pending_.push_back(event);
    return;
  }
  flush();
  EventRecord::write(w_, event);
}

// Spans nest per thread: only the reader's thread's are its stream's.
void TraceForward::on_enter(const tracing::Span& span) {
  if (!on_reader_thread()) return;
  flush();
  SpanEnterRecord::write(w_, span);
}

void TraceForward::on_exit(const tracing::Span&) {
  if (!on_reader_thread()) return;
  flush();
  SpanExitRecord::write(w_);
}

void TraceForward::flush() {
  std::vector<tracing::Event> pending;
  {
    const std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (const auto& event : pending) EventRecord::write(w_, event);
}

}  // namespace oxa::parsers::confined::wire
