// Vectorised patch cost and per-level refinement: the portable Highway code,
// compiled once per vector target, and the run-time dispatch of its entry
// points.  On the AVX-512 targets it hands over to the hand-written routines
// of rux_pmflow_cost_avx512.cpp; the packed level snapshot it reads and its
// derived tables are built in rux_pmflow_cost_inputs.cpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rux_flow_patchmatch_cuda/rux_pmflow_cost_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdlib>

#include "../basic/rux_simd.h"
#include "rux_pmflow_cost_simd.h"
#include "rux_pmflow_markers.h"

// ------------------------------------------------------------ portable lanes
//
// Compiled once per vector target.  A set of 16 lanes (the unit the lane
// drivers hand over) runs as 16 / Lanes(d) vectors of up to 16 floats: one
// on AVX-512, two on AVX2, four on SSE4 and NEON.  Operands travel through
// small aligned arrays rather than arrays of vectors, which scalable
// targets cannot hold.

HWY_BEFORE_NAMESPACE();
namespace rux_cost_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::CappedTag<float, pm_patch_window::LANES>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using D8 = hn::Repartition<uint8_t, DU>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

constexpr int LANES = pm_patch_window::LANES;
constexpr int TAPS = pm_patch_window::TAPS;
constexpr int SAMPLES = pm_packed_level::SAMPLES;
constexpr int RUN_ROW = pm_patch_window::RUN_ROW_FLOATS;

// This target's choices (see "Per-target choices" in docs/architecture.md).
// Single-lane vectors (HWY_SCALAR): no byte vectors, the bytes one by one.
#undef RUX_COST_SINGLE_LANE
#if HWY_TARGET == HWY_SCALAR
#define RUX_COST_SINGLE_LANE 1
#else
#define RUX_COST_SINGLE_LANE 0
#endif
// The AVX-512 targets: the colour and census terms from registers by
// permutes rather than by a gather.
#undef RUX_COST_PERMUTE_TERMS
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define RUX_COST_PERMUTE_TERMS 1
#else
#define RUX_COST_PERMUTE_TERMS 0
#endif
// Whether a window row scores one target after the other rather than the
// three interleaved sample by sample: with 16 vector registers (SSE4,
// AVX2) the three targets' sums and centres do not fit beside the cost's
// constants, and the interleaved loop keeps sums on the stack.
#undef RUX_COST_ONE_TARGET_AT_A_TIME
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
#define RUX_COST_ONE_TARGET_AT_A_TIME 1
#else
#define RUX_COST_ONE_TARGET_AT_A_TIME 0
#endif
// Whether this target hands over to the hand-written AVX-512 code (when
// the CPU has the subsets it uses, rux_simd::avx512_active()): the AVX-512
// targets, where that code is built.  It stays because it measurably beats
// this code there on the estimator's own flows (the level-0 refinement and
// the search, by about a fifth), where many targets are neither one run nor
// far apart: it reads lanes on at most three rows with permutes and
// interleaves three targets sample by sample.  On the benchmark's smoother
// refinement input both take the same time.
#undef RUX_COST_HAND
#if RUX_COST_HAND_AVX512 && (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)
#define RUX_COST_HAND 1
#else
#define RUX_COST_HAND 0
#endif
constexpr bool ONE_TARGET_AT_A_TIME = RUX_COST_ONE_TARGET_AT_A_TIME != 0;

// Largest byte difference over red, green and blue of two packed pixels
// (the census byte left out), 0..255 in each lane.
HWY_INLINE VU MaxRgbDiff(VU a, VU b) {
  const DU du;
#if RUX_COST_SINGLE_LANE
  // One lane, no byte vectors: the bytes one by one.
  const uint32_t x = hn::GetLane(a), y = hn::GetLane(b);
  uint32_t r = 0;
  for (int k = 0; k < 24; k += 8) {
    const uint32_t p = x >> k & 0xFFu, q = y >> k & 0xFFu;
    r = std::max(r, p > q ? p - q : q - p);
  }
  return hn::Set(du, r);
#else
  const D8 d8;
  const auto a8 = hn::BitCast(d8, a);
  const auto b8 = hn::BitCast(d8, b);
  const VU ad = hn::BitCast(du, hn::Sub(hn::Max(a8, b8), hn::Min(a8, b8)));
  const auto m = hn::Max(hn::BitCast(d8, ad), hn::BitCast(d8, hn::ShiftRight<8>(ad)));
  const auto r = hn::Max(m, hn::BitCast(d8, hn::ShiftRight<16>(ad)));
  return hn::And(hn::BitCast(du, r), hn::Set(du, 0xFFu));
#endif
}

