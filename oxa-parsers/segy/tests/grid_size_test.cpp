// How large a grid the traces of a file may span. Files whose few traces lie
// at far-apart inline and crossline numbers are refused before anything is
// built or sent, in both forms; sparse surveys, small or large, still read.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>

#include <fmt/format.h>

#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/reader_kit/recording.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
using testing::FileSpec;
using testing::TraceSpec;

TraceSpec trace_at(std::int32_t il, std::int32_t xl, int samples) {
  TraceSpec t;
  t.inline_no = il;
  t.crossline_no = xl;
  t.x = 1000 + 25 * xl;
  t.y = 2000 + 25 * il;
  for (int s = 0; s < samples; ++s) t.samples.push_back(static_cast<float>(s + il + xl));
  return t;
}

// Traces at every (il, xl) of the two lists: corners when each holds two.
FileSpec traces_at(std::vector<std::int32_t> inlines, std::vector<std::int32_t> crosslines, int samples) {
  FileSpec f;
  for (auto il : inlines)
    for (auto xl : crosslines) f.traces.push_back(trace_at(il, xl, samples));
  return f;
}

// The upload form alone, into a recording call: its error, and what it sent.
struct UploadRun {
  helper::Result<void> result;
  std::size_t items = 0;
};

UploadRun run_upload_form(const SinkReader& reader, const std::filesystem::path& root, const std::string& file) {
  auto client = std::make_shared<kit::RecordingClient>();
  std::vector<std::optional<std::int64_t>> ids(16);
  std::iota(ids.begin(), ids.end(), 1000);
  const UploadParser& upload_form = reader;
  auto created = upload::upload_feature(client, std::move(ids), upload::HeaderContext{}, [&](upload::UploadSink sink) {
    return upload_form.parse_file(root, file, std::move(sink)).wait();
  });
  UploadRun run{{}, client->rec->snapshot().size()};
  if (!created) run.result = std::unexpected(std::move(created.error()));
  return run;
}

struct BombCase {
  std::string name;
  FileSpec file;
  std::string message;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

class GridBombs : public ::testing::TestWithParam<BombCase> {
 protected:
  oxa::testing::TempDir dir_;
};

// Each is refused in both forms before its geometry starts: the buffered
// form holds nothing of the grid, the upload form sends nothing.
TEST_P(GridBombs, AreRefusedInBothFormsBeforeAnythingIsBuiltOrSent) {
  const BombCase& c = GetParam();
  testing::write_file((dir_.path() / "bomb.sgy").string(), testing::write_traces(c.file));
  SEGYParser reader;
  reader.segy_settings.z_axis_type = ZAxisKind::Temporal;
  const BufferedParser& buffered = reader;
  auto read = buffered.parse_file(dir_.path(), "bomb.sgy").wait();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), c.message);
  const UploadRun sent = run_upload_form(reader, dir_.path(), "bomb.sgy");
  ASSERT_FALSE(sent.result);
  EXPECT_EQ(sent.result.error().cause_message(), c.message) << sent.result.error().format();
  EXPECT_EQ(sent.items, 0u);
}

const BombCase kBombs[] = {
    // 8,464 bytes: 8.4 M positions of 16 samples, 537 MB of values.
    {"SixteenTracesAtCornersFarApart", traces_at({1, 2, 3, 2896}, {1, 2, 3, 2896}, 16),
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 1 to 2896 and crossline range 1 "
     "to 2896 give a grid of 2896 x 2896 positions x 16 samples (134189056 values), far more than the 16 traces found "
     "hold (256 values)."},
    // 1 MB: 10,000 positions of 65,535 samples, 2.6 GB of values.
    {"FourLongTracesAtCorners", traces_at({1, 100}, {1, 100}, 65535),
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 1 to 100 and crossline range 1 "
     "to 100 give a grid of 100 x 100 positions x 65535 samples (655350000 values), far more than the 4 traces found "
     "hold (262140 values)."},
    // Traces of one sample: the positions alone are bounded.
    {"OneSampleTracesFarApart", traces_at({1, 3000}, {1, 3000}, 1),
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 1 to 3000 and crossline range 1 "
     "to 3000 give a grid of 3000 x 3000 positions x 1 sample (9000000 values), far more than the 4 traces found "
     "hold (4 values)."},
    // Just beyond the positions of a small grid: 2^21 + 4.
    {"JustBeyondTheSmallGridPositions", traces_at({10, 10 + 524288}, {100, 103}, 5),
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 10 to 524298 and crossline range "
     "100 to 103 give a grid of 524289 x 4 positions x 5 samples (10485780 values), far more than the 4 traces "
     "found hold (20 values)."},
    // Just beyond the values of a small grid: 2^24 + 256.
    {"JustBeyondTheSmallGridValues", traces_at({10, 10 + 65536}, {100, 103}, 64),
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 10 to 65546 and crossline range "
     "100 to 103 give a grid of 65537 x 4 positions x 64 samples (16777472 values), far more than the 4 traces found "
     "hold (256 values)."},
};

INSTANTIATE_TEST_SUITE_P(Segy, GridBombs, ::testing::ValuesIn(kBombs),
                         [](const ::testing::TestParamInfo<BombCase>& p) { return p.param.name; });

