// The trace index of a fixed-length file, built on several threads over
// contiguous ranges of traces. Whatever the number of threads it must be the
// index a walk trace by trace gives: the same entries in the same order, the
// same headers left out, the same file refused with the same error. A file
// without the fixed-length flag whose traces all have the binary header's
// length is indexed the same way, and must give the same index; one whose
// traces differ must still give the walk's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"
#include "segy_writer.hpp"
#include "trace_blocks.hpp"

namespace nubo::segy {
namespace {

using testing::CubeLayout;

// 40,000 traces of one sample: four ranges of at least 8192 traces each.
CubeLayout many_traces() {
  CubeLayout cube;
  cube.inlines = 200;
  cube.crosslines = 200;
  cube.samples = 1;
  return cube;
}

// Coordinates are read as Float32, so that a header can be made not to convert.
SegySettings float_coordinates() {
  SegySettings s;
  s.override_coordinate_format = SampleFormatCode::Float32;
  return s;
}

std::uint32_t float_bits(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// Every coordinate the writer set becomes a small float; the others are 0.
const std::vector<std::byte>& clean_file() {
  static const std::vector<std::byte> bytes = [] {
    const CubeLayout cube = many_traces();
    auto out = testing::write_cube(cube);
    for (std::size_t k = 0; k < 40000; ++k)
      for (std::size_t o : {72, 76, 180, 184})
        testing::put_u32(out, testing::trace_header_offset(cube, k) + o, float_bits(12345.7f), false);
    return out;
  }();
  return bytes;
}

struct Spoilt {
  std::size_t trace;
  float x_ensemble;  // beyond 32 bits: the header does not convert
};

struct IndexCase {
  const char* name;
  std::vector<Spoilt> spoilt;
  SegySettings settings;
  std::size_t traces;                // entries of the index
  std::vector<std::uint64_t> skipped;
  std::string error;                 // empty: the file is indexed
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

std::vector<IndexCase> index_cases() {
  SegySettings window = float_coordinates();
  window.inline_min_max = std::pair(140, 260);  // across the ranges
  window.crossline_min_max = std::pair(30, 39);
  SegySettings longer = float_coordinates();
  longer.override_dim_z = 3;
  return {
      {"Clean", {}, float_coordinates(), 40000, {}, ""},
      {"OneBadInALaterRange", {{25000, 1.5e10f}}, float_coordinates(), 39999, {25000}, ""},
      // The second failure refuses the file, not the first nor a later one.
      {"BadInThreeRanges", {{5000, 1.5e10f}, {25000, -2.5e10f}, {35000, 3.5e10f}}, float_coordinates(), 0, {},
       "Could not convert -25000000000 to Float32."},
      {"SecondBadInTheSameRange", {{12000, 1.5e10f}, {13000, -2.5e10f}, {36000, 3.5e10f}}, float_coordinates(), 0, {},
       "Could not convert -25000000000 to Float32."},
      {"BadFirstTrace", {{0, 1.5e10f}, {30000, -2.5e10f}}, float_coordinates(), 0, {},
       "Could not convert 15000000000 to Float32."},
      // A header outside the window is still converted, and left out when it fails.
      {"Window", {{25000, 1.5e10f}}, window, 1210, {25000}, ""},
      {"LongerTraces", {{39999, 1.5e10f}}, longer, 39999, {39999}, ""},
  };
}

// Where two lists of entries first differ (the length of `b` when they agree).
std::size_t first_difference(const std::vector<TraceEntry>& a, const std::vector<TraceEntry>& b) {
  if (a.size() != b.size()) return std::min(a.size(), b.size());
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

// The traces read as variable-length ones: one by one, each trace's length
// giving the next one's place. A binary header's sample count for which the
// file's size is no whole number of traces (the tail left over could hold a
// header) keeps the file from being read as one of equal traces.
std::expected<TraceIndex, SegyReadError> walk(std::span<const std::byte> bytes, BinHeader bin,
                                              const SegySettings& settings) {
  bin.fixed_length_trace_flag = FixedLengthTraces::No;
  const std::size_t w = sample_width(bin.sample_format_code);
  bin.no_samples = 2;
  while ((bytes.size() - 3600) % (240 + w * bin.no_samples) < 240) ++bin.no_samples;
  return index_traces(bytes, bin, 0, settings);
}

class FixedLengthIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(FixedLengthIndex, EqualsTheWalkTraceByTrace) {
  const IndexCase& c = GetParam();
  const CubeLayout cube = many_traces();
  auto bytes = clean_file();
  for (const Spoilt& s : c.spoilt)
    testing::put_u32(bytes, testing::trace_header_offset(cube, s.trace) + 180, float_bits(s.x_ensemble), false);
  const auto flagged = parse_bin_header(std::span(bytes).subspan(3200, 400), c.settings);
  ASSERT_TRUE(flagged);
  ASSERT_EQ(flagged->fixed_length_trace_flag, FixedLengthTraces::Yes);

  const auto walked = walk(bytes, *flagged, c.settings);
  if (c.error.empty()) {
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(walked->traces.size(), c.traces);
    ASSERT_EQ(walked->skipped.size(), c.skipped.size());
  } else {
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), c.error);
  }

  // The same bytes in a file, for headers read through its descriptor.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
  ASSERT_EQ(std::fflush(file.get()), 0);

  // Most files leave the flag 0 even when every trace has the same length.
  BinHeader unflagged = *flagged;
  unflagged.fixed_length_trace_flag = FixedLengthTraces::No;
  for (const auto& [threads, fd, bin] :
       {std::tuple{1u, -1, *flagged}, {2u, -1, *flagged}, {3u, -1, *flagged}, {4u, -1, *flagged}, {0u, -1, *flagged},
        {1u, fileno(file.get()), *flagged}, {3u, fileno(file.get()), *flagged}, {1u, -1, unflagged},
        {4u, -1, unflagged}, {0u, -1, unflagged}, {3u, fileno(file.get()), unflagged}}) {
    SCOPED_TRACE((threads == 0 ? std::string("threads as the machine chooses") : std::to_string(threads) + " threads") +
                 (fd >= 0 ? ", headers read through the descriptor" : "") +
                 (bin.fixed_length_trace_flag == FixedLengthTraces::No ? ", without the fixed-length flag" : ""));
    BinHeader b = bin;
    const auto index = index_traces(bytes, b, 0, c.settings, threads, fd);
    if (!c.error.empty()) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->traces.size(), c.traces);
    EXPECT_EQ(first_difference(index->traces, walked->traces), walked->traces.size());
    ASSERT_EQ(index->skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(index->skipped[i].position, c.skipped[i]);
      EXPECT_EQ(index->skipped[i].error.message(), walked->skipped[i].error.message());
    }
    EXPECT_EQ(b.no_samples, c.settings.override_dim_z.value_or(1));
  }
}

std::string case_name(const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, FixedLengthIndex, ::testing::ValuesIn(index_cases()), case_name);

// Files without the fixed-length flag whose traces are not all of the binary
// header's length (one sample): the index is the walk's whatever the threads,
// also where the file's size would fit traces of equal length.
struct UnequalCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint16_t>> lengths;  // trace, its sample count
  std::vector<Spoilt> spoilt;
  long tail = 0;  // zero bytes after the last trace, or bytes cut from its end when negative
  std::size_t traces = 0;
  std::string error;
  std::pair<std::size_t, std::uint32_t> data_len{};  // a trace and the data bytes its entry must have
};

void PrintTo(const UnequalCase& c, std::ostream* os) { *os << c.name; }

// The clean file with some traces' sample counts changed, their data cut or
// padded with zeros, and the tail added or cut.
std::vector<std::byte> relengthed(const UnequalCase& c) {
  const CubeLayout cube = many_traces();
  const auto& clean = clean_file();
  std::vector<std::byte> out(clean.begin(), clean.begin() + 3600);
  std::size_t next = 0;
  for (std::size_t k = 0; k < 40000; ++k) {
    const std::size_t at = testing::trace_header_offset(cube, k);
    std::uint16_t n = 1;
    if (next < c.lengths.size() && c.lengths[next].first == k) n = c.lengths[next++].second;
    const std::size_t header = out.size();
    out.insert(out.end(), clean.begin() + static_cast<std::ptrdiff_t>(at),
               clean.begin() + static_cast<std::ptrdiff_t>(at + 240 + (n > 0 ? 4 : 0)));
    out.resize(out.size() + (n > 1 ? 4 * (n - 1) : 0), std::byte{0});
    testing::put_u16(out, header + 114, n, false);
  }
  out.resize(static_cast<std::size_t>(static_cast<long>(out.size()) + c.tail), std::byte{0});
  for (const Spoilt& s : c.spoilt) {
    // Headers move with the lengths before them: found by walking the counts.
    std::size_t at = 3600;
    for (std::size_t k = 0, i = 0; k < s.trace; ++k) {
      std::uint16_t n = 1;
      if (i < c.lengths.size() && c.lengths[i].first == k) n = c.lengths[i++].second;
      at += 240 + 4 * std::size_t{n};
    }
    testing::put_u32(out, at + 180, float_bits(s.x_ensemble), false);
  }
  return out;
}

class UnequalTraces : public ::testing::TestWithParam<UnequalCase> {};

TEST_P(UnequalTraces, GiveTheWalksIndex) {
  const UnequalCase& c = GetParam();
  const auto bytes = relengthed(c);
  const SegySettings settings = float_coordinates();
  auto bin = parse_bin_header(std::span(bytes).subspan(3200, 400), settings);
  ASSERT_TRUE(bin);
  bin->fixed_length_trace_flag = FixedLengthTraces::No;
  ASSERT_EQ(bin->no_samples, 1);
  const auto walked = walk(bytes, *bin, settings);
  if (!c.error.empty()) {
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), c.error);
  } else {
    ASSERT_TRUE(walked) << walked.error().message();
    ASSERT_EQ(walked->traces.size(), c.traces);
    EXPECT_EQ(walked->traces[c.data_len.first].data_len, c.data_len.second);
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
  ASSERT_EQ(std::fflush(file.get()), 0);
  for (const auto& [threads, fd] : {std::pair{1u, -1}, {2u, -1}, {4u, -1}, {0u, -1}, {4u, fileno(file.get())}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads" + (fd >= 0 ? ", headers read through the descriptor" : ""));
    BinHeader b = *bin;
    const auto index = index_traces(bytes, b, 0, settings, threads, fd);
    if (!c.error.empty()) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(first_difference(index->traces, walked->traces), walked->traces.size());
    ASSERT_EQ(index->skipped.size(), walked->skipped.size());
    EXPECT_EQ(b.fixed_length_trace_flag, FixedLengthTraces::No);
  }
}

std::vector<UnequalCase> unequal_cases() {
  return {
      // Eight bytes more in one trace, none in the next: the size fits
      // 40,000 traces of one sample, but those after lie elsewhere.
      {"LongerThenShorterInTheMiddle", {{20000, 2}, {20001, 0}}, {}, 0, 40000, "", {20001, 0}},
      {"LongerThenShorterAtTheStart", {{0, 2}, {1, 0}}, {}, 0, 40000, "", {0, 8}},
      {"LongerThenShorterInTheLastRange", {{39000, 3}, {39001, 0}, {39002, 0}}, {}, 0, 40000, "", {39000, 12}},
      // The last trace claims a sample the file lacks: refused as the walk refuses it.
      {"LastTraceClaimsMore", {{39999, 2}}, {}, -4, 0, "Last trace incomplete: File may be corrupt.", {}},
      {"TwoBadHeadersBeforeALengthChange", {{30000, 2}, {30001, 0}}, {{5000, 1.5e10f}, {25000, -2.5e10f}}, 0, 0,
       "Could not convert -25000000000 to Float32.", {}},
      {"OneBadHeaderBeforeALengthChange", {{30000, 2}, {30001, 0}}, {{25000, 1.5e10f}}, 0, 39999, "", {29999, 8}},
      // After the last trace: too short for a header, or just a header of no samples.
      {"TailShorterThanAHeader", {}, {}, 239, 40000, "", {39999, 4}},
      {"TailOfOneHeader", {}, {}, 240, 40001, "", {40000, 0}},
  };
}

std::string unequal_case_name(const ::testing::TestParamInfo<UnequalCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, UnequalTraces, ::testing::ValuesIn(unequal_cases()), unequal_case_name);

// Files opened while it lives are read through their descriptors.
struct ThroughDescriptor {
  explicit ThroughDescriptor(bool on = true) { detail::read_through_descriptor(on); }
  ~ThroughDescriptor() { detail::read_through_descriptor(false); }
  ThroughDescriptor(const ThroughDescriptor&) = delete;
  ThroughDescriptor& operator=(const ThroughDescriptor&) = delete;
};

// Samples of a mapped file read through its descriptor go into a block each
// thread keeps. Whatever the order of the reads, the files they alternate
// between and the threads reading, they must be the samples the bytes hold.
struct DescriptorCase {
  const char* name;
  SampleFormatCode format;
  int samples;  // a different trace length per file, so that a block of one file read as the other's shows
  bool fixed_length;
  std::uint64_t step_by;
};

class ReadThroughDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReadThroughDescriptor, SamplesEqualTheBytes) {
  const DescriptorCase& c = GetParam();
  const ThroughDescriptor through;
  const auto dir = std::filesystem::temp_directory_path() / ("nubo_segy_blocks_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SegySettings settings;
  settings.step_by = c.step_by;
  // Two files of about 3 MB, so that reads onward cross several blocks.
  std::vector<std::vector<std::byte>> bytes;
  std::vector<SegyFile> files;
  std::vector<SegyFile> in_memory;
  for (int f = 0; f < 2; ++f) {
    CubeLayout cube;
    cube.format = f == 0 ? c.format : SampleFormatCode::Int32;
    cube.inlines = 40;
    cube.crosslines = 50;
    cube.samples = c.samples + f;
    cube.fixed_length = c.fixed_length;
    bytes.push_back(testing::write_cube(cube));
    const auto path = (dir / ("cube" + std::to_string(f) + ".sgy")).string();
    testing::write_file(path, bytes.back());
    auto file = SegyFile::open_path(path, settings);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_GE(file->fd(), 0);
    files.push_back(std::move(*file));
    auto memory = SegyFile::open(ByteSource::from_memory(bytes.back()), settings);
    ASSERT_TRUE(memory) << memory.error().message();
    ASSERT_EQ(memory->fd(), -1);
    in_memory.push_back(std::move(*memory));
  }
  std::filesystem::remove_all(dir);  // the open descriptors keep the files
  ASSERT_NE(files[0].id(), files[1].id());

  const std::size_t n = files[0].traces.size();
  std::vector<std::size_t> forward(n);
  for (std::size_t i = 0; i < n; ++i) forward[i] = i;
  std::vector<std::size_t> backward(forward.rbegin(), forward.rend());
  std::vector<std::size_t> strided;
  for (std::size_t i = 0; i < n; i += 7) strided.push_back(i);
  std::vector<std::size_t> shuffled = forward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

  // (file, trace) pairs; the answer read from the bytes in memory.
  const auto check = [&](const std::vector<std::pair<int, std::size_t>>& reads, std::vector<float>& out) {
    std::size_t wrong = 0;
    for (const auto& [f, t] : reads) {
      if (!read_trace_data_into(files[f], files[f].traces[t], out)) return n;
      if (out != read_trace_data(in_memory[f], in_memory[f].traces[t]).value()) ++wrong;
    }
    return wrong;
  };
  std::vector<float> out;
  for (const auto* order : {&forward, &backward, &strided, &shuffled}) {
    std::vector<std::pair<int, std::size_t>> one, alternating;
    for (std::size_t t : *order) {
      one.emplace_back(0, t);
      alternating.emplace_back(0, t);
      alternating.emplace_back(1, t);
    }
    EXPECT_EQ(check(one, out), 0u);
    EXPECT_EQ(check(alternating, out), 0u);
  }

  // A file moved keeps reading; the one left behind has no descriptor.
  SegyFile moved = std::move(files[1]);
  EXPECT_EQ(files[1].fd(), -1);
  EXPECT_EQ(files[1].id(), 0u);
  files[1] = std::move(moved);
  EXPECT_EQ(check({{1, 0}, {1, n - 1}, {0, 1}}, out), 0u);

  // Threads each keep their own block.
  std::vector<std::size_t> wrong(4, 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t r = 0; r < wrong.size(); ++r) {
      readers.emplace_back([&, r] {
        std::vector<std::pair<int, std::size_t>> reads;
        for (std::size_t t : r % 2 == 0 ? forward : shuffled) reads.emplace_back(static_cast<int>(r / 2), t);
        std::vector<float> mine;
        wrong[r] = check(reads, mine);
      });
    }
  }
  for (std::size_t r = 0; r < wrong.size(); ++r) EXPECT_EQ(wrong[r], 0u) << "thread " << r;
}

