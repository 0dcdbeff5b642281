/*
 * Checks how a profile parser is set up from options and how its parse turns section drawings and
 * real-world parts into 3D geometry along a position line. The set-up tests give
 * make_profile_parser a recording factory, which shows the readers it asks for, their order and
 * their options. The parse tests put in-memory readers into a ProfileParser and compare exact
 * vertices, segments, attributes and property columns. Paper parts are mapped by distance along
 * the position line and depth, while real-world parts are snapped onto it. The position line
 * follows the parts in a result, so index 0 is the first part kept from the sub-parsers.
 */
#include "oxa/parsers/profile_parser/profile_parser.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "fixtures.hpp"

namespace oxa::parsers::profile_parser {
namespace {

using namespace fixtures;
namespace fak = geometry::feature_attribute_key;
namespace fav = geometry::feature_attribute_value;
using geometry::BufferedPointSet;
using geometry::FeatureAttributeList;
using geometry::Point;
using geometry::Segment;
using geometry::SubdividedGeometry;
using K = geometry::FeaturePropertyKind;

// ---------------------------------------------------------------------------
// Set-up

struct FactoryCall {
  FileFormat format;
  FileParsingOptions options;
  ZAxisKind z_axis;
};

// GoogleTest builds a new fixture object for each test, so calls starts out empty in
// DefaultsAndReaders, which checks exact counts and positions.
class ProfileSetUp : public ::testing::Test {
 protected:
  // The returned lambda captures this and must not outlive the fixture. It refuses CSV and
  // otherwise hands out a reader without geometry, which is enough because the set-up tests do not
  // parse.
  BufferedParserFactory factory() {
    return [this](FileFormat format, const FileParsingOptions& options, ZAxisKind z_axis)
               -> helper::Result<std::unique_ptr<BufferedParser>> {
      // Recorded before the format check, so a refused CSV request is in the list as well.
      calls.push_back({format, options, z_axis});
      if (format == FileFormat::CSV) {
        return std::unexpected(helper::Report::msg("Parsing of CSV files is not supported by this function."));
      }
      return reader_of({});
    };
  }
  // Builds one sub-parser setting and stores the file name as the model name too. The factory is
  // not given a file name, so this copy lets a test tell which setting a recorded call came from.
  static ProfileParserSetting setting(std::string kind, std::string file, FileFormat format = FileFormat::SHP) {
    FileParsingOptions options;
    options.model_name = file;
    return ProfileParserSetting{std::move(kind), std::move(file), format, options, CoordinateSpace::RealWorld3d};
  }
  std::vector<FactoryCall> calls;
};

TEST_F(ProfileSetUp, DefaultsAndReaders) {
  FileParsingOptions options;
  options.model_name = "P1";
  // Four settings lead to three readers: pl.shp is the first with the default position line kind,
  // h.shp and f.shp become parts, and pl2.shp gets no reader. The position line stands second in
  // the list, so the choice has to go by kind and not by place.
  options.geological_profile_subparser_settings = {setting("Horizon", "h.shp"), setting("Position Line", "pl.shp"),
                                                   setting("Fault", "f.shp", FileFormat::GPKG),
                                                   setting("Position Line", "pl2.shp")};
  auto parser = make_profile_parser(options, ZAxisKind::Temporal, factory());
  ASSERT_TRUE(parser) << parser.error().message();
  EXPECT_EQ((*parser)->model_name, "P1");
  EXPECT_EQ((*parser)->gating, ProfileGating::scale_with_margin(0.05));
  EXPECT_EQ((*parser)->exaggeration, 1.0);
  EXPECT_EQ((*parser)->position_line_idx, 0u);
  EXPECT_EQ((*parser)->position_line_subfeature_kind, "Position Line");
  ASSERT_NE((*parser)->position_line_parser, nullptr);
  // The position line first, then the parts in order; the second
  // position-line setting is neither.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options.model_name, "pl.shp");
  EXPECT_EQ(calls[1].options.model_name, "h.shp");
  EXPECT_EQ(calls[2].format, FileFormat::GPKG);
  for (const auto& call : calls) EXPECT_EQ(call.z_axis, ZAxisKind::Temporal);
  ASSERT_EQ((*parser)->sub_parsers.size(), 2u);
  EXPECT_EQ((*parser)->sub_parsers[0].subfeature_kind, "Horizon");
  EXPECT_EQ((*parser)->sub_parsers[0].file_name, "h.shp");
  EXPECT_EQ((*parser)->sub_parsers[0].coordinate_space, CoordinateSpace::RealWorld3d);
  EXPECT_EQ((*parser)->sub_parsers[1].subfeature_kind, "Fault");
}

// The four profile options differ from the defaults expected in DefaultsAndReaders, so one that
// was not carried over would show. The single setting has the renamed kind "Trace" and is used up
// as the position line, which leaves no sub-parsers.
TEST_F(ProfileSetUp, TakesTheOptionsThatAreSet) {
  FileParsingOptions options;
  options.model_name = "P1";
  options.geological_profile_gating = ProfileGating::cutoff();
  options.geological_profile_exaggeration = 3.5;
  options.geological_profile_position_line_idx = 2;
  options.geological_profile_position_line_subfeature_kind = "Trace";
  options.geological_profile_subparser_settings = {setting("Trace", "t.shp")};
  auto parser = make_profile_parser(options, ZAxisKind::Spatial, factory());
  ASSERT_TRUE(parser);
  EXPECT_EQ((*parser)->gating, ProfileGating::cutoff());
  EXPECT_EQ((*parser)->exaggeration, 3.5);
  EXPECT_EQ((*parser)->position_line_idx, 2u);
  EXPECT_EQ((*parser)->position_line_subfeature_kind, "Trace");
  EXPECT_TRUE((*parser)->sub_parsers.empty());
}

// A missing model name, a missing position line setting and a factory error each end the set-up.
// The kind "position line" counts as missing because kinds are compared with case, and the
// factory's message comes through unchanged for the position line and for a part.
TEST_F(ProfileSetUp, Refusals) {
  struct Case {
    std::optional<std::string> model_name;
    std::vector<ProfileParserSetting> settings;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, {setting("Position Line", "pl.shp")}, "No model name set"},
      {"P1", {setting("position line", "pl.shp")}, "No parser setup for the position line kind `Position Line` found"},
      {"P1", {}, "No parser setup for the position line kind `Position Line` found"},
      {"P1", {setting("Position Line", "pl.csv", FileFormat::CSV)}, "Parsing of CSV files is not supported by this function."},
      {"P1",
       {setting("Position Line", "pl.shp"), setting("Fault", "f.csv", FileFormat::CSV)},
       "Parsing of CSV files is not supported by this function."},
  };
  for (const auto& c : cases) {
    FileParsingOptions options;
    options.model_name = c.model_name;
    options.geological_profile_subparser_settings = c.settings;
    auto parser = make_profile_parser(options, ZAxisKind::Spatial, factory());
    ASSERT_FALSE(parser) << c.message;
    EXPECT_EQ(parser.error().message(), c.message);
  }
}

// Zero, negative, NaN and infinite factors are refused. The message spells the value as in the
// shown column: whole numbers get one decimal and negative zero keeps its sign.
TEST_F(ProfileSetUp, RefusesExaggerationsThatAreNotFiniteOrPositive) {
  const struct {
    double exaggeration;
    std::string shown;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    FileParsingOptions options;
    options.model_name = "P1";
    options.geological_profile_exaggeration = c.exaggeration;
    options.geological_profile_subparser_settings = {setting("Position Line", "pl.shp")};
    auto parser = make_profile_parser(options, ZAxisKind::Spatial, factory());
    ASSERT_FALSE(parser) << c.shown;
    EXPECT_EQ(parser.error().message(),
              "The profile exaggeration must be a finite number above 0, got " + c.shown);
  }
  // A small positive factor such as 1e-3 has to pass, so the limit is zero itself and not some
  // larger minimum.
  FileParsingOptions small;
  small.model_name = "P1";
  small.geological_profile_exaggeration = 1e-3;
  small.geological_profile_subparser_settings = {setting("Position Line", "pl.shp")};
  auto accepted = make_profile_parser(small, ZAxisKind::Spatial, factory());
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ((*accepted)->exaggeration, 1e-3);
}

// ---------------------------------------------------------------------------
// The position line

TEST(ProfileParse, RefusesUnusablePositionLines) {
  struct Case {
    std::vector<PartInput> file;
    std::uint64_t index;
    std::string message;
  };
  // The index counts from zero, so with two geometries 2 is already out of range. The last two
  // lines are refused for their segments: one has a gap between x = 1 and x = 5, the other has a
  // single vertex and no segment.
  const Case cases[] = {
      {{corner_line(), corner_line()}, 3, "Did not receive 3 geometries in the position line file"},
      {{corner_line(), corner_line()}, 2, "Did not receive 2 geometries in the position line file"},
      {{PointsInput{{{0, 0, 0}, {1, 1, 1}}, {}, {}}}, 0, "Expected a line as position line geometry"},
      {{LineInput{{{0, 0, 0}, {1, 0, 0}, {5, 0, 0}, {6, 0, 0}}, segs({{0, 1}, {2, 3}}), {}, {}, {}}},
       0,
       "Expect a single continuous position line"},
      {{LineInput{{{0, 0, 0}}, {}, {}, {}, {}}}, 0, "Expect a single continuous position line"},
  };
  for (const auto& c : cases) {
    ProfileParser parser = ProfileParser::create("P1");
    parser.position_line_parser = reader_of(c.file);
    parser.position_line_idx = c.index;
    auto r = parse(parser);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A NaN or infinity in an input vertex stops the parse, and the message gives the file and the
// zero-based vertex index. The cases cover the position line, section lines, section points and
// the depth of real-world points.
TEST(ProfileParse, CoordinatesThatAreNotFiniteFailTheProfileNamingFileAndVertex) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    LineInput line;
    std::vector<PartInput> part;
    CoordinateSpace space;
    std::string message;
  };
  const LineInput corner = corner_line();
  LineInput bad_line = corner;
  bad_line.vertices[1].y = inf;
  const Case cases[] = {
      {"position line", bad_line, {}, CoordinateSpace::Paper2d,
       "`line.shp`: vertex 1 has a coordinate that is not a finite number: (10, inf, 5)"},
      {"section depth", corner, {LineInput{{{0, -10, 0}, {5, nan, 0}}, segs({{0, 1}}), {}, {}, {}}},
       CoordinateSpace::Paper2d, "`part.shp`: vertex 1 has a coordinate that is not a finite number: (5, NaN, 0)"},
      {"section point", corner, {PointsInput{{{1, -1, 0}, {2, -2, 0}, {-inf, -3, 0}}, {}, {}}},
       CoordinateSpace::Paper2d, "`part.shp`: vertex 2 has a coordinate that is not a finite number: (-inf, -3, 0)"},
      {"real-world depth", corner, {PointsInput{{{0, 0, nan}}, {}, {}}}, CoordinateSpace::RealWorld3d,
       "`part.shp`: vertex 0 has a coordinate that is not a finite number: (0, 0, NaN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProfileSubParser> subs;
    if (!c.part.empty()) subs.push_back(sub("Horizon", c.part, c.space));
    auto r = parse(parser_with(std::move(subs), c.line));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ProfileParse, WithoutSubParsersYieldsThePositionLineOnly) {
  LineInput line = corner_line();
  line.attributes = {{fak::Oname{}, fav::String{"trace"}}, {fak::SubfeatureKind{}, fav::String{"old"}},
                     {fak::Color{}, fav::Integer{3}}};
  ProfileParser parser = parser_with({}, line);
  auto calls = std::make_shared<FakeReader::Calls>();
  parser.position_line_parser = reader_of({line}, calls);
  // Were the factor applied to the position line too, the height 5 of its vertex 1 would come out
  // as 15 and the comparison with the input vertices would fail.
  parser.exaggeration = 3;
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header.name, "P1");
  ASSERT_EQ(r->parts.size(), 1u);
  const LineMesh& out = line_part(*r, 0);
  // The kind replaced in place; z kept without exaggeration.
  EXPECT_EQ(out.header.attributes,
            (FeatureAttributeList{{fak::Oname{}, fav::String{"trace"}}, {fak::SubfeatureKind{}, fav::String{"Position Line"}},
                                  {fak::Color{}, fav::Integer{3}}}));
  EXPECT_EQ(out.vertices.vec(), line.vertices);
  EXPECT_EQ(out.primitives.vec(), line.segments);
  EXPECT_TRUE(out.header.properties.empty());
  ASSERT_EQ(calls->files.size(), 1u);
  EXPECT_EQ(calls->files[0].first, "/profiles");
  EXPECT_EQ(calls->files[0].second, "line.shp");
}

// ---------------------------------------------------------------------------
// Section drawings

TEST(ProfileParse, PlacesASectionLineAroundTheCorner) {
  // x is the distance along the position line and y the depth. The segment runs from 0 to 20 and
  // the line bends at 10, so a vertex is inserted halfway, at depth -20. With exaggeration 2 the
  // depths -10, -20 and -30 become -40 at the bend and -20 and -60 at the ends.
  LineInput section{{{0, -10, 0}, {20, -30, 0}}, segs({{0, 1}}), {{fak::Oname{}, fav::String{"h1"}}}, {1.5, 2.5}, {7}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {section}));
  ProfileParser parser = parser_with(std::move(subs));
  parser.exaggeration = 2;
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->parts.size(), 2u);
  const LineMesh& out = line_part(*r, 0);
  EXPECT_EQ(out.vertices.vec(), (std::vector<Point>{{0, 0, -20}, {10, 0, -40}, {10, 10, -60}}));
  EXPECT_EQ(out.primitives.vec(), segs({{0, 1}, {1, 2}}));
  EXPECT_EQ(out.header.attributes,
            (FeatureAttributeList{{fak::Oname{}, fav::String{"h1"}}, {fak::SubfeatureKind{}, fav::String{"Horizon"}}}));
  ASSERT_EQ(out.header.properties.size(), 2u);
  EXPECT_EQ(out.header.properties[0].property.name(), "depth");
  EXPECT_EQ(out.header.properties[0].kind, K::Vertex);
  EXPECT_EQ(out.header.properties[1].kind, K::Primitive);
  // The inserted corner repeats the values of the first input vertex.
  EXPECT_EQ(float_column(out.header, 0), (std::vector<double>{1.5, 1.5, 2.5}));
  // Splitting one input segment gives two output segments, and both carry its value 7.
  EXPECT_EQ(int_column(out.header, 1), (std::vector<std::int64_t>{7, 7}));
  // The position line comes last, unexaggerated.
  EXPECT_EQ(line_part(*r, 1).vertices.vec(), corner_line().vertices);
}

