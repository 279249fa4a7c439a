// The public estimator (include/pmflow/pmflow.h): the same bytes as the
// command, whatever the caller's pixel layout, thread count or concurrent
// use, and clear errors for bad arguments.  Its flow files and pictures are
// checked in test_pmflow_files.cpp.
#include "pmflow/pmflow.h"

#include "pmflow/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basic/yv_png_file.h"
#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_values.h"

namespace {

std::vector<float> flow_of(pmflow::estimator& est, const pmflow::image_view& f1,
                           const pmflow::image_view& f2) {
  std::vector<float> flow(static_cast<size_t>(est.width()) * est.height() * 2);
  est.compute(f1, f2, flow.data());
  return flow;
}

rux_sample_pair sample(int w, int h, uint32_t seed = 7) {
  rux_sample_options o;
  o.w = w;
  o.h = h;
  o.seed = seed;
  return rux_make_sample_pair(o);
}

TEST(PmflowApi, GivesTheCommandsFlowBytes) {
  const rux_sample_pair p = sample(96, 64);
  rux_temp_dir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("pair").c_str(), 0700));
  ASSERT_TRUE(rux_write_sample_pair(p, dir.file("pair")));
  const rux_command_result r = rux_run_pmflow({dir.file("pair/frame1.png"), dir.file("pair/frame2.png"),
                                               dir.file("o.flo"), dir.file("o.png")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const rux_test_flo file = rux_read_test_flo(dir.file("o.flo"));
  pmflow::estimator est(96, 64);
  const std::vector<float> flow = flow_of(est, pmflow::rgb(p.frame1.data(), 96, 64),
                                          pmflow::rgb(p.frame2.data(), 96, 64));
  EXPECT_TRUE(rux_same_bytes(file.uv, flow));
  // The two-plane form holds the same values.
  std::vector<float> u(96 * 64), v(96 * 64);
  est.compute(pmflow::rgb(p.frame1.data(), 96, 64), pmflow::rgb(p.frame2.data(), 96, 64), u.data(),
              v.data());
  for (size_t i = 0; i < u.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&u[i], &flow[2 * i], sizeof(float))) << i;
    ASSERT_EQ(0, std::memcmp(&v[i], &flow[2 * i + 1], sizeof(float))) << i;
  }

  // The file functions: read_flo gives the command's floats, write_flo its
  // bytes, flow_to_color its preview's pixels.
  const pmflow::flow_field field = pmflow::read_flo(dir.file("o.flo"));
  EXPECT_EQ(96, field.width);
  EXPECT_EQ(64, field.height);
  EXPECT_TRUE(rux_same_bytes(field.data, flow));
  pmflow::write_flo(dir.file("api.flo"), field);
  EXPECT_EQ(rux_read_file(dir.file("o.flo")), rux_read_file(dir.file("api.flo")));
  std::vector<uint8_t> preview(96 * 64 * 3);
  ASSERT_TRUE(yv_png_load(preview.data(), dir.file("o.png").c_str(), 64, 96));
  EXPECT_TRUE(pmflow::flow_to_color(field) == preview);
}

// Every layout the caller may hand over is read as the same r, g, b pixels:
// BGR order, a fourth byte, padded rows, and grey (as the PNG loader
// expands it).
TEST(PmflowApi, EveryPixelLayoutGivesTheFlowOfItsRgbPixels) {
  const int w = 70, h = 45;
  const rux_sample_pair p = sample(w, h, 3);
  pmflow::estimator est(w, h, 2);
  const std::vector<float> want =
      flow_of(est, pmflow::rgb(p.frame1.data(), w, h), pmflow::rgb(p.frame2.data(), w, h));

  struct layout {
    const char* name;
    int channels;
    bool bgr;
    std::ptrdiff_t pad;  // bytes after each row
  };
  const layout layouts[] = {{"bgr", 3, true, 0},     {"rgba", 4, false, 0},
                            {"bgra padded", 4, true, 13}, {"rgb padded", 3, false, 1}};
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(w) * l.channels + l.pad;
    std::vector<uint8_t> f1(static_cast<size_t>(stride) * h, 0xEE), f2 = f1;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int to = l.bgr ? 2 - c : c;
          f1[y * stride + x * l.channels + to] = p.frame1[(y * w + x) * 3 + c];
          f2[y * stride + x * l.channels + to] = p.frame2[(y * w + x) * 3 + c];
        }
      }
    }
    pmflow::image_view v1{f1.data(), w, h, stride, l.channels,
                          l.bgr ? pmflow::channel_order::bgr : pmflow::channel_order::rgb};
    pmflow::image_view v2 = v1;
    v2.data = f2.data();
    EXPECT_TRUE(rux_same_bytes(want, flow_of(est, v1, v2)));
  }

  // Grey frames: the flow of the r = g = b frames.
  std::vector<uint8_t> g1(w * h), g2(w * h), rgb1(w * h * 3), rgb2(w * h * 3);
  for (int i = 0; i < w * h; ++i) {
    g1[i] = p.frame1[3 * i + 1];
    g2[i] = p.frame2[3 * i + 1];
    for (int c = 0; c < 3; ++c) {
      rgb1[3 * i + c] = g1[i];
      rgb2[3 * i + c] = g2[i];
    }
  }
  EXPECT_TRUE(rux_same_bytes(flow_of(est, pmflow::rgb(rgb1.data(), w, h), pmflow::rgb(rgb2.data(), w, h)),
                         flow_of(est, pmflow::grey(g1.data(), w, h), pmflow::grey(g2.data(), w, h))));
}

