// The variational refinement (pmflow::refine_variational, include/pmflow/
// stages.h) on generated pairs whose flow is known: a smooth texture moved
// by a sub-pixel vector, its exact flow, unknown input vectors, the frame
// layouts, thread counts, tiny frames and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pmflow/stages.h"
#include "support/rux_test_values.h"

namespace {

// A smooth texture (sums of sines, periods of 11 to 24 pixels) at any real
// position, in 0..255.
double texture(double x, double y) {
  return 128.0 + 50.0 * std::sin(0.31 * x + 0.17 * y) + 40.0 * std::sin(0.23 * y - 0.13 * x + 1.0) +
         30.0 * std::cos(0.41 * x + 0.37 * y + 2.0);
}

// A pair of grey frames: frame 1 the texture, frame 2 the texture moved by
// (du, dv), so frame2(x + du, y + dv) = frame1(x, y) and the true flow is
// (du, dv) everywhere; both rounded to bytes.
struct grey_pair {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> frame1;
  std::vector<std::uint8_t> frame2;
  pmflow::image_view view1() const { return pmflow::grey(frame1.data(), w, h); }
  pmflow::image_view view2() const { return pmflow::grey(frame2.data(), w, h); }
};

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::lround(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v));
}

grey_pair moved_texture(int w, int h, double du, double dv) {
  grey_pair p;
  p.w = w;
  p.h = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.frame1.push_back(to_byte(texture(x, y)));
      p.frame2.push_back(to_byte(texture(x - du, y - dv)));
    }
  }
  return p;
}

std::vector<float> uniform(int w, int h, float u, float v) {
  std::vector<float> f(2 * static_cast<size_t>(w) * h);
  for (size_t i = 0; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

// The largest end-point error against (u, v) of the pixels at least
// `margin` pixels inside the frame.
double max_error(const std::vector<float>& flow, int w, int h, int margin, float u, float v) {
  double worst = 0.0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      const size_t i = 2 * (static_cast<size_t>(y) * w + x);
      const double e = std::hypot(flow[i] - u, flow[i + 1] - v);
      if (!(e <= worst)) worst = e;  // NaN counts as the worst
    }
  }
  return worst;
}

pmflow::refine_options iterations(int outer, int inner) {
  pmflow::refine_options o;
  o.outer_iterations = outer;
  o.inner_iterations = inner;
  return o;
}

// A start near (u, v) as an estimator would give it: every component off by
// up to `noise` px, pseudo-randomly.
std::vector<float> noisy(int w, int h, float u, float v, float noise) {
  std::vector<float> f = uniform(w, h, u, v);
  for (size_t i = 0; i < f.size(); ++i) {
    const float r = static_cast<float>(rux_test_hash(static_cast<uint32_t>(i), 17, 5) % 2001);
    f[i] += noise * (r / 1000.0f - 1.0f);
  }
  return f;
}

// The mean end-point error against (u, v) of the pixels at least `margin`
// pixels inside the frame.
double mean_error(const std::vector<float>& flow, int w, int h, int margin, float u, float v) {
  double sum = 0.0;
  int n = 0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      const size_t i = 2 * (static_cast<size_t>(y) * w + x);
      sum += std::hypot(flow[i] - u, flow[i + 1] - v);
      ++n;
    }
  }
  return sum / n;
}

// ---------------------------------------------------------------- known answers

struct shift_case {
  const char* what;
  float du, dv;            // the true motion
  float start_u, start_v;  // the start, give or take half a pixel
  float smoothness;
  int outer, inner;
  double mean_tolerance;  // px, 8 px inside the frame
  double max_tolerance;
};

