// The gRPC engine: one I/O thread per channel drives nghttp2 through its
// memory interface over a TLS stream (possibly nested in a proxy's TLS).
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zstd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "call_state.hpp"
#include "connection.hpp"
#include "engine.hpp"
#include "transport.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::network_helper {
namespace detail {

using asio::ip::tcp;
namespace tracing = helper::tracing;

// Linux allows a thread name 15 characters and pthread_setname_np refuses a longer one; this has
// 14.
constexpr const char* kIoThreadName = "oxa-channel-io";

// A host containing a colon is taken for an IPv6 literal and put in brackets, so that its colons
// cannot be confused with the one before the port: "::1" and 443 give "[::1]:443". The host must
// therefore come without brackets.
std::string authority_of(const std::string& host, std::uint16_t port) {
  return fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
}

// ---------------------------------------------------------------------------
// Connecting: TCP, the proxy's handshake, TLS with ALPN h2.

struct ConnectGuard {
  // The TCP socket at the bottom of whatever layers are stacked on it; closing it ends a pending
  // operation at any stage. Whenever the socket is moved into a TLS stream this must be pointed at
  // its new place, since the object moved from no longer holds the connection.
  tcp::socket* lowest = nullptr;
  bool finished = false;
  bool timed_out = false;
  bool aborted = false;
  void close() {
    // `lowest` points into the frame of the connecting coroutine. Once `finished` is set, that
    // frame may be gone and the pointer must not be followed.
    if (lowest && !finished) {
      std::error_code ignored;
      lowest->close(ignored);
    }
  }
};

// For failures that have a text of their own. It must not derive from std::system_error:
// describe_failure() takes what() from this type, but only the code's message from a system_error.
struct StageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class S>
asio::awaitable<void> write_all(S& s, const std::vector<std::uint8_t>& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// A stream that ends before n bytes raises std::system_error, so the handshakes below never look
// at a half-filled reply.
template <class S>
asio::awaitable<void> read_exact(S& s, std::uint8_t* out, std::size_t n) {
  co_await asio::async_read(s, asio::buffer(out, n), asio::use_awaitable);
}

bool parse_ipv4(const std::string& host, std::array<std::uint8_t, 4>& out) {
  std::error_code ec;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  out = a.to_bytes();
  return true;
}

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
  // 0x5A is SOCKS4's code for a granted request. The remaining reply bytes are not used, but they
  // had to be read, or they would be taken for the first bytes from the server.
  if (reply[1] != 0x5A) throw StageError(fmt::format("the SOCKS4 proxy refused the connection (code {})", reply[1]));
}

template <class S>
asio::awaitable<void> socks5_handshake(S& s, const ProxyHop& hop, const std::string& host, std::uint16_t port) {
  // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. With credentials the greeting is 5, 2, 0, 2; without them it is 5, 1, 0.
  std::vector<std::uint8_t> greet{5, std::uint8_t(hop.socks_auth ? 2 : 1), 0};
  if (hop.socks_auth) greet.push_back(2);
  co_await write_all(s, greet);
  std::array<std::uint8_t, 2> choice{};
  co_await read_exact(s, choice.data(), 2);
  if (choice[0] != 5) throw StageError("the SOCKS5 proxy answered with another protocol version");
  if (choice[1] == 2 && hop.socks_auth) {
    const auto& a = *hop.socks_auth;
    // Each length travels in a single byte. A size of 256 would be sent as 0 and the proxy would
    // misread everything after it.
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
    // Reached for 0xFF, SOCKS5's answer for no acceptable method, and also when the proxy picks
    // method 2 although no credentials were offered.
    throw StageError("the SOCKS5 proxy accepts none of the offered authentication methods");
  }
  std::vector<std::uint8_t> req{5, 1, 0};
  std::error_code ec;
  // make_address only parses and looks nothing up, so an error here means that the host is a name,
  // which the last branch sends as text.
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
  // The reply ends with an address and a two-byte port that nobody needs, but they must be
  // consumed before the tunnel is used. Their length depends on the type: 4 + 2 = 6 bytes for
  // IPv4, 16 + 2 = 18 for IPv6, and for a name its length byte followed by that many bytes plus 2.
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
  std::vector<std::uint8_t> skip(rest);
  co_await read_exact(s, skip.data(), rest);
}

template <class S>
asio::awaitable<void> connect_tunnel(S& s, const ProxyHop& hop, const std::string& host, std::uint16_t port) {
  std::string target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (hop.proxy_authorization) req += fmt::format("Proxy-Authorization: {}\r\n", *hop.proxy_authorization);
  req += "\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  // Read byte by byte up to the blank line: nothing of the tunnel may be consumed.
  std::string reply;
  char ch = 0;
  while (reply.size() < 16384 && !reply.ends_with("\r\n\r\n")) {
    co_await asio::async_read(s, asio::buffer(&ch, 1), asio::use_awaitable);
    reply.push_back(ch);
  }
  // The loop also stops at the size cap. Testing the ending and not the size accepts a reply whose
  // blank line is complete exactly at byte 16384.
  if (!reply.ends_with("\r\n\r\n")) throw StageError("the proxy's CONNECT reply is too long");
  std::string status_line = reply.substr(0, reply.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = status_line.find(' ');
  // If the space is the last character, sp + 1 equals the size of the line, which compare() still
  // allows; the empty rest differs from "200" and the line is refused like any other.
  if (!status_line.starts_with("HTTP/1.") || sp == std::string::npos || status_line.compare(sp + 1, 3, "200") != 0)
    throw StageError(fmt::format("the proxy refused the tunnel: {}", status_line));
}

// `host` and `port` name the server behind the proxy, not the proxy. After the return the stream
// is a plain byte pipe to that server. Being a template, it runs over a bare socket as well as
// over a TLS stream to the proxy.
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
  // Used only as a test: an error means that the host is a name and not an IP address.
  std::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());  // SNI carries names only
    // Refuses a wildcard that covers part of a label, such as "a*.example.com"; "*.example.com"
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    // An address is compared with the certificate's IP address entries, not with its DNS names,
    // and no SNI is sent for it.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

// What the server's side of a failed handshake shows: a port that answers may
// belong to something that is no TLS server at all. Empty when the failure
// says nothing about the server.
std::string server_tls_failure(const std::error_code& ec, const std::string& authority) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return fmt::format("{}{} closed the connection during the TLS handshake", kServerAt, authority);
  if (ec == asio::error::connection_reset)
    return fmt::format("{}{} reset the connection during the TLS handshake", kServerAt, authority);
  if (ec.category() != asio::error::get_ssl_category()) return {};
  // Asio carries OpenSSL's code as an int. The step through unsigned int keeps a code with its top
  // bit set from being sign-extended into a 64-bit long, which would add bits that are not part of
  // the code.
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return {};
  const char* reason_text = ERR_reason_error_string(code);
  const std::string reason = reason_text ? reason_text : ec.message();
  switch (ERR_GET_REASON(code)) {
    // The same event can arrive as asio's eof or as OpenSSL's own error, hence the same text as in
    // the first branch.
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
  return fmt::format("{}{} failed the TLS handshake: {}", kServerAt, authority, reason);
}

// Verification results that say no issuer of the server's certificate is
// among the trust anchors: the CA file is not the one the server's
// certificate was issued by.
bool chains_to_no_anchor(long result) {
  // An expired certificate or a wrong host name gives false: another CA file would not help there,
  // so tls_handshake() reports the plain verification text.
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
  // The name and the verify mode have to be set before the handshake, because the certificate is
  // checked while it runs.
  prepare_tls(s.native_handle(), host);
  s.set_verify_mode(asio::ssl::verify_peer);
  try {
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  } catch (const std::system_error& e) {
    // Which check refused the certificate tells a wrong certificate from a
    // dead server.
    const long result = SSL_get_verify_result(s.native_handle());
    // Looked at before the error code, since a refused certificate also surfaces as a general
    // handshake error. The result stays X509_V_OK when the handshake failed for another reason or
    // before a certificate arrived.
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
    // No better text was found, so the original error goes up and describe_failure() words it
    // together with the stage.
    throw;
  }
  if (server) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
    // `proto` is not zero-terminated, and it is null with length 0 when the server selected
    // nothing. Testing the length first keeps memcmp away from a null pointer.
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0)
      throw StageError(fmt::format("{}{} does not speak HTTP/2: it did not select ALPN h2 in the TLS handshake",
                                   kServerAt, authority_of(host, port)));
  }
}

