// A SEG-Y volume of about 1 GB (OXA_BENCH_SEGY_MB megabytes) as segyio
// writes it (write_segy_volume.py, Debian's python3-segyio: an EBCDIC
// textual header, revision 0 and the fixed-length flag 0, IEEE floats,
// big-endian, 1000 samples per trace, band-limited random amplitudes),
// imported through upload_file_as_feature into the OXA
// test server, beside the same file read through the parser factory into a
// sink that keeps nothing. Three sides, each in MB/s of file bytes:
//   factory          the parser factory's SEG-Y reader into a discarding sink:
//                    what the client reads at best;
//   upload           the import into the test server as the tests run it: it
//                    decodes and checks every item and keeps the upload (it
//                    records no calls);
//   upload_counting  the import into the test server's byte sink, which only
//                    counts the bytes: the client's own pace.
// The servers run in processes of their own, over TLS on loopback, on the
// cores OXA_BENCH_SERVER_CORES names (a taskset list such as 2-5; without
// it, on the benchmark's). Pin the benchmark, the client, with taskset -c.
//
// fresh_process, printed first: each pass a new process, OXA_BENCH_ROUNDS
// rounds (5; 0 leaves it out), the sides taking turns. An upload pass
// starts its server and logs in before the pass, as a user's server is up
// and the user logged in before an import. The load is printed before and
// after the table.
//
// Then the cases of a warm process, one upload or read per repetition (3),
// with counters: file_MB_per_s; server_cpu_s, the server's CPU time per
// upload, and server_thread_s, that of its busiest thread, which reads the
// calls' items and sets its pace (less sensitive to the machine's load than
// the wall time); client_threads and server_threads, the most threads each
// process ran at once (sampled every 5 ms); load_1min at the case's start.
// A repetition's upload is forgotten by the server before the next.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oxa/api/bench/test_server.hpp"
#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/feature_api/import.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace api = oxa::api;
namespace fresh = oxa::testing::bench;
namespace bench = oxa::api::bench;

constexpr const char* kFile = "volume.sgy";
// "SEG-Y volumes" (time) among the test server's reader classes.
constexpr std::int64_t kSegyVolumes = 11;
constexpr std::int32_t kTimeAxis = 2;

std::size_t volume_mb() {
  if (const char* v = std::getenv("OXA_BENCH_SEGY_MB")) return std::strtoull(v, nullptr, 10);
  return 1024;
}

std::vector<int> server_cores() { return bench::parse_cores(std::getenv("OXA_BENCH_SERVER_CORES")); }

