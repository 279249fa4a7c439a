// Vector paths of outlier removal and the weighted median, compiled once per
// vector target (this file is included again for each by foreach_target.h).
// See rux_pmflow_median_simd.h for what each routine computes; the per-pixel
// kernels they stand in for are in rux_pmflow_refine_kernel.cpp.
//
// Arithmetic rule kept throughout: every float a lane computes is produced by
// the same IEEE operation, on the same operands, in the same order as the
// plain kernel, under the same flush-to-zero mode.  The project builds with
// -ffp-contract=off, so separate multiplies and adds stay separate; the one
// fused step is the weighted median's sum, which the plain kernel writes as
// std::fma.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rux_flow_patchmatch_cuda/rux_pmflow_median_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "rux_pmflow_median_simd.h"
#include "../basic/rux_simd.h"

// Compaction indices of vectors of up to 8 lanes, shared by every target:
// row m lists the set lanes of mask bits m in order, then zeros.  (Highway's
// own Compress keeps its table in a local array that GCC copies to the stack
// on every call.)
#ifndef RUX_MEDIAN_SIMD_COMPRESS_TABLE
#define RUX_MEDIAN_SIMD_COMPRESS_TABLE
namespace rux_median_simd {
struct compress_table {
  uint8_t lanes[256][8];
};
constexpr compress_table make_compress_table() {
  compress_table t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int l = 0; l < 8; ++l) {
      if (m >> l & 1) t.lanes[m][n++] = static_cast<uint8_t>(l);
    }
  }
  return t;
}
alignas(64) constexpr compress_table kCompress = make_compress_table();
}  // namespace rux_median_simd
#endif

HWY_BEFORE_NAMESPACE();
namespace rux_median_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// This target's choices (see "Per-target choices" in docs/architecture.md).
// Single-lane vectors (HWY_SCALAR): no vector path here.
#undef RUX_MEDIAN_SINGLE_LANE
#if HWY_TARGET == HWY_SCALAR
#define RUX_MEDIAN_SINGLE_LANE 1
#else
#define RUX_MEDIAN_SINGLE_LANE 0
#endif
// No fused multiply-add (hn::MulAdd is a multiply and an add): the
// weighted median's chains go one candidate at a time through std::fma.
#undef RUX_MEDIAN_FMA_PER_LANE
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_EMU128
#define RUX_MEDIAN_FMA_PER_LANE 1
#else
#define RUX_MEDIAN_FMA_PER_LANE 0
#endif
// On the AVX-512 targets a few steps use instructions that Highway does not
// offer as such (masked add, two-table permute, conflict detection); the
// results are the same.  Conflict detection (AVX512CD) is not part of
// Highway's AVX-512 targets, but every CPU with the subsets they need has
// it.
#undef RUX_MEDIAN_AVX512
#undef RUX_MEDIAN_CD
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define RUX_MEDIAN_AVX512 1
#define RUX_MEDIAN_CD __attribute__((target("avx512cd")))
#else
#define RUX_MEDIAN_AVX512 0
#define RUX_MEDIAN_CD
#endif

#if RUX_MEDIAN_SINGLE_LANE

// Single-lane vectors: never a path of rux_simd (the plain kernels run
// instead), so never dispatched to.
void OutlierCountsRow(const rux_outlier_planes&, int, int, int*) {
  HWY_ABORT("outlier removal: no vector path on this target");
}
void WmfRow(const rux_wmf_planes&, int, bool, short2*) {
  HWY_ABORT("weighted median: no vector path on this target");
}

#else  // !RUX_MEDIAN_SINGLE_LANE

// Vectors of 32-bit lanes, at most RUX_MEDIAN_SIMD_LANES of them.  Lane
// counts are powers of two, so they divide the run the planes are padded to.
using D32 = hn::CappedTag<int32_t, RUX_MEDIAN_SIMD_LANES>;
using DU32 = hn::RebindToUnsigned<D32>;
using DF32 = hn::RebindToFloat<D32>;


// ---------------------------------------------------------------- outlier removal

