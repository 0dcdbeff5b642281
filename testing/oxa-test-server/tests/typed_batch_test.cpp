// The batches of a column's numbers, read where their bytes lie instead of
// decoded into a message: whatever is read so must be what the message's own
// decoding makes of the same bytes, and every other form is left to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "feature_items.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::test_server {
namespace {

// Protobuf's varint: seven bits per byte, lowest group first, the top bit set while more follow.
// 300 becomes AC 02. The loop tests at its end so that 0 still yields one byte.
std::string wire_varint(std::uint64_t v) {
  std::string out;
  do {
    const auto low = std::uint8_t(v & 0x7F);
    v >>= 7;
    out += char(v ? low | 0x80 : low);
  } while (v);
  return out;
}
// The tag is the field number shifted by three, with wire type 0 for a varint in the low bits:
// field 1 with value 10 gives 08 0A.
std::string wire_number(int field, std::uint64_t v) { return wire_varint(std::uint64_t(field) << 3) + wire_varint(v); }
// Wire type 2 is a length followed by that many bytes. Strings, bytes and nested messages all take
// this form, so calls can be nested to build a message from the inside out.
std::string wire_bytes(int field, const std::string& bytes) {
  return wire_varint((std::uint64_t(field) << 3) | 2) + wire_varint(bytes.size()) + bytes;
}

const std::string kId(16, '\x2a');
// The length is given because the second byte is zero, where a plain C string would end.
const std::string kMissing("\x05\x00", 2);  // items 0 and 2 of 10 without value
const std::string kValues(32, '\x01');  // 8 floats

// The numbers fit together: 10 items less the 2 missing leave 8 values, which is the count in
// field 3.
std::string typed_fields() {
  return wire_number(1, 10) + wire_bytes(2, kMissing) + wire_number(3, 8) + wire_bytes(4, kValues) + wire_number(5, 1);
}
std::string batch_item(const std::string& batch) { return wire_bytes(4, batch); }

struct Case {
  std::string name;
  std::string item;
  bool read_in_place;  // else left to the message's decoding
};

TEST(TypedBatchInPlace, AgreesWithTheDecodedMessageOrLeavesTheItemToIt) {
  proto::CreateFeatureItem canonical;
  auto* batch = canonical.mutable_property_values();
  batch->set_property_index(3);
  batch->set_geometry_id(kId);
  auto* typed = batch->mutable_typed_values();
  typed->set_count(10);
  typed->set_missing(kMissing);
  typed->set_value_count(8);
  typed->set_values(kValues);
  typed->set_value_type(proto::ValueType_Float32);

  const std::string typed_bytes = wire_bytes(12, typed_fields());
  // A case is true only if each field occurs at most once and is known and in range. An index of 1
  // << 32 would be cut to 0 by decoding, and "cut short" keeps 20 bytes of an item of 50.
  const Case cases[] = {
      {"as the message encodes it", canonical.SerializeAsString(), true},
      {"fields in another order", batch_item(wire_bytes(6, kId) + typed_bytes + wire_number(1, 3)), true},
      {"index 0 and an empty typed part left out as defaults", batch_item(wire_bytes(6, kId) + wire_bytes(12, "")),
       true},
      {"typed part sent twice, which decoding merges", batch_item(typed_bytes + wire_number(1, 3) + typed_bytes),
       false},
      {"count sent twice", batch_item(wire_bytes(12, typed_fields() + wire_number(1, 11))), false},
      {"unknown field in the typed part", batch_item(wire_bytes(12, typed_fields() + wire_number(9, 1))), false},
      {"unknown field beside the batch", batch_item(typed_bytes) + wire_number(15, 1), false},
      {"boolean values instead", batch_item(wire_bytes(4, wire_number(3, 1))), false},
      {"no values part at all", batch_item(wire_number(1, 3) + wire_bytes(6, kId)), false},
      {"index past 32 bits, which decoding cuts", batch_item(wire_number(1, std::uint64_t{1} << 32) + typed_bytes),
       false},
      {"negative value type", batch_item(wire_bytes(12, wire_number(5, ~std::uint64_t{0}))), false},
      {"cut short", batch_item(typed_bytes + wire_number(1, 3)).substr(0, 20), false},
      {"a header", wire_bytes(1, wire_bytes(2, "name")), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.item, which therefore has to stay alive and unchanged while the view
    // is compared.
    const auto view = typed_batch_of(c.item);
    EXPECT_EQ(view.has_value(), c.read_in_place);
    // An item left to decoding has nothing to compare; that it was declined is already checked
    // above.
    if (!view) continue;
    proto::CreateFeatureItem decoded;
    // Protobuf's own parser is the reference. If it refused these bytes or found another kind of
    // item, reading them in place would itself be wrong.
    ASSERT_TRUE(decoded.ParseFromString(c.item));
    ASSERT_TRUE(decoded.has_property_values());
    const auto& b = decoded.property_values();
    ASSERT_EQ(b.values_case(), proto::PropertyBatch::kTypedValues);
    EXPECT_EQ(view->property_index, b.property_index());
    EXPECT_EQ(view->geometry_id, b.geometry_id());
    EXPECT_EQ(view->values.count, b.typed_values().count());
    EXPECT_EQ(view->values.missing, b.typed_values().missing());
    EXPECT_EQ(view->values.value_count, b.typed_values().value_count());
    EXPECT_EQ(view->values.values, b.typed_values().values());
    EXPECT_EQ(view->values.value_type, int(b.typed_values().value_type()));
  }
}

}  // namespace
}  // namespace oxa::test_server
