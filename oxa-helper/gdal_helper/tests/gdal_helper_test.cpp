/*
 * Tests how vector files are opened and read: the choice of driver, the refusal of virtual paths,
 * the reset of a layer's cursor and the copying of spatial references. The input comes from the
 * fixtures, written into a temporary folder or held in memory. Several tests put an accepted case
 * beside a refused one, so that a refusal cannot come merely from a broken fixture.
 */
#include <cpl_error.h>
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"

namespace oxa::helper::gdal {
namespace {

namespace fx = testing;
constexpr const char* kShp[] = {kShapefileDriver};
constexpr const char* kGpkg[] = {kGeoPackageDriver};

// The layer has no name here: the shapefile writer takes it from the file's stem, and a test that
// needs another name sets it on its copy.
fx::LayerSpec two_points() {
  fx::LayerSpec layer;
  layer.geometry_type = wkbPoint;
  layer.fields = {{"id", OFTInteger}};
  layer.features = {{"POINT (1 2)", {1}}, {"POINT (3 4)", {2}}};
  return layer;
}

TEST(OpenVector, OpensAShapefileWithItsDriver) {
  fx::TempDir dir;
  const auto path = dir.path() / "points.shp";
  fx::write_shapefile(path, two_points());
  auto ds = Dataset::open_vector(path.string(), kShp);
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->layer_count(), 1);
  auto layer = ds->layer(0);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->name(), "points");
  // Index 1 lies just past the only layer. The same index gives an empty result here and a
  // described error from layer_or_error.
  EXPECT_FALSE(ds->layer(1));
  auto missing = ds->layer_or_error(1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("GDAL method 'GDALDatasetGetLayer' returned a NULL pointer."));
}

TEST(OpenVector, MissingFileIsTheOpenError) {
  fx::TempDir dir;
  auto ds = Dataset::open_vector((dir.path() / "none.shp").string(), kShp);
  ASSERT_FALSE(ds);
  // The cause keeps the GDAL method and text as separate values, so both can be tested apart from
  // the formatted message.
  const auto* cause = ds.error().cause_as<GdalError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->method, "GDALOpenEx");
  EXPECT_TRUE(ds.error().message().starts_with("GDAL method 'GDALOpenEx' returned a NULL pointer. Error msg: '"));
  EXPECT_NE(cause->message, "");
  // The error state is cleared once it has been taken.
  EXPECT_EQ(CPLGetLastErrorType(), CE_None);
}

// A document for GDAL's VRT driver, named like a shapefile, that would pull
// another file into the reader when GDAL chose the driver by content.
TEST(OpenVector, ContentNeverChoosesTheDriver) {
  fx::TempDir dir;
  fx::write_geopackage(dir.path() / "secret.gpkg", {[] {
                         auto l = two_points();
                         l.name = "secret";
                         return l;
                       }()});
  const auto disguised = dir.path() / "x.shp";
  // The stream is a temporary and closes at the end of this statement, so the whole document is on
  // disk before GDAL opens it.
  std::ofstream(disguised) << "<OGRVRTDataSource><OGRVRTLayer name=\"x\"><SrcDataSource>"
                           << (dir.path() / "secret.gpkg").string()
                           << "</SrcDataSource><SrcLayer>secret</SrcLayer></OGRVRTLayer></OGRVRTDataSource>";
  // GDAL left to itself reads the other file ...
  ensure_registered();
  // With no list of allowed drivers GDAL probes the content. Success here proves that the document
  // works, so the refusal below is due to the driver list.
  GDALDatasetH sniffed = GDALOpenEx(disguised.string().c_str(), 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sniffed, nullptr);
  GDALClose(sniffed);
  // ... while the reader's open refuses it, and a GeoPackage named .shp too.
  EXPECT_FALSE(Dataset::open_vector(disguised.string(), kShp));
  std::filesystem::copy_file(dir.path() / "secret.gpkg", dir.path() / "y.shp");
  EXPECT_FALSE(Dataset::open_vector((dir.path() / "y.shp").string(), kShp));
  // The same file opens once its real driver is allowed, so the extension was not the obstacle.
  EXPECT_TRUE(Dataset::open_vector((dir.path() / "y.shp").string(), kGpkg));
}

TEST(OpenVector, VirtualFileSystemsAreRefused) {
  for (const char* path : {"/vsicurl/http://127.0.0.1:1/x.shp", "/vsizip//tmp/a.zip/x.shp", "/vsimem/x.shp"}) {
    auto ds = Dataset::open_vector(path, kShp);
    ASSERT_FALSE(ds) << path;
    EXPECT_TRUE(ds.error().message().starts_with("GDAL method 'GDALOpenEx' returned a NULL pointer.")) << path;
  }
  // The prefix counts only at the start of a path; a real folder of that name is an ordinary path.
  EXPECT_FALSE(is_virtual_file_system_path("/tmp/vsicurl/x.shp"));
}

// The layer has two features and the guarded walk takes only the first. Without the reset at the
// end of the scope the next read would give feature 1 instead of 0.
TEST(WalkGuard, ResetsTheCursorWhenTheWalkStopsEarly) {
  fx::MemoryDataset mem({two_points()});
  const Layer layer(mem.layer(0));
  {
    WalkGuard guard(layer);
    auto first = layer.next_feature();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.fid(), 0);
  }
  auto again = layer.next_feature();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.fid(), 0);
  layer.reset_reading();
}

TEST(SpatialRefs, CloneIdentifiedKeepsOnlyIdentifiedReferences) {
  auto wgs84 = OwnedSpatialRef::from_epsg(4326);
  ASSERT_TRUE(wgs84);
  auto kept = clone_identified(wgs84->view());
  ASSERT_TRUE(kept);
  EXPECT_STREQ(OSRGetAuthorityCode(kept->get(), nullptr), "4326");

  // A local grid carries no authority code, so there is nothing to identify it by.
  OwnedSpatialRef local(OSRNewSpatialReference(
      "LOCAL_CS[\"site grid\",LOCAL_DATUM[\"x\",0],UNIT[\"metre\",1],AXIS[\"X\",EAST],AXIS[\"Y\",NORTH]]"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(clone_identified(local.view()));
  // An empty view is valid input and gives an empty result too.
  EXPECT_FALSE(clone_identified(SpatialRefView{}));
}

}  // namespace
}  // namespace oxa::helper::gdal
