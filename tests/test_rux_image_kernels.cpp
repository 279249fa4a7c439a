// Gaussian filter, bilinear resize, scaling and the colour pyramid.
//
// Byte images compare exactly.  The scalar references below run the same
// single-precision operations in the same order as the description of each
// kernel, so float results compare exactly too.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "basic/rux_image_kernels.h"
#include "basic/rux_simd.h"
#include "support/rux_test_values.h"

namespace {

// ------------------------------------------------------------ helpers

// A pitched device image; the runtime rounds rows up to 256 bytes, so every
// image here has a pitch larger than its row unless the row is a multiple of
// 256 bytes.
template <class T>
struct device_image {
  T* ptr = nullptr;
  size_t pitch = 0;  // bytes
  int w = 0;
  int h = 0;
  device_image(int w_, int h_) : w(w_), h(h_) {
    EXPECT_EQ(cudaMallocPitch(&ptr, &pitch, sizeof(T) * w, h), cudaSuccess);
  }
  ~device_image() { cudaFree(ptr); }
  device_image(const device_image&) = delete;
  device_image& operator=(const device_image&) = delete;
  unsigned pitch_elems() const { return static_cast<unsigned>(pitch / sizeof(T)); }
  void upload(const std::vector<T>& host) {
    ASSERT_EQ(cudaMemcpy2D(ptr, pitch, host.data(), sizeof(T) * w, sizeof(T) * w, h,
                           cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> host(static_cast<size_t>(w) * h);
    EXPECT_EQ(cudaMemcpy2D(host.data(), sizeof(T) * w, ptr, pitch, sizeof(T) * w, h,
                           cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
  }
};

// Pseudo-random colour image; channel 3 random too unless `alpha_zero`.
std::vector<uchar4> random_image(int w, int h, uint32_t seed, bool alpha_zero) {
  std::vector<uchar4> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t v = rux_test_hash(x, y, seed);
      img[static_cast<size_t>(y) * w + x] =
          make_uchar4(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, alpha_zero ? 0 : v >> 24);
    }
  }
  return img;
}

bool same(const uchar4& a, const uchar4& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Index of the first differing pixel, or -1.
long first_difference(const std::vector<uchar4>& a, const std::vector<uchar4>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return static_cast<long>(i);
  }
  return -1;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Gaussian filter reference.  Border rule: a window position outside the
// image reads the nearest edge pixel and keeps its own weight.  Weights
// exp(-(dx^2 + dy^2) / (2 sigma^2)); channel sums / weight sum, truncated.
std::vector<uchar4> ref_gauss(const std::vector<uchar4>& in, int w, int h, float sigma,
                              int radius) {
  std::vector<uchar4> out(in.size());
  const float d = sigma * sigma + sigma * sigma;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float s[4] = {0, 0, 0, 0};
      float sw = 0.0f;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const uchar4 p = in[static_cast<size_t>(clampi(y + dy, 0, h - 1)) * w +
                              clampi(x + dx, 0, w - 1)];
          const float wt = std::exp(-static_cast<float>(dx * dx + dy * dy) / d);
          s[0] = s[0] + p.x * wt;
          s[1] = s[1] + p.y * wt;
          s[2] = s[2] + p.z * wt;
          s[3] = s[3] + p.w * wt;
          sw = sw + wt;
        }
      }
      out[static_cast<size_t>(y) * w + x] =
          make_uchar4(static_cast<unsigned char>(s[0] / sw), static_cast<unsigned char>(s[1] / sw),
                      static_cast<unsigned char>(s[2] / sw), static_cast<unsigned char>(s[3] / sw));
    }
  }
  return out;
}

// Bilinear sample position of output index i: (i + 1) / factor - 1, split
// into a truncated integer part and a fraction clamped to [0, 1].
struct sample_pos {
  int i0, i1;
  float a;
};
sample_pos ref_sample(int i, float factor, int n_in) {
  const float s = 1.0f / factor;
  const float f = static_cast<float>(i + 1) * s - 1.0f;
  const int t = static_cast<int>(f);
  float a = f - static_cast<float>(t);
  a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
  return sample_pos{clampi(t, 0, n_in - 1), clampi(t + 1, 0, n_in - 1), a};
}

float ref_blend(float v00, float v01, float v10, float v11, float ax, float ay) {
  float acc = 0.0f;
  acc = acc + v00 * (1.0f - ax) * (1.0f - ay);
  acc = acc + v01 * (1.0f - ax) * ay;
  acc = acc + v10 * ax * (1.0f - ay);
  acc = acc + v11 * ax * ay;
  return acc;
}

