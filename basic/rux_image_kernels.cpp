// Gaussian filter, bilinear resize and scaling kernels, their launchers and
// the colour pyramid built from them.
#include "rux_image_kernels.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "rux_basic_cuda.h"
#include "rux_device_math.h"
#include "rux_image_kernels_simd.h"
#include "rux_simd.h"

namespace {

inline int clamp_index(int i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : i); }

inline float clamp_unit(float a) { return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a); }

// One channel of the bilinear blend, accumulated from 0 in the order
// (x0, y0), (x0, y1), (x1, y0), (x1, y1); each term is value * wx * wy,
// multiplied left to right.
inline float bilinear_channel(float v00, float v01, float v10, float v11, float ax, float ay) {
  float acc = 0.0f;
  acc = acc + v00 * (1.0f - ax) * (1.0f - ay);
  acc = acc + v01 * (1.0f - ax) * ay;
  acc = acc + v10 * ax * (1.0f - ay);
  acc = acc + v11 * ax * ay;
  return acc;
}

// Blends of whole pixels: bytes are truncated toward zero, floats kept.
inline uchar4 bilinear_mix(const uchar4& p00, const uchar4& p01, const uchar4& p10,
                           const uchar4& p11, float ax, float ay) {
  return make_uchar4(
      static_cast<unsigned char>(bilinear_channel(p00.x, p01.x, p10.x, p11.x, ax, ay)),
      static_cast<unsigned char>(bilinear_channel(p00.y, p01.y, p10.y, p11.y, ax, ay)),
      static_cast<unsigned char>(bilinear_channel(p00.z, p01.z, p10.z, p11.z, ax, ay)),
      static_cast<unsigned char>(bilinear_channel(p00.w, p01.w, p10.w, p11.w, ax, ay)));
}

inline float2 bilinear_mix(const float2& p00, const float2& p01, const float2& p10,
                           const float2& p11, float ax, float ay) {
  return make_float2(bilinear_channel(p00.x, p01.x, p10.x, p11.x, ax, ay),
                     bilinear_channel(p00.y, p01.y, p10.y, p11.y, ax, ay));
}

inline float2 scale(const float2& p, float factor) {
  return make_float2(p.x * factor, p.y * factor);
}

}  // namespace

// ------------------------------------------------------------ Gaussian filter

