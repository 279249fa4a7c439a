// Tests of the accuracy measures on small fields whose scores are worked out
// by hand in the comments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rux_flow_metrics.h"
#include "support/rux_test_values.h"

namespace {

constexpr float kUnknown = 1e10f;

// A 3 x 2 truth and estimate exercising every rule.  Per pixel:
//   p0 truth (0, 0)     estimate (1, 0)     error 1   not > 1
//   p1 truth (1, 0)     estimate (-1, 0)    error 2   > 1
//   p2 truth (100, 0)   estimate (104, 0)   error 4   > 3, but 4 <= 5 % of 100: not Fl
//   p3 truth (10, 0)    estimate (10, 6)    error 6   > 5, Fl (6 > 3 and 6 > 0.5)
//   p4 truth unknown    estimate (0, 0)     not scored
//   p5 truth (3, 4)     estimate unknown    scored as zero motion: error 5, Fl, not > 5
rux_flow_field six_truth() {
  return rux_test_field(3, 2, {0, 1, 100, 10, kUnknown, 3}, {0, 0, 0, 0, kUnknown, 4});
}
rux_flow_field six_estimate() {
  return rux_test_field(3, 2, {1, -1, 104, 10, 0, kUnknown}, {0, 0, 0, 6, 0, kUnknown});
}

}  // namespace

TEST(RuxFlowMeasures, EndPointErrorIsTheEuclideanDistance) {
  struct Case {
    double ue, ve, ut, vt, expected;
  } cases[] = {
      {0, 0, 0, 0, 0.0}, {3, 4, 0, 0, 5.0}, {1, 1, 4, 5, 5.0}, {-2, 0, 2, 0, 4.0},
      {0.5, -0.5, 0.5, -0.5, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rux_endpoint_error(c.ue, c.ve, c.ut, c.vt), c.expected)
        << c.ue << "," << c.ve << " vs " << c.ut << "," << c.vt;
  }
}

TEST(RuxFlowMeasures, AngularErrorUsesVectorsWithAThirdComponentOfOne) {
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
    EXPECT_NEAR(rux_angular_error_deg(c.ue, c.ve, c.ut, c.vt), c.degrees, 1e-9)
        << c.ue << "," << c.ve << " vs " << c.ut << "," << c.vt;
  }
}

TEST(RuxFlowMeasures, FlOutlierNeedsBothThreePixelsAndFivePercent) {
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
    EXPECT_EQ(rux_is_fl_outlier(c.epe, c.true_length), c.outlier)
        << "epe " << c.epe << " length " << c.true_length;
  }
}

TEST(RuxScoreFlow, ScoresKnownTruthPixelsWithAndWithoutAMask) {
  struct Case {
    const char* name;
    std::vector<unsigned char> mask;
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
    const rux_flow_scores s = rux_score_flow(six_estimate(), six_truth(), c.mask);
    EXPECT_EQ(s.scored, c.scored) << c.name;
    EXPECT_EQ(s.unknown_estimates, c.unknown_estimates) << c.name;
    EXPECT_DOUBLE_EQ(s.epe, c.epe) << c.name;
    EXPECT_DOUBLE_EQ(s.fl, c.fl) << c.name;
    EXPECT_DOUBLE_EQ(s.above1, c.above1) << c.name;
    EXPECT_DOUBLE_EQ(s.above3, c.above3) << c.name;
    EXPECT_DOUBLE_EQ(s.above5, c.above5) << c.name;
  }
}

TEST(RuxScoreFlow, AngularErrorIsTheMeanOverScoredPixels) {
  // Angles 45, 90, 60 and 0 degrees (see AngularErrorUses...), one unknown
  // truth pixel (ignored) and one NaN truth pixel (unknown, ignored):
  // mean (45 + 90 + 60 + 0) / 4 = 48.75.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const rux_flow_field truth =
      rux_test_field(3, 2, {0, 1, 1, 7, kUnknown, nan}, {0, 0, 0, -3, 0, 0});
  const rux_flow_field estimate =
      rux_test_field(3, 2, {1, -1, 0, 7, 50, 50}, {0, 0, 1, -3, 50, 50});
  const rux_flow_scores s = rux_score_flow(estimate, truth, {});
  EXPECT_EQ(s.scored, 4);
  EXPECT_NEAR(s.aae, 48.75, 1e-9);
}

TEST(RuxScoreFlow, NaNEstimateIsScoredAsZeroMotion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const rux_flow_scores s =
      rux_score_flow(rux_test_field(1, 1, {nan}, {1}), rux_test_field(1, 1, {6}, {8}), {});
  EXPECT_EQ(s.scored, 1);
  EXPECT_EQ(s.unknown_estimates, 1);
  EXPECT_DOUBLE_EQ(s.epe, 10.0);
}

TEST(RuxScoreFlow, NothingToScoreGivesNaNMeans) {
  const rux_flow_field truth = rux_test_field(2, 1, {kUnknown, 0}, {0, kUnknown});
  const rux_flow_scores s = rux_score_flow(rux_test_field(2, 1, {0, 0}, {0, 0}), truth, {});
  EXPECT_EQ(s.scored, 0);
  EXPECT_TRUE(std::isnan(s.epe));
  EXPECT_TRUE(std::isnan(s.aae));
  EXPECT_TRUE(std::isnan(s.fl));
}

TEST(RuxEndpointErrorMap, GivesEachScoredPixelItsErrorAndMinusOneElsewhere) {
  const std::vector<float> no_mask = rux_endpoint_error_map(six_estimate(), six_truth(), {});
  EXPECT_EQ(no_mask, (std::vector<float>{1, 2, 4, 6, -1, 5}));
  const std::vector<float> masked =
      rux_endpoint_error_map(six_estimate(), six_truth(), {1, 0, 1, 0, 1, 1});
  EXPECT_EQ(masked, (std::vector<float>{1, -1, 4, -1, -1, 5}));
}

TEST(RuxMaxKnownLength, IgnoresUnknownAndNaNVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FLOAT_EQ(rux_max_known_length(
                      rux_test_field(5, 1, {3, kUnknown, nan, -6, 0}, {4, 0, 100, 8, kUnknown})),
                  10.0f);
  EXPECT_EQ(rux_max_known_length(rux_test_field(2, 1, {kUnknown, 0}, {0, kUnknown})), 0.0f);
}