// Census distance: population count of the top bytes' XOR, 0..8.
HWY_INLINE VU CensusDistance(VU q1, VU q2) {
  const DU du;
#if RUX_COST_SINGLE_LANE
  return hn::Set(du, static_cast<uint32_t>(__builtin_popcount(hn::GetLane(hn::Xor(q1, q2)) >> 24)));
#else
  const D8 d8;
  return hn::ShiftRight<24>(hn::BitCast(du, hn::PopulationCount(hn::BitCast(d8, hn::Xor(q1, q2)))));
#endif
}

// e = color_term[d] + census[n] of source sample q1 against target sample
// q2, read from the table of both sums (pm_cost_params::sample_cost): d
// clamped to 63 (every larger entry equals entry 63), n the census
// distance.
HWY_INLINE VF SampleCost(const pm_cost_params& P, VU q1, VU q2) {
  const DF df;
  const DU du;
  const DI di;
  const VU d = hn::Min(MaxRgbDiff(q1, q2), hn::Set(du, 63u));
#if RUX_COST_PERMUTE_TERMS
  // From registers rather than by a gather: colour term entries 0..63 by
  // two two-table permutes (index bits 0..4) chosen by bit 5, the census
  // term by one permute, then the same sum the table holds.
  const __m512i k = d.raw;
  const __m512 lo = _mm512_permutex2var_ps(_mm512_loadu_ps(P.color_term), k,
                                           _mm512_loadu_ps(P.color_term + 16));
  const __m512 hi = _mm512_permutex2var_ps(_mm512_loadu_ps(P.color_term + 32), k,
                                           _mm512_loadu_ps(P.color_term + 48));
  const __m512 ct = _mm512_mask_blend_ps(_mm512_test_epi32_mask(k, _mm512_set1_epi32(0x20)), lo, hi);
  const __m512 cn = _mm512_permutexvar_ps(CensusDistance(q1, q2).raw, _mm512_loadu_ps(P.census));
  (void)df;
  (void)di;
  return VF{_mm512_add_ps(ct, cn)};
#else
  return hn::GatherIndex(df, P.sample_cost,
                         hn::BitCast(di, hn::Or(hn::ShiftLeft<4>(d), CensusDistance(q1, q2))));
#endif
}

// The sums' step of one sample, the plain statement lane by lane:
//   v = (weight_exp[a1 * 256 + a2] * g[|dx|]) * g[|dy|];  S = S + e * v;  W = W + v
// a1s holds a1 << 8.
HWY_INLINE void AddSample(const float* wexp, VF e, VU a1s, VU p2, VU q2, VF gx, VF gy, VF& S,
                          VF& W) {
  const DF df;
  const DI di;
  const VF wx = hn::GatherIndex(df, wexp, hn::BitCast(di, hn::Or(a1s, MaxRgbDiff(p2, q2))));
  const VF v = hn::Mul(hn::Mul(wx, gx), gy);
  S = hn::Add(S, hn::Mul(e, v));
  W = hn::Add(W, v);
}

// Where one side of a set reads its samples: sample s of lane l at
// base[off[s] + l], the centre at base[off[SAMPLES] + l]; either one run of
// the level read in place, or a copy made by lane.
struct side {
  const uint32_t* base;
  const int* off;
};

// Sample offsets of a run read in place (the level's offsets, centre 0)
// and of a copy (sample by sample, 16 words each).
struct side_offsets {
  int run[SAMPLES + 1];
  int copy[SAMPLES + 1];
  explicit side_offsets(const pm_packed_level& L) {
    for (int s = 0; s < SAMPLES; ++s) {
      run[s] = L.offsets[s];
      copy[s] = s * LANES;
    }
    run[SAMPLES] = 0;
    copy[SAMPLES] = SAMPLES * LANES;
  }
};
constexpr int COPY_WORDS = (SAMPLES + 1) * LANES;

// True when the lanes in m read one run: v[l] - l is the same for all of
// them, and so is u[l]; *first gets v[l] - l.
bool LanesContiguous(const int* v, const int* u, unsigned m, int* first) {
  const int l0 = __builtin_ctz(m);
  const int base = v[l0] - l0;
  for (int l = l0 + 1; l < LANES; ++l) {
    if ((m >> l & 1u) && (v[l] - l != base || u[l] != u[l0])) return false;
  }
  *first = base;
  return true;
}

