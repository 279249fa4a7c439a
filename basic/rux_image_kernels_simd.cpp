// Vector Gaussian filter and byte resize, one source for every Highway
// target (see rux_image_kernels_simd.h).
#include "basic/rux_image_kernels_simd.h"
#include "basic/rux_simd.h"

#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "basic/rux_image_kernels_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace rux_image_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;

// Room for one vector of 32-bit lanes on this target.
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(uint32_t);

inline int clamp_index(int i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : i); }

// Stores the first n (> 0) lanes of packed pixels: a whole vector, or the
// row's last pixels through a buffer, so nothing past the row is touched
// (another launch thread may be writing the next row).
HWY_INLINE void store_pixels(VU px, uchar4* out, size_t n) {
  const DU du;
  const size_t N = hn::Lanes(du);
  if (n >= N) {
    hn::StoreU(px, du, reinterpret_cast<uint32_t*>(out));
    return;
  }
  HWY_ALIGN uint32_t buf[kMaxLanes];
  hn::Store(px, du, buf);
  std::memcpy(out, buf, n * sizeof(uint32_t));
}

// Byte `shift / 8` of each 32-bit lane as a float.
template <int kShift>
HWY_INLINE VF byte_channel(VU p) {
  const DF df;
  const DI di;
  const DU du;
  return hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<kShift>(p), hn::Set(du, 0xFF))));
}

// ------------------------------------------------------------ Gaussian filter

size_t GaussLanes() { return hn::Lanes(DF()); }

// Unpacks one input row into a band row: planes R, G, B, and A when
// `alpha`, the edge pixels copied into the padding.  Returns the OR of the
// row's alpha bytes.
uint32_t unpack_row(const uchar4* row, int w, int pad, size_t stride, float* dst, bool alpha) {
  const DU du;
  const size_t N = hn::Lanes(du);
  VU alpha_or = hn::Zero(du);
  float* p = dst + pad;
  const uint32_t* src = reinterpret_cast<const uint32_t*>(row);
  size_t x = 0;
  for (; x + N <= static_cast<size_t>(w); x += N) {
    const VU v = hn::LoadU(du, src + x);
    const VU a = hn::ShiftRight<24>(v);
    hn::StoreU(byte_channel<0>(v), DF(), p + x);
    hn::StoreU(byte_channel<8>(v), DF(), p + stride + x);
    hn::StoreU(byte_channel<16>(v), DF(), p + 2 * stride + x);
    if (alpha) hn::StoreU(byte_channel<24>(v), DF(), p + 3 * stride + x);
    alpha_or = hn::Or(alpha_or, a);
  }
  uint32_t a_or = 0;
  {
    HWY_ALIGN uint32_t buf[kMaxLanes];
    hn::Store(alpha_or, du, buf);
    for (size_t i = 0; i < N; ++i) a_or |= buf[i];
  }
  for (; x < static_cast<size_t>(w); ++x) {
    const uchar4 c = row[x];
    p[x] = c.x;
    p[stride + x] = c.y;
    p[2 * stride + x] = c.z;
    if (alpha) p[3 * stride + x] = c.w;
    a_or |= c.w;
  }
  for (int c = 0; c < (alpha ? 4 : 3); ++c) {
    float* q = dst + c * stride;
    const float left = q[pad];
    const float right = q[pad + w - 1];
    for (int m = 0; m < pad; ++m) q[m] = left;
    for (size_t m = static_cast<size_t>(pad) + w; m < stride; ++m) q[m] = right;
  }
  return a_or;
}

// s_k = s_k + v_k * weight for the NB runs of N pixels from p on.
template <int NB>
HWY_INLINE void accumulate(VF& s0, VF& s1, VF& s2, VF& s3, const float* p, size_t N, VF weight) {
  const DF d;
  s0 = hn::Add(s0, hn::Mul(hn::LoadU(d, p), weight));
  if (NB >= 2) s1 = hn::Add(s1, hn::Mul(hn::LoadU(d, p + N), weight));
  if (NB >= 4) {
    s2 = hn::Add(s2, hn::Mul(hn::LoadU(d, p + 2 * N), weight));
    s3 = hn::Add(s3, hn::Mul(hn::LoadU(d, p + 3 * N), weight));
  }
}

// The pixels of one run: each channel's sum divided by the weight sum,
// truncated to a byte (alpha 0 when the band has none).
HWY_INLINE void finish_run(VF r, VF g, VF b, VF a, bool alpha, VF sum_w, uchar4* out, size_t n) {
  const DI di;
  const DU du;
  const VI byte = hn::Set(di, 0xFF);
  auto q = [&](VF s) {
    return hn::BitCast(du, hn::And(hn::ConvertTo(di, hn::Div(s, sum_w)), byte));
  };
  VU px = hn::Or(q(r), hn::Or(hn::ShiftLeft<8>(q(g)), hn::ShiftLeft<16>(q(b))));
  if (alpha) px = hn::Or(px, hn::ShiftLeft<24>(q(a)));
  store_pixels(px, out, n);
}

