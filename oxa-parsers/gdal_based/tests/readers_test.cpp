/*
 * Writes small shapefiles and GeoPackages into a temporary folder, reads them back through the
 * GDAL-based readers and compares names, geometry, attributes, columns and error texts. A test
 * builds a layer description, has the fixture write it, sets the parser's fields and reads through
 * the folder root plus a file name, the same pair the parse_header functions take. Results come
 * back as a Result, so success is asserted before the geometry is dereferenced, and failures are
 * compared by message. The single-feature readers come first, then the collection with one part
 * per feature, then the merged point cloud with one point and one row per feature.
 */
#include <gtest/gtest.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
namespace fav = geometry::feature_attribute_value;
namespace fak = geometry::feature_attribute_key;
using geometry::BufferedPointSet;
using geometry::FeatureAttributeKey;
using geometry::FeatureAttributeValue;
using geometry::Point;
using geometry::PropertyType;
using geometry::PropertyValue;
using geometry::SubdividedGeometry;
using LineMesh = geometry::BufferedMesh<geometry::Segment>;

// GoogleTest builds a new fixture object for each test, so each gets its own folder and names such
// as pts.shp or g.gpkg can be used again without one test seeing another's files.
class Readers : public ::testing::Test {
 protected:
  // Creates the parent folders first, so that a name like lines/p12.shp can be used to check how
  // subfolders show up in messages and names. The returned path is for tests that alter the
  // written file afterwards, by deleting or splicing records.
  std::filesystem::path shp(const std::string& name, fx::LayerSpec layer) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    fx::write_shapefile(path, layer);
    return path;
  }
  // Makes no parent folder of its own, unlike shp, so the name should stay directly under the
  // root.
  std::filesystem::path gpkg(const std::string& name, const std::vector<fx::LayerSpec>& layers) {
    const auto path = dir_.path() / name;
    fx::write_geopackage(path, layers);
    return path;
  }
  // Hands over the root and the name separately, because error texts repeat the name as passed.
  // The wait blocks until the result is there, so the caller gets a finished Result and not a
  // pending one.
  Result<SubdividedGeometry> read(const BufferedParser& parser, const std::string& file_name) {
    return parser.parse_file(dir_.path(), file_name).wait();
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  // Owned by the fixture, so it has to outlive each read and each path taken from root().
  fx::TempDir dir_;
};

// Sets EPSG 4326, which the header tests rely on to find a reference system; typed_layer leaves it
// unset and so serves for files without one. A feature may give fewer values than there are
// fields: several tests pass only the name and leave out depth.
fx::LayerSpec points_layer(std::vector<fx::FeatureSpec> features,
                           std::vector<fx::Field> fields = {{"Name", OFTString}, {"depth", OFTReal}}) {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.epsg = 4326;
  spec.fields = std::move(fields);
  spec.features = std::move(features);
  return spec;
}

// For geometry types other than plain named points. With its default single id field there is no
// Name field, so features have to be named some other way.
fx::LayerSpec typed_layer(OGRwkbGeometryType type, std::vector<fx::FeatureSpec> features,
                          std::vector<fx::Field> fields = {{"id", OFTInteger}}) {
  fx::LayerSpec spec;
  spec.geometry_type = type;
  spec.fields = std::move(fields);
  spec.features = std::move(features);
  return spec;
}

// Answers for both outcomes, so a read that succeeds against expectation shows up as a text
// mismatch instead of asking a successful Result for its error.
std::string message_of(const Result<SubdividedGeometry>& r) { return r ? "(success)" : r.error().message(); }

// Returns a reference into g, so g must stay alive while it is used. An index past the end throws
// from at(), and a part of another kind throws here; GoogleTest reports either as a failure of the
// running test.
const BufferedPointSet& point_part(const SubdividedGeometry& g, std::size_t i) {
  const auto* part = g.parts.at(i).get<BufferedPointSet>();
  if (!part) throw std::logic_error("not a point set");
  return *part;
}

// Counterpart of point_part for parts made of segments, with the same lifetime rule and the same
// exceptions.
const LineMesh& line_part(const SubdividedGeometry& g, std::size_t i) {
  const auto* part = g.parts.at(i).get<LineMesh>();
  if (!part) throw std::logic_error("not a multi-line");
  return *part;
}

// ---- shapefile ----

