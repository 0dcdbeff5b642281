/*
 * Renders a protobuf message as readable text by walking its descriptor and reading values through
 * reflection, so it needs no code per message type. diagnostic_text starts append_message, which
 * visits the fields in descriptor order and hands values to append_single or append_repeated;
 * those two call append_message again for nested messages. The helpers share one output string and
 * only append to it, so separators are written before an item, never taken back.
 */
#include <fmt/format.h>

#include "oxa/helper/floats.hpp"
#include "oxa/network/codec.hpp"

namespace oxa::network {
namespace {

namespace pb = google::protobuf;

// Bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 sequences intact.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the test against 0x20
    // below; the unsigned copy prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
}

// Value names that carry their enumeration's name as a collision prefix
// print without it.
void append_enum(std::string& out, const pb::EnumDescriptor& type, int number) {
  const pb::EnumValueDescriptor* value = type.FindValueByNumber(number);
  // An open enum can hold a number its definition does not list; the bare number is printed then.
  if (value == nullptr) {
    out += std::to_string(number);
    return;
  }
  std::string_view name = value->name();
  // The match is case-sensitive: for a type Color, Color_RED prints as RED while COLOR_RED stays
  // whole.
  const std::string prefix = type.name() + "_";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  out += name;
}

// Declared early because the two value printers below recurse into it.
void append_message(std::string& out, const pb::Message& m);

// Expects a field that is not repeated. It does not test presence, so an unset field would print
// its default; append_message rules that out first.
void append_single(std::string& out, const pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r.GetInt32(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r.GetInt64(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r.GetUInt32(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r.GetUInt64(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: out += helper::debug_f64(r.GetDouble(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: out += helper::debug_f32(r.GetFloat(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: out += r.GetBool(m, &f) ? "true" : "false"; break;
    // Reads the number, not a value descriptor, so that append_enum can deal with unlisted numbers
    // itself.
    case pb::FieldDescriptor::CPPTYPE_ENUM: append_enum(out, *f.enum_type(), r.GetEnumValue(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may build the string in scratch and return a reference to it, so scratch has to
      // live as long as s.
      std::string scratch;
      const std::string& s = r.GetStringReference(m, &f, &scratch);
      // Text and bytes share one C++ type, so the declared type decides. The bytes 01 FF print as
      // [1, 255].
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += '[';
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (i > 0) out += ", ";
          out += std::to_string(static_cast<unsigned char>(s[i]));
        }
        out += ']';
      } else {
        append_quoted(out, s);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: append_message(out, r.GetMessage(m, &f)); break;
  }
}

// The index must lie between 0 and FieldSize - 1. Map fields come through here too, since
// reflection presents them as repeated entry messages.
void append_repeated(std::string& out, const pb::Message& m, const pb::FieldDescriptor& f, int i) {
  const pb::Reflection& r = *m.GetReflection();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r.GetRepeatedInt32(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r.GetRepeatedInt64(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r.GetRepeatedUInt32(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r.GetRepeatedUInt64(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: out += helper::debug_f64(r.GetRepeatedDouble(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: out += helper::debug_f32(r.GetRepeatedFloat(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: out += r.GetRepeatedBool(m, &f, i) ? "true" : "false"; break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      append_enum(out, *f.enum_type(), r.GetRepeatedEnumValue(m, &f, i));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: append_quoted(out, r.GetRepeatedString(m, &f, i)); break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: append_message(out, r.GetRepeatedMessage(m, &f, i)); break;
  }
}

// Gives text such as Item { id: 7, tags: ["a"], note: absent }; a type without fields prints as
// its bare name.
void append_message(std::string& out, const pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  out += d.name();
  if (d.field_count() == 0) return;
  out += " { ";
  bool first = true;
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    // Protobuf wraps each proto3 optional field in a synthetic oneof. This call ignores those, so
    // such fields reach the presence check further down.
    const pb::OneofDescriptor* oneof = f.real_containing_oneof();
    if (oneof != nullptr && oneof->field(0) != &f) continue;  // printed with its first member
    if (!first) out += ", ";
    first = false;
    if (oneof != nullptr) {
      out += oneof->name();
      out += ": ";
      // Null when no member is set. Otherwise the set member is printed as name(value), and it can
      // go to append_single because a oneof cannot contain repeated fields.
      const pb::FieldDescriptor* set = r.GetOneofFieldDescriptor(m, oneof);
      if (set == nullptr) {
        out += "absent";
      } else {
        out += set->name();
        out += '(';
        append_single(out, m, *set);
        out += ')';
      }
      continue;
    }
    out += f.name();
    out += ": ";
    if (f.is_repeated()) {
      out += '[';
      const int n = r.FieldSize(m, &f);
      for (int k = 0; k < n; ++k) {
        if (k > 0) out += ", ";
        append_repeated(out, m, f, k);
      }
      out += ']';
    } else if (f.has_presence() && !r.HasField(m, &f)) {
      // Fields without presence cannot tell unset from default, so they skip this branch and print
      // their value, for example 0.
      out += "absent";
    } else {
      append_single(out, m, f);
    }
  }
  out += " }";
}

}  // namespace

std::string diagnostic_text(const pb::Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

}  // namespace oxa::network
