// Vector path of the flow bilateral filter, compiled once per Highway target.
// See rux_pmflow_blf_simd.h for what each routine computes; the per-pixel
// kernel it stands in for is d_flow_bilateral_filtering in
// rux_pmflow_refine_kernel.cpp.
//
// The lanes of a run are neighbouring output pixels x0 .. x0 + n - 1 of one
// row, n the byte lanes of the target's vector (16 on SSE4 and NEON, 32 on
// AVX2, 64 on AVX-512).  For the window tap (i, j) every lane reads the
// planes at its own (x + i, y + j), so the n reads of one plane are one
// contiguous load.  Per tap and run:
//   - the byte differences of the n pixels to their neighbours (largest of
//     the red, green and blue differences, 255 where the neighbour is
//     skipped, clamped to 63), one byte each;
//   - the n weights, looked up by byte difference in the tap's 64-entry table
//     as four byte planes (one per byte of the float) and interleaved back
//     into four float vectors of n / 4 pixels;
//   - per pixel sum_u += wt * u, sum_v += wt * v, sum_w += wt: separate
//     multiplies and adds (the project builds with -ffp-contract=off), as in
//     the kernel.
// Per lane the sums run over j outer, i inner, like the kernel.  A position
// outside the level or with invalid flow contributes weight +0 and products
// -0, which leaves every sum as the kernel's skip does; so window rows
// outside the level are not visited at all, and a run whose every tap lies
// inside the level on valid flow does not read the skip plane.
//
// The table lookup is what differs between targets:
//   - SSE4, AVX2: byte shuffles within 16-byte blocks (pshufb), three per
//     byte plane, on tables stored as differences of consecutive 16-entry
//     blocks (x86 shuffles use the low 4 bits of an index and give 0 for a
//     negative one, so the XOR of the lookups of k, k - 16, k - 32 is entry
//     k < 48; larger differences, whose weights are 0, are made negative);
//   - AVX-512 with VBMI: one 64-entry byte permute (vpermb) per byte plane;
//   - AVX-512 without VBMI: two two-register float permutes and a blend per
//     16 pixels, on the float tables;
//   - NEON, SVE and the emulated targets: block shuffles of the low 4 bits and
//     selects on the high ones, which needs no particular index semantics.
// Measured on real frames, at most 5 % of the taps of a run of 16 pixels (1 %
// of a run of 64) have all weights zero, so testing for such taps to skip
// them does not pay and is not done (it would not even be exact as such: a
// valid tap of weight 0 still turns a sum of -0 into +0, and 0 * -inf into
// NaN).
#include "rux_pmflow_blf_simd.h"
#include "../basic/rux_simd.h"

#include <cstdlib>
#include <cstring>

#include "rux_pmflow_markers.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rux_flow_patchmatch_cuda/rux_pmflow_blf_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace rux_blf_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// This target's choices (see "Per-target choices" in docs/architecture.md).
// Single-lane vectors (HWY_SCALAR): no vector path here.
#undef RUX_BLF_SINGLE_LANE
#if HWY_TARGET == HWY_SCALAR
#define RUX_BLF_SINGLE_LANE 1
#else
#define RUX_BLF_SINGLE_LANE 0
#endif
// How this target looks up the weights (see the top of the file): exactly
// one of the four is 1.
#undef RUX_BLF_LOOKUP_XOR
#undef RUX_BLF_LOOKUP_VBMI
#undef RUX_BLF_LOOKUP_PERMUTE
#undef RUX_BLF_LOOKUP_SELECT
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_AVX2
#define RUX_BLF_LOOKUP_XOR 1
#else
#define RUX_BLF_LOOKUP_XOR 0
#endif
#if HWY_TARGET == HWY_AVX3_DL
#define RUX_BLF_LOOKUP_VBMI 1
#else
#define RUX_BLF_LOOKUP_VBMI 0
#endif
#if HWY_TARGET == HWY_AVX3
#define RUX_BLF_LOOKUP_PERMUTE 1
#else
#define RUX_BLF_LOOKUP_PERMUTE 0
#endif
#if !RUX_BLF_LOOKUP_XOR && !RUX_BLF_LOOKUP_VBMI && !RUX_BLF_LOOKUP_PERMUTE
#define RUX_BLF_LOOKUP_SELECT 1
#else
#define RUX_BLF_LOOKUP_SELECT 0
#endif

