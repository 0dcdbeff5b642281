// The first byte picks the file name's extension, which picks the VTK form.
#include <array>

#include "fuzz_target.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"

OXA_FUZZ_TARGET(vtk) {
  static constexpr std::array<const char*, 6> kNames{"f.vtk", "f.vtu", "f.vtp", "f.vts", "f.vtr", "f.vti"};
  if (input.empty()) return;
  const std::string name = kNames[input[0] % kNames.size()];
  oxa::fuzz::write_file(name, input.subspan(1));
  oxa::fuzz::run_reader(oxa::parsers::vtk::VtkParser{}, name);
  oxa::fuzz::remove_file(name);
}
