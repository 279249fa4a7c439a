// PatchMatch search: patch cost and its tables, random initialisation,
// scanline propagation, random search, the driver, and the per-level
// refinement.
//
// References run inside a one-thread launch so that they see the device
// arithmetic mode (subnormal results flushed to zero).  They repeat the
// described single-precision operations in the described order, so costs
// compare bit for bit; a NaN cost equals a NaN cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "basic/rux_curand.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_kernel.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_kernel.h"
#include "rux_sample_pair.h"
#include "support/rux_test_fields.h"
#include "support/rux_test_level.h"
#include "support/rux_test_paths.h"
#include "support/rux_test_values.h"

using namespace rux_level_tests;  // NOLINT(build/namespaces)

namespace {

// ------------------------------------------------------------ helpers

float device_patch(int x1, int y1, int x2, int y2) {
  float r = 0.0f;
  in_device_mode([&] { r = _d_compute_patch_dist(ctx().tex, x1, y1, x2, y2); });
  return r;
}

// Equal costs as values: a NaN equals a NaN, whichever operation made it.
bool same_cost(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Black and white columns alternating: every sample of a window (odd
// offsets) has the opposite colour to the centre, so away from the borders
// every bilateral weight underflows to 0.
std::vector<uchar4> column_stripes(int w, int h) {
  std::vector<uchar4> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char v = x % 2 ? 255 : 0;
      img[static_cast<size_t>(y) * w + x] = make_uchar4(v, v, v, 0);
    }
  }
  return img;
}

// Device fields here have an explicit element pitch with padding marked by
// a pad value (rux_device_field's second constructor).
template <class T>
using device_field = rux_device_field<T>;

// Generator states for a w x h search, as run_patchmatch holds them.
struct rand_states {
  size_t count;
  explicit rand_states(int w, int h) {
    const dim3 g = rux_pixel_grid(w, h);
    count = static_cast<size_t>(g.x) * g.y;
    EXPECT_EQ(cudaMalloc(&ctx().d_rand_states, count * sizeof(curandState)), cudaSuccess);
  }
  ~rand_states() {
    cudaFree(ctx().d_rand_states);
    ctx().d_rand_states = nullptr;
  }
  std::vector<curandState> get() const {
    std::vector<curandState> s(count);
    cudaMemcpy(s.data(), ctx().d_rand_states, count * sizeof(curandState), cudaMemcpyDeviceToHost);
    return s;
  }
};

bool same_state(const curandState& a, const curandState& b) {
  return std::memcmp(&a, &b, sizeof(curandState)) == 0;
}

// Test copies of the two tables: argument rounded to float, exp in double.
float table_spatial(int i) {
  return static_cast<float>(std::exp(static_cast<double>(-static_cast<float>(i * i) / 20.25f)));
}
float table_census(int n) {
  return 1.0f -
         static_cast<float>(std::exp(static_cast<double>(-static_cast<float>(n * n) / 5.76f)));
}

float flush(float r) { return r < FLT_MIN ? 0.0f : r; }

// Patch cost reference.  Border rule: every read, colour or census, source
// or target, takes the pixel at the clamped column and row; the two windows
// clamp independently.  Colour distances are the largest byte difference
// of red, green, blue divided by 255.
float ref_patch(const level_images& L, int x1, int y1, int x2, int y2) {
  auto at = [&](int x, int y) {
    x = x < 0 ? 0 : (x >= L.w ? L.w - 1 : x);
    y = y < 0 ? 0 : (y >= L.h ? L.h - 1 : y);
    return static_cast<size_t>(y) * L.w + x;
  };
  auto dist = [](uchar4 a, uchar4 b) {
    const int d = std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)});
    return static_cast<float>(d) / 255.0f;
  };
  const uchar4 p1 = L.host1[at(x1, y1)];
  const uchar4 p2 = L.host2[at(x2, y2)];
  float S = 0.0f, W = 0.0f;
  for (int dy = -9; dy <= 9; dy += 2) {
    for (int dx = -9; dx <= 9; dx += 2) {
      const uchar4 q1 = L.host1[at(x1 + dx, y1 + dy)];
      const uchar4 q2 = L.host2[at(x2 + dx, y2 + dy)];
      int n = 0;
      for (unsigned bits = L.hc1[at(x1 + dx, y1 + dy)] ^ L.hc2[at(x2 + dx, y2 + dy)]; bits;
           bits >>= 1) {
        n += bits & 1;
      }
      const float d = dist(q1, q2);
      const float e = (1.0f - flush(std::exp(-(d * d) / 0.0025f))) + table_census(n);
      const float a1 = dist(p1, q1);
      const float a2 = dist(p2, q2);
      const float v = (flush(std::exp(-(a1 * a1 + a2 * a2) / 0.01f)) * table_spatial(std::abs(dx))) *
                      table_spatial(std::abs(dy));
      S = S + e * v;
      W = W + v;
    }
  }
  return S / W;
}

// ------------------------------------------------------------ tables

TEST(GaussianTables, HoldTheirDefinitionsRoundedAsDescribed) {
  for (int i = 0; i <= PATCH_R; ++i) EXPECT_EQ(cSpatialGaussian[i], table_spatial(i)) << i;
  for (int n = 0; n <= CENSUS_MAX_DIFF; ++n) EXPECT_EQ(cCensusNegativeGaussian[n], table_census(n)) << n;
  // Landmarks, to 1e-6 absolute (float rounding of values below 1).
  EXPECT_EQ(cSpatialGaussian[0], 1.0f);
  EXPECT_NEAR(cSpatialGaussian[9], std::exp(-4.0), 1e-6);
  EXPECT_NEAR(cSpatialGaussian[1], std::exp(-1.0 / 20.25), 1e-6);
  EXPECT_EQ(cCensusNegativeGaussian[0], 0.0f);
  EXPECT_NEAR(cCensusNegativeGaussian[1], 0.159376, 1e-6);
  EXPECT_NEAR(cCensusNegativeGaussian[2], 0.500648, 1e-6);
  EXPECT_NEAR(cCensusNegativeGaussian[8], 1.0 - std::exp(-64.0 / 5.76), 1e-6);
}

// ------------------------------------------------------------ patch cost

TEST(PatchCost, IdenticalImagesAtIdentityCostExactlyZero) {
  const rux_sample_pair p = rux_make_shifted_pair(37, 29, 0, 0);
  const level_images L(to_uchar4(p.frame1), to_uchar4(p.frame1), p.w, p.h);
  L.bind();
  const unsigned pitch = L.w + 5;  // element pitch larger than the row
  device_field<short2> nnf(L.w, L.h, pitch, make_short2(-1, -1));
  device_field<float> cost(L.w, L.h, pitch, -7.0f);
  std::vector<short2> identity(static_cast<size_t>(L.w) * L.h);
  for (int y = 0; y < L.h; ++y) {
    for (int x = 0; x < L.w; ++x) identity[static_cast<size_t>(y) * L.w + x] = make_short2(x, y);
  }
  nnf.upload(identity);
  compute_cost_field(ctx(), cost.ptr, nnf.ptr, L.w, L.h, pitch, pitch);
  const std::vector<float> all = cost.raw();
  for (int y = 0; y < L.h; ++y) {
    for (unsigned x = 0; x < pitch; ++x) {
      const float c = all[static_cast<size_t>(y) * pitch + x];
      if (x < static_cast<unsigned>(L.w)) {
        ASSERT_EQ(c, 0.0f) << x << "," << y;
      } else {
        ASSERT_EQ(c, -7.0f) << "padding " << x << "," << y;
      }
    }
  }
}

TEST(PatchCost, MatchesClampedReferenceIncludingColumnWAndRowH) {
  const shifted_level L(31, 23, 2, -1);
  L.bind();
  const int w = L.w, h = L.h;
  const int points[][4] = {{15, 11, 17, 10}, {0, 0, 0, 0},       {0, 0, w, h},
                           {w - 1, h - 1, w, h}, {w - 1, 0, w, 0}, {3, h - 1, 3, h},
                           {30, 22, 0, 0},    {5, 7, w - 1, 7},   {5, 7, w, 7},
                           {9, 9, 12, 20},    {20, 3, 2, 22},     {1, 21, 29, 1}};
  for (const auto& q : points) {
    const float got = device_patch(q[0], q[1], q[2], q[3]);
    float ref = 0.0f;
    in_device_mode([&] { ref = ref_patch(L, q[0], q[1], q[2], q[3]); });
    EXPECT_TRUE(same_cost(got, ref)) << q[0] << "," << q[1] << " -> " << q[2] << "," << q[3]
                                     << ": " << got << " vs " << ref;
    EXPECT_GE(got, 0.0f);
    EXPECT_LT(got, 2.0f);
  }
  // Column w reads column w - 1 for its centre, but its window is shifted by
  // one pixel, so its cost differs from column w - 1's on a textured image.
  int differing = 0;
  for (int y = 0; y < h; ++y) differing += device_patch(5, y, w, y) != device_patch(5, y, w - 1, y);
  EXPECT_GT(differing, 0);
}

