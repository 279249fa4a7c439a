// Vector luminance plane and census rows, one source for every Highway
// target (see rux_pmflow_census_simd.h).
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_simd.h"
#include "basic/rux_simd.h"

#include <cmath>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rux_flow_patchmatch_cuda/rux_pmflow_census_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace rux_census_simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// This target's choices (see "Per-target choices" in docs/architecture.md).
// Targets whose MulAdd is a multiply and a separately rounded add: there
// the kernel's fused steps are done lane by lane with std::fma.
#undef RUX_CENSUS_FMA_PER_LANE
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR
#define RUX_CENSUS_FMA_PER_LANE 1
#else
#define RUX_CENSUS_FMA_PER_LANE 0
#endif

// The kernel's luminance of a pixel: fma(0.1, b, fma(0.6, g, 0.3 * r)) of
// its channels / 255.
inline float gray_of(uchar4 c) {
  return std::fma(0.1f, c.z / 255.0f, std::fma(0.6f, c.y / 255.0f, 0.3f * (c.x / 255.0f)));
}

// Fills plane row py from image row clamp(py - 1): with h = 4, rows py = 0 and 1 both read image
// row 0, and py = 5 reads row 3. out starts one element in, past the left border column.
void GrayRow(const uchar4* img, size_t img_pitch_px, int w, int h, int py, float* plane) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const size_t N = hn::Lanes(df);
  const int sy = py - 1 < 0 ? 0 : (py - 1 > h - 1 ? h - 1 : py - 1);
  const uchar4* in = img + static_cast<size_t>(sy) * img_pitch_px;
  float* out = plane + static_cast<size_t>(py) * (static_cast<size_t>(w) + 2) + 1;
  const auto byte = hn::Set(du, 0xFF);
  const auto k255 = hn::Set(df, 255.0f);
  auto channel = [&](hn::Vec<decltype(du)> v) {
    // Keeps the low byte of each pixel word, converts it to float and divides by 255, the same
    // steps as gray_of, so vector and tail pixels get identical values.
    return hn::Div(hn::ConvertTo(df, hn::BitCast(di, hn::And(v, byte))), k255);
  };
  size_t x = 0;
  for (; x + N <= static_cast<size_t>(w); x += N) {
    // Reads N pixels as 32-bit words; the shifts below bring c.y and c.z into the low byte, and
    // c.w is never used.
    const auto v = hn::LoadU(du, reinterpret_cast<const uint32_t*>(in + x));
    const auto r = channel(v);
    const auto g = channel(hn::ShiftRight<8>(v));
    const auto b = channel(hn::ShiftRight<16>(v));
#if RUX_CENSUS_FMA_PER_LANE
    // Sized for the widest vector, so Store fits whatever N this target has.
    HWY_ALIGN float rs[HWY_MAX_BYTES / sizeof(float)];
    HWY_ALIGN float gs[HWY_MAX_BYTES / sizeof(float)];
    HWY_ALIGN float bs[HWY_MAX_BYTES / sizeof(float)];
    hn::Store(r, df, rs);
    hn::Store(g, df, gs);
    hn::Store(b, df, bs);
    for (size_t i = 0; i < N; ++i) {
      out[x + i] = std::fma(0.1f, bs[i], std::fma(0.6f, gs[i], 0.3f * rs[i]));
    }
#else
    // Nested in the same order as gray_of (inner fma on g and 0.3 * r, outer on b), so a fused
    // MulAdd rounds exactly as std::fma does.
    const auto t = hn::MulAdd(hn::Set(df, 0.6f), g, hn::Mul(hn::Set(df, 0.3f), r));
    hn::StoreU(hn::MulAdd(hn::Set(df, 0.1f), b, t), df, out + x);
#endif
  }
  // Pixels left over after the last full vector: with w = 10 and N = 8, pixels 8 and 9.
  for (; x < static_cast<size_t>(w); ++x) out[x] = gray_of(in[x]);
  // The border columns repeat the edge pixels, giving the kernel's clamped reads. This needs w >=
  // 1, which the launchers check.
  out[-1] = out[0];
  out[w] = out[w - 1];
}

// Reads plane rows y, y + 1 and y + 2, so every plane row must be filled before any census row
// starts; the launchers run the two passes as separate launches.
void CensusRow(const float* plane, int w, int y, unsigned char* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const size_t N = hn::Lanes(df);
  const size_t stride = static_cast<size_t>(w) + 2;
  const float* above = plane + static_cast<size_t>(y) * stride + 1;
  const float* mid = above + stride;
  const float* below = mid + stride;
  size_t x = 0;
  // A vector reads plane columns x - 1 .. x + N, within the row's border.
  for (; x + N <= static_cast<size_t>(w); x += N) {
    const auto m = hn::LoadU(df, mid + x);
    auto bit = [&](const float* p, int b) {
      // A strict greater-than, as in the kernel: an equal neighbour leaves its bit clear.
      return hn::IfThenElseZero(hn::RebindMask(di, hn::Gt(hn::LoadU(df, p), m)),
                                hn::Set(di, 1 << b));
    };
    const auto code = hn::Or(hn::Or(hn::Or(bit(above + x - 1, 0), bit(above + x, 1)),
                                    hn::Or(bit(above + x + 1, 2), bit(mid + x - 1, 3))),
                             hn::Or(hn::Or(bit(mid + x + 1, 4), bit(below + x - 1, 5)),
                                    hn::Or(bit(below + x, 6), bit(below + x + 1, 7))));
    // Codes are 0..255, so narrowing the 32-bit lanes to bytes is exact.
    hn::StoreU(hn::DemoteTo(d8, code), d8, out + x);
  }
  for (; x < static_cast<size_t>(w); ++x) {
    const float m = mid[x];
    // The same bit order as the vector loop, for the last w mod N pixels.
    out[x] = static_cast<unsigned char>((above[x - 1] > m) | (above[x] > m) << 1 |
                                        (above[x + 1] > m) << 2 | (mid[x - 1] > m) << 3 |
                                        (mid[x + 1] > m) << 4 | (below[x - 1] > m) << 5 |
                                        (below[x] > m) << 6 | (below[x + 1] > m) << 7);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rux_census_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rux_census_simd {

HWY_EXPORT(GrayRow);
HWY_EXPORT(CensusRow);

gray_row_fn gray_row_of_target() {
  // settle_dispatch is called before HWY_DYNAMIC_DISPATCH picks a target, so the pointer matches
  // the target rux_simd has in force.
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(GrayRow);
}

census_row_fn census_row_of_target() {
  rux_simd::settle_dispatch();
  return &HWY_DYNAMIC_DISPATCH(CensusRow);
}

}  // namespace rux_census_simd
#endif  // HWY_ONCE
