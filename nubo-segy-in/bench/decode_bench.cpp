// Decoding every trace of an IBM-float file and an IEEE file (about 1 GB
// each): our library beside segyio's C library (its per-trace read and its
// mmap path) and a plain read of the file through the page cache, on the same
// files in one run. Both sides do the same work, measured two ways:
//   single_pass: each timed pass opens the file, reads every trace once and
//     closes it, so a fresh mapping's first-touch faults count on both sides;
//   repeated_pass: the file is opened and read once before timing, then each
//     timed pass reads every trace of the already-open file again.
// Every case starts from a warm page cache (the file is read through once
// before its timing) and runs the same number of passes.
//
// NUBO_SEGY_BENCH_MB sets the size of each file (1024 by default),
// NUBO_SEGY_BENCH_PASSES the timed passes of every case (3 by default).
// The files are written to the temporary directory at start and removed at the end.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"

namespace {

constexpr int kSamples = 1000;
constexpr std::size_t kTraceBytes = 240 + kSamples * 4;
constexpr int kCrosslines = 500;

std::size_t g_target_bytes = std::size_t{1} << 30;
int g_passes = 3;
std::string g_ibm_path;
std::string g_ieee_path;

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

// A big-endian revision 1 file of fixed-length traces.
void write_file(const std::string& path, int format) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::vector<unsigned char> head(3600, 0);
  std::memset(head.data(), 0x40, 3200);  // EBCDIC blanks
  head[0] = 0xC3;
  put_be16(&head[3216], 4000);
  put_be16(&head[3220], kSamples);
  put_be16(&head[3224], static_cast<std::uint16_t>(format));
  put_be16(&head[3502], 1);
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
  std::fclose(f);
}

const std::string& path_of(int format) { return format == 1 ? g_ibm_path : g_ieee_path; }
std::int64_t file_size(int format) { return static_cast<std::int64_t>(std::filesystem::file_size(path_of(format))); }

