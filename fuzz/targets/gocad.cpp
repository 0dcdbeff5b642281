/*
 * Feeds the input to GocadParser as one file, f.ts, without companions.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"

OXA_FUZZ_TARGET(gocad) {
  oxa::fuzz::write_file("f.ts", input);
  oxa::fuzz::run_reader(oxa::parsers::gocad::GocadParser{}, "f.ts");
}