// NB runs of N output pixels from x0 on; C channels (3: the window's alpha
// bytes are all 0, and so is each alpha result).  `top` is the band row of
// the window's first row.  Every lane runs the kernel's sum = sum + byte *
// weight over the window in its order, one channel per sum.
template <int C, int NB>
HWY_INLINE void gauss_runs(const float* top, const gauss_job& job, uchar4* out_row, size_t x0) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const size_t stride = job.stride;
  VF r0 = hn::Zero(d), r1 = r0, r2 = r0, r3 = r0;
  VF g0 = r0, g1 = r0, g2 = r0, g3 = r0;
  VF b0 = r0, b1 = r0, b2 = r0, b3 = r0;
  VF a0 = r0, a1 = r0, a2 = r0, a3 = r0;
  const int taps = job.taps;
  const float* weights = job.weights;
  for (int i = 0; i < taps; ++i) {
    const float* row = top + static_cast<size_t>(i) * 4 * stride + x0;
    for (int j = 0; j < taps; ++j) {
      const VF weight = hn::Set(d, weights[i * taps + j]);
      const float* p = row + j;
      accumulate<NB>(r0, r1, r2, r3, p, N, weight);
      accumulate<NB>(g0, g1, g2, g3, p + stride, N, weight);
      accumulate<NB>(b0, b1, b2, b3, p + 2 * stride, N, weight);
      if (C == 4) accumulate<NB>(a0, a1, a2, a3, p + 3 * stride, N, weight);
    }
  }
  const VF sum_w = hn::Set(d, job.sum);
  const size_t w = static_cast<size_t>(job.w);
  finish_run(r0, g0, b0, a0, C == 4, sum_w, out_row + x0, w - x0);
  if (NB >= 2) finish_run(r1, g1, b1, a1, C == 4, sum_w, out_row + x0 + N, w - x0 - N);
  if (NB >= 4) {
    finish_run(r2, g2, b2, a2, C == 4, sum_w, out_row + x0 + 2 * N, w - x0 - 2 * N);
    finish_run(r3, g3, b3, a3, C == 4, sum_w, out_row + x0 + 3 * N, w - x0 - 3 * N);
  }
}

// Output rows y0 .. y1 - 1 from the band planes.
template <int C>
void gauss_band_rows(const float* band, const gauss_job& job, int y0, int y1) {
  // Runs per step: independent sums in flight for every channel.
  constexpr int NB = 4;
  const size_t N = hn::Lanes(DF());
  const size_t runs = (static_cast<size_t>(job.w) + N - 1) / N;
  for (int y = y0; y < y1; ++y) {
    const float* top = band + static_cast<size_t>(y - y0) * 4 * job.stride;
    uchar4* out_row = job.out + static_cast<size_t>(y) * job.out_pitch;
    size_t k = 0;
    for (; k + NB <= runs; k += NB) gauss_runs<C, NB>(top, job, out_row, k * N);
    for (; k < runs; ++k) gauss_runs<C, 1>(top, job, out_row, k * N);
  }
}

void GaussBand(const gauss_job& job, int y0, int y1, float* band) {
  const int rows = y1 - y0 + 2 * job.pad;
  auto unpack = [&](bool alpha) {
    uint32_t alpha_or = 0;
    for (int k = 0; k < rows; ++k) {
      const int sy = clamp_index(y0 - job.pad + k, 0, job.h - 1);
      alpha_or |= unpack_row(job.in + static_cast<size_t>(sy) * job.in_pitch, job.w, job.pad,
                             job.stride, band + static_cast<size_t>(k) * 4 * job.stride, alpha);
    }
    return alpha_or;
  };
  if (unpack(false) == 0) {
    gauss_band_rows<3>(band, job, y0, y1);
  } else {
    unpack(true);
    gauss_band_rows<4>(band, job, y0, y1);
  }
}

// ------------------------------------------------------------ bilinear resize

