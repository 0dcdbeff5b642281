#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "oxa/network_helper/channel.hpp"

namespace oxa::network_helper {
namespace {

namespace fs = std::filesystem;

class FakeEnvironment final : public EnvironmentSource {
 public:
  FakeEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

class FakeInternetSettings final : public InternetSettingsSource {
 public:
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> override_text;
  std::optional<std::uint32_t> proxy_enable() const override { return enable; }
  std::optional<std::string> proxy_server() const override { return server; }
  std::optional<std::string> proxy_override() const override { return override_text; }
};

const FakeInternetSettings kNoSettings;
constexpr std::string_view kServer = "https://oxa.example.com:443";

std::optional<ProxyRoute> route_for(std::map<std::string, std::string> env, const InternetSettingsSource& settings = kNoSettings,
                                    std::string_view url = kServer) {
  FakeEnvironment e(std::move(env));
  return proxy_for_destination(url, system_proxy_rules(e, settings));
}

// ---------------------------------------------------------------------------

class CertificateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("oxa-cert-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(CertificateFile, PemAndCrtInAnyCaseAreReturnedUnchanged) {
  for (const char* name : {"root.Pem", "root.pem", "root.CRT", "a.b.crt"}) {
    std::string path = write(name, "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
    auto pem = load_ca_certificate(path);
    ASSERT_TRUE(pem) << name;
    EXPECT_EQ(*pem, "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  }
}

TEST_F(CertificateFile, DerIsWrappedIntoOnePemBlockWithOneBase64Line) {
  std::string der(100, '\xAB');
  auto pem = load_ca_certificate(write("root.der", der));
  ASSERT_TRUE(pem);
  std::string body(pem->begin() + 28, pem->end() - 27);
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem->ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.size(), 136u);
  EXPECT_EQ(*load_ca_certificate(write("empty.DER", "")),
            "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n");
}

TEST_F(CertificateFile, ExtensionIsCheckedBeforeTheFile) {
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"root", "No extension"},
      {".pem", "No extension"},
      {"dir/..", "No extension"},
      {"", "No extension"},
      {"/nonexistent/root.txt", "Unknown extension"},
      {"C:\\certs\\root.key", "Unknown extension"},
  };
  for (const auto& c : cases) {
    auto r = load_ca_certificate(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  // Trailing separators and "." components do not hide the name.
  EXPECT_EQ(load_ca_certificate("/nonexistent/root.pem/./").error().message(),
            "Could not read certificate: /nonexistent/root.pem/./");
}

TEST_F(CertificateFile, UnreadableFileNamesThePathAsPassedAndKeepsTheCause) {
  fs::create_directories(dir_ / "folder.pem");
  // A missing file, and a folder whose name looks like a certificate file.
  for (const std::string& path : {(dir_ / "sub/../root.pem").string(), (dir_ / "folder.pem").string()}) {
    auto r = load_ca_certificate(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "Could not read certificate: " + path);
    EXPECT_NE(r.error().cause_message(), r.error().message());
  }
}

TEST_F(CertificateFile, OnlyARegularFileOfAtMostFourMiBIsRead) {
  const std::string fifo = (dir_ / "ca.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = load_ca_certificate(fifo);  // must not wait for a writer
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not read certificate: " + fifo);
  EXPECT_EQ(r.error().cause_message(), "not a regular file");

  std::string big(kMaxCertificateBytes, 'x');
  EXPECT_TRUE(load_ca_certificate(write("at_limit.crt", big)));
  big.push_back('x');
  const std::string over = write("over.crt", big);
  EXPECT_EQ(load_ca_certificate(over).error().message(), "The certificate file is larger than 4 MiB: " + over);
}

// Only the outermost message reaches the user at log-in: after the loader's
// own text it says why the file could not be used.
TEST_F(CertificateFile, ConnectingNamesWhyTheFileCouldNotBeUsed) {
  fs::create_directories(dir_ / "folder.pem");
  const std::string fifo = (dir_ / "pipe.crt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* cause;
    bool read;  // the loader itself failed, its own text kept below
  } cases[] = {
      {(dir_ / "missing.pem").string(), "no such file or directory", true},
      {(dir_ / "folder.pem").string(), "is a directory", true},
      {fifo, "not a regular file", true},
      {write("notes.pem", "the CA is on the wiki\n"), "not a certificate in PEM or DER", false},
      {write("random.der", std::string(64, '\x5A')), "not a certificate in PEM or DER", false},
      {write("empty.der", ""), "not a certificate in PEM or DER", false},
      {write("key.crt", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n"),
       "not a certificate in PEM or DER", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = connect_channel(Direct{}, "127.0.0.1", c.path, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not read certificate: " + c.path + ": " + c.cause);
    const auto chain = r.error().chain();
    if (c.read) {
      ASSERT_EQ(chain.size(), 3u) << r.error().format();
      EXPECT_EQ(chain[1], "Could not read certificate: " + c.path);
    } else {
      ASSERT_EQ(chain.size(), 2u) << r.error().format();
      EXPECT_TRUE(chain[1].starts_with("the CA certificates cannot be used: ")) << chain[1];
    }
  }
  // The loader's texts that name no file stand alone.
  for (const auto& [path, message] : {std::pair<std::string, std::string>{"", "No extension"},
                                      {(dir_ / "root").string(), "No extension"},
                                      {(dir_ / "root.txt").string(), "Unknown extension"}}) {
    auto r = connect_channel(Direct{}, "127.0.0.1", path, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().format();
  }
}

// A file its reader may not open. Root passes every permission check, so the
// check runs in a child without the capabilities that let it.
TEST_F(CertificateFile, UnreadableByPermissionNamesPermissionDenied) {
  const std::string path = write("private.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    }
    auto r = connect_channel(Direct{}, "127.0.0.1", path, 1);
    const std::string message = r ? std::string("connected") : r.error().message();
    const bool written = ::write(out[1], message.data(), message.size()) == ssize_t(message.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(message, "Could not read certificate: " + path + ": permission denied");
}

TEST(Base64, StandardAlphabetWithPadding) {
  auto enc = [](std::string_view s) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("\xFB\xFF"), "+/8=");
  EXPECT_EQ(basic_auth_value("user", ""), "Basic dXNlcjo=");
}

// ---------------------------------------------------------------------------

TEST(ProxyRules, ProxyTextsAndTheirRoutes) {
  struct Case {
    const char* https_proxy;
    std::optional<ProxyRoute> route;
  } cases[] = {
      {"proxy.local:3128", Tunnel{"http://proxy.local:3128", std::nullopt}},
      {"http://user:pa%40ss@proxy.local:3128", Tunnel{"http://proxy.local:3128", basic_auth_value("user", "pa@ss")}},
      {"http://user@proxy.local:3128/some/path", Tunnel{"http://proxy.local:3128", basic_auth_value("user", "")}},
      {"https://proxy.local", Tunnel{"https://proxy.local:443", std::nullopt}},
      {"socks5h://me:p%3Aw@socks.local:1080", SocksV5{"socks5h://socks.local:1080", Auth{"me", "p:w"}}},
      {"socks5://socks.local:1081", SocksV5{"socks5://socks.local:1081", std::nullopt}},
      // Decoded credentials that are not UTF-8: each ill-formed sequence becomes one U+FFFD (an overlong
      // pair is two, a sequence cut short one).
      {"http://%C0%AF:pw@proxy.local:3128", Tunnel{"http://proxy.local:3128", basic_auth_value("\uFFFD\uFFFD", "pw")}},
      {"socks5h://me:%E2%82x@socks.local:1080", SocksV5{"socks5h://socks.local:1080", Auth{"me", "\uFFFDx"}}},
      {"socks5h://%ED%A0%80:pw@socks.local:1080",
       SocksV5{"socks5h://socks.local:1080", Auth{"\uFFFD\uFFFD\uFFFD", "pw"}}},
      {"socks4://me:pw@socks.local:1080", SocksV4{"socks4://socks.local:1080"}},
      {"socks4a://socks.local:1080", SocksV4{"socks4a://socks.local:1080"}},
      {"http://[::1]:8080", Tunnel{"http://[::1]:8080", std::nullopt}},
      {"ftp://proxy.local:21", std::nullopt},
      {"http://", std::nullopt},
      {"http://proxy local:80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(route_for({{"HTTPS_PROXY", c.https_proxy}}), c.route) << c.https_proxy;
}

TEST(ProxyRules, VariablePairsAndFallback) {
  const Tunnel env_proxy{"http://env.proxy:1", std::nullopt};
  const Tunnel all_proxy{"http://all.proxy:2", std::nullopt};
  // Upper case first; lower case when the upper one is unset.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "env.proxy:1"}, {"https_proxy", "other:9"}}), ProxyRoute(env_proxy));
  EXPECT_EQ(route_for({{"https_proxy", "env.proxy:1"}}), ProxyRoute(env_proxy));
  // An upper-case variable set but empty hides the lower-case one; the fallback applies.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", ""}, {"https_proxy", "env.proxy:1"}}), std::nullopt);
  EXPECT_EQ(route_for({{"HTTPS_PROXY", ""}, {"https_proxy", "env.proxy:1"}, {"all_proxy", "all.proxy:2"}}),
            ProxyRoute(all_proxy));
  // A value that is not UTF-8 counts as unset.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "bad\xFF"}, {"https_proxy", "env.proxy:1"}}), ProxyRoute(env_proxy));
  // So does one with only the shape of UTF-8: a surrogate, an overlong form.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "http://u\xED\xA0\x80:pw@env.proxy:1"}, {"https_proxy", "env.proxy:1"}}),
            ProxyRoute(env_proxy));
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "http://u\xC0\xAF:pw@env.proxy:1"}, {"https_proxy", "env.proxy:1"}}),
            ProxyRoute(env_proxy));
  // An unusable https proxy falls back to ALL_PROXY.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "ftp://x:21"}, {"ALL_PROXY", "all.proxy:2"}}), ProxyRoute(all_proxy));
  // The http proxy is not used for an https server.
  EXPECT_EQ(route_for({{"HTTP_PROXY", "env.proxy:1"}}), std::nullopt);
  EXPECT_EQ(route_for({{"HTTP_PROXY", "env.proxy:1"}}, kNoSettings, "http://oxa.example.com:80"), ProxyRoute(env_proxy));
  // A CGI program uses no proxy at all.
  FakeInternetSettings windows;
  windows.enable = 1;
  windows.server = "win.proxy:8080";
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "env.proxy:1"}, {"REQUEST_METHOD", "GET"}}, windows), std::nullopt);
}

TEST(ProxyRules, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool excluded;
  } cases[] = {
      {"example.com", "https://example.com:1", true},
      {"example.com", "https://EXAMPLE.com:1", true},
      {"example.com", "https://oxa.Example.COM:1", true},
      {"example.com", "https://badexample.com:1", false},
      {".example.com", "https://example.com:1", true},
      {".example.com", "https://oxa.example.com:1", true},
      {".example.com", "https://badexample.com:1", false},
      {"*", "https://anything.at.all:1", true},
      {"other.org, example.com ", "https://oxa.example.com:1", true},
      {"10.0.0.0/8", "https://10.1.2.3:1", true},
      {"10.0.0.0/8", "https://11.1.2.3:1", false},
      {"192.168.1.5", "https://192.168.1.5:1", true},
      {"::1", "https://[::1]:1", true},
      {"fd00::/8", "https://[fd12::1]:1", true},
      {"10.0.0.0/8", "https://host.example:1", false},
  };
  for (const auto& c : cases) {
    auto route = route_for({{"HTTPS_PROXY", "p.local:1"}, {"NO_PROXY", c.no_proxy}}, kNoSettings, c.url);
    EXPECT_EQ(!route.has_value(), c.excluded) << c.no_proxy << " / " << c.url;
  }
}

TEST(ProxyRules, WindowsInternetSettingsMerge) {
  FakeInternetSettings windows;
  windows.enable = 1;
  windows.server = "win.proxy:8080";
  const Tunnel win{"http://win.proxy:8080", std::nullopt};
  // The environment wins for https; the Windows server fills the empty http proxy.
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "env.proxy:1"}}, windows), ProxyRoute(Tunnel{"http://env.proxy:1", std::nullopt}));
  EXPECT_EQ(route_for({{"HTTPS_PROXY", "env.proxy:1"}}, windows, "http://oxa.example.com:80"), ProxyRoute(win));
  EXPECT_EQ(route_for({}, windows), ProxyRoute(win));
  // Disabled or unreadable: ignored.
  windows.enable = 0;
  EXPECT_EQ(route_for({}, windows), std::nullopt);
  windows.enable = std::nullopt;
  EXPECT_EQ(route_for({}, windows), std::nullopt);

  // ProxyOverride: split at ";", trimmed, joined with ",", "*." removed.
  windows.enable = 1;
  windows.override_text = "*.corp.example; intranet";
  FakeEnvironment none(std::map<std::string, std::string>{});
  ProxyRules rules = system_proxy_rules(none, windows);
  EXPECT_EQ(rules.domain_entries, (std::vector<std::string>{"corp.example", "intranet"}));
  EXPECT_EQ(proxy_for_destination("https://a.corp.example:1", rules), std::nullopt);
  EXPECT_EQ(proxy_for_destination("https://intranet:1", rules), std::nullopt);
  EXPECT_EQ(proxy_for_destination("https://internet.example:1", rules), ProxyRoute(win));
  // NO_PROXY set: the override is not used.
  FakeEnvironment with_no_proxy(std::map<std::string, std::string>{{"NO_PROXY", "other.example"}});
  EXPECT_EQ(system_proxy_rules(with_no_proxy, windows).domain_entries, std::vector<std::string>{"other.example"});
}

TEST(ProxyRules, RouteDescriptionHidesCredentials) {
  EXPECT_EQ(describe_route(Tunnel{"http://p:1", basic_auth_value("u", "secret")}), "Tunnel { dst: http://p:1, auth: present }");
  EXPECT_EQ(describe_route(SocksV5{"socks5://p:1", Auth{"u", "secret"}}), "SocksV5 { dst: socks5://p:1, auth: present }");
  EXPECT_EQ(describe_route(SocksV4{"socks4://p:1"}), "SocksV4 { dst: socks4://p:1 }");
}

TEST(ConnectChannel, CertificateErrorsComeBeforeAnyNetworkActivity) {
  auto r = connect_channel(Direct{}, "localhost", std::string("/nonexistent/root.txt"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unknown extension");
  auto bad_host = connect_channel(Direct{}, "bad host", std::nullopt, 443);
  ASSERT_FALSE(bad_host);
  EXPECT_NE(bad_host.error().message(), "transport error");
}

}  // namespace
}  // namespace oxa::network_helper