TEST(PmflowApi, ThreadCountsAndReuseGiveTheSameBytes) {
  const rux_sample_pair a = sample(80, 60, 11);
  const rux_sample_pair b = sample(80, 60, 12);
  pmflow::estimator one(80, 60, 1), two(80, 60, 2);
  const std::vector<float> fa = flow_of(one, pmflow::rgb(a.frame1.data(), 80, 60),
                                        pmflow::rgb(a.frame2.data(), 80, 60));
  const std::vector<float> fb = flow_of(one, pmflow::rgb(b.frame1.data(), 80, 60),
                                        pmflow::rgb(b.frame2.data(), 80, 60));
  EXPECT_FALSE(rux_same_bytes(fa, fb));
  EXPECT_TRUE(rux_same_bytes(fa, flow_of(two, pmflow::rgb(a.frame1.data(), 80, 60),
                                     pmflow::rgb(a.frame2.data(), 80, 60))));
  EXPECT_TRUE(rux_same_bytes(fb, flow_of(two, pmflow::rgb(b.frame1.data(), 80, 60),
                                     pmflow::rgb(b.frame2.data(), 80, 60))));
}

// Two estimators used at once from two threads give the bytes each gives
// alone, however their calls interleave: estimators of different sizes and
// of one size, on one worker thread each and on the default count (all
// cores, or OMP_NUM_THREADS), one of the two through prepared frames.
// Nothing is shared between estimators, so there is no lock either.
TEST(PmflowApi, ConcurrentEstimatorsGiveTheirSerialBytes) {
  struct job {
    int w, h;
    uint32_t seed;
    bool prepared;  // prepare both frames, then compute on the frames
  };
  struct concurrent_case {
    const char* name;
    job a, b;
    int threads;
  };
  const concurrent_case cases[] = {
      {"two sizes, one thread each", {96, 64, 21, false}, {72, 52, 22, true}, 1},
      {"one size, default threads", {80, 60, 23, true}, {80, 60, 24, false}, 0},
  };
  constexpr int kRounds = 8;
  for (const concurrent_case& c : cases) {
    SCOPED_TRACE(c.name);
    const rux_sample_pair pa = sample(c.a.w, c.a.h, c.a.seed);
    const rux_sample_pair pb = sample(c.b.w, c.b.h, c.b.seed);
    const auto run = [&](pmflow::estimator& e, const job& j, const rux_sample_pair& p) {
      const pmflow::image_view f1 = pmflow::rgb(p.frame1.data(), j.w, j.h);
      const pmflow::image_view f2 = pmflow::rgb(p.frame2.data(), j.w, j.h);
      if (!j.prepared) return flow_of(e, f1, f2);
      std::vector<float> flow(static_cast<size_t>(j.w) * j.h * 2);
      e.compute(e.prepare(f1), e.prepare(f2), flow.data());
      return flow;
    };
    std::vector<float> want_a, want_b;
    {
      pmflow::estimator ea(c.a.w, c.a.h, c.threads), eb(c.b.w, c.b.h, c.threads);
      want_a = flow_of(ea, pmflow::rgb(pa.frame1.data(), c.a.w, c.a.h),
                       pmflow::rgb(pa.frame2.data(), c.a.w, c.a.h));
      want_b = flow_of(eb, pmflow::rgb(pb.frame1.data(), c.b.w, c.b.h),
                       pmflow::rgb(pb.frame2.data(), c.b.w, c.b.h));
    }
    int same_a = 0, same_b = 0;
    std::thread ta([&] {
      pmflow::estimator e(c.a.w, c.a.h, c.threads);
      for (int i = 0; i < kRounds; ++i) same_a += rux_same_bytes(want_a, run(e, c.a, pa));
    });
    std::thread tb([&] {
      pmflow::estimator e(c.b.w, c.b.h, c.threads);
      for (int i = 0; i < kRounds; ++i) same_b += rux_same_bytes(want_b, run(e, c.b, pb));
    });
    ta.join();
    tb.join();
    EXPECT_EQ(kRounds, same_a);
    EXPECT_EQ(kRounds, same_b);
  }
}

