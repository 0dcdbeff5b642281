#pragma once
// The records of a grid's blocks of values given z fastest and of the
// grids' own flags, heights and split faces; see wire_records.hpp.
#include "wire_records.hpp"

namespace oxa::parsers::confined::wire {

// ==== a grid's values as the file holds them ====

inline std::size_t run_value_size(g::PropertyType type) { return type == g::PropertyType::Float32 ? 4 : 8; }

// Values the program pushes a run at a time, with flags made for each run.
inline constexpr std::uint64_t kZFastestPush = std::uint64_t{1} << 20;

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
inline void put_byte_record(Writer& w, Op op, std::span<const std::uint8_t> bytes) {
  put_op(w, op);
  w.u64(bytes.size());
  w.put(bytes.data(), bytes.size());
}

// Reads the bytes of such a record into `s.bytes`; false when the stream is damaged.
inline bool take_byte_record(Replaying& s) {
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

}  // namespace oxa::parsers::confined::wire