TEST(PatchCost, NaNWhenEveryWeightVanishes) {
  const int w = 40, h = 30;
  const level_images L(column_stripes(w, h), column_stripes(w, h), w, h);
  L.bind();
  // Interior: a1 = 1 for every sample, exp(-100) flushes to 0, 0 / 0.
  EXPECT_TRUE(std::isnan(device_patch(20, 15, 20, 15)));
  EXPECT_TRUE(std::isnan(device_patch(20, 15, 7, 3)));
  // At column 0 the left half of the window clamps onto the centre, whose
  // weight survives.
  const float edge = device_patch(0, 15, 0, 15);
  EXPECT_FALSE(std::isnan(edge));
  float ref = 0.0f;
  in_device_mode([&] { ref = ref_patch(L, 0, 15, 0, 15); });
  EXPECT_TRUE(same_cost(edge, ref));
}

// ------------------------------------------------------------ random initialisation

// The initial field as the per-block streams draw it: stream b = (1234, b),
// 16 x 16 table row by row, x = draw mod (w + 1) then y = draw mod (h + 1).
std::vector<short2> ref_initial_field(int w, int h, std::vector<curandState>* states_after) {
  const dim3 g = rux_pixel_grid(w, h);
  std::vector<short2> field(static_cast<size_t>(w) * h);
  states_after->assign(static_cast<size_t>(g.x) * g.y, curandState{});
  for (unsigned by = 0; by < g.y; ++by) {
    for (unsigned bx = 0; bx < g.x; ++bx) {
      const unsigned b = by * g.x + bx;
      curandState s;
      curand_init(1234, b, 0, &s);
      for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
          const uint32_t x = curand(&s) % static_cast<uint32_t>(w + 1);
          const uint32_t y = curand(&s) % static_cast<uint32_t>(h + 1);
          const int px = bx * 16 + j, py = by * 16 + i;
          if (px < w && py < h) {
            field[static_cast<size_t>(py) * w + px] = make_short2(x, y);
          }
        }
      }
      (*states_after)[b] = s;
    }
  }
  return field;
}

struct size_case {
  int w, h;
};
void PrintTo(const size_case& c, std::ostream* os) { *os << c.w << "x" << c.h; }

class InitialField : public ::testing::TestWithParam<size_case> {};

TEST_P(InitialField, MatchesPerBlockStreamsAndSpansZeroToWAndH) {
  const size_case c = GetParam();
  rand_states states(c.w, c.h);
  const unsigned pitch = c.w + 3;
  device_field<short2> nnf(c.w, c.h, pitch, make_short2(-5, -5));
  init_random_field(ctx(), nnf.ptr, c.w, c.h, pitch);

  std::vector<curandState> ref_states;
  const std::vector<short2> ref = ref_initial_field(c.w, c.h, &ref_states);
  const std::vector<short2> all = nnf.raw();
  int max_x = 0, max_y = 0;
  for (int y = 0; y < c.h; ++y) {
    for (unsigned x = 0; x < pitch; ++x) {
      const short2 e = all[static_cast<size_t>(y) * pitch + x];
      if (x >= static_cast<unsigned>(c.w)) {
        ASSERT_TRUE(rux_same(e, make_short2(-5, -5))) << "padding written";
        continue;
      }
      ASSERT_TRUE(rux_same(e, ref[static_cast<size_t>(y) * c.w + x])) << x << "," << y;
      ASSERT_GE(e.x, 0);
      ASSERT_LE(e.x, c.w);
      ASSERT_GE(e.y, 0);
      ASSERT_LE(e.y, c.h);
      max_x = std::max<int>(max_x, e.x);
      max_y = std::max<int>(max_y, e.y);
    }
  }
  // Column w and row h, one past the image, are drawn too.
  EXPECT_EQ(max_x, c.w);
  EXPECT_EQ(max_y, c.h);
  // 512 draws per block, edge blocks included.
  const std::vector<curandState> after = states.get();
  for (size_t b = 0; b < after.size(); ++b) EXPECT_TRUE(same_state(after[b], ref_states[b])) << b;
}

INSTANTIATE_TEST_SUITE_P(Sizes, InitialField,
                         ::testing::Values(size_case{1, 37}, size_case{37, 1}, size_case{16, 16},
                                           size_case{17, 33}, size_case{45, 20}),
                         rux_case_namer());

TEST(InitialFieldCases, RepeatsForEveryFieldOfTheSameSize) {
  const int w = 30, h = 21;
  std::vector<short2> first;
  for (int run = 0; run < 2; ++run) {
    rand_states states(w, h);
    device_field<short2> nnf(w, h, w, make_short2(static_cast<short>(run * 100), 3));
    init_random_field(ctx(), nnf.ptr, w, h, w);
    const std::vector<short2> got = nnf.download();
    if (run == 0) {
      first = got;
    } else {
      EXPECT_TRUE(rux_same_field(first, got, w));
    }
  }
}

// ------------------------------------------------------------ scanline propagation

enum class sweep { row_forward, row_reverse, column_forward, column_reverse };
bool along_rows(sweep kind) { return kind == sweep::row_forward || kind == sweep::row_reverse; }
bool forward(sweep kind) { return kind == sweep::row_forward || kind == sweep::column_forward; }

void run_segment(sweep kind, float* cost, short2* nnf, int w, int h, unsigned cp, unsigned np,
                 int line, int s) {
  in_device_mode([&] {
    switch (kind) {
      case sweep::row_forward:
        d_row_propagate_seg(ctx().tex, cost, nnf, w, h, cp, np, line, s);
        break;
      case sweep::row_reverse:
        d_row_propagate_reverse_seg(ctx().tex, cost, nnf, w, h, cp, np, line, s);
        break;
      case sweep::column_forward:
        d_column_propagate_seg(ctx().tex, cost, nnf, w, h, cp, np, line, s);
        break;
      case sweep::column_reverse:
        d_column_propagate_reverse_seg(ctx().tex, cost, nnf, w, h, cp, np, line, s);
        break;
    }
  });
}

struct segment_case {
  sweep kind;
  int length;  // row width for row sweeps, column height for column sweeps
  int s;
  int seed;    // index of the seed, -1 when nothing is swept
  int first;   // swept indices, in sweep order from `first` to `last`
  int last;
};
const char* sweep_name(sweep kind) {
  static const char* names[] = {"row_forward", "row_reverse", "column_forward", "column_reverse"};
  return names[static_cast<int>(kind)];
}
void PrintTo(const segment_case& c, std::ostream* os) {
  *os << sweep_name(c.kind) << "_length" << c.length << "_segment" << c.s;
}

class PropagationSegment : public ::testing::TestWithParam<segment_case> {};

