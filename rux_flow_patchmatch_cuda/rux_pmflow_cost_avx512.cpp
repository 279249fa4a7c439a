// The hand-written AVX-512 patch cost (pm_avx512_cost16_sets,
// pm_avx512_costs16_one_source, pm_avx512_refine16; see
// rux_pmflow_cost_simd.h), entered by the Highway code of
// rux_pmflow_cost_simd.cpp on the AVX-512 targets when
// rux_simd::avx512_active().  Plain C++, compiled once, and only where
// RUX_COST_HAND_AVX512 says the compiler can build it (x86-64 GCC or
// Clang); elsewhere this file defines nothing and nothing calls these.
#include <cstdlib>

#include "rux_pmflow_cost_simd.h"
#include "rux_pmflow_markers.h"

#if RUX_COST_HAND_AVX512
#include <immintrin.h>

// Everything below is compiled for AVX-512 and entered only after the
// run-time check of rux_simd::avx512_active().  It includes no header and
// defines nothing outside this file's anonymous namespace except the entry
// points, so no AVX-512 copy of a shared inline function can leak into
// scalar code.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vpopcntdq")
// GCC 12's own intrinsics start several results from _mm512_undefined_*(),
// a self-initialised variable, and then warn about it where they inline
// (compiler bug 105593, fixed in GCC 13); nothing here reads such a value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

#define PM_INLINE inline __attribute__((always_inline))

// Constants of one launch, in registers.
struct consts16 {
  __m512 ct[4];   // colour term entries 0..63
  __m512 ng;      // census term entries 0..15
  __m512 gx[pm_patch_window::TAPS];  // spatial Gaussian of the sample's column offset, by tap
  __m512 gy[pm_patch_window::TAPS];  // of its row offset
  const float* wexp;
};

PM_INLINE consts16 make_consts(const pm_cost_params& P) {
  consts16 K;
  for (int i = 0; i < 4; ++i) K.ct[i] = _mm512_loadu_ps(P.color_term + 16 * i);
  K.ng = _mm512_loadu_ps(P.census);
  for (int j = 0; j < pm_patch_window::TAPS; ++j) {
    const float g = P.spatial[std::abs(pm_patch_window::tap(j))];
    K.gx[j] = _mm512_set1_ps(g);
    K.gy[j] = _mm512_set1_ps(g);
  }
  K.wexp = P.weight_exp;
  return K;
}

// Largest byte difference over red, green and blue of two packed pixels, in
// byte 0 of each lane (bytes 1..3 hold leftovers).
PM_INLINE __m512i max_rgb_diff(__m512i a, __m512i b) {
  const __m512i ad = _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
  const __m512i m = _mm512_max_epu8(ad, _mm512_srli_epi32(ad, 8));
  return _mm512_max_epu8(m, _mm512_srli_epi32(ad, 16));
}

// color_term[d] for the byte difference d in byte 0 of each lane.  d is
// clamped to 63 (entry 63 is exactly 1, like every entry above it: checked
// by pm_simd_tables_ok); entries 0..63 come from two two-table permutes
// (index bits 0..4) chosen by bit 5.
PM_INLINE __m512 color_term(const consts16& K, __m512i d) {
  const __m512i k = _mm512_min_epu8(d, _mm512_set1_epi8(63));
  return _mm512_mask_blend_ps(_mm512_test_epi32_mask(k, _mm512_set1_epi32(0x20)),
                              _mm512_permutex2var_ps(K.ct[0], k, K.ct[1]),
                              _mm512_permutex2var_ps(K.ct[2], k, K.ct[3]));
}

// a1 << 8 for the weight-table row of a source sample q1 around centre p1.
PM_INLINE __m512i weight_row(__m512i p1, __m512i q1) {
  return _mm512_slli_epi32(_mm512_and_si512(max_rgb_diff(p1, q1), _mm512_set1_epi32(0xFF)), 8);
}

