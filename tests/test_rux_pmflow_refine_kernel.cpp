// Tests of the refinement kernels: outlier removal, weighted median, hole
// filling, NNF-to-flow conversion and the flow bilateral filter.
//
// Device fields in these tests are pitched (cudaMallocPitch rounds rows up to
// 256 bytes), so every kernel is checked with a pitch larger than its row
// unless a test says otherwise.  The stages that work in place are compared
// with naive scalar references that read the field as it stood before the
// pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "basic/rux_basic_cuda.h"
#include "basic/rux_cuda_runtime.h"
#include "basic/rux_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_refine_kernel.h"
#include "support/rux_test_fields.h"
#include "support/rux_test_paths.h"

namespace {

const short kHole = -10000;
const float kHoleCost = 3.4028235e38f;  // FLT_MAX, bits 0x7F7FFFFF
const float kInvalidFlow = 1e10f;

// ---------------------------------------------------------------- host fields

template <class T>
using HostField = rux_host_field<T>;

using Nnf = HostField<short2>;
using Image = HostField<uchar4>;
using Flow = HostField<float2>;


uchar4 grey(unsigned char g) { return make_uchar4(g, g, g, 0); }

// Entry at (x, y) for a constant offset, truncated to 16 bits.
short2 entry_for(int x, int y, int ox, int oy) {
  return make_short2(static_cast<short>(x + ox), static_cast<short>(y + oy));
}

Nnf constant_nnf(int w, int h, int ox, int oy) {
  Nnf f(w, h, make_short2(0, 0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.at(x, y) = entry_for(x, y, ox, oy);
  return f;
}

// ---------------------------------------------------------------- device fields

// Device copies of host fields are pitched (the default) or packed.
template <class T>
using DeviceField = rux_device_field<T>;

rux_layout layout_of(bool packed) { return packed ? rux_layout::packed : rux_layout::pitched; }

// The packed w x h scratch buffer the launchers copy the field into.
template <class T>
struct Scratch : rux_device_field<T> {
  Scratch(int w, int h) : rux_device_field<T>(w, h, rux_layout::packed) {}
};

// ---------------------------------------------------------------- stage runners

struct NnfAndCost {
  Nnf nnf;
  HostField<float> cost;
};

NnfAndCost run_outlier_removal(const Nnf& nnf, const HostField<float>& cost) {
  DeviceField<short2> d_nnf(nnf);
  DeviceField<float> d_cost(cost);
  Scratch<short2> before(nnf.w, nnf.h);
  outlier_removal(d_nnf.ptr, d_cost.ptr, nnf.w, nnf.h, static_cast<unsigned>(d_cost.pitch),
                  static_cast<unsigned>(d_nnf.pitch), before.ptr);
  return {d_nnf.download_field(), d_cost.download_field()};
}

Nnf run_weighted_median(const Nnf& nnf, const Image& img, int repeat, bool holes_only,
                        bool packed = false) {
  DeviceField<short2> d_nnf(nnf, layout_of(packed));
  HostField<float> cost(nnf.w, nnf.h, 1.0f);
  DeviceField<float> d_cost(cost, layout_of(packed));
  DeviceField<uchar4> d_img(img);
  Scratch<short2> before(nnf.w, nnf.h);
  weighted_median_filtering(d_nnf.ptr, d_cost.ptr, d_img.ptr, nnf.w, nnf.h,
                            static_cast<unsigned>(d_img.pitch), static_cast<unsigned>(d_cost.pitch),
                            static_cast<unsigned>(d_nnf.pitch), repeat, holes_only, before.ptr);
  return d_nnf.download_field();
}

Nnf run_fill_holes(const Nnf& nnf, const Image& img) {
  DeviceField<short2> d_nnf(nnf);
  HostField<float> cost(nnf.w, nnf.h, kHoleCost);
  DeviceField<float> d_cost(cost);
  DeviceField<uchar4> d_img(img);
  Scratch<short2> before(nnf.w, nnf.h);
  fill_holes(d_nnf.ptr, d_cost.ptr, d_img.ptr, nnf.w, nnf.h, static_cast<unsigned>(d_img.pitch),
             static_cast<unsigned>(d_cost.pitch), static_cast<unsigned>(d_nnf.pitch), before.ptr);
  return d_nnf.download_field();
}

Flow run_convert(const Nnf& nnf) {
  DeviceField<short2> d_nnf(nnf);
  DeviceField<float2> d_flow(Flow(nnf.w, nnf.h, make_float2(-1.0f, -1.0f)));
  convert_nnf_to_flow(d_flow.ptr, d_nnf.ptr, nnf.w, nnf.h, static_cast<unsigned>(d_nnf.pitch),
                      static_cast<unsigned>(d_flow.pitch));
  return d_flow.download_field();
}

Flow run_bilateral(const Flow& flow, const Image& img, bool packed = false) {
  DeviceField<float2> d_flow(flow, layout_of(packed));
  DeviceField<uchar4> d_img(img);
  Scratch<float2> before(flow.w, flow.h);
  flow_bilateral_filtering(d_flow.ptr, d_img.ptr, flow.w, flow.h,
                           static_cast<unsigned>(d_img.pitch), static_cast<unsigned>(d_flow.pitch),
                           before.ptr);
  return d_flow.download_field();
}

// ---------------------------------------------------------------- random inputs

// Image of a few flat colour regions (vertical bands and a lighter block)
// with a little noise, so that weights range from 1 down to exactly 0.
Image random_image(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, 8);
  const uchar4 colours[3] = {make_uchar4(40, 60, 80, 0), make_uchar4(70, 50, 90, 0),
                             make_uchar4(200, 180, 30, 0)};
  Image img(w, h, grey(0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uchar4 c = colours[(3 * x / w) % 3];
      if (x > w / 4 && x < w / 2 && y > h / 3) c = make_uchar4(120, 140, 160, 0);
      img.at(x, y) = make_uchar4(static_cast<unsigned char>(c.x + noise(rng)),
                                 static_cast<unsigned char>(c.y + noise(rng)),
                                 static_cast<unsigned char>(c.z + noise(rng)),
                                 static_cast<unsigned char>(noise(rng)));
    }
  }
  return img;
}

// NNF of three motion regions laid out in diagonal bands of `cell` pixels,
// offsets jittered by up to `max_jitter`, with scattered holes (the marker,
// and entries with one negative component).
Nnf random_nnf(int w, int h, uint32_t seed, int max_jitter = 3, int cell = 8) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(-max_jitter, max_jitter);
  std::uniform_int_distribution<int> percent(0, 99);
  const int base[3][2] = {{2, 1}, {-3, 4}, {6, -2}};
  Nnf f(w, h, make_short2(0, 0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int* b = base[(x / cell + y / cell) % 3];
      const int p = percent(rng);
      if (p < 12) {
        f.at(x, y) = make_short2(kHole, kHole);
      } else if (p < 15) {
        f.at(x, y) = make_short2(static_cast<short>(x), -1);
      } else {
        f.at(x, y) = entry_for(x, y, b[0] + jitter(rng), b[1] + jitter(rng));
      }
    }
  }
  return f;
}

Flow random_flow(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-8.0f, 8.0f);
  std::uniform_int_distribution<int> percent(0, 99);
  Flow f(w, h, make_float2(0, 0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int p = percent(rng);
      if (p < 8) {
        f.at(x, y) = make_float2(kInvalidFlow, kInvalidFlow);
      } else if (p < 10) {
        f.at(x, y) = make_float2(value(rng), 2e9f);
      } else {
        f.at(x, y) = make_float2(value(rng), value(rng));
      }
    }
  }
  return f;
}

// ---------------------------------------------------------------- scalar references

// Colour distance of two texels: largest byte difference of the first three
// channels, normalised by 255.
float ref_colour_distance(uchar4 a, uchar4 b) {
  const int d = std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)});
  return static_cast<float>(d) / 255.0f;
}

