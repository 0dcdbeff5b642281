// A GOCAD grid object (Voxet, GSurf, SGrid) and up to four companion files
// it names "c1@@" .. "c4@@" (points, flags, region flags, properties): the
// object text first, then the companions' bytes, as separate parts.
#include "fuzz_target.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"

OXA_FUZZ_TARGET(gocad_grids) {
  oxa::fuzz::write_files({"f.vo", "c1@@", "c2@@", "c3@@", "c4@@"}, input);
  oxa::fuzz::run_reader(oxa::parsers::gocad::GocadParser{}, "f.vo");
}
