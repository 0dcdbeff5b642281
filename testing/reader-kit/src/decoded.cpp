/*
 * Brings a geometry into one plain form, DecodedFeature, from two sources and lists where two such
 * forms differ. decode_stream reads upload items in order: a header opens a geometry, later items
 * find it by id and append to it, and an end marker closes it. from_buffered copies the same facts
 * out of a geometry held in memory, adjusted to what the stream carries. differences then compares
 * field by field, so both sides must fill a field by the same rule, and a change to one converter
 * usually needs its twin in the other.
 */
#include "oxa/testing/reader_kit/decoded.hpp"

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/geometry/s_grid.hpp"
#include "oxa/geometry/voxet.hpp"
#include "oxa/network/convert_helper.hpp"

namespace oxa::testing::reader_kit {
namespace proto = network::proto;
using geometry::PartKind;
using geometry::PropertyType;
using geometry::PropertyValue;

namespace {

// Gives a bare std::unexpected, which converts to a Result of whatever value type the caller
// returns.
std::unexpected<helper::Report> refuse(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

// A type without a case of its own is not refused but becomes Subdivided, the kind from_buffered
// gives the feature itself.
PartKind kind_of(int feature_type) {
  switch (feature_type) {
    case proto::PointSet: return PartKind::PointSet;
    case proto::Tin: return PartKind::Tin;
    case proto::MultiLine: return PartKind::MultiLine;
    case proto::Tetrahedral: return PartKind::Tetrahedral;
    case proto::Voxet: return PartKind::Voxet;
    case proto::SGrid: return PartKind::SGrid;
    case proto::Profile: return PartKind::Profile;
    case proto::ElevationGrid: return PartKind::ElevationGrid;
    case proto::Segy2d: return PartKind::Segy2D;
    case proto::Segy3d: return PartKind::Segy3D;
    default: return PartKind::Subdivided;
  }
}

// Maps the data type number of a property header. A number outside 0 to 9 gives nullopt, which
// from_header turns into an error, since the values could not be decoded without a type.
std::optional<PropertyType> type_of(int data_type) {
  switch (data_type) {
    case 0: return PropertyType::Int64;
    case 1: return PropertyType::Float64;
    case 2: return PropertyType::Bool;
    case 3: return PropertyType::String;
    case 4: return PropertyType::Float32;
    case 5: return PropertyType::VecInt64;
    case 6: return PropertyType::VecFloat64;
    case 7: return PropertyType::VecBool;
    case 8: return PropertyType::VecFloat32;
    case 9: return PropertyType::Timestamp;
    default: return std::nullopt;
  }
}

// Attributes are compared as text made from the message's name and value. Both sources must pass
// through this function, as the text is only good for comparing with its own kind.
std::string attribute_text(const proto::FeatureAttribute& a) {
  return a.name() + "=" + a.value().ShortDebugString();
}

geometry::Point point(const proto::Point& p) { return {p.x(), p.y(), p.z()}; }

// Bits count from the lowest of each byte: item 10 is bit 2 of byte 1. Items past the end of the
// string count as present, so an empty string means that nothing is absent.
bool missing_bit(const std::string& missing, std::uint64_t i) {
  return i / 8 < missing.size() && (static_cast<std::uint8_t>(missing[i / 8]) >> (i % 8)) & 1;
}

// Items of a batch: `count` of them, the present ones taking the values in order.
template <class V, class Make>
helper::Result<void> spread(std::uint64_t count, const std::string& missing, const std::vector<V>& values,
                            std::vector<PropertyValue>& out, Make make) {
  // Counts the values used, not the items, because an absent item has no slot among the values.
  // With a count of 3, item 1 absent and the values 5 and 7, the result is 5, absent, 7.
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (missing_bit(missing, i)) {
      out.push_back(make(std::optional<V>()));
      continue;
    }
    // Together with the check after the loop this makes the values match the present items
    // exactly. Items pushed before a refusal stay in the output, so a caller has to drop it on
    // error.
    if (next >= values.size()) return refuse("A batch has fewer values than present items");
    out.push_back(make(std::optional<V>(values[next++])));
  }
  if (next != values.size()) return refuse("A batch has more values than present items");
  return {};
}

// Copies the bytes as they lie, which gives the right numbers on a little-endian host. memcpy is
// used because the string's buffer need not be aligned for T. The length is rounded down to whole
// items: 16 bytes give two doubles.
template <class T>
std::vector<T> little_endian(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  // With no items the vector's data pointer may be null, which memcpy must not be given even for
  // zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Binds the property type at compile time, so that spread can stay unaware of it. The lambda gets
// an optional, and an empty one becomes an absent value that still has type K.
template <PropertyType K>
auto maker() {
  return [](auto v) { return PropertyValue::of<K>(std::move(v)); };
}

// Copies repeated list messages into nested vectors, one inner vector for each list. An empty list
// stays an empty vector, which is different from an absent item.
template <class List, class T>
std::vector<std::vector<T>> lists(const List& values) {
  std::vector<std::vector<T>> out;
  for (const auto& l : values) out.emplace_back(l.items().begin(), l.items().end());
  return out;
}

// Appends one batch to the values already decoded, so a property sent in several batches ends up
// as one run in stream order. The filled member of the batch selects how the items are read.
helper::Result<void> decode_batch(const proto::PropertyBatch& batch, DecodedProperty& into) {
  auto& out = into.values;
  switch (batch.values_case()) {
    case proto::PropertyBatch::kTypedValues: {
      const auto& t = batch.typed_values();
      // Typed values are plain bytes that do not tell their own type. The type declared in the
      // header decides between timestamps, integers and the two float widths, which is why a
      // header has to come before its data.
      if (into.type == PropertyType::Timestamp) {
        return spread(t.count(), t.missing(), little_endian<std::int64_t>(t.values()), out, [](auto v) {
          // Timestamps travel as whole milliseconds in 64-bit integers; absent ones skip the
          // conversion.
          return PropertyValue::of<PropertyType::Timestamp>(
              v ? std::optional(geometry::Timestamp::from_millis(*v)) : std::nullopt);
        });
      }
      if (into.type == PropertyType::Int64)
        return spread(t.count(), t.missing(), little_endian<std::int64_t>(t.values()), out, maker<PropertyType::Int64>());
      if (into.type == PropertyType::Float64)
        return spread(t.count(), t.missing(), little_endian<double>(t.values()), out, maker<PropertyType::Float64>());
      if (into.type == PropertyType::Float32)
        return spread(t.count(), t.missing(), little_endian<float>(t.values()), out, maker<PropertyType::Float32>());
      return refuse("Typed values for a property of another type");
    }
    case proto::PropertyBatch::kBoolValues: {
      const auto& b = batch.bool_values();
      return spread(b.count(), b.missing(), std::vector<bool>(b.values().begin(), b.values().end()), out,
                    maker<PropertyType::Bool>());
    }
    case proto::PropertyBatch::kStringValues: {
      const auto& s = batch.string_values();
      return spread(s.count(), s.missing(), std::vector<std::string>(s.values().begin(), s.values().end()), out,
                    maker<PropertyType::String>());
    }
    case proto::PropertyBatch::kVecIntValues: {
      const auto& v = batch.vec_int_values();
      return spread(v.count(), v.missing(), lists<decltype(v.values()), std::int64_t>(v.values()), out,
                    maker<PropertyType::VecInt64>());
    }
    case proto::PropertyBatch::kVecFloat64Values: {
      const auto& v = batch.vec_float64_values();
      return spread(v.count(), v.missing(), lists<decltype(v.values()), double>(v.values()), out,
                    maker<PropertyType::VecFloat64>());
    }
    case proto::PropertyBatch::kVecFloat32Values: {
      const auto& v = batch.vec_float32_values();
      return spread(v.count(), v.missing(), lists<decltype(v.values()), float>(v.values()), out,
                    maker<PropertyType::VecFloat32>());
    }
    case proto::PropertyBatch::kVecBoolValues: {
      const auto& v = batch.vec_bool_values();
      return spread(v.count(), v.missing(), lists<decltype(v.values()), bool>(v.values()), out,
                    maker<PropertyType::VecBool>());
    }
    default: return refuse("A property batch without values");
  }
}

geometry::GridBound bound_of(const proto::GridBound& b) {
  auto p = [](const proto::GridPoint& g) {
    return geometry::IntPoint{static_cast<std::int64_t>(g.u()), static_cast<std::int64_t>(g.v()),
                              static_cast<std::int64_t>(g.w())};
  };
  return {p(b.lower()), p(b.upper())};
}

geometry::Vec3 vec(const proto::Point& p) { return {p.x(), p.y(), p.z()}; }

// A geometry still being read. The flag is set by its end marker; from then on decode_stream
// refuses more data for it, and a geometry that never gets the flag fails the whole decode.
struct Building {
  DecodedPart part;
  bool ended = false;
};

// Fills in what the header declares and leaves the data empty for later items to append to.
// Optional fields record the declaration itself, so that data for something undeclared can be
// refused.
helper::Result<Building> from_header(const proto::Header& h) {
  Building b;
  DecodedPart& p = b.part;
  p.kind = kind_of(h.feature_type());
  p.name = h.name();
  p.origin = point(h.origin());
  p.temporal_z_axis = h.temporal_z_axis();
  for (const auto& a : h.feature_attribute_values()) p.attributes.push_back(attribute_text(a));
  for (const auto& ph : h.properties()) {
    auto type = type_of(ph.tpe());
    if (!type) return refuse(fmt::format("Unknown property data type {}", static_cast<int>(ph.tpe())));
    // The place in this list is the index by which value batches name their property, so the
    // header's order must be kept.
    p.properties.push_back(DecodedProperty{ph.name(), *type, static_cast<geometry::FeaturePropertyKind>(ph.kind()), {}});
  }
  if (h.has_grid_extras()) {
    const auto& g = h.grid_extras();
    p.bound = bound_of(g.bounds());
    if (g.has_orientation()) p.orientation = geometry::GridOrientation{vec(g.orientation().du()), vec(g.orientation().dv()), vec(g.orientation().dw())};
    // Engaged but empty: the grid has elevations and none has arrived yet. Without this, elevation
    // items are refused, and a grid with zero elevations would look like one without any.
    if (g.has_elevation()) p.elevations.emplace();
    if (g.has_region_flags_header()) {
      p.regions.emplace();
      for (const auto& r : g.region_flags_header().regions()) p.regions->push_back({r.region_name(), r.position()});
      p.region_flag_esize = g.region_flags_header().flag_esize();
    }
    // A record size of zero stands for a grid without node flags.
    p.node_flags_declared = g.node_flags_esize() != 0;
    // Faces are kept in header order with no cells yet; cell batches refer to them by their place
    // here.
    for (const auto& f : g.split_faces_metadata()) p.split_faces.push_back({f.face_name(), f.sided(), {}});
    p.point_aligned = g.sgrid_prop_alignment() == proto::PointAligned;
  }
  return b;
}

}  // namespace

helper::Result<DecodedFeature> decode_stream(const std::vector<proto::CreateFeatureItem>& items) {
  // Maps a geometry id to its place in the list of geometries. Places are stored rather than
  // pointers because the list moves its elements when it grows.
  std::map<std::string, std::size_t> index;
  std::vector<Building> built;
  std::optional<std::size_t> feature;
  // The pointer returned holds only until the next header is added. The loop below looks it up
  // anew for each data item and does not keep it.
  auto find = [&](const std::string& id) -> Building* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &built[it->second];
  };
  for (const auto& item : items) {
    if (item.has_header()) {
      auto b = from_header(item.header());
      if (!b) return std::unexpected(std::move(b.error()));
      if (index.contains(item.header().id())) return refuse("A geometry id sent twice");
      // The header that belongs to no collection is the feature itself. It may come before,
      // between or after the headers of the parts, but there must be exactly one.
      if (!item.header().has_belongstocollection()) {
        if (feature) return refuse("Two headers without a collection");
        feature = built.size();
      }
      index.emplace(item.header().id(), built.size());
      built.push_back(std::move(*b));
      continue;
    }
    // The id sits in a different message for each kind of item, so it is fetched first. That lets
    // the checks for an unknown or ended geometry stand in one place ahead of the second switch.
    std::string id;
    switch (item.content_case()) {
      case proto::CreateFeatureItem::kVertices: id = item.vertices().geometry_id(); break;
      case proto::CreateFeatureItem::kPrimitives: id = item.primitives().geometry_id(); break;
      case proto::CreateFeatureItem::kPropertyValues: id = item.property_values().geometry_id(); break;
      case proto::CreateFeatureItem::kGeometryEnd: id = item.geometry_end().geometry_id(); break;
      case proto::CreateFeatureItem::kRawBytes: id = item.raw_bytes().geometry_id(); break;
      case proto::CreateFeatureItem::kElevations: id = item.elevations().geometry_id(); break;
      case proto::CreateFeatureItem::kSplitNodes: id = item.split_nodes().geometry_id(); break;
      case proto::CreateFeatureItem::kSplitFaceCells: id = item.split_face_cells().geometry_id(); break;
      default: return refuse("An empty stream item");
    }
    Building* b = find(id);
    if (b == nullptr) return refuse("Data for a geometry without header");
    if (b->ended) return refuse("Data after the end of its geometry");
    DecodedPart& p = b->part;
    switch (item.content_case()) {
      case proto::CreateFeatureItem::kVertices:
        for (const auto& v : item.vertices().vertices()) p.vertices.push_back(point(v));
        break;
      case proto::CreateFeatureItem::kPrimitives:
        for (const auto& l : item.primitives().primitives()) p.primitives.emplace_back(l.indices().begin(), l.indices().end());
        break;
      case proto::CreateFeatureItem::kPropertyValues: {
        const auto& batch = item.property_values();
        if (batch.property_index() >= p.properties.size()) return refuse("A property index without property header");
        if (auto done = decode_batch(batch, p.properties[batch.property_index()]); !done) return std::unexpected(done.error());
        break;
      }
      case proto::CreateFeatureItem::kGeometryEnd: b->ended = true; break;
      case proto::CreateFeatureItem::kRawBytes: {
        const auto& raw = item.raw_bytes();
        // The target is chosen before the kind is checked, but nothing is written until the three
        // checks below have passed, so node flags receive only kind 2. Chunks are appended in the
        // order they arrive, whatever their size, which makes the result independent of how the
        // sender cut them.
        auto& into = raw.kind() == 1 ? p.region_flags : p.node_flags;
        if (raw.kind() == 1 && !p.regions) return refuse("Region flags for a grid without region flags");
        if (raw.kind() == 2 && !p.node_flags_declared) return refuse("Node flags for a grid without node flags");
        if (raw.kind() != 1 && raw.kind() != 2) return refuse("Raw bytes of an unknown kind");
        into.insert(into.end(), raw.data().begin(), raw.data().end());
        break;
      }
      case proto::CreateFeatureItem::kElevations: {
        if (!p.elevations) return refuse("Elevations for a grid without elevations");
        const auto& t = item.elevations().values();
        // The batch is spread into property values first, to share the handling of absent items.
        // Each was made as Float64, so the pointer from get_if below is not null, and what it
        // points to is the optional number.
        std::vector<PropertyValue> values;
        if (auto done = spread(t.count(), t.missing(), little_endian<double>(t.values()), values,
                               maker<PropertyType::Float64>());
            !done)
          return std::unexpected(done.error());
        for (const auto& v : values) p.elevations->push_back(*v.get_if<PropertyType::Float64>());
        break;
      }
      case proto::CreateFeatureItem::kSplitNodes:
        for (const auto& n : item.split_nodes().split_nodes()) {
          geometry::SplitNode node;
          node.node = n.node();
          node.position = point(n.position());
          // Checked before the loop, which reads flags 0 to 7 without looking at the size again.
          if (n.cells_size() != 8) return refuse("A split node without eight cell flags");
          for (int c = 0; c < 8; ++c) node.cells[static_cast<std::size_t>(c)] = n.cells(c);
          p.split_nodes.push_back(node);
        }
        break;
      case proto::CreateFeatureItem::kSplitFaceCells: {
        const auto& batch = item.split_face_cells();
        if (batch.split_face_index() >= p.split_faces.size()) return refuse("Cells of an undeclared split face");
        auto& cells = p.split_faces[batch.split_face_index()].cells;
        for (const auto& c : batch.split_face_cells()) cells.emplace_back(c.cell(), static_cast<std::uint8_t>(c.face()));
        break;
      }
      default: break;
    }
  }
  if (!feature) return refuse("No feature header in the stream");
  DecodedFeature out;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // An end marker is required of every geometry, the feature included, so a stream that was cut
    // off does not pass as a shorter one. The number in the message is the place among all
    // headers: with the feature sent first, geometry 2 is part 1.
    if (!built[i].ended) return refuse(fmt::format("Geometry {} without end marker", i));
    // The other geometries keep the order of their headers, because differences pairs parts by
    // position.
    if (i == *feature) out.feature = std::move(built[i].part);
    else out.parts.push_back(std::move(built[i].part));
  }
  return out;
}

