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

}  // namespace oxa::network::detail
