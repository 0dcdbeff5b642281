// Uploads of every geometry kind to the OXA test server through the request
// layer and the engine, compared item by item with what the upload side sent.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace sg = network::sending_geometry;
namespace geo = geometry;
using geo::FeaturePropertyKind;
using geo::PropertyType;

// Passes the upload channel's items on to the real call and keeps their encoding.
class TeeClient final : public sg::FeatureStreamClient {
 public:
  explicit TeeClient(std::shared_ptr<const sg::FeatureStreamClient> inner) : inner_(std::move(inner)) {}

  // Puts a second channel between the upload side and the real call: the inner client reads from
  // rx, while the task's thread takes items from the original channel, records them and passes
  // them to tx.
  sg::CallHandle start_create_feature2(sg::UploadReceiver items) const override {
    auto [tx, rx] = sg::UploadChannel::create(sg::kUploadChannelCapacity, true);
    return std::make_unique<Task>(inner_->start_create_feature2(std::move(rx)), std::move(items), std::move(tx), sent);
  }

  // Shared with the tasks, whose thread appends without a lock. Read it once wait() has returned,
  // since that joins the thread.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();

 private:
  class Task final : public sg::CallTask {
   public:
    // The aborter is taken in the initializer list, before the body moves items into the thread;
    // after that move it is the task's remaining hold on the source channel.
    Task(sg::CallHandle inner, sg::UploadReceiver items, sg::UploadHandle tx,
         std::shared_ptr<std::vector<std::string>> sent)
        : inner_(std::move(inner)), aborter_(items.aborter()) {
      forward_ = std::thread([items = std::move(items), tx = std::move(tx), sent]() mutable {
        for (;;) {
          std::optional<sg::UploadItem> item;
          auto status = items.recv(item);
          if (status == sg::UploadChannel::Status::Item) {
            std::string bytes;
            // The item is encoded before send moves it away. One that the real call then refuses
            // is therefore still in the record.
            sg::append_encoded(*item, bytes);
            sent->push_back(std::move(bytes));
            // A refused send means that the real call takes no more items, so the source channel
            // is closed too and the forwarding ends without complete().
            if (!tx.send(std::move(*item))) {
              items.close();
              return;
            }
            continue;
          }
          // An orderly end is passed on as complete(). After any other status the thread leaves
          // without it, so a broken-off upload is not turned into a finished one.
          if (status == sg::UploadChannel::Status::Ended) tx.complete();
          return;  // releasing tx ends (or abandons) the real stream
        }
      });
    }
    // Aborting comes first because the thread may be blocked in recv, and the join would then not
    // return. After wait() the thread is no longer joinable and the join is skipped; a std::thread
    // destroyed while joinable would end the process.
    ~Task() override {
      aborter_.abort();
      if (forward_.joinable()) forward_.join();
    }
    // Joins before asking for the reply, so the whole record is in place when the caller goes on.
    // It may be called once: a second join of the same thread throws.
    helper::Result<sg::CreateFeatureReply> wait() override {
      forward_.join();
      return inner_->wait();
    }
    void cancel() override { aborter_.abort(); }

   private:
    sg::CallHandle inner_;
    sg::UploadChannel::Aborter aborter_;
    std::thread forward_;
  };

  std::shared_ptr<const sg::FeatureStreamClient> inner_;
};

// Every property type, with a value absent every fifth item.
sg::PropertyDeclarations all_types(FeaturePropertyKind kind) {
  sg::PropertyDeclarations d;
  // The cast relies on the enumerators running from 0 without gaps. Their order is also the order
  // of the columns, so Int64 becomes property 0, which the arrival test uses to count values.
  for (int t = 0; t < int(geo::kPropertyTypeCount); ++t) {
    auto type = static_cast<PropertyType>(t);
    d.push_back({kind, sg::UploadProperty::new_of_type(type, std::string(geo::property_type_name(type)))});
  }
  return d;
}