std::vector<DescriptorCase> descriptor_cases() {
  return {
      {"ibm", SampleFormatCode::IbmFloat32, 360, true, 1},
      {"float", SampleFormatCode::Float32, 360, true, 1},
      {"int16_every_third", SampleFormatCode::Int16, 700, true, 3},
      {"variable_length", SampleFormatCode::Float32, 360, false, 1},
  };
}

std::string descriptor_case_name(const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ReadThroughDescriptor, ::testing::ValuesIn(descriptor_cases()), descriptor_case_name);

}  // namespace
}  // namespace nubo::segy

namespace nubo::segy {
namespace {

// A file of about 40 MB, many blocks of the descriptor's reads long.
// `one_sample_more`: a last trace of one sample, so that the file is walked
// trace by trace.
std::vector<std::byte> long_cube(bool fixed_length, bool one_sample_more = false) {
  CubeLayout cube;
  cube.format = SampleFormatCode::Float32;
  cube.inlines = 100;
  cube.crosslines = 100;
  cube.samples = 1000;
  cube.fixed_length = fixed_length;
  std::vector<std::byte> bytes = testing::write_cube(cube);
  if (one_sample_more) {
    const std::size_t last = bytes.size() - (240 + 4 * 1000);
    std::vector<std::byte> trace(bytes.begin() + static_cast<std::ptrdiff_t>(last),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(last + 244));
    trace[114] = std::byte{0};
    trace[115] = std::byte{1};
    bytes.insert(bytes.end(), trace.begin(), trace.end());
  }
  return bytes;
}

struct LongFile {
  std::vector<std::byte> bytes;
  std::string path;