// exp(-d^2 / 0.0004) * g[|i|] * g[|j|] with results below FLT_MIN as zero.
float ref_weight(uchar4 c, uchar4 c0, int i, int j, const std::vector<float>& g) {
  const float d = ref_colour_distance(c, c0);
  float e = std::exp(-(d * d) / 0.0004f);
  if (e < FLT_MIN) e = 0.0f;
  float w = e * g[std::abs(i)] * g[std::abs(j)];
  return w < FLT_MIN ? 0.0f : w;
}

// g[k] = exp(-k^2 / divisor), argument in float, exponential in double.
std::vector<float> ref_spatial_table(int radius, float divisor) {
  std::vector<float> g(radius + 1);
  for (int k = 0; k <= radius; ++k) {
    const float arg = -static_cast<float>(k * k) / divisor;
    g[k] = static_cast<float>(std::exp(static_cast<double>(arg)));
  }
  return g;
}

short2 offset_of(short2 e, int x, int y) {
  return make_short2(static_cast<short>(e.x - x), static_cast<short>(e.y - y));
}
bool valid(short2 e) { return e.x >= 0 && e.y >= 0; }

// Outlier removal.  Border rule: window positions outside the image are not
// counted at all.  Every decision is taken against `in`.
NnfAndCost ref_outlier_removal(const Nnf& in, const HostField<float>& cost_in) {
  NnfAndCost out{in, cost_in};
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      const short2 e = in.at(x, y);
      if (e.x < 0 && e.y < 0) continue;
      const short2 d = offset_of(e, x, y);
      int count = 0;
      for (int j = -6; j <= 6; ++j) {
        for (int i = -6; i <= 6; ++i) {
          const int nx = x + i, ny = y + j;
          if (nx < 0 || ny < 0 || nx >= in.w || ny >= in.h) continue;
          const short2 dn = offset_of(in.at(nx, ny), nx, ny);
          if (std::abs(dn.x - d.x) <= 2 && std::abs(dn.y - d.y) <= 2) ++count;
        }
      }
      if (count < 84) {
        out.nnf.at(x, y) = make_short2(kHole, kHole);
        out.cost.at(x, y) = kHoleCost;
      }
    }
  }
  return out;
}

// One weighted-median pass, literally: every candidate against every
// neighbour, the weight recomputed for each pair.  Border rule: the 9 x 9
// window is cut by the image (outside positions are neither candidates nor
// neighbours).  Reads `in`, writes a copy.
Nnf ref_weighted_median_pass(const Nnf& in, const Image& img, bool holes_only) {
  rux_runtime::device_fp_mode fp_mode;  // the kernels' arithmetic mode
  const std::vector<float> g = ref_spatial_table(4, 16.0f);
  Nnf out = in;
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      const short2 e = in.at(x, y);
      if (holes_only && valid(e)) continue;
      const uchar4 c0 = img.at(x, y);
      float best_cost = FLT_MAX;
      short2 best = e;
      for (int j = -4; j <= 4; ++j) {
        for (int i = -4; i <= 4; ++i) {
          const int cx = x + i, cy = y + j;
          if (cx < 0 || cy < 0 || cx >= in.w || cy >= in.h || !valid(in.at(cx, cy))) continue;
          const short2 oc = offset_of(in.at(cx, cy), cx, cy);
          float sum = 0.0f, weight_sum = 0.0f;
          for (int v = -4; v <= 4; ++v) {
            for (int u = -4; u <= 4; ++u) {
              const int nx = x + u, ny = y + v;
              if (nx < 0 || ny < 0 || nx >= in.w || ny >= in.h || !valid(in.at(nx, ny))) continue;
              const short2 on = offset_of(in.at(nx, ny), nx, ny);
              const float wn = ref_weight(img.at(nx, ny), c0, u, v, g);
              const int dist = std::max(std::abs(oc.x - on.x), std::abs(oc.y - on.y));
              sum = std::fma(wn, static_cast<float>(dist), sum);
              weight_sum += wn;
            }
          }
          if (weight_sum > 0.0f && sum < best_cost) {
            best_cost = sum;
            best = make_short2(static_cast<short>(x + oc.x), static_cast<short>(y + oc.y));
          }
        }
      }
      if (best.x >= 0 && best.y >= 0) out.at(x, y) = best;
    }
  }
  return out;
}

// Hole filling.  Border rule: each directional search ends at the image
// border.  Searches read `in`.
Nnf ref_fill_holes(const Nnf& in, const Image& img) {
  Nnf out = in;
  const int dx[4] = {-1, 1, 0, 0};
  const int dy[4] = {0, 0, -1, 1};
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      if (valid(in.at(x, y))) continue;
      float best = FLT_MAX;
      bool chosen = false;
      short2 offset{};
      for (int k = 0; k < 4; ++k) {
        for (int px = x + dx[k], py = y + dy[k]; px >= 0 && py >= 0 && px < in.w && py < in.h;
             px += dx[k], py += dy[k]) {
          if (!valid(in.at(px, py))) continue;
          const float d = ref_colour_distance(img.at(px, py), img.at(x, y));
          if (d < best) {
            best = d;
            chosen = true;
            offset = offset_of(in.at(px, py), px, py);
          }
          break;
        }
      }
      if (chosen) {
        out.at(x, y) = make_short2(static_cast<short>(x + offset.x), static_cast<short>(y + offset.y));
      }
    }
  }
  return out;
}

// Flow bilateral filter.  Border rule: the 33 x 33 window is cut by the image
// (no extension).  Reads `in`.
Flow ref_bilateral(const Flow& in, const Image& img) {
  rux_runtime::device_fp_mode fp_mode;  // the kernels' arithmetic mode
  const std::vector<float> g = ref_spatial_table(16, 64.0f);
  Flow out = in;
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      float su = 0.0f, sv = 0.0f, sw = 0.0f;
      for (int j = -16; j <= 16; ++j) {
        for (int i = -16; i <= 16; ++i) {
          const int nx = x + i, ny = y + j;
          if (nx < 0 || ny < 0 || nx >= in.w || ny >= in.h) continue;
          const float2 f = in.at(nx, ny);
          if (f.x > 1e9f || f.y > 1e9f) continue;
          const float wt = ref_weight(img.at(nx, ny), img.at(x, y), i, j, g);
          su += wt * f.x;
          sv += wt * f.y;
          sw += wt;
        }
      }
      if (sw != 0.0f) out.at(x, y) = make_float2(su / sw, sv / sw);
    }
  }
  return out;
}

// ================================================================ outlier removal

struct FieldSize {
  int w, h;
};
void PrintTo(const FieldSize& s, std::ostream* os) { *os << s.w << "x" << s.h; }

class OutlierRemovalConstantField : public ::testing::TestWithParam<FieldSize> {};

// With one offset everywhere every window position agrees, so a pixel
// survives exactly when its window holds 84 positions inside the image: all
// but the 15 pixels per corner with distances a, b to the nearest vertical
// and horizontal border satisfying (a + 7) * (b + 7) < 84.
TEST_P(OutlierRemovalConstantField, LosesExactlyTheFifteenPixelsOfEachCorner) {
  const FieldSize s = GetParam();
  const Nnf nnf = constant_nnf(s.w, s.h, 3, 2);
  HostField<float> cost(s.w, s.h, 0.0f);
  for (size_t k = 0; k < cost.v.size(); ++k) cost.v[k] = 0.25f * static_cast<float>(k);

  const NnfAndCost out = run_outlier_removal(nnf, cost);
  const int corner_b_max[5] = {4, 3, 2, 1, 0};  // largest b that is a hole, for a = 0..4
  int holes = 0;
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      const int a = std::min(x, s.w - 1 - x);
      const int b = std::min(y, s.h - 1 - y);
      const bool expect_hole = a <= 4 && b <= corner_b_max[a];
      if (expect_hole) {
        ++holes;
        EXPECT_TRUE(rux_same(out.nnf.at(x, y), make_short2(kHole, kHole))) << x << ", " << y;
        EXPECT_TRUE(rux_same(out.cost.at(x, y), kHoleCost)) << x << ", " << y;
      } else {
        EXPECT_TRUE(rux_same(out.nnf.at(x, y), nnf.at(x, y))) << x << ", " << y;
        EXPECT_TRUE(rux_same(out.cost.at(x, y), cost.at(x, y))) << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(holes, 60);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutlierRemovalConstantField,
                         ::testing::Values(FieldSize{13, 13}, FieldSize{20, 17},
                                           FieldSize{37, 23}),
                         rux_case_namer());

// Offsets wrap at 16 bits: entries (x + 32763) stored in short wrap to
// negative x components from x = 5 on, yet every offset is 32763.
TEST(OutlierRemoval, OffsetsAreSixteenBitDifferences) {
  const Nnf nnf = constant_nnf(20, 20, 32763, 1);
  ASSERT_LT(nnf.at(10, 10).x, 0);
  const NnfAndCost out = run_outlier_removal(nnf, HostField<float>(20, 20, 1.0f));
  for (int y = 5; y < 15; ++y)
    for (int x = 5; x < 15; ++x) EXPECT_TRUE(rux_same(out.nnf.at(x, y), nnf.at(x, y))) << x << ", " << y;
}

// The centre of a 25 x 25 field has offset (5, 5); the first k other
// positions of its window (scan order) agree exactly, the rest are 10 away.
struct SupportCase {
  int agreeing_others;
  bool survives;
};
void PrintTo(const SupportCase& c, std::ostream* os) {
  *os << c.agreeing_others << "_agree" << (c.survives ? "_survives" : "_removed");
}
class OutlierRemovalSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(OutlierRemovalSupport, CentreNeedsEightyFourAgreeingPositions) {
  const SupportCase c = GetParam();
  Nnf nnf = constant_nnf(25, 25, 15, 5);
  int placed = 0;
  for (int j = -6; j <= 6; ++j) {
    for (int i = -6; i <= 6; ++i) {
      if (i == 0 && j == 0) continue;
      if (placed < c.agreeing_others) {
        nnf.at(12 + i, 12 + j) = entry_for(12 + i, 12 + j, 5, 5);
        ++placed;
      }
    }
  }
  nnf.at(12, 12) = entry_for(12, 12, 5, 5);
  const NnfAndCost out = run_outlier_removal(nnf, HostField<float>(25, 25, 2.0f));
  if (c.survives) {
    EXPECT_TRUE(rux_same(out.nnf.at(12, 12), nnf.at(12, 12)));
    EXPECT_EQ(out.cost.at(12, 12), 2.0f);
  } else {
    EXPECT_TRUE(rux_same(out.nnf.at(12, 12), make_short2(kHole, kHole)));
    EXPECT_TRUE(rux_same(out.cost.at(12, 12), kHoleCost));
  }
}

INSTANTIATE_TEST_SUITE_P(Threshold, OutlierRemovalSupport,
                         ::testing::Values(SupportCase{83, true}, SupportCase{82, false},
                                           SupportCase{168, true}, SupportCase{0, false}),
                         rux_case_namer());

// A 25 x 25 field with offset (4, 4) everywhere except the centre, which has
// (4, 4) + delta: the centre survives only if delta is within 2 in each axis.
struct ToleranceCase {
  int dx, dy;
  bool survives;
};
void PrintTo(const ToleranceCase& c, std::ostream* os) {
  *os << "delta_" << c.dx << "_" << c.dy << (c.survives ? "_survives" : "_removed");
}
class OutlierRemovalTolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(OutlierRemovalTolerance, OffsetsAgreeWithinTwoInEachAxis) {
  const ToleranceCase c = GetParam();
  Nnf nnf = constant_nnf(25, 25, 4, 4);
  nnf.at(12, 12) = entry_for(12, 12, 4 + c.dx, 4 + c.dy);
  const NnfAndCost out = run_outlier_removal(nnf, HostField<float>(25, 25, 1.0f));
  EXPECT_EQ(rux_same(out.nnf.at(12, 12), nnf.at(12, 12)), c.survives);
  EXPECT_EQ(rux_same(out.nnf.at(12, 12), make_short2(kHole, kHole)), !c.survives);
  // The neighbours keep 168 agreeing positions of 169 either way.
  EXPECT_TRUE(rux_same(out.nnf.at(11, 12), nnf.at(11, 12)));
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, OutlierRemovalTolerance,
    ::testing::Values(ToleranceCase{2, 2, true}, ToleranceCase{-2, 2, true},
                      ToleranceCase{2, -2, true}, ToleranceCase{0, 0, true},
                      ToleranceCase{3, 0, false}, ToleranceCase{0, -3, false},
                      ToleranceCase{-3, 2, false}, ToleranceCase{2, 3, false}),
    rux_case_namer());

TEST(OutlierRemoval, EntriesWithBothComponentsNegativeAreLeftAlone) {
  Nnf nnf = constant_nnf(25, 25, 1, 1);
  HostField<float> cost(25, 25, 0.5f);
  nnf.at(12, 12) = make_short2(kHole, kHole);
  cost.at(12, 12) = 1.5f;
  nnf.at(3, 20) = make_short2(-3, -7);
  cost.at(3, 20) = 2.5f;
  nnf.at(0, 0) = make_short2(-1, -1);  // in a corner: would be removed if it were tested
  cost.at(0, 0) = 3.5f;
  nnf.at(10, 5) = make_short2(-1, 5);  // one negative component: tested, and far off
  cost.at(10, 5) = 4.5f;

  const NnfAndCost out = run_outlier_removal(nnf, cost);
  EXPECT_TRUE(rux_same(out.nnf.at(12, 12), make_short2(kHole, kHole)));
  EXPECT_EQ(out.cost.at(12, 12), 1.5f);
  EXPECT_TRUE(rux_same(out.nnf.at(3, 20), make_short2(-3, -7)));
  EXPECT_EQ(out.cost.at(3, 20), 2.5f);
  EXPECT_TRUE(rux_same(out.nnf.at(0, 0), make_short2(-1, -1)));
  EXPECT_EQ(out.cost.at(0, 0), 3.5f);
  EXPECT_TRUE(rux_same(out.nnf.at(10, 5), make_short2(kHole, kHole)));
  EXPECT_TRUE(rux_same(out.cost.at(10, 5), kHoleCost));
}

class OutlierRemovalSmallField : public ::testing::TestWithParam<FieldSize> {};

// No window of a field with fewer than 84 pixels can reach the support.
TEST_P(OutlierRemovalSmallField, EveryEntryBecomesAHole) {
  const FieldSize s = GetParam();
  const NnfAndCost out =
      run_outlier_removal(constant_nnf(s.w, s.h, 2, 1), HostField<float>(s.w, s.h, 1.0f));
  EXPECT_TRUE(rux_same_field(Nnf(s.w, s.h, make_short2(kHole, kHole)), out.nnf));
  EXPECT_TRUE(rux_same_field(HostField<float>(s.w, s.h, kHoleCost), out.cost));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutlierRemovalSmallField,
                         ::testing::Values(FieldSize{9, 9}, FieldSize{1, 83}, FieldSize{83, 1},
                                           FieldSize{2, 41}),
                         rux_case_namer());

using OutlierRemovalReference = rux_path_suite<rux_named_case>;

TEST_P(OutlierRemovalReference, MatchesScalarReference) {
  const Nnf nnf = random_nnf(37, 23, 11, 2, 20);
  HostField<float> cost(37, 23, 0.0f);
  for (size_t k = 0; k < cost.v.size(); ++k) cost.v[k] = static_cast<float>(k % 17) * 0.125f;
  const NnfAndCost expected = ref_outlier_removal(nnf, cost);

  // The field must exercise both outcomes well beyond the 60 corner pixels.
  int removed = 0;
  for (size_t k = 0; k < nnf.v.size(); ++k) removed += !rux_same(nnf.v[k], expected.nnf.v[k]);
  ASSERT_GT(removed, 160);
  ASSERT_LT(removed, static_cast<int>(nnf.v.size()) - 160);

  const NnfAndCost out = run_outlier_removal(nnf, cost);
  EXPECT_TRUE(rux_same_field(expected.nnf, out.nnf)) << "entries";
  EXPECT_TRUE(rux_same_field(expected.cost, out.cost)) << "costs";
}

INSTANTIATE_TEST_SUITE_P(Fields, OutlierRemovalReference,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{"37x23"}}, {1, 2})),
                         rux_run_namer());

