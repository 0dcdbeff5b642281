#pragma once
// An HDF5 identifier a reader leaves open shows up under LeakSanitizer as
// memory lost inside libhdf5, indistinguishable from the library's own
// leaks; counting what is still open after each input names it as ours.
#include <hdf5.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "oxa/helper/hdf5.hpp"

namespace oxa::fuzz {

// Stops the program when any HDF5 file or object is still open.
inline void expect_no_open_hdf5_objects(const char* reader) {
  std::lock_guard lock(helper::hdf5::library_lock());
  const ssize_t open = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
  if (open > 0) {
    std::fprintf(stderr, "the %s reader left %zd HDF5 identifiers open\n", reader, open);
    std::abort();
  }
}

}  // namespace oxa::fuzz
