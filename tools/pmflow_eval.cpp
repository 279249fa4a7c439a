// pmflow_eval: scores an estimated flow against a ground truth.
//
//   pmflow_eval estimate.flo truth.(flo|png) [mask.png]
//               [--cost cost.(pfm|npy)] [--backward backward.flo] [--alpha A] [--beta B]
//
// Prints, one "name: value" per line, the frame size, the number of pixels
// scored (truth known, and mask non-zero when a mask is given), the mean
// end-point error, the mean angular error, the KITTI outlier rate Fl and the
// fractions of pixels above 1, 3 and 5 px.
//
// With --cost (the estimator's cost of each pixel: a PFM file as
// pmflow_confidence writes it, or a .npy file as pmflow_video writes it,
// cost_N.npy) and/or --backward (the flow from frame 2 to
// frame 1, for the forward-backward consistency residual with alpha and
// beta, default 0.01 and 0.5), it also prints the sparsification of the
// scored pixels (pmflow/scores.h): the fractions removed, the
// mean end-point error left after each for the oracle (true error), a random
// order, each signal given, and with both signals their rank mean
// ("combined"), then the trapezoid area under each curve.
//
// Exit status: 0 when scored, 1 on unreadable or malformed input (also one
// that is not a regular file), a size mismatch or too little memory, 2 on a
// usage error.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <cmath>
#include <cstdlib>

#include <stdexcept>

#include "pmflow/files.h"
#include "pmflow/pmflow.h"
#include "pmflow/scores.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf(
      "Usage: pmflow_eval estimate.flo truth.(flo|png) [mask.png]\n"
      "                   [--cost cost.(pfm|npy)] [--backward backward.flo] [--alpha A] [--beta B]\n"
      "  truth.png is KITTI ground truth (16-bit RGB, valid where blue > 0);\n"
      "  pixels are scored where the truth is known and the mask is non-zero.\n"
      "  --cost: pmflow_confidence's .pfm or pmflow_video's cost_N.npy.\n"
      "  --cost, --backward: also the sparsification of the scored pixels by the\n"
      "  cost, by the forward-backward consistency residual (alpha 0.01 and\n"
      "  beta 0.5 by default), and by both.\n");
}

// What is being done, for the message of an allocation that fails.
std::string g_doing = "to start";

// A finite number >= 0 from `text`; false otherwise.
bool parse_parameter(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*value) && *value >= 0.0;
}

