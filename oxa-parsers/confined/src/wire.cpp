/*
 * Carries a geometry reader's output from a confined process to the program through a pipe, with
 * large runs of values passed through a shared ring where there is one. In the confined process a
 * sink, its collection and its current part turn calls into records of a one-byte code and fields,
 * and answer the reader from counts kept locally. In the program a loop reads the records in order
 * and makes the same calls on the real sink, until an end record, a broken stream or a refusal.
 * The put and get functions mirror each other, so a field added to one must be added to the other
 * at the same place. Failure is sticky at both ends: a failed writer drops what follows, and an
 * ended reader yields zeros.
 */
#include "wire.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/error.hpp"

#ifndef MADV_POPULATE_WRITE
// System headers older than this flag lack the name. Whether the call does anything is up to the
// running kernel, and map_ring_room ignores its result.
#define MADV_POPULATE_WRITE 23
#endif

namespace oxa::parsers::confined::wire {
namespace {

namespace g = geometry;

// Bulk runs travel in records of at most this many items, so that the
// program reads each into a buffer of bounded size.
constexpr std::size_t kMaxRunItems = std::size_t{1} << 16;
// Reader::str takes a length above this, 1 GiB, for damage rather than reading on.
constexpr std::uint64_t kMaxString = std::uint64_t{1} << 30;

// Points and primitives cross as their raw memory, and the ring's bytes are viewed as points in
// place. A member added to one of these types changes its size and stops the build here, before
// the two ends can disagree.
static_assert(std::is_trivially_copyable_v<g::Point> && sizeof(g::Point) == 24);
static_assert(sizeof(g::Segment) == 16 && sizeof(g::Triangle) == 24 && sizeof(g::Tetrahedron) == 32);

// Merges several lambdas into one overload set for std::visit. A generic lambda at the end of the
// list catches the alternatives that have no lambda of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An alternative to fill in after: keys without a default get a placeholder.
template <class T>
T blank() {
  // The key put in here only makes the object constructible; get_attributes replaces it at once
  // with the one get_segy_key reads.
  if constexpr (std::is_same_v<T, g::feature_attribute_key::Segy>)
    return T{g::SegyAttributeKey(g::segy_attribute_key::SampleInterval{})};
  else
    return T{};
}

// Builds the alternative whose position is known only at run time, as read from the stream. An
// index past the last alternative gives an empty optional, which the callers report as damage.
template <class V, std::size_t... I>
std::optional<V> variant_by_index(std::size_t index, std::index_sequence<I...>) {
  std::optional<V> out;
  // The fold over || stops at the first match: for index 2 it compares with 0, 1 and 2, emplaces
  // the third alternative and tries no further.
  static_cast<void>(
      ((index == I ? (out.emplace(std::in_place_index<I>, blank<std::variant_alternative_t<I, V>>()), true) : false) ||
       ...));
  return out;
}
template <class V>
std::optional<V> variant_by_index(std::size_t index) {
  return variant_by_index<V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Turns a property type known at run time into a compile-time constant, so that `f` can name the
// stored C++ type. Every branch must return the same type, since the result type is deduced from
// all of them.
template <class F>
decltype(auto) with_type(g::PropertyType type, F&& f) {
  using T = g::PropertyType;
  switch (type) {
    case T::Int64: return f(std::integral_constant<T, T::Int64>{});
    case T::Float64: return f(std::integral_constant<T, T::Float64>{});
    case T::Float32: return f(std::integral_constant<T, T::Float32>{});
    case T::Bool: return f(std::integral_constant<T, T::Bool>{});
    case T::String: return f(std::integral_constant<T, T::String>{});
    case T::VecInt64: return f(std::integral_constant<T, T::VecInt64>{});
    case T::VecFloat64: return f(std::integral_constant<T, T::VecFloat64>{});
    case T::VecFloat32: return f(std::integral_constant<T, T::VecFloat32>{});
    case T::VecBool: return f(std::integral_constant<T, T::VecBool>{});
    // Timestamp leaves the switch so that the function ends in a return on every path. A value
    // that is no enumerator would land there too, so types from the stream pass get_type first.
    case T::Timestamp: break;
  }
  return f(std::integral_constant<T, T::Timestamp>{});
}

// ---- the fields, written ----

void put_point(Writer& w, const g::Point& p) { w.put(&p, sizeof p); }
// Written member by member, unlike g::Point, so its memory layout does not matter to the format.
void put_int_point(Writer& w, const g::IntPoint& p) {
  w.i64(p.x);
  w.i64(p.y);
  w.i64(p.z);
}
void put_vec3(Writer& w, const g::Vec3& v) {
  w.f64(v.u);
  w.f64(v.v);
  w.f64(v.w);
}

// The overloads of put_item are chosen by the stored type in put_value; get_item has a branch for
// each and must read the same fields in the same order.
void put_item(Writer& w, std::int64_t v) { w.i64(v); }
void put_item(Writer& w, double v) { w.f64(v); }
void put_item(Writer& w, float v) { w.f32(v); }
void put_item(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void put_item(Writer& w, const std::string& v) { w.str(v); }
// Goes as day, second of the day and nanosecond, the three arguments from which get_item rebuilds
// it through the checked Timestamp::create.
void put_item(Writer& w, const g::Timestamp& v) {
  w.i64(v.date().days_since_epoch());
  w.u32(v.second_of_day());
  w.u32(v.nanosecond());
}
// std::vector<bool> packs its bits and has no array to copy from, so each flag goes as a byte of
// its own. This overload wins over the template below because it is not one.
void put_item(Writer& w, const std::vector<bool>& v) {
  w.u64(v.size());
  for (bool b : v) w.u8(b ? 1 : 0);
}
// The length goes first, then the elements in one block. For an empty vector put() returns before
// it looks at the pointer.
template <class T>
void put_item(Writer& w, const std::vector<T>& v) {
  w.u64(v.size());
  w.put(v.data(), v.size() * sizeof(T));
}

// Writes the type, a presence byte and then the item, if there is one. An absent value is
// therefore just two bytes, and get_value still learns its type from the first.
void put_value(Writer& w, const g::PropertyValue& value) {
  w.u8(static_cast<std::uint8_t>(value.tag()));
  with_type(value.tag(), [&]<g::PropertyType K>(std::integral_constant<g::PropertyType, K>) {
    // K comes from the value's own tag, so get_if asks for the alternative that is held and the
    // result can be dereferenced.
    const auto& item = *value.get_if<K>();
    w.u8(item.has_value() ? 1 : 0);
    if (item) put_item(w, *item);
  });
}

// The position in the variant is the code on the wire, so reordering the alternatives changes the
// format for both ends. Of these keys only ExtraTextHeader is followed by a payload.
void put_segy_key(Writer& w, const g::SegyAttributeKey& key) {
  w.u8(static_cast<std::uint8_t>(key.index()));
  if (const auto* extra = key.as<g::segy_attribute_key::ExtraTextHeader>()) w.u32(extra->n);
}

// Each entry is the key's variant index, the key's payload, the value's index and the value's
// payload. Keys without a payload and NotSet values add nothing, so the smallest entry is two
// bytes, the figure get_attributes passes to count().
void put_attributes(Writer& w, const g::FeatureAttributeList& list) {
  namespace k = g::feature_attribute_key;
  namespace v = g::feature_attribute_value;
  w.u64(list.size());
  for (const auto& [key, value] : list) {
    w.u8(static_cast<std::uint8_t>(key.index()));
    std::visit(Overloaded{[&](const k::Segy& s) { put_segy_key(w, s.key); },
                          [&](const k::AdditionalDownload& a) {
                            w.u8(a.replace ? 1 : 0);
                            // The flag tells the other end whether a text follows, which keeps a
                            // missing suffix apart from an empty one.
                            w.u8(a.suffix ? 1 : 0);
                            if (a.suffix) w.str(*a.suffix);
                          },
                          [&](const k::Custom& c) { w.str(c.name); }, [](const auto&) {}},
               key.value());
    w.u8(static_cast<std::uint8_t>(value.index()));
    std::visit(Overloaded{[&](const v::Integer& x) { w.i64(x.value); }, [&](const v::Float& x) { w.f64(x.value); },
                          [&](const v::String& x) { w.str(x.value); },
                          [&](const v::Bool& x) { w.u8(x.value ? 1 : 0); },
                          [&](const v::Color& x) {
                            w.f32(x.value.a);
                            w.f32(x.value.r);
                            w.f32(x.value.g);
                            w.f32(x.value.b);
                          },
                          [&](const v::TimeStamp& x) {
                            w.i64(x.value.seconds);
                            w.u32(x.value.nanos);
                          },
                          [](const v::NotSet&) {}},
               value.value());
  }
}

// Unlike the part records, which stream values as they come, this sends the properties with the
// values they already hold: kind, type, name, number of values, then the values.
void put_properties(Writer& w, const g::GeometryProperties& properties) {
  w.u64(properties.size());
  for (const auto& p : properties) {
    w.u8(static_cast<std::uint8_t>(p.kind));
    w.u8(static_cast<std::uint8_t>(p.property.property_type()));
    w.str(p.property.name());
    w.u64(p.property.len());
    // Each value repeats its own type tag although the property's type was just sent, because
    // put_value and get_value are shared with the single-value record.
    for (std::size_t i = 0; i < p.property.len(); ++i) put_value(w, p.property.get_value(i));
  }
}

// The presence byte keeps "no properties given" apart from an empty list. Only the former makes a
// part fall back to the collection's types, see part_types.
void put_optional_properties(Writer& w, const std::optional<g::GeometryProperties>& properties) {
  w.u8(properties ? 1 : 0);
  if (properties) put_properties(w, *properties);
}

void put_bound(Writer& w, const g::GridBound& b) {
  put_int_point(w, b.lower);
  put_int_point(w, b.upper);
}
void put_orientation(Writer& w, const g::GridOrientation& o) {
  put_vec3(w, o.u_direction);
  put_vec3(w, o.v_direction);
  put_vec3(w, o.w_direction);
}
// Regions come first, then the flag bytes with their length, then the three layout numbers.
// get_region_flags depends on exactly this order, as nothing in the stream names the fields.
void put_region_flags(Writer& w, const std::optional<g::RegionFlags>& flags) {
  w.u8(flags ? 1 : 0);
  if (!flags) return;
  w.u64(flags->regions.size());
  for (const auto& r : flags->regions) {
    w.str(r.region_name);
    w.u64(r.position);
  }
  w.u64(flags->data.size());
  w.put(flags->data.vec().data(), flags->data.size());
  w.u64(flags->flag_esize);
  w.u64(flags->flag_offset);
  w.u64(flags->flag_bit_length);
}
// The values go as one block and the null marks as a second one, a byte per row. Three rows take
// 24 bytes of values and 3 of marks, after the presence byte and the length.
void put_elevation(Writer& w, const std::optional<g::NullableColumn<double>>& column) {
  w.u8(column ? 1 : 0);
  if (!column) return;
  w.u64(column->len());
  // Null rows send their stored number as well, so that both blocks have one entry per row and the
  // reader can work out their sizes from the length alone.
  w.put(column->values().data(), column->len() * sizeof(double));
  for (std::size_t i = 0; i < column->len(); ++i) w.u8(column->is_null(i) ? 1 : 0);
}

// ---- the reader's sink in the confined process ----

enum class CreateKind : std::uint8_t {
  // The position in this list is the byte sent after Op::Create, and Replay::create picks the
  // fields to read by it. A kind inserted in the middle renumbers those after it.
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

struct PartShape {
  std::vector<g::PropertyType> types;
};

// Common base of the parts handed to the reader. It checks index and type against its own list,
// writes the record and answers from its own counters without waiting for the program. A refusal
// by the program's sink therefore does not show up here; it ends the replay as SinkFailed.
template <class Interface>
class WritingPart : public Interface {
 public:
  WritingPart(Writer& w, std::vector<g::PropertyType> types) : w_(w), types_(std::move(types)), counts_(types_.size()) {}

  std::size_t property_count() const override { return types_.size(); }

  // The result is the row the value went to, counted before the increment: the first value of a
  // property gives 0, the second 1. A refused value leaves no record and moves no count.
  g::PushOperation push_property_value(std::size_t index, g::PropertyValue value) override {
    if (auto refused = check(index, value.tag())) return g::PushOperation::failed(std::move(*refused));
    w_.u8(static_cast<std::uint8_t>(Op::PropertyValue));
    w_.u64(index);
    put_value(w_, value);
    return g::PushOperation::ready(counts_[index]++);
  }

  // Returns the property's total after the run, where the single push returns the row: with 3
  // values in place, a run of 5 gives 8. Large runs go through the ring if there is one, others
  // through the pipe, and both are cut into pieces.
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const g::ValueRun& run) override {
    if (auto refused = check(index, run.type())) return std::unexpected(std::move(*refused));
    // The copies below read the absence flags at the same positions as the values, so a malformed
    // run is turned away before anything is written.
    if (!run.well_formed()) return g::fail(g::geometry_error::PropertyTypeMismatch{});
    std::visit(
        [&](const auto& values) {
          using T = std::remove_cvref_t<decltype(values[0])>;
          const bool absent = !run.absent.empty();
          // Bytes per item in the ring: the value and, if the run has flags, one byte more. For
          // 1000 doubles with flags that is 9 each: 8000 bytes of values, then 1000 of flags.
          const std::size_t per = sizeof(T) + (absent ? 1 : 0);
          if (w_.has_ring() && values.size() * per >= kMinSharedRun) {
            // Rounded down, so a piece of `most` items stays within kMaxSharedRun. Replay::shared
            // applies the same division to the count it is sent.
            const std::size_t most = kMaxSharedRun / per;
            for (std::size_t at = 0; at < values.size(); at += most) {
              const std::size_t n = std::min(most, values.size() - at);
              std::uint64_t offset = 0;
              char* room = w_.reserve_shared(n * per, offset);
              // Null comes back only when the pipe has failed. Writer::put drops later records
              // too, so stopping in the middle of a run leaves no half-sent state to repair.
              if (!room) return;
              // The bytes are in the ring before the record that points to them enters the pipe,
              // so the program does not look at room that is still being filled.
              std::memcpy(room, values.data() + at, n * sizeof(T));
              if (absent) std::memcpy(room + n * sizeof(T), run.absent.data() + at, n);
              w_.commit_shared(n * per);
              w_.u8(static_cast<std::uint8_t>(Op::SharedPropertyRun));
              w_.u64(index);
              w_.u8(static_cast<std::uint8_t>(run.type()));
              w_.u64(n);
              w_.u8(absent ? 1 : 0);
              w_.u64(offset);
              // The program replays this run while the reader reads on.
              w_.flush();
            }
            return;
          }
          // Through the pipe each piece is a complete record with its own header, values and
          // flags, and the program appends piece after piece to the same property.
          for (std::size_t at = 0; at < values.size(); at += kMaxRunItems) {
            const std::size_t n = std::min(kMaxRunItems, values.size() - at);
            w_.u8(static_cast<std::uint8_t>(Op::PropertyRun));
            w_.u64(index);
            w_.u8(static_cast<std::uint8_t>(run.type()));
            w_.u64(n);
            w_.u8(run.absent.empty() ? 0 : 1);
            w_.put(values.data() + at, n * sizeof(values[0]));
            if (!run.absent.empty()) w_.put(run.absent.data() + at, n);
          }
        },
        run.values);
    // Counted once for the whole run, whichever route it took and however many pieces it made.
    counts_[index] += run.size();
    return counts_[index];
  }

  // Takes a text without building a PropertyValue for it. The row is counted with those of the
  // other pushes, so the two ways can be mixed for one property.
  helper::Result<std::uint64_t> push_property_text(std::size_t index, std::optional<std::string_view> text) override {
    if (auto refused = check(index, g::PropertyType::String)) return std::unexpected(std::move(*refused));
    w_.u8(static_cast<std::uint8_t>(Op::PropertyText));
    w_.u64(index);
    w_.u8(text ? 1 : 0);
    if (text) w_.str(*text);
    return counts_[index]++;
  }

 protected:
  void point(const g::Point& p) {
    w_.u8(static_cast<std::uint8_t>(Op::Point));
    put_point(w_, p);
  }
  // Sends points or primitives by the ring if there is one and the run has at least kMinSharedRun
  // bytes, otherwise by the pipe. On the pipe 100,000 points become two records, of 65,536 and
  // 34,464 items. An empty run writes nothing.
  template <class T>
  void run(Op op, std::span<const T> items) {
    if (w_.has_ring() && items.size() * sizeof(T) >= kMinSharedRun) {
      constexpr std::size_t most = kMaxSharedRun / sizeof(T);
      // On the ring the record is chosen by the item type and `op` is not used. Segments,
      // triangles and tetrahedra share one code, and the replay tells them apart by the part that
      // is open.
      const Op shared = std::is_same_v<T, g::Point> ? Op::SharedPoints : Op::SharedPrimitives;
      for (std::size_t at = 0; at < items.size(); at += most) {
        const std::size_t n = std::min(most, items.size() - at);
        std::uint64_t offset = 0;
        char* room = w_.reserve_shared(n * sizeof(T), offset);
        if (!room) return;
        std::memcpy(room, items.data() + at, n * sizeof(T));
        w_.commit_shared(n * sizeof(T));
        w_.u8(static_cast<std::uint8_t>(shared));
        w_.u64(n);
        w_.u64(offset);
        // Pushes the record out right away, so the program can replay this piece and release its
        // room while the next one is prepared.
        w_.flush();
      }
      return;
    }
    for (std::size_t at = 0; at < items.size(); at += kMaxRunItems) {
      const std::size_t n = std::min(kMaxRunItems, items.size() - at);
      w_.u8(static_cast<std::uint8_t>(op));
      w_.u64(n);
      w_.put(items.data() + at, n * sizeof(T));
    }
  }
  void reserve(std::uint64_t count) {
    w_.u8(static_cast<std::uint8_t>(Op::Reserve));
    w_.u64(count);
  }
  // A chunk must hold whole records: with a record size of 4, 12 bytes pass and 10 are refused.
  // Without a record size every chunk is refused, and with size 0 only an empty one passes, which
  // also keeps the modulo from dividing by zero.
  helper::Result<void> region_flags(const std::optional<std::uint64_t>& record_size,
                                    std::span<const std::uint8_t> chunk) {
    if (!record_size || (*record_size == 0 && !chunk.empty()) || (*record_size != 0 && chunk.size() % *record_size != 0))
      return g::fail(g::geometry_error::InvalidRegionFlags{});
    w_.u8(static_cast<std::uint8_t>(Op::RegionFlags));
    w_.u64(chunk.size());
    w_.put(chunk.data(), chunk.size());
    return {};
  }

  Writer& w_;

 private:
  // Gives the error to hand back, or nothing if the property exists and has this type. Each push
  // calls it before its first write, so a refusal cannot leave part of a record in the stream.
  std::optional<helper::Report> check(std::size_t index, g::PropertyType type) const {
    if (index >= types_.size()) return g::fail(g::geometry_error::PropertyNotFound{}).error();
    if (types_[index] != type) return g::fail(g::geometry_error::PropertyTypeMismatch{}).error();
    return std::nullopt;
  }

  // Must stay declared before counts_: the constructor moves its argument into this member and
  // then sizes counts_ from it.
  std::vector<g::PropertyType> types_;
  // Rows sent so far for each property, in the order of types_.
  std::vector<std::uint64_t> counts_;
};

class WritingPointSet final : public WritingPart<g::PointSetWriter> {
 public:
  using WritingPart::WritingPart;
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    point(p);
    return count_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run(Op::Points, points);
    count_ += points.size();
    return {};
  }
  helper::Result<void> reserve_points(std::uint64_t count) override {
    reserve(count);
    return {};
  }

 private:
  // Points sent so far, which is also the index of the next one.
  std::uint64_t count_ = 0;
};

// Serves lines, surfaces and tetrahedra alike, as only the primitive's type differs. The base
// depends on P, so its members need `this->` to be found.
template <class P>
class WritingMesh final : public WritingPart<g::MeshWriter<P>> {
 public:
  using WritingPart<g::MeshWriter<P>>::WritingPart;
  helper::Result<std::uint64_t> push_vertex(const g::Point& p) override {
    this->point(p);
    return vertices_++;
  }
  helper::Result<void> push_vertices(std::span<const g::Point> points) override {
    this->run(Op::Points, points);
    vertices_ += points.size();
    return {};
  }
  helper::Result<void> reserve_vertices(std::uint64_t count) override {
    this->reserve(count);
    return {};
  }
  // Goes out as raw memory without a look at the vertex numbers; the program's sink checks those
  // against the vertices it holds.
  helper::Result<std::uint64_t> push_primitive(const P& primitive) override {
    this->w_.u8(static_cast<std::uint8_t>(Op::Primitive));
    this->w_.put(&primitive, sizeof primitive);
    return primitives_++;
  }
  helper::Result<void> push_primitives(std::span<const P> primitives) override {
    this->run(Op::Primitives, primitives);
    primitives_ += primitives.size();
    return {};
  }

 private:
  std::uint64_t vertices_ = 0;
  std::uint64_t primitives_ = 0;
};

class WritingVoxet final : public WritingPart<g::VoxetWriter> {
 public:
  // `heights` says whether the grid was created with an elevation column, and `record_size` is the
  // length of one region-flag record, or nothing without region flags.
  WritingVoxet(Writer& w, std::vector<g::PropertyType> types, bool heights, std::optional<std::uint64_t> record_size)
      : WritingPart(w, std::move(types)), heights_(heights), record_size_(record_size) {}
  helper::Result<std::uint64_t> push_elevation(std::optional<double> height) override {
    w_.u8(static_cast<std::uint8_t>(Op::Elevation));
    w_.u8(height ? 1 : 0);
    // A missing height still sends a number, 0.0, which the replay reads and ignores by the byte
    // before it. The record thus has the same length in both cases.
    w_.f64(height.value_or(0.0));
    // Without an elevation column the record is sent all the same, so the program's sink decides
    // what becomes of it, but the answer stays 0.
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

// Keeps its own list of split-face sets beside the counters, because the reader needs a set's
// index at once and later records refer to the set by that index.
class WritingSGrid final : public WritingPart<g::SGridWriter> {
 public:
  WritingSGrid(Writer& w, std::vector<g::PropertyType> types, bool node_flags,
               std::optional<std::uint64_t> record_size, const std::vector<g::SplitFaceDeclaration>& sets)
      : WritingPart(w, std::move(types)), node_flags_(node_flags), record_size_(record_size) {
    // The declared sets take the first indices in the order declared, before any that
    // find_or_add_split_face adds. Their counts start at zero whatever length was declared.
    for (const auto& s : sets) sets_.push_back({s.face_name, s.sided, 0});
  }
  helper::Result<std::uint64_t> push_point(const g::Point& p) override {
    point(p);
    return points_++;
  }
  helper::Result<void> push_points(std::span<const g::Point> points) override {
    run(Op::Points, points);
    points_ += points.size();
    return {};
  }
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record) override {
    // A grid created without node flags answers with no index and sends nothing.
    if (!node_flags_) return std::optional<std::uint64_t>{};
    w_.u8(static_cast<std::uint8_t>(Op::NodeFlags));
    w_.u64(record.size());
    w_.put(record.data(), record.size());
    return std::optional<std::uint64_t>{flag_records_++};
  }
  std::uint64_t node_flag_count() const override { return flag_records_; }
  // A set is known by its name and sidedness together: with only ("A", sided) in the list, asking
  // for ("A", not sided) adds a second set and returns 1. The record is sent even when the set
  // exists, so the program's sink makes the same search.
  helper::Result<std::size_t> find_or_add_split_face(std::string name, bool sided, std::uint64_t capacity) override {
    w_.u8(static_cast<std::uint8_t>(Op::FindSplitFace));
    w_.str(name);
    w_.u8(sided ? 1 : 0);
    w_.u64(capacity);
    for (std::size_t n = 0; n < sets_.size(); ++n)
      if (sets_[n].name == name && sets_[n].sided == sided) return n;
    // The name has been written and compared by now, so it can be moved into the list.
    sets_.push_back({std::move(name), sided, 0});
    return sets_.size() - 1;
  }
  helper::Result<std::optional<std::uint64_t>> push_split_face(std::size_t set, std::uint64_t cell,
                                                               g::SplitFace face) override {
    // An index that this list did not hand out gives an empty answer and no record.
    if (set >= sets_.size()) return std::optional<std::uint64_t>{};
    w_.u8(static_cast<std::uint8_t>(Op::SplitFace));
    w_.u64(set);
    w_.u64(cell);
    w_.u8(face.value);
    // Gives the set's count after this face, so the first face of a set yields 1 and not 0.
    return std::optional<std::uint64_t>{++sets_[set].count};
  }
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const g::SplitNode& node) override {
    w_.u8(static_cast<std::uint8_t>(Op::SplitNode));
    for (bool c : node.cells) w_.u8(c ? 1 : 0);
    w_.u64(node.node);
    put_point(w_, node.position);
    // The second number counts from 1, as the increment comes first; the first is the caller's
    // node number handed back.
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

// The flag_esize of the region flags is what region_flags checks later chunks against. Nothing
// comes back for a grid without region flags, which makes all its chunks refused.
std::optional<std::uint64_t> record_size_of(const std::optional<g::RegionFlags>& flags) {
  if (!flags) return std::nullopt;
  return flags->flag_esize;
}

// Writes the creation records and hands out the parts. It owns just the newest part, so creating
// another one destroys its predecessor, and a pointer from the earlier call must not be used any
// more. This matches the replay, which also has one open part.
class WritingCollection final : public g::GeometryCollection {
 public:
  WritingCollection(Writer& w, std::vector<g::PropertyType> types) : w_(w), types_(std::move(types)) {}

  void set_current_name(std::string name) override {
    w_.u8(static_cast<std::uint8_t>(Op::SetName));
    w_.str(name);
  }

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
    // The null pointer means that this kind has no elevation field at all, whereas a pointer to an
    // empty optional, as from the other two grids, writes a presence byte of 0.
    return grid(CreateKind::Segy3D, bound, orientation, region_flags, nullptr, attributes, properties);
  }
  helper::Result<g::SGridWriter*> create_sgrid(g::GridBound bound, std::optional<g::RegionFlags> region_flags,
                                               bool node_flags, std::vector<g::SplitFaceDeclaration> split_faces,
                                               bool point_aligned, g::FeatureAttributeList attributes,
                                               std::optional<g::GeometryProperties> properties) override {
    // The fields differ from those of the other grids: no orientation and no elevation, but the
    // node flag, the split-face sets and the alignment.
    begin(CreateKind::SGrid);
    put_bound(w_, bound);
    put_region_flags(w_, region_flags);
    w_.u8(node_flags ? 1 : 0);
    w_.u64(split_faces.size());
    for (const auto& s : split_faces) {
      w_.str(s.face_name);
      w_.u64(s.len);
      w_.u8(s.sided ? 1 : 0);
    }
    w_.u8(point_aligned ? 1 : 0);
    put_attributes(w_, attributes);
    put_optional_properties(w_, properties);
    // The part is told the record size and the declared sets here, so it can check and number
    // later calls without asking the program.
    auto part = std::make_unique<WritingSGrid>(w_, part_types(properties), node_flags, record_size_of(region_flags),
                                               split_faces);
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

 private:
  void begin(CreateKind kind) {
    w_.u8(static_cast<std::uint8_t>(Op::Create));
    w_.u8(static_cast<std::uint8_t>(kind));
  }
  // A part's own properties replace the types given at the start; they are not added to them. An
  // empty but present list leaves the part with no properties.
  std::vector<g::PropertyType> part_types(const std::optional<g::GeometryProperties>& properties) const {
    return properties ? types_of(*properties) : types_;
  }
  // For the kinds whose creation record holds nothing but attributes and optional properties. The
  // raw pointer is taken before the part moves into part_, which keeps the ownership.
  template <class Part>
  helper::Result<Part*> plain(CreateKind kind, const g::FeatureAttributeList& attributes,
                              const std::optional<g::GeometryProperties>& properties) {
    begin(kind);
    put_attributes(w_, attributes);
    put_optional_properties(w_, properties);
    auto part = std::make_unique<Part>(w_, part_types(properties));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }
  // Shared by the three box grids. `elevation` is null for a kind without that field, and the
  // replay leaves out the same field by looking at the kind.
  helper::Result<g::VoxetWriter*> grid(CreateKind kind, const g::GridBound& bound, const g::GridOrientation& orientation,
                                       const std::optional<g::RegionFlags>& region_flags,
                                       const std::optional<g::NullableColumn<double>>* elevation,
                                       const g::FeatureAttributeList& attributes,
                                       const std::optional<g::GeometryProperties>& properties) {
    begin(kind);
    put_bound(w_, bound);
    put_orientation(w_, orientation);
    put_region_flags(w_, region_flags);
    if (elevation) put_elevation(w_, *elevation);
    put_attributes(w_, attributes);
    put_optional_properties(w_, properties);
    // Heights are counted only if the column itself is present; the pointer is tested first, since
    // it is null for Segy3D.
    auto part = std::make_unique<WritingVoxet>(w_, part_types(properties), elevation && elevation->has_value(),
                                               record_size_of(region_flags));
    auto* out = part.get();
    part_ = std::move(part);
    return out;
  }

  Writer& w_;
  // The property types from the start of the geometry, used for parts that bring no properties of
  // their own.
  std::vector<g::PropertyType> types_;
  std::unique_ptr<g::PartWriter> part_;
};

// Grid, Segy and GocadPart have one extra byte between the attributes and the properties, which
// Replay::start reads by the kind. A new kind with such a byte must be added to the condition
// there.
enum class StartKind : std::uint8_t { Geometry, Grid, Segy, GocadPart, Profile };

// The sink a reader is given in the confined process. Each start writes the head, an extra byte
// for some kinds and then the properties, and opens a collection that writes to the same stream.
class WritingSink final : public GeometrySink {
 public:
  explicit WritingSink(Writer& w) : w_(w) {}

  helper::Result<g::GeometryCollection*> start_geometry(g::GeometryDescription d,
                                                        g::GeometryProperties properties) override {
    head(StartKind::Geometry, d.name, d.origin, d.attributes);
    return finish(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::GridDescription d,
                                                        g::GeometryProperties properties) override {
    head(StartKind::Grid, d.name, d.origin, d.attributes);
    w_.u8(d.temporal_z_axis ? 1 : 0);
    return finish(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(g::SegyDescription d,
                                                        g::GeometryProperties properties) override {
    head(StartKind::Segy, d.name, d.origin, d.attributes);
    w_.u8(d.z_axis_kind);
    return finish(properties);
  }
  helper::Result<g::GeometryCollection*> start_geometry(const g::GocadPartView& part,
                                                        g::GeometryProperties properties) override {
    head(StartKind::GocadPart, part.name, part.origin, g::copy_attribute_list(part.attributes));
    w_.u8(part.time_axis ? 1 : 0);
    return finish(properties);
  }
  helper::Result<g::GeometryCollection*> start_profile(g::GeometryDescription d,
                                                       g::GeometryProperties properties) override {
    head(StartKind::Profile, d.name, d.origin, d.attributes);
    return finish(properties);
  }

 private:
  void head(StartKind kind, std::string_view name, const g::Point& origin, const g::FeatureAttributeList& attributes) {
    w_.u8(static_cast<std::uint8_t>(Op::Start));
    w_.u8(static_cast<std::uint8_t>(kind));
    w_.str(name);
    put_point(w_, origin);
    put_attributes(w_, attributes);
  }
  // Closes the start record, so the extra byte of a kind must be written between head() and this
  // call. Replacing the collection also frees the earlier one together with its part.
  helper::Result<g::GeometryCollection*> finish(const g::GeometryProperties& properties) {
    put_properties(w_, properties);
    // A second start is refused by the program's sink, as in process.
    collection_ = std::make_unique<WritingCollection>(w_, types_of(properties));
    return collection_.get();
  }

  Writer& w_;
  std::unique_ptr<WritingCollection> collection_;
};

// ---- the fields, read ----

g::Point get_point(Reader& r) {
  // Once the stream has ended, Reader::get fills in zeros, so the small getters report no failure
  // of their own. Their callers ask r.ok() when the whole record has been read.
  g::Point p;
  r.get(&p, sizeof p);
  return p;
}
g::IntPoint get_int_point(Reader& r) {
  g::IntPoint p;
  p.x = r.i64();
  p.y = r.i64();
  p.z = r.i64();
  return p;
}
g::Vec3 get_vec3(Reader& r) {
  g::Vec3 v;
  v.u = r.f64();
  v.v = r.f64();
  v.w = r.f64();
  return v;
}

// The reading side of put_item, chosen by type at compile time. The last branch takes vectors of
// plain numbers, which were sent as a length and a block.
template <class T>
T get_item(Reader& r) {
  if constexpr (std::is_same_v<T, std::int64_t>) return r.i64();
  else if constexpr (std::is_same_v<T, double>) return r.f64();
  else if constexpr (std::is_same_v<T, float>) return r.f32();
  else if constexpr (std::is_same_v<T, bool>) return r.u8() != 0;
  else if constexpr (std::is_same_v<T, std::string>) return r.str();
  else if constexpr (std::is_same_v<T, g::Timestamp>) {
    const std::int64_t days = r.i64();
    const std::uint32_t second = r.u32();
    const std::uint32_t nanos = r.u32();
    // The three numbers are checked together here. If they form no time, the stream is marked
    // damaged and the default returned below is only a filler.
    auto t = g::Timestamp::create(g::Date::from_days_since_epoch(days), second, nanos);
    if (!t) r.damaged("a timestamp out of range");
    return t.value_or(g::Timestamp{});
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    std::vector<bool> out;
    // The loop asks ok() each time round, so a large count in a stream that stops short ends with
    // the stream and not after all its turns.
    for (std::uint64_t n = r.count(1); n > 0 && r.ok(); --n) out.push_back(r.u8() != 0);
    return out;
  } else {
    using E = typename T::value_type;
    T out;
    // The vector grows as its bytes arrive, not to the claimed length at once. A count of 150,000
    // is read in steps of 65,536, 65,536 and 18,928 items.
    std::uint64_t n = r.count(sizeof(E));
    while (n > 0 && r.ok()) {
      const std::size_t take = std::min<std::uint64_t>(n, kMaxRunItems);
      const std::size_t at = out.size();
      out.resize(at + take);
      r.get(out.data() + at, take * sizeof(E));
      n -= take;
    }
    return out;
  }
}

// An empty result goes together with a damaged or ended stream, so a caller that has seen r.ok()
// may dereference it.
std::optional<g::PropertyType> get_type(Reader& r) {
  auto type = g::property_type_from_code(r.u8());
  if (!type) r.damaged("an unknown property type");
  return type;
}

g::PropertyValue get_value(Reader& r) {
  const auto type = get_type(r);
  // Only a filler, since a property value must have some type; the stream is already marked
  // damaged.
  if (!type) return g::PropertyValue::absent(g::PropertyType::Int64);
  return with_type(*type, [&]<g::PropertyType K>(std::integral_constant<g::PropertyType, K>) {
    using T = g::PropertyValueType<K>;
    if (r.u8() == 0) return g::PropertyValue::of<K>(std::nullopt);
    return g::PropertyValue::of<K>(std::optional<T>(get_item<T>(r)));
  });
}

// The alternative is built from its index and then filled in. An unknown index returns a filler
// key next to the damage mark.
g::SegyAttributeKey get_segy_key(Reader& r) {
  auto v = variant_by_index<g::SegyAttributeKey::Variant>(r.u8());
  if (!v) {
    r.damaged("an unknown SEG-Y attribute key");
    return g::segy_attribute_key::SampleInterval{};
  }
  // Sent as 32 bits but kept in 16, hence the cast.
  if (auto* extra = std::get_if<g::segy_attribute_key::ExtraTextHeader>(&*v)) extra->n = static_cast<std::uint16_t>(r.u32());
  return g::SegyAttributeKey(std::move(*v));
}

// Reads the list that put_attributes wrote, building each key and value empty from its index and
// then filling it in place. After damage the list may be incomplete or end in zeros, so it counts
// only if r.ok() still holds.
g::FeatureAttributeList get_attributes(Reader& r) {
  namespace k = g::feature_attribute_key;
  namespace v = g::feature_attribute_value;
  g::FeatureAttributeList out;
  for (std::uint64_t n = r.count(2); n > 0 && r.ok(); --n) {
    auto key = variant_by_index<g::FeatureAttributeKey::Variant>(r.u8());
    if (!key) {
      r.damaged("an unknown attribute key");
      break;
    }
    std::visit(Overloaded{[&](k::Segy& s) { s.key = get_segy_key(r); },
                          [&](k::AdditionalDownload& a) {
                            a.replace = r.u8() != 0;
                            if (r.u8() != 0) a.suffix = r.str();
                          },
                          [&](k::Custom& c) { c.name = r.str(); }, [](auto&) {}},
               *key);
    // Read after the key's payload and not next to the key's index, as the payload has a length
    // that only the key determines.
    auto value = variant_by_index<g::FeatureAttributeValue::Variant>(r.u8());
    if (!value) {
      r.damaged("an unknown attribute value");
      break;
    }
    std::visit(Overloaded{[&](v::Integer& x) { x.value = r.i64(); }, [&](v::Float& x) { x.value = r.f64(); },
                          [&](v::String& x) { x.value = r.str(); }, [&](v::Bool& x) { x.value = r.u8() != 0; },
                          [&](v::Color& x) {
                            x.value.a = r.f32();
                            x.value.r = r.f32();
                            x.value.g = r.f32();
                            x.value.b = r.f32();
                          },
                          [&](v::TimeStamp& x) {
                            x.value.seconds = r.i64();
                            x.value.nanos = r.u32();
                          },
                          [](v::NotSet&) {}},
               *value);
    out.emplace_back(g::FeatureAttributeKey(std::move(*key)), g::FeatureAttributeValue(std::move(*value)));
  }
  return out;
}

// Fails in two ways: damage shows in `r`, with whatever was read so far returned, while a value
// the property refuses comes back as the error. Callers have to look at both.
helper::Result<g::GeometryProperties> get_properties(Reader& r) {
  g::GeometryProperties out;
  for (std::uint64_t n = r.count(11); n > 0 && r.ok(); --n) {
    const std::uint8_t kind = r.u8();
    const auto type = get_type(r);
    std::string name = r.str();
    // An unknown type leaves `type` empty and the stream damaged, so this check must come before
    // `type` is dereferenced below.
    if (!r.ok()) break;
    // Checked before the cast, so that only the codes 0 and 1 become a FeaturePropertyKind.
    if (kind > 1) {
      r.damaged("an unknown property kind");
      break;
    }
    auto property = g::BufferedProperty::create(*type, name);
    for (std::uint64_t items = r.count(2); items > 0 && r.ok(); --items) {
      auto value = get_value(r);
      if (!r.ok()) break;
      // Each value came with its own type tag and goes through the property's own push, whose
      // refusal ends the reading with its error.
      if (auto pushed = g::Property::push_value(property, std::move(value)).wait(); !pushed)
        return std::unexpected(std::move(pushed.error()));
    }
    out.push_back(g::GeometryProperty{static_cast<g::FeaturePropertyKind>(kind), std::move(property)});
  }
  return out;
}

// The outer result holds the error, the inner optional says whether properties were sent. A stream
// that has ended reads as a zero byte and so as none.
helper::Result<std::optional<g::GeometryProperties>> get_optional_properties(Reader& r) {
  if (r.u8() == 0) return std::optional<g::GeometryProperties>{};
  auto p = get_properties(r);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::optional<g::GeometryProperties>(std::move(*p));
}

g::GridBound get_bound(Reader& r) {
  g::GridBound b;
  b.lower = get_int_point(r);
  b.upper = get_int_point(r);
  return b;
}
g::GridOrientation get_orientation(Reader& r) {
  g::GridOrientation o;
  o.u_direction = get_vec3(r);
  o.v_direction = get_vec3(r);
  o.w_direction = get_vec3(r);
  return o;
}

// Appends to `out`, so a buffer that is reused has to be cleared first. It grows by at most
// kBufferSize per step, which keeps the memory in proportion to the bytes received.
void get_bytes(Reader& r, std::vector<std::uint8_t>& out, std::uint64_t n) {
  while (n > 0 && r.ok()) {
    const std::size_t take = std::min<std::uint64_t>(n, kBufferSize);
    const std::size_t at = out.size();
    out.resize(at + take);
    r.get(out.data() + at, take);
    n -= take;
  }
}

std::optional<g::RegionFlags> get_region_flags(Reader& r) {
  if (r.u8() == 0) return std::nullopt;
  g::RegionFlags flags;
  // A region takes at least 16 bytes, 8 for the length of its name and 8 for its position.
  for (std::uint64_t n = r.count(16); n > 0 && r.ok(); --n) {
    g::Region region;
    region.region_name = r.str();
    region.position = r.u64();
    flags.regions.push_back(std::move(region));
  }
  get_bytes(r, flags.data.make_mut(), r.count(1));
  flags.flag_esize = r.u64();
  flags.flag_offset = r.u64();
  flags.flag_bit_length = r.u64();
  return flags;
}

// Reads the two blocks of put_elevation, values and then null marks, and joins them into one
// column.
std::optional<g::NullableColumn<double>> get_elevation(Reader& r) {
  if (r.u8() == 0) return std::nullopt;
  // Nine bytes per row, 8 for the value and 1 for its mark. The limit in count() also keeps the
  // multiplication below from overflowing.
  const std::uint64_t n = r.count(9);
  std::vector<std::uint8_t> bytes;
  get_bytes(r, bytes, n * sizeof(double));
  std::vector<std::uint8_t> absent;
  get_bytes(r, absent, n);
  g::NullableColumn<double> column;
  // If the stream broke off, `bytes` may be shorter than the count promises. Leaving here means
  // the array of `n` values is allocated only after that many have arrived.
  if (!r.ok()) return column;
  std::vector<double> values(n);
  // An empty column has no buffers to copy between.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  column.append(values, absent);
  return column;
}

}  // namespace

// ---- the readers' spans and events, written and replayed ----

namespace {

namespace tracing = helper::tracing;

// What the program takes of them at most, in one record and at once.
constexpr std::uint64_t kMaxTraceFields = 1024;
constexpr std::size_t kMaxOpenSpans = 1024;

void put_fields(Writer& w, const std::vector<tracing::Field>& fields) {
  w.u64(fields.size());
  for (const auto& f : fields) {
    w.str(f.name);
    w.str(f.value);
  }
}

void put_event(Writer& w, const tracing::Event& event) {
  w.u8(static_cast<std::uint8_t>(Op::Event));
  w.u8(static_cast<std::uint8_t>(event.level));
  w.str(event.target);
  w.str(event.message);
  put_fields(w, event.fields);
}

// Reads the number directly rather than by count(), as trace records have a much lower limit of
// their own.
std::vector<tracing::Field> get_fields(Reader& r) {
  std::vector<tracing::Field> out;
  const std::uint64_t n = r.u64();
  if (n > kMaxTraceFields) {
    r.damaged("a trace record with too many fields");
    return out;
  }
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    std::string name = r.str();
    std::string value = r.str();
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

std::optional<tracing::Level> get_level(Reader& r) {
  const std::uint8_t level = r.u8();
  if (!r.ok()) return std::nullopt;
  // The byte is compared with the first and last level before the cast; Error is the lowest code
  // allowed and Trace the highest.
  if (level < static_cast<std::uint8_t>(tracing::Level::Error) || level > static_cast<std::uint8_t>(tracing::Level::Trace)) {
    r.damaged("a trace record of an unknown level");
    return std::nullopt;
  }
  return static_cast<tracing::Level>(level);
}

}  // namespace

// Registers one object both for events and for spans, and returns it so that the caller can flush
// it. With the filter off nothing is registered and the result is null. The object keeps using
// `writer`, which must outlive it.
std::shared_ptr<TraceForward> TraceForward::install(Writer& writer, tracing::Filter filter) {
  if (filter.max_level() == tracing::Level::Off) return nullptr;
  auto forward = std::make_shared<TraceForward>(writer);
  tracing::set_span_observer(forward);
  tracing::install(forward, std::move(filter));
  return forward;
}

// The constructing thread is taken for the reader's thread, so install() has to be called on the
// thread that writes the geometry records.
TraceForward::TraceForward(Writer& writer) : w_(writer), reader_(std::this_thread::get_id()) {}

bool TraceForward::on_reader_thread() const { return std::this_thread::get_id() == reader_; }

// The writer has no lock, and an event from another thread could land in the middle of a record.
// Such events are parked under the mutex instead and enter the stream when the reader's thread
// next flushes.
void TraceForward::on_event(const tracing::Event& event) {
  if (!on_reader_thread()) {
    const std::lock_guard lock(mutex_);
    pending_.push_back(event);
    return;
  }
  // Events parked by other threads go out first, so they stay ahead of this later one.
  flush();
  put_event(w_, event);
}

// Spans nest per thread: only the reader's thread's are its stream's.
void TraceForward::on_enter(const tracing::Span& span) {
  if (!on_reader_thread()) return;
  flush();
  w_.u8(static_cast<std::uint8_t>(Op::SpanEnter));
  w_.u8(static_cast<std::uint8_t>(span.level()));
  w_.str(span.target());
  w_.str(span.name());
  put_fields(w_, span.fields());
}

// The record has no fields: the replay leaves the span it entered last. Exits on other threads are
// ignored like their entries, which keeps the pairs matched.
void TraceForward::on_exit(const tracing::Span&) {
  if (!on_reader_thread()) return;
  flush();
  w_.u8(static_cast<std::uint8_t>(Op::SpanExit));
}

// Writes the parked events into the stream, so it belongs on the reader's thread, between two
// records. Events parked after the last trace call stay here until it is called again, which
// matters before the end record.
void TraceForward::flush() {
  std::vector<tracing::Event> pending;
  {
    // Held only for the swap. The writing below can block on a full pipe, and other threads must
    // be able to park events meanwhile.
    const std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (const auto& event : pending) put_event(w_, event);
}

namespace {

// The reader's spans are entered and its events emitted in the program as
// they come, under the program's own filter; the spans still open when the
// stream ends are left then, innermost first.
class TraceReplay {
 public:
  TraceReplay() = default;
  TraceReplay(const TraceReplay&) = delete;
  TraceReplay& operator=(const TraceReplay&) = delete;
  // The language fixes no order in which a vector destroys its elements, so the spans are popped
  // one by one from the back.
  ~TraceReplay() {
    while (!open_.empty()) open_.pop_back();
  }

  // Whether `op` is a trace record; it has been read then, unless the
  // stream turned out damaged.
  bool take(Op op, Reader& r) {
    switch (op) {
      case Op::Event: {
        const auto level = get_level(r);
        std::string target = r.str();
        std::string message = r.str();
        auto fields = get_fields(r);
        // All fields are read before anything is emitted, so an event cut off by the end of the
        // stream does not appear in part.
        if (level && r.ok()) tracing::emit(*level, target, std::move(message), std::move(fields));
        return true;
      }
      case Op::SpanEnter: {
        const auto level = get_level(r);
        std::string target = r.str();
        std::string name = r.str();
        auto fields = get_fields(r);
        // Returns true even for a damaged record, because the code was a trace code; the caller
        // finds the damage by asking ok().
        if (!level || !r.ok()) return true;
        if (open_.size() >= kMaxOpenSpans) {
          r.damaged("spans nested too deep");
          return true;
        }
        // The span is entered as long as this object lives, so the vector mirrors the nesting in
        // the reader, innermost last.
        open_.push_back(std::make_unique<tracing::Span>(*level, target, std::move(name), std::move(fields)));
        return true;
      }
      case Op::SpanExit:
        if (open_.empty()) r.damaged("a span left that was not entered");
        else open_.pop_back();
        return true;
      // Nothing beyond the code has been read in this case, so the caller can go on with the
      // record's fields.
      default: return false;
    }
  }

 private:
  std::vector<std::unique_ptr<tracing::Span>> open_;
};

// ---- the replay in the program ----

class Replay {
 public:
  // `ring` is null where no memory is shared, and a record of a shared run then counts as damage.
  Replay(Reader& r, GeometrySink& sink, char* ring) : r_(r), sink_(sink), ring_(ring) {}

  // Reads one record per turn and makes the matching call. The stream is checked before the sink's
  // answer is used, so a record cut short is reported as StreamEnded and not as an error of the
  // sink.
  ReplayEnd run() {
    while (true) {
      const auto op = static_cast<Op>(r_.u8());
      // A stream that closes between two records ends here as well: only EndOk or EndError is a
      // proper end, and a reader that vanished is not taken for one that finished.
      if (!r_.ok()) return StreamEnded{};
      if (trace_.take(op, r_)) {
        if (!r_.ok()) return StreamEnded{};
        continue;
      }
      helper::Result<void> done;
      switch (op) {
        case Op::Start: done = start(); break;
        case Op::SetName: {
          std::string name = r_.str();
          if (r_.ok()) {
            if (!collection_) done = damaged("a name before the geometry");
            else collection_->set_current_name(std::move(name));
          }
          break;
        }
        case Op::Create: done = create(); break;
        case Op::PropertyValue: done = property_value(); break;
        case Op::PropertyRun: done = property_run(); break;
        case Op::PropertyText: done = property_text(); break;
        case Op::Point: done = point(); break;
        case Op::Points: done = points(); break;
        case Op::SharedPropertyRun: done = shared_property_run(); break;
        case Op::SharedPoints: done = shared_points(); break;
        case Op::SharedPrimitives: done = shared_primitives(); break;
        case Op::Reserve: done = reserve(); break;
        case Op::Primitive: done = primitives(false); break;
        case Op::Primitives: done = primitives(true); break;
        case Op::Elevation: done = elevation(); break;
        case Op::RegionFlags: done = region_flags(); break;
        case Op::NodeFlags: done = node_flags(); break;
        case Op::FindSplitFace: done = find_split_face(); break;
        case Op::SplitFace: done = split_face(); break;
        case Op::SplitNode: done = split_node(); break;
        case Op::EndOk: return Finished{};
        case Op::EndError: {
          auto report = read_error(r_);
          if (!r_.ok()) return StreamEnded{};
          return ReaderFailed{std::move(report)};
        }
        // A header record belongs to read_header; within a geometry it is as wrong as an unknown
        // code.
        case Op::EndHeader:
        default: r_.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
      }
      // Must come before the look at `done`, since damaged() returns success and leaves its
      // message in the reader.
      if (!r_.ok()) return StreamEnded{};
      if (!done) return SinkFailed{std::move(done.error())};
    }
  }

  // Rebuilds the report from the cause and its contexts, added in the order write_error sent them.
  // It is static because read_header needs it without a sink.
  static helper::Report read_error(Reader& r) {
    auto report = helper::Report::msg(r.str());
    for (std::uint64_t n = r.count(8); n > 0 && r.ok(); --n) report.context(r.str());
    return report;
  }

 private:
  // Marks the stream and returns success, so that a handler can end with one return. run() sees
  // the mark through ok() and gives StreamEnded.
  helper::Result<void> damaged(std::string what) {
    r_.damaged(std::move(what));
    return {};
  }

  // Reads the whole record before it calls the sink, so a damaged start never reaches it.
  helper::Result<void> start() {
    const auto kind = static_cast<StartKind>(r_.u8());
    std::string name = r_.str();
    const g::Point origin = get_point(r_);
    auto attributes = get_attributes(r_);
    // The same byte is a flag for Grid and GocadPart and the z axis kind for Segy. For the other
    // kinds it was not sent and must not be read, or every later field would be off by one byte.
    const std::uint8_t extra = (kind == StartKind::Grid || kind == StartKind::Segy || kind == StartKind::GocadPart)
                                   ? r_.u8()
                                   : 0;
    auto properties = get_properties(r_);
    if (!properties) return std::unexpected(std::move(properties.error()));
    if (!r_.ok()) return {};
    helper::Result<g::GeometryCollection*> started = nullptr;
    switch (kind) {
      case StartKind::Geometry:
        started = sink_.start_geometry(g::GeometryDescription{std::move(name), origin, std::move(attributes)},
                                       std::move(*properties));
        break;
      case StartKind::Grid:
        started = sink_.start_geometry(
            g::GridDescription{std::move(name), std::move(attributes), origin, extra != 0}, std::move(*properties));
        break;
      case StartKind::Segy:
        started = sink_.start_geometry(g::SegyDescription{std::move(name), std::move(attributes), origin, extra},
                                       std::move(*properties));
        break;
      case StartKind::GocadPart:
        // The view gets the name and attributes without a move; both are locals that live until
        // the call is over.
        started = sink_.start_geometry(g::GocadPartView{name, attributes, origin, extra != 0}, std::move(*properties));
        break;
      case StartKind::Profile:
        started = sink_.start_profile(g::GeometryDescription{std::move(name), origin, std::move(attributes)},
                                      std::move(*properties));
        break;
      default: return damaged("an unknown geometry start");
    }
    if (!started) return std::unexpected(std::move(started.error()));
    // The sink keeps the collection and this is a borrowed pointer. Part pointers from an earlier
    // collection may be stale now, so they are dropped with it.
    collection_ = *started;
    clear_part();
    return {};
  }

  // At most one of the typed pointers is set at a time, and part_ points to the same part. The
  // handlers rely on this when they test the pointers one after the other.
  void clear_part() {
    part_ = nullptr;
    points_ = nullptr;
    lines_ = nullptr;
    tin_ = nullptr;
    tetrahedra_ = nullptr;
    voxet_ = nullptr;
    sgrid_ = nullptr;
  }

  // Makes a newly created part the current one. If the sink refused it, the error is passed on and
  // the earlier part stays current.
  template <class W>
  helper::Result<void> take(helper::Result<W*> created, W*& slot) {
    if (!created) return std::unexpected(std::move(created.error()));
    // Comes before the assignment because `slot` is itself one of the pointers it resets.
    clear_part();
    slot = *created;
    part_ = *created;
    return {};
  }

  // Reads the fields in the order WritingCollection wrote them, which depends on the kind, and
  // creates the part only once all of them have arrived intact.
  helper::Result<void> create() {
    const auto kind = static_cast<CreateKind>(r_.u8());
    if (!r_.ok()) return {};
    if (!collection_) return damaged("a part before the geometry");
    switch (kind) {
      case CreateKind::PointSet:
      case CreateKind::MultiLine:
      case CreateKind::Tin:
      case CreateKind::Tetrahedral:
      case CreateKind::Profile:
      case CreateKind::Segy2D: {
        auto attributes = get_attributes(r_);
        auto properties = get_optional_properties(r_);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r_.ok()) return {};
        auto& c = *collection_;
        // Lines, profiles and 2D seismic share the slot lines_, as all three are line meshes and
        // take the same records from here on.
        switch (kind) {
          case CreateKind::PointSet: return take(c.create_pointset(std::move(attributes), std::move(*properties)), points_);
          case CreateKind::MultiLine:
            return take(c.create_multi_line(std::move(attributes), std::move(*properties)), lines_);
          case CreateKind::Tin: return take(c.create_tin(std::move(attributes), std::move(*properties)), tin_);
          case CreateKind::Tetrahedral:
            return take(c.create_tetrahedral(std::move(attributes), std::move(*properties)), tetrahedra_);
          case CreateKind::Profile: return take(c.create_profile(std::move(attributes), std::move(*properties)), lines_);
          default: return take(c.create_segy2d(std::move(attributes), std::move(*properties)), lines_);
        }
      }
      case CreateKind::Voxet:
      case CreateKind::ElevationGrid:
      case CreateKind::Segy3D: {
        const auto bound = get_bound(r_);
        const auto orientation = get_orientation(r_);
        auto region_flags = get_region_flags(r_);
        std::optional<g::NullableColumn<double>> elevation;
        // This kind was written without an elevation field, not even a presence byte, so reading
        // one would eat into the attributes.
        if (kind != CreateKind::Segy3D) elevation = get_elevation(r_);
        auto attributes = get_attributes(r_);
        auto properties = get_optional_properties(r_);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r_.ok()) return {};
        auto& c = *collection_;
        if (kind == CreateKind::Voxet)
          return take(c.create_voxet(bound, orientation, std::move(region_flags), std::move(elevation),
                                     std::move(attributes), std::move(*properties)),
                      voxet_);
        if (kind == CreateKind::ElevationGrid)
          return take(c.create_elevation_grid(bound, orientation, std::move(region_flags), std::move(elevation),
                                              std::move(attributes), std::move(*properties)),
                      voxet_);
        return take(c.create_segy3d(bound, orientation, std::move(region_flags), std::move(attributes),
                                    std::move(*properties)),
                    voxet_);
      }
      case CreateKind::SGrid: {
        const auto bound = get_bound(r_);
        auto region_flags = get_region_flags(r_);
        const bool node_flags = r_.u8() != 0;
        std::vector<g::SplitFaceDeclaration> sets;
        // A declaration takes at least 17 bytes: 8 for the length of the name, 8 for the number of
        // faces and 1 for the sidedness.
        for (std::uint64_t n = r_.count(17); n > 0 && r_.ok(); --n) {
          g::SplitFaceDeclaration s;
          s.face_name = r_.str();
          s.len = r_.u64();
          s.sided = r_.u8() != 0;
          sets.push_back(std::move(s));
        }
        const bool point_aligned = r_.u8() != 0;
        auto attributes = get_attributes(r_);
        auto properties = get_optional_properties(r_);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r_.ok()) return {};
        return take(collection_->create_sgrid(bound, std::move(region_flags), node_flags, std::move(sets), point_aligned,
                                              std::move(attributes), std::move(*properties)),
                    sgrid_);
      }
    }
    // Reached by a byte that is none of the kinds; each case above returns.
    return damaged("an unknown part kind");
  }

  helper::Result<void> property_value() {
    const std::uint64_t index = r_.u64();
    auto value = get_value(r_);
    // The fields are read in full before the part is looked at, and the part is used only if they
    // arrived intact.
    if (!r_.ok()) return {};
    if (!part_) return damaged("a property value outside a part");
    auto pushed = part_->push_property_value(index, std::move(value)).wait();
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  }

  // Takes a run that came through the pipe. The values are read into a member buffer of their
  // type, which is reused from run to run, and the sink gets a view of it.
  helper::Result<void> property_run() {
    const std::uint64_t index = r_.u64();
    const auto type = get_type(r_);
    const std::uint64_t n = r_.u64();
    const bool has_absent = r_.u8() != 0;
    if (!r_.ok()) return {};
    // The writer cuts its runs at this size, so a larger count is damage, and it is refused before
    // a buffer is resized to it.
    if (n > kMaxRunItems) return damaged("a value run too long");
    if (!part_) return damaged("property values outside a part");
    auto push = [&]<class T>(std::vector<T>& values) -> helper::Result<void> {
      values.resize(n);
      r_.get(values.data(), n * sizeof(T));
      // Without flags the buffer is emptied, as those of the run before would otherwise be passed
      // on.
      absent_.resize(has_absent ? n : 0);
      r_.get(absent_.data(), absent_.size());
      if (!r_.ok()) return {};
      auto pushed = part_->push_property_values(index, g::ValueRun(std::span<const T>(values), absent_));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      return {};
    };
    // The earlier ok() check guarantees that `type` holds a value. Only these three types have
    // runs; values of the others come singly or as texts.
    switch (*type) {
      case g::PropertyType::Int64: return push(int64_run_);
      case g::PropertyType::Float64: return push(float64_run_);
      case g::PropertyType::Float32: return push(float32_run_);
      default: return damaged("a value run of a type without runs");
    }
  }

  // The bytes of a shared run of `n` items of `per` bytes, where the last
  // run ended; nothing, the stream damaged, otherwise. `release` gives the
  // room back once the sink is done with it.
  const char* shared(std::uint64_t offset, std::uint64_t n, std::uint64_t per) {
    if (!ring_) {
      damaged("a shared run without a ring");
      return nullptr;
    }
    // Dividing the limit rather than multiplying `n` keeps a huge count from overflowing. Past
    // this line n * per is at most kMaxSharedRun.
    if (n == 0 || n > kMaxSharedRun / per) {
      damaged("a shared run too long");
      return nullptr;
    }
    // The place is worked out anew from the head kept on this side, by the same function the
    // writer uses, and the offset from the stream is only compared with it. Reads from the ring
    // therefore follow this side's own reckoning.
    const RingPlace place = ring_place(ring_head_, n * per);
    if (offset != place.offset) {
      damaged("a shared run out of its place");
      return nullptr;
    }
    // Moves on for accepted runs only. release() publishes this value, so it must follow before
    // the writer can use the room again.
    ring_head_ = place.next_head;
    return ring_ + kRingHeader + place.offset;
  }

  // Gives back the ring up to the end of the last accepted run. Call it once the bytes are no
  // longer needed, as the writer may overwrite them immediately.
  void release() {
    auto* header = reinterpret_cast<RingHeader*>(ring_);
    // Stored before `wake` is raised: a writer that read the old `wake` either sees the new room
    // in its second check or finds `wake` changed when it tries to sleep.
    header->released.store(ring_head_);
    header->wake.fetch_add(1);
    // The system call is spent only when the writer has announced that it is waiting. The word
    // lies in memory shared by two processes, so the process-private form of the futex would not
    // reach it.
    if (header->waiting.load() != 0)
      static_cast<void>(::syscall(SYS_futex, &header->wake, FUTEX_WAKE, 1, nullptr, nullptr, 0));
  }

  helper::Result<void> shared_property_run() {
    const std::uint64_t index = r_.u64();
    const auto type = get_type(r_);
    const std::uint64_t n = r_.u64();
    const bool has_absent = r_.u8() != 0;
    const std::uint64_t offset = r_.u64();
    if (!r_.ok()) return {};
    if (!part_) return damaged("property values outside a part");
    auto push = [&]<class T>(std::type_identity<T>) -> helper::Result<void> {
      // Values and flags are claimed as one place. For 1000 doubles with flags, the values fill
      // bytes 0 to 7999 and the flags 8000 to 8999.
      const char* at = shared(offset, n, sizeof(T) + (has_absent ? 1 : 0));
      if (!at) return {};
      // The values go to the sink where they lie; the flags, which it
      // checks, are copied first.
      absent_.assign(has_absent ? at + n * sizeof(T) : at, has_absent ? at + n * sizeof(T) + n : at);
      auto pushed = part_->push_property_values(
          index, g::ValueRun(std::span<const T>(reinterpret_cast<const T*>(at), n), absent_));
      // Comes after the push, which reads the values in the ring, and before the look at its
      // result, so the room is returned even for a refused run. The sink must not keep the span
      // beyond the call.
      release();
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      return {};
    };
    switch (*type) {
      case g::PropertyType::Int64: return push(std::type_identity<std::int64_t>{});
      case g::PropertyType::Float64: return push(std::type_identity<double>{});
      case g::PropertyType::Float32: return push(std::type_identity<float>{});
      default: return damaged("a value run of a type without runs");
    }
  }

  helper::Result<void> shared_points() {
    const std::uint64_t n = r_.u64();
    const std::uint64_t offset = r_.u64();
    if (!r_.ok()) return {};
    // Tested before shared(), so a run that no part can take does not move the head.
    if (!points_ && !lines_ && !tin_ && !tetrahedra_ && !sgrid_) return damaged("points outside a part with points");
    const char* at = shared(offset, n, sizeof(g::Point));
    if (!at) return {};
    const std::span<const g::Point> run(reinterpret_cast<const g::Point*>(at), n);
    helper::Result<void> pushed;
    if (points_) pushed = points_->push_points(run);
    else if (lines_) pushed = lines_->push_vertices(run);
    else if (tin_) pushed = tin_->push_vertices(run);
    else if (tetrahedra_) pushed = tetrahedra_->push_vertices(run);
    else pushed = sgrid_->push_points(run);
    // All pushes above read the points where they lie, so the room can be given back only now,
    // whatever they returned.
    release();
    return pushed;
  }

  // The text is held in a local string, and the part gets a view of it that is valid during the
  // call only.
  helper::Result<void> property_text() {
    const std::uint64_t index = r_.u64();
    std::optional<std::string> text;
    if (r_.u8() != 0) text = r_.str();
    if (!r_.ok()) return {};
    if (!part_) return damaged("a text outside a part");
    auto pushed = part_->push_property_text(index, text ? std::optional<std::string_view>(*text) : std::nullopt);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  }

  // Keeps the error and drops the index or count a push returned. The reader has already been
  // answered from the writing side's own counters, and there is no way to send it this one.
  template <class R>
  static helper::Result<void> done(R result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  }

  helper::Result<void> point() {
    const g::Point p = get_point(r_);
    if (!r_.ok()) return {};
    if (points_) return done(points_->push_point(p));
    if (lines_) return done(lines_->push_vertex(p));
    if (tin_) return done(tin_->push_vertex(p));
    if (tetrahedra_) return done(tetrahedra_->push_vertex(p));
    if (sgrid_) return done(sgrid_->push_point(p));
    return damaged("a point outside a part with points");
  }

  helper::Result<void> points() {
    const std::uint64_t n = r_.u64();
    if (!r_.ok()) return {};
    // Checked before the resize, which would otherwise allocate whatever the stream claims.
    if (n > kMaxRunItems) return damaged("a point run too long");
    point_run_.resize(n);
    r_.get(point_run_.data(), n * sizeof(g::Point));
    if (!r_.ok()) return {};
    const std::span<const g::Point> run(point_run_);
    if (points_) return done(points_->push_points(run));
    if (lines_) return done(lines_->push_vertices(run));
    if (tin_) return done(tin_->push_vertices(run));
    if (tetrahedra_) return done(tetrahedra_->push_vertices(run));
    if (sgrid_) return done(sgrid_->push_points(run));
    return damaged("points outside a part with points");
  }

  // Passes the expected number of points on as it came, without allocating anything here. The
  // grids are missing from the list, as only point sets and meshes have a reservation.
  helper::Result<void> reserve() {
    const std::uint64_t n = r_.u64();
    if (!r_.ok()) return {};
    if (points_) return points_->reserve_points(n);
    if (lines_) return lines_->reserve_vertices(n);
    if (tin_) return tin_->reserve_vertices(n);
    if (tetrahedra_) return tetrahedra_->reserve_vertices(n);
    return damaged("a reservation outside a part with points");
  }

  // Reads a single primitive or a run; a single one comes without a count. Nothing is pushed until
  // all the bytes are there.
  template <class P>
  helper::Result<void> push_primitives(g::MeshWriter<P>& mesh, bool many) {
    const std::uint64_t n = many ? r_.u64() : 1;
    if (!r_.ok()) return {};
    if (n > kMaxRunItems) return damaged("a primitive run too long");
    std::vector<P> items(n);
    r_.get(items.data(), n * sizeof(P));
    if (!r_.ok()) return {};
    if (!many) return done(mesh.push_primitive(items[0]));
    return mesh.push_primitives(items);
  }

  // The sink checks each primitive's vertices, so the run is copied out of
  // the ring first; its room goes back to the reader at once.
  template <class P>
  helper::Result<void> push_shared_primitives(g::MeshWriter<P>& mesh, std::vector<P>& items, std::uint64_t n,
                                              std::uint64_t offset) {
    // Returns null with the stream already marked, so the empty success below is enough to end the
    // replay.
    const char* at = shared(offset, n, sizeof(P));
    if (!at) return {};
    items.resize(n);
    std::memcpy(items.data(), at, n * sizeof(P));
    release();
    return mesh.push_primitives(items);
  }

  // Works out the item type from the open part, as the record does not name it. With three doubles
  // per point excluded, the size differs by part: 16 bytes for a segment, 24 for a triangle, 32
  // for a tetrahedron.
  helper::Result<void> shared_primitives() {
    const std::uint64_t n = r_.u64();
    const std::uint64_t offset = r_.u64();
    if (!r_.ok()) return {};
    if (lines_) return push_shared_primitives(*lines_, segment_run_, n, offset);
    if (tin_) return push_shared_primitives(*tin_, triangle_run_, n, offset);
    if (tetrahedra_) return push_shared_primitives(*tetrahedra_, tetrahedron_run_, n, offset);
    return damaged("primitives outside a mesh");
  }

  helper::Result<void> primitives(bool many) {
    if (lines_) return push_primitives(*lines_, many);
    if (tin_) return push_primitives(*tin_, many);
    if (tetrahedra_) return push_primitives(*tetrahedra_, many);
    return damaged("primitives outside a mesh");
  }

  helper::Result<void> elevation() {
    const bool present = r_.u8() != 0;
    // Read whether or not the height is present, because the writer fills in a number for a
    // missing one.
    const double height = r_.f64();
    if (!r_.ok()) return {};
    if (!voxet_) return damaged("a height outside a grid");
    return done(voxet_->push_elevation(present ? std::optional<double>(height) : std::nullopt));
  }

  helper::Result<void> region_flags() {
    const std::uint64_t n = r_.count(1);
    // get_bytes appends, so the bytes of the previous record have to go first; the memory itself
    // is kept for the next use.
    bytes_.clear();
    get_bytes(r_, bytes_, n);
    if (!r_.ok()) return {};
    if (voxet_) return voxet_->append_region_flags(bytes_);
    if (sgrid_) return sgrid_->append_region_flags(bytes_);
    return damaged("region flags outside a grid");
  }

  helper::Result<void> node_flags() {
    const std::uint64_t n = r_.count(1);
    bytes_.clear();
    get_bytes(r_, bytes_, n);
    if (!r_.ok()) return {};
    if (!sgrid_) return damaged("node flags outside an s-grid");
    return done(sgrid_->push_node_flags(bytes_));
  }

  // The index the sink returns is dropped. Later split-face records carry the index from
  // WritingSGrid's own list, so the sink has to number its sets in the same way.
  helper::Result<void> find_split_face() {
    std::string name = r_.str();
    const bool sided = r_.u8() != 0;
    const std::uint64_t capacity = r_.u64();
    if (!r_.ok()) return {};
    if (!sgrid_) return damaged("a split-face set outside an s-grid");
    return done(sgrid_->find_or_add_split_face(std::move(name), sided, capacity));
  }

  helper::Result<void> split_face() {
    const std::uint64_t set = r_.u64();
    const std::uint64_t cell = r_.u64();
    const g::SplitFace face{r_.u8()};
    if (!r_.ok()) return {};
    if (!sgrid_) return damaged("a split face outside an s-grid");
    return done(sgrid_->push_split_face(set, cell, face));
  }

  helper::Result<void> split_node() {
    g::SplitNode node;
    // One byte per cell flag, read in the order in which push_split_node wrote them, ahead of the
    // node number and the position.
    for (bool& c : node.cells) c = r_.u8() != 0;
    node.node = r_.u64();
    node.position = get_point(r_);
    if (!r_.ok()) return {};
    if (!sgrid_) return damaged("a split node outside an s-grid");
    return done(sgrid_->push_split_node(node));
  }

  Reader& r_;
  GeometrySink& sink_;
  TraceReplay trace_;
  // Borrowed from the sink, and null until the first start record; names and parts before that are
  // damage.
  g::GeometryCollection* collection_ = nullptr;
  // The current part under its common interface, for the property records. The typed pointers
  // below serve the records that only certain parts understand.
  g::PartWriter* part_ = nullptr;
  g::PointSetWriter* points_ = nullptr;
  g::LineMeshWriter* lines_ = nullptr;
  g::TinWriter* tin_ = nullptr;
  g::TetrahedralWriter* tetrahedra_ = nullptr;
  g::VoxetWriter* voxet_ = nullptr;
  g::SGridWriter* sgrid_ = nullptr;
  // This and the buffers below are kept between records, so that a long series of runs does not
  // allocate each time.
  std::vector<g::Point> point_run_;
  std::vector<g::Segment> segment_run_;
  std::vector<g::Triangle> triangle_run_;
  std::vector<g::Tetrahedron> tetrahedron_run_;
  std::vector<std::int64_t> int64_run_;
  std::vector<double> float64_run_;
  std::vector<float> float32_run_;
  std::vector<std::uint8_t> absent_;
  std::vector<std::uint8_t> bytes_;
  char* ring_;
  // Advances by the same ring_place steps as the writer's head. The two stay equal only because
  // every run is replayed, in the order it was written.
  std::uint64_t ring_head_ = 0;
};

}  // namespace

// ---- the pipe ----

Writer::Writer(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

void Writer::put(const void* data, std::size_t size) {
  // An empty run may come with no buffer at all.
  if (failed_ || size == 0) return;
  const char* bytes = static_cast<const char*>(data);
  // A large block goes straight to the pipe and skips the copy. The buffer must be flushed first,
  // or earlier bytes would arrive after later ones.
  if (size >= kBufferSize / 4) {
    if (!flush()) return;
    if (!write_all(bytes, size)) failed_ = true;
    return;
  }
  // What gets here is smaller than a quarter of the buffer, so after a flush it fits for certain.
  if (used_ + size > kBufferSize && !flush()) return;
  std::memcpy(buffer_.get() + used_, bytes, size);
  used_ += size;
}

// The ring's pages are mapped into this process ahead of the runs, a
// megabyte per call, rather than by a fault of each page on its first write.
void Writer::map_ring_room(std::size_t end) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  // mapped_ only grows, so each stretch of the ring is populated once and later laps return here.
  if (end <= mapped_) return;
  // Rounds up to whole megabytes without passing the end of the ring: an end of 1,500,000 gives
  // 2,097,152.
  const std::size_t upto = std::min(kRingData, (end + kStep - 1) / kStep * kStep);
  // A kernel without it leaves the faults to come.
  static_cast<void>(::madvise(ring_ + kRingHeader + mapped_, upto - mapped_, MADV_POPULATE_WRITE));
  mapped_ = upto;
}

// Finds room for one run and waits until the program has released enough. The caller fills the
// room, commits it and then writes the record. `size` must fit into an empty ring, or the wait
// would have no end.
char* Writer::reserve_shared(std::size_t size, std::uint64_t& offset) {
  auto* header = reinterpret_cast<RingHeader*>(ring_);
  const RingPlace place = ring_place(head_, size);
  map_ring_room(place.offset + size);
  // Both counters only go forward, so their difference is the ring space still in use with this
  // run included, wherever the run lies in the ring.
  auto fits = [&] { return place.next_head - header->released.load() <= kRingData; };
  while (!fits()) {
    // The program must see the runs it is to release.
    if (!flush()) return nullptr;
    // Announced before the second check, so a release that comes after that check finds the flag
    // set and makes the wake-up call.
    header->waiting.store(1);
    // Read before fits() is asked again. If the program releases room in between, `wake` no longer
    // equals `seen` and the futex call returns at once instead of sleeping.
    const std::uint32_t seen = header->wake.load();
    if (!fits()) {
      // One second at most; the loop then checks again, so the wait does not depend on the wake-up
      // alone.
      const timespec limit{1, 0};
      static_cast<void>(::syscall(SYS_futex, &header->wake, FUTEX_WAIT, seen, &limit, nullptr, 0));
    }
    header->waiting.store(0);
  }
  offset = place.offset;
  return ring_ + kRingHeader + place.offset;
}

// False means that the pipe has failed, now or earlier. The failure is kept in failed_, after
// which put() ignores whatever it is given.
bool Writer::flush() {
  if (failed_) return false;
  if (used_ > 0 && !write_all(buffer_.get(), used_)) failed_ = true;
  // Reset after a failure too; the bytes are lost then, but the buffer count stays valid.
  used_ = 0;
  return !failed_;
}

// A pipe may take only part of the data per call, so this goes on from where the last write
// stopped until all is out or an error comes.
bool Writer::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      // A signal that arrived before anything was written is no failure, so the call is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Reader::Reader(int fd, std::chrono::milliseconds quiet_limit)
    : fd_(fd), quiet_limit_(quiet_limit), buffer_(new char[kBufferSize]) {}

// Called when the buffer is used up, and replaces its contents. False means that the stream is
// over, with the reason in end_.
bool Reader::fill() {
  if (end_ != ReadEnd::None) return false;
  pollfd p{fd_, POLLIN, 0};
  while (true) {
    // The limit is for silence, not for the whole stream: each refill starts a new wait, so a slow
    // reader that keeps sending is not cut off. poll() takes an int, hence the cap.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(quiet_limit_.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      end_ = ReadEnd::Quiet;
      return false;
    }
    // Data, a hang-up and a poll error all go on to read(), whose result tells them apart.
    break;
  }
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    // An end of file and a read error are treated alike: nothing more will come.
    if (n <= 0) {
      end_ = ReadEnd::Closed;
      return false;
    }
    begin_ = 0;
    end_bytes_ = static_cast<std::size_t>(n);
    return true;
  }
}

// Either fills all of `out` or zeroes what is missing and returns false. Callers may thus decode
// several fields in a row and test ok() once, without touching uninitialised memory.
bool Reader::get(void* out, std::size_t size) {
  char* dst = static_cast<char*>(out);
  while (size > 0) {
    if (end_ != ReadEnd::None) {
      std::memset(dst, 0, size);
      return false;
    }
    // A failed refill has set end_, so the next turn of the loop does the zeroing and returns.
    if (begin_ == end_bytes_ && !fill()) continue;
    const std::size_t take = std::min(size, end_bytes_ - begin_);
    std::memcpy(dst, buffer_.get() + begin_, take);
    begin_ += take;
    dst += take;
    size -= take;
  }
  return true;
}

// Reads the length and then the bytes. If the stream breaks off, the tail of the text is zeros and
// ok() is false.
std::string Reader::str() {
  const std::uint64_t n = u64();
  if (!ok()) return {};
  if (n > kMaxString) {
    damaged("a text too long");
    return {};
  }
  std::string out;
  std::uint64_t left = n;
  // Grows by at most one buffer per turn, so a long claimed length costs memory only as far as
  // bytes keep coming.
  while (left > 0 && ok()) {
    const std::size_t take = std::min<std::uint64_t>(left, kBufferSize);
    const std::size_t at = out.size();
    out.resize(at + take);
    get(out.data() + at, take);
    left -= take;
  }
  return out;
}

// Reads a number of items and refuses absurd ones. `item_size` is a lower bound for one item's
// bytes, so that n * item_size stays within 2^40: for 8-byte items the limit is 2^37.
std::uint64_t Reader::count(std::size_t item_size) {
  const std::uint64_t n = u64();
  if (!ok()) return 0;
  if (item_size > 0 && n > (std::uint64_t{1} << 40) / item_size) {
    damaged("a count too large");
    // Zero lets the callers' loops end without a turn, besides the check of ok() they make.
    return 0;
  }
  return n;
}

// The first reason wins. What follows damage is often a consequence of it, and a stream already
// closed or quiet keeps that state.
void Reader::damaged(std::string what) {
  if (end_ != ReadEnd::None) return;
  end_ = ReadEnd::Damaged;
  damage_ = std::move(what);
}

// The sink only refers to `writer`, which has to outlive it and all collections and parts it hands
// out.
std::unique_ptr<GeometrySink> make_writing_sink(Writer& writer) { return std::make_unique<WritingSink>(writer); }

// Ends the stream with the reader's error, sent as texts: the cause first, then each context in
// order. Replay::read_error reads it for both geometry and header streams.
void write_error(Writer& w, const helper::Report& report) {
  w.u8(static_cast<std::uint8_t>(Op::EndError));
  w.str(report.cause_message());
  w.u64(report.contexts().size());
  for (const auto& c : report.contexts()) w.str(c);
}

// Sends the whole answer of a header scan as one record. Optional fields have a presence byte in
// front, and read_header must follow the same order, as no field is labelled.
void write_header(Writer& w, const std::vector<FileHeaderEntry>& entries) {
  w.u8(static_cast<std::uint8_t>(Op::EndHeader));
  w.u64(entries.size());
  for (const auto& e : entries) {
    w.str(e.name);
    w.u64(e.regions.size());
    for (const auto& r : e.regions) {
      w.str(r.name);
      w.u64(r.members.size());
      for (const auto& m : r.members) w.str(m);
      for (float c : r.color) w.f32(c);
      w.u8(r.flag);
    }
    w.u64(e.attributes.size());
    for (const auto& a : e.attributes) {
      w.str(a.name);
      // The value travels as a list of one entry, which reuses the attribute encoding. The Id key
      // only fills the place of a key, and read_header throws it away.
      put_attributes(w, {{g::feature_attribute_key::Id{}, a.value}});
      w.u8(static_cast<std::uint8_t>(a.kind));
    }
    w.u64(e.properties.size());
    for (const auto& p : e.properties) {
      w.str(p.name);
      w.u8(static_cast<std::uint8_t>(p.kind));
      w.u8(static_cast<std::uint8_t>(p.type));
    }
    w.u64(e.textures.size());
    for (const auto& [kind, path] : e.textures) {
      w.str(kind);
      w.str(path);
    }
    w.u8(e.object_path ? 1 : 0);
    if (e.object_path) w.str(*e.object_path);
    w.u8(e.srs ? 1 : 0);
    if (e.srs) {
      w.u8(e.srs->proj ? 1 : 0);
      if (e.srs->proj) w.str(*e.srs->proj);
      w.u8(e.srs->epsg ? 1 : 0);
      if (e.srs->epsg) w.i64(*e.srs->epsg);
    }
    w.i64(e.read_offset_start);
    w.i64(e.read_offset_end);
    w.u8(e.color ? 1 : 0);
    if (e.color)
      for (float c : *e.color) w.f32(c);
    // An axis that was not set has a code of its own rather than a presence byte; read_header
    // compares with kUnsetZAxisKind.
    w.u8(e.z_axis_code());
    w.u8(static_cast<std::uint8_t>(e.geometry_type));
  }
}

ReplayEnd replay(Reader& reader, GeometrySink& sink, char* ring) { return Replay(reader, sink, ring).run(); }

// Gives the entries, the reader's own error, or StreamEnded if the record is missing, damaged or
// cut short. Entries read before a break are not handed out.
HeaderEnd read_header(Reader& r) {
  TraceReplay trace;
  // Trace records may come ahead of the result, so they are replayed until another code turns up.
  // Spans still open are left when `trace` goes out of scope.
  auto op = static_cast<Op>(r.u8());
  while (r.ok() && trace.take(op, r) && r.ok()) op = static_cast<Op>(r.u8());
  if (!r.ok()) return StreamEnded{};
  if (op == Op::EndError) {
    auto report = Replay::read_error(r);
    if (!r.ok()) return StreamEnded{};
    return ReaderFailed{std::move(report)};
  }
  if (op != Op::EndHeader) {
    r.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
    return StreamEnded{};
  }
  std::vector<FileHeaderEntry> out;
  for (std::uint64_t n = r.count(64); n > 0 && r.ok(); --n) {
    FileHeaderEntry e;
    e.name = r.str();
    for (std::uint64_t k = r.count(8); k > 0 && r.ok(); --k) {
      HeaderRegion region;
      region.name = r.str();
      for (std::uint64_t m = r.count(8); m > 0 && r.ok(); --m) region.members.push_back(r.str());
      for (float& c : region.color) c = r.f32();
      region.flag = r.u8();
      e.regions.push_back(std::move(region));
    }
    for (std::uint64_t k = r.count(8); k > 0 && r.ok(); --k) {
      HeaderAttribute a;
      a.name = r.str();
      auto list = get_attributes(r);
      // Holds for what write_header sends. A list of any other length leaves the value at its
      // default.
      if (list.size() == 1) a.value = std::move(list[0].second);
      const std::uint8_t kind = r.u8();
      // An unknown code marks the stream as damaged, so the entry that still gets it is discarded
      // with all others at the end.
      if (kind > static_cast<std::uint8_t>(HeaderAttributeKind::TimeStamp)) r.damaged("an unknown attribute kind");
      a.kind = static_cast<HeaderAttributeKind>(kind);
      e.attributes.push_back(std::move(a));
    }
    for (std::uint64_t k = r.count(8); k > 0 && r.ok(); --k) {
      HeaderProperty p;
      p.name = r.str();
      p.kind = r.u8() == 0 ? g::FeaturePropertyKind::Vertex : g::FeaturePropertyKind::Primitive;
      p.type = static_cast<ParsedPropertyType>(r.u8());
      e.properties.push_back(std::move(p));
    }
    for (std::uint64_t k = r.count(16); k > 0 && r.ok(); --k) {
      std::string kind = r.str();
      std::string path = r.str();
      e.textures.emplace_back(std::move(kind), std::move(path));
    }
    if (r.u8() != 0) e.object_path = r.str();
    if (r.u8() != 0) {
      HeaderSrs srs;
      if (r.u8() != 0) srs.proj = r.str();
      // Sent as 64 bits through the general signed writer and narrowed back to the 32 bits kept
      // here.
      if (r.u8() != 0) srs.epsg = static_cast<std::int32_t>(r.i64());
      e.srs = std::move(srs);
    }
    e.read_offset_start = r.i64();
    e.read_offset_end = r.i64();
    if (r.u8() != 0) {
      HeaderColor c{};
      for (float& v : c) v = r.f32();
      e.color = c;
    }
    const std::uint8_t z = r.u8();
    // Only a code other than the unset one is stored, so z_axis stays as the entry was constructed
    // when the file named no axis.
    if (z != kUnsetZAxisKind) e.z_axis = static_cast<ZAxisKind>(z);
    e.geometry_type = static_cast<GeometryType>(r.u8());
    out.push_back(std::move(e));
  }
  // The loops stop at the first failure and leave zeros or half-filled entries behind, so the list
  // is returned only if the stream held to the end.
  if (!r.ok()) return StreamEnded{};
  return out;
}

}  // namespace oxa::parsers::confined::wire
