#pragma once
// The OXA test server as the upload benchmarks run it: over TLS on loopback,
// keeping no calls and no items, with the settings to connect to it.
#include <malloc.h>

#include <memory>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"

namespace oxa::api::bench {

// The in-process gRPC server reads into fresh buffers of up to megabytes;
// with glibc's defaults each one grows a thread's heap and the free trims it
// again, so every read touches new pages and the server, not the client,
// sets the pace. Keeping freed memory (up to 64 MiB per heap) for reuse
// takes that cost away from both clients alike.
inline void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

struct BenchServer {
  oxa::testing::TempDir dir;
  oxa::testing::TestPki pki;
  std::unique_ptr<oxa::test_server::TestServer> server;
  api::ConnectionSettings settings;

  // `sink`: the server only counts the bytes instead of decoding the items.
  explicit BenchServer(bool sink) {
    pki = oxa::testing::make_test_pki(dir.path());
    oxa::test_server::ServerOptions options;
    options.cert_chain = pki.server_cert;
    options.private_key = pki.server_key;
    options.user = "bench";
    options.password = "bench";
    options.record_messages = false;
    options.keep_upload_items = false;
    options.upload_sink = sink;
    server = std::make_unique<oxa::test_server::TestServer>(options);
    settings.proxy = oxa::network_helper::Direct{};
    settings.host = "localhost";
    settings.port = server->port();
    settings.cert_path = pki.ca_pem.string();
    settings.user = "bench";
    settings.password = "bench";
  }
};

}  // namespace oxa::api::bench
