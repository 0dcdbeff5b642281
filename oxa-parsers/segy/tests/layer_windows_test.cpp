// The layer stream on generated volumes, with windows from one layer to the
// whole trace: the same values and missing flags in the same order, whatever
// the window, the number of decoding threads, and where traces are missing,
// short or cut off by the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "layer_windows.hpp"
#include "nubo/segy/read_data.hpp"
#include "oxa/parsers/segy/segy_grid.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

using testing::FileSpec;

// Keeps every pushed value in order, a missing one as nothing.
class RecordingVoxet final : public geometry::VoxetWriter {
 public:
  std::vector<std::optional<float>> values;

  std::size_t property_count() const override { return 1; }
  geometry::PushOperation push_property_value(std::size_t, geometry::PropertyValue) override {
    return geometry::PushOperation::failed(helper::Report::msg("values are pushed in runs"));
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const geometry::ValueRun& run) override {
    const auto* floats = std::get_if<std::span<const float>>(&run.values);
    if (index != 0 || !floats || !run.well_formed()) return std::unexpected(helper::Report::msg("malformed run"));
    for (std::size_t i = 0; i < floats->size(); ++i)
      values.push_back(!run.absent.empty() && run.absent[i] ? std::nullopt : std::optional((*floats)[i]));
    return values.size();
  }
  helper::Result<std::uint64_t> push_elevation(std::optional<double>) override {
    return std::unexpected(helper::Report::msg("no elevations"));
  }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t>) override {
    return std::unexpected(helper::Report::msg("no region flags"));
  }
};