// Pushes the value of item i to each declared property, so the columns grow in step with the
// items. Int64 gets i - 7, for example, so item 0 holds -7. Items 3, 8, 13 and so on get an absent
// value in all columns.
helper::Result<void> push_values(std::vector<sg::PropertyEntry>& entries, std::size_t i) {
  const bool absent = i % 5 == 3;
  for (auto& e : entries) {
    geo::PushOperation op = geo::PushOperation::ready(0);
    auto& p = e.property;
    // Gives a filled optional or an empty one. decltype(v) keeps the type of the argument, which
    // is why the values below are cast or built with their exact type.
    auto opt = [&](auto v) { return absent ? std::nullopt : std::optional<decltype(v)>(v); };
    switch (p.property_type()) {
      case PropertyType::Int64: op = p.push_int64(opt(std::int64_t(i) - 7)); break;
      case PropertyType::Float64: op = p.push_float64(opt(double(i) * 0.25)); break;
      case PropertyType::Float32: op = p.push_float32(opt(float(i) * 0.5f)); break;
      case PropertyType::Bool: op = p.push_bool(opt(i % 2 == 0)); break;
      case PropertyType::String: op = p.push_string(opt(std::string("v") + std::to_string(i))); break;
      case PropertyType::VecInt64: op = p.push_vec_int64(opt(std::vector<std::int64_t>{std::int64_t(i), -1})); break;
      // The length goes 0, 1, 2 and round again, so item 0 sends a list that is present but empty,
      // unlike item 3, whose list is absent.
      case PropertyType::VecFloat64: op = p.push_vec_float64(opt(std::vector<double>(i % 3, 1.5))); break;
      case PropertyType::VecFloat32: op = p.push_vec_float32(opt(std::vector<float>{2.5f})); break;
      case PropertyType::VecBool: op = p.push_vec_bool(opt(std::vector<bool>{true, false, i % 2 == 1})); break;
      // Item 0 is -86,400,000 ms, one day before zero. Even the largest fill here, 50,000 points,
      // ends at -36,401,000, so the column tests negative times.
      case PropertyType::Timestamp: op = p.push_timestamp(opt(geo::Timestamp::from_millis(std::int64_t(i) * 1000 - 86'400'000))); break;
    }
    // Waiting on each push before starting the next keeps the values in order and lets the first
    // failure stop the fill.
    if (auto r = std::move(op).wait(); !r) return std::unexpected(r.error());
  }
  return {};
}

struct GeometryCase {
  const char* name;
  std::size_t items;  // points, nodes or cells
  std::function<helper::Result<void>(sg::UploadCollection&, std::size_t)> fill;
};

geo::GridOrientation axes() { return *geo::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1}); }

// Values follow their vertex one for one, so that vertex i and entry i of each column belong
// together.
helper::Result<void> fill_points(sg::UploadCollection& c, std::size_t n) {
  auto s = c.create_pointset({}, all_types(FeaturePropertyKind::Vertex));
  OXA_TRY(s);
  for (std::size_t i = 0; i < n; ++i) {
    OXA_TRY((*s)->push_vertex({double(i), 2.0 * i, -1.0}));
    OXA_TRY(push_values((*s)->properties(), i));
  }
  return {};
}

// Coordinates of random bits but for the top one (finite, of every sign and
// magnitude), with no property between their batches: what neither zstd
// level shrinks, so that a zstd upload sends most of them as stored frames.
helper::Result<void> fill_noisy_points(sg::UploadCollection& c, std::size_t n) {
  auto s = c.create_pointset({}, {});
  OXA_TRY(s);
  // The seed is fixed, so repeated calls give the same points and two uploads can be compared. It
  // must not be zero, since shifts and xors would keep it zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto value = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Bit 62 is the top exponent bit of a double. With it cleared the exponent field is at most
    // 1023, well short of the 2047 that marks infinities and NaN, and the magnitude stays below 2.
    return std::bit_cast<double>(state & ~(std::uint64_t{1} << 62));
  };
  for (std::size_t i = 0; i < n; ++i) OXA_TRY((*s)->push_vertex({value(), value(), value()}));
  return {};
}

template <class Create, class Primitive>
helper::Result<void> fill_mesh(Create create, std::size_t n, Primitive make) {
  auto s = create();
  OXA_TRY(s);
  // Three vertices more than primitives keep the widest primitive in range: the last of 4,100
  // tetrahedra uses vertices 4,099 to 4,102, and 4,103 vertices were pushed. The vertices go
  // first, before a primitive refers to them.
  for (std::size_t i = 0; i < n + 3; ++i) OXA_TRY((*s)->push_vertex({double(i), 1, 0.5 * i}));
  for (std::size_t i = 0; i < n; ++i) {
    OXA_TRY((*s)->push_primitive(make(i)));
    OXA_TRY(push_values((*s)->properties(), i));
  }
  return {};
}