// One sample of the patch cost, the scalar statement lane by lane:
//   e = color_term[d] + census[n]
//   v = (weight_exp[a1 * 256 + a2] * g[|dx|]) * g[|dy|]
//   S = S + e * v;  W = W + v
// e, the sample cost of source sample q1 against target sample q2.
PM_INLINE __m512 sample_cost(const consts16& K, __m512i q1, __m512i q2) {
  // Census distance: popcount of (q1 ^ q2) & 0xFF000000, one ternary op.
  const __m512i n = _mm512_popcnt_epi32(
      _mm512_ternarylogic_epi32(q1, q2, _mm512_set1_epi32(static_cast<int>(0xFF000000u)), 0x28));
  return _mm512_add_ps(color_term(K, max_rgb_diff(q1, q2)), _mm512_permutexvar_ps(n, K.ng));
}

// Weight-table index a1 * 256 + a2 of a sample: a1s holds a1 << 8, a2 is
// the difference of target sample q2 to the target centre p2.  Always
// inside the 256 x 256 table, also in idle lanes.
PM_INLINE __m512i weight_index(__m512i a1s, __m512i p2, __m512i q2) {
  return _mm512_ternarylogic_epi32(max_rgb_diff(p2, q2), _mm512_set1_epi32(0xFF), a1s, 0xEA);
}

// The sums' step of one sample: v = (weight * g[|dx|]) * g[|dy|];
// S = S + e * v; W = W + v.
PM_INLINE void add_sample(const consts16& K, __m512 e, __m512i idx, __m512 gx, __m512 gy,
                          __m512& S, __m512& W) {
  const __m512 wx = _mm512_i32gather_ps(idx, K.wexp, 4);
  const __m512 v = _mm512_mul_ps(_mm512_mul_ps(wx, gx), gy);
  S = _mm512_add_ps(S, _mm512_mul_ps(e, v));
  W = _mm512_add_ps(W, v);
}

// One sample of the patch cost (the statement above sample_cost).
PM_INLINE void accumulate(const consts16& K, __m512i q1, __m512i a1s, __m512i q2, __m512i p2,
                          __m512 gx, __m512 gy, __m512& S, __m512& W) {
  add_sample(K, sample_cost(K, q1, q2), weight_index(a1s, p2, q2), gx, gy, S, W);
}

// Target reads of one refinement candidate, three ways:
//  - RUN: all lanes read one contiguous run (the pixels share their
//    integer flow): one load;
//  - WINDOW: the lanes' targets lie on at most MAX_ROWS rows and, on each
//    row, within 32 columns: per row two loads and one two-register permute
//    that picks each lane's pixel;
//  - GATHER: anything else.
// A 16-lane gather costs 8 cycles from L1 on this CPU (2-core Xeon,
// AVX-512); a permute one.  On sintel market_5, where runs are rare, windows
// serve about 70 % of the level-0 candidates that would otherwise gather.
struct fetch_target {
  enum mode_t { RUN, WINDOW, GATHER };
  static const int MAX_ROWS = 3;
  mode_t mode;
  int rows;
  const uint32_t* p[MAX_ROWS];  // RUN: lane 0's pixel; WINDOW: first column of row r
  int run_x, run_y;             // RUN: lane 0's pixel (x, y)
  __m512i idx[MAX_ROWS];        // WINDOW: lane's column - first column (0..31)
  __mmask16 m[MAX_ROWS];        // WINDOW: lanes of row r; GATHER: valid lanes
  __m512i gidx;                 // GATHER: lane's word index in the image
  PM_INLINE __m512i at(int off) const {
    if (mode == RUN) return _mm512_loadu_si512(reinterpret_cast<const void*>(p[0] + off));
    if (mode == WINDOW) {
      __m512i q = _mm512_setzero_si512();
      for (int r = 0; r < rows; ++r) {
        const __m512i lo = _mm512_loadu_si512(reinterpret_cast<const void*>(p[r] + off));
        const __m512i hi = _mm512_loadu_si512(reinterpret_cast<const void*>(p[r] + off + 16));
        q = _mm512_mask_mov_epi32(q, m[r], _mm512_permutex2var_epi32(lo, idx[r], hi));
      }
      return q;
    }
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m[0],
                                       _mm512_add_epi32(gidx, _mm512_set1_epi32(off)), p[0], 4);
  }
};

