/*
 * Checks the path from a description to a filled geometry: start_buffered_geometry builds the
 * header, each create call adds a part with a header derived from it, and the returned writer
 * fills that part. Parts take over the name, the origin, the time axis, missing attributes and,
 * unless given their own, the property columns. Columns are shared until one side writes. A
 * refused create call adds no part. The last test fills a geometry only through the abstract
 * GeometryCollection, as a format reader would.
 */
#include <gtest/gtest.h>

#include "oxa/geometry/subdivided_geometry.hpp"

namespace oxa::geometry {
namespace {

namespace fak = feature_attribute_key;
namespace fav = feature_attribute_value;
using K = FeaturePropertyKind;

// Takes the plain attribute name and lets FeatureAttributeKey derive the key from it.
FeatureAttribute attr(std::string name, FeatureAttributeValue value) {
  return {FeatureAttributeKey::from_attribute_name(name), std::move(value)};
}

// The two properties differ in kind, value type and name, so a swapped or lost one shows in the
// checks.
GeometryProperties two_properties() {
  GeometryProperties properties;
  properties.push_back(GeometryProperty{K::Vertex, BufferedProperty::new_float64("depth")});
  properties.push_back(GeometryProperty{K::Primitive, BufferedProperty::new_int64("zone")});
  return properties;
}

// Dereferenced without a check, because these three axes are known to be accepted.
GridOrientation unit_axes() { return *GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1}); }

TEST(GeometryHeaderBuilders, FillTheHeaderFromEachDescription) {
  const FeatureAttributeList attributes{attr("oname", fav::String{"top"})};

  auto general = start_buffered_geometry(GeometryDescription{"horizon", Point{1, 2, 3}, attributes}, two_properties());
  // Starting a geometry creates the header only; parts come from the create calls.
  EXPECT_TRUE(general.parts.empty());
  EXPECT_EQ(general.header.name, "horizon");
  EXPECT_EQ(general.header.origin, (Point{1, 2, 3}));
  EXPECT_EQ(general.header.attributes, attributes);
  ASSERT_EQ(general.header.properties.size(), 2u);
  EXPECT_EQ(general.header.properties[1].property.name(), "zone");
  EXPECT_EQ(general.header.properties[1].kind, K::Primitive);
  // This description has no time-axis setting, so the header gets false.
  EXPECT_FALSE(general.header.temporal_z_axis);

  // A grid description states the time axis itself, and the header follows it.
  EXPECT_TRUE(start_buffered_geometry(GridDescription{"g", {}, {}, true}, {}).header.temporal_z_axis);
  EXPECT_FALSE(start_buffered_geometry(GridDescription{"g", {}, {}, false}, {}).header.temporal_z_axis);
  // Here the time axis is derived from a number: 0 means no, while 1 and 255 both mean yes.
  for (const auto& [kind, temporal] : {std::pair{0, false}, std::pair{1, true}, std::pair{255, true}}) {
    // The cast is required, because braces do not allow narrowing a non-constant int to
    // std::uint8_t.
    const auto segy = start_buffered_geometry(
        SegyDescription{"cube", attributes, Point{0, 0, 5}, static_cast<std::uint8_t>(kind)}, {});
    EXPECT_EQ(segy.header.temporal_z_axis, temporal) << kind;
    EXPECT_EQ(segy.header.origin, (Point{0, 0, 5}));
  }

  // The GOCAD part record is only read.
  const std::string name = "sgrid";
  const auto gocad = start_buffered_geometry(GocadPartView{name, attributes, Point{7, 8, 9}, true}, {});
  EXPECT_EQ(gocad.header.name, "sgrid");
  EXPECT_EQ(gocad.header.attributes, attributes);
  EXPECT_TRUE(gocad.header.temporal_z_axis);
}

TEST(SubdividedGeometry, PartsInheritNameOriginAndAttributes) {
  auto geometry = start_buffered_geometry(
      GeometryDescription{"survey", Point{1, 1, 1}, {attr("A", fav::Integer{1}), attr("B", fav::Integer{2})}}, {});
  // B is present in the part but NotSet, C exists only in the part, and A only in the geometry, so
  // this one call covers all three cases of the merge.
  ASSERT_TRUE(geometry.create_tin({attr("B", fav::NotSet{}), attr("C", fav::Integer{3})}, std::nullopt));
  const GeometryHeader& part = geometry.parts[0].header();
  EXPECT_EQ(part.name, "survey");
  EXPECT_EQ(part.origin, (Point{1, 1, 1}));
  // The part's attributes come first in their own order, with the unset B filled by the geometry's
  // 2; then A, which the part lacked, is appended.
  const FeatureAttributeList expected{attr("B", fav::Integer{2}), attr("C", fav::Integer{3}), attr("A", fav::Integer{1})};
  EXPECT_EQ(part.attributes, expected);
  // The geometry's own list is unchanged.
  EXPECT_EQ(geometry.header.attributes.size(), 2u);
}

