/*
 * Feeds the input to SaxQuakeParser as the scratch file f.json.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"

OXA_FUZZ_TARGET(sax_quake) {
  oxa::fuzz::write_file("f.json", input);
  oxa::fuzz::run_reader(oxa::parsers::sax_quake::SaxQuakeParser{}, "f.json");
}
