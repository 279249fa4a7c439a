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

// ---------------------------------------------------------------- weighted median

namespace {

// Sums of NV vectors of 16 candidates.  The loop over neighbours is the outer
// one so that the NV independent fma chains overlap; each lane's chain is
// still the kernel's: n = 0, 1, ..., count - 1.
template <int NV>
RUX_AVX512 void wmf_sums(const int* cand_x, const int* cand_y, const int* ox, const int* oy,
                         const float* w, int count, float* sums) {
  __m512i cx[NV];
  __m512i cy[NV];
  __m512 s[NV];
  for (int q = 0; q < NV; ++q) {
    cx[q] = _mm512_loadu_si512(cand_x + 16 * q);
    cy[q] = _mm512_loadu_si512(cand_y + 16 * q);
    s[q] = _mm512_setzero_ps();
  }
  for (int n = 0; n < count; ++n) {
    const __m512i nx = _mm512_set1_epi32(ox[n]);
    const __m512i ny = _mm512_set1_epi32(oy[n]);
    const __m512 wn = _mm512_set1_ps(w[n]);
    for (int q = 0; q < NV; ++q) {
      const __m512i dx = _mm512_maskz_abs_epi32(kAllLanes, _mm512_sub_epi32(cx[q], nx));
      const __m512i dy = _mm512_maskz_abs_epi32(kAllLanes, _mm512_sub_epi32(cy[q], ny));
      const __m512 dist =
          _mm512_maskz_cvtepi32_ps(kAllLanes, _mm512_maskz_max_epi32(kAllLanes, dx, dy));
      s[q] = _mm512_fmadd_ps(wn, dist, s[q]);
    }
  }
  for (int q = 0; q < NV; ++q) _mm512_storeu_ps(sums + 16 * q, s[q]);
}

// Sums for `candidates` candidates (at most RUX_WMF_SIMD_MAX).
RUX_AVX512_INLINE void wmf_candidate_sums(const int* cand_x, const int* cand_y, int candidates,
                                          const int* ox, const int* oy, const float* w,
                                          int count, float* sums) {
  switch ((candidates + 15) / 16) {
    case 0: return;
    case 1: wmf_sums<1>(cand_x, cand_y, ox, oy, w, count, sums); return;
    case 2: wmf_sums<2>(cand_x, cand_y, ox, oy, w, count, sums); return;
    case 3: wmf_sums<3>(cand_x, cand_y, ox, oy, w, count, sums); return;
    case 4: wmf_sums<4>(cand_x, cand_y, ox, oy, w, count, sums); return;
    case 5: wmf_sums<5>(cand_x, cand_y, ox, oy, w, count, sums); return;
    default: wmf_sums<6>(cand_x, cand_y, ox, oy, w, count, sums); return;
  }
}

// Column and row offset of a packed key (low half x, high half y), each
// sign-extended from 16 bits.
RUX_AVX512_INLINE __m512i key_x(__m512i key) {
  return _mm512_maskz_srai_epi32(kAllLanes, _mm512_maskz_slli_epi32(kAllLanes, key, 16), 16);
}
RUX_AVX512_INLINE __m512i key_y(__m512i key) { return _mm512_maskz_srai_epi32(kAllLanes, key, 16); }

}  // namespace

