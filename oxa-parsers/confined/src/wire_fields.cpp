/*
 * Turns the values that cross the pipe into plain fields and back. Each put function writes a
 * fixed sequence with no names or tags in the stream, so its get counterpart must read the same
 * fields in the same order, and the two can only be changed together. Lists go as a count and
 * their items, optional values as a presence byte and then the value, variants as the index of
 * their alternative and then its payload. The get functions report bad input through r.damaged,
 * and their loops stop once r.ok() is false. What they return then is partial or a placeholder, so
 * a caller has to look at r.ok() before using it.
 */
#include "wire_fields.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace oxa::parsers::confined::wire {
namespace {

namespace g = geometry;
namespace tracing = helper::tracing;

// put_point and get_point copy a point as its bytes, which the language allows only for a
// trivially copyable type. The fixed sizes stop the build if a type's layout changes under the
// stream.
static_assert(std::is_trivially_copyable_v<g::Point> && sizeof(g::Point) == 24);
static_assert(sizeof(g::Segment) == 16 && sizeof(g::Triangle) == 24 && sizeof(g::Tetrahedron) == 32);

// What the program takes of a trace record at most.
constexpr std::uint64_t kMaxTraceFields = 1024;


// Joins lambdas into one visitor, so that std::visit picks the one for the alternative held. A
// generic lambda among them takes what no other names: the visits of attribute keys use one for
// keys without a payload, so a new key with a payload would compile and lose it. The visits of
// attribute values name each alternative instead, so that a new one does not go unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
T blank() {
  // A Segy key is built around an inner key. SampleInterval only fills the place until
  // get_attributes assigns the key it reads.
  if constexpr (std::is_same_v<T, g::feature_attribute_key::Segy>)
    return T{g::SegyAttributeKey(g::segy_attribute_key::SampleInterval{})};
  else
    return T{};
}

// Makes the alternative that an index from the stream names, with blank contents for the caller to
// fill in. The result stays empty for an index past the last alternative, which is how callers
// recognise an unknown one.
template <class V, std::size_t... I>
std::optional<V> variant_by_index(std::size_t index, std::index_sequence<I...>) {
  std::optional<V> out;
  // The fold over || stops at the first true term. For index 2 the terms for 0 and 1 are false,
  // the third emplaces alternative 2 and yields true, and the rest are not evaluated.
  static_cast<void>(
      ((index == I ? (out.emplace(std::in_place_index<I>, blank<std::variant_alternative_t<I, V>>()), true) : false) ||
       ...));
  return out;
}

template <class V>
std::optional<V> variant_by_index(std::size_t index) {
  return variant_by_index<V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Turns a property type known at run time into a compile-time constant, so that the callable can
// name the C++ type that belongs to it. The return type is deduced, so the callable must return
// the same type for every constant.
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
    // Timestamp leaves the switch for the return below, which gives the function a result on every
    // path. A type added without a case of its own would end up there too and be handled as a
    // timestamp.
    case T::Timestamp: break;
  }
  return f(std::integral_constant<T, T::Timestamp>{});
}

// ---- items of property values ----

void put_int_point(Writer& w, const g::IntPoint& p) {
  w.i64(p.x);
  w.i64(p.y);
  w.i64(p.z);
}

// Each read is a statement of its own because the order matters. Reads written as arguments of one
// call could run in any order.
g::IntPoint get_int_point(Reader& r) {
  g::IntPoint p;
  p.x = r.i64();
  p.y = r.i64();
  p.z = r.i64();
  return p;
}

void put_vec3(Writer& w, const g::Vec3& v) {
  w.f64(v.u);
  w.f64(v.v);
  w.f64(v.w);
}

g::Vec3 get_vec3(Reader& r) {
  g::Vec3 v;
  v.u = r.f64();
  v.v = r.f64();
  v.w = r.f64();
  return v;
}

