// What the three SEG-Y readers tell a trace of "oxa_parsers::segy": their
// record, their settings, the trace ranges and the grid's placement, each
// under its own target and level, in order, inside the one parse span.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace tracing = helper::tracing;
using tracing::Level;

constexpr std::string_view kSegy = "oxa_parsers::segy";
constexpr std::string_view kGrid = "oxa_parsers::segy::segy_grid";

struct SpanSeen {
  Level level;
  std::string target;
  std::string name;
  friend bool operator==(const SpanSeen&, const SpanSeen&) = default;
};

// The spans entered while it is installed, with their targets, which events
// do not carry.
class SpanRecorder final : public tracing::SpanObserver {
 public:
  void on_enter(const tracing::Span& span) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({span.level(), span.target(), span.name()});
  }
  void on_exit(const tracing::Span&) override {}
  std::vector<SpanSeen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SpanSeen> seen_;
};

struct Expected {
  Level level;
  std::string_view target;
  std::string text;
};

struct EventCase {
  std::string name;
  std::function<std::unique_ptr<SinkReader>(const ExtendedSegySettings&)> make;
  std::function<void(ExtendedSegySettings&)> change_settings;
  bool reads;
  std::vector<Expected> events;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

template <class Reader>
std::unique_ptr<SinkReader> make(const ExtendedSegySettings& settings) {
  auto reader = std::make_unique<Reader>();
  reader->segy_settings = settings;
  return reader;
}

// The settings record every case starts from, as the readers show it.
std::string record(std::string_view reader, std::string_view z_axis, std::string_view inline_min_max = "None",
                   std::string_view navigation_line = "None") {
  return fmt::format(
      "{0}: {0} {{ segy_settings: ExtendedSegySettings {{ z_axis_type: {1}, dimensionality: ThreeD, "
      "custom_depth_unit: No, general_segy_settings: SegySettings {{ order_trace_by: Default, override_to_le: None, "
      "override_trace_format: None, override_coordinate_format: None, override_trace_id_code: None, "
      "override_trace_depth_units: None, override_coordinate_units: None, override_coordinate_scaling: None, "
      "inline_no_bidx: 188, crossline_no_bidx: 192, x_ensemble_bidx: 180, y_ensemble_bidx: 184, step_by: 1, "
      "inline_min_max: {2}, crossline_min_max: None, origin: None, override_dim_x: None, override_dim_y: None, "
      "override_dim_z: None, override_u: None, override_v: None, override_sample_interval: None }}, "
      "navigation_line: {3} }} }}",
      reader, z_axis, inline_min_max, navigation_line);
}

std::string settings_json(std::string_view inline_min_max = "null") {
  return fmt::format(
      "SETTINGS{{\"order_trace_by\":\"Default\",\"override_to_le\":null,\"override_trace_format\":null,"
      "\"override_coordinate_format\":null,\"override_trace_id_code\":null,\"override_trace_depth_units\":null,"
      "\"override_coordinate_units\":null,\"override_coordinate_scaling\":null,\"inline_no_bidx\":188,"
      "\"crossline_no_bidx\":192,\"x_ensemble_bidx\":180,\"y_ensemble_bidx\":184,\"step_by\":1,\"inline_min_max\":{},"
      "\"crossline_min_max\":null,\"origin\":null,\"override_dim_x\":null,\"override_dim_y\":null,"
      "\"override_dim_z\":null,\"override_u\":null,\"override_v\":null,\"override_sample_interval\":null}}",
      inline_min_max);
}

const EventCase kCases[] = {
    {"Grid", make<SEGYParser>, {}, true,
     {{Level::Trace, kSegy, record("SEGYParser", "Temporal")},
      {Level::Debug, kSegy, settings_json()},
      {Level::Debug, kSegy, "x:Some((0, 11))"},
      {Level::Debug, kSegy, "i:Some((0, 11))"},
      {Level::Debug, kGrid, "minmax_i:[10,12], minmax_x:[100,103]"},
      {Level::Debug, kGrid,
       "`get_v_u_unit_vectors`: u_vec:{il: 10, xl: 102, vec: (25, 0, 0)}, v_vec:{il: 11, xl: 100, vec: (0, 12.5, 0)}"},
      {Level::Debug, kGrid, "`get_o_u_v_for_geometry`: u_vec:(25, 0, 0), v_vec:(0, 12.5, 0)"},
      {Level::Debug, kGrid, "u=(25, 0, 0)"},
      {Level::Debug, kGrid, "v=(0, 12.5, 0)"},
      {Level::Debug, kGrid, "w=(0, 0, -4)"},
      {Level::Debug, kGrid, "Origin:(-1500, 1875, 0)"},
      {Level::Debug, kGrid, "GridBound { lower: Point { x: 100, y: 10, z: 0 }, upper: Point { x: 104, y: 13, z: 5 } }"},
      {Level::Debug, kGrid, "Cell count = 60"},
      {Level::Debug, kGrid,
       "GridOrientation { u_direction: Vec3 { u: 25.0, v: 0.0, w: 0.0 }, v_direction: Vec3 { u: 0.0, v: 12.5, w: 0.0 "
       "}, w_direction: Vec3 { u: 0.0, v: 0.0, w: -4.0 } }"},
      // The box from the first position to the far side of the last cells.
      {Level::Debug, kGrid,
       "bbox:BoundingBox { o: Point { x: 1000.0, y: 2000.0, z: 0.0 }, u: Vec3 { u: 100.0, v: 0.0, w: 0.0 }, v: Vec3 { "
       "u: 0.0, v: 37.5, w: 0.0 }, w: Vec3 { u: 0.0, v: 0.0, w: -20.0 } }"}}},
    // No trace lies in the inline window: both ranges are absent.
    {"GridWithoutTraces", make<SEGYParser>,
     [](ExtendedSegySettings& s) { s.general_segy_settings.inline_min_max = std::pair{50, 60}; }, false,
     {{Level::Trace, kSegy, record("SEGYParser", "Temporal", "Some((50, 60))")},
      {Level::Debug, kSegy, settings_json("[50,60]")},
      {Level::Debug, kSegy, "x:None"},
      {Level::Debug, kSegy, "i:None"}}},
    {"Points", make<SEGYPointParser>, {}, true,
     {{Level::Trace, kSegy, record("SEGYPointParser", "Temporal")}, {Level::Debug, kSegy, settings_json()}}},
    {"Line", make<SEGYLineParser>,
     [](ExtendedSegySettings& s) {
       s.z_axis_type = ZAxisKind::Spatial;
       s.navigation_line.value = NavigationLine::Parsed{{{0, 0, 0}, {90, 0, 1.5}}};
     },
     true,
     {{Level::Trace, kSegy,
       record("SEGYLineParser", "Spatial", "None",
              "Some(Parsed([Point { x: 0.0, y: 0.0, z: 0.0 }, Point { x: 90.0, y: 0.0, z: 1.5 }]))")},
      {Level::Debug, kSegy, settings_json()}}},
};

class ReaderEvents : public ::testing::TestWithParam<EventCase> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(ReaderEvents, AreTracedInOrderInsideTheParseSpan) {
  const EventCase& c = GetParam();
  testing::write_file((dir_.path() / "vol.sgy").string(), testing::write_traces(testing::regular_volume(3, 4, 5)));
  ExtendedSegySettings settings;
  settings.z_axis_type = ZAxisKind::Temporal;
  if (c.change_settings) c.change_settings(settings);
  const auto reader = c.make(settings);