// With 16 vector registers (SSE4, AVX2) the twelve sums of a run and the
// lookups do not fit together: the sums of the second half of the run are
// then added in a second pass over each window row, from the weights the
// first pass stored.  Each lane still adds its taps in the kernel's order.
#undef RUX_BLF_SPLIT_RUN
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_AVX2
#define RUX_BLF_SPLIT_RUN 1
#else
#define RUX_BLF_SPLIT_RUN 0
#endif

#if RUX_BLF_SINGLE_LANE

// Single-lane vectors: never a path of rux_simd (the plain kernel runs
// instead), so never dispatched to.
bool FillRow(const uchar4*, const float2*, int, uint8_t*, uint8_t*, uint8_t*, uint8_t*, float*,
             float*) {
  HWY_ABORT("bilateral filter: no vector path on this target");
}
void WeightBytes(const float*, uint8_t*) {
  HWY_ABORT("bilateral filter: no vector path on this target");
}
void Row(const rux_blf_planes&, int, float2*) {
  HWY_ABORT("bilateral filter: no vector path on this target");
}

#else  // !RUX_BLF_SINGLE_LANE

// One byte lane per pixel of a run, at most RUX_BLF_SIMD_RUN.
using D8 = hn::CappedTag<uint8_t, RUX_BLF_SIMD_RUN>;
using DI8 = hn::Repartition<int8_t, D8>;
using D16 = hn::Repartition<uint16_t, D8>;
using D32 = hn::Repartition<uint32_t, D8>;
using DF = hn::Repartition<float, D8>;
using V8 = hn::Vec<D8>;
using VI8 = hn::Vec<DI8>;
using VF = hn::Vec<DF>;
using Order = decltype(hn::SetTableIndices(D32(), static_cast<const uint32_t*>(nullptr)));

const int R = RUX_BLF_SIMD_RADIUS;
const int TABLE = RUX_BLF_SIMD_TABLE;

// ---------------------------------------------------------------- planes

// 16 or so pixels a step: the colour bytes split into planes by an
// interleaved load, the flow pairs into u and v likewise; validity is the
// kernel's test, u > 1e9 or v > 1e9 (a NaN component is valid).
bool FillRow(const uchar4* texels, const float2* flow, int w, uint8_t* red, uint8_t* green,
             uint8_t* blue, uint8_t* skip, float* u, float* v) {
  const D8 d8;
  const DF df;
  const int n8 = static_cast<int>(hn::Lanes(d8));
  const int nf = static_cast<int>(hn::Lanes(df));
  const V8 flip = hn::Set(d8, 0x80);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(texels);
  int x = 0;
  for (; x + n8 <= w; x += n8) {
    V8 r, g, b, a;
    hn::LoadInterleaved4(d8, bytes + 4 * static_cast<size_t>(x), r, g, b, a);
    hn::StoreU(hn::Xor(r, flip), d8, red + x);
    hn::StoreU(hn::Xor(g, flip), d8, green + x);
    hn::StoreU(hn::Xor(b, flip), d8, blue + x);
  }
  for (; x < w; ++x) {
    red[x] = static_cast<uint8_t>(texels[x].x ^ 0x80);
    green[x] = static_cast<uint8_t>(texels[x].y ^ 0x80);
    blue[x] = static_cast<uint8_t>(texels[x].z ^ 0x80);
  }

  auto valid = [](float2 f) { return !(f.x > FLOW_INVALID_ABOVE || f.y > FLOW_INVALID_ABOVE); };
  bool invalid_seen = false;
  const float* pairs = reinterpret_cast<const float*>(flow);
  const VF limit = hn::Set(df, FLOW_INVALID_ABOVE);
  const VF minus_zero = hn::Set(df, -0.0f);
  for (x = 0; x + nf <= w; x += nf) {
    VF fu, fv;
    hn::LoadInterleaved2(df, pairs + 2 * static_cast<size_t>(x), fu, fv);
    const auto bad = hn::Or(hn::Gt(fu, limit), hn::Gt(fv, limit));
    if (hn::AllFalse(df, bad)) {
      std::memset(skip + x, 0, static_cast<size_t>(nf));
    } else {
      invalid_seen = true;
      fu = hn::IfThenElse(bad, minus_zero, fu);
      fv = hn::IfThenElse(bad, minus_zero, fv);
      for (int l = 0; l < nf; ++l) skip[x + l] = valid(flow[x + l]) ? 0 : 255;
    }
    hn::StoreU(fu, df, u + x);
    hn::StoreU(fv, df, v + x);
  }
  for (; x < w; ++x) {
    const float2 f = flow[x];
    if (!valid(f)) {
      invalid_seen = true;
      skip[x] = 255;
      u[x] = v[x] = -0.0f;
      continue;
    }
    skip[x] = 0;
    u[x] = f.x;
    v[x] = f.y;
  }
  return invalid_seen;
}