namespace {

// Window offsets of a filter: from trunc(-radius) while <= radius.
inline int gauss_first(float radius) { return static_cast<int>(-radius); }
inline int gauss_taps(float radius) {
  int n = 0;
  for (int d = gauss_first(radius); static_cast<float>(d) <= radius; ++d) ++n;
  return n;
}

// Weight of window offset (dx, dy): exp(-(dx^2 + dy^2) / (2 sigma^2)), the
// integer dx^2 + dy^2 converted to float, with d = sigma^2 + sigma^2.
inline float gauss_weight(int dx, int dy, float d) {
  return _d_expf(-static_cast<float>(dx * dx + dy * dy) / d);
}

// The weights depend on the offset only, so a launch computes them once
// (in the device arithmetic mode, with the kernel's expression) and every
// pixel reads them from this table, row by row: w[(dy - first) * taps +
// (dx - first)].  Every pixel also adds them up in the same order, so their
// sum is one value per launch.
struct gauss_table {
  int first = 0;
  int taps = 0;
  float sum = 0.0f;
  std::vector<float> w;
};

gauss_table make_gauss_table(float sigma, float radius) {
  rux_runtime::device_fp_mode fp_mode;
  gauss_table t;
  t.first = gauss_first(radius);
  t.taps = gauss_taps(radius);
  t.w.resize(static_cast<size_t>(t.taps) * t.taps);
  const float d = sigma * sigma + sigma * sigma;  // 2 sigma^2
  for (int i = 0; i < t.taps; ++i) {
    for (int j = 0; j < t.taps; ++j) {
      const float weight = gauss_weight(t.first + j, t.first + i, d);
      t.w[static_cast<size_t>(i) * t.taps + j] = weight;
      t.sum = t.sum + weight;
    }
  }
  return t;
}

// One output pixel from the weight table; the statement of the kernel below.
inline uchar4 gauss_pixel(const uchar4* in, unsigned in_pitch, int h, int w, int x, int y,
                          const gauss_table& g) {
  float sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f, sum_a = 0.0f, sum_w = 0.0f;
  for (int i = 0; i < g.taps; ++i) {
    const int sy = clamp_index(y + g.first + i, 0, h - 1);
    for (int j = 0; j < g.taps; ++j) {
      const int sx = clamp_index(x + g.first + j, 0, w - 1);
      const uchar4 p = in[static_cast<size_t>(sy) * in_pitch + sx];
      const float weight = g.w[static_cast<size_t>(i) * g.taps + j];
      sum_r = sum_r + p.x * weight;
      sum_g = sum_g + p.y * weight;
      sum_b = sum_b + p.z * weight;
      sum_a = sum_a + p.w * weight;
      sum_w = sum_w + weight;
    }
  }
  return make_uchar4(static_cast<unsigned char>(sum_r / sum_w),
                     static_cast<unsigned char>(sum_g / sum_w),
                     static_cast<unsigned char>(sum_b / sum_w),
                     static_cast<unsigned char>(sum_a / sum_w));
}

// Vector path (rux_image_kernels_simd.h): a launch thread filters a band
// of kGaussBand output rows, unpacking the band's window rows into float
// planes once and running the window over them a vector of pixels at a
// time.  The planes' padding stands for the clamped reads, so edge pixels
// take the same path as the rest.
constexpr int kGaussBand = 16;

// Radius the scratch is sized for by rux_image_kernels_reserve: the
// pyramids' largest (sigma 1).
constexpr int kGaussReserveRadius = 3;

// Band rows (the band plus the window rows above and below) and floats per
// plane row of a filter of a w x h image.
struct gauss_band_layout {
  size_t stride = 0;
  int rows = 0;
  size_t floats() const { return static_cast<size_t>(rows) * 4 * stride; }
};

gauss_band_layout gauss_band_layout_of(int w, int h, int radius) {
  gauss_band_layout l;
  l.stride = rux_image_simd::gauss_plane_stride(w, radius);
  l.rows = (h < kGaussBand ? h : kGaussBand) + 2 * radius;
  return l;
}

// The caller's band buffers (one per worker thread, grown, and so written
// page by page, only outside the launches), or a set of the call's own.
void gauss_bands_reserve(rux_worker_scratch& bands, size_t floats) {
  bands.reserve(floats * sizeof(float));
}

}  // namespace

template <>
void _d_rux_gauss_filter<uchar4, uchar4>(const rux_thread& t, uchar4* out, unsigned out_pitch,
                                         const uchar4* in, unsigned in_pitch, int h, int w,
                                         float sigma, float radius) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (y >= h || x >= w) return;

  const float d = sigma * sigma + sigma * sigma;  // 2 sigma^2
  float sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f, sum_a = 0.0f, sum_w = 0.0f;
  const int first = gauss_first(radius);  // truncated toward zero
  for (int dy = first; static_cast<float>(dy) <= radius; ++dy) {
    const int sy = clamp_index(y + dy, 0, h - 1);
    for (int dx = first; static_cast<float>(dx) <= radius; ++dx) {
      const int sx = clamp_index(x + dx, 0, w - 1);
      const uchar4 p = in[static_cast<size_t>(sy) * in_pitch + sx];
      const float weight = gauss_weight(dx, dy, d);
      sum_r = sum_r + p.x * weight;
      sum_g = sum_g + p.y * weight;
      sum_b = sum_b + p.z * weight;
      sum_a = sum_a + p.w * weight;
      sum_w = sum_w + weight;
    }
  }
  out[static_cast<size_t>(y) * out_pitch + x] =
      make_uchar4(static_cast<unsigned char>(sum_r / sum_w),
                  static_cast<unsigned char>(sum_g / sum_w),
                  static_cast<unsigned char>(sum_b / sum_w),
                  static_cast<unsigned char>(sum_a / sum_w));
}

