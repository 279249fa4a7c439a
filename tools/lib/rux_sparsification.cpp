/*
 * Measures how well per-pixel uncertainty signals order a flow's end-point errors, and reads and
 * writes single-channel PFM images. rux_sparsify shuffles the scored pixels once with a seeded
 * generator. It then reorders copies of that shuffle by the true error and by each signal, and
 * because these sorts are stable, the shuffle decides ties. rux_sparsification_of_order turns each
 * order into a mean-error curve and its area. rux_rank_mean merges several signals into one by
 * their averaged scaled ranks, and the result can be passed in as a further signal.
 */
#include "rux_sparsification.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "basic/rux_output_file.h"

namespace {

// A pixel is scored only when its error is zero or more; negative values and NaN both fail, since
// any comparison with NaN is false.
bool scored(float e) { return e >= 0.0f; }

// The scored pixels in the fixed pseudo-random order.
std::vector<std::size_t> shuffled_scored(const std::vector<float>& epe, std::uint32_t seed) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < epe.size(); ++i) {
    if (scored(epe[i])) order.push_back(i);
  }
  // Fisher-Yates from the back: at each length i the last slot takes a uniformly chosen element of
  // order[0..i), so one seed always gives one order.
  std::mt19937 gen(seed);
  for (std::size_t i = order.size(); i > 1; --i) {
    // j uniform in [0, i - 1], by rejection of the generator's top values.
    const std::uint64_t range = i;
    // limit is the largest multiple of range not above 2^32, and draws at or above it are redrawn
    // so r % range has no bias. For range 3, limit is 4294967295 and only the single top value is
    // redrawn.
    const std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
    std::uint64_t r = gen();
    while (r >= limit) r = gen();
    std::swap(order[i - 1], order[r % range]);
  }
  return order;
}

// Sorts `order` by decreasing key (NaN first), stably.
void sort_doubtful_first(std::vector<std::size_t>* order, const std::vector<float>& key) {
  // Stability keeps the shuffled order among equal keys, so ties never follow pixel index.
  std::stable_sort(order->begin(), order->end(), [&](std::size_t a, std::size_t b) {
    const float ka = key[a];
    const float kb = key[b];
    // NaN precedes every number, and two NaNs precede neither, which keeps the comparison a strict
    // weak ordering.
    if (std::isnan(ka)) return !std::isnan(kb);
    if (std::isnan(kb)) return false;
    return ka > kb;
  });
}

}  // namespace

rux_sparsification_curve rux_sparsification_of_order(const std::vector<float>& epe,
                                                     const std::vector<std::size_t>& order,
                                                     const std::vector<double>& fractions) {
  rux_sparsification_curve c;
  const std::size_t n = order.size();
  // suffix[k]: sum of the errors of order[k..n).
  std::vector<double> suffix(n + 1, 0.0);
  // Summing from the back lets each fraction's remaining total be read in constant time as
  // suffix[removed].
  for (std::size_t k = n; k > 0; --k) suffix[k - 1] = suffix[k] + epe[order[k - 1]];
  for (double f : fractions) {
    // At least one pixel stays, so that every point of the curve exists.
    const std::size_t removed =
        std::min(n > 0 ? n - 1 : 0,
                 static_cast<std::size_t>(std::floor(f * static_cast<double>(n) + 0.5)));
    // For n = 101 and f = 0.05, floor(5.05 + 0.5) = 5 pixels go and 96 are left; with n = 1
    // removed is capped at 0; with n = 0 left is 0 and the point is NaN.
    const std::size_t left = n - removed;
    c.mean_epe.push_back(left > 0 ? suffix[removed] / static_cast<double>(left)
                                  : std::numeric_limits<double>::quiet_NaN());
  }
  for (std::size_t k = 0; k + 1 < fractions.size(); ++k) {
    // Trapezoids between neighbouring fractions: from 0 to 0.5 with means 2 and 1 this adds 0.5 *
    // 1.5 = 0.75. A NaN point makes the area NaN.
    c.area += (fractions[k + 1] - fractions[k]) * (c.mean_epe[k] + c.mean_epe[k + 1]) / 2.0;
  }
  return c;
}

rux_sparsification rux_sparsify(const std::vector<float>& epe,
                                const std::vector<std::vector<float>>& signals, int steps,
                                std::uint32_t seed) {
  rux_sparsification s;
  // steps below 1 becomes 1, giving the single fraction 0 and an area of 0.
  if (steps < 1) steps = 1;
  for (int k = 0; k < steps; ++k) s.fractions.push_back(static_cast<double>(k) / steps);
  const std::vector<std::size_t> random = shuffled_scored(epe, seed);
  s.pixels = static_cast<long long>(random.size());
  s.random = rux_sparsification_of_order(epe, random, s.fractions);
  // The oracle also starts from the shuffle; scored errors are never NaN, so this is a plain
  // descending sort with ties in shuffle order.
  std::vector<std::size_t> oracle = random;
  sort_doubtful_first(&oracle, epe);
  s.oracle = rux_sparsification_of_order(epe, oracle, s.fractions);
  for (const std::vector<float>& signal : signals) {
    std::vector<std::size_t> order = random;
    sort_doubtful_first(&order, signal);
    s.signals.push_back(rux_sparsification_of_order(epe, order, s.fractions));
  }
  return s;
}

