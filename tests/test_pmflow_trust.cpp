// Where the flow can be trusted (include/pmflow/pmflow.h): the cost output
// of the estimator, the forward-backward consistency mask and the backward
// warp, on small fields whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pmflow/pmflow.h"
#include "rux_sample_pair.h"
#include "support/rux_test_values.h"

namespace {

const float kUnknown = 1.6666668e9f;
const float kInf = std::numeric_limits<float>::infinity();

// A w x h field of one vector.
std::vector<float> uniform(int w, int h, float u, float v) {
  std::vector<float> f(static_cast<size_t>(w) * h * 2);
  for (size_t i = 0; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

void set(std::vector<float>& f, int w, int x, int y, float u, float v) {
  f[2 * (static_cast<size_t>(y) * w + x)] = u;
  f[2 * (static_cast<size_t>(y) * w + x) + 1] = v;
}

// ---------------------------------------------------------------- consistency

struct consistency_case {
  const char* what;
  std::vector<float> forward, backward;
  double alpha, beta;
  // Expected mask value and residual at pixel (px, py) (residual checked
  // with a relative tolerance; +inf exactly).
  int px, py;
  int mask;
  float residual;
};

std::vector<consistency_case> consistency_cases() {
  const int w = 8, h = 6;
  std::vector<consistency_case> c;
  c.push_back({"zero flows", uniform(w, h, 0, 0), uniform(w, h, 0, 0), 0.01, 0.5, 3, 2, 255, 0.0f});
  // A translation and its exact inverse: consistent wherever the target is
  // inside, leaving the frame where it is not.
  c.push_back(
      {"translation", uniform(w, h, 2, 1), uniform(w, h, -2, -1), 0.01, 0.5, 5, 4, 255, 0.0f});
  c.push_back({"translation leaving on the right", uniform(w, h, 2, 1), uniform(w, h, -2, -1), 0.01,
               0.5, 6, 2, 128, kInf});
  c.push_back({"translation leaving at the bottom", uniform(w, h, 2, 1), uniform(w, h, -2, -1),
               0.01, 0.5, 1, 5, 128, kInf});
  // Fractional: the look-up at x + 0.5 mixes two backward vectors.
  c.push_back({"half-pixel inverse", uniform(w, h, 0.5f, 0), uniform(w, h, -0.5f, 0), 0.01, 0.5, 6,
               3, 255, 0.0f});
  // x + F on the last column exactly: inside, reads only that column.
  c.push_back({"target on the last column", uniform(w, h, 1, 0), uniform(w, h, -1, 0), 0.01, 0.5, 6,
               0, 255, 0.0f});
  c.push_back({"leaves on the left", uniform(w, h, -0.25f, 0), uniform(w, h, 0.25f, 0), 0.01, 0.5,
               0, 0, 128, kInf});
  {
    // The backward vector at the target disagrees: |F + B|^2 = 25 against
    // 0.01 * (4 + 9) + 0.5 = 0.63.
    std::vector<float> b = uniform(w, h, -2, 0);
    set(b, w, 5, 3, 3, 0);
    c.push_back({"inconsistent pixel", uniform(w, h, 2, 0), b, 0.01, 0.5, 3, 3, 0, 25.0f / 0.63f});
  }
  {
    // |F + B|^2 = 0.25 with alpha 0: consistent at beta 0.25 (<=), not at 0.24.
    c.push_back(
        {"on the bound", uniform(w, h, 1, 0), uniform(w, h, -0.5f, 0), 0.0, 0.25, 2, 2, 255, 1.0f});
    c.push_back({"just above the bound", uniform(w, h, 1, 0), uniform(w, h, -0.5f, 0), 0.0, 0.24, 2,
                 2, 0, 0.25f / 0.24f});
    // alpha scales with the lengths: 0.25 <= 0.2 * (1 + 0.25).
    c.push_back({"alpha", uniform(w, h, 1, 0), uniform(w, h, -0.5f, 0), 0.2, 0.0, 2, 2, 255,
                 0.25f / 0.25f});
  }
  {
    std::vector<float> f = uniform(w, h, 1, 0);
    set(f, w, 2, 2, kUnknown, 0);
    c.push_back({"unknown forward", f, uniform(w, h, -1, 0), 0.01, 0.5, 2, 2, 0, kInf});
    std::vector<float> g = uniform(w, h, 1, 0);
    set(g, w, 2, 2, std::nanf(""), 0);
    c.push_back({"NaN forward", g, uniform(w, h, -1, 0), 0.01, 0.5, 2, 2, 0, kInf});
  }
  {
    // An unknown backward vector at a pixel the look-up weighs: unknown, 0.
    // At a pixel of weight 0 (integer target beside it): not read.
    std::vector<float> b = uniform(w, h, -0.5f, 0);
    set(b, w, 4, 2, 0, kUnknown);
    c.push_back(
        {"unknown backward neighbour", uniform(w, h, 0.5f, 0), b, 0.01, 0.5, 3, 2, 0, kInf});
    std::vector<float> b1 = uniform(w, h, -1, 0);
    set(b1, w, 5, 2, kUnknown, kUnknown);
    c.push_back(
        {"unknown backward of weight 0", uniform(w, h, 1, 0), b1, 0.01, 0.5, 3, 2, 255, 0.0f});
  }
  return c;
}

TEST(PmflowConsistency, KnownCases) {
  const int w = 8, h = 6;
  for (const consistency_case& c : consistency_cases()) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> mask(w * h, 77);
    std::vector<float> residual(w * h, -1.0f);
    pmflow::consistency(c.forward.data(), c.backward.data(), w, h, mask.data(), residual.data(),
                        c.alpha, c.beta);
    const size_t i = static_cast<size_t>(c.py) * w + c.px;
    EXPECT_EQ(c.mask, mask[i]);
    if (std::isinf(c.residual)) {
      EXPECT_EQ(c.residual, residual[i]);
    } else {
      EXPECT_NEAR(c.residual, residual[i], 1e-5f * (1.0f + c.residual));
    }
    // The mask alone gives the same values.
    std::vector<uint8_t> alone(w * h, 77);
    pmflow::consistency(c.forward.data(), c.backward.data(), w, h, alone.data(), nullptr, c.alpha,
                        c.beta);
    EXPECT_EQ(mask, alone);
  }
}

// A textured square moving 4 px right over a still background: frame 1's
// background pixels that the square covers in frame 2 (a strip 4 px wide
// right of the square) are inconsistent, every other pixel consistent.
TEST(PmflowConsistency, SquareOverStillBackgroundFlagsTheCoveredStrip) {
  const int w = 40, h = 30, x0 = 10, x1 = 20, y0 = 8, y1 = 18, d = 4;
  std::vector<float> fwd = uniform(w, h, 0, 0);
  std::vector<float> bwd = uniform(w, h, 0, 0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      set(fwd, w, x, y, d, 0);       // the square in frame 1
      set(bwd, w, x + d, y, -d, 0);  // the square in frame 2
    }
  }
  std::vector<uint8_t> mask(w * h);
  pmflow::consistency(fwd.data(), bwd.data(), w, h, mask.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool covered = y >= y0 && y < y1 && x >= x1 && x < x1 + d;
      ASSERT_EQ(covered ? 0 : 255, mask[static_cast<size_t>(y) * w + x]) << x << "," << y;
    }
  }
}

