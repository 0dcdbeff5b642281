// The point and line readers: where each trace goes (headers, navigation
// lines, a given origin), the samples it carries and the attributes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::Point;
using geometry::PropertyType;
using testing::FileSpec;
using testing::TraceSpec;

std::string attribute(const kit::DecodedPart& part, std::string_view name) {
  for (const auto& a : part.attributes)
    if (a.starts_with(std::string(name) + "=")) {
      const std::string value = a.substr(name.size() + 1);
      const auto colon = value.find(": ");
      return colon == std::string::npos ? value : value.substr(colon + 2);
    }
  return "<none>";
}

// Traces along x with the given x ensembles, y 500, samples 0..n-1 + 10 k.
FileSpec line_of(std::vector<std::int32_t> xs, int samples = 3) {
  FileSpec spec;
  int k = 0;
  for (auto x : xs) {
    TraceSpec t;
    t.inline_no = 1;
    // Crosslines count up from 1 on a single inline, so traces stay distinct even when several
    // share one x, as in the navigation line cases.
    t.crossline_no = 1 + k;
    t.x = x;
    t.y = 500;
    // With the default three samples, trace 0 holds 0, 1, 2 and trace 1 holds 10, 11, 12, so a
    // value taken from the wrong trace shows.
    for (int s = 0; s < samples; ++s) t.samples.push_back(static_cast<float>(10 * k + s));
    spec.traces.push_back(std::move(t));
    ++k;
  }
  return spec;
}

