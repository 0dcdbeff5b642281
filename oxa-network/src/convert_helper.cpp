/*
 * Turns geometry, property, attribute and texture values into the messages of the upload, in one
 * of two forms. The builders fill protobuf objects, while the append functions write the wire
 * bytes of a whole CreateFeatureItem straight onto the end of a string. The direct writers work in
 * two passes: sizes are summed from the inside out, because a length stands before its content,
 * then append_exact grows the string once and a lambda fills it from front to back. The two passes
 * must leave out the same fields, so a change to one needs the same change in the other. No state
 * is kept between calls.
 */
#include "oxa/network/convert_helper.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace oxa::network {
namespace {

// -0.0 == 0.0, so this turns -0.0 into +0.0 and leaves everything else (NaN included).
double plain_zero(double v) { return v == 0.0 ? 0.0 : v; }
// A float overload of its own, so that float channels are not widened to double and narrowed
// again.
float plain_zero(float v) { return v == 0.0f ? 0.0f : v; }

// Replaces what the field held. The length is passed explicitly, since an id may contain zero
// bytes.
void set_id(std::string* field, GeometryIdView id) {
  field->assign(reinterpret_cast<const char*>(id.data()), id.size());
}

// Copies the mask unchanged, bit order included. An empty mask gives an empty string.
std::string mask_bytes(MissingMask missing) {
  return std::string(reinterpret_cast<const char*>(missing.data()), missing.size());
}

// Adds to what `out` already holds, so a caller wanting just these values must pass an empty
// string.
template <class T>
void append_little_endian(std::string& out, std::span<const T> values) {
  // On a big-endian host the plain copy would put the bytes on the wire in reverse, so such a
  // build stops here.
  static_assert(std::endian::native == std::endian::little, "values are copied as they lie in memory");
  out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

// The common frame of the list-like property batches. `variant` is the mutable accessor of one
// member of the values oneof, and `fill` puts the converted values into it.
template <class Values, class Fill>
proto::PropertyBatch list_batch(MissingMask missing, GeometryIdView geometry_id, std::uint64_t count,
                                Values* (proto::PropertyBatch::*variant)(), Fill&& fill) {
  proto::PropertyBatch batch;
  // Calling the accessor already selects the oneof member, so a batch without values still tells
  // its type.
  Values& values = *(batch.*variant)();
  // The count comes from the caller and not from the number of values, as missing items may have
  // no value of their own.
  values.set_count(count);
  values.set_missing(mask_bytes(missing));
  fill(values);
  set_id(batch.mutable_geometry_id(), geometry_id);
  return batch;
}

// Adds one inner list per value, in order. An empty vector still gets its (empty) list, so later
// values keep their positions.
template <class List, class T>
void fill_lists(google::protobuf::RepeatedPtrField<List>& out, std::span<const std::vector<T>> values) {
  out.Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) out.Add()->mutable_items()->Add(v.begin(), v.end());
}

// Makes one IndexList of N indices per item. The direct counterpart is append_primitives, which
// writes the same nesting as bytes.
template <std::size_t N>
google::protobuf::RepeatedPtrField<proto::IndexList> index_lists(
    std::span<const std::array<std::uint64_t, N>> items) {
  google::protobuf::RepeatedPtrField<proto::IndexList> out;
  out.Reserve(static_cast<int>(items.size()));
  for (const auto& item : items) out.Add()->mutable_indices()->Add(item.begin(), item.end());
  return out;
}

// The bytes put_varint will write: one per started group of 7 bits. 0 and 127 take one byte, 128
// and 300 take two, the largest 64-bit value takes ten.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low 7 bits first, with the top bit set on each byte that has a successor. 300 becomes
// 0xAC 0x02: 300 & 0x7F is 0x2C, plus 0x80, then 300 >> 7 is 2. There is no bounds check, so the
// room must have been counted with varint_size.
char* put_varint(std::uint64_t v, char* p) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* put_double(double v, char* p) {
  static_assert(std::endian::native == std::endian::little, "doubles are copied as they lie in memory");
  // A copy instead of a store through a double pointer, because `p` may have any alignment within
  // the string.
  std::memcpy(p, &v, 8);
  return p + 8;
}

// Key of field 1 or 2 with wire type 2 (length-delimited): one byte each.
constexpr char kField1Bytes = 0x0A;
constexpr char kField2Bytes = 0x12;

// Grows `out` by `size` bytes and hands the write position to `write`.
template <class Write>
void append_exact(std::string& out, std::size_t size, Write&& write) {
  // Kept as an offset, since the resize may move the string's memory and make an earlier pointer
  // invalid.
  const std::size_t start = out.size();
  out.resize(start + size);
  char* end = write(out.data() + start);
  // The length prefixes were computed before the writing, so a writer that ends elsewhere has
  // produced an item whose lengths do not fit its content. The string has already grown when this
  // throws.
  if (end != out.data() + start + size) throw std::logic_error("an item was written with the size computed for it");
}

// One key byte, one length byte and the id's 16 bytes, 18 in total.
std::size_t id_field_size() { return 2 + 16; }

// Writes the field unconditionally, unlike put_bytes_field, which skips an empty value. The view
// must hold 16 bytes, as the size is fixed here and in id_field_size.
char* put_id_field(char* p, GeometryIdView id) {
  *p++ = kField2Bytes;
  *p++ = 16;
  std::memcpy(p, id.data(), 16);
  return p + 16;
}

// The size of an IndexList's content, without the key and length that the batch puts before it.
// For {1, 2, 300} the packed indices take 1 + 1 + 2 = 4 bytes, so the result is 1 + 1 + 4 = 6.
template <std::size_t N>
std::size_t index_list_size(const std::array<std::uint64_t, N>& item) {
  std::size_t packed = 0;
  for (const auto i : item) packed += varint_size(i);
  return 1 + varint_size(packed) + packed;  // one packed field; N > 0 so it is never empty
}

// Writes three nested levels: the item, its batch of lists, and the packed indices in each list.
// One triangle {1, 2, 300} has a list of 6 bytes, so the batch is 18 + 1 + 1 + 6 = 26 and the item
// 28 bytes. Without primitives an item holding just the id is still written.
template <std::size_t N>
void append_primitives(std::span<const std::array<std::uint64_t, N>> items, GeometryIdView id, std::string& out) {
  std::size_t batch = id_field_size();
  for (const auto& item : items) {
    const std::size_t list = index_list_size(item);
    // The list's own key and length count towards the batch, whose length must be known before its
    // first byte is written.
    batch += 1 + varint_size(list) + list;
  }
  append_exact(out, 1 + varint_size(batch) + batch, [&](char* p) {
    *p++ = 0x1A;  // CreateFeatureItem.primitives
    p = put_varint(batch, p);
    for (const auto& item : items) {
      const std::size_t list = index_list_size(item);
      *p++ = kField1Bytes;
      p = put_varint(list, p);
      // index_list_size returns the outer length, but the inner field needs the length of the
      // packed indices by itself, so it is summed again. The two keys look alike because both
      // levels use field 1.
      std::size_t packed = 0;
      for (const auto i : item) packed += varint_size(i);
      *p++ = kField1Bytes;
      p = put_varint(packed, p);
      for (const auto i : item) p = put_varint(i, p);
    }
    return put_id_field(p, id);
  });
}

}  // namespace

