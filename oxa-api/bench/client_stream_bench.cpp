// Client-streaming throughput to the OXA test server on loopback over TLS:
// our engine beside a gRPC C++ client, streaming the same create_feature2
// items to the same server in the same run. The ratio is the figure.
//
// Two servers: one that decodes every item like the OXA server, and a byte
// sink that only counts them (there the clients and the transport show).
// Items of two kinds, 256 per stream between a header and an end marker:
// vertex batches of 4096 points (about 119 KB encoded, 4096 nested messages
// for the server to parse) and property batches of 4096 x 4 float64 values as
// typed bytes (about 128 KB, cheap to parse, so the clients show). Both
// clients encode each item from the same message; "pre_encoded" hands the
// engine the bytes the upload writes straight into its encode buffer.
// "engine_zstd" sends the same stream compressed with zstd (to the byte sink
// only: gRPC C++ knows no zstd); its ratio is taken to the engine without
// compression in the same run.
//
// What the ratio measures: both clients stream to the same gRPC C++ server,
// which runs in a process of its own (forked before anything else starts),
// over TLS on loopback. The server's threads receive, decrypt and parse every
// byte; once they are saturated neither client can go faster, and the ratio
// says more about the server than about the clients. The CPU time per KB is
// this process's: the client's own.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "oxa/api/bench/test_server.hpp"
#include "oxa/api/common/api_clients.hpp"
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

// Made in main before any thread starts: decoding, sink.
std::unique_ptr<oxa::api::bench::ServerProcess> g_servers[2];

struct Setup {
  std::string ca_pem[2];  // each server's own CA
  // Per kind: header, batch (reused), end; and the same three encoded.
  std::vector<proto::CreateFeatureItem> items[2];
  std::vector<std::string> encoded[2];
  std::uint64_t stream_bytes[2] = {};  // encoded bytes of one stream
};

enum Kind { kVertices = 0, kTypedValues = 1 };
enum Server { kDecoding = 0, kSink = 1 };

