// Decoding every trace of an IBM-float file and an IEEE file (about 1 GB
// each), each written twice: with the fixed-length flag 0, as segyio and
// most software in the field write it (flag:0), and with the flag set
// (flag:1). Our library beside segyio's C library (its per-trace read and
// its mmap path) and a plain read of the file through the page cache, on the
// same files in one run. Both sides do the same work, measured three ways:
//   fresh_process (printed first, as a table): each pass is a process of its
//     own, started for it, that opens the file, reads every trace once and
//     exits: what a user's first import of the file meets. The rounds
//     interleave both sides and all four files; medians with their spread;
//   single_pass: each timed pass in this process opens the file, reads every
//     trace once and closes it, so a fresh mapping's first-touch faults count
//     on both sides (the process itself is warm);
//   repeated_pass: the file is opened and read once before timing, then each
//     timed pass reads every trace of the already-open file again.
// The files are written, synced and dropped from the page cache, then read
// through once: each case finds them in the cache because they were read,
// not because they were just written (pages still held from the writing are
// mapped more slowly by segyio's mmap path). Every case runs the same number
// of passes. The fresh-process table also has the SEG-Y reader the
// application builds through the parser factory, the grid reader on this
// library, which does more: it places every trace in the grid. segyio reads on one thread; our open indexes on up to 4 threads
// (the cores the process may run on), each first mapping in the pages of its
// traces, and our decode runs on one, straight from those pages; both sides
// read the file's mapping.
//
// NUBO_SEGY_BENCH_MB sets the size of each file (1024 by default),
// NUBO_SEGY_BENCH_PASSES the timed passes of every in-process case (3 by
// default), NUBO_SEGY_BENCH_ROUNDS (else OXA_BENCH_ROUNDS) the fresh-process
// rounds (7 by default, 0 leaves them out). Pin the run with taskset to compare on fixed cores;
// the processes started inherit it. The files are written to the temporary
// directory at start and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

extern "C" {
#include <segyio/segy.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"

namespace {

constexpr int kSamples = 1000;
constexpr std::size_t kTraceBytes = 240 + kSamples * 4;
constexpr int kCrosslines = 500;

std::size_t g_target_bytes = std::size_t{1} << 30;
int g_passes = 3;
int g_rounds = 7;
// By format (1 IBM, 5 IEEE) and fixed-length flag.
std::map<std::pair<int, int>, std::string> g_paths;

void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put_be16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// A normal float as an IBM word, the fraction cut to 24 bits.
std::uint32_t to_ibm(float value) {
  if (value == 0.0f) return 0;
  const std::uint32_t sign = std::signbit(value) ? 0x80000000u : 0;
  int exp2 = 0;
  const double m = std::frexp(std::fabs(static_cast<double>(value)), &exp2);  // m in [0.5, 1)
  int exp16 = (exp2 + 3) / 4;
  if (exp2 + 3 < 0 && (exp2 + 3) % 4 != 0) --exp16;
  const double fraction = std::ldexp(m, exp2 - 4 * exp16);  // in [1/16, 1)
  return sign | (static_cast<std::uint32_t>(exp16 + 64) << 24) |
         static_cast<std::uint32_t>(std::ldexp(fraction, 24));
}

// A big-endian revision 1 file of traces of one length, flagged as such or not.
void write_file(const std::string& path, int format, bool flagged) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::vector<unsigned char> head(3600, 0);
  std::memset(head.data(), 0x40, 3200);  // EBCDIC blanks
  head[0] = 0xC3;
  put_be16(&head[3216], 4000);
  put_be16(&head[3220], kSamples);
  put_be16(&head[3224], static_cast<std::uint16_t>(format));
  if (flagged) put_be16(&head[3502], 1);
  std::fwrite(head.data(), 1, head.size(), f);
  const std::size_t traces = std::max<std::size_t>(1, g_target_bytes / kTraceBytes);
  std::vector<unsigned char> chunk;
  chunk.reserve(1024 * kTraceBytes);
  for (std::size_t k = 0; k < traces; ++k) {
    const std::size_t at = chunk.size();
    chunk.resize(at + kTraceBytes, 0);
    unsigned char* h = &chunk[at];
    put_be32(h + 0, static_cast<std::uint32_t>(k + 1));
    put_be16(h + 114, kSamples);
    put_be16(h + 116, 4000);
    put_be32(h + 180, static_cast<std::uint32_t>(500000 + k % kCrosslines * 25));
    put_be32(h + 184, static_cast<std::uint32_t>(6000000 + k / kCrosslines * 25));
    put_be32(h + 188, static_cast<std::uint32_t>(k / kCrosslines));
    put_be32(h + 192, static_cast<std::uint32_t>(k % kCrosslines));
    for (int s = 0; s < kSamples; ++s) {
      const float v = static_cast<float>(1000.0 * std::sin(0.05 * s + 0.001 * static_cast<double>(k)) *
                                         std::exp(-0.002 * s));
      put_be32(h + 240 + 4 * s, format == 1 ? to_ibm(v) : std::bit_cast<std::uint32_t>(v));
    }
    if (chunk.size() + kTraceBytes > chunk.capacity() || k + 1 == traces) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      chunk.clear();
    }
  }
  std::fflush(f);
  // Written pages leave the cache, so that the file is read back into it.
  ::fsync(fileno(f));
  ::posix_fadvise(fileno(f), 0, 0, POSIX_FADV_DONTNEED);
  std::fclose(f);
}