std::string cores_text() {
  const char* v = std::getenv("OXA_BENCH_SERVER_CORES");
  return v && *v ? std::string("cores ") + v : std::string("the benchmark's cores");
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

double load_1min() { return std::strtod(load().c_str(), nullptr); }

// Writes the volume with segyio; false when it could not.
bool write_volume(const std::filesystem::path& file, std::size_t mb) {
  const std::string mb_text = std::to_string(mb);
  const std::string out = file.string();
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(OXA_SEGY_WRITE_SCRIPT),
                             const_cast<char*>(out.c_str()), const_cast<char*>(mb_text.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Volume {
  oxa::testing::TempDir dir{"oxa-segy-upload-"};
  std::filesystem::path path() const { return dir.path() / kFile; }
};

Volume& volume() {
  static Volume v;
  return v;
}

fresh::FactoryRequest factory_request() {
  return {oxa::parsers::FileFormat::SEGY, {}, oxa::parsers::ZAxisKind::Temporal};
}

// The import of `file` as the application asks for it: a new SEG-Y volume
// in time, EPSG 25832, a commit of its own.
api::FeatureUploadRequest import_request(const std::filesystem::path& file) {
  api::FeatureUploadRequest r;
  r.base_path = file.parent_path().string();
  r.file_path = file.filename().string();
  r.name = file.filename().string();
  r.sink_entries = {1};
  r.srs_selection = api::SrsSelection{"25832", api::SrsKind::Epsg};
  r.feature_class_id = kSegyVolumes;
  r.z_axis_code = kTimeAxis;
  r.file_format = oxa::parsers::FileFormat::SEGY;
  return r;
}

bench::ServerSetup server_setup(bool counting) {
  bench::ServerSetup setup;
  setup.sink = counting;
  setup.keep_items = !counting;
  setup.reader_classes = true;
  setup.cores = server_cores();
  return setup;
}

// CPU time of each thread of `pid` so far, in clock ticks, by thread id.
std::map<std::string, unsigned long long> thread_ticks(pid_t pid) {
  std::map<std::string, unsigned long long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out[task.path().filename().string()] = bench::stat_ticks((task.path() / "stat").string());
  return out;
}

// Seconds of the thread that worked most between two snapshots.
double busiest_thread_s(const std::map<std::string, unsigned long long>& before,
                        const std::map<std::string, unsigned long long>& after) {
  unsigned long long most = 0;
  for (const auto& [tid, ticks] : after) {
    const auto it = before.find(tid);
    most = std::max(most, ticks - (it == before.end() ? 0 : it->second));
  }
  return double(most) / double(::sysconf(_SC_CLK_TCK));
}

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

// The most threads this process and the server ran at once, sampled every
// 5 ms from its making until `stop()`.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t server) : server_(server), sampler_([this] { sample(); }) {}
  ~ThreadPeak() { stop(); }
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;

  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  int client() const { return client_; }
  int server() const { return server_threads_; }

 private:
  void sample() {
    while (!done_) {
      // Less the sampler itself.
      client_ = std::max(client_.load(), threads_of(::getpid()) - 1);
      if (server_ > 0) server_threads_ = std::max(server_threads_.load(), threads_of(server_));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  pid_t server_;
  std::atomic<bool> done_{false};
  std::atomic<int> client_{0};
  std::atomic<int> server_threads_{0};
  std::thread sampler_;  // last: it reads the members above
};

// The server and the log-in of a fresh upload pass, made before the pass;
// the connection goes before its server when the process ends.
struct PassServer {
  std::unique_ptr<bench::ServerProcess> server;
  std::optional<api::ApiClients> clients;
};

PassServer& pass_server() {
  static PassServer s;
  return s;
}

// A fresh pass's process starts with one thread: its server is forked first.
void start_pass_server(bool counting) {
  auto& s = pass_server();
  s.server = std::make_unique<bench::ServerProcess>(server_setup(counting));
  auto clients = api::connect(s.server->settings);
  if (!clients) {
    std::fprintf(stderr, "%s\n", clients.error().format().c_str());
    return;
  }
  s.clients.emplace(std::move(*clients));
}

bool upload_pass(const fresh::FreshCase& c) {
  auto& s = pass_server();
  if (!s.clients) return false;
  auto imported = api::upload_file_as_feature(*s.clients, import_request(c.file));
  if (!imported) std::fprintf(stderr, "%s\n", imported.error().format().c_str());
  return imported.has_value();
}

const fresh::FreshProcessTable& table() {
  static const std::string server = ", the server on " + cores_text() + " (gRPC's threads)";
  static const fresh::FreshProcessTable t(
      "a SEG-Y volume as segyio writes it, IEEE floats, 1000 samples per trace",
      {fresh::factory_side("construct_buffered_parser's SEG-Y reader into a discarding sink, its own threads (a "
                           "decoding thread, up to 4 workers)",
                           [](const fresh::FreshCase&) { return factory_request(); }),
       {"upload",
        "upload_file_as_feature into the test server that checks and keeps every item, the reader's threads, the "
        "upload call's and the engine's" + server,
        upload_pass, {}, {}, [] { start_pass_server(false); }},
       {"upload_counting",
        "upload_file_as_feature into the test server's byte sink, the same client threads" + server, upload_pass, {},
        {}, [] { start_pass_server(true); }}});
  return t;
}

// The warm cases' servers, made in main before any thread starts.
std::unique_ptr<bench::ServerProcess> g_servers[2];  // storing, counting

void FactoryRead(benchmark::State& state) {
  const auto path = volume().path();
  const fresh::FactoryReader reader(factory_request());
  if (!reader) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  state.counters["load_1min"] = load_1min();
  int threads = 0;
  for (auto _ : state) {
    ThreadPeak peak(0);
    oxa::testing::reader_kit::DiscardingSink sink;
    auto done = reader.read(path.parent_path(), kFile, sink);
    peak.stop();
    if (!done) {
      state.SkipWithError(done.error().format().c_str());
      return;
    }
    threads = std::max(threads, peak.client());
  }
  state.counters["file_MB_per_s"] = benchmark::Counter(
      double(std::filesystem::file_size(path)) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["client_threads"] = threads;
  state.SetLabel("the parser factory's SEG-Y reader into a discarding sink, warm cache, the reader's own threads");
}

void UploadFileAsFeature(benchmark::State& state) {
  const bool counting = state.range(0) != 0;
  bench::ServerProcess& server = *g_servers[counting ? 1 : 0];
  const auto path = volume().path();
  auto clients = api::connect(server.settings);
  if (!clients) {
    state.SkipWithError(clients.error().format().c_str());
    return;
  }
  state.counters["load_1min"] = load_1min();
  const auto request = import_request(path);
  int client_threads = 0, server_threads = 0;
  double server_ns = 0, busiest_s = 0;
  for (auto _ : state) {
    const double cpu_before = server.cpu_ns();
    const auto ticks_before = thread_ticks(server.pid());
    ThreadPeak peak(server.pid());
    auto imported = api::upload_file_as_feature(*clients, request);
    peak.stop();
    server_ns += server.cpu_ns() - cpu_before;
    busiest_s += busiest_thread_s(ticks_before, thread_ticks(server.pid()));
    if (!imported) {
      state.SkipWithError(imported.error().format().c_str());
      return;
    }
    client_threads = std::max(client_threads, peak.client());
    server_threads = std::max(server_threads, peak.server());
    state.PauseTiming();
    server.forget_features();
    state.ResumeTiming();
  }
  state.counters["file_MB_per_s"] = benchmark::Counter(
      double(std::filesystem::file_size(path)) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["server_cpu_s"] = server_ns / 1e9 / double(state.iterations());
  // The thread that reads the calls' items sets the server's pace.
  state.counters["server_thread_s"] = busiest_s / double(state.iterations());
  state.counters["client_threads"] = client_threads;
  state.counters["server_threads"] = server_threads;
  state.SetLabel(std::string(counting ? "the test server's byte sink" : "the test server checks and keeps every item") +
                 " on " + cores_text() + ", warm cache, one upload_file_as_feature per repetition");
}

BENCHMARK(FactoryRead)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(UploadFileAsFeature)
    ->ArgName("counting")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const std::size_t mb = volume_mb();
  if (!write_volume(volume().path(), mb)) {
    std::fprintf(stderr, "segyio could not write the volume (python3-segyio)\n");
    return 1;
  }
  fresh::settle_in_page_cache(volume().path());
  const std::uint64_t bytes = std::filesystem::file_size(volume().path());
  std::printf("volume: %llu bytes, written by segyio; client on %d cores, server on %s\n",
              static_cast<unsigned long long>(bytes), fresh::allowed_cores(), cores_text().c_str());
  if (const int rounds = fresh::fresh_rounds(); rounds > 0) {
    std::printf("load before: %s\n", load().c_str());
    table().print({{kFile, volume().path(), bytes}}, rounds);
    std::printf("load after: %s\n\n", load().c_str());
  }
  std::fflush(stdout);
  g_servers[0] = std::make_unique<bench::ServerProcess>(server_setup(false));
  g_servers[1] = std::make_unique<bench::ServerProcess>(server_setup(true));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
