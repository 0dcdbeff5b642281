// A shapefile's three parts (.shp, .shx, .dbf), read by each reader that
// takes shapefiles: as one feature, as a collection and merged into a cloud.
#include "fuzz_target.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

OXA_FUZZ_TARGET(shapefile) {
  namespace gb = oxa::parsers::gdal_based;
  oxa::fuzz::write_files({"f.shp", "f.shx", "f.dbf"}, input);
  oxa::fuzz::run_reader(gb::ShapefileParser{}, "f.shp");
  oxa::fuzz::run_reader(gb::ShapefileCollectionParser{}, "f.shp");
  gb::MergeShapefileParser merged;
  merged.model_name = "cloud";
  oxa::fuzz::run_reader(merged, "f.shp");
}
