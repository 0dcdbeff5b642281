// Whole-block sample decoding. The loops are written so that the compiler
// vectorises them (this file is built with -O3, and the hot kernels are also
// built for AVX2 and picked at load time).
#include "decode_kernels.hpp"

#include <bit>
#include <cstring>

namespace nubo::segy::detail {
namespace {

// A file's byte order is compared with this to decide whether its samples need swapping.
constexpr bool kNativeLe = std::endian::native == std::endian::little;

// Samples may lie at any address, and memcpy reads them without an alignment requirement. The
// helpers are forced inline so that their loops are compiled inside each clone, with that clone's
// instruction set.
template <class T>
[[gnu::always_inline]] inline T load_raw(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The swap is done in the sample's own type, before the conversion, so signed values keep their
// sign. A float holds integers exactly only up to 2^24: 16-bit samples survive unchanged, while
// 16777217 becomes 16777216.
template <class T, bool Swap>
[[gnu::always_inline]] inline void integers(const std::byte* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    T v = load_raw<T>(in + i * sizeof(T));
    if constexpr (Swap && sizeof(T) > 1) v = std::byteswap(v);
    out[i] = static_cast<float>(v);
  }
}

template <bool Swap>
[[gnu::always_inline]] inline void floats32(const std::byte* in, std::size_t n, float* out) {
  if constexpr (!Swap) {
    std::memcpy(out, in, n * 4);
  } else {
    // Swapped as an integer and only then taken as a float, so no arithmetic touches the value.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(std::byteswap(load_raw<std::uint32_t>(in + i * 4)));
  }
}

// The narrowing from double to float rounds, so digits beyond float precision are lost.
template <bool Swap>
[[gnu::always_inline]] inline void floats64(const std::byte* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = load_raw<std::uint64_t>(in + i * 8);
    if constexpr (Swap) v = std::byteswap(v);
    out[i] = static_cast<float>(std::bit_cast<double>(v));
  }
}

// The value of an IBM word is F * 2^(4E - 280) (F the 24-bit fraction, E the
// excess-64 power of 16). F converts to a float exactly, so scaling means adding
// to its exponent field while the result stays normal. Returns false when some
// value of the block falls outside that (subnormal, infinite); those blocks are
// redone word by word.
[[gnu::always_inline]] inline bool ibm_block(const std::byte* in, std::size_t n, float* out) {
  // Faults are gathered here instead of leaving the loop early, because a branch out of it would
  // keep it from being vectorised.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t w = load_raw<std::uint32_t>(in + i * 4);
    if constexpr (kNativeLe) w = std::byteswap(w);
    const std::uint32_t sign = w & 0x80000000u;
    const std::int32_t frac = static_cast<std::int32_t>(w & 0x00FFFFFFu);
    // Example: 0x42640000 has E = 66 and F = 0x640000 = 6553600, so the shift is 264 - 280 = -16
    // and the value is 6553600 / 65536 = 100.
    const std::int32_t shift = 4 * static_cast<std::int32_t>((w >> 24) & 0x7Fu) - 280;
    const std::uint32_t fb = std::bit_cast<std::uint32_t>(static_cast<float>(frac));
    const std::int32_t biased = static_cast<std::int32_t>(fb >> 23) + shift;
    // One unsigned comparison covers both ends: normal floats have exponent fields 1 to 254, and a
    // field of 0 or less wraps to a huge number. In the example 149 - 16 = 133 passes. A zero
    // fraction is left out, as it is dealt with below.
    bad |= static_cast<std::uint32_t>(frac != 0) & static_cast<std::uint32_t>(static_cast<std::uint32_t>(biased - 1) > 253u);
    // A negative shift is added modulo 2^32, which lowers the exponent field. The fraction was not
    // negative, so the sign bit is still clear and can be set here.
    const std::uint32_t scaled = (fb + (static_cast<std::uint32_t>(shift) << 23)) | sign;
    // With a zero fraction the exponent means nothing, and only the signed zero is kept.
    out[i] = std::bit_cast<float>(frac == 0 ? sign : scaled);
  }
  return bad == 0;
}

#ifdef __SANITIZE_THREAD__
// GCC instruments the clones' resolver, which the loader runs before
// ThreadSanitizer is set up: the program would crash before main.
#define NUBO_SEGY_CLONES
#else
// Two versions of each marked function are built, and the loader picks the AVX2 one where the
// processor has it.
#define NUBO_SEGY_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// Working in blocks of 256 limits the cost of an extreme value to redoing its own block. The slow
// pass reads the input again and overwrites the whole block, so `in` and `out` must not overlap.
NUBO_SEGY_CLONES void ibm(const std::byte* in, std::size_t n, float* out) {
  constexpr std::size_t kBlock = 256;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = n - start < kBlock ? n - start : kBlock;
    if (!ibm_block(in + start * 4, m, out + start)) {
      for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t w = load_raw<std::uint32_t>(in + (start + i) * 4);
        if constexpr (kNativeLe) w = std::byteswap(w);
        out[start + i] = ibm_word_to_f32(w);
      }
    }
  }
}

