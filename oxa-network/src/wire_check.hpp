#pragma once
// Walks encoded bytes against a message descriptor and reports the first
// fault with the path of the field where it sits.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <google/protobuf/descriptor.h>

#include "oxa/network/error.hpp"

namespace oxa::network::detail {

std::optional<DecodeFailure> check_wire(const google::protobuf::Descriptor& descriptor,
                                        const std::uint8_t* data, std::size_t size, int nesting_budget);

// True when `data` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(const std::uint8_t* data, std::size_t size);

}  // namespace oxa::network::detail