TEST(PmflowApi, BadArgumentsThrowInvalidArgumentNamingThem) {
  std::vector<uint8_t> px(64 * 48 * 4, 0);
  std::vector<float> flow(64 * 48 * 2);
  EXPECT_TRUE(rux_throws_invalid_argument_with([] { pmflow::estimator(3, 40); },
                                               "at least 4 x 4 pixels; got 3 x 40"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([] { pmflow::estimator(32768, 4); }, "32767"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([] { pmflow::estimator(64, 48, -1); }, "threads"));
  pmflow::estimator est(64, 48);
  const pmflow::image_view good = pmflow::rgb(px.data(), 64, 48);
  struct Case {
    const char* what;
    pmflow::image_view frame;
    const char* message;
  };
  pmflow::image_view null_data = good;
  null_data.data = nullptr;
  pmflow::image_view short_stride = good;
  short_stride.stride = 64 * 3 - 1;
  pmflow::image_view two_channels = good;
  two_channels.channels = 2;
  const Case cases[] = {
      {"other size", pmflow::rgb(px.data(), 48, 64), "frame 2 is 48 x 64, the estimator's frames are 64 x 48"},
      {"null data", null_data, "frame 2 has no pixels"},
      {"short stride", short_stride, "rows 191 bytes apart, less than a row of 192 bytes"},
      {"two channels", two_channels, "2 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.compute(good, c.frame, flow.data()); },
                                                 c.message));
  }
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.compute(good, good, nullptr); }, "null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { est.compute(good, good, flow.data(), nullptr); }, "null"));

  // Prepared frames: the image is checked like a frame of compute; a frame
  // of another size, or none, is refused before anything runs.
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.prepare(short_stride); },
                                               "the frame has rows 191 bytes apart"));
  EXPECT_TRUE(
      rux_throws_invalid_argument_with([&] { est.prepare(pmflow::rgb(px.data(), 48, 64)); },
                                       "the frame is 48 x 64, the estimator's frames are 64 x 48"));
  pmflow::estimator other(48, 64);
  const pmflow::frame theirs = other.prepare(pmflow::rgb(px.data(), 48, 64));
  const pmflow::frame mine = est.prepare(good);
  const pmflow::frame none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { est.compute(mine, theirs, flow.data()); },
      "frame 2 was prepared for 48 x 64 frames, the estimator's frames are 64 x 48"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.compute(theirs, mine, flow.data()); },
                                               "frame 1 was prepared"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.compute(none, mine, flow.data()); },
                                               "frame 1 is empty"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.compute(mine, mine, nullptr); }, "null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with(
      [&] { est.compute(mine, mine, flow.data(), nullptr); }, "null"));
}


