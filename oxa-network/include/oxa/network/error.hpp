#pragma once
// The errors of the protocol layer: replies that do not decode, and replies
// that decode but lack a part the application needs.
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"

namespace oxa::network {

// What went wrong while reading the wire form of a message.
enum class DecodeFault {
  Truncated,           // the data ends inside a field
  VarintTooLong,       // a varint longer than ten bytes (or past 64 bits)
  KeyTooLarge,         // a key above 2^32 - 1
  InvalidWireType,     // wire type 6 or 7
  ZeroTag,             // tag 0
  WrongWireType,       // a declared field under another wire type than its own
  LengthTooLong,       // a length beyond the remaining data
  NestedOverrun,       // nested content that does not end at its length
  InvalidUtf8,         // a string field that is not UTF-8
  RecursionLimit,      // nesting beyond the budget
  UnexpectedEndGroup,  // an end-group key without its start
  Rejected,            // refused by the protobuf runtime after our own checks passed
};

// One step of the path to the failing field: the message and its field.
struct FieldStep {
  std::string message;
  std::string field;
  friend bool operator==(const FieldStep&, const FieldStep&) = default;
};

struct DecodeFailure {
  DecodeFault fault = DecodeFault::Truncated;
  // Innermost field first; empty when the fault sits at the outermost level.
  std::vector<FieldStep> path;
  // Wire types for InvalidWireType / WrongWireType, the key for KeyTooLarge.
  std::uint64_t found = 0;
  std::uint32_t expected = 0;
};

// The gRPC status a call fails with when its reply does not decode (INTERNAL).
inline constexpr int kDecodeFailureStatus = 13;

// The error enumeration of this layer.
class NetworkError {
 public:
  enum class Kind {
    // A reply or stream item that cannot be decoded.
    DecodeFailed,
    // The server created a feature but described it without its bounding box
    // (or one of the box's four points). The feature id is kept.
    IncompleteFeatureDescription,
  };

  static NetworkError decode_failed(DecodeFailure failure);
  // `missing` names what is absent: "box", "o", "u", "v" or "w".
  static NetworkError incomplete_feature_description(std::uint64_t feature_id, std::string name,
                                                     std::string missing);

  Kind kind() const { return kind_; }
  // For DecodeFailed.
  const DecodeFailure& decode_failure() const { return decode_; }
  // For IncompleteFeatureDescription: what the reply did carry.
  std::uint64_t feature_id() const { return feature_id_; }
  const std::string& feature_name() const { return feature_name_; }
  const std::string& missing_part() const { return missing_; }
  // The gRPC status code a call that meets this error fails with.
  int grpc_status() const { return kDecodeFailureStatus; }

 private:
  Kind kind_ = Kind::DecodeFailed;
  DecodeFailure decode_;
  std::uint64_t feature_id_ = 0;
  std::string feature_name_;
  std::string missing_;
};

// The description of a fault, without the path.
std::string describe(const DecodeFailure& failure);
// "failed to decode Protobuf message: Timestamp.seconds: CommitDesc.created_at: <fault>".
std::string display(const NetworkError& error);

}  // namespace oxa::network
