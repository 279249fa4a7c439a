// The library's scores and sparsification (include/pmflow/scores.h,
// lib/pmflow_scores.cpp): accuracy measures on small fields whose scores
// are worked out by hand in the comments, the sparsification curves and
// their areas, and the rank mean of two signals.
#include "pmflow/scores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/rux_test_values.h"

namespace {

constexpr float kUnknown = 1e10f;
const float kNaN = std::nanf("");

// A w x h field from its row-major components.
pmflow::flow_field field(int w, int h, const std::vector<float>& u, const std::vector<float>& v) {
  pmflow::flow_field f;
  f.width = w;
  f.height = h;
  for (size_t i = 0; i < u.size(); ++i) {
    f.data.push_back(u[i]);
    f.data.push_back(v[i]);
  }
  return f;
}

// A 3 x 2 truth and estimate exercising every rule.  Per pixel:
//   p0 truth (0, 0)     estimate (1, 0)     error 1   not > 1
//   p1 truth (1, 0)     estimate (-1, 0)    error 2   > 1
//   p2 truth (100, 0)   estimate (104, 0)   error 4   > 3, but 4 <= 5 % of 100: not Fl
//   p3 truth (10, 0)    estimate (10, 6)    error 6   > 5, Fl (6 > 3 and 6 > 0.5)
//   p4 truth unknown    estimate (0, 0)     not scored
//   p5 truth (3, 4)     estimate unknown    scored as zero motion: error 5, Fl, not > 5
pmflow::flow_field six_truth() {
  return field(3, 2, {0, 1, 100, 10, kUnknown, 3}, {0, 0, 0, 0, kUnknown, 4});
}
pmflow::flow_field six_estimate() {
  return field(3, 2, {1, -1, 104, 10, 0, kUnknown}, {0, 0, 0, 6, 0, kUnknown});
}

}  // namespace

