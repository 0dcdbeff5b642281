#include "oxa/network/codec.hpp"

#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/network/messages.hpp"
#include "wire_check.hpp"

namespace oxa::network {
namespace {

namespace pb = google::protobuf;

std::uint8_t* put_varint(std::uint64_t v, std::uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

const pb::Message* values_member(const proto::PropertyBatch& batch) {
  using B = proto::PropertyBatch;
  switch (batch.values_case()) {
    case B::kBoolValues: return &batch.bool_values();
    case B::kStringValues: return &batch.string_values();
    case B::kVecIntValues: return &batch.vec_int_values();
    case B::kVecFloat64Values: return &batch.vec_float64_values();
    case B::kVecFloat32Values: return &batch.vec_float32_values();
    case B::kVecBoolValues: return &batch.vec_bool_values();
    case B::kTypedValues: return &batch.typed_values();
    case B::VALUES_NOT_SET: break;
  }
  return nullptr;
}

// Writes a batch whose sizes were cached by ByteSizeLong: property_index,
// the values member, then geometry_id. All their keys fit one byte.
std::uint8_t* write_property_batch(const proto::PropertyBatch& batch, std::uint8_t* p) {
  if (batch.property_index() != 0) {
    *p++ = 0x08;
    p = put_varint(batch.property_index(), p);
  }
  if (const pb::Message* values = values_member(batch)) {
    *p++ = static_cast<std::uint8_t>((static_cast<unsigned>(batch.values_case()) << 3) | 2);
    p = put_varint(static_cast<std::uint64_t>(values->GetCachedSize()), p);
    p = values->SerializeWithCachedSizesToArray(p);
  }
  if (!batch.geometry_id().empty()) {
    *p++ = 0x32;
    p = put_varint(batch.geometry_id().size(), p);
    std::memcpy(p, batch.geometry_id().data(), batch.geometry_id().size());
    p += batch.geometry_id().size();
  }
  return p;
}

void append_bytes(std::string& out, std::size_t size, auto&& write) {
  const std::size_t start = out.size();
  std::size_t written = 0;
  // Written in place: zeroing the room first would cost a pass over every value byte.
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    auto* begin = reinterpret_cast<std::uint8_t*>(data + start);
    written = static_cast<std::size_t>(write(begin) - begin);
    return start + size;
  });
  if (written != size) throw std::logic_error("a message was written with another size than the one computed for it");
}

// The bytes protobuf writes for a Point: a coordinate whose bits are all zero
// is left out (so -0.0 is written), each other takes a tag and 8 bytes.
std::size_t point_size(const proto::Point& q) {
  return 9 * static_cast<std::size_t>((std::bit_cast<std::uint64_t>(q.x()) != 0) +
                                      (std::bit_cast<std::uint64_t>(q.y()) != 0) +
                                      (std::bit_cast<std::uint64_t>(q.z()) != 0));
}

std::uint8_t* put_coordinate(std::uint8_t tag, double v, std::uint8_t* p) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (bits == 0) return p;
  *p++ = tag;
  // The host order, little-endian, is the wire's.
  std::memcpy(p, &bits, 8);
  return p + 8;
}

std::size_t varint_size(std::uint64_t v) { return pb::io::CodedOutputStream::VarintSize64(v); }