void rux_image_kernels_reserve(rux_worker_scratch& bands, int w, int h) {
  if (w <= 0 || h <= 0 || !rux_simd::vectors()) return;
  gauss_bands_reserve(bands, gauss_band_layout_of(w, h, kGaussReserveRadius).floats());
}

void rux_gauss_filter(uchar4* out, const uchar4* in, size_t pitch, int h, int w, float sigma,
                      int radius, rux_worker_scratch* bands) {
  const unsigned pitch_px = static_cast<unsigned>(pitch / sizeof(uchar4));
  const float radius_f = static_cast<float>(radius);
  if (!rux_simd::vectors()) {
    rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
      _d_rux_gauss_filter<uchar4, uchar4>(t, out, pitch_px, in, pitch_px, h, w, sigma, radius_f);
    });
    return;
  }
  if (w <= 0 || h <= 0) return;
  // Weights once per launch: the per-pixel kernel's exp per tap is most of
  // its time.  One launch thread per band of kGaussBand rows, through the
  // worker's band buffer: each input row of the band is converted to float
  // planes once rather than bytes at every tap, and a vector of pixels goes
  // through at a time.  Bands of 32 or 64 rows are no faster.
  const gauss_table g = make_gauss_table(sigma, radius_f);
  const gauss_table* gp = &g;
  if (radius >= 0) {
    const gauss_band_layout l = gauss_band_layout_of(w, h, radius);
    rux_worker_scratch own;
    rux_worker_scratch& scratch = bands != nullptr ? *bands : own;
    gauss_bands_reserve(scratch, l.floats());
    const rux_image_simd::gauss_job job{in,         pitch_px, h,     w,      out,     pitch_px,
                                        g.w.data(), g.taps,   g.sum, radius, l.stride};
    const rux_image_simd::gauss_job* jp = &job;
    const rux_image_simd::gauss_band_fn band_fn = rux_image_simd::gauss_band_of_target();
    const rux_worker_scratch* bands_of = &scratch;
    const unsigned bands = static_cast<unsigned>((h + kGaussBand - 1) / kGaussBand);
    rux_launch(dim3(1, bands, 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      const int y0 = t.global_y() * kGaussBand;
      const int y1 = y0 + kGaussBand < h ? y0 + kGaussBand : h;
      // No buffer for this worker (a launch nested in another parallel
      // region, or a failed allocation): the same pixels, one at a time.
      if (void* band = bands_of->for_worker(t.worker)) {
        band_fn(*jp, y0, y1, static_cast<float*>(band));
        return;
      }
      for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < w; ++x) {
          out[static_cast<size_t>(y) * pitch_px + x] = gauss_pixel(in, pitch_px, h, w, x, y, *gp);
        }
      }
    });
    return;
  }
  // A negative radius has no window offsets: the table-driven pixel.
  rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int y = t.global_y();
    uchar4* out_row = out + static_cast<size_t>(y) * pitch_px;
    for (int x = 0; x < w; ++x) out_row[x] = gauss_pixel(in, pitch_px, h, w, x, y, *gp);
  });
}

// ------------------------------------------------------------ bilinear resize