std::string describe_failure(const std::string& stage, const std::exception& e, const ConnectGuard& guard,
                             const ConnectPlan& plan) {
  // The guard's flags come before the exception: once the guard has closed the socket, `e`
  // describes only the consequence of that, for instance an aborted operation, and not the cause.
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
  // async_connect asks this before each address. Closing the socket ends only the attempt in
  // progress; without this check async_connect would open the socket again for the next address
  // after a time-out or a shutdown.
  bool operator()(const std::error_code&, const tcp::endpoint&) const { return !guard->timed_out && !guard->aborted; }
};

// Parameters are plain pointers and references: the caller keeps them alive
// until the completion handler has run.
asio::awaitable<std::unique_ptr<Transport>> connect_transport(const ConnectPlan& plan, ConnectGuard* guard) {
  // Six routes lead through here: cleartext or TLS to the server, each with no proxy, a plain
  // proxy or a proxy reached over TLS. `stage` is updated before each step so that the handler at
  // the end can say how far the attempt got. With a proxy, only the proxy's name is resolved here;
  // the server's name is passed on in the proxy handshake.
  auto executor = co_await asio::this_coro::executor;
  const std::string first_host = plan.proxy ? plan.proxy->host : plan.host;
  const std::uint16_t first_port = plan.proxy ? plan.proxy->port : plan.port;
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
    if (failed) throw std::system_error(failed);
    // If the time ran out during name resolution, the condition rejects each address, and the
    // resulting error is worded as a time-out further down.
    co_await asio::async_connect(socket, endpoints, WhileWanted{guard},
                                 asio::redirect_error(asio::use_awaitable, failed));
    if (failed == asio::error::connection_refused && !guard->timed_out && !guard->aborted)
      throw StageError(fmt::format("{}{}:{}", kConnectionRefused, first_host, first_port));
    if (failed) throw std::system_error(failed);
    // Turns off Nagle's algorithm, so that small HTTP/2 frames are not held back until earlier
    // data has been acknowledged.
    socket.set_option(tcp::no_delay(true));
    if (!plan.server_tls) {
      // Cleartext: the HTTP/2 preface goes straight onto the socket or the tunnel.
      if (plan.proxy && plan.proxy->tls) {
        stage = "TLS handshake with the proxy";
        asio::ssl::stream<tcp::socket> inner(std::move(socket), *plan.proxy_tls);
        guard->lowest = &inner.next_layer();
        co_await tls_handshake(inner, plan.proxy->host, plan.proxy->port, nullptr);
        stage = "proxy handshake";
        co_await proxy_handshake(inner, *plan.proxy, plan.host, plan.port);
        // Must come before the stream is moved out: `lowest` points into this frame, which ends
        // with the co_return. A time-out handler that runs later then sees the flag and leaves the
        // pointer alone. The other routes do the same.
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
    // Two TLS layers lie over the socket, the outer one to the server and the inner one to the
    // proxy, hence two steps down.
    guard->lowest = &outer.next_layer().next_layer();
    co_await tls_handshake(outer, plan.host, plan.port, &plan);
    guard->finished = true;
    co_return std::make_unique<StreamTransport<asio::ssl::stream<asio::ssl::stream<tcp::socket>>>>(std::move(outer));
  } catch (const std::exception& e) {
    // Needed on failure too: the streams made inside the try block are already destroyed here, so
    // `lowest` may point at nothing.
    guard->finished = true;
    throw StageError(describe_failure(stage, e, *guard, plan));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The channel's core: the I/O thread, the current connection, reconnects.

namespace detail {

class ChannelCore;

// Every open channel. A program that leaves through std::exit with a channel
// still open would run its static destructors (asio's error categories,
// OpenSSL's tables) under the channel's I/O thread: the exit handler stops and
// joins every such thread first.
class LiveChannels {
 public:
  static LiveChannels& get() {
    static auto* live = new LiveChannels();  // never destroyed: the exit handler uses it
    return *live;
  }
  void add(ChannelCore* core);
  void remove(ChannelCore* core) {
    // The same mutex that stop_all() holds while it joins. A core being destroyed on another
    // thread waits here until the exit handler is through, instead of vanishing under its loop.
    std::lock_guard lock(mutex_);
    std::erase(cores_, core);
  }

 private:
  LiveChannels() = default;
  static void stop_all();

  std::once_flag registered_;
  std::mutex mutex_;
  std::vector<ChannelCore*> cores_;
};

class ChannelCore final : public ChannelCoreBase {
 public:
  explicit ChannelCore(ConnectPlan plan)
      : plan_(std::move(plan)), work_(asio::make_work_guard(io_)), poster_(std::make_shared<IoPoster>()) {
    poster_->io = &io_;
    authority_ = authority_of(plan_.host, plan_.port);
    // The work guard already exists, so run() does not return for lack of work. The thread is
    // started in the body because thread_ is declared before the members the I/O thread uses; by
    // now all of them are initialized.
    thread_ = std::thread([this] { io_.run(); });
    pthread_setname_np(thread_.native_handle(), kIoThreadName);
    LiveChannels::get().add(this);
  }

  // At process exit only: nothing runs on the I/O thread after this.
  void stop_for_exit() {
    // stop() makes run() return without working off the queued handlers, so calls still open are
    // not completed. When exit is called on the I/O thread itself, a join would wait for its own
    // thread, hence the id test.
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  ~ChannelCore() override {
    // The order matters. The core leaves the registry first, so that the exit handler cannot reach
    // it any more, and the poster is cleared while the io_context it points to still exists. The
    // join comes last, before the members the I/O thread uses are destroyed.
    LiveChannels::get().remove(this);
    poster_->clear();
    asio::post(io_, [this] { shutdown(); });
    // Only after shutdown() has been posted: with the guard gone, an idle run() returns at once,
    // and a handler posted later would never run. As it is, run() returns when shutdown() and the
    // operations it ends have been worked off.
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // never expected: the I/O thread holds no owning reference
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Waits for a live connection, opening one when there is none; the error
  // is the underlying failure.
  std::optional<std::string> ensure_connected() { return request_connection().get(); }

  // The same, giving up at `deadline`; the attempt goes on for later calls.
  std::expected<void, CallFailure> wait_connected(std::optional<Deadline> deadline) {
    // A deadline already past returns before anything is posted, so it does not start a connection
    // attempt.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(CallFailure::status(no_connection_in_time()));
    auto result = request_connection();
    if (deadline && result.wait_until(*deadline) == std::future_status::timeout)
      return std::unexpected(CallFailure::status(no_connection_in_time()));
    // A failed attempt is reported as a transport failure, a wait that ran out as the status
    // DeadlineExceeded, so a caller can tell the two apart.
    if (auto error = result.get()) return std::unexpected(CallFailure::transport(std::move(*error)));
    return {};
  }

  // Waits for room when kRequestQueue calls are already waiting in front of the connection.
  void start_call(std::shared_ptr<CallState> c) {
    {
      std::unique_lock lock(queue_mutex_);
      // Blocks the calling thread and so must not be reached on the I/O thread: leave_queue() runs
      // there, and nobody else makes room.
      queue_room_.wait(lock, [&] { return queued_ < kRequestQueue; });
      ++queued_;
    }
    asio::post(io_, [this, c = std::move(c)]() mutable {
      if (shut_down_) {
        leave_queue(1);
        c->complete(CallFailure::transport("the channel is shut down"), {}, {});
        return;
      }
      if (c->head.deadline) {
        // Past its deadline already (a resend late in a log-in): nothing is sent.
        if (std::chrono::steady_clock::now() >= *c->head.deadline) {
          leave_queue(1);
          // The text depends on what was missing: with a usable connection it is the server's
          // answer, otherwise the connection itself.
          c->complete(std::nullopt, conn_ && conn_->accepts_calls() ? unanswered_in_time() : no_connection_in_time(),
                      {});
          return;
        }
        arm_deadline(c);
      }
      if (conn_ && conn_->accepts_calls()) {
        leave_queue(1);
        conn_->submit(c);
        return;
      }
      // From here the call is sent by connected(), or ended by connect_failed(), its deadline, a
      // cancel or shutdown(). Whichever takes it out of waiting_ also gives back its place in the
      // queue. Calls that arrive during an attempt share that attempt.
      waiting_.push_back(std::move(c));
      begin_connect();
    });
  }

  void cancel_call(std::shared_ptr<CallState> c) {
    asio::post(io_, [this, c = std::move(c)] {
      Status why{StatusCode::Cancelled, "Cancelled"};
      if (c->conn) {
        c->conn->cancel(*c, why);
        return;
      }
      if (!c->submitted) {
        // std::erase returns how many entries it removed, so the count goes down only if the call
        // was really waiting; leave_queue() ignores 0.
        leave_queue(std::erase(waiting_, c));
        c->complete(std::nullopt, why, {});
      }
    });
  }

  void connection_closed(Connection* conn) override {
    // The caller may be the connection's own code, still on the stack, and other streams may still
    // be running on it. It is therefore moved to retired_ and not destroyed. For a connection that
    // is no longer the current one, only the sweep below is posted.
    if (conn_.get() == conn) {
      retired_.push_back(conn_);
      conn_.reset();
    }
    // Drop retired connections with no calls left once the stack unwinds.
    asio::post(io_, [this] {
      std::erase_if(retired_, [](const std::shared_ptr<Connection>& c) {
        if (c->active_streams() > 0) return false;
        // Even if this leads back into connection_closed(), retired_ stays unchanged during the
        // erase: a retired connection is not conn_, so nothing is pushed.
        c->fail("the connection was retired");
        return true;
      });
    });
  }

  const std::string& authority() const { return authority_; }
  std::uint64_t connections_opened() const { return connections_opened_.load(); }
  const std::shared_ptr<IoPoster>& poster() const { return poster_; }

 private:
  // A connection whose peer has not answered the call (not even with its
  // HTTP/2 settings), and none at all.
  Status unanswered_in_time() const {
    return Status{StatusCode::DeadlineExceeded,
                  fmt::format("{}{} did not answer before the call's deadline", kServerAt, authority_)};
  }
  Status no_connection_in_time() const {
    return Status{StatusCode::DeadlineExceeded,
                  fmt::format("no connection to {}{} before the call's deadline", kServerAt, authority_)};
  }

  // The promise is shared: a waiter that gave up leaves it to the attempt.
  std::future<std::optional<std::string>> request_connection() {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      if (shut_down_) {
        done->set_value("the channel is shut down");
        return;
      }
      if (conn_ && conn_->accepts_calls()) {
        done->set_value(std::nullopt);
        return;
      }
      // std::function needs a target that can be copied, which a promise cannot; the shared_ptr
      // around it can. An empty optional means success. The waiter is answered by connected() or
      // connect_failed().
      connect_waiters_.push_back([done](std::optional<std::string> error) { done->set_value(std::move(error)); });
      begin_connect();
    });
    return result;
  }

  // On the I/O thread, for a call with a deadline that is still ahead.
  void arm_deadline(const std::shared_ptr<CallState>& c) {
    auto timer = std::make_shared<asio::steady_timer>(io_, *c->head.deadline);
    c->deadline_timer = timer;
    // The handler holds the call only weakly, so a call that has ended is not kept in memory until
    // its deadline.
    timer->async_wait([this, timer, weak = std::weak_ptr<CallState>(c)](std::error_code ec) {
      std::shared_ptr<CallState> call = weak.lock();
      if (ec || !call || call->finished_io) return;
      if (call->conn) {
        // Ended here rather than when the reset has gone out: a peer that
        // reads nothing may hold the reset back for as long as it likes.
        const Status why = unanswered_in_time();
        call->conn->cancel(*call, why);
        call->complete(std::nullopt, why, {});
      } else if (!call->submitted) {
        leave_queue(std::erase(waiting_, call));
        call->complete(std::nullopt, no_connection_in_time(), {});
      }
    });
  }

  void leave_queue(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(queue_mutex_);
    // The count is unsigned, so each started call must be taken off exactly once; twice would wrap
    // it around and block all later calls. Several places may come free together, hence
    // notify_all.
    queued_ -= n;
    queue_room_.notify_all();
  }

  void begin_connect() {
    // One attempt at a time. The caller has already put itself into waiting_ or connect_waiters_,
    // and the running attempt serves both lists when it ends.
    if (connecting_ || shut_down_) return;
    connecting_ = true;
    auto guard = std::make_shared<ConnectGuard>();
    guard_ = guard;
    // The wait handler holds the timer until it has run (expired or cancelled).
    auto timer = std::make_shared<asio::steady_timer>(io_, plan_.options.connect_timeout);
    timer->async_wait([guard, timer](std::error_code ec) {
      // `ec` alone is not enough: if the timer expires just as the attempt ends, its handler may
      // already be queued and cancel() no longer reaches it. `finished` then keeps it from
      // reporting a time-out.
      if (ec || guard->finished) return;
      guard->timed_out = true;
      guard->close();
    });
    // The coroutine gets plain references. The guard lives through the capture in the completion
    // handler, and plan_ lives because the destructor joins this thread first.
    asio::co_spawn(io_, connect_transport(plan_, guard.get()),
                   [this, timer, guard](std::exception_ptr e, std::unique_ptr<Transport> transport) {
                     // Without this the timer's handler would stay pending until the time-out and
                     // keep run(), and with it the destructor's join, waiting that long.
                     timer->cancel();
                     connecting_ = false;
                     guard_.reset();
                     if (e) {
                       std::string detail = "connect failed";
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         detail = ex.what();
                       }
                       connect_failed(detail);
                       return;
                     }
                     connected(std::move(transport));
                   });
  }

  void connected(std::unique_ptr<Transport> transport) {
    connections_opened_.fetch_add(1);
    // Shutdown may come when the attempt has finished but this handler has not run yet. The guard
    // then has nothing left to interrupt, so the new transport is closed here.
    if (shut_down_) {
      transport->close();
      connect_failed("the channel is shut down");
      return;
    }
    auto conn = std::make_shared<Connection>(io_, *this, std::move(transport), plan_);
    if (auto error = conn->start()) {
      conn->fail(*error);
      connect_failed(*error);
      return;
    }
    conn_ = conn;
    // Each list is moved out before it is walked, so nothing called from the loop can change it
    // underneath. clear() follows because a vector that was moved from has no guaranteed content.
    auto waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& w : waiters) w(std::nullopt);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) {
      // Asked again for each call: if one submit() brings the connection down, connection_closed()
      // resets conn_ in the middle of this loop, and the remaining calls must not use it.
      if (conn_ && conn_->accepts_calls()) conn_->submit(c);
      else c->complete(CallFailure::transport("the connection closed at once"), {}, {});
    }
  }

  // Everything that waits gets the same error, and no new attempt is made here. The next call or
  // the next request for a connection starts one.
  void connect_failed(const std::string& detail) {
    tracing::event_with(tracing::Level::Debug, kTarget, [] { return "Connecting failed"; }, {{"error", detail}});
    auto waiters = std::move(connect_waiters_);
    connect_waiters_.clear();
    for (auto& w : waiters) w(detail);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) c->complete(CallFailure::transport(detail), {}, {});
  }

  void shutdown() {
    shut_down_ = true;
    if (auto g = guard_.lock()) {
      // Set before the close, so that the attempt, when it wakes up with an error, reports a
      // shutdown and tries no further address. Its completion handler then answers
      // connect_waiters_, which is why they are not touched here.
      g->aborted = true;
      g->close();
    }
    // If this leads into connection_closed(), the connection is kept by retired_ while its own
    // code is still running, and conn_ is reset.
    if (conn_) conn_->fail("the channel is shut down");
    for (auto& c : retired_) c->fail("the channel is shut down");
    retired_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    leave_queue(waiting.size());
    for (auto& c : waiting) c->complete(CallFailure::transport("the channel is shut down"), {}, {});
  }

  // Members are destroyed in reverse order, so io_ and plan_ have to stand before the connections
  // that refer to them.
  asio::io_context io_;
  ConnectPlan plan_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<IoPoster> poster_;
  std::string authority_;
  std::thread thread_;
  // --- I/O thread
  std::shared_ptr<Connection> conn_;
  std::vector<std::shared_ptr<Connection>> retired_;
  std::vector<std::shared_ptr<CallState>> waiting_;
  // Calls started but not yet handed to a connection (posted or in waiting_).
  std::mutex queue_mutex_;
  // queued_ is shared with the callers' threads and is touched only under queue_mutex_. The
  // connection lists and the flags need no lock, since only handlers on the I/O thread use them.
  std::condition_variable queue_room_;
  std::size_t queued_ = 0;
  std::vector<std::function<void(std::optional<std::string>)>> connect_waiters_;
  // Weak because the handlers of the attempt own the guard; shutdown() finds it only while an
  // attempt is under way.
  std::weak_ptr<ConnectGuard> guard_;
  bool connecting_ = false;
  bool shut_down_ = false;
  // Atomic, as callers read it from their own threads. It counts each transport that was set up,
  // even one whose session then fails to start.
  std::atomic<std::uint64_t> connections_opened_{0};
};

