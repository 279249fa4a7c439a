// The estimator object: level sizes, buffers, upload, release, and the whole
// pipeline on generated pairs with known motion.
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basic/rux_alloc.h"
#include "basic/rux_basic_cuda.h"
#include "basic/rux_cuda_runtime.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_cost_simd.h"
#include "basic/rux_image_kernels.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_kernel.h"
#include "rux_sample_pair.h"
#include "support/rux_test_fields.h"
#include "support/rux_test_paths.h"

namespace {

// A packed r, g, b frame as the [row][column][channel] host array the
// estimator takes.
unsigned char*** make_frame(const std::vector<unsigned char>& rgb, int w, int h) {
  unsigned char*** img = rux_alloc_3<unsigned char>(h, w, 3);
  std::memcpy(img[0][0], rgb.data(), rgb.size());
  return img;
}

// The sample pair of that size (default layer and motions) and its frames
// as the estimator reads them (r, g, b, packed rows).
struct sample_frames {
  rux_sample_pair pair;
  rux_frame f1;
  rux_frame f2;
  sample_frames(int w, int h) : pair(make(w, h)) {
    f1.data = pair.frame1.data();
    f1.stride = static_cast<std::ptrdiff_t>(pair.w) * 3;
    f2 = f1;
    f2.data = pair.frame2.data();
  }
  static rux_sample_pair make(int w, int h) {
    rux_sample_options o;
    o.w = w;
    o.h = h;
    return rux_make_sample_pair(o);
  }
};

struct flow_result {
  int w = 0;
  int h = 0;
  std::vector<float> u;
  std::vector<float> v;
};

flow_result estimate(const rux_sample_pair& pair) {
  unsigned char*** f1 = make_frame(pair.frame1, pair.w, pair.h);
  unsigned char*** f2 = make_frame(pair.frame2, pair.w, pair.h);
  float** u = rux_alloc_2<float>(pair.h, pair.w);
  float** v = rux_alloc_2<float>(pair.h, pair.w);
  rux_flow_patchmatch_multiscale estimator;
  estimator.init(pair.h, pair.w);
  estimator.set_images(f1, f2);
  estimator.compute_flow(u, v);

  flow_result r;
  r.w = pair.w;
  r.h = pair.h;
  r.u.assign(u[0], u[0] + static_cast<size_t>(pair.w) * pair.h);
  r.v.assign(v[0], v[0] + static_cast<size_t>(pair.w) * pair.h);
  // The planes are exactly the level-0 flow that flow() returns, row for
  // row, and flow() is level 0 of the flow pyramid, read in place.
  EXPECT_EQ(estimator.flow(), estimator.d_flow_pyr[0]);
  std::vector<float2> planes, level0;
  for (int y = 0; y < pair.h; ++y) {
    for (int x = 0; x < pair.w; ++x) {
      planes.push_back(make_float2(u[y][x], v[y][x]));
      level0.push_back(estimator.flow()[static_cast<size_t>(y) * pair.w + x]);
    }
  }
  EXPECT_TRUE(rux_same_field(level0, planes, pair.w));
  estimator.release();
  rux_free_3(f1);
  rux_free_3(f2);
  rux_free_2(u);
  rux_free_2(v);
  return r;
}

// Mean end-point error against the pair's true flow over pixels at least
// `margin` pixels from every border.
double mean_epe(const flow_result& r, const rux_sample_pair& pair, int margin) {
  double sum = 0.0;
  long count = 0;
  for (int y = margin; y < pair.h - margin; ++y) {
    for (int x = margin; x < pair.w - margin; ++x) {
      const size_t k = static_cast<size_t>(y) * pair.w + x;
      sum += std::hypot(r.u[k] - pair.u[k], r.v[k] - pair.v[k]);
      ++count;
    }
  }
  return sum / static_cast<double>(count);
}

struct level_case {
  int w, h;
  int w1, h1, w2, h2;
};
void PrintTo(const level_case& c, std::ostream* os) { *os << c.w << "x" << c.h; }

class EstimatorLevels : public ::testing::TestWithParam<level_case> {};

TEST_P(EstimatorLevels, InitSizesLevelsByIntegerHalving) {
  const level_case c = GetParam();
  rux_flow_patchmatch_multiscale e;
  e.init(c.h, c.w);
  ASSERT_EQ(e.nr_levels, 3);
  EXPECT_EQ(e.level_w[0], c.w);
  EXPECT_EQ(e.level_h[0], c.h);
  EXPECT_EQ(e.level_w[1], c.w1);
  EXPECT_EQ(e.level_h[1], c.h1);
  EXPECT_EQ(e.level_w[2], c.w2);
  EXPECT_EQ(e.level_h[2], c.h2);
  // Pitched images hold at least a row; the frame pitch is level 0's.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(e.img_pitches[i], sizeof(uchar4) * e.level_w[i]);
    EXPECT_GE(e.census_pitches[i], static_cast<size_t>(e.level_w[i]));
  }
  EXPECT_EQ(e.frame_pitch, e.img_pitches[0]);
  e.release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, EstimatorLevels,
                         ::testing::Values(level_case{640, 480, 320, 240, 160, 120},
                                           level_case{641, 481, 320, 240, 160, 120},
                                           level_case{1024, 436, 512, 218, 256, 109},
                                           level_case{7, 5, 3, 2, 1, 1}),
                         rux_case_namer());

