/*
 * Scores an estimated flow field against a ground-truth field pixel by pixel, optionally limited
 * to a mask loaded from a PNG. A pixel is scored only where the truth is known and the mask, if
 * not empty, is nonzero. An unknown estimate there is not skipped but counts as zero motion.
 * rux_score_flow averages endpoint and angular errors and the fractions of outliers.
 * rux_endpoint_error_map keeps the per-pixel errors instead. rux_read_mask builds the mask that
 * both take, and it must match the flow's size.
 */
#include "rux_flow_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "basic/yv_png_file.h"

namespace {

constexpr double kRadiansToDegrees = 180.0 / 3.14159265358979323846;

// An empty mask scores every pixel whose truth is known.
bool is_scored(const rux_flow_field& truth, const std::vector<unsigned char>& mask, size_t i) {
  if (!mask.empty() && mask[i] == 0) return false;
  return rux_flow_known(truth.u[i], truth.v[i]);
}

// The estimate at pixel i, zero motion where it is unknown.
void estimate_at(const rux_flow_field& estimate, size_t i, double* u, double* v, bool* known) {
  *known = rux_flow_known(estimate.u[i], estimate.v[i]);
  *u = *known ? estimate.u[i] : 0.0;
  *v = *known ? estimate.v[i] : 0.0;
}

}  // namespace

double rux_endpoint_error(double ue, double ve, double ut, double vt) {
  return std::hypot(ue - ut, ve - vt);
}

// Each flow is taken as the 3D vector (u, v, 1), so zero motion still has a direction. For
// example, estimate (1, 0) against truth (0, 0) gives dot 1 and norms sqrt(2), so the cosine is
// 0.707 and the error is 45 degrees.
double rux_angular_error_deg(double ue, double ve, double ut, double vt) {
  const double dot = ue * ut + ve * vt + 1.0;
  const double norms = std::sqrt((ue * ue + ve * ve + 1.0) * (ut * ut + vt * vt + 1.0));
  // Rounding can push the cosine of equal vectors a hair above 1.
  const double cosine = std::clamp(dot / norms, -1.0, 1.0);
  return std::acos(cosine) * kRadiansToDegrees;
}

// Both tests must hold. An error of 4 is an outlier for a true length of 20, since 5% of it is 1.
// It is not one for a length of 100, since 5% of it is 5.
bool rux_is_fl_outlier(double epe, double true_length) {
  return epe > 3.0 && epe > 0.05 * true_length;
}

rux_flow_scores rux_score_flow(const rux_flow_field& estimate, const rux_flow_field& truth,
                               const std::vector<unsigned char>& mask) {
  rux_flow_scores s;
  double sum_epe = 0.0;
  double sum_aae = 0.0;
  long long fl = 0;
  long long above1 = 0;
  long long above3 = 0;
  long long above5 = 0;
  // The loop runs over the truth's size, so the estimate must have at least as many pixels.
  const size_t pixels = static_cast<size_t>(truth.w) * static_cast<size_t>(truth.h);
  for (size_t i = 0; i < pixels; ++i) {
    if (!is_scored(truth, mask, i)) continue;
    double ue = 0.0;
    double ve = 0.0;
    bool known = true;
    // A missing estimate is scored as zero motion, so it costs the truth's full length. It is also
    // counted in unknown_estimates.
    estimate_at(estimate, i, &ue, &ve, &known);
    const double ut = truth.u[i];
    const double vt = truth.v[i];
    const double epe = rux_endpoint_error(ue, ve, ut, vt);
    ++s.scored;
    if (!known) ++s.unknown_estimates;
    sum_epe += epe;
    sum_aae += rux_angular_error_deg(ue, ve, ut, vt);
    if (rux_is_fl_outlier(epe, std::hypot(ut, vt))) ++fl;
    if (epe > 1.0) ++above1;
    if (epe > 3.0) ++above3;
    if (epe > 5.0) ++above5;
  }
  // With no scored pixel, every average is NaN rather than a division by zero, and scored stays 0.
  if (s.scored == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.epe = s.aae = s.fl = s.above1 = s.above3 = s.above5 = nan;
    return s;
  }
  const double n = static_cast<double>(s.scored);
  s.epe = sum_epe / n;
  s.aae = sum_aae / n;
  s.fl = static_cast<double>(fl) / n;
  s.above1 = static_cast<double>(above1) / n;
  s.above3 = static_cast<double>(above3) / n;
  s.above5 = static_cast<double>(above5) / n;
  return s;
}

std::vector<float> rux_endpoint_error_map(const rux_flow_field& estimate,
                                          const rux_flow_field& truth,
                                          const std::vector<unsigned char>& mask) {
  const size_t pixels = static_cast<size_t>(truth.w) * static_cast<size_t>(truth.h);
  // Pixels that are not scored keep -1, a value no endpoint error can take.
  std::vector<float> map(pixels, -1.0f);
  for (size_t i = 0; i < pixels; ++i) {
    if (!is_scored(truth, mask, i)) continue;
    double ue = 0.0;
    double ve = 0.0;
    bool known = true;
    estimate_at(estimate, i, &ue, &ve, &known);
    map[i] = static_cast<float>(rux_endpoint_error(ue, ve, truth.u[i], truth.v[i]));
  }
  return map;
}

// Unknown vectors are skipped, so an empty or wholly unknown field gives 0.
float rux_max_known_length(const rux_flow_field& field) {
  float longest = 0.0f;
  for (size_t i = 0; i < field.u.size(); ++i) {
    if (!rux_flow_known(field.u[i], field.v[i])) continue;
    longest = std::max(longest, std::hypot(field.u[i], field.v[i]));
  }
  return longest;
}

bool rux_read_mask(const std::string& path, int w, int h, std::vector<unsigned char>* mask,
                   std::string* error) {
  // Cleared first, so the mask is left empty on every failure.
  mask->clear();
  int mh = 0;
  int mw = 0;
  if (!yv_png_size(path.c_str(), &mh, &mw)) {
    *error = path + ": cannot read the mask image";
    return false;
  }
  if (mw != w || mh != h) {
    *error = path + ": mask is " + std::to_string(mw) + " x " + std::to_string(mh) +
             ", the flow is " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  if (!yv_png_load(rgb.data(), path.c_str(), h, w)) {
    *error = path + ": cannot load the mask image";
    return false;
  }
  mask->resize(static_cast<size_t>(w) * h);
  // A pixel is scored where any of its channels is nonzero, so only black excludes it.
  for (size_t i = 0; i < mask->size(); ++i) {
    (*mask)[i] = (rgb[3 * i] | rgb[3 * i + 1] | rgb[3 * i + 2]) != 0 ? 1 : 0;
  }
  return true;
}
