// A Surpac string file and a DTM that names it: both read, the string file
// alone and through the DTM.
#include "fuzz_target.hpp"
#include "oxa/parsers/surpac/surpac_parser.hpp"

OXA_FUZZ_TARGET(surpac) {
  oxa::fuzz::write_files({"f.str", "f.dtm"}, input);
  const oxa::parsers::surpac::SurpacParser reader;
  oxa::fuzz::run_reader(reader, "f.str");
  oxa::fuzz::run_reader(reader, "f.dtm");
}