TEST(Estimator, ReleaseFreesEverythingAndIsIdempotent) {
  const size_t live_before = rux_runtime::live_allocations();
  {
    rux_flow_patchmatch_multiscale never_initialised;
    never_initialised.release();
    never_initialised.release();
    EXPECT_EQ(never_initialised.d_img1_pyr, nullptr);
  }
  rux_flow_patchmatch_multiscale e;
  e.init(48, 64);
  EXPECT_GT(rux_runtime::live_allocations(), live_before);
  e.release();
  EXPECT_EQ(rux_runtime::live_allocations(), live_before);
  EXPECT_EQ(e.d_frame, nullptr);
  EXPECT_EQ(e.d_scratch, nullptr);
  EXPECT_EQ(e.d_flow_pyr, nullptr);
  EXPECT_EQ(e.level_w, nullptr);
  e.release();  // a second release does nothing
  EXPECT_EQ(rux_runtime::live_allocations(), live_before);
}

// The staged frame is scratch of the pyramid build once level 0 is made
// from it, so the staging is checked through level 0: the filter of each
// frame staged as r, g, b, 0, pixel for pixel, for both frames (one staged
// frame and one pyramid scratch serve both).
TEST(Estimator, SetImagesStagesFramesWithZeroFourthChannel) {
  const rux_sample_pair pair = rux_make_shifted_pair(37, 21, 1, 0);
  unsigned char*** f1 = make_frame(pair.frame1, pair.w, pair.h);
  unsigned char*** f2 = make_frame(pair.frame2, pair.w, pair.h);
  rux_flow_patchmatch_multiscale e;
  e.init(pair.h, pair.w);
  e.set_images(f1, f2);
  EXPECT_EQ(e.d_scratch[0], e.d_frame);
  // The census plane of the frames lives in the staged frame's storage.
  EXPECT_EQ(e.census_scratch.lent, reinterpret_cast<float*>(e.d_frame));
  EXPECT_GE(e.census_scratch.lent_floats, census_plane_floats(pair.w, pair.h));
  EXPECT_TRUE(e.census_scratch.gray1.empty());
  const size_t pitch = e.img_pitches[0];
  const size_t pitch_px = pitch / sizeof(uchar4);
  const std::vector<unsigned char>* frames[2] = {&pair.frame1, &pair.frame2};
  const uchar4* levels[2] = {e.d_img1_pyr[0], e.d_img2_pyr[0]};
  for (int k = 0; k < 2; ++k) {
    std::vector<uchar4> staged(pitch_px * pair.h, make_uchar4(0, 0, 0, 0));
    for (int y = 0; y < pair.h; ++y) {
      for (int x = 0; x < pair.w; ++x) {
        const unsigned char* src = &(*frames[k])[(static_cast<size_t>(y) * pair.w + x) * 3];
        staged[y * pitch_px + x] = make_uchar4(src[0], src[1], src[2], 0);
      }
    }
    size_t staged_pitch = 0;
    size_t expected_pitch = 0;
    uchar4* d_staged = rux_cuda_malloc_pitch<uchar4>(pair.w, pair.h, staged_pitch);
    uchar4* d_expected = rux_cuda_malloc_pitch<uchar4>(pair.w, pair.h, expected_pitch);
    ASSERT_EQ(staged_pitch, pitch);
    ASSERT_EQ(expected_pitch, pitch);
    rux_cuda_upload<uchar4>(d_staged, pitch, staged.data(), static_cast<int>(pitch_px), pair.h);
    rux_gauss_filter(d_expected, d_staged, pitch, pair.h, pair.w, 0.5f, 2);
    for (int y = 0; y < pair.h; ++y) {
      for (int x = 0; x < pair.w; ++x) {
        const uchar4 want = d_expected[y * pitch_px + x];
        const uchar4 got = levels[k][y * pitch_px + x];
        ASSERT_EQ(got.x, want.x) << "frame " << k + 1 << " at (" << x << ", " << y << ")";
        ASSERT_EQ(got.y, want.y) << "frame " << k + 1 << " at (" << x << ", " << y << ")";
        ASSERT_EQ(got.z, want.z) << "frame " << k + 1 << " at (" << x << ", " << y << ")";
        ASSERT_EQ(got.w, 0) << "frame " << k + 1 << " at (" << x << ", " << y << ")";
      }
    }
    rux_cuda_free(d_staged);
    rux_cuda_free(d_expected);
  }
  e.release();
  rux_free_3(f1);
  rux_free_3(f2);
}

