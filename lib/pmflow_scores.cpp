// Scores and sparsification of the public library (pmflow/scores.h).
#include "pmflow/scores.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "basic/rux_flow_reader.h"
#include "pmflow_field_checks.h"

namespace pmflow {
namespace {

// Degrees per radian, applied to the acos result in angular_error_deg.
constexpr double kRadiansToDegrees = 180.0 / 3.14159265358979323846;

// Both fields well formed and of one size, the mask empty or of that size.
void check_pair(const flow_field& estimate, const flow_field& truth,
                const std::vector<std::uint8_t>& mask) {
  check_field(estimate, "the estimate");
  check_field(truth, "the truth");
  if (estimate.width != truth.width || estimate.height != truth.height) {
    throw std::invalid_argument("pmflow: the estimate is " +
                                size_text(estimate.width, estimate.height) + ", the truth " +
                                size_text(truth.width, truth.height));
  }
  // The mask is compared against the truth's size, which the check above has already made equal to
  // the estimate's.
  check_bytes(mask, truth, "the mask");
}

// Only the truth and the mask decide whether a pixel counts. An unknown estimate is still scored,
// because error_at charges it as zero motion.
bool is_scored(const flow_field& truth, const std::vector<std::uint8_t>& mask, size_t i) {
  if (!mask.empty() && mask[i] == 0) return false;
  return rux_flow_known(truth.data[2 * i], truth.data[2 * i + 1]);
}

// Pixel i of a pair: the estimate (zero motion where it is unknown), the
// truth and the end-point error between them.
struct pixel_error {
  // ue and ve are the estimate, or 0 when it is unknown; ut and vt are the truth; epe is computed
  // from these values.
  double ue, ve, ut, vt, epe;
  bool known;  // the estimate was known
};

// An unknown estimate becomes (0, 0), so it pays the full true motion: with truth (3, 4) and an
// unknown estimate, epe is 5.
pixel_error error_at(const flow_field& estimate, const flow_field& truth, size_t i) {
  const float eu = estimate.data[2 * i];
  const float ev = estimate.data[2 * i + 1];
  pixel_error p;
  p.known = rux_flow_known(eu, ev);
  p.ue = p.known ? eu : 0.0;
  p.ve = p.known ? ev : 0.0;
  p.ut = truth.data[2 * i];
  p.vt = truth.data[2 * i + 1];
  p.epe = endpoint_error(p.ue, p.ve, p.ut, p.vt);
  return p;
}

// Error maps mark unscored pixels with -1, so any value of 0 or more counts. NaN fails the
// comparison and is left out as well.
bool scored_error(float e) { return e >= 0.0f; }

// The scored pixels in the fixed pseudo-random order.
std::vector<std::size_t> shuffled_scored(const std::vector<float>& epe, std::uint32_t seed) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < epe.size(); ++i) {
    if (scored_error(epe[i])) order.push_back(i);
  }
  // The swap index is drawn directly from mt19937's raw output instead of through a standard
  // distribution, whose algorithm each library may choose. This way a seed gives the same order
  // wherever mt19937 is used.
  std::mt19937 gen(seed);
  for (std::size_t i = order.size(); i > 1; --i) {
    // j uniform in [0, i - 1], by rejection of the generator's top values.
    const std::uint64_t range = i;
    // limit is the largest multiple of range that does not exceed 2^32, and draws at or above it
    // are retried so that r % range is uniform. For range 3, limit is 4294967295, so only the top
    // value is redrawn.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    std::uint64_t r = gen();
    while (r >= limit) r = gen();
    // Fisher-Yates from the back: slot i - 1 takes a uniform pick from slots 0 to i - 1. An order
    // of size 0 or 1 is returned as it is.
    std::swap(order[i - 1], order[r % range]);
  }
  return order;
}

// Sorts `order` by decreasing key (NaN first), stably.
void sort_doubtful_first(std::vector<std::size_t>* order, const std::vector<float>& key) {
  // The sort is stable, so equal keys keep the seeded shuffle order instead of index order. The
  // random curve and each sorted curve therefore break ties the same way.
  std::stable_sort(order->begin(), order->end(), [&](std::size_t a, std::size_t b) {
    const float ka = key[a];
    const float kb = key[b];
    // NaN comes before any number, and two NaNs count as equivalent, which keeps the comparator a
    // strict weak order.
    if (std::isnan(ka)) return !std::isnan(kb);
    if (std::isnan(kb)) return false;
    return ka > kb;
  });
}

