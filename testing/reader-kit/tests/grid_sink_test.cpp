// Every geometry kind through both forms of the reader sink: what the upload
// form streams decodes to what the buffered form keeps, value for value.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "oxa/geometry/grids.hpp"
#include "oxa/parsers/upload_sink.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/reader_kit/grid_samples.hpp"
#include "oxa/testing/reader_kit/recording.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::testing::reader_kit {
namespace {

namespace geo = geometry;
using geo::PropertyType;

// Runs each test of this fixture once per entry of grid_samples, so a sample added there is
// covered here without further code.
class GridSink : public ::testing::TestWithParam<GridSample> {};

TEST_P(GridSink, BothFormsAgreeValueForValue) {
  const ScriptedReader reader(GetParam().write);
  auto both = run_both_forms(reader, "/nowhere", "file");
  ASSERT_TRUE(both) << both.error().format();
  const auto diffs = differences(both->from_memory, both->from_upload);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  // The comparison is only worth something when the grid reached the stream.
  ASSERT_EQ(both->from_upload.parts.size(), 1u);
  const DecodedPart& part = both->from_upload.parts[0];
  EXPECT_FALSE(part.properties.empty());
  EXPECT_FALSE(part.properties[0].values.empty());
}

TEST_P(GridSink, PartsAreCreatedAsTheKindTheyAre) {
  const ScriptedReader reader(GetParam().write);
  auto both = run_both_forms(reader, "/nowhere", "file");
  ASSERT_TRUE(both) << both.error().format();
  // The kind is compared between the forms here; GridSinkDecoded holds it against the table, which
  // also catches both forms being wrong alike.
  ASSERT_EQ(both->buffered.parts.size(), 1u);
  EXPECT_EQ(both->from_upload.parts[0].kind, both->buffered.parts[0].kind);
}

// gtest takes the sample's name as the test suffix, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, GridSink, ::testing::ValuesIn(grid_samples().begin(), grid_samples().end()),
                         [](const ::testing::TestParamInfo<GridSample>& p) { return std::string(p.param.name); });

TEST(GridSinkDecoded, CarriesTheDescriptionsFlagsAndValues) {
  // This is a plain loop, so the trace is what names the sample in a failure, and a failed ASSERT
  // ends the test for the samples after it.
  for (const GridSample& sample : grid_samples()) {
    SCOPED_TRACE(sample.name);
    const ScriptedReader reader(sample.write);
    auto both = run_both_forms(reader, "/nowhere", "file");
    ASSERT_TRUE(both) << both.error().format();
    const DecodedPart& part = both->from_upload.parts.at(0);
    EXPECT_EQ(part.kind, sample.kind);
    EXPECT_EQ(part.temporal_z_axis, sample.temporal);
    EXPECT_EQ(both->from_upload.feature.temporal_z_axis, sample.temporal);
    // Absent items count too: sgrid has them at 3, 10 and 17 and still has to report 24 values.
    EXPECT_EQ(part.properties.at(0).values.size(), sample.values);
  }
}

// The reference stays valid because grid_samples returns a span over a static array. An unknown
// name throws, so a misspelt one fails the test.
const GridSample& sample_named(std::string_view name) {
  for (const GridSample& s : grid_samples())
    if (s.name == name) return s;
  throw std::logic_error("no such sample");
}

TEST(GridSinkDecoded, SplitFacesKeepTheirDeclarationAndRegionFlagsArriveWhole) {
  const ScriptedReader reader(sample_named("sgrid").write);
  auto both = run_both_forms(reader, "/nowhere", "file");
  ASSERT_TRUE(both) << both.error().format();
  const DecodedPart& part = both->from_upload.parts.at(0);
  // Two F1 sets and F2, in the order the sample declared them; F2 is expected although nothing was
  // pushed into it.
  ASSERT_EQ(part.split_faces.size(), 3u);
  // Pairs of cell and face. The sample pushed cells 5 to 9 while switching between the sets, so
  // this also shows that each set keeps its own in push order.
  EXPECT_EQ(part.split_faces[0].cells, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{5, 0}, {6, 1}, {8, 2}}));
  EXPECT_EQ(part.split_faces[1].cells, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{7, 5}, {9, 4}}));
  EXPECT_TRUE(part.split_faces[2].cells.empty());
  // 60 nodes with two bytes of region flags and four bytes of node flags each give 120 and 240.
  EXPECT_EQ(part.region_flags.size(), 120u);
  EXPECT_EQ(part.node_flags.size(), 240u);
  EXPECT_EQ(part.split_nodes.size(), 3u);
  EXPECT_FALSE(part.point_aligned);
}

