// Channel set-up: the certificate file, the system's proxy configuration and
// the connection itself.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <fmt/format.h>

#include "engine.hpp"
#include "oxa/helper/fd.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network_helper/channel.hpp"

namespace oxa::network_helper {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa_network_helper";

// The result is a view into the caller's text, so that text has to outlive it. Input of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// scheme://[userinfo@]host[:port][/path...]
struct Uri {
  // Stored in lower case, so the comparisons with "http", "https" and the SOCKS names can be
  // exact.
  std::string scheme;
  // Still percent-encoded as it stood in the text; parse_proxy_address does the decoding. An "@"
  // with nothing before it gives an empty string here, not an absent value.
  std::optional<std::string> userinfo;
  std::string host;  // IPv6 without brackets
  // Absent both when no port is written and when the colon has nothing after it; callers then fill
  // in default_port.
  std::optional<std::uint16_t> port;
};

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("invalid format");
  Uri uri;
  uri.scheme = helper::to_ascii_lower(text.substr(0, sep));
  if (!std::ranges::all_of(uri.scheme, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
    return std::unexpected("invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is the separator, so a password may hold one itself: "user:p@ss@proxy:8080" gives
  // userinfo "user:p@ss" and host "proxy".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    uri.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // The whole text is tested, path included. Bytes up to 0x20 and from 0x7F upwards are refused,
  // so spaces, control characters and raw non-ASCII must come percent-encoded.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '"' || c == '<' ||
        c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return std::unexpected("invalid uri character");
  std::string_view port_text;
  // A bracketed host has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8080" gives host "::1" and port text "8080". What stands inside must parse as
  // an IPv6 address, and nothing but a colon may follow the bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    uri.host = std::string(authority.substr(1, close - 1));
    std::error_code ec;
    asio::ip::make_address_v6(uri.host, ec);
    if (ec) return std::unexpected("invalid authority");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: in
    // "fe80::1" the port text becomes ":1", which is no number.
    auto colon = authority.find(':');
    uri.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (uri.host.find_first_of("[]") != std::string::npos) return std::unexpected("invalid authority");
  }
  if (uri.host.empty()) return std::unexpected("empty host");
  if (!port_text.empty()) {
    unsigned value = 0;
    auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Three failures are told apart from a good port: no number or one too big for unsigned,
    // characters left over as in "80a", and a value above 65535. The range test has to come before
    // the narrowing below, which would turn 65537 into 1.
    if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected("invalid port");
    uri.port = std::uint16_t(value);
  }
  return uri;
}

// Whatever is neither http nor https gets the usual SOCKS port; the schemes that
// parse_proxy_address lets through leave just the socks ones for that case.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;
}

// The reverse of what parse_uri does to a bracketed host. A colon can only belong to an IPv6
// address here, and without the brackets its groups would be read as a port.
std::string host_for_uri(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A type of its own, so that with_certificate_cause can tell a failed read from the loader's other
// errors and add the cause to the visible text.
struct ReadError {
  std::string text;
};
std::string display(const ReadError& e) { return e.text; }

// The upper-case name wins as soon as it is set to valid UTF-8, even when it is empty, and then
// hides the lower-case one. A value that is not valid UTF-8 counts as unset, and the search goes
// on.
std::optional<std::string> env_first(const EnvironmentSource& env, const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    auto value = env.get(name);
    if (value && helper::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

std::optional<ProxyRules::Network> parse_network(std::string_view entry) {
  std::string_view address_text = entry;
  std::optional<unsigned> prefix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    address_text = entry.substr(0, slash);
    std::string_view p = entry.substr(slash + 1);
    unsigned v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return std::nullopt;
    prefix = v;
  }
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(address_text), ec);
  if (ec) return std::nullopt;
  ProxyRules::Network net;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    net.address.assign(b.begin(), b.end());
  } else {
    auto b = address.to_v6().to_bytes();
    net.address.assign(b.begin(), b.end());
  }
  net.prefix = prefix.value_or(unsigned(net.address.size() * 8));
  if (net.prefix > net.address.size() * 8) return std::nullopt;
  return net;
}

bool in_network(const std::vector<std::uint8_t>& address, const ProxyRules::Network& net) {
  // Keeps IPv4 (4 bytes) and IPv6 (16 bytes) apart and keeps the indexing below in range.
  if (address.size() != net.address.size()) return false;
  for (unsigned bit = 0; bit < net.prefix; ++bit) {
    unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((address[byte] & mask) != (net.address[byte] & mask)) return false;
  }
  return true;
}

// Decides whether a host is reached without a proxy. The host comes from parse_uri, so an IPv6
// address has no brackets and can be parsed as it is.
bool excluded(const std::string& host, const ProxyRules& rules) {
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    std::vector<std::uint8_t> bytes;
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      auto b = address.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    // A host that is an IP address is decided here by the address entries alone; the domain
    // entries, "*" among them, are not consulted for it.
    return std::ranges::any_of(rules.address_entries, [&](const auto& net) { return in_network(bytes, net); });
  }
  for (const std::string& entry : rules.domain_entries) {
    if (entry == "*") return true;
    if (helper::equals_ignoring_case(entry, host)) return true;
    if (entry.starts_with('.') && helper::equals_ignoring_case(std::string_view(entry).substr(1), host)) return true;
    // Matches subdomains at a label boundary: entry "example.com" covers "api.example.com" but not
    // "myexample.com", where the character before the suffix is "y". An entry with a leading dot
    // brings its own boundary. The size test comes first because both the substr offset and the
    // index before the suffix depend on it.
    if (host.size() > entry.size() &&
        helper::equals_ignoring_case(std::string_view(host).substr(host.size() - entry.size()), entry) &&
        (entry.starts_with('.') || host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. They are placed at the top of the 24-bit group as if zeros
  // followed, and "=" fills the missing characters. The single byte "M" (0x4D) gives the indexes
  // 19 and 16, thus "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_auth_value(std::string_view user, std::string_view password) {
  std::string joined = fmt::format("{}:{}", user, password);
  return "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
}

// Credentials in the auth field are reduced to "present" or "none", because open_channel writes
// this text to the log. Keep it so when a route type gains fields.
std::string describe_route(const ProxyRoute& route) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SocksV4>) return fmt::format("SocksV4 {{ dst: {} }}", r.dst);
        else if constexpr (std::is_same_v<T, SocksV5>)
          return fmt::format("SocksV5 {{ dst: {}, auth: {} }}", r.dst, r.auth ? "present" : "none");
        else return fmt::format("Tunnel {{ dst: {}, auth: {} }}", r.dst, r.auth ? "present" : "none");
      },
      route);
}