// The vertex where two section segments meet is emitted once, so the columns stay at one value per
// vertex and per segment. The points lie before the bend at 10, so no corner vertex is added.
TEST(ProfileParse, ConsecutiveSectionSegmentsShareTheirPoint) {
  LineInput section{{{2, -1, 0}, {4, -2, 0}, {6, -3, 0}}, segs({{0, 1}, {1, 2}}), {}, {1, 2, 3}, {10, 20}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {section}));
  auto r = parse(parser_with(std::move(subs)));
  ASSERT_TRUE(r) << r.error().message();
  const LineMesh& out = line_part(*r, 0);
  EXPECT_EQ(out.vertices.vec(), (std::vector<Point>{{2, 0, -1}, {4, 0, -2}, {6, 0, -3}}));
  EXPECT_EQ(out.primitives.vec(), segs({{0, 1}, {1, 2}}));
  EXPECT_EQ(float_column(out.header, 0), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(int_column(out.header, 1), (std::vector<std::int64_t>{10, 20}));
}

// With the cutoff gating a point beyond the line's length is no error. The segments that touch it
// are left out, and the vertex and segment columns have to shrink along with the geometry.
TEST(ProfileParse, CutoffDropsPairsAndRejoinsTheLine) {
  // Line length 20; the middle point lies beyond it.
  LineInput section{{{2, -1, 0}, {25, -2, 0}, {6, -3, 0}, {8, -4, 0}},
                    segs({{0, 1}, {1, 2}, {2, 3}}),
                    {},
                    {1, 2, 3, 4},
                    {10, 20, 30}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {section}));
  ProfileParser parser = parser_with(std::move(subs));
  parser.gating = ProfileGating::cutoff();
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  const LineMesh& out = line_part(*r, 0);
  // Both pairs touching x = 25 are dropped; the pair (6 -> 8) is joined to
  // the last kept vertex (none: the first pair was dropped too).
  EXPECT_EQ(out.vertices.vec(), (std::vector<Point>{{6, 0, -3}, {8, 0, -4}}));
  EXPECT_EQ(out.primitives.vec(), segs({{0, 1}}));
  EXPECT_EQ(float_column(out.header, 0), (std::vector<double>{3, 4}));
  EXPECT_EQ(int_column(out.header, 1), (std::vector<std::int64_t>{30}));

  // One more segment in front, from 2 to 4, survives the cutoff. There is now a kept vertex to
  // join to, so the gap left by x = 25 is closed with a new segment from 4 to 6.
  LineInput back{{{2, -1, 0}, {4, -1, 0}, {25, -2, 0}, {6, -3, 0}, {8, -4, 0}},
                 segs({{0, 1}, {1, 2}, {2, 3}, {3, 4}}),
                 {},
                 {1, 2, 3, 4, 5},
                 {10, 20, 30, 40}};
  // subs was moved from, and clear() puts it into a known empty state before it is filled again.
  subs.clear();
  subs.push_back(sub("Horizon", {back}));
  parser = parser_with(std::move(subs));
  parser.gating = ProfileGating::cutoff();
  r = parse(parser);
  ASSERT_TRUE(r);
  const LineMesh& rejoined = line_part(*r, 0);
  EXPECT_EQ(rejoined.vertices.vec(), (std::vector<Point>{{2, 0, -1}, {4, 0, -1}, {6, 0, -3}, {8, 0, -4}}));
  // (4 -> 6) joins the kept vertex of the first pair and counts for the pair (6 -> 8).
  EXPECT_EQ(rejoined.primitives.vec(), segs({{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(float_column(rejoined.header, 0), (std::vector<double>{1, 2, 4, 5}));
  // The values 20 and 30 belong to the two dropped pairs, so the joining segment takes 40 from the
  // pair after the gap.
  EXPECT_EQ(int_column(rejoined.header, 1), (std::vector<std::int64_t>{10, 40, 40}));
}

// Points are mapped like line vertices: 5 lies on the first leg, 15 is 5 past the bend and lands
// at (10, 5), and 30 exceeds the length of 20. The input z of 9 has no effect, since the height is
// y times the exaggeration.
TEST(ProfileParse, SectionPointSets) {
  PointsInput points{{{5, -1, 9}, {15, -2, 9}, {30, -3, 9}}, {}, {1, 2, 3}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Samples", {points}));
  ProfileParser parser = parser_with(std::move(subs));
  parser.gating = ProfileGating::cutoff();
  parser.exaggeration = 10;
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  const auto* out = r->parts.at(0).get<BufferedPointSet>();
  ASSERT_NE(out, nullptr);
  // x is the distance along the line, y the depth; the third point is dropped.
  EXPECT_EQ(out->points, (std::vector<Point>{{5, 0, -10}, {10, 5, -20}}));
  EXPECT_EQ(float_column(out->header, 0), (std::vector<double>{1, 2}));

  // Under the gating that parser_with leaves in place, a distance of -1, before the start of the
  // line, fails the parse.
  PointsInput negative{{{-1, -1, 0}}, {}, {}};
  subs.clear();
  subs.push_back(sub("Samples", {negative}));
  auto failed = parse(parser_with(std::move(subs)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "There should be a segment");
}

// The factor is the line length over the greatest distance, 20 / 40 = 0.5, and applies to
// distances alone, so the depths -2 and -4 stay. A margin of 1.0 accepts up to 20 * (1 + 1.0) =
// 40, which the widest part just reaches.
TEST(ProfileParse, ScalingGatingsScaleAllPaperPartsByOneFactor) {
  // The corner line is 20 long. The widest part reaches 40, the other only
  // 30: both are halved, so x = 30 lands at 15, not at the line's end.
  const struct {
    ProfileGating gating;
  } cases[] = {{ProfileGating::absolute_scale()}, {ProfileGating::scale_with_margin(1.0)}};
  for (const auto& c : cases) {
    LineInput section{{{0, -2, 0}, {30, -2, 0}}, segs({{0, 1}}), {}, {}, {}};
    PointsInput wide{{{40, -4, 0}, {10, -4, 0}}, {}, {}};
    std::vector<ProfileSubParser> subs;
    subs.push_back(sub("Horizon", {section}));
    subs.push_back(sub("Samples", {wide}));
    ProfileParser parser = parser_with(std::move(subs));
    parser.gating = c.gating;
    auto r = parse(parser);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->parts.size(), 3u);
    EXPECT_EQ(line_part(*r, 0).vertices.vec(), (std::vector<Point>{{0, 0, -2}, {10, 0, -2}, {10, 5, -2}}));
    const auto* points = r->parts.at(1).get<BufferedPointSet>();
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->points, (std::vector<Point>{{10, 10, -4}, {5, 0, -4}}));
  }
}

// ---------------------------------------------------------------------------
// Real-world parts

TEST(ProfileParse, RealWorldLinesSnapOntoTheLine) {
  // A straight position line of length 100 along x; epsilon 5.
  const LineInput straight{{{0, 0, 0}, {100, 0, 0}}, segs({{0, 1}}), {}, {}, {}};
  // The distances from the line are 1, 2, 2, 9 and 1, so the fourth point is the one beyond
  // epsilon. Kept points take the line's y of 0, and their depths are doubled by the exaggeration.
  LineInput part{{{0, 1, -1}, {30, 2, -2}, {30, 2, -2}, {60, 9, -3}, {100, -1, -4}},
                 segs({{0, 1}, {1, 2}, {2, 3}, {3, 4}}),
                 {},
                 {1, 2, 3, 4, 5},
                 {10, 20, 30, 40}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {part}, CoordinateSpace::RealWorld3d));
  ProfileParser parser = parser_with(std::move(subs), straight);
  parser.gating = ProfileGating::cutoff();
  parser.exaggeration = 2;
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  const LineMesh& out = line_part(*r, 0);
  // The repeated point is emitted once; the point 9 away is dropped and its
  // neighbours are joined.
  EXPECT_EQ(out.vertices.vec(), (std::vector<Point>{{0, 0, -2}, {30, 0, -4}, {100, 0, -8}}));
  EXPECT_EQ(out.primitives.vec(), segs({{0, 1}, {1, 2}}));
  EXPECT_EQ(float_column(out.header, 0), (std::vector<double>{1, 2, 5}));
  // The joined segment from 30 to 100 carries 20, the value of the segment between the two
  // repeated points. In the section cutoff the joining segment takes the value after the gap
  // instead.
  EXPECT_EQ(int_column(out.header, 1), (std::vector<std::int64_t>{10, 20}));

  // A margin gating checks the part's box first: 10 high against a flat line.
  subs.clear();
  subs.push_back(sub("Horizon", {part}, CoordinateSpace::RealWorld3d));
  parser = parser_with(std::move(subs), straight);
  // The same part passed under the plain cutoff. Its extent in y, from -1 to 9, now ends the
  // parse, although dropping the one distant point would have been enough.
  parser.gating = ProfileGating::cutoff_with_margin(0.05);
  auto refused = parse(parser);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().cause_as<ParserError>()->as<parser_error::ProfileInputBoxTooLarge>());
  // A part that fits the box but strays from the line.
  const LineInput corner{{{0, 0, 0}, {100, 0, 0}, {100, 100, 0}}, segs({{0, 1}, {1, 2}}), {}, {}, {}};
  // This part and the corner line both span 0 to 100 in x and y, so the box check passes. The
  // middle point (50, 50) is 50 away from either leg, ten times the epsilon.
  LineInput astray{{{0, 0, 0}, {50, 50, 0}, {100, 100, 0}}, segs({{0, 1}, {1, 2}}), {}, {}, {}};
  subs.clear();
  subs.push_back(sub("Horizon", {astray}, CoordinateSpace::RealWorld3d));
  parser = parser_with(std::move(subs), corner);
  parser.gating = ProfileGating::scale_with_margin(0.05);
  refused = parse(parser);
  ASSERT_FALSE(refused);
  const auto* e = refused.error().cause_as<ParserError>()->as<parser_error::ProfilePointOutsideOfEpsilonDistance>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->epsilon_distance, 5);
  EXPECT_EQ(e->point_distance, 50);
}

