// Connecting along a plan: the SOCKS4, SOCKS5 and HTTP CONNECT handshakes
// with a proxy, the TLS handshakes with an https proxy and with the server,
// and the failure of each stage in the words the user is shown.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "connecting.hpp"

namespace oxa::network_helper::detail {

// A failure already worded for the user. It is no std::system_error, so describe_failure keeps its
// text whole behind the stage name.
struct StageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The buffer is only referenced, so `bytes` has to live until the await ends; the callers keep it
// in their own coroutine frames.
template <class S>
asio::awaitable<void> write_all(S& s, const std::vector<std::uint8_t>& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Takes n bytes and none beyond them. A stream that ends earlier throws, so callers may index the
// whole buffer afterwards.
template <class S>
asio::awaitable<void> read_exact(S& s, std::uint8_t* out, std::size_t n) {
  co_await asio::async_read(s, asio::buffer(out, n), asio::use_awaitable);
}

// False for a name and for an IPv6 literal; `out` is then left as it was.
bool parse_ipv4(const std::string& host, std::array<std::uint8_t, 4>& out) {
  std::error_code ec;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  out = a.to_bytes();
  return true;
}

// One request and one reply of fixed size. Nothing after the reply is read, so the stream is left
// at the first byte of the tunnel.
template <class S>
asio::awaitable<void> socks4_handshake(S& s, const std::string& host, std::uint16_t port) {
  // Version 4, command 1 (connect), then the port with its high byte first: 443 becomes 1, 187.
  std::vector<std::uint8_t> req{4, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  std::array<std::uint8_t, 4> ip{};
  const bool literal = parse_ipv4(host, ip);
  if (literal) {
    req.insert(req.end(), ip.begin(), ip.end());
    req.push_back(0);  // empty user id
  } else {
    // SOCKS4a: the proxy resolves the name.
    req.insert(req.end(), {0, 0, 0, 1, 0});
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(0);
  }
  co_await write_all(s, req);
  std::array<std::uint8_t, 8> reply{};
  co_await read_exact(s, reply.data(), reply.size());
  // 0x5A is the SOCKS4 code for a granted request; another code is shown to the user in decimal.
  if (reply[1] != 0x5A) throw StageError(fmt::format("the SOCKS4 proxy refused the connection (code {})", reply[1]));
}

// Up to three exchanges in a fixed order: the choice of a method, the credentials if the proxy
// asks for them, then the connect request. Each reply is read to its end before the next request
// goes out.
template <class S>
asio::awaitable<void> socks5_handshake(S& s, const ProxyHop& hop, const std::string& host, std::uint16_t port) {
  // The second byte counts the methods that follow: 5, 1, 0 without credentials, and 5, 2, 0, 2
  // with them.
  std::vector<std::uint8_t> greet{5, std::uint8_t(hop.socks_auth ? 2 : 1), 0};
  if (hop.socks_auth) greet.push_back(2);
  co_await write_all(s, greet);
  std::array<std::uint8_t, 2> choice{};
  co_await read_exact(s, choice.data(), 2);
  if (choice[0] != 5) throw StageError("the SOCKS5 proxy answered with another protocol version");
  // A proxy that picks method 2 without having been offered it falls through to the refusal below,
  // since 2 is not 0. That keeps the dereference of `socks_auth` to hops that have one.
  if (choice[1] == 2 && hop.socks_auth) {
    const auto& a = *hop.socks_auth;
    // Each length travels in a single byte: 256 would wrap to 0 and the proxy would read the
    // fields at the wrong places.
    if (a.user.size() > 255 || a.password.size() > 255)
      throw StageError("SOCKS5 user name or password longer than 255 bytes");
    std::vector<std::uint8_t> auth{1, std::uint8_t(a.user.size())};
    auth.insert(auth.end(), a.user.begin(), a.user.end());
    auth.push_back(std::uint8_t(a.password.size()));
    auth.insert(auth.end(), a.password.begin(), a.password.end());
    co_await write_all(s, auth);
    std::array<std::uint8_t, 2> result{};
    co_await read_exact(s, result.data(), 2);
    if (result[1] != 0) throw StageError("the SOCKS5 proxy refused the credentials");
  } else if (choice[1] != 0) {
    throw StageError("the SOCKS5 proxy accepts none of the offered authentication methods");
  }
  std::vector<std::uint8_t> req{5, 1, 0};
  // The parse only decides the form of the address: an error means `host` is a name, which goes to
  // the proxy unresolved.
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    req.push_back(1);
    auto b = address.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && address.is_v6()) {
    req.push_back(4);
    auto b = address.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) throw StageError("host name too long for SOCKS5");
    req.push_back(3);  // the proxy resolves the name
    req.push_back(std::uint8_t(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(std::uint8_t(port >> 8));
  req.push_back(std::uint8_t(port));
  co_await write_all(s, req);
  std::array<std::uint8_t, 4> head{};
  co_await read_exact(s, head.data(), 4);
  if (head[1] != 0) throw StageError(fmt::format("the SOCKS5 proxy refused the connection (code {})", head[1]));
  // The reply ends with the address and port the proxy bound. Their size depends on the type: 6
  // bytes for IPv4, 18 for IPv6, and for a name its length byte and then that many plus 2, so 13
  // for a name of 11.
  std::size_t rest = 0;
  if (head[3] == 1) rest = 4 + 2;
  else if (head[3] == 4) rest = 16 + 2;
  else if (head[3] == 3) {
    std::uint8_t len = 0;
    co_await read_exact(s, &len, 1);
    rest = std::size_t(len) + 2;
  } else {
    throw StageError("the SOCKS5 proxy sent an unknown address type");
  }
  // The values are not used, but bytes left in the stream would be taken for the start of the TLS
  // or HTTP/2 traffic.
  std::vector<std::uint8_t> skip(rest);
  co_await read_exact(s, skip.data(), rest);
}

template <class S>
asio::awaitable<void> connect_tunnel(S& s, const ProxyHop& hop, const std::string& host, std::uint16_t port) {
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 and 443 give
  // [::1]:443.
  std::string target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (hop.proxy_authorization) req += fmt::format("Proxy-Authorization: {}\r\n", *hop.proxy_authorization);
  req += "\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  // Read byte by byte up to the blank line: nothing of the tunnel may be consumed.
  std::string reply;
  char ch = 0;
  // The limit stops a proxy that never sends a blank line. A reply whose blank line ends exactly
  // at byte 16384 still passes the check after the loop.
  while (reply.size() < 16384 && !reply.ends_with("\r\n\r\n")) {
    co_await asio::async_read(s, asio::buffer(&ch, 1), asio::use_awaitable);
    reply.push_back(ch);
  }
  if (!reply.ends_with("\r\n\r\n")) throw StageError("the proxy's CONNECT reply is too long");
  std::string status_line = reply.substr(0, reply.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = status_line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 are compared. The test
  // for npos has to come first, as npos + 1 is 0 and would compare the start of the line. Another
  // 2xx status counts as a refusal.
  if (!status_line.starts_with("HTTP/1.") || sp == std::string::npos || status_line.compare(sp + 1, 3, "200") != 0)
    throw StageError(fmt::format("the proxy refused the tunnel: {}", status_line));
}

// `s` is the plain socket or the TLS stream to the proxy, while `host` and `port` are those of the
// final server. On return the next byte in either direction belongs to the tunnel.
template <class S>
asio::awaitable<void> proxy_handshake(S& s, const ProxyHop& hop, const std::string& host, std::uint16_t port) {
  switch (hop.kind) {
    case ProxyHop::Kind::Socks4: co_await socks4_handshake(s, host, port); break;
    case ProxyHop::Kind::Socks5: co_await socks5_handshake(s, hop, host, port); break;
    case ProxyHop::Kind::HttpConnect: co_await connect_tunnel(s, hop, host, port); break;
  }
}

// The peer's certificate must name `host`; OpenSSL checks it with the chain,
// so a mismatch is reported as its own verification result.
void prepare_tls(SSL* ssl, const std::string& host) {
  // Parsed only to tell an address literal from a name; the address itself is dropped. All of this
  // has to be set before the handshake, during which the certificate is checked.
  std::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());  // SNI carries names only
    // A wildcard must be the whole label: *.example.com can match, f*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

// What the server's side of a failed handshake shows: a port that answers may
// belong to something that is no TLS server at all. Empty when the failure
// says nothing about the server.
std::string server_tls_failure(const std::error_code& ec, const std::string& authority) {
  // These codes lie outside OpenSSL's error category, so they have to be tested before the
  // category check, which returns empty for them.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return fmt::format("{}{} closed the connection during the TLS handshake", kServerAt, authority);
  if (ec == asio::error::connection_reset)
    return fmt::format("{}{} reset the connection during the TLS handshake", kServerAt, authority);
  if (ec.category() != asio::error::get_ssl_category()) return {};
  // The detour through unsigned int keeps a code with its top bit set from being sign-extended
  // where long is wider than int, which would add bits the packed OpenSSL code does not have.
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return {};
  const char* reason_text = ERR_reason_error_string(code);
  const std::string reason = reason_text ? reason_text : ec.message();
  // A plaintext reply is the common case of "no TLS": the first bytes of "HTTP/1.1" are read as a
  // record header, and "TT" is no TLS version.
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return fmt::format("{}{} closed the connection during the TLS handshake", kServerAt, authority);
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return fmt::format("{}{} does not answer in TLS ({})", kServerAt, authority, reason);
    default: break;
  }
  // Alerts the server sent carry reasons from this offset on.
  if (ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET)
    return fmt::format("{}{} refused the TLS handshake: {}", kServerAt, authority, reason);
  // Reasons below the alert offset are faults raised by OpenSSL on this side, so the text says
  // "failed" and not "refused".
  return fmt::format("{}{} failed the TLS handshake: {}", kServerAt, authority, reason);
}

// Verification results that say no issuer of the server's certificate is
// among the trust anchors: the CA file is not the one the server's
// certificate was issued by.
bool chains_to_no_anchor(long result) {
  // An expired certificate or one for another host gives false: its chain is not what failed, so
  // the CA file is not named.
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return true;
    default: return false;
  }
}

// `server`: the handshake with the server of this plan (HTTP/2 required,
// failures named for the user); null for the handshake with an https proxy.
template <class S>
asio::awaitable<void> tls_handshake(asio::ssl::stream<S>& s, const std::string& host, std::uint16_t port,
                                    const ConnectPlan* server) {
  // Host name and verify mode come before the handshake because the certificate is judged inside
  // it; set later they would have no effect on it.
  prepare_tls(s.native_handle(), host);
  s.set_verify_mode(asio::ssl::verify_peer);
  try {
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  } catch (const std::system_error& e) {
    // Which check refused the certificate tells a wrong certificate from a
    // dead server.
    const long result = SSL_get_verify_result(s.native_handle());
    // The result is also X509_V_OK when the handshake broke before a certificate was checked; such
    // failures go on to the checks of the error code below.
    if (result != X509_V_OK) {
      const std::string why = fmt::format("{}{}", kCertificateVerifyFailed, X509_verify_cert_error_string(result));
      // A CA file of another server, or of an older CA, is what the user can mend.
      if (server && server->ca_file && chains_to_no_anchor(result))
        throw StageError(fmt::format("{}{} presented a certificate that does not chain to the CA file {} ({})",
                                     kServerAt, authority_of(host, port), *server->ca_file, why));
      throw StageError(why);
    }
    if (server) {
      if (std::string named = server_tls_failure(e.code(), authority_of(host, port)); !named.empty())
        throw StageError(named);
    }
    // Keeps the std::system_error, whose code describe_failure turns into text. It is reached for
    // an https proxy and for errors that server_tls_failure does not name.
    throw;
  }
  // The proxy's own TLS layer is exempt, since it carries a SOCKS or HTTP/1.1 handshake and not
  // HTTP/2.
  if (server) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
    // The protocol is not null-terminated, so its length is compared first. With no protocol
    // selected the length is 0, and memcmp never sees the null pointer.
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0)
      throw StageError(fmt::format("{}{} does not speak HTTP/2: it did not select ALPN h2 in the TLS handshake",
                                   kServerAt, authority_of(host, port)));
  }
}

// The guard's flags go before the exception: closing the socket makes the pending operation fail
// with an error of its own, which would hide the timeout or shutdown behind it. With both flags
// set, the timeout is reported.
std::string describe_failure(const std::string& stage, const std::exception& e, const ConnectGuard& guard,
                             const ConnectPlan& plan) {
  if (guard.timed_out)
    return fmt::format("{}no connection to {}{} within {} ms ({})", kConnectTimeout, kServerAt,
                       authority_of(plan.host, plan.port), plan.options.connect_timeout.count(), stage);
  if (guard.aborted) return "the channel was shut down while connecting";
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return fmt::format("{}: {}", stage, se->code().message());
  return fmt::format("{}: {}", stage, e.what());
}

// Tries the next address only while the attempt is still wanted. A named
// type: a lambda held in the coroutine's frame gives the frame a member
// without linkage.
struct WhileWanted {
  const ConnectGuard* guard;
  // Closing a socket that is not open yet does not stop a name lookup. If a flag was set during
  // the lookup, this refuses each address it returned, so none is dialled.
  bool operator()(const std::error_code&, const tcp::endpoint&) const { return !guard->timed_out && !guard->aborted; }
};

// Opens TCP to the first hop, then stacks the layers the plan asks for: none, TLS to the server,
// TLS to the proxy, or TLS inside TLS. Each time the socket moves into a new layer `guard->lowest`
// has to follow it, and `finished` has to be set before the coroutine leaves, because the pointer
// leads into this frame.
asio::awaitable<std::unique_ptr<Transport>> connect_transport(const ConnectPlan& plan, ConnectGuard* guard) {
  auto executor = co_await asio::this_coro::executor;
  // Through a proxy only the proxy's name is looked up here; the server's host is handed on as it
  // stands.
  const std::string first_host = plan.proxy ? plan.proxy->host : plan.host;
  const std::uint16_t first_port = plan.proxy ? plan.proxy->port : plan.port;
  // Names the step under way. It is changed before each new step, because the handler at the end
  // puts it into the failure's text.
  std::string stage = fmt::format("connecting to {}:{}", first_host, first_port);
  tcp::socket socket(executor);
  guard->lowest = &socket;
  try {
    tcp::resolver resolver(executor);
    tcp::resolver::results_type endpoints;
    std::error_code failed;
    endpoints = co_await resolver.async_resolve(first_host, std::to_string(first_port),
                                                asio::redirect_error(asio::use_awaitable, failed));
    if (failed && !guard->timed_out && !guard->aborted)
      throw StageError(fmt::format("{}{}", kCouldNotResolveHost, first_host));
    // Reached when the guard was closed during the lookup; the flags then decide the text, not
    // this code.
    if (failed) throw std::system_error(failed);
    co_await asio::async_connect(socket, endpoints, WhileWanted{guard},
                                 asio::redirect_error(asio::use_awaitable, failed));
    // With several addresses `failed` is the outcome of the last one tried, so an earlier refusal
    // followed by another error is not named here.
    if (failed == asio::error::connection_refused && !guard->timed_out && !guard->aborted)
      throw StageError(fmt::format("{}{}:{}", kConnectionRefused, first_host, first_port));
    if (failed) throw std::system_error(failed);
    // Small frames and handshake messages then go out without waiting for earlier data to be
    // acknowledged.
    socket.set_option(tcp::no_delay(true));
    if (!plan.server_tls) {
      // Cleartext: the HTTP/2 preface goes straight onto the socket or the tunnel.
      if (plan.proxy && plan.proxy->tls) {
        stage = "TLS handshake with the proxy";
        // The move leaves `socket` empty. Unless the guard is pointed at the new owner, a timeout
        // would close the empty socket and leave the handshake waiting. `proxy_tls` has to be set
        // whenever the proxy hop uses TLS.
        asio::ssl::stream<tcp::socket> inner(std::move(socket), *plan.proxy_tls);
        guard->lowest = &inner.next_layer();
        co_await tls_handshake(inner, plan.proxy->host, plan.proxy->port, nullptr);
        stage = "proxy handshake";
        co_await proxy_handshake(inner, *plan.proxy, plan.host, plan.port);
        // From here close() does nothing: the socket is about to move into the transport, and
        // `lowest` would dangle.
        guard->finished = true;
        co_return std::make_unique<StreamTransport<asio::ssl::stream<tcp::socket>>>(std::move(inner));
      }
      if (plan.proxy) {
        stage = "proxy handshake";
        co_await proxy_handshake(socket, *plan.proxy, plan.host, plan.port);
      }
      guard->finished = true;
      co_return std::make_unique<StreamTransport<tcp::socket>>(std::move(socket));
    }
    if (!plan.proxy) {
      stage = "TLS handshake";
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *plan.server_tls);
      guard->lowest = &tls.next_layer();
      co_await tls_handshake(tls, plan.host, plan.port, &plan);
      guard->finished = true;
      co_return direct_tls_transport(std::move(tls));
    }
    const ProxyHop& hop = *plan.proxy;
    // The proxy is spoken to in the clear first. TLS started before the tunnel stands would be
    // answered by the proxy and not by the server.
    if (!hop.tls) {
      stage = "proxy handshake";
      co_await proxy_handshake(socket, hop, plan.host, plan.port);
      stage = "TLS handshake";
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *plan.server_tls);
      guard->lowest = &tls.next_layer();
      co_await tls_handshake(tls, plan.host, plan.port, &plan);
      guard->finished = true;
      co_return direct_tls_transport(std::move(tls));
    }
    stage = "TLS handshake with the proxy";
    asio::ssl::stream<tcp::socket> inner(std::move(socket), *plan.proxy_tls);
    guard->lowest = &inner.next_layer();
    co_await tls_handshake(inner, hop.host, hop.port, nullptr);
    stage = "proxy handshake";
    co_await proxy_handshake(inner, hop, plan.host, plan.port);
    stage = "TLS handshake";
    asio::ssl::stream<asio::ssl::stream<tcp::socket>> outer(std::move(inner), *plan.server_tls);
    // Two TLS layers lie above the socket here, hence two steps down.
    guard->lowest = &outer.next_layer().next_layer();
    co_await tls_handshake(outer, plan.host, plan.port, &plan);
    guard->finished = true;
    co_return std::make_unique<StreamTransport<asio::ssl::stream<asio::ssl::stream<tcp::socket>>>>(std::move(outer));
  } catch (const std::exception& e) {
    guard->finished = true;
    // A port with no listener gives "connecting to db:50051: connection refused db:50051". The
    // stage stays in front, and named_cause can later cut the text at "connection refused".
    throw StageError(describe_failure(stage, e, *guard, plan));
  }
}

}  // namespace oxa::network_helper::detail