TEST_F(Readers, ShapefileReadsTheFirstFeatureWithoutAName) {
  // Two features are written and no model name is set, so only the first is read. The geometry is
  // then named after the file stem, wells, although the feature itself carries the name W1.
  shp("wells.shp", points_layer({{"POINT (1 2)", {std::string("W1"), 5.5}}, {"POINT (3 4)", {std::string("W2"), 6.0}}}));
  auto g = read(ShapefileParser{}, "wells.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(g->header.name, "wells");
  ASSERT_EQ(g->parts.size(), 1u);
  EXPECT_EQ(point_part(*g, 0).points, (std::vector<Point>{{1, 2, 0}}));
  EXPECT_EQ(g->header.attributes,
            (geometry::FeatureAttributeList{{fak::Custom{"Name"}, fav::String{"W1"}},
                                            {fak::Custom{"depth"}, fav::Float{5.5}}}));
}

// Repeated names get a suffix until they are unique, also when the suffixed form is already a real
// name. The first A stays A, the second becomes A_1, and the third, stored as A_1, finds that
// taken and becomes A_1_1.
TEST_F(Readers, ShapefileFindsFeaturesByTheirUniqueNames) {
  shp("p.shp", points_layer({{"POINT (0 0)", {std::string("A")}},
                             {"POINT (1 0)", {std::string("A")}},
                             {"POINT (2 0)", {std::string("A_1")}}}));
  // The x coordinate equals the feature's place in the file, so it tells which feature a name led
  // to.
  const std::pair<const char*, double> cases[] = {{"A", 0}, {"A_1", 1}, {"A_1_1", 2}};
  for (const auto& [name, x] : cases) {
    ShapefileParser parser;
    parser.model_name = name;
    auto g = read(parser, "p.shp");
    ASSERT_TRUE(g) << name << ": " << message_of(g);
    EXPECT_EQ(g->header.name, name);
    EXPECT_EQ(point_part(*g, 0).points.front().x, x) << name;
  }
}

// Without a Name field the name is built from the file stem and the feature's place counted from
// zero: profile_shape_2 is the third feature, the one at x = 2.
TEST_F(Readers, ShapefileNamesWithoutANameFieldFollowTheFileStem) {
  shp("profile.shp", points_layer({{"POINT (0 0)", {1}}, {"POINT (1 0)", {2}}, {"POINT (2 0)", {3}}},
                                  {{"id", OFTInteger}}));
  ShapefileParser parser;
  parser.model_name = "profile_shape_2";
  auto g = read(parser, "profile.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(point_part(*g, 0).points.front().x, 2);
}

// The lookup errors carry the relative name with its subfolder, not the absolute path. An empty
// file gives the same error as an unknown name, even when no name was asked for.
TEST_F(Readers, ShapefileErrorsNameTheFileAsPassed) {
  shp("lines/p12.shp", typed_layer(wkbLineString, {{"LINESTRING (0 0, 1 1)", {1}}}));
  shp("empty.shp", typed_layer(wkbPoint, {}));
  // An empty shape is stored as a null shape: no geometry at all.
  shp("null.shp", typed_layer(wkbMultiPoint, {{"MULTIPOINT EMPTY", {1}}}));
  ShapefileParser p12;
  p12.model_name = "P12";
  struct Case {
    const ShapefileParser* parser;
    const char* file;
    std::string error;
  };
  const ShapefileParser plain;
  const Case cases[] = {
      {&p12, "lines/p12.shp", "Desired feature not found in Shapefile (lines/p12.shp)"},
      {&plain, "empty.shp", "Desired feature not found in Shapefile (empty.shp)"},
      {&plain, "null.shp", "Failed to get geometry"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read(*c.parser, c.file)), c.error) << c.file;
  // A missing file fails earlier, while its path is being resolved, and this message holds the
  // full path instead of the name as passed.
  EXPECT_EQ(message_of(read(plain, "missing.shp")), "Failed to canonicalize `" + (root() / "missing.shp").string() + "`");
}

TEST_F(Readers, ShapefilePartKindFollowsTheGeometryOrTheRecord) {
  shp("poly.shp", typed_layer(wkbPolygon, {{"POLYGON ((0 0, 1 0, 1 1, 0 0))", {1}}}));
  auto g = read(ShapefileParser{}, "poly.shp");
  ASSERT_TRUE(g) << message_of(g);
  // The ring has four vertices, the last repeating the first, which makes three segments.
  EXPECT_EQ(line_part(*g, 0).primitives.size(), 3u);
  ShapefileParser as_points;
  // A geometry type set on the parser overrides the one that follows from the feature. The same
  // ring then gives four points, because the closing vertex is kept as a point of its own.
  as_points.geometry_type = GeometryType::PointSet;
  g = read(as_points, "poly.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(point_part(*g, 0).points.size(), 4u);
  // An absolute name replaces the root, as long as it lies inside it.
  g = ShapefileParser{}.parse_file(root(), (root() / "poly.shp").string()).wait();
  EXPECT_TRUE(g) << message_of(g);
}

// The listing makes names unique in the same way as the reader does, so the second W1 is offered
// as W1_1.
TEST_F(Readers, ShapefileHeaderListsTheFirstLayer) {
  shp("wells.shp", points_layer({{"POINT (1 2)", {std::string("W1"), 5.5}}, {"POINT (3 4)", {std::string("W1"), 1.0}}}));
  auto entries = shapefile::parse_header(root(), "wells.shp", list_settings(GeometryType::Undefined));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "W1_1");
  EXPECT_EQ((*entries)[0].geometry_type, GeometryType::PointSet);
  ASSERT_TRUE((*entries)[0].srs);
  EXPECT_EQ((*entries)[0].srs->epsg, 4326);
  EXPECT_EQ((*entries)[0].srs->proj, "+proj=longlat +datum=WGS84 +no_defs");
  EXPECT_EQ((*entries)[0].attributes.size(), 2u);
  EXPECT_EQ((*entries)[0].attributes[1].kind, HeaderAttributeKind::Float);
  EXPECT_EQ((*entries)[0].z_axis, std::nullopt);

  // Starts after the successful listing, so that only events from the missing file are collected.
  helper::tracing::ScopedCapture capture;
  auto missing = shapefile::parse_header(root(), "missing.shp", list_settings(GeometryType::Undefined));
  ASSERT_FALSE(missing);
  bool logged = false;
  for (const auto& e : capture.events()) {
    // The check for empty fields must come before fields[0] is touched, as an event may carry
    // none. The result is accumulated, so one matching event among others is enough.
    logged |= e.level == helper::tracing::Level::Error && !e.fields.empty() && e.fields[0].name == "error";
  }
  EXPECT_TRUE(logged);
}

// ---- GeoPackage ----

fx::LayerSpec gpkg_layer(const std::string& name, std::vector<fx::FeatureSpec> features) {
  auto spec = points_layer(std::move(features));
  // The layer name counts in a GeoPackage: it tells the layers of one file apart and becomes the
  // geometry's name when no model name is set.
  spec.name = name;
  return spec;
}

// The wanted feature lies in the second layer, so a search that stopped after the first would miss
// it. Only when no layer has the name does the read fail.
TEST_F(Readers, GeopackageSearchesEveryLayer) {
  gpkg("g.gpkg", {gpkg_layer("first", {{"POINT (0 0)", {std::string("F1")}}}),
                  gpkg_layer("second", {{"POINT (7 7)", {std::string("F7")}}})});
  GeopackageParser parser;
  parser.model_name = "F7";
  auto g = read(parser, "g.gpkg");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(point_part(*g, 0).points.front().x, 7);
  parser.model_name = "F9";
  EXPECT_EQ(message_of(read(parser, "g.gpkg")), "Desired GDAL feature not found in file (g.gpkg).");
}

// The first layer has no features, so the point comes from the second. The geometry is still named
// after the first layer: the name and the feature can come from different layers.
TEST_F(Readers, GeopackageWithoutANameReadsTheFirstFeatureOfAnyLayer) {
  gpkg("g.gpkg", {gpkg_layer("first", {}), gpkg_layer("second", {{"POINT (7 7)", {std::string("F7")}}})});
  auto g = read(GeopackageParser{}, "g.gpkg");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(g->header.name, "first");
  EXPECT_EQ(point_part(*g, 0).points.front().x, 7);
}

// Both layers hold a feature named A. The suffix is counted over the whole file and not per layer;
// otherwise both would be listed as A and the second could not be asked for.
TEST_F(Readers, GeopackageNamesAreUniqueAcrossLayers) {
  gpkg("g.gpkg", {gpkg_layer("first", {{"POINT (1 1)", {std::string("A")}}}),
                  gpkg_layer("second", {{"POINT (2 2)", {std::string("A")}}})});
  auto entries = geopackage::parse_header(root(), "g.gpkg", list_settings(GeometryType::Undefined));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "A");
  EXPECT_EQ((*entries)[1].name, "A_1");
  // Every listed name reads its own feature.
  const std::pair<const char*, double> cases[] = {{"A", 1}, {"A_1", 2}};
  for (const auto& [name, x] : cases) {
    GeopackageParser parser;
    parser.model_name = name;
    auto g = read(parser, "g.gpkg");
    ASSERT_TRUE(g) << message_of(g);
    EXPECT_EQ(point_part(*g, 0).points.front().x, x) << name;
  }
}

TEST_F(Readers, GeopackageFeatureWithoutPoints) {
  auto layer = gpkg_layer("hollow", {{"MULTIPOINT EMPTY", {std::string("H")}}});
  // The layer helper declares plain points, so the type is changed to match the multipoint. Unlike
  // the null shape of a shapefile, the empty geometry here gets as far as the check for points and
  // gives that check's message.
  layer.geometry_type = wkbMultiPoint;
  gpkg("h.gpkg", {layer});
  EXPECT_EQ(message_of(read(GeopackageParser{}, "h.gpkg")), "GDAL file contains no compatible points. Cannot upload.");
}

// GDAL does not open a GeoPackage without tables as vector data at all.
TEST_F(Readers, GeopackageWithoutLayersIsNotOpened) {
  gpkg("none.gpkg", {});
  // Only the start of the message is compared, which names the failing GDAL call; the text after
  // it is left open.
  EXPECT_TRUE(message_of(read(GeopackageParser{}, "none.gpkg")).starts_with("GDAL method 'GDALOpenEx'"));
  // The listing fails as well, rather than succeeding with an empty list.
  EXPECT_FALSE(geopackage::parse_header(root(), "none.gpkg", list_settings(GeometryType::Undefined)));
}

// ---- shapefile collection ----

TEST_F(Readers, CollectionMakesOnePartPerFeature) {
  // All three features become parts of one geometry named after the file stem. Field values go to
  // the header of each part, followed by one extra entry that marks the part as a subfeature.
  shp("pts.shp", points_layer({{"POINT (1 1)", {std::string("a"), 1.0}},
                               {"POINT (2 2)", {std::string("b"), 2.0}},
                               {"POINT (3 3)", {std::string("c"), 3.0}}}));
  auto g = read(ShapefileCollectionParser{}, "pts.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(g->header.name, "pts");
  ASSERT_EQ(g->parts.size(), 3u);
  const auto& last = point_part(*g, 2);
  EXPECT_EQ(last.points, (std::vector<Point>{{3, 3, 0}}));
  EXPECT_EQ(last.header.attributes,
            (geometry::FeatureAttributeList{{fak::Custom{"Name"}, fav::String{"c"}},
                                            {fak::Custom{"depth"}, fav::Float{3.0}},
                                            {fak::SubfeatureKind{}, fav::String{"shp-subfeature"}}}));
}

// A PointZM shapefile: z is kept, the measure is dropped.
TEST_F(Readers, CollectionReadsPointZM) {
  shp("zm.shp", typed_layer(wkbPointZM, {{"POINT ZM (1 2 3 4)", {1}}, {"POINT ZM (5 6 -7 8)", {2}}}));
  auto g = read(ShapefileCollectionParser{}, "zm.shp");
  ASSERT_TRUE(g) << message_of(g);
  ASSERT_EQ(g->parts.size(), 2u);
  EXPECT_EQ(point_part(*g, 0).points, (std::vector<Point>{{1, 2, 3}}));
  EXPECT_EQ(point_part(*g, 1).points, (std::vector<Point>{{5, 6, -7}}));
}

// A deleted record keeps its id; the walk passes over it, so the features
// read again must be found by their own ids.
TEST_F(Readers, CollectionAndPointCloudPassOverDeletedRecords) {
  const auto path = shp("pts.shp", points_layer({{"POINT (1 1)", {std::string("a"), 1.0}},
                                                 {"POINT (2 2)", {std::string("b"), 2.0}},
                                                 {"POINT (3 3)", {std::string("c"), 3.0}}}));
  // Record ids count from zero, so 1 is the middle feature and ids 0 and 2 remain. A reader that
  // used its own running count as the id would ask for 1, the deleted record, instead of 2.
  fx::delete_shapefile_records(path, {1});
  auto g = read(ShapefileCollectionParser{}, "pts.shp");
  ASSERT_TRUE(g) << message_of(g);
  ASSERT_EQ(g->parts.size(), 2u);
  EXPECT_EQ(point_part(*g, 1).points, (std::vector<Point>{{3, 3, 0}}));
  EXPECT_EQ(point_part(*g, 1).header.attributes.front().second, FeatureAttributeValue(fav::String{"c"}));

  // The same file read as a point cloud: the deleted record leaves neither a point nor a row, so
  // row 1 of the column still belongs to point 1, both from feature c.
  MergeShapefileParser cloud;
  cloud.model_name = "cloud";
  g = read(cloud, "pts.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(point_part(*g, 0).points, (std::vector<Point>{{1, 1, 0}, {3, 3, 0}}));
  EXPECT_EQ(point_part(*g, 0).header.properties[0].property.get_value(1),
            PropertyValue::of<PropertyType::String>(std::string("c")));
}

// Uses a dataset in memory, as one layer here mixes geometry types. Feature 0 has no geometry and
// decides nothing; the polygon in feature 1 sets the type to MultiLine. After that the point with
// id 2 is passed over, while the geometry collection and the line are kept, giving ids 1, 3 and 4.
TEST_F(Readers, CollectionTypeIsSetByTheFirstFeatureWithAGeometry) {
  fx::MemoryDataset mem({typed_layer(wkbUnknown, {{"", {0}},
                                                  {"POLYGON ((0 0, 1 0, 1 1, 0 0))", {1}},
                                                  {"POINT (5 5)", {2}},
                                                  {"GEOMETRYCOLLECTION (POINT (0 0))", {3}},
                                                  {"LINESTRING (0 0, 1 1)", {4}}})});
  GeometryType type = GeometryType::Undefined;
  EXPECT_EQ(collect_compatible_features(helper::gdal::Layer(mem.layer(0)), type),
            (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(type, GeometryType::MultiLine);

  fx::MemoryDataset tin({typed_layer(wkbUnknown, {{"TIN (((0 0 0, 0 1 0, 1 0 0, 0 0 0)))", {0}}})});
  // Reset because the call takes the type by reference and has left MultiLine in it; the next
  // dataset has to set its own type.
  type = GeometryType::Undefined;
  EXPECT_EQ(collect_compatible_features(helper::gdal::Layer(tin.layer(0)), type).size(), 1u);
  EXPECT_EQ(type, GeometryType::Tin);
}

// The cases fail at different stages: no feature is compatible, an attribute cannot be converted,
// or the collected type has no conversion. The TIN is such a case, since collecting accepts it and
// only the conversion refuses it.
TEST_F(Readers, CollectionFailures) {
  shp("nulls.shp", typed_layer(wkbPoint, {{"", {1}}, {"", {2}}}));
  shp("colour.shp", points_layer({{"POINT (1 1)", {std::string("green")}}}, {{"colorval", OFTString}}));
  shp("tin.shp", typed_layer(wkbTINZ, {{"TIN Z (((0 0 0, 0 1 0, 1 0 0, 0 0 0)))", {1}}}));
  ShapefileCollectionParser lines;
  // With the type given beforehand, the first geometry no longer decides it, so a file of points
  // has nothing to offer to a line collection.
  lines.collection_type = GeometryType::MultiLine;
  shp("pt.shp", typed_layer(wkbPoint, {{"POINT (0 0)", {1}}}));
  EXPECT_EQ(message_of(read(ShapefileCollectionParser{}, "nulls.shp")),
            "GDAL file contains no compatible points. Cannot upload.");
  // A line collection passes over points.
  EXPECT_EQ(message_of(read(lines, "pt.shp")), "GDAL file contains no compatible points. Cannot upload.");
  EXPECT_EQ(message_of(read(ShapefileCollectionParser{}, "colour.shp")), "Invalid hex code: green");
  EXPECT_EQ(message_of(read(ShapefileCollectionParser{}, "tin.shp")),
            "The geopackage can only be converted to Pointset, Lineset. Current FC type: Tin");
  auto missing = read(ShapefileCollectionParser{}, "missing.shp");
  ASSERT_FALSE(missing);
  // The message differs from the one ShapefileParser gives for a missing file, and the error must
  // also keep its type, IoError, for callers that tell input errors apart by it.
  EXPECT_EQ(missing.error().message(), "Failed to open " + (root() / "missing.shp").string());
  EXPECT_TRUE(missing.error().is<IoError>());
}

// A request that does not fit the file gives a successful but empty list, not an error. Line files
// answer to both Profile and MultiLine, and the entry repeats the type that was requested.
TEST_F(Readers, CollectionHeaderOnlyAnswersForItsTypes) {
  shp("lines.shp", typed_layer(wkbLineString, {{"LINESTRING (0 0, 1 1)", {1}}}));
  auto lines = points_layer({{"POINT (0 0)", {std::string("x")}}});
  shp("pts.shp", lines);
  struct Case {
    const char* file;
    GeometryType requested;
    // Without a value, the list is expected to be empty.
    std::optional<GeometryType> listed;
  };
  const Case cases[] = {
      {"lines.shp", GeometryType::Profile, GeometryType::Profile},
      {"lines.shp", GeometryType::MultiLine, GeometryType::MultiLine},
      {"lines.shp", GeometryType::PointSet, std::nullopt},
      {"pts.shp", GeometryType::MultiLine, std::nullopt},
      {"pts.shp", GeometryType::PointSet, GeometryType::PointSet},
      {"missing.shp", GeometryType::Tin, std::nullopt},  // not even opened
  };
  for (const auto& c : cases) {
    auto entries = shapefile_collection::parse_header(root(), c.file, list_settings(c.requested));
    ASSERT_TRUE(entries) << c.file << ": " << entries.error().message();
    if (!c.listed) {
      EXPECT_TRUE(entries->empty()) << c.file;
      continue;
    }
    ASSERT_EQ(entries->size(), 1u) << c.file;
    EXPECT_EQ(entries->front().geometry_type, *c.listed);
    EXPECT_TRUE(entries->front().attributes.empty());
  }
  auto pts = shapefile_collection::parse_header(root(), "pts.shp", list_settings(GeometryType::PointSet));
  ASSERT_TRUE(pts);
  EXPECT_EQ(pts->front().name, "pts");
  ASSERT_TRUE(pts->front().srs);
  EXPECT_EQ(pts->front().srs->epsg, 4326);
  // This layer was written without an EPSG code, so the entry must have no reference system rather
  // than a default one.
  auto bare = shapefile_collection::parse_header(root(), "lines.shp", list_settings(GeometryType::MultiLine));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->front().srs);
}

// ---- merged point cloud ----

fx::LayerSpec cloud_layer() {
  // The rows are chosen for the tests below: depth has both signs and a null, so truncation and
  // absent values show; label holds one text that is no date and one in each of the two accepted
  // formats; day has a null in the last row.
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}, {"day", OFTDate}};
  spec.features = {{"POINT (1 1)", {1, 2.9, std::string("a"), fx::Date{2021, 3, 4}}},
                   {"POINT (2 2)", {2, fx::Null{}, std::string("04.03.2021 12:30:00"), fx::Date{2021, 3, 5}}},
                   {"POINT (3 3)", {3, -2.9, std::string("2021-03-04T12:30:00+02:00"), fx::Null{}}}};
  return spec;
}

// Columns follow the order of the fields. Each has one row per point, and a null is stored as an
// absent value, since leaving the row out would shift all later values against their points.
TEST_F(Readers, PointCloudMakesOneColumnPerField) {
  shp("data/wells.shp", cloud_layer());
  MergeShapefileParser parser;
  parser.model_name = "cloud";
  auto g = read(parser, "data/wells.shp");
  ASSERT_TRUE(g) << message_of(g);
  EXPECT_EQ(g->header.name, "cloud");
  ASSERT_EQ(g->parts.size(), 1u);
  const auto& part = point_part(*g, 0);
  EXPECT_EQ(part.points, (std::vector<Point>{{1, 1, 0}, {2, 2, 0}, {3, 3, 0}}));
  const auto& props = part.header.properties;
  ASSERT_EQ(props.size(), 4u);
  const std::pair<const char*, PropertyType> columns[] = {
      {"id", PropertyType::Int64}, {"depth", PropertyType::Float64}, {"label", PropertyType::String},
      {"day", PropertyType::Timestamp}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(props[i].property.name(), columns[i].first);
    EXPECT_EQ(props[i].property.property_type(), columns[i].second);
    EXPECT_EQ(props[i].property.len(), 3u);
  }
  EXPECT_EQ(props[1].property.get_value(1), PropertyValue::absent(PropertyType::Float64));
  EXPECT_EQ(props[1].property.get_value(2), PropertyValue::of<PropertyType::Float64>(-2.9));
  // A plain date turns into a timestamp at midnight UTC of that day.
  EXPECT_EQ(props[3].property.get_value(0),
            PropertyValue::of<PropertyType::Timestamp>(
                geometry::Timestamp::from_millis(geometry::UtcDateTime::from_civil(2021, 3, 4).unix_millis())));
}

TEST_F(Readers, PointCloudRequestsChooseTheColumnTypes) {
  shp("wells.shp", cloud_layer());
  MergeShapefileParser parser;
  parser.model_name = "cloud";
  // Requests are matched by field name. Of the two for depth the first one counts, so the column
  // becomes Int64, and a request for a field the file does not have is ignored.
  parser.crossparse_properties = {{"id", "", ParsedPropertyType::Float32},
                                  {"depth", "", ParsedPropertyType::Int64},
                                  {"depth", "", ParsedPropertyType::Float64},
                                  {"nothing", "", ParsedPropertyType::Bool},
                                  {"label", "", ParsedPropertyType::Timestamp}};
  // Row 0's label "a" is no date in either format.
  auto g = read(parser, "wells.shp");
  EXPECT_EQ(message_of(g), "Expected timestamp in the `[%+,%d.%m.%Y %H:%M:%S]`, got a");

  // Removes the label request that failed above; it has to stay last in the list for this to work.
  parser.crossparse_properties.pop_back();
  g = read(parser, "wells.shp");
  ASSERT_TRUE(g) << message_of(g);
  const auto& props = point_part(*g, 0).header.properties;
  EXPECT_EQ(props[0].property.get_value(0), PropertyValue::of<PropertyType::Float32>(1.0f));
  // Conversion to whole numbers cuts towards zero: 2.9 gives 2 and -2.9 gives -2, where rounding
  // would give 3 and -3.
  EXPECT_EQ(props[1].property.get_value(0), PropertyValue::of<PropertyType::Int64>(2));
  EXPECT_EQ(props[1].property.get_value(2), PropertyValue::of<PropertyType::Int64>(-2));
}

// The point cloud reads common field and column types straight from GDAL and
// the rest through the feature import's conversion; with debug tracing on,
// every column takes the conversion. Both must give the same columns.
TEST_F(Readers, PointCloudDirectReadsMatchTheConversion) {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}, {"big", OFTInteger64}};
  // The rows cover what two separate reading paths could treat differently: a row of nulls, values
  // beyond 32 bits such as 2 to the power of 40, negative numbers, and empty, non-ASCII and long
  // texts.
  spec.features = {{"POINT (1 1)", {7, 2.75, std::string("sand"), std::int64_t{1} << 40}},
                   {"POINT (2 2)", {fx::Null{}, fx::Null{}, fx::Null{}, fx::Null{}}},
                   {"POINT (3 3)", {-2147483647, 123456789.5, std::string(""), -(std::int64_t{1} << 40)}},
                   {"POINT (4 4)", {0, -2.5, std::string("\xC3\xA4"), std::int64_t{0}}},
                   {"POINT (5 5)", {1, 98765.4321, std::string("a label longer than sixteen bytes"), std::int64_t{-1}}}};
  shp("cloud.shp", spec);
  const std::vector<std::vector<CrossParseRequest>> requests = {
      {},
      {{"id", "", ParsedPropertyType::Float64}, {"depth", "", ParsedPropertyType::Int64}},
      {{"id", "", ParsedPropertyType::Float32}, {"big", "", ParsedPropertyType::Float64}},
  };
  for (std::size_t r = 0; r < requests.size(); ++r) {
    MergeShapefileParser parser;
    parser.model_name = "cloud";
    parser.crossparse_properties = requests[r];
    auto direct = read(parser, "cloud.shp");
    // Must come after the direct read, because the capture turns debug tracing on and with it the
    // conversion. It ends with the loop body, so the next round's direct read runs without tracing
    // again.
    helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::gdal_based=debug"));
    auto converted = read(parser, "cloud.shp");
    ASSERT_TRUE(direct && converted) << r;
    // Shows that debug tracing really was on; without events the test might compare the direct
    // path with itself.
    EXPECT_FALSE(capture.events().empty()) << r;
    const auto& a = point_part(*direct, 0).header.properties;
    const auto& b = point_part(*converted, 0).header.properties;
    ASSERT_EQ(a.size(), b.size()) << r;
    for (std::size_t c = 0; c < a.size(); ++c) {
      ASSERT_EQ(a[c].property.property_type(), b[c].property.property_type()) << r << " column " << c;
      ASSERT_EQ(a[c].property.len(), spec.features.size()) << r << " column " << c;
      ASSERT_EQ(b[c].property.len(), spec.features.size()) << r << " column " << c;
      for (std::size_t i = 0; i < spec.features.size(); ++i) EXPECT_EQ(a[c].property.get_value(i), b[c].property.get_value(i)) << r << " " << c << " " << i;
    }
  }
}