// Gives the bytes of the message that vertex_batch_to_message builds, without an object per point.
// The point (1, 0, 2) has 18 bytes of content and takes 20 with its key and length, so with the
// 18-byte id field the batch is 38 and the item 40 bytes.
void append_vertex_item(std::span<const geometry::Point> points, GeometryIdView geometry_id, std::string& out) {
  // Shared by both passes, so that the counted and the written lengths agree. A present coordinate
  // takes a tag and 8 bytes. -0.0 compares equal to 0.0 and is left out, as plain_zero arranges
  // for the message form, while NaN compares unequal and is written.
  auto point_size = [](const geometry::Point& q) {
    return 9 * static_cast<std::size_t>((q.x != 0.0) + (q.y != 0.0) + (q.z != 0.0));
  };
  std::size_t batch = id_field_size();
  for (const auto& q : points) batch += 2 + point_size(q);  // a point takes at most 27 bytes: one length byte
  append_exact(out, 1 + varint_size(batch) + batch, [&](char* p) {
    *p++ = 0x12;  // CreateFeatureItem.vertices
    p = put_varint(batch, p);
    // A point at the origin still gets its key and a zero length. Dropping it would shift the
    // indices of the points after it.
    for (const auto& q : points) {
      *p++ = kField1Bytes;
      *p++ = static_cast<char>(point_size(q));
      if (q.x != 0.0) {
        *p++ = 0x09;
        p = put_double(q.x, p);
      }
      if (q.y != 0.0) {
        *p++ = 0x11;
        p = put_double(q.y, p);
      }
      if (q.z != 0.0) {
        *p++ = 0x19;
        p = put_double(q.z, p);
      }
    }
    return put_id_field(p, geometry_id);
  });
}