// ================================================================ weighted median

struct OffsetCase {
  int ox, oy;
};
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << "offset_" << c.ox << "_" << c.oy; }
class WeightedMedianConstantField : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(WeightedMedianConstantField, StaysUnchanged) {
  const OffsetCase c = GetParam();
  const Nnf nnf = constant_nnf(37, 23, c.ox, c.oy);
  const Image img = random_image(37, 23, 5);
  EXPECT_TRUE(rux_same_field(nnf, run_weighted_median(nnf, img, 1, false))) << "pitched";
  EXPECT_TRUE(rux_same_field(nnf, run_weighted_median(nnf, img, 2, false, /*packed=*/true)))
      << "packed";
}

INSTANTIATE_TEST_SUITE_P(Offsets, WeightedMedianConstantField,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{3, 1},
                                           OffsetCase{5, 7}),
                         rux_case_namer());

class WeightedMedianSwitch : public ::testing::TestWithParam<bool> {};

// Only (5, 4) is valid, with offset (2, 1), in a uniform image: every hole
// within 4 pixels of it in both axes takes that offset; others stay holes.
TEST_P(WeightedMedianSwitch, HoleTakesOffsetOfValidNeighbour) {
  Nnf nnf(14, 9, make_short2(kHole, kHole));
  nnf.at(5, 4) = entry_for(5, 4, 2, 1);
  const Nnf out = run_weighted_median(nnf, Image(14, 9, grey(90)), 1, GetParam());
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 14; ++x) {
      const bool in_reach = std::abs(x - 5) <= 4 && std::abs(y - 4) <= 4;
      const short2 expected = in_reach ? entry_for(x, y, 2, 1) : make_short2(kHole, kHole);
      EXPECT_TRUE(rux_same(out.at(x, y), expected)) << x << ", " << y;
    }
  }
}

// With the switch on, a valid outlier in a constant field is not filtered;
// with it off the outlier takes the offset of its surroundings.
TEST_P(WeightedMedianSwitch, ValidOutlierIsFilteredOnlyWithSwitchOff) {
  const bool holes_only = GetParam();
  Nnf nnf = constant_nnf(15, 15, 2, 3);
  nnf.at(7, 7) = entry_for(7, 7, 9, 0);
  const Nnf out = run_weighted_median(nnf, Image(15, 15, grey(50)), 1, holes_only);
  EXPECT_TRUE(rux_same(out.at(7, 7), holes_only ? entry_for(7, 7, 9, 0) : entry_for(7, 7, 2, 3)));
  EXPECT_TRUE(rux_same(out.at(6, 7), entry_for(6, 7, 2, 3)));
}

INSTANTIATE_TEST_SUITE_P(HolesOnly, WeightedMedianSwitch, ::testing::Bool(), rux_case_namer());

// Left of column 8 the image is grey 100 and the field holes; from column 8
// on it is valid with offset (1, 2) and the image is grey 100 + step.  The
// hole at (7, 5) sees valid neighbours only across the step.  A byte step of
// 48 (distance 0.188) gives exp(-88.6) < FLT_MIN, so every weight is 0 and
// the hole stays; a step of 47 (0.184) gives about 1.3e-37 times the spatial
// factor, still normal at distance 1, so the hole is filled.
struct EdgeCase {
  int step;
  bool filled;
};
void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << "step" << c.step << (c.filled ? "_filled" : "_stays_hole");
}
class WeightedMedianEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(WeightedMedianEdge, HoleAcrossStrongEdgeStaysHole) {
  const EdgeCase c = GetParam();
  Nnf nnf(16, 11, make_short2(kHole, kHole));
  Image img(16, 11, grey(100));
  for (int y = 0; y < 11; ++y) {
    for (int x = 8; x < 16; ++x) {
      nnf.at(x, y) = entry_for(x, y, 1, 2);
      img.at(x, y) = grey(static_cast<unsigned char>(100 + c.step));
    }
  }
  for (bool holes_only : {false, true}) {
    const Nnf out = run_weighted_median(nnf, img, 1, holes_only);
    EXPECT_TRUE(rux_same(out.at(7, 5), c.filled ? entry_for(7, 5, 1, 2) : make_short2(kHole, kHole)));
    EXPECT_TRUE(rux_same(out.at(3, 5), make_short2(kHole, kHole)));  // no valid entry in reach
    EXPECT_TRUE(rux_same(out.at(10, 5), entry_for(10, 5, 1, 2)));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, WeightedMedianEdge,
                         ::testing::Values(EdgeCase{155, false}, EdgeCase{48, false},
                                           EdgeCase{47, true}, EdgeCase{30, true},
                                           EdgeCase{0, true}),
                         rux_case_namer());

// The hole at (0, 3) can only take the offset (-1, 0) of (1, 3), which moved
// to column 0 is column -1: nothing is written.  At (2, 3) the same offset
// gives column 1 and is written.
TEST(WeightedMedian, WinnerWithNegativeCoordinateIsNotWritten) {
  Nnf nnf(12, 7, make_short2(kHole, kHole));
  nnf.at(1, 3) = entry_for(1, 3, -1, 0);
  const Nnf out = run_weighted_median(nnf, Image(12, 7, grey(10)), 1, true);
  EXPECT_TRUE(rux_same(out.at(0, 3), make_short2(kHole, kHole)));
  EXPECT_TRUE(rux_same(out.at(2, 3), entry_for(2, 3, -1, 0)));
  EXPECT_TRUE(rux_same(out.at(1, 3), entry_for(1, 3, -1, 0)));
}

// Ties keep the candidate met first in the scan (rows top to bottom, each
// left to right): a hole between two valid entries of equal weight (same
// colour, same distance) takes the offset of the first.
struct TieCase {
  int w, h;
  int first_ox, first_oy, second_ox, second_oy;
};
void PrintTo(const TieCase& c, std::ostream* os) {
  *os << c.w << "x" << c.h << "_first_" << c.first_ox << "_" << c.first_oy;
}
class WeightedMedianTie : public ::testing::TestWithParam<TieCase> {};

TEST_P(WeightedMedianTie, FirstCandidateInScanOrderWins) {
  const TieCase c = GetParam();
  Nnf nnf(c.w, c.h, make_short2(kHole, kHole));
  const int last_x = c.w - 1, last_y = c.h - 1;
  nnf.at(0, 0) = entry_for(0, 0, c.first_ox, c.first_oy);
  nnf.at(last_x, last_y) = entry_for(last_x, last_y, c.second_ox, c.second_oy);
  const Nnf out = run_weighted_median(nnf, Image(c.w, c.h, grey(77)), 1, false);
  const int mx = last_x / 2, my = last_y / 2;
  EXPECT_TRUE(rux_same(out.at(mx, my), entry_for(mx, my, c.first_ox, c.first_oy)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, WeightedMedianTie,
                         ::testing::Values(TieCase{3, 1, 1, 0, 0, 2}, TieCase{3, 1, 0, 2, 1, 0},
                                           TieCase{1, 3, 2, 2, 5, 1}, TieCase{1, 9, 5, 1, 2, 2},
                                           TieCase{5, 5, 3, 0, 0, 3}),
                         rux_case_namer());

// The output is always one of the offsets in the window: two regions with
// offsets (0, 0) and (6, 6) in a uniform image never produce a mix.
TEST(WeightedMedian, ChoosesAnOffsetPresentInTheWindow) {
  Nnf nnf(20, 12, make_short2(0, 0));
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) nnf.at(x, y) = entry_for(x, y, x < 10 ? 0 : 6, x < 10 ? 0 : 6);
  const Nnf out = run_weighted_median(nnf, Image(20, 12, grey(60)), 1, false);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 20; ++x) {
      const short2 o = offset_of(out.at(x, y), x, y);
      EXPECT_TRUE((o.x == 0 && o.y == 0) || (o.x == 6 && o.y == 6)) << x << ", " << y;
    }
  }
}

