#pragma once
// Trace bytes read through the file's descriptor into a block the calling
// thread keeps.
#include <cstddef>
#include <cstdint>

#include "nubo/segy/memory_map.hpp"

namespace nubo::segy::detail {

// The `length` bytes at `at` of `file`, valid until the calling thread asks
// again; nullptr when the file has no descriptor or it cannot give them all
// (the caller then reads the mapping).
const std::byte* read_block(const SegyFile& file, std::uint64_t at, std::uint64_t length);

// Lets go of the calling thread's block when it holds bytes of file `id`.
void drop_block(std::uint64_t id) noexcept;

}  // namespace nubo::segy::detail