// Bits of the lanes g .. g + Lanes(d) - 1 of a 16-lane mask.
HWY_INLINE unsigned GroupBits(unsigned m, size_t g, size_t N) {
  return N >= 16 ? m : (m >> g) & ((1u << N) - 1u);
}

// Lanes that read their pixels apart: the word index of each lane's pixel
// (idle lanes: pixel (0, 0)), and the copy their samples are gathered into.
// Gathering a window row just before it is scored, into the copy, keeps the
// gathers of a row independent of each other (gathers that feed the cost
// directly wait on one another's misses), and rows of targets that stop
// early are never read.  (Reading lanes on at most three rows through two
// loads and a two-table permute per row, instead of a gather, measured no
// faster; nor did it on AVX2, per 8-lane vector with one-table permutes,
// nor did gathering the samples where they are scored, without the copy.)
struct gathered {
  const uint32_t* img;
  HWY_ALIGN int32_t idx[LANES];
  HWY_ALIGN uint32_t copy[COPY_WORDS];

  void plan(const pm_packed_level& L, const uint32_t* image, const int* x, const int* y,
            unsigned m) {
    img = image;
    for (int l = 0; l < LANES; ++l) idx[l] = (m >> l & 1u) ? L.index(x[l], y[l]) : L.index(0, 0);
  }

  // Copies window rows r0 .. r1 - 1 of the lanes in m (and the centre with
  // row 0).
  void rows(const side_offsets& so, unsigned m, int r0, int r1) {
    const DU du;
    const DI di;
    const size_t N = hn::Lanes(du);
    for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
      if (GroupBits(m, g, N) == 0) continue;
      const auto vi = hn::Load(di, idx + g);
      // k = -1 stands for the centre (no lambda: scalable vectors cannot
      // be captured).
      for (int k = r0 == 0 ? -1 : r0 * TAPS; k < r1 * TAPS; ++k) {
        const int s = k < 0 ? SAMPLES : k;
        hn::Store(hn::GatherIndex(du, img, hn::Add(vi, hn::Set(di, so.run[s]))), du,
                  copy + s * LANES + g);
      }
    }
  }
};

// One side of the lanes in m at pixels (x[l], y[l]) of image `img`: read in
// place when they form a run whose every lane (idle ones too) lies where a
// patch stays inside L; else read from G's copy, which is then G's to
// fill (*by_lane set).
side PlaceSide(const pm_packed_level& L, const uint32_t* img, const int* x, const int* y,
               unsigned m, const side_offsets& so, gathered& G, bool* by_lane) {
  int first = 0;
  const int row = y[__builtin_ctz(m)];
  if (LanesContiguous(x, y, m, &first) && L.patch_inside(first, row) &&
      L.patch_inside(first + LANES - 1, row)) {
    *by_lane = false;
    return side{img + L.index(first, row), so.run};
  }
  G.plan(L, img, x, y, m);
  *by_lane = true;
  return side{G.copy, so.copy};
}

// Costs of the lanes in m of one set into cost[l].
void ScoreSet(const pm_cost_params& P, const side& a, const side& b, unsigned m, float* cost) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
    if (GroupBits(m, g, N) == 0) continue;
    const VU p1 = hn::LoadU(du, a.base + a.off[SAMPLES] + g);
    const VU p2 = hn::LoadU(du, b.base + b.off[SAMPLES] + g);
    VF S = hn::Zero(df);
    VF W = hn::Zero(df);
    for (int jy = 0; jy < TAPS; ++jy) {
      const VF gy = hn::Set(df, P.spatial[std::abs(pm_patch_window::tap(jy))]);
      for (int jx = 0; jx < TAPS; ++jx) {
        const int s = jy * TAPS + jx;
        const VF gx = hn::Set(df, P.spatial[std::abs(pm_patch_window::tap(jx))]);
        const VU q1 = hn::LoadU(du, a.base + a.off[s] + g);
        const VU q2 = hn::LoadU(du, b.base + b.off[s] + g);
        AddSample(P.weight_exp, SampleCost(P, q1, q2), hn::ShiftLeft<8>(MaxRgbDiff(p1, q1)), p2,
                  q2, gx, gy, S, W);
      }
    }
    hn::Store(hn::Div(S, W), df, cost + g);
  }
}