// Bilinear resize reference; neighbours beyond the input are clamped to it.
std::vector<uchar4> ref_resize(const std::vector<uchar4>& in, int in_w, int in_h, int out_w,
                               int out_h, float factor) {
  std::vector<uchar4> out(static_cast<size_t>(out_w) * out_h);
  for (int y = 0; y < out_h; ++y) {
    const sample_pos py = ref_sample(y, factor, in_h);
    for (int x = 0; x < out_w; ++x) {
      const sample_pos px = ref_sample(x, factor, in_w);
      const uchar4 a = in[static_cast<size_t>(py.i0) * in_w + px.i0];
      const uchar4 b = in[static_cast<size_t>(py.i1) * in_w + px.i0];
      const uchar4 c = in[static_cast<size_t>(py.i0) * in_w + px.i1];
      const uchar4 d = in[static_cast<size_t>(py.i1) * in_w + px.i1];
      auto ch = [&](float va, float vb, float vc, float vd) {
        return static_cast<unsigned char>(ref_blend(va, vb, vc, vd, px.a, py.a));
      };
      out[static_cast<size_t>(y) * out_w + x] =
          make_uchar4(ch(a.x, b.x, c.x, d.x), ch(a.y, b.y, c.y, d.y), ch(a.z, b.z, c.z, d.z),
                      ch(a.w, b.w, c.w, d.w));
    }
  }
  return out;
}

std::vector<uchar4> run_gauss(const std::vector<uchar4>& in, int w, int h, float sigma,
                              int radius) {
  device_image<uchar4> src(w, h);
  device_image<uchar4> dst(w, h);
  src.upload(in);
  rux_gauss_filter(dst.ptr, src.ptr, src.pitch, h, w, sigma, radius);
  return dst.download();
}

// ------------------------------------------------------------ Gaussian filter

struct gauss_case {
  int w, h;
  float sigma;
  int radius;
};

class GaussFilter : public ::testing::TestWithParam<gauss_case> {};

TEST_P(GaussFilter, MatchesClampedReference) {
  const gauss_case c = GetParam();
  const std::vector<uchar4> in = random_image(c.w, c.h, 11, false);
  const std::vector<uchar4> out = run_gauss(in, c.w, c.h, c.sigma, c.radius);
  const std::vector<uchar4> ref = ref_gauss(in, c.w, c.h, c.sigma, c.radius);
  EXPECT_EQ(first_difference(out, ref), -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GaussFilter,
                         ::testing::Values(gauss_case{37, 23, 0.5f, 2}, gauss_case{37, 23, 1.0f, 3},
                                           gauss_case{1, 9, 1.0f, 3}, gauss_case{9, 1, 0.5f, 2},
                                           gauss_case{1, 1, 1.0f, 3}, gauss_case{70, 3, 1.0f, 3}));

TEST(GaussFilterCases, TruncatesTheWeightedMean) {
  // 2 x 1 image (0 | 255), sigma 1, radius 1.  At pixel 0 every row of the
  // window reads row 0, columns -1 and 0 read 0, column 1 reads 255:
  // mean = 255 * sum_dy w(1, dy) / sum_dx,dy w(dx, dy) = 69.89, stored as 69.
  std::vector<uchar4> in = {make_uchar4(0, 0, 0, 0), make_uchar4(255, 255, 255, 0)};
  const std::vector<uchar4> out = run_gauss(in, 2, 1, 1.0f, 1);
  double right = 0.0, all = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const double wt = std::exp(-(dx * dx + dy * dy) / 2.0);
      all += wt;
      if (dx == 1) right += wt;
    }
  }
  const double mean = 255.0 * right / all;
  ASSERT_GT(mean - std::floor(mean), 0.5);  // rounding would give the next integer
  EXPECT_EQ(out[0].x, static_cast<int>(std::floor(mean)));
  EXPECT_EQ(out[0].y, static_cast<int>(std::floor(mean)));
  EXPECT_EQ(out[0].w, 0);
}

TEST(GaussFilterCases, CornerPixelRepeatsForOutsidePositions) {
  // Only the corner is bright.  At (0, 0) with radius 2 the corner is read at
  // every position with dx <= 0 and dy <= 0 (9 of 25), each with its weight.
  const int w = 6, h = 5;
  std::vector<uchar4> in(w * h, make_uchar4(0, 0, 0, 0));
  in[0] = make_uchar4(200, 100, 50, 0);
  const std::vector<uchar4> out = run_gauss(in, w, h, 0.5f, 2);
  double corner = 0.0, all = 0.0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const double wt = std::exp(-2.0 * (dx * dx + dy * dy));
      all += wt;
      if (dx <= 0 && dy <= 0) corner += wt;
    }
  }
  EXPECT_EQ(out[0].x, static_cast<int>(200.0 * corner / all));
  EXPECT_EQ(out[0].y, static_cast<int>(100.0 * corner / all));
  EXPECT_EQ(out[0].z, static_cast<int>(50.0 * corner / all));
  // Far from the corner nothing of it remains (weight e^-2*(9+9) is below a byte).
  EXPECT_EQ(out[static_cast<size_t>(4) * w + 5].x, 0);
}

