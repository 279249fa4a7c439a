// AVX-512 paths of the refinement kernels.  See rux_pmflow_refine_simd.h for
// what each routine computes; the per-pixel kernels they stand in for are in
// rux_pmflow_refine_kernel.cpp.
//
// Only the functions marked RUX_AVX512 use AVX-512 instructions, so this file
// builds with the project's ordinary flags and the rest of the program runs
// on any x86-64; callers check rux_simd::avx512_active() first.
//
// Arithmetic rule kept throughout: every float a lane computes is produced by
// the same IEEE operation, on the same operands, in the same order as the
// scalar kernel (mul, add, div and fma are correctly rounded in both, and
// both run under the launch's flush-to-zero mode).  The project builds with
// -ffp-contract=off, so the separate multiplies and adds below are not fused.
#include "rux_pmflow_refine_simd.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RUX_REFINE_AVX512_CODE 1
#endif

#include <cfloat>
#include <cstdlib>
#include <cstring>

#ifdef RUX_REFINE_AVX512_CODE

#define RUX_AVX512 __attribute__((target("avx512f,avx512bw,avx512cd")))
#define RUX_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512cd"), always_inline)) inline
#define RUX_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512cd,avx512vbmi")))

namespace {

// Every lane of a 16-lane mask.  The zero-masked forms of intrinsics used
// with it are the plain instructions; GCC 12's unmasked forms of some of
// them raise a spurious uninitialised-value warning.
const __mmask16 kAllLanes = 0xFFFF;
const __mmask64 kAllBytes = ~0ull;

// ---------------------------------------------------------------- flow bilateral filter

// Byte differences of the 64 pixels of a run to their neighbours at one
// window tap: the largest of the red, green and blue differences, 255 where
// the neighbour is skipped, clamped to the table (0..63).  The colour planes
// hold byte ^ 0x80, i.e. byte - 128 as a signed byte, so one saturating
// signed subtraction and an absolute value give min(|a - b|, 127 or 128)
// per channel: exact up to 63, and 64 or more whenever the true difference
// is, which the clamp turns into 63 either way.
// Without SKIP the skip plane is not read: for runs whose every tap lies
// inside the level on a valid flow, where it is 0 throughout.
template <bool SKIP = true>
RUX_AVX512_INLINE __m512i blf_tap_diffs(const rux_blf_planes& p, ptrdiff_t at, __m512i red0,
                                        __m512i green0, __m512i blue0, __m512i clamp) {
  const __m512i dr = _mm512_subs_epi8(_mm512_loadu_si512(p.red + at), red0);
  const __m512i dg = _mm512_subs_epi8(_mm512_loadu_si512(p.green + at), green0);
  const __m512i db = _mm512_subs_epi8(_mm512_loadu_si512(p.blue + at), blue0);
  __m512i k = _mm512_max_epu8(_mm512_maskz_abs_epi8(kAllBytes, dr),
                              _mm512_maskz_abs_epi8(kAllBytes, dg));
  k = _mm512_max_epu8(k, _mm512_maskz_abs_epi8(kAllBytes, db));
  if (SKIP) k = _mm512_max_epu8(k, _mm512_loadu_si512(p.skip + at));
  return _mm512_min_epu8(k, clamp);
}

// The kernel's sums for 16 pixels: sum_u += wt * u, sum_v += wt * v,
// sum_w += wt (separate multiplies and adds, as in the scalar kernel).
RUX_AVX512_INLINE void blf_accumulate16(__m512 wt, const float* u, const float* v, __m512& sum_u,
                                        __m512& sum_v, __m512& sum_w) {
  sum_u = _mm512_add_ps(sum_u, _mm512_mul_ps(wt, _mm512_loadu_ps(u)));
  sum_v = _mm512_add_ps(sum_v, _mm512_mul_ps(wt, _mm512_loadu_ps(v)));
  sum_w = _mm512_add_ps(sum_w, wt);
}

// Final division of a run: pixels whose weight sum is 0 keep their value.
RUX_AVX512_INLINE void blf_store_run(const __m512 (&su)[4], const __m512 (&sv)[4],
                                     const __m512 (&sw)[4], int lanes, float2* out) {
  alignas(64) float u[RUX_BLF_SIMD_RUN];
  alignas(64) float v[RUX_BLF_SIMD_RUN];
  alignas(64) float w[RUX_BLF_SIMD_RUN];
  for (int q = 0; q < 4; ++q) {
    _mm512_store_ps(u + 16 * q, su[q]);
    _mm512_store_ps(v + 16 * q, sv[q]);
    _mm512_store_ps(w + 16 * q, sw[q]);
  }
  for (int l = 0; l < lanes; ++l) {
    if (w[l] == 0.0f) continue;
    out[l] = make_float2(u[l] / w[l], v[l] / w[l]);
  }
}

// One window tap for the 16 pixels of quarter Q of a run: looks up their
// weights by byte difference (k_bytes holds the 64 differences of the run,
// already clamped to 0..63) in the tap's 64-entry table t0..t3, and adds
// weight * u, weight * v and weight to the sums, as the scalar kernel does.
template <int Q>
RUX_AVX512_INLINE void blf_tap16(__m512i k_bytes, __m512 t0, __m512 t1, __m512 t2, __m512 t3,
                                 const float* u, const float* v, __m512& sum_u, __m512& sum_v,
                                 __m512& sum_w) {
  const __m512i k =
      _mm512_maskz_cvtepu8_epi32(kAllLanes, _mm512_maskz_extracti32x4_epi32(0xF, k_bytes, Q));
  // Entries 0..31 come from (t0, t1), 32..63 from (t2, t3): the permutes
  // use bits 0..4 of k, bit 5 picks the pair.
  const __mmask16 upper = _mm512_test_epi32_mask(k, _mm512_set1_epi32(32));
  const __m512 wt = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(t0, k, t1),
                                         _mm512_permutex2var_ps(t2, k, t3));
  blf_accumulate16(wt, u + 16 * Q, v + 16 * Q, sum_u, sum_v, sum_w);
}

}  // namespace