namespace {

std::vector<DecodedProperty> properties_of(const geometry::GeometryHeader& h) {
  std::vector<DecodedProperty> out;
  for (const auto& gp : h.properties) {
    DecodedProperty p{gp.property.name(), gp.property.property_type(), gp.kind, {}};
    for (std::size_t i = 0; i < gp.property.len(); ++i) {
      PropertyValue v = gp.property.get_value(i);
      // The stream carries milliseconds, so a finer timestamp is cut to the same precision here.
      // Otherwise a value such as 1.0005 ms would differ from its uploaded self. An absent
      // timestamp is left as it is.
      if (const auto* t = v.get_if<PropertyType::Timestamp>(); t && *t) {
        v = PropertyValue::of<PropertyType::Timestamp>(geometry::Timestamp::from_millis((*t)->to_millis()));
      }
      p.values.push_back(std::move(v));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The in-memory twin of from_header for the fields that all kinds share; the grid fields are left
// to from_buffered.
DecodedPart header_part(PartKind kind, const geometry::GeometryHeader& h) {
  DecodedPart p;
  p.kind = kind;
  p.name = h.name;
  p.origin = h.origin;
  p.temporal_z_axis = h.temporal_z_axis;
  for (const auto& a : h.attributes) {
    // The attribute is first turned into its network message, so that its text is built from the
    // same message type as on the stream side.
    p.attributes.push_back(attribute_text(network::feature_attributes_to_messages(std::nullopt, a)));
  }
  p.properties = properties_of(h);
  return p;
}

// Stores each primitive as a plain list of vertex indices, so that segments, triangles and
// tetrahedra all compare with the index lists of the stream.
template <class P>
void add_mesh(DecodedPart& out, const geometry::BufferedMesh<P>& mesh) {
  out.vertices = mesh.vertices.vec();
  for (const auto& primitive : mesh.primitives.vec()) out.primitives.emplace_back(primitive.vertices.begin(), primitive.vertices.end());
}

void add_region_flags(DecodedPart& out, const std::optional<geometry::RegionFlags>& flags) {
  // Returning early leaves the region list unset, just as from_header does for a grid without a
  // region header.
  if (!flags) return;
  out.regions = flags->regions;
  out.region_flag_esize = flags->flag_esize;
  const auto bytes = flags->data.span();
  out.region_flags.assign(bytes.begin(), bytes.end());
}

}  // namespace

DecodedFeature from_buffered(const geometry::SubdividedGeometry& geometry) {
  DecodedFeature out;
  out.feature = header_part(PartKind::Subdivided, geometry.header);
  for (auto& p : out.feature.properties) p.values.clear();  // the feature's own columns are never sent
  for (const auto& part : geometry.parts) {
    // A profile part travels as the multi-line it is made of.
    const PartKind kind = part.kind == PartKind::Profile ? PartKind::MultiLine : part.kind;
    // Starts from the shared header fields. The branches below go by the type of the stored
    // geometry and not by its kind, so kinds held in the same container share a branch.
    DecodedPart p = header_part(kind, part.header());
    if (const auto* points = part.get<geometry::BufferedPointSet>()) {
      p.vertices = points->points;
    } else if (const auto* tin = part.get<geometry::BufferedMesh<geometry::Triangle>>()) {
      add_mesh(p, *tin);
    } else if (const auto* lines = part.get<geometry::BufferedMesh<geometry::Segment>>()) {
      add_mesh(p, *lines);
    } else if (const auto* tets = part.get<geometry::BufferedMesh<geometry::Tetrahedron>>()) {
      add_mesh(p, *tets);
    } else if (const auto* voxet = part.get<geometry::BufferedVoxet>()) {
      p.bound = voxet->bound;
      p.orientation = voxet->orientation;
      if (voxet->elevation) {
        // Engaged even when the column is empty, to match a header that declares elevations.
        p.elevations.emplace();
        for (std::size_t i = 0; i < voxet->elevation->len(); ++i) p.elevations->push_back(voxet->elevation->get(i));
      }
      add_region_flags(p, voxet->region_flags);
    } else if (const auto* grid = part.get<geometry::BufferedSGrid>()) {
      p.bound = grid->bound;
      p.vertices = grid->points.vec();
      p.point_aligned = grid->point_aligned;
      add_region_flags(p, grid->region_flags);
      if (grid->node_flags) {
        // Set apart from the bytes, so that a grid with declared flags but no records still
        // compares as declared.
        p.node_flags_declared = true;
        const auto bytes = grid->node_flags->flag_data.span();
        p.node_flags.assign(bytes.begin(), bytes.end());
      }
      p.split_nodes = grid->split_nodes.vec();
      for (const auto& set : grid->split_face_sets) {
        DecodedSplitFace face{set.name, set.sided, {}};
        const auto cells = set.cells.span();
        const auto faces = set.faces.span();
        // Cells and faces are parallel columns: entry i of both describes one split cell, and the
        // two must have the same length.
        for (std::size_t i = 0; i < cells.size(); ++i) face.cells.emplace_back(cells[i], faces[i].value);
        p.split_faces.push_back(std::move(face));
      }
    }
    out.parts.push_back(std::move(p));
  }
  return out;
}

namespace {

// Gives the number of the enumerator, not its name.
std::string kind_name(PartKind k) { return std::to_string(static_cast<unsigned>(k)); }

// Adds one line for each difference and goes on, so a failing test shows them all at once. The
// label is also a switch: for "feature" the name is compared and the kind is not, for parts the
// other way round.
void compare_part(const std::string& where, const DecodedPart& e, const DecodedPart& a, std::vector<std::string>& out) {
  auto diff = [&](bool same, std::string_view what) {
    if (!same) out.push_back(fmt::format("{}: {} differs", where, what));
  };
  if (e.kind != a.kind && where != "feature") out.push_back(fmt::format("{}: kind {} != {}", where, kind_name(e.kind), kind_name(a.kind)));
  // The upload names every part after the import; only the feature's name
  // is the same in both forms.
  if (where == "feature") diff(e.name == a.name, "name");
  diff(e.origin == a.origin, "origin");
  diff(e.temporal_z_axis == a.temporal_z_axis, "temporal z axis flag");
  diff(e.attributes == a.attributes, "attribute list");
  // Different lengths are reported as counts, which say more than a bare note that the lists
  // differ.
  if (e.vertices.size() != a.vertices.size()) {
    out.push_back(fmt::format("{}: {} vertices != {}", where, e.vertices.size(), a.vertices.size()));
  } else {
    diff(e.vertices == a.vertices, "vertex list");
  }
  diff(e.primitives == a.primitives, "primitive list");
  if (e.properties.size() != a.properties.size()) {
    out.push_back(fmt::format("{}: {} properties != {}", where, e.properties.size(), a.properties.size()));
  } else {
    for (std::size_t i = 0; i < e.properties.size(); ++i) {
      const auto& ep = e.properties[i];
      const auto& ap = a.properties[i];
      // At most one line for each property: values are compared only if the declarations agree,
      // and their content only if the lengths agree.
      if (ep.name != ap.name || ep.type != ap.type || ep.kind != ap.kind) {
        out.push_back(fmt::format("{}: property {} declared differently ({} / {})", where, i, ep.name, ap.name));
      } else if (ep.values.size() != ap.values.size()) {
        out.push_back(fmt::format("{}: property {} has {} values != {}", where, ep.name, ep.values.size(), ap.values.size()));
      } else if (ep.values != ap.values) {
        out.push_back(fmt::format("{}: property {} values differ", where, ep.name));
      }
    }
  }
  diff(e.bound == a.bound, "grid bound");
  diff(e.orientation == a.orientation, "grid orientation");
  diff(e.elevations == a.elevations, "elevation list");
  diff(e.regions == a.regions, "region list");
  diff(e.region_flags == a.region_flags, "region-flag bytes");
  diff(e.region_flag_esize == a.region_flag_esize, "region-flag record size");
  diff(e.node_flags_declared == a.node_flags_declared, "node-flag declaration");
  diff(e.node_flags == a.node_flags, "node-flag bytes");
  diff(e.split_nodes == a.split_nodes, "split-node list");
  diff(e.split_faces == a.split_faces, "split faces");
  diff(e.point_aligned == a.point_aligned, "property alignment");
}

}  // namespace

// An empty result means that the two are equal in all compared fields.
std::vector<std::string> differences(const DecodedFeature& expected, const DecodedFeature& actual) {
  std::vector<std::string> out;
  compare_part("feature", expected.feature, actual.feature, out);
  // With unequal counts the parts can't be paired by position, and comparing them anyway would
  // bury the cause under follow-up differences.
  if (expected.parts.size() != actual.parts.size()) {
    out.push_back(fmt::format("{} parts != {}", expected.parts.size(), actual.parts.size()));
    return out;
  }
  for (std::size_t i = 0; i < expected.parts.size(); ++i) compare_part(fmt::format("part {}", i), expected.parts[i], actual.parts[i], out);
  return out;
}

}  // namespace oxa::testing::reader_kit