// One input file with the settings to read it under, and what both readers must then report.
// `points` holds one expected position per trace, in file order; an empty `settings` leaves the
// readers at their defaults.
struct PlaceCase {
  std::string name;
  FileSpec file;
  std::function<void(ExtendedSegySettings&)> settings;
  std::vector<Point> points;
  // Compared as text with the attribute, so the number's formatting counts too.
  std::string sample_interval = "4";
  // Length in the file's own samples, before any stepping: seven samples read with a step of 2
  // still report "7".
  std::string max_trace_length = "3";
  // Samples of the first trace when checked.
  std::optional<std::vector<float>> first_value;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in place of
// a dump of the struct's bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// The returned function holds its own copy of the vertices, so it stays valid after the argument
// is gone.
std::function<void(ExtendedSegySettings&)> navigation(std::vector<Point> points) {
  return [points](ExtendedSegySettings& s) { s.navigation_line.value = NavigationLine::Parsed{points}; };
}

// Takes the spec by value, so `change` edits a private copy and a table entry can be built in one
// expression.
FileSpec with(FileSpec spec, const std::function<void(FileSpec&)>& change) {
  change(spec);
  return spec;
}

// Traces are expected at equal steps of path length, first and last on the line's ends. The bent
// line is 100 + 50 = 150 long: four traces fall at 0, 50, 100 and 150, while three fall at 0, 75
// and 150 and so skip the corner. The climbing line is 30 + 40 = 70 long, which puts eight traces
// 10 apart, height counting as length. A line with no length puts every trace on its one point.
// The table is a local static, built on the first call.
const std::vector<PlaceCase>& place_cases() {
  static const std::vector<PlaceCase> cases = {
      {"FromHeaders", line_of({1000, 1010, 1020}), {}, {{1000, 500, 0}, {1010, 500, 0}, {1020, 500, 0}},
       "4000", "3", std::vector<float>{0, 1, 2}},
      {"MovedToOrigin", line_of({1000, 1010, 1020}),
       [](ExtendedSegySettings& s) { s.general_segy_settings.origin = std::array<double, 3>{0, 0, 0}; },
       {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, "4000", "3", std::nullopt},
      {"TwoVertexNavigationLine", line_of({5, 6, 7, 8}), navigation({{0, 0, 0}, {90, 0, 0}}),
       {{0, 0, 0}, {30, 0, 0}, {60, 0, 0}, {90, 0, 0}}, "4000", "3", std::nullopt},
      {"OneVertexNavigationLineIsIgnored", line_of({5, 6}), navigation({{70, 70, 0}}), {{5, 500, 0}, {6, 500, 0}},
       "4000", "3", std::nullopt},
      {"BentNavigationLineFourTraces", line_of({0, 0, 0, 0}), navigation({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}),
       {{0, 0, 0}, {50, 0, 0}, {100, 0, 0}, {100, 50, 0}}, "4000", "3", std::nullopt},
      {"BentNavigationLineThreeTraces", line_of({0, 0, 0}), navigation({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}),
       {{0, 0, 0}, {75, 0, 0}, {100, 50, 0}}, "4000", "3", std::nullopt},
      {"RepeatedVertex", line_of({0, 0, 0}), navigation({{0, 0, 0}, {0, 0, 0}, {10, 0, 0}}),
       {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, "4000", "3", std::nullopt},
      {"AllVerticesTheSame", line_of({0, 0}), navigation({{5, 5, 0}, {5, 5, 0}}), {{5, 5, 0}, {5, 5, 0}}, "4000", "3", std::nullopt},
      {"NavigationLineClimbs", line_of({0, 0, 0, 0, 0, 0, 0, 0}), navigation({{0, 0, 0}, {0, 0, 30}, {40, 0, 30}}),
       {{0, 0, 0}, {0, 0, 10}, {0, 0, 20}, {0, 0, 30}, {10, 0, 30}, {20, 0, 30}, {30, 0, 30}, {40, 0, 30}}, "4000", "3", std::nullopt},
      {"ScalarsAndElevation",
       with(line_of({123456}),
            [](FileSpec& f) {
              // Negative scalars divide: 654321 / 100 gives 6543.21, and the elevation 1234 / 10
              // gives 123.4.
              f.traces[0].y = 654321;
              f.traces[0].coordinate_scalar = -100;
              f.traces[0].elevation_scalar = -10;
              f.traces[0].datum_elevation = 1234;
            }),
       {}, {{1234.56, 6543.21, 123.4}}, "4000", "3", std::nullopt},
      {"UpholeTimeInTime",
       with(line_of({0}), [](FileSpec& f) { f.traces[0].uphole_time = 250; }),
       [](ExtendedSegySettings& s) { s.z_axis_type = ZAxisKind::Temporal; }, {{0, 500, -0.25}}, "4", "3", std::nullopt},
      {"UpholeTimeIsUnsigned",
       with(line_of({0}), [](FileSpec& f) { f.traces[0].uphole_time = 0xFFFF; }),
       [](ExtendedSegySettings& s) {
         // On a temporal axis the uphole time becomes a negative z. 0xFFFF must come out as
         // -65535; read as a signed 16-bit number it would be -1 and give z = 1.
         s.z_axis_type = ZAxisKind::Temporal;
         // A unit of 1 leaves times unscaled, so the interval stays "4000" here, where the
         // temporal case without it expects "4" and turns 250 into -0.25.
         s.custom_depth_unit.temporal = 1.0;
       },
       {{0, 500, -65535}}, "4000", "3", std::nullopt},
      {"FeetBecomeMetres", with(line_of({328084}), [](FileSpec& f) { f.measurement_system = 2; f.sample_interval = 10; }),
       {}, {{100000, 500 / 3.28084, 0}}, fmt::format("{}", 10 / 3.28084), "3", std::nullopt},
      {"EverySecondSample", line_of({0}, 7),
       [](ExtendedSegySettings& s) { s.general_segy_settings.step_by = 2; }, {{0, 500, 0}}, "4000", "7",
       std::vector<float>{0, 2, 4, 6}},
      // Counted in samples of the file's format, not in 4-byte units.
      {"SixteenBitSamples", with(line_of({0}, 250), [](FileSpec& f) { f.format = 3; }), {}, {{0, 500, 0}}, "4000",
       "250", std::nullopt},
  };
  return cases;
}

class TracePlacement : public ::testing::TestWithParam<PlaceCase> {
 protected:
  oxa::testing::TempDir dir_;
};

// Runs one file through the point reader and the line reader under equal settings. Positions,
// attributes and samples must agree; the part kind and the segments joining the points are what
// may differ.
TEST_P(TracePlacement, PointsAndLinesAgree) {
  const PlaceCase& c = GetParam();
  testing::write_file((dir_.path() / "line.sgy").string(), testing::write_traces(c.file));
  SEGYPointParser points;
  SEGYLineParser line;
  // Cases without settings carry an empty function, and calling that would throw.
  if (c.settings) c.settings(points.segy_settings);
  // Copied after the case has changed the point reader's settings, so the line reader gets the
  // same changes.
  line.segy_settings = points.segy_settings;
  // The casts give both list elements one pointer type, which the braced list needs to be deduced.
  for (const SinkReader* reader : {static_cast<const SinkReader*>(&points), static_cast<const SinkReader*>(&line)}) {
    const bool is_line = reader == &line;
    SCOPED_TRACE(is_line ? "line" : "points");
    auto both = kit::run_both_forms(*reader, dir_.path(), "line.sgy");
    ASSERT_TRUE(both) << both.error().format();
    // The in-memory and upload forms must match, which is why the checks below look at the
    // in-memory one alone.
    EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
    const auto& f = both->from_memory;
    ASSERT_EQ(f.parts.size(), 1u);
    const auto& part = f.parts[0];
    EXPECT_EQ(part.kind, is_line ? geometry::PartKind::Segy2D : geometry::PartKind::PointSet);
    // Stops here on a wrong count, since the loop indexes both lists by the expected size.
    ASSERT_EQ(part.vertices.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_NEAR(part.vertices[i].x, c.points[i].x, 1e-9) << i;
      EXPECT_NEAR(part.vertices[i].y, c.points[i].y, 1e-9) << i;
      EXPECT_NEAR(part.vertices[i].z, c.points[i].z, 1e-9) << i;
    }
    // n points make n - 1 segments. The check for no points keeps the unsigned subtraction from
    // wrapping round to a huge number.
    EXPECT_EQ(part.primitives.size(), is_line && !c.points.empty() ? c.points.size() - 1 : 0);
    // A second segment exists from three points on; it must start at the vertex where the first
    // one ends.
    if (is_line && part.primitives.size() > 1) {
      EXPECT_EQ(part.primitives[1], (std::vector<std::uint64_t>{1, 2}));
    }
    EXPECT_EQ(attribute(f.feature, "m_sample_interval"), c.sample_interval);
    EXPECT_EQ(attribute(f.feature, "m_trace_max_length"), c.max_trace_length);
    ASSERT_EQ(part.properties.at(0).values.size(), c.points.size());
    if (c.first_value) {
      const auto* v = part.properties[0].values[0].get_if<PropertyType::VecFloat32>();
      // Both the pointer from `get_if` and the value it points to can be empty, so both are tested
      // before the double dereference.
      ASSERT_TRUE(v && *v);
      // Stepping shows here: seven samples with a step of 2 leave 0, 2, 4, 6.
      EXPECT_EQ(**v, *c.first_value);
    }
  }
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, TracePlacement, ::testing::ValuesIn(place_cases()),
                         [](const ::testing::TestParamInfo<PlaceCase>& p) { return p.param.name; });

// A trace type that does not fit the z axis, and the full error text expected once an origin is
// set.
struct OffsetRefusal {
  std::string name;
  std::int16_t type;
  ZAxisKind z_axis;
  std::string message;
};

void PrintTo(const OffsetRefusal& c, std::ostream* os) { *os << c.name; }

class OffsetRefusals : public ::testing::TestWithParam<OffsetRefusal> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(OffsetRefusals, NameTheTraceType) {
  const OffsetRefusal& c = GetParam();
  FileSpec spec = line_of({0, 1});
  // Only the first trace gets the case's type; the second keeps the default.
  spec.traces[0].type = c.type;
  testing::write_file((dir_.path() / "line.sgy").string(), testing::write_traces(spec));
  SEGYLineParser line;
  line.segy_settings.z_axis_type = c.z_axis;
  // The origin is what asks for an offset, the thing the expected messages refuse.
  line.segy_settings.general_segy_settings.origin = std::array<double, 3>{1000, 2000, 0};
  SEGYPointParser points;
  points.segy_settings = line.segy_settings;
  for (const BufferedParser* reader : {static_cast<const BufferedParser*>(&line), static_cast<const BufferedParser*>(&points)}) {
    auto read = reader->parse_file(dir_.path(), "line.sgy").wait();
    ASSERT_FALSE(read);
    // Both readers must give the same text, so the point reader's error says "SEGY 2D" as well.
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// The two mismatched pairings: type 1, a time trace, on a spatial axis, and type 25, a depth
// trace, on a temporal one.
const OffsetRefusal kOffsetRefusals[] = {
    {"TimeTraceOnSpatialAxis", 1, ZAxisKind::Spatial,
     "File (type: SEGY 2D) cannot be parsed into a valid geometry: Trace with a type of (TimeDomainSeismic) cannot "
     "have an offset when working with a spatial z-axis.."},
    {"DepthTraceOnTemporalAxis", 25, ZAxisKind::Temporal,
     "File (type: SEGY 2D) cannot be parsed into a valid geometry: Trace with a type of (DepthDomainSeismic) cannot "
     "have an offset when working with a temporal z-axis.."},
};

INSTANTIATE_TEST_SUITE_P(Traces, OffsetRefusals, ::testing::ValuesIn(kOffsetRefusals),
                         [](const ::testing::TestParamInfo<OffsetRefusal>& p) { return p.param.name; });

// A file of headers only: an empty point set, or, asked to move the first
// trace onto an origin, the refusal that says there is none.
TEST(SegyPointReader, AFileWithoutTraces) {
  struct Case {
    std::string name;
    std::optional<std::array<double, 3>> origin;
    std::string message;  // empty: read
  };
  const Case cases[] = {
      {"NoOrigin", std::nullopt, ""},
      {"WithOrigin", std::array<double, 3>{0, 0, 0},
       "File (type: SEGY 2D) cannot be parsed into a valid geometry: 2D SEGY with offset cannot be parsed if there "
       "are no traces."},
  };
  oxa::testing::TempDir dir;
  // One 4-byte sample per trace, and one byte after the headers: too little
  // for a trace, enough for a SEG-Y file.
  auto bytes = testing::write_traces(FileSpec{});
  // Low byte of the big-endian 16-bit samples-per-trace field in the binary header, which follows
  // the 3200-byte text header.
  bytes[3200 + 21] = std::byte{1};
  // 3841 is 3600 bytes of file headers, a 240-byte trace header and one byte more. A whole trace
  // with its 4-byte sample would need 3844.
  bytes.resize(3841, std::byte{0});
  testing::write_file((dir.path() / "empty.sgy").string(), bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SEGYPointParser points;
    points.segy_settings.general_segy_settings.origin = c.origin;
    auto both = kit::run_both_forms(points, dir.path(), "empty.sgy");
    // Cases that expect a refusal end here; the checks after this block are for the file that
    // reads as empty.
    if (!c.message.empty()) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error().cause_message(), c.message);
      continue;
    }
    ASSERT_TRUE(both) << both.error().format();
    EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
    const auto& f = both->from_memory;
    ASSERT_EQ(f.parts.size(), 1u);
    EXPECT_EQ(f.parts[0].kind, geometry::PartKind::PointSet);
    EXPECT_TRUE(f.parts[0].vertices.empty());
    // The property is still declared without traces; it just has no values.
    ASSERT_EQ(f.parts[0].properties.size(), 1u);
    EXPECT_TRUE(f.parts[0].properties[0].values.empty());
    EXPECT_EQ(attribute(f.feature, "m_trace_max_length"), "0");
  }
}

TEST(SegyLineReader, AnUnreadableTraceNamesItsNumber) {
  oxa::testing::TempDir dir;
  FileSpec spec = line_of({0, 1, 2});
  // Format 3 is 16-bit integers, so the three samples of a trace take 6 bytes.
  spec.format = 3;
  auto bytes = testing::write_traces(spec);
  // Declare the file Int24 (7): it opens, but its samples cannot be read.
  bytes[3200 + 25] = std::byte{7};
  // Fixes the size at 3600 + 3 * 246 = 4338 bytes: three traces, each a 240-byte header and 6
  // bytes of samples.
  bytes.resize(3600 + 3 * (240 + 6));
  testing::write_file((dir.path() / "line.sgy").string(), bytes);
  SEGYLineParser line;
  const BufferedParser& buffered = line;
  auto read = buffered.parse_file(dir.path(), "line.sgy").wait();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "File (type: SEGY 2D) cannot be parsed into a valid geometry: Trace no.1 contains invalid data:Bit "
            "conversion failed: Parsing of 24-bit integers is not implemented..");
}

}  // namespace
}  // namespace oxa::parsers::segy