// Leaves out the credentials, which travel beside this text in the route. proxy_for_destination
// uses it as the route's dst, and open_channel parses it again, hence the brackets around IPv6.
std::string ProxyAddress::uri() const { return fmt::format("{}://{}:{}", scheme, host_for_uri(host), port); }

// Turns one proxy setting into an address, or nothing when it is empty, malformed or of an
// unlisted scheme; system_proxy_rules treats these alike and falls back to ALL_PROXY.
std::optional<ProxyAddress> parse_proxy_address(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto uri = parse_uri(full);
  if (!uri) return std::nullopt;
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(kSchemes, uri->scheme) == std::end(kSchemes)) return std::nullopt;
  ProxyAddress address;
  address.scheme = uri->scheme;
  address.host = uri->host;
  address.port = uri->port.value_or(default_port(uri->scheme));
  if (uri->userinfo) {
    std::string_view info = *uri->userinfo;
    // The split comes before the percent-decoding, so an encoded colon in the user name cannot
    // move it. The first colon separates, which lets the password contain more of them; without
    // one the password is empty.
    auto colon = info.find(':');
    std::string user = helper::lossy_utf8(percent_decode(info.substr(0, colon)));
    std::string password = colon == std::string_view::npos ? std::string() : helper::lossy_utf8(percent_decode(info.substr(colon + 1)));
    // The scheme decides the form: HTTP proxies need a ready header value, SOCKS5 the plain user
    // name and password. Just one of the two fields is filled.
    if (address.scheme == "http" || address.scheme == "https") address.basic_auth = basic_auth_value(user, password);
    else address.socks_auth = Auth{std::move(user), std::move(password)};
  }
  return address;
}

