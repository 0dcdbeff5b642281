/*
 * Checks the data items of one geometry, counts their values and, with `keep`, decodes them into
 * the geometry. start_geometry has to run first: it sizes the columns and split-face lists that
 * later items subscript, and creates `g.grid`, whose presence marks a grid from then on. add_item
 * then hands an item to the function for its content, while typed_batch_of and add_typed_batch
 * take a numeric batch from its raw bytes to the same check. end_geometry compares the totals with
 * the grid's bounds, so it needs the items complete. decode_kept_items replays these steps with
 * `keep` on, and the box functions at the end work on boxes alone.
 */
#include "feature_items.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace oxa::test_server {

static_assert(std::endian::native == std::endian::little, "typed values are read in place as little-endian");

namespace {

// Distance between two unsigned bounds in either order: 4 and 10 give 6, as do 10 and 4. A plain
// subtraction would wrap for the second pair.
std::uint64_t extent(std::uint64_t lower, std::uint64_t upper) { return upper >= lower ? upper - lower : lower - upper; }

// Saturates at the largest 64-bit number instead of wrapping. The bounds come from a header: 2^40
// times 2^40 would wrap to 0 nodes, and an empty column would then match a huge grid.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::array<std::uint64_t, 3> extents(const proto::GridBound& b) {
  return {extent(b.lower().u(), b.upper().u()), extent(b.lower().v(), b.upper().v()),
          extent(b.lower().w(), b.upper().w())};
}

bool is_sgrid(const StoredGeometry& g) { return g.header.feature_type() == proto::SGrid; }

// The set bits of a word. The build assumes no popcnt instruction, and
// std::popcount then calls a library function for every word.
unsigned bits_set(std::uint64_t x) {
  // Sums neighbouring bits in pairs, then fours, then bytes. For 0xFF the steps give 0xAA (four
  // pairs of 2), 0x44 (two fours of 4) and 0x08.
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  // The multiplication adds all eight byte counts into the top byte. Their sum is at most 64, so
  // it cannot overflow that byte.
  return unsigned((x * 0x0101010101010101ull) >> 56);
}

// Items of a batch with a missing mask: which of `count` items carry a value.
class Presence {
 public:
  Presence(std::uint64_t count, std::string_view missing) : count_(count), missing_(missing) {}

  // The mask is longer than its items, or the values are not one per present item.
  bool fits(std::uint64_t values) const {
    // Ten items allow a mask of at most 2 bytes. A shorter mask is accepted, even an empty one:
    // items past its end count as present.
    if (missing_.size() > (count_ + 7) / 8) return false;
    std::uint64_t absent = 0;
    std::uint64_t byte = 0;
    // Whole words of items first, then the bytes left, the bits past the
    // last item not counted.
    for (const std::uint64_t whole = std::min<std::uint64_t>(missing_.size(), count_ / 8); byte + 8 <= whole;
         byte += 8) {
      // Copied rather than cast, since the mask may start at any address. With 70 items and a
      // 9-byte mask, 8 bytes are counted here as one word and the ninth in the loop below.
      std::uint64_t word;
      std::memcpy(&word, missing_.data() + byte, 8);
      absent += bits_set(word);
    }
    for (; byte < missing_.size(); ++byte) {
      unsigned bits = std::uint8_t(missing_[byte]);
      const std::uint64_t left = count_ - byte * 8;
      // In that ninth byte 70 - 64 = 6 items are left, so only the low 6 bits (0x3F) count. The
      // size check above keeps `left` at 1 or more.
      if (left < 8) bits &= (1u << left) - 1;
      absent += bits_set(bits);
    }
    // Only bits that belong to an item were counted, so `absent` cannot exceed `count_` and the
    // subtraction cannot wrap.
    return count_ - absent == values;
  }
  // A set bit means missing, the lowest bit of a byte standing for its first item: item 10 is bit
  // 2 of byte 1.
  bool present(std::uint64_t i) const {
    return i / 8 >= missing_.size() || ((std::uint8_t(missing_[i / 8]) >> (i % 8)) & 1u) == 0;
  }

 private:
  std::uint64_t count_;
  // A view, not a copy: the mask's bytes must outlive this object.
  std::string_view missing_;
};

