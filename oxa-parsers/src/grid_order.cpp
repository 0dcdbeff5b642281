/*
 * Reorders grid values stored with z running fastest into columns with x running fastest, and
 * flags missing values in such columns. The reordering works in blocks of a few z values, for
 * which it goes through all y and x, so that source lines are used up while they are still cached.
 * Float and double blocks are transposed in vector tiles, and a scalar loop takes the edges and
 * the other types. Flagging follows the same pattern: the widest available form starts, and
 * narrower ones finish the rest. AVX2 code is chosen at run time, SSE2 when building.
 */
#include "oxa/parsers/grid_order.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
// Built without for the tests of the other forms.
#ifndef OXA_GRID_ORDER_NO_AVX2
#define OXA_GRID_ORDER_AVX2 1
#endif
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace oxa::parsers::kernels {

namespace {

// A value of the stored type S at `p`, in the file's byte order, as the
// column's type T.
template <class S, class T, bool Swap>
inline T stored_value(const unsigned char* p) {
  using Bits = std::conditional_t<sizeof(S) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;
  // The bytes are copied because `p` need not be aligned. Swapping is done on the integer image
  // before it becomes an S, since reversed bytes are not yet a meaningful float. On a
  // little-endian host the bytes 01 02 read as a 16-bit integer give 513, and 258 when swapped.
  Bits bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (Swap && sizeof(S) > 1) bits = std::byteswap(bits);
  return static_cast<T>(std::bit_cast<S>(bits));
}

// The values of z from `k_begin` to `k_end` for x from `i_begin` to
// `i_end`, one value at a time.
template <class S, class T, bool Swap>
void reorder_values(const unsigned char* base, std::size_t slice, T* o, std::size_t layer, std::size_t i_begin,
                    std::size_t i_end, std::size_t k_begin, std::size_t k_end) {
  for (std::size_t i = i_begin; i < i_end; ++i) {
    const unsigned char* p = base + i * slice;
    // Source steps are in bytes, target steps in elements. With a layer of 100, the value at x =
    // 2, z = 3 is written to o[302].
    for (std::size_t k = k_begin; k < k_end; ++k) o[k * layer + i] = stored_value<S, T, Swap>(p + k * sizeof(S));
  }
}

// The vector forms reorder whole tiles: `Across` values of x by `Deep`
// values of z. Each yields the x values it covered (a multiple of Across);
// the z values covered are `dk` rounded down to Deep. The rows of the next
// y are fetched ahead, since the reads jump from x slice to x slice and
// the processor does not foresee them.
struct Covered {
  // Zeros mean that no vector form ran, which leaves the whole block to the scalar loop.
  std::size_t i = 0;
  std::size_t k = 0;
};

#if defined(__SSE2__)
// Bytes reversed in each 32-bit (or 64-bit) lane.
template <bool Swap>
inline __m128i swapped32(__m128i v) {
  if constexpr (Swap) {
    // SSE2 has no general byte shuffle, so bytes are swapped within 16-bit halves first and the
    // halves afterwards: 0x01020304 becomes 0x02010403, then 0x04030201.
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  }
  return v;
}
template <bool Swap>
inline __m128i swapped64(__m128i v) {
  // Reverses the bytes of each 32-bit half, then exchanges the two halves of each 64-bit lane.
  if constexpr (Swap) v = _mm_shuffle_epi32(swapped32<true>(v), 0xB1);
  return v;
}

template <bool Swap>
Covered floats_sse2(const unsigned char* base, std::size_t row, std::size_t slice, float* o, std::size_t layer,
                    std::size_t ni, std::size_t dk, bool ahead) {
  // Rounded down to whole tiles: 10 values of x by 7 of z give 8 by 4.
  const Covered c{ni / 4 * 4, dk / 4 * 4};
  for (std::size_t i = 0; i < c.i; i += 4) {
    const unsigned char* p = base + i * slice;
    if (ahead)
      for (std::size_t r = 0; r < 4; ++r) {
        // `row` leads to the same x slice at the next y. A block is at most 64 bytes deep but may
        // straddle two cache lines, so its last byte is fetched as well.
        __builtin_prefetch(p + r * slice + row);
        __builtin_prefetch(p + r * slice + row + 63);
      }
    for (std::size_t k = 0; k < c.k; k += 4) {
      // One load is four consecutive z values of a single x; `r` selects the x within the tile.
      const auto load = [&](std::size_t r) {
        return _mm_castsi128_ps(
            swapped32<Swap>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r * slice + k * sizeof(float)))));
      };
      __m128 r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
      // Afterwards r0 holds the first z for four neighbouring x, r1 the second, and so on, so each
      // register can be stored into its own layer.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      float* at = o + k * layer + i;
      _mm_storeu_ps(at, r0);
      _mm_storeu_ps(at + layer, r1);
      _mm_storeu_ps(at + 2 * layer, r2);
      _mm_storeu_ps(at + 3 * layer, r3);
    }
  }
  return c;
}

