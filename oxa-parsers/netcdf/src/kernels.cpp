/*
 * Turns a block of grid values stored z fastest into x fastest order, converting type and byte
 * order on the way. gather works through 16 by 16 tiles of x against z, one y line at a time:
 * float and double tiles that keep their type go through vector registers, the others through a
 * small local array. in_parts spreads an x range over threads, cutting it at multiples of 16 from
 * its start, so that a gather over each part meets short x tiles only in the last one.
 */
#include "kernels.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace oxa::parsers::netcdf::detail {

namespace {

// A value of the stored type S at `p`, in the file's byte order, as the
// column's type T: integers widened (unsigned 64-bit ones keeping their
// bits), as netCDF-C converts them.
template <class S, class T, bool Swap>
inline T stored_value(const unsigned char* p) {
  using Bits = std::conditional_t<sizeof(S) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;
  Bits bits;
  // Copied bytewise because p need not be aligned for S.
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (Swap && sizeof(S) > 1) bits = std::byteswap(bits);
  // Going back to S before widening keeps the sign right: the 16-bit pattern 0xFFFE becomes -2
  // from int16 but 65534 from uint16.
  return static_cast<T>(std::bit_cast<S>(bits));
}

#ifdef __SSE2__
// Bytes reversed in each 32-bit (or 64-bit) lane.
template <bool Swap>
inline __m128i lanes32(__m128i v) {
  if constexpr (Swap) {
    // Bytes 1 2 3 4 become 2 1 4 3 here; exchanging the 16-bit halves next gives 4 3 2 1.
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  }
  return v;
}
template <bool Swap>
inline __m128i lanes64(__m128i v) {
  // Each 32-bit half is already reversed within itself, so exchanging the two halves completes the
  // 64-bit reversal.
  if constexpr (Swap) v = _mm_shuffle_epi32(lanes32<true>(v), 0xB1);
  return v;
}

// A whole tile of floats or doubles, kept as they are stored: 16 rows of 16
// values from `offset` on, each row into a line of the grid 16 values long,
// in vector registers.
template <class T, bool Swap>
inline void tile_in_registers(const unsigned char* const* rows, std::size_t offset, T* out, std::size_t layer) {
  if constexpr (std::is_same_v<T, float>) {
    for (std::size_t i = 0; i < 16; i += 4) {
      for (std::size_t k = 0; k < 16; k += 4) {
        const auto load = [&](std::size_t r) {
          return _mm_castsi128_ps(lanes32<Swap>(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + r] + offset + k * sizeof(T)))));
        };
        // Four x rows of four successive z values each; after the transpose r0 holds the four x
        // values of layer k, r1 those of layer k + 1, and so on.
        __m128 r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(out + k * layer + i, r0);
        _mm_storeu_ps(out + (k + 1) * layer + i, r1);
        _mm_storeu_ps(out + (k + 2) * layer + i, r2);
        _mm_storeu_ps(out + (k + 3) * layer + i, r3);
      }
    }
  } else {
    for (std::size_t i = 0; i < 16; i += 2) {
      for (std::size_t k = 0; k < 16; k += 2) {
        const auto load = [&](std::size_t r) {
          return _mm_castsi128_pd(lanes64<Swap>(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i + r] + offset + k * sizeof(T)))));
        };
        const __m128d r0 = load(0), r1 = load(1);
        // The low halves are both rows' values at layer k, the high halves those at k + 1.
        _mm_storeu_pd(out + k * layer + i, _mm_unpacklo_pd(r0, r1));
        _mm_storeu_pd(out + (k + 1) * layer + i, _mm_unpackhi_pd(r0, r1));
      }
    }
  }
}
#endif

}  // namespace