// Buffers that carry their size: the bytes of the raw-pointer forms when
// large enough; a short or null one is refused naming it, and nothing is
// written into any buffer.
TEST(PmflowApi, SizedBuffersAreCheckedBeforeAnythingIsWritten) {
  const int w = 40;
  const int h = 30;
  const size_t n = size_t(w) * h;
  const rux_sample_pair p = sample(w, h);
  const pmflow::image_view f1 = pmflow::rgb(p.frame1.data(), w, h);
  const pmflow::image_view f2 = pmflow::rgb(p.frame2.data(), w, h);
  pmflow::estimator est(w, h);
  const pmflow::frame pf1 = est.prepare(f1);
  const pmflow::frame pf2 = est.prepare(f2);
  std::vector<float> want(2 * n), want_cost(n);
  est.compute_with_cost(f1, f2, want.data(), want_cost.data());

  std::vector<float> flow(2 * n), u(n), v(n), cost(n);
  est.compute(f1, f2, flow);
  EXPECT_TRUE(rux_same_bytes(want, flow));
  std::fill(flow.begin(), flow.end(), 0.0f);
  est.compute(pf1, pf2, pmflow::float_span(flow.data(), flow.size()));
  EXPECT_TRUE(rux_same_bytes(want, flow));
  est.compute_with_cost(pf1, pf2, flow, cost);
  EXPECT_TRUE(rux_same_bytes(want, flow));
  EXPECT_TRUE(rux_same_bytes(want_cost, cost));
  est.compute_with_cost(f1, f2, flow, pmflow::float_span{});  // no cost asked
  EXPECT_TRUE(rux_same_bytes(want, flow));
  est.compute(pf1, pf2, u, v);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(0, std::memcmp(&u[i], &want[2 * i], sizeof(float))) << i;
    ASSERT_EQ(0, std::memcmp(&v[i], &want[2 * i + 1], sizeof(float))) << i;
  }

  std::vector<float> short_flow(2 * n - 1, -7.0f), short_plane(n - 1, -7.0f);
  std::vector<float> full_plane(n, -7.0f), full_flow(2 * n, -7.0f);
  const std::string need2 = std::to_string(2 * n) + " are needed";
  const std::string need1 = std::to_string(n) + " are needed";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"short flow", [&] { est.compute(f1, f2, short_flow); },
       "the flow buffer holds " + std::to_string(2 * n - 1) + " floats; " + need2},
      {"short flow, prepared", [&] { est.compute(pf1, pf2, short_flow); }, need2},
      {"null flow", [&] { est.compute(f1, f2, pmflow::float_span(nullptr, 2 * n)); },
       "the flow buffer is null"},
      {"short u", [&] { est.compute(f1, f2, short_plane, full_plane); },
       "the u buffer holds " + std::to_string(n - 1) + " floats; " + need1},
      {"short v, prepared", [&] { est.compute(pf1, pf2, full_plane, short_plane); },
       "the v buffer holds"},
      {"short cost", [&] { est.compute_with_cost(f1, f2, full_flow, short_plane); },
       "the cost buffer holds " + std::to_string(n - 1) + " floats; " + need1},
      {"short cost, prepared", [&] { est.compute_with_cost(pf1, pf2, full_flow, short_plane); },
       "the cost buffer"},
      {"null cost with a size", [&] {
         est.compute_with_cost(f1, f2, full_flow, pmflow::float_span(nullptr, n));
       }, "the cost buffer is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(rux_throws_invalid_argument_with(c.call, c.message));
    for (const std::vector<float>* b : {&short_flow, &short_plane, &full_plane, &full_flow}) {
      for (float x : *b) ASSERT_EQ(-7.0f, x) << "written into";
    }
  }
}

// Frames of a sequence, each prepared once, give every pair the bytes of
// the pair computed from its images: consecutive pairs and pairs two frames
// apart, in both output forms, on one thread and on all cores.
TEST(PmflowApi, PreparedFramesGiveTheBytesOfTheirImages) {
  const int w = 84, h = 60;
  std::vector<std::vector<unsigned char>> images;
  for (int k = 1; k <= 4; ++k) {
    rux_sample_options o;
    o.w = w;
    o.h = h;
    o.seed = 31;
    o.background = {1.5f * k, 0.75f * k};
    o.layer = {-2.0f * k, 1.25f * k};
    rux_sample_pair p = rux_make_sample_pair(o);
    if (k == 1) images.push_back(p.frame1);
    images.push_back(p.frame2);
  }
  const auto image = [&](size_t i) { return pmflow::rgb(images[i].data(), w, h); };
  for (int threads : {0, 1}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    pmflow::estimator est(w, h, threads);
    std::vector<pmflow::frame> frames;
    for (size_t i = 0; i < images.size(); ++i) frames.push_back(est.prepare(image(i)));
    for (size_t step : {1, 2}) {
      for (size_t i = 0; i + step < images.size(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i) + ", " + std::to_string(i + step));
        const std::vector<float> want = flow_of(est, image(i), image(i + step));
        std::vector<float> got(want.size());
        est.compute(frames[i], frames[i + step], got.data());
        EXPECT_TRUE(rux_same_bytes(want, got));
        std::vector<float> u(want.size() / 2), v(want.size() / 2);
        est.compute(frames[i], frames[i + step], u.data(), v.data());
        for (size_t k = 0; k < u.size(); ++k) {
          got[2 * k] = u[k];
          got[2 * k + 1] = v[k];
        }
        EXPECT_TRUE(rux_same_bytes(want, got));
      }
    }
    // A frame moved elsewhere keeps its images; the pair after a pair of
    // images still reads the prepared ones.
    pmflow::frame moved = std::move(frames[3]);
    EXPECT_TRUE(frames[3].empty());
    EXPECT_FALSE(moved.empty());
    std::vector<float> got(static_cast<size_t>(w) * h * 2);
    est.compute(frames[1], moved, got.data());
    EXPECT_TRUE(rux_same_bytes(flow_of(est, image(1), image(3)), got));
  }
}


