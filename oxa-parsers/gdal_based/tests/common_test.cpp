/*
 * Checks the naming, classification and listing steps that turn a GDAL vector layer into a list of
 * named features. The text and type helpers are tested with plain tables, the layer walks on
 * in-memory datasets built from a layer spec. Listing and search by name have to agree: both make
 * names unique in layer order, so a name taken from a listing leads back to the same feature. A
 * listing also filters by geometry class and fills in colour, attributes and spatial reference,
 * and one unreadable value can fail it as a whole.
 */
#include "oxa/parsers/gdal_based/common.hpp"

#include <gtest/gtest.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
namespace fav = geometry::feature_attribute_value;
using helper::gdal::Layer;
using helper::gdal::OwnedSpatialRef;
using helper::gdal::SpatialRefView;

// A purely local grid with no tie to the earth. The listing treats a layer with this system as if
// it had none, so the fallback applies.
constexpr const char* kLocalCs =
    "LOCAL_CS[\"site grid\",LOCAL_DATUM[\"x\",0],UNIT[\"metre\",1],AXIS[\"X\",EAST],AXIS[\"Y\",NORTH]]";

std::vector<std::string> names_of(const std::vector<ListedFeature>& listed) {
  std::vector<std::string> out;
  for (const auto& f : listed) out.push_back(f.name);
  return out;
}

// Lists a one-layer dataset that is gone again when the entries are returned. A failed listing is
// recorded as a non-fatal failure and comes back as an empty vector, so tests that expect an error
// call list_features_in_layer themselves. The "profile" argument is the stem of the fallback
// names, as in "profile_shape_0".
std::vector<ListedFeature> list(const fx::LayerSpec& spec, FeatureListSettings settings = {},
                                SpatialRefView fallback = {}) {
  fx::MemoryDataset mem({spec});
  auto listed = list_features_in_layer(Layer(mem.layer(0)), settings, "profile", fallback);
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? *listed : std::vector<ListedFeature>{};
}

// The values of a feature match the fields by position, so a test that passes its own fields must
// give its values in the same order.
fx::LayerSpec named(std::vector<fx::FeatureSpec> features, std::vector<fx::Field> fields = {{"Name", OFTString}}) {
  fx::LayerSpec spec;
  spec.name = "layer";
  spec.fields = std::move(fields);
  spec.features = std::move(features);
  return spec;
}

TEST(NameRegister, SuffixesRepeatsAndNeverHandsOutATakenName) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // A repeat gets the first free number, counting from 1. In the second row the repeated "A" takes
  // "A_1", so the real "A_1" that follows is itself a repeat and becomes "A_1_1". In the third row
  // "A_1" is already gone, so the second "A" moves on to "A_2".
  const Case cases[] = {
      {{"A", "A", "A"}, {"A", "A_1", "A_2"}},
      {{"A", "A", "A_1"}, {"A", "A_1", "A_1_1"}},
      {{"A_1", "A", "A"}, {"A_1", "A", "A_2"}},
      {{"B", "A", "B"}, {"B", "A", "B_1"}},
  };
  // Enough repeats to make the register grow while a name is being suffixed.
  NameRegister many;
  // Takes "B_0" to "B_999" but not "B" itself. The first "B" is therefore still free, and the
  // second has to pass every taken suffix up to 999 before it gets "B_1000".
  for (int i = 0; i < 1000; ++i) many.unique("B_" + std::to_string(i));
  EXPECT_EQ(many.unique("B"), "B");
  EXPECT_EQ(many.unique("B"), "B_1000");
  for (const auto& c : cases) {
    // A fresh register for each row, since names taken in one row would change the suffixes in the
    // next.
    NameRegister names;
    std::vector<std::string> got;
    for (const auto& n : c.in) got.push_back(names.unique(n));
    EXPECT_EQ(got, c.out);
  }
}