// Real-world points too far from the line are dropped one by one. A part that loses all its points
// stays in the result as an empty point set, with its property column emptied too, so the parts
// after it keep their places.
TEST(ProfileParse, RealWorldPointSetsAndAllDroppedParts) {
  const LineInput straight{{{0, 0, 0}, {100, 0, 0}}, segs({{0, 1}}), {}, {}, {}};
  PointsInput far{{{10, 50, 1}, {20, 60, 1}}, {}, {1, 2}};
  PointsInput near{{{10, 1, 1}}, {}, {7}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Samples", {far, near}, CoordinateSpace::RealWorld3d));
  ProfileParser parser = parser_with(std::move(subs), straight);
  parser.gating = ProfileGating::cutoff();
  parser.exaggeration = 4;
  auto r = parse(parser);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->parts.size(), 3u);
  const auto* dropped = r->parts[0].get<BufferedPointSet>();
  ASSERT_NE(dropped, nullptr);
  EXPECT_TRUE(dropped->points.empty());
  EXPECT_EQ(dropped->header.properties.at(0).property.len(), 0u);
  const auto* kept = r->parts[1].get<BufferedPointSet>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->points, (std::vector<Point>{{10, 0, 4}}));
  EXPECT_EQ(float_column(kept->header, 0), (std::vector<double>{7}));
}