// What both forms refuse alike, and what only the upload form must refuse.
TEST(GridSinkRefuses, RegionFlagsThatDoNotFit) {
  struct Case {
    const char* name;
    std::optional<geo::RegionFlags> flags;
    std::vector<std::uint8_t> chunk;
  };
  // The first case sends a whole two-byte record and fails only for want of a declaration; the
  // second declares two-byte records and sends one and a half.
  const Case cases[] = {
      {"no region flags declared", std::nullopt, {1, 2}},
      {"half a record", geo::RegionFlags{{{"upper", 0}}, {}, 2, 0, 16}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedReader reader([&](parsers::GeometrySink& sink) -> helper::Result<void> {
      auto col = sink.start_geometry(geo::GeometryDescription{"v", {}, {}}, {});
      if (!col) return std::unexpected(col.error());
      auto v = (*col)->create_voxet({{0, 0, 0}, {1, 1, 2}}, tilted(), c.flags, std::nullopt, {}, std::nullopt);
      if (!v) return std::unexpected(v.error());
      // The refusal becomes the script's own result, so it surfaces as the error of
      // run_both_forms.
      return (*v)->append_region_flags(c.chunk);
    });
    auto both = run_both_forms(reader, "/nowhere", "file");
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().format().find("Voxet Region Flags data is corrupt."), std::string::npos)
        << both.error().format();
  }
}

TEST(GridSinkRefuses, AnUndeclaredSplitFaceInTheUploadForm) {
  // The upload sink is driven directly, without the buffered form, since this refusal is asked of
  // the upload form alone.
  TestUpload upload;
  parsers::UploadGeometrySink sink(upload.sink);
  auto col = sink.start_geometry(geo::GeometryDescription{"g", {}, {}}, {});
  ASSERT_TRUE(col);
  auto g = (*col)->create_sgrid({{0, 0, 0}, {2, 2, 2}}, std::nullopt, false, {{"F1", 1, false}}, true, {}, std::nullopt);
  ASSERT_TRUE(g) << g.error().format();
  // Only the declared trio of name, sidedness and number is found; changing the sidedness or the
  // name alone is enough to be refused.
  EXPECT_TRUE((*g)->find_or_add_split_face("F1", false, 1));
  EXPECT_FALSE((*g)->find_or_add_split_face("F1", true, 1));
  EXPECT_FALSE((*g)->find_or_add_split_face("F9", false, 1));
}

TEST(GridSinkRefuses, ARunOfAnotherTypeLeavesTheColumnAlone) {
  const std::vector<double> doubles{1, 2, 3};
  const ScriptedReader reader([&](parsers::GeometrySink& sink) -> helper::Result<void> {
    geo::GeometryProperties properties;
    properties.push_back({geo::FeaturePropertyKind::Vertex, geo::BufferedProperty::new_float32("f")});
    auto col = sink.start_geometry(geo::GeometryDescription{"v", {}, {}}, std::move(properties));
    if (!col) return std::unexpected(col.error());
    auto p = (*col)->create_pointset({}, std::nullopt);
    if (!p) return std::unexpected(p.error());
    // A push that succeeds is the failure here, so it is turned into an error that stops the
    // script.
    if ((*p)->push_property_values(0, geo::ValueRun(std::span<const double>(doubles))))
      return std::unexpected(helper::Report::msg("a double run went into a float column"));
    if ((*p)->push_property_values(1, geo::ValueRun(std::span<const double>(doubles))))
      return std::unexpected(helper::Report::msg("a run went into a missing column"));
    // push_floats expects running totals of 4, 8 and 10, so an item left behind by the refused
    // double run would make it fail.
    return push_floats(**p, 10, 4);
  });
  auto both = run_both_forms(reader, "/nowhere", "file");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_EQ(both->from_upload.parts.at(0).properties.at(0).values.size(), 10u);
  EXPECT_TRUE(differences(both->from_memory, both->from_upload).empty());
}

TEST(DiscardingSinkCounts, WhatAReaderPushes) {
  DiscardingSink sink;
  ASSERT_TRUE(sample_named("segy3d").write(sink));
  EXPECT_EQ(sink.counts().parts, 1u);
  EXPECT_EQ(sink.counts().values, 8u * 9 * 300);
  // The sink has already taken one geometry and is expected to turn down a second.
  EXPECT_FALSE(sink.start_geometry(geo::GeometryDescription{}, {}));
}

}  // namespace
}  // namespace oxa::testing::reader_kit