namespace {

// Fields as protobuf writes them: a varint left out when zero, bytes left out
// when empty.
std::size_t varint_field_size(std::uint64_t v) { return v != 0 ? 1 + varint_size(v) : 0; }
// Must leave out the field under the same condition as put_bytes_field, or append_exact finds a
// wrong length.
std::size_t bytes_field_size(std::size_t n) { return n != 0 ? 1 + varint_size(n) + n : 0; }

// The writing side of varint_field_size. `tag` is the complete key byte, which limits it to field
// numbers up to 15.
char* put_varint_field(char tag, std::uint64_t v, char* p) {
  if (v == 0) return p;
  *p++ = tag;
  return put_varint(v, p);
}

// The early return also keeps memcpy from being called with the null pointer that an empty view
// may have.
char* put_bytes_field(char tag, const void* data, std::size_t n, char* p) {
  if (n == 0) return p;
  *p++ = tag;
  p = put_varint(n, p);
  std::memcpy(p, data, n);
  return p + n;
}

// A CreateFeatureItem around a PropertyBatch: property_index (1), the values
// (`values_tag`, `values_size` bytes written by `put_values`), geometry_id
// (6), in the order protobuf writes them: the oneof of values where its first
// field stands, before geometry_id.
template <class PutValues>
void append_property_batch(std::uint32_t property_index, char values_tag, std::size_t values_size,
                           GeometryIdView geometry_id, std::string& out, PutValues&& put_values) {
  // The values' key and length are counted even when their content is empty, so the reader still
  // learns which type the batch has. With property index 7, 11 bytes of values and a 16-byte id
  // the batch is 2 + 1 + 1 + 11 + 18 = 33 bytes.
  const std::size_t batch = varint_field_size(property_index) + 1 + varint_size(values_size) + values_size +
                            bytes_field_size(geometry_id.size());
  append_exact(out, 1 + varint_size(batch) + batch, [&](char* p) {
    *p++ = 0x22;  // CreateFeatureItem.property_values
    p = put_varint(batch, p);
    p = put_varint_field(0x08, property_index, p);
    *p++ = values_tag;
    p = put_varint(values_size, p);
    p = put_values(p);
    return put_bytes_field(0x32, geometry_id.data(), geometry_id.size(), p);
  });
}

}  // namespace

// `ends` holds cumulative end offsets into `text`. They must not decrease or pass the end of
// `text`, because the lengths are plain unsigned differences. `count` and `missing` are written as
// given and are not compared with the number of texts.
void append_text_batch_item(std::string_view text, std::span<const std::size_t> ends, MissingMask missing,
                            std::uint64_t count, std::uint32_t property_index, GeometryIdView geometry_id,
                            std::string& out) {
  // StringValues: each text (field 2, empty ones too), count (3) and missing (4) when set.
  std::size_t values = 0;
  // Each text starts where the one before it ended. For "abcde" with ends 3, 3, 5 the lengths are
  // 3, 0 and 2, and the fields take 5 + 2 + 4 = 11 bytes.
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    values += 1 + varint_size(end - from) + (end - from);
    from = end;
  }
  values += varint_field_size(count) + bytes_field_size(missing.size());
  append_property_batch(property_index, 0x2A, values, geometry_id, out, [&](char* p) {
    // Walks the offsets again exactly as the size pass did. An empty text still writes its key and
    // a zero length, since leaving it out would shift the texts that follow.
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      *p++ = kField2Bytes;
      p = put_varint(end - start, p);
      std::memcpy(p, text.data() + start, end - start);
      p += end - start;
      start = end;
    }
    p = put_varint_field(0x18, count, p);
    return put_bytes_field(0x22, missing.data(), missing.size(), p);
  });
}

