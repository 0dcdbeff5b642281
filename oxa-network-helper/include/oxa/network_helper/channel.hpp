#pragma once
// Channel set-up: TLS trust, proxies and the connection to the OXA server.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace oxa::network_helper {

using helper::Report;
using helper::Result;

// ---------------------------------------------------------------------------
// Proxy routes

struct SocksV4 {
  std::string dst;  // "socks4://host:port", without credentials
  friend bool operator==(const SocksV4&, const SocksV4&) = default;
};
struct Auth {
  std::string user;
  std::string password;
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct SocksV5 {
  std::string dst;
  std::optional<Auth> auth;
  friend bool operator==(const SocksV5&, const SocksV5&) = default;
};
struct Tunnel {
  std::string dst;                  // "http://host:port" or "https://host:port"
  std::optional<std::string> auth;  // the whole Proxy-Authorization value
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
using ProxyRoute = std::variant<SocksV4, SocksV5, Tunnel>;

// Variant name, dst and whether auth is present; never the credentials.
std::string describe_route(const ProxyRoute& route);

struct Explicit {
  ProxyRoute route;
};
struct System {};
struct Direct {};
using ProxySetting = std::variant<Explicit, System, Direct>;

// ---------------------------------------------------------------------------
// System proxy configuration

// A parsed proxy address: scheme, host, port, credentials kept apart.
struct ProxyAddress {
  std::string scheme;  // http, https, socks4, socks4a, socks5, socks5h
  std::string host;    // IPv6 without brackets
  std::uint16_t port = 0;
  std::optional<std::string> basic_auth;  // http(s): "Basic " + base64(user:password)
  std::optional<Auth> socks_auth;         // socks: the decoded pair
  // scheme://host:port
  std::string uri() const;
};

// Parses one proxy text (no scheme means http); nullopt when unusable.
std::optional<ProxyAddress> parse_proxy_address(std::string_view text);

struct ProxyRules {
  std::optional<ProxyAddress> http;
  std::optional<ProxyAddress> https;
  struct Network {
    std::vector<std::uint8_t> address;  // 4 or 16 bytes
    unsigned prefix = 0;
  };
  std::vector<Network> address_entries;  // single addresses have the full prefix
  std::vector<std::string> domain_entries;
};

// Where the process environment comes from; faked in tests.
class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  // The value when set (valid UTF-8 or not: the caller checks).
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};
// The real process environment.
const EnvironmentSource& process_environment();

// The current user's Windows Internet Settings. Linux has none: the platform
// source answers nothing; tests fake it to check the merge rules.
class InternetSettingsSource {
 public:
  virtual ~InternetSettingsSource() = default;
  // nullopt when the key cannot be opened or the value cannot be read.
  virtual std::optional<std::uint32_t> proxy_enable() const = 0;
  virtual std::optional<std::string> proxy_server() const = 0;
  virtual std::optional<std::string> proxy_override() const = 0;
};
const InternetSettingsSource& platform_internet_settings();

// Builds the rules from the environment and the Internet Settings.
ProxyRules system_proxy_rules(const EnvironmentSource& env, const InternetSettingsSource& settings);

// The route for a URL under these rules; nullopt for no proxy or any problem.
std::optional<ProxyRoute> proxy_for_destination(std::string_view url, const ProxyRules& rules);

// Standard base64 (RFC 4648, "=" padding, one line).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// "Basic " and the base64 of user, ":" and password.
std::string basic_auth_value(std::string_view user, std::string_view password);

// ---------------------------------------------------------------------------
// Certificates

// A CA file is a few kilobytes; a bundle of every public root well under 1 MiB.
inline constexpr std::uint64_t kMaxCertificateBytes = 4u << 20;

// The certificate file as PEM text (DER files are wrapped into one PEM block).
// Only a regular file of at most kMaxCertificateBytes is read.
Result<std::string> load_ca_certificate(const std::string& cert_path);

// ---------------------------------------------------------------------------
// Connecting

// Why connecting failed: the report's cause. A transport failure's report
// reads "transport error" (its outermost message), the cause the underlying failure.
struct ChannelError {
  enum class Kind { Transport, InvalidUri, InvalidHeader, TlsConfig } kind;
  std::string detail;
};
std::string display(const ChannelError& error);
std::string debug(const ChannelError& error);

// Everything needed to open (and reopen) the connection.
struct ConnectTarget {
  std::string host;  // TLS server name and certificate check
  std::uint16_t port = 0;
  std::optional<std::string> ca_pem;  // the only trust anchors; none: the system roots
  // The file `ca_pem` was read from, named when the server's certificate
  // does not chain to it.
  std::optional<std::string> ca_file;
  std::optional<ProxyRoute> route;
  ChannelOptions options;
  // HTTP/2 without TLS (h2c with prior knowledge), for peers on an "http://"
  // address such as a trace collector; `ca_pem` is not used then.
  bool cleartext = false;
};

// Checks the target, connects (through the proxy, TLS with ALPN h2 unless
// cleartext, HTTP/2 preface) and returns the channel; blocks the calling thread.
Result<Channel> open_channel(ConnectTarget target);

// The system's sources, for connect_channel's System setting.
struct SystemSources {
  const EnvironmentSource* env = nullptr;           // nullptr: the process environment
  const InternetSettingsSource* settings = nullptr;  // nullptr: the platform's
};

// The log-in's connection: "https://host:port", trust from the CA file or the
// system roots, the proxy of `proxy`.
Result<Channel> connect_channel(const ProxySetting& proxy, const std::string& host,
                                const std::optional<std::string>& cert_path, std::uint16_t port,
                                const ChannelOptions& options = {}, SystemSources sources = {});

}  // namespace oxa::network_helper