class WeightedMedianRepeat : public ::testing::TestWithParam<int> {};

TEST_P(WeightedMedianRepeat, NoPassForRepeatZeroOrLess) {
  const Nnf nnf = random_nnf(37, 23, 3);
  EXPECT_TRUE(
      rux_same_field(nnf, run_weighted_median(nnf, random_image(37, 23, 4), GetParam(), false)));
}

INSTANTIATE_TEST_SUITE_P(Counts, WeightedMedianRepeat, ::testing::Values(0, -1), rux_case_namer());

struct WmfReferenceCase {
  bool holes_only;
  int repeat;
};
void PrintTo(const WmfReferenceCase& c, std::ostream* os) {
  *os << (c.holes_only ? "holes_only" : "all") << "_repeat" << c.repeat;
}
using WeightedMedianReference = rux_path_suite<WmfReferenceCase>;

TEST_P(WeightedMedianReference, MatchesScalarReference) {
  const WmfReferenceCase c = test_case();
  const Nnf nnf = random_nnf(37, 23, 21);
  const Image img = random_image(37, 23, 22);
  Nnf expected = nnf;
  for (int pass = 0; pass < c.repeat; ++pass)
    expected = ref_weighted_median_pass(expected, img, c.holes_only);

  EXPECT_TRUE(rux_same_field(expected, run_weighted_median(nnf, img, c.repeat, c.holes_only)));
}

INSTANTIATE_TEST_SUITE_P(Modes, WeightedMedianReference,
                         ::testing::ValuesIn(rux_runs<WmfReferenceCase>(
                             {{false, 1}, {true, 1}, {false, 2}}, {1, 2})),
                         rux_run_namer());

// ================================================================ hole filling

// A hole at (4, 4) of a 9 x 9 field whose only valid entries are the four
// candidates, at distance 2 (a hole lies in between) in each direction, each
// with its own offset.  Colours of the candidates' pixels are set per case
// (negative: no candidate in that direction); the hole's pixel is grey 100.
// Behind each candidate, at distance 4, lies a perfect colour match with a
// different offset: the search must stop at the nearest valid entry.
struct DirectionCase {
  const char* name;
  int left, right, up, down;  // grey level of the candidate, or -1 for none
  int expected;               // 0 left, 1 right, 2 up, 3 down
};
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }
class FillHolesDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(FillHolesDirection, TakesMostSimilarNearestValidEntry) {
  const DirectionCase c = GetParam();
  Nnf nnf(9, 9, make_short2(kHole, kHole));
  Image img(9, 9, grey(100));
  const int level[4] = {c.left, c.right, c.up, c.down};
  const int px[4] = {2, 6, 4, 4}, py[4] = {4, 4, 2, 6};
  const int far_x[4] = {0, 8, 4, 4}, far_y[4] = {4, 4, 0, 8};
  for (int k = 0; k < 4; ++k) {
    if (level[k] < 0) continue;
    nnf.at(px[k], py[k]) = entry_for(px[k], py[k], 10 + k, 20 + k);
    img.at(px[k], py[k]) = grey(static_cast<unsigned char>(level[k]));
    nnf.at(far_x[k], far_y[k]) = entry_for(far_x[k], far_y[k], 30, 30);
  }
  const Nnf out = run_fill_holes(nnf, img);
  EXPECT_TRUE(rux_same(out.at(4, 4), entry_for(4, 4, 10 + c.expected, 20 + c.expected)))
      << "got offset " << offset_of(out.at(4, 4), 4, 4).x << ", " << offset_of(out.at(4, 4), 4, 4).y;
  // Valid entries are never rewritten.
  for (int k = 0; k < 4; ++k) {
    if (level[k] >= 0) {
      EXPECT_TRUE(rux_same(out.at(px[k], py[k]), nnf.at(px[k], py[k])));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillHolesDirection,
    ::testing::Values(DirectionCase{"LeftCloserThanRight", 102, 110, -1, -1, 0},
                      DirectionCase{"RightCloserThanLeft", 110, 102, -1, -1, 1},
                      DirectionCase{"LeftRightTie", 105, 95, -1, -1, 0},
                      DirectionCase{"AllTied", 90, 110, 90, 110, 0},
                      DirectionCase{"RightUpTie", 120, 104, 96, 110, 1},
                      DirectionCase{"UpDownTie", 150, 150, 103, 97, 2},
                      DirectionCase{"DownBest", 150, 140, 130, 101, 3},
                      DirectionCase{"OnlyDown", -1, -1, -1, 250, 3},
                      DirectionCase{"OnlyUp", -1, -1, 0, -1, 2}),
    rux_case_namer());

// A hole whose row and column hold no valid entry stays the marker, and the
// conversion makes it the invalid flow.
TEST(FillHoles, HoleWithEmptyRowAndColumnStaysHoleAndConvertsToInvalidFlow) {
  Nnf nnf(10, 8, make_short2(kHole, kHole));
  nnf.at(6, 2) = entry_for(6, 2, 1, 1);
  nnf.at(2, 6) = entry_for(2, 6, 1, 1);
  const Nnf filled = run_fill_holes(nnf, random_image(10, 8, 9));
  EXPECT_TRUE(rux_same(filled.at(4, 4), make_short2(kHole, kHole)));
  EXPECT_TRUE(rux_same(filled.at(6, 4), entry_for(6, 4, 1, 1)));  // same column as (6, 2)
  EXPECT_TRUE(rux_same(filled.at(4, 6), entry_for(4, 6, 1, 1)));  // same row as (2, 6)

  const Flow flow = run_convert(filled);
  EXPECT_EQ(flow.at(4, 4).x, kInvalidFlow);
  EXPECT_EQ(flow.at(4, 4).y, kInvalidFlow);
  EXPECT_EQ(flow.at(6, 4).x, 1.0f);
  EXPECT_EQ(flow.at(6, 4).y, 1.0f);
}

// Valid entries stay as they are even when they point outside the image;
// holes filled from them point outside too, also to negative coordinates.
TEST(FillHoles, EntriesAreNeitherClippedNorRewritten) {
  Nnf nnf(8, 6, make_short2(kHole, kHole));
  nnf.at(1, 3) = entry_for(1, 3, -4, 0);    // (-3, 3): column negative, so invalid
  nnf.at(2, 3) = entry_for(2, 3, -2, 5);    // (0, 8): beyond the last row, valid
  nnf.at(7, 0) = make_short2(40, 50);       // far outside, valid
  const Nnf out = run_fill_holes(nnf, Image(8, 6, grey(7)));
  EXPECT_TRUE(rux_same(out.at(2, 3), make_short2(0, 8)));
  EXPECT_TRUE(rux_same(out.at(7, 0), make_short2(40, 50)));
  EXPECT_TRUE(rux_same(out.at(0, 3), entry_for(0, 3, -2, 5)));  // (-2, 8)
  EXPECT_TRUE(rux_same(out.at(1, 3), entry_for(1, 3, -2, 5)));  // a hole itself: filled too
  EXPECT_TRUE(rux_same(out.at(0, 0), entry_for(0, 0, 33, 50)));  // from (7, 0), to the right

  const Flow flow = run_convert(out);
  EXPECT_EQ(flow.at(0, 3).x, -2.0f);
  EXPECT_EQ(flow.at(0, 3).y, 5.0f);
}

// Searches read the field as it stood before the pass: (1, 0) is filled from
// (1, 1) below it, but (0, 0), whose row and column held no valid entry at
// the start, stays a hole.
using FillHolesThreads = rux_path_suite<rux_named_case>;

TEST_P(FillHolesThreads, SearchesTheFieldAsItStoodBeforeThePass) {
  Nnf nnf(40, 40, make_short2(kHole, kHole));
  nnf.at(1, 1) = entry_for(1, 1, 3, 3);
  const Nnf out = run_fill_holes(nnf, Image(40, 40, grey(1)));
  EXPECT_TRUE(rux_same(out.at(1, 0), entry_for(1, 0, 3, 3)));
  EXPECT_TRUE(rux_same(out.at(0, 1), entry_for(0, 1, 3, 3)));
  EXPECT_TRUE(rux_same(out.at(0, 0), make_short2(kHole, kHole)));
  EXPECT_TRUE(rux_same(out.at(39, 39), make_short2(kHole, kHole)));
}

TEST_P(FillHolesThreads, MatchesScalarReference) {
  Nnf nnf = random_nnf(37, 23, 31);
  // Punch long gaps so that searches run across several holes.
  for (int x = 3; x < 30; ++x) nnf.at(x, 10) = make_short2(kHole, kHole);
  for (int y = 0; y < 23; ++y) nnf.at(20, y) = make_short2(-2, static_cast<short>(y));
  const Image img = random_image(37, 23, 32);
  EXPECT_TRUE(rux_same_field(ref_fill_holes(nnf, img), run_fill_holes(nnf, img)));
}

INSTANTIATE_TEST_SUITE_P(Fields, FillHolesThreads,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{""}}, {1, 2})),
                         rux_run_namer());