// `values` must already be little-endian bytes, as they are copied unchanged, and `value_count` is
// not compared with their length.
void append_value_batch_item(std::string_view values, std::uint64_t value_count, proto::ValueType value_type,
                             MissingMask missing, std::uint64_t count, std::uint32_t property_index,
                             GeometryIdView geometry_id, std::string& out) {
  // TypedValues: count (1), missing (2), value_count (3), values (4) and
  // value_type (5), each only when set.
  const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(value_type));
  // Three Float64 items with one missing have count 3, a one-byte mask, value_count 2 and 16 value
  // bytes: 2 + 3 + 2 + 18 = 25 bytes, plus 2 when the type's number is a non-zero one below 128.
  const std::size_t typed = varint_field_size(count) + bytes_field_size(missing.size()) +
                            varint_field_size(value_count) + bytes_field_size(values.size()) + varint_field_size(type);
  append_property_batch(property_index, 0x62, typed, geometry_id, out, [&](char* p) {
    p = put_varint_field(0x08, count, p);
    p = put_bytes_field(0x12, missing.data(), missing.size(), p);
    p = put_varint_field(0x18, value_count, p);
    p = put_bytes_field(0x22, values.data(), values.size(), p);
    return put_varint_field(0x28, type, p);
  });
}

// The overloads for two, three and four indices give callers plain functions, while the template
// stays private to this file.
void append_primitive_item(std::span<const std::array<std::uint64_t, 2>> segments, GeometryIdView geometry_id,
                           std::string& out) {
  append_primitives(segments, geometry_id, out);
}

void append_primitive_item(std::span<const std::array<std::uint64_t, 3>> triangles, GeometryIdView geometry_id,
                           std::string& out) {
  append_primitives(triangles, geometry_id, out);
}

void append_primitive_item(std::span<const std::array<std::uint64_t, 4>> tetrahedra, GeometryIdView geometry_id,
                           std::string& out) {
  append_primitives(tetrahedra, geometry_id, out);
}

// Removes the sign of a negative zero, so that protobuf leaves the coordinate out just as
// append_vertex_item does.
proto::Point point_to_proto(const geometry::Point& p) {
  proto::Point out;
  out.set_x(plain_zero(p.x));
  out.set_y(plain_zero(p.y));
  out.set_z(plain_zero(p.z));
  return out;
}

// Reuses the point message with u, v, w in the places of x, y, z, including the treatment of
// negative zero.
proto::Point vec3_to_proto(const geometry::Vec3& v) { return point_to_proto(geometry::Point{v.u, v.v, v.w}); }

proto::GridBound grid_bound_to_proto(const geometry::GridBound& b) {
  proto::GridBound out;
  auto set = [](proto::GridPoint* g, const geometry::IntPoint& p) {
    g->set_u(static_cast<std::uint64_t>(p.x));
    g->set_v(static_cast<std::uint64_t>(p.y));
    g->set_w(static_cast<std::uint64_t>(p.z));
  };
  set(out.mutable_lower(), b.lower);
  set(out.mutable_upper(), b.upper);
  return out;
}

proto::GridOrientation grid_orientation_to_proto(const geometry::GridOrientation& o) {
  proto::GridOrientation out;
  *out.mutable_du() = vec3_to_proto(o.u_direction);
  *out.mutable_dv() = vec3_to_proto(o.v_direction);
  *out.mutable_dw() = vec3_to_proto(o.w_direction);
  return out;
}

proto::Color color_to_proto(const geometry::Color& c) {
  proto::Color out;
  out.set_a(plain_zero(c.a));
  out.set_r(plain_zero(c.r));
  out.set_g(plain_zero(c.g));
  out.set_b(plain_zero(c.b));
  return out;
}

proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::uint8_t> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_bool_values,
                    [&](proto::BoolValues& v) {
                      v.mutable_values()->Reserve(static_cast<int>(values.size()));
                      // A non-zero byte counts as true, so flags need not be exactly 1.
                      for (const std::uint8_t b : values) v.add_values(b != 0);
                    });
}

proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::string> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_string_values,
                    [&](proto::StringValues& v) { v.mutable_values()->Add(values.begin(), values.end()); });
}

proto::PropertyBatch property_batch_to_message(MissingMask missing,
                                               std::span<const std::vector<std::int64_t>> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_vec_int_values,
                    [&](proto::VecIntValues& v) { fill_lists(*v.mutable_values(), values); });
}

proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::vector<double>> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_vec_float64_values,
                    [&](proto::VecFloat64Values& v) { fill_lists(*v.mutable_values(), values); });
}

proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const std::vector<float>> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_vec_float32_values,
                    [&](proto::VecFloat32Values& v) { fill_lists(*v.mutable_values(), values); });
}

proto::PropertyBatch property_batch_to_message(MissingMask missing,
                                               std::span<const std::vector<std::uint8_t>> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  return list_batch(missing, geometry_id, count, &proto::PropertyBatch::mutable_vec_bool_values,
                    [&](proto::VecBoolValues& v) {
                      v.mutable_values()->Reserve(static_cast<int>(values.size()));
                      for (const auto& list : values) {
                        auto* items = v.add_values()->mutable_items();
                        items->Reserve(static_cast<int>(list.size()));
                        // Converts one by one, since the bytes must become bools and a plain range
                        // copy would not spell out the test against zero.
                        for (const std::uint8_t b : list) items->Add(b != 0);
                      }
                    });
}

std::vector<std::int64_t> timestamps_to_millis(std::span<const geometry::UtcDateTime> values) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const auto& t : values) out.push_back(t.unix_millis());
  return out;
}

proto::PropertyBatch property_batch_to_message(MissingMask missing, std::span<const geometry::UtcDateTime> values,
                                               GeometryIdView geometry_id, std::uint64_t count) {
  const std::vector<std::int64_t> millis = timestamps_to_millis(values);
  std::vector<std::uint64_t> raw(millis.size());
  // The cast keeps the bit pattern, so a time before 1970 survives: -1 ms becomes 64 one bits,
  // which read back as a signed number is -1 again.
  for (std::size_t i = 0; i < millis.size(); ++i) raw[i] = static_cast<std::uint64_t>(millis[i]);
  proto::PropertyBatch batch;
  *batch.mutable_typed_values() = property_chunk_to_message_f64(missing, raw, count);
  set_id(batch.mutable_geometry_id(), geometry_id);
  return batch;
}

// Takes raw 8-byte words, whatever number they stand for; the timestamps pass signed milliseconds
// through it. value_type is not set here and keeps the message's default, so a caller with another
// type must set it.
proto::TypedValues property_chunk_to_message_f64(MissingMask missing, std::span<const std::uint64_t> values,
                                                 std::uint64_t count) {
  proto::TypedValues out;
  out.set_count(count);
  out.set_missing(mask_bytes(missing));
  out.set_value_count(values.size());
  append_little_endian(*out.mutable_values(), values);
  return out;
}

// The object form of append_vertex_item. It builds one message per point, which costs more than
// writing the bytes directly.
proto::CreateFeatureItem vertex_batch_to_message(std::span<const geometry::Point> points,
                                                 GeometryIdView geometry_id) {
  proto::CreateFeatureItem item;
  auto& batch = *item.mutable_vertices();
  batch.mutable_vertices()->Reserve(static_cast<int>(points.size()));
  for (const auto& p : points) *batch.add_vertices() = point_to_proto(p);
  set_id(batch.mutable_geometry_id(), geometry_id);
  return item;
}

proto::CreateFeatureItem triangle_batch_to_message(std::span<const std::array<std::uint64_t, 3>> triangles,
                                                   GeometryIdView geometry_id) {
  proto::CreateFeatureItem item;
  auto& batch = *item.mutable_primitives();
  *batch.mutable_primitives() = index_lists(triangles);
  set_id(batch.mutable_geometry_id(), geometry_id);
  return item;
}

// Returns just the lists, without the item and the geometry id that triangle_batch_to_message
// adds. The caller has to place them in a batch.
google::protobuf::RepeatedPtrField<proto::IndexList> tetrahedron_batch_to_message(
    std::span<const std::array<std::uint64_t, 4>> tetrahedra) {
  return index_lists(tetrahedra);
}

google::protobuf::RepeatedPtrField<proto::IndexList> segment_batch_to_message(
    std::span<const std::array<std::uint64_t, 2>> segments) {
  return index_lists(segments);
}