Setup& setup() {
  static std::unique_ptr<Setup> made = [] {
    auto owned = std::make_unique<Setup>();
    Setup& s = *owned;
    for (int server : {kDecoding, kSink}) {
      std::ifstream in(*g_servers[server]->settings.cert_path);
      s.ca_pem[server].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const std::string id(16, '\x42');
    for (int kind : {kVertices, kTypedValues}) {
      auto& items = s.items[kind];
      auto& header = *items.emplace_back().mutable_header();
      header.set_id(id);
      header.set_name("benchmark");
      header.set_feature_class_id(3);
      auto* property = header.add_properties();
      property->set_name("amplitude");
      property->set_tpe(proto::PropertyDataType_Float64);
      auto& item = items.emplace_back();
      if (kind == kVertices) {
        auto& batch = *item.mutable_vertices();
        batch.set_geometry_id(id);
        for (std::size_t i = 0; i < kPointsPerBatch; ++i) {
          auto* p = batch.add_vertices();
          p->set_x(400000.0 + double(i) * 0.37);
          p->set_y(5700000.0 - double(i) * 0.11);
          p->set_z(-1200.0 + double(i % 97));
        }
      } else {
        auto& batch = *item.mutable_property_values();
        batch.set_geometry_id(id);
        auto* values = batch.mutable_typed_values();
        const std::size_t count = kPointsPerBatch * 4;
        values->set_count(count);
        values->set_missing(std::string(count / 8, '\0'));
        values->set_value_count(count);
        std::string bytes(count * 8, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
        values->set_values(std::move(bytes));
        values->set_value_type(proto::ValueType_Float64);
      }
      items.emplace_back().mutable_geometry_end()->set_geometry_id(id);
      for (const auto& i : items) s.encoded[kind].push_back(oxa::network::encode(i));
      s.stream_bytes[kind] = s.encoded[kind][0].size() + kBatchesPerStream * s.encoded[kind][1].size() +
                             s.encoded[kind][2].size();
    }
    return owned;
  }();
  return *made;
}

// CPU time of this process (the client), in nanoseconds.
double process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// On a loaded machine wall time follows the neighbours; the client's CPU
// time per byte follows the code.
// The server's CPU time per byte says what each client costs the server:
// where the server's receive thread sets the pace, that decides the rate.
struct CpuPerByte {
  benchmark::State& state;
  std::uint64_t stream_bytes;
  const oxa::api::bench::ServerProcess& server;
  double start = process_cpu_ns();
  double server_start = server.cpu_ns();
  ~CpuPerByte() {
    const double bytes = double(state.iterations()) * double(stream_bytes);
    if (bytes <= 0) return;
    state.counters["cpu_ns_per_KB"] = (process_cpu_ns() - start) * 1000.0 / bytes;
    state.counters["server_cpu_ns_per_KB"] = (server.cpu_ns() - server_start) * 1000.0 / bytes;
  }
};

// Hands out header, the batch kBatchesPerStream times, end; by reference
// (encoded on demand) or as pre-encoded bytes.
class RepeatSource final : public api::MessageSource {
 public:
  RepeatSource(const Setup& s, Kind kind, bool pre_encoded) : s_(s), kind_(kind), pre_encoded_(pre_encoded) {}
  api::StreamPoll poll_message(const nh::Waker&) override {
    if (next_ == kBatchesPerStream + 2) return api::StreamPoll::End;
    current_ = next_ == 0 ? 0 : next_ == kBatchesPerStream + 1 ? 2 : 1;
    ++next_;
    return api::StreamPoll::Item;
  }
  void append_encoded(std::string& out) const override {
    if (pre_encoded_) out += s_.encoded[kind_][current_];
    else oxa::network::encode(s_.items[kind_][current_], out);
  }

 private:
  const Setup& s_;
  Kind kind_;
  bool pre_encoded_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
};

void engine_stream(benchmark::State& state, Server server, Kind kind, bool pre_encoded,
                   nh::Compression compression = nh::Compression::None) {
  auto& s = setup();
  nh::ConnectTarget target;
  target.host = "localhost";
  target.port = g_servers[server]->settings.port;
  target.ca_pem = s.ca_pem[server];
  auto channel = nh::open_channel(target);
  if (!channel) {
    state.SkipWithError(channel.error().message().c_str());
    return;
  }
  const auto& account = g_servers[server]->settings;
  api::ClientService service(*channel, account.user, account.password, std::make_shared<api::SessionState>(), "oxa-internal-client",
                             "3.18.1");
  api::OxaFeatureApiClient client = api::set_compression(api::OxaFeatureApiClient(service), compression);
  CpuPerByte cpu{state, s.stream_bytes[kind], *g_servers[server]};
  for (auto _ : state) {
    auto reply = client.create_feature2(std::make_unique<RepeatSource>(s, kind, pre_encoded));
    if (!reply) {
      state.SkipWithError(nh::display(reply.error()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * s.stream_bytes[kind]));
}

void grpcpp_stream(benchmark::State& state, Server server, Kind kind) {
  auto& s = setup();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = s.ca_pem[server];
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(fmt::format("localhost:{}", g_servers[server]->settings.port), grpc::SslCredentials(tls),
                                           args);
  auto stub = OxaFeatureApi::NewStub(channel);
  const std::string auth =
      nh::basic_auth_value(g_servers[server]->settings.user, g_servers[server]->settings.password);
  CpuPerByte cpu{state, s.stream_bytes[kind], *g_servers[server]};
  for (auto _ : state) {
    grpc::ClientContext context;
    context.AddMetadata("authorization", auth);
    proto::CreateFeatureResponse reply;
    auto writer = stub->create_feature2(&context, &reply);
    const auto& items = s.items[kind];
    bool ok = writer->Write(items[0]);
    for (std::size_t i = 0; ok && i < kBatchesPerStream; ++i) ok = writer->Write(items[1]);
    ok = ok && writer->Write(items[2]);
    writer->WritesDone();
    auto status = writer->Finish();
    if (!ok || !status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * s.stream_bytes[kind]));
}

// Keeps the console output and remembers each run's bytes per second.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      auto cpu = run.counters.find("cpu_ns_per_KB");
      if (cpu != run.counters.end()) cpu_per_kb[run.benchmark_name()] = cpu->second.value;
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> cpu_per_kb;
};

}  // namespace

int main(int argc, char** argv) {
  g_servers[kDecoding] = std::make_unique<oxa::api::bench::ServerProcess>(false);
  g_servers[kSink] = std::make_unique<oxa::api::bench::ServerProcess>(true);
  benchmark::Initialize(&argc, argv);
  for (Server server : {kDecoding, kSink}) {
    for (Kind kind : {kVertices, kTypedValues}) {
      const std::string k =
          std::string(kind == kVertices ? "vertices" : "typed_values") + (server == kSink ? "/sink" : "/decoding");
      auto add = [&](const std::string& name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime()->MinTime(2.0);
      };
      add("grpc_cpp/" + k, [=](benchmark::State& st) { grpcpp_stream(st, server, kind); });
      add("engine/" + k, [=](benchmark::State& st) { engine_stream(st, server, kind, false); });
      add("engine_pre_encoded/" + k, [=](benchmark::State& st) { engine_stream(st, server, kind, true); });
      if (server == kSink)
        add("engine_zstd/" + k,
            [=](benchmark::State& st) { engine_stream(st, server, kind, false, nh::Compression::Zstd); });
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [](const std::map<std::string, double>& values, const std::string& prefix) {
    for (const auto& [n, r] : values)
      if (n.starts_with(prefix + "/")) return r;
    return 0.0;
  };
  auto rate = [&](const std::string& prefix) { return find(reporter.rates, prefix); };
  for (const char* k : {"vertices/decoding", "typed_values/decoding", "vertices/sink", "typed_values/sink"}) {
    const double grpc_rate = rate(std::string("grpc_cpp/") + k);
    for (const char* client : {"engine", "engine_pre_encoded"}) {
      const double r = rate(std::string(client) + "/" + k);
      if (grpc_rate > 0 && r > 0)
        std::printf("%-22s %-19s %6.0f MB/s   gRPC C++ %6.0f MB/s   ratio %.2f   process CPU %5.0f ns/KB, gRPC C++ %5.0f\n",
                    k, client, r / 1e6, grpc_rate / 1e6, r / grpc_rate,
                    find(reporter.cpu_per_kb, std::string(client) + "/" + k),
                    find(reporter.cpu_per_kb, std::string("grpc_cpp/") + k));
    }
  }
  for (const char* k : {"vertices/sink", "typed_values/sink"}) {
    const double plain = rate(std::string("engine/") + k);
    const double zstd = rate(std::string("engine_zstd/") + k);
    if (plain > 0 && zstd > 0)
      std::printf("%-22s %-19s %6.0f MB/s   uncompressed %6.0f MB/s   ratio %.2f\n", k, "engine_zstd", zstd / 1e6,
                  plain / 1e6, zstd / plain);
  }
  benchmark::Shutdown();
  return 0;
}