// One sparsification line: the name, then a value per fraction.
void print_curve(const char* name, const std::vector<double>& values, const char* format) {
  std::printf("%s:", name);
  for (double v : values) std::printf(format, v);
  std::printf("\n");
}

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string cost_path;
  std::string backward_path;
  double alpha = 0.01;
  double beta = 0.5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--cost" && has_value) {
      cost_path = argv[++i];
    } else if (arg == "--backward" && has_value) {
      backward_path = argv[++i];
    } else if ((arg == "--alpha" || arg == "--beta") && has_value) {
      if (!parse_parameter(argv[++i], arg == "--alpha" ? &alpha : &beta)) {
        std::fprintf(stderr, "pmflow_eval: %s must be a finite number >= 0; got %s\n",
                     arg.c_str(), argv[i]);
        return 2;
      }
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      print_usage();
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 && positional.size() != 3) {
    print_usage();
    return 2;
  }
  const std::string& estimate_path = positional[0];
  const std::string& truth_path = positional[1];
  const std::string mask_path = positional.size() == 3 ? positional[2] : "";
  const int files = rux_check_tool_files(
      "pmflow_eval", {estimate_path, truth_path, mask_path, cost_path, backward_path}, {});
  if (files != 0) return files;
  std::string error;
  pmflow::flow_field estimate;
  pmflow::flow_field truth;
  g_doing = "to read " + estimate_path + " and " + truth_path;
  try {
    estimate = pmflow::read_flow(estimate_path);
    truth = pmflow::read_flow(truth_path);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "pmflow_eval: %s\n", e.what());
    return 1;
  }
  const int w = truth.width;
  const int h = truth.height;
  if (estimate.width != w || estimate.height != h) {
    std::fprintf(stderr, "pmflow_eval: size mismatch: estimate %d x %d, truth %d x %d\n",
                 estimate.width, estimate.height, w, h);
    return 1;
  }
  g_doing = "for the mask and the scores of " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels";
  std::vector<unsigned char> mask;
  if (!mask_path.empty() && !rux_read_mask(mask_path, w, h, &mask, &error)) {
    std::fprintf(stderr, "pmflow_eval: %s\n", error.c_str());
    return 1;
  }

  // The signals of the sparsification, read before anything is printed.
  std::vector<std::vector<float>> signals;
  std::vector<const char*> names;
  if (!cost_path.empty()) {
    pmflow::float_image cost;
    try {
      cost = pmflow::read_float_image(cost_path);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "pmflow_eval: %s\n", e.what());
      return 1;
    }
    const int cw = cost.width;
    const int ch = cost.height;
    if (cw != w || ch != h) {
      std::fprintf(stderr, "pmflow_eval: size mismatch: cost %d x %d, truth %d x %d\n", cw, ch,
                   w, h);
      return 1;
    }
    signals.push_back(std::move(cost.data));
    names.push_back("cost");
  }
  if (!backward_path.empty()) {
    pmflow::flow_field backward;
    try {
      backward = pmflow::read_flow(backward_path);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "pmflow_eval: %s\n", e.what());
      return 1;
    }
    if (backward.width != w || backward.height != h) {
      std::fprintf(stderr, "pmflow_eval: size mismatch: backward %d x %d, truth %d x %d\n",
                   backward.width, backward.height, w, h);
      return 1;
    }
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<unsigned char> consistent(n);
    std::vector<float> residual(n);
    pmflow::consistency(estimate.data.data(), backward.data.data(), w, h, consistent.data(),
                        residual.data(), alpha, beta);
    signals.push_back(std::move(residual));
    names.push_back("consistency");
  }

  const pmflow::flow_scores s = pmflow::evaluate(estimate, truth, mask);
  std::printf("size: %dx%d\n", w, h);
  std::printf("scored_pixels: %lld\n", s.scored_pixels);
  std::printf("unknown_estimates: %lld\n", s.unknown_estimates);
  std::printf("epe_px: %.4f\n", s.epe_px);
  std::printf("aae_deg: %.4f\n", s.aae_deg);
  std::printf("fl_percent: %.4f\n", 100.0 * s.outliers_fraction);
  std::printf("above1_percent: %.4f\n", 100.0 * s.above1_fraction);
  std::printf("above3_percent: %.4f\n", 100.0 * s.above3_fraction);
  std::printf("above5_percent: %.4f\n", 100.0 * s.above5_fraction);
  if (signals.empty()) return 0;

  const std::vector<float> epe = pmflow::endpoint_error_map(estimate, truth, mask);
  if (signals.size() == 2) {
    signals.push_back(pmflow::rank_mean(epe, signals));
    names.push_back("combined");
  }
  const pmflow::sparsification sp = pmflow::sparsify(epe, signals);
  std::printf("sparsification_pixels: %lld\n", sp.pixels);
  print_curve("sparsification_fractions", sp.fractions, " %.2f");
  print_curve("sparsification_oracle", sp.oracle.mean_epe_px, " %.4f");
  print_curve("sparsification_random", sp.random.mean_epe_px, " %.4f");
  for (size_t k = 0; k < signals.size(); ++k) {
    print_curve(("sparsification_" + std::string(names[k])).c_str(), sp.signals[k].mean_epe_px,
                " %.4f");
  }
  std::printf("area_oracle: %.4f\n", sp.oracle.area);
  std::printf("area_random: %.4f\n", sp.random.area);
  for (size_t k = 0; k < signals.size(); ++k) {
    std::printf("area_%s: %.4f\n", names[k], sp.signals[k].area);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_eval")) return 2;
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_eval", g_doing);
  }
}
