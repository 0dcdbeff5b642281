// Built at -O3 (see CMakeLists.txt), with a clone for AVX2 machines.
#include "oxa/parsers/kernels.hpp"

#include <bit>
#include <type_traits>

namespace oxa::parsers::kernels {

#ifdef __SANITIZE_THREAD__
// GCC instruments the clones' resolver, which the loader runs before
// ThreadSanitizer is set up.
#define OXA_WIDENING_CLONES
#else
// The helper templates carry no attribute of their own: they are inline so that their loops can be
// compiled into each clone of the functions that call them.
#define OXA_WIDENING_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

namespace {

// Writes all n numbers to out even when one is out of range, so out is of use only after a true
// result. It needs room for n values; n == 0 gives true.
template <class Stored>
inline bool widen_checked(const Stored* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  std::uint64_t past = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Going through int64 extends the sign, so an int8 of -1 becomes 2^64 - 1 and fails the same
    // unsigned compare that catches numbers that are too large. Unsigned inputs keep their value,
    // since int64 holds every uint32.
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(in[i]));
    out[i] = v;
    // Gathers the result instead of returning at the first bad number, because an early exit would
    // hinder vectorizing the loop.
    past |= v >= vertices ? 1 : 0;
  }
  return past == 0;
}

// Unlike widen_checked, this has no bound to test and reports nothing: every input type narrower
// than 64 bits keeps its value.
template <class Stored>
inline void widen_values(const Stored* in, std::size_t n, std::int64_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    // A uint64 keeps its bits, so values from 2^63 up come out negative: 2^64 - 1 becomes -1.
    if constexpr (std::is_same_v<Stored, std::uint64_t>) out[i] = std::bit_cast<std::int64_t>(in[i]);
    else out[i] = static_cast<std::int64_t>(in[i]);
  }
}

}  // namespace

OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::int8_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}
OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::uint8_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}
OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::int16_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}
OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::uint16_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}
OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::int32_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}
OXA_WIDENING_CLONES bool widen_vertex_numbers(const std::uint32_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices) {
  return widen_checked(in, n, out, vertices);
}

// The range check alone, for numbers that already have 64 bits and need no copy. With vertices ==
// 0 every number fails, but an empty list still passes.
OXA_WIDENING_CLONES bool all_below(const std::uint64_t* numbers, std::size_t n, std::uint64_t vertices) {
  std::uint64_t past = 0;
  for (std::size_t i = 0; i < n; ++i) past |= numbers[i] >= vertices ? 1 : 0;
  return past == 0;
}

OXA_WIDENING_CLONES void widen(const std::int8_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::uint8_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::int16_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::uint16_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::int32_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::uint32_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }
OXA_WIDENING_CLONES void widen(const std::uint64_t* in, std::size_t n, std::int64_t* out) { widen_values(in, n, out); }

}  // namespace oxa::parsers::kernels