std::vector<float> rux_rank_mean(const std::vector<float>& epe,
                                 const std::vector<std::vector<float>>& signals) {
  std::vector<float> out(epe.size(), std::numeric_limits<float>::quiet_NaN());
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < epe.size(); ++i) {
    if (scored(epe[i])) idx.push_back(i);
  }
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
    // Positions 0..n-1 are scaled into [0, 1]; with one scored pixel the scale is 0, so its rank
    // is 0 instead of a division by zero.
    const double scale = idx.size() > 1 ? 1.0 / static_cast<double>(idx.size() - 1) : 0.0;
    for (std::size_t k = 0; k < order.size();) {
      // The run of equal values k .. m - 1 shares its mean rank.
      std::size_t m = k + 1;
      const float v = signal[order[k]];
      // NaN never equals NaN, so a run of NaNs is joined by the explicit isnan test.
      while (m < order.size() &&
             (signal[order[m]] == v || (std::isnan(v) && std::isnan(signal[order[m]])))) {
        ++m;
      }
      // Tied values take the midpoint of their positions: with 5 scored pixels (scale 0.25) and a
      // tie at positions 1 and 2, each gets (1 + 2) / 2 * 0.25 = 0.375.
      const double rank = (static_cast<double>(k) + static_cast<double>(m - 1)) / 2.0 * scale;
      for (std::size_t j = k; j < m; ++j) sum[order[j]] += rank;
      k = m;
    }
  }
  // Only scored pixels are written; the rest keep the NaN set at the start.
  for (std::size_t i : idx) out[i] = static_cast<float>(sum[i] / signals.size());
  return out;
}

bool rux_write_pfm(const std::string& path, const std::vector<float>& values, int w, int h,
                   std::string* error) {
  rux_output_file out;
  if (!out.open(path.c_str())) {
    *error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  // Scale -1.0 marks the data as little-endian; the last row of values is written first, since PFM
  // rows run bottom to top.
  bool ok = std::fprintf(out.stream(), "Pf\n%d %d\n-1.0\n", w, h) > 0;
  for (int y = h - 1; y >= 0 && ok; --y) {
    const float* row = values.data() + static_cast<std::size_t>(y) * w;
    // Little-endian hosts only write the bytes as they are (x86-64, AArch64).
    ok = std::fwrite(row, sizeof(float), static_cast<std::size_t>(w), out.stream()) ==
         static_cast<std::size_t>(w);
  }
  // After a failed write or commit the output is discarded, and the message takes errno from the
  // failing call.
  if (!ok || !out.commit()) {
    *error = path + ": cannot write: " + std::strerror(errno);
    out.discard();
    return false;
  }
  return true;
}

bool rux_read_pfm(const std::string& path, std::vector<float>* values, int* w, int* h,
                  std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  char tag[3] = {0, 0, 0};
  double scale = 0.0;
  int ww = 0;
  int hh = 0;
  // %2s reads at most two characters into the three-byte tag. The fgetc then consumes the
  // white-space byte after the scale, which %lf leaves in the stream, so that fread starts at the
  // data.
  const bool header = std::fscanf(f, "%2s %d %d %lf", tag, &ww, &hh, &scale) == 4 &&
                      std::fgetc(f) != EOF;  // the single white-space byte after the scale
  if (!header || std::strcmp(tag, "Pf") != 0) {
    std::fclose(f);
    *error = path + ": not a single-channel PFM file (\"Pf\")";
    return false;
  }
  // A zero scale is rejected because its sign is what gives the byte order.
  if (ww < 1 || hh < 1 || ww > 32767 || hh > 32767 || scale == 0.0) {
    std::fclose(f);
    *error = path + ": bad PFM size or scale";
    return false;
  }
  values->assign(static_cast<std::size_t>(ww) * hh, 0.0f);
  bool ok = true;
  // File rows run bottom to top, so the first row read fills the last row of values.
  for (int y = hh - 1; y >= 0 && ok; --y) {
    float* row = values->data() + static_cast<std::size_t>(y) * ww;
    ok = std::fread(row, sizeof(float), static_cast<std::size_t>(ww), f) ==
         static_cast<std::size_t>(ww);
  }
  // Any byte after the w * h floats makes the file invalid.
  const bool trailing = ok && std::fgetc(f) != EOF;
  std::fclose(f);
  if (!ok || trailing) {
    *error = path + (ok ? ": trailing bytes after the PFM data" : ": PFM data truncated");
    return false;
  }
  // A positive scale means big-endian data, and the four bytes of each float are reversed; data
  // with a negative scale is kept as read.
  if (scale > 0.0) {  // big-endian data
    for (float& v : *values) {
      std::uint32_t b;
      std::memcpy(&b, &v, 4);
      b = __builtin_bswap32(b);
      std::memcpy(&v, &b, 4);
    }
  }
  *w = ww;
  *h = hh;
  return true;
}