// An integer translation is found away from the borders: the search finds it
// at level 2 (a quarter of the shift there is not an integer, so the
// refinement at levels 1 and 0 has to re-anchor it), and the smoothing of a
// constant field leaves it unchanged up to the rounding of its weighted mean
// (a few 1e-5 px), hence the 0.05 px tolerance per pixel.
TEST(Estimator, IntegerShiftIsRecoveredExactlyInTheInterior) {
  const rux_sample_pair pair = rux_make_shifted_pair(128, 96, 6, -3);
  const flow_result r = estimate(pair);
  const int margin = 16;
  long exact = 0;
  long count = 0;
  for (int y = margin; y < pair.h - margin; ++y) {
    for (int x = margin; x < pair.w - margin; ++x) {
      const size_t k = static_cast<size_t>(y) * pair.w + x;
      exact += std::hypot(r.u[k] - 6.0f, r.v[k] + 3.0f) < 0.05f ? 1 : 0;
      ++count;
    }
  }
  // Measured 5556 of 6144 interior pixels (90.4 %) and a mean end-point
  // error of 0.075 px; the rest lie in low-texture spots where the search
  // settles one pixel off.  A fault in any stage's signs, scale or offsets
  // moves most pixels by whole pixels, so require 85 % and 0.15 px.
  EXPECT_GE(static_cast<double>(exact) / count, 0.85) << exact << " of " << count;
  EXPECT_LT(mean_epe(r, pair, margin), 0.15);
}

// A background and an elliptic layer moving differently by whole pixels: the
// flow is integer at level 0 before the bilateral smoothing, so the error is
// dominated by the motion boundary.
TEST(Estimator, TwoLayerMotionHasSmallEndPointError) {
  rux_sample_options o;
  o.w = 160;
  o.h = 120;
  o.background = rux_motion{3.0f, 1.0f};
  o.layer = rux_motion{-4.0f, 2.0f};
  const rux_sample_pair pair = rux_make_sample_pair(o);
  const flow_result r = estimate(pair);
  const double epe = mean_epe(r, pair, 8);
  // Measured 0.44 px, most of it along the layer's boundary, where the
  // 33 x 33 smoothing mixes the two motions; a wrong sign or scale anywhere
  // gives several pixels.
  EXPECT_LT(epe, 0.6);
}