// ================================================================ NNF to flow

struct ConvertCase {
  int x, y;
  short ex, ey;
  float u, v;
};
void PrintTo(const ConvertCase& c, std::ostream* os) {
  *os << "at_" << c.x << "_" << c.y << "_entry_" << c.ex << "_" << c.ey;
}
class ConvertNnfToFlowCases : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertNnfToFlowCases, EntryMinusPositionOrInvalidMarker) {
  const ConvertCase c = GetParam();
  Nnf nnf = constant_nnf(37, 23, 1, 2);
  nnf.at(c.x, c.y) = make_short2(c.ex, c.ey);
  const Flow flow = run_convert(nnf);
  EXPECT_EQ(flow.at(c.x, c.y).x, c.u);
  EXPECT_EQ(flow.at(c.x, c.y).y, c.v);
  // Every other pixel converts its constant offset.
  for (int y = 0; y < 23; ++y) {
    for (int x = 0; x < 37; ++x) {
      if (x == c.x && y == c.y) continue;
      EXPECT_EQ(flow.at(x, y).x, 1.0f);
      EXPECT_EQ(flow.at(x, y).y, 2.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ConvertNnfToFlowCases,
    ::testing::Values(ConvertCase{10, 7, 13, 5, 3.0f, -2.0f},
                      ConvertCase{36, 22, 36, 22, 0.0f, 0.0f},
                      ConvertCase{5, 4, kHole, kHole, kInvalidFlow, kInvalidFlow},
                      ConvertCase{5, 4, kHole, 9, kInvalidFlow, kInvalidFlow},
                      ConvertCase{5, 4, 9, kHole, kInvalidFlow, kInvalidFlow},
                      ConvertCase{5, 4, -10001, 0, kInvalidFlow, kInvalidFlow},
                      ConvertCase{0, 0, -5, 7, -5.0f, 7.0f},
                      ConvertCase{3, 2, -9999, -9999, -10002.0f, -10001.0f},
                      ConvertCase{30, 20, 32767, -1, 32737.0f, -21.0f}),
    rux_case_namer());

// ================================================================ flow bilateral filter

// Tolerances: a weighted mean of equal values is the value up to the rounding
// of up to 1089 single-precision products and sums, well inside 1e-5
// relative.
const float kMeanTolerance = 1e-5f;

TEST(FlowBilateralFilter, ConstantFieldStaysConstant) {
  const Flow flow(37, 23, make_float2(2.5f, -7.25f));
  const Flow out = run_bilateral(flow, random_image(37, 23, 41));
  for (const float2 f : out.v) {
    EXPECT_NEAR(f.x, 2.5f, 2.5f * kMeanTolerance);
    EXPECT_NEAR(f.y, -7.25f, 7.25f * kMeanTolerance);
  }
}

// Grey 0 left of column 20, grey 255 from it on: the colour distance 1 gives
// weight 0 across the edge, so each side keeps its own flow.
TEST(FlowBilateralFilter, DoesNotMixAcrossStrongEdge) {
  Image img(40, 20, grey(0));
  Flow flow(40, 20, make_float2(1.0f, 2.0f));
  for (int y = 0; y < 20; ++y) {
    for (int x = 20; x < 40; ++x) {
      img.at(x, y) = grey(255);
      flow.at(x, y) = make_float2(-3.0f, 4.0f);
    }
  }
  const Flow out = run_bilateral(flow, img);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const float2 e = flow.at(x, y);
      EXPECT_NEAR(out.at(x, y).x, e.x, std::fabs(e.x) * kMeanTolerance) << x << ", " << y;
      EXPECT_NEAR(out.at(x, y).y, e.y, std::fabs(e.y) * kMeanTolerance) << x << ", " << y;
    }
  }
}

// In a uniform image of 3 x 1 pixels the middle one is invalid; its two
// neighbours weigh the same (spatial factor of distance 1 in both), so it
// takes their plain mean.  Values at the invalid threshold and negative
// values count as valid.
struct MeanCase {
  const char* name;
  float2 left, middle, right;
  float2 expected;
};
void PrintTo(const MeanCase& c, std::ostream* os) { *os << c.name; }
class FlowBilateralMean : public ::testing::TestWithParam<MeanCase> {};

TEST_P(FlowBilateralMean, InvalidPixelTakesMeanOfValidNeighbours) {
  const MeanCase c = GetParam();
  Flow flow(3, 1, c.left);
  flow.at(1, 0) = c.middle;
  flow.at(2, 0) = c.right;
  const Flow out = run_bilateral(flow, Image(3, 1, grey(33)));
  // Mean of two values computed as (w a + w b) / 2w: within 1e-6 relative.
  EXPECT_NEAR(out.at(1, 0).x, c.expected.x, std::fabs(c.expected.x) * 1e-6f);
  EXPECT_NEAR(out.at(1, 0).y, c.expected.y, std::fabs(c.expected.y) * 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FlowBilateralMean,
    ::testing::Values(
        MeanCase{"InvalidMarker", {2, 0.5f}, {kInvalidFlow, kInvalidFlow}, {4, 6.5f}, {3, 3.5f}},
        MeanCase{"UnknownV", {2, -1}, {0, 1.5e9f}, {-6, -3}, {-2, -2}},
        MeanCase{"UnknownUNeighboursAt1e9", {1e9f, -1}, {2e9f, 0}, {1e9f, -5}, {1e9f, -3}},
        MeanCase{"NeighboursVAt1e9", {-4, 1e9f}, {kInvalidFlow, kInvalidFlow}, {-4, 1e9f},
                 {-4, 1e9f}}),
    rux_case_namer());

// An invalid pixel keeps its value when its window holds no valid value, or
// when all valid values lie across a strong colour edge (weight 0).
TEST(FlowBilateralFilter, InvalidPixelWithoutWeightedNeighboursKeepsItsValue) {
  Flow all_invalid(5, 4, make_float2(kInvalidFlow, 3.0f));
  const Flow out1 = run_bilateral(all_invalid, random_image(5, 4, 2));
  for (const float2 f : out1.v) {
    EXPECT_EQ(f.x, kInvalidFlow);
    EXPECT_EQ(f.y, 3.0f);
  }

  Image img(12, 6, grey(0));
  Flow flow(12, 6, make_float2(kInvalidFlow, kInvalidFlow));
  for (int y = 0; y < 6; ++y) {
    for (int x = 6; x < 12; ++x) {
      img.at(x, y) = grey(200);
      flow.at(x, y) = make_float2(1.0f, 1.0f);
    }
  }
  const Flow out2 = run_bilateral(flow, img);
  EXPECT_EQ(out2.at(5, 3).x, kInvalidFlow);
  EXPECT_EQ(out2.at(5, 3).y, kInvalidFlow);
  EXPECT_NEAR(out2.at(6, 3).x, 1.0f, kMeanTolerance);
}

// The reference performs the same single-precision operations in the same
// order under the same flush-to-zero mode, so results must match bit for bit.
using FlowBilateralReference = rux_path_suite<rux_named_case>;

TEST_P(FlowBilateralReference, MatchesScalarReference) {
  const Flow flow = random_flow(37, 23, 51);
  const Image img = random_image(37, 23, 52);
  const Flow expected = ref_bilateral(flow, img);
  for (bool packed : {false, true}) {
    EXPECT_TRUE(rux_same_field(expected, run_bilateral(flow, img, packed)))
        << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, FlowBilateralReference,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{"37x23"}}, {1, 2})),
                         rux_run_namer());

