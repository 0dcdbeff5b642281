#pragma once
// A grid's values from the order files keep an (x, y, z) array in, z
// fastest, into the order a grid's columns take them, x fastest, and their
// no-data flags. Shared by the netCDF reader, which reorders what it reads,
// and the confined reader's program, which reorders what the reader sends
// as the file holds it.
#include <cstddef>
#include <cstdint>

#include "oxa/parsers/kernels.hpp"

namespace oxa::parsers::kernels {

// A box of values stored z fastest, as S in the file's byte order.
struct ZFastest {
  const unsigned char* at = nullptr;  // the box's value (0, 0, 0)
  std::size_t row = 0;                // bytes from one y to the next
  std::size_t slice = 0;              // bytes from one x to the next
};

// Where the box goes, x fastest, as T: its value (i, j, k) at
// at[k * layer + j * line + i].
template <class T>
struct XFastest {
  T* at = nullptr;
  std::size_t line = 0;   // values from one y to the next
  std::size_t layer = 0;  // values from one z to the next
};

// Reorders the ni x nj x nk values of the box, the stored type S widened
// to T as netCDF-C converts it (unsigned 64-bit values keeping their
// bits). Taken 64 bytes of z at a time across every x of each y, so that
// each line of the source is read whole once and each layer is written
// line after line: sixteen layers written at once at most, as the
// processor follows that many streams of writes.
template <class S, class T, bool Swap>
void reorder_to_x_fastest(const ZFastest& in, std::size_t ni, std::size_t nj, std::size_t nk,
                          const XFastest<T>& out);

// flags[q] = 1 where `no_data` marks values[q], else 0, for a run of n
// values; yields whether any is 1. Floats several at a time.
template <class T>
bool flag_missing(const T* values, std::uint8_t* flags, std::size_t n, const MissingValues<T>& no_data);

}  // namespace oxa::parsers::kernels
