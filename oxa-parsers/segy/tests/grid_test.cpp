// The volume reader on generated files: bounds, placement, value order and
// its refusals, each case read in both forms and compared.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/cutting_sink.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "trace_file.hpp"

namespace oxa::parsers::segy {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;
using testing::FileSpec;
using testing::volume_value;

std::string attribute(const kit::DecodedPart& part, std::string_view name) {
  for (const auto& a : part.attributes)
    if (a.starts_with(std::string(name) + "=")) {
      const std::string value = a.substr(name.size() + 1);  // "FloatValue: 4"
      const auto colon = value.find(": ");
      return colon == std::string::npos ? value : value.substr(colon + 2);
    }
  return "<none>";
}

std::optional<float> value(const kit::DecodedPart& part, std::size_t i) {
  const auto* v = part.properties.at(0).values.at(i).get_if<PropertyType::Float32>();
  return v ? *v : std::nullopt;
}

struct GridCase {
  std::string name;
  std::function<void(FileSpec&)> change_file;
  std::function<void(SegySettings&)> change_settings;
  ZAxisKind z_axis;
  geometry::GridBound bound;
  geometry::Vec3 u, v, w;
  geometry::Point origin;
  std::string sample_interval;
  std::string max_trace_length;
  // (value index, expected value or absent)
  std::vector<std::pair<std::size_t, std::optional<float>>> values;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class GridReader : public ::testing::TestWithParam<GridCase> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(GridReader, PlacesTheVolumeAndOrdersItsValues) {
  const GridCase& c = GetParam();
  FileSpec spec = testing::regular_volume(3, 4, 50);
  if (c.change_file) c.change_file(spec);
  std::filesystem::create_directories(dir_.path() / "sub");
  testing::write_file((dir_.path() / "sub" / "vol.sgy").string(), testing::write_traces(spec));
  SEGYParser reader;
  reader.segy_settings.z_axis_type = c.z_axis;
  if (c.change_settings) c.change_settings(reader.segy_settings.general_segy_settings);
  auto both = kit::run_both_forms(reader, dir_.path(), "sub/vol.sgy");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
  const auto& f = both->from_memory;
  ASSERT_EQ(f.parts.size(), 1u);
  const auto& part = f.parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::Segy3D);
  EXPECT_EQ(f.feature.name, "sub/vol.sgy");
  EXPECT_EQ(part.bound, c.bound);
  ASSERT_TRUE(part.orientation);
  EXPECT_NEAR(part.orientation->u_direction.u, c.u.u, 1e-9);
  EXPECT_NEAR(part.orientation->u_direction.v, c.u.v, 1e-9);
  EXPECT_NEAR(part.orientation->v_direction.u, c.v.u, 1e-9);
  EXPECT_NEAR(part.orientation->v_direction.v, c.v.v, 1e-9);
  EXPECT_EQ(part.orientation->w_direction, c.w);
  EXPECT_NEAR(f.feature.origin.x, c.origin.x, 1e-6);
  EXPECT_NEAR(f.feature.origin.y, c.origin.y, 1e-6);
  EXPECT_EQ(f.feature.temporal_z_axis, c.z_axis != ZAxisKind::Spatial);
  EXPECT_EQ(attribute(f.feature, "m_sample_interval"), c.sample_interval);
  EXPECT_EQ(attribute(f.feature, "m_trace_max_length"), c.max_trace_length);
  const auto ext = c.bound.extents();
  ASSERT_EQ(part.properties.at(0).values.size(), ext[0] * ext[1] * ext[2]);
  for (const auto& [i, expected] : c.values) EXPECT_EQ(value(part, i), expected) << "value " << i;
}

geometry::GridBound bound(std::int64_t xl0, std::int64_t il0, std::int64_t xl1, std::int64_t il1, std::int64_t nk) {
  return {{xl0, il0, 0}, {xl1, il1, nk}};
}

// Ten by ten traces numbered every `step` inline and crossline, as surveys
// decimated for delivery are, placed where their numbers lie.
FileSpec decimated(int step) {
  FileSpec f = testing::regular_volume(10, 10, 5);
  for (auto& t : f.traces) {
    t.inline_no = 10 + step * (t.inline_no - 10);
    t.crossline_no = 100 + step * (t.crossline_no - 100);
    t.x = (1000 + 25 * (t.crossline_no - 100)) * 10;
    t.y = 20000 + 125 * (t.inline_no - 10);
  }
  return f;
}

// The corners (10, 103) 30 m further along x and (12, 100) 50 m further
// along y than the regular grid puts them.
void shift_corners(FileSpec& f) {
  f.traces[3].x += 300;
  f.traces[8].y += 500;
}

// Origin of index (0, 0, 0): the first trace's (1000, 2000) less 100 u and 10 v.
const geometry::Point kOrigin{1000 - 100 * 25.0, 2000 - 10 * 12.5, 0};

const GridCase kGridCases[] = {
    {"FullVolumeInTime", {}, {}, ZAxisKind::Temporal, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0},
     {0, 0, -4}, kOrigin, "4", "50",
     {{0, volume_value(0, 0, 0)}, {1, volume_value(0, 1, 0)}, {4, volume_value(1, 0, 0)},
      {12, volume_value(0, 0, 1)}, {599, volume_value(2, 3, 49)}}},
    {"FullVolumeInDepth", {}, {}, ZAxisKind::Spatial, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0},
     {0, 0, -4000}, kOrigin, "4000", "50", {{13, volume_value(0, 1, 1)}}},
    // Positions as in depth, the header and the sample interval as in time.
    {"AnyAxis", {}, {}, ZAxisKind::Any, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4",
     "50", {}},
    {"EveryThirdSample", {}, [](SegySettings& s) { s.step_by = 3; }, ZAxisKind::Temporal,
     bound(100, 10, 104, 13, 17), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -12}, kOrigin, "4", "50",
     {{12, volume_value(0, 0, 3)}, {16 * 12 + 11, volume_value(2, 3, 48)}}},
    {"MissingTraceIsAbsentInEveryLayer",
     [](FileSpec& f) { f.traces.erase(f.traces.begin() + 6); },  // (11, 102)
     {}, ZAxisKind::Temporal, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "50",
     {{6, std::nullopt}, {12 + 6, std::nullopt}, {49 * 12 + 6, std::nullopt}, {7, volume_value(1, 3, 0)}}},
    {"FirstTraceMissing",
     [](FileSpec& f) { f.traces.erase(f.traces.begin()); },  // (10, 100): placed from (10, 102)
     {}, ZAxisKind::Temporal, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "50",
     {{0, std::nullopt}, {1, volume_value(0, 1, 0)}}},
    {"VariableLengthTraces",
     [](FileSpec& f) {
       f.fixed_length = false;
       f.traces[1].samples.resize(40);
     },
     {}, ZAxisKind::Temporal, bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "50",
     {{12 * 39 + 1, volume_value(0, 1, 39)}, {12 * 40 + 1, std::nullopt}, {12 * 49 + 1, std::nullopt},
      {12 * 49 + 2, volume_value(0, 2, 49)}}},
    // More cells than one decoding tile, a trace missing from the second:
    // the cells before it stay present.
    {"MissingTraceInALaterTile",
     [](FileSpec& f) {
       f = testing::regular_volume(9, 10, 5);
       f.traces.erase(f.traces.begin() + 70);
     },
     {}, ZAxisKind::Temporal, bound(100, 10, 110, 19, 5), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "5",
     {{0, volume_value(0, 0, 0)}, {69, volume_value(6, 9, 0)}, {70, std::nullopt}, {71, volume_value(7, 1, 0)},
      {90 * 4 + 70, std::nullopt}, {90 * 4 + 89, volume_value(8, 9, 4)}}},
    // Enough columns to be shared out for decoding, a trace missing from the
    // later share only: every column of the earlier share stays present.
    {"MissingTraceInALaterShareOfColumns",
     [](FileSpec& f) {
       f = testing::regular_volume(100, 100, 3);
       f.traces.erase(f.traces.begin() + 9000);  // (100, 100)
     },
     {}, ZAxisKind::Temporal, bound(100, 10, 200, 110, 3), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "3",
     {{0, volume_value(0, 0, 0)}, {4999, volume_value(49, 99, 0)}, {9000, std::nullopt},
      {10000 + 5000, volume_value(50, 0, 1)}, {10000 + 9000, std::nullopt}, {20000 + 1, volume_value(0, 1, 2)},
      {20000 + 8999, volume_value(89, 99, 2)}, {20000 + 9000, std::nullopt}, {20000 + 9001, volume_value(90, 1, 2)}}},
    // Two inlines only: too few to measure inside, the corners give the steps.
    {"TwoInlinesFromCorners", [](FileSpec& f) { f = testing::regular_volume(2, 4, 5); }, {}, ZAxisKind::Temporal,
     bound(100, 10, 104, 12, 5), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "5",
     {{4, volume_value(1, 0, 0)}}},
    {"TwoCrosslinesFromCorners", [](FileSpec& f) { f = testing::regular_volume(3, 2, 5); }, {}, ZAxisKind::Temporal,
     bound(100, 10, 102, 13, 5), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "5",
     {{2, volume_value(1, 0, 0)}}},
    {"LittleEndianReadWithTheSetting", [](FileSpec& f) { f.little_endian = true; },
     [](SegySettings& s) { s.override_to_le = true; }, ZAxisKind::Temporal, bound(100, 10, 104, 13, 50), {25, 0, 0},
     {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "50",
     {{0, volume_value(0, 0, 0)}, {13, volume_value(0, 1, 1)}, {599, volume_value(2, 3, 49)}}},
    // Decimated surveys: far more cells than traces, the cells between the
    // traces absent in every layer.
    {"DecimatedByFive", [](FileSpec& f) { f = decimated(5); }, {}, ZAxisKind::Temporal, bound(100, 10, 146, 56, 5),
     {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "5",
     {{0, volume_value(0, 0, 0)}, {1, std::nullopt}, {5, volume_value(0, 1, 0)}, {45, volume_value(0, 9, 0)},
      {46, std::nullopt}, {5 * 46 + 10, volume_value(1, 2, 0)}, {3 * 2116 + 5 * 46 + 10, volume_value(1, 2, 3)},
      {3 * 2116 + 5 * 46 + 11, std::nullopt}, {4 * 2116 + 2115, volume_value(9, 9, 4)}}},
    {"DecimatedByFour", [](FileSpec& f) { f = decimated(4); }, {}, ZAxisKind::Temporal, bound(100, 10, 137, 47, 5),
     {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, kOrigin, "4", "5",
     {{0, volume_value(0, 0, 0)}, {3, std::nullopt}, {4, volume_value(0, 1, 0)}, {4 * 37 + 8, volume_value(1, 2, 0)},
      {4 * 1369 + 1368, volume_value(9, 9, 4)}}},
    // One inline and a crossline step given: the corner along the inline
    // replaces the step, and the inline step, zero from the one corner, is
    // the crossline step turned a quarter.
    {"OneInlineWithCrosslineStepGiven", [](FileSpec& f) { f = testing::regular_volume(1, 4, 5); },
     [](SegySettings& s) { s.override_u = std::array<double, 3>{7, 7, 0}; }, ZAxisKind::Temporal,
     bound(100, 10, 104, 11, 5), {25, 0, 0}, {0, -25, 0}, {0, 0, -4}, {1000 - 100 * 25.0, 2000 + 10 * 25.0, 0}, "4",
     "5", {{0, volume_value(0, 0, 0)}, {3, volume_value(0, 3, 0)}, {4, volume_value(0, 0, 1)}}},
    // Corner traces off the regular grid: without an origin they give the
    // steps; with one, the steps measured inside stand and the traces do not
    // place the grid.
    {"CornersGiveTheSteps", [](FileSpec& f) { shift_corners(f); }, {}, ZAxisKind::Temporal,
     bound(100, 10, 104, 13, 50), {35, 0, 0}, {0, 37.5, 0}, {0, 0, -4}, {1000 - 100 * 35.0, 2000 - 10 * 37.5, 0},
     "4", "50", {}},
    {"OriginSetCornersIgnored", [](FileSpec& f) { shift_corners(f); },
     [](SegySettings& s) { s.origin = std::array<double, 3>{500, 600, 0}; }, ZAxisKind::Temporal,
     bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -4}, {500 - 100 * 25.0, 600 - 10 * 12.5, 0}, "4",
     "50", {}},
    // The override is in the header's unit and converted once, like it.
    {"SampleIntervalOverride", {}, [](SegySettings& s) { s.override_sample_interval = 2000; }, ZAxisKind::Temporal,
     bound(100, 10, 104, 13, 50), {25, 0, 0}, {0, 12.5, 0}, {0, 0, -2}, kOrigin, "2", "50", {}},
    {"FeetInDepth", [](FileSpec& f) { f.measurement_system = 2; f.sample_interval = 10; }, {}, ZAxisKind::Spatial,
     bound(100, 10, 104, 13, 50), {25 / 3.28084, 0, 0}, {0, 12.5 / 3.28084, 0}, {0, 0, -10 / 3.28084},
     {kOrigin.x / 3.28084, kOrigin.y / 3.28084, 0}, fmt::format("{}", 10 / 3.28084), "50", {}},
};

INSTANTIATE_TEST_SUITE_P(Volumes, GridReader, ::testing::ValuesIn(kGridCases),
                         [](const ::testing::TestParamInfo<GridCase>& p) { return p.param.name; });

struct RefusedCase {
  std::string name;
  std::function<void(FileSpec&)> change_file;
  std::function<void(ExtendedSegySettings&)> change_settings;
  std::string message;
  std::string cause = {};  // of the report, where it differs from the message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class GridRefusals : public ::testing::TestWithParam<RefusedCase> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(GridRefusals, EndWithTheirMessage) {
  const RefusedCase& c = GetParam();
  FileSpec spec = testing::regular_volume(3, 4, 5);
  if (c.change_file) c.change_file(spec);
  testing::write_file((dir_.path() / "vol.sgy").string(), testing::write_traces(spec));
  SEGYParser reader;
  if (c.change_settings) c.change_settings(reader.segy_settings);
  const BufferedParser& buffered = reader;
  auto read = buffered.parse_file(dir_.path(), "vol.sgy").wait();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), c.message);
  EXPECT_EQ(read.error().cause_message(), c.cause.empty() ? c.message : c.cause);
}

