/*
 * Builds the two kinds of network error, a message that did not decode and a feature description
 * that lacks part of its box, and turns them into text. Each factory sets the kind and just the
 * fields that belong to it. display switches on the kind before it reads those fields, and leaves
 * the reason for a decode failure to describe.
 */
#include "oxa/network/error.hpp"

#include <fmt/format.h>

namespace oxa::network {
namespace {

// Takes the raw number as found in the data, so numbers without a wire type must be accepted and
// give "?".
const char* wire_type_name(std::uint64_t wire_type) {
  switch (wire_type) {
    case 0: return "varint";
    case 1: return "64-bit";
    case 2: return "length-delimited";
    case 3: return "start-group";
    case 4: return "end-group";
    case 5: return "32-bit";
    default: return "?";
  }
}

}  // namespace

NetworkError NetworkError::decode_failed(DecodeFailure failure) {
  NetworkError e;
  e.kind_ = Kind::DecodeFailed;
  e.decode_ = std::move(failure);
  return e;
}

// The value of missing is either "box" or the name of one of the box's points; display picks its
// sentence by that string.
NetworkError NetworkError::incomplete_feature_description(std::uint64_t feature_id, std::string name,
                                                          std::string missing) {
  NetworkError e;
  e.kind_ = Kind::IncompleteFeatureDescription;
  e.feature_id_ = feature_id;
  e.feature_name_ = std::move(name);
  e.missing_ = std::move(missing);
  return e;
}

// The meaning of found depends on the fault: a whole key for KeyTooLarge, a wire type for
// InvalidWireType and WrongWireType. With found 0 and expected 2, the last one reads "wire type
// varint where the field needs length-delimited".
std::string describe(const DecodeFailure& failure) {
  switch (failure.fault) {
    case DecodeFault::Truncated: return "the data ends inside a field";
    case DecodeFault::VarintTooLong: return "a varint runs longer than ten bytes";
    case DecodeFault::KeyTooLarge: return fmt::format("key {} is above 2^32 - 1", failure.found);
    case DecodeFault::InvalidWireType: return fmt::format("wire type {} does not exist", failure.found);
    case DecodeFault::ZeroTag: return "tag 0 is not a field number";
    case DecodeFault::WrongWireType:
      return fmt::format("wire type {} where the field needs {}", wire_type_name(failure.found),
                         wire_type_name(failure.expected));
    case DecodeFault::LengthTooLong: return "a length runs past the end of the data";
    case DecodeFault::NestedOverrun: return "nested content does not end at its length";
    case DecodeFault::InvalidUtf8: return "the text is not valid UTF-8";
    case DecodeFault::RecursionLimit: return "messages nest deeper than the nesting budget";
    case DecodeFault::UnexpectedEndGroup: return "an end-group key without its start";
    case DecodeFault::Rejected: return "the protobuf runtime refused the message";
  }
  // Reached only by a value outside the cases above. Leaving out a default lets compilers warn
  // when a new fault has no text.
  return "unknown fault";
}

std::string display(const NetworkError& error) {
  switch (error.kind()) {
    case NetworkError::Kind::DecodeFailed: {
      std::string text = "failed to decode Protobuf message: ";
      // Steps are printed in stored order. A path of A.b and then C.d with a Truncated fault ends
      // in "A.b: C.d: the data ends inside a field".
      for (const auto& step : error.decode_failure().path) {
        text += step.message;
        text += '.';
        text += step.field;
        text += ": ";
      }
      text += describe(error.decode_failure());
      return text;
    }
    case NetworkError::Kind::IncompleteFeatureDescription:
      if (error.missing_part() == "box")
        return fmt::format("The server created feature {} but described it without a bounding box",
                           error.feature_id());
      return fmt::format(
          "The server created feature {} but described it with a bounding box without its point {}",
          error.feature_id(), error.missing_part());
  }
  return "unknown network error";
}

}  // namespace oxa::network