// Mean error after removing pixels in `order` (indices into epe, most
// doubtful first), at each of `fractions`, and its trapezoid area.
sparsification_curve curve_of_order(const std::vector<float>& epe,
                                    const std::vector<std::size_t>& order,
                                    const std::vector<double>& fractions) {
  sparsification_curve c;
  const std::size_t n = order.size();
  // suffix[k]: sum of the errors of order[k..n).
  std::vector<double> suffix(n + 1, 0.0);
  // With suffix sums, the mean at each fraction takes constant time: after removing the first r
  // pixels, suffix[r] is the sum of what remains.
  for (std::size_t k = n; k > 0; --k) suffix[k - 1] = suffix[k] + epe[order[k - 1]];
  for (double f : fractions) {
    // At least one pixel stays, so that every point of the curve exists.
    const std::size_t removed =
        std::min(n > 0 ? n - 1 : 0,
                 static_cast<std::size_t>(std::floor(f * static_cast<double>(n) + 0.5)));
    const std::size_t left = n - removed;
    // left is 0 only when n is 0, and then every point is NaN.
    c.mean_epe_px.push_back(left > 0 ? suffix[removed] / static_cast<double>(left)
                                     : std::numeric_limits<double>::quiet_NaN());
  }
  // Trapezoids between consecutive fractions. A single fraction adds no term, and one NaN point
  // makes the area NaN.
  for (std::size_t k = 0; k + 1 < fractions.size(); ++k) {
    c.area += (fractions[k + 1] - fractions[k]) * (c.mean_epe_px[k] + c.mean_epe_px[k + 1]) / 2.0;
  }
  return c;
}

// Each signal needs one value per error entry, because the sorts index it by error positions.
void check_signals(const std::vector<float>& epe, const std::vector<std::vector<float>>& signals) {
  for (size_t k = 0; k < signals.size(); ++k) {
    if (signals[k].size() != epe.size()) {
      throw std::invalid_argument("pmflow: signal " + std::to_string(k) + " holds " +
                                  std::to_string(signals[k].size()) + " values; the errors " +
                                  std::to_string(epe.size()));
    }
  }
}

}  // namespace

// hypot gives the Euclidean length of the difference without overflow in the squares.
double endpoint_error(double ue, double ve, double ut, double vt) {
  return std::hypot(ue - ut, ve - vt);
}

// Angle between (ue, ve, 1) and (ut, vt, 1). For an estimate of (1, 0) against a truth of (0, 0):
// dot is 1 and norms is sqrt(2), so the cosine is 0.7071 and the angle is 45 degrees.
double angular_error_deg(double ue, double ve, double ut, double vt) {
  const double dot = ue * ut + ve * vt + 1.0;
  const double norms = std::sqrt((ue * ue + ve * ve + 1.0) * (ut * ut + vt * vt + 1.0));
  // Rounding can push the cosine of equal vectors a hair above 1.
  const double cosine = std::clamp(dot / norms, -1.0, 1.0);
  return std::acos(cosine) * kRadiansToDegrees;
}

bool is_fl_outlier(double epe, double true_length) {
  // The error must exceed both 3 px and 5% of the true length. A 100 px truth needs an epe above
  // 5, and a 10 px truth needs an epe above 3.
  return epe > 3.0 && epe > 0.05 * true_length;
}

flow_scores evaluate(const flow_field& estimate, const flow_field& truth,
                     const std::vector<std::uint8_t>& mask) {
  check_pair(estimate, truth, mask);
  flow_scores s;
  double sum_epe = 0.0;
  double sum_aae = 0.0;
  long long fl = 0;
  long long above1 = 0;
  long long above3 = 0;
  long long above5 = 0;
  // The factors are widened to size_t before multiplying, so int overflow cannot occur. The
  // estimate's size equals this after check_pair.
  const size_t pixels = static_cast<size_t>(truth.width) * static_cast<size_t>(truth.height);
  for (size_t i = 0; i < pixels; ++i) {
    if (!is_scored(truth, mask, i)) continue;
    const pixel_error p = error_at(estimate, truth, i);
    ++s.scored_pixels;
    // Unknown estimates stay in every mean (as zero motion) and are also counted separately.
    if (!p.known) ++s.unknown_estimates;
    sum_epe += p.epe;
    sum_aae += angular_error_deg(p.ue, p.ve, p.ut, p.vt);
    if (is_fl_outlier(p.epe, std::hypot(p.ut, p.vt))) ++fl;
    if (p.epe > 1.0) ++above1;
    if (p.epe > 3.0) ++above3;
    if (p.epe > 5.0) ++above5;
  }
  // With no scored pixels, each mean and fraction is NaN rather than a division by zero.
  if (s.scored_pixels == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.epe_px = s.aae_deg = nan;
    s.outliers_fraction = s.above1_fraction = s.above3_fraction = s.above5_fraction = nan;
    return s;
  }
  const double n = static_cast<double>(s.scored_pixels);
  s.epe_px = sum_epe / n;
  s.aae_deg = sum_aae / n;
  s.outliers_fraction = static_cast<double>(fl) / n;
  s.above1_fraction = static_cast<double>(above1) / n;
  s.above3_fraction = static_cast<double>(above3) / n;
  s.above5_fraction = static_cast<double>(above5) / n;
  return s;
}