TEST_F(Readers, PointCloudTimestampTexts) {
  // Builds the expected value in UTC for 4 March 2021, the day used in both texts.
  auto stamp = [](int h, int m) {
    return PropertyValue::of<PropertyType::Timestamp>(geometry::Timestamp::from_millis(
        geometry::UtcDateTime::from_civil(2021, 3, 4, static_cast<unsigned>(h), static_cast<unsigned>(m)).unix_millis()));
  };
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.fields = {{"when", OFTString}};
  spec.features = {{"POINT (0 0)", {std::string("04.03.2021 12:30:00")}},
                   {"POINT (0 0)", {std::string("2021-03-04T12:30:00+02:00")}}};
  shp("t.shp", spec);
  MergeShapefileParser parser;
  parser.model_name = "t";
  parser.crossparse_properties = {{"when", "", ParsedPropertyType::Timestamp}};
  auto g = read(parser, "t.shp");
  ASSERT_TRUE(g) << message_of(g);
  const auto& when = point_part(*g, 0).header.properties[0].property;
  EXPECT_EQ(when.get_value(0), stamp(12, 30));
  EXPECT_EQ(when.get_value(1), stamp(10, 30));  // the offset is applied

  // A format given in the request replaces the built-in pair. Row 0 fits it, so the error names
  // the text of row 1, which would have been accepted before.
  parser.crossparse_properties = {{"when", "%d.%m.%Y %H:%M:%S", ParsedPropertyType::Timestamp}};
  EXPECT_EQ(message_of(read(parser, "t.shp")),
            "Expected timestamp in the `%d.%m.%Y %H:%M:%S`, got 2021-03-04T12:30:00+02:00");
}

