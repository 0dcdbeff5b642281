/*
 * Runs calls through a loopback proxy and checks both ends: what the call echoes and what the
 * proxy wrote to its log. A table of cases drives one parameterised test, which starts the proxy,
 * builds the route from its port, opens a channel, runs one call and compares the single log
 * record with the case. The failure tests expect open_channel to refuse bad credentials, an
 * unknown certificate and a malformed header value. The last test lets connect_channel pick the
 * route from a map that stands in for the process environment.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <map>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "test_support.hpp"

namespace oxa::network_helper::test {
namespace {

namespace tracing = helper::tracing;

struct ProxyCase {
  const char* name;
  bool tls_proxy;
  bool require_credentials;
  // Also compared with the host in the proxy's log, so a name must reach the proxy unresolved.
  const char* server_host;  // what the client asks the proxy to reach
  // The route for a proxy on this port.
  ProxyRoute (*route)(std::uint16_t port);
  const char* form;  // what the proxy saw
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }


constexpr const char* kUser = "proxy-user";
// The colon is deliberate: Basic credentials are split at the first colon, so a password may
// contain one while a user name may not.
constexpr const char* kPassword = "s3cret:pass";

const ProxyCase kCases[] = {
    {"HttpConnectWithAuthorization", false, true, "localhost",
     [](std::uint16_t p) -> ProxyRoute {
       return Tunnel{fmt::format("http://127.0.0.1:{}", p), basic_auth_value(kUser, kPassword)};
     },
     "connect"},
    {"HttpsProxyOverTls", true, true, "localhost",
     [](std::uint16_t p) -> ProxyRoute {
       return Tunnel{fmt::format("https://localhost:{}", p), basic_auth_value(kUser, kPassword)};
     },
     "connect"},
    {"Socks4WithAddress", false, false, "127.0.0.1",
     [](std::uint16_t p) -> ProxyRoute { return SocksV4{fmt::format("socks4://127.0.0.1:{}", p)}; }, "socks4"},
    {"Socks4aWithName", false, false, "localhost",
     [](std::uint16_t p) -> ProxyRoute { return SocksV4{fmt::format("socks4a://127.0.0.1:{}", p)}; }, "socks4a"},
    {"Socks5hWithNameAndCredentials", false, true, "localhost",
     [](std::uint16_t p) -> ProxyRoute {
       return SocksV5{fmt::format("socks5h://127.0.0.1:{}", p), Auth{kUser, kPassword}};
     },
     "socks5-domain"},
    {"Socks5WithAddress", false, false, "127.0.0.1",
     [](std::uint16_t p) -> ProxyRoute { return SocksV5{fmt::format("socks5://127.0.0.1:{}", p), std::nullopt}; },
     "socks5-ipv4"},
};

class ProxyTest : public PeerFixture, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, CallsRunEndToEndThroughTheProxy) {
  const ProxyCase& c = GetParam();
  oxa::testing::LoopbackProxy::Options options;
  if (c.tls_proxy) options.tls = &pki_;
  if (c.require_credentials) {
    options.user = kUser;
    options.password = kPassword;
  }
  oxa::testing::LoopbackProxy proxy(dir_.path() / "proxy.log", options);

  // Starts before the channel is opened, so that events sent while connecting are captured too.
  tracing::ScopedCapture capture;
  ConnectTarget t = target();
  t.host = c.server_host;
  t.route = c.route(proxy.port());
  auto channel = open_channel(t);
  ASSERT_TRUE(channel) << channel.error().format() << " " << channel.error().cause_debug();
  Outcome out = run_call(channel->start(PeerFixture::request("/Peer/Echo", {}, {"through"})));
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, std::vector<std::string>{"through"});

  auto log = oxa::testing::read_log(proxy.log_file());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["form"], c.form);
  EXPECT_EQ(log[0]["host"], c.server_host);
  EXPECT_EQ(log[0]["port"], peer_->port());
  // Only CONNECT has this header. The SOCKS5 case relies on the call succeeding through a proxy
  // given the same user and password.
  if (std::string(c.form) == "connect" && c.require_credentials) {
    EXPECT_EQ(log[0]["proxy_authorization"], basic_auth_value(kUser, kPassword));
  }

  // The proxy is announced, its credentials are not.
  auto events = capture.events();
  auto use = std::ranges::find_if(events, [](const auto& e) { return e.message == "Use a proxy"; });
  ASSERT_NE(use, events.end());
  EXPECT_EQ(use->target, "oxa_network_helper");
  for (const auto& e : events) {
    for (const auto& f : e.fields) {
      // This is the part of the password before its colon, so a value cut at the colon is still
      // found.
      EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.value;
      // Dropping the six characters of "Basic " leaves the encoded credentials, which are then
      // found even when logged without their scheme.
      EXPECT_EQ(f.value.find(basic_auth_value(kUser, kPassword).substr(6)), std::string::npos) << f.value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ProxyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProxyCase>& param) { return std::string(param.param.name); });

class ProxyFailureTest : public PeerFixture {};

TEST_F(ProxyFailureTest, WrongCredentialsAreATransportError) {
  oxa::testing::LoopbackProxy proxy(dir_.path() / "proxy.log", {nullptr, kUser, kPassword});
  // Both elements are wrapped in ProxyRoute because the loop needs a list of one type.
  for (ProxyRoute route : {ProxyRoute(Tunnel{fmt::format("http://127.0.0.1:{}", proxy.port()), basic_auth_value(kUser, "wrong")}),
                           ProxyRoute(SocksV5{fmt::format("socks5://127.0.0.1:{}", proxy.port()), Auth{kUser, "wrong"}})}) {
    ConnectTarget t = target();
    t.route = route;
    auto channel = open_channel(t);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), "transport error");
  }
}

TEST_F(ProxyFailureTest, HttpsProxyWithAnUntrustedCertificateIsRefused) {
  // A second PKI for the proxy: the target below still carries the CA of pki_, which did not issue
  // this certificate.
  auto other = oxa::testing::make_test_pki(dir_.path(), "proxy");
  oxa::testing::LoopbackProxy proxy(dir_.path() / "proxy.log", {&other, "", ""});
  ConnectTarget t = target();
  t.route = Tunnel{fmt::format("https://localhost:{}", proxy.port()), std::nullopt};
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().cause_debug().find("TLS handshake with the proxy"), std::string::npos)
      << channel.error().cause_debug();
  // The handshake fails before the proxy has any request to record.
  EXPECT_TRUE(oxa::testing::read_log(proxy.log_file()).empty());
}

TEST_F(ProxyFailureTest, InvalidProxyAuthorizationIsRefusedBeforeConnecting) {
  ConnectTarget t = target();
  // A control character is not allowed in a header value. No proxy is started here, and the
  // message must differ from the "transport error" that rejected credentials give.
  t.route = Tunnel{"http://127.0.0.1:9", std::string("Basic \x01")};
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().message(), "transport error");
}

class MapEnvironment final : public EnvironmentSource {
 public:
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  // Names match exactly, so HTTPS_PROXY and https_proxy are separate entries; an absent name gives
  // nullopt, not an empty string.
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

TEST_F(ProxyFailureTest, ConnectChannelTakesTheSystemProxyAndTheDerCaFile) {
  oxa::testing::LoopbackProxy proxy(dir_.path() / "proxy.log", {});
  const std::string proxy_text = fmt::format("127.0.0.1:{}", proxy.port());
  // In turn: the proxy is taken; NO_PROXY exempts localhost whatever its case; REQUEST_METHOD,
  // which a CGI server sets, turns the proxy variable off; and HTTP_PROXY does not apply to a TLS
  // target.
  struct Case {
    std::map<std::string, std::string> env;
    bool through_proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", proxy_text}}, true},
      {{{"https_proxy", proxy_text}, {"NO_PROXY", "example.org,LOCALHOST"}}, false},
      {{{"HTTPS_PROXY", proxy_text}, {"REQUEST_METHOD", "POST"}}, false},
      {{{"HTTP_PROXY", proxy_text}}, false},
  };
  for (const auto& c : cases) {
    MapEnvironment env(c.env);
    // The cases share one proxy and its log, so each is judged by the records it adds: one through
    // the proxy, none around it.
    std::size_t before = oxa::testing::read_log(proxy.log_file()).size();
    auto channel = connect_channel(System{}, "localhost", pki_.ca_der.string(), peer_->port(), {},
                                   SystemSources{&env, &platform_internet_settings()});
    ASSERT_TRUE(channel) << channel.error().format();
    Outcome out = run_call(channel->start(PeerFixture::request("/Peer/Echo", {}, {"sys"})));
    EXPECT_TRUE(out.status.ok());
    EXPECT_EQ(oxa::testing::read_log(proxy.log_file()).size(), before + (c.through_proxy ? 1 : 0));
  }
}

}  // namespace
}  // namespace oxa::network_helper::test
