// pmflow_color: pictures of flow files.
//
//   pmflow_color flow.(flo|png) out.png [--max PIXELS]
//       Colour-wheel preview, the same coding as pmflow's own preview.  By
//       default lengths are relative to the field's longest known vector;
//       --max fixes that length so a sequence's previews share one scale.
//
//   pmflow_color --error estimate.flo truth.(flo|png) out.png [mask.png]
//       Map of the per-pixel end-point error on a fixed colour scale, with a
//       legend underneath (bins in pixels: 0, .25, .5, 1, 2, 3, 5, 10, 20+;
//       black where the truth is unknown or the mask is zero).
//
// Exit status: 0 on success, 1 on unreadable input, size mismatch or a
// failed write, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "rux_flow_metrics.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"

namespace {

void print_usage() {
  std::printf(
      "Usage:\n"
      "  pmflow_color flow.(flo|png) out.png [--max PIXELS]\n"
      "  pmflow_color --error estimate.flo truth.(flo|png) out.png [mask.png]\n");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pmflow_color: %s\n", message.c_str());
  return 1;
}

int preview_mode(const std::string& flow_path, const std::string& out_path, float max_motion) {
  rux_flow_field field;
  std::string error;
  if (!rux_read_flow(flow_path, &field, &error)) return fail(error);
  if (!rux_save_rgb(out_path, rux_flow_preview(field, max_motion))) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

int error_mode(const std::string& estimate_path, const std::string& truth_path,
               const std::string& out_path, const std::string& mask_path) {
  rux_flow_field estimate;
  rux_flow_field truth;
  std::string error;
  if (!rux_read_flow(estimate_path, &estimate, &error) ||
      !rux_read_flow(truth_path, &truth, &error)) {
    return fail(error);
  }
  if (estimate.w != truth.w || estimate.h != truth.h) {
    return fail("size mismatch: estimate " + std::to_string(estimate.w) + " x " +
                std::to_string(estimate.h) + ", truth " + std::to_string(truth.w) + " x " +
                std::to_string(truth.h));
  }
  std::vector<unsigned char> mask;
  if (!mask_path.empty() && !rux_read_mask(mask_path, truth.w, truth.h, &mask, &error)) {
    return fail(error);
  }
  const std::vector<float> epe = rux_endpoint_error_map(estimate, truth, mask);
  if (!rux_save_rgb(out_path, rux_error_map_image(epe, truth.w, truth.h))) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--error") {
    if (args.size() != 4 && args.size() != 5) {
      print_usage();
      return 2;
    }
    return error_mode(args[1], args[2], args[3], args.size() == 5 ? args[4] : "");
  }
  if (args.size() == 2) return preview_mode(args[0], args[1], 0.0f);
  if (args.size() == 4 && args[2] == "--max") {
    char* end = nullptr;
    const double max_motion = std::strtod(args[3].c_str(), &end);
    if (end == args[3].c_str() || *end != '\0' || !(max_motion > 0.0)) {
      std::fprintf(stderr, "pmflow_color: --max needs a positive number of pixels\n");
      return 2;
    }
    return preview_mode(args[0], args[1], static_cast<float>(max_motion));
  }
  print_usage();
  return 2;
}
