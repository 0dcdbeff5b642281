// The layer stream on generated volumes, with windows from one layer to the
// whole trace: the same values and missing flags in the same order, whatever
// the window, the number of decoding threads, and where traces are missing,
// short or cut off by the file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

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

  for (const std::uint64_t window_bytes : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{200'000},
                                           kLayerWindowBytes}) {
    SCOPED_TRACE("window of " + std::to_string(window_bytes) + " bytes");
    RecordingVoxet part;
    auto streamed = stream_layers(*file, cells, n, c.step_by, part, window_bytes);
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

}  // namespace
}  // namespace oxa::parsers::segy