// Byte b (little-endian) of weights[t * TABLE + k] goes to
// bytes[(t * 4 + b) * TABLE + k]; for the XOR lookup, entries 16 .. 63 of a
// plane hold the XOR of the entry and the one 16 before it.
void WeightBytes(const float* weights, uint8_t* bytes) {
  for (int t = 0; t < RUX_BLF_SIMD_TABLES; ++t) {
    uint8_t plain[4][RUX_BLF_SIMD_TABLE];
    for (int k = 0; k < TABLE; ++k) {
      uint32_t bits;
      std::memcpy(&bits, weights + t * TABLE + k, sizeof(bits));
      for (int b = 0; b < 4; ++b) plain[b][k] = static_cast<uint8_t>(bits >> (8 * b));
    }
    for (int b = 0; b < 4; ++b) {
      uint8_t* out = bytes + (t * 4 + b) * TABLE;
      for (int k = 0; k < TABLE; ++k) {
#if RUX_BLF_LOOKUP_XOR
        out[k] = k < 16 ? plain[b][k] : static_cast<uint8_t>(plain[b][k] ^ plain[b][k - 16]);
#else
        out[k] = plain[b][k];
#endif
      }
    }
  }
}

// ---------------------------------------------------------------- one tap

// Byte differences of the pixels of a run to their neighbours at one window
// tap.  The colour planes hold byte ^ 0x80, i.e. byte - 128 as a signed
// byte, so one saturating signed subtraction and an absolute value give
// min(|a - b|, 127 or 128) per channel: exact up to 127, and 127 or more
// whenever the true difference is.  Without SKIP the skip plane is not read.
// Not clamped: every difference from RUX_BLF_SIMD_ZERO_FROM on has weight 0,
// which each lookup below ensures in its own way.
template <bool SKIP>
HWY_INLINE V8 TapDiffs(const rux_blf_planes& p, ptrdiff_t at, VI8 red0, VI8 green0, VI8 blue0) {
  const D8 d8;
  const DI8 di8;
  auto diff = [&](const uint8_t* plane, VI8 centre) {
    const VI8 n = hn::LoadU(di8, reinterpret_cast<const int8_t*>(plane + at));
    return hn::BitCast(d8, hn::Abs(hn::SaturatedSub(n, centre)));
  };
  V8 k = hn::Max(diff(p.red, red0), diff(p.green, green0));
  k = hn::Max(k, diff(p.blue, blue0));
  if (SKIP) k = hn::Max(k, hn::LoadU(d8, p.skip + at));
  return k;
}

// The float vector r of a run holds pixels r n/4 .. (r + 1) n/4 - 1.  The
// byte planes are interleaved back into floats within 16-byte blocks:
// unpacking bytes then words puts byte position 16c + 4r + q into float
// vector r, lane 4c + q.  So the differences are first moved, as groups of
// four, from 32-bit lane C r + c (C blocks) to 32-bit lane 4c + r: this order
// of lanes.
HWY_INLINE Order RunOrder() {
  const D32 d32;
  const size_t lanes = hn::Lanes(d32);
  const size_t blocks = lanes / 4;
  alignas(64) uint32_t idx[RUX_BLF_SIMD_RUN / 4];
  for (size_t at = 0; at < lanes; ++at) {
    idx[at] = static_cast<uint32_t>((at % 4) * blocks + at / 4);
  }
  return hn::SetTableIndices(d32, idx);
}

