// What the two modes' AVX2 spreading visits share: the lanes of one
// footprint row of up to eight cells (each column weight twice, for a cell's
// real and imaginary part, forwards for the cells and backwards for their
// mirrors; which lanes lie inside the footprint; the two samples repeated),
// and the masked addition of rt*w*c to eight whole cells. Every lane does
// the scalar loop's multiplies and add, so the bits are the same.
#ifndef LUMATRA_SPREAD_AVX2_H
#define LUMATRA_SPREAD_AVX2_H

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstdint>

#include "grid.h"

#define LUMATRA_AVX2 __attribute__((target("avx2")))

namespace lumatra {
namespace avx2 {

struct row_lanes {
    __m256 w_lo, w_hi;  // weights of cells 0-3 and 4-7, each twice
    __m256 r_lo, r_hi;  // the same backwards, for the mirrored cells
    __m256 m_lo, m_hi;  // lanes inside the footprint's nv cells
    __m256 cc1, cc2;    // the sample and its mirror, (r, i) four times
};

// The lanes for column weights w (eight, the first nv in the footprint).
LUMATRA_AVX2 inline row_lanes make_row_lanes(__m256 w, int32_t nv, complex c1, complex c2) {
    const __m256i pair_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i pair_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i last = _mm256_set1_epi32(nv - 1);
    const __m256i n = _mm256_set1_epi32(nv);
    row_lanes l;
    l.w_lo = _mm256_permutevar8x32_ps(w, pair_lo);
    l.w_hi = _mm256_permutevar8x32_ps(w, pair_hi);
    l.r_lo = _mm256_permutevar8x32_ps(w, _mm256_sub_epi32(last, pair_lo));
    l.r_hi = _mm256_permutevar8x32_ps(w, _mm256_sub_epi32(last, pair_hi));
    l.m_lo = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, pair_lo));
    l.m_hi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, pair_hi));
    l.cc1 = _mm256_setr_ps(c1.r, c1.i, c1.r, c1.i, c1.r, c1.i, c1.r, c1.i);
    l.cc2 = _mm256_setr_ps(c2.r, c2.i, c2.r, c2.i, c2.r, c2.i, c2.r, c2.i);
    return l;
}

// Adds (rt*w)*c to the eight cells at `cells` in the lanes of m_lo/m_hi; the
// others are written back unchanged.
LUMATRA_AVX2 inline void add8(complex *cells, __m256 w_lo, __m256 w_hi, __m256 rt, __m256 cc,
                              __m256 m_lo, __m256 m_hi) {
    float *f = reinterpret_cast<float *>(cells);
    const __m256 a = _mm256_loadu_ps(f), b = _mm256_loadu_ps(f + 8);
    const __m256 pa = _mm256_mul_ps(_mm256_mul_ps(rt, w_lo), cc);
    const __m256 pb = _mm256_mul_ps(_mm256_mul_ps(rt, w_hi), cc);
    _mm256_storeu_ps(f, _mm256_blendv_ps(a, _mm256_add_ps(a, pa), m_lo));
    _mm256_storeu_ps(f + 8, _mm256_blendv_ps(b, _mm256_add_ps(b, pb), m_hi));
}

}  // namespace avx2
}  // namespace lumatra

#endif
#endif