// ---------------------------------------------------------------------------
// Parts of every kind

TEST(ProfileParse, SkipsEmptyPartsAndKeepsTheOrder) {
  // Each sub-parser yields an empty geometry and one with content. The empty ones leave no part
  // behind, unlike a part whose points were all dropped, so the three results are the line of A,
  // the point of B and the position line.
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("A", {PointsInput{}, LineInput{{{1, -1, 0}, {2, -1, 0}}, segs({{0, 1}}), {}, {}, {}}}));
  subs.push_back(sub("B", {LineInput{}, PointsInput{{{3, -3, 0}}, {}, {}}}));
  // Has to exist before the parse, since it collects the log events checked below.
  helper::tracing::ScopedCapture capture;
  auto r = parse(parser_with(std::move(subs)));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->parts.size(), 3u);
  EXPECT_NE(r->parts[0].get<LineMesh>(), nullptr);
  EXPECT_EQ(r->parts[0].header().attributes, kind_attribute("A"));
  EXPECT_NE(r->parts[1].get<BufferedPointSet>(), nullptr);
  EXPECT_EQ(r->parts[1].header().attributes, kind_attribute("B"));
  EXPECT_EQ(r->parts[2].header().attributes, kind_attribute("Position Line"));
  std::vector<std::string> skipped;
  for (const auto& e : capture.events()) {
    if (e.level == helper::tracing::Level::Info && e.message.starts_with("Skipping")) skipped.push_back(e.message);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"Skipping empty pointset", "Skipping empty multiline"}));
}