// `at` points at the first value of slice i_begin, but `out` and `flags` at the start of the whole
// block, since they are indexed by the absolute x. Ranges of x that do not overlap therefore write
// to separate places. `flags` may be null, and then nothing is marked.
template <class S, class T, bool Swap>
void gather(const unsigned char* at, std::size_t i_begin, std::size_t i_end, std::size_t nx, std::size_t ny,
            std::size_t nz, std::size_t j0, std::size_t jn, std::size_t k0, std::size_t kn, T* out,
            const parsers::kernels::MissingValues<T>& no_data, std::uint8_t* flags) {
  // tile_in_registers has this 16 written into its loops, so the two must change together.
  constexpr std::size_t kTile = 16;
  // Rows fetched ahead of the reordering.
  constexpr std::size_t kAhead = 4;
  const std::size_t row_bytes = nz * sizeof(S);
  const std::size_t layer = jn * nx;
  T tile[kTile][kTile];
  for (std::size_t i0 = i_begin; i0 < i_end; i0 += kTile) {
    const std::size_t ni = std::min(kTile, i_end - i0);
    const unsigned char* rows[kTile];
    for (std::size_t i = 0; i < ni; ++i) rows[i] = at + (((i0 - i_begin + i) * ny + j0) * nz + k0) * sizeof(S);
    for (std::size_t j = 0; j < jn; ++j) {
      // The runs a few rows ahead are fetched while these are reordered:
      // the reads jump between x slices, which the processor does not
      // foresee on its own.
      if (j + kAhead < jn) {
        // Stepping by 64 bytes can miss the last cache line of a run that starts inside one: 100
        // bytes from offset 60 are probed at 60 and 124, yet end at 159. Hence the extra fetch of
        // the final byte.
        for (std::size_t i = 0; i < ni; ++i) {
          const unsigned char* ahead = rows[i] + kAhead * row_bytes;
          for (std::size_t b = 0; b < kn * sizeof(S); b += 64) __builtin_prefetch(ahead + b);
          __builtin_prefetch(ahead + kn * sizeof(S) - 1);
        }
      }
      for (std::size_t t0 = 0; t0 < kn; t0 += kTile) {
        const std::size_t nkt = std::min(kTile, kn - t0);
        // With nx = 100, jn = 5, t0 = 16, j = 2 and i0 = 32 this is (16 * 5 + 2) * 100 + 32 =
        // 8232.
        const std::size_t first = (t0 * jn + j) * nx + i0;
        if (ni == kTile && nkt == kTile) {
#ifdef __SSE2__
          // Only values that need no widening fit the register path.
          if constexpr (std::is_same_v<S, T> && (std::is_same_v<T, float> || std::is_same_v<T, double>)) {
            tile_in_registers<T, Swap>(rows, t0 * sizeof(S), out + first, layer);
            if (flags) {
              for (std::size_t k = 0; k < kTile; ++k)
                no_data.mark(out + first + k * layer, flags + first + k * layer, kTile);
            }
            continue;
          }
#endif
          // Whole tiles in loops of fixed length, which the compiler unrolls.
          for (std::size_t i = 0; i < kTile; ++i) {
            const unsigned char* row = rows[i] + t0 * sizeof(S);
            for (std::size_t k = 0; k < kTile; ++k) tile[k][i] = stored_value<S, T, Swap>(row + k * sizeof(S));
          }
          for (std::size_t k = 0; k < kTile; ++k) {
            T* line = out + first + k * layer;
            for (std::size_t i = 0; i < kTile; ++i) line[i] = tile[k][i];
            if (flags) no_data.mark(tile[k], flags + first + k * layer, kTile);
          }
        } else {
          // Tiles at the edges: with kn = 20 the second one has nkt = 4. Only the ni by nkt corner
          // of the array is filled, so only that may be copied or marked.
          for (std::size_t i = 0; i < ni; ++i) {
            const unsigned char* row = rows[i] + t0 * sizeof(S);
            for (std::size_t k = 0; k < nkt; ++k) tile[k][i] = stored_value<S, T, Swap>(row + k * sizeof(S));
          }
          for (std::size_t k = 0; k < nkt; ++k) {
            std::copy_n(tile[k], ni, out + first + k * layer);
            if (flags) no_data.mark(tile[k], flags + first + k * layer, ni);
          }
        }
      }
      // On to the next y line, only after all z tiles of this one are done.
      for (std::size_t i = 0; i < ni; ++i) rows[i] += row_bytes;
    }
  }
}

// The template's body is visible only here, so a pair of types missing from this list fails to
// link.
#define OXA_NETCDF_GATHER(S, T)                                                                                       \
  template void gather<S, T, false>(const unsigned char*, std::size_t, std::size_t, std::size_t, std::size_t,        \
                                    std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, T*,              \
                                    const parsers::kernels::MissingValues<T>&, std::uint8_t*);                        \
  template void gather<S, T, true>(const unsigned char*, std::size_t, std::size_t, std::size_t, std::size_t,         \
                                   std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, T*,               \
                                   const parsers::kernels::MissingValues<T>&, std::uint8_t*);
OXA_NETCDF_GATHER(std::int8_t, std::int64_t)
OXA_NETCDF_GATHER(std::uint8_t, std::int64_t)
OXA_NETCDF_GATHER(std::int16_t, std::int64_t)
OXA_NETCDF_GATHER(std::uint16_t, std::int64_t)
OXA_NETCDF_GATHER(std::int32_t, std::int64_t)
OXA_NETCDF_GATHER(std::uint32_t, std::int64_t)
OXA_NETCDF_GATHER(std::int64_t, std::int64_t)
OXA_NETCDF_GATHER(std::uint64_t, std::int64_t)
OXA_NETCDF_GATHER(float, float)
OXA_NETCDF_GATHER(double, double)
#undef OXA_NETCDF_GATHER

void in_parts(std::uint64_t begin, std::uint64_t end, std::uint64_t parts,
              const std::function<void(std::uint64_t, std::uint64_t)>& part) {
  // begin moves on as ranges are handed out, while the cuts are measured from the original start.
  const std::uint64_t w0 = begin;
  const std::uint64_t tiles = (end - begin + 15) / 16;
  std::vector<std::jthread> helpers;
  helpers.reserve(static_cast<std::size_t>(parts));
  for (std::uint64_t p = 1; p < parts; ++p) {
    // Multiplying before dividing spreads the remainder: 0 to 100 in 4 parts is 7 tiles, cut at
    // 16, 48 and 80. With more parts than tiles some ranges are empty.
    const std::uint64_t until = w0 + tiles * p / parts * 16;
    try {
      // The thread gets its own copies of begin and until, so moving begin below does not disturb
      // it. An exception leaving `part` on such a thread would end the process.
      helpers.emplace_back(part, begin, until);
    } catch (const std::system_error&) {
      part(begin, until);  // no thread to spare: done here
    }
    begin = until;
  }
  part(begin, end);
  // Destroying the threads joins them, so whatever `part` refers to is no longer in use by them on
  // return.
  helpers.clear();
}

}  // namespace oxa::parsers::netcdf::detail
