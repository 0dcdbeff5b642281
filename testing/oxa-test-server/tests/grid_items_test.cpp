// Grid features through create_feature2: what the server decodes from the
// items of voxets, elevation grids, SEG-Y volumes and s-grids, the boxes it
// answers with, the streams it refuses, and the feature classes of the
// geometry kinds the readers produce.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <tuple>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "oxa_services.grpc.pb.h"

namespace oxa::test_server {
namespace {

using Values = std::vector<std::optional<double>>;

struct Property {
  std::string name;
  proto::PropertyDataType type = proto::PropertyDataType_Float64;
  proto::FeaturePropertyKind kind = proto::Vertex;
  std::vector<Values> batches;
  std::optional<proto::ValueType> sent_as;  // typed values of another type than declared
  bool value_short = false;  // the last batch lacks one present value
};

// One grid part of a collection, as the client would stream it.
struct GridSpec {
  proto::FeatureType type = proto::Voxet;
  std::int64_t class_id = 5;
  bool temporal = false;
  bool with_bounds = true;
  std::array<std::uint64_t, 3> lower{}, upper{};
  Xyz origin{}, du{}, dv{}, dw{};
  std::optional<std::uint64_t> region_esize;  // declares region flags
  std::vector<std::string> region_chunks;
  bool has_elevation = false;
  std::vector<Values> elevations;
  std::uint64_t node_flags_esize = 0;
  std::vector<std::string> node_flag_chunks;
  std::vector<std::vector<Xyz>> point_batches;
  std::vector<std::tuple<std::string, std::uint64_t, bool>> split_faces;  // name, declared length, sided
  std::vector<SplitNode> split_nodes;
  std::vector<std::pair<std::uint64_t, std::vector<SplitFaceCell>>> split_face_batches;
  bool cell_aligned = false;
  std::vector<Property> properties;
};

const std::string kFeatureId(16, '\x0f');
const std::string kPartId(16, '\x1e');

proto::Point point(const Xyz& p) {
  proto::Point out;
  out.set_x(p[0]);
  out.set_y(p[1]);
  out.set_z(p[2]);
  return out;
}

Xyz xyz(const proto::Point& p) { return {p.x(), p.y(), p.z()}; }

std::string mask(const Values& values) {
  std::string out((values.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!values[i]) out[i / 8] = char(out[i / 8] | (1 << (i % 8)));
  return out;
}

template <class T>
void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

proto::TypedValues typed(const Values& values, proto::ValueType type) {
  proto::TypedValues t;
  t.set_count(values.size());
  t.set_missing(mask(values));
  std::uint64_t present = 0;
  for (const auto& v : values) {
    if (!v) continue;
    ++present;
    if (type == proto::ValueType_Float64) append_le(*t.mutable_values(), *v);
    else if (type == proto::ValueType_Float32) append_le(*t.mutable_values(), float(*v));
    else append_le(*t.mutable_values(), std::int64_t(*v));
  }
  t.set_value_count(present);
  t.set_value_type(type);
  return t;
}

proto::ValueType value_type_of(proto::PropertyDataType type) {
  if (type == proto::PropertyDataType_Float64) return proto::ValueType_Float64;
  if (type == proto::PropertyDataType_Float32) return proto::ValueType_Float32;
  return proto::ValueType_Int64;
}

// The collection's header, the part's header and data, the part's end, the collection's end.
std::vector<proto::CreateFeatureItem> build(const GridSpec& s) {
  std::vector<proto::CreateFeatureItem> items;
  auto& feature = *items.emplace_back().mutable_header();
  feature.set_id(kFeatureId);
  feature.set_name("grid file");
  feature.set_feature_type(proto::SubdividedGeometry);
  feature.set_feature_class_id(s.class_id);
  feature.set_temporal_z_axis(s.temporal);

  auto& h = *items.emplace_back().mutable_header();
  h.set_id(kPartId);
  h.set_name("grid file");
  h.set_feature_type(s.type);
  h.set_feature_class_id(s.class_id);
  h.set_temporal_z_axis(s.temporal);
  h.set_belongstocollection(kFeatureId);
  *h.mutable_origin() = point(s.origin);
  for (const auto& p : s.properties) {
    auto* ph = h.add_properties();
    ph->set_name(p.name);
    ph->set_tpe(p.type);
    ph->set_kind(p.kind);
  }
  auto& extras = *h.mutable_grid_extras();
  if (s.with_bounds) {
    auto* b = extras.mutable_bounds();
    b->mutable_lower()->set_u(s.lower[0]);
    b->mutable_lower()->set_v(s.lower[1]);
    b->mutable_lower()->set_w(s.lower[2]);
    b->mutable_upper()->set_u(s.upper[0]);
    b->mutable_upper()->set_v(s.upper[1]);
    b->mutable_upper()->set_w(s.upper[2]);
  }
  if (s.type != proto::SGrid) {
    *extras.mutable_orientation()->mutable_du() = point(s.du);
    *extras.mutable_orientation()->mutable_dv() = point(s.dv);
    *extras.mutable_orientation()->mutable_dw() = point(s.dw);
  }
  if (s.region_esize) {
    auto* r = extras.mutable_region_flags_header();
    r->set_flag_esize(*s.region_esize);
    r->set_flag_bit_length(*s.region_esize * 8);
    auto* region = r->add_regions();
    region->set_region_name("Top");
    region->set_position(3);
  }
  extras.set_has_elevation(s.has_elevation);
  extras.set_node_flags_esize(s.node_flags_esize);
  for (const auto& [name, length, sided] : s.split_faces) {
    auto* f = extras.add_split_faces_metadata();
    f->set_face_name(name);
    f->set_len(length);
    f->set_sided(sided);
  }
  extras.set_sgrid_prop_alignment(s.cell_aligned ? proto::CellAligned : proto::PointAligned);

  for (const auto& batch : s.point_batches) {
    auto& v = *items.emplace_back().mutable_vertices();
    v.set_geometry_id(kPartId);
    for (const auto& p : batch) *v.add_vertices() = point(p);
  }
  for (std::size_t i = 0; i < s.properties.size(); ++i) {
    const auto& p = s.properties[i];
    for (std::size_t b = 0; b < p.batches.size(); ++b) {
      auto& batch = *items.emplace_back().mutable_property_values();
      batch.set_property_index(std::uint32_t(i));
      batch.set_geometry_id(kPartId);
      auto t = typed(p.batches[b], p.sent_as.value_or(value_type_of(p.type)));
      if (p.value_short && b + 1 == p.batches.size()) t.set_value_count(t.value_count() - 1);
      *batch.mutable_typed_values() = std::move(t);
    }
  }
  for (const auto& chunk : s.region_chunks) {
    auto& raw = *items.emplace_back().mutable_raw_bytes();
    raw.set_geometry_id(kPartId);
    raw.set_data(chunk);
    raw.set_kind(1);
  }
  for (const auto& chunk : s.node_flag_chunks) {
    auto& raw = *items.emplace_back().mutable_raw_bytes();
    raw.set_geometry_id(kPartId);
    raw.set_data(chunk);
    raw.set_kind(2);
  }
  if (!s.split_nodes.empty()) {
    auto& batch = *items.emplace_back().mutable_split_nodes();
    batch.set_geometry_id(kPartId);
    for (const auto& n : s.split_nodes) {
      auto* e = batch.add_split_nodes();
      e->set_node(n.node);
      *e->mutable_position() = point(n.position);
      for (bool c : n.cells) e->add_cells(c);
    }
  }
  for (const auto& [index, cells] : s.split_face_batches) {
    auto& batch = *items.emplace_back().mutable_split_face_cells();
    batch.set_geometry_id(kPartId);
    batch.set_split_face_index(index);
    for (const auto& c : cells) {
      auto* cell = batch.add_split_face_cells();
      cell->set_cell(c.cell);
      cell->set_face(c.face);
    }
  }
  for (const auto& values : s.elevations) {
    auto& batch = *items.emplace_back().mutable_elevations();
    batch.set_geometry_id(kPartId);
    *batch.mutable_values() = typed(values, proto::ValueType_Float64);
  }
  items.emplace_back().mutable_geometry_end()->set_geometry_id(kPartId);
  items.emplace_back().mutable_geometry_end()->set_geometry_id(kFeatureId);
  return items;
}

template <class T>
std::vector<T> joined(const std::vector<std::vector<T>>& batches) {
  std::vector<T> out;
  for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

// Box as o, u, v, w.
using Box = std::array<Xyz, 4>;
Box box_of(const proto::BoundingBox& b) { return {xyz(b.o()), xyz(b.u()), xyz(b.v()), xyz(b.w())}; }

// A voxet of 2 x 2 x 2 nodes from index (1, 0, 0), region flags of two
// bytes per node in two chunks, a 32-bit float property with a gap.
GridSpec voxet() {
  GridSpec s;
  s.lower = {1, 0, 0};
  s.upper = {3, 2, 2};
  s.origin = {100, 200, 0};
  s.du = {10, 0, 0};
  s.dv = {0, 5, 0};
  s.dw = {0, 0, -1};
  s.region_esize = 2;
  s.region_chunks = {std::string("\x01\x00\x02\x00\x04\x00\x08\x00", 8), std::string("\x00\x01\x00\x02\x00\x04\x00\x08", 8)};
  s.properties.push_back({"amplitude", proto::PropertyDataType_Float32, proto::Vertex,
                          {{0.5, -1.5, std::nullopt}, {2, 3, 4, 5, 6.25}}, {}, false});
  return s;
}

// A rotated elevation grid of 3 x 2 nodes with heights in two batches.
GridSpec elevation_grid() {
  GridSpec s;
  s.type = proto::ElevationGrid;
  s.class_id = 7;
  s.upper = {3, 2, 1};
  s.origin = {0, 0, 5};
  s.du = {1, 1, 0};
  s.dv = {-1, 1, 0};
  s.dw = {0, 0, 1};
  s.has_elevation = true;
  s.elevations = {{10.5, std::nullopt, 12, 13}, {std::nullopt, 15}};
  s.properties.push_back({"porosity", proto::PropertyDataType_Float64, proto::Vertex, {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}, {}, false});
  return s;
}

// A SEG-Y volume over crosslines 10, 11, inline 20 and three samples, in time.
GridSpec segy_volume() {
  GridSpec s;
  s.type = proto::Segy3d;
  s.class_id = 11;
  s.temporal = true;
  s.lower = {10, 20, 0};
  s.upper = {12, 21, 3};
  s.origin = {-250, -400, 0};
  s.du = {25, 0, 0};
  s.dv = {0, 20, 0};
  s.dw = {0, 0, -4};
  s.properties.push_back({"trace_data", proto::PropertyDataType_Float32, proto::Primitive, {{1, 2, 3, 4, 5, 6}}, {}, false});
  return s;
}

// An s-grid of 3 x 2 x 2 nodes (2 cells) with node flags, region flags,
// a split node and two split faces, and a cell property.
GridSpec sgrid() {
  GridSpec s;
  s.type = proto::SGrid;
  s.class_id = 8;
  s.upper = {3, 2, 2};
  std::vector<Xyz> points;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) points.push_back({double(i) * 10 + j, double(j) * 10, -100.0 - k * 7 - i});
  s.point_batches = {{points.begin(), points.begin() + 7}, {points.begin() + 7, points.end()}};
  s.node_flags_esize = 4;
  s.node_flag_chunks = {std::string(40, '\x11'), std::string(8, '\x22')};
  s.region_esize = 1;
  s.region_chunks = {std::string("\x01\x01\x02\x02\x03\x03\x04\x04\x05\x05\x06\x06", 12)};
  s.split_faces = {{"fault", 3, true}, {"base", 1, false}};
  s.split_nodes = {{4, {10.5, 0.5, -105}, {true, false, true, false, false, false, true, true}}};
  s.split_face_batches = {{0, {{0, 0}, {1, 5}}}, {1, {{1, 3}}}, {0, {{1, 1}}}};
  s.cell_aligned = true;
  s.properties.push_back({"zone", proto::PropertyDataType_Int, proto::Primitive, {{7, std::nullopt}}, {}, false});
  return s;
}

class GridItemsTest : public ::testing::Test {
 protected:
  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void SetUp() override {
    pki_ = oxa::testing::make_test_pki(dir_.path());
    server_.emplace(options(true));
  }

  // Without `record`, the server reads a column's numbers where their bytes
  // lie rather than decoding each item into a message for the record.
  ServerOptions options(bool keep, bool record = true) const {
    ServerOptions o;
    o.cert_chain = pki_.server_cert;
    o.private_key = pki_.server_key;
    o.reader_classes = true;
    o.keep_upload_items = keep;
    o.record_messages = record;
    return o;
  }

  std::shared_ptr<grpc::Channel> channel_to(const TestServer& server) const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = read_text(pki_.ca_pem);
    return grpc::CreateChannel(fmt::format("localhost:{}", server.port()), grpc::SslCredentials(tls));
  }

  grpc::Status send(const TestServer& server, const std::vector<proto::CreateFeatureItem>& items,
                    proto::CreateFeatureResponse& reply) const {
    auto features = OxaFeatureApi::NewStub(channel_to(server));
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Basic b3hhLXVzZXI6b3hhLXBhc3N3b3Jk");  // oxa-user:oxa-password
    auto writer = features->create_feature2(&context, &reply);
    for (const auto& item : items) writer->Write(item);
    writer->WritesDone();
    return writer->Finish();
  }

  oxa::testing::TempDir dir_;
  oxa::testing::TestPki pki_;
  std::optional<TestServer> server_;
};

// The decoded part holds what the spec sent, value for value.
void expect_decoded(const GridSpec& s, const StoredGeometry& g) {
  ASSERT_TRUE(g.grid);
  const GridData& grid = *g.grid;
  EXPECT_EQ(g.header.feature_type(), s.type);
  EXPECT_EQ(g.header.temporal_z_axis(), s.temporal);
  EXPECT_EQ(grid.elevations, joined(s.elevations));
  EXPECT_EQ(grid.region_flags, joined(s.region_chunks));
  EXPECT_EQ(grid.node_flags, joined(s.node_flag_chunks));
  EXPECT_EQ(grid.node_points, joined(s.point_batches));
  EXPECT_EQ(grid.split_nodes, s.split_nodes);
  std::vector<std::vector<SplitFaceCell>> faces(s.split_faces.size());
  for (const auto& [index, cells] : s.split_face_batches)
    faces[index].insert(faces[index].end(), cells.begin(), cells.end());
  EXPECT_EQ(grid.split_faces, faces);
  ASSERT_EQ(g.properties.size(), s.properties.size());
  for (std::size_t i = 0; i < s.properties.size(); ++i) {
    const auto& p = s.properties[i];
    const auto sent = joined(p.batches);
    const auto& got = g.properties[i];
    EXPECT_EQ(got.count, sent.size()) << p.name;
    if (p.type == proto::PropertyDataType_Float64) {
      EXPECT_EQ(got.float64s, sent) << p.name;
    } else if (p.type == proto::PropertyDataType_Float32) {
      std::vector<std::optional<float>> want;
      for (const auto& v : sent) want.push_back(v ? std::optional<float>(float(*v)) : std::nullopt);
      EXPECT_EQ(got.float32s, want) << p.name;
    } else {
      std::vector<std::optional<std::int64_t>> want;
      for (const auto& v : sent) want.push_back(v ? std::optional<std::int64_t>(std::int64_t(*v)) : std::nullopt);
      EXPECT_EQ(got.int64s, want) << p.name;
    }
  }
}

struct Accepted {
  std::string name;
  GridSpec spec;
  Box part_box;
  Box feature_box;
};

TEST_F(GridItemsTest, GridPartsAreDecodedAndBoxed) {
  const Accepted cases[] = {
      // o = origin + 1 du; edges du 2, dv 2, dw 2, dw pointing down.
      {"voxet", voxet(), {{{110, 200, 0}, {20, 0, 0}, {0, 10, 0}, {0, 0, -2}}},
       {{{110, 200, -2}, {20, 0, 0}, {0, 10, 0}, {0, 0, 2}}}},
      // A rotated box; the feature's box is axis-aligned around its corners.
      {"elevation grid", elevation_grid(), {{{0, 0, 5}, {3, 3, 0}, {-2, 2, 0}, {0, 0, 1}}},
       {{{-2, 0, 5}, {5, 0, 0}, {0, 5, 0}, {0, 0, 1}}}},
      {"SEG-Y volume", segy_volume(), {{{0, 0, 0}, {50, 0, 0}, {0, 20, 0}, {0, 0, -12}}},
       {{{0, 0, -12}, {50, 0, 0}, {0, 20, 0}, {0, 0, 12}}}},
      // The box of the node points.
      {"s-grid", sgrid(), {{{0, 0, -109}, {21, 0, 0}, {0, 10, 0}, {0, 0, 9}}},
       {{{0, 0, -109}, {21, 0, 0}, {0, 10, 0}, {0, 0, 9}}}},
  };
  TestServer unrecorded(options(true, false));
  for (const auto& c : cases) {
    for (TestServer* server : {&*server_, &unrecorded}) {
      SCOPED_TRACE(c.name + (server == &unrecorded ? ", calls not recorded" : ""));
      proto::CreateFeatureResponse reply;
      auto status = send(*server, build(c.spec), reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      ASSERT_EQ(reply.created_children_size(), 1);
      EXPECT_EQ(box_of(reply.created_children(0).box()), c.part_box);
      EXPECT_EQ(box_of(reply.description().box()), c.feature_box);
      auto stored = server->store().features();
      ASSERT_FALSE(stored.empty());
      ASSERT_EQ(stored.back().geometries.size(), 2u);
      EXPECT_EQ(stored.back().feature_class_id, c.spec.class_id);
      EXPECT_FALSE(stored.back().geometries[0].grid);
      expect_decoded(c.spec, stored.back().geometries[1]);
    }
  }
}

// Megabytes of a column, more than the first blocks of the server's kept
// bytes hold, come back value for value, read in place or decoded.
TEST_F(GridItemsTest, ALargeColumnIsKeptWhole) {
  GridSpec spec = voxet();
  spec.lower = {0, 0, 0};
  spec.upper = {300, 100, 100};  // 3 million nodes, 12 MB of 32-bit floats
  spec.region_esize.reset();
  spec.region_chunks.clear();
  auto& column = spec.properties.at(0);
  column.batches.clear();
  constexpr std::size_t kNodes = 300 * 100 * 100, kBatch = 820;
  for (std::size_t first = 0; first < kNodes; first += kBatch) {
    Values& batch = column.batches.emplace_back();
    for (std::size_t i = first; i < std::min(kNodes, first + kBatch); ++i)
      batch.push_back(i % 1009 == 5 ? std::nullopt : std::optional<double>(double(i % 4093) - 2000.5));
  }
  TestServer unrecorded(options(true, false));
  for (TestServer* server : {&*server_, &unrecorded}) {
    SCOPED_TRACE(server == &unrecorded ? "calls not recorded" : "calls recorded");
    proto::CreateFeatureResponse reply;
    auto status = send(*server, build(spec), reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto stored = server->store().features();
    ASSERT_EQ(stored.size(), 1u);
    expect_decoded(spec, stored[0].geometries.at(1));
  }
}

TEST_F(GridItemsTest, WithoutKeptItemsOnlyTheCountsRemain) {
  TestServer counting(options(false));
  proto::CreateFeatureResponse reply;
  for (const auto& spec : {elevation_grid(), sgrid()}) ASSERT_TRUE(send(counting, build(spec), reply).ok());
  auto stored = counting.store().features();
  ASSERT_EQ(stored.size(), 2u);
  const GridData& elevation = *stored[0].geometries[1].grid;
  EXPECT_EQ(elevation.elevation_count, 6u);
  EXPECT_TRUE(elevation.elevations.empty());
  EXPECT_EQ(stored[0].geometries[1].properties[0].count, 6u);
  EXPECT_TRUE(stored[0].geometries[1].properties[0].float64s.empty());
  const GridData& s = *stored[1].geometries[1].grid;
  EXPECT_EQ(s.region_flag_bytes, 12u);
  EXPECT_EQ(s.node_flag_bytes, 48u);
  EXPECT_EQ(s.split_node_count, 1u);
  EXPECT_EQ(s.split_face_cell_counts, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_TRUE(s.node_points.empty());
  EXPECT_TRUE(s.split_faces.empty() && s.split_nodes.empty() && s.region_flags.empty());
}

struct Refused {
  std::string name;
  GridSpec spec;
  std::string message;
};

template <class Change>
GridSpec changed(GridSpec s, Change&& change) {
  change(s);
  return s;
}

TEST_F(GridItemsTest, InconsistentGridsAreRefused) {
  const Refused cases[] = {
      {"property value missing", changed(voxet(), [](GridSpec& s) { s.properties[0].batches[1].pop_back(); }),
       "Property amplitude has 7 values for 8 nodes"},
      {"cell property with a value per node", changed(sgrid(), [](GridSpec& s) {
         s.properties[0].batches[0] = Values(12, 1.0);
       }),
       "Property zone has 12 values for 2 cells"},
      {"values of another type", changed(voxet(), [](GridSpec& s) { s.properties[0].sent_as = proto::ValueType_Float64; }),
       "Property values of another type than their property"},
      {"values short of the mask", changed(voxet(), [](GridSpec& s) { s.properties[0].value_short = true; }),
       "Property values do not match their missing mask"},
      {"elevation missing", changed(elevation_grid(), [](GridSpec& s) { s.elevations[1].pop_back(); }),
       "5 elevations for a grid of 6 nodes in the i-j plane"},
      {"elevations undeclared", changed(elevation_grid(), [](GridSpec& s) { s.has_elevation = false; }),
       "Elevations for a geometry without elevation"},
      {"region flags of half a record", changed(voxet(), [](GridSpec& s) { s.region_chunks[1].pop_back(); }),
       "15 bytes of region flags are no whole number of 2-byte records"},
      {"region flags undeclared", changed(voxet(), [](GridSpec& s) { s.region_esize.reset(); }),
       "Region flags for a geometry without region-flag header"},
      {"node flags of half a record", changed(sgrid(), [](GridSpec& s) { s.node_flag_chunks[1].resize(6); }),
       "46 bytes of node flags are no whole number of 4-byte records"},
      {"node flags undeclared", changed(sgrid(), [](GridSpec& s) { s.node_flags_esize = 0; }),
       "Node flags for a geometry without node flags"},
      {"cells of an undeclared split face", changed(sgrid(), [](GridSpec& s) {
         s.split_face_batches.push_back({2, {{0, 1}}});
       }),
       "Split-face cells for the undeclared split face 2"},
      {"split-face cell with face 6", changed(sgrid(), [](GridSpec& s) { s.split_face_batches[1].second[0].face = 6; }),
       "Split-face cell with the unknown face 6"},
      {"split node outside the grid", changed(sgrid(), [](GridSpec& s) { s.split_nodes[0].node = 12; }),
       "Split node 12 outside the grid of 12 nodes"},
      {"node point missing", changed(sgrid(), [](GridSpec& s) { s.point_batches[1].pop_back(); }),
       "S-grid with 11 node points for 12 nodes"},
      {"grid without bounds", changed(segy_volume(), [](GridSpec& s) { s.with_bounds = false; }),
       "A grid header without bounds"},
  };
  TestServer counting(options(false));
  TestServer unrecorded(options(true, false));
  for (const auto& c : cases) {
    for (const TestServer* server : {&*server_, &counting, &unrecorded}) {
      SCOPED_TRACE(c.name + (server == &counting ? ", items not kept" : server == &unrecorded ? ", calls not recorded" : ""));
      proto::CreateFeatureResponse reply;
      auto status = send(*server, build(c.spec), reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
  EXPECT_TRUE(server_->store().features().empty());
  EXPECT_TRUE(counting.store().features().empty());
  EXPECT_TRUE(unrecorded.store().features().empty());
}

TEST_F(GridItemsTest, ASplitFaceShorterThanDeclaredIsStored) {
  GridSpec spec = sgrid();
  spec.split_face_batches.pop_back();
  proto::CreateFeatureResponse reply;
  auto status = send(*server_, build(spec), reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(server_->store().features().size(), 1u);
}

TEST_F(GridItemsTest, ReaderClassesCoverEveryGeometryKindWithItsZAxis) {
  const std::tuple<std::int64_t, const char*, proto::FeatureType, int> expected[] = {
      {5, "Voxets", proto::Voxet, 1},
      {6, "Voxets in time", proto::Voxet, 2},
      {7, "Elevation grids", proto::ElevationGrid, 1},
      {8, "S-grids", proto::SGrid, 1},
      {9, "SEG-Y lines", proto::Segy2d, 2},
      {10, "SEG-Y lines in depth", proto::Segy2d, 1},
      {11, "SEG-Y volumes", proto::Segy3d, 2},
      {12, "SEG-Y volumes in depth", proto::Segy3d, 1},
      {13, "TINs", proto::Tin, 1},
      {14, "Multi-lines", proto::MultiLine, 1},
      {15, "Point sets", proto::PointSet, 1},
      {16, "Tetrahedral meshes", proto::Tetrahedral, 1},
  };
  // Listed by the server after the standard classes, owned by its user.
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Basic b3hhLXVzZXI6b3hhLXBhc3N3b3Jk");
  auto reader = OxaStableFeatureClassApi::NewStub(channel_to(*server_))->GetFeatureClassDescriptions(&context, proto::Void());
  std::vector<proto::SimpleFeatureClassDescription> listed;
  proto::SimpleFeatureClassDescriptionWithFeatureCount item;
  while (reader->Read(&item)) listed.push_back(item.feature_class_description());
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_EQ(listed.size(), 3 + std::size(expected));
  EXPECT_EQ(listed[0].name(), "Profiles");
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& [id, name, type, z_axis] = expected[i];
    const auto& c = listed[3 + i];
    EXPECT_EQ(c.id(), id) << name;
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(c.type(), type) << name;
    EXPECT_EQ(c.coordinatesystem(), z_axis) << name;
    EXPECT_EQ(c.owner().name(), "oxa-user") << name;
    EXPECT_EQ(c.srs().code_name(), "25832") << name;
    EXPECT_EQ(server_->store().feature_class_named(name)->id(), id);
  }

  // A server without them keeps the three standard classes only.
  ServerOptions plain = options(true);
  plain.reader_classes = false;
  TestServer standard(plain);
  EXPECT_EQ(standard.store().feature_classes().size(), 3u);
  EXPECT_FALSE(standard.store().feature_class_named("Voxets"));
}

}  // namespace
}  // namespace oxa::test_server
