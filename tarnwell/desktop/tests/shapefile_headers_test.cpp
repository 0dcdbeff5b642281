// The folder scan's header reader on shapefiles written with GDAL.
#include "tarnwell/helper/shapefile_headers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "oxa/helper/gdal/testing/fixtures.hpp"

namespace tarnwell {
namespace {

namespace fx = oxa::helper::gdal::testing;
namespace fav = oxa::geometry::feature_attribute_value;

class ShapefileHeaders : public ::testing::Test {
 protected:
  // Values of a feature must follow the field order NAME, EXAG, DEPTH, and `type` must fit the
  // geometry in its text.
  void write(const std::string& name, std::vector<fx::FeatureSpec> features, OGRwkbGeometryType type = wkbLineString) {
    fx::LayerSpec layer;
    layer.geometry_type = type;
    layer.epsg = 25832;
    layer.fields = {{"NAME", OFTString}, {"EXAG", OFTInteger}, {"DEPTH", OFTReal}};
    layer.features = std::move(features);
    fx::write_shapefile(dir_.path() / name, layer);
  }
  oxa::helper::Result<std::vector<FileHeaderEntry>> read(const std::string& name) {
    return reader_->read_header(dir_.path(), name);
  }
  fx::TempDir dir_;
  std::unique_ptr<ShapefileHeaderReader> reader_ = make_gdal_shapefile_header_reader();
};

// Two features give two entries, in the order written. String, integer and real fields arrive as
// `String`, `Integer` and `Float` values, so 5 is not widened to a floating point number.
TEST_F(ShapefileHeaders, OneEntryPerLineFeatureWithItsAttributesInFieldOrder) {
  write("P_12_line.shp", {{"LINESTRING (0 0, 10 0)", {std::string("12"), 5, 1.5}},
                          {"LINESTRING (0 5, 10 5)", {std::string("13"), 2, 0.25}}});
  auto entries = read("P_12_line.shp");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  const auto& first = (*entries)[0].attributes;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "NAME");
  EXPECT_EQ(first[0].value, fav::String{"12"});
  EXPECT_EQ(first[1].name, "EXAG");
  EXPECT_EQ(first[1].value, fav::Integer{5});
  EXPECT_EQ(first[2].name, "DEPTH");
  EXPECT_EQ(first[2].value, fav::Float{1.5});
  EXPECT_EQ((*entries)[1].attributes[0].value, fav::String{"13"});
  // The code comes back from the projection stored beside the shapefile, not from an argument of
  // the reader.
  ASSERT_TRUE((*entries)[0].srs.has_value());
  EXPECT_EQ((*entries)[0].srs->epsg, 25832);
}

// A readable file without lines is a success with no entries, which callers can tell apart from a
// file that could not be read.
TEST_F(ShapefileHeaders, PointsAreNoProfileGeometry) {
  write("wells.shp", {{"POINT (1 2)", {std::string("W1"), 1, 1.0}}}, wkbPoint);
  auto entries = read("wells.shp");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_TRUE(entries->empty());
}

TEST_F(ShapefileHeaders, MissingAndForeignFilesFailWithATextAndNoSniffing) {
  auto missing = read("absent.shp");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());

  // A GeoJSON text under a shapefile name is not read as GeoJSON.
  std::ofstream(dir_.path() / "disguised.shp")
      << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"NAME":"x"},)"
      << R"("geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}]})";
  // The streamed text is evaluated only when the expectation fails, that is when `disguised` holds
  // a value, so the dereference is never reached for an error.
  auto disguised = read("disguised.shp");
  EXPECT_FALSE(disguised) << disguised->size() << " entries";
}

// The reader opens a shapefile through a pinned folder; the texts the user
// sees name the files by the folder the user chose.
TEST_F(ShapefileHeaders, BrokenSetsAreNamedByTheUsersPaths) {
  // Both sets are written complete and damaged afterwards. One line with two points makes a `.shp`
  // of 188 bytes: a header of 100, then a record of 88. Cutting it to 120 therefore keeps the
  // header and 20 bytes of the record.
  write("b_horizon.shp", {{"LINESTRING (0 0, 10 0)", {std::string("1"), 1, 1.0}}});
  write("c_horizon.shp", {{"LINESTRING (0 0, 10 0)", {std::string("1"), 1, 1.0}}});
  // Makes the expected folder absolute with symbolic links resolved, so that the texts can be
  // compared even if the temporary directory is reached through a link.
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  // Takes away the index file while the `.shp` stays, so the message has to name the missing
  // companion and not the file that was asked for.
  std::filesystem::remove(dir_.path() / "b_horizon.shx");
  // Cut short after its header, which still declares the whole file.
  std::filesystem::resize_file(dir_.path() / "c_horizon.shp", 120);
  struct Case {
    std::string file;
    std::string named;  // what the message must contain
  } cases[] = {
      {"b_horizon.shp", folder + "/b_horizon.shx"},
      {"c_horizon.shp", "The shapefile " + folder + "/c_horizon.shp is shorter than its header declares"},
  };
  for (const auto& c : cases) {
    auto entries = read(c.file);
    ASSERT_FALSE(entries) << c.file;
    // Two checks belong together: the full path must appear in the text, and the descriptor path
    // through which the pinned folder is opened must not leak into it.
    const std::string text = entries.error().message();
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnwell
