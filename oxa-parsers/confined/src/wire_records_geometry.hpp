/*
 * Writes the records that open a geometry, name and create its parts and carry trace spans and
 * events, and replays them in the program. Each `write` and its `replay` must handle the same
 * fields in the same order, since the stream holds no field tags. A start record sets the
 * collection that names and parts need, and creating a part selects the writer that later records
 * fill. Replays read all their fields before they act, so a damaged record makes no call on the
 * sink. Trace records use a `TraceReplay` instead of the parse state and can therefore also be
 * replayed while a header is read.
 */
#pragma once
// The records of the geometry and its parts, and of the reader's spans and
// events; see wire_records.hpp.
#include "wire_records.hpp"

namespace oxa::parsers::confined::wire {

// ==== the geometry ====

enum class StartKind : std::uint8_t { Geometry, Grid, Segy, GocadPart, Profile };

// A geometry started: its kind, name, origin and attributes, a byte of its
// kind's own (grids, SEG-Y and GOCAD parts) and its properties.
struct StartRecord {
  static constexpr Op op = Op::Start;

  // `extra` must be given for exactly the kinds Grid, Segy and GocadPart. Its presence is not
  // written, and `replay` decides by the kind alone; a mismatch would shift every field after it
  // by one byte.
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
    // The cast accepts any byte; a value outside the enumeration reads no extra byte and is turned
    // down by the switch's default below.
    const auto kind = static_cast<StartKind>(r.u8());
    std::string name = r.str();
    const g::Point origin = get_point(r);
    auto attributes = get_attributes(r);
    const std::uint8_t extra =
        (kind == StartKind::Grid || kind == StartKind::Segy || kind == StartKind::GocadPart) ? r.u8() : 0;
    auto properties = get_properties(r);
    // This may return an error although the stream is damaged as well; `run_replay` checks the
    // reader first, so the damage is what gets reported.
    if (!properties) return std::unexpected(std::move(properties.error()));
    // Past the end of the stream the fields read as zeros or empty, and the sink must not be
    // started with those.
    if (!r.ok()) return {};
    // The null pointer is only a placeholder: each known kind overwrites it, and the default
    // returns before it is used.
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
        // Here the extra byte is passed on as a number, while grids and GOCAD parts treat it as a
        // flag.
        started = s.sink.start_geometry(g::SegyDescription{std::move(name), std::move(attributes), origin, extra},
                                        std::move(*properties));
        break;
      case StartKind::GocadPart:
        // Name and attributes are passed without a move; both locals live until the call has
        // returned.
        started = s.sink.start_geometry(g::GocadPartView{name, attributes, origin, extra != 0}, std::move(*properties));
        break;
      case StartKind::Profile:
        started = s.sink.start_profile(g::GeometryDescription{std::move(name), origin, std::move(attributes)},
                                       std::move(*properties));
        break;
      default: return s.damaged("an unknown geometry start");
    }
    if (!started) return std::unexpected(std::move(started.error()));
    // A later start record replaces the collection. The part pointers are cleared with it, so no
    // record can go on filling a part of the geometry before.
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
    // Checked before the collection, so that a stream cut short is not reported as a name in the
    // wrong place.
    if (!s.r.ok()) return {};
    if (!s.collection) return s.damaged("a name before the geometry");
    s.collection->set_current_name(std::move(name));
    return {};
  }
};