// Lanes are neighbouring pixels of row y; each counts the positions of its
// own window whose offset agrees with its own: |dn - d| <= tol in both axes,
// tested as (unsigned)(dn - (d - tol)) <= 2 tol.  Border positions never
// agree.
void OutlierCountsRow(const rux_outlier_planes& p, int y, int tolerance, int* count) {
  const int R = RUX_OUTLIER_SIMD_RADIUS;
  const D32 d;
  const DU32 du;
  const int N = static_cast<int>(hn::Lanes(d));
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const auto tol = hn::Set(d, tolerance);
  const auto beyond = hn::Set(du, static_cast<uint32_t>(2 * tolerance + 1));
#if RUX_MEDIAN_AVX512
  const auto one = hn::Set(d, 1);
#endif
  for (int x0 = 0; x0 < p.w; x0 += N) {
    const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x0;
    const auto low_x = hn::Sub(hn::LoadU(d, p.dx + centre), tol);
    const auto low_y = hn::Sub(hn::LoadU(d, p.dy + centre), tol);
    auto n = hn::Zero(d);
    for (int j = -R; j <= R; ++j) {
      const ptrdiff_t row = centre + j * stride;
      for (int i = -R; i <= R; ++i) {
        const auto ax = hn::BitCast(du, hn::Sub(hn::LoadU(d, p.dx + row + i), low_x));
        const auto ay = hn::BitCast(du, hn::Sub(hn::LoadU(d, p.dy + row + i), low_y));
        const auto agree = hn::Lt(hn::Max(ax, ay), beyond);
#if RUX_MEDIAN_AVX512
        n = hn::Vec512<int32_t>{_mm512_mask_add_epi32(n.raw, agree.raw, n.raw, one.raw)};
#else
        n = hn::Sub(n, hn::BitCast(d, hn::VecFromMask(du, agree)));  // mask lanes are -1
#endif
      }
    }
    hn::StoreU(n, d, count + x0);
  }
}

// ---------------------------------------------------------------- weighted median

// The lanes of v where m is set, moved to the front in order; the other
// lanes are unspecified.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V CompressLanes(D d, V v, hn::Mask<D> m) {
#if HWY_MAX_BYTES <= 32  // at most 8 lanes of 32 bits: the shared table
  uint8_t bits[8];
  hn::StoreMaskBits(d, m, bits);
  const hn::Rebind<uint8_t, D> d8;
  const hn::RebindToSigned<D> di;
  const auto index = hn::PromoteTo(di, hn::LoadU(d8, kCompress.lanes[bits[0]]));
  return hn::TableLookupLanes(v, hn::IndicesFromVec(d, index));
#else
  (void)d;
  return hn::Compress(v, m);
#endif
}

// Column and row offset of packed keys (low half x, high half y), each
// sign-extended from 16 bits.
template <class V>
HWY_INLINE V KeyX(V key) {
  return hn::ShiftRight<16>(hn::ShiftLeft<16>(key));
}
template <class V>
HWY_INLINE V KeyY(V key) {
  return hn::ShiftRight<16>(key);
}

// max(|cx - nx|, |cy - ny|) as float.
template <class V>
HWY_INLINE hn::Vec<DF32> Chebyshev(V cx, V cy, V nx, V ny) {
  return hn::ConvertTo(DF32(), hn::Max(hn::Abs(hn::Sub(cx, nx)), hn::Abs(hn::Sub(cy, ny))));
}