const RefusedCase kRefusals[] = {
    {"OneTracePosition", [](FileSpec& f) { f.traces.resize(1); }, {},
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: Error creating grid from SEG-Y: Maximum and "
     "Minimum inline and xline are the same value.."},
    {"NoTraceInTheWindow", {},
     [](ExtendedSegySettings& s) { s.general_segy_settings.inline_min_max = std::pair{50, 60}; },
     "No inline or crossline range detected in SEG-Y file."},
    {"TracesWithoutSamples", [](FileSpec& f) { for (auto& t : f.traces) t.samples.clear(); }, {},
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: SEGY traces have max trace length of zero."},
    {"CustomTimeUnitOnSpatialAxis", {},
     [](ExtendedSegySettings& s) { s.custom_depth_unit.temporal = 1000; },
     "Z-axis type is incompatible with geometry, parsing options or feature class: Cannot apply Temporal(1000.0) to "
     "a spatial z-axis."},
    {"TinyCustomTimeUnitInExponentForm", {}, [](ExtendedSegySettings& s) { s.custom_depth_unit.temporal = 0.00005; },
     "Z-axis type is incompatible with geometry, parsing options or feature class: Cannot apply Temporal(5e-5) to "
     "a spatial z-axis."},
    {"TenThousandthCustomTimeUnitPlain", {},
     [](ExtendedSegySettings& s) { s.custom_depth_unit.temporal = 0.0001; },
     "Z-axis type is incompatible with geometry, parsing options or feature class: Cannot apply Temporal(0.0001) to "
     "a spatial z-axis."},
    {"UnreadNavigationLine", {},
     [](ExtendedSegySettings& s) { s.navigation_line.value = NavigationLine::Unparsed{"nav.shp"}; },
     "Navigation line at (nav.shp) has not been parsed."},
    {"ZeroStepOverrides", {},
     [](ExtendedSegySettings& s) {
       s.general_segy_settings.override_u = std::array<double, 3>{0, 0, 0};
       s.general_segy_settings.override_v = std::array<double, 3>{0, 0, 0};
       s.general_segy_settings.origin = std::array<double, 3>{0, 0, 0};
     },
     "Custom set inline or crossline step is zero."},
    // One header far off: the ranges would span 8e9 positions for 12 traces.
    {"OneInlineNumberFarOff", [](FileSpec& f) { f.traces[5].inline_no = 2000000000; }, {},
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 10 to 2000000000 and crossline "
     "range 100 to 103 give a grid of 1999999991 x 4 positions x 5 samples (39999999820 values), far more than the "
     "12 traces found hold (60 values)."},
    // A PC's little-endian file without the byte-order constant: the code
    // read big-endian is refused, and the report names the setting.
    {"LittleEndianWithoutByteOrderConstant", [](FileSpec& f) { f.little_endian = true; }, {},
     "Read as little-endian the sample format code is 5 (Float32): set override_to_le to read the file as "
     "little-endian.",
     "Could not parse source (1280) to SampleFormatCode."},
    // 2^25 positions and more for 12 traces: refused before the table is made.
    {"JustBeyondTheCellLimit", [](FileSpec& f) { f.traces[11].inline_no = 10 + (1 << 23); }, {},
     "File (type: SEGY 3D) cannot be parsed into a valid geometry: The inline range 10 to 8388618 and crossline "
     "range 100 to 103 give a grid of 8388609 x 4 positions x 5 samples (167772180 values), far more than the 12 "
     "traces found hold (60 values)."},
};

INSTANTIATE_TEST_SUITE_P(Volumes, GridRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusedCase>& p) { return p.param.name; });

}  // namespace
}  // namespace oxa::parsers::segy