TEST(Estimator, OutputDoesNotDependOnTheNumberOfThreads) {
  rux_sample_options o;
  o.w = 100;  // level widths 100, 50, 25: no tile divides them
  o.h = 70;
  const rux_sample_pair pair = rux_make_sample_pair(o);
  flow_result one, two;
  {
    const rux_runtime::scoped_threads threads(1);
    one = estimate(pair);
  }
  {
    const rux_runtime::scoped_threads threads(2);
    two = estimate(pair);
  }
  EXPECT_TRUE(rux_same_field(one.u, two.u, o.w)) << "u";
  EXPECT_TRUE(rux_same_field(one.v, two.v, o.w)) << "v";
}

// The guess set_seed makes at the search level (100 x 40 frames, level 2
// is 25 x 10): each 4 x 4 block's mean of its known vectors, divided by 4,
// carried forward along itself and rounded to a target in 0 .. 25 x 0 .. 10.
// Columns 0 .. 9 of the level move by 1, columns 10 .. 24 by 3 (level
// pixels); row 0's block at column 20 has one known vector only, and the
// block at column 5 of row 2 none.
TEST(Estimator, SetSeedCarriesTheGuessForwardAtTheSearchLevel) {
  const int w = 100, h = 40;
  rux_flow_patchmatch_multiscale est;
  est.init(h, w);
  std::vector<float2> flow(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      flow[static_cast<size_t>(y) * w + x] = make_float2(x / 4 < 10 ? 4.0f : 12.0f, 0.0f);
    }
  }
  for (int y = 0; y < 4; ++y) {
    for (int x = 80; x < 84; ++x) {
      if (x != 80 || y != 0) flow[static_cast<size_t>(y) * w + x] = make_float2(1e10f, 1e10f);
    }
  }
  flow[80] = make_float2(-8.0f, 4.0f);  // level vector (-2, 1)
  for (int y = 8; y < 12; ++y) {
    for (int x = 20; x < 24; ++x) {
      flow[static_cast<size_t>(y) * w + x] =
          make_float2(std::numeric_limits<float>::quiet_NaN(), 0.0f);
    }
  }
  ASSERT_FALSE(est.seeded());
  est.set_seed(flow.data(), 2);
  EXPECT_TRUE(est.seeded());
  EXPECT_EQ(est.seed_iterations, 2);
  const int ws = est.level_w[2];
  ASSERT_EQ(ws, 25);
  const auto target = [&](int x, int y) {
    const short2 t = est.d_seed_targets[static_cast<size_t>(y) * ws + x];
    return std::make_pair(static_cast<int>(t.x), static_cast<int>(t.y));
  };
  struct expected {
    int x, y, tx, ty;
  };
  for (const expected& e : {
           expected{0, 1, 1, 1},     // moves by 1; its source (-1) lies outside: its own
           expected{9, 1, 10, 1},    // moves by 1, as its source (8) does
           expected{10, 1, 11, 1},   // moves by 3, but its source (7) by 1: carried
           expected{12, 1, 13, 1},   // likewise (source 9)
           expected{13, 1, 16, 1},   // source 10 moves by 3
           expected{24, 1, 25, 1},   // 27 clamped to the last column the search holds
           expected{20, 0, 18, 1},   // the block's one known vector, source (22, -1) outside
           expected{5, 2, -1, -1},   // no known vector: no guess
       }) {
    EXPECT_EQ(target(e.x, e.y), std::make_pair(e.tx, e.ty)) << e.x << ", " << e.y;
  }
  // One search takes the guess.
  unsigned char*** f = make_frame(std::vector<unsigned char>(static_cast<size_t>(w) * h * 3, 9), w, h);
  est.set_images(f, f);
  est.search_coarsest();
  EXPECT_FALSE(est.seeded());
  est.release();
  rux_free_3(f);
}