// Patch costs of up to three independent sets of 16 (source, target) pairs.
void CostSets(const pm_packed_level& L, const pm_cost_params& P, const pm_lane_set* sets,
              int count) {
#if RUX_COST_HAND
  if (rux_simd::avx512_active()) return pm_avx512_cost16_sets(L, P, sets, count);
#endif
  const side_offsets so(L);
  gathered g1, g2;
  HWY_ALIGN float cost[LANES];
  for (int i = 0; i < count; ++i) {
    const pm_lane_set& q = sets[i];
    const unsigned m = q.lanes & 0xFFFFu;
    if (m == 0) continue;
    bool by_lane = false;
    const side a = PlaceSide(L, L.img1.data(), q.x1, q.y1, m, so, g1, &by_lane);
    if (by_lane) g1.rows(so, m, 0, TAPS);
    const side b = PlaceSide(L, L.img2.data(), q.x2, q.y2, m, so, g2, &by_lane);
    if (by_lane) g2.rows(so, m, 0, TAPS);
    ScoreSet(P, a, b, m, cost);
    for (int l = 0; l < LANES; ++l) {
      if (m >> l & 1u) q.out[l] = cost[l];
    }
  }
}

// The source side of 16 neighbouring pixels x0 .. x0 + 15 of row y, shared
// by every target scored against them: their samples are read in place,
// a1s[s * 16 + l] holds the weight-table row a1 << 8 of sample s of lane l.
struct source_run {
  const uint32_t* src;
  HWY_ALIGN uint32_t a1s[SAMPLES * LANES];
  source_run(const pm_packed_level& L, int x0, int y) : src(L.img1.data() + L.index(x0, y)) {
    const DU du;
    const size_t N = hn::Lanes(du);
    for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
      const VU p1 = hn::LoadU(du, src + g);
      for (int s = 0; s < SAMPLES; ++s) {
        const VU q1 = hn::LoadU(du, src + L.offsets[s] + g);
        hn::Store(hn::ShiftLeft<8>(MaxRgbDiff(p1, q1)), du, a1s + s * LANES + g);
      }
    }
  }
};

// One target per lane scored against a source_run, window row by window
// row.  With `erow`, its lanes read one run and their sample costs of
// window row jy are erow[jy * RUN_ROW + 2 jx + l] (RunSampleCosts).
struct target {
  side t;
  gathered* by_lane;  // the copy c.t reads, filled row by row; null for a run
  const float* erow;
  unsigned live;  // lanes still scored
  HWY_ALIGN float S[LANES];
  HWY_ALIGN float W[LANES];
};

// Sample costs of a target whose lanes read one run starting at pixel
// (run_x, run_y), lane l pairing source column x0 + l + dx of row y + dy
// with target column run_x + l + dx of row run_y + dy.  The costs of a
// window row are computed once for the columns x0 - 9 .. x0 + 24 and each
// lane takes its own, entry l + dx + 9: the same pairs and operations, so
// the same values, for about a third of the work.
void RunSampleCosts(const pm_packed_level& L, const pm_cost_params& P, int x0, int y, int run_x,
                    int run_y, float* erow) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  const int R = pm_patch_window::RADIUS;
  const uint32_t* src = L.img1.data() + L.index(x0 - R, y);
  const uint32_t* tgt = L.img2.data() + L.index(run_x - R, run_y);
  for (int jy = 0; jy < TAPS; ++jy) {
    const int dy = pm_patch_window::tap(jy) * L.pitch;
    for (size_t v = 0; v < static_cast<size_t>(RUN_ROW); v += N) {
      const VU qa = hn::LoadU(du, src + dy + v);
      const VU qb = hn::LoadU(du, tgt + dy + v);
      hn::Store(SampleCost(P, qa, qb), df, erow + jy * RUN_ROW + v);
    }
  }
}

// One sample of target c for the vector at lane g: q1 / a1s the source
// side's sample and weight row, e computed unless c reads its sample costs
// from a run's row.
HWY_INLINE void TargetSample(const pm_cost_params& P, const target& c, int jy, int jx, int s,
                             size_t g, VU q1, VU a1s, VU p2, VF gx, VF gy, VF& S, VF& W) {
  const DF df;
  const DU du;
  const VU q2 = hn::LoadU(du, c.t.base + c.t.off[s] + g);
  const VF e = c.erow != nullptr ? hn::LoadU(df, c.erow + jy * RUN_ROW + 2 * jx + g)
                                 : SampleCost(P, q1, q2);
  AddSample(P.weight_exp, e, a1s, p2, q2, gx, gy, S, W);
}