// Appends `count` items to `out`, present ones taken in order by `value(k)`.
template <class T, class Value>
void append_items(std::vector<std::optional<T>>& out, const Presence& presence, std::uint64_t count, Value&& value) {
  // Grown by half at least: a column reserved to exactly each batch would be
  // copied whole for every batch.
  const std::size_t wanted = out.size() + count;
  // With 1000 items in a full column of capacity 1000, a batch of 10 reserves 1500 places, not
  // 1010.
  if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() + out.capacity() / 2));
  // Position among the values sent, which moves on for present items only. With item 1 of four
  // missing, items 0, 2 and 3 take values 0, 1 and 2. The caller must have checked `fits` first,
  // or this index could run past the values.
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (presence.present(i)) out.emplace_back(value(next++));
    else out.emplace_back(std::nullopt);
  }
}

template <class T>
T read_le(std::string_view bytes, std::size_t k) {
  // The bytes may lie unaligned inside a received message, so the value is copied out instead of
  // read through a cast pointer.
  T v;
  std::memcpy(&v, bytes.data() + k * sizeof(T), sizeof(T));
  return v;
}

constexpr std::string_view kTypeMismatch = "Property values of another type than their property";
constexpr std::string_view kMaskMismatch = "Property values do not match their missing mask";

// Copies no bytes: mask and values still point into `t`, which has to live as long as the view is
// used.
TypedView view_of(const proto::TypedValues& t) {
  return {t.count(), t.missing(), t.value_count(), t.values(), t.value_type()};
}

// Nothing is appended until type, mask and size have passed, so a refused batch leaves the columns
// as they were. With null outputs it only checks. Ten 64-bit items with two missing need a value
// count of 8 and exactly 64 bytes.
std::optional<std::string> decode_typed(const TypedView& t, proto::ValueType expected,
                                        std::vector<std::optional<double>>* doubles,
                                        std::vector<std::optional<float>>* floats,
                                        std::vector<std::optional<std::int64_t>>* ints, std::string_view mismatch) {
  if (t.value_type != expected) return std::string(kTypeMismatch);
  // Float32 is the one 4-byte type here; doubles and 64-bit integers both take 8.
  const std::size_t width = expected == proto::ValueType_Float32 ? 4 : 8;
  Presence presence(t.count, t.missing);
  // The size compared by division: a value count near 2^64 must not wrap.
  if (!presence.fits(t.value_count) || t.values.size() % width != 0 || t.values.size() / width != t.value_count)
    return std::string(mismatch);
  if (doubles) append_items(*doubles, presence, t.count, [&](std::size_t k) { return read_le<double>(t.values, k); });
  if (floats) append_items(*floats, presence, t.count, [&](std::size_t k) { return read_le<float>(t.values, k); });
  if (ints) append_items(*ints, presence, t.count, [&](std::size_t k) { return read_le<std::int64_t>(t.values, k); });
  return std::nullopt;
}

// Numbers of a numeric property (Int, Timestamp, Float64, Float32): checked
// against their type and mask, counted, and with `keep` decoded.
std::optional<std::string> add_typed_values(StoredGeometry& g, std::uint32_t index, proto::PropertyDataType type,
                                            const TypedView& t, bool keep) {
  // `index` is used unchecked, so it must already be one of the header's properties.
  PropertyValues& column = g.properties[index];
  // Null when values are not kept: decode_typed then runs the same checks without storing
  // anything.
  PropertyValues* out = keep ? &column : nullptr;
  std::optional<std::string> error;
  if (type == proto::PropertyDataType_Float64)
    error = decode_typed(t, proto::ValueType_Float64, out ? &out->float64s : nullptr, nullptr, nullptr, kMaskMismatch);
  else if (type == proto::PropertyDataType_Float32)
    error = decode_typed(t, proto::ValueType_Float32, nullptr, out ? &out->float32s : nullptr, nullptr, kMaskMismatch);
  else
    error = decode_typed(t, proto::ValueType_Int64, nullptr, nullptr, out ? &out->int64s : nullptr, kMaskMismatch);
  if (error) return error;
  // Counts items, missing ones included, because check_grid_properties compares the total with
  // nodes or cells. It comes after the error return so that a refused batch adds nothing.
  column.count += t.count;
  return std::nullopt;
}

