// The edge-aware fill (include/pmflow/stages.h, lib/pmflow_fill.cpp): small
// frames and flows whose answers are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pmflow/stages.h"
#include "support/rux_test_values.h"

namespace {

const float kUnknown = 1.6666668e9f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

size_t at(int w, int x, int y) { return static_cast<size_t>(y) * w + x; }

std::vector<float> uniform(int w, int h, float u, float v) {
  std::vector<float> f(static_cast<size_t>(w) * h * 2);
  for (size_t i = 0; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A grey frame of pseudo-random texture.
std::vector<uint8_t> textured(int w, int h, uint32_t seed) {
  std::vector<uint8_t> g(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) g[at(w, x, y)] = static_cast<uint8_t>(rux_test_hash(x, y, seed));
  }
  return g;
}

// A grey frame of smooth waves with a little noise: moderate edge costs,
// so that seeds several cells apart still weigh in the fits.
std::vector<uint8_t> waves(int w, int h, uint32_t seed) {
  std::vector<uint8_t> g(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double v = 128.0 + 50.0 * std::sin(x / 6.0) * std::cos(y / 9.0) +
                       static_cast<double>(rux_test_hash(x, y, seed) % 5);
      g[at(w, x, y)] = static_cast<uint8_t>(v);
    }
  }
  return g;
}

// A smooth flow with a discontinuity and a mask rejecting about a third of
// the pixels, in blobs and single pixels, with 128 (leaves the frame) among
// the rejected.
void structured_case(int w, int h, std::vector<float>* flow, std::vector<uint8_t>* keep) {
  flow->assign(static_cast<size_t>(w) * h * 2, 0.0f);
  keep->assign(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = at(w, x, y);
      (*flow)[2 * i] = x < w / 2 ? 0.05f * x + 1.0f : -3.0f + 0.02f * y;
      (*flow)[2 * i + 1] = 0.5f - 0.03f * y;
      const uint32_t r = rux_test_hash(x / 5, y / 5, 7) % 100;
      const uint32_t s = rux_test_hash(x, y, 11) % 100;
      if (r < 25 || s < 8) (*keep)[i] = s % 2 == 0 ? 0 : 128;
    }
  }
}

}  // namespace