// The same scene through the estimator: a textured square moves 6 px right
// over a still textured background.  The background strip that the square
// covers in frame 2 has no match there, so most of it must come out
// inconsistent; away from the square's edges and the frame's border
// (the patch window's reach) nearly every pixel must come out consistent.
TEST(PmflowConsistency, EstimatedFlowsFlagTheCoveredStrip) {
  const int w = 160, h = 120, x0 = 50, x1 = 90, y0 = 40, y1 = 80, d = 6, margin = 12;
  // Smooth texture: random values on a 6-pixel grid, interpolated, so
  // that every pyramid level still sees structure.
  uint32_t seed = 12345u;
  const auto texture = [&seed](int tw, int th) {
    const int cell = 6, gw = tw / cell + 2, gh = th / cell + 2;
    std::vector<float> grid(static_cast<size_t>(gw) * gh * 3);
    for (float& g : grid) {
      seed = seed * 1664525u + 1013904223u;
      g = static_cast<float>(seed >> 24);
    }
    std::vector<uint8_t> t(static_cast<size_t>(tw) * th * 3);
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        const int gx = x / cell, gy = y / cell;
        const float fx = (x % cell) / float(cell), fy = (y % cell) / float(cell);
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int i, int j) { return grid[(static_cast<size_t>(j) * gw + i) * 3 + c]; };
          const float v = (1 - fy) * ((1 - fx) * at(gx, gy) + fx * at(gx + 1, gy)) +
                          fy * ((1 - fx) * at(gx, gy + 1) + fx * at(gx + 1, gy + 1));
          t[(static_cast<size_t>(y) * tw + x) * 3 + c] = static_cast<uint8_t>(v);
        }
      }
    }
    return t;
  };
  const std::vector<uint8_t> background = texture(w, h), square = texture(40, 40);
  const auto paint = [&](int left) {
    std::vector<uint8_t> f = background;
    for (int y = y0; y < y1; ++y) {
      for (int x = left; x < left + (x1 - x0); ++x) {
        for (int c = 0; c < 3; ++c) {
          f[(static_cast<size_t>(y) * w + x) * 3 + c] = square[((y - y0) * 40 + (x - left)) * 3 + c];
        }
      }
    }
    return f;
  };
  const std::vector<uint8_t> f1 = paint(x0), f2 = paint(x0 + d);
  pmflow::estimator est(w, h);
  std::vector<float> fwd(static_cast<size_t>(w) * h * 2), bwd(fwd.size());
  est.compute(pmflow::rgb(f1.data(), w, h), pmflow::rgb(f2.data(), w, h), fwd.data());
  est.compute(pmflow::rgb(f2.data(), w, h), pmflow::rgb(f1.data(), w, h), bwd.data());
  std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
  pmflow::consistency(fwd.data(), bwd.data(), w, h, mask.data());
  int strip = 0, strip_flagged = 0, rest = 0, rest_consistent = 0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      const uint8_t m = mask[static_cast<size_t>(y) * w + x];
      const bool inside_rows = y >= y0 + 2 && y < y1 - 2;
      if (inside_rows && x >= x1 && x < x1 + d) {
        ++strip;
        strip_flagged += m == 0;
      }
      const bool near_square =
          y >= y0 - margin && y < y1 + margin && x >= x0 - margin && x < x1 + d + margin;
      if (!near_square) {
        ++rest;
        rest_consistent += m == 255;
      }
    }
  }
  EXPECT_GE(strip_flagged, strip * 8 / 10) << strip_flagged << " of " << strip;
  EXPECT_GE(rest_consistent, rest * 98 / 100) << rest_consistent << " of " << rest;
}