// Sums of NV (1..4) vectors of candidates: each lane's sum is the kernel's
// fma chain over the neighbours n = 0, 1, ..., count - 1.  The loop over
// neighbours is the outer one so that the NV chains overlap.  (Named
// variables, not arrays: scalable vectors cannot be array elements.)
template <int NV>
HWY_INLINE void CandidateSums(const int32_t* cand_x, const int32_t* cand_y, const int32_t* ox,
                              const int32_t* oy, const float* w, int count, float* sums) {
  const D32 d;
  const DF32 df;
  const size_t N = hn::Lanes(d);
  const auto cx0 = hn::LoadU(d, cand_x);
  const auto cy0 = hn::LoadU(d, cand_y);
  const auto cx1 = NV > 1 ? hn::LoadU(d, cand_x + N) : cx0;
  const auto cy1 = NV > 1 ? hn::LoadU(d, cand_y + N) : cy0;
  const auto cx2 = NV > 2 ? hn::LoadU(d, cand_x + 2 * N) : cx0;
  const auto cy2 = NV > 2 ? hn::LoadU(d, cand_y + 2 * N) : cy0;
  const auto cx3 = NV > 3 ? hn::LoadU(d, cand_x + 3 * N) : cx0;
  const auto cy3 = NV > 3 ? hn::LoadU(d, cand_y + 3 * N) : cy0;
  auto s0 = hn::Zero(df), s1 = hn::Zero(df), s2 = hn::Zero(df), s3 = hn::Zero(df);
  for (int n = 0; n < count; ++n) {
    const auto nx = hn::Set(d, ox[n]);
    const auto ny = hn::Set(d, oy[n]);
    const auto wn = hn::Set(df, w[n]);
    s0 = hn::MulAdd(wn, Chebyshev(cx0, cy0, nx, ny), s0);
    if (NV > 1) s1 = hn::MulAdd(wn, Chebyshev(cx1, cy1, nx, ny), s1);
    if (NV > 2) s2 = hn::MulAdd(wn, Chebyshev(cx2, cy2, nx, ny), s2);
    if (NV > 3) s3 = hn::MulAdd(wn, Chebyshev(cx3, cy3, nx, ny), s3);
  }
  hn::StoreU(s0, df, sums);
  if (NV > 1) hn::StoreU(s1, df, sums + N);
  if (NV > 2) hn::StoreU(s2, df, sums + 2 * N);
  if (NV > 3) hn::StoreU(s3, df, sums + 3 * N);
}

// sums[c] for every candidate c < candidates.  The arrays hold whole vectors
// (lanes past the candidates are computed and not used).
HWY_INLINE void AllCandidateSums(const int32_t* cand_x, const int32_t* cand_y, int candidates,
                                 const int32_t* ox, const int32_t* oy, const float* w, int count,
                                 float* sums) {
#if RUX_MEDIAN_FMA_PER_LANE
  // The chains one candidate at a time through std::fma, as in the kernel.
  for (int c = 0; c < candidates; ++c) {
    float sum = 0.0f;
    for (int n = 0; n < count; ++n) {
      const int dx = std::abs(cand_x[c] - ox[n]);
      const int dy = std::abs(cand_y[c] - oy[n]);
      sum = std::fma(w[n], static_cast<float>(dx > dy ? dx : dy), sum);
    }
    sums[c] = sum;
  }
#else
  const int N = static_cast<int>(hn::Lanes(D32()));
  for (int c0 = 0; c0 < candidates; c0 += 4 * N) {
    const int at = c0;
    switch ((candidates - c0 + N - 1) / N) {
      case 1: CandidateSums<1>(cand_x + at, cand_y + at, ox, oy, w, count, sums + at); break;
      case 2: CandidateSums<2>(cand_x + at, cand_y + at, ox, oy, w, count, sums + at); break;
      case 3: CandidateSums<3>(cand_x + at, cand_y + at, ox, oy, w, count, sums + at); break;
      default: CandidateSums<4>(cand_x + at, cand_y + at, ox, oy, w, count, sums + at); break;
    }
  }
#endif
}

// One pixel at a time, vectorised inside the pixel:
//   1. Window gather, one window row at a time in vectors of columns
//      (columns x-4..x+4, lanes past them masked off): validity from the
//      entries' sign bits, the 16-bit offsets of both axes by one 16-bit
//      subtraction (the packed "key"), the weight
//      flush((colour[k] * g[|i|]) * g[|j|]) with the colour factor looked up
//      by byte difference, then the valid lanes compressed onto the window's
//      lists in scan order.
//   2. The distinct keys in order of first occurrence.  A repeat has its
//      first occurrence's sum and can never be strictly better, so only
//      distinct keys are candidates.
//   3. The fma chains of the candidates, then the kernel's scan for the
//      first strictly smallest sum.
// The steps are the helpers below, inlined into WmfRow.