namespace {

class ProcessEnvironment final : public EnvironmentSource {
 public:
  // Keeps "unset" (nothing) apart from "set but empty" (an empty string); system_proxy_rules
  // relies on presence alone for REQUEST_METHOD.
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

// Linux has no Internet Settings.
class NoInternetSettings final : public InternetSettingsSource {
 public:
  std::optional<std::uint32_t> proxy_enable() const override { return std::nullopt; }
  std::optional<std::string> proxy_server() const override { return std::nullopt; }
  std::optional<std::string> proxy_override() const override { return std::nullopt; }
};

}  // namespace

// The static object is built on the first call, which is thread-safe in C++, and lives to the end
// of the program, so the reference may be kept.
const EnvironmentSource& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

const InternetSettingsSource& platform_internet_settings() {
  static const NoInternetSettings settings;
  return settings;
}

// Gathers the rules in order of precedence: the environment first, then the Internet Settings for
// whatever the environment left empty, and ALL_PROXY last for a scheme that still has no usable
// address. Both sources are passed in, so the result depends on nothing else.
ProxyRules system_proxy_rules(const EnvironmentSource& env, const InternetSettingsSource& settings) {
  ProxyRules rules;
  if (env.get("REQUEST_METHOD")) return rules;  // a CGI program: HTTP_PROXY may come from a request header
  std::string all = env_first(env, "ALL_PROXY", "all_proxy").value_or("");
  std::string http = env_first(env, "HTTP_PROXY", "http_proxy").value_or("");
  std::string https = env_first(env, "HTTPS_PROXY", "https_proxy").value_or("");
  std::string no_proxy = env_first(env, "NO_PROXY", "no_proxy").value_or("");

  if (auto enable = settings.proxy_enable(); enable && *enable != 0) {
    if (auto server = settings.proxy_server()) {
      // One server text serves both schemes, each only where its own variable is empty.
      if (http.empty()) http = *server;
      if (https.empty()) https = *server;
    }
    if (no_proxy.empty()) {
      if (auto override_text = settings.proxy_override()) {
        std::string joined;
        std::string_view rest = *override_text;
        // Rewrites the list from semicolons to commas, the form parsed below. The flag puts a
        // comma before each piece but the first, and the last piece is handled before the loop
        // ends.
        for (bool first = true;; first = false) {
          auto semi = rest.find(';');
          if (!first) joined += ',';
          joined += trim(rest.substr(0, semi));
          if (semi == std::string_view::npos) break;
          rest.remove_prefix(semi + 1);
        }
        // Entries already cover subdomains in excluded(), so the wildcard is dropped:
        // "*.corp.example; localhost" ends as "corp.example,localhost". The search starts afresh
        // after each erase and ends because the text shrinks.
        for (std::size_t pos; (pos = joined.find("*.")) != std::string::npos;) joined.erase(pos, 2);
        no_proxy = joined;
      }
    }
  }

  // Used when the scheme's own setting is empty and also when it cannot be parsed.
  auto fallback = parse_proxy_address(all);
  rules.https = parse_proxy_address(https);
  if (!rules.https) rules.https = fallback;
  rules.http = parse_proxy_address(http);
  if (!rules.http) rules.http = fallback;

  std::string_view rest = no_proxy;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    // An entry that reads as an address or network goes to one list, any other text to the other.
    // Empty entries, as from "a,,b" or an empty list, are dropped: an empty suffix would match a
    // host name that ends in a dot.
    if (auto net = parse_network(entry)) rules.address_entries.push_back(std::move(*net));
    else if (!entry.empty()) rules.domain_entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return rules;
}

// Picks the route for a URL; nothing means a direct connection. That is the answer for a URL that
// does not parse, an excluded host, a scheme other than http and https, and a scheme without a
// proxy. The URL's scheme selects the rule, while the proxy's own scheme selects the kind of
// route.
std::optional<ProxyRoute> proxy_for_destination(std::string_view url, const ProxyRules& rules) {
  auto uri = parse_uri(url);
  if (!uri) return std::nullopt;
  if (excluded(uri->host, rules)) return std::nullopt;
  const std::optional<ProxyAddress>* proxy = nullptr;
  if (uri->scheme == "https") proxy = &rules.https;
  else if (uri->scheme == "http") proxy = &rules.http;
  if (!proxy || !*proxy) return std::nullopt;
  const ProxyAddress& p = **proxy;
  if (p.scheme == "http" || p.scheme == "https") {
    Tunnel t{p.uri(), std::nullopt};
    // Credentials that cannot stand in a header are left off and the route is still used.
    // open_channel, which also gets routes set explicitly, reports an error for such a value
    // instead.
    if (p.basic_auth && is_visible_header_value(*p.basic_auth)) t.auth = p.basic_auth;
    return t;
  }
  if (p.scheme == "socks4" || p.scheme == "socks4a") return SocksV4{p.uri()};
  return SocksV5{p.uri(), p.socks_auth};
}

// ---------------------------------------------------------------------------

Result<std::string> load_ca_certificate(const std::string& cert_path) {
  std::string_view path = cert_path;
  // The last component, ignoring trailing separators and "." components.
  std::string_view name;
  // Each round strips trailing separators and then one "." component. "certs/ca.pem/./" becomes
  // "certs/ca.pem/." and then "certs/ca.pem/", whose last component is "ca.pem". A path ending in
  // ".." leaves the name empty and is refused below.
  for (;;) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto sep = path.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (last == "." ) {
      path = sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
      if (path.empty()) break;
      continue;
    }
    if (last != "..") name = last;
    break;
  }
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".pem" is refused, as is a name
  // with no dot.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return std::unexpected(Report::msg("No extension"));
  const std::string extension = helper::to_ascii_upper(name.substr(dot + 1));
  if (extension != "DER" && extension != "PEM" && extension != "CRT")
    return std::unexpected(Report::msg("Unknown extension"));