// The lanes are 64 neighbouring output pixels x0..x0+63 of row y.  For the
// window tap (i, j) every lane reads the planes at its own (x + i, y + j),
// so the 64 reads of one plane are one contiguous load.  Per lane the sums
// run over j outer, i inner, exactly like the scalar kernel; a position
// outside the level or with invalid flow contributes weight +0 and products
// -0 (see the planes), which leaves the sums as the kernel's skip does.
//
// Per tap and run this is 10 byte operations for the differences, 4 x 5 for
// the lookups (widen, pick the table half, two permutes, blend) and 4 x 5
// for the sums.  Measured on real frames (Sintel, Middlebury, KITTI), at most
// 5 % of the taps of a run of 16 pixels (1 % of a run of 64) have all weights
// zero, so testing for such taps to skip them does not pay and is not done
// (it would not even be exact as such: a valid tap of weight 0 still turns a
// sum of -0 into +0, and 0 * -inf into NaN).
RUX_AVX512 void rux_blf_row_avx512(const rux_blf_planes& p, int y, float2* out) {
  const int R = RUX_BLF_SIMD_RADIUS;
  const int RUN = RUX_BLF_SIMD_RUN;
  const int TABLE = RUX_BLF_SIMD_TABLE;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const __m512i clamp = _mm512_set1_epi8(static_cast<char>(TABLE - 1));

  for (int x0 = 0; x0 < p.w; x0 += RUN) {
    const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x0;
    const __m512i red0 = _mm512_loadu_si512(p.red + centre);
    const __m512i green0 = _mm512_loadu_si512(p.green + centre);
    const __m512i blue0 = _mm512_loadu_si512(p.blue + centre);
    __m512 su[4], sv[4], sw[4];
    for (int q = 0; q < 4; ++q) su[q] = sv[q] = sw[q] = _mm512_setzero_ps();

    for (int j = -R; j <= R; ++j) {
      const ptrdiff_t row = centre + j * stride;
      const float* table_row = p.weights + static_cast<size_t>(std::abs(j)) * (R + 1) * TABLE;
      for (int i = -R; i <= R; ++i) {
        const ptrdiff_t at = row + i;
        const __m512i k = blf_tap_diffs(p, at, red0, green0, blue0, clamp);
        const float* t = table_row + static_cast<size_t>(std::abs(i)) * TABLE;
        const __m512 t0 = _mm512_loadu_ps(t);
        const __m512 t1 = _mm512_loadu_ps(t + 16);
        const __m512 t2 = _mm512_loadu_ps(t + 32);
        const __m512 t3 = _mm512_loadu_ps(t + 48);
        const float* u = p.u + at;
        const float* v = p.v + at;
        blf_tap16<0>(k, t0, t1, t2, t3, u, v, su[0], sv[0], sw[0]);
        blf_tap16<1>(k, t0, t1, t2, t3, u, v, su[1], sv[1], sw[1]);
        blf_tap16<2>(k, t0, t1, t2, t3, u, v, su[2], sv[2], sw[2]);
        blf_tap16<3>(k, t0, t1, t2, t3, u, v, su[3], sv[3], sw[3]);
      }
    }
    blf_store_run(su, sv, sw, p.w - x0 < RUN ? p.w - x0 : RUN, out + x0);
  }
}

