// Reading replies: what decodes, and how a failure names its field.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::network {
namespace {

using testing_hex::bytes;

// A reply that must fail: its type, its bytes, the fault and the path text.
struct FailCase {
  // GoogleTest uses this as part of the test's name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  // The cases concern different message types but share one table, so each carries a factory that
  // returns a new message through the common base class.
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* input;
  // The fault depends on where the data stops. The bytes 08 96 at the top level are Truncated, but
  // the same pair filling a nested message of length 2 is a NestedOverrun, even though another
  // byte follows. Likewise a length that is too long is LengthTooLong at the top level and
  // NestedOverrun inside a nested message.
  DecodeFault fault;
  // The path starts at the innermost field and works outward. It is missing when the fault lies in
  // a key, because no field is known at that point.
  std::string message;  // the complete status message
};

// GoogleTest finds this overload through the namespace of FailCase and prints the case name
// instead of the raw bytes of the object.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The message type is fixed at compile time here and hidden behind the base class, so the table
// can list factories for unrelated types.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> of() {
  return [] { return std::make_unique<M>(); };
}

// This must stay above kFailures, which is built from it: objects in one source file are
// initialized in the order of their definitions.
const std::string kPrefix = "failed to decode Protobuf message: ";

// A key is the field number times 8 plus the wire type. In the first case 1A is field 3,
// length-delimited, and the 0A inside it is field 1 with wire type 2, where seconds needs wire
// type 0. For KeyAbove32Bits the fifth byte adds 0x10 shifted left by 28, which is exactly 2^32.
// 0E is 1 * 8 + 6, hence wire type 6. ED A0 80 would encode the surrogate U+D800, which UTF-8
// forbids.
const FailCase kFailures[] = {
    {"SecondsAsLengthDelimited", of<proto::CommitDesc>(), "1A 02 0A 00", DecodeFault::WrongWireType,
     kPrefix + "Timestamp.seconds: CommitDesc.created_at: wire type length-delimited where the field needs varint"},
    {"DataEndsInsideVarint", of<proto::User>(), "08 96", DecodeFault::Truncated,
     kPrefix + "User.id: the data ends inside a field"},
    {"DataEndsInsideKey", of<proto::User>(), "08 01 96", DecodeFault::Truncated,
     kPrefix + "the data ends inside a field"},
    {"DataEndsInsideDouble", of<proto::Point>(), "09 00 00 00", DecodeFault::Truncated,
     kPrefix + "Point.x: the data ends inside a field"},
    {"VarintOfElevenBytes", of<proto::User>(), "08 FF FF FF FF FF FF FF FF FF FF 01", DecodeFault::VarintTooLong,
     kPrefix + "User.id: a varint runs longer than ten bytes"},
    {"KeyAbove32Bits", of<proto::User>(), "80 80 80 80 10", DecodeFault::KeyTooLarge,
     kPrefix + "key 4294967296 is above 2^32 - 1"},
    {"WireTypeSix", of<proto::User>(), "0E", DecodeFault::InvalidWireType,
     kPrefix + "wire type 6 does not exist"},
    {"WireTypeSeven", of<proto::NodeLink>(), "08 01 0F", DecodeFault::InvalidWireType,
     kPrefix + "wire type 7 does not exist"},
    {"TagZero", of<proto::User>(), "00 00", DecodeFault::ZeroTag, kPrefix + "tag 0 is not a field number"},
    {"DeclaredFieldUnderOtherWireType", of<proto::User>(), "0D 00 00 00 00", DecodeFault::WrongWireType,
     kPrefix + "User.id: wire type 32-bit where the field needs varint"},
    {"MessageFieldAsVarint", of<proto::CreateFeatureResponse>(), "0A 00 08 01", DecodeFault::WrongWireType,
     kPrefix + "CreateFeatureResponse.description: wire type varint where the field needs length-delimited"},
    {"LengthBeyondData", of<proto::User>(), "12 05 61", DecodeFault::LengthTooLong,
     kPrefix + "User.name: a length runs past the end of the data"},
    {"NestedContentOverrunsItsLength", of<proto::CommitDesc>(), "1A 02 08 96 01", DecodeFault::NestedOverrun,
     kPrefix + "Timestamp.seconds: CommitDesc.created_at: nested content does not end at its length"},
    {"NestedLengthBeyondItsParent", of<proto::LidoElement>(), "12 02 0A 05 61 62 63", DecodeFault::NestedOverrun,
     kPrefix + "LidoElementWithoutId.label: LidoElement.body: nested content does not end at its length"},
    {"InvalidUtf8", of<proto::User>(), "12 01 FF", DecodeFault::InvalidUtf8,
     kPrefix + "User.name: the text is not valid UTF-8"},
    {"SurrogateIsNotUtf8", of<proto::SrsDefinition>(), "12 03 ED A0 80", DecodeFault::InvalidUtf8,
     kPrefix + "SrsDefinition.name: the text is not valid UTF-8"},
    {"TableNameNotUtf8InAttributeReply", of<proto::FeatureAttributeDescription>(), "22 05 0A 03 0A 01 C3",
     DecodeFault::InvalidUtf8,
     kPrefix +
         "TableDescription.table_name: ConstraintData.table: FeatureAttributeDescription.constrained_data: the text "
         "is not valid UTF-8"},
    {"FeatureNameNotUtf8", of<proto::CreateFeatureResponse>(), "0A 03 12 01 80", DecodeFault::InvalidUtf8,
     kPrefix + "FeatureDescription.name: CreateFeatureResponse.description: the text is not valid UTF-8"},
    {"TextureFileNameNotUtf8", of<proto::CreateFeatureResponse>(), "12 05 4A 03 12 01 FE",
     DecodeFault::InvalidUtf8,
     kPrefix +
         "TextureMetadata.original_file_name: FeatureDescription.texture_metadata: "
         "CreateFeatureResponse.created_children: the text is not valid UTF-8"},
    {"PackedTagsCutInside", of<proto::FeatureClassDescription>(), "4A 01 96", DecodeFault::NestedOverrun,
     kPrefix + "FeatureClassDescription.tags: nested content does not end at its length"},
    {"LoneEndGroup", of<proto::User>(), "4C", DecodeFault::UnexpectedEndGroup,
     kPrefix + "an end-group key without its start"},
    {"EndGroupUnderDeclaredTag", of<proto::CommitDesc>(), "1A 01 0C", DecodeFault::WrongWireType,
     kPrefix + "Timestamp.seconds: CommitDesc.created_at: wire type end-group where the field needs varint"},
};

