// Accuracy of an estimated flow field against a ground truth.
//
// A pixel is scored when its truth vector is known (rux_flow_known) and, if a
// mask is given, its mask value is non-zero.  An estimate that is unknown at a
// scored pixel (marker or NaN) is scored as zero motion and counted in
// `unknown_estimates`, so a method cannot improve its score by giving up.
#pragma once

#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"

struct rux_flow_scores {
  long long scored = 0;             // pixels scored
  long long unknown_estimates = 0;  // scored pixels whose estimate was unknown
  double epe = 0.0;        // mean end-point error |est - truth|, pixels
  double aae = 0.0;        // mean angle between (u, v, 1) vectors, degrees
  double fl = 0.0;         // fraction with error > 3 px and > 5 % of |truth|
  double above1 = 0.0;     // fraction with error > 1 px
  double above3 = 0.0;     // fraction with error > 3 px
  double above5 = 0.0;     // fraction with error > 5 px
};
// With no scored pixel every mean and fraction is NaN.

// End-point error of one vector, pixels.
double rux_endpoint_error(double ue, double ve, double ut, double vt);

// Angle between (ue, ve, 1) and (ut, vt, 1), degrees in [0, 180].
double rux_angular_error_deg(double ue, double ve, double ut, double vt);

// True for a KITTI outlier: error above 3 px and above 5 % of the true length.
bool rux_is_fl_outlier(double epe, double true_length);

// Scores `estimate` against `truth`; both must have the same size (the caller
// checks).  `mask` is empty or w * h bytes, row-major; non-zero = scored.
rux_flow_scores rux_score_flow(const rux_flow_field& estimate, const rux_flow_field& truth,
                               const std::vector<unsigned char>& mask);

// Per-pixel end-point error in pixels, row-major w * h; -1 where the pixel is
// not scored (unknown truth or masked out).  Unknown estimates count as zero
// motion, as in rux_score_flow.
std::vector<float> rux_endpoint_error_map(const rux_flow_field& estimate,
                                          const rux_flow_field& truth,
                                          const std::vector<unsigned char>& mask);

// Largest length of the known vectors of a field, pixels; 0 when none is known.
float rux_max_known_length(const rux_flow_field& field);

// Reads an 8-bit mask image (grey or colour PNG) of the given size into w * h
// bytes, 1 where any channel is non-zero.  False with a message on failure or
// when the size differs.
bool rux_read_mask(const std::string& path, int w, int h, std::vector<unsigned char>* mask,
                   std::string* error);