// The expected texts also fix the order of the checks: a parser without a model name reports that
// even for an empty file. Line files are refused by their layer type, while multipoint files pass
// that check and fail at the feature.
TEST_F(Readers, PointCloudFailures) {
  shp("wells.shp", cloud_layer());
  shp("empty.shp", typed_layer(wkbPoint, {}));
  shp("lines.shp", typed_layer(wkbLineString, {{"LINESTRING (0 0, 1 1)", {1}}}));
  shp("multi.shp", typed_layer(wkbMultiPoint, {{"MULTIPOINT ((0 0), (1 1))", {1}}}));
  shp("colour.shp", points_layer({{"POINT (1 1)", {std::string("#FF0000")}}}, {{"colorval", OFTString}}));
  // The two shp calls may run in either order, which does no harm as they write different files.
  // Afterwards mixed.shp still declares points but ends in a line record, so only a check on each
  // feature can find it.
  fx::splice_last_record(shp("mixed.shp", typed_layer(wkbPoint, {{"POINT (0 0)", {1}}, {"POINT (1 1)", {2}}})),
                         shp("line.shp", typed_layer(wkbLineString, {{"LINESTRING (0 0, 1 1, 2 2)", {3}}})));
  MergeShapefileParser named;
  named.model_name = "";
  MergeShapefileParser unnamed;
  MergeShapefileParser wrong_type;
  wrong_type.model_name = "x";
  wrong_type.crossparse_properties = {{"label", "", ParsedPropertyType::Int64}};
  // Holds pointers to the parsers above, which must therefore be declared before the table and
  // outlive the loop.
  struct Case {
    const MergeShapefileParser* parser;
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {&unnamed, "wells.shp", "No model name provided"},
      {&unnamed, "empty.shp", "No model name provided"},
      {&named, "empty.shp", "Empty GDAL dataset"},
      {&named, "lines.shp", "The MergeShapefileParser only supports pointsets"},
      {&named, "multi.shp", "Expected single point geometries"},
      // A line record in a point file would give three vertices but one value per column.
      {&named, "mixed.shp", "Expected single point geometries"},
      {&named, "colour.shp", "Color properties are not supported."},
      {&wrong_type, "wells.shp",
       "Incompatible properties: Trying to parse a native String property as Int64. This is not permitted."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read(*c.parser, c.file)), c.error) << c.file;
  EXPECT_TRUE(read(named, "wells.shp"));  // an empty name is a name
}