// ------------------------------------------------------------ seeding a sequence

// Frames 0 .. 3 of a sequence whose background moves by (8, 4) and whose
// layer by (-4, 8) pixels per frame (whole pixels of the search level); `truth` is the motion of every pair
// (i, i + 1).
struct seed_sequence {
  int w = 160;
  int h = 120;
  std::vector<std::vector<unsigned char>> frames;
  std::vector<float> truth;
  seed_sequence() {
    for (int k = 0; k <= 3; ++k) {
      rux_sample_options o;
      o.w = w;
      o.h = h;
      o.seed = 17;
      o.background = {8.0f * k, 4.0f * k};
      o.layer = {-4.0f * k, 8.0f * k};
      rux_sample_pair p = rux_make_sample_pair(o);
      if (k == 0) frames.push_back(p.frame1);
      if (k == 1) {
        for (size_t i = 0; i < p.u.size(); ++i) {
          truth.push_back(p.u[i]);
          truth.push_back(p.v[i]);
        }
      }
      if (k > 0) frames.push_back(p.frame2);
    }
  }
  pmflow::image_view image(size_t i) const { return pmflow::rgb(frames[i].data(), w, h); }
};

double mean_epe(const std::vector<float>& flow, const std::vector<float>& truth, int w, int h,
                int margin) {
  double sum = 0.0;
  int n = 0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      const size_t k = 2 * (static_cast<size_t>(y) * w + x);
      sum += std::hypot(flow[k] - truth[k], flow[k + 1] - truth[k + 1]);
      ++n;
    }
  }
  return sum / n;
}

struct seed_case {
  pmflow::preset preset;
};
void PrintTo(const seed_case& c, std::ostream* os) { *os << pmflow::preset_name(c.preset); }

class PmflowSeed : public ::testing::TestWithParam<seed_case> {};

// The seed changes the next computation only, gives the same bytes for any
// thread count and through prepared frames, and carries the motion by
// itself: with the true flow of the pair before and no search round at all
// the flow is closer to the truth than the plain search's.
TEST_P(PmflowSeed, SeedsTheNextComputationOnlyWithTheSameBytesEverywhere) {
  const seed_case& c = GetParam();
  const seed_sequence q;
  const size_t n = static_cast<size_t>(q.w) * q.h * 2;
  pmflow::estimator one(q.w, q.h, 1, c.preset), two(q.w, q.h, 2, c.preset);
  const std::vector<float> first = flow_of(one, q.image(0), q.image(1));
  const std::vector<float> plain = flow_of(one, q.image(1), q.image(2));

  one.seed(first.data());
  const std::vector<float> seeded = flow_of(one, q.image(1), q.image(2));
  EXPECT_FALSE(rux_same_bytes(seeded, plain)) << "the seed changed nothing";
  // Used once: the same pair again is the plain flow.
  EXPECT_TRUE(rux_same_bytes(plain, flow_of(one, q.image(1), q.image(2))));

  two.seed(pmflow::float_span(const_cast<float*>(first.data()), n));
  EXPECT_TRUE(rux_same_bytes(seeded, flow_of(two, q.image(1), q.image(2)))) << "threads 2";

  const pmflow::frame f1 = two.prepare(q.image(1));
  const pmflow::frame f2 = two.prepare(q.image(2));
  std::vector<float> got(n);
  two.seed(first.data(), pmflow::estimator::seeded_search_iterations);
  two.compute(f1, f2, got.data());
  EXPECT_TRUE(rux_same_bytes(seeded, got)) << "prepared frames";

  one.seed(q.truth.data(), 0);
  const std::vector<float> from_truth = flow_of(one, q.image(1), q.image(2));
  // Measured (mean EPE, pixels): classic 1.30 against 1.81 for the plain
  // search, accurate 1.58 against 1.62, fast 1.51 against 1.55 (most of
  // it along the layer's edge); the bytes, and so these, are the same on
  // every machine.
  EXPECT_LT(mean_epe(from_truth, q.truth, q.w, q.h, 12), mean_epe(plain, q.truth, q.w, q.h, 12));
}