namespace {

// The resize of output pixel (x, y): the statement of the kernel below.
template <class TOut, class TIn>
inline void bilinear_resize_pixel(int x, int y, TOut* out, unsigned out_pitch, const TIn* in,
                                  unsigned in_pitch, int in_h, int in_w, float factor) {
  const float s = 1.0f / factor;
  const float fx = static_cast<float>(x + 1) * s - 1.0f;
  const float fy = static_cast<float>(y + 1) * s - 1.0f;
  const int ix = static_cast<int>(fx);  // truncated toward zero
  const int iy = static_cast<int>(fy);
  // A sample left of (above) the first pixel, -1 < f < 0, has a negative
  // fraction; it is clamped so the pixel is used alone.
  const float ax = clamp_unit(fx - static_cast<float>(ix));
  const float ay = clamp_unit(fy - static_cast<float>(iy));
  const int x0 = clamp_index(ix, 0, in_w - 1);
  const int x1 = clamp_index(ix + 1, 0, in_w - 1);
  const int y0 = clamp_index(iy, 0, in_h - 1);
  const int y1 = clamp_index(iy + 1, 0, in_h - 1);

  const TIn* row0 = in + static_cast<size_t>(y0) * in_pitch;
  const TIn* row1 = in + static_cast<size_t>(y1) * in_pitch;
  out[static_cast<size_t>(y) * out_pitch + x] =
      bilinear_mix(row0[x0], row1[x0], row0[x1], row1[x1], ax, ay);
}

}  // namespace

template <class TOut, class TIn>
void _d_rux_bilinear_resize(const rux_thread& t, TOut* out, unsigned out_pitch, int out_h,
                            int out_w, const TIn* in, unsigned in_pitch, int in_h, int in_w,
                            float factor) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (y >= out_h || x >= out_w) return;
  bilinear_resize_pixel(x, y, out, out_pitch, in, in_pitch, in_h, in_w, factor);
}

template void _d_rux_bilinear_resize<uchar4, uchar4>(const rux_thread&, uchar4*, unsigned, int,
                                                     int, const uchar4*, unsigned, int, int,
                                                     float);
template void _d_rux_bilinear_resize<float2, float2>(const rux_thread&, float2*, unsigned, int,
                                                     int, const float2*, unsigned, int, int,
                                                     float);

void rux_bilinear_resize(uchar4* out, size_t out_pitch, int out_h, int out_w, const uchar4* in,
                         size_t in_pitch, int in_h, int in_w, float factor) {
  const unsigned out_pitch_px = static_cast<unsigned>(out_pitch / sizeof(uchar4));
  const unsigned in_pitch_px = static_cast<unsigned>(in_pitch / sizeof(uchar4));
  // One launch thread per output row, a vector of pixels at a time, rather
  // than 16 x 16 blocks of per-pixel calls, which spend most of their time
  // on the call and its index arithmetic.
  if (rux_simd::vectors() && in_w > 0 && in_h > 0 && out_w > 0 && out_h > 0) {
    const rux_image_simd::resize_row_fn row_fn = rux_image_simd::resize_row_of_target();
    rux_launch(dim3(1, static_cast<unsigned>(out_h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
      const int y = t.global_y();
      row_fn(out + static_cast<size_t>(y) * out_pitch_px, out_w, y, in, in_pitch_px, in_h, in_w,
             factor);
    });
    return;
  }
  rux_launch(rux_pixel_grid(out_w, out_h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_bilinear_resize<uchar4, uchar4>(t, out, out_pitch_px, out_h, out_w, in, in_pitch_px,
                                           in_h, in_w, factor);
  });
}

void rux_bilinear_resize(float2* out, int out_h, int out_w, const float2* in, int in_h, int in_w,
                         float factor) {
  // Packed fields: the pitch in elements is the width.
  const unsigned out_pitch_px = static_cast<unsigned>(out_w);
  const unsigned in_pitch_px = static_cast<unsigned>(in_w);
  if (!rux_simd::vectors()) {
    rux_launch(rux_pixel_grid(out_w, out_h), rux_pixel_block(), [=](const rux_thread& t) {
      _d_rux_bilinear_resize<float2, float2>(t, out, out_pitch_px, out_h, out_w, in, in_pitch_px,
                                             in_h, in_w, factor);
    });
    return;
  }
  // One launch thread per output row, each pixel the kernel's statement: a
  // plain loop over the row costs less than 16 x 16 blocks of per-pixel
  // calls.
  if (out_w <= 0 || out_h <= 0) return;
  rux_launch(dim3(1, static_cast<unsigned>(out_h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const int y = t.global_y();
    for (int x = 0; x < out_w; ++x) {
      bilinear_resize_pixel(x, y, out, out_pitch_px, in, in_pitch_px, in_h, in_w, factor);
    }
  });
}

// ------------------------------------------------------------ scaling

template <>
void _d_rux_multiply_scalar<float2, float2>(const rux_thread& t, float2* out, unsigned out_pitch,
                                            const float2* in, unsigned in_pitch, float factor,
                                            int h, int w) {
  const int x = t.global_x();
  const int y = t.global_y();
  if (y >= h || x >= w) return;
  out[static_cast<size_t>(y) * out_pitch + x] =
      scale(in[static_cast<size_t>(y) * in_pitch + x], factor);
}

void rux_multiply_scalar(float2* out, const float2* in, float factor, int h, int w) {
  const unsigned pitch_px = static_cast<unsigned>(w);
  if (!rux_simd::vectors()) {
    rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
      _d_rux_multiply_scalar<float2, float2>(t, out, pitch_px, in, pitch_px, factor, h, w);
    });
    return;
  }
  // One launch thread per row; the same product per element.
  if (w <= 0 || h <= 0) return;
  rux_launch(dim3(1, static_cast<unsigned>(h), 1), dim3(1, 1, 1), [=](const rux_thread& t) {
    const size_t row = static_cast<size_t>(t.global_y()) * pitch_px;
    for (int x = 0; x < w; ++x) out[row + x] = scale(in[row + x], factor);
  });
}