// Copies a candidate's 100 target samples (and its centre) out of the image,
// one loop per way of reading.
PM_INLINE void materialise(const fetch_target& f, const int* offsets, __m512i* out,
                           __m512i* centre) {
  const int S = pm_packed_level::SAMPLES;
  *centre = f.at(0);
  if (f.mode == fetch_target::RUN) {
    for (int s = 0; s < S; ++s) out[s] = _mm512_loadu_si512(reinterpret_cast<const void*>(f.p[0] + offsets[s]));
  } else if (f.mode == fetch_target::WINDOW) {
    for (int s = 0; s < S; ++s) out[s] = _mm512_setzero_si512();
    for (int r = 0; r < f.rows; ++r) {
      const uint32_t* p = f.p[r];
      const __m512i idx = f.idx[r];
      const __mmask16 m = f.m[r];
      for (int s = 0; s < S; ++s) {
        const __m512i lo = _mm512_loadu_si512(reinterpret_cast<const void*>(p + offsets[s]));
        const __m512i hi = _mm512_loadu_si512(reinterpret_cast<const void*>(p + offsets[s] + 16));
        out[s] = _mm512_mask_mov_epi32(out[s], m, _mm512_permutex2var_epi32(lo, idx, hi));
      }
    }
  } else {
    for (int s = 0; s < S; ++s) {
      out[s] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), f.m[0],
                                           _mm512_add_epi32(f.gidx, _mm512_set1_epi32(offsets[s])),
                                           f.p[0], 4);
    }
  }
}

// Reads of one image for 16 lanes at a word offset from each lane's centre:
// a masked contiguous load or a gather (idle lanes read nothing), chosen
// per set.
struct fetch_any {
  bool contiguous;
  const uint32_t* p;  // run start, or image base for gathers
  __m512i idx;
  __mmask16 m;
  PM_INLINE __m512i at(int off) const {
    return contiguous ? _mm512_maskz_loadu_epi32(m, p + off)
                      : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m,
                                                    _mm512_add_epi32(idx, _mm512_set1_epi32(off)),
                                                    p, 4);
  }
};

// N independent patch costs of 16 lanes each, interleaved sample by sample
// (for the gathers' sake, as in refine_costs_runs); each lane runs the scalar
// patch cost of its pair.
template <int N>
PM_INLINE void patch_cost_multi(const consts16& K, const int* offsets, const fetch_any* f1,
                                const fetch_any* f2, __m512* cost) {
  __m512i p1[N], p2[N];
  __m512 S[N], W[N];
  for (int c = 0; c < N; ++c) {
    p1[c] = f1[c].at(0);
    p2[c] = f2[c].at(0);
    S[c] = _mm512_setzero_ps();
    W[c] = _mm512_setzero_ps();
  }
  for (int jy = 0; jy < pm_patch_window::TAPS; ++jy) {
    for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
      const int off = offsets[jy * pm_patch_window::TAPS + jx];
      for (int c = 0; c < N; ++c) {
        const __m512i q1 = f1[c].at(off);
        accumulate(K, q1, weight_row(p1[c], q1), f2[c].at(off), p2[c], K.gx[jx], K.gy[jy], S[c],
                   W[c]);
      }
    }
  }
  for (int c = 0; c < N; ++c) cost[c] = _mm512_div_ps(S[c], W[c]);
}

// True when the lanes in m read one contiguous run: v[l] - l is the same
// for all of them (and u[l] is the same); *first gets v[l] - l.
bool lanes_contiguous(const int* v, const int* u, unsigned m, int* first) {
  const int l0 = __builtin_ctz(m);
  const int base = v[l0] - l0;
  const int row = u[l0];
  for (int l = l0 + 1; l < 16; ++l) {
    if ((m >> l & 1u) && (v[l] - l != base || u[l] != row)) return false;
  }
  *first = base;
  return true;
}

}  // namespace