// Two regions split by a strong vertical edge at x = 32, each moving its own
// way; the rejected band x = 20 .. 35 straddles the edge, mostly on the left.
// A rejected pixel just left of the edge is nearer (in pixels) to the kept
// pixels of the right side, but each rejected pixel must take its own
// side's vector.
TEST(PmflowFill, RejectedBandAcrossAnEdgeTakesEachSidesVector) {
  const int w = 64, h = 40, edge = 32, band0 = 20, band1 = 36;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h);
  std::vector<float> flow(static_cast<size_t>(w) * h * 2);
  std::vector<uint8_t> keep(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = at(w, x, y);
      const bool left = x < edge;
      frame[i] = left ? 40 : 200;
      const bool rejected = x >= band0 && x < band1;
      keep[i] = rejected ? pmflow::mask_inconsistent : pmflow::mask_consistent;
      // Rejected pixels hold wrong vectors, as a failed match would.
      flow[2 * i] = rejected ? 17.0f : (left ? 3.0f : -2.0f);
      flow[2 * i + 1] = rejected ? -9.0f : (left ? 0.0f : 1.0f);
    }
  }
  // The fixture's premise: the nearest kept pixel of x = edge - 1 lies on
  // the other side, so a plain nearest-neighbour fill would cross the edge.
  ASSERT_LT(band1 - (edge - 1), (edge - 1) - (band0 - 1));

  for (const bool affine : {true, false}) {
    SCOPED_TRACE(affine ? "affine" : "weighted mean");
    std::vector<float> filled = flow;
    pmflow::fill_options o;
    o.affine = affine;
    pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), filled.data(), keep.data(), o);
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = band0; x < band1; ++x) {
        const size_t i = at(w, x, y);
        const float eu = x < edge ? 3.0f : -2.0f;
        const float ev = x < edge ? 0.0f : 1.0f;
        if (!(std::fabs(filled[2 * i] - eu) <= 1e-3f && std::fabs(filled[2 * i + 1] - ev) <= 1e-3f)) {
          if (++wrong <= 5) {
            ADD_FAILURE() << "(" << x << ", " << y << "): (" << filled[2 * i] << ", "
                          << filled[2 * i + 1] << "), expected (" << eu << ", " << ev << ")";
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Kept pixels (keep 255 and a known vector) keep their exact bytes, -0.0
// and values with many mantissa bits included; every other pixel (keep 0 or
// 128, or 255 with an unknown vector) gets a finite vector.
TEST(PmflowFill, KeptVectorsKeepTheirBytesOthersBecomeFinite) {
  const int w = 53, h = 37;
  std::vector<float> flow;
  std::vector<uint8_t> keep;
  structured_case(w, h, &flow, &keep);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = at(w, x, y);
      if (keep[i] != 255) {
        flow[2 * i] = (x + y) % 3 == 0 ? kNaN : kUnknown;
        flow[2 * i + 1] = (x + y) % 3 == 0 ? kNaN : kUnknown;
      } else if ((x * 7 + y) % 11 == 0) {
        flow[2 * i] = -0.0f;
        flow[2 * i + 1] = 0.1f * static_cast<float>(x) / 3.0f;
      } else if ((x + 3 * y) % 13 == 0) {
        flow[2 * i] = kInf;  // kept by the mask but unknown: filled
      }
    }
  }
  const std::vector<float> before = flow;
  const std::vector<uint8_t> frame = textured(w, h, 3);
  pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), flow.data(), keep.data());
  int kept = 0, filled = 0;
  for (size_t i = 0; i < keep.size(); ++i) {
    const bool known = std::isfinite(before[2 * i]) && std::isfinite(before[2 * i + 1]) &&
                       std::fabs(before[2 * i]) <= 1e9f && std::fabs(before[2 * i + 1]) <= 1e9f;
    if (keep[i] == 255 && known) {
      ++kept;
      EXPECT_TRUE(same_bits(flow[2 * i], before[2 * i]) &&
                  same_bits(flow[2 * i + 1], before[2 * i + 1]))
          << "kept pixel " << i << " changed";
    } else {
      ++filled;
      EXPECT_TRUE(std::isfinite(flow[2 * i]) && std::isfinite(flow[2 * i + 1]) &&
                  std::fabs(flow[2 * i]) < 100.0f && std::fabs(flow[2 * i + 1]) < 100.0f)
          << "pixel " << i << ": (" << flow[2 * i] << ", " << flow[2 * i + 1] << ")";
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(filled, 0);
}

// An affine field is reproduced in its holes by the affine fit (on a flat
// frame, so the geodesic distance is the plain one); the weighted mean does
// not reproduce it, which shows that the holes are wide enough to tell.
TEST(PmflowFill, AffineFieldIsReproducedInTheHoles) {
  const int w = 80, h = 60;
  const auto truth_u = [](int x) { return 0.1f * x + 2.0f; };
  const auto truth_v = [](int y) { return -0.05f * y; };
  std::vector<float> flow(static_cast<size_t>(w) * h * 2);
  std::vector<uint8_t> keep(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = at(w, x, y);
      flow[2 * i] = truth_u(x);
      flow[2 * i + 1] = truth_v(y);
      const bool block = (x >= 20 && x < 34 && y >= 15 && y < 29) || (x >= 60 && y >= 44);
      const bool scattered = rux_test_hash(x, y, 5) % 100 < 15;
      if (block || scattered) {
        keep[i] = 0;
        flow[2 * i] = 50.0f;
        flow[2 * i + 1] = -50.0f;
      }
    }
  }
  const std::vector<uint8_t> frame(static_cast<size_t>(w) * h, 128);
  double worst[2] = {0.0, 0.0};
  for (const bool affine : {true, false}) {
    std::vector<float> filled = flow;
    pmflow::fill_options o;
    o.affine = affine;
    pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), filled.data(), keep.data(), o);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = at(w, x, y);
        if (keep[i] == 255) continue;
        const double e = std::hypot(filled[2 * i] - truth_u(x), filled[2 * i + 1] - truth_v(y));
        worst[affine ? 0 : 1] = std::max(worst[affine ? 0 : 1], e);
      }
    }
  }
  EXPECT_LT(worst[0], 1e-3) << "affine fit";
  EXPECT_GT(worst[1], 0.1) << "weighted mean";
}