// ------------------------------------------------------------ bilinear resize (uchar4)

struct resize_case {
  int in_w, in_h, out_w, out_h;
  float factor;
};

class BilinearResizeBytes : public ::testing::TestWithParam<resize_case> {};

TEST_P(BilinearResizeBytes, MatchesClampedReference) {
  const resize_case c = GetParam();
  const std::vector<uchar4> in = random_image(c.in_w, c.in_h, 5, false);
  device_image<uchar4> src(c.in_w, c.in_h);
  device_image<uchar4> dst(c.out_w, c.out_h);
  src.upload(in);
  rux_bilinear_resize(dst.ptr, dst.pitch, c.out_h, c.out_w, src.ptr, src.pitch, c.in_h, c.in_w,
                      c.factor);
  EXPECT_EQ(first_difference(dst.download(),
                             ref_resize(in, c.in_w, c.in_h, c.out_w, c.out_h, c.factor)),
            -1);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, BilinearResizeBytes,
    ::testing::Values(resize_case{640, 48, 320, 24, 0.5f}, resize_case{320, 24, 160, 12, 0.50078125f},
                      resize_case{37, 21, 18, 10, 0.5f}, resize_case{5, 3, 2, 1, 0.5f},
                      resize_case{10, 7, 20, 14, 2.0f}, resize_case{1, 1, 3, 2, 2.0f}));

TEST(BilinearResizeCases, HalfFactorPicksOddPixels) {
  // fx = 2x + 1 is whole: output (x, y) is input (2x + 1, 2y + 1) exactly.
  const int in_w = 41, in_h = 17;  // odd sizes: the last input column is never used
  const std::vector<uchar4> in = random_image(in_w, in_h, 9, false);
  device_image<uchar4> src(in_w, in_h);
  device_image<uchar4> dst(in_w / 2, in_h / 2);
  src.upload(in);
  rux_bilinear_resize(dst.ptr, dst.pitch, dst.h, dst.w, src.ptr, src.pitch, in_h, in_w, 0.5f);
  const std::vector<uchar4> out = dst.download();
  for (int y = 0; y < dst.h; ++y) {
    for (int x = 0; x < dst.w; ++x) {
      ASSERT_TRUE(same(out[static_cast<size_t>(y) * dst.w + x],
                       in[static_cast<size_t>(2 * y + 1) * in_w + 2 * x + 1]))
          << x << "," << y;
    }
  }
}

TEST(BilinearResizeCases, ThreadCountDoesNotChangeTheResult) {
  const std::vector<uchar4> in = random_image(320, 40, 3, true);
  device_image<uchar4> src(320, 40);
  device_image<uchar4> dst(160, 20);
  src.upload(in);
  std::vector<uchar4> results[2];
  for (int threads = 1; threads <= 2; ++threads) {
    omp_set_num_threads(threads);
    rux_bilinear_resize(dst.ptr, dst.pitch, 20, 160, src.ptr, src.pitch, 40, 320, 0.50078125f);
    results[threads - 1] = dst.download();
  }
  omp_set_num_threads(2);
  EXPECT_EQ(first_difference(results[0], results[1]), -1);
}

// ------------------------------------------------------------ flow resize and scaling (float2)

std::vector<float2> integer_flow(int w, int h) {
  std::vector<float2> f(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t v = rux_test_hash(x, y, 21);
      f[static_cast<size_t>(y) * w + x] =
          make_float2(static_cast<float>(static_cast<int>(v % 41) - 20),
                      static_cast<float>(static_cast<int>((v >> 8) % 41) - 20));
    }
  }
  return f;
}

// Mean of the input columns that output column x of a doubling resize uses:
// column 0 -> in(0); 2k + 1 -> in(k); 2k (k >= 1) -> (in(k - 1) + in(k)) / 2,
// an index past the end clamped to the last column.
struct two_taps {
  int a, b;
};
two_taps doubling_taps(int x, int n_in) {
  if (x == 0) return {0, 0};
  if (x % 2 == 1) {
    const int k = clampi((x - 1) / 2, 0, n_in - 1);
    return {k, k};
  }
  return {clampi(x / 2 - 1, 0, n_in - 1), clampi(x / 2, 0, n_in - 1)};
}

