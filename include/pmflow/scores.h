// pmflow scores: the accuracy of a flow field against a ground truth, and
// sparsification (how well a per-pixel confidence ranks the errors).
//
//   #include <pmflow/scores.h>
//
//   pmflow::flow_scores s = pmflow::evaluate(estimate, truth);
//   std::vector<float> epe = pmflow::endpoint_error_map(estimate, truth);
//   pmflow::sparsification sp = pmflow::sparsify(epe, {cost});
//
// Fields are pmflow::flow_field (pmflow/files.h).  Errors: fields of
// different sizes, or of a size their data does not hold, masks and signals
// of another size, and a steps count below 1 throw std::invalid_argument.
// Nothing is printed.
#pragma once

#include <cstdint>
#include <vector>

#include "pmflow/files.h"
#include "pmflow/pmflow.h"

namespace pmflow {

// ---------------------------------------------------------------- scores
//
// A pixel is scored where the truth vector is known and `mask` (empty:
// everywhere; else width * height bytes) is non-zero.  An estimate that is
// unknown at a scored pixel (above 1e9, or NaN) counts as zero motion and in
// unknown_estimates, so a method cannot improve its score by giving up.

// End-point error of one vector, pixels.
PMFLOW_API double endpoint_error(double ue, double ve, double ut, double vt);

// Angle between (ue, ve, 1) and (ut, vt, 1), degrees in [0, 180].
PMFLOW_API double angular_error_deg(double ue, double ve, double ut, double vt);

// True for a KITTI outlier: error above 3 px and above 5 % of the true length.
PMFLOW_API bool is_fl_outlier(double epe, double true_length);

// Accuracy of `estimate` against `truth` (the same size), as pmflow_eval
// prints it.  With no scored pixel every mean and fraction is NaN.
//
// Every name carries its unit: _px pixels, _deg degrees, _fraction a
// fraction of the scored pixels from 0 to 1 (not percent; pmflow_eval
// prints these times 100 as ..._percent).
struct flow_scores {
  long long scored_pixels = 0;      // pixels scored
  long long unknown_estimates = 0;  // scored pixels whose estimate was unknown
  double epe_px = 0.0;   // mean end-point error |estimate - truth|, pixels
  double aae_deg = 0.0;  // mean angle between the (u, v, 1) vectors, degrees
  // With an error above 3 px and above 5 % of |truth| (KITTI's Fl).
  double outliers_fraction = 0.0;
  double above1_fraction = 0.0;  // with an error above 1 px
  double above3_fraction = 0.0;  // ... above 3 px
  double above5_fraction = 0.0;  // ... above 5 px
};
PMFLOW_API flow_scores evaluate(const flow_field& estimate, const flow_field& truth,
                                const std::vector<std::uint8_t>& mask = {});

// Per-pixel end-point error in pixels, width * height row-major; -1 where
// the pixel is not scored.  Unknown estimates count as zero motion, as in
// evaluate.
PMFLOW_API std::vector<float> endpoint_error_map(const flow_field& estimate,
                                                 const flow_field& truth,
                                                 const std::vector<std::uint8_t>& mask = {});

// Length of the longest known vector of a field, pixels; 0 when none is known.
PMFLOW_API float max_known_length(const flow_field& field);

// ---------------------------------------------------------------- sparsification
//
// Pixels are removed from the least trustworthy on, a fraction at a time,
// and the mean end-point error of the pixels that remain is recorded against
// the fraction removed.  A signal that ranks the errors well gives a curve
// that falls quickly, close to the oracle's (pixels removed by their true
// error, the best any signal can do); one that ranks nothing gives the curve
// of a random order, which stays flat.
//
//   - An uncertainty is a float per pixel, larger = less trustworthy (a
//     patch cost, a consistency residual).  NaN counts as the least
//     trustworthy value (removed first).  Equal values are ordered by a
//     fixed pseudo-random order of the pixels (the one the random curve
//     uses), so ties do not favour a corner of the frame.
//   - Fractions removed: 0, 1/steps, ..., (steps - 1)/steps (0 to 95 % in
//     steps of 5 % by default).  Removing fraction f takes away the first
//     floor(f * n + 0.5) of the n scored pixels in the order, but never the
//     last one.
//   - Area under a curve: trapezoid rule over the fractions, from 0 to
//     (steps - 1)/steps; so a constant error e gives the area e * 0.95 with
//     the default 20 steps.
//   - Random order: a Fisher-Yates shuffle of the scored pixels drawn from
//     std::mt19937 with seed 12345 (std::uniform_int_distribution is not
//     used, its results differ between standard libraries).
struct sparsification_curve {
  std::vector<double> mean_epe_px;  // per fraction; NaN when no pixel is scored
  double area = 0.0;                // trapezoid area under mean_epe_px
};

struct sparsification {
  long long pixels = 0;           // scored pixels
  std::vector<double> fractions;  // fractions removed
  sparsification_curve oracle;    // by true error
  sparsification_curve random;    // by the random order
  // One curve per signal, in the order given.
  std::vector<sparsification_curve> signals;
};

// `epe`: per-pixel end-point error, negative (or NaN) where the pixel is
// not scored (endpoint_error_map's convention).  `signals`: each an
// uncertainty per pixel (larger = less trustworthy), as many as epe.
PMFLOW_API sparsification sparsify(const std::vector<float>& epe,
                                   const std::vector<std::vector<float>>& signals, int steps = 20,
                                   std::uint32_t seed = 12345);

// Combines uncertainties by rank: each signal's values are ranked over the
// scored pixels (NaN highest, ties given their mean rank) and scaled to
// [0, 1]; the result is the mean of the scaled ranks.  Pixels that are not
// scored get NaN.
PMFLOW_API std::vector<float> rank_mean(const std::vector<float>& epe,
                                        const std::vector<std::vector<float>>& signals);

}  // namespace pmflow