template <bool Swap>
Covered doubles_sse2(const unsigned char* base, std::size_t row, std::size_t slice, double* o, std::size_t layer,
                     std::size_t ni, std::size_t dk, bool ahead) {
  const Covered c{ni / 2 * 2, dk / 2 * 2};
  for (std::size_t i = 0; i < c.i; i += 2) {
    const unsigned char* p = base + i * slice;
    if (ahead)
      for (std::size_t r = 0; r < 2; ++r) {
        __builtin_prefetch(p + r * slice + row);
        __builtin_prefetch(p + r * slice + row + 63);
      }
    for (std::size_t k = 0; k < c.k; k += 2) {
      const auto load = [&](std::size_t r) {
        return _mm_castsi128_pd(
            swapped64<Swap>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r * slice + k * sizeof(double)))));
      };
      const __m128d r0 = load(0), r1 = load(1);
      double* at = o + k * layer + i;
      // The low halves of both rows are the first z for two x, the high halves the second z.
      _mm_storeu_pd(at, _mm_unpacklo_pd(r0, r1));
      _mm_storeu_pd(at + layer, _mm_unpackhi_pd(r0, r1));
    }
  }
  return c;
}

// Flags of 16 floats (or 4 doubles) packed into bytes of 0 and 1.
inline __m128i flag_bytes(__m128 a, __m128 b, __m128 c, __m128 d) {
  // A comparison leaves all ones, which is -1, or zero. Packing with signed saturation keeps both
  // values from 32 to 16 to 8 bits, and the final mask turns -1 into 1.
  const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(_mm_castps_si128(a), _mm_castps_si128(b)),
                                         _mm_packs_epi32(_mm_castps_si128(c), _mm_castps_si128(d)));
  return _mm_and_si128(packed, _mm_set1_epi8(1));
}

// Marks n floats equal to one of `count` (1 or 2) keys; the rest, fewer
// than 16, is left to the caller. Yields whether any was marked.
std::size_t mark_floats_sse2(const float* v, std::uint8_t* f, std::size_t n, const float* keys, std::size_t count,
                             bool& any) {
  const __m128 a = _mm_set1_ps(keys[0]);
  // A single key is compared twice, which spares a second loop; keys[1] is not read then. At least
  // one key must be given.
  const __m128 b = _mm_set1_ps(count > 1 ? keys[1] : keys[0]);
  __m128i hit = _mm_setzero_si128();
  std::size_t q = 0;
  for (; q + 16 <= n; q += 16) {
    const auto eq = [&](std::size_t at) {
      const __m128 x = _mm_loadu_ps(v + q + at);
      // This comparison is false for NaN on either side, so a NaN key cannot be found here;
      // flag_missing() keeps that case away.
      return _mm_or_ps(_mm_cmpeq_ps(x, a), _mm_cmpeq_ps(x, b));
    };
    const __m128i bytes = flag_bytes(eq(0), eq(4), eq(8), eq(12));
    hit = _mm_or_si128(hit, bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + q), bytes);
  }
  // `hit` gathers the flags of all rounds. Comparing it with zero gives the full mask 0xFFFF
  // exactly when none was set. An `any` that was already true stays true.
  any = any || _mm_movemask_epi8(_mm_cmpeq_epi8(hit, _mm_setzero_si128())) != 0xFFFF;
  return q;
}
#endif