// merge_coarsest keeps a pixel's own match where it passes the
// forward-backward check (its match's match within a pixel of it), else the
// other search's match where that one passes it, else its own; with the
// cost of the match it keeps.
TEST(Estimator, MergeCoarsestTakesTheOtherMatchOnlyWhereItsOwnFailsTheCheck) {
  const int w = 64, h = 32;
  rux_flow_patchmatch_multiscale est;
  est.init(h, w);
  const int w2 = est.level_w[2];
  const int h2 = est.level_h[2];
  ASSERT_EQ(16, w2);
  ASSERT_EQ(8, h2);
  const size_t n = static_cast<size_t>(w2) * h2;
  // Every search: each pixel matches itself moved by (2, 1), and the
  // backward searches match it back, unless a case below says otherwise.
  const auto field = [&](int dx, int dy, float cost) {
    rux_coarse_matches m;
    for (int y = 0; y < h2; ++y) {
      for (int x = 0; x < w2; ++x) {
        m.nnf.push_back(make_short2(static_cast<short>(x + dx), static_cast<short>(y + dy)));
        m.cost.push_back(cost);
      }
    }
    return m;
  };
  rux_coarse_matches own = field(2, 1, 0.25f);
  rux_coarse_matches own_back = field(-2, -1, 0.5f);
  rux_coarse_matches alt = field(2, 1, 0.75f);
  rux_coarse_matches alt_back = field(-2, -1, 1.0f);
  const auto at = [&](int x, int y) { return static_cast<size_t>(y) * w2 + x; };
  struct pixel_case {
    const char* what;
    int x, y;
    short2 own, alt;           // the pixel's matches
    short2 own_back, alt_back;  // what the backward searches give at them
    short2 kept;
    float cost;
  };
  const pixel_case cases[] = {
      {"own comes back exactly", 3, 2, {5, 3}, {9, 6}, {3, 2}, {3, 2}, {5, 3}, 0.25f},
      {"own comes back within a pixel", 4, 2, {6, 3}, {9, 6}, {5, 1}, {4, 2}, {6, 3}, 0.25f},
      {"own misses, alt comes back", 5, 5, {10, 7}, {1, 6}, {8, 5}, {6, 6}, {1, 6}, 0.75f},
      {"both miss", 8, 4, {10, 5}, {11, 6}, {6, 4}, {3, 3}, {10, 5}, 0.25f},
      {"own leaves the level, alt comes back", 14, 6, {16, 7}, {13, 6}, {0, 0}, {14, 6}, {13, 6},
       0.75f},
      {"own leaves the level, so does alt", 15, 0, {-1, 0}, {16, 1}, {0, 0}, {0, 0}, {-1, 0}, 0.25f},
  };
  for (const pixel_case& c : cases) {
    own.nnf[at(c.x, c.y)] = c.own;
    alt.nnf[at(c.x, c.y)] = c.alt;
    if (c.own.x >= 0 && c.own.x < w2 && c.own.y >= 0 && c.own.y < h2) {
      own_back.nnf[at(c.own.x, c.own.y)] = c.own_back;
    }
    if (c.alt.x >= 0 && c.alt.x < w2 && c.alt.y >= 0 && c.alt.y < h2) {
      alt_back.nnf[at(c.alt.x, c.alt.y)] = c.alt_back;
    }
  }
  est.merge_coarsest(own, own_back, alt, alt_back);
  for (const pixel_case& c : cases) {
    SCOPED_TRACE(c.what);
    const short2 k = est.d_nnf[at(c.x, c.y)];
    EXPECT_EQ(std::make_pair(c.kept.x, c.kept.y), std::make_pair(k.x, k.y));
    EXPECT_EQ(c.cost, est.d_cost[at(c.x, c.y)]);
  }
  // Every other pixel keeps its own match and cost, inside the level or not.
  size_t own_kept = 0;
  for (size_t i = 0; i < n; ++i) {
    own_kept += est.d_nnf[i].x == own.nnf[i].x && est.d_nnf[i].y == own.nnf[i].y &&
                est.d_cost[i] == own.cost[i];
  }
  EXPECT_EQ(n - 2, own_kept);
  // Fields of another size are refused.
  own.nnf.pop_back();
  EXPECT_THROW(est.merge_coarsest(own, own_back, alt, alt_back), std::logic_error);
  est.release();
}

