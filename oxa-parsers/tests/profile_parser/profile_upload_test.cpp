// The upload form of the profile parser against its buffered form: the same
// parts, vertices, segments and property values reach the request stream.
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/upload_sink.hpp"

namespace oxa::parsers::profile_parser {
namespace {

using namespace fixtures;
namespace upload = network::sending_geometry;
namespace proto = network::proto;
using geometry::Point;
using geometry::SubdividedGeometry;

// A stand-in for the create_feature2 call that records every item.
struct Recorded {
  std::mutex mutex;
  std::vector<proto::CreateFeatureItem> items;
  bool ended_whole = false;
};

class RecordingCall final : public upload::CallTask {
 public:
  RecordingCall(std::shared_ptr<Recorded> rec, upload::UploadReceiver items)
      : rec_(std::move(rec)), aborter_(items.aborter()) {
    thread_ = std::thread([rec = rec_, items = std::move(items)]() mutable {
      for (;;) {
        std::optional<upload::UploadItem> item;
        const auto status = items.recv(item);
        std::lock_guard lock(rec->mutex);
        if (status != upload::UploadChannel::Status::Item) {
          rec->ended_whole = status == upload::UploadChannel::Status::Ended;
          return;
        }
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
    reply.response.mutable_description()->set_id(42);
    return reply;
  }
  void cancel() override { aborter_.abort(); }

 private:
  std::shared_ptr<Recorded> rec_;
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

// One geometry as the server would rebuild it from the stream.
struct ReceivedPart {
  proto::Header header;
  std::vector<Point> vertices;
  std::vector<std::vector<std::uint64_t>> primitives;
  std::map<std::uint32_t, std::vector<double>> float_values;  // by property index
  std::map<std::uint32_t, std::vector<std::int64_t>> int_values;
  bool ended = false;
};

template <class T>
std::vector<T> numbers(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The feature (its Header has no collection) and its parts in Header order.
struct Received {
  ReceivedPart feature;
  std::vector<ReceivedPart> parts;
};

Received rebuild(const std::vector<proto::CreateFeatureItem>& items) {
  Received out;
  std::map<std::string, ReceivedPart*> by_id;
  std::vector<std::string> order;
  std::map<std::string, ReceivedPart> parts;
  for (const auto& item : items) {
    if (item.has_header()) {
      const auto& h = item.header();
      ReceivedPart& part = h.has_belongstocollection() ? parts[h.id()] : out.feature;
      part.header = h;
      if (h.has_belongstocollection()) order.push_back(h.id());
      by_id[h.id()] = &part;
    } else if (item.has_vertices()) {
      for (const auto& p : item.vertices().vertices()) by_id.at(item.vertices().geometry_id())->vertices.push_back({p.x(), p.y(), p.z()});
    } else if (item.has_primitives()) {
      for (const auto& p : item.primitives().primitives()) {
        by_id.at(item.primitives().geometry_id())->primitives.emplace_back(p.indices().begin(), p.indices().end());
      }
    } else if (item.has_property_values()) {
      const auto& batch = item.property_values();
      EXPECT_TRUE(batch.has_typed_values());
      const auto& column = batch.typed_values();
      ReceivedPart& part = *by_id.at(batch.geometry_id());
      if (column.value_type() == 0) {
        auto values = numbers<std::int64_t>(column.values());
        auto& list = part.int_values[batch.property_index()];
        list.insert(list.end(), values.begin(), values.end());
      } else {
        auto values = numbers<double>(column.values());
        auto& list = part.float_values[batch.property_index()];
        list.insert(list.end(), values.begin(), values.end());
      }
    } else if (item.has_geometry_end()) {
      by_id.at(item.geometry_end().geometry_id())->ended = true;
    }
  }
  for (const auto& id : order) out.parts.push_back(parts.at(id));
  return out;
}

std::vector<std::vector<std::uint64_t>> as_lists(const std::vector<geometry::Segment>& segments) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& s : segments) out.push_back({s.vertices[0], s.vertices[1]});
  return out;
}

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
  auto buffered = parse(parser);
  ASSERT_TRUE(buffered) << buffered.error().message();

  auto client = std::make_shared<RecordingClient>();
  std::vector<std::optional<std::int64_t>> ids(16);
  std::iota(ids.begin(), ids.end(), 100);
  upload::HeaderContext context;
  context.name = "Profile 7";
  auto created = upload::upload_feature(client, ids, context, [&](upload::UploadSink sink) {
    return parser.parse_file("/profiles", "line.shp", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();
  EXPECT_EQ(created->id(), 42u);

  std::vector<proto::CreateFeatureItem> items;
  {
    std::lock_guard lock(client->rec->mutex);
    items = client->rec->items;
    EXPECT_TRUE(client->rec->ended_whole);
  }
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.front().has_header());
  const Received received = rebuild(items);
  EXPECT_EQ(received.feature.header.name(), "Profile 7");
  EXPECT_EQ(static_cast<int>(received.feature.header.feature_type()), 7);
  EXPECT_TRUE(received.feature.ended);

  ASSERT_EQ(received.parts.size(), buffered->parts.size());
  for (std::size_t i = 0; i < buffered->parts.size(); ++i) {
    const auto& in_memory = buffered->parts[i];
    const ReceivedPart& streamed = received.parts[i];
    EXPECT_TRUE(streamed.ended) << i;
    ASSERT_EQ(streamed.header.properties_size(), static_cast<int>(in_memory.header().properties.size())) << i;
    if (const auto* points = in_memory.get<geometry::BufferedPointSet>()) {
      EXPECT_EQ(static_cast<int>(streamed.header.feature_type()), 0) << i;
      EXPECT_EQ(streamed.vertices, points->points) << i;
    } else {
      const auto& mesh = line_part(*buffered, i);
      EXPECT_EQ(static_cast<int>(streamed.header.feature_type()), 2) << i;
      EXPECT_EQ(streamed.vertices, mesh.vertices.vec()) << i;
      EXPECT_EQ(streamed.primitives, as_lists(mesh.primitives.vec())) << i;
    }
    const auto& properties = in_memory.header().properties;
    for (std::size_t j = 0; j < properties.size(); ++j) {
      EXPECT_EQ(streamed.header.properties(static_cast<int>(j)).name(), properties[j].property.name());
      const auto index = static_cast<std::uint32_t>(j);
      if (properties[j].property.property_type() == geometry::PropertyType::Float64) {
        const auto found = streamed.float_values.find(index);
        const std::vector<double> values = found == streamed.float_values.end() ? std::vector<double>{} : found->second;
        EXPECT_EQ(values, float_column(in_memory.header(), j)) << i << "/" << j;
      } else {
        const auto found = streamed.int_values.find(index);
        const std::vector<std::int64_t> values =
            found == streamed.int_values.end() ? std::vector<std::int64_t>{} : found->second;
        EXPECT_EQ(values, int_column(in_memory.header(), j)) << i << "/" << j;
      }
    }
  }
  // The scene exercised every kind of output: a placed line, a point set, a
  // snapped real-world line, then the position line.
  ASSERT_EQ(buffered->parts.size(), 4u);
  EXPECT_EQ(line_part(*buffered, 0).vertices.vec(), (std::vector<Point>{{0, 0, -20}, {10, 0, -40}, {10, 10, -60}}));
  EXPECT_EQ(line_part(*buffered, 2).vertices.vec(), (std::vector<Point>{{1, 0, -10}, {10, 3, -12}}));
}

TEST(ProfileUpload, AFailedParseSendsNoFeature) {
  std::vector<ProfileSubParser> subs;
  subs.push_back(sub("Surface", {TinInput{}}));
  const ProfileParser parser = parser_with(std::move(subs));
  auto client = std::make_shared<RecordingClient>();
  auto created = upload::upload_feature(client, {}, {}, [&](upload::UploadSink sink) {
    return parser.parse_file("/profiles", "line.shp", std::move(sink)).wait();
  });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Got a unsupported geometry kind for profile subfeatures");
  std::lock_guard lock(client->rec->mutex);
  EXPECT_FALSE(client->rec->ended_whole);
}

TEST(ProfileUpload, APositionLineErrorOpensNoCall) {
  ProfileParser parser = ProfileParser::create("P1");
  parser.position_line_parser = reader_of({PointsInput{{{0, 0, 0}}, {}, {}}});
  bool started = false;
  class NoCallClient final : public upload::FeatureStreamClient {
   public:
    explicit NoCallClient(bool& started) : started_(started) {}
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
