// A profile of a position line, a line part and a point-set part with
// properties, streamed to the OXA test server as one Profile feature and
// compared there with the in-memory form of the same profile.
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/upload_sink.hpp"
#include "profile_parser/fixtures.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

using namespace parsers::profile_parser;
using namespace parsers::profile_parser::fixtures;
namespace sg = network::sending_geometry;
namespace proto = network::proto;

// The position line runs from (1000, 2000) to (1060, 2080), so it is sqrt(60² + 80²) = 100 long,
// and the first coordinates of both parts stay within 0 to 100.
ProfileParser survey_profile() {
  const LineInput position{{{1000, 2000, 0}, {1060, 2080, 0}}, segs({{0, 1}}), {}, {}, {}};
  std::vector<ProfileSubParser> subs;
  // The two columns differ in length on purpose: three values for the three vertices, two for the
  // two segments.
  subs.push_back(sub("horizon", {LineInput{{{0, -5, 0}, {40, -8, 0}, {100, -10, 0}}, segs({{0, 1}, {1, 2}}), {},
                                           {1.5, 2.5, 3.5}, {7, 8}}}));
  subs.push_back(sub("wells", {PointsInput{{{10, -1, 0}, {55, -2, 0}, {90, -3, 0}}, {}, {11, 12, 13}}}));
  return parser_with(std::move(subs), position);
}

// Trailing bytes that do not fill a double are dropped, so 20 bytes give two values. The copy
// takes the bytes in the machine's own order and needs no alignment.
std::vector<double> doubles(const std::string& bytes) {
  std::vector<double> out(bytes.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

class ProfileToServer : public test::ServerFixture {};

TEST_F(ProfileToServer, LineAndPointSetPartsArriveAsPlacedInMemory) {
  auto clients = log_in();
  const ProfileParser parser = survey_profile();
  // The same parser runs twice, here into memory and below into the upload sink, so any difference
  // comes from the path taken and not from the input.
  auto buffered = parse(parser);
  ASSERT_TRUE(buffered) << buffered.error().message();
  ASSERT_EQ(buffered->parts.size(), 3u);  // horizon, wells, then the position line

  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 100);
  sg::HeaderContext context;
  context.name = "Profile 1";
  context.feature_class_id = 3;
  context.commit_id = 11;
  // The wait keeps the parser and the sink's work within this call.
  auto created = sg::upload_feature(client, ids, context, [&](sg::UploadSink sink) {
    return parser.parse_file("/profiles", "line.shp", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  const auto& feature = features[0];
  EXPECT_EQ(feature.id, created->id());
  // Geometry 0 is the Profile itself and part p is stored at p + 1, so three parts make four
  // geometries.
  ASSERT_EQ(feature.geometries.size(), buffered->parts.size() + 1);
  EXPECT_EQ(feature.geometries[0].header.feature_type(), proto::Profile);

  for (std::size_t p = 0; p < buffered->parts.size(); ++p) {
    SCOPED_TRACE("part " + std::to_string(p));
    const auto& stored = feature.geometries[p + 1];
    EXPECT_TRUE(stored.ended);
    EXPECT_EQ(stored.header.belongstocollection(), feature.geometries[0].header.id());
    std::vector<Point> vertices;
    std::vector<double> first_column;
    // Vertices and values may be spread over several items, so they are appended in stored order
    // before the comparison.
    for (const auto& item : stored.items) {
      if (item.has_vertices())
        for (const auto& v : item.vertices().vertices()) vertices.push_back({v.x(), v.y(), v.z()});
      if (item.has_property_values() && item.property_values().property_index() == 0) {
        const auto& values = item.property_values().typed_values();
        // Holds when each byte is zero, and also when the field has no bytes.
        EXPECT_TRUE(values.missing().find_first_not_of('\0') == std::string::npos) << "no value is missing";
        auto read = doubles(values.values());
        first_column.insert(first_column.end(), read.begin(), read.end());
      }
    }
    const auto& part = buffered->parts[p];
    if (const auto* line = part.get<LineMesh>()) {
      EXPECT_EQ(vertices, line->vertices.vec());
      EXPECT_EQ(stored.primitive_count, line->primitives.vec().size());
      // Of the two line parts just the horizon, at index 0, was given values; the position line at
      // index 2 has no column to read.
      if (p == 0) {
        EXPECT_EQ(first_column, float_column(line->header, 0));
      }
    } else {
      const auto* points = part.get<BufferedPointSet>();
      ASSERT_NE(points, nullptr);
      EXPECT_EQ(vertices, points->points);
      EXPECT_EQ(first_column, float_column(points->header, 0));
      // The literal values catch an error that both paths would share.
      EXPECT_EQ(first_column, (std::vector<double>{11, 12, 13}));
    }
  }
}

}  // namespace
}  // namespace oxa::api