TEST_P(PropagationSegment, SweepsItsIndicesFromItsSeed) {
  // With every stored cost +inf each candidate is accepted, so every swept
  // pixel takes the seed's entry shifted by its distance from the seed; the
  // shifted component is clamped to the image, the other one (a marker
  // 100 + seed index, beyond the image) is copied unchanged.
  const segment_case c = GetParam();
  const bool rows = along_rows(c.kind);
  const bool fwd = forward(c.kind);
  const int other = 3;  // the other dimension; the swept line is index 1
  const int w = rows ? c.length : other;
  const int h = rows ? other : c.length;
  const shifted_level L(w, h, 1, 0);
  L.bind();
  const unsigned pitch = w + 2;
  device_field<short2> nnf(w, h, pitch, make_short2(-9, -9));
  device_field<float> cost(w, h, pitch, -3.0f);
  // Entries start two pixels from the clamping border the sweep runs into.
  const int start = fwd ? c.length - 3 : 2;
  std::vector<short2> init(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int along = rows ? x : y;
      init[static_cast<size_t>(y) * w + x] =
          rows ? make_short2(start, 100 + along) : make_short2(100 + along, start);
    }
  }
  nnf.upload(init);
  cost.upload(
      std::vector<float>(static_cast<size_t>(w) * h, std::numeric_limits<float>::infinity()));

  run_segment(c.kind, cost.ptr, nnf.ptr, w, h, pitch, pitch, 1, c.s);

  const std::vector<short2> got = nnf.download();
  const std::vector<float> got_cost = cost.download();
  const std::vector<short2> all = nnf.raw();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % pitch >= static_cast<unsigned>(w)) {
      ASSERT_TRUE(rux_same(all[i], make_short2(-9, -9))) << "padding " << i;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const int line = rows ? y : x;
      const int along = rows ? x : y;
      const bool swept = c.seed >= 0 && line == 1 &&
                         along >= std::min(c.first, c.last) && along <= std::max(c.first, c.last);
      if (!swept) {
        EXPECT_TRUE(rux_same(got[i], init[i])) << x << "," << y;
        EXPECT_EQ(got_cost[i], std::numeric_limits<float>::infinity()) << x << "," << y;
        continue;
      }
      const int distance = std::abs(along - c.seed);
      const int shifted = fwd ? std::min(start + distance, c.length - 1)
                                  : std::max(start - distance, 0);
      const short2 expect = rows ? make_short2(shifted, 100 + c.seed)
                                 : make_short2(100 + c.seed, shifted);
      EXPECT_TRUE(rux_same(got[i], expect))
          << x << "," << y << ": " << got[i].x << "," << got[i].y;
      // Entry and cost written together.
      EXPECT_TRUE(same_cost(got_cost[i], device_patch(x, y, got[i].x, got[i].y)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, PropagationSegment,
    ::testing::Values(
        // One pixel wide (or high): nothing is swept in either direction.
        segment_case{sweep::row_forward, 1, 0, -1, 0, 0},
        segment_case{sweep::row_reverse, 1, 0, -1, 0, 0},
        segment_case{sweep::column_forward, 1, 0, -1, 0, 0},
        segment_case{sweep::column_reverse, 1, 0, -1, 0, 0},
        // Up to 10 pixels: one segment each way over the whole line.
        segment_case{sweep::row_forward, 7, 0, 0, 1, 6},
        segment_case{sweep::row_reverse, 7, 0, 6, 5, 0},
        segment_case{sweep::row_forward, 10, 0, 0, 1, 9},
        segment_case{sweep::column_reverse, 10, 0, 9, 8, 0},
        // 11 pixels: forward segment 1 seeds at 9 and sweeps only 10; the
        // last reverse segment has its seed at 10 and sweeps nothing.
        segment_case{sweep::row_forward, 11, 0, 0, 1, 10},
        segment_case{sweep::row_forward, 11, 1, 9, 10, 10},
        segment_case{sweep::column_forward, 11, 1, 9, 10, 10},
        segment_case{sweep::row_reverse, 11, 0, 10, 9, 0},
        segment_case{sweep::row_reverse, 11, 1, -1, 0, 0},
        // Longer lines: seeds just outside each run, clipped at the end.
        segment_case{sweep::row_forward, 25, 1, 9, 10, 19},
        segment_case{sweep::row_forward, 25, 2, 19, 20, 24},
        segment_case{sweep::row_reverse, 25, 1, 20, 19, 10},
        segment_case{sweep::row_reverse, 25, 2, 24, 23, 20},
        segment_case{sweep::column_forward, 25, 2, 19, 20, 24},
        segment_case{sweep::column_reverse, 25, 0, 10, 9, 0},
        segment_case{sweep::column_reverse, 25, 2, 24, 23, 20}),
    rux_case_namer());

struct strict_case {
  sweep kind;
  int above;  // stored cost = candidate cost raised by this many ulps (0: equal)
  bool accepted;
};
void PrintTo(const strict_case& c, std::ostream* os) {
  *os << sweep_name(c.kind) << (c.above == 0 ? "_candidate_cost_equal" : "_candidate_cost_lower");
}

class PropagationAcceptance : public ::testing::TestWithParam<strict_case> {};

TEST_P(PropagationAcceptance, OnlyAStrictlyLowerCostReplacesTheEntry) {
  const strict_case c = GetParam();
  const bool rows = along_rows(c.kind);
  const bool fwd = forward(c.kind);
  const int w = rows ? 2 : 1, h = rows ? 1 : 2;
  const shifted_level L(w, h, 5, 3);
  L.bind();
  // Pixel 0 and 1 along the line; the seed is 0 (forward) or 1 (reverse).
  const short2 seed_entry = make_short2(0, 1);
  const short2 other_entry = make_short2(1, 0);
  const int swept = fwd ? 1 : 0;
  std::vector<short2> init(2);
  init[fwd ? 0 : 1] = seed_entry;
  init[swept] = other_entry;
  const short2 cand =
      fwd ? (rows ? make_short2(std::min(seed_entry.x + 1, w - 1), seed_entry.y)
                  : make_short2(seed_entry.x, std::min(seed_entry.y + 1, h - 1)))
          : (rows ? make_short2(std::max(seed_entry.x - 1, 0), seed_entry.y)
                  : make_short2(seed_entry.x, std::max(seed_entry.y - 1, 0)));
  const int sx = rows ? swept : 0, sy = rows ? 0 : swept;
  const float cand_cost = device_patch(sx, sy, cand.x, cand.y);
  // A normal number: the device treats subnormal inputs as 0, so the ulp
  // above 0 would not be above it.
  ASSERT_GE(cand_cost, FLT_MIN);
  float stored = cand_cost;
  for (int i = 0; i < c.above; ++i) stored = std::nextafter(stored, 10.0f);
  std::vector<float> costs(2, 0.5f);
  costs[swept] = stored;

  device_field<short2> nnf(w, h, w, make_short2(0, 0));
  device_field<float> cost(w, h, w, 0.0f);
  nnf.upload(init);
  cost.upload(costs);
  run_segment(c.kind, cost.ptr, nnf.ptr, w, h, w, w, 0, 0);
  const std::vector<short2> got = nnf.download();
  const std::vector<float> got_cost = cost.download();
  if (c.accepted) {
    EXPECT_TRUE(rux_same(got[swept], cand));
    EXPECT_EQ(got_cost[swept], cand_cost);
  } else {
    EXPECT_TRUE(rux_same(got[swept], other_entry));
    EXPECT_EQ(got_cost[swept], stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directions, PropagationAcceptance,
    ::testing::Values(strict_case{sweep::row_forward, 0, false},
                      strict_case{sweep::row_forward, 1, true},
                      strict_case{sweep::row_reverse, 0, false},
                      strict_case{sweep::row_reverse, 1, true},
                      strict_case{sweep::column_forward, 0, false},
                      strict_case{sweep::column_forward, 1, true},
                      strict_case{sweep::column_reverse, 0, false},
                      strict_case{sweep::column_reverse, 1, true}),
    rux_case_namer());

TEST(PropagationNaN, NeitherANaNCandidateNorAStoredNaNIsReplaced) {
  const int w = 40, h = 30;
  {
    // Stripes: every interior candidate costs NaN; stored +inf stays.
    const level_images L(column_stripes(w, h), column_stripes(w, h), w, h);
    L.bind();
    device_field<short2> nnf(w, h, w, make_short2(20, 15));
    device_field<float> cost(w, h, w, std::numeric_limits<float>::infinity());
    in_device_mode([&] {
      for (int s = 1; s < 3; ++s)
        d_row_propagate_seg(ctx().tex, cost.ptr, nnf.ptr, w, h, w, w, 15, s);
    });
    const std::vector<float> inf(static_cast<size_t>(w) * h,
                                 std::numeric_limits<float>::infinity());
    EXPECT_TRUE(rux_same_field(inf, cost.download(), w));
  }
  {
    // Textured: finite candidates never replace a stored NaN.
    const shifted_level L(w, h, 1, 1);
    L.bind();
    device_field<short2> nnf(w, h, w, make_short2(20, 15));
    device_field<float> cost(w, h, w, std::numeric_limits<float>::quiet_NaN());
    propagate_segments(ctx(), cost.ptr, nnf.ptr, w, h, w, w);
    const size_t n = static_cast<size_t>(w) * h;
    EXPECT_TRUE(rux_same_field(std::vector<short2>(n, make_short2(20, 15)), nnf.download(), w));
    EXPECT_TRUE(rux_same_field(std::vector<float>(n, std::numeric_limits<float>::quiet_NaN()),
                               cost.download(), w));
  }
}

// The four sweeps as single passes along each line (what the segments, run
// in order, amount to): each pixel after the first of its sweep is offered
// the entry of the pixel before it, shifted by one along the sweep and
// clamped to the image in that component only; strictly lower costs win.
void ref_propagate(std::vector<short2>& nnf, std::vector<float>& cost, int w, int h) {
  auto offer = [&](int x, int y, short2 k) {
    const size_t i = static_cast<size_t>(y) * w + x;
    const float d = _d_compute_patch_dist(ctx().tex, x, y, k.x, k.y);
    if (d < cost[i]) {
      nnf[i] = k;
      cost[i] = d;
    }
  };
  auto e = [&](int x, int y) { return nnf[static_cast<size_t>(y) * w + x]; };
  in_device_mode([&] {
    for (int y = 0; y < h; ++y) {
      for (int x = 1; x < w; ++x) {
        offer(x, y, make_short2(std::min(e(x - 1, y).x + 1, w - 1), e(x - 1, y).y));
      }
    }
    for (int x = 0; x < w; ++x) {
      for (int y = 1; y < h; ++y) {
        offer(x, y, make_short2(e(x, y - 1).x, std::min(e(x, y - 1).y + 1, h - 1)));
      }
    }
    for (int y = 0; y < h; ++y) {
      for (int x = w - 2; x >= 0; --x) {
        offer(x, y, make_short2(std::max(e(x + 1, y).x - 1, 0), e(x + 1, y).y));
      }
    }
    for (int x = 0; x < w; ++x) {
      for (int y = h - 2; y >= 0; --y) {
        offer(x, y, make_short2(e(x, y + 1).x, std::max(e(x, y + 1).y - 1, 0)));
      }
    }
  });
}

using PropagationPass = rux_path_suite<size_case>;

TEST_P(PropagationPass, MatchesSinglePassReference) {
  const size_case c = test_case();
  const shifted_level L(c.w, c.h, 2, -1);
  const unsigned pitch = c.w + 1;
  std::vector<short2> start;
  std::vector<float> start_cost;
  {
    rand_states states(c.w, c.h);
    device_field<short2> nnf(c.w, c.h, pitch, make_short2(0, 0));
    device_field<float> cost(c.w, c.h, pitch, 0.0f);
    L.bind();
    init_random_field(ctx(), nnf.ptr, c.w, c.h, pitch);
    compute_cost_field(ctx(), cost.ptr, nnf.ptr, c.w, c.h, pitch, pitch);
    start = nnf.download();
    start_cost = cost.download();
  }
  std::vector<short2> ref = start;
  std::vector<float> ref_cost = start_cost;
  ref_propagate(ref, ref_cost, c.w, c.h);

  device_field<short2> nnf(c.w, c.h, pitch, make_short2(0, 0));
  device_field<float> cost(c.w, c.h, pitch, 0.0f);
  nnf.upload(start);
  cost.upload(start_cost);
  propagate_segments(ctx(), cost.ptr, nnf.ptr, c.w, c.h, pitch, pitch);
  EXPECT_TRUE(rux_same_field(ref, nnf.download(), c.w)) << "entries";
  EXPECT_TRUE(rux_same_field(ref_cost, cost.download(), c.w)) << "costs";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PropagationPass,
                         ::testing::ValuesIn(rux_runs<size_case>(
                             {{1, 9}, {9, 1}, {10, 10}, {11, 12}, {23, 17}, {37, 5}}, {1, 2})),
                         rux_run_namer());

// ------------------------------------------------------------ random search

struct window_case {
  short2 cur;
  int R, w, h;
  int xlo, xhi, ylo, yhi;  // inclusive window
};
void PrintTo(const window_case& c, std::ostream* os) {
  *os << "at_" << c.cur.x << "_" << c.cur.y << "_radius" << c.R << "_in_" << c.w << "x" << c.h;
}

class RandomWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(RandomWindow, CoversExactlyTheClippedWindow) {
  const window_case c = GetParam();
  const int nx = c.xhi - c.xlo + 1, ny = c.yhi - c.ylo + 1;
  std::vector<int> seen_x(nx, 0), seen_y(ny, 0);
  for (int v = 0; v < 65536; ++v) {
    const short raw = static_cast<short>(static_cast<uint16_t>(v));
    const short2 k = _d_random_window_pick(c.cur, make_short2(raw, raw), c.R, c.w, c.h);
    // Remainder mapping: the 16-bit pattern sign-extended to 32 bits.
    const uint32_t u = v < 32768 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v) + 4294901760u;
    ASSERT_EQ(k.x, c.xlo + static_cast<int>(u % static_cast<uint32_t>(nx))) << v;
    ASSERT_EQ(k.y, c.ylo + static_cast<int>(u % static_cast<uint32_t>(ny))) << v;
    seen_x[k.x - c.xlo] = 1;
    seen_y[k.y - c.ylo] = 1;
  }
  for (int i = 0; i < nx; ++i) EXPECT_TRUE(seen_x[i]) << "column " << c.xlo + i;
  for (int i = 0; i < ny; ++i) EXPECT_TRUE(seen_y[i]) << "row " << c.ylo + i;
}

INSTANTIATE_TEST_SUITE_P(
    Borders, RandomWindow,
    ::testing::Values(window_case{make_short2(0, 0), 30, 100, 50, 0, 30, 0, 30},
                      window_case{make_short2(100, 50), 30, 100, 50, 70, 100, 20, 50},
                      window_case{make_short2(50, 25), 30, 100, 50, 20, 80, 0, 50},
                      window_case{make_short2(50, 25), 1, 100, 50, 49, 51, 24, 26},
                      window_case{make_short2(100, 0), 1, 100, 50, 99, 100, 0, 1},
                      window_case{make_short2(0, 7), 30, 1, 50, 0, 1, 0, 37},
                      window_case{make_short2(1, 0), 7, 1, 1, 0, 1, 0, 1}),
    rux_case_namer());

// Random search reference: per block, six tables of 16 x 16 raw pairs drawn
// row by row, x before y, low 16 bits kept; each pixel's six windows are
// centred on its entry at the start (radii 30, 15, 7, 3, 1, 1), clipped to
// columns 0..w and rows 0..h; candidates are scored in order and only a
// strictly lower cost replaces the best.
void ref_random_search(std::vector<short2>& nnf, std::vector<float>& cost, int w, int h,
                       std::vector<curandState>& states) {
  const dim3 g = rux_pixel_grid(w, h);
  const std::vector<short2> start = nnf;
  in_device_mode([&] {
    for (unsigned by = 0; by < g.y; ++by) {
      for (unsigned bx = 0; bx < g.x; ++bx) {
        curandState& s = states[by * g.x + bx];
        uint16_t raw[6][16][16][2];
        for (int k = 0; k < 6; ++k) {
          for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 16; ++j) {
              raw[k][i][j][0] = static_cast<uint16_t>(curand(&s));
              raw[k][i][j][1] = static_cast<uint16_t>(curand(&s));
            }
          }
        }
        for (int i = 0; i < 16; ++i) {
          for (int j = 0; j < 16; ++j) {
            const int x = bx * 16 + j, y = by * 16 + i;
            if (x >= w || y >= h) continue;
            const size_t at = static_cast<size_t>(y) * w + x;
            const short2 cur = start[at];
            static const int radii[6] = {30, 15, 7, 3, 1, 1};
            short2 cand[6];
            for (int k = 0; k < 6; ++k) {
              const int R = radii[k];
              const int xlo = std::max(cur.x - R, 0), xhi = std::min(cur.x + R, w);
              const int ylo = std::max(cur.y - R, 0), yhi = std::min(cur.y + R, h);
              auto extend = [](uint16_t v) {
                return v < 32768 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v) + 4294901760u;
              };
              cand[k] = make_short2(xlo + extend(raw[k][i][j][0]) % (xhi - xlo + 1),
                                    ylo + extend(raw[k][i][j][1]) % (yhi - ylo + 1));
            }
            for (int k = 0; k < 6; ++k) {
              const float d = _d_compute_patch_dist(ctx().tex, x, y, cand[k].x, cand[k].y);
              if (d < cost[at]) {
                nnf[at] = cand[k];
                cost[at] = d;
              }
            }
          }
        }
      }
    }
  });
}

