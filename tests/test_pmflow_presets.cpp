// Presets (pmflow::preset): the word in the library and the command, classic's
// bytes unchanged, and the other presets (accurate, fast) deterministic
// across thread counts, entry points and prepared frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pmflow/pmflow.h"
#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

rux_sample_pair sample(int w, int h, uint32_t seed = 11) {
  rux_sample_options o;
  o.w = w;
  o.h = h;
  o.seed = seed;
  return rux_make_sample_pair(o);
}

std::vector<float> flow_of(pmflow::estimator& est, const rux_sample_pair& p) {
  std::vector<float> flow(static_cast<size_t>(est.width()) * est.height() * 2);
  est.compute(pmflow::rgb(p.frame1.data(), est.width(), est.height()),
              pmflow::rgb(p.frame2.data(), est.width(), est.height()), flow.data());
  return flow;
}

// The presets other than classic, the default.
const pmflow::preset kOtherPresets[] = {pmflow::preset::accurate, pmflow::preset::fast};

bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(PmflowPresets, NamesRoundTripAndUnknownNamesAreRefused) {
  for (pmflow::preset p : {pmflow::preset::classic, pmflow::preset::accurate, pmflow::preset::fast}) {
    EXPECT_EQ(p, pmflow::parse_preset(pmflow::preset_name(p)));
  }
  EXPECT_STREQ("classic", pmflow::preset_name(pmflow::preset::classic));
  EXPECT_STREQ("accurate", pmflow::preset_name(pmflow::preset::accurate));
  EXPECT_STREQ("fast", pmflow::preset_name(pmflow::preset::fast));
  for (const char* bad : {"", "Accurate", "classic ", "Fast", "fastest", "default"}) {
    SCOPED_TRACE(bad);
    try {
      pmflow::parse_preset(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(std::string("\"") + bad + "\""))
          << e.what();
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("classic (the default), accurate and fast"))
          << e.what();
    }
  }
}

TEST(PmflowPresets, ClassicIsTheDefaultAndTheOthersDifferFromIt) {
  const rux_sample_pair p = sample(96, 72);
  pmflow::estimator plain(96, 72);
  pmflow::estimator classic(96, 72, 0, pmflow::preset::classic);
  EXPECT_EQ(pmflow::preset::classic, plain.preset());
  const std::vector<float> a = flow_of(plain, p);
  EXPECT_TRUE(same_bytes(a, flow_of(classic, p)));
  std::vector<std::vector<float>> others;
  for (pmflow::preset k : kOtherPresets) {
    SCOPED_TRACE(pmflow::preset_name(k));
    pmflow::estimator other(96, 72, 0, k);
    EXPECT_EQ(k, other.preset());
    const std::vector<float> b = flow_of(other, p);
    EXPECT_FALSE(same_bytes(a, b));
    for (const std::vector<float>& c : others) EXPECT_FALSE(same_bytes(c, b));
    // Every vector is known (accurate's fill leaves no hole, fast's
    // variational refinement none either).
    for (float x : b) ASSERT_LT(std::abs(x), 1e9f);
    others.push_back(b);
  }
}

// The fast preset's flow at the generated pair's size stays close to its
// known motion: the variational stages refine the patch flow, they do not
// wash it out (a mean error of a few pixels would mean a wrong level or a
// wrong scale of the upsampled flow).
TEST(PmflowPresets, FastFollowsTheKnownMotion) {
  const int w = 160;
  const int h = 120;
  const rux_sample_pair p = sample(w, h, 7);
  double err[2] = {0.0, 0.0};
  int i = 0;
  for (pmflow::preset k : {pmflow::preset::classic, pmflow::preset::fast}) {
    pmflow::estimator est(w, h, 0, k);
    const std::vector<float> f = flow_of(est, p);
    for (size_t j = 0; j < f.size() / 2; ++j) {
      err[i] += std::hypot(f[2 * j] - p.u[j], f[2 * j + 1] - p.v[j]);
    }
    err[i] /= static_cast<double>(f.size() / 2);
    ++i;
  }
  EXPECT_LT(err[1], 0.4) << "classic: " << err[0];
}

