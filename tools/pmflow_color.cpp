// pmflow_color: pictures of flow files.
//
//   pmflow_color flow.(flo|png) out.png [--max-flow PIXELS]
//       Colour-wheel preview, the same coding as pmflow's own preview.  By
//       default (and with --max-flow 0) lengths are relative to the field's
//       longest known vector; --max-flow fixes that length so a sequence's
//       previews share one scale, as pmflow_video's --max-flow does.  --max
//       is an older spelling of --max-flow.
//
//   pmflow_color --error estimate.flo truth.(flo|png) out.png [mask.png]
//       Map of the per-pixel end-point error on a fixed colour scale, with a
//       legend underneath (bins in pixels: 0, .25, .5, 1, 2, 3, 5, 10, 20+;
//       black where the truth is unknown or the mask is zero).
//
// Exit status: 0 on success, 1 on unreadable input (also one that is not a
// regular file), size mismatch, a failed write or too little memory, 2 on a
// usage error (also an output that is one of the inputs; nothing is
// touched then).
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "basic/rux_output_file.h"
#include "pmflow/files.h"
#include "pmflow/scores.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf(
      "Usage:\n"
      "  pmflow_color flow.(flo|png) out.png [--max-flow PIXELS]  (0: automatic; also --max)\n"
      "  pmflow_color --error estimate.flo truth.(flo|png) out.png [mask.png]\n");
}

constexpr const char* kTool = "pmflow_color";

int fail(const std::string& message) {
  std::fprintf(stderr, "pmflow_color: %s\n", message.c_str());
  return 1;
}

// What is being done, for the message of an allocation that fails.
std::string g_doing = "to start";

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

int preview_mode(const std::string& flow_path, const std::string& out_path, float max_motion) {
  pmflow::flow_field field;
  g_doing = "to read " + flow_path;
  try {
    field = pmflow::read_flow(flow_path);
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  g_doing = "for the preview of " + flow_path + " (" + size_text(field.width, field.height) +
            " pixels)";
  rux_rgb_image preview;
  preview.w = field.width;
  preview.h = field.height;
  preview.rgb = pmflow::flow_to_color(field, max_motion);
  if (!rux_save_rgb(out_path, preview)) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

int error_mode(const std::string& estimate_path, const std::string& truth_path,
               const std::string& out_path, const std::string& mask_path) {
  pmflow::flow_field estimate;
  pmflow::flow_field truth;
  std::string error;
  g_doing = "to read " + estimate_path + " and " + truth_path;
  try {
    estimate = pmflow::read_flow(estimate_path);
    truth = pmflow::read_flow(truth_path);
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  const int w = truth.width;
  const int h = truth.height;
  if (estimate.width != w || estimate.height != h) {
    return fail("size mismatch: estimate " + size_text(estimate.width, estimate.height) +
                ", truth " + size_text(w, h));
  }
  std::vector<unsigned char> mask;
  g_doing = "for the mask " + mask_path + " (" + size_text(w, h) + " pixels)";
  if (!mask_path.empty() && !rux_read_mask(mask_path, w, h, &mask, &error)) {
    return fail(error);
  }
  g_doing = "for the error map of " + size_text(w, h) + " pixels";
  const std::vector<float> epe =
      pmflow::endpoint_error_map(estimate, truth, mask);
  if (!rux_save_rgb(out_path, rux_error_map_image(epe, w, h))) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

// The maximum given to --max-flow: 0 (automatic: the field's longest known
// vector, as pmflow_video's and the library's max_flow 0) or a positive,
// finite, normal float; false for anything else (negative, NaN, infinite,
// too large for a float, or so small that it would be denormal or zero as
// a float).
bool parse_max(const std::string& text, float* out) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(value >= 0.0) || !std::isfinite(value)) {
    return false;
  }
  if (value == 0.0) {
    *out = 0.0f;
    return true;
  }
  const float f = static_cast<float>(value);
  if (!std::isfinite(f) || f < FLT_MIN) return false;
  *out = f;
  return true;
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--error") {
    if (args.size() != 4 && args.size() != 5) {
      print_usage();
      return 2;
    }
    const std::string mask = args.size() == 5 ? args[4] : "";
    const int status = rux_check_tool_files(kTool, {args[1], args[2], mask}, {args[3]});
    if (status != 0) return status;
    return error_mode(args[1], args[2], args[3], mask);
  }
  float max_motion = 0.0f;
  const bool scaled = args.size() == 4 && (args[2] == "--max-flow" || args[2] == "--max");
  if (scaled && !parse_max(args[3], &max_motion)) {
    std::fprintf(stderr,
                 "pmflow_color: %s needs 0 (automatic) or a number of pixels from %g to %g; %s "
                 "is not one\n",
                 args[2].c_str(), static_cast<double>(FLT_MIN), static_cast<double>(FLT_MAX),
                 args[3].c_str());
    return 2;
  }
  if (args.size() == 2 || scaled) {
    const int status = rux_check_tool_files(kTool, {args[0]}, {args[1]});
    if (status != 0) return status;
    return preview_mode(args[0], args[1], max_motion);
  }
  print_usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_color")) return 2;
  rux_remove_temporaries_on_signals();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory(kTool, g_doing);
  }
}