// The types whose values travel as TypedValues. The list has to match the first group of cases in
// add_property_values, since add_typed_batch decides by it for the same items.
bool is_numeric(proto::PropertyDataType type) {
  return type == proto::PropertyDataType_Int || type == proto::PropertyDataType_Timestamp ||
         type == proto::PropertyDataType_Float64 || type == proto::PropertyDataType_Float32;
}

std::string unknown_type(std::uint32_t index, proto::PropertyDataType type) {
  return fmt::format("Property {} has an unknown type {}", index, int(type));
}

// Counterpart of decode_typed for values sent as a repeated field, one element per present item:
// the number of elements takes the place of the value count. A null `out` again means check only.
template <class T, class Message, class Convert>
std::optional<std::string> decode_listed(const Message& m, std::vector<std::optional<T>>* out, Convert&& convert) {
  Presence presence(m.count(), m.missing());
  if (!presence.fits(std::uint64_t(m.values_size()))) return std::string(kMaskMismatch);
  if (out) append_items(*out, presence, m.count(), [&](std::size_t k) { return convert(m.values(int(k))); });
  return std::nullopt;
}

template <class List>
auto items_of(const List& list) {
  // The element type is deduced from the list, with the reference stripped by decay, so one
  // template serves the integer, floating-point and bool lists.
  return std::vector<std::decay_t<decltype(list.items(0))>>(list.items().begin(), list.items().end());
}

// The type declared in the header decides which member of the batch's oneof is accepted; a batch
// carrying another one is refused before its content is looked at.
std::optional<std::string> add_property_values(StoredGeometry& g, const proto::PropertyBatch& batch, bool keep) {
  const auto index = batch.property_index();
  PropertyValues& column = g.properties[index];
  PropertyValues* out = keep ? &column : nullptr;
  const auto type = g.header.properties(int(index)).tpe();
  using B = proto::PropertyBatch;
  std::optional<std::string> error;
  std::uint64_t count = 0;
  auto wants = [&](B::ValuesCase c) { return batch.values_case() == c; };
  switch (type) {
    case proto::PropertyDataType_Int:
    case proto::PropertyDataType_Timestamp:
    case proto::PropertyDataType_Float64:
    case proto::PropertyDataType_Float32:
      if (!wants(B::kTypedValues)) return std::string(kTypeMismatch);
      // Returns at once because add_typed_values raises the column's count itself; going on to the
      // end of this function would count the batch twice.
      return add_typed_values(g, index, type, view_of(batch.typed_values()), keep);
    case proto::PropertyDataType_Bool:
      if (!wants(B::kBoolValues)) return std::string(kTypeMismatch);
      count = batch.bool_values().count();
      error = decode_listed(batch.bool_values(), out ? &out->bools : nullptr, [](bool b) { return b; });
      break;
    case proto::PropertyDataType_String:
      if (!wants(B::kStringValues)) return std::string(kTypeMismatch);
      // The count is noted before decoding but added to the column only after the switch, once
      // `error` is known to be empty.
      count = batch.string_values().count();
      error = decode_listed(batch.string_values(), out ? &out->strings : nullptr,
                            [](const std::string& s) { return s; });
      break;
    case proto::PropertyDataType_VecInt:
      if (!wants(B::kVecIntValues)) return std::string(kTypeMismatch);
      count = batch.vec_int_values().count();
      error = decode_listed(batch.vec_int_values(), out ? &out->int64_lists : nullptr,
                            [](const proto::Int64List& l) { return items_of(l); });
      break;
    case proto::PropertyDataType_VecFloat64:
      if (!wants(B::kVecFloat64Values)) return std::string(kTypeMismatch);
      count = batch.vec_float64_values().count();
      error = decode_listed(batch.vec_float64_values(), out ? &out->float64_lists : nullptr,
                            [](const proto::DoubleList& l) { return items_of(l); });
      break;
    case proto::PropertyDataType_VecFloat32:
      if (!wants(B::kVecFloat32Values)) return std::string(kTypeMismatch);
      count = batch.vec_float32_values().count();
      error = decode_listed(batch.vec_float32_values(), out ? &out->float32_lists : nullptr,
                            [](const proto::FloatList& l) { return items_of(l); });
      break;
    case proto::PropertyDataType_VecBool:
      if (!wants(B::kVecBoolValues)) return std::string(kTypeMismatch);
      count = batch.vec_bool_values().count();
      error = decode_listed(batch.vec_bool_values(), out ? &out->bool_lists : nullptr,
                            [](const proto::BoolList& l) { return items_of(l); });
      break;
    default: return unknown_type(index, type);
  }
  if (error) return error;
  column.count += count;
  return std::nullopt;
}