class DecodeFailure_ : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailure_, NamesTheFieldInnermostFirst) {
  const FailCase& c = GetParam();
  // Some inputs hold good fields before the broken one. DataEndsInsideKey, for instance, starts
  // with a complete id of 1, so the emptiness check at the end shows that such a field does not
  // survive the failure.
  auto message = c.make();
  auto result = decode_into(bytes(c.input), *message);
  ASSERT_FALSE(result);
  const auto* cause = result.error().cause_as<NetworkError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), NetworkError::Kind::DecodeFailed);
  EXPECT_EQ(cause->decode_failure().fault, c.fault);
  // In gRPC, 13 is the status INTERNAL. A reply that cannot be read is reported under it whichever
  // fault occurred.
  EXPECT_EQ(cause->grpc_status(), 13);
  EXPECT_EQ(result.error().message(), c.message);
  // Nothing of a failed reply is passed on.
  EXPECT_EQ(message->ByteSizeLong(), 0u);
}

// Naming each instance after its case allows a single one to be selected with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeFailure_, ::testing::ValuesIn(kFailures),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(Decode, NestingBudgetCountsEveryNestedMessage) {
  // FeatureAttributeDescription > ConstraintData > TableDescription: two nested levels.
  const std::string reply = bytes("22 05 0A 03 0A 01 61");
  proto::FeatureAttributeDescription m;
  // The outermost message costs nothing, so a budget of 2 is just enough for the two levels below
  // it.
  EXPECT_TRUE(decode_into(reply, m, 2));
  EXPECT_EQ(m.constrained_data().table().table_name(), "a");
  // With a budget of 1 the ConstraintData still fits and the table inside it does not, so the path
  // in the error begins at ConstraintData.table.
  auto shallow = decode_into(reply, m, 1);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().message(),
            kPrefix + "ConstraintData.table: FeatureAttributeDescription.constrained_data: messages nest deeper "
                      "than the nesting budget");
}