// A second frame lighter or darker than the first must not pull the flow
// off its motion.  accurate and fast refine the patch flow variationally;
// their refinement follows the image's gradients, not its grey levels, so a
// ramp that darkens the second frame (by 1 - gain at the left edge, not at
// all at the right) leaves their error close to that of the plain pair.
// With a brightness constancy term in the refinement a gain of 0.8 put 42 %
// of either preset's vectors more than a pixel off (9 to 10 % without the
// ramp).
TEST(PmflowPresets, RefinedPresetsFollowTheMotionUnderABrightnessRamp) {
  const int w = 160;
  const int h = 120;
  const rux_sample_pair original = sample(w, h, 7);
  for (pmflow::preset k : kOtherPresets) {
    pmflow::estimator est(w, h, 0, k);
    double plain_error = 0.0;
    double plain_off = 0.0;
    for (double gain : {1.0, 0.8, 0.7}) {
      SCOPED_TRACE(std::string(pmflow::preset_name(k)) + ", gain " + std::to_string(gain));
      rux_sample_pair p = original;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const double g = gain + (1.0 - gain) * x / (w - 1);
          for (int c = 0; c < 3; ++c) {
            unsigned char& b = p.frame2[(static_cast<size_t>(y) * w + x) * 3 + c];
            b = static_cast<unsigned char>(std::lround(b * g));
          }
        }
      }
      const std::vector<float> f = flow_of(est, p);
      const size_t n = f.size() / 2;
      double error = 0.0;
      size_t off = 0;  // vectors more than a pixel off
      for (size_t j = 0; j < n; ++j) {
        const double e = std::hypot(f[2 * j] - p.u[j], f[2 * j + 1] - p.v[j]);
        error += e;
        off += e > 1.0 ? 1 : 0;
      }
      error /= static_cast<double>(n);
      const double off_share = static_cast<double>(off) / static_cast<double>(n);
      if (gain == 1.0) {
        EXPECT_LT(error, 0.3);
        plain_error = error;
        plain_off = off_share;
      } else {
        EXPECT_LT(error, plain_error + 0.3);
        EXPECT_LT(off_share, plain_off + 0.05);
      }
    }
  }
}

// Thread counts, repeated use, the two-plane form, the flow with its cost
// and prepared frames all give each preset's bytes.
TEST(PmflowPresets, EachPresetGivesTheSameBytesEveryWay) {
  const int w = 97;
  const int h = 61;
  const rux_sample_pair p = sample(w, h, 5);
  for (pmflow::preset k : kOtherPresets) {
    SCOPED_TRACE(pmflow::preset_name(k));
    pmflow::estimator one(w, h, 1, k);
    const std::vector<float> ref = flow_of(one, p);
    for (int threads : {2, 3}) {
      SCOPED_TRACE(threads);
      pmflow::estimator est(w, h, threads, k);
      EXPECT_TRUE(same_bytes(ref, flow_of(est, p)));
      EXPECT_TRUE(same_bytes(ref, flow_of(est, p)));  // reused
    }
    std::vector<float> u(size_t(w) * h), v(size_t(w) * h);
    one.compute(pmflow::rgb(p.frame1.data(), w, h), pmflow::rgb(p.frame2.data(), w, h), u.data(),
                v.data());
    for (size_t i = 0; i < u.size(); ++i) {
      ASSERT_EQ(0, std::memcmp(&u[i], &ref[2 * i], sizeof(float))) << i;
      ASSERT_EQ(0, std::memcmp(&v[i], &ref[2 * i + 1], sizeof(float))) << i;
    }
    std::vector<float> with_cost(ref.size());
    std::vector<float> cost(static_cast<size_t>(w) * h);
    one.compute_with_cost(pmflow::rgb(p.frame1.data(), w, h), pmflow::rgb(p.frame2.data(), w, h),
                          with_cost.data(), cost.data());
    EXPECT_TRUE(same_bytes(ref, with_cost));
    size_t known = 0;
    for (float c : cost) known += std::isnan(c) ? 0 : 1;
    EXPECT_GT(known, cost.size() / 2);
    pmflow::estimator two(w, h, 2, k);
    const pmflow::frame f1 = two.prepare(pmflow::rgb(p.frame1.data(), w, h));
    const pmflow::frame f2 = two.prepare(pmflow::rgb(p.frame2.data(), w, h));
    std::vector<float> prepared(ref.size());
    two.compute(f1, f2, prepared.data());
    EXPECT_TRUE(same_bytes(ref, prepared));
    // The image path afterwards still reads its own frames.
    EXPECT_TRUE(same_bytes(ref, flow_of(two, p)));
  }
}

