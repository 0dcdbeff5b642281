#pragma once
// The records of property values, points and primitives; see
// wire_records.hpp.
#include "wire_records.hpp"

namespace oxa::parsers::confined::wire {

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

inline helper::Result<void> push_points(Replaying& s, std::span<const g::Point> run) {
  if (s.points) return done(s.points->push_points(run));
  if (s.lines) return done(s.lines->push_vertices(run));
  if (s.tin) return done(s.tin->push_vertices(run));
  if (s.tetrahedra) return done(s.tetrahedra->push_vertices(run));
  if (s.sgrid) return done(s.sgrid->push_points(run));
  return s.damaged("points outside a part with points");
}

// Room for `n` more points of the part, which has points.
inline helper::Result<void> reserve_points(Replaying& s, std::uint64_t n) {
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

inline helper::Result<void> replay_primitives(Replaying& s, bool many) {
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

}  // namespace oxa::parsers::confined::wire
