#pragma once
// Trace bytes read through the file's descriptor into a block the calling
// thread keeps, where its mapping cannot be read under the SIGBUS guard.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "nubo/segy/error.hpp"
#include "nubo/segy/memory_map.hpp"

namespace nubo::segy::detail {

// The `length` bytes at `at` of `file`, valid until the calling thread asks
// again; nullptr when the file has no descriptor or no block can be had (the
// caller then reads the mapping). An error when the descriptor gives fewer:
// the mapping there would end the process with SIGBUS when touched.
std::expected<const std::byte*, SegyReadError> read_block(const SegyFile& file, std::uint64_t at,
                                                          std::uint64_t length);

// Up to `length` bytes at `at` of `fd` into `into`, through interruptions and
// short reads; the count read.
std::uint64_t read_fully(int fd, std::byte* into, std::uint64_t length, std::uint64_t at) noexcept;

// Every mapped file opened from now on is read through its descriptor (or,
// with false, as `SegyFile::reads_mapping` says): the tests reach both ways.
void read_through_descriptor(bool on) noexcept;

// Lets go of the calling thread's block when it holds bytes of file `id`.
void drop_block(std::uint64_t id) noexcept;

}  // namespace nubo::segy::detail
