// A netCDF grid file, classic or netCDF-4 (on HDF5): its header entry, then
// the grid.
#include "fuzz_target.hpp"
#include "hdf5_handles.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"

OXA_FUZZ_TARGET(netcdf) {
  oxa::fuzz::write_file("f.nc", input);
  (void)oxa::parsers::netcdf::parse_header(oxa::fuzz::scratch(), "f.nc");
  oxa::fuzz::run_reader(oxa::parsers::NetcdfParser{}, "f.nc");
  oxa::fuzz::expect_no_open_hdf5_objects("netCDF");
}
