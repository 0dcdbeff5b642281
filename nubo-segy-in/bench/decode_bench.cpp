// Decoding every trace of a 1 GB IBM-float file and a 1 GB IEEE file: our
// library beside segyio's C library (its per-trace read and its mmap path) and
// a plain read of the file through the page cache, on the same files in one run.
//
// The files are written to the temporary directory at start and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <segyio/segy.h>
}

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"

namespace {

constexpr int kSamples = 1000;
constexpr std::size_t kTraceBytes = 240 + kSamples * 4;
constexpr std::size_t kTargetBytes = std::size_t{1} << 30;
constexpr int kCrosslines = 500;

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

// A big-endian revision 1 file of fixed-length traces, about 1 GB.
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
  const std::size_t traces = kTargetBytes / kTraceBytes;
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

void page_cache_read(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  std::vector<char> buffer(std::size_t{4} << 20);
  for (auto _ : state) {
    const int fd = ::open(path_of(format).c_str(), O_RDONLY);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * file_size(format));
}

void nubo_decode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const auto file = nubo::segy::SegyFile::open_path(path_of(format), {});
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  std::vector<float> samples;
  for (auto _ : state) {
    float sum = 0;
    for (const auto& trace : file->traces) {
      if (!nubo::segy::read_trace_data_into(*file, trace, samples)) state.SkipWithError("read failed");
      sum += samples[kSamples / 2];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file_size(format));
  state.counters["traces"] = static_cast<double>(file->traces.size());
}

void nubo_open_and_decode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  std::vector<float> samples;
  for (auto _ : state) {
    const auto file = nubo::segy::SegyFile::open_path(path_of(format), {});
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      return;
    }
    float sum = 0;
    for (const auto& trace : file->traces) {
      if (!nubo::segy::read_trace_data_into(*file, trace, samples)) state.SkipWithError("read failed");
      sum += samples[kSamples / 2];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file_size(format));
}

void segyio_decode(benchmark::State& state, bool mmap) {
  const int format = static_cast<int>(state.range(0));
  segy_file* fp = segy_open(path_of(format).c_str(), "rb");
  if (!fp || (mmap && segy_mmap(fp) != SEGY_OK)) {
    state.SkipWithError("segyio could not open the file");
    return;
  }
  segy_set_format(fp, format);
  std::vector<char> bin(static_cast<std::size_t>(segy_binheader_size()));
  segy_binheader(fp, bin.data());
  const long trace0 = segy_trace0(bin.data());
  const int samples = segy_samples(bin.data());
  const int bsize = segy_trsize(format, samples);
  int traces = 0;
  segy_traces(fp, &traces, trace0, bsize);
  std::vector<float> buffer(static_cast<std::size_t>(samples));
  for (auto _ : state) {
    float sum = 0;
    for (int k = 0; k < traces; ++k) {
      if (segy_readtrace(fp, k, buffer.data(), trace0, bsize) != SEGY_OK) state.SkipWithError("segyio read failed");
      segy_to_native(format, samples, buffer.data());
      sum += buffer[kSamples / 2];
    }
    benchmark::DoNotOptimize(sum);
  }
  segy_close(fp);
  state.SetBytesProcessed(state.iterations() * file_size(format));
  state.counters["traces"] = traces;
}

void segyio_read_trace(benchmark::State& state) { segyio_decode(state, false); }
void segyio_mmap(benchmark::State& state) { segyio_decode(state, true); }

// Argument: the sample format code (1 IBM float, 5 IEEE float).
BENCHMARK(page_cache_read)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(segyio_read_trace)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(segyio_mmap)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(nubo_decode)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(nubo_open_and_decode)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "nubo_segy_bench_" + std::to_string(::getpid());
  g_ibm_path = (dir / (stem + "_ibm.sgy")).string();
  g_ieee_path = (dir / (stem + "_ieee.sgy")).string();
  int rc = 0;
  try {
    write_file(g_ibm_path, 1);
    write_file(g_ieee_path, 5);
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