// A surface among the parts ends the parse, and so does an error from a part's reader, whose
// message arrives unchanged.
TEST(ProfileParse, RefusesOtherPartKindsAndPassesSubParserErrors) {
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Surface", {TinInput{}}));
  auto tin = parse(parser_with(std::move(subs)));
  ASSERT_FALSE(tin);
  EXPECT_EQ(tin.error().message(), "Got a unsupported geometry kind for profile subfeatures");

  subs.clear();
  subs.push_back(ProfileSubParser{
      "Fault", "f.shp",
      std::make_unique<FakeReader>(
          [] { return helper::Result<SubdividedGeometry>(std::unexpected(helper::Report::msg("broken shapefile"))); },
          std::make_shared<FakeReader::Calls>()),
      CoordinateSpace::Paper2d});
  auto failed = parse(parser_with(std::move(subs)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "broken shapefile");
}

TEST(ProfileParse, GatingErrorsEndTheParse) {
  // The accepted length is 20 * 1.05 = 21 and the segment ends at 25, so the line is not scaled
  // down to fit; the error carries both numbers.
  LineInput too_long{{{0, -1, 0}, {25, -2, 0}}, segs({{0, 1}}), {}, {}, {}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {too_long}));
  auto r = parse(parser_with(std::move(subs)));  // ScaleWithMargin(0.05) on length 20: 21 at most
  ASSERT_FALSE(r);
  const auto* e = r.error().cause_as<ParserError>()->as<parser_error::ProfilePointOutsideOfPositionLine>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_accepted_length, 21);
  EXPECT_EQ(e->point_length, 25);
}

