// Every message type of the protocol files: encode, decode, compare. Each
// type runs empty and filled, with every member of each oneof in turn and
// with every optional field both present (holding its zero value) and absent.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "oxa/network/codec.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::network {
namespace {

namespace pb = google::protobuf;

// One variant of a filled message. It is passed down unchanged, so nested messages make the same
// choices as the outermost one.
struct Fill {
  int oneof_member = 0;  // which member of each oneof is set (modulo its size)
  bool oneof_zero = false;  // the member holds its zero value, which is still written
  bool optionals_present = true;
};

// Declared early because fill_field and fill_message call each other.
void fill_message(pb::Message& m, const Fill& how, int depth);

// Sets a singular field, or appends to a repeated one, through reflection. k tells the elements of
// a repeated field apart; singular fields are set with k = 0.
void set_scalar(pb::Message& m, const pb::FieldDescriptor& f, int k) {
  const pb::Reflection& r = *m.GetReflection();
  const bool repeated = f.is_repeated();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      repeated ? r.AddInt32(&m, &f, -1 - k) : r.SetInt32(&m, &f, -1 - k);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      repeated ? r.AddInt64(&m, &f, -300 + k) : r.SetInt64(&m, &f, -300 + k);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      // Past the largest signed 32-bit number, so a codec that reads the field as signed changes
      // the value.
      repeated ? r.AddUInt32(&m, &f, 4000000000u + k) : r.SetUInt32(&m, &f, 4000000000u + k);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      // The shift binds before the or: the top bit is set and k sits in the low bits. Such a value
      // takes the longest varint, ten bytes.
      repeated ? r.AddUInt64(&m, &f, 1ull << 63 | k) : r.SetUInt64(&m, &f, 1ull << 63 | k);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      repeated ? r.AddDouble(&m, &f, -1.5 - k) : r.SetDouble(&m, &f, -1.5 - k);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      repeated ? r.AddFloat(&m, &f, 0.25f + k) : r.SetFloat(&m, &f, 0.25f + k);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      repeated ? r.AddBool(&m, &f, k == 0) : r.SetBool(&m, &f, true);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // The last named value, then a number without a name (enumerations are open).
      const int number = k == 0 ? f.enum_type()->value(f.enum_type()->value_count() - 1)->number() : 77;
      repeated ? r.AddEnumValue(&m, &f, number) : r.SetEnumValue(&m, &f, number);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The length is given because the first byte is zero and would end the literal. 0xFF and
      // 0x80 are not valid UTF-8, so this sample goes to bytes fields alone; string fields get
      // two-byte UTF-8 characters instead.
      const std::string text = f.type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\x00\xff\x80", 3)
                                                                            : "Gr\xc3\xbc\xc3\x9f " + std::to_string(k);
      repeated ? r.AddString(&m, &f, text) : r.SetString(&m, &f, text);
      break;
    }
    // Nested messages have no scalar to set; fill_field handles them before it comes here.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// The zero value of an optional scalar: explicit presence must survive it.
void set_zero(pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: r.SetInt32(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: r.SetInt64(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: r.SetUInt32(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: r.SetUInt64(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: r.SetDouble(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: r.SetFloat(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&m, &f, false); break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: r.SetEnumValue(&m, &f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_STRING: r.SetString(&m, &f, ""); break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: r.MutableMessage(&m, &f); break;
  }
}

void fill_field(pb::Message& m, const pb::FieldDescriptor& f, const Fill& how, int depth) {
  const pb::Reflection& r = *m.GetReflection();
  if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    // Ends the recursion for types that contain themselves. From the test's depth of 4 the message
    // gets up to four levels of nested messages; at depth 0 message fields stay absent, even when
    // one is the chosen oneof member.
    if (depth <= 0) return;
    if (f.is_repeated()) {
      fill_message(*r.AddMessage(&m, &f), how, depth - 1);
      r.AddMessage(&m, &f);  // an empty element still counts
    } else {
      fill_message(*r.MutableMessage(&m, &f), how, depth - 1);
    }
    return;
  }
  if (f.is_repeated()) {
    // Two elements, so that the count and the order of a repeated field are both put to the test.
    set_scalar(m, f, 0);
    set_scalar(m, f, 1);
  } else {
    set_scalar(m, f, 0);
  }
}

void fill_message(pb::Message& m, const Fill& how, int depth) {
  const pb::Descriptor& d = *m.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    // Proto3 wraps each optional scalar in a synthetic oneof of its own. The "real" accessor
    // leaves those out, so optional fields reach the presence branch below instead of being
    // treated as oneof members.
    if (const pb::OneofDescriptor* oneof = f.real_containing_oneof()) {
      // The widest oneof sets the range of oneof_member, and narrower ones wrap around: member 4
      // of a oneof with three fields picks field 4 % 3 = 1.
      if (oneof->field(how.oneof_member % oneof->field_count()) != &f) continue;
      fill_field(m, f, how, depth);
      // A oneof member holding zero is still written.
      if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE && how.oneof_zero) set_zero(m, f);
      continue;
    }
    // Message fields have presence too, so they are excluded here and go on to fill_field. An
    // optional scalar gets its zero value or stays absent; it never gets a sample value.
    if (f.has_presence() && f.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (how.optionals_present) set_zero(m, f);
      continue;
    }
    fill_field(m, f, how, depth);
  }
}

// Lists the top-level messages of the two files that declare Void and CreateFeatureItem. Messages
// declared inside others are not listed, but are still filled where a field uses them.
std::vector<const pb::Descriptor*> all_message_types() {
  std::vector<const pb::Descriptor*> out;
  for (const pb::FileDescriptor* file :
       {proto::Void::descriptor()->file(), proto::CreateFeatureItem::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

// Starts at 1 so that a type without oneofs is still filled once per combination of the other
// choices.
int widest_oneof(const pb::Descriptor& d) {
  int widest = 1;
  // Descriptors list real oneofs before synthetic ones, so an index below the real count is valid
  // for oneof_decl.
  for (int i = 0; i < d.real_oneof_decl_count(); ++i) widest = std::max(widest, d.oneof_decl(i)->field_count());
  return widest;
}

// Encodes, decodes into a fresh message of the same type and compares. The ASSERT leaves just this
// helper, so the caller goes on with its next variant.
void expect_round_trip(const pb::Message& original, const std::string& what) {
  const std::string wire = encode(original);
  // The size computed ahead must match the bytes written, or length prefixes built from it would
  // be wrong.
  EXPECT_EQ(wire.size(), encoded_size(original)) << what;
  std::unique_ptr<pb::Message> back(original.New());
  auto decoded = decode_into(wire, *back);
  ASSERT_TRUE(decoded) << what << ": " << decoded.error().message();
  pb::util::MessageDifferencer same;
  std::string difference;
  // Has to be set before Compare, which writes the differences into the string as it finds them.
  same.ReportDifferencesToString(&difference);
  EXPECT_TRUE(same.Compare(original, *back)) << what << ": " << difference;
  // Explicit presence: the differencer compares values, so check presence itself.
  const pb::Descriptor& d = *original.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (f.has_presence()) {
      EXPECT_EQ(original.GetReflection()->HasField(original, &f), back->GetReflection()->HasField(*back, &f))
          << what << " field " << f.name();
    }
  }
}

TEST(RoundTrip, EveryMessageTypeEmptyAndFilled) {
  const auto types = all_message_types();
  // A floor on the count, so that an empty or shortened type list cannot let the loop pass without
  // testing much.
  ASSERT_GE(types.size(), 80u);
  for (const pb::Descriptor* type : types) {
    // The factory keeps the prototype; messages made with New belong to the caller, hence the
    // unique_ptr.
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr) << type->name();
    std::unique_ptr<pb::Message> empty(prototype->New());
    EXPECT_EQ(encode(*empty), "") << type->name();
    expect_round_trip(*empty, type->name() + " empty");
    // Each member runs with both zero and both optional settings: a widest oneof of three fields
    // gives 3 * 2 * 2 = 12 filled messages.
    for (int member = 0; member < widest_oneof(*type); ++member) {
      for (const bool zero : {false, true}) {
        for (const bool optionals : {true, false}) {
          std::unique_ptr<pb::Message> filled(prototype->New());
          fill_message(*filled, Fill{member, zero, optionals}, 4);
          expect_round_trip(*filled, type->name() + " oneof member " + std::to_string(member) +
                                         (zero ? " holding zero" : "") +
                                         (optionals ? ", optionals present" : ", optionals absent"));
        }
      }
    }
  }
}

}  // namespace
}  // namespace oxa::network