// A large rejected region holding a small kept island of a wrong vector,
// as a forward-backward check leaves where matches are lost (content
// leaving the frame, texture too weak): near the island the interpolation
// follows it, and without the far model so does the whole region; with it,
// pixels twice far_distance from every kept pixel take the affine motion of
// the surroundings, which the robust fit keeps despite the island.  Kept
// pixels keep their bytes either way.
TEST(PmflowFill, FarFromKeptPixelsTheSurroundingsMotionWinsOverAWrongIsland) {
  const int w = 200, h = 150;
  const auto truth_u = [](int x, int y) { return 0.08f * (x - 100) + 0.02f * y - 3.0f; };
  const auto truth_v = [](int x, int y) { return 0.01f * x - 0.04f * (y - 75); };
  std::vector<float> flow(static_cast<size_t>(w) * h * 2);
  std::vector<uint8_t> keep(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = at(w, x, y);
      const bool region = x >= 10 && x < 130 && y >= 20 && y < 140;
      const bool island = x >= 14 && x < 22 && y >= 70 && y < 78;  // near the region's edge
      flow[2 * i] = island ? 40.0f : truth_u(x, y);
      flow[2 * i + 1] = island ? -25.0f : truth_v(x, y);
      if (region && !island) {
        keep[i] = 0;
        flow[2 * i] = flow[2 * i + 1] = kUnknown;
      }
    }
  }
  // The distance of every pixel to the nearest kept one, by brute force.
  std::vector<double> dist(static_cast<size_t>(w) * h, 1e9);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (keep[at(w, x, y)] == 255) {
        dist[at(w, x, y)] = 0.0;
        continue;
      }
      for (int ky = std::max(0, y - 70); ky < std::min(h, y + 71); ++ky) {
        for (int kx = std::max(0, x - 70); kx < std::min(w, x + 71); ++kx) {
          if (keep[at(w, kx, ky)] == 255) {
            dist[at(w, x, y)] = std::min(dist[at(w, x, y)], std::hypot(kx - x, ky - y));
          }
        }
      }
    }
  }
  const std::vector<uint8_t> frame(static_cast<size_t>(w) * h, 128);
  double worst_far[2] = {0.0, 0.0};  // without, with the far model
  for (const float far : {0.0f, 8.0f}) {
    std::vector<float> filled = flow;
    pmflow::fill_options o;
    o.far_distance = far;
    o.far_radius = 300;
    pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), filled.data(), keep.data(), o);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = at(w, x, y);
        if (keep[i] == 255) {
          ASSERT_TRUE(same_bits(filled[2 * i], flow[2 * i]) &&
                      same_bits(filled[2 * i + 1], flow[2 * i + 1]))
              << "kept pixel " << x << "," << y;
          continue;
        }
        if (dist[i] < 16.0) continue;
        const double e =
            std::hypot(filled[2 * i] - truth_u(x, y), filled[2 * i + 1] - truth_v(x, y));
        double& worst = worst_far[far > 0.0f ? 1 : 0];
        worst = std::max(worst, e);
      }
    }
  }
  EXPECT_GT(worst_far[0], 10.0) << "without the far model the island spreads";
  EXPECT_LT(worst_far[1], 1e-3) << "with it";
}

// With no kept pixel every pixel gets the zero vector (+0.0), whatever it
// held and whatever the mask says.
TEST(PmflowFill, NothingKeptGivesZeroEverywhere) {
  const int w = 9, h = 7;
  struct zero_case {
    const char* what;
    std::vector<float> flow;
    uint8_t keep;
  };
  const std::vector<zero_case> cases = {
      {"all rejected", uniform(w, h, 4.0f, -1.0f), pmflow::mask_inconsistent},
      {"all leaving the frame", uniform(w, h, 40.0f, 0.0f), pmflow::mask_leaves_frame},
      {"all 255 but unknown", uniform(w, h, kUnknown, kUnknown), pmflow::mask_consistent},
      {"all 255 but NaN", uniform(w, h, kNaN, 0.0f), pmflow::mask_consistent},
      {"all 255 but one component infinite", uniform(w, h, 1.0f, -kInf), pmflow::mask_consistent},
      {"all 255 but just above 1e9", uniform(w, h, 1.0f, 1.0001e9f), pmflow::mask_consistent},
  };
  const std::vector<uint8_t> frame = textured(w, h, 1);
  for (const zero_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> flow = c.flow;
    const std::vector<uint8_t> keep(static_cast<size_t>(w) * h, c.keep);
    pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), flow.data(), keep.data());
    for (const float f : flow) ASSERT_TRUE(same_bits(f, 0.0f)) << f;
  }
}