// Weights of the tap whose tables start at `floats` / `bytes` for the
// differences k of a run, as four float vectors in pixel order.
HWY_INLINE void TapWeights(const float* floats, const uint8_t* bytes, V8 k, const Order& order,
                           VF& w0, VF& w1, VF& w2, VF& w3) {
  const D8 d8;
#if RUX_BLF_LOOKUP_PERMUTE || RUX_BLF_LOOKUP_VBMI
  // Whole 64-entry tables: differences clamped to 63.
  k = hn::Min(k, hn::Set(d8, static_cast<uint8_t>(TABLE - 1)));
#endif
#if RUX_BLF_LOOKUP_PERMUTE
  // Entries 0..31 come from (t0, t1), 32..63 from (t2, t3): the permutes
  // use bits 0..4 of the widened difference, bit 5 picks the pair.
  (void)bytes;
  (void)order;
  const __m512 t0 = _mm512_loadu_ps(floats);
  const __m512 t1 = _mm512_loadu_ps(floats + 16);
  const __m512 t2 = _mm512_loadu_ps(floats + 32);
  const __m512 t3 = _mm512_loadu_ps(floats + 48);
  const __m512i high = _mm512_set1_epi32(32);
  auto quarter = [&](__m128i k16) {
    const __m512i kq = _mm512_maskz_cvtepu8_epi32(0xFFFF, k16);
    const __mmask16 upper = _mm512_test_epi32_mask(kq, high);
    return VF{_mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(t0, kq, t1),
                                   _mm512_permutex2var_ps(t2, kq, t3))};
  };
  w0 = quarter(_mm512_castsi512_si128(k.raw));
  w1 = quarter(_mm512_maskz_extracti32x4_epi32(0xF, k.raw, 1));
  w2 = quarter(_mm512_maskz_extracti32x4_epi32(0xF, k.raw, 2));
  w3 = quarter(_mm512_maskz_extracti32x4_epi32(0xF, k.raw, 3));
#else
  (void)floats;
  const D32 d32;
  if (hn::Lanes(d32) > 4) {
    k = hn::BitCast(d8, hn::TableLookupLanes(hn::BitCast(d32, k), order));
  } else {
    (void)order;
  }
#if RUX_BLF_LOOKUP_VBMI
  // vpermb: a 64-entry byte table in one register, a 6-bit index per byte.
  auto plane = [&](int b) {
    const __m512i table = _mm512_loadu_si512(bytes + b * TABLE);
    return V8{_mm512_maskz_permutexvar_epi8(~0ull, k.raw, table)};
  };
#elif RUX_BLF_LOOKUP_XOR
  // Entries 0..47 only.  The XOR of blocks 0, 0^1 and 1^2 looked up at k,
  // k - 16 and k - 32 is entry k < 48 (a lookup of a negative index giving
  // 0); every index must be negative for k >= 48, whose weight is 0.  Both
  // in one saturating addition: k0 = min(k + 80, 255) is 80 + k (below 128,
  // the same low 4 bits as k) for k < 48 and at least 128 from there on; as
  // signed bytes k0 - 96 and k0 - 112, saturated, are k - 16 and k - 32 for
  // k < 48 and negative from there on.
  static_assert(RUX_BLF_SIMD_ZERO_FROM == 48, "three 16-entry blocks");
  const DI8 di8;
  const V8 k0 = hn::SaturatedAdd(k, hn::Set(d8, 80));
  const V8 k1 = hn::BitCast(d8, hn::SaturatedSub(hn::BitCast(di8, k0), hn::Set(di8, 96)));
  const V8 k2 = hn::BitCast(d8, hn::SaturatedSub(hn::BitCast(di8, k0), hn::Set(di8, 112)));
  auto plane = [&](int b) {
    const uint8_t* t = bytes + b * TABLE;
    const V8 l0 = hn::TableLookupBytesOr0(hn::LoadDup128(d8, t), k0);
    const V8 l1 = hn::TableLookupBytesOr0(hn::LoadDup128(d8, t + 16), k1);
    const V8 l2 = hn::TableLookupBytesOr0(hn::LoadDup128(d8, t + 32), k2);
    return hn::Xor(hn::Xor(l0, l1), l2);
  };