TEST(SubdividedGeometry, PartsWithoutPropertiesShareTheGeometrysColumns) {
  auto geometry = start_buffered_geometry(GeometryDescription{"cloud", Point{}, {}}, two_properties());
  // One item goes into the geometry's column before the part exists, so the part can be seen to
  // share it.
  ASSERT_TRUE(geometry.header.properties[0].property.push_float64(1.5) == 0u);
  // std::nullopt for the properties means "use the geometry's"; an empty list would mean a part
  // without any.
  auto* points = *geometry.create_pointset({}, std::nullopt);
  ASSERT_TRUE(points->push_point({0, 0, 0}));
  // get returns a pointer to the stored part of the requested type, which is checked for null
  // before use.
  auto* set = geometry.parts[0].get<BufferedPointSet>();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->header.properties.size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(set->header.properties[n].kind, geometry.header.properties[n].kind);
    EXPECT_EQ(set->header.properties[n].property.name(), geometry.header.properties[n].property.name());
    EXPECT_EQ(set->header.properties[n].property.property_type(),
              geometry.header.properties[n].property.property_type());
  }
  EXPECT_EQ(set->header.properties[0].property.len(), 1u);  // shared items are seen

  // The first write through the part separates its column: it then has two items, while the
  // geometry's still has one.
  EXPECT_EQ(set->header.properties[0].property.push_float64(2.5), 1u);
  EXPECT_EQ(set->header.properties[0].property.len(), 2u);
  EXPECT_EQ(geometry.header.properties[0].property.len(), 1u);

  // Own properties replace the geometry's.
  GeometryProperties own;
  // A given list replaces the inherited one completely; the two are not merged as attributes are.
  own.push_back(GeometryProperty{K::Vertex, BufferedProperty::new_float64("own")});
  ASSERT_TRUE(geometry.create_pointset({}, std::move(own)));
  ASSERT_EQ(geometry.parts[1].header().properties.size(), 1u);
  EXPECT_EQ(geometry.parts[1].header().properties[0].property.name(), "own");
}

