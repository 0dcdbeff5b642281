#pragma once
// Test tooling for the gRPC engine: a certificate authority made at run time,
// and the loopback peers (the scriptable HTTP/2 peer, the proxy) as child
// processes with their JSON-lines logs.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oxa/testing/temp_dir.hpp"

namespace oxa::testing {

// A CA and one server certificate (by default for "localhost" and 127.0.0.1), as PEM files.
struct TestPki {
  std::filesystem::path ca_pem;       // the CA certificate
  std::filesystem::path ca_der;       // the same in DER
  std::filesystem::path server_cert;  // chain: server certificate
  std::filesystem::path server_key;
};
// When the server certificate is valid, in seconds from now.
struct CertificateValidity {
  long not_before = -3600;
  long not_after = 3600L * 24 * 30;
};
// Writes the files into `dir`, names prefixed with `prefix`.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& prefix = "test",
                      const std::string& server_names = "DNS:localhost,IP:127.0.0.1",
                      CertificateValidity validity = {});

// A child process started by the test, stopped (by its own pid) on destruction.
class ChildProcess {
 public:
  // Starts `args` and reads the first line of its standard output.
  explicit ChildProcess(const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

// What the peer does once a TLS handshake with ALPN h2 is complete.
enum class AfterHandshake {
  Answer,    // HTTP/2, each request as its headers script it
  Silent,    // nothing at all: no SETTINGS, no answer to anything
  Settings,  // its SETTINGS frame, then nothing
};

// The scriptable HTTP/2 peer (h2peer.py) on 127.0.0.1.
class H2Peer {
 public:
  // alpn: the one protocol the peer offers ("h2", or e.g. "http/1.1" to refuse
  // HTTP/2); "h2c" speaks HTTP/2 without TLS. max_frame_size: the largest
  // DATA frame the peer announces it takes. A silent peer logs each
  // connection ("silent-connection") when the client has closed it.
  H2Peer(const TestPki& pki, const std::filesystem::path& log_file, const std::string& alpn = "h2",
         std::uint32_t max_frame_size = 16384, AfterHandshake after_handshake = AfterHandshake::Answer);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& log_file() const { return log_; }

 private:
  std::filesystem::path log_;
  ChildProcess process_;
  std::uint16_t port_;
};

// The loopback proxy (proxy.py): CONNECT, SOCKS4/4a, SOCKS5/5h; over TLS when a PKI is given.
class LoopbackProxy {
 public:
  struct Options {
    const TestPki* tls = nullptr;
    std::string user;  // non-empty: credentials are required
    std::string password;
  };
  LoopbackProxy(const std::filesystem::path& log_file, const Options& options);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& log_file() const { return log_; }

 private:
  std::filesystem::path log_;
  ChildProcess process_;
  std::uint16_t port_;
};

// The records of a JSON-lines log (an absent file gives none).
std::vector<nlohmann::json> read_log(const std::filesystem::path& file);
// Waits until some record satisfies `pred` or the time is up; returns the records then.
template <class Pred>
std::vector<nlohmann::json> wait_for_log(const std::filesystem::path& file, Pred pred,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port();

}  // namespace oxa::testing

#include <thread>

template <class Pred>
std::vector<nlohmann::json> oxa::testing::wait_for_log(const std::filesystem::path& file, Pred pred,
                                                       std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto records = read_log(file);
    for (const auto& r : records)
      if (pred(r)) return records;
    if (std::chrono::steady_clock::now() > end) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
