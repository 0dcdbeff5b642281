/*
 * Feeds the whole input to PickedSegyHorizonsParser as the text file f.txt.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"

OXA_FUZZ_TARGET(picked_segy_horizons) {
  oxa::fuzz::write_file("f.txt", input);
  oxa::fuzz::run_reader(oxa::parsers::picked_segy_horizons::PickedSegyHorizonsParser{}, "f.txt");
}