// The true sub-pixel motion of a smooth texture is found from a noisy start
// within a pixel of it.  The default weights follow the grey levels closely
// (their rounding to bytes moves vectors by a few hundredths of a pixel);
// a stronger smoothness term gives the motion within 0.05 px everywhere.
TEST(PmflowRefineVariational, FindsSubPixelMotionOfASmoothTexture) {
  const shift_case cases[] = {
      {"around zero, defaults", 0.4f, -0.3f, 0.0f, 0.0f, 20.0f, 5, 5, 0.1, 0.3},
      {"around zero, smoother", 0.4f, -0.3f, 0.0f, 0.0f, 200.0f, 20, 10, 0.03, 0.05},
      {"around the rounded motion", -0.8f, 0.6f, -1.0f, 1.0f, 200.0f, 20, 10, 0.03, 0.05},
      {"around a start past the motion", 1.3f, 0.2f, 2.0f, 0.0f, 200.0f, 20, 10, 0.03, 0.05},
  };
  const int w = 96, h = 64;
  for (const shift_case& c : cases) {
    SCOPED_TRACE(c.what);
    const grey_pair p = moved_texture(w, h, c.du, c.dv);
    std::vector<float> flow = noisy(w, h, c.start_u, c.start_v, 0.5f);
    const double before = mean_error(flow, w, h, 8, c.du, c.dv);
    ASSERT_GE(before, 0.3);
    pmflow::refine_options o = iterations(c.outer, c.inner);
    o.smoothness = c.smoothness;
    pmflow::refine_variational(p.view1(), p.view2(), flow.data(), o);
    EXPECT_LE(mean_error(flow, w, h, 8, c.du, c.dv), c.mean_tolerance);
    EXPECT_LE(max_error(flow, w, h, 8, c.du, c.dv), c.max_tolerance);
  }
}

// The exact flow of an integer motion (frame 2 is frame 1 moved, byte for
// byte) stays where it is, and so, with a smoothness term strong enough to
// ignore the rounding of the frames to bytes, does that of a sub-pixel one.
TEST(PmflowRefineVariational, KeepsAnExactFlow) {
  struct exact_case {
    float du, dv, smoothness;
    double tolerance;
  };
  const exact_case cases[] = {{2.0f, -1.0f, 20.0f, 0.005}, {0.4f, -0.3f, 200.0f, 0.02}};
  const int w = 80, h = 56;
  for (const exact_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.du) + ", " + std::to_string(c.dv));
    const grey_pair p = moved_texture(w, h, c.du, c.dv);
    std::vector<float> flow = uniform(w, h, c.du, c.dv);
    pmflow::refine_options o = iterations(10, 10);
    o.smoothness = c.smoothness;
    pmflow::refine_variational(p.view1(), p.view2(), flow.data(), o);
    EXPECT_LE(max_error(flow, w, h, 6, c.du, c.dv), c.tolerance);
  }
}

