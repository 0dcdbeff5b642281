/*
 * Feeds the input to FdsnParser as the scratch file f.txt.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"

OXA_FUZZ_TARGET(fdsn) {
  oxa::fuzz::write_file("f.txt", input);
  oxa::fuzz::run_reader(oxa::parsers::fdsn::FdsnParser{}, "f.txt");
}
