// Every grid kind streamed through the readers' upload sink to the OXA test
// server over TLS: what the server decoded and stored is what the buffered
// form of the same reader keeps, value for value, and the server's own view
// (kind, bounds, time axis, values, box) agrees.
#include <gtest/gtest.h>

#include <numeric>

#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/grid_samples.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace proto = network::proto;

class GridSinkToServer : public test::ServerFixture, public ::testing::WithParamInterface<kit::GridSample> {};

using test::stored_items;

TEST_P(GridSinkToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const kit::GridSample& sample = GetParam();
  const kit::ScriptedReader reader(sample.write);
  const parsers::BufferedParser& buffered_form = reader;
  auto buffered = buffered_form.parse_file("/nowhere", "file").wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = buffered->header.name;
  header.feature_class_id = 3;
  const parsers::UploadParser& upload_form = reader;
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file("/nowhere", "file", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  // The server's own decoding of the one part.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_EQ(part.header.temporal_z_axis(), sample.temporal);
  ASSERT_FALSE(part.properties.empty());
  EXPECT_EQ(part.properties[0].count, sample.values);
  EXPECT_EQ(part.properties[0].float32s.size(), sample.values);
  EXPECT_TRUE(part.ended);
  ASSERT_TRUE(part.box);
  if (test_server::is_grid_kind(part.header.feature_type())) {
    ASSERT_TRUE(part.grid);
    const auto& bound = part.header.grid_extras().bounds();
    const auto* kept = buffered->parts[0].get<geometry::BufferedVoxet>();
    if (kept) {
      EXPECT_EQ(static_cast<std::int64_t>(bound.upper().w()), kept->bound.upper.z);
      // The oriented box starts at the grid's origin and spans du * ni.
      EXPECT_DOUBLE_EQ(part.box->o().x(), buffered->header.origin.x);
      EXPECT_DOUBLE_EQ(part.box->u().x(), kept->orientation.u_direction.u * double(kept->bound.upper.x));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, GridSinkToServer,
                         ::testing::ValuesIn(kit::grid_samples().begin(), kit::grid_samples().end()),
                         [](const ::testing::TestParamInfo<kit::GridSample>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