void pm_avx512_cost16_sets(const pm_packed_level& L, const pm_cost_params& P,
                           const pm_lane_set* sets, int count) {
  const consts16 K = make_consts(P);
  const __m512i pitch = _mm512_set1_epi32(L.pitch);
  const __m512i pad = _mm512_set1_epi32(pm_packed_level::PAD_Y * L.pitch + pm_packed_level::PAD_LEFT);
  fetch_any f1[3], f2[3];
  int n = 0;
  const pm_lane_set* used[3];
  for (int i = 0; i < count && i < 3; ++i) {
    const pm_lane_set& q = sets[i];
    if ((q.lanes & 0xFFFFu) == 0) continue;
    const __mmask16 m = static_cast<__mmask16>(q.lanes);
    auto side = [&](const int* x, const int* y, const uint32_t* img) {
      int b = 0;
      if (lanes_contiguous(x, y, q.lanes, &b)) {
        return fetch_any{true, img + L.index(b, y[__builtin_ctz(q.lanes)]), _mm512_setzero_si512(), m};
      }
      const __m512i vx = _mm512_maskz_loadu_epi32(m, x);
      const __m512i vy = _mm512_maskz_loadu_epi32(m, y);
      return fetch_any{false, img,
                       _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(vy, pitch), vx), pad), m};
    };
    f1[n] = side(q.x1, q.y1, L.img1.data());
    f2[n] = side(q.x2, q.y2, L.img2.data());
    used[n++] = &q;
  }
  __m512 cost[3];
  if (n == 3) patch_cost_multi<3>(K, L.offsets, f1, f2, cost);
  else if (n == 2) patch_cost_multi<2>(K, L.offsets, f1, f2, cost);
  else if (n == 1) patch_cost_multi<1>(K, L.offsets, f1, f2, cost);
  for (int i = 0; i < n; ++i) {
    _mm512_mask_storeu_ps(used[i]->out, static_cast<__mmask16>(used[i]->lanes), cost[i]);
  }
}

namespace {

// The source side of a run of 16 pixels x0 .. x0 + 15 of row y: the samples
// q1[s] and their weight-table rows a1s[s], shared by every target scored
// against these pixels.
PM_INLINE void source_side(const pm_packed_level& L, int x0, int y, __m512i* q1, __m512i* a1s) {
  const uint32_t* src = L.img1.data() + L.index(x0, y);
  const __m512i p1 = _mm512_loadu_si512(reinterpret_cast<const void*>(src));
  for (int s = 0; s < pm_packed_level::SAMPLES; ++s) {
    q1[s] = _mm512_loadu_si512(reinterpret_cast<const void*>(src + L.offsets[s]));
    a1s[s] = weight_row(p1, q1[s]);
  }
}

// How the lanes in `valid` read their targets (tx, ty) in image 2: one run
// when lane l reads (X + l, Y) for all of them, a window when they lie on at
// most MAX_ROWS rows and within 32 columns on each, otherwise a gather.
PM_INLINE fetch_target plan_fetch(const pm_packed_level& L, __m512i tx, __m512i ty,
                                  __mmask16 valid) {
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  fetch_target f;
  f.rows = 0;
  const __m512i start = _mm512_sub_epi32(tx, iota);
  const int x_first = _mm512_mask_reduce_min_epi32(valid, start);
  const int y_first = _mm512_mask_reduce_min_epi32(valid, ty);
  const __mmask16 in_run =
      _mm512_mask_cmpeq_epi32_mask(valid, start, _mm512_set1_epi32(x_first)) &
      _mm512_mask_cmpeq_epi32_mask(valid, ty, _mm512_set1_epi32(y_first));
  if (in_run == valid) {
    f.mode = fetch_target::RUN;
    f.p[0] = L.img2.data() + L.index(x_first, y_first);
    f.run_x = x_first;
    f.run_y = y_first;
    return f;
  }
  f.mode = fetch_target::WINDOW;
  __mmask16 rest = valid;
  while (rest != 0) {
    const int row = _mm512_mask_reduce_min_epi32(rest, ty);
    const __mmask16 m = _mm512_mask_cmpeq_epi32_mask(rest, ty, _mm512_set1_epi32(row));
    const int lo = _mm512_mask_reduce_min_epi32(m, tx);
    const int hi = _mm512_mask_reduce_max_epi32(m, tx);
    if (f.rows == fetch_target::MAX_ROWS || hi - lo > 31) {
      f.mode = fetch_target::GATHER;
      break;
    }
    f.p[f.rows] = L.img2.data() + L.index(lo, row);
    f.idx[f.rows] = _mm512_sub_epi32(tx, _mm512_set1_epi32(lo));
    f.m[f.rows] = m;
    ++f.rows;
    rest &= static_cast<__mmask16>(~m);
  }
  if (f.mode == fetch_target::GATHER) {
    const __m512i pitch = _mm512_set1_epi32(L.pitch);
    const __m512i pad =
        _mm512_set1_epi32(pm_packed_level::PAD_Y * L.pitch + pm_packed_level::PAD_LEFT);
    f.p[0] = L.img2.data();
    f.m[0] = valid;
    f.gidx = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(ty, pitch), tx), pad);
  }
  return f;
}