  LongFile(const std::string& name, bool fixed_length) : LongFile(name, long_cube(fixed_length)) {}
  LongFile(const std::string& name, std::vector<std::byte> file_bytes) : bytes(std::move(file_bytes)) {
    path = (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()) + ".sgy")).string();
    testing::write_file(path, bytes);
  }
  ~LongFile() { std::filesystem::remove(path); }
};

// Passes onward, broken off, taken up again elsewhere and read on several
// threads at once: the blocks read must hold the samples the bytes do.
TEST(LongPasses, EqualTheBytes) {
  const LongFile f("nubo_segy_ahead_", true);
  const ThroughDescriptor through;
  auto file = SegyFile::open_path(f.path, {});
  ASSERT_TRUE(file) << file.error().message();
  const auto memory = SegyFile::open(ByteSource::from_memory(f.bytes), {});
  ASSERT_TRUE(memory);
  const std::size_t n = file->traces.size();
  ASSERT_EQ(n, 10000u);
  const auto check = [&](const std::vector<std::size_t>& order) {
    std::vector<float> out;
    std::size_t wrong = 0;
    for (const std::size_t t : order) {
      if (!read_trace_data_into(*file, file->traces[t], out)) return order.size();
      if (out != read_trace_data(*memory, memory->traces[t]).value()) ++wrong;
    }
    return wrong;
  };
  std::vector<std::size_t> forward(n);
  for (std::size_t i = 0; i < n; ++i) forward[i] = i;
  std::vector<std::size_t> broken_off;  // onward, back to the start, a jump far ahead, onward again
  for (std::size_t i = 0; i < n / 2; ++i) broken_off.push_back(i);
  for (std::size_t i = 0; i < n / 4; ++i) broken_off.push_back(i);
  for (std::size_t i = 3 * n / 4; i < n; ++i) broken_off.push_back(i);
  std::vector<std::size_t> every_other;
  for (std::size_t i = 0; i < n; i += 2) every_other.push_back(i);
  for (const auto* order : {&forward, &broken_off, &every_other, &forward}) EXPECT_EQ(check(*order), 0u);

  std::vector<std::size_t> wrong(3, 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t r = 0; r < wrong.size(); ++r) readers.emplace_back([&, r] { wrong[r] = check(forward); });
  }
  for (std::size_t r = 0; r < wrong.size(); ++r) EXPECT_EQ(wrong[r], 0u) << "thread " << r;
  // The file goes in the middle of a pass.
  EXPECT_EQ(check(std::vector<std::size_t>(forward.begin(), forward.begin() + n / 2)), 0u);
}