class RandomSearch : public ::testing::TestWithParam<size_case> {};

TEST_P(RandomSearch, MatchesReferenceIncludingBorderWindows) {
  const size_case c = GetParam();
  const shifted_level L(c.w, c.h, -2, 1);
  L.bind();
  const unsigned pitch = c.w + 2;
  rand_states states(c.w, c.h);
  device_field<short2> nnf(c.w, c.h, pitch, make_short2(0, 0));
  device_field<float> cost(c.w, c.h, pitch, 0.0f);
  init_random_field(ctx(), nnf.ptr, c.w, c.h, pitch);
  // Entries on the window borders: corners of 0..w x 0..h.
  std::vector<short2> start = nnf.download();
  const short2 corners[4] = {make_short2(0, 0), make_short2(c.w, c.h), make_short2(c.w, 0),
                             make_short2(0, c.h)};
  for (size_t i = 0; i < start.size(); i += 3) start[i] = corners[(i / 3) % 4];
  nnf.upload(start);
  compute_cost_field(ctx(), cost.ptr, nnf.ptr, c.w, c.h, pitch, pitch);
  std::vector<float> start_cost = cost.download();
  std::vector<curandState> ref_states = states.get();

  update_random_guess(ctx(), cost.ptr, nnf.ptr, c.w, c.h, pitch, pitch);

  std::vector<short2> ref = start;
  std::vector<float> ref_cost = start_cost;
  ref_random_search(ref, ref_cost, c.w, c.h, ref_states);
  const std::vector<short2> got = nnf.download();
  EXPECT_TRUE(rux_same_field(ref, got, c.w)) << "entries";
  EXPECT_TRUE(rux_same_field(ref_cost, cost.download(), c.w)) << "costs";
  int changed = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].x >= 0 && got[i].x <= c.w && got[i].y >= 0 && got[i].y <= c.h);
    changed += !rux_same(got[i], start[i]);
  }
  EXPECT_GT(changed, 0);
  // 3072 draws per block and launch, edge blocks included.
  const std::vector<curandState> after = states.get();
  for (size_t b = 0; b < after.size(); ++b) EXPECT_TRUE(same_state(after[b], ref_states[b])) << b;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandomSearch,
                         ::testing::Values(size_case{1, 20}, size_case{20, 1}, size_case{17, 33},
                                           size_case{40, 12}),
                         rux_case_namer());