// ------------------------------------------------------------ pyramid

void rux_build_pyramid(uchar4** pyramid, uchar4* source, uchar4** scratch, int n,
                       const int* level_h, const int* level_w, const size_t* pitches, float f,
                       rux_worker_scratch* bands) {
  if (n <= 0) return;
  if (source != pyramid[0]) {
    rux_cuda_copy_2d<uchar4>(pyramid[0], pitches[0], source, pitches[0], level_w[0], level_h[0]);
  }

  // Levels up to `direct` are filtered and resized straight from level 0;
  // higher ones from the level `direct` steps below them.  ln(f) is taken in
  // single precision, so for f = 0.5 the quotient is 1.9999999945 and
  // direct = 1.
  const float c = 1.0f / f - 1.0f;  // sigma per level step, 1 for f = 0.5
  const double log_f = static_cast<double>(static_cast<float>(std::log(static_cast<double>(f))));
  const int direct = static_cast<int>(std::log(0.25) / log_f);
  const float d = static_cast<float>(direct) * c;

  float f_i = 1.0f;  // f^i by repeated multiplication
  for (int i = 1; i < n; ++i) {
    f_i = f_i * f;
    if (i <= direct) {
      const float sigma = static_cast<float>(i) * c;
      const int radius = static_cast<int>(sigma * 3.0f);
      rux_gauss_filter(scratch[0], pyramid[0], pitches[0], level_h[0], level_w[0], sigma, radius,
                       bands);
      rux_bilinear_resize(pyramid[i], pitches[i], level_h[i], level_w[i], scratch[0], pitches[0],
                          level_h[0], level_w[0], f_i);
    } else {
      const int src = i - direct;
      const int radius = static_cast<int>(d * 3.0f);
      rux_gauss_filter(scratch[src], pyramid[src], pitches[src], level_h[src], level_w[src], d,
                       radius, bands);
      // One factor for both axes, from the widths: 0.25 * 641 / 320 =
      // 0.50078125 for an odd frame width of 641.
      const float factor = static_cast<float>(static_cast<double>(f_i) * level_w[0] /
                                              static_cast<double>(level_w[src]));
      rux_bilinear_resize(pyramid[i], pitches[i], level_h[i], level_w[i], scratch[src],
                          pitches[src], level_h[src], level_w[src], factor);
    }
  }
}
