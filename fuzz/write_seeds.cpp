// Writes the seeds of the targets whose inputs are HDF5 or netCDF files,
// with the fixture writers of the readers' own tests:
//
//   oxa_fuzz_write_seeds <fuzz folder>
//
// geoh5 (the sample project), netcdf (regular and auxiliary-coordinate
// grids, classic and netCDF-4) and the RESQML grids (lattice and pillar
// IJK grids, a 2D grid) as packages of the resqml target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Both fixture folders name their header fixtures.hpp.
#include "../oxa-parsers/geoh5/tests/fixtures.hpp"
#include "../oxa-parsers/netcdf/tests/grid_files.hpp"
#include "../oxa-parsers/resqml/import/tests/fixtures.hpp"
#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& root, const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / "corpus" / target);
  std::ofstream(root / "corpus" / target / name, std::ios::binary | std::ios::trunc) << bytes;
}

void geoh5(const fs::path& root, const fs::path& work) {
  put(root, "geoh5", "sample", read_all(oxa::parsers::geoh5::test::write_sample(work)));
}

void netcdf(const fs::path& root, const fs::path& work) {
  namespace fx = oxa::parsers::netcdf::fixtures;
  const std::vector<std::pair<std::string, fx::GridLayout>> grids = {
      {"classic", fx::regular_grid(fx::Form::Classic, 3, 2, 2)},
      {"netcdf4", fx::regular_grid(fx::Form::Netcdf4, 3, 2, 2)},
      {"lon_lat", fx::auxiliary_grid(fx::Form::Classic, false)},
  };
  for (const auto& [name, layout] : grids) {
    const auto path = work / (name + ".nc");
    if (auto failed = fx::write_netcdf(path, layout)) std::fprintf(stderr, "%s: %s\n", name.c_str(), failed->c_str());
    else put(root, "netcdf", name, read_all(path));
  }
}

// Nodes with x = 10 i, y = 20 j, z = 5 k as (nk, ni * nj, 3), then one
// shifted pillar per entry of `split`.
std::vector<double> nodes(int ni, int nj, int nk, const std::vector<int>& split = {}) {
  std::vector<double> out;
  for (int k = 0; k < nk; ++k) {
    for (int p = 0; p < ni * nj; ++p) out.insert(out.end(), {10.0 * (p % ni), 20.0 * (p / ni), 5.0 * k});
    for (int q : split) out.insert(out.end(), {10.0 * (q % ni) + 0.5, 20.0 * (q / ni), 5.0 * k});
  }
  return out;
}

// The resqml target reads the object with uuid 10 of "f.epc" beside "f.h5".
void resqml(const fs::path& root, const fs::path& work) {
  using namespace oxa::parsers::resqml::test;
  const std::string separator(oxa::fuzz::kFileSeparator);
  const auto write = [&](const std::string& name, const std::vector<Part>& parts) {
    write_epc(work / "f.epc", parts);
    put(root, "resqml", name, read_all(work / "f.epc") + separator + read_all(work / "f.h5"));
  };
  {
    Hdf5Writer h5(work / "f.h5");
    h5.f64("/v/cells", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, {2, 2, 2});
  }
  write("ijk_lattice",
        {{"obj_LocalDepth3dCrs", 1, depth_crs(false), {}},
         {"obj_IjkGridRepresentation", 10, ijk_grid("cube", 1, 2, 2, 2), {11, 12}},
         {"obj_ContinuousProperty", 11, property("porosity", "cells", 10, hdf_array("resqml2:Values", "/v/cells")), {10}},
         {"obj_DiscreteProperty", 12, property("zone", "cells", 10, constant_array("resqml2:Values", "3", "8")), {10}}});
  {
    Hdf5Writer h5(work / "f.h5");
    h5.f64("/fault/xyz", nodes(3, 3, 2, {5}), {2, 10, 3});
    h5.i64("/fault/pillars", {5});
    h5.i64("/fault/columns", {1, 3});
    h5.i64("/fault/cumulative", {2});
    h5.f64("/fault/porosity", {0.1, 0.2, 0.3, 0.4}, {1, 2, 2});
  }
  write("ijk_faulted",
        {{"obj_LocalDepth3dCrs", 1, depth_crs(true), {}},
         {"obj_IjkGridRepresentation", 10,
          ijk_sgrid("faulted", 1, 2, 2, 1, 9, coordinates("/fault/xyz"),
                    split_lines("/fault/pillars", "/fault/columns", "/fault/cumulative")),
          {11}},
         {"obj_ContinuousProperty", 11, property("porosity", "cells", 10, hdf_array("resqml2:Values", "/fault/porosity")), {10}}});
  {
    Hdf5Writer h5(work / "f.h5");
    h5.f64("/g/z", {1, 2, 3, 4, 5, 6}, {2, 3});
  }
  write("grid2d", {{"obj_LocalDepth3dCrs", 1, depth_crs(false), {}},
                   {"obj_Grid2dRepresentation", 10, grid2d("dem", 1, 3, 2, "/g/z"), {}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path work = fs::temp_directory_path() / "oxa-fuzz-seeds";
  fs::remove_all(work);
  fs::create_directories(work);
  geoh5(root, work);
  netcdf(root, work);
  resqml(root, work);
  fs::remove_all(work);
  return 0;
}