// The position in this list is the byte on the pipe, from PointSet as 0 to Segy3D as 9, so both
// processes must be built with the same order.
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

  // Meant for the six kinds that `replay` reads without a bound: PointSet, MultiLine, Tin,
  // Tetrahedral, Profile and Segy2D. Another kind would make the replay expect different fields.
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
    // A null pointer leaves the field out of the record, while a pointer to an empty optional
    // still writes it. The replay expects the field for every grid kind but Segy3D, so the pointer
    // may be null only for that one.
    if (elevation) put_elevation(w, *elevation);
    put_attributes(w, attributes);
    put_optional_properties(w, properties);
  }

  static void write_sgrid(Writer& w, const g::GridBound& bound, const std::optional<g::RegionFlags>& region_flags,
                          bool node_flags, const std::vector<g::SplitFaceDeclaration>& split_faces, bool point_aligned,
                          const g::FeatureAttributeList& attributes,
                          const std::optional<g::GeometryProperties>& properties) {
    put_op(w, op);
    // The kind is fixed here, since no other kind has this layout.
    w.u8(static_cast<std::uint8_t>(CreateKind::SGrid));
    put_bound(w, bound);
    put_region_flags(w, region_flags);
    w.u8(node_flags ? 1 : 0);
    // The count goes first, and `replay` reads exactly that many sets of name, length and sided
    // flag before the point alignment.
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
    // Without a start record there is no collection to create the part in; the test comes before
    // `c` is bound to it.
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
        // The outer switch lets only six kinds in, so the default here can only be Segy2D.
        switch (kind) {
          case CreateKind::PointSet:
            return s.take(c.create_pointset(std::move(attributes), std::move(*properties)), s.points);
          case CreateKind::MultiLine:
            return s.take(c.create_multi_line(std::move(attributes), std::move(*properties)), s.lines);
          case CreateKind::Tin: return s.take(c.create_tin(std::move(attributes), std::move(*properties)), s.tin);
          case CreateKind::Tetrahedral:
            return s.take(c.create_tetrahedral(std::move(attributes), std::move(*properties)), s.tetrahedra);
          // Profiles and 2D SEG-Y parts fill the same slot as multi-lines, so later records for
          // lines reach all three. `take` empties the other slots first and leaves them untouched
          // when the creation was refused.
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
        // Must mirror the null pointer in `write_grid`: a Segy3D record has no heights field at
        // all, and reading one would consume the attributes' bytes.
        if (kind != CreateKind::Segy3D) elevation = get_elevation(r);
        auto attributes = get_attributes(r);
        auto properties = get_optional_properties(r);
        if (!properties) return std::unexpected(std::move(properties.error()));
        if (!r.ok()) return {};
        // The three grid kinds differ in the call that creates them but share the `voxet` slot, so
        // later grid records need not know which one it was.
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
        // 17 bytes is the least a set takes: 8 for the name's length, 8 for `len` and 1 for the
        // flag. A name of 4 characters makes it 21. The list grows as sets arrive and the loop
        // stops once the stream has ended, so a large count alone reserves nothing.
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
    // Reached only by a byte that names no kind, since each case above returns.
    return s.damaged("an unknown part kind");
  }
};

// ==== the reader's spans and events ====

// An event of the reader's: its level, target, message and fields, emitted
// in the program under its own filter.
struct EventRecord {
  static constexpr Op op = Op::Event;

  // Called on the reader's thread, also for events that other threads queued, which `flush` hands
  // over one by one.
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
    // An unknown level has already damaged the stream, so the event is dropped here and the caller
    // ends the replay.
    if (level && r.ok()) tracing::emit(*level, target, std::move(message), std::move(fields));
    return {};
  }
};

// A span of the reader's thread entered: its level, target, name and fields.
struct SpanEnterRecord {
  static constexpr Op op = Op::SpanEnter;

  static void write(Writer& w, const tracing::Span& span) {
    put_op(w, op);
    // Level, target, name and fields are copied into the record, as the program builds a span of
    // its own from them.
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
    // Checked before the span is made: with 1024 open, the next enter record damages the stream.
    // This bounds what a stream without exit records can make the program hold.
    if (t.open().size() >= kMaxOpenSpans) {
      r.damaged("spans nested too deep");
      return {};
    }
    // The list keeps the span alive beyond this record, until its exit record or the end of the
    // `TraceReplay`.
    t.open().push_back(std::make_unique<tracing::Span>(*level, target, std::move(name), std::move(fields)));
    return {};
  }
};

// The innermost span of the reader's thread left.
struct SpanExitRecord {
  static constexpr Op op = Op::SpanExit;

  // The record does not say which span is left, so it is right only as long as enters and exits
  // arrive strictly nested, which holds for the spans of a single thread.
  static void write(Writer& w) { put_op(w, op); }

  static helper::Result<void> replay(TraceReplay& t) {
    // Popping an empty vector would be undefined behaviour, so an exit too many counts as damage.
    // Otherwise the last element is destroyed, which is the span entered most recently.
    if (t.open().empty()) t.reader().damaged("a span left that was not entered");
    else t.open().pop_back();
    return {};
  }
};

}  // namespace oxa::parsers::confined::wire