// Lists of the window and of the candidates of one pixel, with room for a
// whole vector past their last entry.
struct WmfLists {
  static constexpr int kSize = RUX_WMF_SIMD_MAX + RUX_MEDIAN_SIMD_LANES;
  HWY_ALIGN int32_t keys[kSize];
  HWY_ALIGN float weights[kSize];
  HWY_ALIGN int32_t ox[kSize];
  HWY_ALIGN int32_t oy[kSize];
  HWY_ALIGN int32_t distinct[kSize];
  HWY_ALIGN int32_t cand_x[kSize];
  HWY_ALIGN int32_t cand_y[kSize];
  HWY_ALIGN float sums[kSize];
};

// What every pixel of a row uses: per window column c (0..2R, then 0 for
// the lanes past them) the spatial factor g[|c - R|] and the column step c
// in the low 16 bits of a key; the colour factors (on the AVX-512 targets
// in four vectors).
struct WmfRowTables {
  HWY_ALIGN float g_column[2 * RUX_MEDIAN_SIMD_LANES];
  HWY_ALIGN int32_t ramp[2 * RUX_MEDIAN_SIMD_LANES];
#if RUX_MEDIAN_AVX512
  __m512 t0, t1, t2, t3;
#else
  const float* colour;
#endif
};

HWY_INLINE void MakeRowTables(const rux_wmf_planes& p, WmfRowTables* t) {
  const int R = RUX_WMF_SIMD_RADIUS;
  const int WIDTH = 2 * R + 1;
  for (int c = 0; c < 2 * RUX_MEDIAN_SIMD_LANES; ++c) {
    t->g_column[c] = c < WIDTH ? p.spatial[std::abs(c - R)] : 0.0f;
    t->ramp[c] = c;
  }
#if RUX_MEDIAN_AVX512
  static_assert(RUX_WMF_SIMD_TABLE == 64, "four vectors of colour factors");
  t->t0 = _mm512_loadu_ps(p.colour);
  t->t1 = _mm512_loadu_ps(p.colour + 16);
  t->t2 = _mm512_loadu_ps(p.colour + 32);
  t->t3 = _mm512_loadu_ps(p.colour + 48);
#else
  t->colour = p.colour;
#endif
}

// The colour factor of each lane: that of the largest byte difference of
// red, green and blue between its texel and the centre's, clamped to the
// table.
template <class V8>
HWY_INLINE hn::Vec<DF32> ColourFactors(const WmfRowTables& t, V8 cv, V8 c0) {
  const DU32 du;
  const hn::Repartition<uint8_t, D32> du8;
  const auto low_byte = hn::Set(du, 0xFFu);
  const auto last_entry = hn::Set(du, static_cast<uint32_t>(RUX_WMF_SIMD_TABLE - 1));
  const auto diff = hn::BitCast(du, hn::Or(hn::SaturatedSub(cv, c0), hn::SaturatedSub(c0, cv)));
  auto k = hn::Max(hn::BitCast(du8, diff), hn::BitCast(du8, hn::ShiftRight<8>(diff)));
  k = hn::Max(k, hn::BitCast(du8, hn::ShiftRight<16>(diff)));
  const auto index = hn::Min(hn::And(hn::BitCast(du, k), low_byte), last_entry);
#if RUX_MEDIAN_AVX512
  // Two two-vector permutes, the upper half of the table where index bit 5 is set.
  const __m512i ki = index.raw;
  return hn::Vec512<float>{_mm512_mask_blend_ps(_mm512_test_epi32_mask(ki, _mm512_set1_epi32(32)),
                                                _mm512_permutex2var_ps(t.t0, ki, t.t1),
                                                _mm512_permutex2var_ps(t.t2, ki, t.t3))};
#else
  return hn::GatherIndex(DF32(), t.colour, hn::BitCast(D32(), index));
#endif
}

