#pragma once
// The reader server: `oxa-tarnwell-reader serve`, started once by the
// program with its control socket (SOCK_SEQPACKET) on descriptor 3. Each
// request is one message of one byte, kRequestVersion, carrying three or
// four descriptors: the pipe's write end, the request's own status socket
// (SOCK_SEQPACKET), a sealed memfd holding the request and, for a parse,
// the memfd of the shared ring (see wire.hpp). The server forks
// one child per request, which confines itself and reads the file; the
// server answers on the status socket with Started (the child's pid) or
// Failed (an errno), and Ended (the wait status) once the child is gone. A
// Kill record from the program on the status socket, or the socket closed,
// ends the child. The server ends, its children with it, when its control
// socket closes; it never opens a file and never runs a reader itself.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace oxa::parsers::confined::serving {

inline constexpr char kRequestVersion = 1;
inline constexpr int kControlDescriptor = 3;
// The request's descriptors, in this order, the ring's after them.
inline constexpr std::size_t kRequestDescriptors = 3;
// A request larger than this is not read.
inline constexpr std::size_t kMaxRequest = std::size_t{64} << 20;

enum class Status : char { Started = 'S', Failed = 'F', Ended = 'E', Kill = 'K' };

struct StatusRecord {
  Status kind{};
  std::int32_t value = 0;
};

// The memfd's content: the argument count and the environment count (both
// 32 bits), then every argument and every environment entry, each ending
// in a NUL byte.
inline std::string encode_request(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::string out(8, '\0');
  const auto a = static_cast<std::uint32_t>(arguments.size());
  const auto e = static_cast<std::uint32_t>(environment.size());
  std::memcpy(out.data(), &a, 4);
  std::memcpy(out.data() + 4, &e, 4);
  for (const auto* list : {&arguments, &environment})
    for (const auto& s : *list) {
      out += s;
      out += '\0';
    }
  return out;
}

struct Request {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

inline std::optional<Request> decode_request(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint32_t counts[2];
  std::memcpy(counts, bytes.data(), 8);
  bytes.remove_prefix(8);
  Request out;
  for (int list = 0; list < 2; ++list) {
    auto& into = list == 0 ? out.arguments : out.environment;
    for (std::uint32_t n = 0; n < counts[list]; ++n) {
      const auto end = bytes.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      into.emplace_back(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
    }
  }
  if (!bytes.empty()) return std::nullopt;
  return out;
}

}  // namespace oxa::parsers::confined::serving