// Unknown vectors (a component above 1e9 in magnitude, or NaN) are refined
// as zero motion: the same bytes as the flow with zeros in their place.
TEST(PmflowRefineVariational, UnknownVectorsStartAsZeroMotion) {
  const int w = 40, h = 30;
  const grey_pair p = moved_texture(w, h, 0.5f, 0.2f);
  std::vector<float> with_unknown = uniform(w, h, 0.3f, 0.1f);
  std::vector<float> with_zero = with_unknown;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float unknown[][2] = {{1e10f, 1e10f}, {nan, 0.5f}, {0.5f, nan}, {-2e9f, 0.0f},
                              {0.0f, 1.5e9f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  const int at[] = {0, 41, 333, 620, 777, w * h - 1};
  for (int k = 0; k < 6; ++k) {
    with_unknown[2 * at[k]] = unknown[k][0];
    with_unknown[2 * at[k] + 1] = unknown[k][1];
    with_zero[2 * at[k]] = 0.0f;
    with_zero[2 * at[k] + 1] = 0.0f;
  }
  pmflow::refine_variational(p.view1(), p.view2(), with_unknown.data());
  pmflow::refine_variational(p.view1(), p.view2(), with_zero.data());
  EXPECT_TRUE(rux_same_bytes(with_zero, with_unknown));
  for (float f : with_unknown) ASSERT_TRUE(std::isfinite(f));
}

// No outer iteration: every byte of the flow stays, unknown vectors too.
TEST(PmflowRefineVariational, NoOuterIterationLeavesTheFlowAlone) {
  const int w = 12, h = 9;
  const grey_pair p = moved_texture(w, h, 0.5f, 0.0f);
  std::vector<float> flow = uniform(w, h, 0.25f, -3.0f);
  flow[4] = std::numeric_limits<float>::quiet_NaN();
  flow[7] = 1e10f;
  const std::vector<float> before = flow;
  pmflow::refine_variational(p.view1(), p.view2(), flow.data(), iterations(0, 5));
  EXPECT_TRUE(rux_same_bytes(before, flow));
}

// The same bytes for 1, 2 and 3 worker threads, on a frame whose rows do
// not split evenly, from a varied start with unknown vectors and vectors
// that point outside frame 2.
TEST(PmflowRefineVariational, SameBytesForAnyThreadCount) {
  const int w = 61, h = 37;
  const grey_pair p = moved_texture(w, h, 0.7f, -0.4f);
  std::vector<float> start(2 * static_cast<size_t>(w) * h);
  for (size_t i = 0; i < start.size(); ++i) {
    start[i] = static_cast<float>(rux_test_hash(static_cast<uint32_t>(i), 3, 11) % 2001) / 1000.0f - 1.0f;
  }
  start[2 * 100] = 1e10f;
  start[2 * 500 + 1] = std::numeric_limits<float>::quiet_NaN();
  start[2 * 7] = -30.0f;  // out of frame 2 on the left
  std::vector<std::vector<float>> results;
  for (int threads = 1; threads <= 3; ++threads) {
    std::vector<float> flow = start;
    pmflow::refine_options o = iterations(4, 3);
    o.threads = threads;
    pmflow::refine_variational(p.view1(), p.view2(), flow.data(), o);
    results.push_back(flow);
  }
  EXPECT_FALSE(rux_same_bytes(start, results[0]));
  EXPECT_TRUE(rux_same_bytes(results[0], results[1]));
  EXPECT_TRUE(rux_same_bytes(results[0], results[2]));
}

// Colour frames are refined on their grey level: the same bytes for the
// same pixels as rgb, as bgr with the bytes swapped, and as rgba with
// padded rows.
TEST(PmflowRefineVariational, SameBytesForEveryLayoutOfTheSameFrames) {
  const int w = 33, h = 21;
  std::vector<std::uint8_t> rgb1, rgb2, bgr1, bgr2, rgba1, rgba2;
  const int stride4 = 4 * w + 12;
  rgba1.assign(static_cast<size_t>(stride4) * h, 0xEE);
  rgba2 = rgba1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t c1[3] = {to_byte(texture(x, y)), to_byte(texture(y, x)),
                                  to_byte(texture(x + 5, y - 3))};
      const std::uint8_t c2[3] = {to_byte(texture(x - 0.5, y)), to_byte(texture(y, x - 0.5)),
                                  to_byte(texture(x + 4.5, y - 3))};
      for (int c = 0; c < 3; ++c) {
        rgb1.push_back(c1[c]);
        rgb2.push_back(c2[c]);
        bgr1.push_back(c1[2 - c]);
        bgr2.push_back(c2[2 - c]);
        rgba1[static_cast<size_t>(y) * stride4 + 4 * x + c] = c1[c];
        rgba2[static_cast<size_t>(y) * stride4 + 4 * x + c] = c2[c];
      }
    }
  }
  const std::vector<float> start = uniform(w, h, 0.2f, 0.1f);
  std::vector<float> a = start, b = start, c = start;
  pmflow::refine_variational(pmflow::rgb(rgb1.data(), w, h), pmflow::rgb(rgb2.data(), w, h),
                             a.data());
  pmflow::refine_variational(pmflow::bgr(bgr1.data(), w, h), pmflow::bgr(bgr2.data(), w, h),
                             b.data());
  pmflow::image_view v1 = pmflow::rgb(rgba1.data(), w, h, stride4);
  pmflow::image_view v2 = pmflow::rgb(rgba2.data(), w, h, stride4);
  v1.channels = v2.channels = 4;
  pmflow::refine_variational(v1, v2, c.data());
  EXPECT_FALSE(rux_same_bytes(start, a));
  EXPECT_TRUE(rux_same_bytes(a, b));
  EXPECT_TRUE(rux_same_bytes(a, c));
}