std::vector<float> endpoint_error_map(const flow_field& estimate, const flow_field& truth,
                                      const std::vector<std::uint8_t>& mask) {
  check_pair(estimate, truth, mask);
  const size_t pixels = static_cast<size_t>(truth.width) * static_cast<size_t>(truth.height);
  // The -1 left on unscored pixels makes sparsify and rank_mean skip them.
  std::vector<float> map(pixels, -1.0f);
  for (size_t i = 0; i < pixels; ++i) {
    if (is_scored(truth, mask, i)) map[i] = static_cast<float>(error_at(estimate, truth, i).epe);
  }
  return map;
}

float max_known_length(const flow_field& field) {
  check_field(field, "the flow field");
  float longest = 0.0f;
  // Stepping by pairs, with i + 1 < size, never reads past an odd-length buffer. The result is 0
  // when no vector is known.
  for (size_t i = 0; i + 1 < field.data.size(); i += 2) {
    const float u = field.data[i];
    const float v = field.data[i + 1];
    if (!rux_flow_known(u, v)) continue;
    longest = std::max(longest, std::hypot(u, v));
  }
  return longest;
}

sparsification sparsify(const std::vector<float>& epe,
                        const std::vector<std::vector<float>>& signals, int steps,
                        std::uint32_t seed) {
  if (steps < 1) {
    throw std::invalid_argument("pmflow: steps must be 1 or more; got " + std::to_string(steps));
  }
  check_signals(epe, signals);
  sparsification s;
  // Fractions are k / steps for k below steps. With steps 4 they are 0, 0.25, 0.5 and 0.75; 1
  // itself is never reached.
  for (int k = 0; k < steps; ++k) s.fractions.push_back(static_cast<double>(k) / steps);
  // One shuffle serves as the random baseline and as the starting order for the oracle and for
  // every signal.
  const std::vector<std::size_t> random = shuffled_scored(epe, seed);
  s.pixels = static_cast<long long>(random.size());
  s.random = curve_of_order(epe, random, s.fractions);
  std::vector<std::size_t> oracle = random;
  // Sorting by the error itself removes the worst pixels first, which gives the best curve that
  // any order can reach.
  sort_doubtful_first(&oracle, epe);
  s.oracle = curve_of_order(epe, oracle, s.fractions);
  for (const std::vector<float>& signal : signals) {
    std::vector<std::size_t> order = random;
    // Larger signal values are removed first, so a signal here is read as doubt, not as
    // confidence.
    sort_doubtful_first(&order, signal);
    s.signals.push_back(curve_of_order(epe, order, s.fractions));
  }
  return s;
}

// For each scored pixel, this gives the mean over signals of its rank scaled to [0, 1], with ties
// sharing their mean rank. For values 5, 2, 2 the scale is 0.5, so each 2 gets 0.25 and the 5 gets
// 1.0. Unscored pixels stay NaN.
std::vector<float> rank_mean(const std::vector<float>& epe,
                             const std::vector<std::vector<float>>& signals) {
  check_signals(epe, signals);
  std::vector<float> out(epe.size(), std::numeric_limits<float>::quiet_NaN());
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < epe.size(); ++i) {
    if (scored_error(epe[i])) idx.push_back(i);
  }
  // With no scored pixels or no signals, every entry stays NaN.
  if (idx.empty() || signals.empty()) return out;
  std::vector<double> sum(epe.size(), 0.0);
  for (const std::vector<float>& signal : signals) {
    std::vector<std::size_t> order = idx;
    // Ascending, NaN last.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const float ka = signal[a];
      const float kb = signal[b];
      if (std::isnan(kb)) return !std::isnan(ka);
      if (std::isnan(ka)) return false;
      return ka < kb;
    });
    // Positions 0 to n - 1 map onto 0 to 1; a lone scored pixel gets rank 0.
    const double scale = idx.size() > 1 ? 1.0 / static_cast<double>(idx.size() - 1) : 0.0;
    for (std::size_t k = 0; k < order.size();) {
      // The run of equal values k .. m - 1 shares its mean rank.
      std::size_t m = k + 1;
      const float v = signal[order[k]];
      while (m < order.size() &&
             (signal[order[m]] == v || (std::isnan(v) && std::isnan(signal[order[m]])))) {
        ++m;
      }
      const double rank = (static_cast<double>(k) + static_cast<double>(m - 1)) / 2.0 * scale;
      for (std::size_t j = k; j < m; ++j) sum[order[j]] += rank;
      k = m;
    }
  }
  for (std::size_t i : idx) out[i] = static_cast<float>(sum[i] / signals.size());
  return out;
}

}  // namespace pmflow