// When the file is cut relative to the reads of a mapped file.
enum class CutWhen {
  BeforeIndex,         // mapped, then cut, then opened
  PagesMappedFirst,    // the mapping's pages mapped in, then cut, then opened
  AfterOpen,           // opened, then cut, then every trace read
  MidDecode,           // cut after a quarter of the traces were read
  DuringOpen,          // cut by another thread while the file opens
};

std::uint64_t half(std::uint64_t size) { return size / 2; }
std::uint64_t half_on_a_page(std::uint64_t size) { return size / 2 / 4096 * 4096; }
std::uint64_t in_the_last_page(std::uint64_t size) { return size - 1; }

// A file cut short while it is read, from its mapping under the guard or
// through its descriptor: what lies beyond the cut is an error naming the
// file's length now, and the process goes on (its mapping there would end
// it). Traces before the cut read as before.
TEST(FileCutShort, ReadsEndInAnError) {
  enum Layout { Flagged, Unflagged, Walked };
  struct Case {
    const char* name;
    Layout layout;
    CutWhen when;
    std::uint64_t (*cut_at)(std::uint64_t size);
    bool open_fails;  // else every trace before the cut reads, every other is ShortSEGY
  };
  const Case cases[] = {
      Case{"flagged", Flagged, CutWhen::AfterOpen, half, false},
      Case{"unflagged", Unflagged, CutWhen::AfterOpen, half, false},
      Case{"flagged_before_index", Flagged, CutWhen::BeforeIndex, half, true},
      Case{"unflagged_before_index", Unflagged, CutWhen::BeforeIndex, half, true},
      Case{"flagged_pages_mapped_first", Flagged, CutWhen::PagesMappedFirst, half, true},
      Case{"unflagged_pages_mapped_first", Unflagged, CutWhen::PagesMappedFirst, half_on_a_page, true},
      Case{"flagged_mid_decode", Flagged, CutWhen::MidDecode, half, false},
      Case{"unflagged_mid_decode", Unflagged, CutWhen::MidDecode, half_on_a_page, false},
      Case{"flagged_on_a_page_boundary", Flagged, CutWhen::AfterOpen, half_on_a_page, false},
      Case{"flagged_in_the_last_page", Flagged, CutWhen::AfterOpen, in_the_last_page, false},
      Case{"unflagged_in_the_last_page_before_index", Unflagged, CutWhen::BeforeIndex, in_the_last_page, false},
      Case{"flagged_during_open", Flagged, CutWhen::DuringOpen, half, false},
      Case{"unflagged_during_open", Unflagged, CutWhen::DuringOpen, half, false},
      Case{"walked", Walked, CutWhen::AfterOpen, half, false},
      Case{"walked_before_index", Walked, CutWhen::BeforeIndex, half, true},
      Case{"walked_mid_decode", Walked, CutWhen::MidDecode, half_on_a_page, false},
  };
  // Made once: writing them costs more than reading them.
  const std::vector<std::byte> layouts[] = {long_cube(true), long_cube(false), long_cube(false, true)};
  // Every case from the mapping under the guard, then through the descriptor.
  for (std::size_t i = 0; i < 2 * std::size(cases); ++i) {
    const bool descriptor = i >= std::size(cases);
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(std::string(c.name) + (descriptor ? " through the descriptor" : " from the mapping"));
    const ThroughDescriptor through(descriptor);
    const LongFile f("nubo_segy_cut_", layouts[c.layout]);
    const std::uint64_t cut = c.cut_at(f.bytes.size());
    const auto cut_file = [&] { ASSERT_EQ(::truncate(f.path.c_str(), static_cast<off_t>(cut)), 0); };
    auto source = ByteSource::map_path(f.path);
    ASSERT_TRUE(source) << source.error().message();
    if (c.when == CutWhen::PagesMappedFirst) {
      unsigned sum = 0;
      for (std::size_t at = 0; at < source->size(); at += 4096) sum += static_cast<unsigned>(source->bytes()[at]);
      EXPECT_GE(sum, 0u);
    }
    if (c.when == CutWhen::BeforeIndex || c.when == CutWhen::PagesMappedFirst) cut_file();
    std::jthread cutter;
    if (c.when == CutWhen::DuringOpen) cutter = std::jthread(cut_file);
    const auto file = SegyFile::open(std::move(*source), {});
    if (cutter.joinable()) cutter.join();
    if (c.open_fails || (c.when == CutWhen::DuringOpen && !file)) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().kind, SegyReadError::Kind::ShortSEGY) << file.error().message();
      EXPECT_EQ(file.error().a, cut);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->reads_mapping(), !descriptor);
    const std::size_t read_first = c.when == CutWhen::MidDecode ? file->traces.size() / 4 : 0;
    const auto memory = SegyFile::open(ByteSource::from_memory(f.bytes), {});
    ASSERT_TRUE(memory);
    std::vector<float> out;
    for (std::size_t t = 0; t < read_first; ++t) {
      ASSERT_TRUE(read_trace_data_into(*file, file->traces[t], out)) << t;
      EXPECT_EQ(out, read_trace_data(*memory, memory->traces[t]).value()) << t;
    }
    if (c.when == CutWhen::AfterOpen || c.when == CutWhen::MidDecode) cut_file();
    const auto cut_off = [cut](const SegyReadError& error) {
      return error.kind == SegyReadError::Kind::ShortSEGY && error.a == cut;
    };
    std::size_t whole = 0;
    for (std::size_t t = read_first; t < file->traces.size(); ++t) {
      const TraceEntry& trace = file->traces[t];
      // The header and the single samples are read from the mapping too.
      const auto header = file->trace_header(t);
      if (trace.data_start <= cut)
        EXPECT_EQ(header.value(), memory->trace_header(t).value()) << t;
      else
        EXPECT_TRUE(!header && cut_off(header.error())) << t;
      const std::uint64_t last = trace.data_len / 4 - 1;
      const auto sample = read_trace_sample(*file, trace, last);
      const auto read = read_trace_data_into(*file, trace, out);
      if (trace.data_start + trace.data_len <= cut) {
        ASSERT_TRUE(read) << t << ": " << read.error().message();
        EXPECT_EQ(out, read_trace_data(*memory, memory->traces[t]).value()) << t;
        EXPECT_EQ(sample.value(), out.back()) << t;
        ++whole;
        continue;
      }
      ASSERT_FALSE(read) << t;
      EXPECT_TRUE(cut_off(read.error())) << t << ": " << read.error().message();
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(!sample && cut_off(sample.error())) << t;
    }
    EXPECT_GT(whole, 0u);
  }
}

}  // namespace
}  // namespace nubo::segy