TEST(RandomSearchCases, KeepsEntryWhenNothingIsStrictlyBetter) {
  const int w = 21, h = 18;
  const shifted_level L(w, h, 1, 1);
  L.bind();
  rand_states states(w, h);
  device_field<short2> nnf(w, h, w, make_short2(0, 0));
  device_field<float> cost(w, h, w, 0.0f);
  init_random_field(ctx(), nnf.ptr, w, h, w);
  const std::vector<short2> start = nnf.download();
  // Costs below anything a patch can cost, and NaN: neither is replaced.
  std::vector<float> stored(start.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i] = i % 2 ? -1.0f : std::numeric_limits<float>::quiet_NaN();
  }
  cost.upload(stored);
  update_random_guess(ctx(), cost.ptr, nnf.ptr, w, h, w, w);
  EXPECT_TRUE(rux_same_field(start, nnf.download(), w)) << "entries";
  EXPECT_TRUE(rux_same_field(stored, cost.download(), w)) << "costs";
}

// ------------------------------------------------------------ driver

std::vector<short2> search(const level_images& L, std::vector<float>* cost_out,
                           short2 garbage = make_short2(0, 0)) {
  const unsigned bytes = static_cast<unsigned>(L.w) * 4u;
  device_field<short2> nnf(L.w, L.h, L.w, garbage);
  device_field<float> cost(L.w, L.h, L.w, static_cast<float>(garbage.x));
  run_patchmatch(ctx(), nnf.ptr, cost.ptr, L.img1, L.img2, L.census1, L.census2, L.w, L.h,
                 static_cast<unsigned>(L.img_pitch), bytes, bytes,
                 static_cast<unsigned>(L.census_pitch));
  if (cost_out != nullptr) *cost_out = cost.download();
  return nnf.download();
}

TEST(PatchMatchSearch, FindsAnIntegerShiftAwayFromTheBorders) {
  const int w = 96, h = 64, dx = 3, dy = -2;
  const shifted_level L(w, h, dx, dy);
  std::vector<float> cost;
  const std::vector<short2> nnf = search(L, &cost);
  // Pixels whose whole 19 x 19 window, shifted, lies inside both frames.
  const int margin = 9 + 3;
  int good = 0, total = 0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      const short2 e = nnf[static_cast<size_t>(y) * w + x];
      good += e.x - x == dx && e.y - y == dy;
      ++total;
    }
  }
  // Measured: 2880 of 2880 (1.0).  A shifted copy has a zero-cost match at
  // every such pixel, and five rounds of propagation spread it across the
  // image; the bound leaves room for a few pixels in low-texture spots.
  EXPECT_GE(static_cast<double>(good) / total, 0.97) << good << " / " << total;
}

// A textured square in front of a textured background: at (x0, y0) in
// frame 1, moved by (dx, 0) in frame 2, where the background shows again.
// Both textures have features of 6 pixels, about as smooth as the search
// level of a real frame.
struct moved_square {
  int w, h, side, x0, y0, dx;
  uint32_t seed;
};

std::vector<uchar4> square_frame(const moved_square& c, int x0) {
  std::vector<unsigned char> rgb(static_cast<size_t>(c.w) * c.h * 3);
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      const bool in = x >= x0 && x < x0 + c.side && y >= c.y0 && y < c.y0 + c.side;
      unsigned char* p = &rgb[(static_cast<size_t>(y) * c.w + x) * 3];
      if (in) {
        rux_sample_texture(x - x0, y - c.y0, 6.0, c.seed + 1, p);
      } else {
        rux_sample_texture(x, y, 6.0, c.seed, p);
      }
    }
  }
  return to_uchar4(rgb);
}

// Whether most of the square's inner pixels (4 from its edges) hold its
// motion after a search with that many launches of frame-wide candidates.
bool square_found(const moved_square& c, int frame_wide_passes) {
  const level_images L(square_frame(c, c.x0), square_frame(c, c.x0 + c.dx), c.w, c.h);
  ctx().frame_wide_passes = frame_wide_passes;
  const std::vector<short2> nnf = search(L, nullptr);
  ctx().frame_wide_passes = 0;
  int good = 0, total = 0;
  for (int y = c.y0 + 4; y < c.y0 + c.side - 4; ++y) {
    for (int x = c.x0 + 4; x < c.x0 + c.side - 4; ++x) {
      const short2 e = nnf[static_cast<size_t>(y) * c.w + x];
      good += e.x == x + c.dx && e.y == y;
      ++total;
    }
  }
  return 2 * good > total;
}

// A round's random search looks at most RANDOM_SEARCH_R (30) from a pixel's
// entry, so a region is found beyond that only where its random start hit
// its match.  One launch of frame-wide candidates before the rounds gives
// every pixel six more such chances, and propagation spreads a hit over the
// region.  Sixteen 20-pixel squares moved 67 to 172 pixels, left or right,
// on a 320 x 96 level: measured, the plain search finds 11, with the launch
// all 16.
TEST(PatchMatchSearch, FrameWideCandidatesFindSquaresMovedBeyondTheRandomSearch) {
  int plain = 0, wide = 0;
  for (uint32_t k = 1; k <= 16; ++k) {
    const int dx = (k % 2 == 1 ? 1 : -1) * (60 + 7 * static_cast<int>(k));
    const int side = 20;
    const moved_square c{320, 96, side, dx > 0 ? 20 : 300 - side, 30, dx, 7 * k};
    plain += square_found(c, 0);
    wide += square_found(c, 1);
  }
  EXPECT_GE(wide, 15) << "squares found with frame-wide candidates, of 16";
  EXPECT_GE(wide - plain, 3) << "more than without them (" << plain << ")";
}

TEST(PatchMatchSearch, OutputIsIndependentOfThreadsAndOfPreviousContents) {
  const int w = 45, h = 34;
  const shifted_level L(w, h, -2, 3, 11);
  const size_t live = rux_runtime::live_allocations();
  std::vector<float> cost1, cost2;
  std::vector<short2> a, b;
  {
    const rux_runtime::scoped_threads one(1);
    a = search(L, &cost1, make_short2(0, 0));
  }
  {
    const rux_runtime::scoped_threads two(2);
    b = search(L, &cost2, make_short2(-3, 77));
  }
  EXPECT_EQ(rux_runtime::live_allocations(), live);  // generator states released
  EXPECT_EQ(ctx().d_rand_states, nullptr);
  EXPECT_TRUE(rux_same_field(a, b, w)) << "entries";
  EXPECT_TRUE(rux_same_field(cost1, cost2, w)) << "costs";
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i].x >= 0 && a[i].x <= w && a[i].y >= 0 && a[i].y <= h) << i;
  }
  // Every stored cost is the cost of its stored entry.
  L.bind();
  for (int y = 0; y < h; y += 3) {
    for (int x = 0; x < w; x += 2) {
      const size_t i = static_cast<size_t>(y) * w + x;
      ASSERT_TRUE(same_cost(cost1[i], device_patch(x, y, a[i].x, a[i].y))) << x << "," << y;
    }
  }
}

TEST(PatchMatchSearch, OnePixelWideImageStaysInColumnsZeroAndOne) {
  const int w = 1, h = 40;
  const shifted_level L(w, h, 0, 2);
  std::vector<float> cost;
  const std::vector<short2> nnf = search(L, &cost);
  for (int y = 0; y < h; ++y) {
    ASSERT_TRUE(nnf[y].x == 0 || nnf[y].x == 1) << y;
    ASSERT_TRUE(nnf[y].y >= 0 && nnf[y].y <= h) << y;
  }
}