TEST(SubdividedGeometry, EveryCreatingOperationAddsItsKind) {
  auto geometry = start_buffered_geometry(GridDescription{"all", {}, Point{4, 5, 6}, true}, {});
  const GridBound bound{{0, 0, 0}, {2, 2, 2}};
  // Axes of different lengths that are not at right angles, so a part that normalised or
  // straightened them would fail the comparison below.
  const GridOrientation tilted = *GridOrientation::create({2, 0, 0}, {0, 3, 0}, {0, 1, 1});
  // The column already has one height when it is passed in, which decides the index of the next
  // push on that part.
  NullableColumn<double> heights;
  heights.push(3.0);

  // A writer is valid until the next call on the geometry.
  auto* line = *geometry.create_multi_line({}, std::nullopt);
  ASSERT_TRUE(line->push_vertex({}));
  ASSERT_TRUE(geometry.create_pointset({}, std::nullopt));
  ASSERT_TRUE(geometry.create_tin({}, std::nullopt));
  ASSERT_TRUE(geometry.create_tetrahedral({}, std::nullopt));
  ASSERT_TRUE(geometry.create_voxet(bound, tilted, std::nullopt, std::nullopt, {}, std::nullopt));
  // The first flag asks for node flags and the second, after the split faces, says that the grid
  // is not point-aligned.
  ASSERT_TRUE(geometry.create_sgrid(bound, RegionFlags{{{"core", 0}}, {}, 1, 0, 8}, true,
                                    {{"a", 0, false}, {"b", 0, true}, {"c", 0, false}}, false, {}, std::nullopt));
  ASSERT_TRUE(geometry.create_elevation_grid(bound, unit_axes(), std::nullopt, heights, {}, std::nullopt));
  ASSERT_TRUE(geometry.create_profile({}, std::nullopt));
  ASSERT_TRUE(geometry.create_segy3d(bound, unit_axes(), RegionFlags{}, {}, std::nullopt));
  ASSERT_TRUE(geometry.create_segy2d({}, std::nullopt));

  // Same order as the create calls above. The kind is needed beside the C++ type, since MultiLine
  // and Profile are both stored as BufferedMesh<Segment>, and Voxet, ElevationGrid and Segy3D are
  // all stored as BufferedVoxet.
  const std::vector<PartKind> kinds{PartKind::MultiLine, PartKind::PointSet,      PartKind::Tin,
                                    PartKind::Tetrahedral, PartKind::Voxet,       PartKind::SGrid,
                                    PartKind::ElevationGrid, PartKind::Profile,   PartKind::Segy3D,
                                    PartKind::Segy2D};
  ASSERT_EQ(geometry.parts.size(), kinds.size());
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    EXPECT_EQ(geometry.parts[n].kind, kinds[n]) << n;
    // Every part carries the geometry's name, origin and time axis.
    const GeometryHeader& part = geometry.parts[n].header();
    EXPECT_EQ(part.name, "all") << n;
    EXPECT_EQ(part.origin, (Point{4, 5, 6})) << n;
    EXPECT_TRUE(part.temporal_z_axis) << n;
  }

  EXPECT_EQ(geometry.parts[0].get<BufferedMesh<Segment>>()->vertices.size(), 1u);
  EXPECT_NE(geometry.parts[2].get<BufferedMesh<Triangle>>(), nullptr);
  EXPECT_NE(geometry.parts[3].get<BufferedMesh<Tetrahedron>>(), nullptr);
  const auto* sgrid = geometry.parts[5].get<BufferedSGrid>();
  ASSERT_NE(sgrid, nullptr);
  EXPECT_TRUE(sgrid->node_flags);
  // Room is reserved for exactly the three declared split faces.
  EXPECT_EQ(sgrid->split_face_sets.capacity(), 3u);
  EXPECT_EQ(sgrid->bound, bound);
  EXPECT_FALSE(sgrid->point_aligned);
  ASSERT_TRUE(sgrid->region_flags);
  EXPECT_EQ(sgrid->region_flags->regions, (std::vector<Region>{{"core", 0}}));

  const auto* voxet = geometry.parts[4].get<BufferedVoxet>();
  ASSERT_NE(voxet, nullptr);
  EXPECT_EQ(voxet->bound, bound);
  EXPECT_EQ(voxet->orientation, tilted);
  // No height column was made, which is how a plain voxet differs from an elevation grid.
  EXPECT_FALSE(voxet->elevation);

  auto* dem = geometry.parts[6].get<BufferedVoxet>();
  ASSERT_NE(dem, nullptr);
  ASSERT_TRUE(dem->elevation);
  EXPECT_EQ(dem->elevation->get(0), 3.0);
  // The height passed at creation fills slot 0, so the first push continues at 1.
  EXPECT_EQ(*dem->push_elevation(4.0), 1u);

  auto* profile = geometry.parts[7].get<BufferedMesh<Segment>>();
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(*profile->push_segment(0, 1), 0u);

  const auto* segy = geometry.parts[8].get<BufferedVoxet>();
  ASSERT_NE(segy, nullptr);
  EXPECT_FALSE(segy->elevation);
  // Even default-constructed region flags are kept as present, though they have no regions.
  EXPECT_TRUE(segy->region_flags);
}

TEST(SubdividedGeometry, DeclaredSplitFacesExistAtTheirDeclarationIndex) {
  auto geometry = start_buffered_geometry(GeometryDescription{"g", Point{}, {}}, {});
  auto grid = geometry.create_sgrid({{0, 0, 0}, {2, 2, 2}}, std::nullopt, true,
                                    {{"fault", 0, true}, {"fault", 0, true}, {"other", 0, false}}, false, {}, std::nullopt);
  ASSERT_TRUE(grid) << grid.error().format();
  // Two faces of one name stay two faces: each is reached by its index.
  ASSERT_TRUE((*grid)->push_split_face(1, 7, SplitFace{2}));
  // The lookup by name returns the first match, set 0, although set 1 has the same name and flag.
  // A declared set with a repeated name can therefore be reached only by its index.
  EXPECT_EQ(*(*grid)->find_or_add_split_face("fault", true, 0), 0u);
  const auto* sgrid = geometry.parts[0].get<BufferedSGrid>();
  ASSERT_EQ(sgrid->split_face_sets.size(), 3u);
  // The entry pushed to index 1 must not appear in the first set of the same name.
  EXPECT_EQ(sgrid->split_face_sets[0].cells.size(), 0u);
  EXPECT_EQ(sgrid->split_face_sets[1].name, "fault");
  EXPECT_EQ(sgrid->split_face_sets[1].cells.vec(), (std::vector<std::uint64_t>{7}));
  EXPECT_FALSE(sgrid->split_face_sets[2].sided);
}