// ================================================================ error reports

// With an empty image the texture bind fails; the launcher reports it with
// the call text and goes on (nothing is launched for an empty grid).
struct BindCase {
  const char* name;
  void (*run)(uchar4* img);
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }
class RefineBindReport : public ::testing::TestWithParam<BindCase> {};

TEST_P(RefineBindReport, ReportsFailingBindOnceAndGoesOn) {
  uchar4* img = nullptr;
  size_t pitch = 0;
  img = rux_cuda_malloc_pitch<uchar4>(4, 4, pitch);
  ::testing::internal::CaptureStderr();
  GetParam().run(img);
  const std::string err = ::testing::internal::GetCapturedStderr();
  rux_cuda_free(img);
  EXPECT_EQ(err.rfind("CUDA error at rux_pmflow_refine_kernel.cpp:", 0), 0u) << err;
  EXPECT_NE(err.find(" code=11(cudaErrorInvalidValue) \"cudaBindTexture2D(0, rgbaImg1Tex, d_img, "
                     "desc_img, w, h, img_pitch)\" \n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, RefineBindReport,
    ::testing::Values(
        BindCase{"WeightedMedian",
                 [](uchar4* img) {
                   weighted_median_filtering(nullptr, nullptr, img, 0, 0, 256, 0, 0, 1, false,
                                             nullptr);
                 }},
        BindCase{"FillHoles",
                 [](uchar4* img) { fill_holes(nullptr, nullptr, img, 0, 0, 256, 0, 0, nullptr); }},
        BindCase{"FlowBilateral",
                 [](uchar4* img) { flow_bilateral_filtering(nullptr, img, 0, 0, 256, 0, nullptr); }}),
    rux_case_namer());

TEST(RefineBindReport, SuccessfulCallsPrintNothing) {
  const Nnf nnf = random_nnf(20, 18, 61);
  const Image img = random_image(20, 18, 62);
  ::testing::internal::CaptureStderr();
  run_weighted_median(nnf, img, 1, false);
  run_fill_holes(nnf, img);
  run_bilateral(run_convert(nnf), img);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ================================================================ every kernel path

// The launchers take the path in force (basic/rux_simd.h).  Each path is compared bit for bit with the scalar references,
// on sizes around the vector widths (16 and 64 pixels), with pitched and
// packed fields and with 1 and 2 worker threads; a path this CPU lacks is
// skipped.

std::vector<rux_test_path> every_path() { return rux_test_paths(); }

// Image whose neighbouring colours differ by 0 to about 2 * amplitude, so
// that byte differences cover the whole tabulated range 0..63 (weights from
// 1 down to exactly 0) and beyond, with one bright block for hard edges.
Image noisy_image(int w, int h, uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-amplitude, amplitude);
  Image img(w, h, grey(0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int base = (x > w / 2 && y > h / 2) ? 220 : 100 + (x + 2 * y) % 40;
      auto channel = [&](int offset) {
        return static_cast<unsigned char>(std::min(255, std::max(0, base + offset + noise(rng))));
      };
      img.at(x, y) = make_uchar4(channel(0), channel(5), channel(-7), static_cast<unsigned char>(x));
    }
  }
  return img;
}

struct BlfPathCase {
  const char* name;
  int w, h;
  int amplitude;        // colour noise
  bool special_values;  // -0, exactly 1e9, -inf and tiny values in the flow
  bool all_valid = false;  // no invalid flow value (the vector path's shortcut)
};
void PrintTo(const BlfPathCase& c, std::ostream* os) { *os << c.name; }
using FlowBilateralPaths = rux_path_suite<BlfPathCase>;

TEST_P(FlowBilateralPaths, MatchScalarReferenceBitForBit) {
  const BlfPathCase c = test_case();
  Flow flow = random_flow(c.w, c.h, static_cast<uint32_t>(c.w * 131 + c.h));
  if (c.all_valid) {
    for (float2& f : flow.v) {
      if (f.x > 1e9f || f.y > 1e9f) f = make_float2(1.5f, -2.75f);
    }
  }
  if (c.special_values) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 9);
    for (float2& f : flow.v) {
      switch (pick(rng)) {
        case 0: f = make_float2(-0.0f, f.y); break;
        case 1: f = make_float2(1e9f, -1e9f); break;
        case 2: f = make_float2(3e-38f, -2.5e-38f); break;  // products below FLT_MIN
        case 3: f = make_float2(-1.5e-37f, 1e-45f); break;  // and a denormal input
        default: break;
      }
    }
    flow.at(c.w / 2, c.h / 2) = make_float2(-std::numeric_limits<float>::infinity(), 1.0f);
  }
  const Image img = noisy_image(c.w, c.h, static_cast<uint32_t>(c.h * 17 + c.w), c.amplitude);
  const Flow expected = ref_bilateral(flow, img);
  for (bool packed : {false, true}) {
    EXPECT_TRUE(rux_same_field(expected, run_bilateral(flow, img, packed)))
        << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FlowBilateralPaths,
    ::testing::ValuesIn(rux_runs<BlfPathCase>(
        {BlfPathCase{"OnePixel", 1, 1, 20, false},
         BlfPathCase{"Column", 1, 40, 25, false},
         BlfPathCase{"Row", 70, 1, 25, false},
         BlfPathCase{"NarrowerThanWindow", 17, 5, 30, false},
         BlfPathCase{"JustOverWindow", 34, 33, 30, true},
         BlfPathCase{"OneRunMinusOne", 63, 20, 35, false},
         BlfPathCase{"OneRun", 64, 17, 20, true},
         BlfPathCase{"OneRunPlusOne", 65, 35, 30, false},
         BlfPathCase{"SeveralRuns", 131, 37, 35, true},
         BlfPathCase{"Flat", 80, 20, 0, false},
         BlfPathCase{"Harsh", 66, 18, 120, true},
         // Wide enough for runs whose window lies inside.
         BlfPathCase{"WideAllValid", 207, 40, 30, false, true},  // 207 = 128 + 64 + 16 - 1
         BlfPathCase{"WideAllValidSpecial", 150, 36, 60, true, true},
         BlfPathCase{"WideSomeInvalid", 211, 19, 30, false}},
        every_path(), {1, 2})),
    rux_run_namer());

// Single fields on every path.
using FlowBilateralPathCases = rux_path_suite<rux_named_case>;

// Two passes in a row (as at the finest level) on every path: the second
// filters the first's output, so any difference would compound.
TEST_P(FlowBilateralPathCases, TwoPassesMatchReference) {
  const Flow flow = random_flow(75, 41, 3);
  const Image img = noisy_image(75, 41, 4, 30);
  const Flow expected = ref_bilateral(ref_bilateral(flow, img), img);
  for (bool packed : {false, true}) {
    EXPECT_TRUE(
        rux_same_field(expected, run_bilateral(run_bilateral(flow, img, packed), img, packed)))
        << (packed ? "packed" : "pitched");
  }
}

// A sum can be -0: here the two valid products at (0, 0) and (1, 0) for
// pixel (2, 0), -0.9394 * 1.5e-38 + 0.9845 * 1.2e-38, add up to a negative
// number below FLT_MIN, which the device flushes to -0.  Every later position
// of its window is invalid (its own) or outside the image and must leave the
// sum as it is, so the output is -0 / weight sum = -0, not +0.
TEST_P(FlowBilateralPathCases, NegativeZeroSumSurvivesSkippedPositions) {
  Flow flow(3, 1, make_float2(kInvalidFlow, kInvalidFlow));
  flow.at(0, 0) = make_float2(-1.5e-38f, 1.0f);
  flow.at(1, 0) = make_float2(1.2e-38f, 1.0f);
  const Image img(3, 1, grey(60));
  const Flow expected = ref_bilateral(flow, img);
  ASSERT_EQ(expected.at(2, 0).x, 0.0f);
  ASSERT_TRUE(std::signbit(expected.at(2, 0).x));
  for (bool packed : {false, true}) {
    EXPECT_TRUE(rux_same_field(expected, run_bilateral(flow, img, packed)))
        << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, FlowBilateralPathCases,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{""}}, every_path(),
                                                                      {1, 2})),
                         rux_run_namer());