TEST(PatchMatchSearch, ReportsTheBindCallTexts) {
  // A 0 x 0 level binds nothing (reported) and launches nothing.
  testing::internal::CaptureStderr();
  run_patchmatch(ctx(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 256, 0, 0, 256);
  bilateral_refine_flow(ctx(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 256, 256);
  const std::string err = testing::internal::GetCapturedStderr();
  const char* texts[] = {
      "\"cudaBindTexture2D(0, rgbaImg1Tex, d_img1, desc, w, h, img_pitch)\" \n",
      "\"cudaBindTexture2D(0, rgbaImg2Tex, d_img2, desc, w, h, img_pitch)\" \n",
      "\"cudaBindTexture2D(0, census1Tex, d_census1, desc_census, w, h, census_pitch)\" \n",
      "\"cudaBindTexture2D(0, census2Tex, d_census2, desc_census, w, h, census_pitch)\" \n"};
  for (const char* t : texts) {
    const size_t first = err.find(t);
    ASSERT_NE(first, std::string::npos) << t << "\n" << err;
    EXPECT_NE(err.find(t, first + 1), std::string::npos) << "reported once per routine: " << t;
  }
  EXPECT_NE(err.find("CUDA error at rux_pmflow_kernel.cpp:"), std::string::npos) << err;
}

// ------------------------------------------------------------ per-level refinement

// Refinement reference: the centre (x + trunc u, y + trunc v) starts with
// its own cost (999999 when outside the image), and the other eight
// targets, tx outer and ty inner, those outside the image skipped, replace
// the best only with a strictly lower cost: a tie with the centre keeps the
// centre, and a centre of NaN cost is kept.  `compared`: some target was
// inside the image.
struct ref_search {
  int x = 0;
  int y = 0;
  float cost = 999999.0f;
  bool compared = false;
};
ref_search ref_refine_search(int x, int y, float2 f, int w, int h) {
  const int cx = x + static_cast<int>(std::trunc(f.x));
  const int cy = y + static_cast<int>(std::trunc(f.y));
  ref_search r;
  r.x = cx;
  r.y = cy;
  r.compared = cx >= 0 && cy >= 0 && cx < w && cy < h;
  if (r.compared) r.cost = _d_compute_patch_dist(ctx().tex, x, y, cx, cy);
  for (int tx = cx - 1; tx <= cx + 1; ++tx) {
    for (int ty = cy - 1; ty <= cy + 1; ++ty) {
      if (tx < 0 || ty < 0 || tx >= w || ty >= h || (tx == cx && ty == cy)) continue;
      const float q = _d_compute_patch_dist(ctx().tex, x, y, tx, ty);
      if (q < r.cost) {
        r.cost = q;
        r.x = tx;
        r.y = ty;
        r.compared = true;
      }
    }
  }
  return r;
}

// The refined flow: flow above 1e9 in either component becomes (0, 0),
// any other moves to the best target of ref_refine_search.
float2 ref_refine(int x, int y, float2 f, int w, int h) {
  if (f.x > 1e9f || f.y > 1e9f) return make_float2(0.0f, 0.0f);
  const ref_search r = ref_refine_search(x, y, f, w, h);
  return make_float2(static_cast<float>(r.x - x), static_cast<float>(r.y - y));
}

// ref_refine for every pixel of a packed w x h flow field.
std::vector<float2> ref_refine_field(const std::vector<float2>& flow, int w, int h) {
  std::vector<float2> ref(flow.size());
  in_device_mode([&] {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        ref[i] = ref_refine(x, y, flow[i], w, h);
      }
    }
  });
  return ref;
}

std::vector<float2> run_refine(const level_images& L, const std::vector<float2>& flow) {
  rux_device_field<float2> d(L.w, L.h, rux_layout::packed);
  d.upload(flow);
  bilateral_refine_flow(ctx(), d.ptr, L.img1, L.img2, L.census1, L.census2, L.w, L.h,
                        static_cast<unsigned>(L.img_pitch), static_cast<unsigned>(L.census_pitch));
  return d.download();
}

TEST(RefineFlow, MatchesNineTargetReference) {
  const int w = 33, h = 27;
  const shifted_level L(w, h, 2, -1);
  std::vector<float2> flow(static_cast<size_t>(w) * h);
  // Fractional, negative, far outside, and unknown (above 1e9) vectors.
  const float samples[] = {0.0f, 0.7f, -0.7f, 1.9f, -1.9f, 2.0f, -3.5f, 5.25f, 2e9f, 1e10f, -40.0f};
  const int n = sizeof(samples) / sizeof(samples[0]);
  for (size_t i = 0; i < flow.size(); ++i) {
    flow[i] = make_float2(samples[(i * 7) % n], samples[(i * 5 + 3) % n]);
  }
  const std::vector<float2> got = run_refine(L, flow);
  const std::vector<float2> ref = ref_refine_field(flow, w, h);
  EXPECT_TRUE(rux_same_field(ref, got, w));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].x, std::trunc(got[i].x)) << i;
}

struct refine_case {
  int x, y;
  float2 flow;
  int xlo, xhi, ylo, yhi;  // box the result must lie in (displacement)
  bool exact;              // result must equal (xlo, ylo)
  const char* what;
};
void PrintTo(const refine_case& c, std::ostream* os) {
  *os << "at_" << c.x << "_" << c.y << "_" << c.what;
}

class RefineFlowCases : public ::testing::TestWithParam<refine_case> {};

TEST_P(RefineFlowCases, ResultLiesInTheExpectedBox) {
  const refine_case c = GetParam();
  const int w = 30, h = 24;
  const shifted_level L(w, h, 1, 1);
  std::vector<float2> flow(static_cast<size_t>(w) * h, make_float2(0.0f, 0.0f));
  flow[static_cast<size_t>(c.y) * w + c.x] = c.flow;
  const float2 r = run_refine(L, flow)[static_cast<size_t>(c.y) * w + c.x];
  if (c.exact) {
    EXPECT_EQ(r.x, static_cast<float>(c.xlo)) << c.what;
    EXPECT_EQ(r.y, static_cast<float>(c.ylo)) << c.what;
  } else {
    EXPECT_GE(r.x, c.xlo) << c.what;
    EXPECT_LE(r.x, c.xhi) << c.what;
    EXPECT_GE(r.y, c.ylo) << c.what;
    EXPECT_LE(r.y, c.yhi) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RefineFlowCases,
    ::testing::Values(
        refine_case{10, 10, make_float2(2e9f, 0.0f), 0, 0, 0, 0, true, "unknown u"},
        refine_case{10, 10, make_float2(-3.0f, 1.5e9f), 0, 0, 0, 0, true, "unknown v"},
        refine_case{10, 10, make_float2(0.7f, -0.7f), -1, 1, -1, 1, false, "truncated to 0"},
        refine_case{10, 10, make_float2(1.9f, -1.9f), 0, 2, -2, 0, false, "centre (+1, -1)"},
        refine_case{0, 0, make_float2(-5.5f, -5.2f), -5, -5, -5, -5, true, "all outside"},
        refine_case{29, 23, make_float2(3.9f, 2.1f), 3, 3, 2, 2, true, "all outside"},
        // The shifted copy matches at (+1, +1) exactly; the centre target
        // wins and only the truncation changes the flow.
        refine_case{15, 12, make_float2(1.6f, 1.3f), 1, 1, 1, 1, true, "centre best"}),
    rux_case_namer());

TEST(RefineFlowNaN, AllNaNCostsKeepTheTruncatedFlow) {
  const int w = 40, h = 30;
  const level_images L(column_stripes(w, h), column_stripes(w, h), w, h);
  std::vector<float2> flow(static_cast<size_t>(w) * h, make_float2(2.6f, -0.4f));
  const std::vector<float2> got = run_refine(L, flow);
  const float2 r = got[static_cast<size_t>(15) * w + 20];
  EXPECT_EQ(r.x, 2.0f);
  EXPECT_EQ(r.y, 0.0f);
  // A component of exactly 1e9 is a displacement, not the unknown marker.
  std::vector<float2> big(static_cast<size_t>(w) * h, make_float2(1e9f, 0.0f));
  const float2 b = run_refine(L, big)[static_cast<size_t>(15) * w + 20];
  EXPECT_FALSE(b.x == 0.0f && b.y == 0.0f);
}


// ------------------------------------------------------------ vector and scalar paths
//
// Where the CPU has AVX-512, the launchers score 16 pixels (or 16 lines of
// a sweep) per vector from a padded snapshot of the level; with the scalar
// paths forced they launch the per-pixel kernels.  Each stage must give
// bit-identical fields on every path and with one or two worker threads,
// on sizes below, at and around the vector width, with pitched images and
// fields.

// A refinement input that exercises every case of the vector path: runs
// of pixels sharing one integer flow (contiguous targets), a slow gradient
// (targets that differ between neighbours), vertical flows alternating
// between neighbours (targets on 2, 3 or 4 rows), random fractions,
// unknown markers, and flows pointing at or beyond every edge.
std::vector<float2> mixed_flow(int w, int h) {
  std::vector<float2> flow(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t r = static_cast<uint32_t>(x * 73856093u ^ y * 19349663u) * 2654435761u;
      float2 f;
      switch ((x / 20 + y / 7) % 8) {
        case 0: f = make_float2(2.4f, -1.6f); break;                      // shared
        case 1: f = make_float2(0.13f * x - 3.0f, 0.09f * y - 1.0f); break;  // gradient
        case 2:
          f = make_float2(static_cast<float>(r % 1600) / 100.0f - 8.0f,
                          static_cast<float>((r >> 12) % 1200) / 100.0f - 6.0f);
          break;
        case 3: f = make_float2(static_cast<float>(w - x), static_cast<float>(-y) - 0.5f); break;
        case 5: f = make_float2(1.2f, x % 2 ? 1.5f : -0.5f); break;                 // 2 rows
        case 6: f = make_float2(-0.4f, static_cast<float>(x % 3) - 1.2f); break;  // 3 rows
        case 7: f = make_float2(2.1f, static_cast<float>(x % 4) * 2.0f - 3.0f); break;  // 4

        default: f = make_float2(-1.7f, 0.6f); break;
      }
      if (r % 23 == 0) f = make_float2(1e10f, 1e10f);
      if (r % 31 == 0) f = make_float2(-3.2f, 2e9f);
      if (r % 37 == 0) f = make_float2(-40.0f, 40.0f);
      flow[static_cast<size_t>(y) * w + x] = f;
    }
  }
  return flow;
}

