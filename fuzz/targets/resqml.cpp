// A RESQML package (.epc) and its HDF5 file, read for the representation
// with the seeds' identifier.
#include "fuzz_target.hpp"
#include "hdf5_handles.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"

OXA_FUZZ_TARGET(resqml) {
  namespace rq = oxa::parsers::resqml;
  static const rq::ResqmlParser reader(oxa::parsers::GeometryType::Undefined,
                                       *rq::parse_uuid("6a1c2e4f-8b3d-4e5f-9a7b-000000000010"));
  oxa::fuzz::write_files({"f.epc", "f.h5"}, input);
  oxa::fuzz::run_reader(reader, "f.epc");
  oxa::fuzz::expect_no_open_hdf5_objects("RESQML");
}
