#pragma once
// The parts of a connection failure's text that a user can act on, shared
// by the engine that writes them and the places that show them.
#include <string_view>

namespace oxa::network_helper::detail {

// Starts the part of a connection failure's text that names why a TLS peer's
// certificate was refused.
inline constexpr std::string_view kCertificateVerifyFailed = "certificate verify failed: ";
// Start the parts that name a host that has no address and a port where
// nothing listens.
inline constexpr std::string_view kCouldNotResolveHost = "could not resolve host ";
inline constexpr std::string_view kConnectionRefused = "connection refused ";

// The part of a connection failure's text that a user can act on (a refused
// certificate, a host without address, a closed port), from where it starts;
// empty when the text names none. Only the outermost message of an error
// reaches the user, so that message carries this part.
std::string_view named_cause(std::string_view detail);

}  // namespace oxa::network_helper::detail