// 16 pixels a step: the colour bytes are split into planes by one byte
// permute per 64 bytes, the flow pairs into u and v by two two-register
// permutes per 16 pairs; validity is the kernel's test, u > 1e9 or v > 1e9
// (a NaN component is valid).  The tail of a row uses masked loads and
// stores.
RUX_AVX512_VBMI bool rux_blf_fill_row_avx512(const uchar4* texels, const float2* flow, int w,
                                             uint8_t* red, uint8_t* green, uint8_t* blue,
                                             uint8_t* skip, float* u, float* v) {
  alignas(64) uint8_t split_bytes[64];
  for (int k = 0; k < 16; ++k) {
    split_bytes[k] = static_cast<uint8_t>(4 * k);           // red
    split_bytes[16 + k] = static_cast<uint8_t>(4 * k + 1);  // green
    split_bytes[32 + k] = static_cast<uint8_t>(4 * k + 2);  // blue
    split_bytes[48 + k] = static_cast<uint8_t>(4 * k + 3);
  }
  alignas(64) int32_t even_odd[32];
  for (int k = 0; k < 16; ++k) {
    even_odd[k] = 2 * k;
    even_odd[16 + k] = 2 * k + 1;
  }
  const __m512i split = _mm512_load_si512(split_bytes);
  const __m512i evens = _mm512_load_si512(even_odd);
  const __m512i odds = _mm512_load_si512(even_odd + 16);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512 limit = _mm512_set1_ps(1e9f);
  const __m512 minus_zero = _mm512_set1_ps(-0.0f);
  __mmask16 invalid_seen = 0;
  for (int x = 0; x < w; x += 16) {
    const int n = w - x < 16 ? w - x : 16;
    const __mmask16 m = static_cast<__mmask16>((1u << n) - 1u);
    const __mmask16 m_lo = static_cast<__mmask16>(n >= 8 ? 0xFFFFu : (1u << (2 * n)) - 1u);
    const __mmask16 m_hi = static_cast<__mmask16>(n <= 8 ? 0u : (1u << (2 * (n - 8))) - 1u);
    const __m512i px = _mm512_maskz_loadu_epi32(m, texels + x);
    const __m512i planes = _mm512_xor_si512(_mm512_maskz_permutexvar_epi8(~0ull, split, px), flip);
    const __mmask64 bm = static_cast<__mmask64>(m);
    _mm512_mask_storeu_epi8(red + x, bm, planes);
    _mm512_mask_storeu_epi8(green + x - 16, bm << 16, planes);
    _mm512_mask_storeu_epi8(blue + x - 32, bm << 32, planes);
    const float* f = reinterpret_cast<const float*>(flow + x);
    const __m512 lo = _mm512_maskz_loadu_ps(m_lo, f);
    const __m512 hi = _mm512_maskz_loadu_ps(m_hi, f + 16);
    const __m512 fu = _mm512_permutex2var_ps(lo, evens, hi);
    const __m512 fv = _mm512_permutex2var_ps(lo, odds, hi);
    const __mmask16 bad = _mm512_mask_cmp_ps_mask(m, fu, limit, _CMP_GT_OQ) |
                          _mm512_mask_cmp_ps_mask(m, fv, limit, _CMP_GT_OQ);
    invalid_seen |= bad;
    _mm512_mask_storeu_ps(u + x, m, _mm512_mask_mov_ps(fu, bad, minus_zero));
    _mm512_mask_storeu_ps(v + x, m, _mm512_mask_mov_ps(fv, bad, minus_zero));
    _mm512_mask_storeu_epi8(
        skip + x, bm,
        _mm512_zextsi128_si512(_mm512_maskz_cvtepi32_epi8(kAllLanes, _mm512_maskz_set1_epi32(bad, 255))));
  }
  return invalid_seen != 0;
}

