// Client-streaming throughput to the OXA test server on loopback over TLS:
// our engine beside a gRPC C++ client, streaming the same create_feature2
// items to the same server in the same run. The ratio is the figure.
//
// Items are vertex batches of 4096 points (about 119 KB encoded), 256 per
// stream between a header and an end marker. Both clients encode each item
// from the same message; "engine/pre-encoded" hands the engine the bytes the
// upload writes straight into its encode buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "oxa/api/common/clients.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network_helper/channel.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "oxa_services.grpc.pb.h"

namespace {

namespace api = oxa::api;
namespace nh = oxa::network_helper;
namespace proto = oxa::network::proto;

constexpr std::size_t kPointsPerBatch = 4096;
constexpr std::size_t kBatchesPerStream = 256;
const std::string kUser = "bench";
const std::string kPassword = "bench";

struct Setup {
  oxa::testing::TempDir dir;
  oxa::testing::TestPki pki;
  std::unique_ptr<oxa::test_server::TestServer> server;
  std::string ca_pem;
  std::vector<proto::CreateFeatureItem> items;  // header, batch (reused), end
  std::vector<std::string> encoded;             // the same three, encoded
  std::uint64_t stream_bytes = 0;               // encoded bytes of one stream
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.pki = oxa::testing::make_test_pki(s.dir.path());
    oxa::test_server::ServerOptions options;
    options.cert_chain = s.pki.server_cert;
    options.private_key = s.pki.server_key;
    options.user = kUser;
    options.password = kPassword;
    options.record_messages = false;
    options.keep_upload_items = false;
    s.server = std::make_unique<oxa::test_server::TestServer>(options);
    std::ifstream in(s.pki.ca_pem);
    s.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    const std::string id(16, '\x42');
    auto& header = *s.items.emplace_back().mutable_header();
    header.set_id(id);
    header.set_name("benchmark");
    header.set_feature_class_id(3);
    auto& batch = *s.items.emplace_back().mutable_vertices();
    batch.set_geometry_id(id);
    for (std::size_t i = 0; i < kPointsPerBatch; ++i) {
      auto* p = batch.add_vertices();
      p->set_x(400000.0 + double(i) * 0.37);
      p->set_y(5700000.0 - double(i) * 0.11);
      p->set_z(-1200.0 + double(i % 97));
    }
    s.items.emplace_back().mutable_geometry_end()->set_geometry_id(id);
    for (const auto& item : s.items) s.encoded.push_back(oxa::network::encode(item));
    s.stream_bytes = s.encoded[0].size() + kBatchesPerStream * s.encoded[1].size() + s.encoded[2].size();
    return s;
  }();
  return s;
}

// Hands out header, the batch kBatchesPerStream times, end; by reference
// (encoded on demand) or as pre-encoded bytes.
class RepeatSource final : public api::MessageSource {
 public:
  RepeatSource(const Setup& s, bool pre_encoded) : s_(s), pre_encoded_(pre_encoded) {}
  api::StreamPoll poll_message(const nh::Waker&) override {
    if (next_ == kBatchesPerStream + 2) return api::StreamPoll::End;
    current_ = next_ == 0 ? 0 : next_ == kBatchesPerStream + 1 ? 2 : 1;
    ++next_;
    return api::StreamPoll::Item;
  }
  void append_encoded(std::string& out) const override {
    if (pre_encoded_) out += s_.encoded[current_];
    else oxa::network::encode(s_.items[current_], out);
  }

 private:
  const Setup& s_;
  bool pre_encoded_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
};

void engine_stream(benchmark::State& state, bool pre_encoded) {
  auto& s = setup();
  nh::ConnectTarget target;
  target.host = "localhost";
  target.port = s.server->port();
  target.ca_pem = s.ca_pem;
  auto channel = nh::open_channel(target);
  if (!channel) {
    state.SkipWithError(channel.error().message().c_str());
    return;
  }
  api::ClientService service(*channel, kUser, kPassword, std::make_shared<api::SessionState>(), "oxa-internal-client",
                             "3.18.1");
  api::OxaFeatureApiClient client(service);
  for (auto _ : state) {
    auto reply = client.create_feature2(std::make_unique<RepeatSource>(s, pre_encoded));
    if (!reply) {
      state.SkipWithError(nh::display(reply.error()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * s.stream_bytes));
}

void grpcpp_stream(benchmark::State& state) {
  auto& s = setup();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = s.ca_pem;
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(fmt::format("localhost:{}", s.server->port()), grpc::SslCredentials(tls),
                                           args);
  auto stub = OxaFeatureApi::NewStub(channel);
  const std::string auth = nh::basic_auth_value(kUser, kPassword);
  for (auto _ : state) {
    grpc::ClientContext context;
    context.AddMetadata("authorization", auth);
    proto::CreateFeatureResponse reply;
    auto writer = stub->create_feature2(&context, &reply);
    bool ok = writer->Write(s.items[0]);
    for (std::size_t i = 0; ok && i < kBatchesPerStream; ++i) ok = writer->Write(s.items[1]);
    ok = ok && writer->Write(s.items[2]);
    writer->WritesDone();
    auto status = writer->Finish();
    if (!ok || !status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * s.stream_bytes));
}

// Keeps the console output and remembers each run's bytes per second.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("client_stream/grpc_cpp", grpcpp_stream)->UseRealTime()->MinTime(2.0);
  benchmark::RegisterBenchmark("client_stream/engine", [](benchmark::State& st) { engine_stream(st, false); })
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("client_stream/engine_pre_encoded", [](benchmark::State& st) { engine_stream(st, true); })
      ->UseRealTime()
      ->MinTime(2.0);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    for (const auto& [n, r] : reporter.rates)
      if (n.starts_with(name)) return r;
    return 0.0;
  };
  double grpc_rate = rate("client_stream/grpc_cpp");
  for (const char* name : {"client_stream/engine", "client_stream/engine_pre_encoded"}) {
    double r = 0;
    for (const auto& [n, v] : reporter.rates)
      if (n == name || n.starts_with(std::string(name) + "/")) r = v;
    if (grpc_rate > 0 && r > 0)
      std::printf("%s: %.0f MB/s, gRPC C++: %.0f MB/s, ratio %.2f\n", name, r / 1e6, grpc_rate / 1e6, r / grpc_rate);
  }
  benchmark::Shutdown();
  return 0;
}
