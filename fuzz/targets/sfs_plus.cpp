// SFS text read as SFSPLUS, which adds the index-based nets.
#include "fuzz_target.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

OXA_FUZZ_TARGET(sfs_plus) {
  oxa::fuzz::write_file("f.sfs", input);
  oxa::fuzz::run_reader(oxa::parsers::sfs::SfsPlusParser{}, "f.sfs");
}