// Frames of one or two pixels on a side (no neighbour on some side, or
// none at all) give finite vectors.
TEST(PmflowRefineVariational, TinyFramesGiveFiniteVectors) {
  const int sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {2, 2}, {3, 2}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const grey_pair p = moved_texture(w, h, 0.3f, 0.0f);
    std::vector<float> flow = uniform(w, h, 0.1f, -0.1f);
    flow[0] = 5.0f;  // out of frame 2
    pmflow::refine_variational(p.view1(), p.view2(), flow.data(), iterations(3, 3));
    for (float f : flow) EXPECT_TRUE(std::isfinite(f));
  }
}

// ---------------------------------------------------------------- bad arguments

TEST(PmflowRefineVariational, BadArgumentsThrowNamingThem) {
  const int w = 8, h = 6;
  const grey_pair p = moved_texture(w, h, 0.0f, 0.0f);
  const std::vector<float> start = uniform(w, h, 0.5f, 0.5f);
  const pmflow::image_view good = p.view1();
  struct bad_case {
    const char* what;  // part of the message
    pmflow::image_view f1, f2;
    bool null_flow;
    pmflow::refine_options o;
  };
  auto with = [&](auto change) {
    bad_case c{"", good, good, false, pmflow::refine_options{}};
    change(c);
    return c;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const bad_case cases[] = {
      with([](bad_case& c) { c.what = "frame 1 has no pixels"; c.f1.data = nullptr; }),
      with([](bad_case& c) { c.what = "frame 2 has no pixels"; c.f2.data = nullptr; }),
      with([](bad_case& c) { c.what = "frame 1 is 0 x 6"; c.f1.width = 0; }),
      with([](bad_case& c) { c.what = "frame 2 is 8 x 40000"; c.f2.height = 40000; }),
      with([](bad_case& c) { c.what = "frame 2 is 7 x 6, frame 1 is 8 x 6"; c.f2.width = 7; }),
      with([](bad_case& c) { c.what = "frame 1 has 2 channels"; c.f1.channels = 2; }),
      with([](bad_case& c) { c.what = "frame 2 has rows 7 bytes apart"; c.f2.stride = 7; }),
      with([](bad_case& c) { c.what = "the flow is null"; c.null_flow = true; }),
      with([](bad_case& c) { c.what = "options.outer_iterations"; c.o.outer_iterations = -1; }),
      with([](bad_case& c) { c.what = "options.outer_iterations"; c.o.outer_iterations = 101; }),
      with([](bad_case& c) { c.what = "options.inner_iterations"; c.o.inner_iterations = 0; }),
      with([](bad_case& c) { c.what = "options.inner_iterations"; c.o.inner_iterations = 101; }),
      with([](bad_case& c) { c.what = "options.smoothness"; c.o.smoothness = 0.0f; }),
      with([&](bad_case& c) { c.what = "options.smoothness"; c.o.smoothness = inf; }),
      with([&](bad_case& c) { c.what = "options.brightness"; c.o.brightness = nan; }),
      with([](bad_case& c) { c.what = "options.brightness"; c.o.brightness = -1.0f; }),
      with([](bad_case& c) { c.what = "options.gradient"; c.o.gradient = -0.5f; }),
      with([&](bad_case& c) { c.what = "options.gradient"; c.o.gradient = inf; }),
      with([](bad_case& c) { c.what = "options.omega"; c.o.omega = 0.0f; }),
      with([](bad_case& c) { c.what = "options.omega"; c.o.omega = 2.0f; }),
      with([&](bad_case& c) { c.what = "options.omega"; c.o.omega = nan; }),
      with([](bad_case& c) { c.what = "options.threads"; c.o.threads = -1; }),
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> flow = start;
    EXPECT_TRUE(rux_throws_invalid_argument_with(
        [&] {
          pmflow::refine_variational(c.f1, c.f2, c.null_flow ? nullptr : flow.data(), c.o);
        },
        c.what));
    EXPECT_TRUE(rux_same_bytes(start, flow));  // nothing written
  }
  // The limits themselves are accepted.
  pmflow::refine_options edge;
  edge.outer_iterations = 1;
  edge.inner_iterations = 1;
  edge.brightness = 0.0f;
  edge.gradient = 0.0f;
  edge.omega = 1.99f;
  std::vector<float> flow = start;
  EXPECT_NO_THROW(pmflow::refine_variational(good, good, flow.data(), edge));
}

}  // namespace
