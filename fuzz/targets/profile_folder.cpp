// A profile folder: the position line, then two part files (one drawn on
// paper, one in real-world coordinates), each read as SFS text.
#include <memory>

#include "fuzz_target.hpp"
#include "oxa/parsers/profile_parser/profile_parser.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

OXA_FUZZ_TARGET(profile_folder) {
  namespace pp = oxa::parsers::profile_parser;
  using oxa::parsers::sfs::SfsParser;
  static const pp::ProfileParser reader = [] {
    auto p = pp::ProfileParser::create("profile");
    p.position_line_parser = std::make_unique<SfsParser>();
    p.sub_parsers.push_back({"Horizon", "paper.sfs", std::make_unique<SfsParser>(),
                             oxa::parsers::CoordinateSpace::Paper2d});
    p.sub_parsers.push_back({"Fault", "world.sfs", std::make_unique<SfsParser>(),
                             oxa::parsers::CoordinateSpace::RealWorld3d});
    return p;
  }();
  oxa::fuzz::write_files({"line.sfs", "paper.sfs", "world.sfs"}, input);
  oxa::fuzz::run_reader(reader, "line.sfs");
}