TEST(FlowResize, DoublingAveragesOneTwoOrFourVectors) {
  // 641 x 481 over 320 x 240 as at level 0 under level 1, scaled down to keep
  // the test quick: 41 x 9 over 20 x 4 has the same odd-width clamping.
  const int in_w = 20, in_h = 4, out_w = 41, out_h = 9;
  const std::vector<float2> in = integer_flow(in_w, in_h);
  float2* d_in = nullptr;
  float2* d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_in, in.size() * sizeof(float2)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, static_cast<size_t>(out_w) * out_h * sizeof(float2)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, in.data(), in.size() * sizeof(float2), cudaMemcpyHostToDevice),
            cudaSuccess);
  rux_bilinear_resize(d_out, out_h, out_w, d_in, in_h, in_w, 2.0f);
  std::vector<float2> out(static_cast<size_t>(out_w) * out_h);
  ASSERT_EQ(cudaMemcpy(out.data(), d_out, out.size() * sizeof(float2), cudaMemcpyDeviceToHost),
            cudaSuccess);
  // Integer inputs with weights 1, 1/2, 1/4: the means are exact in float.
  for (int y = 0; y < out_h; ++y) {
    const two_taps ty = doubling_taps(y, in_h);
    for (int x = 0; x < out_w; ++x) {
      const two_taps tx = doubling_taps(x, in_w);
      auto at = [&](int xx, int yy) { return in[static_cast<size_t>(yy) * in_w + xx]; };
      const float eu =
          (at(tx.a, ty.a).x + at(tx.b, ty.a).x + at(tx.a, ty.b).x + at(tx.b, ty.b).x) / 4.0f;
      const float ev =
          (at(tx.a, ty.a).y + at(tx.b, ty.a).y + at(tx.a, ty.b).y + at(tx.b, ty.b).y) / 4.0f;
      ASSERT_EQ(out[static_cast<size_t>(y) * out_w + x].x, eu) << x << "," << y;
      ASSERT_EQ(out[static_cast<size_t>(y) * out_w + x].y, ev) << x << "," << y;
    }
  }
  // The last column (40, at fx = 19.5) copies the last input column.
  EXPECT_EQ(out[40].x, in[19].x);
  cudaFree(d_in);
  cudaFree(d_out);
}

TEST(FlowResize, KernelHonoursPitchesLargerThanTheRow) {
  // The kernel itself with pitched fields (the launcher only sees packed ones).
  const int in_w = 7, in_h = 5, out_w = 14, out_h = 10;
  const std::vector<float2> in = integer_flow(in_w, in_h);
  device_image<float2> src(in_w, in_h);
  device_image<float2> dst(out_w, out_h);
  ASSERT_GT(src.pitch_elems(), static_cast<unsigned>(in_w));
  src.upload(in);
  float2* out_ptr = dst.ptr;
  const float2* in_ptr = src.ptr;
  const unsigned op = dst.pitch_elems(), ip = src.pitch_elems();
  rux_launch(rux_pixel_grid(out_w, out_h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_bilinear_resize<float2, float2>(t, out_ptr, op, out_h, out_w, in_ptr, ip, in_h, in_w,
                                           2.0f);
  });
  const std::vector<float2> out = dst.download();
  for (int y = 0; y < out_h; ++y) {
    const two_taps ty = doubling_taps(y, in_h);
    for (int x = 0; x < out_w; ++x) {
      const two_taps tx = doubling_taps(x, in_w);
      auto at = [&](int xx, int yy) { return in[static_cast<size_t>(yy) * in_w + xx]; };
      const float eu =
          (at(tx.a, ty.a).x + at(tx.b, ty.a).x + at(tx.a, ty.b).x + at(tx.b, ty.b).x) / 4.0f;
      ASSERT_EQ(out[static_cast<size_t>(y) * out_w + x].x, eu) << x << "," << y;
    }
  }
}

struct scale_case {
  float factor;
  bool in_place;
};

class MultiplyScalar : public ::testing::TestWithParam<scale_case> {};

TEST_P(MultiplyScalar, ScalesBothComponents) {
  const scale_case c = GetParam();
  const int w = 19, h = 6;
  const std::vector<float2> in = integer_flow(w, h);
  float2* d_in = nullptr;
  float2* d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_in, in.size() * sizeof(float2)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, in.size() * sizeof(float2)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, in.data(), in.size() * sizeof(float2), cudaMemcpyHostToDevice),
            cudaSuccess);
  float2* target = c.in_place ? d_in : d_out;
  rux_multiply_scalar(target, d_in, c.factor, h, w);
  std::vector<float2> out(in.size());
  ASSERT_EQ(cudaMemcpy(out.data(), target, out.size() * sizeof(float2), cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i].x, in[i].x * c.factor);
    ASSERT_EQ(out[i].y, in[i].y * c.factor);
  }
  cudaFree(d_in);
  cudaFree(d_out);
}

INSTANTIATE_TEST_SUITE_P(Factors, MultiplyScalar,
                         ::testing::Values(scale_case{2.0f, true}, scale_case{2.0f, false},
                                           scale_case{-0.5f, false}, scale_case{0.0f, true}));