TEST(PmflowScores, EndPointErrorIsTheEuclideanDistance) {
  struct Case {
    double ue, ve, ut, vt, expected;
  } cases[] = {
      {0, 0, 0, 0, 0.0}, {3, 4, 0, 0, 5.0}, {1, 1, 4, 5, 5.0}, {-2, 0, 2, 0, 4.0},
      {0.5, -0.5, 0.5, -0.5, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(pmflow::endpoint_error(c.ue, c.ve, c.ut, c.vt), c.expected)
        << c.ue << "," << c.ve << " vs " << c.ut << "," << c.vt;
  }
}

TEST(PmflowScores, AngularErrorUsesVectorsWithAThirdComponentOfOne) {
  // (1, 0, 1) against (0, 0, 1): cos = 1 / sqrt(2), 45 degrees.
  // (-1, 0, 1) against (1, 0, 1): dot 0, 90 degrees.
  // (0, 1, 1) against (1, 0, 1): cos = 1 / 2, 60 degrees.
  // (0, 0, 1) against (1, 1, 1): cos = 1 / sqrt(3), 54.7356103 degrees.
  struct Case {
    double ue, ve, ut, vt, degrees;
  } cases[] = {
      {1, 0, 0, 0, 45.0},  {0, -1, 0, 0, 45.0},  {-1, 0, 1, 0, 90.0},
      {0, 1, 1, 0, 60.0},  {0, 0, 1, 1, 54.7356103172453}, {7, -3, 7, -3, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(pmflow::angular_error_deg(c.ue, c.ve, c.ut, c.vt), c.degrees, 1e-9)
        << c.ue << "," << c.ve << " vs " << c.ut << "," << c.vt;
  }
}

TEST(PmflowScores, FlOutlierNeedsBothThreePixelsAndFivePercent) {
  struct Case {
    double epe, true_length;
    bool outlier;
  } cases[] = {
      {3.0, 0.0, false},     // exactly 3 px is not above 3
      {3.01, 0.0, true},     {3.01, 60.0, true},  // 5 % of 60 is 3
      {4.0, 100.0, false},   // below 5 % of 100
      {5.0, 100.0, false},   // exactly 5 %
      {5.01, 100.0, true},   {2.0, 0.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pmflow::is_fl_outlier(c.epe, c.true_length), c.outlier)
        << "epe " << c.epe << " length " << c.true_length;
  }
}

TEST(PmflowEvaluate, ScoresKnownTruthPixelsWithAndWithoutAMask) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> mask;
    long long scored, unknown_estimates;
    double epe, fl, above1, above3, above5;
  } cases[] = {
      // All five known pixels: errors 1, 2, 4, 6, 5; mean 18 / 5.
      {"no mask", {}, 5, 1, 18.0 / 5, 2.0 / 5, 4.0 / 5, 3.0 / 5, 1.0 / 5},
      // A mask of ones changes nothing; the unknown truth stays unscored.
      {"full mask", {1, 1, 1, 1, 1, 1}, 5, 1, 18.0 / 5, 2.0 / 5, 4.0 / 5, 3.0 / 5, 1.0 / 5},
      // Masking out p3 and p5 leaves errors 1, 2, 4.
      {"mask without p3, p5", {1, 1, 1, 0, 1, 0}, 3, 0, 7.0 / 3, 0.0, 2.0 / 3, 1.0 / 3, 0.0},
      // Any non-zero byte selects; only p5 here.
      {"mask of p5 only", {0, 0, 0, 0, 255, 7}, 1, 1, 5.0, 1.0, 1.0, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const pmflow::flow_scores s = pmflow::evaluate(six_estimate(), six_truth(), c.mask);
    EXPECT_EQ(s.scored_pixels, c.scored) << c.name;
    EXPECT_EQ(s.unknown_estimates, c.unknown_estimates) << c.name;
    EXPECT_DOUBLE_EQ(s.epe_px, c.epe) << c.name;
    EXPECT_DOUBLE_EQ(s.outliers_fraction, c.fl) << c.name;
    EXPECT_DOUBLE_EQ(s.above1_fraction, c.above1) << c.name;
    EXPECT_DOUBLE_EQ(s.above3_fraction, c.above3) << c.name;
    EXPECT_DOUBLE_EQ(s.above5_fraction, c.above5) << c.name;
  }
}

TEST(PmflowEvaluate, AngularErrorIsTheMeanOverScoredPixels) {
  // Angles 45, 90, 60 and 0 degrees (see AngularErrorUses...), one unknown
  // truth pixel (ignored) and one NaN truth pixel (unknown, ignored):
  // mean (45 + 90 + 60 + 0) / 4 = 48.75.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const pmflow::flow_field truth =
      field(3, 2, {0, 1, 1, 7, kUnknown, nan}, {0, 0, 0, -3, 0, 0});
  const pmflow::flow_field estimate =
      field(3, 2, {1, -1, 0, 7, 50, 50}, {0, 0, 1, -3, 50, 50});
  const pmflow::flow_scores s = pmflow::evaluate(estimate, truth, {});
  EXPECT_EQ(s.scored_pixels, 4);
  EXPECT_NEAR(s.aae_deg, 48.75, 1e-9);
}

TEST(PmflowEvaluate, NaNEstimateIsScoredAsZeroMotion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const pmflow::flow_scores s =
      pmflow::evaluate(field(1, 1, {nan}, {1}), field(1, 1, {6}, {8}), {});
  EXPECT_EQ(s.scored_pixels, 1);
  EXPECT_EQ(s.unknown_estimates, 1);
  EXPECT_DOUBLE_EQ(s.epe_px, 10.0);
}

TEST(PmflowEvaluate, NothingToScoreGivesNaNMeans) {
  const pmflow::flow_field truth = field(2, 1, {kUnknown, 0}, {0, kUnknown});
  const pmflow::flow_scores s = pmflow::evaluate(field(2, 1, {0, 0}, {0, 0}), truth, {});
  EXPECT_EQ(s.scored_pixels, 0);
  EXPECT_TRUE(std::isnan(s.epe_px));
  EXPECT_TRUE(std::isnan(s.aae_deg));
  EXPECT_TRUE(std::isnan(s.outliers_fraction));
}

TEST(PmflowEndpointErrorMap, GivesEachScoredPixelItsErrorAndMinusOneElsewhere) {
  const std::vector<float> no_mask = pmflow::endpoint_error_map(six_estimate(), six_truth(), {});
  EXPECT_EQ(no_mask, (std::vector<float>{1, 2, 4, 6, -1, 5}));
  const std::vector<float> masked =
      pmflow::endpoint_error_map(six_estimate(), six_truth(), {1, 0, 1, 0, 1, 1});
  EXPECT_EQ(masked, (std::vector<float>{1, -1, 4, -1, -1, 5}));
}

TEST(PmflowMaxKnownLength, IgnoresUnknownAndNaNVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FLOAT_EQ(pmflow::max_known_length(
                      field(5, 1, {3, kUnknown, nan, -6, 0}, {4, 0, 100, 8, kUnknown})),
                  10.0f);
  EXPECT_EQ(pmflow::max_known_length(field(2, 1, {kUnknown, 0}, {0, kUnknown})), 0.0f);
}

// Scores worked out by hand: truth (3, 4) and (0, 0); estimate (0, 0) and
// unknown (scored as zero motion).
TEST(PmflowEvaluate, GivesTheScoresOfEachPixel) {
  pmflow::flow_field truth{2, 1, {3.0f, 4.0f, 0.0f, 0.0f}};
  pmflow::flow_field estimate{2, 1, {0.0f, 0.0f, pmflow::unknown_flow, pmflow::unknown_flow}};
  const pmflow::flow_scores all = pmflow::evaluate(estimate, truth);
  EXPECT_EQ(2, all.scored_pixels);
  EXPECT_EQ(1, all.unknown_estimates);
  EXPECT_DOUBLE_EQ(2.5, all.epe_px);
  EXPECT_DOUBLE_EQ(0.5, all.outliers_fraction);      // 5 px: above 3 px and 5 % of 5 px
  EXPECT_DOUBLE_EQ(0.5, all.above3_fraction);
  EXPECT_DOUBLE_EQ(0.0, all.above5_fraction);  // not above 5 px
  const pmflow::flow_scores second = pmflow::evaluate(estimate, truth, {0, 1});
  EXPECT_EQ(1, second.scored_pixels);
  EXPECT_EQ(1, second.unknown_estimates);
  EXPECT_DOUBLE_EQ(0.0, second.epe_px);
  EXPECT_DOUBLE_EQ(0.0, second.aae_deg);
  // Pixel 0 alone, its truth unknown: nothing scored.
  truth.data[0] = pmflow::unknown_flow;
  const pmflow::flow_scores none = pmflow::evaluate(estimate, truth, {1, 0});
  EXPECT_EQ(0, none.scored_pixels);
  EXPECT_TRUE(std::isnan(none.epe_px));
}

namespace {

struct sparsification_case {
  const char* what;
  std::vector<float> epe;
  std::vector<float> signal;
  int steps;
  std::vector<double> curve;  // expected mean EPE per fraction
};

TEST(PmflowSparsification, HandMadeFields) {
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
    const pmflow::sparsification s = pmflow::sparsify(c.epe, {c.signal}, c.steps);
    ASSERT_EQ(c.curve.size(), s.signals[0].mean_epe_px.size());
    double area = 0.0;
    for (size_t k = 0; k < c.curve.size(); ++k) {
      EXPECT_DOUBLE_EQ(c.curve[k], s.signals[0].mean_epe_px[k]) << k;
      EXPECT_DOUBLE_EQ(static_cast<double>(k) / c.steps, s.fractions[k]);
      if (k > 0) area += (c.curve[k - 1] + c.curve[k]) / 2.0 / c.steps;
    }
    EXPECT_NEAR(area, s.signals[0].area, 1e-12);
  }
}

TEST(PmflowSparsification, OracleIsNonIncreasingAndBelowEveryOtherOrder) {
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
  const pmflow::sparsification s = pmflow::sparsify(epe, {signal, unrelated});
  ASSERT_EQ(20u, s.fractions.size());
  EXPECT_EQ(2000, s.pixels);
  for (size_t k = 0; k < s.fractions.size(); ++k) {
    if (k > 0) {
      EXPECT_LE(s.oracle.mean_epe_px[k], s.oracle.mean_epe_px[k - 1]);
    }
    EXPECT_LE(s.oracle.mean_epe_px[k], s.random.mean_epe_px[k]);
    for (const pmflow::sparsification_curve& c : s.signals)
      EXPECT_LE(s.oracle.mean_epe_px[k], c.mean_epe_px[k]);
  }
  EXPECT_LT(s.oracle.area, s.signals[0].area);
  EXPECT_LT(s.signals[0].area, s.random.area);
  // An unrelated signal is as good as the random order, within noise.
  EXPECT_NEAR(s.random.area, s.signals[1].area, 0.1 * s.random.area);
  // The random order is fixed: the same curve twice.
  EXPECT_EQ(s.random.mean_epe_px, pmflow::sparsify(epe, {}).random.mean_epe_px);
}

TEST(PmflowSparsification, RankMeanAveragesScaledRanksWithTies) {
  const std::vector<float> epe = {1, 1, 1, -1, 1};
  const std::vector<float> a = {0, 1, 1, 5, kNaN};  // ranks 0, 1.5, 1.5, -, 3 of 0..3
  const std::vector<float> b = {3, 2, 1, 5, 0};     // ranks 3, 2, 1, -, 0
  const std::vector<float> m = pmflow::rank_mean(epe, {a, b});
  const float want[] = {0.5f, 3.5f / 6.0f, 2.5f / 6.0f, kNaN, 0.5f};
  for (size_t i = 0; i < m.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(m[i])) << i;
    } else {
      EXPECT_FLOAT_EQ(want[i], m[i]) << i;
    }
  }
}

}  // namespace
