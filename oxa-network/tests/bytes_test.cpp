// Encodings whose bytes are fixed: each case builds a message and compares
// its encoding with the expected bytes.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::network {
namespace {

using testing_hex::bytes;
using testing_hex::hex;
using testing_hex::kIdHex;

// A std::string, so that the cases can join it to literals with +.
std::string id_hex() { return std::string(kIdHex); }

// Must hold the same bytes as kIdHex: some cases pass this array while the expected text uses the
// hex form.
constexpr std::array<std::uint8_t, 16> kId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One row of the table: a name, a function that gives the encoding, and the expected bytes as hex
// text.
struct ByteCase {
  const char* name;
  std::function<std::string()> encode_it;
  std::string expected;
};

// gtest finds this by its name and prints the case name in failures instead of the raw bytes of
// the struct.
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

// Wraps a function that fills a message into one that encodes it. M has to be named at the call,
// because it cannot be deduced from a lambda.
template <class M>
std::function<std::string()> enc(std::function<void(M&)> fill) {
  // Captured by copy, as the returned function runs long after this call has ended.
  return [fill] {
    M m;
    fill(m);
    const std::string out = encode(m);
    // Checks the size computed in advance against the real output in each case built through enc.
    EXPECT_EQ(out.size(), encoded_size(m)) << "encoded length disagrees with the encoding";
    return out;
  };
}

proto::PropertyBatch bool_batch_of_ten() {
  // Items 2 and 9 have no value; the eight present ones alternate true/false.
  const std::uint8_t mask[] = {0x04, 0x02};
  // Mask bits count from the lowest: 0x04 is item 2, and 0x02 in the second byte is item 8 + 1 =
  // 9. The values list leaves those items out, so it has eight entries for a count of ten.
  const std::uint8_t values[] = {1, 0, 1, 0, 1, 0, 1, 0};
  return property_batch_to_message(mask, std::span<const std::uint8_t>(values), kId, 10);
}

// Builds count values 1.0, 2.0 and so on, none of them missing.
proto::TypedValues float64_values(std::uint64_t count) {
  std::vector<std::uint64_t> raw;
  // The chunk function takes 64-bit patterns, so the doubles go in by their bits; 1.0 shows up in
  // the output as 00 00 00 00 00 00 F0 3F.
  for (std::uint64_t i = 0; i < count; ++i) raw.push_back(std::bit_cast<std::uint64_t>(1.0 + static_cast<double>(i)));
  // One bit per item, rounded up to whole bytes: 2 items need 1 byte and 300 need 38.
  const std::vector<std::uint8_t> mask((count + 7) / 8, 0);
  auto typed = property_chunk_to_message_f64(mask, raw, count);
  // Set by hand, because the chunk function leaves the type out, as Int64BatchWritesNoValueType
  // shows. It adds the bytes 28 02.
  typed.set_value_type(proto::ValueType_Float64);
  return typed;
}

// The expected text is protobuf wire format. A key is the field number times 8 plus the wire type,
// so 08 is field 1 as a varint and 1A is field 3 with a length. BA 3E is a key of two bytes: 0x3A
// + 0x3E * 128 = 7994, which is field 999 with wire type 2. Several rows differ only in presence:
// a zero in a field that tracks presence is written, and elsewhere it leaves no bytes.
const ByteCase kCases[] = {
    // Shared records and API messages.
    {"IntValueZeroIsWritten", enc<proto::AttributeValue>([](auto& m) { m.set_intvalue(0); }), "08 00"},
    {"IntValueZeroInsideFeatureAttribute",
     enc<proto::FeatureAttribute>([](auto& m) { m.mutable_value()->set_intvalue(0); }), "1A 02 08 00"},
    {"NotSetHasTwoByteKey", enc<proto::AttributeValue>([](auto& m) { m.mutable_notset(); }), "BA 3E 00"},
    {"AttributeValueWithoutMemberIsEmpty", enc<proto::AttributeValue>([](auto&) {}), ""},
    {"ValueObjectWithoutMember", enc<proto::FeatureAttribute>([](auto& m) { m.mutable_value(); }), "1A 00"},
    {"NoValueObject", enc<proto::FeatureAttribute>([](auto& m) { m.set_name("a"); }), "0A 01 61"},
    {"OrderingZeroIsWritten", enc<proto::FeatureAttribute>([](auto& m) { m.set_ordering(0); }), "20 00"},
    {"ZeroColorIsEmpty", enc<proto::Color>([](auto&) {}), ""},
    {"ZeroColorAsValue", enc<proto::AttributeValue>([](auto& m) { m.mutable_colorvalue(); }), "2A 00"},
    {"NegativeZeroColorIsEmpty",
     enc<proto::AttributeValue>([](auto& m) {
       *m.mutable_colorvalue() = color_to_proto(geometry::Color{-0.0f, -0.0f, 0.0f, -0.0f});
     }),
     "2A 00"},
    {"NanColorComponentIsWritten",
     enc<proto::Color>([](auto& m) { m = color_to_proto(geometry::Color{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}); }),
     "0D 00 00 C0 7F"},
    {"ColorComponentsInOrder",
     enc<proto::Color>([](auto& m) { m = color_to_proto(geometry::Color{1.0f, 0.5f, 0.0f, 0.25f}); }),
     "0D 00 00 80 3F 15 00 00 00 3F 25 00 00 80 3E"},
    {"SrsByEpsgWithTraditionalAxes",
     enc<proto::RequestSrs>([](auto& m) {
       // The code lies two levels down: 12 05 opens params, 42 03 opens epsg, and 08 E6 21 is 0x66
       // + 0x21 * 128 = 4326.
       m.mutable_params()->mutable_epsg()->set_code(4326);
       // This enum value is 0 and is still written, as 18 00.
       m.set_axis_mapping(proto::TraditionalGis);
     }),
     "12 05 42 03 08 E6 21 18 00"},
    {"SrsByIdWithAuthorityAxes",
     enc<proto::RequestSrs>([](auto& m) {
       // The id sits directly in field 1, without the nested messages of the case above.
       m.set_srsid(4326);
       m.set_axis_mapping(proto::AuthorityCompliant);
     }),
     "08 E6 21 18 01"},
    {"SrsIdZeroIsWritten", enc<proto::RequestSrs>([](auto& m) { m.set_srsid(0); }), "08 00"},
    {"IdRequestZeroIsEmpty", enc<proto::IdRequest>([](auto& m) { m.set_id(0); }), ""},
    {"NameRequestEmptyIsEmpty", enc<proto::NameRequest>([](auto& m) { m.set_text(""); }), ""},
    {"NegativeInt32TakesTenBytes", enc<proto::User>([](auto& m) { m.set_id(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"LinkRequestWithRankZero",
     enc<proto::LinkAdjacencyRequest>([](auto& m) {
       m.set_parent_id(5);
       m.set_ref_id(77);
       m.set_target_type(proto::TargetType_Geometry);
       m.set_owner_id(3);
       // A rank of 0 leaves no bytes; the output ends with the owner, 20 03.
       m.set_sibling_rank(0);
     }),
     "08 05 10 4D 18 01 20 03"},
    // Feature class messages.
    {"EmptySubFeatureKindIsWritten",
     enc<proto::NewFeatureAttributeDescription>([](auto& m) { m.set_sub_feature_kind(""); }), "22 00"},
    {"OrderingZeroOfNewAttributeIsWritten",
     enc<proto::NewFeatureAttributeDescription>([](auto& m) { m.set_ordering(0); }), "28 00"},
    {"AttributeWithoutConstraint",
     enc<proto::AddFeatureAttributeRequest>([](auto& m) {
       // The attribute takes five bytes, three for the name and two for the type. Its ordering and
       // constraint were not set, so nothing is written for them.
       m.set_feature_class_id(1);
       m.mutable_attribute()->set_name("a");
       m.mutable_attribute()->set_type(proto::Double);
     }),
     "08 01 12 05 0A 01 61 10 01"},
    // Feature creation messages.
    {"HeaderWithDefaultsWritesNoName",
     enc<proto::Header>([](auto& m) {
       // The empty name and the PointSet type are both defaults and leave no bytes; only the class
       // id and the id remain.
       m.set_name("");
       m.set_feature_type(proto::PointSet);
       m.set_feature_class_id(7);
       // Built with an explicit length, because the first id byte is zero and would end a C string
       // at once.
       m.set_id(std::string(reinterpret_cast<const char*>(kId.data()), kId.size()));
     }),
     "38 07 62 10 " + id_hex()},
    {"HeaderFieldsAscendWithBelongsTo",
     enc<proto::Header>([](auto& m) {
       // The setters run out of field order on purpose: field 9 comes first in the output although
       // the collection, field 13, is set first.
       m.set_belongstocollection("c");
       m.set_commit_id(2);
       m.set_temporal_z_axis(true);
       m.set_coordinatesystem(1);
     }),
     "48 01 6A 01 63 70 02 78 01"},
    {"VertexAtOriginIsEmptyElement",
     [] { return encode(vertex_batch_to_message(std::vector<geometry::Point>{{0, 0, 0}}, kId)); },
     "12 14 0A 00 12 10 " + id_hex()},
    {"VertexAtNegativeZeroIsEmptyElement",
     [] { return encode(vertex_batch_to_message(std::vector<geometry::Point>{{-0.0, 0.0, -0.0}}, kId)); },
     "12 14 0A 00 12 10 " + id_hex()},
    {"VertexCoordinates",
     [] { return encode(vertex_batch_to_message(std::vector<geometry::Point>{{1.0, 0.0, -2.0}}, kId)); },
     "12 26 0A 12 09 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 C0 12 10 " + id_hex()},
    {"VertexItemKeepsNegativeZeroBits",
     enc<proto::CreateFeatureItem>([](auto& m) { m.mutable_vertices()->add_vertices()->set_x(-0.0); }),
     "12 0B 0A 09 09 00 00 00 00 00 00 00 80"},
    {"BoolBatchOfTenWithTwoMissing",
     [] { return encode(bool_batch_of_ten()); },
     "22 10 12 08 01 00 01 00 01 00 01 00 18 0A 22 02 04 02 32 10 " + id_hex()},
    {"PropertyIndexComesFirst",
     [] {
       // The index is set last but written first, as 08 03, ahead of the values.
       auto b = bool_batch_of_ten();
       b.set_property_index(3);
       return encode(b);
     },
     "08 03 22 10 12 08 01 00 01 00 01 00 01 00 18 0A 22 02 04 02 32 10 " + id_hex()},
    {"TypedValuesBeforeGeometryId",
     [] {
       proto::PropertyBatch b;
       // The typed values are field 12 and the geometry id is field 6, yet the values are expected
       // first. This order is not ascending, so a change of serializer would show here.
       b.set_property_index(1);
       *b.mutable_typed_values() = float64_values(2);
       b.set_geometry_id(bytes(kIdHex));
       return encode(b);
     },
     "08 01 62 1B 08 02 12 01 00 18 02 22 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 28 02 32 10 " +
         id_hex()},
    {"TypedValuesBeforeGeometryIdInsideItem",
     [] {
       // The same batch inside an item keeps that order. Its length is 2 + 29 + 18 = 49 bytes,
       // hence 22 31.
       proto::CreateFeatureItem item;
       auto& b = *item.mutable_property_values();
       b.set_property_index(1);
       *b.mutable_typed_values() = float64_values(2);
       b.set_geometry_id(bytes(kIdHex));
       return encode(item);
     },
     "22 31 08 01 62 1B 08 02 12 01 00 18 02 22 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 28 02 32 10 " +
         id_hex()},
    {"Int64BatchWritesNoValueType",
     [] {
       const std::uint8_t mask[] = {0x00};
       // The integer goes in as its plain 64 bits and comes out little-endian, 05 first. There is
       // no 28 key, as no value type is set.
       const std::uint64_t raw[] = {5};
       return encode(property_chunk_to_message_f64(mask, raw, 1));
     },
     "08 01 12 01 00 18 01 22 08 05 00 00 00 00 00 00 00"},
    {"AllItemsMissing",
     [] {
       // All three low bits are set, so no item has a value. The value count of 0 and the empty
       // values are left out; the count and the mask remain.
       const std::uint8_t mask[] = {0x07};
       return encode(property_chunk_to_message_f64(mask, {}, 3));
     },
     "08 03 12 01 07"},
    {"PropertyIndexZeroWritesNoFieldOne",
     [] {
       proto::PropertyBatch b;
       // Adds one empty list, which is written as 12 00. The index was never set, so the output
       // starts with the values, key 42.
       b.mutable_vec_int_values()->add_values();
       b.mutable_vec_int_values()->set_count(1);
       return encode(b);
     },
     "42 04 12 00 18 01"},
    {"EmptyListIsOneElementAbsentItemNone",
     [] {
       // Only item 1 is missing. Item 0 is present with an empty list and gives the element 12 00,
       // while the missing item shows only in the count and the mask.
       const std::uint8_t mask[] = {0x02};
       const std::vector<std::vector<std::int64_t>> lists{{}};
       return encode(property_batch_to_message(mask, std::span<const std::vector<std::int64_t>>(lists), kId, 2));
     },
     "42 07 12 00 18 02 22 01 02 32 10 " + id_hex()},
    {"EmptyStringIsWrittenMissingIsNot",
     [] {
       // The same rule for text: the empty string of item 0 is an element, and item 1 exists only
       // as a mask bit.
       const std::uint8_t mask[] = {0x02};
       const std::vector<std::string> texts{""};
       return encode(property_batch_to_message(mask, std::span<const std::string>(texts), kId, 2));
     },
     "2A 07 12 00 18 02 22 01 02 32 10 " + id_hex()},
    {"VecFloat32AndVecBoolLists",
     [] {
       proto::CreateFeatureItem item;
       const std::uint8_t mask[] = {0x00};
       // One list of two flags held as bytes; they end up packed as 0A 02 01 00 inside a single
       // element.
       const std::vector<std::vector<std::uint8_t>> lists{{1, 0}};
       *item.mutable_property_values() =
           property_batch_to_message(mask, std::span<const std::vector<std::uint8_t>>(lists), kId, 1);
       return encode(item);
     },
     "22 1F 5A 0B 12 04 0A 02 01 00 18 01 22 01 00 32 10 " + id_hex()},
    {"EmptySplitFaceCellStillCounts",
     [] {
       // Both numbers are zero, so the cell has no content, but its empty element 0A 00 must stay
       // or the number of cells would change.
       const std::pair<std::uint64_t, std::uint8_t> cells[] = {{0, 0}};
       return encode(split_face_batch_to_message(0, cells, kId));
     },
     "4A 14 0A 00 12 10 " + id_hex()},
    {"SplitFaceCellWithFaceAndIndex",
     [] {
       // The second number of the pair goes to field 1 and the first to field 2, giving 08 05 10
       // 09. The leading argument 2 is written last, as 18 02.
       const std::pair<std::uint64_t, std::uint8_t> cells[] = {{9, 5}};
       return encode(split_face_batch_to_message(2, cells, kId));
     },
     "4A 1A 0A 04 08 05 10 09 12 10 " + id_hex() + " 18 02"},
    {"TrianglesAsIndexLists",
     [] {
       // The three indices are packed in one field: 0A 03 00 01 02.
       const std::array<std::uint64_t, 3> tris[] = {{0, 1, 2}};
       return encode(triangle_batch_to_message(tris, kId));
     },
     "1A 19 0A 05 0A 03 00 01 02 12 10 " + id_hex()},
    {"ElevationsAsFloat64",
     [] {
       // Item 1 is missing, so a count of 2 comes with a single value. Here the geometry id is
       // field 1 and precedes the values.
       const std::uint8_t mask[] = {0x02};
       const double values[] = {2.0};
       return encode(elevation_batch_to_message(mask, values, kId, 2));
     },
     "0A 10 " + id_hex() + " 12 13 08 02 12 01 02 18 01 22 08 00 00 00 00 00 00 00 40 28 02"},
    {"RawBytesWithKind",
     [] {
       // The zero byte is content like any other and is covered by the length 2.
       const std::uint8_t data[] = {0xAA, 0x00};
       return encode(raw_bytes_batch_to_message(data, kId, 2));
     },
     "0A 02 AA 00 12 10 " + id_hex() + " 18 02"},
    {"TextureHeaderIdIsLittleEndian",
     [] { return encode(texture_header_to_message(1, "a.png", 5, 0x0102)); },
     "10 01 1A 05 61 2E 70 6E 67 20 05 32 08 02 01 00 00 00 00 00 00"},
    {"EmptyItemIsEmpty", enc<proto::CreateFeatureItem>([](auto&) {}), ""},
    {"TextureEmptyPacket", enc<proto::TextureUploadItem>([](auto& m) { m.mutable_texture_empty(); }), "5A 00"},
};

// Runs once for each row of kCases.
class Encoding : public ::testing::TestWithParam<ByteCase> {};

TEST_P(Encoding, MatchesTheFixedBytes) {
  // The expected text goes through bytes and back through hex, so both sides have the same spacing
  // and a mismatch shows as readable bytes.
  EXPECT_EQ(hex(GetParam().encode_it()), hex(bytes(GetParam().expected)));
}

// gtest builds test names from the row names, so these must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, Encoding, ::testing::ValuesIn(kCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Encoding must add to the buffer and never clear it: 78 79 is the text "xy", followed by the same
// request twice.
TEST(Encoding, AppendsToWhatTheBufferHolds) {
  proto::IdRequest r;
  r.set_id(1);
  std::string out = "xy";
  encode(r, out);
  encode(r, out);
  EXPECT_EQ(hex(out), "78 79 08 01 08 01");
}

// The property batches are written in place behind what the buffer holds,
// whether the buffer has to grow or already has the room.
TEST(Encoding, PropertyBatchesAppendBehindWhatTheBufferHolds) {
  // 300 doubles are 2400 bytes, so the lengths here take more than one byte, while the bool batch
  // stays short.
  proto::CreateFeatureItem item;
  *item.mutable_property_values()->mutable_typed_values() = float64_values(300);
  item.mutable_property_values()->set_property_index(2);
  const proto::PropertyBatch bools = bool_batch_of_ten();
  const std::pair<const char*, const google::protobuf::Message*> messages[] = {{"bool batch", &bools},
                                                                                {"typed item", &item}};
  for (const auto& [name, message] : messages) {
    const std::string alone = encode(*message);
    // Without room the string has to reallocate while encoding; with room both copies fit behind
    // "head".
    for (const bool room : {false, true}) {
      std::string out = "head";
      if (room) out.reserve(out.size() + 2 * alone.size());
      encode(*message, out);
      // The second call starts behind real output, so a position counted from the start of the
      // buffer would show up.
      encode(*message, out);
      EXPECT_EQ(out, "head" + alone + alone) << name << (room ? " with room" : " growing");
    }
  }
}

// Vertex items are written without protobuf's serializer; every shape of
// item must still give protobuf's bytes, behind what the buffer holds.
TEST(Encoding, VertexItemsGiveProtobufsBytes) {
  // Builds points of different encoded sizes: y is zero for every third point and left out, while
  // z is -0.0 for every fifth and, by its bits, written. Point 0 has both.
  auto points = [](std::size_t n) {
    proto::CreateFeatureItem item;
    auto& batch = *item.mutable_vertices();
    for (std::size_t i = 0; i < n; ++i) {
      auto* p = batch.add_vertices();
      p->set_x(400000.0 + double(i));
      p->set_y(i % 3 == 0 ? 0.0 : -5.5);
      p->set_z(i % 5 == 0 ? -0.0 : double(i));
    }
    batch.set_geometry_id(std::string(16, '\x07'));
    return item;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::function<proto::CreateFeatureItem()>> cases[] = {
      {"no points, no id", [] {
         // Selects the vertices member but adds nothing to it, so the item still has an empty
         // field to write.
         proto::CreateFeatureItem item;
         item.mutable_vertices();
         return item;
       }},
      {"points without id", [&] {
         auto item = points(3);
         // With no id the batch must end after its points, without an empty id field.
         item.mutable_vertices()->clear_geometry_id();
         return item;
       }},
      {"id longer than 127 bytes", [&] {
         auto item = points(1);
         // A length of 300 takes two bytes, AC 02, which also changes the lengths around it.
         item.mutable_vertices()->set_geometry_id(std::string(300, 'g'));
         return item;
       }},
      {"non-finite and zero coordinates", [&] {
         proto::CreateFeatureItem item;
         auto& batch = *item.mutable_vertices();
         // Covers NaN of both signs, both infinities and the smallest denormal. Of the two zeros
         // only 0.0 is left out. y is never set, so x and z stand next to each other.
         for (double v : {nan, -nan, inf, -inf, 0.0, -0.0, std::numeric_limits<double>::denorm_min()}) {
           auto* p = batch.add_vertices();
           p->set_x(v);
           p->set_z(v);
         }
         return item;
       }},
      {"4096 points", [&] { return points(4096); }},
      {"unknown field on a point", [&] {
         auto item = points(4);
         auto* point = item.mutable_vertices()->mutable_vertices(2);
         // An unknown field on one point in the middle has to be kept, and it makes this point
         // longer than its neighbours.
         point->GetReflection()->MutableUnknownFields(point)->AddVarint(9, 1);
         return item;
       }},
      {"unknown field on the batch", [&] {
         auto item = points(4);
         auto* batch = item.mutable_vertices();
         // The same at batch level, with a fixed-width field.
         batch->GetReflection()->MutableUnknownFields(batch)->AddFixed32(7, 5);
         return item;
       }},
      {"unknown field on the item", [&] {
         auto item = points(4);
         // The same outside the batch, on the item itself.
         item.GetReflection()->MutableUnknownFields(&item)->AddLengthDelimited(20, "x");
         return item;
       }},
  };
  for (const auto& [name, make] : cases) {
    const proto::CreateFeatureItem item = make();
    // Protobuf's own serializer gives the reference, so no bytes are spelled out here.
    const std::string expected = item.SerializeAsString();
    EXPECT_EQ(encoded_size(item), expected.size()) << name;
    // Checks growing and reserved buffers, as the property batch test does.
    for (const bool room : {false, true}) {
      std::string out = "head";
      if (room) out.reserve(out.size() + 2 * expected.size());
      encode(item, out);
      encode(item, out);
      EXPECT_EQ(out, "head" + expected + expected) << name << (room ? " with room" : " growing");
    }
  }
}

}  // namespace
}  // namespace oxa::network
