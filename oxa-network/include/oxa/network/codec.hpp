#pragma once
// Writing and reading the protocol messages.
//
// Encoding follows the generated code except for PropertyBatch (alone or as
// a CreateFeatureItem), whose values member is written before geometry_id as
// the server expects. Decoding first walks the bytes against the message's
// descriptor so that a failure names the failing field (protobuf's own
// parser only says no), then lets protobuf build the message.
#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "oxa/helper/report.hpp"
#include "oxa/network/error.hpp"

namespace oxa::network {

// The nesting budget of a decode: every nested message uses one level.
inline constexpr int kDecodeNestingBudget = 100;

// Bytes the encoding of `message` takes.
std::size_t encoded_size(const google::protobuf::Message& message);
// Appends the encoding of `message` to `out`.
void encode(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);

// Replaces `out` with the message held by exactly `bytes`. On failure `out`
// is left cleared and the cause is a NetworkError of kind DecodeFailed.
helper::Result<void> decode_into(std::string_view bytes, google::protobuf::Message& out,
                                 int nesting_budget = kDecodeNestingBudget);

template <class M>
helper::Result<M> decode(std::string_view bytes) {
  M message;
  if (auto done = decode_into(bytes, message); !done) return std::unexpected(std::move(done.error()));
  return message;
}

// The diagnostic text form for logs: `User { id: 5, name: "ann", right: Read }`.
// Fields in declaration order; enumerations by name (without the collision
// prefix) or by number; unset optional, message and oneof fields as absent.
std::string diagnostic_text(const google::protobuf::Message& message);

// Sends protobuf's own log lines to the tracing facade (target
// "oxa_network::protobuf") instead of standard error. Idempotent; the codec
// calls it before its first use of protobuf.
void route_protobuf_logs();

}  // namespace oxa::network
