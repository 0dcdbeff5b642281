/*
 * Drives geometry uploads through the real sending code into a recording client and checks what
 * arrives on the stream. Starting an upload opens the call and queues the feature's header; the
 * returned collection then creates parts, whose pushes fill chunks that leave as they fill up, and
 * sending the parts flushes the rest and writes the end items. The recorded items are reduced to a
 * string of letters, so that one comparison covers both order and count, with fields checked
 * afterwards by position. Tests on the sink call send_parts themselves and then wait for the
 * stream's end, whereas tests on upload_feature return the collection from a callback and leave
 * the sending to it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "oxa/network/sending_geometry/collection.hpp"
#include "drain.hpp"
#include "oxa/testing/reader_kit/recording.hpp"

namespace oxa::network::sending_geometry {
namespace {

using geometry::FeatureAttributeList;
using geometry::FeaturePropertyKind;
using oxa::testing::reader_kit::ConsumerMode;
using oxa::testing::reader_kit::TestUpload;
namespace key = geometry::feature_attribute_key;
namespace val = geometry::feature_attribute_value;

// The origin is fixed at {1, 2, 3}, which is where the z of 3.0 expected in the header test comes
// from.
geometry::GeometryDescription description(std::string name, FeatureAttributeList attributes = {}) {
  return geometry::GeometryDescription{std::move(name), geometry::Point{1, 2, 3}, std::move(attributes)};
}

// Names follow the position in the list (p0, p1, ...), so declarations of the same type and kind
// still differ from each other.
PropertyDeclarations declarations(std::initializer_list<std::pair<geometry::PropertyType, FeaturePropertyKind>> list) {
  PropertyDeclarations out;
  int n = 0;
  for (auto [type, kind] : list) out.push_back({kind, UploadProperty::new_of_type(type, "p" + std::to_string(n++))});
  return out;
}

// A header carries the geometry's own id in id(), while the other items refer to it through
// geometry_id(). The last return takes whatever is left, so an item without content yields an
// empty id from the protobuf default instance instead of failing.
std::string id_of(const proto::CreateFeatureItem& item) {
  if (item.has_header()) return item.header().id();
  if (item.has_vertices()) return item.vertices().geometry_id();
  if (item.has_primitives()) return item.primitives().geometry_id();
  if (item.has_property_values()) return item.property_values().geometry_id();
  if (item.has_geometry_end()) return item.geometry_end().geometry_id();
  if (item.has_raw_bytes()) return item.raw_bytes().geometry_id();
  if (item.has_elevations()) return item.elevations().geometry_id();
  if (item.has_split_nodes()) return item.split_nodes().geometry_id();
  return item.split_face_cells().geometry_id();
}

// A compact trace of the stream: one letter per item kind.
std::string kinds(const std::vector<proto::CreateFeatureItem>& items) {
  std::string out;
  for (const auto& i : items) {
    switch (i.content_case()) {
      case proto::CreateFeatureItem::kHeader: out += 'H'; break;
      case proto::CreateFeatureItem::kVertices: out += 'V'; break;
      case proto::CreateFeatureItem::kPrimitives: out += 'P'; break;
      case proto::CreateFeatureItem::kPropertyValues: out += 'B'; break;
      case proto::CreateFeatureItem::kGeometryEnd: out += 'E'; break;
      case proto::CreateFeatureItem::kRawBytes: out += 'R'; break;
      case proto::CreateFeatureItem::kElevations: out += 'Z'; break;
      case proto::CreateFeatureItem::kSplitNodes: out += 'N'; break;
      case proto::CreateFeatureItem::kSplitFaceCells: out += 'F'; break;
      // Reached by an item with no content set, such as the empty one the recorder stores when
      // decoding fails, so a broken encoding shows up in the trace instead of shortening it.
      default: out += '?';
    }
  }
  return out;
}

// Three properties are declared but the sink has ids for two, which covers both how ids are handed
// out and what happens when they run out.
TEST(UploadStart, TheFeatureHeaderComesFirstWithTheSinkNameAndTheDeclaredProperties) {
  HeaderContext header;
  header.name = "Alpha";
  header.feature_class_id = 17;
  header.commit_id = 99;
  header.coordinatesystem = 2;
  TestUpload up(ConsumerMode::Record, {5, 6}, header);
  // The header context names the feature "Alpha" and the description says "Beta"; the check on
  // h.name() below shows that the context's name wins.
  auto collection = start_geometry_upload(
      up.sink, description("Beta"),
      declarations({{geometry::PropertyType::Int64, FeaturePropertyKind::Vertex},
                    {geometry::PropertyType::Float32, FeaturePropertyKind::Primitive},
                    {geometry::PropertyType::String, FeaturePropertyKind::Vertex}}));
  ASSERT_TRUE(collection);
  // The counter moves on for every declaration, including the one that found no id: three
  // declarations against the ids {5, 6} leave it at 3.
  EXPECT_EQ(up.sink.context.next_property_index->load(), 3u);
  ASSERT_TRUE(send_parts(std::move(*collection)));
  auto items = up.finish();
  // With no parts created, the stream is just the feature's header and its end.
  ASSERT_EQ(kinds(items), "HE");
  const proto::Header& h = items[0].header();
  EXPECT_EQ(h.name(), "Alpha");
  EXPECT_EQ(h.feature_type(), proto::SubdividedGeometry);
  EXPECT_EQ(h.feature_class_id(), 17);
  EXPECT_EQ(h.commit_id(), 99);
  EXPECT_EQ(h.coordinatesystem(), 2);
  EXPECT_EQ(h.origin().z(), 3.0);
  // The String property got no id and is therefore left out of the header. The two that remain
  // keep their order, so index 0 has id 5 and index 1 is the Float32 primitive property.
  ASSERT_EQ(h.properties_size(), 2);
  EXPECT_EQ(h.properties(0).feature_property_id(), 5u);
  EXPECT_EQ(h.properties(1).tpe(), proto::PropertyDataType_Float32);
  EXPECT_EQ(h.properties(1).kind(), proto::Primitive);
  EXPECT_FALSE(h.has_belongstocollection());
  EXPECT_EQ(h.id().size(), 16u);
  EXPECT_EQ(items[1].geometry_end().geometry_id(), h.id());
  EXPECT_EQ(up.client->rec->wait_end(), UploadChannel::Status::Ended);
}

// Nothing in this test takes the call handle left by the first start, so the second start has to
// return an error instead of waiting for room.
TEST(UploadStart, ASecondStartThroughTheSameSinkFailsAtOnce) {
  TestUpload up;
  auto first = start_geometry_upload(up.sink, description("a"), {});
  ASSERT_TRUE(first);
  auto second = start_geometry_upload(up.sink, description("b"), {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<UploadError>());
}

// In this mode the task closes its receiving end in its constructor, before the start of the call
// returns. The header is the first item queued, so it is the one to fail, with no race between
// threads.
TEST(UploadStart, AGoneCallFailsTheHeaderWithChannelShouldBeOpen) {
  TestUpload up(ConsumerMode::Gone);
  auto collection = start_geometry_upload(up.sink, description("a"), {});
  ASSERT_FALSE(collection);
  EXPECT_EQ(collection.error().message(), "Channel should be open");
}

TEST(UploadStart, ProfileFormHasFeatureTypeSeven) {
  TestUpload up;
  auto collection = start_profile_geometry_upload(up.sink, description("p"), {});
  ASSERT_TRUE(collection);
  ASSERT_TRUE(send_parts(std::move(*collection)));
  // at() throws on an empty stream, so a lost header fails the test instead of reading past the
  // end.
  EXPECT_EQ(up.finish().at(0).header().feature_type(), proto::Profile);
}

TEST(MakeHeader, AttributeMappingBySubfeatureKind) {
  const geometry::FeatureAttribute color{key::Color{}, val::Integer{7}};
  const geometry::FeatureAttribute horizon{key::SubfeatureKind{}, val::String{"Horizon"}};
  HeaderContext ctx;
  // The entry has no subfeature kind, so it applies to attributes that come without one: Color
  // then goes out with id 31.
  ctx.attribute_mapping = AttributeMapping{{key::Color{}, std::nullopt, 31}};
  proto::FeatureAttribute fixed;
  fixed.set_name("fixed");
  ctx.feature_attributes.push_back(fixed);
  // Goes through to_message so that the checks see the finished message. The pairs keep the order
  // of the header, which makes the position of the appended context attributes part of each
  // comparison.
  auto names = [&](FeatureAttributeList attrs, const HeaderContext& c) {
    GeometryMetadata m;
    m.attributes = std::move(attrs);
    auto item = to_message(make_header(c, std::move(m), kPointSet, {}, std::nullopt, testing::test_id(1), std::nullopt));
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& a : item.header().feature_attribute_values()) out.emplace_back(a.name(), a.id());
    return out;
  };
  using V = std::vector<std::pair<std::string, std::int64_t>>;
  // Color matches the mapping entry and gets 31. The context's own attribute follows after the
  // mapped ones, with id 0 because none was set on it.
  EXPECT_EQ(names({color}, ctx), (V{{"Color", 31}, {"fixed", 0}}));
  // With the kind "Horizon" present, the entry without a kind no longer matches, so Color is
  // dropped. The kind attribute has no entry either, which leaves just the context's attribute.
  EXPECT_EQ(names({horizon, color}, ctx), (V{{"fixed", 0}}));
  HeaderContext unmapped;
  // Without a mapping nothing is filtered: each attribute is sent under its own name with id -1,
  // including the subfeature kind itself.
  EXPECT_EQ(names({horizon, color}, unmapped), (V{{"m_subfeature_kind", -1}, {"Color", -1}}));
  // The first text-valued entry decides.
  const geometry::FeatureAttribute not_text{key::SubfeatureKind{}, val::Integer{1}};
  const geometry::FeatureAttribute other{key::SubfeatureKind{}, val::String{"Fault"}};
  EXPECT_EQ(find_subfeature_kind({not_text, other, horizon}), "Fault");
}

// Follows two parts of one collection from creation to their end items, with the ids {1, 2, 3}
// shared between the feature's declaration and those of the lines.
TEST(UploadCollection, PartsCloseInCreationOrderThenTheCollection) {
  TestUpload up(ConsumerMode::Record, {1, 2, 3});
  auto collection = start_geometry_upload(
      up.sink, description("f", {{key::Oname{}, val::String{"feature"}}, {key::Color{}, val::Integer{1}}}),
      declarations({{geometry::PropertyType::Float64, FeaturePropertyKind::Vertex}}));
  ASSERT_TRUE(collection);
  // No declarations are passed here, so the points take over the feature's Float64 property. Their
  // Color of 2 replaces the feature's 1, since a feature attribute is added just when the part
  // lacks that key.
  auto points = collection->create_pointset({{key::Color{}, val::Integer{2}}});
  ASSERT_TRUE(points);
  // One more than a chunk of 4096 vertices, so that one chunk leaves during the pushes and a
  // single vertex is left for the flush.
  for (int i = 0; i < 4097; ++i) {
    ASSERT_TRUE((*points)->push_vertex({double(i), 0, 0}));
    // Every third value is absent, starting with the first. Absent values count as entries too,
    // which is why the total further down is 4097 and not the number of values present.
    ASSERT_TRUE((*points)->property(0).push_float64(i % 3 ? std::optional<double>(i) : std::nullopt).wait());
  }
  auto lines = collection->create_multi_line({}, declarations({{geometry::PropertyType::Int64, FeaturePropertyKind::Primitive},
                                                               {geometry::PropertyType::Bool, FeaturePropertyKind::Vertex},
                                                               {geometry::PropertyType::Bool, FeaturePropertyKind::Vertex}}));
  ASSERT_TRUE(lines);
  // push_vertex returns the index of the new vertex within its part, counted from zero; segments
  // refer to vertices by these indices.
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(*(*lines)->push_vertex({}), i);
  ASSERT_TRUE((*lines)->push_segment({0, 1}));
  ASSERT_TRUE((*lines)->push_segment({1, 2}));
  ASSERT_TRUE((*lines)->property(0).push_int64(5).wait());
  // The id has to be read now, because the collection is moved into send_parts on the next line.
  const GeometryId collection_id = collection->collection_id();
  ASSERT_TRUE(send_parts(std::move(*collection)));
  auto items = up.finish();

  // Header of the feature, of the points; the full chunk and batches; header of the lines;
  // the points' rest; the lines' rest; the collection's end.
  const std::string trace = kinds(items);
  // Headers go out when a part is created, so the feature and the points come first. The middle of
  // the trace depends on how many values fit a property batch and is therefore checked by
  // counting.
  EXPECT_EQ(trace.substr(0, 2), "HH");
  EXPECT_EQ(trace.back(), 'E');
  EXPECT_EQ(items.back().geometry_end().geometry_id(), testing::id_bytes(collection_id));
  const std::string feature = items[0].header().id();
  const std::string point_id = items[1].header().id();
  EXPECT_EQ(items[1].header().belongstocollection(), feature);
  EXPECT_EQ(items[1].header().feature_type(), proto::PointSet);
  // The part's own attribute wins; the feature's are appended.
  ASSERT_EQ(items[1].header().feature_attribute_values_size(), 2);
  EXPECT_EQ(items[1].header().feature_attribute_values(0).value().intvalue(), 2);
  EXPECT_EQ(items[1].header().feature_attribute_values(1).name(), "oname");
  // Points inherit the feature's declaration and its id.
  ASSERT_EQ(items[1].header().properties_size(), 1);
  EXPECT_EQ(items[1].header().properties(0).feature_property_id(), 1u);
  // The lines' declarations took ids 2 and 3; the third got none.
  const auto line_header = std::find_if(items.begin(), items.end(), [&](const auto& i) {
    // Searched by type instead of position, because the number of point batches sent before the
    // lines were created is not fixed here.
    return i.has_header() && i.header().feature_type() == proto::MultiLine;
  });
  ASSERT_NE(line_header, items.end());
  ASSERT_EQ(line_header->header().properties_size(), 2);
  EXPECT_EQ(line_header->header().properties(1).feature_property_id(), 3u);
  // Vertices of the points: 4096 during the pushes, 1 at the end; the property: 9 batches of 456 values... counted.
  std::uint64_t vertices = 0, values = 0;
  for (const auto& i : items) {
    // The lines send vertices and values on the same stream. Without this filter their three
    // vertices would be counted too, giving 4100 instead of 4097.
    if (id_of(i) != point_id) continue;
    if (i.has_vertices()) vertices += i.vertices().vertices_size();
    if (i.has_property_values()) values += i.property_values().typed_values().count();
  }
  EXPECT_EQ(vertices, 4097u);
  EXPECT_EQ(values, 4097u);
  // Every part's end comes after all of its data, and the parts end in creation order.
  std::vector<std::string> ends;
  for (const auto& i : items)
    if (i.has_geometry_end()) ends.push_back(i.geometry_end().geometry_id());
  // Two parts and the collection itself; the last end was already matched to the collection's id
  // above.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0], point_id);
  EXPECT_EQ(ends[1], line_header->header().id());
}

// The fifth argument to create_sgrid is true here, which does not fit a property of kind
// Primitive. The SGridSender test below passes false with the same kind and gets a cell-aligned
// grid.
TEST(UploadCollection, AMisalignedSGridQueuesNothingAndLeavesTheCollectionUsable) {
  TestUpload up(ConsumerMode::Record, {1, 2});
  auto collection = start_geometry_upload(up.sink, description("g"), {});
  ASSERT_TRUE(collection);
  // Read after the start, so that the difference below comes from the grid's single declaration
  // alone.
  const std::uint64_t before = up.sink.context.next_property_index->load();
  auto sgrid = collection->create_sgrid(geometry::GridBound{{0, 0, 0}, {2, 2, 2}}, std::nullopt, false, {}, true, {},
                                        declarations({{geometry::PropertyType::Int64, FeaturePropertyKind::Primitive}}));
  ASSERT_FALSE(sgrid);
  EXPECT_EQ(sgrid.error().message(), "Expected SGrid property alignment does not match property alignments.");
  EXPECT_EQ(up.sink.context.next_property_index->load(), before + 1);  // the id stays used
  EXPECT_TRUE(collection->parts().empty());
  ASSERT_TRUE(collection->create_pointset({}));
  ASSERT_TRUE(send_parts(std::move(*collection)));
  // The two headers and two ends belong to the feature and the point set. The failed grid left no
  // header behind, which would otherwise open a geometry that nothing closes.
  EXPECT_EQ(kinds(up.finish()), "HHEE");
}

TEST(SGridSender, NodeFlagsSplitNodesSplitFacesAndRegionFlagsInTheirOrder) {
  TestUpload up(ConsumerMode::Record, {1});
  auto collection = start_geometry_upload(up.sink, description("g"), {});
  ASSERT_TRUE(collection);
  geometry::RegionFlags flags;
  // One byte per element, so the 5000 bytes appended below are 5000 elements and go out as 4096
  // and 904.
  flags.flag_esize = 1;
  flags.regions = {{"r", 0}};
  std::vector<std::uint8_t> region_bytes(5000, 3);
  ASSERT_TRUE(flags.append(region_bytes));
  auto sgrid = collection->create_sgrid(
      geometry::GridBound{{0, 0, 0}, {3, 3, 3}}, std::move(flags), true,
      {{"fault_a", 2, false}, {"fault_b", 1, true}}, false, {},
      declarations({{geometry::PropertyType::Float32, FeaturePropertyKind::Primitive}}));
  ASSERT_TRUE(sgrid);
  SGridSender& s = **sgrid;
  ASSERT_TRUE(s.push_vertex({1, 1, 1}));
  const std::uint8_t record[4] = {0, 0, 0, 1};
  // Records of 4 bytes fill a 4096-byte chunk after 1024 pushes, so that chunk leaves at once and
  // appears before the vertices in the trace. The 1025th record waits for the flush as the last 4
  // bytes.
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(s.push_node_flags(record));
  // The grid's records are 4 bytes, so 3 are refused. The refused record also leaves no bytes
  // behind: the final node-flag item holds exactly the 4 bytes of the last good one.
  const std::uint8_t short_record[3] = {};
  auto wrong = s.push_node_flags(short_record);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Wrong size of flag data");
  auto node = s.push_split_node(geometry::SplitNode{{true, false, false, false, false, false, false, true}, 13, {4, 5, 6}});
  ASSERT_TRUE(node);
  // The first number is the 13 passed in with the split node; the second is 0 for the first split
  // node pushed.
  EXPECT_EQ(*node, (std::pair<std::uint64_t, std::uint64_t>{13, 0}));
  // The index is the position in the list given at creation, so "fault_b" is 1. The lookup is
  // case-sensitive, as the next call shows.
  auto face = s.split_face_index("fault_b");
  ASSERT_TRUE(face);
  EXPECT_EQ(*face, 1u);
  auto unknown = s.split_face_index("FAULT_B");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown SplitFace (FAULT_B) added to sending geometry.");
  EXPECT_EQ(**s.push_split_face_cell(*face, {7, 3}), 0u);
  // An index beyond the two declared faces is not reported as an error: the outer result succeeds
  // and holds an empty optional. Callers have to look at both levels to know whether the cell was
  // taken.
  EXPECT_FALSE(*s.push_split_face_cell(5, {7, 3}));
  ASSERT_TRUE(s.property(0).push_float32(1.5f).wait());
  ASSERT_TRUE(send_parts(std::move(*collection)));
  auto items = up.finish();
  // Feature header, grid header, full node-flag chunk; at the end vertices, property,
  // region flags 4096 + 904, node flags 4, split node, split face (position 1), ends.
  EXPECT_EQ(kinds(items), "HHRVBRRRNFEE");
  const auto& grid = items[1].header();
  // Two faces are declared in the header but one F item is sent, because "fault_a" received no
  // cells.
  EXPECT_EQ(grid.feature_type(), proto::SGrid);
  EXPECT_EQ(grid.grid_extras().node_flags_esize(), 4u);
  EXPECT_EQ(grid.grid_extras().sgrid_prop_alignment(), proto::CellAligned);
  EXPECT_FALSE(grid.grid_extras().has_orientation());
  EXPECT_EQ(grid.grid_extras().split_faces_metadata_size(), 2);
  // Both flag streams use raw-byte items and differ just in kind: 2 for node flags, 1 for region
  // flags.
  EXPECT_EQ(items[2].raw_bytes().kind(), 2);
  EXPECT_EQ(items[2].raw_bytes().data().size(), 4096u);
  EXPECT_EQ(items[5].raw_bytes().kind(), 1);
  EXPECT_EQ(items[6].raw_bytes().data().size(), 904u);
  EXPECT_EQ(items[7].raw_bytes().data().size(), 4u);
  EXPECT_EQ(items[8].split_nodes().split_nodes(0).cells_size(), 8);
  EXPECT_EQ(items[9].split_face_cells().split_face_index(), 1u);
  EXPECT_EQ(items[9].split_face_cells().split_face_cells(0).face(), 3);
}

TEST(GridSender, ElevationBatchesOf512AndRegionFlags) {
  TestUpload up;
  auto collection = start_geometry_upload(up.sink, description("e"), {});
  ASSERT_TRUE(collection);
  auto orientation = geometry::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  ASSERT_TRUE(orientation);
  // Declaring elevations at creation sets the field in the header and makes pushed elevations
  // travel.
  auto grid = collection->create_elevation_grid(geometry::GridBound{{0, 0, 0}, {10, 100, 1}}, *orientation,
                                                std::nullopt, ElevationState::Declared, {});
  ASSERT_TRUE(grid);
  // The 1000 entries split into 512, sent during the pushes, and 488, left for the flush. Entry 2
  // is absent but still takes up an index.
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(*(*grid)->push_elevation(i == 2 ? std::nullopt : std::optional<double>(i)), i);
  auto voxet = collection->create_voxet(geometry::GridBound{{0, 0, 0}, {1, 1, 1}}, *orientation, std::nullopt,
                                        ElevationState::Absent, {});
  ASSERT_TRUE(voxet);
  // The push is accepted and numbered although this grid was created without elevations. The value
  // is not sent: both Z items in the trace belong to the first grid.
  EXPECT_EQ(*(*voxet)->push_elevation(1.0), 0u);
  ASSERT_TRUE(send_parts(std::move(*collection)));
  auto items = up.finish();
  EXPECT_EQ(kinds(items), "HHZHZEEE");
  EXPECT_TRUE(items[1].header().grid_extras().has_elevation());
  EXPECT_EQ(items[1].header().feature_type(), proto::ElevationGrid);
  EXPECT_FALSE(items[3].header().grid_extras().has_elevation());
  const auto& first = items[2].elevations().values();
  EXPECT_EQ(first.count(), 512u);
  EXPECT_EQ(first.value_count(), 511u);
  // The mask has one bit per entry, lowest bit first, so the absent entry 2 sets 1 << 2 = 0x04.
  // The batch keeps its count of 512 but carries 511 values.
  EXPECT_EQ(static_cast<std::uint8_t>(first.missing()[0]), 0x04);
  EXPECT_EQ(items[4].elevations().values().count(), 488u);
}

// Region flags leave at the flush, after the property batches and before the
// last elevation batch, in raw-byte batches of 4096 with tag 1.
TEST(GridSender, RegionFlagBytesInBatchesOf4096AtTheFlush) {
  struct Case {
    std::size_t bytes;
    const char* trace;  // the voxet's items between its Header and its GeometryEnd
    std::vector<std::size_t> batches;
  };
  const auto orientation = geometry::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  ASSERT_TRUE(orientation);
  // The sizes sit on the batch boundary: no bytes give no item, 4096 bytes give one item without
  // an empty one after it, and 4097 spill a single byte into a second.
  for (const Case& c : {Case{0, "BZ", {}}, Case{4096, "BRZ", {4096}}, Case{4097, "BRRZ", {4096, 1}}}) {
    SCOPED_TRACE(c.bytes);
    TestUpload up(ConsumerMode::Record, {1});
    auto collection = start_geometry_upload(up.sink, description("v"), {});
    ASSERT_TRUE(collection);
    geometry::RegionFlags flags;
    flags.flag_esize = 1;
    flags.regions = {{"r", 0}};
    std::vector<std::uint8_t> bytes(c.bytes);
    // 4096 is not a multiple of 7, so the pattern does not restart at the batch boundary, and
    // bytes lost or swapped there show up in the comparison of the joined data.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 7);
    ASSERT_TRUE(flags.append(bytes));
    auto grid = collection->create_voxet(geometry::GridBound{{0, 0, 0}, {1, 1, 1}}, *orientation, std::move(flags),
                                         ElevationState::Declared, {},
                                         declarations({{geometry::PropertyType::Int64, FeaturePropertyKind::Vertex}}));
    ASSERT_TRUE(grid);
    ASSERT_TRUE((*grid)->property(0).push_int64(1).wait());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*grid)->push_elevation(std::nullopt));
    ASSERT_TRUE(send_parts(std::move(*collection)));
    auto items = up.finish();
    EXPECT_EQ(kinds(items), std::string("HH") + c.trace + "EE");
    std::vector<std::size_t> batches;
    std::string sent;
    for (const auto& i : items) {
      if (!i.has_raw_bytes()) continue;
      EXPECT_EQ(i.raw_bytes().kind(), kRegionFlagsTag);
      EXPECT_EQ(i.raw_bytes().geometry_id(), items[1].header().id());
      batches.push_back(i.raw_bytes().data().size());
      sent += i.raw_bytes().data();
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(sent, std::string(bytes.begin(), bytes.end()));
    // Only absent values: every mask bit set, no values.
    const auto& elevations = items[items.size() - 3].elevations().values();
    EXPECT_EQ(elevations.count(), 3u);
    EXPECT_EQ(elevations.missing(), "\x07");
    EXPECT_EQ(elevations.value_count(), 0u);
  }
}

// Whether a collection gives the server something to make a feature of:
// a regular grid by its Header, every other part by its vertices.
struct GeometryCase {
  const char* name;
  // Returns a result so that a part that could not be set up is told apart from a wrong answer of
  // holds_geometry.
  std::function<helper::Result<void>(UploadCollection&)> fill;
  bool holds_geometry;
};

TEST(UploadCollection, HoldsGeometryOnceAPartHasVerticesOrIsARegularGrid) {
  // Drops the handle to the part and keeps just success or failure. The collection still has the
  // part, which is what holds_geometry looks at afterwards.
  auto made = [](auto part) -> helper::Result<void> {
    if (!part) return std::unexpected(std::move(part.error()));
    return {};
  };
  auto one_vertex = [](auto part) -> helper::Result<void> {
    if (!part) return std::unexpected(std::move(part.error()));
    if (auto pushed = (*part)->push_vertex({}); !pushed) return std::unexpected(std::move(pushed.error()));
    return {};
  };
  const auto orientation = geometry::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  ASSERT_TRUE(orientation);
  const geometry::GridBound cube{{0, 0, 0}, {2, 2, 2}};
  const GeometryCase cases[] = {
      {"NoParts", [](UploadCollection&) -> helper::Result<void> { return {}; }, false},
      {"EmptyPointSet", [&](UploadCollection& c) { return made(c.create_pointset({})); }, false},
      {"TrianglesOverNoVertices",
       [&](UploadCollection& c) -> helper::Result<void> {
         // The triangle names vertices 0, 1 and 2 although none were pushed. The push succeeds, so
         // indices are not checked at this point, and triangles alone do not count as geometry.
         auto tin = c.create_tin({});
         if (!tin) return std::unexpected(std::move(tin.error()));
         if (auto pushed = (*tin)->push_triangle({0, 1, 2}); !pushed) return std::unexpected(std::move(pushed.error()));
         return {};
       },
       false},
      {"EmptyLinesSegyLineAndTetrahedra",
       [&](UploadCollection& c) -> helper::Result<void> {
         if (auto r = made(c.create_multi_line({})); !r) return r;
         if (auto r = made(c.create_segy2d({})); !r) return r;
         return made(c.create_tetrahedral({}));
       },
       false},
      {"SGridWithoutNodes", [&](UploadCollection& c) { return made(c.create_sgrid(cube, std::nullopt, false, {}, true, {})); },
       false},
      {"OnePoint", [&](UploadCollection& c) { return one_vertex(c.create_pointset({})); }, true},
      {"VerticesWithoutTriangles", [&](UploadCollection& c) { return one_vertex(c.create_tin({})); }, true},
      {"EmptyTinBeforeALine",
       [&](UploadCollection& c) -> helper::Result<void> {
         // An empty part in front must not hide a later one that has a vertex.
         if (auto r = made(c.create_tin({})); !r) return r;
         return one_vertex(c.create_multi_line({}));
       },
       true},
      {"SGridNodes",
       [&](UploadCollection& c) { return one_vertex(c.create_sgrid(cube, std::nullopt, false, {}, true, {})); }, true},
      {"Voxet",
       [&](UploadCollection& c) {
         return made(c.create_voxet(cube, *orientation, std::nullopt, ElevationState::Absent, {}));
       },
       true},
      {"ElevationGrid",
       [&](UploadCollection& c) {
         return made(c.create_elevation_grid(cube, *orientation, std::nullopt, ElevationState::Absent, {}));
       },
       true},
      {"SegyVolume", [&](UploadCollection& c) { return made(c.create_segy3d(cube, *orientation, std::nullopt, {})); },
       true},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh upload, since a sink can start one collection. Nothing is sent here;
    // holds_geometry answers from the state of the collection alone.
    TestUpload up;
    auto collection = start_geometry_upload(up.sink, description("x"), {});
    ASSERT_TRUE(collection) << c.name;
    ASSERT_TRUE(c.fill(*collection)) << c.name;
    EXPECT_EQ(collection->holds_geometry(), c.holds_geometry) << c.name;
  }
}

TEST(UploadFeature, TheReplyReachesTheImport) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>();
  // The callback just builds the collection and returns it. The closing "EE" in the trace shows
  // that upload_feature sends the remaining data and the ends itself.
  auto description_reply = upload_feature(client, {}, HeaderContext{}, [](UploadSink sink) {
    auto c = start_geometry_upload(sink, description("x"), {});
    if (!c) return c;
    auto tin = c->create_tin({});
    if (!tin) return helper::Result<UploadCollection>(std::unexpected(tin.error()));
    for (std::uint64_t i = 0; i < 3; ++i) (void)(*tin)->push_vertex({});
    (void)(*tin)->push_triangle({0, 1, 2});
    return c;
  });
  ASSERT_TRUE(description_reply);
  // 42 is the id the recording client puts into its prepared response.
  EXPECT_EQ(description_reply->id(), 42u);
  EXPECT_EQ(client->rec->wait_end(), UploadChannel::Status::Ended);
  EXPECT_EQ(kinds(client->rec->snapshot()), "HHVPEE");
}

// The collection is dropped when the callback returns its error, without its ends being sent. The
// stream then counts as abandoned instead of ended, and the caller gets the parser's own message,
// not the one from the call.
TEST(UploadFeature, AFailedParseAbandonsTheStreamSoTheServerGetsNoWholeFeature) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>();
  auto result = upload_feature(client, {}, HeaderContext{}, [](UploadSink sink) -> helper::Result<UploadCollection> {
    auto c = start_geometry_upload(sink, description("x"), {});
    if (!c) return c;
    (void)c->create_pointset({});
    return std::unexpected(helper::Report::msg("bad file"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "bad file");
  EXPECT_EQ(client->rec->wait_end(), UploadChannel::Status::Abandoned);
}

// Two errors compete here: the start reports "Channel should be open", and the call reports
// "stream abandoned". The call's error is returned because it is the cause and the closed channel
// its consequence.
TEST(UploadFeature, ACallThatEndedFirstIsTheErrorRatherThanTheUploadsOwnWords) {
  // The call fails at once; the reader then finds the channel closed.
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>(ConsumerMode::Gone);
  auto result = upload_feature(client, {}, HeaderContext{},
                               [](UploadSink sink) { return start_geometry_upload(sink, description("x"), {}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream abandoned");
}

TEST(UploadFeature, AReaderThatNeverStartsOpensNoCall) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>();
  auto result = upload_feature(client, {}, HeaderContext{}, [](UploadSink) -> helper::Result<UploadCollection> {
    return std::unexpected(helper::Report::msg("no geometry"));
  });
  ASSERT_FALSE(result);
  // The flag is set when the client's call is started, so upload_feature alone does not open one;
  // starting a geometry through the sink does.
  EXPECT_FALSE(client->rec->started);
}

// The callback succeeds, but its call handle went into the other sink's channel. upload_feature
// finds none in its own and has no call whose reply it could wait for.
TEST(UploadFeature, ACollectionStartedThroughAnotherSinkLeavesNoCallHandle) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>();
  TestUpload other;
  auto result = upload_feature(client, {}, HeaderContext{},
                               [&](UploadSink) { return start_geometry_upload(other.sink, description("x"), {}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Upload canceled");
}

TEST(UploadFeature, AReplyWithoutDescriptionIsAnError) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>();
  client->reply = proto::CreateFeatureResponse();
  auto result = upload_feature(client, {}, HeaderContext{},
                               [](UploadSink sink) { return start_geometry_upload(sink, description("x"), {}); });
  ASSERT_FALSE(result);
  // The stream itself completes; the failure comes from the response, which has no description to
  // hand to the caller.
  EXPECT_EQ(result.error().message(), "Feature description is missing");
}

TEST(UploadFeature, BackPressureHoldsTheReaderAtTwoHundredItems) {
  auto client = std::make_shared<oxa::testing::reader_kit::RecordingClient>(ConsumerMode::Stalled);
  std::atomic<std::uint64_t> pushed{0};
  // Runs on its own thread because the push blocks once the queue is full, while this thread has
  // to watch the count and release the consumer.
  std::thread reader([&] {
    auto result = upload_feature(client, {}, HeaderContext{}, [&](UploadSink sink) -> helper::Result<UploadCollection> {
      auto c = start_geometry_upload(sink, description("x"), {});
      if (!c) return c;
      auto points = c->create_pointset({});
      // A whole number of chunks, so the flush has no partial chunk to add and the item count at
      // the end is exact.
      for (std::uint64_t i = 0; i < 300 * kChunkItems; ++i) {
        if (!(*points)->push_vertex({})) break;
        // Stored after the push returns, so a push that is being held is not counted. That is the
        // reason for the minus one in kHeld.
        pushed = i + 1;
      }
      return c;
    });
    EXPECT_TRUE(result);
  });
  // Two headers and 198 chunks fill the queue; the push that completes the 199th chunk waits.
  // Waits for the reader to get there however slow the build (sanitizers), then
  // gives it a moment to run past, which a held reader never does.
  constexpr std::uint64_t kHeld = 199 * kChunkItems - 1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The time limit turns a reader that stops too early into a failed comparison below instead of
  // an endless wait.
  while (pushed.load() < kHeld && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Has to be a non-fatal check: returning from the test here would destroy a std::thread that is
  // still joinable, which terminates the program.
  EXPECT_EQ(pushed.load(), kHeld);
  // Must come before the join, since the reader cannot finish while the consumer takes nothing.
  client->release->store(true);
  reader.join();
  EXPECT_EQ(pushed.load(), 300 * kChunkItems);
  // Two headers, 300 full chunks, and the ends of the point set and the collection: 304 items, so
  // nothing was lost while the reader was held.
  EXPECT_EQ(client->rec->snapshot().size(), 2u + 300u + 2u);
}

}  // namespace
}  // namespace oxa::network::sending_geometry