// Window row jy of the targets cs[0 .. 2] in the bit set `active`: their
// samples added to S and W of their live lanes' vectors, interleaved sample
// by sample (three independent weight gathers in flight rather than one),
// or one target after the other (ONE_TARGET_AT_A_TIME).
HWY_INLINE void TargetRows(const pm_cost_params& P, const pm_packed_level& L,
                           const source_run& src, target* cs, int n, unsigned active, int jy) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  const VF gy = hn::Set(df, P.spatial[std::abs(pm_patch_window::tap(jy))]);
  for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
    bool on[3] = {false, false, false};
    for (int c = 0; c < n; ++c) on[c] = (active >> c & 1u) && GroupBits(cs[c].live, g, N) != 0;
    if (!on[0] && !on[1] && !on[2]) continue;
    if (ONE_TARGET_AT_A_TIME) {
      for (int c = 0; c < n; ++c) {
        if (!on[c]) continue;
        target& t = cs[c];
        const VU p2 = hn::LoadU(du, t.t.base + t.t.off[SAMPLES] + g);
        VF S = hn::Load(df, t.S + g), W = hn::Load(df, t.W + g);
        for (int jx = 0; jx < TAPS; ++jx) {
          const int s = jy * TAPS + jx;
          const VF gx = hn::Set(df, P.spatial[std::abs(pm_patch_window::tap(jx))]);
          const VU q1 = hn::LoadU(du, src.src + L.offsets[s] + g);
          const VU a1s = hn::Load(du, src.a1s + s * LANES + g);
          TargetSample(P, t, jy, jx, s, g, q1, a1s, p2, gx, gy, S, W);
        }
        hn::Store(S, df, t.S + g);
        hn::Store(W, df, t.W + g);
      }
      continue;
    }
    const target& c0 = cs[0];
    const target& c1 = cs[n > 1 ? 1 : 0];
    const target& c2 = cs[n > 2 ? 2 : 0];
    // A target that is off may have no reads set up.
    const VU p20 = on[0] ? hn::LoadU(du, c0.t.base + c0.t.off[SAMPLES] + g) : hn::Zero(du);
    const VU p21 = on[1] ? hn::LoadU(du, c1.t.base + c1.t.off[SAMPLES] + g) : hn::Zero(du);
    const VU p22 = on[2] ? hn::LoadU(du, c2.t.base + c2.t.off[SAMPLES] + g) : hn::Zero(du);
    VF S0 = hn::Load(df, c0.S + g), W0 = hn::Load(df, c0.W + g);
    VF S1 = hn::Load(df, c1.S + g), W1 = hn::Load(df, c1.W + g);
    VF S2 = hn::Load(df, c2.S + g), W2 = hn::Load(df, c2.W + g);
    for (int jx = 0; jx < TAPS; ++jx) {
      const int s = jy * TAPS + jx;
      const VF gx = hn::Set(df, P.spatial[std::abs(pm_patch_window::tap(jx))]);
      const VU q1 = hn::LoadU(du, src.src + L.offsets[s] + g);
      const VU a1s = hn::Load(du, src.a1s + s * LANES + g);
      if (on[0]) TargetSample(P, c0, jy, jx, s, g, q1, a1s, p20, gx, gy, S0, W0);
      if (on[1]) TargetSample(P, c1, jy, jx, s, g, q1, a1s, p21, gx, gy, S1, W1);
      if (on[2]) TargetSample(P, c2, jy, jx, s, g, q1, a1s, p22, gx, gy, S2, W2);
    }
    if (on[0]) {
      hn::Store(S0, df, cs[0].S + g);
      hn::Store(W0, df, cs[0].W + g);
    }
    if (on[1]) {
      hn::Store(S1, df, cs[1].S + g);
      hn::Store(W1, df, cs[1].W + g);
    }
    if (on[2]) {
      hn::Store(S2, df, cs[2].S + g);
      hn::Store(W2, df, cs[2].W + g);
    }
  }
}