// Writes a vertex item without protobuf's size and write calls per point;
// false (and nothing written) when a message holds unknown fields or the
// item is too large for protobuf.
bool append_vertex_item(const proto::CreateFeatureItem& item, std::string& out) {
  auto no_unknown = [](const pb::Message& m) { return m.GetReflection()->GetUnknownFields(m).empty(); };
  const auto& batch = item.vertices();
  if (!no_unknown(item) || !no_unknown(batch)) return false;
  const auto& points = batch.vertices();
  const std::string& id = batch.geometry_id();
  std::size_t body = id.empty() ? 0 : 1 + varint_size(id.size()) + id.size();
  for (const auto& q : points) {
    // Protobuf's count takes a point's unknown fields in too: a cheaper test than asking for them.
    const std::size_t size = q.ByteSizeLong();
    if (size != point_size(q)) return false;
    body += 2 + size;  // a point takes at most 27 bytes: one length byte
  }
  // Over 2 GiB protobuf's path decides (it refuses).
  if (body > static_cast<std::size_t>(INT_MAX)) return false;
  append_bytes(out, 1 + varint_size(body) + body, [&](std::uint8_t* p) {
    *p++ = 0x12;  // CreateFeatureItem.vertices
    p = put_varint(body, p);
    for (const auto& q : points) {
      const auto x = std::bit_cast<std::uint64_t>(q.x());
      const auto y = std::bit_cast<std::uint64_t>(q.y());
      const auto z = std::bit_cast<std::uint64_t>(q.z());
      if (x != 0 && y != 0 && z != 0) {
        // The common point, all three written: one fixed 29-byte record.
        std::uint8_t record[29] = {0x0A, 27, 0x09};
        std::memcpy(record + 3, &x, 8);
        record[11] = 0x11;
        std::memcpy(record + 12, &y, 8);
        record[20] = 0x19;
        std::memcpy(record + 21, &z, 8);
        std::memcpy(p, record, sizeof record);
        p += sizeof record;
        continue;
      }
      *p++ = 0x0A;  // VertexBatch.vertices
      *p++ = static_cast<std::uint8_t>(point_size(q));
      p = put_coordinate(0x09, q.x(), p);
      p = put_coordinate(0x11, q.y(), p);
      p = put_coordinate(0x19, q.z(), p);
    }
    if (!id.empty()) {
      *p++ = 0x12;  // VertexBatch.geometry_id
      p = put_varint(id.size(), p);
      std::memcpy(p, id.data(), id.size());
      p += id.size();
    }
    return p;
  });
  return true;
}

void log_to_tracing(pb::LogLevel level, const char* file, int line, const std::string& message) {
  using helper::tracing::Level;
  Level ours = Level::Error;
  switch (level) {
    case pb::LOGLEVEL_INFO: ours = Level::Info; break;
    case pb::LOGLEVEL_WARNING: ours = Level::Warn; break;
    default: ours = Level::Error; break;
  }
  constexpr std::string_view target = "oxa_network::protobuf";
  if (!helper::tracing::enabled(ours, target)) return;
  helper::tracing::emit(ours, target, message,
                        {{"file", file != nullptr ? file : ""}, {"line", std::to_string(line)}});
}

}  // namespace

void route_protobuf_logs() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler(&log_to_tracing); });
}

std::size_t encoded_size(const pb::Message& message) {
  // Field order does not change the size, so the generated count holds for
  // the hand-written PropertyBatch order too.
  return message.ByteSizeLong();
}

void encode(const pb::Message& message, std::string& out) {
  route_protobuf_logs();
  const pb::Descriptor* type = message.GetDescriptor();
  if (type == proto::PropertyBatch::descriptor()) {
    const auto& batch = static_cast<const proto::PropertyBatch&>(message);
    append_bytes(out, batch.ByteSizeLong(), [&](std::uint8_t* p) { return write_property_batch(batch, p); });
    return;
  }
  if (type == proto::CreateFeatureItem::descriptor()) {
    const auto& item = static_cast<const proto::CreateFeatureItem&>(message);
    if (item.has_property_values()) {
      const std::size_t size = item.ByteSizeLong();
      append_bytes(out, size, [&](std::uint8_t* p) {
        const auto& batch = item.property_values();
        *p++ = 0x22;
        p = put_varint(static_cast<std::uint64_t>(batch.GetCachedSize()), p);
        return write_property_batch(batch, p);
      });
      return;
    }
    if (item.has_vertices() && append_vertex_item(item, out)) return;
  }
  const std::size_t size = message.ByteSizeLong();
  // Protobuf's own path refuses (and logs) a message over 2 GiB.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    message.AppendToString(&out);
    return;
  }
  // Written in place: AppendToString would zero the room first.
  append_bytes(out, size, [&](std::uint8_t* p) { return message.SerializeWithCachedSizesToArray(p); });
}

std::string encode(const pb::Message& message) {
  std::string out;
  out.reserve(encoded_size(message));
  encode(message, out);
  return out;
}

helper::Result<void> decode_into(std::string_view bytes, pb::Message& out, int nesting_budget) {
  route_protobuf_logs();
  out.Clear();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto failure = detail::check_wire(*out.GetDescriptor(), data, bytes.size(), nesting_budget))
    return std::unexpected(helper::Report::from(NetworkError::decode_failed(std::move(*failure))));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    DecodeFailure failure;
    failure.fault = DecodeFault::Rejected;
    return std::unexpected(helper::Report::from(NetworkError::decode_failed(std::move(failure))));
  }
  return {};
}

}  // namespace oxa::network