// Sample costs of a candidate whose lanes read their targets in one run:
// they share their displacement, and sample (dx, dy) of lane l pairs source
// column x0 + l + dx of row y + dy with target column run_x + l + dx of row
// run_y + dy.  The sample costs of a window row are computed once for the
// RUN_COLUMNS (34) columns x0 - 9 .. x0 + 24 and each lane takes its own,
// entry l + dx + 9, instead of 16 lanes x 10 samples computing them apart:
// the same pairs and operations, so the same values, for 30 vectors of work
// instead of 100.
PM_INLINE void run_sample_costs(const consts16& K, const pm_packed_level& L,
                                const fetch_target& f, int x0, int y, __m512* e) {
  typedef pm_patch_window PW;
  alignas(64) float row[PW::RUN_ROW_FLOATS];
  const uint32_t* src = L.img1.data() + L.index(x0 - PW::RADIUS, y);
  const uint32_t* tgt = L.img2.data() + L.index(f.run_x - PW::RADIUS, f.run_y);
  for (int jy = 0; jy < PW::TAPS; ++jy) {
    const int dy = PW::tap(jy) * L.pitch;
    for (int v = 0; v < PW::RUN_ROW_FLOATS / PW::LANES; ++v) {
      const __m512i qa = _mm512_loadu_si512(reinterpret_cast<const void*>(src + dy + 16 * v));
      const __m512i qb = _mm512_loadu_si512(reinterpret_cast<const void*>(tgt + dy + 16 * v));
      _mm512_store_ps(row + 16 * v, sample_cost(K, qa, qb));
    }
    for (int jx = 0; jx < PW::TAPS; ++jx) {
      e[jy * PW::TAPS + jx] = _mm512_loadu_ps(row + PW::STEP * jx);
    }
  }
}

// The lower bound of "Stopping early" (rux_pmflow_cost_simd.h): w_up is
// (W + rest[jy]) * 1.0001.
struct cost_bound {
  __m512 best;        // each lane's cost to beat
  const float* rest;  // pm_cost_params::weight_rest

  // Lanes whose final cost is proven above best after window row jy (before
  // the last).
  PM_INLINE __mmask16 beaten(int jy, __m512 S, __m512 W) const {
    const __m512 w_up =
        _mm512_mul_ps(_mm512_add_ps(W, _mm512_set1_ps(rest[jy])), _mm512_set1_ps(1.0001f));
    const __m512 p = _mm512_mul_ps(best, w_up);
    return _mm512_cmp_ps_mask(S, p, _CMP_GE_OQ) &
           _mm512_cmp_ps_mask(p, _mm512_set1_ps(1.17549435e-38f), _CMP_GE_OQ);
  }
};

// The operands of the refinement's cost loops, shared by up to three
// candidates of the same 16 lanes.  q1 / a1s hold the source side (shared
// by all nine candidates); q2[c][s] is candidate c's target sample s for
// all 16 lanes, copied there beforehand whichever way its lanes read the
// image; p2[c] is its target centre.  Candidates in the bit set RUNS of the
// loops below read one run of target pixels instead: their sample costs are
// in e[c] already (run_sample_costs) and their target samples are read in
// place, at run[c] + offsets[s], rather than from a copy (less cache for
// the same words).  e, run and offsets may be null when RUNS is 0.
struct refine_operands {
  const consts16& K;
  const __m512i* q1;
  const __m512i* a1s;
  const __m512i (*q2)[pm_packed_level::SAMPLES];
  const __m512 (*e)[pm_packed_level::SAMPLES];
  const uint32_t* const* run;
  const int* offsets;
  const __m512i* p2;
};