// A survey whose outline, a band across its inline and crossline rectangle
// from corner to corner, covers 40 % of it, as the outlines of real surveys
// often do, with one trace in 20 inside it missing.
FileSpec sparse_survey(int inlines, int crosslines, int samples) {
  FileSpec f;
  for (int i = 0; i < inlines; ++i) {
    for (int x = 0; x < crosslines; ++x) {
      const double a = static_cast<double>(i) / (inlines - 1);
      const double b = static_cast<double>(x) / (crosslines - 1);
      // 1 - (1 - 0.225)^2 of the rectangle lies within 0.225 of the diagonal.
      if (std::abs(a - b) > 0.225 || (i * crosslines + x) % 20 == 7) continue;
      f.traces.push_back(trace_at(10 + i, 100 + x, samples));
    }
  }
  return f;
}

double filled(const FileSpec& f, int inlines, int crosslines) {
  return static_cast<double>(f.traces.size()) / (inlines * crosslines);
}

// Small: read in both forms, values where traces are and missing between.
TEST(SparseSurveys, ReadInBothForms) {
  oxa::testing::TempDir dir;
  const FileSpec f = sparse_survey(60, 80, 20);
  ASSERT_NEAR(filled(f, 60, 80), 0.38, 0.02);
  testing::write_file((dir.path() / "survey.sgy").string(), testing::write_traces(f));
  SEGYParser reader;
  reader.segy_settings.z_axis_type = ZAxisKind::Temporal;
  auto both = kit::run_both_forms(reader, dir.path(), "survey.sgy");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
  const auto& part = both->from_memory.parts.at(0);
  EXPECT_EQ(part.bound, (geometry::GridBound{{100, 10, 0}, {180, 70, 20}}));
  const auto& values = part.properties.at(0).values;
  ASSERT_EQ(values.size(), 60u * 80 * 20);
  std::size_t present = 0;
  for (const auto& v : values) present += v.get_if<geometry::PropertyType::Float32>()->has_value() ? 1 : 0;
  EXPECT_EQ(present, f.traces.size() * 20);
  // (il 40, xl 140) lies inside the outline, (il 12, xl 170) outside it.
  const auto at = [&](int il, int xl, int s) { return values.at((s * 60 + (il - 10)) * 80 + (xl - 100)); };
  EXPECT_EQ(*at(40, 140, 3).get_if<geometry::PropertyType::Float32>(), std::optional<float>(3 + 40 + 140));
  EXPECT_EQ(*at(12, 170, 3).get_if<geometry::PropertyType::Float32>(), std::nullopt);
}

// Beyond a small grid: read, its traces filling about 40 % of it.
TEST(SparseSurveys, BeyondASmallGridStillRead) {
  oxa::testing::TempDir dir;
  const int samples = 17000;  // 32 x 32 positions: 17.4 M values, more than 2^24
  const FileSpec f = sparse_survey(32, 32, samples);
  ASSERT_NEAR(filled(f, 32, 32), 0.38, 0.04);
  testing::write_file((dir.path() / "survey.sgy").string(), testing::write_traces(f));
  SEGYParser reader;
  kit::DiscardingSink sink;
  auto read = static_cast<const SinkReader&>(reader).parse(dir.path(), "survey.sgy", sink);
  ASSERT_TRUE(read) << read.error().format();
  EXPECT_EQ(sink.counts().values, std::uint64_t{32} * 32 * samples);
}

// A grid the file backs, but too large for the memory of the process: the
// buffered form ends in an error naming the file and what it could not hold.
// It runs in a child with 1 GiB of address space and 60 s, which exits 0 only
// on that error.
[[noreturn]] void read_with_little_memory(const std::filesystem::path& root, const std::string& file) {
  ::alarm(60);
  const rlimit limit{1u << 30, 1u << 30};
  ::setrlimit(RLIMIT_AS, &limit);
  SEGYParser reader;
  const BufferedParser& buffered = reader;
  auto read = buffered.parse_file(root, file).wait();
  const std::string message = read ? std::string("<read>") : read.error().message();
  std::fprintf(stderr, "%s\n", message.c_str());
  const std::string expected =
      "Not enough memory to read the SEG-Y grid of big.sgy: 384000000 grid values (1536000000 bytes) could not be "
      "held";
  std::_Exit(message == expected ? 0 : 1);
}

TEST(GridMemory, AGridBeyondTheMemoryEndsInAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve their shadow memory far beyond the cap";
#else
  // The child writes the file again and ends by _Exit.
  oxa::testing::TempDirForChildren children;
  oxa::testing::TempDir dir;
  // 80 x 80 positions of 60,000 samples, 1.5 GB of values, from 160 traces
  // on the two diagonals: 38 MB.
  FileSpec f;
  for (int i = 0; i < 80; ++i) {
    f.traces.push_back(trace_at(10 + i, 100 + i, 60000));
    f.traces.push_back(trace_at(10 + i, 179 - i, 60000));
  }
  testing::write_file((dir.path() / "big.sgy").string(), testing::write_traces(f));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_with_little_memory(dir.path(), "big.sgy"), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace oxa::parsers::segy