const std::vector<GeometryCase>& cases() {
  // The point sets sit just below, at and just above a full chunk of 4,096 vertices. The item
  // counts of the grids must equal the product of their bounds, because the fill loops push one
  // value for each node.
  static const std::vector<GeometryCase> all = {
      {"PointSet4095", 4095, fill_points},
      {"PointSet4096", 4096, fill_points},
      {"PointSet4097", 4097, fill_points},
      {"MultiLine", 5000,
       [](sg::UploadCollection& c, std::size_t n) {
         return fill_mesh([&] { return c.create_multi_line({}, all_types(FeaturePropertyKind::Primitive)); }, n,
                          [](std::uint64_t i) { return sg::Segment{i, i + 1}; });
       }},
      {"Tin", 4097,
       [](sg::UploadCollection& c, std::size_t n) {
         return fill_mesh([&] { return c.create_tin({}, all_types(FeaturePropertyKind::Primitive)); }, n,
                          [](std::uint64_t i) { return sg::Triangle{i, i + 1, i + 2}; });
       }},
      {"Tetrahedral", 4100,
       [](sg::UploadCollection& c, std::size_t n) {
         return fill_mesh([&] { return c.create_tetrahedral({}, all_types(FeaturePropertyKind::Primitive)); }, n,
                          [](std::uint64_t i) { return sg::Tetrahedron{i, i + 1, i + 2, i + 3}; });
       }},
      {"Voxet", 1000,
       [](sg::UploadCollection& c, std::size_t n) -> helper::Result<void> {
         geo::RegionFlags flags;
         flags.flag_esize = 1;
         flags.regions = {{"all", 0}};
         // One byte for each of the 10 x 10 x 10 nodes. The flags have to be filled before
         // create_voxet takes them over by move.
         std::vector<std::uint8_t> bytes(n, 1);
         if (auto ok = flags.append(bytes); !ok) return std::unexpected(ok.error());
         auto s = c.create_voxet(geo::GridBound{{0, 0, 0}, {10, 10, 10}}, axes(), std::move(flags),
                                 sg::ElevationState::Absent, {}, all_types(FeaturePropertyKind::Vertex));
         OXA_TRY(s);
         for (std::size_t i = 0; i < n; ++i) OXA_TRY(push_values((*s)->properties(), i));
         return {};
       }},
      {"ElevationGrid", 1000,
       [](sg::UploadCollection& c, std::size_t n) -> helper::Result<void> {
         auto s = c.create_elevation_grid(geo::GridBound{{0, 0, 0}, {40, 25, 1}}, axes(), std::nullopt,
                                          sg::ElevationState::Declared, {}, all_types(FeaturePropertyKind::Vertex));
         OXA_TRY(s);
         for (std::size_t i = 0; i < n; ++i) {
           // Absent elevations fall at 0, 7, 14 and so on, out of step with the absent property
           // values, so mixing up the two shows; both are absent for the first time at node 28.
           // The subtraction is done in double, so nodes past 100 get negative heights instead of
           // wrapping.
           OXA_TRY((*s)->push_elevation(i % 7 == 0 ? std::nullopt : std::optional<double>(100.0 - i)));
           OXA_TRY(push_values((*s)->properties(), i));
         }
         return {};
       }},
      {"SGrid", 1331,
       [](sg::UploadCollection& c, std::size_t n) -> helper::Result<void> {
         auto s = c.create_sgrid(geo::GridBound{{0, 0, 0}, {11, 11, 11}}, std::nullopt, true,
                                 {{"fault", 3, true}}, true, {}, all_types(FeaturePropertyKind::Vertex));
         OXA_TRY(s);
         const std::uint8_t flags[4] = {0, 0, 0, 1};
         for (std::size_t i = 0; i < n; ++i) {
           // Node i is unrolled with the first axis running fastest: i = 134 gives 134 % 11 = 2,
           // 134 / 11 % 11 = 1 and 134 / 121 = 1, the point (2, 1, 1).
           OXA_TRY((*s)->push_vertex({double(i % 11), double(i / 11 % 11), double(i / 121)}));
           OXA_TRY((*s)->push_node_flags(flags));
           OXA_TRY(push_values((*s)->properties(), i));
         }
         OXA_TRY((*s)->push_split_node(geo::SplitNode{{true, true, false, false, false, false, false, false}, 5, {1, 2, 3}}));
         // The index is looked up by the name declared in create_sgrid, and the three cells below
         // are filed under it.
         auto face = (*s)->split_face_index("fault");
         OXA_TRY(face);
         for (std::uint64_t cell = 0; cell < 3; ++cell) OXA_TRY((*s)->push_split_face_cell(*face, {cell, 4}));
         return {};
       }},
  };
  return all;
}

class UploadToServer : public test::ServerFixture {
 protected:
  // The base fixture comes first because logging in needs its server. The upload client is then
  // built from the logged-in clients.
  void SetUp() override {
    ServerFixture::SetUp();
    clients_.emplace(log_in());
    feature_client_ = std::make_shared<FeatureUploadClient>(clients_->internal.feature);
  }

  sg::HeaderContext header() const {
    sg::HeaderContext h;
    h.name = "uploaded";
    h.feature_class_id = 3;
    h.commit_id = 11;
    return h;
  }