// A batch may end in the middle of a record: only the total length is tested, by check_records in
// end_geometry. The byte totals grow without `keep` too, since that test relies on them.
std::optional<std::string> add_raw_bytes(StoredGeometry& g, const proto::RawByteBatch& raw, bool keep) {
  constexpr int kRegionFlags = 1;
  constexpr int kNodeFlags = 2;
  const auto& extras = g.header.grid_extras();
  if (raw.kind() == kRegionFlags) {
    if (!g.grid || !extras.has_region_flags_header()) return "Region flags for a geometry without region-flag header";
    g.grid->region_flag_bytes += raw.data().size();
    if (keep) g.grid->region_flags += raw.data();
    return std::nullopt;
  }
  if (raw.kind() == kNodeFlags) {
    // A record size of 0 in the header means that the s-grid has no node flags, so any that arrive
    // are refused.
    if (!g.grid || !is_sgrid(g) || extras.node_flags_esize() == 0) return "Node flags for a geometry without node flags";
    g.grid->node_flag_bytes += raw.data().size();
    if (keep) g.grid->node_flags += raw.data();
    return std::nullopt;
  }
  return fmt::format("Raw bytes of unknown kind {}", raw.kind());
}

std::optional<std::string> add_elevations(StoredGeometry& g, const proto::ElevationBatch& batch, bool keep) {
  if (!g.grid || !g.header.grid_extras().has_elevation()) return "Elevations for a geometry without elevation";
  const auto& t = batch.values();
  // Tested ahead of decode_typed, whose own type refusal speaks of property values.
  if (t.value_type() != proto::ValueType_Float64) return "Elevations that are no 64-bit floats";
  if (auto e = decode_typed(view_of(t), proto::ValueType_Float64, keep ? &g.grid->elevations : nullptr, nullptr, nullptr,
                            "Elevations do not match their missing mask"))
    return e;
  // Includes missing elevations, so a grid with gaps still reaches the i-j plane total that
  // end_geometry asks for.
  g.grid->elevation_count += t.count();
  return std::nullopt;
}

std::optional<std::string> add_split_nodes(StoredGeometry& g, const proto::SplitNodeBatch& batch, bool keep) {
  if (!g.grid || !is_sgrid(g)) return "Split nodes for a geometry that is no s-grid";
  // Computed once per batch. The product saturates, so an oversized grid does not wrap to a small
  // limit for the node numbers.
  const std::uint64_t nodes = grid_node_count(g.header.grid_extras().bounds());
  for (const auto& e : batch.split_nodes()) {
    // The copy below writes as many flags as the message holds, so their number has to be settled
    // before it.
    if (e.cells_size() != 8) return "A split node needs eight cell flags";
    // Nodes are numbered from 0: a grid of 60 nodes takes 0 to 59.
    if (e.node() >= nodes) return fmt::format("Split node {} outside the grid of {} nodes", e.node(), nodes);
    if (keep) {
      SplitNode n{e.node(), {e.position().x(), e.position().y(), e.position().z()}, {}};
      std::copy(e.cells().begin(), e.cells().end(), n.cells.begin());
      g.grid->split_nodes.push_back(n);
    }
  }
  // Added after the loop, so a batch refused part-way does not raise the count.
  g.grid->split_node_count += std::uint64_t(batch.split_nodes_size());
  return std::nullopt;
}