  // Opened without waiting (a FIFO named like a certificate would block the
  // log-in) and read only when it is a regular file of sensible size.
  const auto read_error = [&](int err) {
    return std::unexpected(Report::from(ReadError{std::strerror(err)}).context("Could not read certificate: " + cert_path));
  };
  // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  const helper::Fd file(::open(cert_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return read_error(errno ? errno : EIO);
  struct stat st {};
  // Asks the open descriptor and not the path, so the checks hold for the very file that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return read_error(errno ? errno : EIO);
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Report::from(ReadError{"not a regular file"}).context("Could not read certificate: " + cert_path));
  }
  const auto too_large = [&] {
    return std::unexpected(Report::msg(
        fmt::format("The certificate file is larger than {} MiB: {}", kMaxCertificateBytes >> 20, cert_path)));
  };
  // Comes before the reserve, which would otherwise take its size from a file of any length.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCertificateBytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(errno ? errno : EIO);
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxCertificateBytes) return too_large();  // grew while read
  }
  // The TLS set-up reads PEM, so binary DER is encoded and wrapped in PEM markers. PEM and CRT
  // files are returned as they are, and connect_channel has certificate_unusable check the
  // contents.
  if (extension != "DER") return bytes;
  return fmt::format("-----BEGIN CERTIFICATE-----\n{}\n-----END CERTIFICATE-----\n",
                     base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// ---------------------------------------------------------------------------

std::string display(const ChannelError& error) { return error.detail; }

std::string debug(const ChannelError& error) {
  return error.kind == ChannelError::Kind::Transport ? "transport error: " + error.detail : error.detail;
}

namespace {

// A transport failure reads "transport error", with the underlying failure as
// its cause; a cause the user can act on (a refused certificate, an unknown
// host, a closed port) is named in the text itself, since only the outermost
// message reaches the user.
Report channel_error(ChannelError::Kind kind, std::string detail) {
  // This text must be made before detail is moved into the report. It is added for the Transport
  // kind alone; the other kinds keep their detail as the outermost message.
  std::string outer = "transport error";
  if (const auto cause = detail::named_cause(detail); !cause.empty()) {
    outer += ": ";
    outer += cause;
  }
  Report report = Report::from(ChannelError{kind, std::move(detail)});
  if (kind == ChannelError::Kind::Transport) report.context(std::move(outer));
  return report;
}

// Without a CA the system's roots are trusted; with one, that CA alone, unless system_roots_too
// adds the roots to it. open_channel asks for the CA alone and h2 for the server, and for both
// sets of roots without ALPN for an HTTPS proxy.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const std::optional<std::string>& ca_pem,
                                                             bool system_roots_too, bool h2) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  std::error_code ec;
  if (ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*ca_pem), ec);
    if (ec) return std::unexpected(channel_error(ChannelError::Kind::TlsConfig,
                                                 fmt::format("the CA certificates cannot be used: {}", ec.message())));
  }
  if (!ca_pem || system_roots_too) {
    // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(channel_error(ChannelError::Kind::TlsConfig,
                                                 fmt::format("the system's trusted roots cannot be loaded: {}", ec.message())));
  }
  if (h2) {
    // ALPN wants each protocol name preceded by its length. A char array is used so that sizeof is
    // exactly 3; a string literal would count its closing zero too.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  }
  return ctx;
}

}  // namespace