INSTANTIATE_TEST_SUITE_P(Presets, PmflowSeed,
                         ::testing::Values(seed_case{pmflow::preset::classic},
                                           seed_case{pmflow::preset::accurate},
                                           seed_case{pmflow::preset::fast}),
                         [](const ::testing::TestParamInfo<seed_case>& i) {
                           return std::string(pmflow::preset_name(i.param.preset));
                         });

// A bad seed is refused before anything is kept: the next computation is
// the plain one.
TEST(PmflowApi, BadSeedsAreRefusedAndLeaveNoSeed) {
  const seed_sequence q;
  pmflow::estimator est(q.w, q.h, 1);
  const std::vector<float> plain = flow_of(est, q.image(1), q.image(2));
  std::vector<float> short_flow(q.truth.size() - 1);
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.seed(nullptr); }, "seed flow is null"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.seed(q.truth.data(), -1); },
                                               "0 to 5 iterations; got -1"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.seed(q.truth.data(), 6); },
                                               "0 to 5 iterations; got 6"));
  EXPECT_TRUE(rux_throws_invalid_argument_with([&] { est.seed(pmflow::float_span(short_flow)); },
                                               "seed flow buffer holds"));
  EXPECT_TRUE(rux_same_bytes(plain, flow_of(est, q.image(1), q.image(2))));
}


// compute_view returns the estimator's own flow: compute()'s bytes for every
// preset, from images and from prepared frames (whose end leaves it), and
// the pair computed last (the backward flow after the forward one) is the
// one it holds.
TEST(PmflowApi, ComputeViewGivesComputesBytesInTheEstimatorsBuffer) {
  const int w = 72, h = 52;
  const rux_sample_pair p = sample(w, h, 11);
  const pmflow::image_view a = pmflow::rgb(p.frame1.data(), w, h);
  const pmflow::image_view b = pmflow::rgb(p.frame2.data(), w, h);
  const size_t n = static_cast<size_t>(w) * h * 2;
  for (const pmflow::preset preset :
       {pmflow::preset::classic, pmflow::preset::fast, pmflow::preset::accurate}) {
    SCOPED_TRACE(pmflow::preset_name(preset));
    pmflow::estimator est(w, h, 0, preset);
    const std::vector<float> forward = flow_of(est, a, b);
    const std::vector<float> backward = flow_of(est, b, a);
    const float* view = est.compute_view(a, b);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(rux_same_bytes(forward, std::vector<float>(view, view + n)));
    const float* back = est.compute_view(b, a);
    EXPECT_TRUE(rux_same_bytes(backward, std::vector<float>(back, back + n)));
    const float* prepared = nullptr;
    {
      const pmflow::frame fa = est.prepare(a);
      const pmflow::frame fb = est.prepare(b);
      prepared = est.compute_view(fa, fb);
    }
    // The flow outlives the frames it was computed from.
    EXPECT_TRUE(rux_same_bytes(forward, std::vector<float>(prepared, prepared + n)));
    // Seeded with its own view (the pair before, still in its buffer): the
    // bytes of an estimator seeded with a copy of that flow.
    const std::vector<float> previous(prepared, prepared + n);
    pmflow::estimator copy_seeded(w, h, 0, preset);
    copy_seeded.seed(previous.data());
    const std::vector<float> seeded = flow_of(copy_seeded, b, a);
    est.seed(prepared);
    const float* view_seeded = est.compute_view(b, a);
    EXPECT_TRUE(rux_same_bytes(seeded, std::vector<float>(view_seeded, view_seeded + n)));
  }
}

}  // namespace