// Drops from c.live the lanes proven to cost more than best after window
// row jy (the lower bound of "Stopping early", rux_pmflow_cost_simd.h).
HWY_INLINE void DropBeaten(const pm_cost_params& P, const float* best, target& c, int jy) {
  const DF df;
  const size_t N = hn::Lanes(df);
  const VF rest = hn::Set(df, P.weight_rest[jy]);
  const VF up = hn::Set(df, 1.0001f);
  const VF tiny = hn::Set(df, 1.17549435e-38f);
  for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
    if (GroupBits(c.live, g, N) == 0) continue;
    const VF p = hn::Mul(hn::Load(df, best + g), hn::Mul(hn::Add(hn::Load(df, c.W + g), rest), up));
    const auto beaten = hn::And(hn::Ge(hn::Load(df, c.S + g), p), hn::Ge(p, tiny));
    uint8_t bits[8] = {};
    hn::StoreMaskBits(df, beaten, bits);
    const unsigned b = static_cast<unsigned>(bits[0]) | static_cast<unsigned>(bits[1]) << 8;
    c.live &= ~(GroupBits(b, 0, N) << g);
  }
}

// Scores the n targets cs[0 .. n - 1] against the source run, window row
// by window row, the targets' rows one after another (a row's gathers of
// all of them in flight together): cost[c][l] = S / W for the live lanes
// of target c.  With `best` (16 costs, or null) lanes proven to cost more
// than best[l] leave cs[c].live on the way, and a target with no live lane
// left stops; the cost of a lane outside live is meaningless.
void ScoreTargets(const pm_cost_params& P, const pm_packed_level& L, const side_offsets& so,
                  const source_run& src, target* cs, int n, const float* best,
                  float (*cost)[LANES]) {
  const DF df;
  const size_t N = hn::Lanes(df);
  unsigned active = 0;  // targets with a live lane
  for (int c = 0; c < n; ++c) {
    for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
      hn::Store(hn::Zero(df), df, cs[c].S + g);
      hn::Store(hn::Zero(df), df, cs[c].W + g);
    }
    if (cs[c].live != 0) active |= 1u << c;
  }
  for (int jy = 0; jy < TAPS && active != 0; ++jy) {
    for (int c = 0; c < n; ++c) {
      if ((active >> c & 1u) && cs[c].by_lane != nullptr) {
        cs[c].by_lane->rows(so, cs[c].live, jy, jy + 1);
      }
    }
    TargetRows(P, L, src, cs, n, active, jy);
    if (best != nullptr && jy < TAPS - 1) {
      for (int c = 0; c < n; ++c) {
        if (!(active >> c & 1u)) continue;
        DropBeaten(P, best, cs[c], jy);
        if (cs[c].live == 0) active &= ~(1u << c);
      }
    }
  }
  for (int c = 0; c < n; ++c) {
    for (size_t g = 0; g < static_cast<size_t>(LANES); g += N) {
      if (GroupBits(cs[c].live, g, N) == 0) continue;
      hn::Store(hn::Div(hn::Load(df, cs[c].S + g), hn::Load(df, cs[c].W + g)), df, cost[c] + g);
    }
  }
}

// Targets scored together.
constexpr int GROUP = 3;

void CostsOneSource(const pm_packed_level& L, const pm_cost_params& P, int x0, int y,
                    unsigned lanes, int count, const int* const* x2, const int* const* y2,
                    const float* beat, float* const* out) {
#if RUX_COST_HAND
  if (rux_simd::avx512_active()) {
    return pm_avx512_costs16_one_source(L, P, x0, y, lanes, count, x2, y2, beat, out);
  }
#endif
  const unsigned m = lanes & 0xFFFFu;
  if (m == 0 || count <= 0) return;
  const side_offsets so(L);
  const source_run src(L, x0, y);
  HWY_ALIGN float best[LANES] = {};
  if (beat != nullptr) {
    for (int l = 0; l < LANES; ++l) best[l] = (m >> l & 1u) ? beat[l] : 0.0f;
  }
  gathered G[GROUP];
  HWY_ALIGN float cost[GROUP][LANES];
  target cs[GROUP];
  for (int first = 0; first < count; first += GROUP) {
    const int n = std::min(GROUP, count - first);
    for (int c = 0; c < n; ++c) {
      bool by_lane = false;
      cs[c].t = PlaceSide(L, L.img2.data(), x2[first + c], y2[first + c], m, so, G[c], &by_lane);
      cs[c].by_lane = by_lane ? &G[c] : nullptr;
      cs[c].erow = nullptr;
      cs[c].live = m;
    }
    ScoreTargets(P, L, so, src, cs, n, beat != nullptr ? best : nullptr, cost);
    // Lanes proven to cost more than `beat` get +inf, which loses too.
    for (int c = 0; c < n; ++c) {
      for (int l = 0; l < LANES; ++l) {
        if (m >> l & 1u) out[first + c][l] = (cs[c].live >> l & 1u) ? cost[c][l] : __builtin_inff();
      }
    }
  }
}

