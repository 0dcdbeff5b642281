#pragma once
// Compressed HDF5 chunks as the reader process unpacks them: HDF5's deflate
// filter grows its buffer to the end of the stream, and its szip, n-bit and
// scale-offset filters and the Blosc plugin allocate what the chunk's header
// or the dataset's parameters declare, whatever the chunk's own size. While
// the process reads a compressed dataset, no single allocation may pass a
// bound that follows the dataset's chunk; the filter that asked fails, and
// the read with it, with a text naming the dataset. HDF5 takes no
// replacement for its own filters (their ids are reserved), so the bound is
// kept where every filter, plugins included, takes its memory.
#include <cstddef>
#include <optional>

#include "oxa/helper/report.hpp"

namespace oxa::parsers::confined::chunk_bound {

// Whether this thread may allocate `size` bytes now: always, but during a
// read of a compressed dataset, where a larger block than its bound is
// refused and noted as the read's cause. Allocates nothing.
bool allows(std::size_t size) noexcept;

// Why the last failed read failed, when its bound refused a block: the
// dataset's name and its chunk's size, as an HDF5 error. Taken: a second
// call gives nothing.
std::optional<helper::Report> take_refusal();

}  // namespace oxa::parsers::confined::chunk_bound