TEST(IsNameField, ByNameAttributeOrByShape) {
  for (const char* yes : {"Name", "NAME_1", "nametag", "FeatureName", "feature_name"}) {
    EXPECT_TRUE(is_name_field(yes, std::nullopt)) << yes;
  }
  // Containing "name" is not enough: "surname" and "my_name" are refused although "feature_name"
  // is accepted.
  for (const char* no : {"surname", "my_name", "feature_id", ""}) EXPECT_FALSE(is_name_field(no, std::nullopt)) << no;
  // A given attribute replaces the built-in shapes instead of adding to them, so plain "Name" no
  // longer counts. The comparison with the attribute ignores case.
  const std::optional<std::string> attribute = "ProfilName";
  EXPECT_TRUE(is_name_field("PROFILNAME", attribute));
  EXPECT_FALSE(is_name_field("Name", attribute));
  // Case is ignored outside ASCII too. The literals are split because a hex escape swallows every
  // hex digit after it, and the letters B and E are hex digits.
  EXPECT_TRUE(is_name_field("\xC3\x9C" "BER", std::string("\xC3\xBC" "ber")));
}

TEST(FileStem, LastComponentWithoutItsLastExtension) {
  // Only the last extension goes, so "lines.2024.shp" keeps its year. A leading dot does not start
  // an extension, a trailing slash is ignored, and a path ending in ".." has no stem.
  const std::pair<const char*, const char*> cases[] = {
      {"profile.shp", "profile"}, {"lines.2024.shp", "lines.2024"}, {"data/wells.shp", "wells"},
      {"/abs/x.gpkg", "x"},       {".hidden", ".hidden"},           {"noext", "noext"},
      {"", ""},                   {"a/..", ""},                     {"dir/", "dir"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_stem(in), out) << in;
}

TEST(GeometryClassOfType, FollowsTheTable) {
  using G = GeometryClass;
  // The Z, M and ZM variants fall in the same class as their flat type. Polygons count as
  // MultiLine because their rings are used as lines, while surfaces, triangles and TINs count as
  // Tin. Collections, curves and the raw codes cast in at the end give Undefined instead of being
  // reduced to a similar known type.
  const std::pair<OGRwkbGeometryType, G> cases[] = {
      {wkbPoint, G::PointSet},          {wkbPoint25D, G::PointSet},           {wkbPointM, G::PointSet},
      {wkbPointZM, G::PointSet},        {wkbPointZM, G::PointSet},            {wkbMultiPoint25D, G::PointSet},
      {wkbLineString, G::MultiLine},    {wkbPolygon25D, G::MultiLine},        {wkbMultiLineStringM, G::MultiLine},
      {wkbMultiPolygonZM, G::MultiLine}, {wkbTIN, G::Tin},                    {wkbTINZ, G::Tin},
      {wkbPolyhedralSurfaceZ, G::Tin},  {wkbTriangleM, G::Tin},               {wkbMultiSurface, G::Tin},
      {wkbSurfaceZM, G::Tin},           {wkbGeometryCollection, G::Undefined}, {wkbCircularString, G::Undefined},
      {wkbUnknown, G::Undefined},       {static_cast<OGRwkbGeometryType>(1001), G::Undefined},
      {static_cast<OGRwkbGeometryType>(1006), G::Undefined},
      {static_cast<OGRwkbGeometryType>(0x80000010u), G::Undefined},
  };
  for (const auto& [type, cls] : cases) EXPECT_EQ(geometry_class_of_type(type), cls) << type;
}

TEST(GeometryClassOfFeature, FailsWithoutGeometry) {
  // A feature without geometry is an error here, not Undefined. Callers can thus tell a missing
  // geometry from one of an unsupported type.
  fx::LooseFeature none({}, {});
  auto r = geometry_class_of_feature(none.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to get geometry");
  fx::LooseFeature line({}, {}, "LINESTRING (0 0, 1 1)");
  // Comparing the result directly with a value also checks success, as a result holding an error
  // equals no value.
  EXPECT_EQ(geometry_class_of_feature(line.get()), GeometryClass::MultiLine);
}

TEST(SrsProj4AndEpsg, ReadsTheEpsgAuthorityOnly) {
  auto wgs84 = OwnedSpatialRef::from_epsg(4326);
  ASSERT_TRUE(wgs84);
  auto details = srs_proj4_and_epsg(wgs84->view());
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->epsg, 4326u);
  EXPECT_EQ(details->proj4, "+proj=longlat +datum=WGS84 +no_defs");

  // Builds the same WGS 84 definition each time and varies only the authority. The PROJ.4 text
  // therefore stays equal, and differences in the outcome come from the authority name or code
  // alone.
  auto with_authority = [](const char* name, const char* code) {
    return OwnedSpatialRef(OSRNewSpatialReference(
        (std::string("GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                     "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"") +
         name + "\",\"" + code + "\"]]")
            .c_str()));
  };
  // The number 4326 under another authority is not an EPSG code, so the code stays empty while the
  // PROJ.4 text is still delivered.
  const auto esri = with_authority("ESRI", "4326");
  ASSERT_TRUE(esri);
  details = srs_proj4_and_epsg(esri.view());
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->epsg, std::nullopt);
  EXPECT_EQ(details->proj4, "+proj=longlat +datum=WGS84 +no_defs");

  // A zero code fails the call, unlike a missing one, and the message carries the PROJ.4 text to
  // identify the system.
  const auto zero = with_authority("EPSG", "0");
  ASSERT_TRUE(zero);
  details = srs_proj4_and_epsg(zero.view());
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().message(),
            "Zero value for EPSG code is not valid. (Proj: +proj=longlat +datum=WGS84 +no_defs)");

  // A code that is not entirely a number is dropped without an error; it is not cut down to its
  // leading 12.
  const auto odd = with_authority("EPSG", "12ab");
  ASSERT_TRUE(odd);
  details = srs_proj4_and_epsg(odd.view());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->epsg, std::nullopt);
}