std::optional<std::string> add_split_face_cells(StoredGeometry& g, const proto::SplitFaceBatch& batch, bool keep) {
  if (!g.grid || !is_sgrid(g)) return "Split-face cells for a geometry that is no s-grid";
  const auto index = batch.split_face_index();
  // start_geometry sized this list from the split faces declared in the header. It exists without
  // `keep`, whereas `split_faces` has the same length only with it, so the bound is taken from
  // here.
  if (index >= g.grid->split_face_cell_counts.size())
    return fmt::format("Split-face cells for the undeclared split face {}", index);
  for (const auto& c : batch.split_face_cells()) {
    if (c.face() < 0 || c.face() > 5) return fmt::format("Split-face cell with the unknown face {}", c.face());
    if (keep) g.grid->split_faces[index].push_back({c.cell(), c.face()});
  }
  g.grid->split_face_cell_counts[index] += std::uint64_t(batch.split_face_cells_size());
  return std::nullopt;
}

// Grid properties: one value per node, or per cell for cell properties. The
// bound of a voxet-like grid may itself count cells (SEG-Y volumes, RESQML
// voxets), so a cell property of such a grid may also have a value per node.
std::optional<std::string> check_grid_properties(const StoredGeometry& g) {
  const auto& bounds = g.header.grid_extras().bounds();
  const std::uint64_t nodes = grid_node_count(bounds);
  const std::uint64_t cells = grid_cell_count(bounds);
  for (int i = 0; i < g.header.properties_size(); ++i) {
    const auto& p = g.header.properties(i);
    const std::uint64_t count = g.properties[std::size_t(i)].count;
    if (p.kind() == proto::Primitive) {
      // Extents of 11 by 11 by 11 give 1331 nodes and 1000 cells. A cell property of an s-grid
      // must have 1000 values; one of a voxet-like grid may have either number.
      if (count == cells || (!is_sgrid(g) && count == nodes)) continue;
      return fmt::format("Property {} has {} values for {} cells", p.name(), count, cells);
    }
    if (count != nodes) return fmt::format("Property {} has {} values for {} nodes", p.name(), count, nodes);
  }
  return std::nullopt;
}

std::optional<std::string> check_records(std::string_view what, std::uint64_t bytes, std::uint64_t size) {
  // A record size of 0 allows no bytes at all and is handled apart, as the remainder by 0 is
  // undefined. With 4-byte records, 8 bytes pass and 10 are refused.
  if (size == 0 ? bytes != 0 : bytes % size != 0)
    return fmt::format("{} bytes of {} are no whole number of {}-byte records", bytes, what, size);
  return std::nullopt;
}

// Moves the origin by the lower bounds along the three step vectors, then scales each step by its
// extent. With origin x 100, du.x 10 and u from 2 to 5, o.x is 120 and u.x is 30. The edges follow
// the grid's axes, so the box may be oblique.
proto::BoundingBox grid_box(const proto::Point& origin, const proto::GridExtras& extras) {
  const auto& b = extras.bounds();
  const auto& o = extras.orientation();
  const auto n = extents(b);
  auto at = [&](double base, double du, double dv, double dw) {
    return ((base + double(b.lower().u()) * du) + double(b.lower().v()) * dv) + double(b.lower().w()) * dw;
  };
  proto::BoundingBox box;
  box.mutable_o()->set_x(at(origin.x(), o.du().x(), o.dv().x(), o.dw().x()));
  box.mutable_o()->set_y(at(origin.y(), o.du().y(), o.dv().y(), o.dw().y()));
  box.mutable_o()->set_z(at(origin.z(), o.du().z(), o.dv().z(), o.dw().z()));
  auto scaled = [](const proto::Point& axis, std::uint64_t count, proto::Point* out) {
    out->set_x(axis.x() * double(count));
    out->set_y(axis.y() * double(count));
    out->set_z(axis.z() * double(count));
  };
  scaled(o.du(), n[0], box.mutable_u());
  scaled(o.dv(), n[1], box.mutable_v());
  scaled(o.dw(), n[2], box.mutable_w());
  return box;
}