// 1. Gather of the window of pixel x of row y, whose entry is at `centre`,
// onto l->keys and l->weights (their count in *count).  Rows and columns
// outside the level are border positions, whose entries are invalid.  True
// when a valid position weighs something.
HWY_INLINE bool GatherWindow(const rux_wmf_planes& p, const WmfRowTables& t, int x, int y,
                             ptrdiff_t centre, WmfLists* l, int* count) {
  const int R = RUX_WMF_SIMD_RADIUS;
  const int WIDTH = 2 * R + 1;
  const D32 d;
  const DU32 du;
  const DF32 df;
  const hn::Repartition<uint8_t, D32> du8;
  const hn::Repartition<int16_t, D32> di16;
  const int N = static_cast<int>(hn::Lanes(d));
  const int chunks = (WIDTH + N - 1) / N;  // vectors per window row
  const auto sign_bits = hn::Set(du, 0x80008000u);
  const auto smallest_normal = hn::Set(df, FLT_MIN);
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const auto c0 = hn::BitCast(du8, hn::Set(du, p.texels[centre]));
  bool any_weight = false;
  for (int j = -R; j <= R; ++j) {
    const ptrdiff_t row = centre + j * stride - R;
    const auto gj = hn::Set(df, p.spatial[std::abs(j)]);
    // Position of window column 0 of this row, (x - R, y + j), in 16-bit halves.
    const uint32_t position =
        (static_cast<uint32_t>(x - R) & 0xFFFFu) | (static_cast<uint32_t>(y + j) << 16);
    for (int q = 0; q < chunks; ++q) {
      const int c = q * N;
      const auto ev = hn::LoadU(du, p.entries + row + c);
      const auto valid = hn::And(hn::FirstN(du, static_cast<size_t>(WIDTH - c)),
                                 hn::Eq(hn::And(ev, sign_bits), hn::Zero(du)));
      if (hn::AllFalse(du, valid)) continue;
      const auto here = hn::Add(hn::BitCast(di16, hn::Set(du, position)),
                                hn::BitCast(di16, hn::LoadU(d, t.ramp + c)));
      const auto key = hn::BitCast(d, hn::Sub(hn::BitCast(di16, ev), here));

      const auto cv = hn::BitCast(du8, hn::LoadU(du, p.texels + row + c));
      const auto colour = ColourFactors(t, cv, c0);
      auto wt = hn::Mul(hn::Mul(colour, hn::LoadU(df, t.g_column + c)), gj);
      wt = hn::IfThenZeroElse(hn::Lt(wt, smallest_normal), wt);
      const auto valid_f = hn::RebindMask(df, valid);
      any_weight = any_weight || !hn::AllFalse(df, hn::And(valid_f, hn::Gt(wt, hn::Zero(df))));

      hn::StoreU(CompressLanes(d, key, hn::RebindMask(d, valid)), d, l->keys + *count);
      hn::StoreU(CompressLanes(df, wt, valid_f), df, l->weights + *count);
      *count += static_cast<int>(hn::CountTrue(du, valid));
    }
  }
  return any_weight;
}