NUBO_SEGY_CLONES void float32_swapped(const std::byte* in, std::size_t n, float* out) { floats32<true>(in, n, out); }
NUBO_SEGY_CLONES void float64_swapped(const std::byte* in, std::size_t n, float* out) { floats64<true>(in, n, out); }
NUBO_SEGY_CLONES void float64_native(const std::byte* in, std::size_t n, float* out) { floats64<false>(in, n, out); }
NUBO_SEGY_CLONES void int32_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::int32_t, true>(in, n, out); }
NUBO_SEGY_CLONES void int32_native(const std::byte* in, std::size_t n, float* out) { integers<std::int32_t, false>(in, n, out); }
NUBO_SEGY_CLONES void uint32_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::uint32_t, true>(in, n, out); }
NUBO_SEGY_CLONES void uint32_native(const std::byte* in, std::size_t n, float* out) { integers<std::uint32_t, false>(in, n, out); }
NUBO_SEGY_CLONES void int16_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::int16_t, true>(in, n, out); }
NUBO_SEGY_CLONES void int16_native(const std::byte* in, std::size_t n, float* out) { integers<std::int16_t, false>(in, n, out); }
NUBO_SEGY_CLONES void uint16_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::uint16_t, true>(in, n, out); }
NUBO_SEGY_CLONES void uint16_native(const std::byte* in, std::size_t n, float* out) { integers<std::uint16_t, false>(in, n, out); }
NUBO_SEGY_CLONES void int8s(const std::byte* in, std::size_t n, float* out) { integers<std::int8_t, false>(in, n, out); }
NUBO_SEGY_CLONES void uint8s(const std::byte* in, std::size_t n, float* out) { integers<std::uint8_t, false>(in, n, out); }
// Built once, without clones: AVX2 has no packed conversion from 64-bit integers to float.
void int64_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::int64_t, true>(in, n, out); }
void int64_native(const std::byte* in, std::size_t n, float* out) { integers<std::int64_t, false>(in, n, out); }
void uint64_swapped(const std::byte* in, std::size_t n, float* out) { integers<std::uint64_t, true>(in, n, out); }
void uint64_native(const std::byte* in, std::size_t n, float* out) { integers<std::uint64_t, false>(in, n, out); }

}  // namespace

// Handles the full range of IBM words, including those too large or too small for a normal float.
float ibm_word_to_f32(std::uint32_t word) {
  const std::uint32_t sign = word & 0x80000000u;
  const auto exponent16 = static_cast<std::int32_t>((word >> 24) & 0x7Fu);
  const std::uint32_t fraction = word & 0x00FFFFFFu;
  if (fraction == 0) return std::bit_cast<float>(sign);
  // Leading zeros within the 24-bit fraction; the 8 bits above it are discounted.
  const int z = std::countl_zero(fraction) - 8;
  const std::uint32_t m = fraction << z;  // bit 23 set
  // The value is m * 2^(e - 280) with m from 2^23 up to 2^24, which makes the float's exponent
  // field e - 130. For 100, z is 1 and e = 264 - 1 = 263, giving 133.
  const int e = 4 * exponent16 - z;
  // From e = 385 the field would be 255 or more, so the result is a signed infinity.
  if (e > 384) return std::bit_cast<float>(sign | 0x7F800000u);
  if (e > 130) return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(e - 130) << 23) | (m & 0x007FFFFFu));
  // Here the value is under 1/512 of the smallest subnormal and rounds to zero. The cut also keeps
  // the shift below at 32 or less.
  if (e <= 98) return std::bit_cast<float>(sign);
  // Subnormal: m / 2^(131 - e), to nearest, ties to even; a carry into bit 23
  // yields the smallest normal number by itself.
  const int shift = 131 - e;  // 1..32
  // Widened because shifting a 32-bit number by 32 is undefined.
  const std::uint64_t wide = m;
  std::uint64_t q = wide >> shift;
  const std::uint64_t rest = wide & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  // With m = 0x800000 and a shift of 24, the rest is exactly half and q = 0 is even, so it stays
  // zero; m = 0xC00000 rounds up to 1.
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  return std::bit_cast<float>(sign | static_cast<std::uint32_t>(q));
}

// `in` must hold n samples of the format's width and `out` room for n floats.
void decode_values(SampleFormatCode format, bool le, const std::byte* in, std::size_t n, float* out) {
  if (n == 0) return;  // empty traces come with null buffers
  const bool swap = le != kNativeLe;
  switch (format) {
    // IBM words are read as big-endian whatever `le` says.
    case SampleFormatCode::IbmFloat32: return ibm(in, n, out);
    case SampleFormatCode::Float32:
      if (swap) return float32_swapped(in, n, out);
      std::memcpy(out, in, n * 4);
      return;
    case SampleFormatCode::Float64: return swap ? float64_swapped(in, n, out) : float64_native(in, n, out);
    case SampleFormatCode::Int32: return swap ? int32_swapped(in, n, out) : int32_native(in, n, out);
    case SampleFormatCode::UInt32: return swap ? uint32_swapped(in, n, out) : uint32_native(in, n, out);
    case SampleFormatCode::Int16: return swap ? int16_swapped(in, n, out) : int16_native(in, n, out);
    case SampleFormatCode::UInt16: return swap ? uint16_swapped(in, n, out) : uint16_native(in, n, out);
    case SampleFormatCode::Int8: return int8s(in, n, out);
    case SampleFormatCode::UInt8: return uint8s(in, n, out);
    case SampleFormatCode::Int64: return swap ? int64_swapped(in, n, out) : int64_native(in, n, out);
    case SampleFormatCode::UInt64: return swap ? uint64_swapped(in, n, out) : uint64_native(in, n, out);
    // Nothing is written for these, so `out` keeps what it held.
    case SampleFormatCode::FixPoint32:
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24: return;  // refused by convert_sample
  }
}

}  // namespace nubo::segy::detail