  auto spans = std::make_shared<SpanRecorder>();
  std::vector<tracing::Event> events;
  {
    auto filter = tracing::Filter::parse("oxa_parsers::segy=trace");
    ASSERT_TRUE(filter);
    tracing::ScopedCapture capture(*filter);
    tracing::set_span_observer(spans);
    kit::DiscardingSink sink;
    auto read = reader->parse(dir_.path(), "vol.sgy", sink);
    tracing::set_span_observer(nullptr);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error().format());
    events = capture.events();
  }

  EXPECT_EQ(spans->seen(), (std::vector<SpanSeen>{{Level::Info, std::string(kSegy), "parse_file"}}));
  std::vector<std::string> seen;
  for (const auto& e : events)
    seen.push_back(fmt::format("{} {} {}", tracing::level_name(e.level), e.target, e.message));
  ASSERT_EQ(events.size(), c.events.size()) << ::testing::PrintToString(seen);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(seen[i]);
    EXPECT_EQ(events[i].level, c.events[i].level);
    EXPECT_EQ(events[i].target, c.events[i].target);
    EXPECT_EQ(events[i].message, c.events[i].text);
    EXPECT_EQ(events[i].spans, std::vector<std::string>{"parse_file"});
  }
}

INSTANTIATE_TEST_SUITE_P(Segy, ReaderEvents, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EventCase>& p) { return p.param.name; });

}  // namespace
}  // namespace oxa::parsers::segy