namespace oxa::parsers::segy {
namespace {

// Keeps a copy of each event in arrival order, so the test can look at them once tracing is
// uninstalled.
struct Recorder final : helper::tracing::Sink {
  std::vector<helper::tracing::Event> events;
  void on_event(const helper::tracing::Event& e) override { events.push_back(e); }
};

// A trace header whose coordinate does not convert is left out of the index;
// the reader goes on without it and warns once for it.
TEST(SegyPointReader, WarnsOfATraceHeaderLeftOut) {
  oxa::testing::TempDir dir;
  FileSpec spec = line_of({0, 0, 0, 0});
  auto bytes = testing::write_traces(spec);
  // Read as floats the small integers are near zero; 0x5060E8D4 is 1.5e10,
  // too large for a 32-bit coordinate.
  const std::size_t third = 3600 + 2 * (240 + 12);
  // Header bytes 180 to 183 hold the ensemble x coordinate, high byte first. `third` is 3600 + 2 *
  // 252 = 4104, the start of the trace with index 2.
  bytes[third + 180] = std::byte{0x50};
  bytes[third + 181] = std::byte{0x60};
  bytes[third + 182] = std::byte{0xE8};
  bytes[third + 183] = std::byte{0xD4};
  testing::write_file((dir.path() / "line.sgy").string(), bytes);
  SEGYPointParser reader;
  // Without this override the four bytes would be read as an integer, which fits 32 bits, and
  // nothing would fail to convert.
  reader.segy_settings.general_segy_settings.override_coordinate_format = SampleFormatCode::Float32;
  auto recorder = std::make_shared<Recorder>();
  helper::tracing::install(recorder, *helper::tracing::Filter::parse("oxa_parsers::segy=warn"));
  const BufferedParser& buffered = reader;
  auto read = buffered.parse_file(dir.path(), "line.sgy").wait();
  // Done before the first assertion after the read: a failing ASSERT returns at once and would
  // leave the recorder installed for later tests.
  helper::tracing::uninstall();
  ASSERT_TRUE(read) << read.error().format();
  // Four traces were written and one is left out.
  EXPECT_EQ(read->parts.at(0).get<geometry::BufferedPointSet>()->points.size(), 3u);
  std::size_t warnings = 0;
  for (const auto& e : recorder->events) {
    if (e.level != helper::tracing::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(e.message, "Trace header left out of the index");
    // Must hold before `fields[1]` is read below.
    ASSERT_EQ(e.fields.size(), 3u);
    // The trace's index counted from zero, so the third trace is "2".
    EXPECT_EQ(e.fields[1].value, "2");
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace oxa::parsers::segy
