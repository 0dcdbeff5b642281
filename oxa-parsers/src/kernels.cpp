#include "oxa/parsers/kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace oxa::parsers::kernels {

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Whether any of the doubles is NaN or equal to `marker` (NaN: none is),
// sixteen at a time; the rest, fewer than sixteen, is left to the caller.
// A block just copied in by a read is read from the second-level cache,
// where these compares keep pace with the loads; 512-bit compares into mask
// registers took half as long again there.
[[gnu::target("avx2")]] bool any_missing_avx2(const double* v, std::size_t n, double marker, std::size_t& done) {
  __m256d hit = _mm256_setzero_pd();
  std::size_t k = 0;
  if (std::isnan(marker)) {
    // Unordered pairs: either value NaN.
    for (; k + 16 <= n; k += 16) {
      hit = _mm256_or_pd(hit, _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + k), _mm256_loadu_pd(v + k + 4), _CMP_UNORD_Q),
                                           _mm256_cmp_pd(_mm256_loadu_pd(v + k + 8), _mm256_loadu_pd(v + k + 12), _CMP_UNORD_Q)));
    }
  } else {
    // Equal or unordered: the marker or NaN.
    const __m256d m = _mm256_set1_pd(marker);
    for (; k + 16 <= n; k += 16) {
      hit = _mm256_or_pd(
          hit, _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + k), m, _CMP_EQ_UQ),
                                         _mm256_cmp_pd(_mm256_loadu_pd(v + k + 4), m, _CMP_EQ_UQ)),
                            _mm256_or_pd(_mm256_cmp_pd(_mm256_loadu_pd(v + k + 8), m, _CMP_EQ_UQ),
                                         _mm256_cmp_pd(_mm256_loadu_pd(v + k + 12), m, _CMP_EQ_UQ))));
    }
  }
  done = k;
  return _mm256_movemask_pd(hit) != 0;
}
#endif

}  // namespace

bool any_nan_or_equal(const double* values, std::size_t n, double marker) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
      std::size_t done = 0;
      bool any = any_missing_avx2(values, n, marker, done);
      for (std::size_t k = done; k < n; ++k) any = any || std::isnan(values[k]) || values[k] == marker;
      return any;
    }
  }
#endif
  std::size_t k = 0;
  bool any = false;
#if defined(__SSE2__)
  const __m128d m = _mm_set1_pd(marker);
  __m128d hit = _mm_setzero_pd();
  for (; k + 4 <= n; k += 4) {
    const __m128d a = _mm_loadu_pd(values + k), b = _mm_loadu_pd(values + k + 2);
    hit = _mm_or_pd(hit, _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpeq_pd(a, m)),
                                   _mm_or_pd(_mm_cmpunord_pd(b, b), _mm_cmpeq_pd(b, m))));
  }
  any = _mm_movemask_pd(hit) != 0;
#endif
  for (; k < n; ++k) any = any || std::isnan(values[k]) || values[k] == marker;
  return any;
}

}  // namespace oxa::parsers::kernels