// Reads protocol-buffer fields off bytes; false on anything malformed.
class Wire {
 public:
  explicit Wire(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return at_ == end_; }
  // Seven bits per byte, lowest first, the high bit saying that more follow: 0xE8 0x07 gives 104 +
  // 7 * 128 = 1000.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at_ < end_; shift += 7) {
      const auto byte = std::uint8_t(*at_++);
      // The tenth byte has room for bit 63 alone; a larger value would not fit in 64 bits.
      if (shift == 63 && byte > 1) return false;
      out |= std::uint64_t(byte & 0x7F) << shift;
      if (byte < 0x80) return true;
    }
    // The bytes ended before the number did, or ten bytes did not finish it.
    return false;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t size = 0;
    // The size is compared with the bytes left before the position moves, so a huge length can
    // neither overflow the pointer nor reach past the end.
    if (!varint(size) || size > std::uint64_t(end_ - at_)) return false;
    out = {at_, std::size_t(size)};
    at_ += size;
    return true;
  }
  // The next field's number and wire type.
  bool key(std::uint64_t& field, std::uint64_t& type) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    // The low three bits are the wire type and the rest is the field number: a key of 0x22 is
    // field 4, type 2.
    field = k >> 3;
    type = k & 7;
    return true;
  }

 private:
  // A failed read does not restore the position, so a Wire is of no further use once one of its
  // methods has answered false.
  const char* at_;
  const char* end_;
};

constexpr std::uint64_t kVarint = 0;
constexpr std::uint64_t kLengthDelimited = 2;

}  // namespace

