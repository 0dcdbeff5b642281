#pragma once
// The OXA test server as the upload benchmarks run it: over TLS on loopback,
// keeping no calls and no items, with the settings to connect to it.
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <stdexcept>
#include <vector>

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

// The user and system time a /proc stat file (of a process or of one of
// its threads) gives, in clock ticks; 0 when it cannot be read.
inline unsigned long long stat_ticks(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // Fields 14 and 15 (user and system time) follow the name in parentheses.
  const char* rest = got ? std::strrchr(line, ')') : nullptr;
  unsigned long long utime = 0, stime = 0;
  if (!rest || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return utime + stime;
}

// How a benchmark's server is set up besides the bench account.
struct ServerSetup {
  // The server only counts the bytes instead of decoding the items.
  bool sink = false;
  // The server asks its clients to compress with zstd.
  bool zstd = false;
  // The store keeps the upload's items, as the tests' servers do, rather
  // than their counts only.
  bool keep_items = false;
  // The feature classes of the geometry kinds the readers produce.
  bool reader_classes = false;
  // The cores the server runs on; empty: those of the benchmark.
  std::vector<int> cores;
};

// The cores of a list as taskset takes it ("2-5", "2,4,6-7"); empty when
// the text is empty or no such list.
inline std::vector<int> parse_cores(const char* text) {
  std::vector<int> cores;
  if (!text) return cores;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0) return {};
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first) return {};
      p = end;
    }
    for (long c = first; c <= last; ++c) cores.push_back(static_cast<int>(c));
    if (*p == ',') ++p;
    else if (*p) return {};
  }
  return cores;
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
  explicit ServerProcess(bool sink, bool zstd = false) : ServerProcess(ServerSetup{sink, zstd}) {}
  explicit ServerProcess(ServerSetup setup) {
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
      serve(setup, ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    answers_ = ready[0];
    int port = 0;
    const bool got = ::read(answers_, &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    if (!got || port <= 0) throw std::runtime_error("the server process did not start");
    settings = bench_settings(pki_, port);
  }
  ~ServerProcess() {
    ::close(stop_);  // the server process ends when it reads the end of this pipe
    ::waitpid(pid_, nullptr, 0);
    ::close(answers_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  api::ConnectionSettings settings;

  pid_t pid() const { return pid_; }

  // Has the server forget what it stored, and waits until it has, so that
  // a benchmark's repetitions do not pile up uploads in its memory.
  void forget_features() const {
    char byte = kForget;
    if (::write(stop_, &byte, 1) != 1 || ::read(answers_, &byte, 1) != 1)
      throw std::runtime_error("the server process did not forget its features");
  }

  // CPU time the server process has used so far, in nanoseconds (to the
  // kernel's clock tick): what a client costs the server per byte it sends.
  double cpu_ns() const {
    return double(stat_ticks("/proc/" + std::to_string(pid_) + "/stat")) * 1e9 / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  static constexpr char kForget = 'f';

  [[noreturn]] void serve(const ServerSetup& setup, int ready, int stop) {
    // On its own cores before its threads start, which take them over.
    if (!setup.cores.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : setup.cores) CPU_SET(c, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(1);
    }
    // The server's own process keeps its freed memory, as a tuned server would.
    keep_freed_memory();
    auto options = bench_options(pki_, setup.sink);
    options.keep_upload_items = setup.keep_items;
    options.reader_classes = setup.reader_classes;
    auto server = std::make_unique<oxa::test_server::TestServer>(options);
    server->set_compression(setup.zstd ? 0 : 1);
    const int port = server->port();
    if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
    char byte;
    while (::read(stop, &byte, 1) > 0) {
      if (byte != kForget) continue;
      server->store().clear_features();
      if (::write(ready, &byte, 1) != 1) std::_Exit(1);
    }
    // Without destructors: the folder is the parent's, and the server dies with the process.
    std::_Exit(0);
  }

  oxa::testing::TempDir dir_;
  oxa::testing::TestPki pki_;
  pid_t pid_ = -1;
  int stop_ = -1;
  int answers_ = -1;
};

}  // namespace oxa::api::bench