// The tolerant colour term: 0 for equal colours, rising below the standard
// term up to a difference of 62, 1 from 63 on as the standard one, and in a
// shape the vector cost takes.
TEST(Estimator, TheTolerantColourTermIsBelowTheStandardOneUntilBothSaturate) {
  const rux_patch_cost_tables& standard = rux_patch_cost_tables_get();
  const rux_patch_cost_tables& tolerant = rux_patch_cost_tables_tolerant();
  EXPECT_EQ(0.0f, tolerant.color_term[0]);
  for (int d = 1; d < 256; ++d) {
    SCOPED_TRACE(d);
    if (d < 63) {
      EXPECT_LT(tolerant.color_term[d], standard.color_term[d]);
      EXPECT_GT(tolerant.color_term[d], tolerant.color_term[d - 1]);
    } else {
      EXPECT_EQ(1.0f, standard.color_term[d]);
      EXPECT_EQ(1.0f, tolerant.color_term[d]);
    }
  }
  // 1 - exp(-(13/255)^2 / 0.01), a quarter of the standard term's argument.
  EXPECT_NEAR(1.0 - std::exp(-std::pow(13.0 / 255.0, 2) / 0.01), tolerant.color_term[13], 1e-6);
  EXPECT_EQ(0, std::memcmp(standard.weight_exp, tolerant.weight_exp, sizeof(standard.weight_exp)));
  EXPECT_TRUE(pm_simd_tables_ok(tolerant.color_term));
}

// The tolerant search changes the search's settings for itself only: a plain
// search after it gives the plain search's matches, and its frame-wide
// candidates change what it finds.
TEST(Estimator, TolerantSearchLeavesThePlainSearchAsItWas) {
  const sample_frames s(160, 96);
  rux_flow_patchmatch_multiscale e;
  e.init(s.pair.h, s.pair.w);
  e.set_frames(s.f1, s.f2);
  const auto same = [](const rux_coarse_matches& a, const rux_coarse_matches& b) {
    return a.nnf.size() == b.nnf.size() &&
           std::memcmp(a.nnf.data(), b.nnf.data(), a.nnf.size() * sizeof(short2)) == 0 &&
           std::memcmp(a.cost.data(), b.cost.data(), a.cost.size() * sizeof(float)) == 0;
  };
  rux_coarse_matches plain, tolerant, tolerant_wide, plain_after;
  e.search_coarsest();
  e.save_coarsest(plain);
  e.search_coarsest_tolerant();
  e.save_coarsest(tolerant);
  e.search_coarsest_tolerant(1);
  e.save_coarsest(tolerant_wide);
  EXPECT_EQ(0, e.search.frame_wide_passes);
  EXPECT_EQ(&rux_patch_cost_tables_get(), e.search.cost_tables);
  e.search_coarsest();
  e.save_coarsest(plain_after);
  EXPECT_TRUE(same(plain, plain_after));
  EXPECT_FALSE(same(plain, tolerant));
  EXPECT_FALSE(same(tolerant, tolerant_wide));
  e.release();
}

// A seeded estimation gives the same bytes on every code path and thread
// count, with a guess that holds unknown vectors of both kinds.
TEST(Estimator, SeededEstimationIsTheSameOnEveryPathAndThreadCount) {
  rux_sample_options o;
  o.w = 100;
  o.h = 70;
  o.background = rux_motion{7.0f, 3.0f};
  o.layer = rux_motion{-5.0f, 2.0f};
  const rux_sample_pair pair = rux_make_sample_pair(o);
  std::vector<float2> guess(static_cast<size_t>(o.w) * o.h);
  for (size_t i = 0; i < guess.size(); ++i) {
    guess[i] = make_float2(pair.u[i] + static_cast<float>(i % 7) - 3.0f, pair.v[i]);
    if (i % 13 == 0) guess[i] = make_float2(1e10f, 1e10f);
    if (i % 17 == 0) guess[i].y = std::numeric_limits<float>::quiet_NaN();
  }
  unsigned char*** f1 = make_frame(pair.frame1, o.w, o.h);
  unsigned char*** f2 = make_frame(pair.frame2, o.w, o.h);
  std::vector<float2> first;
  std::vector<float2> plain;
  for (rux_test_path path : rux_test_paths()) {
    if (!rux_test_path_available(path)) continue;
    const rux_scoped_path on(path);
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(rux_test_path_name(path)) + ", threads " + std::to_string(threads));
      const rux_runtime::scoped_threads t(threads);
      rux_flow_patchmatch_multiscale est;
      est.init(o.h, o.w);
      est.set_images(f1, f2);
      if (plain.empty()) {
        est.estimate();
        plain.assign(est.flow(), est.flow() + guess.size());
      }
      est.set_seed(guess.data(), 1);
      est.estimate();
      std::vector<float2> got(est.flow(), est.flow() + guess.size());
      if (first.empty()) {
        first = got;
        EXPECT_FALSE(rux_same_field(first, plain, o.w)) << "the seed changed nothing";
      }
      EXPECT_TRUE(rux_same_field(first, got, o.w));
      est.release();
    }
  }
  rux_free_3(f1);
  rux_free_3(f2);
}