TEST(Decode, UnknownFieldsAreSkippedByWireType) {
  // NodeLink with an extra field 7 (varint), then unknown fields of every wire type and a group.
  auto plain = decode<proto::NodeLink>(bytes("08 01 10 02"));
  // The added keys are 38 (field 7, varint), 41 (field 8, 64-bit), 4A (field 9, length-delimited),
  // 55 (field 10, 32-bit) and 5B to 5C (group 11 with a field inside). Field 7 stands between the
  // two known ones, so reading has to resume at the right byte after a skip.
  auto extra = decode<proto::NodeLink>(bytes("08 01 38 05 10 02 41 00 00 00 00 00 00 00 00 4A 01 FF 55 00 00 00 00 "
                                             "5B 08 01 5C"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->id(), 1);
  EXPECT_EQ(extra->ref_id(), 2);
  EXPECT_EQ(diagnostic_text(*extra), diagnostic_text(*plain));
}

TEST(Decode, OpenEnumerationsKeepUnknownNumbers) {
  auto user = decode<proto::User>(bytes("08 05 12 03 61 6E 6E 18 03"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->right(), 3);
  // A number without an enumerator is printed as the number itself, where a known one is printed
  // by name.
  EXPECT_EQ(diagnostic_text(*user), "User { id: 5, name: \"ann\", right: 3 }");
  // Encoding gives back the same bytes, so an unknown enumeration number is not lost on a round
  // trip.
  EXPECT_EQ(encode(*user), bytes("08 05 12 03 61 6E 6E 18 03"));

  // Decoding keeps 42 and 7 as they came. Turning them into Unknown is left to
  // feature_description_from_proto.
  auto feature = decode<proto::FeatureDescription>(bytes("18 2A 30 07 60 01"));  // unknown field 12 too
  ASSERT_TRUE(feature);
  EXPECT_EQ(feature->type(), 42);
  EXPECT_EQ(feature->lock_state(), 7);
}

TEST(Decode, OptionalFieldsKeepTheirPresence) {
  auto bare = decode<proto::CommitDesc>(bytes("08 09 12 01 6D"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_created_at());
  EXPECT_FALSE(bare->has_user_id());
  // 1A 00 is a timestamp of length zero and 20 00 a user id of 0. Both were sent, so both count as
  // present although they hold only defaults.
  auto zero = decode<proto::CommitDesc>(bytes("08 09 1A 00 20 00"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->has_created_at());
  EXPECT_TRUE(zero->has_user_id());
  EXPECT_EQ(zero->user_id(), 0);
  EXPECT_EQ(diagnostic_text(*bare),
            "CommitDesc { id: 9, commit_message: \"m\", created_at: absent, user_id: absent }");

  auto no_ordering = decode<proto::FeatureAttributeDescription>(bytes("08 01"));
  // 28 00 sends an ordering of 0, which must stay distinct from a reply that has no ordering.
  auto ordering_zero = decode<proto::FeatureAttributeDescription>(bytes("08 01 28 00"));
  ASSERT_TRUE(no_ordering && ordering_zero);
  EXPECT_FALSE(no_ordering->has_ordering());
  EXPECT_TRUE(ordering_zero->has_ordering());
  EXPECT_EQ(ordering_zero->ordering(), 0);
}

TEST(Decode, TagsReadPackedAndUnpackedAlike) {
  // 4A opens one run of three bytes, each a tag. 48 is the same field 9 as a plain varint,
  // repeated for each tag. A reader has to accept both forms and keep the order.
  auto packed = decode<proto::FeatureClassDescription>(bytes("4A 03 03 05 01"));
  auto single = decode<proto::FeatureClassDescription>(bytes("48 03 48 05 48 01"));
  ASSERT_TRUE(packed && single);
  const std::vector<int> expected{proto::TexturedGeometry, proto::ShpCollection, 1};
  EXPECT_EQ(std::vector<int>(packed->tags().begin(), packed->tags().end()), expected);
  EXPECT_EQ(std::vector<int>(single->tags().begin(), single->tags().end()), expected);
}

TEST(Decode, SimpleAndFullDescriptionsNumberTheirListsApart) {
  // Tag 7 and tag 9 mean different lists in the two messages.
  const std::string seven_and_nine = bytes("3A 03 12 01 61 4A 03 0A 01 62");
  // The same bytes 4A 03 0A 01 62 mean a subfeature named "b" here, while tags arrive under field
  // 7 as 38 03. Reading a reply as the wrong one of the two types can therefore succeed with wrong
  // content.
  auto simple = decode<proto::SimpleFeatureClassDescription>(bytes("38 03 4A 03 0A 01 62"));
  auto full = decode<proto::FeatureClassDescription>(seven_and_nine);
  ASSERT_TRUE(simple && full);
  ASSERT_EQ(simple->tags_size(), 1);
  EXPECT_EQ(simple->tags(0), proto::TexturedGeometry);
  ASSERT_EQ(simple->subfeatures_size(), 1);
  EXPECT_EQ(simple->subfeatures(0).name(), "b");
  ASSERT_EQ(full->feature_attribute_descriptions_size(), 1);
  EXPECT_EQ(full->feature_attribute_descriptions(0).name(), "a");
  // Tag 9 of the full description is tags: a length-delimited run read as packed varints.
  EXPECT_EQ(full->tags_size(), 3);
  // In the full description subfeatures are field 12, whose length-delimited key is 62.
  auto with_subfeature = decode<proto::FeatureClassDescription>(bytes("62 03 0A 01 62"));
  ASSERT_TRUE(with_subfeature);
  ASSERT_EQ(with_subfeature->subfeatures_size(), 1);
  EXPECT_EQ(with_subfeature->subfeatures(0).name(), "b");
}

TEST(Decode, EmptySubFeatureAttributeListIsOneEntry) {
  // 5A is field 11 and its content sets only the kind "a". The entry must remain although it lists
  // no attributes, or the kind would be lost.
  auto fc = decode<proto::FeatureClassDescription>(bytes("5A 03 0A 01 61"));
  ASSERT_TRUE(fc);
  ASSERT_EQ(fc->sub_feature_attribute_descriptions_size(), 1);
  EXPECT_EQ(fc->sub_feature_attribute_descriptions(0).sub_feature_kind(), "a");
  EXPECT_EQ(fc->sub_feature_attribute_descriptions(0).feature_attribute_descriptions_size(), 0);
  EXPECT_FALSE(fc->has_owner());
  EXPECT_FALSE(fc->has_srs());
}

TEST(Decode, RepeatedSingularFieldsReplaceAndMessagesMerge) {
  // id twice: the last wins; created_at twice: seconds from the first, nanos from the second.
  auto commit = decode<proto::CommitDesc>(bytes("08 01 08 02 1A 02 08 05 1A 02 10 07"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->id(), 2);
  EXPECT_EQ(commit->created_at().seconds(), 5);
  EXPECT_EQ(commit->created_at().nanos(), 7);
}

TEST(Decode, PropertyBatchInItsWireOrderReadsBack) {
  proto::PropertyBatch batch;
  batch.set_property_index(4);
  batch.mutable_typed_values()->set_count(1);
  batch.set_geometry_id("id");
  auto back = decode<proto::PropertyBatch>(encode(batch));
  ASSERT_TRUE(back);
  // Both sides are serialized by protobuf, so the comparison is about content and does not depend
  // on the order in which encode writes the fields.
  EXPECT_EQ(back->SerializeAsString(), batch.SerializeAsString());
}

// Shortened and damaged copies of a good reply: every one either decodes or
// fails with a field path from our own walk, never only through protobuf's.
TEST(Decode, DamagedRepliesFailCleanly) {
  // The message mixes plain fields, nested messages up to two levels deep and repeated fields, so
  // cuts and flipped bits land in keys, lengths, text and numbers alike.
  proto::FeatureClassDescription fc;
  fc.set_id(-5);
  fc.set_name("Profile class");
  fc.mutable_owner()->set_name("ann");
  fc.mutable_srs()->set_proj_4_param("+proj=utm");
  auto* attr = fc.add_feature_attribute_descriptions();
  attr->set_name("color");
  attr->set_ordering(0);
  attr->mutable_constrained_data()->mutable_table()->set_table_name("t");
  attr->mutable_constrained_data()->add_fields()->set_info(proto::ColorHex);
  fc.add_tags(proto::TexturedGeometry);
  fc.add_tags(proto::ShpCollection);
  fc.add_subfeatures()->set_name("part");
  const std::string good = encode(fc);
  // The undamaged bytes have to decode first, otherwise the failures below would say nothing about
  // the damage.
  ASSERT_TRUE(decode<proto::FeatureClassDescription>(good));

  auto check = [](const std::string& input, const std::string& what) {
    auto result = decode<proto::FeatureClassDescription>(input);
    // Success is a valid outcome: a prefix that ends between two fields is a complete, shorter
    // message, and a flipped bit may only change a value.
    if (result) return;
    const auto* cause = result.error().cause_as<NetworkError>();
    // ASSERT_NE leaves only this lambda, so the loops go on to the remaining inputs after a
    // failure.
    ASSERT_NE(cause, nullptr) << what;
    // Rejected would mean that our walk accepted bytes which protobuf's parser then refused, so
    // the error could not name a field.
    EXPECT_NE(cause->decode_failure().fault, DecodeFault::Rejected) << what << ": " << result.error().message();
  };
  // The range starts with the empty input, which decodes to a message of defaults, and stops one
  // byte short of the complete reply.
  for (std::size_t n = 0; n < good.size(); ++n) check(good.substr(0, n), "prefix " + std::to_string(n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // 0x01 changes a number, length or wire type by one, 0x80 toggles the bit that continues a
    // varint, and 0xFF inverts the whole byte.
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = good;
      damaged[i] = static_cast<char>(static_cast<unsigned char>(damaged[i]) ^ flip);
      check(damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
    }
  }
}

TEST(Diagnostic, FollowsDeclarationOrderAndPrintsNames) {
  proto::Header header;
  header.set_name("a");
  // This selects a member of the belongs_to choice. The text shows the choice's name, then the
  // member, with its bytes as a list of numbers.
  header.set_belongstocollection("\x01");
  auto* p = header.add_properties();
  p->set_name("depth");
  p->set_tpe(proto::PropertyDataType_Float64);
  p->set_kind(proto::Primitive);
  // Fields that were never set are printed too: scalars with their defaults, messages as absent
  // and lists as []. An unset enumeration shows the name of its zero value, here PointSet.
  EXPECT_EQ(diagnostic_text(header),
            "Header { name: \"a\", origin: absent, feature_type: PointSet, feature_attribute_values: [], "
            "feature_class_id: 0, srs: absent, coordinatesystem: 0, properties: [PropertyHeader { name: \"depth\", "
            "tpe: Float64, kind: Primitive, feature_property_id: 0 }], grid_extras: absent, id: [], commit_id: 0, "
            "temporal_z_axis: false, belongs_to: BelongsToCollection([1]) }");
  proto::AttributeValue v;
  // Asking for the mutable member is enough to select it, even though the message inside has no
  // content.
  v.mutable_notset();
  EXPECT_EQ(diagnostic_text(v), "AttributeValue { value: NotSet(Void) }");
  proto::RequestSrs srs;
  srs.set_axis_mapping(proto::AuthorityCompliant);
  EXPECT_EQ(diagnostic_text(srs), "RequestSrs { param: absent, axis_mapping: AuthorityCompliant }");
}

TEST(ProtobufLogs, GoToTheTracingFacade) {
  // The routing has to be in place before the parser runs, or its complaint would not reach the
  // capture.
  route_protobuf_logs();
  helper::tracing::ScopedCapture capture;
  // Protobuf's own parser complains about the invalid text through its log.
  proto::User user;
  EXPECT_FALSE(user.ParseFromString(bytes("12 01 FF")));
  // The loop looks for one matching event and ignores the rest, so further log lines do not break
  // the test.
  bool seen = false;
  for (const auto& e : capture.events())
    if (e.target == "oxa_network::protobuf" && e.level == helper::tracing::Level::Error) seen = true;
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace oxa::network