struct StreamCase {
  std::string name;
  int inlines;
  int crosslines;
  int samples;
  std::function<void(FileSpec&)> change_file;
  std::uint64_t step_by = 1;
  std::optional<std::int32_t> dim_z = {};  // more samples than the traces hold: reads fail
  std::uint64_t failing_sample = 0;   // the sample whose read fails, when `dim_z` is set
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LayerStream : public ::testing::TestWithParam<StreamCase> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(LayerStream, GivesTheSameValuesWhateverTheWindow) {
  const StreamCase& c = GetParam();
  FileSpec layout = testing::regular_volume(c.inlines, c.crosslines, c.samples);
  if (c.change_file) c.change_file(layout);
  const auto path = dir_.path() / "vol.sgy";
  testing::write_file(path.string(), testing::write_traces(layout));
  nubo::segy::SegySettings settings;
  settings.step_by = c.step_by;
  settings.override_dim_z = c.dim_z;
  auto file = nubo::segy::SegyFile::open_path(path, settings);
  ASSERT_TRUE(file) << nubo::segy::display(file.error());

  // What the layers hold, worked out from the written traces alone.
  std::map<std::pair<int, int>, const std::vector<float>*> traces;
  std::uint64_t n = 0;
  for (const auto& t : layout.traces) {
    traces[{t.inline_no, t.crossline_no}] = &t.samples;
    n = std::max<std::uint64_t>(n, t.samples.size());
  }
  if (c.dim_z) n = static_cast<std::uint64_t>(*c.dim_z);
  std::vector<std::optional<float>> expected;
  std::vector<const nubo::segy::TraceEntry*> cells;
  for (int il = 10; il < 10 + c.inlines; ++il)
    for (int xl = 100; xl < 100 + c.crosslines; ++xl) cells.push_back(trace_at(*file, il, xl));
  for (std::uint64_t s = 0; s < n; s += c.step_by) {
    if (c.dim_z && s >= c.failing_sample) break;
    for (int il = 10; il < 10 + c.inlines; ++il) {
      for (int xl = 100; xl < 100 + c.crosslines; ++xl) {
        const auto t = traces.find({il, xl});
        const bool present = t != traces.end() && (c.dim_z || s < t->second->size());
        expected.push_back(present ? std::optional((*t->second)[s]) : std::nullopt);
      }
    }
  }

  // Pages kept, or not kept and the traces read through the descriptor.
  for (const auto& [window_bytes, release] :
       {std::pair{std::uint64_t{1}, PageRelease::WhenFileIsLarge}, {std::uint64_t{4096}, PageRelease::WhenFileIsLarge},
        {std::uint64_t{200'000}, PageRelease::WhenFileIsLarge}, {kLayerWindowBytes, PageRelease::WhenFileIsLarge},
        {std::uint64_t{1}, PageRelease::Always}, {std::uint64_t{4096}, PageRelease::Always},
        {kLayerWindowBytes, PageRelease::Always}}) {
    SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes" +
                 (release == PageRelease::Always ? ", pages not kept" : ""));
    RecordingVoxet part;
    auto streamed = stream_layers(*file, cells, n, c.step_by, part, window_bytes, release);
    if (c.dim_z) {
      ASSERT_FALSE(streamed);
      const std::string message = streamed.error().format();
      EXPECT_NE(message.find("Idx (" + std::to_string(c.failing_sample) + ")"), std::string::npos) << message;
    } else {
      ASSERT_TRUE(streamed) << streamed.error().format();
    }
    ASSERT_EQ(part.values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(part.values[i], expected[i]) << "value " << i;
  }
}

const StreamCase kStreamCases[] = {
    {"SmallVolume", 3, 4, 50, {}},
    {"EveryThirdSample", 3, 4, 50, {}, 3},
    {"MissingAndShortTraces", 3, 4, 50,
     [](FileSpec& f) {
       f.fixed_length = false;
       f.traces.erase(f.traces.begin() + 6);
       f.traces[1].samples.resize(40);
       f.traces[2].samples.resize(7);
     }},
    {"ShortTracesEveryOtherSample", 3, 4, 50,
     [](FileSpec& f) {
       f.fixed_length = false;
       f.traces[3].samples.resize(41);
       f.traces[5].samples.resize(1);
     },
     2},
    // Enough columns for several decoding threads, the odd cells in the
    // later shares.
    {"SharedColumns", 100, 100, 9,
     [](FileSpec& f) {
       f.fixed_length = false;
       f.traces[9000].samples.resize(4);
       f.traces.erase(f.traces.begin() + 7000);
       f.traces.erase(f.traces.begin() + 5);
     }},
    // Traces said to be longer than the file holds: every value before the
    // first unreadable sample is pushed, then the read error ends the stream.
    {"SamplesBeyondTheFile", 3, 4, 6, {}, 1, 9, 6},
    {"SamplesBeyondTheFileEveryFourth", 3, 4, 6, {}, 4, 9, 8},
};

INSTANTIATE_TEST_SUITE_P(Volumes, LayerStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

// A sink that refuses a layer ends the stream with its error while the next
// window is being decoded; nothing is pushed after it, and the stream does
// not wait for the decoding it no longer needs.
TEST(LayerStreamSink, ARefusedLayerEndsTheStreamWhateverWindowIsBeingDecoded) {
  oxa::testing::TempDir dir;
  const auto path = dir.path() / "vol.sgy";
  testing::write_file(path.string(), testing::write_traces(testing::regular_volume(20, 20, 30)));
  auto file = nubo::segy::SegyFile::open_path(path, nubo::segy::SegySettings{});
  ASSERT_TRUE(file) << nubo::segy::display(file.error());
  std::vector<const nubo::segy::TraceEntry*> cells;
  for (int il = 10; il < 30; ++il)
    for (int xl = 100; xl < 120; ++xl) cells.push_back(trace_at(*file, il, xl));
  class RefusingVoxet final : public geometry::VoxetWriter {
   public:
    explicit RefusingVoxet(std::size_t layers) : layers_left_(layers) {}
    std::size_t pushed = 0;
    std::size_t property_count() const override { return 1; }
    geometry::PushOperation push_property_value(std::size_t, geometry::PropertyValue) override {
      return geometry::PushOperation::failed(helper::Report::msg("values are pushed in runs"));
    }
    helper::Result<std::uint64_t> push_property_values(std::size_t, const geometry::ValueRun&) override {
      if (layers_left_ == 0) return std::unexpected(helper::Report::msg("the sink is gone"));
      --layers_left_;
      return ++pushed;
    }
    helper::Result<std::uint64_t> push_elevation(std::optional<double>) override {
      return std::unexpected(helper::Report::msg("no elevations"));
    }
    helper::Result<void> append_region_flags(std::span<const std::uint8_t>) override {
      return std::unexpected(helper::Report::msg("no region flags"));
    }

   private:
    std::size_t layers_left_;
  };
  // Windows of two layers (the memory of four), so the refusals fall in the
  // first window, on a window's edge and in the last.
  const std::uint64_t window_bytes = 4 * 400 * sizeof(float);
  for (const std::size_t accepted : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{29}}) {
    SCOPED_TRACE("refused after " + std::to_string(accepted) + " layers");
    RefusingVoxet part(accepted);
    auto streamed = stream_layers(*file, cells, 30, 1, part, window_bytes);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), "the sink is gone");
    EXPECT_EQ(part.pushed, accepted);
  }
}

// Resident kilobytes of the mapping that starts at `start`, from the
// process's own memory map; nullopt when no mapping starts there.
std::optional<std::uint64_t> mapping_rss_kib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream at;
  at << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(at.str(), 0) == 0) inside = true;
    if (inside && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4));
  }
  return std::nullopt;
}

