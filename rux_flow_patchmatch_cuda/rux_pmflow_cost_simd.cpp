// Vectorised patch cost and per-level refinement, and the packed level
// snapshot they read.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rux_flow_patchmatch_cuda/rux_pmflow_cost_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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
namespace rux_pmflow_cost_simd {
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

// Whether a window row scores one target after the other rather than the
// three interleaved sample by sample: with 16 vector registers (SSE4,
// AVX2) the three targets' sums and centres do not fit beside the cost's
// constants, and the interleaved loop keeps sums on the stack.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
constexpr bool ONE_TARGET_AT_A_TIME = true;
#else
constexpr bool ONE_TARGET_AT_A_TIME = false;
#endif

// Largest byte difference over red, green and blue of two packed pixels
// (the census byte left out), 0..255 in each lane.
HWY_INLINE VU MaxRgbDiff(VU a, VU b) {
  const DU du;
#if HWY_TARGET == HWY_SCALAR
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
#if HWY_TARGET == HWY_SCALAR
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
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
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

// Whether the hand-written AVX-512 code serves this call: on the AVX-512
// targets, when the CPU has the subsets it uses.  It stays because it
// measurably beats this code there on the estimator's own flows (the
// level-0 refinement and the search, by about a fifth), where many
// targets are neither one run nor far apart: it reads lanes on at most
// three rows with permutes and interleaves three targets sample by sample.
// On the benchmark's smoother refinement input both take the same time.
HWY_INLINE bool UseHand() {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  return rux_simd::avx512_active();
#else
  return false;
#endif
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
  if (UseHand()) return pm_avx512_cost16_sets(L, P, sets, count);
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

// A lower bound on a patch cost from its first window rows, to stop
// scoring targets that can no longer win.  After window row jy the sums S
// and W hold that row's samples and those before it.  The remaining
// samples can only add to S (every term e * v is >= 0, and adding a
// non-negative float never lowers a sum), and add at most rest[jy] to W
// (pm_cost_params::weight_rest).  So the final cost is at least
// S / (W + rest[jy]).  Inflating W + rest[jy] by 1e-4, far more than every
// rounding of the sums involved (about 1e-5 in all), a lane whose
// S >= best * (W + rest[jy]) * 1.0001 ends with a cost strictly above
// best: it can neither win nor tie, whatever its remaining samples are.  A
// product below FLT_MIN is flushed to 0 and proves nothing, so it never
// drops a lane; nor does a best that is NaN.  Drops such lanes from c.live.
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
  if (UseHand()) return pm_avx512_costs16_one_source(L, P, x0, y, lanes, count, x2, y2, beat, out);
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
  if (UseHand()) return pm_avx512_refine16(L, P, x0, y, cx, cy, lanes, best_x, best_y);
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
}  // namespace rux_pmflow_cost_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PM_AVX512_CODE 1
#endif

// ------------------------------------------------------------ packed level

bool pm_packed_level::patch_inside(int x, int y) const {
  const int r = pm_patch_window::RADIUS;
  return x - r >= -PAD_LEFT && x + r <= w - 1 + PAD_RIGHT && y - r >= -PAD_Y &&
         y + r <= h - 1 + PAD_Y;
}

namespace {
size_t packed_words(int w, int h) {
  return static_cast<size_t>(h + 2 * pm_packed_level::PAD_Y) *
         static_cast<size_t>(w + pm_packed_level::PAD_LEFT + pm_packed_level::PAD_RIGHT);
}

// The packed word of a texel: red, green, blue and the census code.
inline uint32_t pack_word(uchar4 c, unsigned char census) {
  return static_cast<uint32_t>(c.x) | static_cast<uint32_t>(c.y) << 8 |
         static_cast<uint32_t>(c.z) << 16 | static_cast<uint32_t>(census) << 24;
}
}  // namespace

void pm_reserve_level(pm_packed_level& L, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const size_t words = packed_words(w, h);
  // Grown only: every level of a pyramid fits the storage of its largest.
  if (L.img1.size() < words) {
    L.img1.resize(words);
    L.img2.resize(words);
  }
}

namespace {
// Sets L up for a snapshot of lw x lh pixels: size, pitch, storage, and the
// word offsets of the patch samples in the order the cost accumulates them
// (dy outer, dx inner), the image's rows running along L's columns when
// `transposed`.  Returns the number of padded rows to fill, 0 for an empty
// snapshot.
int start_snapshot(pm_packed_level& L, int lw, int lh, bool transposed) {
  L.w = lw;
  L.h = lh;
  if (lw <= 0 || lh <= 0) return 0;
  L.pitch = lw + pm_packed_level::PAD_LEFT + pm_packed_level::PAD_RIGHT;
  pm_reserve_level(L, lw, lh);
  const int row_step = transposed ? 1 : L.pitch;  // words between image rows
  const int col_step = transposed ? L.pitch : 1;  // and image columns
  int s = 0;
  for (int jy = 0; jy < pm_patch_window::TAPS; ++jy) {
    for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
      L.offsets[s++] = pm_patch_window::tap(jy) * row_step + pm_patch_window::tap(jx) * col_step;
    }
  }
  return lh + 2 * pm_packed_level::PAD_Y;
}
}  // namespace

void pm_pack_level(pm_packed_level& L, const uchar4* img1, const uchar4* img2, size_t img_pitch,
                   const unsigned char* census1, const unsigned char* census2,
                   size_t census_pitch, int w, int h) {
  const int rows = start_snapshot(L, w, h, false);
  if (rows == 0) return;

  // One launch thread per padded row; each reads its clamped source row.
  uint32_t* out1 = L.img1.data();
  uint32_t* out2 = L.img2.data();
  const int pitch = L.pitch;
  rux_launch(dim3(1, static_cast<unsigned>(rows), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int sy = std::min(std::max(py - pm_packed_level::PAD_Y, 0), h - 1);
    const uchar4* c1 = img1 + static_cast<size_t>(sy) * img_pitch;
    const uchar4* c2 = img2 + static_cast<size_t>(sy) * img_pitch;
    const unsigned char* n1 = census1 + static_cast<size_t>(sy) * census_pitch;
    const unsigned char* n2 = census2 + static_cast<size_t>(sy) * census_pitch;
    uint32_t* o1 = out1 + static_cast<size_t>(py) * pitch;
    uint32_t* o2 = out2 + static_cast<size_t>(py) * pitch;
    // Border columns repeat the edge pixels, so the row itself is one plain
    // loop without clamps, which the compiler vectorises.
    const int PL = pm_packed_level::PAD_LEFT;
    const uint32_t left1 = pack_word(c1[0], n1[0]), left2 = pack_word(c2[0], n2[0]);
    const uint32_t right1 = pack_word(c1[w - 1], n1[w - 1]);
    const uint32_t right2 = pack_word(c2[w - 1], n2[w - 1]);
    for (int px = 0; px < PL; ++px) {
      o1[px] = left1;
      o2[px] = left2;
    }
    for (int x = 0; x < w; ++x) {
      // pack_word of the texels, from their bytes (red lowest, little-endian
      // x86): a form the compiler vectorises.
      uint32_t a, b;
      std::memcpy(&a, &c1[x], sizeof(a));
      std::memcpy(&b, &c2[x], sizeof(b));
      o1[PL + x] = (a & 0x00FFFFFFu) | static_cast<uint32_t>(n1[x]) << 24;
      o2[PL + x] = (b & 0x00FFFFFFu) | static_cast<uint32_t>(n2[x]) << 24;
    }
    for (int px = PL + w; px < pitch; ++px) {
      o1[px] = right1;
      o2[px] = right2;
    }
  });
}

void pm_pack_level_transposed(pm_packed_level& L, const uchar4* img1, const uchar4* img2,
                              size_t img_pitch, const unsigned char* census1,
                              const unsigned char* census2, size_t census_pitch, int w, int h) {
  const int rows = start_snapshot(L, h, w, true);
  if (rows == 0) return;

  // One launch thread per padded row of L, that is per column of the images.
  uint32_t* out1 = L.img1.data();
  uint32_t* out2 = L.img2.data();
  const int pitch = L.pitch;
  rux_launch(dim3(1, static_cast<unsigned>(rows), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int py = t.global_y();
    const int sx = std::min(std::max(py - pm_packed_level::PAD_Y, 0), w - 1);
    uint32_t* o1 = out1 + static_cast<size_t>(py) * pitch;
    uint32_t* o2 = out2 + static_cast<size_t>(py) * pitch;
    for (int px = 0; px < pitch; ++px) {
      const int sy = std::min(std::max(px - pm_packed_level::PAD_LEFT, 0), h - 1);
      o1[px] = pack_word(img1[static_cast<size_t>(sy) * img_pitch + sx],
                         census1[static_cast<size_t>(sy) * census_pitch + sx]);
      o2[px] = pack_word(img2[static_cast<size_t>(sy) * img_pitch + sx],
                         census2[static_cast<size_t>(sy) * census_pitch + sx]);
    }
  });
}

bool pm_simd_tables_ok(const float* color_term) {
  for (int d = 63; d < 256; ++d) {
    if (color_term[d] != 1.0f) return false;
  }
  return true;
}

void pm_set_derived_tables(pm_cost_params& P) {
  for (int d = 0; d < 64; ++d) {
    for (int n = 0; n < 16; ++n) P.sample_cost[d * 16 + n] = P.color_term[d] + P.census[n];
  }
  float sum = 0.0f;
  for (int jy = pm_patch_window::TAPS - 1; jy >= 1; --jy) {
    float row = 0.0f;
    for (int jx = 0; jx < pm_patch_window::TAPS; ++jx) {
      row = row + P.spatial[std::abs(pm_patch_window::tap(jx))];
    }
    sum = sum + row * P.spatial[std::abs(pm_patch_window::tap(jy))];
    P.weight_rest[jy - 1] = sum;
  }
}

#ifdef PM_AVX512_CODE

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

// One sample of the patch cost, the scalar statement lane by lane:
//   e = color_term[d] + census[n]
//   v = (weight_exp[a1 * 256 + a2] * g[|dx|]) * g[|dy|]
//   S = S + e * v;  W = W + v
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

// A lower bound on a patch cost from its first window rows, to stop
// scoring candidates that can no longer win.  After window row jy the sums
// S and W hold that row's samples and those before it.  The remaining
// samples can only add to S (every term e * v is >= 0, and adding a
// non-negative float never lowers a sum), and add at most rest[jy] to W
// (pm_cost_params::weight_rest).  So the final cost is at least
// S / (W + rest[jy]).  w_up inflates W + rest[jy] by 1e-4, far more than
// every rounding of the sums involved (about 1e-5 in all), so a lane whose
// S >= best * w_up ends with a cost strictly above best: it can neither win
// nor tie, whatever its remaining samples are.  A product below FLT_MIN is
// flushed to 0 and proves nothing, so it never drops a lane; nor does a
// best that is NaN.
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

#else  // no AVX-512 code in this build: the entry points are never called

void pm_avx512_refine16(const pm_packed_level&, const pm_cost_params&, int, int, const int*,
                        const int*, unsigned, int*, int*) {}
void pm_avx512_cost16_sets(const pm_packed_level&, const pm_cost_params&, const pm_lane_set*,
                           int) {}
void pm_avx512_costs16_one_source(const pm_packed_level&, const pm_cost_params&, int, int,
                                  unsigned, int, const int* const*, const int* const*,
                                  const float*, float* const*) {}

#endif

namespace rux_pmflow_cost_simd {
HWY_EXPORT(CostSets);
HWY_EXPORT(CostsOneSource);
HWY_EXPORT(Refine16);
}  // namespace rux_pmflow_cost_simd

void pm_cost16_sets(const pm_packed_level& L, const pm_cost_params& P, const pm_lane_set* sets,
                    int count) {
  HWY_DYNAMIC_DISPATCH(rux_pmflow_cost_simd::CostSets)(L, P, sets, count);
}

void pm_costs16_one_source(const pm_packed_level& L, const pm_cost_params& P, int x0, int y,
                           unsigned lanes, int count, const int* const* x2, const int* const* y2,
                           const float* beat, float* const* out) {
  HWY_DYNAMIC_DISPATCH(rux_pmflow_cost_simd::CostsOneSource)(L, P, x0, y, lanes, count, x2, y2,
                                                               beat, out);
}

void pm_refine16(const pm_packed_level& L, const pm_cost_params& P, int x0, int y, const int* cx,
                 const int* cy, unsigned lanes, int* best_x, int* best_y) {
  HWY_DYNAMIC_DISPATCH(rux_pmflow_cost_simd::Refine16)(L, P, x0, y, cx, cy, lanes, best_x,
                                                         best_y);
}

#endif  // HWY_ONCE
