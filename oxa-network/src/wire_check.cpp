/*
 * Checks protobuf wire data without building a message. Checker walks one byte range: it reads a
 * key, looks the field up in the descriptor, then checks a declared field or skips an unknown one.
 * Nested messages and packed runs get a Checker of their own over their bytes, and the nesting
 * budget shrinks on the way down. The first fault stops the walk, and each message level adds its
 * field to the path on the way back.
 */
#include "wire_check.hpp"

#include <limits>
#include <string_view>

#include "oxa/helper/text.hpp"

namespace oxa::network::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The low three bits of a key. Values 6 and 7 have no meaning, and key() refuses them.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Gives the wire type of a single, unpacked value. Integers, bools and enums fall to the default.
std::uint32_t wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

DecodeFailure fault(DecodeFault kind, std::uint64_t found = 0, std::uint32_t expected = 0) {
  DecodeFailure f;
  f.fault = kind;
  f.found = found;
  f.expected = expected;
  return f;
}

// One message's byte range. `nested` turns running out of data into the
// nested-overrun fault, since the range ended at the message's own length.
class Checker {
 public:
  Checker(const std::uint8_t* p, const std::uint8_t* end, bool nested) : p_(p), end_(end), nested_(nested) {}

  // Returns nullopt when the range ends exactly between two fields, so an empty range is valid.
  std::optional<DecodeFailure> message(const Descriptor& descriptor, int budget) {
    while (p_ != end_) {
      std::uint32_t tag = 0;
      std::uint32_t wire = 0;
      if (auto f = key(tag, wire)) return f;
      const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        // Unknown fields still have to be well formed, but their faults add no step at this level.
        if (auto f = skip(tag, wire, budget)) return f;
        continue;
      }
      // An end-group key under a declared tag is that field's wrong wire type.
      if (auto f = declared(*field, wire, budget)) {
        // The innermost field is pushed first, so the path runs from the fault outwards.
        f->path.push_back(FieldStep{descriptor.name(), field->name()});
        return f;
      }
    }
    return std::nullopt;
  }

 private:
  DecodeFault short_fault() const { return nested_ ? DecodeFault::NestedOverrun : DecodeFault::Truncated; }

  // Seven bits per byte, lowest group first: AC 02 is 0x2C + (2 << 7) = 300. A 64-bit value needs
  // at most ten bytes.
  std::optional<DecodeFailure> varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fault(short_fault());
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        // Nine bytes carry 63 bits, so the tenth may only add bit 63; anything above 1 would not
        // fit.
        if (i == 9 && b > 1) return fault(DecodeFault::VarintTooLong);
        return std::nullopt;
      }
    }
    return fault(DecodeFault::VarintTooLong);
  }

  std::optional<DecodeFailure> key(std::uint32_t& tag, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (auto f = varint(k)) return f;
    // Must come before the casts below, which would cut off the high bits. The key 0x12 gives wire
    // type 2 and tag 2.
    if (k > std::numeric_limits<std::uint32_t>::max()) return fault(DecodeFault::KeyTooLarge, k);
    wire = static_cast<std::uint32_t>(k & 7);
    tag = static_cast<std::uint32_t>(k >> 3);
    if (wire > 5) return fault(DecodeFault::InvalidWireType, wire);
    if (tag == 0) return fault(DecodeFault::ZeroTag);
    return std::nullopt;
  }

  std::optional<DecodeFailure> fixed(std::size_t width) {
    // Comparing with the bytes left keeps p_ from moving past end_.
    if (static_cast<std::size_t>(end_ - p_) < width) return fault(short_fault());
    p_ += width;
    return std::nullopt;
  }

  // Reads a length and sets begin and stop to the content, with p_ already moved behind it. The
  // caller checks the content on its own.
  std::optional<DecodeFailure> length(const std::uint8_t*& begin, const std::uint8_t*& stop) {
    std::uint64_t len = 0;
    if (auto f = varint(len)) return f;
    // Compared as a number before the addition, since p_ + len with a huge length would not be a
    // valid pointer.
    if (len > static_cast<std::uint64_t>(end_ - p_))
      return fault(nested_ ? DecodeFault::NestedOverrun : DecodeFault::LengthTooLong);
    begin = p_;
    stop = p_ + len;
    p_ = stop;
    return std::nullopt;
  }

  std::optional<DecodeFailure> declared(const FieldDescriptor& field, std::uint32_t wire, int budget) {
    const std::uint32_t own = wire_type_of(field);
    // A packable field may arrive one value at a time or as one packed run, whichever form its
    // declaration prefers.
    const bool packed_form = wire == kLengthDelimited && own != kLengthDelimited && field.is_packable();
    if (wire != own && !packed_form) return fault(DecodeFault::WrongWireType, wire, own);
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case kFixed64: return fixed(8);
      case kFixed32: return fixed(4);
      case kStartGroup: return skip_group(static_cast<std::uint32_t>(field.number()), budget);
      default: break;
    }
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* stop = nullptr;
    if (auto f = length(begin, stop)) return f;
    if (packed_form) {
      // Nested, because a varint cut off here ran out at the run's own length.
      Checker run(begin, stop, true);
      if (own == kVarint) {
        std::uint64_t ignored = 0;
        // Values are read until the run is used up; an empty run is valid.
        while (run.p_ != run.end_)
          if (auto f = run.varint(ignored)) return f;
        return std::nullopt;
      }
      const std::size_t width = own == kFixed64 ? 8 : 4;
      // Fixed-width values need no reading, only a whole number of them: 12 bytes fit width 4 but
      // not width 8.
      if ((stop - begin) % width != 0) return fault(DecodeFault::NestedOverrun);
      return std::nullopt;
    }
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      const std::string_view text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin));
      if (!helper::is_valid_utf8(text)) return fault(DecodeFault::InvalidUtf8);
      return std::nullopt;
    }
    if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      // A budget of 1 allows one nested level: the inner message runs with 0, and a message field
      // inside it fails here.
      if (budget <= 0) return fault(DecodeFault::RecursionLimit);
      Checker inner(begin, stop, true);
      return inner.message(*field.message_type(), budget - 1);
    }
    // Bytes fields may hold any content.
    return std::nullopt;
  }

  // Moves past an undeclared field using its wire type alone. The default branch is an end-group
  // key with no open group, since key() lets nothing above 5 through.
  std::optional<DecodeFailure> skip(std::uint32_t tag, std::uint32_t wire, int budget) {
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case kFixed64: return fixed(8);
      case kFixed32: return fixed(4);
      case kLengthDelimited: {
        const std::uint8_t* begin = nullptr;
        const std::uint8_t* stop = nullptr;
        return length(begin, stop);
      }
      case kStartGroup: return skip_group(tag, budget);
      default: return fault(DecodeFault::UnexpectedEndGroup);
    }
  }

  // Groups only appear as unknown fields here; they nest like messages.
  std::optional<DecodeFailure> skip_group(std::uint32_t group_tag, int budget) {
    if (budget <= 0) return fault(DecodeFault::RecursionLimit);
    for (;;) {
      // A group has no length and ends with its own end key, so running out of data before it is a
      // fault.
      if (p_ == end_) return fault(short_fault());
      std::uint32_t tag = 0;
      std::uint32_t wire = 0;
      if (auto f = key(tag, wire)) return f;
      if (wire == kEndGroup) {
        // The end key must carry the number of the group it closes.
        if (tag != group_tag) return fault(DecodeFault::UnexpectedEndGroup);
        return std::nullopt;
      }
      // An inner group gets a smaller budget, which bounds the recursion.
      if (auto f = skip(tag, wire, budget - 1)) return f;
    }
  }

  // The next unread byte; it moves forward only and stays at or before end_.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool nested_;
};

}  // namespace

std::optional<DecodeFailure> check_wire(const Descriptor& descriptor, const std::uint8_t* data, std::size_t size,
                                        int nesting_budget) {
  // The outermost range is not nested, so running out of data here counts as truncated.
  Checker checker(data, data + size, false);
  return checker.message(descriptor, nesting_budget);
}

}  // namespace oxa::network::detail