// The offsets of the `count` neighbours (l->ox, l->oy), and 2. the
// distinct keys onto l->distinct: in each vector of keys, those not equal
// to an earlier distinct key, taken first to last.  Their number.
RUX_MEDIAN_CD HWY_INLINE int DistinctKeys(WmfLists* l, int count) {
  const D32 d;
  const int N = static_cast<int>(hn::Lanes(d));
  int candidates = 0;
  for (int q = 0; q < count; q += N) {
    const auto kv = hn::Load(d, l->keys + q);
    hn::Store(KeyX(kv), d, l->ox + q);
    hn::Store(KeyY(kv), d, l->oy + q);
    const auto live = hn::FirstN(d, static_cast<size_t>(count - q));
#if RUX_MEDIAN_AVX512
    // Lanes whose key no earlier lane of the vector holds.
    const __m512i earlier = _mm512_maskz_conflict_epi32(live.raw, kv.raw);
    auto fresh = hn::Mask512<int32_t>{_mm512_mask_testn_epi32_mask(live.raw, earlier, earlier)};
#else
    auto fresh = live;
#endif
    for (int t = 0; t < candidates && !hn::AllFalse(d, fresh); ++t) {
      fresh = hn::AndNot(hn::Eq(kv, hn::Set(d, l->distinct[t])), fresh);
    }
#if RUX_MEDIAN_AVX512
    hn::StoreU(CompressLanes(d, kv, fresh), d, l->distinct + candidates);
    candidates += static_cast<int>(hn::CountTrue(d, fresh));
#else
    // The first fresh key of the vector, and its repeats off the list.
    while (!hn::AllFalse(d, fresh)) {
      const int32_t first = l->keys[q + hn::FindFirstTrue(d, fresh)];
      l->distinct[candidates++] = first;
      fresh = hn::AndNot(hn::Eq(kv, hn::Set(d, first)), fresh);
    }
#endif
  }
  return candidates;
}

// The offsets of the candidates (l->cand_x, l->cand_y), whole vectors:
// lanes past the last candidate hold key 0 (their sums are not used).
HWY_INLINE void CandidateOffsets(WmfLists* l, int candidates) {
  const D32 d;
  const int N = static_cast<int>(hn::Lanes(d));
  for (int q = 0; q < candidates; q += N) {
    const auto kv = hn::IfThenElseZero(hn::FirstN(d, static_cast<size_t>(candidates - q)),
                                       hn::Load(d, l->distinct + q));
    hn::Store(KeyX(kv), d, l->cand_x + q);
    hn::Store(KeyY(kv), d, l->cand_y + q);
  }
}

// 3. The kernel's scan: the first candidate whose sum is strictly smallest,
// or -1 when no sum is below FLT_MAX.
HWY_INLINE int FirstSmallest(const float* sums, int candidates) {
  float best_cost = FLT_MAX;
  int best = -1;
  for (int c = 0; c < candidates; ++c) {
    if (sums[c] < best_cost) {
      best_cost = sums[c];
      best = c;
    }
  }
  return best;
}

RUX_MEDIAN_CD void WmfRow(const rux_wmf_planes& p, int y, bool holes_only, short2* out) {
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  HWY_ALIGN WmfLists l;
  HWY_ALIGN WmfRowTables t;
  MakeRowTables(p, &t);
  for (int x = 0; x < p.w; ++x) {
    const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x;
    const uint32_t e = p.entries[centre];
    const bool e_valid = (e & 0x80008000u) == 0;
    if (holes_only && e_valid) continue;
    int count = 0;
    // Weight sum 0: the kernel leaves the entry as it is.
    if (!GatherWindow(p, t, x, y, centre, &l, &count)) continue;
    const int candidates = DistinctKeys(&l, count);
    CandidateOffsets(&l, candidates);
    AllCandidateSums(l.cand_x, l.cand_y, candidates, l.ox, l.oy, l.weights, count, l.sums);
    const int best = FirstSmallest(l.sums, candidates);
    if (best < 0) continue;  // no sum below FLT_MAX: the kernel keeps the entry
    const short bx = static_cast<short>(x + l.cand_x[best]);
    const short by = static_cast<short>(y + l.cand_y[best]);
    if (bx < 0 || by < 0) continue;
    out[x] = make_short2(bx, by);
  }
}

#endif  // !RUX_MEDIAN_SINGLE_LANE

}  // namespace HWY_NAMESPACE
}  // namespace rux_median_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rux_median_simd {
HWY_EXPORT(WmfRow);
HWY_EXPORT(OutlierCountsRow);

wmf_row_fn wmf_row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(WmfRow);
}

outlier_counts_row_fn outlier_counts_row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(OutlierCountsRow);
}

}  // namespace rux_median_simd
#endif  // HWY_ONCE