  // Ids are matched to properties in the order of declaration, so property p of a part gets 100 +
  // p. Forty are more than the ten property types need.
  std::vector<std::optional<std::int64_t>> property_ids() const {
    std::vector<std::optional<std::int64_t>> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(100 + i);
    return ids;
  }

  // Uploads one case's geometry as the import does.
  template <typename Client>
  helper::Result<network::proto::FeatureDescription> upload_case(std::shared_ptr<Client> client, const GeometryCase& c) {
    // The callback plays the part of a file reader: it opens the collection, fills it and returns
    // it. Returning an error instead makes upload_feature fail, even when items have already gone
    // out.
    return sg::upload_feature(std::move(client), property_ids(), header(), [&](sg::UploadSink sink) {
      auto collection = sg::start_geometry_upload(sink, geo::GeometryDescription{c.name, {1, 2, 3}, {}}, {});
      if (!collection) return collection;
      if (auto filled = c.fill(*collection, c.items); !filled)
        return helper::Result<sg::UploadCollection>(std::unexpected(filled.error()));
      return collection;
    });
  }

  std::optional<ApiClients> clients_;
  std::shared_ptr<FeatureUploadClient> feature_client_;
};

TEST_F(UploadToServer, EveryGeometryKindArrivesAsSent) {
  for (const GeometryCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // Calls from the case before are dropped, so that waiting for one call and finding just one
    // both refer to this upload.
    server_->clear_calls();
    auto tee = std::make_shared<TeeClient>(feature_client_);
    auto description = upload_case(tee, c);
    ASSERT_TRUE(description) << description.error().format();
    ASSERT_TRUE(server_->wait_for_calls(1));
    auto calls = server_->calls_to("/OxaFeatureApi/create_feature2");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status_code, 0) << calls[0].status_message;
    auto received = calls[0].messages_as<network::proto::CreateFeatureItem>();
    ASSERT_EQ(received.size(), tee->sent->size());
    // The decoded item is encoded again and compared with the bytes recorded on the sending side,
    // so a change of order, value or chunking shows at its index.
    for (std::size_t i = 0; i < received.size(); ++i)
      ASSERT_EQ(network::encode(received[i]), (*tee->sent)[i]) << "item " << i;

    auto features = server_->store().features();
    ASSERT_FALSE(features.empty());
    const auto& feature = features.back();
    EXPECT_EQ(feature.id, description->id());
    // The first geometry is the collection itself and the second the part filled by the case.
    ASSERT_EQ(feature.geometries.size(), 2u);
    const auto& part = feature.geometries[1];
    EXPECT_EQ(part.header.belongstocollection(), feature.geometries[0].header.id());
    ASSERT_EQ(part.header.properties_size(), 10);
    for (int p = 0; p < 10; ++p) EXPECT_EQ(part.header.properties(p).feature_property_id(), 100u + p);
    EXPECT_TRUE(part.ended);
    // Items per kind as the senders were given them.
    const std::string name = c.name;
    const std::uint64_t n = c.items;
    if (name.starts_with("PointSet") || name == "SGrid") {
      EXPECT_EQ(part.vertex_count, n);
    }
    if (name == "MultiLine" || name == "Tin" || name == "Tetrahedral") {
      EXPECT_EQ(part.vertex_count, n + 3);
      EXPECT_EQ(part.primitive_count, n);
    }
    std::uint64_t property_items = 0;
    for (const auto& item : part.items) {
      // One column is enough to count the items, and adding the others would count an item ten
      // times. The sum must reach n although every fifth value is absent, so count() has to
      // include absent values.
      if (!item.has_property_values() || item.property_values().property_index() != 0) continue;
      property_items += item.property_values().typed_values().count();  // the Int64 column
    }
    EXPECT_EQ(property_items, n);
  }
}

