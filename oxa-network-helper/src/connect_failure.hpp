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
// Starts the parts that say what a port that answers, but not as a TLS HTTP/2
// server, did: it closed or reset the connection in the handshake, answered
// with something that is not TLS, refused the handshake, or spoke no HTTP/2.
inline constexpr std::string_view kServerAt = "the server at ";
// A server that ends the connection once it is open, and one that never
// completes the handshake.
inline constexpr std::string_view kClosedByThePeer = "the connection was closed by the peer";
inline constexpr std::string_view kResetByThePeer = "the connection was reset by the peer";
inline constexpr std::string_view kConnectTimeout = "connect timeout: ";

// The part of a connection failure's text that a user can act on (a refused
// certificate, a host without address, a closed port, a port that is no TLS
// HTTP/2 server), from where it starts; empty when the text names none. Only the outermost message of an error
// reaches the user, so that message carries this part.
std::string_view named_cause(std::string_view detail);

}  // namespace oxa::network_helper::detail