// One split-face index covers the whole batch, so cells of different split faces need separate
// batches.
proto::CreateFeatureItem split_face_batch_to_message(std::uint64_t split_face_index,
                                                     std::span<const std::pair<std::uint64_t, std::uint8_t>> cells,
                                                     GeometryIdView geometry_id) {
  proto::CreateFeatureItem item;
  auto& batch = *item.mutable_split_face_cells();
  batch.mutable_split_face_cells()->Reserve(static_cast<int>(cells.size()));
  // The pair holds the cell index first and the face second. Both are integers, so swapping the
  // names would still compile.
  for (const auto& [cell, face] : cells) {
    auto* c = batch.add_split_face_cells();
    c->set_face(face);
    c->set_cell(cell);
  }
  set_id(batch.mutable_geometry_id(), geometry_id);
  batch.set_split_face_index(split_face_index);
  return item;
}

proto::RawByteBatch raw_bytes_batch_to_message(std::span<const std::uint8_t> data, GeometryIdView geometry_id,
                                               std::uint8_t kind) {
  proto::RawByteBatch out;
  out.set_data(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  set_id(out.mutable_geometry_id(), geometry_id);
  out.set_kind(kind);
  return out;
}

// The values are copied bit for bit, so a negative zero keeps its sign here, unlike in a point.
proto::ElevationBatch elevation_batch_to_message(MissingMask missing, std::span<const double> values,
                                                 GeometryIdView geometry_id, std::uint64_t count) {
  proto::ElevationBatch out;
  set_id(out.mutable_geometry_id(), geometry_id);
  auto& typed = *out.mutable_values();
  typed.set_count(count);
  typed.set_missing(mask_bytes(missing));
  typed.set_value_count(values.size());
  append_little_endian(*typed.mutable_values(), values);
  // The value bytes do not show their type, so the reader depends on this to take them as 8-byte
  // floats.
  typed.set_value_type(proto::ValueType_Float64);
  return out;
}

proto::FeatureAttribute feature_attributes_to_messages(std::optional<std::int32_t> ordering,
                                                       const geometry::FeatureAttribute& attribute) {
  namespace v = geometry::feature_attribute_value;
  proto::FeatureAttribute out;
  out.set_name(attribute.first.to_attribute_name());
  out.set_id(0);
  // Without an ordering the field stays untouched, which is distinct from passing 0 explicitly.
  if (ordering) out.set_ordering(*ordering);
  proto::AttributeValue& value = *out.mutable_value();
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, v::NotSet>) {
          // Nothing is assigned: asking for the mutable member is what selects it in the oneof.
          value.mutable_notset();
        } else if constexpr (std::is_same_v<T, v::Integer>) {
          value.set_intvalue(payload.value);
        } else if constexpr (std::is_same_v<T, v::Float>) {
          value.set_floatvalue(payload.value);
        } else if constexpr (std::is_same_v<T, v::String>) {
          value.set_stringvalue(payload.value);
        } else if constexpr (std::is_same_v<T, v::Bool>) {
          value.set_boolvalue(payload.value);
        } else if constexpr (std::is_same_v<T, v::Color>) {
          *value.mutable_colorvalue() = color_to_proto(payload.value);
        } else {
          // The last branch accepts one type alone. A new kind of attribute value then stops the
          // build here instead of being sent as a time.
          static_assert(std::is_same_v<T, v::TimeStamp>);
          auto& time = *value.mutable_timevalue();
          time.set_seconds(payload.value.seconds);
          // Nanoseconds within one second reach at most 999,999,999, which fits the signed 32-bit
          // field.
          time.set_nanos(static_cast<std::int32_t>(payload.value.nanos));
        }
      },
      attribute.second.value());
  return out;
}

proto::TextureHeader texture_header_to_message(std::uint64_t geom_id, std::string tex_file_path,
                                               std::uint64_t file_size, std::uint64_t id) {
  proto::TextureHeader out;
  out.set_geom_id(geom_id);
  out.set_tex_file_path(std::move(tex_file_path));
  out.set_file_size(file_size);
  // The id travels as bytes, not as a number: 1 becomes 01 followed by seven zero bytes. The
  // one-element array lets it go through the same little-endian copy as the value batches.
  std::array<std::uint64_t, 1> one{id};
  append_little_endian(*out.mutable_id(), std::span<const std::uint64_t>(one));
  return out;
}

}  // namespace oxa::network