TEST_F(Readers, PointCloudHeader) {
  fx::LayerSpec spec = cloud_layer();
  spec.epsg = 4326;
  // The listing leaves the colour field out, so four properties are expected from five fields.
  // Reading a file with such a field fails instead, as PointCloudFailures checks.
  spec.fields.push_back({"colorval", OFTString});
  shp("data/wells.shp", spec);
  // Has to be in place before the MultiLine request, whose refusal shows only as a log message:
  // the call itself succeeds with an empty list.
  helper::tracing::ScopedCapture capture;
  auto none = merge_shapefile_parser::parse_header(root(), "data/wells.shp", list_settings(GeometryType::MultiLine));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  bool logged = false;
  for (const auto& e : capture.events()) logged |= e.message == "Unknown file type: MultiLine";
  EXPECT_TRUE(logged);

  auto entries = merge_shapefile_parser::parse_header(root(), "data/wells.shp", list_settings(GeometryType::PointSet));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = entries->front();
  // The entry is named after the file stem alone, without the data folder.
  EXPECT_EQ(entry.name, "wells");
  EXPECT_EQ(entry.geometry_type, GeometryType::PointSet);
  EXPECT_EQ(entry.z_axis, ZAxisKind::Spatial);
  ASSERT_TRUE(entry.srs);
  EXPECT_EQ(entry.srs->epsg, 4326);
  // Reduced to name and type, so that one comparison covers the number, the order and the types of
  // the listed properties.
  std::vector<std::pair<std::string, ParsedPropertyType>> described;
  for (const auto& p : entry.properties) described.emplace_back(p.name, p.type);
  EXPECT_EQ(described, (std::vector<std::pair<std::string, ParsedPropertyType>>{
                           {"id", ParsedPropertyType::Int64},
                           {"depth", ParsedPropertyType::Float64},
                           {"label", ParsedPropertyType::String},
                           {"day", ParsedPropertyType::Timestamp}}));
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