// Window row jy of up to three patch costs of the same 16 lanes (the
// candidates in the bit set ACTIVE), interleaved sample by sample: the
// independent chains keep more weight gathers in flight than one chain,
// whose adds wait on each gather in turn.  Each chain is the scalar patch
// cost lane by lane.  Every operand comes from the stack or is read in
// place from a run, so the loop carries no per-sample branches and its
// constants stay in registers (choosing among the three ways of reading
// inside the loop was slower).  The weight gather bounds it: on this CPU
// (2-core Xeon, AVX-512) a 16-lane gather occupies the vector ports for
// about six cycles, as long as twelve of the loop's other instructions.
// About half the level-0 candidates read one run on sintel alley, fewer on
// Middlebury, market_5 and KITTI.
template <int N, unsigned RUNS, unsigned ACTIVE>
PM_INLINE void refine_row(const refine_operands& o, int jy, __m512* S, __m512* W) {
  const consts16& K = o.K;
  const __m512 gy = K.gy[jy];
  for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
    const int s = jy * pm_patch_window::TAPS + jx;
    const __m512 gx = K.gx[jx];
    for (int c = 0; c < N; ++c) {
      if (!(ACTIVE >> c & 1u)) continue;
      if (RUNS >> c & 1u) {
        const __m512i t =
            _mm512_loadu_si512(reinterpret_cast<const void*>(o.run[c] + o.offsets[s]));
        add_sample(K, o.e[c][s], weight_index(o.a1s[s], o.p2[c], t), gx, gy, S[c], W[c]);
      } else {
        add_sample(K, sample_cost(K, o.q1[s], o.q2[c][s]),
                   weight_index(o.a1s[s], o.p2[c], o.q2[c][s]), gx, gy, S[c], W[c]);
      }
    }
  }
}

// refine_row for the run-time set `active` (1 .. A).
template <int N, unsigned RUNS, unsigned A>
PM_INLINE void refine_row_active(unsigned active, const refine_operands& o, int jy, __m512* S,
                                 __m512* W) {
  if constexpr (A <= 1) {
    refine_row<N, RUNS, 1>(o, jy, S, W);
  } else {
    if (active == A) {
      refine_row<N, RUNS, A>(o, jy, S, W);
    } else {
      refine_row_active<N, RUNS, A - 1>(active, o, jy, S, W);
    }
  }
}

// The N patch costs, window row by window row.  With a bound, lanes whose
// cost is proven to lose leave live[c] after each row, and a candidate with
// no live lane left stops; its cost is then meaningless, as are those of
// lanes outside live[c].  Without one, live is not touched.
// The refinement scores the centre column first and bounds the side
// columns by its best: on sintel alley level 1, 77 % of the side columns'
// window rows are still scored, on market_5 91 %.  A tighter bound from the
// source side's own weights (about 100 permutes per 16 pixels) skipped a
// few more rows and took longer.
template <int N, unsigned RUNS>
PM_INLINE void refine_costs_runs(const refine_operands& o, const cost_bound* bound,
                                 __mmask16* live, __m512* cost) {
  constexpr unsigned ALL = (1u << N) - 1u;
  constexpr int ROWS = pm_patch_window::TAPS;
  __m512 S[N], W[N];
  for (int c = 0; c < N; ++c) {
    S[c] = _mm512_setzero_ps();
    W[c] = _mm512_setzero_ps();
  }
  if (bound == nullptr) {
    for (int jy = 0; jy < ROWS; ++jy) refine_row<N, RUNS, ALL>(o, jy, S, W);
  } else {
    unsigned active = ALL;  // candidates with a live lane
    for (int jy = 0; jy < ROWS; ++jy) {
      refine_row_active<N, RUNS, ALL>(active, o, jy, S, W);
      if (jy == ROWS - 1) break;
      for (int c = 0; c < N; ++c) {
        if (!(active >> c & 1u)) continue;
        live[c] &= static_cast<__mmask16>(~bound->beaten(jy, S[c], W[c]));
        if (live[c] == 0) active &= ~(1u << c);
      }
      if (active == 0) break;
    }
  }
  for (int c = 0; c < N; ++c) cost[c] = _mm512_div_ps(S[c], W[c]);
}