using RefineFlowPaths = rux_path_suite<size_case>;

TEST_P(RefineFlowPaths, MatchReference) {
  const size_case c = test_case();
  const shifted_level L(c.w, c.h, 2, -1, 5);
  L.bind();  // the reference reads the level through the patch textures
  const std::vector<float2> flow = mixed_flow(c.w, c.h);
  EXPECT_TRUE(rux_same_field(ref_refine_field(flow, c.w, c.h), run_refine(L, flow), c.w));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefineFlowPaths,
                         ::testing::ValuesIn(rux_runs<size_case>(
                             {{1, 9}, {9, 1}, {16, 16}, {17, 5}, {33, 27}, {127, 61}},
                             rux_test_paths(), {1, 2})),
                         rux_run_namer());

// The cost of the kept match (refined_flow_cost after the refinement) is
// the refinement's own best cost: the reference repeats the refinement's
// nine-target search and keeps the cost it ends with.  NaN where that
// search compared nothing (every target outside: the flow still points
// outside); where the refinement got an unknown flow it compared nothing
// either and left zero motion, which the launcher then scores.
float ref_kept_cost(int x, int y, float2 f, int w, int h) {
  if (f.x > 1e9f || f.y > 1e9f) return _d_compute_patch_dist(ctx().tex, x, y, x, y);
  const ref_search r = ref_refine_search(x, y, f, w, h);
  return r.compared ? r.cost : std::numeric_limits<float>::quiet_NaN();
}

using RefinedCostPaths = rux_path_suite<size_case>;

TEST_P(RefinedCostPaths, IsTheRefinementsOwnCost) {
  const size_case c = test_case();
  const shifted_level L(c.w, c.h, 2, -1, 5);
  L.bind();
  const std::vector<float2> flow = mixed_flow(c.w, c.h);
  rux_device_field<float2> d(c.w, c.h, rux_layout::packed);
  d.upload(flow);
  bilateral_refine_flow(ctx(), d.ptr, L.img1, L.img2, L.census1, L.census2, L.w, L.h,
                        static_cast<unsigned>(L.img_pitch), static_cast<unsigned>(L.census_pitch));
  const std::vector<float2> refined = d.download();
  rux_device_field<float> cost(c.w, c.h, rux_layout::packed);
  rux_device_field<short2> targets(c.w, c.h, rux_layout::packed);
  refined_flow_cost(ctx(), cost.ptr, d.ptr, targets.ptr, L.img1, L.img2, L.census1, L.census2, L.w, L.h,
                    static_cast<unsigned>(L.img_pitch), static_cast<unsigned>(L.census_pitch));
  const std::vector<float> got = cost.download();
  // The refined flow is only read.
  ASSERT_TRUE(rux_same_field(refined, d.download(), c.w));
  std::vector<float> ref(got.size());
  in_device_mode([&] {
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const size_t i = static_cast<size_t>(y) * c.w + x;
        ref[i] = ref_kept_cost(x, y, flow[i], c.w, c.h);
      }
    }
  });
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(same_cost(ref[i], got[i])) << "pixel " << i << ": " << ref[i] << " vs " << got[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefinedCostPaths,
                         ::testing::ValuesIn(rux_runs<size_case>({{1, 9}, {17, 5}, {33, 27},
                                                                  {127, 61}},
                                                                 rux_test_paths(), {1, 2})),
                         rux_run_namer());

// One integer flow for the whole image: every 16-pixel group takes the
// contiguous-target path, and near each edge some of its targets leave
// the image.
struct uniform_flow_case {
  float2 flow;
};
void PrintTo(const uniform_flow_case& c, std::ostream* os) {
  *os << "flow_" << rux_name_part(c.flow.x) << "_" << rux_name_part(c.flow.y);
}
using RefineFlowUniform = rux_path_suite<uniform_flow_case>;

TEST_P(RefineFlowUniform, RunsNearEveryEdgeMatchReference) {
  const float2 f = test_case().flow;
  const int w = 75, h = 40;
  const shifted_level L(w, h, 3, 2, 9);
  L.bind();  // the reference reads the level through the patch textures
  const std::vector<float2> flow(static_cast<size_t>(w) * h, f);
  std::vector<float2> ref(flow.size());
  in_device_mode([&] {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ref[static_cast<size_t>(y) * w + x] = ref_refine(x, y, f, w, h);
    }
  });
  EXPECT_TRUE(rux_same_field(ref, run_refine(L, flow), w));
}

INSTANTIATE_TEST_SUITE_P(Flows, RefineFlowUniform,
                         ::testing::ValuesIn(rux_runs<uniform_flow_case>(
                             {{make_float2(3.2f, 2.7f)},
                              {make_float2(-6.5f, -0.2f)},
                              {make_float2(0.0f, 0.0f)},
                              {make_float2(70.9f, 39.0f)}},
                             rux_test_paths(), {0})),
                         rux_run_namer());

// Ties between targets on each path; each test makes its own images.
using RefineFlowTies = rux_path_suite<rux_named_case>;

TEST_P(RefineFlowTies, EqualCostsKeepTheCentreTarget) {
  // Two flat images: every target costs exactly 0, so each pixel keeps its
  // centre target; one whose centre lies outside the image takes the first
  // in-image target of the order (tx outer, ty inner, from -1).
  const int w = 37, h = 19;
  const std::vector<uchar4> flat(static_cast<size_t>(w) * h, make_uchar4(90, 120, 30, 0));
  const level_images L(flat, flat, w, h);
  L.bind();
  const std::vector<float2> flow = mixed_flow(w, h);
  std::vector<float2> want_field(flow.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const float2 f = flow[i];
      float2 want = make_float2(0.0f, 0.0f);
      if (!(f.x > 1e9f || f.y > 1e9f)) {
        const int cx = static_cast<short>(x + static_cast<int>(f.x));
        const int cy = static_cast<short>(y + static_cast<int>(f.y));
        int bx = cx, by = cy;
        bool found = cx >= 0 && cy >= 0 && cx < w && cy < h;
        for (int tx = cx - 1; tx <= cx + 1 && !found; ++tx) {
          for (int ty = cy - 1; ty <= cy + 1 && !found; ++ty) {
            if (tx >= 0 && ty >= 0 && tx < w && ty < h) {
              bx = tx;
              by = ty;
              found = true;
            }
          }
        }
        want = make_float2(static_cast<float>(bx - x), static_cast<float>(by - y));
      }
      want_field[i] = want;
    }
  }
  EXPECT_TRUE(rux_same_field(want_field, run_refine(L, flow), w));
}

TEST_P(RefineFlowTies, EqualNonZeroCostsAcrossColumnsGoToTheCentreElseTheLeftColumn) {
  // Image 2 is uniform along each row, so a target's cost does not depend
  // on its column: for the best row, all three columns tie at the same
  // non-zero cost.  The vector path scores the centre column first and
  // bounds the side columns by its best cost; when the best row is the
  // centre's, the centre keeps the tie, and otherwise the left column must
  // still take it, being first in the kernel's order.
  const int w = 41, h = 23;
  const std::vector<uchar4> img1 = rux_test_image(w, h, 12345, true);
  std::vector<uchar4> img2(img1.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char v = static_cast<unsigned char>(40 + (y * 37) % 160);
      img2[static_cast<size_t>(y) * w + x] =
          make_uchar4(v, static_cast<unsigned char>(255 - v), v, 0);
    }
  }
  const level_images L(img1, img2, w, h);
  L.bind();
  const std::vector<float2> flow = mixed_flow(w, h);
  const std::vector<float2> ref = ref_refine_field(flow, w, h);
  int left_wins = 0, centre_keeps = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    const float2 f = flow[i];
    const int x = static_cast<int>(i % w);
    if (!(f.x > 1e9f || f.y > 1e9f) && x + static_cast<int>(f.x) - 1 >= 0) {
      left_wins += ref[i].x == std::trunc(f.x) - 1.0f;
      centre_keeps += ref[i].x == std::trunc(f.x) && ref[i].y == std::trunc(f.y);
    }
  }
  // The fixture does produce both kinds of tie.
  EXPECT_GT(left_wins, w * h / 8);
  EXPECT_GT(centre_keeps, w * h / 8);
  EXPECT_TRUE(rux_same_field(ref, run_refine(L, flow), w));
}