// The estimator's own levels are made by the first set_frames only: one
// that reads prepared levels (prepare, use_levels) never holds them, and
// gives the flow set_frames gives; the pitches init finds are those the
// levels get.
TEST(Estimator, OwnLevelsAreMadeByTheFirstSetFramesOnly) {
  const sample_frames s(90, 66);
  const rux_sample_pair& pair = s.pair;
  const rux_frame& f1 = s.f1;
  const rux_frame& f2 = s.f2;
  const size_t n = static_cast<size_t>(pair.w) * pair.h;

  rux_flow_patchmatch_multiscale e;
  e.init(pair.h, pair.w);
  EXPECT_EQ(e.own1.img, nullptr);
  EXPECT_EQ(e.own2.census, nullptr);
  const std::vector<size_t> img_pitches(e.img_pitches, e.img_pitches + e.nr_levels);
  const std::vector<size_t> census_pitches(e.census_pitches, e.census_pitches + e.nr_levels);
  rux_frame_levels l1, l2;
  e.alloc_levels(l1);
  e.alloc_levels(l2);
  EXPECT_EQ(std::vector<size_t>(e.img_pitches, e.img_pitches + e.nr_levels), img_pitches);
  EXPECT_EQ(std::vector<size_t>(e.census_pitches, e.census_pitches + e.nr_levels), census_pitches);
  e.prepare(f1, l1);
  e.prepare(f2, l2);
  e.use_levels(l1, l2);
  e.estimate();
  EXPECT_EQ(e.own1.img, nullptr);
  const std::vector<float2> prepared(e.flow(), e.flow() + n);

  e.set_frames(f1, f2);
  ASSERT_NE(e.own1.img, nullptr);
  ASSERT_NE(e.own2.img, nullptr);
  EXPECT_EQ(e.d_img1_pyr, e.own1.img);
  const uchar4* const own1 = e.own1.img[0];
  e.estimate();
  EXPECT_TRUE(rux_same_field(prepared, std::vector<float2>(e.flow(), e.flow() + n), pair.w));
  e.set_frames(f1, f2);
  EXPECT_EQ(e.own1.img[0], own1);  // made once
  e.free_levels(l1);
  e.free_levels(l2);
  e.release();
}

// The level-0 copy of the flow is read by the plain path's smoothing only:
// an estimator made on a vector path has none, through a whole estimation;
// switched to the plain path afterwards, it makes the copy at its first
// smoothing and gives the flow of an estimator made on the plain path.
TEST(Estimator, FlowCopyExistsForThePlainSmoothingOnly) {
  const rux_test_path best = rux_best_test_path();
  if (best == rux_scalar_path) GTEST_SKIP() << "this CPU runs no vector path";
  rux_sample_options o;
  o.w = 100;
  o.h = 70;
  const rux_sample_pair pair = rux_make_sample_pair(o);
  unsigned char*** f1 = make_frame(pair.frame1, pair.w, pair.h);
  unsigned char*** f2 = make_frame(pair.frame2, pair.w, pair.h);
  const size_t n = static_cast<size_t>(pair.w) * pair.h;
  const auto run = [&](rux_flow_patchmatch_multiscale& e) {
    e.set_images(f1, f2);
    e.estimate();
    return std::vector<float2>(e.flow(), e.flow() + n);
  };

  std::vector<float2> plain;
  {
    const rux_scoped_path path(rux_scalar_path);
    rux_flow_patchmatch_multiscale e;
    e.init(pair.h, pair.w);
    EXPECT_NE(e.d_flow_before, nullptr);
    plain = run(e);
  }
  rux_flow_patchmatch_multiscale e;
  {
    const rux_scoped_path path(best);
    e.init(pair.h, pair.w);
    EXPECT_EQ(e.d_flow_before, nullptr);
    const std::vector<float2> vector = run(e);
    EXPECT_EQ(e.d_flow_before, nullptr);
    EXPECT_TRUE(rux_same_field(vector, plain, pair.w));
  }
  {
    const rux_scoped_path path(rux_scalar_path);
    const std::vector<float2> switched = run(e);
    EXPECT_NE(e.d_flow_before, nullptr);
    EXPECT_TRUE(rux_same_field(switched, plain, pair.w));
  }
  e.release();
  rux_free_3(f1);
  rux_free_3(f2);
}

}  // namespace

