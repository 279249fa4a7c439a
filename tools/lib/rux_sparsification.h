// Sparsification: how well a per-pixel confidence signal ranks the errors of
// a flow.  Pixels are removed from the least trustworthy on, a fraction at a
// time, and the mean end-point error of the pixels that remain is recorded
// against the fraction removed.  A signal that ranks the errors well gives a
// curve that falls quickly, close to the oracle's (pixels removed by their
// true error, the best any signal can do); one that ranks nothing gives the
// curve of a random order, which stays flat.
//
// Conventions:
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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rux_sparsification_curve {
  std::vector<double> mean_epe;  // per fraction; NaN when no pixel is scored
  double area = 0.0;             // trapezoid area under mean_epe
};

struct rux_sparsification {
  long long pixels = 0;             // scored pixels
  std::vector<double> fractions;    // fractions removed
  rux_sparsification_curve oracle;  // by true error
  rux_sparsification_curve random;  // by the random order
  // One curve per signal, in the order given.
  std::vector<rux_sparsification_curve> signals;
};

// `epe`: per-pixel end-point error, negative (or NaN) where the pixel is
// not scored (rux_endpoint_error_map's convention).  `signals`: each w * h
// uncertainties (larger = less trustworthy), same size as epe.  steps >= 1.
rux_sparsification rux_sparsify(const std::vector<float>& epe,
                                const std::vector<std::vector<float>>& signals, int steps = 20,
                                std::uint32_t seed = 12345);

// Mean EPE after removing pixels in `order` (indices into epe, most
// doubtful first), at each of `fractions`, and its trapezoid area.
rux_sparsification_curve rux_sparsification_of_order(const std::vector<float>& epe,
                                                     const std::vector<std::size_t>& order,
                                                     const std::vector<double>& fractions);

// Combines uncertainties by rank: each signal's values are ranked over the
// scored pixels (NaN highest, ties given their mean rank) and scaled to
// [0, 1]; the result is the mean of the scaled ranks.  Pixels that are not
// scored get NaN.
std::vector<float> rux_rank_mean(const std::vector<float>& epe,
                                 const std::vector<std::vector<float>>& signals);

// A single-channel float image as a PFM file ("Pf", little-endian, rows
// stored bottom to top as the format has them).  Written under a temporary
// name and renamed into place; false with a message on failure.
bool rux_write_pfm(const std::string& path, const std::vector<float>& values, int w, int h,
                   std::string* error);
// Reads a single-channel PFM file (either byte order) into row-major
// values, top row first; false with a message on failure (not a "Pf" file,
// bad size, truncated).
bool rux_read_pfm(const std::string& path, std::vector<float>* values, int* w, int* h,
                  std::string* error);
