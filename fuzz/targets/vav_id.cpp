// The VTK file library on its own: the first byte picks the form.
#include <array>

#include "fuzz_target.hpp"
#include "vav_id/vtk_file.hpp"

OXA_FUZZ_TARGET(vav_id) {
  static constexpr std::array<const char*, 6> kNames{"f.vtk", "f.vtu", "f.vtp", "f.vts", "f.vtr", "f.vti"};
  if (input.empty()) return;
  (void)vav_id::import_vtk_source(kNames[input[0] % kNames.size()], vav_id::ByteSource::borrow(input.subspan(1)));
}