// The items the server decoded from one upload, with each geometry id
// replaced by the order of its first appearance (ids are drawn anew per upload).
std::vector<std::string> decoded_items(const test_server::TestServer& server) {
  std::vector<std::string> out;
  std::map<std::string, std::string> ids;
  auto same_id = [&](const std::string& id) -> std::string {
    // The replacement is built from the map's size before the insertion, so the first id becomes
    // sixteen bytes of 0 and the second sixteen bytes of 1. A known id leaves the map alone and
    // gets its earlier value back.
    auto [it, added] = ids.emplace(id, std::string(16, char(ids.size())));
    return it->second;
  };
  for (const auto& call : server.calls_to("/OxaFeatureApi/create_feature2")) {
    for (auto item : call.messages_as<network::proto::CreateFeatureItem>()) {
      // Each kind of item keeps its geometry id in a message of its own, hence a case for each.
      // Kinds without a case are compared as they came.
      switch (item.content_case()) {
        case network::proto::CreateFeatureItem::kHeader: {
          auto& h = *item.mutable_header();
          h.set_id(same_id(h.id()));
          // An empty parent id stays empty; passing it through same_id would give it a number and
          // shift the ids that appear later.
          if (!h.belongstocollection().empty()) h.set_belongstocollection(same_id(h.belongstocollection()));
          break;
        }
        case network::proto::CreateFeatureItem::kVertices: item.mutable_vertices()->set_geometry_id(same_id(item.vertices().geometry_id())); break;
        case network::proto::CreateFeatureItem::kPrimitives: item.mutable_primitives()->set_geometry_id(same_id(item.primitives().geometry_id())); break;
        case network::proto::CreateFeatureItem::kPropertyValues: item.mutable_property_values()->set_geometry_id(same_id(item.property_values().geometry_id())); break;
        case network::proto::CreateFeatureItem::kGeometryEnd: item.mutable_geometry_end()->set_geometry_id(same_id(item.geometry_end().geometry_id())); break;
        case network::proto::CreateFeatureItem::kRawBytes: item.mutable_raw_bytes()->set_geometry_id(same_id(item.raw_bytes().geometry_id())); break;
        case network::proto::CreateFeatureItem::kElevations: item.mutable_elevations()->set_geometry_id(same_id(item.elevations().geometry_id())); break;
        case network::proto::CreateFeatureItem::kSplitNodes: item.mutable_split_nodes()->set_geometry_id(same_id(item.split_nodes().geometry_id())); break;
        case network::proto::CreateFeatureItem::kSplitFaceCells: item.mutable_split_face_cells()->set_geometry_id(same_id(item.split_face_cells().geometry_id())); break;
        default: break;
      }
      out.push_back(network::encode(item));
    }
  }
  return out;
}

TEST_F(UploadToServer, TheServerDecodesTheSameItemsWithAndWithoutZstd) {
  for (const GeometryCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> decoded[2];
    for (int zstd : {0, 1}) {
      // The clients log in after the setting has changed, and the assertion below makes sure that
      // the two runs differ in compression; otherwise the comparison would prove nothing.
      server_->set_compression(zstd ? 0 : 1);
      ApiClients clients = log_in();
      ASSERT_EQ(clients.internal.feature.client().settings().send_compression,
                zstd ? nh::Compression::Zstd : nh::Compression::None);
      auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
      auto description = upload_case(client, c);
      ASSERT_TRUE(description) << description.error().format();
      ASSERT_TRUE(server_->wait_for_calls(1));
      decoded[zstd] = decoded_items(*server_);
    }
    // An upload of one empty part already has four items, two headers and two ends, so more than
    // four means that data was compared.
    ASSERT_GT(decoded[0].size(), 4u);
    ASSERT_EQ(decoded[1].size(), decoded[0].size());
    for (std::size_t i = 0; i < decoded[0].size(); ++i) ASSERT_EQ(decoded[1][i], decoded[0][i]) << "item " << i;
  }
}

TEST_F(UploadToServer, CoordinatesZstdCannotShrinkArriveAsWithoutIt) {
  std::vector<std::string> decoded[2];
  for (int zstd : {0, 1}) {
    server_->set_compression(zstd ? 0 : 1);
    ApiClients clients = log_in();
    auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
    auto description = sg::upload_feature(client, {}, header(), [&](sg::UploadSink sink) {
      auto collection = sg::start_geometry_upload(sink, geo::GeometryDescription{"noisy", {1, 2, 3}, {}}, {});
      if (!collection) return collection;
      // These 163,845 points fill 40 chunks of 4,096 and leave one of 5, so more than 40 items
      // must be decoded below.
      if (auto filled = fill_noisy_points(*collection, 40 * 4096 + 5); !filled)
        return helper::Result<sg::UploadCollection>(std::unexpected(filled.error()));
      return collection;
    });
    ASSERT_TRUE(description) << description.error().format();
    ASSERT_TRUE(server_->wait_for_calls(1));
    decoded[zstd] = decoded_items(*server_);
    const auto features = server_->store().features();
    ASSERT_FALSE(features.empty());
    EXPECT_EQ(features.back().geometries.at(1).vertex_count, 40u * 4096 + 5);
  }
  ASSERT_GT(decoded[0].size(), 40u);
  ASSERT_EQ(decoded[1].size(), decoded[0].size());
  for (std::size_t i = 0; i < decoded[0].size(); ++i) ASSERT_EQ(decoded[1][i], decoded[0][i]) << "item " << i;
}