// refine_costs_runs for the run-time set `runs`.
template <int N, unsigned RUNS = 0>
PM_INLINE void refine_costs_dispatch(const refine_operands& o, unsigned runs,
                                     const cost_bound* bound, __mmask16* live, __m512* cost) {
  if constexpr (RUNS == (1u << N) - 1u) {
    refine_costs_runs<N, RUNS>(o, bound, live, cost);
  } else {
    if (runs == RUNS) {
      refine_costs_runs<N, RUNS>(o, bound, live, cost);
    } else {
      refine_costs_dispatch<N, RUNS + 1>(o, runs, bound, live, cost);
    }
  }
}

// Costs of n (1..3) materialised candidates (o.run unused).
PM_INLINE void refine_costs_n(const refine_operands& o, int n, const cost_bound* bound,
                              __mmask16* live, __m512* cost) {
  if (n == 3) refine_costs_runs<3, 0>(o, bound, live, cost);
  else if (n == 2) refine_costs_runs<2, 0>(o, bound, live, cost);
  else if (n == 1) refine_costs_runs<1, 0>(o, bound, live, cost);
}

}  // namespace

void pm_avx512_refine16(const pm_packed_level& L, const pm_cost_params& P, int x0, int y,
                        const int* cx, const int* cy, unsigned lanes, int* best_x, int* best_y) {
  if ((lanes & 0xFFFFu) == 0) return;
  const consts16 K = make_consts(P);

  // The source side of the window is the same for all nine targets.
  __m512i q1[pm_packed_level::SAMPLES];
  __m512i a1s[pm_packed_level::SAMPLES];
  source_side(L, x0, y, q1, a1s);

  const __m512i vcx = _mm512_loadu_si512(cx);
  const __m512i vcy = _mm512_loadu_si512(cy);
  const __m512i vw = _mm512_set1_epi32(L.w);
  const __m512i vh = _mm512_set1_epi32(L.h);
  __m512i q2[3][pm_packed_level::SAMPLES];
  __m512i p2[3];
  __m512 e[3][pm_packed_level::SAMPLES];
  const uint32_t* run[3] = {nullptr, nullptr, nullptr};
  __m512 best = _mm512_set1_ps(REFINE_INIT_COST);
  __m512i bx = vcx;
  __m512i by = vcy;
  __m512i bk = _mm512_set1_epi32(9);  // order of the best target (below)

  // The centre column first: its best cost then bounds the candidates of
  // the other two columns, which stop as soon as they are proven to lose.
  cost_bound bound{best, P.weight_rest};
  for (int i : {0, -1, 1}) {
    const __m512i tx = _mm512_add_epi32(vcx, _mm512_set1_epi32(i));
    // Unsigned compare: 0 <= tx < w in one test.
    const __mmask16 in_x = _mm512_mask_cmplt_epu32_mask(static_cast<__mmask16>(lanes), tx, vw);
    __m512i ty[3];
    __mmask16 valid[3];
    __mmask16 live[3];
    int n = 0;
    unsigned runs = 0;
    for (int c = 0; c < 3; ++c) {
      ty[c] = _mm512_add_epi32(vcy, _mm512_set1_epi32(c - 1));
      valid[c] = _mm512_mask_cmplt_epu32_mask(in_x, ty[c], vh);
      if (valid[c] == 0) continue;
      const fetch_target f = plan_fetch(L, tx, ty[c], valid[c]);
      if (f.mode == fetch_target::RUN) {
        // Read in place: the run's window rows take less cache than a copy.
        run[n] = f.p[0];
        p2[n] = _mm512_loadu_si512(reinterpret_cast<const void*>(f.p[0]));
        run_sample_costs(K, L, f, x0, y, e[n]);
        runs |= 1u << n;
      } else {
        materialise(f, L.offsets, q2[n], &p2[n]);
      }
      live[n] = valid[c];
      ++n;
    }
    bound.best = best;
    const cost_bound* b = i == 0 ? nullptr : &bound;
    __m512 packed[3];
    const refine_operands o{K, q1, a1s, q2, e, run, L.offsets, p2};
    if (n == 3) refine_costs_dispatch<3>(o, runs, b, live, packed);
    else if (n == 2) refine_costs_dispatch<2>(o, runs, b, live, packed);
    else if (n == 1) refine_costs_dispatch<1>(o, runs, b, live, packed);
    // The lowest cost wins; of equal costs the centre target (order -1),
    // else the first in the order i = -1, 0, 1, j = -1, 0, 1: a candidate of
    // column -1 takes a tie from column 0's best unless that is the centre.
    // A centre whose cost is NaN is taken and then kept (best = NaN, which
    // nothing compares lower than or equal to).
    for (int c = 0, k = 0; c < 3; ++c) {
      if (valid[c] == 0) continue;
      const __m512 cost = packed[k];
      const bool centre = i == 0 && c == 1;
      const __m512i idx = _mm512_set1_epi32(centre ? -1 : (i + 1) * 3 + c);
      const __mmask16 lower = _mm512_mask_cmp_ps_mask(live[k], cost, best, _CMP_LT_OQ);
      const __mmask16 tie = _mm512_mask_cmp_ps_mask(live[k], cost, best, _CMP_EQ_OQ) &
                            _mm512_cmplt_epi32_mask(idx, bk);
      const __mmask16 undefined =
          centre ? _mm512_mask_cmp_ps_mask(live[k], cost, cost, _CMP_UNORD_Q) : 0;
      const __mmask16 better = lower | tie | undefined;
      best = _mm512_mask_mov_ps(best, better, cost);
      bx = _mm512_mask_mov_epi32(bx, better, tx);
      by = _mm512_mask_mov_epi32(by, better, ty[c]);
      bk = _mm512_mask_mov_epi32(bk, better, idx);
      ++k;
    }
  }
  _mm512_mask_storeu_epi32(best_x, static_cast<__mmask16>(lanes), bx);
  _mm512_mask_storeu_epi32(best_y, static_cast<__mmask16>(lanes), by);
}