TEST(FindNamedFeature, WalksUntilTheName) {
  fx::MemoryDataset mem({named({{"POINT (0 0)", {std::string("A")}},
                                {"POINT (1 0)", {std::string("A")}},
                                {"POINT (2 0)", {std::string("A_1")}},
                                {"POINT (3 0)", {fx::Null{}}}})});
  const Layer layer(mem.layer(0));
  // The stored names A, A, A_1 and null become A, A_1, A_1_1 and profile_shape_3. Asking for "A_1"
  // therefore gives feature 1, the renamed repeat, and not feature 2, which stores that text. No
  // wanted name means the first feature, and -1 stands for not found.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 0}, {"A", 0}, {"A_1", 1}, {"A_1_1", 2}, {"profile_shape_3", 3}, {"B", -1}};
  for (const auto& [wanted, fid] : cases) {
    auto feature = find_named_feature(layer, wanted, "profile", std::nullopt);
    EXPECT_EQ(feature ? feature.fid() : -1, fid) << wanted.value_or("(first)");
  }
  // The walk leaves the cursor at the start.
  EXPECT_EQ(layer.next_feature().fid(), 0);
  layer.reset_reading();
}

TEST(FindNamedFeature, EmptyLayerGivesNothing) {
  fx::MemoryDataset mem({named({})});
  EXPECT_FALSE(find_named_feature(Layer(mem.layer(0)), std::nullopt, "p", std::nullopt));
  EXPECT_FALSE(find_named_feature(Layer(mem.layer(0)), "x", "p", std::nullopt));
}

TEST(ListFeatures, NamesAreUniqueAndFallBackToTheShapeIndex) {
  EXPECT_TRUE(list(named({})).empty());
  EXPECT_EQ(names_of(list(named({{"POINT (0 0)", {std::string("A")}},
                                 {"POINT (0 0)", {std::string("A")}},
                                 {"POINT (0 0)", {std::string("A")}}}))),
            (std::vector<std::string>{"A", "A_1", "A_2"}));
  // Neither field looks like a name field, so the names come from the position in the layer.
  EXPECT_EQ(names_of(list(named({{"POINT (0 0)", {1, 2.0}}, {"POINT (0 0)", {3, 4.0}}},
                                {{"id", OFTInteger}, {"depth", OFTReal}}))),
            (std::vector<std::string>{"profile_shape_0", "profile_shape_1"}));
  // A field called "name" that holds integers gives no name: the value 7 is not turned into text,
  // and the second feature falls back to its index just like the null one.
  EXPECT_EQ(names_of(list(named({{"POINT (0 0)", {fx::Null{}}}, {"POINT (0 0)", {7}}}, {{"name", OFTInteger}}))),
            (std::vector<std::string>{"profile_shape_0", "profile_shape_1"}));
  // The chosen attribute matches "PROFILNAME" despite the different case and wins over the "Name"
  // field, which would have given "n".
  FeatureListSettings by_attribute;
  by_attribute.name_attribute = "ProfilName";
  EXPECT_EQ(names_of(list(named({{"POINT (0 0)", {std::string("n"), std::string("P1")}}},
                                {{"Name", OFTString}, {"PROFILNAME", OFTString}}),
                          by_attribute)),
            (std::vector<std::string>{"P1"}));
}

