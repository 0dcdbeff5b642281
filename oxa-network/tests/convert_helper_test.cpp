// Conversions at the protocol edge: geometry records and upload buffers to
// messages, and the created feature's description back.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/feature_description.hpp"

namespace oxa::network {
namespace {

using testing_hex::hex;

// The bytes all differ, so a shortened or reordered id would show, and the first one is zero, so
// code that treats the id as a C string would end up with nothing.
constexpr std::array<std::uint8_t, 16> kId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(PropertyBatches, CopyCountMaskAndPresentValues) {
  // Bits count from the lowest: 0x05 is binary 101, which marks items 0 and 2.
  const std::uint8_t mask[] = {0x05};  // items 0 and 2 missing
  const std::vector<std::vector<double>> lists{{1.5, -0.0}, {}};
  // The count covers missing items as well: two marked in the mask plus the two lists make 4. The
  // lists hold the present items only, in item order.
  auto batch = property_batch_to_message(mask, std::span<const std::vector<double>>(lists), kId, 4);
  EXPECT_EQ(batch.property_index(), 0u);
  ASSERT_TRUE(batch.has_vec_float64_values());
  const auto& v = batch.vec_float64_values();
  EXPECT_EQ(v.count(), 4u);
  EXPECT_EQ(v.missing(), "\x05");
  ASSERT_EQ(v.values_size(), 2);
  ASSERT_EQ(v.values(0).items_size(), 2);
  // A list element keeps its sign: packed values are written whatever they hold.
  EXPECT_TRUE(std::signbit(v.values(0).items(1)));
  // A present item with an empty list keeps its own entry. Dropping it would shift the values of
  // the items after it.
  EXPECT_EQ(v.values(1).items_size(), 0);
  EXPECT_EQ(batch.geometry_id().size(), 16u);

  // With a count of 3 the same mask leaves only item 1 present, so a single list is passed.
  const std::vector<std::vector<float>> floats{{0.5f}};
  auto f32 = property_batch_to_message(mask, std::span<const std::vector<float>>(floats), kId, 3);
  ASSERT_TRUE(f32.has_vec_float32_values());
  EXPECT_EQ(f32.vec_float32_values().values(0).items(0), 0.5f);
}

TEST(PropertyBatches, AllMissingGivesEmptyValues) {
  // Ten items need two mask bytes: 0xFF covers items 0 to 7 and the two low bits of 0x03 cover
  // items 8 and 9.
  const std::uint8_t mask[] = {0xFF, 0x03};
  auto typed = property_chunk_to_message_f64(mask, {}, 10);
  EXPECT_EQ(typed.count(), 10u);
  EXPECT_EQ(typed.value_count(), 0u);
  EXPECT_TRUE(typed.values().empty());
  EXPECT_EQ(hex(typed.missing()), "FF 03");
}

TEST(Timestamps, MillisecondsAreTakenDownward) {
  using geometry::UtcDateTime;
  // The times sit just off a whole millisecond on both sides of the epoch. 999,999 ns after it
  // gives 0, half a millisecond before it gives -1, and 999.5 ms before it gives -1000. Rounding
  // toward zero would give 0 and -999 for the last two kinds.
  const UtcDateTime times[] = {
      UtcDateTime::from_civil(1970, 1, 1, 0, 0, 0, 999'999),
      UtcDateTime::from_civil(1969, 12, 31, 23, 59, 59, 999'500'000),
      UtcDateTime::from_civil(2000, 1, 1),
      UtcDateTime::from_civil(1969, 12, 31, 23, 59, 59, 500'000),
  };
  EXPECT_EQ(timestamps_to_millis(times), (std::vector<std::int64_t>{0, -1, 946684800000, -1000}));

  const std::uint8_t mask[] = {0x00};
  // Only the first two times are passed, so the values are 0 and -1, each written as eight
  // little-endian bytes. The zero mask marks neither as missing.
  auto batch = property_batch_to_message(mask, std::span<const UtcDateTime>(times, 2), kId, 2);
  ASSERT_TRUE(batch.has_typed_values());
  EXPECT_EQ(batch.typed_values().value_type(), proto::ValueType_Int64);
  EXPECT_EQ(batch.typed_values().value_count(), 2u);
  EXPECT_EQ(hex(batch.typed_values().values()), "00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF");
}

struct AttributeCase {
  const char* name;
  // An empty optional leaves the ordering out of the message, while 0 is written as the bytes 20
  // 00. The two must not be merged.
  std::optional<std::int32_t> ordering;
  geometry::FeatureAttribute attribute;
  const char* expected;  // the FeatureAttribute's bytes
};

TEST(FeatureAttributes, EveryValueKindAsItsMember) {
  namespace key = geometry::feature_attribute_key;
  namespace val = geometry::feature_attribute_value;
  // In each row 0A opens the name, 1A the value and 20 the ordering. A chosen value kind is
  // written even when it holds zero, false or empty text. NotSet has the two-byte key BA 3E: 0x3A
  // + 0x3E * 128 = 7994 = 999 * 8 + 2, so field 999, length-delimited. The time half a second
  // before the epoch becomes -1 seconds, a ten-byte varint, plus 500,000,000 nanoseconds, because
  // the nanoseconds count forward.
  const AttributeCase cases[] = {
      {"CustomNotSetWithoutOrdering", std::nullopt, {key::Custom{"Rock"}, val::NotSet{}},
       "0A 04 52 6F 63 6B 1A 03 BA 3E 00"},
      {"IntegerZeroWithOrderingZero", 0, {key::Custom{"n"}, val::Integer{0}}, "0A 01 6E 1A 02 08 00 20 00"},
      {"Float", std::nullopt, {key::Custom{"f"}, val::Float{-2.0}},
       "0A 01 66 1A 09 11 00 00 00 00 00 00 00 C0"},
      {"EmptyString", 3, {key::Custom{"s"}, val::String{""}}, "0A 01 73 1A 02 22 00 20 03"},
      {"BoolFalse", std::nullopt, {key::Custom{"b"}, val::Bool{false}}, "0A 01 62 1A 02 18 00"},
      {"ColorWithNegativeZero", std::nullopt,
       {key::Custom{"c"}, val::Color{geometry::Color{1.0f, -0.0f, 0.0f, 0.0f}}},
       "0A 01 63 1A 07 2A 05 0D 00 00 80 3F"},
      {"TimeBeforeEpoch", std::nullopt,
       {key::Custom{"t"}, val::TimeStamp{geometry::UtcDateTime::from_civil(1969, 12, 31, 23, 59, 59, 500'000'000)}},
       "0A 01 74 1A 13 32 11 08 FF FF FF FF FF FF FF FF FF 01 10 80 CA B5 EE 01"},
  };
  for (const auto& c : cases) {
    auto message = feature_attributes_to_messages(c.ordering, c.attribute);
    // The id keeps its default of zero, which is why none of the expected byte strings contains
    // one.
    EXPECT_EQ(message.id(), 0);
    // Passing the expected text through bytes and hex gives both sides the same layout, so spacing
    // in the table cannot cause a mismatch.
    EXPECT_EQ(hex(encode(message)), hex(testing_hex::bytes(c.expected))) << c.name;
  }
  // A predefined key has to produce the name that the key type itself reports, so the test asks
  // that type instead of repeating the text.
  auto known = feature_attributes_to_messages(std::nullopt, {key::Oname{}, val::Integer{1}});
  EXPECT_EQ(known.name(), geometry::FeatureAttributeKey(key::Oname{}).to_attribute_name());
}

TEST(GeometryBatches, IndexListsKeepOrderAndWidth) {
  const std::array<std::uint64_t, 4> tets[] = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  auto lists = tetrahedron_batch_to_message(tets);
  ASSERT_EQ(lists.size(), 2);
  EXPECT_EQ(lists[1].indices(3), 7u);
  // The indices descend on purpose: a conversion that sorted them would fail here. Their order
  // gives the segment its direction.
  const std::array<std::uint64_t, 2> segs[] = {{9, 8}};
  auto segments = segment_batch_to_message(segs);
  ASSERT_EQ(segments.size(), 1);
  EXPECT_EQ(segments[0].indices_size(), 2);
  EXPECT_EQ(segments[0].indices(0), 9u);
}

// The direct writers must give exactly the bytes of the message path.
TEST(DirectWriters, MatchTheMessagePathByteForByte) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero coordinate can be left out of a message, so a point's encoded length depends on its
  // values. Zeros, negative zeros and NaN in varying positions make the direct writer take that
  // decision for each coordinate, and a wrong choice would also spoil the enclosing lengths.
  const std::vector<geometry::Point> points{{0, 0, 0},       {-0.0, 0.0, -0.0}, {1.5, 0, 0},      {0, -2, 0},
                                            {0, 0, 1e300},   {nan, 1, -1},      {4, 5, 6},        {-0.0, 7, -0.0}};
  // The counts cover an empty span, which must still match the message path, a single point and
  // the whole list.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, points.size()}) {
    const std::span<const geometry::Point> some(points.data(), n);
    // Starting with text in the buffer shows that the writer appends and leaves earlier content
    // alone.
    std::string direct = "prefix";
    append_vertex_item(some, kId, direct);
    EXPECT_EQ(hex(direct), hex("prefix" + encode(vertex_batch_to_message(some, kId)))) << n;
  }
  // Many points push the batch length past one and two varint bytes.
  const std::vector<geometry::Point> many(1000, geometry::Point{1, 2, 3});
  // The coordinates alone take 1000 * 3 * 8 = 24000 bytes, and two varint bytes can express at
  // most 16383, so the length needs a third.
  std::string direct;
  append_vertex_item(many, kId, direct);
  EXPECT_EQ(direct, encode(vertex_batch_to_message(many, kId)));

  // The indices lie at the edges of varint sizes: 127 fits one byte, 128 and 16383 take two, 16384
  // takes three and the largest 64-bit value takes ten. The last triangle checks that zeros inside
  // a list are still written.
  const std::vector<std::array<std::uint64_t, 3>> triangles{
      {0, 1, 2}, {127, 128, 16383}, {16384, 1ull << 40, ~0ull}, {0, 0, 0}};
  std::string tri;
  append_primitive_item(std::span<const std::array<std::uint64_t, 3>>(triangles), kId, tri);
  EXPECT_EQ(hex(tri), hex(encode(triangle_batch_to_message(triangles, kId))));

  const std::vector<std::array<std::uint64_t, 4>> tets{{1, 2, 3, 4}, {300, 0, 70000, 9}};
  // The tetrahedron and segment conversions return only the list of primitives, so the test puts
  // the enclosing item together and adds the geometry id itself.
  proto::CreateFeatureItem item;
  *item.mutable_primitives()->mutable_primitives() = tetrahedron_batch_to_message(tets);
  // The length is given explicitly because the id starts with a zero byte, where construction from
  // a plain character pointer would stop.
  item.mutable_primitives()->set_geometry_id(std::string(reinterpret_cast<const char*>(kId.data()), 16));
  std::string tet;
  append_primitive_item(std::span<const std::array<std::uint64_t, 4>>(tets), kId, tet);
  EXPECT_EQ(hex(tet), hex(encode(item)));

  // Index 200 takes two varint bytes and 1 takes one, so 3000 segments carry at least 9000 bytes
  // and the enclosing length needs more than one byte.
  const std::vector<std::array<std::uint64_t, 2>> segments(3000, std::array<std::uint64_t, 2>{200, 1});
  proto::CreateFeatureItem seg_item;
  *seg_item.mutable_primitives()->mutable_primitives() = segment_batch_to_message(segments);
  seg_item.mutable_primitives()->set_geometry_id(std::string(reinterpret_cast<const char*>(kId.data()), 16));
  std::string seg;
  append_primitive_item(std::span<const std::array<std::uint64_t, 2>>(segments), kId, seg);
  EXPECT_EQ(seg, encode(seg_item));
}

// The conversion accepts this local type, so it depends only on the members cells, node and
// position and not on a particular node class.
struct SplitNodeLike {
  std::array<bool, 8> cells{};
  std::uint64_t node = 0;
  geometry::Point position;
};

TEST(SplitNodes, EntriesKeepCellOrderAndPosition) {
  // The first entry is 0x18 = 24 bytes long: 3 for the node, 11 for the position and 10 for the
  // cells. Node 300 is written as AC 02, which is 44 + 2 * 128. In the second entry node 0 is left
  // out, leaving 2 + 10 = 12 bytes.
  const SplitNodeLike nodes[] = {
      {{true, false, false, false, false, false, false, true}, 300, {1.0, -0.0, 0.0}},
      {{}, 0, {0, 0, 0}},
  };
  proto::SplitNodeBatch batch;
  *batch.mutable_split_nodes() = split_node_batch_to_message(std::span<const SplitNodeLike>(nodes));
  // node 300, position x = 1 (y = -0.0 left out), cells packed as eight bools; the second entry keeps
  // its position message (present) and its eight false cells.
  EXPECT_EQ(hex(encode(batch)),
            "0A 18 08 AC 02 12 09 09 00 00 00 00 00 00 F0 3F 1A 08 01 00 00 00 00 00 00 01 "
            "0A 0C 12 00 1A 08 00 00 00 00 00 00 00 00");
}

TEST(GeometryRecords, GridBoundAndOrientation) {
  // Six different numbers make a swap of axes or of the two corners visible.
  const geometry::GridBound bound{{0, 1, 2}, {10, 11, 12}};
  auto b = grid_bound_to_proto(bound);
  EXPECT_EQ(b.lower().v(), 1u);
  EXPECT_EQ(b.upper().w(), 12u);
  // Each vector points along a different axis, in the order x, z, y, so the coordinate keys 09, 19
  // and 11 show that no vector was exchanged. The negative zero leaves no bytes behind.
  auto orientation = geometry::GridOrientation::create({1, 0, 0}, {0, -0.0, 1}, {0, 1, 0});
  ASSERT_TRUE(orientation);
  auto o = grid_orientation_to_proto(*orientation);
  EXPECT_EQ(hex(encode(o)), "0A 09 09 00 00 00 00 00 00 F0 3F 12 09 19 00 00 00 00 00 00 F0 3F 1A 09 11 00 00 00 "
                             "00 00 00 F0 3F");
}

// Each call builds a new complete description, so a test can damage its copy without affecting the
// others. A field added to the conversion should get a value other than its default here, or a
// forgotten copy would go unnoticed.
proto::FeatureDescription full_description() {
  proto::FeatureDescription d;
  d.set_id(42);
  d.set_name("Profile 1");
  d.set_type(proto::Profile);
  d.set_feature_class_id(7);
  d.set_lock_state(proto::FeatureLockState_2);
  d.set_feature_is_linked(true);
  auto* box = d.mutable_box();
  box->mutable_o()->set_x(1);
  box->mutable_o()->set_y(2);
  box->mutable_o()->set_z(3);
  // Each side vector sets a single coordinate. The unset ones read as 0, which gives {10, 0, 0}
  // for u.
  box->mutable_u()->set_x(10);
  box->mutable_v()->set_y(20);
  box->mutable_w()->set_z(30);
  d.mutable_texture_metadata()->set_original_file_name("t.png");
  d.mutable_texture_metadata()->set_stored_file_size(99);
  return d;
}

TEST(FeatureDescriptionFromProto, CopiesEveryField) {
  auto converted = feature_description_from_proto(full_description());
  ASSERT_TRUE(converted) << converted.error().message();
  FeatureDescription expected;
  expected.name = "Profile 1";
  expected.texture_metadata = TextureMetadata{"t.png", 99};
  expected.id = 42;
  expected.feature_class_id = 7;
  expected.box = geometry::BoundingBox{{1, 2, 3}, {10, 0, 0}, {0, 20, 0}, {0, 0, 30}};
  expected.feature_is_linked = true;
  expected.lock_state = FeatureLockState::State2;
  expected.feature_type = FeatureType::Profile;
  EXPECT_EQ(*converted, expected);
  EXPECT_FALSE(converted->additional_metadata);
}

TEST(FeatureDescriptionFromProto, UnknownNumbersBecomeUnknownWithAWarning) {
  // The capture has to exist before the conversion runs, since the warnings are read from it
  // afterwards.
  helper::tracing::ScopedCapture capture;
  auto d = full_description();
  // The casts put numbers without an enumerator into the message, one above the known range and
  // one below it.
  d.set_lock_state(static_cast<proto::FeatureLockState>(7));
  d.set_type(static_cast<proto::FeatureType>(-1));
  auto converted = feature_description_from_proto(d);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->lock_state, FeatureLockState::Unknown);
  EXPECT_EQ(converted->feature_type, FeatureType::Unknown);
  EXPECT_EQ(converted->id, 42u);
  EXPECT_EQ(converted->name, "Profile 1");
  const auto events = capture.events();
  // Exactly one warning per unknown number is expected, the lock state before the type. Swapping
  // those two steps in the conversion would break the checks below.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "oxa3_api::feature_class_api::types");
  EXPECT_EQ(events[0].level, helper::tracing::Level::Warn);
  EXPECT_EQ(events[0].message, "Unknown enum variant for FeatureLockState");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].value, "7");
  EXPECT_EQ(events[1].message, "Unknown enum variant for FeatureType");
  EXPECT_EQ(events[1].fields[0].value, "-1");
}