// One pixel at a time, vectorised inside the pixel:
//   1. Window gather, one window row per vector (lanes 0..8 = columns
//      x-4..x+4, loads masked to the image): validity from the entries' sign
//      bits, the 16-bit offsets of both axes by one 16-bit subtraction (the
//      packed "key"), the weight flush((colour[k] * g[|i|]) * g[|j|]) with
//      the colour factor looked up by byte difference, then the valid lanes
//      compressed onto the window's lists in scan order.
//   2. The distinct keys in order of first occurrence: a key is new if no
//      earlier lane of its vector holds it (conflict detection) and no
//      earlier distinct key equals it.  A repeat has its first occurrence's
//      sum and can never be strictly better, so only distinct keys are
//      candidates.
//   3. The fma chains of the candidates (wmf_sums), then the kernel's scan
//      for the first strictly smallest sum.
// A pass that gathers the window by the scalar kernel's loop and tests for
// distinct keys one entry at a time takes about four times as long.
RUX_AVX512 void rux_wmf_row_avx512(const rux_wmf_inputs& in, int y, bool holes_only,
                                   short2* out) {
  const int R = RUX_WMF_SIMD_RADIUS;
  const int KSIZE = RUX_WMF_SIMD_MAX + 16;
  alignas(64) int keys[KSIZE];
  alignas(64) float weights[KSIZE];
  alignas(64) int ox[KSIZE];
  alignas(64) int oy[KSIZE];
  alignas(64) int distinct[KSIZE];
  alignas(64) int cand_x[KSIZE];
  alignas(64) int cand_y[KSIZE];
  alignas(64) float sums[KSIZE];
  alignas(64) float g_lane[16];
  alignas(64) int ramp[16];
  for (int l = 0; l < 16; ++l) {
    g_lane[l] = l <= 2 * R ? in.spatial[std::abs(l - R)] : 0.0f;
    ramp[l] = l;  // column step in the low 16 bits, row step 0
  }
  const __m512 gi = _mm512_load_ps(g_lane);
  const __m512i lane_ramp = _mm512_load_si512(ramp);
  const __m512 t0 = _mm512_loadu_ps(in.colour);
  const __m512 t1 = _mm512_loadu_ps(in.colour + 16);
  const __m512 t2 = _mm512_loadu_ps(in.colour + 32);
  const __m512 t3 = _mm512_loadu_ps(in.colour + 48);
  const __m512i sign_bits = _mm512_set1_epi32(static_cast<int>(0x80008000u));
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  const __m512i last_entry = _mm512_set1_epi32(RUX_WMF_SIMD_TABLE - 1);
  const __m512i upper_half = _mm512_set1_epi32(32);
  const __m512 smallest_normal = _mm512_set1_ps(FLT_MIN);

  for (int x = 0; x < in.w; ++x) {
    const short2 e = in.before[static_cast<size_t>(y) * in.before_pitch + x];
    if (holes_only && e.x >= 0 && e.y >= 0) continue;
    uint32_t centre;
    std::memcpy(&centre, &in.image[static_cast<size_t>(y) * in.image_pitch + x], sizeof(centre));
    const __m512i c0 = _mm512_set1_epi32(static_cast<int>(centre));
    const int first_lane = x >= R ? 0 : R - x;
    const int last_lane = x + R < in.w ? 2 * R : in.w - 1 - x + R;
    const __mmask16 columns =
        static_cast<__mmask16>(((2u << last_lane) - 1u) & ~((1u << first_lane) - 1u));

    // 1. Gather.
    int count = 0;
    bool any_weight = false;
    for (int j = -R; j <= R; ++j) {
      const int ny = y + j;
      if (ny < 0 || ny >= in.h) continue;
      // Lanes outside the image are masked off and never touched.
      const short2* entries = in.before + static_cast<ptrdiff_t>(ny) * in.before_pitch + (x - R);
      const uchar4* texels = in.image + static_cast<ptrdiff_t>(ny) * in.image_pitch + (x - R);
      const __m512i ev = _mm512_maskz_loadu_epi32(columns, entries);
      const __mmask16 valid = _mm512_mask_testn_epi32_mask(columns, ev, sign_bits);
      if (valid == 0) continue;
      const uint32_t position = (static_cast<uint32_t>(x - R) & 0xFFFFu) |
                                (static_cast<uint32_t>(ny) << 16);
      const __m512i key = _mm512_sub_epi16(
          ev, _mm512_add_epi16(_mm512_set1_epi32(static_cast<int>(position)), lane_ramp));

      const __m512i cv = _mm512_maskz_loadu_epi32(columns, texels);
      const __m512i d = _mm512_or_si512(_mm512_subs_epu8(cv, c0), _mm512_subs_epu8(c0, cv));
      __m512i k = _mm512_max_epu8(d, _mm512_maskz_srli_epi32(kAllLanes, d, 8));
      k = _mm512_max_epu8(k, _mm512_maskz_srli_epi32(kAllLanes, d, 16));
      k = _mm512_maskz_min_epu32(kAllLanes, _mm512_and_si512(k, low_byte), last_entry);
      const __mmask16 upper = _mm512_test_epi32_mask(k, upper_half);
      const __m512 colour = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(t0, k, t1),
                                                 _mm512_permutex2var_ps(t2, k, t3));
      __m512 wt = _mm512_mul_ps(_mm512_mul_ps(colour, gi), _mm512_set1_ps(in.spatial[std::abs(j)]));
      wt = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(wt, smallest_normal, _CMP_GE_OQ), wt);
      any_weight = any_weight ||
                   _mm512_mask_cmp_ps_mask(valid, wt, _mm512_setzero_ps(), _CMP_GT_OQ) != 0;

      _mm512_storeu_si512(keys + count, _mm512_maskz_compress_epi32(valid, key));
      _mm512_storeu_ps(weights + count, _mm512_maskz_compress_ps(valid, wt));
      count += __builtin_popcount(valid);
    }
    // Weight sum 0: the kernel keeps the entry.
    if (!any_weight) continue;

    // Offsets of the neighbours, and 2. the distinct keys.
    int candidates = 0;
    for (int q = 0; q < count; q += 16) {
      const int lanes = count - q < 16 ? count - q : 16;
      const __mmask16 live = static_cast<__mmask16>((1u << lanes) - 1u);
      const __m512i kv = _mm512_load_si512(keys + q);
      _mm512_store_si512(ox + q, key_x(kv));
      _mm512_store_si512(oy + q, key_y(kv));
      const __m512i earlier = _mm512_maskz_conflict_epi32(live, kv);
      __mmask16 fresh = _mm512_mask_testn_epi32_mask(live, earlier, earlier);
      for (int t = 0; t < candidates && fresh != 0; ++t) {
        fresh = _mm512_mask_cmpneq_epi32_mask(fresh, kv, _mm512_set1_epi32(distinct[t]));
      }
      _mm512_storeu_si512(distinct + candidates, _mm512_maskz_compress_epi32(fresh, kv));
      candidates += __builtin_popcount(fresh);
    }
    for (int q = 0; q < candidates; q += 16) {
      const __m512i kv = _mm512_load_si512(distinct + q);
      _mm512_store_si512(cand_x + q, key_x(kv));
      _mm512_store_si512(cand_y + q, key_y(kv));
    }

    // 3. Sums and the scan.
    wmf_candidate_sums(cand_x, cand_y, candidates, ox, oy, weights, count, sums);
    float best_cost = FLT_MAX;
    int best = -1;
    for (int c = 0; c < candidates; ++c) {
      if (sums[c] < best_cost) {
        best_cost = sums[c];
        best = c;
      }
    }
    const short bx = static_cast<short>(x + cand_x[best]);
    const short by = static_cast<short>(y + cand_y[best]);
    if (bx < 0 || by < 0) continue;
    out[x] = make_short2(bx, by);
  }
}