#endif  // RUX_REFINE_AVX512_CODE

// Plain code, kept on every target: only the _vbmi path reads its tables.
void rux_blf_weight_bytes(const float* weights, uint8_t* bytes) {
  const int TABLE = RUX_BLF_SIMD_TABLE;
  const int tables = (RUX_BLF_SIMD_RADIUS + 1) * (RUX_BLF_SIMD_RADIUS + 1);
  for (int t = 0; t < tables; ++t) {
    for (int k = 0; k < TABLE; ++k) {
      uint32_t bits;
      std::memcpy(&bits, weights + t * TABLE + k, sizeof(bits));
      for (int b = 0; b < 4; ++b) {
        bytes[(t * 4 + b) * TABLE + k] = static_cast<uint8_t>(bits >> (8 * b));
      }
    }
  }
}

#ifdef RUX_REFINE_AVX512_CODE

namespace {

// One run of the _vbmi row: output pixels x0 .. x0 + 16 Q - 1 of row y (the
// sums of the first Q of the four 16-pixel quarters), window rows j_first ..
// j_last.
template <bool SKIP, int Q>
RUX_AVX512_VBMI inline __attribute__((always_inline)) void blf_run_vbmi(
    const rux_blf_planes& p, int y, int x0, int j_first, int j_last, __m512i order,
    float2* out) {
  const int R = RUX_BLF_SIMD_RADIUS;
  const int TABLE = RUX_BLF_SIMD_TABLE;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const __m512i clamp = _mm512_set1_epi8(static_cast<char>(TABLE - 1));
  const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x0;
  const __m512i red0 = _mm512_loadu_si512(p.red + centre);
  const __m512i green0 = _mm512_loadu_si512(p.green + centre);
  const __m512i blue0 = _mm512_loadu_si512(p.blue + centre);
  __m512 su[4], sv[4], sw[4];
  for (int q = 0; q < 4; ++q) su[q] = sv[q] = sw[q] = _mm512_setzero_ps();

  for (int j = j_first; j <= j_last; ++j) {
    const ptrdiff_t row = centre + j * stride;
    const uint8_t* table_row =
        p.weight_bytes + static_cast<size_t>(std::abs(j)) * (R + 1) * 4 * TABLE;
    for (int i = -R; i <= R; ++i) {
      const ptrdiff_t at = row + i;
      const __m512i k = _mm512_maskz_permutexvar_epi8(
          kAllBytes, order, blf_tap_diffs<SKIP>(p, at, red0, green0, blue0, clamp));
      const uint8_t* t = table_row + static_cast<size_t>(std::abs(i)) * 4 * TABLE;
      const __m512i b0 = _mm512_maskz_permutexvar_epi8(kAllBytes, k, _mm512_loadu_si512(t));
      const __m512i b1 = _mm512_maskz_permutexvar_epi8(kAllBytes, k, _mm512_loadu_si512(t + TABLE));
      const __m512i b2 = _mm512_maskz_permutexvar_epi8(kAllBytes, k, _mm512_loadu_si512(t + 2 * TABLE));
      const __m512i b3 = _mm512_maskz_permutexvar_epi8(kAllBytes, k, _mm512_loadu_si512(t + 3 * TABLE));
      const float* u = p.u + at;
      const float* v = p.v + at;
      const __m512i lo01 = _mm512_unpacklo_epi8(b0, b1);
      const __m512i lo23 = _mm512_unpacklo_epi8(b2, b3);
      blf_accumulate16(_mm512_castsi512_ps(_mm512_unpacklo_epi16(lo01, lo23)), u, v, su[0],
                       sv[0], sw[0]);
      if (Q > 1) {
        blf_accumulate16(_mm512_castsi512_ps(_mm512_unpackhi_epi16(lo01, lo23)), u + 16,
                         v + 16, su[1], sv[1], sw[1]);
      }
      if (Q > 2) {
        const __m512i hi01 = _mm512_unpackhi_epi8(b0, b1);
        const __m512i hi23 = _mm512_unpackhi_epi8(b2, b3);
        blf_accumulate16(_mm512_castsi512_ps(_mm512_unpacklo_epi16(hi01, hi23)), u + 32,
                         v + 32, su[2], sv[2], sw[2]);
        if (Q > 3) {
          blf_accumulate16(_mm512_castsi512_ps(_mm512_unpackhi_epi16(hi01, hi23)), u + 48,
                           v + 48, su[3], sv[3], sw[3]);
        }
      }
    }
  }
  blf_store_run(su, sv, sw, p.w - x0 < 16 * Q ? p.w - x0 : 16 * Q, out + x0);
}

}  // namespace

