// pmflow_eval: scores an estimated flow against a ground truth.
//
//   pmflow_eval estimate.flo truth.(flo|png) [mask.png]
//
// Prints, one "name: value" per line, the frame size, the number of pixels
// scored (truth known, and mask non-zero when a mask is given), the mean
// end-point error, the mean angular error, the KITTI outlier rate Fl and the
// fractions of pixels above 1, 3 and 5 px.  Exit status: 0 when scored, 1 on
// unreadable or malformed input (also one that is not a regular file), a
// size mismatch or too little memory, 2 on a usage error.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "rux_flow_metrics.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf(
      "Usage: pmflow_eval estimate.flo truth.(flo|png) [mask.png]\n"
      "  truth.png is KITTI ground truth (16-bit RGB, valid where blue > 0);\n"
      "  pixels are scored where the truth is known and the mask is non-zero.\n");
}

// What is being done, for the message of an allocation that fails.
std::string g_doing = "to start";

int run(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    print_usage();
    return 2;
  }
  const int files =
      rux_check_tool_files("pmflow_eval", {argv[1], argv[2], argc == 4 ? argv[3] : ""}, {});
  if (files != 0) return files;
  std::string error;
  rux_flow_field estimate;
  rux_flow_field truth;
  g_doing = std::string("to read ") + argv[1] + " and " + argv[2];
  if (!rux_read_flow(argv[1], &estimate, &error) || !rux_read_flow(argv[2], &truth, &error)) {
    std::fprintf(stderr, "pmflow_eval: %s\n", error.c_str());
    return 1;
  }
  if (estimate.w != truth.w || estimate.h != truth.h) {
    std::fprintf(stderr, "pmflow_eval: size mismatch: estimate %d x %d, truth %d x %d\n",
                 estimate.w, estimate.h, truth.w, truth.h);
    return 1;
  }
  g_doing = "for the mask and the scores of " + std::to_string(truth.w) + " x " +
            std::to_string(truth.h) + " pixels";
  std::vector<unsigned char> mask;
  if (argc == 4 && !rux_read_mask(argv[3], truth.w, truth.h, &mask, &error)) {
    std::fprintf(stderr, "pmflow_eval: %s\n", error.c_str());
    return 1;
  }

  const rux_flow_scores s = rux_score_flow(estimate, truth, mask);
  std::printf("size: %dx%d\n", truth.w, truth.h);
  std::printf("scored_pixels: %lld\n", s.scored);
  std::printf("unknown_estimates: %lld\n", s.unknown_estimates);
  std::printf("epe_px: %.4f\n", s.epe);
  std::printf("aae_deg: %.4f\n", s.aae);
  std::printf("fl_percent: %.4f\n", 100.0 * s.fl);
  std::printf("above1_percent: %.4f\n", 100.0 * s.above1);
  std::printf("above3_percent: %.4f\n", 100.0 * s.above3);
  std::printf("above5_percent: %.4f\n", 100.0 * s.above5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_eval", g_doing);
  }
}