TEST(SubdividedGeometry, RefusedSGridAddsNoPart) {
  // One property of each kind: whichever alignment is asked for, one of them does not fit.
  GeometryProperties properties;
  properties.push_back(GeometryProperty{K::Vertex, BufferedProperty::new_float64("v")});
  properties.push_back(GeometryProperty{K::Primitive, BufferedProperty::new_float64("c")});
  auto geometry = start_buffered_geometry(GeometryDescription{"g", Point{}, {}}, std::move(properties));
  // One part exists beforehand, so the final count shows that neither refused call added or
  // removed any.
  ASSERT_TRUE(geometry.create_pointset({}, GeometryProperties{}));

  // With std::nullopt the grid inherits the mixed properties and fails the alignment check.
  const auto mismatch = geometry.create_sgrid({{0, 0, 0}, {2, 2, 2}}, std::nullopt, false, {}, true, {}, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Expected SGrid property alignment does not match property alignments.");

  // Three extents of 2^40 give 2^120 nodes, beyond 64 bits. The next call passes an empty property
  // list so that it gets past the alignment check and fails on the size.
  const std::int64_t big = std::int64_t{1} << 40;
  const auto hostile =
      geometry.create_sgrid({{0, 0, 0}, {big, big, big}}, std::nullopt, false, {}, true, {}, GeometryProperties{});
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(),
            "Invalid SGrid: 1099511627776 x 1099511627776 x 1099511627776 nodes are more than can be counted");
  EXPECT_EQ(geometry.parts.size(), 1u);
}

// A reader's routine sees only the common interface.
Result<void> read_two_points(GeometryCollection& sink) {
  auto part = sink.create_pointset({attr("oname", fav::String{"wells"})}, std::nullopt);
  // The error has to be moved into a new std::unexpected, because the result of create_pointset
  // has a different value type from this function's.
  if (!part) return std::unexpected(std::move(part.error()));
  PointSetWriter& points = **part;
  // This result already has the function's own type and can be returned as it is.
  if (auto r = points.reserve_points(2); !r) return r;
  // Each round pushes one point and one property value, so value n belongs to point n. The depth
  // 10 becomes z = -10.
  for (const double depth : {10.0, 20.0}) {
    if (auto r = points.push_point({0, 0, -depth}); !r) return std::unexpected(std::move(r.error()));
    // wait() delivers the outcome of the push, so a refused value is noticed only by calling it
    // and checking the result.
    auto pushed = points.push_property_value(0, PropertyValue::of<PropertyType::Float64>(depth)).wait();
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

TEST(SubdividedGeometry, FilledThroughTheCommonInterface) {
  GeometryProperties properties;
  properties.push_back(GeometryProperty{K::Vertex, BufferedProperty::new_float64("depth")});
  auto geometry = start_buffered_geometry(GeometryDescription{"field", Point{}, {}}, std::move(properties));
  // The geometry is passed as a GeometryCollection, so the routine knows nothing of the buffered
  // types.
  ASSERT_TRUE(read_two_points(geometry));

  const auto* set = geometry.parts.at(0).get<BufferedPointSet>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->points, (std::vector<Point>{{0, 0, -10}, {0, 0, -20}}));
  const BufferedProperty& depth = set->header.properties.at(0).property;
  EXPECT_EQ(depth.get_value(1), PropertyValue::of<PropertyType::Float64>(20.0));
  // The part inherited an empty column and wrote to its own copy; the geometry's stays empty.
  EXPECT_EQ(geometry.header.properties[0].property.len(), 0u);

  // Seen as a PartWriter, the part offers the calls that are common to the writers, among them the
  // pushes by property index.
  auto* writer = static_cast<PartWriter*>(geometry.parts[0].get<BufferedPointSet>());
  EXPECT_EQ(writer->property_count(), 1u);
  // The only property has index 0, so index 1 is one past the end and is refused.
  const auto missing = writer->push_property_value(1, PropertyValue::of<PropertyType::Float64>(1.0)).wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Desired property was not found");
  // An Int64 value is not converted for a Float64 column; it is refused.
  const auto mismatch = writer->push_property_value(0, PropertyValue::of<PropertyType::Int64>(1)).wait();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Property type mismatch");
  // Still the two values from the routine: neither refused push changed the column.
  EXPECT_EQ(depth.len(), 2u);
}

}  // namespace
}  // namespace oxa::geometry