// ---------------------------------------------------------------- outlier removal

// Lanes are 16 neighbouring pixels of row y; each counts the positions of its
// own window whose offset agrees with its own: |dn - d| <= tol, tested as
// (unsigned)(dn - (d - tol)) <= 2 tol.  Border positions never agree.
RUX_AVX512 void rux_outlier_counts_row_avx512(const rux_outlier_planes& p, int y, int tolerance,
                                              int* count) {
  const int R = RUX_OUTLIER_SIMD_RADIUS;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const __m512i tol = _mm512_set1_epi32(tolerance);
  const __m512i span = _mm512_set1_epi32(2 * tolerance);
  const __m512i one = _mm512_set1_epi32(1);
  for (int x0 = 0; x0 < p.w; x0 += RUX_OUTLIER_SIMD_RUN) {
    const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x0;
    const __m512i low_x = _mm512_sub_epi32(_mm512_loadu_si512(p.dx + centre), tol);
    const __m512i low_y = _mm512_sub_epi32(_mm512_loadu_si512(p.dy + centre), tol);
    __m512i n = _mm512_setzero_si512();
    for (int j = -R; j <= R; ++j) {
      const ptrdiff_t row = centre + j * stride;
      for (int i = -R; i <= R; ++i) {
        const __m512i ax = _mm512_sub_epi32(_mm512_loadu_si512(p.dx + row + i), low_x);
        const __m512i ay = _mm512_sub_epi32(_mm512_loadu_si512(p.dy + row + i), low_y);
        const __mmask16 agree = _mm512_mask_cmple_epu32_mask(_mm512_cmple_epu32_mask(ax, span),
                                                             ay, span);
        n = _mm512_mask_add_epi32(n, agree, n, one);
      }
    }
    _mm512_storeu_si512(count + x0, n);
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
void rux_wmf_row_avx512(const rux_wmf_inputs&, int, bool, short2*) {}
void rux_outlier_counts_row_avx512(const rux_outlier_planes&, int, int, int*) {}

#endif  // RUX_REFINE_AVX512_CODE