// Turns the target into a plan (server TLS, then an optional proxy hop) and hands it to open_core.
// Configuration errors are returned before that call; a failure of open_core itself is reported as
// Transport.
Result<Channel> open_channel(ConnectTarget target) {
  detail::ConnectPlan plan;
  plan.host = target.host;
  plan.port = target.port;
  plan.options = target.options;
  // The path is passed on only together with loaded PEM text, so the plan never names a file whose
  // contents were not used.
  plan.ca_file = target.ca_pem ? target.ca_file : std::nullopt;
  if (!target.cleartext) {
    auto server_tls = make_tls_context(target.ca_pem, false, true);
    if (!server_tls) return std::unexpected(server_tls.error());
    plan.server_tls = *server_tls;
  }

  if (target.route) {
    tracing::emit(tracing::Level::Debug, kTarget, "Use a proxy", {{"proxy", describe_route(*target.route)}});
    detail::ProxyHop hop;
    std::string dst = std::visit([](const auto& r) { return r.dst; }, *target.route);
    auto uri = parse_uri(dst);
    // An explicit route brings its own dst text, which nothing has parsed so far; routes from
    // proxy_for_destination come from an address that did parse.
    if (!uri) return std::unexpected(channel_error(ChannelError::Kind::InvalidUri, uri.error()));
    hop.host = uri->host;
    hop.port = uri->port.value_or(default_port(uri->scheme));
    if (auto* v4 = std::get_if<SocksV4>(&*target.route)) {
      (void)v4;
      hop.kind = detail::ProxyHop::Kind::Socks4;
    } else if (auto* v5 = std::get_if<SocksV5>(&*target.route)) {
      hop.kind = detail::ProxyHop::Kind::Socks5;
      hop.socks_auth = v5->auth;
    } else {
      const auto& tunnel = std::get<Tunnel>(*target.route);
      hop.kind = detail::ProxyHop::Kind::HttpConnect;
      if (tunnel.auth) {
        if (!is_visible_header_value(*tunnel.auth))
          return std::unexpected(channel_error(ChannelError::Kind::InvalidHeader, "failed to parse header value"));
        hop.proxy_authorization = tunnel.auth;
      }
      // The scheme of dst decides whether the hop to the proxy is itself encrypted. This is
      // separate from the TLS to the server, which has its own context in the plan.
      if (uri->scheme == "https") {
        hop.tls = true;
        // The proxy's certificate is checked like any server's: system roots and the named CA.
        auto proxy_tls = make_tls_context(target.ca_pem, true, false);
        if (!proxy_tls) return std::unexpected(proxy_tls.error());
        plan.proxy_tls = *proxy_tls;
      } else if (uri->scheme != "http") {
        return std::unexpected(channel_error(ChannelError::Kind::InvalidUri,
                                             fmt::format("unsupported proxy scheme {}", uri->scheme)));
      }
    }
    plan.proxy = std::move(hop);
  }

  auto core = detail::open_core(std::move(plan));
  if (!core) return std::unexpected(channel_error(ChannelError::Kind::Transport, core.error()));
  return Channel(std::move(*core));
}

