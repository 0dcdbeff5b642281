#pragma once
// The threads that share the reordering of a mapped array.
#include <cstdint>
#include <functional>

namespace oxa::parsers::netcdf::detail {

// Calls part(first, last) over [begin, end) cut into `parts` ranges of whole
// tiles of 16, all but the last on threads of their own (or here, when no
// thread can be had), and returns when all are done.
void in_parts(std::uint64_t begin, std::uint64_t end, std::uint64_t parts,
              const std::function<void(std::uint64_t, std::uint64_t)>& part);

}  // namespace oxa::parsers::netcdf::detail