void put_item(Writer& w, std::int64_t v) { w.i64(v); }
void put_item(Writer& w, double v) { w.f64(v); }
void put_item(Writer& w, float v) { w.f32(v); }
void put_item(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void put_item(Writer& w, const std::string& v) { w.str(v); }

void put_item(Writer& w, const g::Timestamp& v) {
  w.i64(v.date().days_since_epoch());
  w.u32(v.second_of_day());
  w.u32(v.nanosecond());
}

// std::vector<bool> packs its bits and has no data() to copy from, so the items go one byte each.
// This overload is preferred to the template below, which would not compile for it.
void put_item(Writer& w, const std::vector<bool>& v) {
  w.u64(v.size());
  for (bool b : v) w.u8(b ? 1 : 0);
}

// The items go as one block of raw bytes in the machine's own byte order, without a conversion per
// item.
template <class T>
void put_item(Writer& w, const std::vector<T>& v) {
  w.u64(v.size());
  w.put(v.data(), v.size() * sizeof(T));
}

template <class T>
T get_item(Reader& r) {
  if constexpr (std::is_same_v<T, std::int64_t>) return r.i64();
  else if constexpr (std::is_same_v<T, double>) return r.f64();
  else if constexpr (std::is_same_v<T, float>) return r.f32();
  else if constexpr (std::is_same_v<T, bool>) return r.u8() != 0;
  else if constexpr (std::is_same_v<T, std::string>) return r.str();
  else if constexpr (std::is_same_v<T, g::Timestamp>) {
    // Read into locals first, since the order in which a call's arguments are evaluated is not
    // fixed.
    const std::int64_t days = r.i64();
    const std::uint32_t second = r.u32();
    const std::uint32_t nanos = r.u32();
    auto t = g::Timestamp::create(g::Date::from_days_since_epoch(days), second, nanos);
    if (!t) r.damaged("a timestamp out of range");
    // The damage is already reported. The default timestamp only gives the function something to
    // return.
    return t.value_or(g::Timestamp{});
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    std::vector<bool> out;
    for (std::uint64_t n = r.count(1); n > 0 && r.ok(); --n) out.push_back(r.u8() != 0);
    return out;
  } else {
    using E = typename T::value_type;
    T out;
    std::uint64_t n = r.count(sizeof(E));
    // The vector grows by at most kMaxRunItems items before each read, not by the whole count at
    // once. A count that promises more than arrives therefore costs at most one batch too many
    // before the loop stops.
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

g::SegyAttributeKey get_segy_key(Reader& r) {
  auto v = variant_by_index<g::SegyAttributeKey::Variant>(r.u8());
  if (!v) {
    r.damaged("an unknown SEG-Y attribute key");
    // Stands in for the unknown key so that there is something to return. It says nothing about
    // the file.
    return g::segy_attribute_key::SampleInterval{};
  }
  if (auto* extra = std::get_if<g::segy_attribute_key::ExtraTextHeader>(&*v)) extra->n = static_cast<std::uint16_t>(r.u32());
  return g::SegyAttributeKey(std::move(*v));
}

void put_segy_key(Writer& w, const g::SegyAttributeKey& key) {
  // The index is the alternative's position in the variant, so reordering the alternatives changes
  // the stream. Only ExtraTextHeader is followed by a number.
  w.u8(static_cast<std::uint8_t>(key.index()));
  if (const auto* extra = key.as<g::segy_attribute_key::ExtraTextHeader>()) w.u32(extra->n);
}

}  // namespace

// ---- the fields ----

void put_point(Writer& w, const g::Point& p) { w.put(&p, sizeof p); }

g::Point get_point(Reader& r) {
  g::Point p;
  r.get(&p, sizeof p);
  return p;
}

// Writes the type, a presence byte and, if there is one, the item. An absent value keeps its type
// this way: an absent Float64 is two bytes, its code and 0.
void put_value(Writer& w, const g::PropertyValue& value) {
  w.u8(static_cast<std::uint8_t>(value.tag()));
  with_type(value.tag(), [&]<g::PropertyType K>(std::integral_constant<g::PropertyType, K>) {
    // K comes from the value's own tag, so get_if finds its alternative. The optional inside it
    // may still be empty, which is what the presence byte records.
    const auto& item = *value.get_if<K>();
    w.u8(item.has_value() ? 1 : 0);
    if (item) put_item(w, *item);
  });
}

g::PropertyValue get_value(Reader& r) {
  const auto type = get_type(r);
  // Without a type the length of what follows is unknown. The absent Int64 is a placeholder, told
  // from a real one by r.ok().
  if (!type) return g::PropertyValue::absent(g::PropertyType::Int64);
  return with_type(*type, [&]<g::PropertyType K>(std::integral_constant<g::PropertyType, K>) {
    using T = g::PropertyValueType<K>;
    if (r.u8() == 0) return g::PropertyValue::of<K>(std::nullopt);
    return g::PropertyValue::of<K>(std::optional<T>(get_item<T>(r)));
  });
}

// Reads a type code and reports one that names no type. The empty result must not be dereferenced,
// so callers test it or r.ok() first.
std::optional<g::PropertyType> get_type(Reader& r) {
  auto type = g::property_type_from_code(r.u8());
  if (!type) r.damaged("an unknown property type");
  return type;
}

void put_attributes(Writer& w, const g::FeatureAttributeList& list) {
  namespace k = g::feature_attribute_key;
  namespace v = g::feature_attribute_value;
  w.u64(list.size());
  for (const auto& [key, value] : list) {
    // As with the SEG-Y keys, the numbers for keys and values are positions in their variants, and
    // both ends must agree on the order.
    w.u8(static_cast<std::uint8_t>(key.index()));
    std::visit(Overloaded{[&](const k::Segy& s) { put_segy_key(w, s.key); },
                          [&](const k::AdditionalDownload& a) {
                            w.u8(a.replace ? 1 : 0);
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

g::FeatureAttributeList get_attributes(Reader& r) {
  namespace k = g::feature_attribute_key;
  namespace v = g::feature_attribute_value;
  g::FeatureAttributeList out;
  // An entry takes at least two bytes, the index of the key and the index of the value, as for an
  // Id key with a NotSet value.
  for (std::uint64_t n = r.count(2); n > 0 && r.ok(); --n) {
    auto key = variant_by_index<g::FeatureAttributeKey::Variant>(r.u8());
    // The length of an unknown key's payload cannot be known, so nothing after it can be read
    // either. The same holds for an unknown value below.
    if (!key) {
      r.damaged("an unknown attribute key");
      break;
    }
    // variant_by_index made the alternative with blank contents, and the visitor fills it in
    // place. The fields must follow the order of put_attributes.
    std::visit(Overloaded{[&](k::Segy& s) { s.key = get_segy_key(r); },
                          [&](k::AdditionalDownload& a) {
                            a.replace = r.u8() != 0;
                            if (r.u8() != 0) a.suffix = r.str();
                          },
                          [&](k::Custom& c) { c.name = r.str(); }, [](auto&) {}},
               *key);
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

void put_properties(Writer& w, const g::GeometryProperties& properties) {
  w.u64(properties.size());
  for (const auto& p : properties) {
    w.u8(static_cast<std::uint8_t>(p.kind));
    w.u8(static_cast<std::uint8_t>(p.property.property_type()));
    w.str(p.property.name());
    w.u64(p.property.len());
    for (std::size_t i = 0; i < p.property.len(); ++i) put_value(w, p.property.get_value(i));
  }
}

// Fails in two ways that a caller must tell apart. A refused push_value comes back as the error of
// the result, while damaged input comes back as a successful but partial list, with the damage
// recorded in the reader.
helper::Result<g::GeometryProperties> get_properties(Reader& r) {
  g::GeometryProperties out;
  for (std::uint64_t n = r.count(11); n > 0 && r.ok(); --n) {
    const std::uint8_t kind = r.u8();
    const auto type = get_type(r);
    std::string name = r.str();
    // Must come before the type is dereferenced: an unknown type has been reported as damage by
    // get_type and left the optional empty.
    if (!r.ok()) break;
    // The byte is cast to FeaturePropertyKind below, and only 0 and 1 are accepted.
    if (kind > 1) {
      r.damaged("an unknown property kind");
      break;
    }
    auto property = g::BufferedProperty::create(*type, name);
    for (std::uint64_t items = r.count(2); items > 0 && r.ok(); --items) {
      auto value = get_value(r);
      // After a failed read the value is a placeholder and must not enter the property.
      if (!r.ok()) break;
      // Each push is waited for before the next value is read, so the values keep their order and
      // an error ends the reading at once.
      if (auto pushed = g::Property::push_value(property, std::move(value)).wait(); !pushed)
        return std::unexpected(std::move(pushed.error()));
    }
    out.push_back(g::GeometryProperty{static_cast<g::FeaturePropertyKind>(kind), std::move(property)});
  }
  return out;
}

void put_optional_properties(Writer& w, const std::optional<g::GeometryProperties>& properties) {
  w.u8(properties ? 1 : 0);
  if (properties) put_properties(w, *properties);
}

helper::Result<std::optional<g::GeometryProperties>> get_optional_properties(Reader& r) {
  // No properties is a success holding an empty optional, distinct from an error and from a list
  // with no entries.
  if (r.u8() == 0) return std::optional<g::GeometryProperties>{};
  auto p = get_properties(r);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::optional<g::GeometryProperties>(std::move(*p));
}

void put_bound(Writer& w, const g::GridBound& b) {
  put_int_point(w, b.lower);
  put_int_point(w, b.upper);
}

g::GridBound get_bound(Reader& r) {
  g::GridBound b;
  b.lower = get_int_point(r);
  b.upper = get_int_point(r);
  return b;
}

void put_orientation(Writer& w, const g::GridOrientation& o) {
  put_vec3(w, o.u_direction);
  put_vec3(w, o.v_direction);
  put_vec3(w, o.w_direction);
}

g::GridOrientation get_orientation(Reader& r) {
  g::GridOrientation o;
  o.u_direction = get_vec3(r);
  o.v_direction = get_vec3(r);
  o.w_direction = get_vec3(r);
  return o;
}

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

std::optional<g::RegionFlags> get_region_flags(Reader& r) {
  if (r.u8() == 0) return std::nullopt;
  g::RegionFlags flags;
  for (std::uint64_t n = r.count(16); n > 0 && r.ok(); --n) {
    g::Region region;
    region.region_name = r.str();
    region.position = r.u64();
    flags.regions.push_back(std::move(region));
  }
  // The count is read while the arguments are evaluated, hence before get_bytes takes the bytes
  // that follow it.
  get_bytes(r, flags.data.make_mut(), r.count(1));
  flags.flag_esize = r.u64();
  flags.flag_offset = r.u64();
  flags.flag_bit_length = r.u64();
  return flags;
}

// Writes all values, then all flags, rather than row by row. Absent rows send a value too, so both
// runs have the same number of rows: three rows are 24 bytes of doubles and 3 flag bytes, where 1
// means absent.
void put_elevation(Writer& w, const std::optional<g::NullableColumn<double>>& column) {
  w.u8(column ? 1 : 0);
  if (!column) return;
  w.u64(column->len());
  w.put(column->values().data(), column->len() * sizeof(double));
  for (std::size_t i = 0; i < column->len(); ++i) w.u8(column->is_null(i) ? 1 : 0);
}

std::optional<g::NullableColumn<double>> get_elevation(Reader& r) {
  if (r.u8() == 0) return std::nullopt;
  // Nine bytes a row: eight for the double and one for its flag.
  const std::uint64_t n = r.count(9);
  std::vector<std::uint8_t> bytes;
  get_bytes(r, bytes, n * sizeof(double));
  std::vector<std::uint8_t> absent;
  get_bytes(r, absent, n);
  g::NullableColumn<double> column;
  // Must come before the values are allocated. Until both runs have arrived, n is only a claim of
  // the stream, and bytes may hold fewer than n doubles.
  if (!r.ok()) return column;
  std::vector<double> values(n);
  // An empty column has no buffers to copy between.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  column.append(values, absent);
  return column;
}

// Appends n bytes to whatever out already holds, in pieces of at most kBufferSize. As in get_item,
// memory grows with what arrives: for twice kBufferSize plus one byte there are three reads, the
// last of a single byte.
void get_bytes(Reader& r, std::vector<std::uint8_t>& out, std::uint64_t n) {
  while (n > 0 && r.ok()) {
    const std::size_t take = std::min<std::uint64_t>(n, kBufferSize);
    const std::size_t at = out.size();
    out.resize(at + take);
    r.get(out.data() + at, take);
    n -= take;
  }
}

void put_header_entries(Writer& w, const std::vector<FileHeaderEntry>& entries) {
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
      // The value borrows the encoding of an attribute list by going as a list of one entry. The
      // Id key is filler, and get_header_entries drops it.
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
    // The number of components is fixed by the type, so no count is written.
    if (e.color)
      for (float c : *e.color) w.f32(c);
    // The axis needs no presence byte, because one code, kUnsetZAxisKind, stands for an axis that
    // is not set.
    w.u8(e.z_axis_code());
    w.u8(static_cast<std::uint8_t>(e.geometry_type));
  }
}

std::vector<FileHeaderEntry> get_header_entries(Reader& r) {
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
      // Undoes the one-entry list of put_header_entries. With any other length the value keeps its
      // default.
      if (list.size() == 1) a.value = std::move(list[0].second);
      const std::uint8_t kind = r.u8();
      // TimeStamp serves as the upper bound, so a kind numbered after it would be refused until
      // this test is changed.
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
      // Two locals rather than two reads inside emplace_back, where the path could be read before
      // the kind.
      std::string kind = r.str();
      std::string path = r.str();
      e.textures.emplace_back(std::move(kind), std::move(path));
    }
    if (r.u8() != 0) e.object_path = r.str();
    if (r.u8() != 0) {
      HeaderSrs srs;
      if (r.u8() != 0) srs.proj = r.str();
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
    if (z != kUnsetZAxisKind) e.z_axis = static_cast<ZAxisKind>(z);
    e.geometry_type = static_cast<GeometryType>(r.u8());
    out.push_back(std::move(e));
  }
  return out;
}

// Only text crosses: the cause's message and the context lines. The report that get_report builds
// has the same words but not the original error object.
void put_report(Writer& w, const helper::Report& report) {
  w.str(report.cause_message());
  w.u64(report.contexts().size());
  for (const auto& c : report.contexts()) w.str(c);
}

helper::Report get_report(Reader& r) {
  auto report = helper::Report::msg(r.str());
  for (std::uint64_t n = r.count(8); n > 0 && r.ok(); --n) report.context(r.str());
  return report;
}

void put_level(Writer& w, tracing::Level level) { w.u8(static_cast<std::uint8_t>(level)); }

std::optional<tracing::Level> get_level(Reader& r) {
  const std::uint8_t level = r.u8();
  // Tested first, so that a read that failed is not also reported as an unknown level.
  if (!r.ok()) return std::nullopt;
  if (level < static_cast<std::uint8_t>(tracing::Level::Error) || level > static_cast<std::uint8_t>(tracing::Level::Trace)) {
    r.damaged("a trace record of an unknown level");
    return std::nullopt;
  }
  return static_cast<tracing::Level>(level);
}

void put_trace_fields(Writer& w, const std::vector<tracing::Field>& fields) {
  w.u64(fields.size());
  for (const auto& f : fields) {
    w.str(f.name);
    w.str(f.value);
  }
}

std::vector<tracing::Field> get_trace_fields(Reader& r) {
  std::vector<tracing::Field> out;
  const std::uint64_t n = r.u64();
  // This count is a plain number with a ceiling of its own, tested before any field is read: 1024
  // fields pass, 1025 are damage.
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

}  // namespace oxa::parsers::confined::wire