// What zstd cannot shrink goes as stored frames at the cost of their
// headers; values that turn compressible after it are compressed again
// within a few batches. Measured as the bytes a server that only counts
// them takes: `noise` random points, then `smooth` points on a line.
TEST_F(UploadToServer, ValuesThatTurnCompressibleAfterNoiseAreCompressedAgain) {
  test_server::ServerOptions options = server_->options();
  options.upload_sink = true;
  test_server::TestServer sink(options);
  ConnectionSettings to_sink = settings();
  to_sink.port = sink.port();
  // Uploads noise and then smooth points, and returns the bytes and the number of messages taken.
  // It uses EXPECT because ASSERT returns without a value, which does not compile in a lambda that
  // returns one; a failed connection gives zeros.
  auto wire = [&](bool zstd, std::size_t noise, std::size_t smooth) -> std::pair<std::uint64_t, std::size_t> {
    sink.set_compression(zstd ? 0 : 1);
    auto clients = connect(to_sink);
    EXPECT_TRUE(clients) << (clients ? "" : clients.error().format());
    if (!clients) return {0, 0};
    EXPECT_EQ(clients->internal.feature.client().settings().send_compression,
              zstd ? nh::Compression::Zstd : nh::Compression::None);
    sink.clear_calls();
    auto client = std::make_shared<FeatureUploadClient>(clients->internal.feature);
    auto description = sg::upload_feature(client, {}, header(), [&](sg::UploadSink s) {
      auto collection = sg::start_geometry_upload(s, geo::GeometryDescription{"mixed", {1, 2}, {}}, {});
      if (!collection) return collection;
      if (auto filled = fill_noisy_points(*collection, noise); !filled)
        return helper::Result<sg::UploadCollection>(std::unexpected(filled.error()));
      // A second part in the same upload, so that both kinds pass through one stream. It is
      // created even for zero smooth points, as the noise part is for zero noise, which keeps the
      // headers alike in the runs that are subtracted.
      auto line = collection->create_pointset({}, {});
      if (!line) return helper::Result<sg::UploadCollection>(std::unexpected(line.error()));
      for (std::size_t i = 0; i < smooth; ++i)
        if (auto r = (*line)->push_vertex({double(i), 2.0 * i, -1.0}); !r)
          return helper::Result<sg::UploadCollection>(std::unexpected(r.error()));
      return collection;
    });
    EXPECT_TRUE(description) << description.error().format();
    EXPECT_TRUE(sink.wait_for_calls(1));
    const auto calls = sink.calls_to("/OxaFeatureApi/create_feature2");
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? std::pair<std::uint64_t, std::size_t>{0, 0}
                         : std::pair{calls[0].message_bytes, calls[0].message_count};
  };
  constexpr std::size_t kNoise = 30 * 4096 + 5, kSmooth = 60 * 4096;
  const std::uint64_t plain_noise = wire(false, kNoise, 0).first;
  const auto [zstd_noise, zstd_noise_messages] = wire(true, kNoise, 0);
  // A stored frame of one block costs 12 bytes at most beside its message.
  EXPECT_LE(zstd_noise, plain_noise + 12 * zstd_noise_messages);

  // Both runs hold the same noise and the same two parts, so the difference is what the 245,760
  // smooth points cost: 24 bytes each, about 5.9 MB.
  const std::uint64_t plain_smooth = wire(false, kNoise, kSmooth).first - plain_noise;
  const std::uint64_t zstd_smooth_alone = wire(true, 0, kSmooth).first;
  const std::uint64_t zstd_smooth_after_noise = wire(true, kNoise, kSmooth).first - zstd_noise;
  // This bound gives the last one its force: less than about 1.5 MB alone plus the 2.4 MB allowed
  // stays under 5.9 MB, so smooth points stored to the end would fail.
  EXPECT_LT(zstd_smooth_alone, plain_smooth / 4);
  // At most 8 batches of a vertex chunk each (96 KiB) go stored before a
  // probe, and as many more while it is compressed; stored for good, the
  // smooth points would take 5.9 MB.
  EXPECT_LT(zstd_smooth_after_noise, zstd_smooth_alone + 24 * 100'000);
}

TEST_F(UploadToServer, ChunkBoundariesOfAPointSet) {
  for (std::size_t n : {4095u, 4096u, 4097u}) {
    auto description = sg::upload_feature(feature_client_, {1}, header(), [&](sg::UploadSink sink) {
      auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"p", {}, {}}, {});
      if (!c) return c;
      auto s = c->create_pointset({});
      for (std::size_t i = 0; i < n; ++i) (void)(*s)->push_vertex({double(i), 0, 0});
      return c;
    });
    ASSERT_TRUE(description);
    EXPECT_EQ(description->additional_metadata().vertex_count(), 0u);  // the feature's own geometry has none
    const auto features = server_->store().features();
    const auto& part = features.back().geometries.at(1);
    std::vector<int> sizes;
    for (const auto& item : part.items)
      if (item.has_vertices()) sizes.push_back(item.vertices().vertices_size());
    // 4,097 points are split into 4,096 and 1, while exactly 4,096 must not be followed by an
    // empty chunk.
    const std::vector<int> expected = n == 4095 ? std::vector<int>{4095}
                                      : n == 4096 ? std::vector<int>{4096}
                                                  : std::vector<int>{4096, 1};
    EXPECT_EQ(sizes, expected) << n;
    EXPECT_EQ(part.vertex_count, n);
  }
}