// The case's file: arguments format and flag.
const std::string& path_of(const benchmark::State& state) {
  return g_paths.at({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
}
std::int64_t file_size(const std::string& path) { return static_cast<std::int64_t>(std::filesystem::file_size(path)); }

// Reads the whole file once, so that every case starts from a warm page cache.
void warm_page_cache(const std::string& path) {
  std::vector<char> buffer(std::size_t{4} << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

void finish(benchmark::State& state, std::size_t traces, const std::string& label) {
  state.SetBytesProcessed(state.iterations() * file_size(path_of(state)));
  state.counters["traces"] = static_cast<double>(traces);
  state.counters["passes"] = static_cast<double>(state.iterations());
  state.SetLabel(std::string(state.range(0) == 1 ? "ibm, " : "ieee, ") +
                 (state.range(1) ? "flag 1, " : "flag 0, ") + label);
}

// --- a plain read of the file -------------------------------------------

void page_cache_read(benchmark::State& state) {
  warm_page_cache(path_of(state));
  std::vector<char> buffer(std::size_t{4} << 20);
  for (auto _ : state) {
    const int fd = ::open(path_of(state).c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  finish(state, 0, "open+read(2) of the file in 4 MiB blocks per pass, warm cache, 1 thread");
}

// --- ours ------------------------------------------------------------------

// The index threads are capped at 4 and at the cores the process may run on.
std::string nubo_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return "open: index on " + std::to_string(std::clamp(cores, 1, 4)) +
         " threads (each maps in its range's pages with MADV_POPULATE_READ, then copies the headers out of the "
         "mapping); decode: 1 thread (straight from the mapping); every read of the mapping under a SIGBUS guard";
}

// Every trace of an open file, one after another into a reused buffer.
bool nubo_pass(const nubo::segy::SegyFile& file, std::vector<float>& samples) {
  float sum = 0;
  for (const auto& trace : file.traces) {
    if (!nubo::segy::read_trace_data_into(file, trace, samples)) return false;
    sum += samples[kSamples / 2];
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

bool nubo_pass(benchmark::State& state, const nubo::segy::SegyFile& file, std::vector<float>& samples) {
  if (nubo_pass(file, samples)) return true;
  state.SkipWithError("read failed");
  return false;
}

void nubo_single_pass(benchmark::State& state) {
  warm_page_cache(path_of(state));
  std::vector<float> samples;
  std::size_t traces = 0;
  for (auto _ : state) {
    const auto file = nubo::segy::SegyFile::open_path(path_of(state), {});
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    if (!nubo_pass(state, *file, samples)) return;
    traces = file->traces.size();
  }
  finish(state, traces, "open+index+decode every trace per pass (fresh mapping), warm cache, " + nubo_threads());
}

void nubo_repeated_pass(benchmark::State& state) {
  warm_page_cache(path_of(state));
  const auto file = nubo::segy::SegyFile::open_path(path_of(state), {});
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  std::vector<float> samples;
  if (!nubo_pass(state, *file, samples)) return;  // untimed: the mapping is filled
  for (auto _ : state) {
    if (!nubo_pass(state, *file, samples)) return;
  }
  finish(state, file->traces.size(),
         "decode every trace per pass of a file opened and read once before timing (pread into a reused block of "
         "up to 1 MiB), warm cache, 1 thread");
}

// --- segyio ------------------------------------------------------------------

// A file opened by segyio with what its reads need.
struct SegyioFile {
  segy_file* fp = nullptr;
  long trace0 = 0;
  int samples = 0;
  int bsize = 0;
  int traces = 0;

  SegyioFile(const std::string& path, int format, bool mmap) {
    fp = segy_open(path.c_str(), "rb");
    if (!fp) return;
    if (mmap && segy_mmap(fp) != SEGY_OK) {
      segy_close(fp);
      fp = nullptr;
      return;
    }
    segy_set_format(fp, format);
    std::vector<char> bin(static_cast<std::size_t>(segy_binheader_size()));
    if (segy_binheader(fp, bin.data()) != SEGY_OK) {
      close();
      return;
    }
    trace0 = segy_trace0(bin.data());
    samples = segy_samples(bin.data());
    bsize = segy_trsize(format, samples);
    if (segy_traces(fp, &traces, trace0, bsize) != SEGY_OK) close();
  }
  ~SegyioFile() { close(); }
  SegyioFile(const SegyioFile&) = delete;
  SegyioFile& operator=(const SegyioFile&) = delete;
  void close() {
    if (fp) segy_close(fp);
    fp = nullptr;
  }
};

bool segyio_pass(const SegyioFile& file, int format, std::vector<float>& buffer) {
  buffer.resize(static_cast<std::size_t>(file.samples));
  float sum = 0;
  for (int k = 0; k < file.traces; ++k) {
    if (segy_readtrace(file.fp, k, buffer.data(), file.trace0, file.bsize) != SEGY_OK) return false;
    segy_to_native(format, file.samples, buffer.data());
    sum += buffer[kSamples / 2];
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

bool segyio_pass(benchmark::State& state, const SegyioFile& file, int format, std::vector<float>& buffer) {
  if (segyio_pass(file, format, buffer)) return true;
  state.SkipWithError("segyio read failed");
  return false;
}

const char* segyio_way(bool mmap) { return mmap ? "segy_mmap, " : "stdio reads, "; }

void segyio_single_pass(benchmark::State& state, bool mmap) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(path_of(state));
  std::vector<float> buffer;
  int traces = 0;
  for (auto _ : state) {
    const SegyioFile file(path_of(state), format, mmap);
    if (!file.fp) {
      state.SkipWithError("segyio could not open the file");
      return;
    }
    if (!segyio_pass(state, file, format, buffer)) return;
    traces = file.traces;
  }
  finish(state, static_cast<std::size_t>(traces),
         std::string("open+count+read every trace per pass (") + segyio_way(mmap) +
             (mmap ? "fresh mapping), " : "new FILE), ") + "warm cache, 1 thread");
}

void segyio_repeated_pass(benchmark::State& state, bool mmap) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(path_of(state));
  const SegyioFile file(path_of(state), format, mmap);
  if (!file.fp) {
    state.SkipWithError("segyio could not open the file");
    return;
  }
  std::vector<float> buffer;
  if (!segyio_pass(state, file, format, buffer)) return;  // untimed: a mapping is filled
  for (auto _ : state) {
    if (!segyio_pass(state, file, format, buffer)) return;
  }
  finish(state, static_cast<std::size_t>(file.traces),
         std::string("read every trace per pass (") + segyio_way(mmap) +
             "file opened and read once before timing), warm cache, 1 thread");
}

// --- one pass in a fresh process ---------------------------------------------

namespace fresh = oxa::testing::bench;

int format_of(const fresh::FreshCase& c) { return c.name.starts_with("ibm") ? 1 : 5; }

// The SEG-Y reader the application builds for a time axis: the grid reader,
// which indexes and decodes through this library.
fresh::FactoryRequest factory_request(const fresh::FreshCase&) {
  return {oxa::parsers::FileFormat::SEGY, {}, oxa::parsers::ZAxisKind::Temporal};
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "one pass (open + read every trace) of SEG-Y files (format ibm or ieee, fixed-length flag 0 or 1)",
      {{"nubo", nubo_threads(),
        [](const fresh::FreshCase& c) {
          const auto file = nubo::segy::SegyFile::open_path(c.file.string(), {});
          std::vector<float> samples;
          return file && nubo_pass(*file, samples);
        },
        {}, {}},
       {"segyio_mmap", "segyio: segy_mmap + segy_readtrace, 1 thread",
        [](const fresh::FreshCase& c) {
          const SegyioFile file(c.file.string(), format_of(c), true);
          std::vector<float> buffer;
          return file.fp && segyio_pass(file, format_of(c), buffer);
        },
        {}, {}},
       fresh::factory_side("construct_buffered_parser's SEG-Y grid reader (in process) into a discarding sink, its "
                           "own threads (a decoding thread, up to 4 workers)",
                           factory_request)});
  return t;
}

void register_all() {
  const auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->ArgNames({"format", "flag"})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({5, 0})
        ->Args({5, 1})
        ->Iterations(g_passes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("page_cache_read", page_cache_read);
  add("single_pass/segyio_read_trace", [](benchmark::State& s) { segyio_single_pass(s, false); });
  add("single_pass/segyio_mmap", [](benchmark::State& s) { segyio_single_pass(s, true); });
  add("single_pass/nubo", nubo_single_pass);
  add("repeated_pass/segyio_read_trace", [](benchmark::State& s) { segyio_repeated_pass(s, false); });
  add("repeated_pass/segyio_mmap", [](benchmark::State& s) { segyio_repeated_pass(s, true); });
  add("repeated_pass/nubo", nubo_repeated_pass);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  if (const char* mb = std::getenv("NUBO_SEGY_BENCH_MB")) g_target_bytes = std::strtoull(mb, nullptr, 10) << 20;
  if (const char* n = std::getenv("NUBO_SEGY_BENCH_PASSES")) g_passes = std::max(1, std::atoi(n));
  g_rounds = fresh::fresh_rounds("NUBO_SEGY_BENCH_ROUNDS", g_rounds);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "nubo_segy_bench_" + std::to_string(::getpid());
  for (const int format : {1, 5})
    for (const int flag : {0, 1})
      g_paths[{format, flag}] =
          (dir / (stem + (format == 1 ? "_ibm" : "_ieee") + (flag ? "_flagged" : "_unflagged") + ".sgy")).string();
  int rc = 0;
  try {
    for (const auto& [key, path] : g_paths) write_file(path, key.first, key.second != 0);
    for (const auto& [key, path] : g_paths) warm_page_cache(path);
    std::fprintf(
        stderr,
        "Four SEG-Y files of %.0f MB (format:1 IBM float, format:5 IEEE float; flag:0 without the fixed-length\n"
        "flag, as segyio writes them, flag:1 with it), %d samples per trace, written, dropped from the page\n"
        "cache and read back into it before timing. Every in-process case times %d passes.\n"
        "single_pass: each pass opens the file and reads every trace; repeated_pass: the file is opened\n"
        "and read once before timing, each pass reads every trace again. The label says what each side does.\n",
        double(file_size(g_paths.begin()->second)) / 1e6, kSamples, g_passes);
    if (g_rounds > 0) {
      std::vector<fresh::FreshCase> cases;
      for (const auto& [key, path] : g_paths)
        cases.push_back({std::string(key.first == 1 ? "ibm" : "ieee") + " flag:" + std::to_string(key.second), path});
      table().print(cases, g_rounds);
    }
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  for (const auto& [key, path] : g_paths) std::filesystem::remove(path);
  return rc;
}