TEST(PmflowConsistency, BadArgumentsThrow) {
  std::vector<float> f(2 * 4 * 4, 0.0f);
  std::vector<uint8_t> m(16);
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(nullptr, f.data(), 4, 4, m.data()); }, "forward flow is null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(f.data(), nullptr, 4, 4, m.data()); }, "backward flow is null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(f.data(), f.data(), 4, 4, nullptr); }, "mask is null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(f.data(), f.data(), 0, 4, m.data()); }, "0 x 4"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(f.data(), f.data(), 4, 4, m.data(), nullptr, -0.1, 0.5); },
      "alpha"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::consistency(f.data(), f.data(), 4, 4, m.data(), nullptr, 0.01, NAN); },
      "beta"));
}

// ---------------------------------------------------------------- warp

struct warp_case {
  const char* what;
  float u, v;
  std::vector<float> out;
  std::vector<uint8_t> valid;
};

TEST(PmflowWarp, OneRowExamples) {
  // The header's example: image {10, 20, 30, 40}, out(x) = image(x + u).
  const std::vector<float> image = {10, 20, 30, 40};
  const warp_case cases[] = {
      {"zero", 0, 0, {10, 20, 30, 40}, {1, 1, 1, 1}},
      {"one right", 1, 0, {20, 30, 40, 0}, {1, 1, 1, 0}},
      {"one left", -1, 0, {0, 10, 20, 30}, {0, 1, 1, 1}},
      {"half right", 0.5f, 0, {15, 25, 35, 0}, {1, 1, 1, 0}},
      {"quarter left", -0.25f, 0, {0, 17.5f, 27.5f, 37.5f}, {0, 1, 1, 1}},
      {"off the row", 0, 0.5f, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"unknown", kUnknown, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const warp_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> flow = uniform(4, 1, c.u, c.v);
    std::vector<float> out(4, -1.0f);
    std::vector<uint8_t> valid(4, 7);
    pmflow::warp(image.data(), 4, 1, 1, flow.data(), out.data(), valid.data());
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.valid, valid);
  }
}