TEST(PmflowPresets, FramesServeEstimatorsOfTheirPresetOnly) {
  const rux_sample_pair p = sample(64, 48);
  pmflow::estimator classic(64, 48);
  const pmflow::frame f1 = classic.prepare(pmflow::rgb(p.frame1.data(), 64, 48));
  const pmflow::frame f2 = classic.prepare(pmflow::rgb(p.frame2.data(), 64, 48));
  std::vector<float> flow(64 * 48 * 2);
  for (pmflow::preset k : kOtherPresets) {
    SCOPED_TRACE(pmflow::preset_name(k));
    pmflow::estimator other(64, 48, 0, k);
    try {
      other.compute(f1, f2, flow.data());
      ADD_FAILURE() << "a classic frame was accepted by an estimator of another preset";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("classic preset")) << e.what();
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find(std::string("this one's is ") + pmflow::preset_name(k)))
          << e.what();
    }
  }
}

// The command: --preset NAME and --preset=NAME before the four files; classic
// writes the four-argument form's bytes; a bad word is a usage error.
TEST(PmflowPresets, CommandTakesThePreset) {
  const rux_sample_pair p = sample(80, 64);
  rux_temp_dir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("pair").c_str(), 0700));
  ASSERT_TRUE(rux_write_sample_pair(p, dir.file("pair")));
  const std::string f1 = dir.file("pair/frame1.png");
  const std::string f2 = dir.file("pair/frame2.png");
  const auto run = [&](std::vector<std::string> head, const std::string& stem) {
    head.insert(head.end(), {f1, f2, dir.file(stem + ".flo"), dir.file(stem + ".png")});
    return rux_run_pmflow(head);
  };
  ASSERT_EQ(0, run({}, "plain").status);
  ASSERT_EQ(0, run({"--preset", "classic"}, "classic").status);
  ASSERT_EQ(0, run({"--preset=accurate"}, "acc1").status);
  const rux_command_result acc = run({"--preset", "accurate"}, "acc2");
  ASSERT_EQ(0, acc.status) << acc.out << acc.err;
  EXPECT_NE(std::string::npos, acc.out.find("Running time (KWPF) is: ")) << acc.out;
  EXPECT_EQ(rux_read_file(dir.file("plain.flo")), rux_read_file(dir.file("classic.flo")));
  EXPECT_EQ(rux_read_file(dir.file("acc1.flo")), rux_read_file(dir.file("acc2.flo")));
  EXPECT_NE(rux_read_file(dir.file("plain.flo")), rux_read_file(dir.file("acc1.flo")));

  ASSERT_EQ(0, run({"--preset", "fast"}, "fast").status);
  EXPECT_NE(rux_read_file(dir.file("plain.flo")), rux_read_file(dir.file("fast.flo")));

  // The command's flow is the library's, for each preset.
  const struct {
    pmflow::preset kind;
    const char* stem;
  } same[] = {{pmflow::preset::accurate, "acc1"}, {pmflow::preset::fast, "fast"}};
  for (const auto& c : same) {
    SCOPED_TRACE(c.stem);
    pmflow::estimator est(80, 64, 0, c.kind);
    const std::vector<float> lib = flow_of(est, p);
    const std::vector<unsigned char> file = rux_read_file(dir.file(std::string(c.stem) + ".flo"));
    ASSERT_EQ(12 + lib.size() * sizeof(float), file.size());
    EXPECT_EQ(0, std::memcmp(file.data() + 12, lib.data(), lib.size() * sizeof(float)));
  }

  struct Case {
    std::vector<std::string> head;
    std::string message;
  };
  const Case bad[] = {
      {{"--preset", "quick"},
       "pmflow: unknown preset \"quick\"; the presets are classic (the default), accurate and fast\n"},
      {{"--preset="},
       "pmflow: unknown preset \"\"; the presets are classic (the default), accurate and fast\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.message);
    const rux_command_result r = run(c.head, "bad");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(c.message, r.out);
    EXPECT_FALSE(rux_file_exists(dir.file("bad.flo")));
  }
  // --preset with nothing after it, or a preset and too few files: usage.
  const rux_command_result alone = rux_run_pmflow({"--preset"});
  EXPECT_EQ(2, alone.status);
  EXPECT_NE(std::string::npos, alone.out.find("Usage:")) << alone.out;
  const rux_command_result short_line = rux_run_pmflow({"--preset", "classic", f1, f2, "x.flo"});
  EXPECT_EQ(2, short_line.status);
  EXPECT_NE(std::string::npos, short_line.out.find("Usage:")) << short_line.out;
}

}  // namespace