// Reads the whole file once, so that every case starts from a warm page cache.
void warm_page_cache(int format) {
  std::vector<char> buffer(std::size_t{4} << 20);
  const int fd = ::open(path_of(format).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

void finish(benchmark::State& state, int format, std::size_t traces, const std::string& label) {
  state.SetBytesProcessed(state.iterations() * file_size(format));
  state.counters["traces"] = static_cast<double>(traces);
  state.counters["passes"] = static_cast<double>(state.iterations());
  state.SetLabel((format == 1 ? "ibm, " : "ieee, ") + label);
}

// --- a plain read of the file -------------------------------------------

void page_cache_read(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(format);
  std::vector<char> buffer(std::size_t{4} << 20);
  for (auto _ : state) {
    const int fd = ::open(path_of(format).c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  finish(state, format, 0, "open+read(2) of the file in 4 MiB blocks per pass, warm cache, 1 thread");
}

// --- ours ------------------------------------------------------------------

// The index threads are capped at 4 and at the cores the process may run on.
std::string nubo_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return "open: index on " + std::to_string(std::clamp(cores, 1, 4)) +
         " threads (pread of 1 MiB blocks); decode: 1 thread (pread into a reused block of up to 1 MiB)";
}

// Every trace of an open file, one after another into a reused buffer.
bool nubo_pass(benchmark::State& state, const nubo::segy::SegyFile& file, std::vector<float>& samples) {
  float sum = 0;
  for (const auto& trace : file.traces) {
    if (!nubo::segy::read_trace_data_into(file, trace, samples)) {
      state.SkipWithError("read failed");
      return false;
    }
    sum += samples[kSamples / 2];
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

void nubo_single_pass(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(format);
  std::vector<float> samples;
  std::size_t traces = 0;
  for (auto _ : state) {
    const auto file = nubo::segy::SegyFile::open_path(path_of(format), {});
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    if (!nubo_pass(state, *file, samples)) return;
    traces = file->traces.size();
  }
  finish(state, format, traces, "open+index+decode every trace per pass (fresh mapping), warm cache, " + nubo_threads());
}

void nubo_repeated_pass(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(format);
  const auto file = nubo::segy::SegyFile::open_path(path_of(format), {});
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  std::vector<float> samples;
  if (!nubo_pass(state, *file, samples)) return;  // untimed: the mapping is filled
  for (auto _ : state) {
    if (!nubo_pass(state, *file, samples)) return;
  }
  finish(state, format, file->traces.size(),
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

bool segyio_pass(benchmark::State& state, const SegyioFile& file, int format, std::vector<float>& buffer) {
  buffer.resize(static_cast<std::size_t>(file.samples));
  float sum = 0;
  for (int k = 0; k < file.traces; ++k) {
    if (segy_readtrace(file.fp, k, buffer.data(), file.trace0, file.bsize) != SEGY_OK) {
      state.SkipWithError("segyio read failed");
      return false;
    }
    segy_to_native(format, file.samples, buffer.data());
    sum += buffer[kSamples / 2];
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

const char* segyio_way(bool mmap) { return mmap ? "segy_mmap, " : "stdio reads, "; }

void segyio_single_pass(benchmark::State& state, bool mmap) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(format);
  std::vector<float> buffer;
  int traces = 0;
  for (auto _ : state) {
    const SegyioFile file(path_of(format), format, mmap);
    if (!file.fp) {
      state.SkipWithError("segyio could not open the file");
      return;
    }
    if (!segyio_pass(state, file, format, buffer)) return;
    traces = file.traces;
  }
  finish(state, format, static_cast<std::size_t>(traces),
         std::string("open+count+read every trace per pass (") + segyio_way(mmap) +
             (mmap ? "fresh mapping), " : "new FILE), ") + "warm cache, 1 thread");
}

void segyio_repeated_pass(benchmark::State& state, bool mmap) {
  const int format = static_cast<int>(state.range(0));
  warm_page_cache(format);
  const SegyioFile file(path_of(format), format, mmap);
  if (!file.fp) {
    state.SkipWithError("segyio could not open the file");
    return;
  }
  std::vector<float> buffer;
  if (!segyio_pass(state, file, format, buffer)) return;  // untimed: a mapping is filled
  for (auto _ : state) {
    if (!segyio_pass(state, file, format, buffer)) return;
  }
  finish(state, format, static_cast<std::size_t>(file.traces),
         std::string("read every trace per pass (") + segyio_way(mmap) +
             "file opened and read once before timing), warm cache, 1 thread");
}

void register_all() {
  const auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->ArgName("format")
        ->Arg(1)
        ->Arg(5)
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
  if (const char* mb = std::getenv("NUBO_SEGY_BENCH_MB")) g_target_bytes = std::strtoull(mb, nullptr, 10) << 20;
  if (const char* n = std::getenv("NUBO_SEGY_BENCH_PASSES")) g_passes = std::max(1, std::atoi(n));
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "nubo_segy_bench_" + std::to_string(::getpid());
  g_ibm_path = (dir / (stem + "_ibm.sgy")).string();
  g_ieee_path = (dir / (stem + "_ieee.sgy")).string();
  int rc = 0;
  try {
    write_file(g_ibm_path, 1);
    write_file(g_ieee_path, 5);
    std::fprintf(
        stderr,
        "Two SEG-Y files of %.0f MB (format:1 IBM float, format:5 IEEE float), %d samples per trace.\n"
        "Every case reads the file once before timing (warm page cache) and times %d passes.\n"
        "single_pass: each pass opens the file and reads every trace; repeated_pass: the file is opened\n"
        "and read once before timing, each pass reads every trace again. The label says what each side does.\n",
        double(file_size(5)) / 1e6, kSamples, g_passes);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  std::filesystem::remove(g_ibm_path);
  std::filesystem::remove(g_ieee_path);
  return rc;
}