void Refine16(const pm_packed_level& L, const pm_cost_params& P, int x0, int y, const int* cx,
              const int* cy, unsigned lanes, int* best_x, int* best_y) {
#if RUX_COST_HAND
  if (rux_simd::avx512_active()) {
    return pm_avx512_refine16(L, P, x0, y, cx, cy, lanes, best_x, best_y);
  }
#endif
  const unsigned m = lanes & 0xFFFFu;
  if (m == 0) return;
  const side_offsets so(L);
  const source_run src(L, x0, y);
  HWY_ALIGN float best[LANES];
  int bk[LANES];  // order of the best target (below)
  for (int l = 0; l < LANES; ++l) {
    best[l] = REFINE_INIT_COST;
    bk[l] = 9;
  }
  gathered G[3];
  HWY_ALIGN float erow[3][TAPS * RUN_ROW];
  HWY_ALIGN float cost[3][LANES];
  target cs[3];
  // The centre column first: its best cost then bounds the targets of the
  // other two columns, which stop as soon as they are proven to lose.  A
  // column's three targets are scored together.
  for (int i : {0, -1, 1}) {
    int tx[3][LANES], ty[3][LANES];
    for (int j = 0; j < 3; ++j) {
      unsigned valid = 0;
      for (int l = 0; l < LANES; ++l) {
        tx[j][l] = cx[l] + i;
        ty[j][l] = cy[l] + j - 1;
        if ((m >> l & 1u) && tx[j][l] >= 0 && tx[j][l] < L.w && ty[j][l] >= 0 &&
            ty[j][l] < L.h) {
          valid |= 1u << l;
        }
      }
      target& c = cs[j];
      c.live = valid;
      c.erow = nullptr;
      c.by_lane = nullptr;
      if (valid == 0) continue;
      int first = 0;
      if (LanesContiguous(tx[j], ty[j], valid, &first)) {
        // Read in place, and each window row's sample costs once for all lanes.
        const int row = ty[j][__builtin_ctz(valid)];
        c.t = side{L.img2.data() + L.index(first, row), so.run};
        RunSampleCosts(L, P, x0, y, first, row, erow[j]);
        c.erow = erow[j];
      } else {
        bool by_lane = false;
        c.t = PlaceSide(L, L.img2.data(), tx[j], ty[j], valid, so, G[j], &by_lane);
        c.by_lane = by_lane ? &G[j] : nullptr;
      }
    }
    ScoreTargets(P, L, so, src, cs, 3, i == 0 ? nullptr : best, cost);
    // The lowest cost wins; of equal costs the centre target (order -1),
    // else the first in the order i = -1, 0, 1, j = -1, 0, 1: a target of
    // column -1 takes a tie from column 0's best unless that is the
    // centre.  A centre whose cost is NaN is taken and then kept
    // (best = NaN, which nothing compares lower than or equal to).
    for (int j = 0; j < 3; ++j) {
      const bool centre = i == 0 && j == 1;
      const int k = centre ? -1 : (i + 1) * 3 + j;
      for (int l = 0; l < LANES; ++l) {
        if (!(cs[j].live >> l & 1u)) continue;
        const float q = cost[j][l];
        if (q < best[l] || (q == best[l] && k < bk[l]) || (centre && q != q)) {
          best[l] = q;
          best_x[l] = tx[j][l];
          best_y[l] = ty[j][l];
          bk[l] = k;
        }
      }
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rux_cost_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace rux_cost_simd {

HWY_EXPORT(CostSets);
HWY_EXPORT(CostsOneSource);
HWY_EXPORT(Refine16);

cost16_sets_fn cost16_sets_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(CostSets);
}

costs16_one_source_fn costs16_one_source_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(CostsOneSource);
}

refine16_fn refine16_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(Refine16);
}

}  // namespace rux_cost_simd

#endif  // HWY_ONCE
