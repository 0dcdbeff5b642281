// The three SEG-Y readers (volume, points, lines) with their default settings.
#include "fuzz_target.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"

OXA_FUZZ_TARGET(segy) {
  oxa::fuzz::write_file("f.sgy", input);
  oxa::fuzz::run_reader(oxa::parsers::segy::SEGYParser{}, "f.sgy");
  oxa::fuzz::run_reader(oxa::parsers::segy::SEGYPointParser{}, "f.sgy");
  oxa::fuzz::run_reader(oxa::parsers::segy::SEGYLineParser{}, "f.sgy");
}
