/*
 * Feeds the input to StlParser as the scratch file f.stl.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"

OXA_FUZZ_TARGET(stl) {
  oxa::fuzz::write_file("f.stl", input);
  oxa::fuzz::run_reader(oxa::parsers::StlParser{}, "f.stl");
}