#else  // RUX_BLF_LOOKUP_SELECT
  // Entries 0..47 only: block k / 16 looked up at k % 16, and 0 from 48 on.
  static_assert(RUX_BLF_SIMD_ZERO_FROM == 48, "three 16-entry blocks");
  const V8 lo = hn::And(k, hn::Set(d8, 15));
  const auto m1 = hn::Gt(k, hn::Set(d8, 15));
  const auto m2 = hn::Gt(k, hn::Set(d8, 31));
  const auto m3 = hn::Gt(k, hn::Set(d8, 47));
  auto plane = [&](int b) {
    const uint8_t* t = bytes + b * TABLE;
    V8 r = hn::TableLookupBytes(hn::LoadDup128(d8, t), lo);
    r = hn::IfThenElse(m1, hn::TableLookupBytes(hn::LoadDup128(d8, t + 16), lo), r);
    r = hn::IfThenElse(m2, hn::TableLookupBytes(hn::LoadDup128(d8, t + 32), lo), r);
    return hn::IfThenZeroElse(m3, r);
  };
#endif
  // The byte planes interleaved back into floats (see RunOrder), in pairs
  // as soon as each pair is looked up: fewer live vectors.
  const D16 d16;
  const DF df;
  const V8 b0 = plane(0);
  const V8 b1 = plane(1);
  const auto lo01 = hn::BitCast(d16, hn::InterleaveLower(d8, b0, b1));
  const auto hi01 = hn::BitCast(d16, hn::InterleaveUpper(d8, b0, b1));
  const V8 b2 = plane(2);
  const V8 b3 = plane(3);
  const auto lo23 = hn::BitCast(d16, hn::InterleaveLower(d8, b2, b3));
  const auto hi23 = hn::BitCast(d16, hn::InterleaveUpper(d8, b2, b3));
  w0 = hn::BitCast(df, hn::InterleaveLower(d16, lo01, lo23));
  w1 = hn::BitCast(df, hn::InterleaveUpper(d16, lo01, lo23));
  w2 = hn::BitCast(df, hn::InterleaveLower(d16, hi01, hi23));
  w3 = hn::BitCast(df, hn::InterleaveUpper(d16, hi01, hi23));
#endif
}

// The kernel's sums for one float vector of pixels.
HWY_INLINE void Accumulate(VF wt, const float* u, const float* v, VF& sum_u, VF& sum_v,
                           VF& sum_w) {
  const DF df;
  sum_u = hn::Add(sum_u, hn::Mul(wt, hn::LoadU(df, u)));
  sum_v = hn::Add(sum_v, hn::Mul(wt, hn::LoadU(df, v)));
  sum_w = hn::Add(sum_w, wt);
}

// ---------------------------------------------------------------- rows