// A grid of the size a survey volume has: its property column arrives whole
// and in order, however many batches it took.
TEST_F(UploadToServer, AGridOfTensOfMillionsOfValuesArrivesWhole) {
  constexpr std::uint64_t kNi = 400, kNj = 250, kNk = 200;  // 20 million nodes
  constexpr std::uint64_t kNodes = kNi * kNj * kNk;
  constexpr std::size_t kLayer = kNi * kNj;
  // The period 100,003 differs from the layer's 100,000 nodes, so neighbouring layers start at
  // different values: layer 0 at 0 and layer 1 at 50,000. A repeated or swapped layer therefore
  // shows. Halves up to 50,001 are exact in a float, so the values can be compared for equality.
  auto value = [](std::uint64_t i) { return float(i % 100'003) * 0.5f; };
  // Hits 20 of the 20 million nodes, the first at 17 and the last at 19,000,074.
  auto absent = [](std::uint64_t i) { return i % 1'000'003 == 17; };
  auto description = sg::upload_feature(feature_client_, {1}, header(), [&](sg::UploadSink sink) {
    auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"volume", {}, {}}, {});
    if (!c) return c;
    sg::PropertyDeclarations declarations;
    declarations.push_back({FeaturePropertyKind::Vertex, sg::UploadProperty::new_float32("amplitude")});
    auto grid = c->create_voxet(geo::GridBound{{0, 0, 0}, {std::int64_t(kNi), std::int64_t(kNj), std::int64_t(kNk)}},
                                axes(), std::nullopt, sg::ElevationState::Absent, {}, std::move(declarations));
    if (!grid) return helper::Result<sg::UploadCollection>(std::unexpected(grid.error()));
    std::vector<float> values(kLayer);
    std::vector<std::uint8_t> flags(kLayer);
    for (std::uint64_t k = 0; k < kNk; ++k) {
      for (std::size_t n = 0; n < kLayer; ++n) {
        // The buffers are reused layer after layer, so a run must have been taken in when push_run
        // returns. An absent node still gets a number here; its flag of 1 is what makes it arrive
        // as empty.
        values[n] = value(k * kLayer + n);
        flags[n] = absent(k * kLayer + n) ? 1 : 0;
      }
      auto pushed = (*grid)->properties()[0].property.push_run(
          geo::ValueRun(std::span<const float>(values), std::span<const std::uint8_t>(flags)));
      if (!pushed) return helper::Result<sg::UploadCollection>(std::unexpected(pushed.error()));
    }
    return c;
  });
  ASSERT_TRUE(description) << description.error().format();
  const auto features = server_->store().features();
  ASSERT_FALSE(features.empty());
  const auto& part = features.back().geometries.at(1);
  ASSERT_EQ(part.properties.size(), 1u);
  const auto& column = part.properties[0];
  EXPECT_EQ(column.count, kNodes);
  ASSERT_EQ(column.float32s.size(), kNodes);
  // Mismatches are counted and checked once, since a check per node could print millions of
  // failures.
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    const std::optional<float> expected = absent(i) ? std::nullopt : std::optional<float>(value(i));
    if (column.float32s[i] != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(UploadToServer, AFailedParseLeavesNoFeatureAndTheCallIsCancelled) {
  auto result = sg::upload_feature(feature_client_, property_ids(), header(),
                                   [](sg::UploadSink sink) -> helper::Result<sg::UploadCollection> {
                                     auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"p", {}, {}}, {});
                                     if (!c) return c;
                                     // Far more than one chunk is pushed first, so the reader
                                     // fails with the upload under way and not before it has data.
                                     if (auto filled = fill_points(*c, 50'000); !filled) return std::unexpected(filled.error());
                                     return std::unexpected(helper::Report::msg("Broken record in line 3"));
                                   });
  ASSERT_FALSE(result);
  // The reader's own message must come back, not the cancellation that it causes.
  EXPECT_EQ(result.error().message(), "Broken record in line 3");
  ASSERT_TRUE(server_->wait_for_calls(1));
  auto calls = server_->calls_to("/OxaFeatureApi/create_feature2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_TRUE(server_->store().features().empty());
}

TEST_F(UploadToServer, AServerFailureReachesTheReaderInTheUploadsOwnWords) {
  server_->fail_streams(test_server::StreamFailure{5, 9, "Feature class is locked", true});
  std::string push_error, add_error, flush_error;
  // The callback goes on after the first refused push and tries a new part and a flush, since each
  // path words the broken channel in its own way. None of the three texts is the server's.
  auto result = sg::upload_feature(feature_client_, {}, header(), [&](sg::UploadSink sink) -> helper::Result<sg::UploadCollection> {
    auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"p", {}, {}}, {});
    if (!c) return c;
    auto s = c->create_pointset({});
    if (!s) return std::unexpected(s.error());
    // Bounded: the call ends long before this many points.
    for (std::size_t i = 0; i < 100'000'000; ++i) {
      if (auto p = (*s)->push_vertex({}); !p) {
        push_error = p.error().message();
        break;
      }
    }
    if (auto more = c->create_tin({}); !more) add_error = more.error().message();
    if (auto flushed = (*s)->flush(); !flushed) flush_error = flushed.error().message();
    return std::unexpected(helper::Report::msg(push_error));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(push_error, "send failed because receiver is gone");
  EXPECT_EQ(add_error, "Channel should be open");
  EXPECT_EQ(flush_error, "Failed to send to channel");
}

TEST_F(UploadToServer, AServerStatusAfterTheWholeStreamIsTheImportsError) {
  // Feature header, part header, part end, feature end: the server fails after reading all four.
  server_->fail_streams(test_server::StreamFailure{4, 9, "Feature class is locked", false});
  auto result = sg::upload_feature(feature_client_, {}, header(), [](sg::UploadSink sink) {
    auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"p", {}, {}}, {});
    // The point set is released at the end of this statement, so its end item goes out before that
    // of the feature.
    if (c) (void)c->create_pointset({});
    return c;
  });
  ASSERT_FALSE(result);
  // The status is taken from the cause of the error, which keeps its code and text apart from any
  // wording added on the way.
  const auto* status = result.error().cause_as<nh::Status>();
  ASSERT_NE(status, nullptr) << result.error().format();
  EXPECT_EQ(status->code, nh::StatusCode::FailedPrecondition);
  EXPECT_EQ(status->message, "Feature class is locked");
}

TEST_F(UploadToServer, AnUnknownFeatureClassIsRefusedByTheServer) {
  auto h = header();
  h.feature_class_id = 999;
  // The callback only opens the collection and reports no error of its own, so the refusal has to
  // come from the server's answer to class 999.
  auto result = sg::upload_feature(feature_client_, {}, h, [](sg::UploadSink sink) {
    return sg::start_geometry_upload(sink, geo::GeometryDescription{"p", {}, {}}, {});
  });
  ASSERT_FALSE(result);
  const auto* status = result.error().cause_as<nh::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, nh::StatusCode::NotFound);
}

