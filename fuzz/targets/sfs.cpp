/*
 * Feeds the input to the plain SfsParser as f.sfs.
 */
#include "fuzz_target.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

OXA_FUZZ_TARGET(sfs) {
  oxa::fuzz::write_file("f.sfs", input);
  oxa::fuzz::run_reader(oxa::parsers::sfs::SfsParser{}, "f.sfs");
}