TEST(FeatureDescriptionFromProto, EnumerationsMapByNumber) {
  EXPECT_EQ(feature_type_from_proto(0), FeatureType::PointSet);
  EXPECT_EQ(feature_type_from_proto(10), FeatureType::Segy3d);
  // 10 is the last number that maps to a type and 11 the first that does not, so a new type moves
  // this border.
  EXPECT_EQ(feature_type_from_proto(11), FeatureType::Unknown);
  EXPECT_EQ(feature_lock_state_from_proto(1), FeatureLockState::State1);
  EXPECT_EQ(feature_lock_state_from_proto(3), FeatureLockState::Unknown);
}

// The feature exists on the server when its reply lacks the box: the
// conversion reports it with the feature's id instead of stopping.
TEST(FeatureDescriptionFromProto, MissingBoxOrPointIsAnErrorThatKeepsTheId) {
  struct Case {
    const char* missing;
    // A plain function pointer is enough because the lambdas capture nothing. Each one removes a
    // single part from an otherwise complete description.
    void (*damage)(proto::FeatureDescription&);
    const char* text;
  };
  const Case cases[] = {
      {"box", [](proto::FeatureDescription& d) { d.clear_box(); },
       "The server created feature 42 but described it without a bounding box"},
      {"o", [](proto::FeatureDescription& d) { d.mutable_box()->clear_o(); },
       "The server created feature 42 but described it with a bounding box without its point o"},
      {"u", [](proto::FeatureDescription& d) { d.mutable_box()->clear_u(); },
       "The server created feature 42 but described it with a bounding box without its point u"},
      {"v", [](proto::FeatureDescription& d) { d.mutable_box()->clear_v(); },
       "The server created feature 42 but described it with a bounding box without its point v"},
      {"w", [](proto::FeatureDescription& d) { d.mutable_box()->clear_w(); },
       "The server created feature 42 but described it with a bounding box without its point w"},
  };
  for (const auto& c : cases) {
    auto d = full_description();
    c.damage(d);
    auto converted = feature_description_from_proto(d);
    ASSERT_FALSE(converted) << c.missing;
    const auto* cause = converted.error().cause_as<NetworkError>();
    // The pointer is dereferenced below, so the test must stop here if the error has another
    // cause.
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), NetworkError::Kind::IncompleteFeatureDescription);
    EXPECT_EQ(cause->feature_id(), 42u);
    EXPECT_EQ(cause->feature_name(), "Profile 1");
    EXPECT_EQ(cause->missing_part(), c.missing);
    EXPECT_EQ(converted.error().message(), c.text);
  }
}

}  // namespace
}  // namespace oxa::network