void pm_avx512_costs16_one_source(const pm_packed_level& L, const pm_cost_params& P, int x0,
                                  int y, unsigned lanes, int count, const int* const* x2,
                                  const int* const* y2, const float* beat, float* const* out) {
  if ((lanes & 0xFFFFu) == 0 || count <= 0) return;
  const consts16 K = make_consts(P);
  const __mmask16 m = static_cast<__mmask16>(lanes);
  __m512i q1[pm_packed_level::SAMPLES];
  __m512i a1s[pm_packed_level::SAMPLES];
  source_side(L, x0, y, q1, a1s);
  const cost_bound bound{beat != nullptr ? _mm512_maskz_loadu_ps(m, beat) : _mm512_setzero_ps(),
                         P.weight_rest};
  __m512i q2[3][pm_packed_level::SAMPLES];
  __m512i p2[3];
  for (int first = 0; first < count; first += 3) {
    const int n = count - first < 3 ? count - first : 3;
    __mmask16 live[3];
    for (int c = 0; c < n; ++c) {
      const __m512i tx = _mm512_maskz_loadu_epi32(m, x2[first + c]);
      const __m512i ty = _mm512_maskz_loadu_epi32(m, y2[first + c]);
      materialise(plan_fetch(L, tx, ty, m), L.offsets, q2[c], &p2[c]);
      live[c] = m;
    }
    __m512 cost[3];
    const refine_operands o{K, q1, a1s, q2, nullptr, nullptr, nullptr, p2};
    refine_costs_n(o, n, beat != nullptr ? &bound : nullptr, live, cost);
    for (int c = 0; c < n; ++c) {
      // Lanes proven to cost more than `beat` get +inf, which loses too.
      const __m512 v = _mm512_mask_blend_ps(live[c], _mm512_set1_ps(__builtin_inff()), cost[c]);
      _mm512_mask_storeu_ps(out[first + c], m, v);
    }
  }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

#endif  // RUX_COST_HAND_AVX512
