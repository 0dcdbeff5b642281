/*
 * Feeds the input to IsatisParser as the scratch file f.csv.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/isatis/isatis_parser.hpp"

OXA_FUZZ_TARGET(isatis) {
  oxa::fuzz::write_file("f.csv", input);
  oxa::fuzz::run_reader(oxa::parsers::isatis::IsatisParser{}, "f.csv");
}