TEST(ListFeatures, TheFeatureClassChoosesTheGeometries) {
  const auto spec = named({{"POINT (0 0)", {std::string("pt")}},
                           {"LINESTRING (0 0, 1 1)", {std::string("ln")}},
                           {"POLYGON ((0 0, 1 0, 1 1, 0 0))", {std::string("pg")}},
                           {"MULTIPOINT ((0 0), (1 1))", {std::string("mp")}},
                           {"GEOMETRYCOLLECTION (POINT (0 0))", {std::string("gc")}},
                           {"CIRCULARSTRING (0 0, 1 1, 2 0)", {std::string("cs")}},
                           {"", {std::string("none")}},
                           {"TIN (((0 0 0, 0 1 0, 1 0 0, 0 0 0)))", {std::string("tin")}}});
  struct Case {
    ClassFilter filter;
    std::vector<std::string> names;
    bool profile;
  };
  // The collection, the circular string and the feature without geometry appear in no row, not
  // even under Any, and they are skipped without failing the listing. Profile picks the same
  // geometries as MultiLine and differs in the flag that it sets on the entries.
  const Case cases[] = {
      {ClassFilter::Any, {"pt", "ln", "pg", "mp", "tin"}, false},
      {ClassFilter::PointSet, {"pt", "mp"}, false},
      {ClassFilter::MultiLine, {"ln", "pg"}, false},
      {ClassFilter::Profile, {"ln", "pg"}, true},
      {ClassFilter::Tin, {"tin"}, false},
      {ClassFilter::None, {}, false},
  };
  for (const auto& c : cases) {
    FeatureListSettings settings;
    settings.fc_geometry_type.filter = c.filter;
    const auto listed = list(spec, settings);
    EXPECT_EQ(names_of(listed), c.names) << static_cast<int>(c.filter);
    for (const auto& f : listed) EXPECT_EQ(f.profile, c.profile) << f.name;
  }
}

// The index counts the skipped point; a skipped feature's name is still taken,
// so the listed line "A_1" is the feature that the name finds.
TEST(ListFeatures, SkippedFeaturesKeepTheirPlaceInNaming) {
  FeatureListSettings lines;
  lines.fc_geometry_type.filter = ClassFilter::MultiLine;
  EXPECT_EQ(names_of(list(named({{"POINT (0 0)", {1}}, {"LINESTRING (0 0, 1 1)", {2}}}, {{"id", OFTInteger}}), lines)),
            (std::vector<std::string>{"profile_shape_1"}));

  const auto spec = named({{"POINT (0 0)", {std::string("A")}}, {"LINESTRING (0 0, 1 1)", {std::string("A")}}});
  EXPECT_EQ(names_of(list(spec, lines)), (std::vector<std::string>{"A_1"}));
  fx::MemoryDataset mem({spec});
  // The search gets no class filter and counts all features. It reaches the listed line because
  // the listing also registered the name of the point it skipped.
  auto found = find_named_feature(Layer(mem.layer(0)), "A_1", "profile", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.fid(), 1);
}