// Pixels marked 255 with unknown vectors are not seeds: here they sit on the
// seed grid's corners beside a hole; were they used, the hole would get
// their huge or NaN values.  They are filled themselves like the hole.
TEST(PmflowFill, UnknownVectorsUnderAKeptMarkAreNotSeeds) {
  const int w = 32, h = 24;
  const float unknowns[][2] = {{kUnknown, kUnknown}, {kNaN, 1.0f}, {1.0f, -kInf}, {2e9f, 0.0f}};
  for (const auto& unknown : unknowns) {
    SCOPED_TRACE(std::to_string(unknown[0]) + ", " + std::to_string(unknown[1]));
    std::vector<float> flow = uniform(w, h, 1.5f, -0.5f);
    std::vector<uint8_t> keep(static_cast<size_t>(w) * h, 255);
    for (int y = 8; y < 16; ++y) {
      for (int x = 8; x < 16; ++x) {
        const size_t i = at(w, x, y);
        const bool ring = x < 10 || x >= 14 || y < 10 || y >= 14;
        if (ring) {
          flow[2 * i] = unknown[0];
          flow[2 * i + 1] = unknown[1];
        } else {
          keep[i] = pmflow::mask_inconsistent;
        }
      }
    }
    const std::vector<uint8_t> frame = textured(w, h, 2);
    pmflow::fill_edge_aware(pmflow::grey(frame.data(), w, h), flow.data(), keep.data());
    for (int y = 8; y < 16; ++y) {
      for (int x = 8; x < 16; ++x) {
        const size_t i = at(w, x, y);
        EXPECT_NEAR(flow[2 * i], 1.5f, 1e-4f) << x << ", " << y;
        EXPECT_NEAR(flow[2 * i + 1], -0.5f, 1e-4f) << x << ", " << y;
      }
    }
  }
}

// The same bytes for any worker-thread count, and for every layout of the
// same grey frame (one channel, three equal channels, four with padded rows).
TEST(PmflowFill, SameBytesForAnyThreadCountAndFrameLayout) {
  const int w = 97, h = 61;
  std::vector<float> flow;
  std::vector<uint8_t> keep;
  structured_case(w, h, &flow, &keep);
  const std::vector<uint8_t> grey = waves(w, h, 9);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  const std::ptrdiff_t stride4 = static_cast<std::ptrdiff_t>(w) * 4 + 12;
  std::vector<uint8_t> rgba(static_cast<size_t>(stride4) * h, 77);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        rgb[at(w, x, y) * 3 + c] = grey[at(w, x, y)];
        rgba[static_cast<size_t>(y) * stride4 + x * 4 + c] = grey[at(w, x, y)];
      }
    }
  }
  pmflow::image_view views[3] = {pmflow::grey(grey.data(), w, h), pmflow::rgb(rgb.data(), w, h),
                                 pmflow::bgr(rgba.data(), w, h, stride4)};
  views[2].channels = 4;
  std::vector<float> reference;
  for (const int threads : {1, 2, 3, 4}) {
    for (int v = 0; v < 3; ++v) {
      for (const bool affine : {true, false}) {
        pmflow::fill_options o;
        o.grid = 3;
        o.distance_scale = 30.0f;
        o.edge_weight = 30.0f;
        o.threads = threads;
        o.affine = affine;
        o.far_distance = 1.5f;  // the blobs' inner pixels are farther
        o.far_radius = 40;
        std::vector<float> filled = flow;
        pmflow::fill_edge_aware(views[v], filled.data(), keep.data(), o);
        if (!affine) {
          // A different answer, so that the comparisons below compare something.
          EXPECT_NE(0, std::memcmp(filled.data(), reference.data(), filled.size() * sizeof(float)));
          continue;
        }
        if (reference.empty()) {
          reference = filled;
          EXPECT_NE(0, std::memcmp(filled.data(), flow.data(), flow.size() * sizeof(float)));
          continue;
        }
        EXPECT_EQ(0, std::memcmp(filled.data(), reference.data(), filled.size() * sizeof(float)))
            << threads << " threads, layout " << v;
      }
    }
  }
  // Without the far model: another answer, so the far model ran above.
  pmflow::fill_options o;
  o.grid = 3;
  o.distance_scale = 30.0f;
  o.edge_weight = 30.0f;
  std::vector<float> filled = flow;
  pmflow::fill_edge_aware(views[0], filled.data(), keep.data(), o);
  EXPECT_NE(0, std::memcmp(filled.data(), reference.data(), filled.size() * sizeof(float)));
}