// Output row y of the byte resize, N pixels per vector.  Each lane runs the
// kernel's statements for its pixel: sample column, truncation, clamped
// fraction and neighbours, the four-term blend of each channel in the
// kernel's order, truncation to a byte.  The row's sample row, fraction and
// neighbour rows are the kernel's expressions, computed once.
void ResizeRow(uchar4* out_row, int out_w, int y, const uchar4* in, unsigned in_pitch, int in_h,
               int in_w, float factor) {
  const DF df;
  const DI di;
  const DU du;
  const size_t N = hn::Lanes(df);
  const float s = 1.0f / factor;
  const float fy = static_cast<float>(y + 1) * s - 1.0f;
  const int iy = static_cast<int>(fy);
  float ay = fy - static_cast<float>(iy);
  ay = ay < 0.0f ? 0.0f : (ay > 1.0f ? 1.0f : ay);
  const size_t y0 = static_cast<size_t>(clamp_index(iy, 0, in_h - 1));
  const size_t y1 = static_cast<size_t>(clamp_index(iy + 1, 0, in_h - 1));
  const uint32_t* row0 = reinterpret_cast<const uint32_t*>(in + y0 * in_pitch);
  const uint32_t* row1 = reinterpret_cast<const uint32_t*>(in + y1 * in_pitch);

  const VF one = hn::Set(df, 1.0f);
  const VF zero = hn::Zero(df);
  const VF vs = hn::Set(df, s);
  const VF vay = hn::Set(df, ay);
  const VF vay1 = hn::Set(df, 1.0f - ay);
  const VI last = hn::Set(di, in_w - 1);
  const VI izero = hn::Zero(di);
  const VI ione = hn::Set(di, 1);
  const VI lane = hn::Iota(di, 1);
  for (size_t x = 0; x < static_cast<size_t>(out_w); x += N) {
    const VF fx = hn::Sub(
        hn::Mul(hn::ConvertTo(df, hn::Add(hn::Set(di, static_cast<int>(x)), lane)), vs), one);
    const VI ix = hn::ConvertTo(di, fx);
    VF ax = hn::Sub(fx, hn::ConvertTo(df, ix));
    ax = hn::IfThenElse(hn::Lt(ax, zero), zero, ax);
    ax = hn::IfThenElse(hn::Gt(ax, one), one, ax);
    const VF ax1 = hn::Sub(one, ax);
    // Lanes past the row read clamped, valid neighbours and are not stored.
    const VI x0 = hn::Min(hn::Max(ix, izero), last);
    const VI x1 = hn::Min(hn::Max(hn::Add(ix, ione), izero), last);
    const VU p00 = hn::BitCast(du, hn::GatherIndex(di, reinterpret_cast<const int32_t*>(row0), x0));
    const VU p01 = hn::BitCast(du, hn::GatherIndex(di, reinterpret_cast<const int32_t*>(row1), x0));
    const VU p10 = hn::BitCast(du, hn::GatherIndex(di, reinterpret_cast<const int32_t*>(row0), x1));
    const VU p11 = hn::BitCast(du, hn::GatherIndex(di, reinterpret_cast<const int32_t*>(row1), x1));
    auto blend = [&](VF v00, VF v01, VF v10, VF v11) {
      VF acc = zero;
      acc = hn::Add(acc, hn::Mul(hn::Mul(v00, ax1), vay1));
      acc = hn::Add(acc, hn::Mul(hn::Mul(v01, ax1), vay));
      acc = hn::Add(acc, hn::Mul(hn::Mul(v10, ax), vay1));
      acc = hn::Add(acc, hn::Mul(hn::Mul(v11, ax), vay));
      return hn::BitCast(du, hn::And(hn::ConvertTo(di, acc), hn::Set(di, 0xFF)));
    };
    const VU r = blend(byte_channel<0>(p00), byte_channel<0>(p01), byte_channel<0>(p10),
                       byte_channel<0>(p11));
    const VU g = blend(byte_channel<8>(p00), byte_channel<8>(p01), byte_channel<8>(p10),
                       byte_channel<8>(p11));
    const VU b = blend(byte_channel<16>(p00), byte_channel<16>(p01), byte_channel<16>(p10),
                       byte_channel<16>(p11));
    const VU a = blend(byte_channel<24>(p00), byte_channel<24>(p01), byte_channel<24>(p10),
                       byte_channel<24>(p11));
    const VU px =
        hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(b), hn::ShiftLeft<24>(a)));
    store_pixels(px, out_row + x, static_cast<size_t>(out_w) - x);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rux_image_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rux_image_simd {

HWY_EXPORT(GaussLanes);
HWY_EXPORT(GaussBand);
HWY_EXPORT(ResizeRow);

size_t gauss_plane_stride(int w, int radius) {
  rux_simd::settle_dispatch();
  const size_t n = HWY_DYNAMIC_DISPATCH(GaussLanes)();
  const size_t runs = (static_cast<size_t>(w) + n - 1) / n;
  return (n * runs + 2 * static_cast<size_t>(radius) + n - 1) / n * n;
}

gauss_band_fn gauss_band_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(GaussBand);
}

resize_row_fn resize_row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(ResizeRow);
}

}  // namespace rux_image_simd
#endif  // HWY_ONCE