namespace {

// Only the outermost message reaches the user at log-in: a file that could not
// be read says why there, after the loader's own text.
Report with_certificate_cause(Report report, const std::string& cert_path) {
  // The loader's other errors, such as an unknown extension or a file too large, already explain
  // themselves and pass through unchanged.
  if (!report.is<ReadError>()) return report;
  std::string cause = report.cause_message();
  if (!cause.empty()) cause[0] = helper::ascii_lower(cause[0]);
  report.context(fmt::format("Could not read certificate: {}: {}", cert_path, cause));
  return report;
}

// A file that holds no certificate is named with the file rather than left
// to the TLS set-up, whose text names neither.
std::optional<Report> certificate_unusable(const std::string& pem, const std::string& cert_path) {
  // Empty as long as nothing is wrong. Two tests may fill it: whether a first certificate can be
  // read at all, and whether a throw-away context accepts the whole text.
  std::string why;
  // The TLS set-up takes a block that holds nothing without complaint, and
  // then trusts no server at all.
  {
    // The BIO reads straight from the string without copying it, so it must be freed while pem
    // still exists. Both free functions accept null, which covers the failure paths.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* first = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!first) why = "no certificate in the file";
    X509_free(first);
    BIO_free(bio);
    // A failed PEM read leaves entries in OpenSSL's per-thread error queue, where a later TLS call
    // on this thread could take them for its own failure.
    ERR_clear_error();
  }
  if (why.empty()) {
    asio::ssl::context probe(asio::ssl::context::tls_client);
    std::error_code ec;
    probe.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) why = ec.message();
  }
  if (why.empty()) return std::nullopt;
  return Report::from(ChannelError{ChannelError::Kind::TlsConfig,
                                   fmt::format("the CA certificates cannot be used: {}", why)})
      .context(fmt::format("Could not read certificate: {}: not a certificate in PEM or DER", cert_path));
}

}  // namespace

// Loads and checks the certificate, then settles the route, then opens the channel, so a bad file
// is reported before any connection is tried. A setting that is neither Explicit nor System leaves
// the route as the target has it by default.
Result<Channel> connect_channel(const ProxySetting& proxy, const std::string& host,
                                const std::optional<std::string>& cert_path, std::uint16_t port,
                                const ChannelOptions& options, SystemSources sources) {
  ConnectTarget target;
  target.host = host;
  target.port = port;
  target.options = options;
  if (cert_path) {
    auto pem = load_ca_certificate(*cert_path);
    if (!pem) return std::unexpected(with_certificate_cause(std::move(pem.error()), *cert_path));
    if (auto unusable = certificate_unusable(*pem, *cert_path)) return std::unexpected(std::move(*unusable));
    target.ca_pem = std::move(*pem);
    target.ca_file = *cert_path;
  }
  const std::string address = fmt::format("https://{}:{}", host_for_uri(host), port);
  if (auto uri = parse_uri(address); !uri)
    return std::unexpected(channel_error(ChannelError::Kind::InvalidUri, uri.error()));

  if (auto* e = std::get_if<Explicit>(&proxy)) {
    target.route = e->route;
  } else if (std::holds_alternative<System>(proxy)) {
    // A source that is not supplied is replaced by the process's own; each of the two can be
    // replaced without the other.
    const EnvironmentSource& env = sources.env ? *sources.env : process_environment();
    const InternetSettingsSource& settings = sources.settings ? *sources.settings : platform_internet_settings();
    target.route = proxy_for_destination(address, system_proxy_rules(env, settings));
  }
  return open_channel(std::move(target));
}

}  // namespace oxa::network_helper