// The same run with byte lookups (AVX-512 VBMI): vpermb takes a 64-entry
// byte table in one register and a 6-bit index per byte, so the four bytes of
// the 64 weights come from four permutes of the tap's byte planes, and eight
// unpacks interleave them back into 4 x 16 floats.  The unpacks work within
// 128-bit lanes: unpacking bytes then words puts the weight of byte position
// 16c + 4r + q into float vector r, lane 4c + q.  Permuting the differences
// first by that transpose (position 16c + 4r + q <- pixel 16r + 4c + q, its
// own inverse) makes float vector r hold pixels 16r..16r+15 in order.
// Per tap and run: 10 byte operations for the differences, 13 for the
// lookups, 4 x 5 for the sums (43, against 50 for rux_blf_row_avx512), so
// this row is the one chosen where the CPU has VBMI.
//
// Window rows outside the level add weight +0 and products -0 to every sum,
// which changes no sum, so they are not visited; and a run whose every tap
// lies inside the level, when the flow has no invalid value (planes.all_valid),
// does not read the skip plane (one byte operation of 43 per tap).
RUX_AVX512_VBMI void rux_blf_row_avx512_vbmi(const rux_blf_planes& p, int y, float2* out) {
  const int R = RUX_BLF_SIMD_RADIUS;
  const int RUN = RUX_BLF_SIMD_RUN;
  alignas(64) uint8_t order_bytes[64];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      for (int q = 0; q < 4; ++q) order_bytes[16 * c + 4 * r + q] = static_cast<uint8_t>(16 * r + 4 * c + q);
    }
  }
  const __m512i order = _mm512_load_si512(order_bytes);
  const int j_first = y - R < 0 ? -y : -R;
  const int j_last = y + R > p.h - 1 ? p.h - 1 - y : R;
  for (int x0 = 0; x0 < p.w; x0 += RUN) {
    const bool inside = p.all_valid && x0 - R >= 0 && x0 + RUN - 1 + R <= p.w - 1;
    // The last run of a row may need fewer than four quarters (584 = 9 runs
    // and 8 pixels): the sums of unused quarters are left out.
    const int quarters = p.w - x0 >= RUN ? 4 : (p.w - x0 + 15) / 16;
    if (inside) {
      blf_run_vbmi<false, 4>(p, y, x0, j_first, j_last, order, out);
    } else if (quarters == 4) {
      blf_run_vbmi<true, 4>(p, y, x0, j_first, j_last, order, out);
    } else if (quarters == 3) {
      blf_run_vbmi<true, 3>(p, y, x0, j_first, j_last, order, out);
    } else if (quarters == 2) {
      blf_run_vbmi<true, 2>(p, y, x0, j_first, j_last, order, out);
    } else {
      blf_run_vbmi<true, 1>(p, y, x0, j_first, j_last, order, out);
    }
  }
}

#else  // not x86-64: no vector paths; the CPU checks say so and the entry
       // points are never called


bool rux_blf_fill_row_avx512(const uchar4*, const float2*, int, uint8_t*, uint8_t*, uint8_t*,
                             uint8_t*, float*, float*) {
  return false;
}
void rux_blf_row_avx512(const rux_blf_planes&, int, float2*) {}
void rux_blf_row_avx512_vbmi(const rux_blf_planes&, int, float2*) {}

#endif  // RUX_REFINE_AVX512_CODE
