// Gaussian filter, bilinear resize, scaling and the colour pyramid.
//
// Byte images compare exactly.  The scalar references below run the same
// single-precision operations in the same order as the description of each
// kernel, so float results compare exactly too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <cstring>
#include <memory>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "basic/rux_image_kernels.h"
#include "support/rux_test_fields.h"
#include "support/rux_test_paths.h"
#include "support/rux_test_values.h"

namespace {

// ------------------------------------------------------------ helpers

// Device images here are pitched (rux_device_field's default): the runtime
// rounds rows up to 256 bytes, so every image has a pitch larger than its
// row unless the row is a multiple of 256 bytes.
template <class T>
using device_image = rux_device_field<T>;

// Pseudo-random colour image; channel 3 random too unless `alpha_zero`.
std::vector<uchar4> random_image(int w, int h, uint32_t seed, bool alpha_zero) {
  return rux_test_image(w, h, seed, alpha_zero);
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
void PrintTo(const gauss_case& c, std::ostream* os) {
  *os << std::to_string(c.w) + "x" + std::to_string(c.h) + "_sigma" + rux_name_part(c.sigma) +
         "_r" + std::to_string(c.radius);
}

class GaussFilter : public ::testing::TestWithParam<gauss_case> {};

TEST_P(GaussFilter, MatchesClampedReference) {
  const gauss_case c = GetParam();
  const std::vector<uchar4> in = random_image(c.w, c.h, 11, false);
  const std::vector<uchar4> out = run_gauss(in, c.w, c.h, c.sigma, c.radius);
  const std::vector<uchar4> ref = ref_gauss(in, c.w, c.h, c.sigma, c.radius);
  EXPECT_TRUE(rux_same_field(ref, out, c.w));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GaussFilter,
                         ::testing::Values(gauss_case{37, 23, 0.5f, 2}, gauss_case{37, 23, 1.0f, 3},
                                           gauss_case{1, 9, 1.0f, 3}, gauss_case{9, 1, 0.5f, 2},
                                           gauss_case{1, 1, 1.0f, 3}, gauss_case{70, 3, 1.0f, 3}),
                         rux_case_namer());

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
void PrintTo(const resize_case& c, std::ostream* os) {
  *os << std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + "_to_" + std::to_string(c.out_w) +
         "x" + std::to_string(c.out_h) + "_f" + rux_name_part(c.factor);
}

// Every case on every path; the last case also with one and with two worker
// threads.
using BilinearResizeBytes = rux_path_suite<resize_case>;

TEST_P(BilinearResizeBytes, MatchesClampedReference) {
  const resize_case c = test_case();
  const std::vector<uchar4> in = random_image(c.in_w, c.in_h, 5, false);
  device_image<uchar4> src(c.in_w, c.in_h);
  device_image<uchar4> dst(c.out_w, c.out_h);
  src.upload(in);
  rux_bilinear_resize(dst.ptr, dst.pitch, c.out_h, c.out_w, src.ptr, src.pitch, c.in_h, c.in_w,
                      c.factor);
  EXPECT_TRUE(rux_same_field(ref_resize(in, c.in_w, c.in_h, c.out_w, c.out_h, c.factor),
                             dst.download(), c.out_w));
}

std::vector<rux_run<resize_case>> bilinear_resize_runs() {
  std::vector<rux_run<resize_case>> runs = rux_runs<resize_case>(
      {{640, 48, 320, 24, 0.5f},
       {320, 24, 160, 12, 0.50078125f},
       {37, 21, 18, 10, 0.5f},
       {5, 3, 2, 1, 0.5f},
       {10, 7, 20, 14, 2.0f},
       {1, 1, 3, 2, 2.0f}},
      rux_test_paths(), {0});
  for (const rux_run<resize_case>& r :
       rux_runs<resize_case>({{320, 40, 160, 20, 0.50078125f}}, rux_test_paths(), {1, 2})) {
    runs.push_back(r);
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Factors, BilinearResizeBytes, ::testing::ValuesIn(bilinear_resize_runs()),
                         rux_run_namer());

TEST(BilinearResizeCases, HalfFactorPicksOddPixels) {
  // fx = 2x + 1 is whole: output (x, y) is input (2x + 1, 2y + 1) exactly.
  const int in_w = 41, in_h = 17;  // odd sizes: the last input column is never used
  const std::vector<uchar4> in = random_image(in_w, in_h, 9, false);
  device_image<uchar4> src(in_w, in_h);
  device_image<uchar4> dst(in_w / 2, in_h / 2);
  src.upload(in);
  rux_bilinear_resize(dst.ptr, dst.pitch, dst.h, dst.w, src.ptr, src.pitch, in_h, in_w, 0.5f);
  std::vector<uchar4> odd(static_cast<size_t>(dst.w) * dst.h);
  for (int y = 0; y < dst.h; ++y) {
    for (int x = 0; x < dst.w; ++x) {
      odd[static_cast<size_t>(y) * dst.w + x] =
          in[static_cast<size_t>(2 * y + 1) * in_w + 2 * x + 1];
    }
  }
  EXPECT_TRUE(rux_same_field(odd, dst.download(), dst.w));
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

// A doubling resize of a field of integer vectors: with weights 1, 1/2 and
// 1/4 the means are exact in float.
std::vector<float2> ref_doubled(const std::vector<float2>& in, int in_w, int in_h, int out_w,
                                int out_h) {
  std::vector<float2> out(static_cast<size_t>(out_w) * out_h);
  auto at = [&](int x, int y) { return in[static_cast<size_t>(y) * in_w + x]; };
  for (int y = 0; y < out_h; ++y) {
    const two_taps ty = doubling_taps(y, in_h);
    for (int x = 0; x < out_w; ++x) {
      const two_taps tx = doubling_taps(x, in_w);
      const float u =
          (at(tx.a, ty.a).x + at(tx.b, ty.a).x + at(tx.a, ty.b).x + at(tx.b, ty.b).x) / 4.0f;
      const float v =
          (at(tx.a, ty.a).y + at(tx.b, ty.a).y + at(tx.a, ty.b).y + at(tx.b, ty.b).y) / 4.0f;
      out[static_cast<size_t>(y) * out_w + x] = make_float2(u, v);
    }
  }
  return out;
}

TEST(FlowResize, DoublingAveragesOneTwoOrFourVectors) {
  // 641 x 481 over 320 x 240 as at level 0 under level 1, scaled down to keep
  // the test quick: 41 x 9 over 20 x 4 has the same odd-width clamping.
  const int in_w = 20, in_h = 4, out_w = 41, out_h = 9;
  const std::vector<float2> in = integer_flow(in_w, in_h);
  rux_device_field<float2> d_in(in_w, in_h, rux_layout::packed);
  rux_device_field<float2> d_out(out_w, out_h, rux_layout::packed);
  d_in.upload(in);
  rux_bilinear_resize(d_out.ptr, out_h, out_w, d_in.ptr, in_h, in_w, 2.0f);
  const std::vector<float2> out = d_out.download();
  EXPECT_TRUE(rux_same_field(ref_doubled(in, in_w, in_h, out_w, out_h), out, out_w));
  // The last column (40, at fx = 19.5) copies the last input column.
  EXPECT_EQ(out[40].x, in[19].x);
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
  EXPECT_TRUE(rux_same_field(ref_doubled(in, in_w, in_h, out_w, out_h), dst.download(), out_w));
}

struct scale_case {
  float factor;
  bool in_place;
};
void PrintTo(const scale_case& c, std::ostream* os) {
  *os << rux_name_part(c.factor) + (c.in_place ? "_in_place" : "_separate");
}

class MultiplyScalar : public ::testing::TestWithParam<scale_case> {};

TEST_P(MultiplyScalar, ScalesBothComponents) {
  const scale_case c = GetParam();
  const int w = 19, h = 6;
  const std::vector<float2> in = integer_flow(w, h);
  rux_device_field<float2> d_in(w, h, rux_layout::packed);
  rux_device_field<float2> d_out(w, h, rux_layout::packed);
  d_in.upload(in);
  rux_device_field<float2>& target = c.in_place ? d_in : d_out;
  rux_multiply_scalar(target.ptr, d_in.ptr, c.factor, h, w);
  std::vector<float2> want(in.size());
  for (size_t i = 0; i < in.size(); ++i) want[i] = make_float2(in[i].x * c.factor, in[i].y * c.factor);
  EXPECT_TRUE(rux_same_field(want, target.download(), w));
}

INSTANTIATE_TEST_SUITE_P(Factors, MultiplyScalar,
                         ::testing::Values(scale_case{2.0f, true}, scale_case{2.0f, false},
                                           scale_case{-0.5f, false}, scale_case{0.0f, true}),
                         rux_case_namer());

TEST(MultiplyScalarKernel, HonoursPitchesAndLeavesPaddingAlone) {
  const int w = 5, h = 4;
  // Rows of 32 elements (a 256-byte pitch); the padding holds a sentinel.
  device_image<float2> field(w, h, 32u, make_float2(7.0f, -7.0f));
  std::vector<float2> packed(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) packed[static_cast<size_t>(y) * w + x] = make_float2(x, y);
  }
  field.upload(packed);
  float2* p = field.ptr;
  const unsigned pitch = field.pitch_elems();
  rux_launch(rux_pixel_grid(w, h), rux_pixel_block(), [=](const rux_thread& t) {
    _d_rux_multiply_scalar<float2, float2>(t, p, pitch, p, pitch, 3.0f, h, w);
  });
  const std::vector<float2> out = field.raw();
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
void PrintTo(const pyramid_case& c, std::ostream* os) {
  *os << std::to_string(c.w) + "x" + std::to_string(c.h);
}

// The three pitched levels (w, w / 2, w / 4 by integer halving) of a
// frame's pyramid and their scratch images, as the estimator holds them.
struct device_pyramid {
  int lw[3], lh[3];
  size_t pitches[3];
  uchar4* levels[3];
  uchar4* scratch[3];
  std::vector<std::unique_ptr<device_image<uchar4>>> owned;

  device_pyramid(int w, int h) {
    for (int i = 0; i < 3; ++i) {
      lw[i] = w >> i;
      lh[i] = h >> i;
      owned.push_back(std::make_unique<device_image<uchar4>>(lw[i], lh[i]));
      levels[i] = owned.back()->ptr;
      pitches[i] = owned.back()->pitch;
      owned.push_back(std::make_unique<device_image<uchar4>>(lw[i], lh[i]));
      scratch[i] = owned.back()->ptr;
      EXPECT_EQ(owned.back()->pitch, pitches[i]);  // the launcher uses one pitch for both
    }
  }
  device_image<uchar4>& level(int i) { return *owned[2 * i]; }
  // Builds levels 1 and 2 from `source` (copied into level 0 first unless
  // it is level 0).
  void build(uchar4* source) {
    rux_build_pyramid(levels, source, scratch, 3, lh, lw, pitches, 0.5f);
  }
  std::vector<uchar4> download(int i) { return level(i).download(); }
};

class Pyramid : public ::testing::TestWithParam<pyramid_case> {};

TEST_P(Pyramid, LevelsFollowFilterThenResize) {
  const pyramid_case c = GetParam();
  device_pyramid pyr(c.w, c.h);
  const int* lw = pyr.lw;
  const int* lh = pyr.lh;
  // Level 0 as the estimator leaves it: the frame smoothed with sigma 0.5.
  const std::vector<uchar4> frame = random_image(c.w, c.h, 77, true);
  const std::vector<uchar4> level0 = ref_gauss(frame, c.w, c.h, 0.5f, 2);
  pyr.level(0).upload(level0);

  pyr.build(pyr.levels[0]);

  std::vector<uchar4> got[3];
  for (int i = 0; i < 3; ++i) got[i] = pyr.download(i);
  EXPECT_TRUE(rux_same_field(level0, got[0], lw[0]));  // the source is level 0 itself

  // Level 1: level 0 filtered with sigma 1, radius 3, sampled at (2x+1, 2y+1).
  const std::vector<uchar4> f0 = ref_gauss(level0, lw[0], lh[0], 1.0f, 3);
  std::vector<uchar4> odd(static_cast<size_t>(lw[1]) * lh[1]);
  for (int y = 0; y < lh[1]; ++y) {
    for (int x = 0; x < lw[1]; ++x) {
      odd[static_cast<size_t>(y) * lw[1] + x] =
          f0[static_cast<size_t>(2 * y + 1) * lw[0] + 2 * x + 1];
    }
  }
  ASSERT_TRUE(rux_same_field(odd, got[1], lw[1]));
  // Level 2: level 1 filtered the same way, resized with one factor for both
  // axes derived from the widths.
  const std::vector<uchar4> f1 = ref_gauss(got[1], lw[1], lh[1], 1.0f, 3);
  EXPECT_TRUE(
      rux_same_field(ref_resize(f1, lw[1], lh[1], lw[2], lh[2], c.level2_factor), got[2], lw[2]));
  const bool even = c.w % 2 == 0;
  EXPECT_EQ(static_cast<bool>(
                rux_same_field(ref_resize(f1, lw[1], lh[1], lw[2], lh[2], 0.5f), got[2], lw[2])),
            even);
  for (int i = 0; i < 3; ++i) {
    for (const uchar4& p : got[i]) ASSERT_EQ(p.w, 0) << "level " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, Pyramid,
                         ::testing::Values(pyramid_case{640, 480, 0.5f},
                                           pyramid_case{641, 481, 0.50078125f},
                                           pyramid_case{66, 35, 0.5f},
                                           pyramid_case{67, 36, 0.25f * 67 / 33}),
                         rux_case_namer());

// ------------------------------------------------------------ vector and scalar paths
//
// On a vector path the filter launcher runs bands of rows through padded
// float planes, a vector of pixels (4, 8 or 16 by target) at a time; on the
// scalar path it launches the per-pixel kernel.  Each path must equal the
// reference bit for bit, with one or two worker threads.

using GaussFilterPaths = rux_path_suite<gauss_case>;

TEST_P(GaussFilterPaths, MatchesReference) {
  const gauss_case c = test_case();
  const std::vector<uchar4> in = random_image(c.w, c.h, 29, false);
  EXPECT_TRUE(rux_same_field(ref_gauss(in, c.w, c.h, c.sigma, c.radius),
                             run_gauss(in, c.w, c.h, c.sigma, c.radius), c.w));
}

// Widths below, at and around the vector widths 4, 8 and 16 (rows ending
// inside a vector: 5, 21, 22, 127, 300; whole vectors: 16, 64), and windows
// taller than the image (2 and 4 rows).
INSTANTIATE_TEST_SUITE_P(
    Sizes, GaussFilterPaths,
    ::testing::ValuesIn(rux_runs<gauss_case>({{127, 61, 1.0f, 3},
                                              {127, 61, 0.5f, 2},
                                              {16, 5, 1.0f, 3},
                                              {22, 4, 1.0f, 3},
                                              {21, 9, 0.5f, 2},
                                              {300, 7, 1.0f, 3},
                                              {64, 2, 1.0f, 3},
                                              {5, 40, 0.5f, 2}},
                                             rux_test_paths(), {1, 2})),
    rux_run_namer());

// Blocks of 0 and 255 in every channel: weighted means at exactly 255 or
// just below an integer, where a division or truncation that differed
// between the paths would show.
using GaussFilterSaturated = rux_path_suite<gauss_case>;

TEST_P(GaussFilterSaturated, TruncatesLikeTheReference) {
  const gauss_case c = test_case();
  const int w = c.w, h = c.h;
  std::vector<uchar4> in(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char v = ((x / 5) + (y / 3)) % 3 == 0 ? 0 : 255;
      in[static_cast<size_t>(y) * w + x] = make_uchar4(v, 255, static_cast<unsigned char>(255 - v), v);
    }
  }
  EXPECT_TRUE(rux_same_field(ref_gauss(in, w, h, c.sigma, c.radius),
                             run_gauss(in, w, h, c.sigma, c.radius), w));
}

INSTANTIATE_TEST_SUITE_P(
    Sigmas, GaussFilterSaturated,
    ::testing::ValuesIn(rux_runs<gauss_case>({{83, 29, 0.5f, 2}, {83, 29, 1.0f, 3}},
                                             rux_test_paths(), {0})),
    rux_run_namer());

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
void PrintTo(const kernel_gauss_case& c, std::ostream* os) {
  static const char* alpha[] = {"alpha_zero", "alpha_random", "alpha_one_pixel"};
  PrintTo(gauss_case{c.w, c.h, c.sigma, c.radius}, os);
  *os << "_" << alpha[static_cast<int>(c.alpha)];
}

using GaussFilterAgainstKernel = rux_path_suite<kernel_gauss_case>;

TEST_P(GaussFilterAgainstKernel, LauncherEqualsPerPixelKernel) {
  const kernel_gauss_case c = test_case();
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
  EXPECT_TRUE(rux_same_field(expected, got, c.w));
  if (c.alpha == alpha_fill::one_pixel) {
    EXPECT_GT(got[static_cast<size_t>(c.h / 2) * c.w + c.w / 2].w, 0);  // alpha was filtered
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GaussFilterAgainstKernel,
    ::testing::ValuesIn(rux_runs<kernel_gauss_case>(
        {{4, 4, 0.5f, 2, alpha_fill::random},
         {5, 3, 1.0f, 3, alpha_fill::random},
         {1, 1, 1.0f, 3, alpha_fill::one_pixel},
         {3, 7, 0.5f, 2, alpha_fill::zero},
         {15, 18, 1.0f, 3, alpha_fill::one_pixel},
         {17, 33, 0.5f, 2, alpha_fill::one_pixel},
         {31, 5, 1.0f, 3, alpha_fill::zero},
         {65, 40, 1.0f, 3, alpha_fill::random},
         {100, 37, 0.5f, 2, alpha_fill::zero}},
        rux_test_paths(), {0})),
    rux_run_namer());

using BilinearResizeAgainstKernel = rux_path_suite<resize_case>;

TEST_P(BilinearResizeAgainstKernel, LauncherEqualsPerPixelKernel) {
  const resize_case c = test_case();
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
  EXPECT_TRUE(rux_same_field(expected, dst.download(), c.out_w));
}

// Fractions of every kind, samples past the last pixel, and rows ending
// inside a vector.
INSTANTIATE_TEST_SUITE_P(
    Factors, BilinearResizeAgainstKernel,
    ::testing::ValuesIn(rux_runs<resize_case>({{33, 18, 16, 9, 0.515625f},
                                               {40, 21, 15, 8, 0.37f},
                                               {7, 5, 19, 13, 2.7f},
                                               {1, 1, 17, 3, 2.0f}},
                                              rux_test_paths(), {0})),
    rux_run_namer());

// The levels a frame's pyramid gets on the current path.
struct pyramid_levels {
  std::vector<uchar4> level[3];
};

pyramid_levels build_pyramid(const std::vector<uchar4>& frame, int w, int h) {
  device_pyramid pyr(w, h);
  device_image<uchar4> src(w, h);
  src.upload(frame);
  rux_gauss_filter(pyr.levels[0], src.ptr, pyr.pitches[0], h, w, 0.5f, 2);
  pyr.build(pyr.levels[0]);
  pyramid_levels out;
  for (int i = 0; i < 3; ++i) out.level[i] = pyr.download(i);
  return out;
}

// A vector path builds the same levels as the scalar kernels.
using PyramidPaths = rux_path_suite<pyramid_case>;

TEST_P(PyramidPaths, BuildTheScalarPathsLevels) {
  const pyramid_case c = test_case();
  const std::vector<uchar4> frame = random_image(c.w, c.h, 5, true);
  const pyramid_levels got = build_pyramid(frame, c.w, c.h);
  pyramid_levels scalar;
  {
    const rux_scoped_path path(rux_scalar_path);
    scalar = build_pyramid(frame, c.w, c.h);
  }
  const int lw[3] = {c.w, c.w / 2, c.w / 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rux_same_field(scalar.level[i], got.level[i], lw[i])) << "level " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, PyramidPaths,
                         ::testing::ValuesIn(rux_runs<pyramid_case>({{641, 481, 0.50078125f},
                                                                     {66, 35, 0.5f}},
                                                                    {rux_best_test_path()}, {0})),
                         rux_run_namer());

TEST(PyramidCases, OddWidthLastColumnAndFirstRowBlend) {
  // 641 wide: level 2 uses 0.50078125, so its last column samples level-1
  // column 318.5 and its first row level-1 row 0.9969 (blending rows 0 and 1).
  const int w = 641, h = 481;
  device_pyramid pyr(w, h);
  const int* lw = pyr.lw;
  const int* lh = pyr.lh;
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
  device_image<uchar4> source(w, h);
  source.upload(frame);
  pyr.build(source.ptr);

  EXPECT_TRUE(rux_same_field(frame, pyr.download(0), w));
  const std::vector<uchar4> l1 = pyr.download(1);
  const std::vector<uchar4> l2 = pyr.download(2);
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
}

}  // namespace
