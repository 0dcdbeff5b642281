/*
 * Feeds the input to GeopackageParser as the scratch file f.gpkg.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"

OXA_FUZZ_TARGET(geopackage) {
  oxa::fuzz::write_file("f.gpkg", input);
  oxa::fuzz::run_reader(oxa::parsers::gdal_based::GeopackageParser{}, "f.gpkg");
}