TEST(ListFeatures, ColourFromColorvalAndFromTheColourAttribute) {
  struct Case {
    const char* colorval;
    const char* colour_text;
    std::optional<geometry::Color> colour;
    const char* error;
  };
  // Alpha comes first, then red, green and blue, each from 0 to 1.
  const geometry::Color blue{1, 0, 0, 1};
  // Text in the colour attribute outweighs colorval even when it gives no colour: "red" and the
  // five-digit "#FF800" clear the blue. With a null there, colorval stays. Only the right length
  // with a non-hex digit, as in "#GG0000", is an error, and it fails the whole listing. In
  // "#FF8000" the middle byte 0x80 is 128, hence 128/255 for green.
  const Case cases[] = {
      {"#0000FF", nullptr, blue, nullptr},
      {"#0000FF", "red", std::nullopt, nullptr},
      {"#0000FF", "#FF8000", geometry::Color{1.0f, 1.0f, 128.0f / 255.0f, 0.0f}, nullptr},
      {"#0000FF", "#FF800", std::nullopt, nullptr},
      {"#0000FF", "#GG0000", std::nullopt, "Invalid hexadecimal found."},
      {nullptr, "#00ff00", geometry::Color{1, 0, 1, 0}, nullptr},
  };
  for (const auto& c : cases) {
    fx::FeatureSpec feature{"POINT (0 0)", {std::string("P"), c.colorval ? fx::Value(std::string(c.colorval)) : fx::Null{},
                                           c.colour_text ? fx::Value(std::string(c.colour_text)) : fx::Null{}, 1}};
    const auto spec = named({feature}, {{"Name", OFTString}, {"colorval", OFTString}, {"shade", OFTString},
                                        {"id", OFTInteger}});
    FeatureListSettings settings;
    settings.colour_attribute = "shade";
    fx::MemoryDataset mem({spec});
    auto listed = list_features_in_layer(Layer(mem.layer(0)), settings, "p", {});
    if (c.error) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    const auto& entry = listed->front();
    if (!c.colorval) {
      // A null colorval is light grey, then the colour attribute decides.
      EXPECT_EQ(entry.colour, c.colour);
    } else {
      EXPECT_EQ(entry.colour, c.colour) << c.colour_text;
    }
    // "colorval" leaves the list; the last attribute takes its place.
    std::vector<std::string> attribute_names;
    for (const auto& a : entry.attributes) attribute_names.push_back(a.name);
    // The fields start as Name, colorval, shade, id; moving id into the second place gives this
    // order. The colour attribute itself stays in the list although its value was used.
    EXPECT_EQ(attribute_names, (std::vector<std::string>{"Name", "id", "shade"}));
  }
}

TEST(ListFeatures, LayerSrsOrFallback) {
  auto fallback = OwnedSpatialRef::from_epsg(3857);
  ASSERT_TRUE(fallback);
  auto with_srs = [](std::optional<int> epsg, std::optional<std::string> wkt) {
    auto spec = named({{"POINT (0 0)", {std::string("P")}}});
    spec.epsg = epsg;
    spec.srs_wkt = std::move(wkt);
    return spec;
  };
  // The layer's own system wins over the fallback. A local grid and a missing system both lead to
  // the fallback, and without one the entry has no system at all instead of an error.
  EXPECT_EQ(list(with_srs(4326, std::nullopt), {}, fallback->view()).front().srs->epsg, 4326u);
  EXPECT_EQ(list(with_srs(std::nullopt, kLocalCs), {}, fallback->view()).front().srs->epsg, 3857u);
  EXPECT_EQ(list(with_srs(std::nullopt, std::nullopt), {}, fallback->view()).front().srs->epsg, 3857u);
  EXPECT_FALSE(list(with_srs(std::nullopt, kLocalCs)).front().srs.has_value());
}

TEST(ListFeatures, AFailedListingLogsItsError) {
  // Must exist before the listing runs, as it collects the events logged from then on.
  helper::tracing::ScopedCapture capture;
  FeatureListSettings settings;
  settings.date_attribute = "when";
  // A date without a time of day cannot be read from the date attribute, and this one value fails
  // the whole listing.
  fx::MemoryDataset mem({named({{"POINT (0 0)", {std::string("2021-03-04")}}}, {{"when", OFTString}})});
  auto listed = list_features_in_layer(Layer(mem.layer(0)), settings, "p", {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "error while parsing timestamp: input contains invalid characters");
  bool logged = false;
  for (const auto& e : capture.events()) {
    // The empty checks come first because they guard the index and back() calls. One matching
    // event is enough; others may be logged beside it. The span check ties the event to the
    // listing.
    if (e.level == helper::tracing::Level::Error && !e.fields.empty() && e.fields[0].name == "error" &&
        e.fields[0].value == listed.error().message() && !e.spans.empty() &&
        e.spans.back() == "list_features_in_layer") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