// One run: output pixels x0 .. x0 + n - 1 of row y (those below w stored),
// window rows j_first .. j_last.  Pixels whose weight sum is 0 keep their
// value.
template <bool SKIP>
HWY_INLINE void Run(const rux_blf_planes& p, int y, int x0, int j_first, int j_last,
                    const Order& order, float2* out) {
  const DI8 di8;
  const DF df;
  const size_t nf = hn::Lanes(df);
  const ptrdiff_t stride = static_cast<ptrdiff_t>(p.stride);
  const ptrdiff_t centre = static_cast<ptrdiff_t>(p.origin) + y * stride + x0;
  const VI8 red0 = hn::LoadU(di8, reinterpret_cast<const int8_t*>(p.red + centre));
  const VI8 green0 = hn::LoadU(di8, reinterpret_cast<const int8_t*>(p.green + centre));
  const VI8 blue0 = hn::LoadU(di8, reinterpret_cast<const int8_t*>(p.blue + centre));
  VF su0 = hn::Zero(df), su1 = su0, su2 = su0, su3 = su0;
  VF sv0 = su0, sv1 = su0, sv2 = su0, sv3 = su0;
  VF sw0 = su0, sw1 = su0, sw2 = su0, sw3 = su0;
#if RUX_BLF_SPLIT_RUN
  // Weights of the second half of the run for one window row.
  alignas(64) float later[2 * (2 * R + 1) * (RUX_BLF_SIMD_RUN / 4)];
#endif

  for (int j = j_first; j <= j_last; ++j) {
    const ptrdiff_t row = centre + j * stride;
    const size_t table_row = static_cast<size_t>(std::abs(j)) * (R + 1);
    for (int i = -R; i <= R; ++i) {
      const ptrdiff_t at = row + i;
      const V8 k = TapDiffs<SKIP>(p, at, red0, green0, blue0);
      const size_t table = (table_row + static_cast<size_t>(std::abs(i))) * TABLE;
      VF w0, w1, w2, w3;
      TapWeights(p.weights + table, p.weight_bytes + 4 * table, k, order, w0, w1, w2, w3);
      const float* u = p.u + at;
      const float* v = p.v + at;
      Accumulate(w0, u, v, su0, sv0, sw0);
      Accumulate(w1, u + nf, v + nf, su1, sv1, sw1);
#if RUX_BLF_SPLIT_RUN
      hn::Store(w2, df, later + (2 * (i + R)) * nf);
      hn::Store(w3, df, later + (2 * (i + R) + 1) * nf);
    }
    for (int i = -R; i <= R; ++i) {
      const ptrdiff_t at = row + i;
      const float* u = p.u + at;
      const float* v = p.v + at;
      const VF w2 = hn::Load(df, later + (2 * (i + R)) * nf);
      const VF w3 = hn::Load(df, later + (2 * (i + R) + 1) * nf);
#endif
      Accumulate(w2, u + 2 * nf, v + 2 * nf, su2, sv2, sw2);
      Accumulate(w3, u + 3 * nf, v + 3 * nf, su3, sv3, sw3);
    }
  }

  alignas(64) float bu[RUX_BLF_SIMD_RUN];
  alignas(64) float bv[RUX_BLF_SIMD_RUN];
  alignas(64) float bw[RUX_BLF_SIMD_RUN];
  hn::Store(su0, df, bu);
  hn::Store(su1, df, bu + nf);
  hn::Store(su2, df, bu + 2 * nf);
  hn::Store(su3, df, bu + 3 * nf);
  hn::Store(sv0, df, bv);
  hn::Store(sv1, df, bv + nf);
  hn::Store(sv2, df, bv + 2 * nf);
  hn::Store(sv3, df, bv + 3 * nf);
  hn::Store(sw0, df, bw);
  hn::Store(sw1, df, bw + nf);
  hn::Store(sw2, df, bw + 2 * nf);
  hn::Store(sw3, df, bw + 3 * nf);
  const int lanes = static_cast<int>(4 * nf) < p.w - x0 ? static_cast<int>(4 * nf) : p.w - x0;
  for (int l = 0; l < lanes; ++l) {
    if (bw[l] == 0.0f) continue;
    out[x0 + l] = make_float2(bu[l] / bw[l], bv[l] / bw[l]);
  }
}

void Row(const rux_blf_planes& p, int y, float2* out) {
  const D8 d8;
  const int n = static_cast<int>(hn::Lanes(d8));
  const Order order = RunOrder();
  // Window rows outside the level add weight +0 and products -0 to every
  // sum, which changes no sum: they are not visited.
  const int j_first = y - R < 0 ? -y : -R;
  const int j_last = y + R > p.h - 1 ? p.h - 1 - y : R;
  for (int x0 = 0; x0 < p.w; x0 += n) {
    const bool inside = p.all_valid && x0 - R >= 0 && x0 + n - 1 + R <= p.w - 1;
    if (inside) {
      Run<false>(p, y, x0, j_first, j_last, order, out);
    } else {
      Run<true>(p, y, x0, j_first, j_last, order, out);
    }
  }
}

#endif  // !RUX_BLF_SINGLE_LANE

}  // namespace HWY_NAMESPACE
}  // namespace rux_blf_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace rux_blf_simd {

HWY_EXPORT(FillRow);
HWY_EXPORT(WeightBytes);
HWY_EXPORT(Row);

fill_row_fn fill_row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(FillRow);
}

weight_bytes_fn weight_bytes_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(WeightBytes);
}

row_fn row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(Row);
}

}  // namespace rux_blf_simd

#endif  // HWY_ONCE
