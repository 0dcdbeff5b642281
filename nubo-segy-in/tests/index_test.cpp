// The trace index of a fixed-length file, built on several threads over
// contiguous ranges of traces. Whatever the number of threads it must be the
// index a walk trace by trace gives: the same entries in the same order, the
// same headers left out, the same file refused with the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "segy_writer.hpp"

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

class FixedLengthIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(FixedLengthIndex, EqualsTheWalkTraceByTrace) {
  const IndexCase& c = GetParam();
  const CubeLayout cube = many_traces();
  auto bytes = clean_file();
  for (const Spoilt& s : c.spoilt)
    testing::put_u32(bytes, testing::trace_header_offset(cube, s.trace) + 180, float_bits(s.x_ensemble), false);
  const auto bin = parse_bin_header(std::span(bytes).subspan(3200, 400), c.settings);
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->fixed_length_trace_flag, FixedLengthTraces::Yes);

  // The same traces read as variable-length ones: one by one, each trace's
  // length giving the next one's place.
  BinHeader walked_bin = *bin;
  walked_bin.fixed_length_trace_flag = FixedLengthTraces::No;
  const auto walked = index_traces(bytes, walked_bin, 0, c.settings);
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

  for (const auto& [threads, fd] : {std::pair{1u, -1}, {2u, -1}, {3u, -1}, {4u, -1}, {0u, -1}, {1u, fileno(file.get())},
                                    {3u, fileno(file.get())}}) {
    SCOPED_TRACE((threads == 0 ? std::string("threads as the machine chooses") : std::to_string(threads) + " threads") +
                 (fd >= 0 ? ", headers read through the descriptor" : ""));
    BinHeader b = *bin;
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

}  // namespace
}  // namespace nubo::segy