// Only the plain form is read here: each field once, none unknown, the
// numbers within their types. Anything else (a field sent twice, which a
// decoder merges, an unknown one, another oneof member) is left to the
// message's own decoding.
std::optional<TypedBatch> typed_batch_of(std::string_view item) {
  Wire w(item);
  std::uint64_t field = 0, type = 0;
  std::string_view batch_bytes;
  // The property batch must be the entire item. The conditions run left to right, so the content
  // is read only after its key has matched, and bytes left over send the item to full decoding.
  if (!w.key(field, type) || field != 4 || type != kLengthDelimited || !w.bytes(batch_bytes) || !w.done())
    return std::nullopt;
  // Fields that do not occur keep their defaults of zero or empty. The views filled in below point
  // into `item`, so its bytes must outlive the result.
  TypedBatch out;
  std::string_view typed_bytes;
  unsigned seen = 0;
  auto first = [&seen](std::uint64_t f) {
    // The field number is a shift count here, so callers must bound it first; the `||` in both
    // loops does so.
    const unsigned bit = 1u << f;
    const bool fresh = (seen & bit) == 0;
    seen |= bit;
    return fresh;
  };
  std::uint64_t number = 0;
  for (Wire b(batch_bytes); !b.done();) {
    if (!b.key(field, type) || field > 12 || !first(field)) return std::nullopt;
    // A number too large for 32 bits fails this condition and, as field 1 matches no later branch,
    // ends in nullopt.
    if (field == 1 && type == kVarint && b.varint(number) && number <= UINT32_MAX) out.property_index = std::uint32_t(number);
    else if (field == 6 && type == kLengthDelimited && b.bytes(out.geometry_id)) continue;
    else if (field == 12 && type == kLengthDelimited && b.bytes(typed_bytes)) continue;
    else return std::nullopt;
  }
  // Without field 12 the batch carries no typed values. An empty field 12 does set the bit and
  // gives a view of zeros, left for decode_typed to judge.
  if ((seen & (1u << 12)) == 0) return std::nullopt;
  // The nested message numbers its fields anew, so the bits of the outer one must not count as
  // repeats.
  seen = 0;
  TypedView& t = out.values;
  for (Wire v(typed_bytes); !v.done();) {
    if (!v.key(field, type) || field > 5 || !first(field)) return std::nullopt;
    if (field == 1 && type == kVarint && v.varint(t.count)) continue;
    if (field == 2 && type == kLengthDelimited && v.bytes(t.missing)) continue;
    if (field == 3 && type == kVarint && v.varint(t.value_count)) continue;
    if (field == 4 && type == kLengthDelimited && v.bytes(t.values)) continue;
    // A negative enum value is sent sign-extended as a ten-byte varint, which is above INT32_MAX
    // and therefore goes to full decoding.
    if (field == 5 && type == kVarint && v.varint(number) && number <= INT32_MAX) {
      t.value_type = std::int32_t(number);
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> add_typed_batch(StoredGeometry& g, const TypedBatch& batch) {
  const auto type = g.header.properties(int(batch.property_index)).tpe();
  if (is_numeric(type)) return add_typed_values(g, batch.property_index, type, batch.values, false);
  // Gives the same refusals as add_property_values: a known type that is not numeric does not
  // match typed values, and an unknown one is reported as such. The answer thus does not depend on
  // which way an item was read.
  if (proto::PropertyDataType_IsValid(type)) return std::string(kTypeMismatch);
  return unknown_type(batch.property_index, type);
}

// Grids whose box follows from origin, step vectors and bounds, which is why start_geometry asks
// them for an orientation. An s-grid brings a point for each node instead.
bool is_voxet_kind(proto::FeatureType type) {
  return type == proto::Voxet || type == proto::ElevationGrid || type == proto::Segy3d;
}
bool is_grid_kind(proto::FeatureType type) { return is_voxet_kind(type) || type == proto::SGrid; }

// The upper bound is exclusive: u from 0 to 5 makes 5 nodes along u. Equal bounds on an axis make
// the product 0.
std::uint64_t grid_node_count(const proto::GridBound& bound) {
  const auto n = extents(bound);
  return times(times(n[0], n[1]), n[2]);
}

std::uint64_t grid_cell_count(const proto::GridBound& bound) {
  std::uint64_t out = 1;
  // An axis of n nodes has n - 1 cells, but one of a single node keeps 1, so a flat grid still has
  // cells: 5 by 4 by 1 nodes give 4 * 3 * 1 = 12.
  for (std::uint64_t n : extents(bound)) out = times(out, n > 1 ? n - 1 : n);
  return out;
}

std::optional<std::string> start_geometry(StoredGeometry& g, bool keep) {
  // One column per declared property, in header order, so that a batch's property index can
  // subscript it directly.
  g.properties.resize(std::size_t(g.header.properties_size()));
  // `g.grid` stays empty for other kinds; the add functions and end_geometry take that as the sign
  // of no grid.
  if (!is_grid_kind(g.header.feature_type())) return std::nullopt;
  const auto& extras = g.header.grid_extras();
  if (!extras.has_bounds()) return "A grid header without bounds";
  if (is_voxet_kind(g.header.feature_type()) && !extras.has_orientation()) return "A grid header without orientation";
  g.grid.emplace();
  g.grid->split_face_cell_counts.resize(std::size_t(extras.split_faces_metadata_size()));
  if (keep) g.grid->split_faces.resize(std::size_t(extras.split_faces_metadata_size()));
  return std::nullopt;
}

std::optional<std::string> add_item(StoredGeometry& g, const proto::CreateFeatureItem& item, bool keep) {
  switch (item.content_case()) {
    case proto::CreateFeatureItem::kVertices:
      // Points are stored here but not counted. end_geometry compares `g.vertex_count` with the
      // nodes, so the caller must keep that count itself.
      if (g.grid && keep && is_sgrid(g))
        for (const auto& p : item.vertices().vertices()) g.grid->node_points.push_back({p.x(), p.y(), p.z()});
      return std::nullopt;
    case proto::CreateFeatureItem::kPropertyValues: return add_property_values(g, item.property_values(), keep);
    case proto::CreateFeatureItem::kRawBytes: return add_raw_bytes(g, item.raw_bytes(), keep);
    case proto::CreateFeatureItem::kElevations: return add_elevations(g, item.elevations(), keep);
    case proto::CreateFeatureItem::kSplitNodes: return add_split_nodes(g, item.split_nodes(), keep);
    case proto::CreateFeatureItem::kSplitFaceCells: return add_split_face_cells(g, item.split_face_cells(), keep);
    // Other content is passed over without a refusal.
    default: return std::nullopt;
  }
}

void decode_kept_items(StoredGeometry& g, std::span<const std::string_view> items) {
  // The items were checked and counted when they arrived: decoded again in
  // a geometry of their own, they give the same counts and the values.
  StoredGeometry decoded;
  // A separate geometry starts its counts at zero; adding the items to `g` again would double the
  // totals it already holds.
  decoded.header = g.header;
  start_geometry(decoded, true);
  g.items.reserve(items.size());
  for (std::string_view bytes : items) {
    // Appended to whatever `g.items` already holds, so a second call would list the items twice.
    proto::CreateFeatureItem& item = g.items.emplace_back();
    item.ParseFromArray(bytes.data(), int(bytes.size()));
    add_item(decoded, item, true);
  }
  // Only the columns and the grid are replaced; other results, such as the box and the vertex
  // count, stay as they were set on arrival.
  g.properties = std::move(decoded.properties);
  g.grid = std::move(decoded.grid);
}

std::optional<std::string> end_geometry(StoredGeometry& g) {
  if (!g.grid) return std::nullopt;
  const auto& extras = g.header.grid_extras();
  const auto& grid = *g.grid;
  if (auto e = check_grid_properties(g)) return e;
  if (extras.has_elevation()) {
    const auto n = extents(extras.bounds());
    // There is one elevation per i-j position whatever the extent along w: 5 by 4 by 3 nodes need
    // 20.
    const std::uint64_t plane = times(n[0], n[1]);
    if (grid.elevation_count != plane)
      return fmt::format("{} elevations for a grid of {} nodes in the i-j plane", grid.elevation_count, plane);
  }
  if (extras.has_region_flags_header())
    if (auto e = check_records("region flags", grid.region_flag_bytes, extras.region_flags_header().flag_esize()))
      return e;
  // Without a record size there is nothing to check, as add_raw_bytes has refused any node flags.
  if (extras.node_flags_esize() != 0)
    if (auto e = check_records("node flags", grid.node_flag_bytes, extras.node_flags_esize())) return e;
  // A split face's declared length is not compared with its cells: GOCAD
  // files may declare another number than they list.
  if (is_sgrid(g)) {
    const std::uint64_t nodes = grid_node_count(extras.bounds());
    if (g.vertex_count != nodes) return fmt::format("S-grid with {} node points for {} nodes", g.vertex_count, nodes);
  } else {
    // Set here for voxet-like grids only; the box of an s-grid is left as it is.
    g.box = grid_box(g.header.origin(), extras);
  }
  return std::nullopt;
}

void extend_box(proto::BoundingBox& box, bool first, const proto::Point& p) {
  // The first point must overwrite, since a fresh box of zeros would otherwise pull the origin in.
  // Points (1, 2, 3) and (4, 0, 5) give the minimum (1, 0, 3) and the maxima 4, 2 and 5. Only u.x,
  // v.y and w.z are written, so the other components must be zero beforehand.
  if (first) {
    *box.mutable_o() = p;
    box.mutable_u()->set_x(p.x());
    box.mutable_v()->set_y(p.y());
    box.mutable_w()->set_z(p.z());
    return;
  }
  auto* o = box.mutable_o();
  o->set_x(std::min(o->x(), p.x()));
  o->set_y(std::min(o->y(), p.y()));
  o->set_z(std::min(o->z(), p.z()));
  box.mutable_u()->set_x(std::max(box.u().x(), p.x()));
  box.mutable_v()->set_y(std::max(box.v().y(), p.y()));
  box.mutable_w()->set_z(std::max(box.w().z(), p.z()));
}

// Turns maxima into lengths: a minimum x of 1 and a maximum of 4 give u.x = 3. It must run once,
// after the last point; a second run would subtract the minimum again, and extending a finished
// box would compare lengths with coordinates.
void finish_box(proto::BoundingBox& box) {
  box.mutable_u()->set_x(box.u().x() - box.o().x());
  box.mutable_v()->set_y(box.v().y() - box.o().y());
  box.mutable_w()->set_z(box.w().z() - box.o().z());
}

void extend_box_by_corners(proto::BoundingBox& box, bool first, const proto::BoundingBox& of) {
  for (int corner = 0; corner < 8; ++corner) {
    proto::Point p = of.o();
    for (int axis = 0; axis < 3; ++axis) {
      // The three bits of `corner` choose which edges are added to the origin: corner 5 (binary
      // 101) is o + u + w. Trying all eight also covers oblique boxes and edges with negative
      // components.
      if (((corner >> axis) & 1) == 0) continue;
      const proto::Point& edge = axis == 0 ? of.u() : axis == 1 ? of.v() : of.w();
      p.set_x(p.x() + edge.x());
      p.set_y(p.y() + edge.y());
      p.set_z(p.z() + edge.z());
    }
    // Only corner 0 may start the box; passing `first` on for each corner would keep just the last
    // one.
    extend_box(box, first && corner == 0, p);
  }
}

}  // namespace oxa::test_server
