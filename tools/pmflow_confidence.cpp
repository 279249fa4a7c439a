// pmflow_confidence: where a flow can be trusted, as files.
//
//   pmflow_confidence frame1.png frame2.png cost.pfm [flow.flo]
//   pmflow_confidence --consistency forward.flo backward.flo mask.png [residual.pfm]
//                     [--alpha A] [--beta B]
//
// The first form estimates the flow from frame 1 to frame 2 as pmflow does
// and writes, for every pixel, the patch cost of the match the finest
// level's refinement kept (pmflow::estimator::compute_with_cost; NaN where
// unknown) as a single-channel PFM file; with flow.flo also the flow, the
// same bytes as pmflow's.  The second form writes the forward-backward
// consistency mask of two flows (pmflow::consistency: 255 consistent, 0 not,
// 128 leaves the frame) as an 8-bit grey PNG, and with residual.pfm the
// residual; alpha and beta default to 0.01 and 0.5.  The backward flow is
// pmflow's flow of the swapped frames (pmflow frame2.png frame1.png ...).
//
// Exit status: 0 when written; 1 on unreadable input (also one that is not a
// regular file), a size mismatch, a failed write or too little memory; 2 on
// a usage error (also an output that is one of the inputs).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "basic/rux_flo_file.h"
#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"
#include "basic/yv_png_file.h"
#include "pmflow/files.h"
#include "pmflow/pmflow.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf(
      "Usage: pmflow_confidence frame1.png frame2.png cost.pfm [flow.flo]\n"
      "       pmflow_confidence --consistency forward.flo backward.flo mask.png "
      "[residual.pfm] [--alpha A] [--beta B]\n");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pmflow_confidence: %s\n", message.c_str());
  return 1;
}

std::string g_doing = "to start";

bool load_frame(const std::string& path, int w, int h, std::vector<unsigned char>* rgb) {
  rgb->assign(static_cast<size_t>(w) * h * 3, 0);
  return yv_png_load(rgb->data(), path.c_str(), h, w);
}

int cost_form(const std::vector<std::string>& args) {
  const std::string flow_path = args.size() == 4 ? args[3] : "";
  const int files =
      rux_check_tool_files("pmflow_confidence", {args[0], args[1]}, {args[2], flow_path});
  if (files != 0) return files;
  int h = 0;
  int w = 0;
  int h2 = 0;
  int w2 = 0;
  if (!yv_png_size(args[0].c_str(), &h, &w)) return fail(args[0] + ": cannot read the image");
  if (!yv_png_size(args[1].c_str(), &h2, &w2)) return fail(args[1] + ": cannot read the image");
  if (w != w2 || h != h2) {
    return fail("size mismatch: frame 1 " + std::to_string(w) + " x " + std::to_string(h) +
                ", frame 2 " + std::to_string(w2) + " x " + std::to_string(h2));
  }
  g_doing = "for two " + std::to_string(w) + " x " + std::to_string(h) + " frames";
  std::vector<unsigned char> f1;
  std::vector<unsigned char> f2;
  if (!load_frame(args[0], w, h, &f1)) return fail(args[0] + ": cannot read the image");
  if (!load_frame(args[1], w, h, &f2)) return fail(args[1] + ": cannot read the image");
  std::vector<float> flow(static_cast<size_t>(w) * h * 2);
  std::vector<float> cost(static_cast<size_t>(w) * h);
  try {
    pmflow::estimator est(w, h);  // threads: OMP_NUM_THREADS, else all cores
    est.compute_with_cost(pmflow::rgb(f1.data(), w, h), pmflow::rgb(f2.data(), w, h), flow, cost);
  } catch (const std::invalid_argument& e) {
    return fail(e.what());
  }
  try {
    pmflow::write_pfm(args[2], pmflow::float_image{w, h, std::move(cost)});
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  if (!flow_path.empty()) {
    const CShape shape(w, h, 2);
    CImage image(shape, flow.data(), w * 8);
    try {
      WriteFlowFile(image, flow_path.c_str());
    } catch (const CError& e) {
      return fail(e.what());
    }
  }
  return 0;
}

bool parse_parameter(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*value) && *value >= 0.0;
}

int consistency_form(const std::vector<std::string>& args, double alpha, double beta) {
  const std::string residual_path = args.size() == 4 ? args[3] : "";
  const int files =
      rux_check_tool_files("pmflow_confidence", {args[0], args[1]}, {args[2], residual_path});
  if (files != 0) return files;
  g_doing = "to read " + args[0] + " and " + args[1];
  std::string error;
  rux_flow_field fwd;
  rux_flow_field bwd;
  if (!rux_read_flow(args[0], &fwd, &error) || !rux_read_flow(args[1], &bwd, &error)) {
    return fail(error);
  }
  if (fwd.w != bwd.w || fwd.h != bwd.h) {
    return fail("size mismatch: forward " + std::to_string(fwd.w) + " x " + std::to_string(fwd.h) +
                ", backward " + std::to_string(bwd.w) + " x " + std::to_string(bwd.h));
  }
  const size_t n = static_cast<size_t>(fwd.w) * fwd.h;
  std::vector<float> f(2 * n);
  std::vector<float> b(2 * n);
  for (size_t i = 0; i < n; ++i) {
    f[2 * i] = fwd.u[i];
    f[2 * i + 1] = fwd.v[i];
    b[2 * i] = bwd.u[i];
    b[2 * i + 1] = bwd.v[i];
  }
  std::vector<unsigned char> mask(n);
  std::vector<float> residual(n);
  pmflow::consistency(f.data(), b.data(), fwd.w, fwd.h, mask.data(), residual.data(), alpha, beta);
  if (!yv_png_save(args[2].c_str(), mask.data(), fwd.h, fwd.w, 1)) {
    return fail(args[2] + ": cannot write the mask");
  }
  if (!residual_path.empty()) {
    try {
      pmflow::write_pfm(residual_path, pmflow::float_image{fwd.w, fwd.h, std::move(residual)});
    } catch (const std::runtime_error& e) {
      return fail(e.what());
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  bool consistency = false;
  double alpha = 0.01;
  double beta = 0.5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--consistency") {
      consistency = true;
    } else if ((arg == "--alpha" || arg == "--beta") && i + 1 < argc) {
      if (!parse_parameter(argv[++i], arg == "--alpha" ? &alpha : &beta)) {
        std::fprintf(stderr, "pmflow_confidence: %s must be a finite number >= 0; got %s\n",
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
  if (positional.size() != 3 && positional.size() != 4) {
    print_usage();
    return 2;
  }
  if (consistency) return consistency_form(positional, alpha, beta);
  return cost_form(positional);
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_confidence")) return 2;
  rux_remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_confidence", g_doing);
  }
}
