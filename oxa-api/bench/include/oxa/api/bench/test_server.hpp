#pragma once
// The OXA test server as the upload benchmarks run it: over TLS on loopback,
// keeping no calls and no items, with the settings to connect to it.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <stdexcept>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"

namespace oxa::api::bench {

// The gRPC test server reads into fresh buffers of up to megabytes;
// with glibc's defaults each one grows a thread's heap and the free trims it
// again, so every read touches new pages and the server, not the client,
// sets the pace. Keeping freed memory (up to 64 MiB per heap) for reuse
// takes that cost away from both clients alike.
inline void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

// The server as every upload benchmark runs it: the bench account, and
// neither records nor store keeping the upload. `sink`: the server only
// counts the bytes instead of decoding the items.
inline oxa::test_server::ServerOptions bench_options(const oxa::testing::TestPki& pki, bool sink) {
  oxa::test_server::ServerOptions options;
  options.cert_chain = pki.server_cert;
  options.private_key = pki.server_key;
  options.user = "bench";
  options.password = "bench";
  options.record_messages = false;
  options.keep_upload_items = false;
  options.upload_sink = sink;
  return options;
}

// How the client reaches a bench server at `port` that trusts `pki`'s CA.
inline api::ConnectionSettings bench_settings(const oxa::testing::TestPki& pki, int port) {
  api::ConnectionSettings settings;
  settings.proxy = oxa::network_helper::Direct{};
  settings.host = "localhost";
  settings.port = port;
  settings.cert_path = pki.ca_pem.string();
  settings.user = "bench";
  settings.password = "bench";
  return settings;
}

// The test server in a process of its own. Its receive path and its
// allocator then share nothing with the client's, as with a real server, and
// the client's peak memory is its own. Forking is only sound before the
// benchmark starts a thread, so make these first thing in main.
class ServerProcess {
 public:
  // `sink`: as for bench_options. `zstd`: the server asks its clients to
  // compress with zstd.
  explicit ServerProcess(bool sink, bool zstd = false) {
    pki_ = oxa::testing::make_test_pki(dir_.path());
    int ready[2];
    int stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("no pipe for the server process");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("the server process could not be started");
    if (pid_ == 0) {
      // The write end stays with the parent only, so that its end is the server's.
      ::close(stop[1]);
      ::close(ready[0]);
      serve(sink, zstd, ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    int port = 0;
    const bool got = ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(ready[0]);
    if (!got || port <= 0) throw std::runtime_error("the server process did not start");
    settings = bench_settings(pki_, port);
  }
  ~ServerProcess() {
    ::close(stop_);  // the server process ends when it reads the end of this pipe
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  api::ConnectionSettings settings;

  // CPU time the server process has used so far, in nanoseconds (to the
  // kernel's clock tick): what a client costs the server per byte it sends.
  double cpu_ns() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return 0;
    char line[1024];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // Fields 14 and 15 (user and system time) follow the name in parentheses.
    const char* rest = got ? std::strrchr(line, ')') : nullptr;
    unsigned long long utime = 0, stime = 0;
    if (!rest || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
      return 0;
    return double(utime + stime) * 1e9 / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  [[noreturn]] void serve(bool sink, bool zstd, int ready, int stop) {
    // The server's own process keeps its freed memory, as a tuned server would.
    keep_freed_memory();
    auto server = std::make_unique<oxa::test_server::TestServer>(bench_options(pki_, sink));
    server->set_compression(zstd ? 0 : 1);
    const int port = server->port();
    if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
    char byte;
    while (::read(stop, &byte, 1) > 0) {
    }
    // Without destructors: the folder is the parent's, and the server dies with the process.
    std::_Exit(0);
  }

  oxa::testing::TempDir dir_;
  oxa::testing::TestPki pki_;
  pid_t pid_ = -1;
  int stop_ = -1;
};

}  // namespace oxa::api::bench
