// Each reader's upload form against its buffered form: the same parts,
// vertices, segments and attributes reach the request stream.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
namespace upload = network::sending_geometry;
namespace proto = network::proto;
using geometry::Point;

struct Recorded {
  std::mutex mutex;
  std::vector<proto::CreateFeatureItem> items;
};

class RecordingCall final : public upload::CallTask {
 public:
  RecordingCall(std::shared_ptr<Recorded> rec, upload::UploadReceiver items) : aborter_(items.aborter()) {
    thread_ = std::thread([rec = std::move(rec), items = std::move(items)]() mutable {
      for (;;) {
        std::optional<upload::UploadItem> item;
        if (items.recv(item) != upload::UploadChannel::Status::Item) return;
        std::lock_guard lock(rec->mutex);
        rec->items.push_back(upload::to_message(*item));
      }
    });
  }
  ~RecordingCall() override {
    if (thread_.joinable()) {
      aborter_.abort();
      thread_.join();
    }
  }
  helper::Result<upload::CreateFeatureReply> wait() override {
    thread_.join();
    upload::CreateFeatureReply reply;
    reply.response.mutable_description()->set_id(1);
    return reply;
  }
  void cancel() override { aborter_.abort(); }

 private:
  upload::UploadChannel::Aborter aborter_;
  std::thread thread_;
};

class RecordingClient final : public upload::FeatureStreamClient {
 public:
  upload::CallHandle start_create_feature2(upload::UploadReceiver items) const override {
    return std::make_unique<RecordingCall>(rec, std::move(items));
  }
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
};

struct StreamedPart {
  std::vector<Point> vertices;
  std::vector<std::vector<std::uint64_t>> primitives;
  std::vector<std::string> attribute_names;
};

// The parts (headers that belong to a collection) in the order announced.
std::vector<StreamedPart> rebuild(const std::vector<proto::CreateFeatureItem>& items) {
  std::map<std::string, StreamedPart> parts;
  std::vector<std::string> order;
  for (const auto& item : items) {
    if (item.has_header() && item.header().has_belongstocollection()) {
      order.push_back(item.header().id());
      auto& part = parts[item.header().id()];
      for (const auto& a : item.header().feature_attribute_values()) part.attribute_names.push_back(a.name());
    } else if (item.has_vertices()) {
      for (const auto& p : item.vertices().vertices()) {
        parts[item.vertices().geometry_id()].vertices.push_back({p.x(), p.y(), p.z()});
      }
    } else if (item.has_primitives()) {
      for (const auto& p : item.primitives().primitives()) {
        parts[item.primitives().geometry_id()].primitives.emplace_back(p.indices().begin(), p.indices().end());
      }
    }
  }
  std::vector<StreamedPart> out;
  for (const auto& id : order) out.push_back(parts.at(id));
  return out;
}

struct Case {
  const char* name;
  std::shared_ptr<SinkReader> reader;
  fx::LayerSpec layer;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


class UploadForm : public ::testing::TestWithParam<Case> {};

TEST_P(UploadForm, StreamsWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  fx::TempDir dir;
  fx::write_shapefile(dir.path() / "f.shp", c.layer);
  const BufferedParser& buffered_reader = *c.reader;
  auto buffered = buffered_reader.parse_file(dir.path(), "f.shp").wait();
  ASSERT_TRUE(buffered) << buffered.error().message();

  auto client = std::make_shared<RecordingClient>();
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 10);
  const UploadParser& upload_reader = *c.reader;
  auto created = upload::upload_feature(client, ids, {}, [&](upload::UploadSink sink) {
    return upload_reader.parse_file(dir.path(), "f.shp", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();
  std::vector<proto::CreateFeatureItem> items;
  {
    std::lock_guard lock(client->rec->mutex);
    items = client->rec->items;
  }
  const auto streamed = rebuild(items);
  ASSERT_EQ(streamed.size(), buffered->parts.size());
  for (std::size_t i = 0; i < streamed.size(); ++i) {
    const auto& part = buffered->parts[i];
    std::vector<std::string> names;
    for (const auto& [key, value] : part.header().attributes) names.push_back(key.to_attribute_name());
    EXPECT_EQ(streamed[i].attribute_names, names) << i;
    if (const auto* points = part.get<geometry::BufferedPointSet>()) {
      EXPECT_EQ(streamed[i].vertices, points->points) << i;
    } else {
      const auto* mesh = part.get<geometry::BufferedMesh<geometry::Segment>>();
      ASSERT_NE(mesh, nullptr);
      EXPECT_EQ(streamed[i].vertices, mesh->vertices.vec()) << i;
      std::vector<std::vector<std::uint64_t>> segments;
      for (const auto& s : mesh->primitives.vec()) segments.push_back({s.vertices[0], s.vertices[1]});
      EXPECT_EQ(streamed[i].primitives, segments) << i;
    }
  }
}

fx::LayerSpec lines() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbLineString;
  spec.fields = {{"Name", OFTString}, {"depth", OFTReal}};
  spec.features = {{"LINESTRING (0 0, 1 0, 2 1)", {std::string("L1"), 1.0}},
                   {"LINESTRING (5 5 1, 6 6 2)", {std::string("L2"), 2.0}}};
  return spec;
}

fx::LayerSpec points() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}};
  for (int i = 0; i < 5000; ++i) spec.features.push_back({fmt::format("POINT ({} {})", i, -i), {i, 0.5 * i}});
  return spec;
}

std::shared_ptr<SinkReader> second_line() {
  auto reader = std::make_shared<ShapefileParser>();
  reader->model_name = "L2";
  return reader;
}

std::shared_ptr<SinkReader> cloud() {
  auto reader = std::make_shared<MergeShapefileParser>();
  reader->model_name = "cloud";
  return reader;
}

INSTANTIATE_TEST_SUITE_P(Readers, UploadForm,
                         ::testing::Values(Case{"shapefile", second_line(), lines()},
                                           Case{"collection", std::make_shared<ShapefileCollectionParser>(), lines()},
                                           Case{"point_cloud", cloud(), points()}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::parsers::gdal_based