void LiveChannels::add(ChannelCore* core) {
  std::call_once(registered_, [] {
    // Function-local statics made after the handler is registered would be
    // destroyed before it runs: make the ones the I/O thread uses now.
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_ssl_category();
    (void)asio::ssl::error::get_stream_category();
    std::atexit(&LiveChannels::stop_all);
  });
  std::lock_guard lock(mutex_);
  cores_.push_back(core);
}

void LiveChannels::stop_all() {
  auto& live = get();
  // Held during the joins, so that no core can be added or destroyed while the loop is using the
  // list.
  std::lock_guard lock(live.mutex_);
  for (ChannelCore* core : live.cores_) core->stop_for_exit();
}

// Blocks until the first attempt has ended. On failure the core is destroyed on the way out, which
// also ends its thread.
std::expected<std::shared_ptr<ChannelCore>, std::string> open_core(ConnectPlan plan) {
  auto core = std::make_shared<ChannelCore>(std::move(plan));
  if (auto error = core->ensure_connected()) return std::unexpected(*error);
  return core;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Call and Channel

Call::Call(std::shared_ptr<detail::ChannelCore> core, std::shared_ptr<detail::CallState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
// The source is left with null pointers, so the cancel() in its destructor does nothing to the
// call that moved on.
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The old call has to be cancelled while its pointers are still here. The test for
    // self-assignment keeps a call from cancelling itself.
    cancel();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}
Call::~Call() { cancel(); }

std::expected<ResponseHead, CallFailure> Call::head() {
  if (!state_) return std::unexpected(CallFailure::status({StatusCode::Internal, "no call"}));
  std::unique_lock lock(state_->mutex);
  // `done` ends the wait as well, because a call can fail before any response head arrives. If a
  // head did arrive it is returned even when the call has failed since; the error then comes from
  // next_message() or finish().
  state_->cv.wait(lock, [&] { return state_->head_ready || state_->done; });
  if (state_->head_ready) return state_->response_head;
  if (state_->early_failure) return std::unexpected(*state_->early_failure);
  return std::unexpected(CallFailure::status(state_->final_status));
}

std::expected<std::optional<std::vector<std::uint8_t>>, Status> Call::next_message() {
  if (!state_) return std::unexpected(Status{StatusCode::Internal, "no call"});
  auto& s = *state_;
  detail::RawMessage raw;
  {
    std::unique_lock lock(s.mutex);
    // Messages that have arrived are handed out before the outcome is looked at, so a call that
    // ends in an error still delivers what came earlier. An empty optional marks the regular end
    // of the stream.
    s.cv.wait(lock, [&] { return !s.messages.empty() || s.done; });
    if (s.messages.empty()) {
      if (s.early_failure) return std::unexpected(s.early_failure->to_status());
      if (!s.final_status.ok()) return std::unexpected(s.final_status);
      return std::optional<std::vector<std::uint8_t>>();
    }
    // Taken out under the lock, but decompressed after it is released, so the I/O thread is not
    // held up meanwhile.
    raw = std::move(s.messages.front());
    s.messages.pop_front();
  }
  if (!raw.compressed) return std::optional(std::move(raw.bytes));
  const std::string* encoding = s.response_head.headers.find("grpc-encoding");
  if (!encoding || *encoding != "zstd") {
    cancel();
    return std::unexpected(Status{StatusCode::Internal, encoding ? fmt::format("unsupported grpc-encoding {}", *encoding)
                                                                 : std::string("a compressed message without grpc-encoding")});
  }
  // A client without compression accepts none, whatever the server sends.
  if (!s.head.accept_zstd) {
    cancel();
    return std::unexpected(Status{StatusCode::Internal, "a zstd-compressed reply to a call that does not accept zstd"});
  }
  const std::size_t max = s.head.max_reply_message_bytes;
  auto too_long = [&](std::size_t found) {
    cancel();
    return std::unexpected(Status{
        StatusCode::OutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, max)});
  };
  // Created for the first compressed message and used again for later ones of the same call. The
  // reset drops what an earlier frame left behind.
  if (!s.dctx) s.dctx = ZSTD_createDCtx();
  ZSTD_DCtx_reset(s.dctx, ZSTD_reset_session_only);
  unsigned long long announced = ZSTD_getFrameContentSize(raw.bytes.data(), raw.bytes.size());
  // The announced size is only the sender's claim. One above the limit is refused before any
  // memory is set aside; an unknown or unreadable one goes on to the loop, which counts the real
  // output.
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced > max)
    return too_long(std::size_t(announced));
  std::vector<std::uint8_t> out;
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR) out.resize(std::size_t(announced) + 1);
  ZSTD_inBuffer in{raw.bytes.data(), raw.bytes.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > max) return too_long(produced);
      // Doubles the buffer, by at least 64 KiB, up to one byte above the limit. With a limit of
      // 100000 and no announced size it goes from 0 to 65536 to 100001. That extra byte is what
      // shows that a message is too long.
      out.resize(std::min(max + 1, out.size() + std::max<std::size_t>(out.size(), 64 * 1024)));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    std::size_t rc = ZSTD_decompressStream(s.dctx, &ob, &in);
    produced += ob.pos;
    if (ZSTD_isError(rc)) {
      cancel();
      return std::unexpected(Status{StatusCode::Internal, fmt::format("zstd: {}", ZSTD_getErrorName(rc))});
    }
    if (produced > max) return too_long(produced);
    if (rc == 0) break;
    // All input is used and there was still room for output, so the decoder is waiting for bytes
    // that do not exist. With a full buffer it may only need space, and the loop goes round again.
    if (in.pos == in.size && ob.pos < ob.size) {
      cancel();
      return std::unexpected(Status{StatusCode::Internal, "zstd: truncated message"});
    }
  }
  out.resize(produced);
  return std::optional(std::move(out));
}