// ------------------------------------------------------------ real data

#include <string>

#include "basic/rux_flow_reader.h"
#include "basic/yv_png_file.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"
#include "support/rux_test_files.h"

namespace {

// The search at the coarsest level of a real pair: its field, turned into
// displacements, agrees with the ground truth scaled to that level.
TEST(EstimatorRealData, CoarsestSearchAgreesWithGroundTruth) {
  const std::string dir = std::string(PMFLOW_DATA_DIR) + "/middlebury/RubberWhale";
  if (!rux_file_exists(std::string(PMFLOW_DATA_DIR) + "/README.md")) {
    GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  }
  rux_flow_field truth;
  std::string error;
  ASSERT_TRUE(rux_read_flo(dir + "/gt.flo", &truth, &error)) << error;
  int h = 0;
  int w = 0;
  ASSERT_TRUE(yv_png_size((dir + "/frame1.png").c_str(), &h, &w));
  unsigned char*** f1 = rux_alloc_3<unsigned char>(h, w, 3);
  unsigned char*** f2 = rux_alloc_3<unsigned char>(h, w, 3);
  ASSERT_TRUE(yv_png_load(f1[0][0], (dir + "/frame1.png").c_str(), h, w));
  ASSERT_TRUE(yv_png_load(f2[0][0], (dir + "/frame2.png").c_str(), h, w));

  rux_flow_patchmatch_multiscale e;
  e.init(h, w);
  e.set_images(f1, f2);
  const int w2 = e.level_w[2];
  const int h2 = e.level_h[2];
  run_patchmatch(e.search, e.d_nnf, e.d_cost, e.d_img1_pyr[2], e.d_img2_pyr[2], e.d_census1_pyr[2],
                 e.d_census2_pyr[2], w2, h2, static_cast<unsigned>(e.img_pitches[2]), 4u * w2,
                 4u * w2, static_cast<unsigned>(e.census_pitches[2]));
  std::vector<short2> nnf(static_cast<size_t>(w2) * h2);
  ASSERT_EQ(cudaMemcpy(nnf.data(), e.d_nnf, nnf.size() * sizeof(short2), cudaMemcpyDeviceToHost),
            cudaSuccess);

  // Level-2 pixel (x, y) is the level-0 pixel (4x + 3, 4y + 3) (two resizes
  // by one half, each sampling pixel 2x + 1); its motion is a quarter.
  long near = 0;
  long known = 0;
  for (int y = 0; y < h2; ++y) {
    for (int x = 0; x < w2; ++x) {
      const size_t k = static_cast<size_t>(4 * y + 3) * w + (4 * x + 3);
      if (!rux_flow_known(truth.u[k], truth.v[k])) continue;
      const short2 m = nnf[static_cast<size_t>(y) * w2 + x];
      const float du = (m.x - x) - truth.u[k] / 4.0f;
      const float dv = (m.y - y) - truth.v[k] / 4.0f;
      near += (std::fabs(du) <= 1.0f && std::fabs(dv) <= 1.0f) ? 1 : 0;
      ++known;
    }
  }
  // Measured 13343 of 13796 known pixels (0.967) within one coarse pixel; a
  // random field would score under 0.001, a field with swapped or mis-scaled
  // components far less than the bound.
  EXPECT_GE(static_cast<double>(near) / known, 0.90) << near << " of " << known;
  e.release();
  rux_free_3(f1);
  rux_free_3(f2);
}

}  // namespace
