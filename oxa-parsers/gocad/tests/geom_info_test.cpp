/*
 * Checks what build_geom_info makes of header text: z-axis factor and kind, name, regions, flag
 * entries and property alignment. Each case passes through build, which parses the text into
 * records first, so record parsing is exercised too. Failures are compared by their full message,
 * so rewording one in the parser breaks these tests.
 */
#include "oxa/parsers/gocad/geom_info.hpp"

#include <gtest/gtest.h>

#include "oxa/parsers/gocad/stream.hpp"

namespace oxa::parsers::gocad {
namespace {

// Holds either an error text or an info; an empty error goes with a filled info.
struct Built {
  std::string error;
  std::optional<GocadGeomInfo> info;
};

// Parses the whole text as one final batch. A parse failure is only recorded, since a fatal
// assertion cannot be used in a function that returns a value.
Built build(std::string_view header, ZAxisKind z_axis, GocadObjectType type = GocadObjectType::TSurf) {
  std::vector<GocadRecord> records;
  auto batch = parse_record_batch(header, true, records);
  EXPECT_TRUE(batch) << header;
  auto info = build_geom_info(records, z_axis, type);
  if (!info) return {info.error().message(), std::nullopt};
  return {"", std::move(*info)};
}

// Put before the lines of a case, because a header without a name is an error by itself.
constexpr std::string_view kName = "HEADER {\nname:a\n}\n";

TEST(GeomInfo, ZAxisRules) {
  struct Case {
    std::string lines;
    ZAxisKind z_axis;
    std::optional<double> z_factor;
    bool temporal;
    std::string error;
  };
  // The order of lines counts: ZPOSITIVE Elevation before a millisecond unit fails with another
  // message than after it. Seconds give the factor -1000, milliseconds leave it unset. A second
  // ZPOSITIVE Elevation is refused even for a spatial class.
  const Case cases[] = {
      {"", ZAxisKind::Spatial, std::nullopt, false, ""},
      {"ZPOSITIVE Elevation\n", ZAxisKind::Spatial, 1.0, false, ""},
      {"ZPOSITIVE Depth\n", ZAxisKind::Spatial, -1.0, false, ""},
      {"ZPOSITIVE\n", ZAxisKind::Spatial, std::nullopt, false, ""},
      {"AXIS_UNIT m m s\n", ZAxisKind::Temporal, -1000.0, true, ""},
      {"AXIS_UNIT m m s\nZPOSITIVE Depth\n", ZAxisKind::Temporal, -1000.0, true, ""},
      {"AXIS_UNIT m m ms\n", ZAxisKind::Any, std::nullopt, true, ""},
      {"AXIS_UNIT m m ms\n", ZAxisKind::Spatial, std::nullopt, true,
       "Feature z-axis unit (ms) is incompatible with feature class."},
      {"AXIS_UNIT m m m\n", ZAxisKind::Temporal, std::nullopt, false,
       "Feature z-axis unit (m) is incompatible with feature class."},
      {"AXIS_UNIT m m\n", ZAxisKind::Any, std::nullopt, false, "The geometry contains fewer than 3 axis units."},
      {"ZPOSITIVE Elevation\nAXIS_UNIT m m ms\n", ZAxisKind::Any, std::nullopt, false,
       "Feature ZPositive is \"Elevation\". This is incompatible with feature classes with temporal z-axis"},
      {"AXIS_UNIT m m ms\nZPOSITIVE Elevation\n", ZAxisKind::Any, std::nullopt, false,
       "Feature z-axis unit is \"ms\" or \"s\" therefore ZPOSITIVE should be \"Depth\", but is not."},
      {"ZPOSITIVE Elevation\n", ZAxisKind::Temporal, std::nullopt, false,
       "Temporal z-axis is required for this feature class, therefore ZPOSITIVE should be \"Depth\", but is not."},
      {"ZPOSITIVE Elevation\nZPOSITIVE Elevation\n", ZAxisKind::Spatial, std::nullopt, false,
       "Feature ZPositive is \"Elevation\". This is incompatible with feature classes with temporal z-axis"},
  };
  for (const auto& c : cases) {
    const auto b = build(std::string(kName) + c.lines, c.z_axis);
    EXPECT_EQ(b.error, c.error) << c.lines;
    // Cases that expect an error end here, so their z_factor and temporal columns are never
    // compared.
    if (!b.info) continue;
    EXPECT_EQ(b.info->z_factor, c.z_factor) << c.lines;
    EXPECT_EQ(b.info->temporal_z, c.temporal) << c.lines;
  }
}

TEST(GeomInfo, NamesRegionsAndFlags) {
  auto first = build("HEADER {\nname:one\n}\nHEADER {\nname:two\n}\nREGION Salt 3\nREGION bad x\nREGION lone\n",
                     ZAxisKind::Spatial);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(first.info) << first.error;
  EXPECT_EQ(first.info->name, "one");
  // A region whose number is unreadable or absent is dropped without an error.
  EXPECT_EQ(first.info->regions, (std::vector<Region>{{"Salt", 3}}));

  // An empty name value is reported like a missing header, while a header without the name key has
  // its own message.
  EXPECT_EQ(build("HEADER {\nname:\n}\n", ZAxisKind::Spatial).error, "No Header found");
  EXPECT_EQ(build("NAME x\n", ZAxisKind::Spatial).error, "No Header found");
  EXPECT_EQ(build("HEADER {\ncolor:1 0 0\n}\n", ZAxisKind::Spatial).error, "no name in header found");
  // "name " with a blank is another key.
  EXPECT_EQ(build("HEADER {\nname : x\n}\n", ZAxisKind::Spatial).error, "no name in header found");

  // The later, unreadable FLAGS_OFFSET clears the 10 read before it instead of leaving it or
  // failing.
  auto voxet = build(std::string(kName) + "FLAGS_OFFSET 10\nFLAGS_OFFSET abc\nFLAGS_ESIZE 1\nFLAGS_FILE f.bin\n",
                     ZAxisKind::Spatial, GocadObjectType::Voxet);
  ASSERT_TRUE(voxet.info);
  EXPECT_EQ(voxet.info->region_flags_offset, std::nullopt);
  EXPECT_EQ(voxet.info->region_flags_esize, 1);
  EXPECT_EQ(voxet.info->region_flags_file, "f.bin");

  // FLAGS_FILE depends on the object type: it names the region flags of a voxet but the node flags
  // of an SGrid, whose region entries carry the REGION_ prefix.
  auto sgrid = build(std::string(kName) + "FLAGS_FILE n.bin\nREGION_FLAGS_OFFSET 4\nPROP_ALIGNMENT CELLS\n",
                     ZAxisKind::Spatial, GocadObjectType::SGrid);
  ASSERT_TRUE(sgrid.info);
  EXPECT_EQ(sgrid.info->node_flags_file, "n.bin");
  EXPECT_EQ(sgrid.info->region_flags_offset, 4);
  EXPECT_EQ(sgrid.info->prop_alignment, PropAlignment::Cells);

  // Flag keywords of other object types change nothing.
  auto surface = build(std::string(kName) + "FLAGS_OFFSET 10\n", ZAxisKind::Spatial);
  ASSERT_TRUE(surface.info);
  EXPECT_EQ(surface.info->region_flags_offset, std::nullopt);
  EXPECT_EQ(surface.info->node_flags_offset, std::nullopt);
}

}  // namespace
}  // namespace oxa::parsers::gocad
