// The upload form of the profile parser against its buffered form: the same
// parts, vertices, segments and property values reach the request stream.
#include <numeric>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/upload_sink.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/recording.hpp"

namespace oxa::parsers::profile_parser {
namespace {

using namespace fixtures;
namespace upload = network::sending_geometry;
namespace kit = oxa::testing::reader_kit;
using geometry::Point;
using geometry::SubdividedGeometry;

// One parser goes through both forms and the recorded results are compared. The scene has a
// section line that bends at the corner, an empty point set, a filled one and a real-world line,
// so with the position line five inputs give four parts.
TEST(ProfileUpload, StreamsTheSameGeometryAsTheBufferedForm) {
  const auto make_parser = [] {
    const LineInput straight{{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, segs({{0, 1}, {1, 2}}), {}, {}, {}};
    std::vector<ProfileSubParser> subs;
    subs.push_back(sub("Horizon",
                       {LineInput{{{0, -10, 0}, {20, -30, 0}}, segs({{0, 1}}), {}, {1.5, 2.5}, {7}},
                        PointsInput{}, PointsInput{{{5, -1, 0}, {15, -2, 0}}, {}, {3, 4}}}));
    subs.push_back(sub("Fault", {LineInput{{{1, 0.1, -5}, {10, 3, -6}}, segs({{0, 1}}), {}, {8, 9}, {}}},
                       CoordinateSpace::RealWorld3d));
    ProfileParser parser = parser_with(std::move(subs), straight);
    parser.exaggeration = 2;
    parser.gating = ProfileGating::cutoff();
    return parser;
  };
  const ProfileParser parser = make_parser();
  auto both = kit::run_both_forms(parser, "/profiles", "line.shp");
  ASSERT_TRUE(both) << both.error().format();
  const auto diffs = kit::differences(both->from_memory, both->from_upload);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  EXPECT_EQ(both->from_upload.feature.kind, geometry::PartKind::Profile);
  ASSERT_EQ(both->from_upload.parts.size(), 4u);
  EXPECT_EQ(both->from_upload.parts[1].kind, geometry::PartKind::PointSet);
  // Two results that both lack properties would show no differences either, so their presence is
  // checked separately.
  EXPECT_FALSE(both->from_upload.parts[0].properties.empty());

  const auto& buffered = both->buffered;
  // The scene exercised every kind of output: a placed line, a point set, a
  // snapped real-world line, then the position line.
  ASSERT_EQ(buffered.parts.size(), 4u);
  EXPECT_EQ(line_part(buffered, 0).vertices.vec(), (std::vector<Point>{{0, 0, -20}, {10, 0, -40}, {10, 10, -60}}));
  // Snapping moves (1, 0.1) to (1, 0), while (10, 3) already lies on the second leg. Unlike a
  // section line, a real-world line gets no extra vertex at the corner (10, 0).
  EXPECT_EQ(line_part(buffered, 2).vertices.vec(), (std::vector<Point>{{1, 0, -10}, {10, 3, -12}}));
}

// The surface is met after the position line has been accepted, when the upload call is already
// open, so the call has to end as abandoned and not as a finished feature.
TEST(ProfileUpload, AFailedParseSendsNoFeature) {
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Surface", {TinInput{}}));
  const ProfileParser parser = parser_with(std::move(subs));
  auto client = std::make_shared<kit::RecordingClient>();
  auto created = upload::upload_feature(client, {}, {}, [&](upload::UploadSink sink) {
    return parser.parse_file("/profiles", "line.shp", std::move(sink)).wait();
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Got a unsupported geometry kind for profile subfeatures");
  EXPECT_EQ(client->rec->wait_end(), upload::UploadChannel::Status::Abandoned);
}

// A point set cannot serve as the position line. This error comes before the client is asked to
// open a call, so start_create_feature2 must not run at all.
TEST(ProfileUpload, APositionLineErrorOpensNoCall) {
  ProfileParser parser = ProfileParser::create("P1");
  parser.position_line_parser = reader_of({PointsInput{{{0, 0, 0}}, {}, {}}});
  bool started = false;
  class NoCallClient final : public upload::FeatureStreamClient {
   public:
    explicit NoCallClient(bool& started) : started_(started) {}
    // The method is const but can still set the flag, because started_ refers to a bool outside
    // the object.
    upload::CallHandle start_create_feature2(upload::UploadReceiver) const override {
      started_ = true;
      return nullptr;
    }
    bool& started_;
  };
  auto created = upload::upload_feature(std::make_shared<NoCallClient>(started), {}, {}, [&](upload::UploadSink sink) {
    return parser.parse_file("/profiles", "line.shp", std::move(sink)).wait();
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Expected a line as position line geometry");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace oxa::parsers::profile_parser