TEST(MultiplyScalarKernel, HonoursPitchesAndLeavesPaddingAlone) {
  const int w = 5, h = 4;
  device_image<float2> field(w, h);
  ASSERT_GT(field.pitch_elems(), static_cast<unsigned>(w));
  // Fill the whole allocation, padding included, with a sentinel pattern.
  const size_t total = static_cast<size_t>(field.pitch_elems()) * h;
  std::vector<float2> raw(total, make_float2(7.0f, -7.0f));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) raw[static_cast<size_t>(y) * field.pitch_elems() + x] = make_float2(x, y);
  }
  ASSERT_EQ(cudaMemcpy(field.ptr, raw.data(), total * sizeof(float2), cudaMemcpyHostToDevice),
            cudaSuccess);
  float2* p = field.ptr;
  const unsigned pitch = field.pitch_elems();
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_multiply_scalar<float2, float2>(t, p, pitch, p, pitch, 3.0f, h, w);
  });
  std::vector<float2> out(total);
  ASSERT_EQ(cudaMemcpy(out.data(), field.ptr, total * sizeof(float2), cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (int y = 0; y < h; ++y) {
    for (unsigned x = 0; x < pitch; ++x) {
      const float2 v = out[static_cast<size_t>(y) * pitch + x];
      if (x < static_cast<unsigned>(w)) {
        EXPECT_EQ(v.x, 3.0f * x);
        EXPECT_EQ(v.y, 3.0f * y);
      } else {
        EXPECT_EQ(v.x, 7.0f);
        EXPECT_EQ(v.y, -7.0f);
      }
    }
  }
}

// ------------------------------------------------------------ pyramid

struct pyramid_case {
  int w, h;
  float level2_factor;  // 0.25 * w / (w / 2)
};

class Pyramid : public ::testing::TestWithParam<pyramid_case> {};

TEST_P(Pyramid, LevelsFollowFilterThenResize) {
  const pyramid_case c = GetParam();
  const int lw[3] = {c.w, c.w / 2, c.w / 4};
  const int lh[3] = {c.h, c.h / 2, c.h / 4};
  size_t pitches[3] = {0, 0, 0};
  uchar4* pyr[3];
  uchar4* scratch[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cudaMallocPitch(&pyr[i], &pitches[i], sizeof(uchar4) * lw[i], lh[i]), cudaSuccess);
    size_t scratch_pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&scratch[i], &scratch_pitch, sizeof(uchar4) * lw[i], lh[i]),
              cudaSuccess);
    ASSERT_EQ(scratch_pitch, pitches[i]);
  }
  // Level 0 as the estimator leaves it: the frame smoothed with sigma 0.5.
  const std::vector<uchar4> frame = random_image(c.w, c.h, 77, true);
  const std::vector<uchar4> level0 = ref_gauss(frame, c.w, c.h, 0.5f, 2);
  ASSERT_EQ(cudaMemcpy2D(pyr[0], pitches[0], level0.data(), sizeof(uchar4) * c.w,
                         sizeof(uchar4) * c.w, c.h, cudaMemcpyHostToDevice),
            cudaSuccess);

  rux_build_pyramid(pyr, pyr[0], scratch, 3, lh, lw, pitches, 0.5f);

  std::vector<uchar4> got[3];
  for (int i = 0; i < 3; ++i) {
    got[i].resize(static_cast<size_t>(lw[i]) * lh[i]);
    ASSERT_EQ(cudaMemcpy2D(got[i].data(), sizeof(uchar4) * lw[i], pyr[i], pitches[i],
                           sizeof(uchar4) * lw[i], lh[i], cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  EXPECT_EQ(first_difference(got[0], level0), -1);  // the source is level 0 itself

  // Level 1: level 0 filtered with sigma 1, radius 3, sampled at (2x+1, 2y+1).
  const std::vector<uchar4> f0 = ref_gauss(level0, lw[0], lh[0], 1.0f, 3);
  for (int y = 0; y < lh[1]; ++y) {
    for (int x = 0; x < lw[1]; ++x) {
      ASSERT_TRUE(same(got[1][static_cast<size_t>(y) * lw[1] + x],
                       f0[static_cast<size_t>(2 * y + 1) * lw[0] + 2 * x + 1]))
          << x << "," << y;
    }
  }
  // Level 2: level 1 filtered the same way, resized with one factor for both
  // axes derived from the widths.
  const std::vector<uchar4> f1 = ref_gauss(got[1], lw[1], lh[1], 1.0f, 3);
  EXPECT_EQ(first_difference(got[2], ref_resize(f1, lw[1], lh[1], lw[2], lh[2], c.level2_factor)),
            -1);
  const bool even = c.w % 2 == 0;
  EXPECT_EQ(first_difference(got[2], ref_resize(f1, lw[1], lh[1], lw[2], lh[2], 0.5f)) == -1,
            even);
  for (int i = 0; i < 3; ++i) {
    for (const uchar4& p : got[i]) ASSERT_EQ(p.w, 0) << "level " << i;
  }
  for (int i = 0; i < 3; ++i) {
    cudaFree(pyr[i]);
    cudaFree(scratch[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, Pyramid,
                         ::testing::Values(pyramid_case{640, 480, 0.5f},
                                           pyramid_case{641, 481, 0.50078125f},
                                           pyramid_case{66, 35, 0.5f},
                                           pyramid_case{67, 36, 0.25f * 67 / 33}));

// ------------------------------------------------------------ vector and scalar paths
//
// The filter launcher runs interior pixels 16 per AVX-512 vector where the
// CPU has them, edge pixels (whose windows clamp) on a table-driven scalar
// pixel, and the original per-pixel kernel when the scalar paths are
// forced.  Every combination must equal the reference bit for bit, with one
// or two worker threads.

class GaussFilterPaths : public ::testing::TestWithParam<gauss_case> {};

TEST_P(GaussFilterPaths, VectorAndScalarPathsMatchReferenceWithOneAndTwoThreads) {
  const gauss_case c = GetParam();
  const std::vector<uchar4> in = random_image(c.w, c.h, 29, false);
  const std::vector<uchar4> ref = ref_gauss(in, c.w, c.h, c.sigma, c.radius);
  for (const bool scalar : {false, true}) {
    const rux_simd::scoped_scalar path(scalar);
    for (int threads = 1; threads <= 2; ++threads) {
      omp_set_num_threads(threads);
      const std::vector<uchar4> got = run_gauss(in, c.w, c.h, c.sigma, c.radius);
      const long i = first_difference(got, ref);
      EXPECT_EQ(i, -1) << (scalar ? "scalar" : "vector") << " path, " << threads
                       << " threads, pixel (" << (i < 0 ? 0 : i % c.w) << ", "
                       << (i < 0 ? 0 : i / c.w) << ")";
    }
  }
  omp_set_num_threads(2);
}

// Widths around the vector width: no interior vector (16 wide, radius 3),
// exactly one (22 wide), vectors plus scalar tails (127, 300), and windows
// taller than the image (2 and 4 rows).
INSTANTIATE_TEST_SUITE_P(
    Sizes, GaussFilterPaths,
    ::testing::Values(gauss_case{127, 61, 1.0f, 3}, gauss_case{127, 61, 0.5f, 2},
                      gauss_case{16, 5, 1.0f, 3}, gauss_case{22, 4, 1.0f, 3},
                      gauss_case{21, 9, 0.5f, 2}, gauss_case{300, 7, 1.0f, 3},
                      gauss_case{64, 2, 1.0f, 3}, gauss_case{5, 40, 0.5f, 2}));

TEST(GaussFilterPathsCases, SaturatedChannelsTruncateAlikeOnBothPaths) {
  // Blocks of 0 and 255 in every channel: weighted means at exactly 255 or
  // just below an integer, where a division or truncation that differed
  // between the paths would show.
  const int w = 83, h = 29;
  std::vector<uchar4> in(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char v = ((x / 5) + (y / 3)) % 3 == 0 ? 0 : 255;
      in[static_cast<size_t>(y) * w + x] = make_uchar4(v, 255, static_cast<unsigned char>(255 - v), v);
    }
  }
  for (const float sigma : {0.5f, 1.0f}) {
    const int radius = sigma < 1.0f ? 2 : 3;
    const std::vector<uchar4> ref = ref_gauss(in, w, h, sigma, radius);
    for (const bool scalar : {false, true}) {
      const rux_simd::scoped_scalar path(scalar);
      EXPECT_EQ(first_difference(run_gauss(in, w, h, sigma, radius), ref), -1)
          << (scalar ? "scalar" : "vector") << " path, sigma " << sigma;
    }
  }
}

// The launchers against their per-pixel kernels run directly, bit for bit:
// rows that end inside a vector, images smaller than the window, bands of
// rows cut short by the image, and alpha zero, random, or nonzero at one
// pixel only (so that some rows' windows see alpha and others do not).

enum class alpha_fill { zero, random, one_pixel };

struct kernel_gauss_case {
  int w, h;
  float sigma;
  int radius;
  alpha_fill alpha;
};

class GaussFilterAgainstKernel : public ::testing::TestWithParam<kernel_gauss_case> {};

TEST_P(GaussFilterAgainstKernel, LauncherEqualsPerPixelKernel) {
  const kernel_gauss_case c = GetParam();
  std::vector<uchar4> in = random_image(c.w, c.h, 41, c.alpha != alpha_fill::random);
  if (c.alpha == alpha_fill::one_pixel) in[static_cast<size_t>(c.h / 2) * c.w + c.w / 2].w = 200;
  device_image<uchar4> src(c.w, c.h);
  device_image<uchar4> dst(c.w, c.h);
  src.upload(in);
  uchar4* out_ptr = dst.ptr;
  const uchar4* in_ptr = src.ptr;
  const unsigned pitch = src.pitch_elems();
  const int w = c.w, h = c.h;
  const float sigma = c.sigma, radius = static_cast<float>(c.radius);
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_gauss_filter<uchar4, uchar4>(t, out_ptr, pitch, in_ptr, pitch, h, w, sigma, radius);
  });
  const std::vector<uchar4> expected = dst.download();
  const std::vector<uchar4> got = run_gauss(in, c.w, c.h, c.sigma, c.radius);
  const long i = first_difference(got, expected);
  EXPECT_EQ(i, -1) << "pixel (" << (i < 0 ? 0 : i % c.w) << ", " << (i < 0 ? 0 : i / c.w) << ")";
  if (c.alpha == alpha_fill::one_pixel) {
    EXPECT_GT(got[static_cast<size_t>(c.h / 2) * c.w + c.w / 2].w, 0);  // alpha was filtered
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GaussFilterAgainstKernel,
    ::testing::Values(kernel_gauss_case{4, 4, 0.5f, 2, alpha_fill::random},
                      kernel_gauss_case{5, 3, 1.0f, 3, alpha_fill::random},
                      kernel_gauss_case{1, 1, 1.0f, 3, alpha_fill::one_pixel},
                      kernel_gauss_case{3, 7, 0.5f, 2, alpha_fill::zero},
                      kernel_gauss_case{15, 18, 1.0f, 3, alpha_fill::one_pixel},
                      kernel_gauss_case{17, 33, 0.5f, 2, alpha_fill::one_pixel},
                      kernel_gauss_case{31, 5, 1.0f, 3, alpha_fill::zero},
                      kernel_gauss_case{65, 40, 1.0f, 3, alpha_fill::random},
                      kernel_gauss_case{100, 37, 0.5f, 2, alpha_fill::zero}));

class BilinearResizeAgainstKernel : public ::testing::TestWithParam<resize_case> {};

TEST_P(BilinearResizeAgainstKernel, LauncherEqualsPerPixelKernel) {
  const resize_case c = GetParam();
  device_image<uchar4> src(c.in_w, c.in_h);
  device_image<uchar4> dst(c.out_w, c.out_h);
  src.upload(random_image(c.in_w, c.in_h, 43, false));
  uchar4* out_ptr = dst.ptr;
  const uchar4* in_ptr = src.ptr;
  const unsigned op = dst.pitch_elems(), ip = src.pitch_elems();
  rux_launch(rux_pixel_grid(c.out_w, c.out_h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_bilinear_resize<uchar4, uchar4>(t, out_ptr, op, c.out_h, c.out_w, in_ptr, ip, c.in_h,
                                           c.in_w, c.factor);
  });
  const std::vector<uchar4> expected = dst.download();
  rux_bilinear_resize(dst.ptr, dst.pitch, c.out_h, c.out_w, src.ptr, src.pitch, c.in_h, c.in_w,
                      c.factor);
  EXPECT_EQ(first_difference(dst.download(), expected), -1);
}

// Fractions of every kind, samples past the last pixel, and rows ending
// inside a vector.
INSTANTIATE_TEST_SUITE_P(
    Factors, BilinearResizeAgainstKernel,
    ::testing::Values(resize_case{33, 18, 16, 9, 0.515625f}, resize_case{40, 21, 15, 8, 0.37f},
                      resize_case{7, 5, 19, 13, 2.7f}, resize_case{1, 1, 17, 3, 2.0f}));

TEST(PyramidPaths, VectorAndScalarPathsBuildIdenticalLevels) {
  for (const int w : {641, 66}) {
    const int h = w == 641 ? 481 : 35;
    const int lw[3] = {w, w / 2, w / 4};
    const int lh[3] = {h, h / 2, h / 4};
    const std::vector<uchar4> frame = random_image(w, h, 5, true);
    std::vector<uchar4> levels[2][3];
    for (const bool scalar : {false, true}) {
      const rux_simd::scoped_scalar path(scalar);
      size_t pitches[3] = {0, 0, 0};
      uchar4* pyr[3];
      uchar4* scratch[3];
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cudaMallocPitch(&pyr[i], &pitches[i], sizeof(uchar4) * lw[i], lh[i]),
                  cudaSuccess);
        size_t scratch_pitch = 0;
        ASSERT_EQ(cudaMallocPitch(&scratch[i], &scratch_pitch, sizeof(uchar4) * lw[i], lh[i]),
                  cudaSuccess);
      }
      device_image<uchar4> src(w, h);
      src.upload(frame);
      rux_gauss_filter(pyr[0], src.ptr, pitches[0], h, w, 0.5f, 2);
      rux_build_pyramid(pyr, pyr[0], scratch, 3, lh, lw, pitches, 0.5f);
      for (int i = 0; i < 3; ++i) {
        std::vector<uchar4>& got = levels[scalar ? 1 : 0][i];
        got.resize(static_cast<size_t>(lw[i]) * lh[i]);
        ASSERT_EQ(cudaMemcpy2D(got.data(), sizeof(uchar4) * lw[i], pyr[i], pitches[i],
                               sizeof(uchar4) * lw[i], lh[i], cudaMemcpyDeviceToHost),
                  cudaSuccess);
        cudaFree(pyr[i]);
        cudaFree(scratch[i]);
      }
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(first_difference(levels[0][i], levels[1][i]), -1) << w << " wide, level " << i;
    }
  }
}

TEST(PyramidCases, OddWidthLastColumnAndFirstRowBlend) {
  // 641 wide: level 2 uses 0.50078125, so its last column samples level-1
  // column 318.5 and its first row level-1 row 0.9969 (blending rows 0 and 1).
  const int w = 641, h = 481;
  const int lw[3] = {w, w / 2, w / 4};
  const int lh[3] = {h, h / 2, h / 4};
  size_t pitches[3];
  uchar4* pyr[3];
  uchar4* scratch[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cudaMallocPitch(&pyr[i], &pitches[i], sizeof(uchar4) * lw[i], lh[i]), cudaSuccess);
    ASSERT_EQ(cudaMallocPitch(&scratch[i], &pitches[i], sizeof(uchar4) * lw[i], lh[i]),
              cudaSuccess);
  }
  // Red steps up between level-0 columns 637 and 638, green between rows 1
  // and 2, so level-1 columns 318 / 319 and rows 0 / 1 differ clearly.
  std::vector<uchar4> frame(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      frame[static_cast<size_t>(y) * w + x] =
          make_uchar4(x >= 638 ? 250 : 10, y >= 2 ? 250 : 10, 0, 0);
    }
  }
  // A separate source: the pyramid copies it into level 0 first.
  uchar4* source = nullptr;
  size_t source_pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&source, &source_pitch, sizeof(uchar4) * w, h), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2D(source, source_pitch, frame.data(), sizeof(uchar4) * w,
                         sizeof(uchar4) * w, h, cudaMemcpyHostToDevice),
            cudaSuccess);
  rux_build_pyramid(pyr, source, scratch, 3, lh, lw, pitches, 0.5f);

  std::vector<uchar4> l0(static_cast<size_t>(w) * h);
  ASSERT_EQ(cudaMemcpy2D(l0.data(), sizeof(uchar4) * w, pyr[0], pitches[0], sizeof(uchar4) * w, h,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(first_difference(l0, frame), -1);

  std::vector<uchar4> l1(static_cast<size_t>(lw[1]) * lh[1]);
  std::vector<uchar4> l2(static_cast<size_t>(lw[2]) * lh[2]);
  ASSERT_EQ(cudaMemcpy2D(l1.data(), sizeof(uchar4) * lw[1], pyr[1], pitches[1],
                         sizeof(uchar4) * lw[1], lh[1], cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy2D(l2.data(), sizeof(uchar4) * lw[2], pyr[2], pitches[2],
                         sizeof(uchar4) * lw[2], lh[2], cudaMemcpyDeviceToHost),
            cudaSuccess);
  // Level 1's last column samples level-0 column 639 (of the filtered frame).
  const std::vector<uchar4> f0 = ref_gauss(frame, w, h, 1.0f, 3);
  EXPECT_EQ(l1[lw[1] - 1].x, f0[static_cast<size_t>(1) * w + 639].x);

  const std::vector<uchar4> f1 = ref_gauss(l1, lw[1], lh[1], 1.0f, 3);
  const int y = 40;
  const int a = f1[static_cast<size_t>(2 * y + 1) * lw[1] + 318].x;
  const int b = f1[static_cast<size_t>(2 * y + 1) * lw[1] + 319].x;
  const int last = l2[static_cast<size_t>(y) * lw[2] + lw[2] - 1].x;
  ASSERT_LT(a, b);  // the ramp rises over the two columns
  EXPECT_GE(last, a);
  EXPECT_LE(last, b);
  // ax = 318.5008 - 318; +-1 for the truncation to a byte.
  EXPECT_NEAR(last, a + (b - a) * 0.5008, 1.0);

  const int r0 = f1[static_cast<size_t>(0) * lw[1] + 21].y;  // green is constant along rows
  const int r1 = f1[static_cast<size_t>(1) * lw[1] + 21].y;
  ASSERT_LT(r0, r1);
  EXPECT_NEAR(l2[10].y, r0 + (r1 - r0) * 0.99688, 1.0);  // ay = 0.99688, +-1 as above

  for (int i = 0; i < 3; ++i) {
    cudaFree(pyr[i]);
    cudaFree(scratch[i]);
  }
  cudaFree(source);
}

}  // namespace
