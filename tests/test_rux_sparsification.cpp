// Sparsification curves and their areas (tools/lib/rux_sparsification.h),
// the rank mean of two signals, and the PFM files of the cost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rux_sparsification.h"
#include "support/rux_test_files.h"

namespace {

const float kNaN = std::nanf("");

struct sparsification_case {
  const char* what;
  std::vector<float> epe;
  std::vector<float> signal;
  int steps;
  std::vector<double> curve;  // expected mean EPE per fraction
};

TEST(RuxSparsification, HandMadeFields) {
  // Errors 4, 3, 2, 1; four steps remove 0, 1, 2 and 3 pixels.
  const std::vector<float> e = {4, 3, 2, 1};
  const sparsification_case cases[] = {
      {"signal = error: the oracle", e, {4, 3, 2, 1}, 4, {2.5, 2.0, 1.5, 1.0}},
      {"reversed", e, {1, 2, 3, 4}, 4, {2.5, 3.0, 3.5, 4.0}},
      {"NaN counts as least trustworthy", e, {0, 0.5f, kNaN, 1}, 4, {2.5, 8.0 / 3.0, 3.5, 4.0}},
      // Not scored (negative or NaN error) pixels are left out; the last
      // pixel is never removed.
      {"unscored pixels", {-1, 6, kNaN, 2}, {9, 1, 9, 0}, 2, {4.0, 2.0}},
      {"one pixel", {3}, {0}, 4, {3, 3, 3, 3}},
  };
  for (const sparsification_case& c : cases) {
    SCOPED_TRACE(c.what);
    const rux_sparsification s = rux_sparsify(c.epe, {c.signal}, c.steps);
    ASSERT_EQ(c.curve.size(), s.signals[0].mean_epe.size());
    double area = 0.0;
    for (size_t k = 0; k < c.curve.size(); ++k) {
      EXPECT_DOUBLE_EQ(c.curve[k], s.signals[0].mean_epe[k]) << k;
      EXPECT_DOUBLE_EQ(static_cast<double>(k) / c.steps, s.fractions[k]);
      if (k > 0) area += (c.curve[k - 1] + c.curve[k]) / 2.0 / c.steps;
    }
    EXPECT_NEAR(area, s.signals[0].area, 1e-12);
  }
}

TEST(RuxSparsification, OracleIsNonIncreasingAndBelowEveryOtherOrder) {
  std::mt19937 gen(3);
  std::gamma_distribution<float> error(1.0f, 2.0f);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> epe(2000);
  std::vector<float> signal(epe.size());
  std::vector<float> unrelated(epe.size());
  for (size_t i = 0; i < epe.size(); ++i) {
    epe[i] = error(gen);
    signal[i] = epe[i] + noise(gen);
    unrelated[i] = noise(gen);
  }
  const rux_sparsification s = rux_sparsify(epe, {signal, unrelated});
  ASSERT_EQ(20u, s.fractions.size());
  EXPECT_EQ(2000, s.pixels);
  for (size_t k = 0; k < s.fractions.size(); ++k) {
    if (k > 0) {
      EXPECT_LE(s.oracle.mean_epe[k], s.oracle.mean_epe[k - 1]);
    }
    EXPECT_LE(s.oracle.mean_epe[k], s.random.mean_epe[k]);
    for (const rux_sparsification_curve& c : s.signals)
      EXPECT_LE(s.oracle.mean_epe[k], c.mean_epe[k]);
  }
  EXPECT_LT(s.oracle.area, s.signals[0].area);
  EXPECT_LT(s.signals[0].area, s.random.area);
  // An unrelated signal is as good as the random order, within noise.
  EXPECT_NEAR(s.random.area, s.signals[1].area, 0.1 * s.random.area);
  // The random order is fixed: the same curve twice.
  EXPECT_EQ(s.random.mean_epe, rux_sparsify(epe, {}).random.mean_epe);
}

TEST(RuxSparsification, RankMeanAveragesScaledRanksWithTies) {
  const std::vector<float> epe = {1, 1, 1, -1, 1};
  const std::vector<float> a = {0, 1, 1, 5, kNaN};  // ranks 0, 1.5, 1.5, -, 3 of 0..3
  const std::vector<float> b = {3, 2, 1, 5, 0};     // ranks 3, 2, 1, -, 0
  const std::vector<float> m = rux_rank_mean(epe, {a, b});
  const float want[] = {0.5f, 3.5f / 6.0f, 2.5f / 6.0f, kNaN, 0.5f};
  for (size_t i = 0; i < m.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(m[i])) << i;
    } else {
      EXPECT_FLOAT_EQ(want[i], m[i]) << i;
    }
  }
}

TEST(RuxPfm, RoundTripsAndRefusesBadFiles) {
  rux_temp_dir dir;
  const std::vector<float> v = {0.0f, 1.5f, kNaN, -2.0f, 3e38f, 7.0f};
  std::string error;
  ASSERT_TRUE(rux_write_pfm(dir.file("c.pfm"), v, 3, 2, &error)) << error;
  std::vector<float> back;
  int w = 0, h = 0;
  ASSERT_TRUE(rux_read_pfm(dir.file("c.pfm"), &back, &w, &h, &error)) << error;
  EXPECT_EQ(3, w);
  EXPECT_EQ(2, h);
  ASSERT_EQ(v.size(), back.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(std::isnan(v[i]) ? std::isnan(back[i]) : v[i] == back[i]) << i;
  }
  // Rows are stored bottom to top: the file's first float is the bottom row's.
  FILE* f = std::fopen(dir.file("c.pfm").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char header[32] = {};
  ASSERT_EQ(static_cast<size_t>(14), std::fread(header, 1, 14, f));
  EXPECT_EQ(std::string("Pf\n3 2\n-1.0\n"), std::string(header, 12));
  std::fclose(f);
  struct bad {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const bad cases[] = {
      {"colour PFM", "PF\n1 1\n-1.0\n" + std::string(12, '\0'), "single-channel"},
      {"truncated", "Pf\n2 2\n-1.0\n" + std::string(12, '\0'), "truncated"},
      {"trailing", "Pf\n1 1\n-1.0\n" + std::string(5, '\0'), "trailing"},
      {"zero size", "Pf\n0 1\n-1.0\n", "size"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* out = std::fopen(dir.file("bad.pfm").c_str(), "wb");
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), out);
    std::fclose(out);
    EXPECT_FALSE(rux_read_pfm(dir.file("bad.pfm"), &back, &w, &h, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

}  // namespace