struct WmfPathCase {
  const char* name;
  int w, h;
  int max_jitter;  // 0: few distinct offsets, many repeats
  bool wide;       // entries anywhere in 0..32767: offset differences beyond 16 bits
  bool holes_only;
  int repeat;
};
void PrintTo(const WmfPathCase& c, std::ostream* os) { *os << c.name; }
using WeightedMedianPaths = rux_path_suite<WmfPathCase>;

TEST_P(WeightedMedianPaths, MatchScalarReference) {
  const WmfPathCase c = test_case();
  Nnf nnf = random_nnf(c.w, c.h, static_cast<uint32_t>(c.w * 7 + c.h), c.max_jitter, 5);
  if (c.wide) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> coord(0, 32767);
    for (short2& e : nnf.v) {
      if (valid(e) && coord(rng) % 3 == 0) {
        e = make_short2(static_cast<short>(coord(rng)), static_cast<short>(coord(rng)));
      }
    }
  }
  const Image img = noisy_image(c.w, c.h, static_cast<uint32_t>(c.h * 5 + c.w), 25);
  Nnf expected = nnf;
  for (int pass = 0; pass < c.repeat; ++pass) {
    expected = ref_weighted_median_pass(expected, img, c.holes_only);
  }
  for (bool packed : {false, true}) {
    EXPECT_TRUE(
        rux_same_field(expected, run_weighted_median(nnf, img, c.repeat, c.holes_only, packed)))
        << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, WeightedMedianPaths,
    ::testing::ValuesIn(rux_runs<WmfPathCase>({{"OnePixel", 1, 1, 3, false, false, 1},
                                               {"Tiny", 2, 3, 3, false, false, 1},
                                               {"Window", 9, 9, 3, false, false, 1},
                                               {"Strip", 40, 4, 6, false, false, 1},
                                               {"Repeats", 37, 23, 0, false, false, 1},
                                               {"Distinct", 37, 23, 9, false, false, 1},
                                               {"WideOffsets", 30, 21, 3, true, false, 1},
                                               {"HolesOnly", 33, 17, 3, false, true, 1},
                                               {"TwoPasses", 29, 19, 4, false, false, 2}},
                                              every_path(), {1, 2})),
    rux_run_namer());

struct OutlierPathCase {
  const char* name;
  int w, h;
  int max_jitter;
  int cell;
};
void PrintTo(const OutlierPathCase& c, std::ostream* os) { *os << c.name; }
using OutlierRemovalPaths = rux_path_suite<OutlierPathCase>;

NnfAndCost run_outlier_removal_layout(const Nnf& nnf, const HostField<float>& cost, bool packed) {
  DeviceField<short2> d_nnf(nnf, layout_of(packed));
  DeviceField<float> d_cost(cost, layout_of(packed));
  Scratch<short2> before(nnf.w, nnf.h);
  outlier_removal(d_nnf.ptr, d_cost.ptr, nnf.w, nnf.h, static_cast<unsigned>(d_cost.pitch),
                  static_cast<unsigned>(d_nnf.pitch), before.ptr);
  return {d_nnf.download_field(), d_cost.download_field()};
}

TEST_P(OutlierRemovalPaths, MatchScalarReference) {
  const OutlierPathCase c = test_case();
  const Nnf nnf = random_nnf(c.w, c.h, static_cast<uint32_t>(c.w + 31 * c.h), c.max_jitter, c.cell);
  HostField<float> cost(c.w, c.h, 0.0f);
  for (size_t k = 0; k < cost.v.size(); ++k) cost.v[k] = 0.5f + static_cast<float>(k % 13);
  const NnfAndCost expected = ref_outlier_removal(nnf, cost);
  for (bool packed : {false, true}) {
    const NnfAndCost out = run_outlier_removal_layout(nnf, cost, packed);
    EXPECT_TRUE(rux_same_field(expected.nnf, out.nnf)) << (packed ? "packed" : "pitched");
    EXPECT_TRUE(rux_same_field(expected.cost, out.cost)) << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, OutlierRemovalPaths,
    ::testing::ValuesIn(rux_runs<OutlierPathCase>({{"OnePixel", 1, 1, 2, 8},
                                                   {"Column", 5, 90, 2, 20},
                                                   {"Window", 13, 13, 1, 20},
                                                   {"OneRun", 16, 16, 2, 20},
                                                   {"OneRunPlusOne", 17, 30, 2, 20},
                                                   {"Mixed", 37, 23, 2, 20},
                                                   {"Noisy", 70, 19, 4, 6}},
                                                  every_path(), {1, 2})),
    rux_run_namer());

// 16-bit offsets on every path: entries x + 32763 wrap to negative x from
// x = 5 on, yet all offsets agree.
using OutlierRemovalPathCases = rux_path_suite<rux_named_case>;

TEST_P(OutlierRemovalPathCases, SixteenBitOffsets) {
  const Nnf nnf = constant_nnf(40, 20, 32763, 1);
  const HostField<float> cost(40, 20, 1.0f);
  const NnfAndCost expected = ref_outlier_removal(nnf, cost);
  for (bool packed : {false, true}) {
    EXPECT_TRUE(rux_same_field(expected.nnf, run_outlier_removal_layout(nnf, cost, packed).nnf))
        << (packed ? "packed" : "pitched");
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, OutlierRemovalPathCases,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{"40x20"}}, every_path(),
                                                                      {1, 2})),
                         rux_run_namer());

}  // namespace