TEST_F(UploadToServer, TextureFollowsTheFeature) {
  const auto path = dir_.path() / "texture.png";
  std::string content;
  // 13 is odd, so i * 13 runs through all 256 byte values, among them zero and line breaks, and a
  // transfer that treated the content as text would be noticed.
  for (int i = 0; i < 120'000; ++i) content.push_back(char(i * 13));
  // Binary mode keeps line breaks as they are, and the temporary stream closes the file at the end
  // of the statement, before the upload reads it.
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_TRUE(stream_texture_for_tin2(clients_->internal.feature, path.string(), 42));
  auto textures = server_->store().textures();
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0].header.geom_id(), 42u);
  EXPECT_EQ(textures[0].header.file_size(), content.size());
  EXPECT_EQ(textures[0].header.tex_file_path(), path.string());
  EXPECT_EQ(textures[0].bytes, content);
  ASSERT_FALSE(textures[0].chunk_ids.empty());
  // Chunk ids count from 1 without gaps, so a reordered chunk shows even where the repeating bytes
  // would hide it.
  for (std::size_t i = 0; i < textures[0].chunk_ids.size(); ++i) EXPECT_EQ(textures[0].chunk_ids[i], i + 1);
  EXPECT_EQ(textures[0].file_end, path.string());
  EXPECT_TRUE(textures[0].upload_ended);

  // A file that cannot be found gives an error with the system's own text.
  auto missing = stream_texture_for_tin2(clients_->internal.feature, (dir_.path() / "absent.png").string(), 42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace oxa::api
