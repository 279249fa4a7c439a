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

}  // namespace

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


void rux_wmf_row_avx512(const rux_wmf_inputs&, int, bool, short2*) {}
void rux_outlier_counts_row_avx512(const rux_outlier_planes&, int, int, int*) {}

#endif  // RUX_REFINE_AVX512_CODE