TEST(PmflowWarp, BilinearInTwoDimensionsAndChannels) {
  // 3 x 2 pixels of two channels; (0.5, 0.5) from pixel (0, 0) mixes the
  // four pixels of the top-left square equally.
  const std::vector<float> image = {0, 100, 4, 104, 8, 108, 12, 112, 16, 116, 20, 120};
  std::vector<float> flow = uniform(3, 2, 0, 0);
  set(flow, 3, 0, 0, 0.5f, 0.5f);
  set(flow, 3, 1, 0, 0.25f, 1.0f);  // (1.25, 1): bottom row, between 16 and 20
  std::vector<float> out(12);
  std::vector<uint8_t> valid(6);
  pmflow::warp(image.data(), 3, 2, 2, flow.data(), out.data(), valid.data());
  EXPECT_FLOAT_EQ(8.0f, out[0]);
  EXPECT_FLOAT_EQ(108.0f, out[1]);
  EXPECT_FLOAT_EQ(17.0f, out[2]);
  EXPECT_FLOAT_EQ(117.0f, out[3]);
  EXPECT_EQ(std::vector<uint8_t>(6, 1), valid);
}

// A frame shifted by an integer vector: warping frame 2 by the true flow
// gives frame 1 back, byte for byte, wherever valid; valid exactly where the
// target is inside.
TEST(PmflowWarp, TrueFlowOfAShiftedPairReproducesFrame1) {
  const int w = 37, h = 23, dx = 3, dy = -2;
  const rux_sample_pair p = rux_make_shifted_pair(w, h, dx, dy);
  const std::vector<float> flow = uniform(w, h, dx, dy);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  std::vector<uint8_t> valid(static_cast<size_t>(w) * h);
  pmflow::warp(pmflow::rgb(p.frame2.data(), w, h), flow.data(), out.data(), valid.data());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const bool inside = x + dx < w && y + dy >= 0;
      ASSERT_EQ(inside ? 1 : 0, valid[i]) << x << "," << y;
      for (int c = 0; c < 3 && inside; ++c) ASSERT_EQ(p.frame1[3 * i + c], out[3 * i + c]);
    }
  }
  // 8-bit values are rounded: halfway between 10 and 21 is 15.5 -> 16.
  const uint8_t row[2] = {10, 21};
  const std::vector<float> half = uniform(2, 1, 0.5f, 0);
  uint8_t o[2];
  uint8_t v[2];
  pmflow::warp(pmflow::grey(row, 2, 1), half.data(), o, v);
  EXPECT_EQ(16, o[0]);
  EXPECT_EQ(1, v[0]);
  EXPECT_EQ(0, v[1]);
}

