#pragma once
// The reader server: `oxa-tarnwell-reader serve`, started once by the
// program with its control socket (SOCK_SEQPACKET) on descriptor 3. Each
// request is one message of one byte, kRequestVersion, carrying three or
// four descriptors: the pipe's write end, the request's own status socket
// (SOCK_SEQPACKET), a sealed memfd holding the request (request.hpp) and, for a parse,
// the memfd of the shared ring (see wire.hpp). The server forks
// one child per request, which confines itself and reads the file; the
// server answers on the status socket with Started (the child's pid) or
// Failed (an errno), and Ended (the wait status) once the child is gone. A
// Kill record from the program on the status socket, or the socket closed,
// ends the child. The server ends, its children with it, when its control
// socket closes; it never opens a file and never runs a reader itself.
// Once its libraries are started it sends Ready on the control socket, its
// only record there, so that the program knows when a request will be
// taken at once.
#include <cstddef>
#include <cstdint>

namespace oxa::parsers::confined::serving {

inline constexpr char kRequestVersion = 2;
inline constexpr int kControlDescriptor = 3;
// The request's descriptors, in this order, the ring's after them.
inline constexpr std::size_t kRequestDescriptors = 3;
// A request larger than this is not read.
inline constexpr std::size_t kMaxRequest = std::size_t{64} << 20;

enum class Status : char { Started = 'S', Failed = 'F', Ended = 'E', Kill = 'K', Ready = 'R' };

struct StatusRecord {
  Status kind{};
  std::int32_t value = 0;
};

}  // namespace oxa::parsers::confined::serving