INSTANTIATE_TEST_SUITE_P(Images, RefineFlowTies,
                         ::testing::ValuesIn(rux_runs<rux_named_case>(
                             {{""}}, rux_test_paths(), {0})),
                         rux_run_namer());

// The search stages on each path, from the same start, against the scalar
// kernels with one worker thread: fields compared entry for entry and cost
// for cost, bit for bit.
struct search_fields {
  std::vector<short2> nnf;
  std::vector<float> cost;
};

enum search_stage { COST_FIELD, PROPAGATION, RANDOM_SEARCH, WHOLE_SEARCH, FRAME_WIDE_SEARCH };

// Runs one stage from the random start on the current path; returns its
// fields.
search_fields run_stage(const level_images& L, search_stage st) {
  const int w = L.w, h = L.h;
  const unsigned pitch = w + 3;  // fields with padding
  device_field<short2> nnf(w, h, pitch, make_short2(0, 0));
  device_field<float> cost(w, h, pitch, 0.0f);
  if (st == WHOLE_SEARCH || st == FRAME_WIDE_SEARCH) {
    ctx().frame_wide_passes = st == FRAME_WIDE_SEARCH ? 2 : 0;
    run_patchmatch(ctx(), nnf.ptr, cost.ptr, L.img1, L.img2, L.census1, L.census2, w, h,
                   static_cast<unsigned>(L.img_pitch), pitch * 4u, pitch * 4u,
                   static_cast<unsigned>(L.census_pitch));
    ctx().frame_wide_passes = 0;
  } else {
    rand_states states(w, h);
    L.bind();
    init_random_field(ctx(), nnf.ptr, w, h, pitch);
    compute_cost_field(ctx(), cost.ptr, nnf.ptr, w, h, pitch, pitch);
    if (st == PROPAGATION) propagate_segments(ctx(), cost.ptr, nnf.ptr, w, h, pitch, pitch);
    if (st == RANDOM_SEARCH) update_random_guess(ctx(), cost.ptr, nnf.ptr, w, h, pitch, pitch);
  }
  return search_fields{nnf.download(), cost.download()};
}

using SearchPaths = rux_path_suite<size_case>;

TEST_P(SearchPaths, EveryStageMatchesTheScalarKernelsOnOneThread) {
  const size_case c = test_case();
  const shifted_level L(c.w, c.h, -2, 3, 13);
  const char* names[] = {"cost field", "propagation", "random search", "whole search",
                         "search with frame-wide candidates"};
  for (const search_stage st :
       {COST_FIELD, PROPAGATION, RANDOM_SEARCH, WHOLE_SEARCH, FRAME_WIDE_SEARCH}) {
    search_fields ref;
    {
      const rux_scoped_path scalar(rux_scalar_path);
      const rux_runtime::scoped_threads one(1);
      ref = run_stage(L, st);
    }
    const search_fields got = run_stage(L, st);
    EXPECT_TRUE(rux_same_field(ref.nnf, got.nnf, c.w)) << names[st] << ", entries";
    EXPECT_TRUE(rux_same_field(ref.cost, got.cost, c.w)) << names[st] << ", costs";
  }
}

// Every path and thread count but the scalar kernels on one thread, the
// reference itself.
std::vector<rux_run<size_case>> search_path_runs() {
  std::vector<rux_run<size_case>> runs =
      rux_runs<size_case>({{1, 9}, {9, 1}, {10, 10}, {17, 5}, {33, 27}, {70, 45}},
                          rux_test_paths(), {1, 2});
  runs.erase(std::remove_if(runs.begin(), runs.end(),
                            [](const rux_run<size_case>& r) {
                              return r.path == rux_scalar_path && r.threads == 1;
                            }),
             runs.end());
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SearchPaths, ::testing::ValuesIn(search_path_runs()),
                         rux_run_namer());

// The search only makes entries in 0..w x 0..h; a field given from outside
// may hold anything.  Entries far beyond the snapshot's border are scored
// by the scalar kernel, every other lane by the vector one.
using SearchCostField = rux_path_suite<rux_named_case>;

TEST_P(SearchCostField, EntriesOutsideTheSearchRangeFallBackToTheScalarCost) {
  const int w = 40, h = 21;
  const shifted_level L(w, h, 1, 1, 3);
  L.bind();
  std::vector<short2> entries(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int k = (x * 7 + y * 3) % 6;
      entries[static_cast<size_t>(y) * w + x] =
          k == 0 ? make_short2(-300, 5)
          : k == 1 ? make_short2(static_cast<short>(w + 200), static_cast<short>(h + 200))
          : k == 2 ? make_short2(static_cast<short>(w), static_cast<short>(h))
                   : make_short2(static_cast<short>(x), static_cast<short>(y));
    }
  }
  device_field<short2> nnf(w, h, w, make_short2(0, 0));
  device_field<float> cost(w, h, w, 0.0f);
  nnf.upload(entries);
  compute_cost_field(ctx(), cost.ptr, nnf.ptr, w, h, w, w);
  std::vector<float> want(entries.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      want[i] = device_patch(x, y, entries[i].x, entries[i].y);
    }
  }
  EXPECT_TRUE(rux_same_field(want, cost.download(), w));
}

INSTANTIATE_TEST_SUITE_P(Fields, SearchCostField,
                         ::testing::ValuesIn(rux_runs<rux_named_case>(
                             {{"40x21"}}, rux_test_paths(), {0})),
                         rux_run_namer());

// ------------------------------------------------------------ refinement at rest

using RefineAtRest = rux_path_suite<rux_named_case>;

TEST_P(RefineAtRest, IdenticalImagesKeepZeroFlowAlsoWhereTheCentreCostIsNaN) {
  // One bright pixel on black, the same image twice, zero flow: every other
  // pixel's targets tie with its centre at cost 0 or cost more.  At the
  // bright pixel every sample differs from the window centre by 200, so no
  // sample weighs anything and the centre's cost is NaN, while a target
  // beside it, whose own centre is black, has a finite cost.  On both paths
  // every pixel must keep its zero flow.
  const int w = 41, h = 29, dot_x = 20, dot_y = 14;
  std::vector<uchar4> img(static_cast<size_t>(w) * h, make_uchar4(0, 0, 0, 0));
  img[static_cast<size_t>(dot_y) * w + dot_x] = make_uchar4(200, 200, 200, 0);
  const level_images L(img, img, w, h);
  L.bind();
  ASSERT_TRUE(std::isnan(device_patch(dot_x, dot_y, dot_x, dot_y)));
  ASSERT_FALSE(std::isnan(device_patch(dot_x, dot_y, dot_x + 1, dot_y)));
  const std::vector<float2> flow(img.size(), make_float2(0.0f, 0.0f));
  EXPECT_TRUE(rux_same_field(flow, run_refine(L, flow), w));
}

INSTANTIATE_TEST_SUITE_P(Images, RefineAtRest,
                         ::testing::ValuesIn(rux_runs<rux_named_case>(
                             {{""}}, rux_test_paths(), {0})),
                         rux_run_namer());

using SearchAtRest = rux_path_suite<rux_named_case>;

TEST_P(SearchAtRest, IdenticalImagesGiveZeroMotionAlsoInFlatRegions) {
  // The same image twice: zero motion costs exactly 0 at every pixel whose
  // window has a sample of any weight, and so does every target inside a
  // flat region.  Each entry must be the pixel's own position, with cost 0.
  const int w = 70, h = 45;
  std::vector<uchar4> textured(static_cast<size_t>(w) * h), flat(textured.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t r = rux_test_hash(x, y, 99);
      const bool in_square = x > 10 && x < 60 && y > 8 && y < 38;
      const size_t i = static_cast<size_t>(y) * w + x;
      textured[i] = in_square ? make_uchar4(128, 128, 128, 0)
                              : make_uchar4(static_cast<unsigned char>(r),
                                            static_cast<unsigned char>(r >> 8),
                                            static_cast<unsigned char>(r >> 16), 0);
      flat[i] = make_uchar4(255, 255, 255, 0);
    }
  }
  for (const std::vector<uchar4>* img : {&textured, &flat}) {
    const level_images L(*img, *img, w, h);
    std::vector<float> cost;
    const std::vector<short2> nnf = search(L, &cost);
    for (size_t i = 0; i < nnf.size(); ++i) {
      ASSERT_TRUE(nnf[i].x == static_cast<int>(i % w) && nnf[i].y == static_cast<int>(i / w) &&
                  cost[i] == 0.0f)
          << (img == &flat ? "flat" : "textured with a flat square") << ", pixel (" << i % w
          << ", " << i / w << "): entry (" << nnf[i].x << ", " << nnf[i].y << "), cost "
          << cost[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, SearchAtRest,
                         ::testing::ValuesIn(rux_runs<rux_named_case>(
                             {{""}}, rux_test_paths(), {0})),
                         rux_run_namer());

}  // namespace
