#pragma once
// Internals of the gRPC engine shared by its source files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ssl/context.hpp>

#include "connect_failure.hpp"
#include "oxa/network_helper/channel.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper::detail {

inline constexpr std::string_view kTarget = "oxa_network_helper";

// "host:port" as an HTTP/2 authority (an IPv6 address in brackets).
std::string authority_of(const std::string& host, std::uint16_t port);

// The proxy of a route, parsed and ready to connect through.
struct ProxyHop {
  enum class Kind { Socks4, Socks5, HttpConnect } kind;
  bool tls = false;  // an https proxy: TLS to the proxy first
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> proxy_authorization;  // HTTP CONNECT
  std::optional<Auth> socks_auth;                  // SOCKS5
};

struct ConnectPlan {
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<asio::ssl::context> server_tls;  // null: cleartext HTTP/2 (h2c, prior knowledge)
  std::optional<std::string> ca_file;              // where the server's trust anchors came from
  std::optional<ProxyHop> proxy;
  std::shared_ptr<asio::ssl::context> proxy_tls;  // for an https proxy
  ChannelOptions options;
};

// Opens the channel and its first connection; the error is the underlying failure.
std::expected<std::shared_ptr<ChannelCore>, std::string> open_core(ConnectPlan plan);

}  // namespace oxa::network_helper::detail