namespace oxa::parsers::segy {
namespace {

std::string text_attribute(const geometry::SubdividedGeometry& g, std::string_view name) {
  for (const auto& [k, v] : g.header.attributes) {
    if (k.to_attribute_name() != name) continue;
    const auto* s = v.as<geometry::feature_attribute_value::String>();
    return s ? s->value : "<not text>";
  }
  return "<none>";
}

// Cut short while its layers are read from the mapping, the file ends the
// read in an error with its length now, rather than the program.
TEST(SegyCutShort, EndsTheReadInAnError) {
  oxa::testing::TempDir dir;
  const auto bytes = testing::write_traces(testing::regular_volume(20, 30, 200));
  testing::write_file((dir.path() / "vol.sgy").string(), bytes);
  SEGYParser reader;
  reader.segy_settings.z_axis_type = ZAxisKind::Temporal;
  const std::uint64_t keep = 3600 + 10 * (240 + 200 * 4);
  kit::CuttingSink sink(dir.path() / "vol.sgy", keep);
  auto read = static_cast<const SinkReader&>(reader).parse(dir.path(), "vol.sgy", sink);
  ASSERT_FALSE(read);
  // The length needed is where the first layers read past the cut end.
  const std::string head =
      fmt::format("Error getting trace: SEG-Y Mapping is too short (is {}-bytes, needs to be ", keep);
  const std::string text = read.error().message();
  ASSERT_TRUE(text.starts_with(head) && text.ends_with("-bytes)")) << text;
  const std::uint64_t needed = std::stoull(text.substr(head.size()));
  EXPECT_GT(needed, keep);
  EXPECT_LE(needed, bytes.size());
}

TEST(SegyAttributes, CarryTheHeadersAndTheSettings) {
  oxa::testing::TempDir dir;
  FileSpec spec = testing::regular_volume(3, 4, 5);
  spec.extended_headers = 2;
  testing::write_file((dir.path() / "vol.sgy").string(), testing::write_traces(spec));
  SEGYParser reader;
  reader.segy_settings.z_axis_type = ZAxisKind::Temporal;
  reader.segy_settings.general_segy_settings.origin = std::array<double, 3>{0, 0, 3};
  auto both = kit::run_both_forms(reader, dir.path(), "vol.sgy");
  ASSERT_TRUE(both) << both.error().format();
  const auto& f = both->buffered;
  const auto attribute = [](const geometry::SubdividedGeometry& g, std::string_view name) {
    return text_attribute(g, name);
  };
  const std::string text = attribute(f, "m_text_header");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);
  EXPECT_EQ(attribute(f, "m_extended_header_0").substr(0, 17), "EXTENDED HEADER 0");
  EXPECT_EQ(attribute(f, "m_extended_header_1").substr(0, 17), "EXTENDED HEADER 1");
  EXPECT_EQ(attribute(f, "m_volume_label"), "<none>");
  EXPECT_NE(attribute(f, "m_binary_header").find("\"sample_interval\":4000"), std::string::npos);
  // The settings as converted: a time origin of 3 lies at -3000.
  EXPECT_NE(attribute(f, "m_segy_settings").find("\"origin\":[0.0,0.0,-3000.0]"), std::string::npos)
      << attribute(f, "m_segy_settings");
}

}  // namespace
}  // namespace oxa::parsers::segy