// Only waits and does not cancel, so it lasts as long as the call stays open. Messages not read by
// then are dropped.
Status Call::finish() {
  if (!state_) return Status{StatusCode::Internal, "no call"};
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->done; });
  state_->messages.clear();
  if (state_->early_failure) return state_->early_failure->to_status();
  return state_->final_status;
}

// Does not wait. Before the call has ended the result may be incomplete, so finish() belongs
// before it.
Metadata Call::trailers() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->trailers;
}

void Call::cancel() {
  if (!state_ || !core_) return;
  {
    // Spares a finished call a needless post. The call may still end right after this test;
    // cancel_call() looks at its state again on the I/O thread.
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
  }
  core_->cancel_call(state_);
}

Call Channel::start(Request request) const {
  if (!request.body) request.body = empty_body();
  auto state = std::make_shared<detail::CallState>(core_->poster(), std::move(request));
  core_->start_call(state);
  // The Call holds its own share of the core, so the channel object can go away while the call is
  // still running.
  return Call(core_, std::move(state));
}

std::expected<void, CallFailure> Channel::ready(std::optional<Deadline> deadline) const {
  if (!core_) return std::unexpected(CallFailure::transport("no channel"));
  return core_->wait_connected(deadline);
}

const std::string& Channel::authority() const { return core_->authority(); }

std::uint64_t Channel::connections_opened() const { return core_ ? core_->connections_opened() : 0; }

}  // namespace oxa::network_helper