// Bad arguments throw std::invalid_argument naming the argument, and leave
// the flow as it was.
TEST(PmflowFill, BadArgumentsThrowAndLeaveTheFlow) {
  const int w = 8, h = 6;
  const std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3, 10);
  const std::vector<uint8_t> keep(static_cast<size_t>(w) * h, 0);
  const std::vector<float> original = uniform(w, h, 1.0f, 2.0f);
  std::vector<float> flow = original;
  const pmflow::image_view good = pmflow::rgb(frame.data(), w, h);
  struct bad_case {
    const char* what;  // a part of the message
    pmflow::image_view view;
    float* flow;
    const uint8_t* keep;
    pmflow::fill_options options;
  };
  const auto with = [&](auto change) {
    pmflow::fill_options o;
    change(o);
    return o;
  };
  const auto view_with = [&](auto change) {
    pmflow::image_view v = good;
    change(v);
    return v;
  };
  const pmflow::fill_options def;
  const std::vector<bad_case> cases = {
      {"frame 1 has no pixels", view_with([](auto& v) { v.data = nullptr; }), flow.data(),
       keep.data(), def},
      {"flow is null", good, nullptr, keep.data(), def},
      {"keep mask is null", good, flow.data(), nullptr, def},
      {"frame 1 is 0 x 6", view_with([](auto& v) { v.width = 0; }), flow.data(), keep.data(), def},
      {"frame 1 is 8 x 32768", view_with([](auto& v) { v.height = 32768; }), flow.data(),
       keep.data(), def},
      {"2 channels", view_with([](auto& v) { v.channels = 2; }), flow.data(), keep.data(), def},
      {"rows 23 bytes apart", view_with([](auto& v) { v.stride = 23; }), flow.data(), keep.data(),
       def},
      {"options.grid", good, flow.data(), keep.data(), with([](auto& o) { o.grid = 0; })},
      {"options.grid", good, flow.data(), keep.data(), with([](auto& o) { o.grid = 65; })},
      {"options.neighbours", good, flow.data(), keep.data(),
       with([](auto& o) { o.neighbours = 0; })},
      {"options.neighbours", good, flow.data(), keep.data(),
       with([](auto& o) { o.neighbours = 257; })},
      {"options.distance_scale", good, flow.data(), keep.data(),
       with([](auto& o) { o.distance_scale = 0.0f; })},
      {"options.distance_scale", good, flow.data(), keep.data(),
       with([](auto& o) { o.distance_scale = -1.0f; })},
      {"options.distance_scale", good, flow.data(), keep.data(),
       with([](auto& o) { o.distance_scale = kNaN; })},
      {"options.distance_scale", good, flow.data(), keep.data(),
       with([](auto& o) { o.distance_scale = kInf; })},
      {"options.edge_weight", good, flow.data(), keep.data(),
       with([](auto& o) { o.edge_weight = -0.5f; })},
      {"options.edge_weight", good, flow.data(), keep.data(),
       with([](auto& o) { o.edge_weight = kNaN; })},
      {"options.edge_weight", good, flow.data(), keep.data(),
       with([](auto& o) { o.edge_weight = 2e6f; })},
      {"options.far_distance", good, flow.data(), keep.data(),
       with([](auto& o) { o.far_distance = -1.0f; })},
      {"options.far_distance", good, flow.data(), keep.data(),
       with([](auto& o) { o.far_distance = kNaN; })},
      {"options.far_distance", good, flow.data(), keep.data(),
       with([](auto& o) { o.far_distance = kInf; })},
      {"options.far_radius", good, flow.data(), keep.data(),
       with([](auto& o) { o.far_radius = 7; })},
      {"options.far_radius", good, flow.data(), keep.data(),
       with([](auto& o) { o.far_radius = 4097; })},
      {"options.threads", good, flow.data(), keep.data(), with([](auto& o) { o.threads = -1; })},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rux_throws_invalid_argument_with(
        [&] { pmflow::fill_edge_aware(c.view, c.flow, c.keep, c.options); }, c.what));
    EXPECT_EQ(0, std::memcmp(flow.data(), original.data(), flow.size() * sizeof(float)));
  }
  // The limits themselves are accepted.
  const pmflow::fill_options limits[] = {
      with([](auto& o) { o.grid = 1; }),         with([](auto& o) { o.grid = 64; }),
      with([](auto& o) { o.neighbours = 1; }),   with([](auto& o) { o.neighbours = 256; }),
      with([](auto& o) { o.edge_weight = 0; }),  with([](auto& o) { o.edge_weight = 1e6f; }),
      with([](auto& o) { o.distance_scale = 1e-6f; }),
      with([](auto& o) { o.far_distance = 1e6f; }),
      with([](auto& o) {
        o.far_distance = 1.0f;
        o.far_radius = 8;
      }),
      with([](auto& o) {
        o.far_distance = 1.0f;
        o.far_radius = 4096;
      })};
  for (const pmflow::fill_options& o : limits) {
    EXPECT_NO_THROW(pmflow::fill_edge_aware(good, flow.data(), keep.data(), o));
  }
}
