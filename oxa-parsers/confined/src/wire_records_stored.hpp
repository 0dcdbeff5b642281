#pragma once
// The records of runs that the file stores as they are, which the program
// reads itself; see wire_records.hpp.
#include "wire_records.hpp"
#include "wire_records_values.hpp"

namespace oxa::parsers::confined::wire {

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
inline void put_run(Writer& w, std::uint32_t file, const g::StoredRun& run) {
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

inline RunAt get_run(Reader& r) {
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
inline void tell_stored(const Replaying& s, const RunAt& at, std::string_view items) {
  constexpr std::string_view kTarget = "oxa_parsers::confined";
  if (!tracing::enabled(tracing::Level::Debug, kTarget)) return;
  tracing::emit(tracing::Level::Debug, kTarget, "Read a stored run",
                {{"file", s.stored.file_name(at.file)},
                 {"items", std::string(items)},
                 {"count", std::to_string(at.run.count)}});
}

inline bool is_float(g::StoredNumber number) {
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

}  // namespace oxa::parsers::confined::wire