// The last segment returns to vertex 0, which is no longer the latest emitted vertex. It is
// therefore written again at the end together with its value 1, giving four vertices, four vertex
// values and three segments.
TEST(ProfileParse, ClosedRingsKeepTheirPropertiesOnTheRightVertices) {
  // A ring that ends on its first vertex, drawn on a line of length 20.
  LineInput ring{{{2, -1, 0}, {4, -2, 0}, {6, -1, 0}}, segs({{0, 1}, {1, 2}, {2, 0}}), {}, {1, 2, 3}, {10, 20, 30}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Lens", {ring}));
  auto r = parse(parser_with(std::move(subs)));
  ASSERT_TRUE(r) << r.error().message();
  const LineMesh& out = line_part(*r, 0);
  EXPECT_EQ(out.vertices.vec(), (std::vector<Point>{{2, 0, -1}, {4, 0, -2}, {6, 0, -1}, {2, 0, -1}}));
  EXPECT_EQ(float_column(out.header, 0), (std::vector<double>{1, 2, 3, 1}));
  EXPECT_EQ(int_column(out.header, 1), (std::vector<std::int64_t>{10, 20, 30}));
}

// One value for two vertices is refused as a mismatch; reading the column by vertex index would
// run past its end.
TEST(ProfileParse, RefusesColumnsShorterThanTheirItems) {
  LineInput short_column{{{2, -1, 0}, {4, -2, 0}}, segs({{0, 1}}), {}, {1}, {}};
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {short_column}));
  auto r = parse(parser_with(std::move(subs)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Points and properties not matching for profile part import");
}

// The parser is const and parsed twice, so a parse must not use up the sub-parsers and readers it
// holds.
TEST(ProfileParse, OneParserServesSeveralParses) {
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Horizon", {LineInput{{{1, -1, 0}, {2, -1, 0}}, segs({{0, 1}}), {}, {}, {}}}));
  const ProfileParser parser = parser_with(std::move(subs));
  auto first = parse(parser);
  auto second = parse(parser);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(line_part(*first, 0).vertices.vec(), line_part(*second, 0).vertices.vec());
}

// parse_file returns an operation that has to be run before a file is touched. Here it is created
// and destroyed without being run, and the reader's request list stays empty both times.
TEST(ProfileParse, NothingIsReadBeforeTheOperationRuns) {
  auto calls = std::make_shared<FakeReader::Calls>();
  ProfileParser parser = ProfileParser::create("P1");
  parser.position_line_parser = reader_of({corner_line()}, calls);
  {
    auto operation = parser.parse_file("/profiles", "line.shp");
    EXPECT_TRUE(calls->files.empty());
  }
  EXPECT_TRUE(calls->files.empty());
}

}  // namespace
}  // namespace oxa::parsers::profile_parser