// The values of every layer, and the most of the file's mapping that was
// resident while a layer was pushed.
class MeasuringVoxet final : public geometry::VoxetWriter {
 public:
  explicit MeasuringVoxet(const void* mapping) : mapping_(mapping) {}
  RecordingVoxet recorded;
  std::uint64_t most_resident_kib = 0;

  std::size_t property_count() const override { return 1; }
  geometry::PushOperation push_property_value(std::size_t i, geometry::PropertyValue v) override {
    return recorded.push_property_value(i, v);
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t index, const geometry::ValueRun& run) override {
    if (mapping_) {
      const auto rss = mapping_rss_kib(mapping_);
      if (!rss) return std::unexpected(helper::Report::msg("the file's mapping is not in /proc/self/smaps"));
      most_resident_kib = std::max(most_resident_kib, *rss);
    }
    return recorded.push_property_values(index, run);
  }
  helper::Result<std::uint64_t> push_elevation(std::optional<double> e) override { return recorded.push_elevation(e); }
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> f) override {
    return recorded.append_region_flags(f);
  }

 private:
  const void* mapping_;
};

// A volume read in many passes, each over every page of the file, with its
// pages not kept (as for a file larger than half the memory available): the
// file's resident pages stay a small part of it rather than growing to the
// whole file, and the values are the same. Bytes the caller holds in memory
// are never let go of, only read.
TEST(LayerStreamMemory, PagesNotKeptStayFewWhateverThePasses) {
  oxa::testing::TempDir dir;
  constexpr int kInlines = 200, kCrosslines = 400, kSamples = 24;  // 80,000 traces, about 27 MB
  const auto bytes = testing::write_traces(testing::regular_volume(kInlines, kCrosslines, kSamples));
  const auto path = dir.path() / "vol.sgy";
  testing::write_file(path.string(), bytes);
  std::vector<std::optional<float>> expected;
  for (int s = 0; s < kSamples; ++s)
    for (int il = 0; il < kInlines; ++il)
      for (int xl = 0; xl < kCrosslines; ++xl) expected.push_back(testing::volume_value(il, xl, s));
  // Four layers a window: eight passes.
  const std::uint64_t window_bytes = std::uint64_t{kInlines} * kCrosslines * sizeof(float) * 8;

  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped file" : "bytes in memory");
    const std::vector<std::byte> held = bytes;
    auto file = mapped ? nubo::segy::SegyFile::open_path(path, nubo::segy::SegySettings{})
                       : nubo::segy::SegyFile::open(nubo::segy::ByteSource::from_memory(held), nubo::segy::SegySettings{});
    ASSERT_TRUE(file) << nubo::segy::display(file.error());
    std::vector<const nubo::segy::TraceEntry*> cells;
    for (int il = 10; il < 10 + kInlines; ++il)
      for (int xl = 100; xl < 100 + kCrosslines; ++xl) cells.push_back(trace_at(*file, il, xl));
    MeasuringVoxet part(mapped ? file->mapping().data() : nullptr);
    auto streamed = stream_layers(*file, cells, kSamples, 1, part, window_bytes, PageRelease::Always);
    ASSERT_TRUE(streamed) << streamed.error().format();
    ASSERT_EQ(part.recorded.values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(part.recorded.values[i], expected[i]) << "value " << i;
    if (mapped) {
      const std::uint64_t file_kib = bytes.size() / 1024;
      EXPECT_LT(part.most_resident_kib, file_kib / 3) << "of a file of " << file_kib << " KiB";
      EXPECT_LT(mapping_rss_kib(file->mapping().data()).value_or(file_kib), file_kib / 3);
    } else {
      EXPECT_TRUE(held == bytes);
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::segy
