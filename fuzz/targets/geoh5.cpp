// A geoh5 project: the listing of its objects, then each listed object read
// by its path, so that no object identifier is fixed in the target.
#include "fuzz_target.hpp"
#include "hdf5_handles.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"

OXA_FUZZ_TARGET(geoh5) {
  namespace g5 = oxa::parsers::geoh5;
  oxa::fuzz::write_file("f.geoh5", input);
  auto entries = g5::parse_header(oxa::fuzz::scratch(), "f.geoh5", oxa::parsers::GeometryType::Undefined);
  oxa::fuzz::expect_no_open_hdf5_objects("geoh5 listing");
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!entry.object_path) continue;
    oxa::fuzz::run_reader(g5::Geoh5Parser(*entry.object_path), "f.geoh5");
    oxa::fuzz::expect_no_open_hdf5_objects("geoh5");
  }
}