TEST(PmflowWarp, BadArgumentsThrow) {
  std::vector<float> img(16), flow(32), out(16);
  std::vector<uint8_t> valid(16);
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::warp(nullptr, 4, 4, 1, flow.data(), out.data(), valid.data()); }, "image"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::warp(img.data(), 4, 4, 1, nullptr, out.data(), valid.data()); }, "flow"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::warp(img.data(), 4, 4, 0, flow.data(), out.data(), valid.data()); },
      "channels"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { pmflow::warp(img.data(), 4, -1, 1, flow.data(), out.data(), valid.data()); },
      "4 x -1"));
}

// ---------------------------------------------------------------- cost output

std::vector<float> flow_bytes(pmflow::estimator& est, const rux_sample_pair& p, float* cost) {
  std::vector<float> flow(static_cast<size_t>(p.w) * p.h * 2);
  const pmflow::image_view a = pmflow::rgb(p.frame1.data(), p.w, p.h);
  const pmflow::image_view b = pmflow::rgb(p.frame2.data(), p.w, p.h);
  if (cost == nullptr) {
    est.compute(a, b, flow.data());
  } else {
    est.compute_with_cost(a, b, flow.data(), cost);
  }
  return flow;
}

TEST(PmflowCost, LeavesTheFlowBytesAsTheyAre) {
  rux_sample_options o;
  o.w = 96;
  o.h = 72;
  const rux_sample_pair p = rux_make_sample_pair(o);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    pmflow::estimator est(p.w, p.h, threads);
    const std::vector<float> plain = flow_bytes(est, p, nullptr);
    std::vector<float> cost(static_cast<size_t>(p.w) * p.h, -1.0f);
    const std::vector<float> with = flow_bytes(est, p, cost.data());
    ASSERT_EQ(0, std::memcmp(plain.data(), with.data(), plain.size() * sizeof(float)));
    // And the estimator computes the same afterwards.
    const std::vector<float> again = flow_bytes(est, p, nullptr);
    ASSERT_EQ(0, std::memcmp(plain.data(), again.data(), plain.size() * sizeof(float)));
    // Every value written: costs of known matches lie in [0, 2], else NaN.
    for (float c : cost) ASSERT_TRUE(std::isnan(c) || (c >= 0.0f && c <= 2.0f)) << c;
  }
}

// The cost of a pair that matches is far below that of unrelated frames.
TEST(PmflowCost, LowOnATranslatedPairHighOnUnrelatedFrames) {
  const int w = 96, h = 64;
  const rux_sample_pair shifted = rux_make_shifted_pair(w, h, 2, 1, 5);
  rux_sample_pair unrelated = shifted;
  unrelated.frame2 = rux_make_shifted_pair(w, h, 0, 0, 99).frame1;
  pmflow::estimator est(w, h, 2);
  std::vector<float> cost_shifted(static_cast<size_t>(w) * h);
  std::vector<float> cost_unrelated(static_cast<size_t>(w) * h);
  const std::vector<float> flow = flow_bytes(est, shifted, cost_shifted.data());
  flow_bytes(est, unrelated, cost_unrelated.data());
  auto mean = [](const std::vector<float>& c) {
    double s = 0;
    int n = 0;
    for (float v : c) {
      if (!std::isnan(v)) {
        s += v;
        ++n;
      }
    }
    return n > 0 ? s / n : NAN;
  };
  EXPECT_LT(mean(cost_shifted) * 3.0, mean(cost_unrelated));
  // Away from the borders the shifted pair matches perfectly.
  EXPECT_EQ(0.0f, cost_shifted[static_cast<size_t>(32) * w + 48]);
  EXPECT_NEAR(2.0f, flow[2 * (static_cast<size_t>(32) * w + 48)], 0.5f);
}

TEST(PmflowCost, BadArgumentsThrow) {
  std::vector<uint8_t> px(16 * 16 * 3);
  std::vector<float> cost(256);
  pmflow::estimator est(16, 16);
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] {
        est.compute_with_cost(pmflow::rgb(px.data(), 16, 16), pmflow::rgb(px.data(), 16, 16),
                              nullptr, cost.data());
      },
      "flow buffer is null"));
}

}  // namespace
