#pragma once
// Connecting: TCP, the proxy's handshake, TLS with ALPN h2.
#include <memory>

#include <asio.hpp>

#include "engine.hpp"
#include "transport.hpp"

namespace oxa::network_helper::detail {

// What the channel and a connection attempt share: the socket to close on a
// timeout or at shutdown, and why the attempt ended.
struct ConnectGuard {
  tcp::socket* lowest = nullptr;
  bool finished = false;
  bool timed_out = false;
  bool aborted = false;
  void close() {
    if (lowest && !finished) {
      std::error_code ignored;
      lowest->close(ignored);
    }
  }
};

// The transport to the server of `plan`, through its proxy where it has one;
// a failure throws a std::runtime_error whose text says which stage failed.
// Parameters are plain pointers and references: the caller keeps them alive
// until the completion handler has run.
asio::awaitable<std::unique_ptr<Transport>> connect_transport(const ConnectPlan& plan, ConnectGuard* guard);

}  // namespace oxa::network_helper::detail