#ifdef OXA_GRID_ORDER_AVX2
// The byte order of each 32-bit (or 64-bit) lane reversed.
template <bool Swap>
[[gnu::target("avx2")]] inline __m256 load_floats(const unsigned char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // The shuffle works within each 128-bit half, so the same pattern is given twice.
  if constexpr (Swap)
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                                6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  return _mm256_castsi256_ps(v);
}
template <bool Swap>
[[gnu::target("avx2")]] inline __m256d load_doubles(const unsigned char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (Swap)
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                                2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
  return _mm256_castsi256_pd(v);
}

// 8 x 8 floats: 8 rows of x from `p`, `slice` apart, into 8 lines of z.
template <bool Swap>
[[gnu::target("avx2")]] inline void floats_8x8(const unsigned char* p, std::size_t slice, float* o,
                                               std::size_t layer) {
  // The fifth row; reaching rows four to seven from here keeps the factors of `slice` small.
  const unsigned char* q = p + 4 * slice;
  const __m256 r0 = load_floats<Swap>(p), r1 = load_floats<Swap>(p + slice), r2 = load_floats<Swap>(p + 2 * slice),
               r3 = load_floats<Swap>(p + 3 * slice), r4 = load_floats<Swap>(q), r5 = load_floats<Swap>(q + slice),
               r6 = load_floats<Swap>(q + 2 * slice), r7 = load_floats<Swap>(q + 3 * slice);
  // Interleaves neighbouring rows, so that the values of one z from two x sit side by side,
  // separately in each 128-bit half.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
               t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // 0x44 joins the low pairs and 0xEE the high pairs. s0 then holds z = 0 for rows 0 to 3 in its
  // lower half and z = 4 in its upper one; s4 holds the same for rows 4 to 7.
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE),
               s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE),
               s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE),
               s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(o, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(o + layer, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(o + 2 * layer, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(o + 3 * layer, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(o + 4 * layer, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(o + 5 * layer, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(o + 6 * layer, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(o + 7 * layer, _mm256_permute2f128_ps(s3, s7, 0x31));
}

template <bool Swap>
[[gnu::target("avx2")]] Covered floats_avx2(const unsigned char* base, std::size_t row, std::size_t slice, float* o,
                                            std::size_t layer, std::size_t ni, std::size_t dk, bool ahead) {
  // With 20 values of x and 16 of z this covers 16 by 16, in two tiles each way.
  const Covered c{ni / 8 * 8, dk / 8 * 8};
  for (std::size_t i = 0; i < c.i; i += 8) {
    const unsigned char* p = base + i * slice;
    if (ahead)
      for (std::size_t r = 0; r < 8; ++r) {
        __builtin_prefetch(p + r * slice + row);
        __builtin_prefetch(p + r * slice + row + 63);
      }
    for (std::size_t k = 0; k < c.k; k += 8) floats_8x8<Swap>(p + k * sizeof(float), slice, o + k * layer + i, layer);
  }
  return c;
}

template <bool Swap>
[[gnu::target("avx2")]] Covered doubles_avx2(const unsigned char* base, std::size_t row, std::size_t slice, double* o,
                                             std::size_t layer, std::size_t ni, std::size_t dk, bool ahead) {
  const Covered c{ni / 4 * 4, dk / 4 * 4};
  for (std::size_t i = 0; i < c.i; i += 4) {
    const unsigned char* p = base + i * slice;
    if (ahead)
      for (std::size_t r = 0; r < 4; ++r) {
        __builtin_prefetch(p + r * slice + row);
        __builtin_prefetch(p + r * slice + row + 63);
      }
    for (std::size_t k = 0; k < c.k; k += 4) {
      const unsigned char* at = p + k * sizeof(double);
      const __m256d r0 = load_doubles<Swap>(at), r1 = load_doubles<Swap>(at + slice),
                    r2 = load_doubles<Swap>(at + 2 * slice), r3 = load_doubles<Swap>(at + 3 * slice);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1), t2 = _mm256_unpacklo_pd(r2, r3),
                    t3 = _mm256_unpackhi_pd(r2, r3);
      double* line = o + k * layer + i;
      _mm256_storeu_pd(line, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(line + layer, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(line + 2 * layer, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(line + 3 * layer, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  return c;
}

// All ones where one of 8 floats equals `a` or `b`.
[[gnu::target("avx2")]] inline __m256i equal_floats(const float* v, __m256 a, __m256 b) {
  const __m256 x = _mm256_loadu_ps(v);
  // An ordered comparison: NaN equals nothing, as in the SSE2 form.
  return _mm256_castps_si256(_mm256_or_ps(_mm256_cmp_ps(x, a, _CMP_EQ_OQ), _mm256_cmp_ps(x, b, _CMP_EQ_OQ)));
}

// As mark_floats_sse2, 32 at a time.
[[gnu::target("avx2")]] std::size_t mark_floats_avx2(const float* v, std::uint8_t* f, std::size_t n, const float* keys,
                                                     std::size_t count, bool& any) {
  const __m256 a = _mm256_set1_ps(keys[0]);
  const __m256 b = _mm256_set1_ps(count > 1 ? keys[1] : keys[0]);
  // Packing works within each half; this puts the bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i hit = _mm256_setzero_si256();
  std::size_t q = 0;
  for (; q + 32 <= n; q += 32) {
    const __m256i packed =
        _mm256_packs_epi16(_mm256_packs_epi32(equal_floats(v + q, a, b), equal_floats(v + q + 8, a, b)),
                           _mm256_packs_epi32(equal_floats(v + q + 16, a, b), equal_floats(v + q + 24, a, b)));
    // Numbered in groups of four floats, the packed bytes lie as 0, 2, 4, 6, 1, 3, 5, 7. Picking
    // positions 0, 4, 1, 5, 2, 6, 3, 7 restores the ascending order.
    const __m256i bytes = _mm256_and_si256(_mm256_permutevar8x32_epi32(packed, order), one);
    hit = _mm256_or_si256(hit, bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(f + q), bytes);
  }
  // testz is true when all bits are zero, so its negation says that at least one flag was set.
  any = any || !_mm256_testz_si256(hit, hit);
  return q;
}
#endif

#ifdef OXA_GRID_ORDER_AVX2
bool has_avx2() {
  // The processor is asked once and the answer kept. The AVX2 functions are compiled in whatever
  // the build's base target is, so they may be called only after this returned true.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

// Works through blocks of z, within them through y, and lets the tile functions cover x. A
// dimension of zero writes nothing. Swap tells whether the stored byte order differs from the
// host's.
template <class S, class T, bool Swap>
void reorder_to_x_fastest(const ZFastest& in, std::size_t ni, std::size_t nj, std::size_t nk, const XFastest<T>& out) {
  // 64 bytes of z: one line of the source when it is aligned so. Narrow
  // integers stop at 16 values, as more layers written at once would each
  // take a write stream of their own.
  constexpr std::size_t kDeep = std::min<std::size_t>(16, 64 / sizeof(S));
#ifdef OXA_GRID_ORDER_AVX2
  const bool avx2 = has_avx2();
#endif
  for (std::size_t t0 = 0; t0 < nk; t0 += kDeep) {
    // The last block may be shallower: 20 float layers are handled as 16 and then 4.
    const std::size_t dk = std::min(kDeep, nk - t0);
    for (std::size_t j = 0; j < nj; ++j) {
      // The source offset is counted in bytes: for floats with j = 2, a row of 400 and t0 = 16 it
      // is 800 + 64 = 864. The target offset on the next line is counted in elements.
      const unsigned char* base = in.at + j * in.row + t0 * sizeof(S);
      T* o = out.at + t0 * out.layer + j * out.line;
      // The last y has no following row to fetch.
      const bool ahead = j + 1 < nj;
      Covered c;
      // Only columns of the stored type have tiles; converting integers leave `c` at zero.
      if constexpr (std::is_same_v<S, T> && std::is_same_v<T, float>) {
#ifdef OXA_GRID_ORDER_AVX2
        // The `else` binds to the SSE2 assignment in the next conditional part, so just one form
        // runs. When the AVX2 part is not built, that assignment stands alone.
        if (avx2) c = floats_avx2<Swap>(base, in.row, in.slice, o, out.layer, ni, dk, ahead);
        else
#endif
#if defined(__SSE2__)
          c = floats_sse2<Swap>(base, in.row, in.slice, o, out.layer, ni, dk, ahead);
#endif
      } else if constexpr (std::is_same_v<S, T> && std::is_same_v<T, double>) {
#ifdef OXA_GRID_ORDER_AVX2
        if (avx2) c = doubles_avx2<Swap>(base, in.row, in.slice, o, out.layer, ni, dk, ahead);
        else
#endif
#if defined(__SSE2__)
          c = doubles_sse2<Swap>(base, in.row, in.slice, o, out.layer, ni, dk, ahead);
#endif
      }
      // What the tiles left: z past the last whole tile, x past the last.
      if (c.i > 0) reorder_values<S, T, Swap>(base, in.slice, o, out.layer, 0, c.i, c.k, dk);
      // The two calls split the rest without overlap. With 10 values of x, 7 of z and 8 by 4
      // covered, the line above takes x 0 to 7 at z 4 to 6, and this one x 8 and 9 at z 0 to 6.
      reorder_values<S, T, Swap>(base, in.slice, o, out.layer, c.i, ni, 0, dk);
    }
  }
}

// Writes one flag per value and returns whether any value is missing, which spares the caller a
// second pass over the flags.
template <class T>
bool flag_missing(const T* values, std::uint8_t* flags, std::size_t n, const MissingValues<T>& no_data) {
  std::size_t done = 0;
  bool any = false;
  if constexpr (std::is_same_v<T, float>) {
    // The vector forms know only equality with one or two keys, so columns where NaN means missing
    // go entirely through mark().
    if (!no_data.nan && no_data.count > 0) {
#ifdef OXA_GRID_ORDER_AVX2
      if (has_avx2()) done = mark_floats_avx2(values, flags, n, no_data.keys, no_data.count, any);
#endif
#if defined(__SSE2__)
      // Takes over where AVX2 stopped, or starts at 0 without it. For n = 55 AVX2 does 32, this
      // call 16, and the last 7 are left to mark().
      done += mark_floats_sse2(values + done, flags + done, n - done, no_data.keys, no_data.count, any);
#endif
    }
  }
  no_data.mark(values + done, flags + done, n - done);
  // Only the tail is searched, and only after mark() has written its flags; the vector forms have
  // already reported theirs through `any`.
  for (std::size_t q = done; q < n; ++q) any = any || flags[q] != 0;
  return any;
}

// The template is defined in this source file, so other files can link only the types instantiated
// here.
template bool flag_missing<std::int64_t>(const std::int64_t*, std::uint8_t*, std::size_t,
                                         const MissingValues<std::int64_t>&);
template bool flag_missing<float>(const float*, std::uint8_t*, std::size_t, const MissingValues<float>&);
template bool flag_missing<double>(const double*, std::uint8_t*, std::size_t, const MissingValues<double>&);

// Instantiates both byte orders of a pair, as callers choose Swap at compile time.
#define OXA_REORDER(S, T)                                                                                           \
  template void reorder_to_x_fastest<S, T, false>(const ZFastest&, std::size_t, std::size_t, std::size_t,          \
                                                  const XFastest<T>&);                                             \
  template void reorder_to_x_fastest<S, T, true>(const ZFastest&, std::size_t, std::size_t, std::size_t,           \
                                                 const XFastest<T>&);
// Integers of every width widen to 64 bits and keep their sign. Only unsigned 64-bit values above
// the signed maximum do not fit; they wrap to negative numbers.
OXA_REORDER(std::int8_t, std::int64_t)
OXA_REORDER(std::uint8_t, std::int64_t)
OXA_REORDER(std::int16_t, std::int64_t)
OXA_REORDER(std::uint16_t, std::int64_t)
OXA_REORDER(std::int32_t, std::int64_t)
OXA_REORDER(std::uint32_t, std::int64_t)
OXA_REORDER(std::int64_t, std::int64_t)
OXA_REORDER(std::uint64_t, std::int64_t)
OXA_REORDER(float, float)
OXA_REORDER(double, double)
#undef OXA_REORDER

}  // namespace oxa::parsers::kernels
