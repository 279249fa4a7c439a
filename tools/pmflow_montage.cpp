// pmflow_montage: one labelled picture of a result, four panels side by side.
//
//   pmflow_montage out.png frame1.png estimate.flo truth.(flo|png) [mask.png] [--name TEXT]
//
// Panels: frame 1; the estimate's colour-wheel preview; the truth's preview;
// the end-point error map with its legend (see pmflow_color --error).  Both
// previews are drawn on one scale, the longest known truth vector, so equal
// colours mean equal motion; the labels give that length.  --name puts a
// case name in front of the first label.
//
// Exit status: 0 on success, 1 on unreadable input (also one that is not a
// regular file), size mismatch, a failed write or too little memory, 2 on a
// usage error (also an output that is one of the inputs; nothing is touched
// then).
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"
#include "rux_flow_metrics.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf(
      "Usage: pmflow_montage out.png frame1.png estimate.flo truth.(flo|png) [mask.png] "
      "[--name TEXT]\n");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pmflow_montage: %s\n", message.c_str());
  return 1;
}

std::string pixels_text(float length) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f px", static_cast<double>(length));
  return text;
}

// What is being done, for the message of an allocation that fails.
std::string g_doing = "to start";

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 4 && positional.size() != 5) {
    print_usage();
    return 2;
  }
  const std::string& out_path = positional[0];
  const std::string mask_path = positional.size() == 5 ? positional[4] : "";
  const int files = rux_check_tool_files(
      "pmflow_montage", {positional[1], positional[2], positional[3], mask_path}, {out_path});
  if (files != 0) return files;
  g_doing = "to read " + positional[1] + ", " + positional[2] + " and " + positional[3];

  std::string error;
  rux_rgb_image frame;
  rux_flow_field estimate;
  rux_flow_field truth;
  if (!rux_load_rgb(positional[1], &frame, &error) ||
      !rux_read_flow(positional[2], &estimate, &error) ||
      !rux_read_flow(positional[3], &truth, &error)) {
    return fail(error);
  }
  if (estimate.w != truth.w || estimate.h != truth.h || frame.w != truth.w ||
      frame.h != truth.h) {
    return fail("size mismatch: frame " + std::to_string(frame.w) + " x " +
                std::to_string(frame.h) + ", estimate " + std::to_string(estimate.w) + " x " +
                std::to_string(estimate.h) + ", truth " + std::to_string(truth.w) + " x " +
                std::to_string(truth.h));
  }
  g_doing = "for the montage of four panels of " + std::to_string(truth.w) + " x " +
            std::to_string(truth.h) + " pixels";
  std::vector<unsigned char> mask;
  if (positional.size() == 5 && !rux_read_mask(positional[4], truth.w, truth.h, &mask, &error)) {
    return fail(error);
  }

  // One scale for both previews; a truth without motion falls back to each
  // field's own maximum.
  const float scale = rux_max_known_length(truth);
  const std::string scale_text = scale > 0.0f ? " (max " + pixels_text(scale) + ")" : "";
  const std::vector<rux_rgb_image> panels = {
      frame, rux_flow_preview(estimate, scale), rux_flow_preview(truth, scale),
      rux_error_map_image(rux_endpoint_error_map(estimate, truth, mask), truth.w, truth.h)};
  const std::vector<std::string> labels = {
      name.empty() ? "frame 1" : name + ": frame 1", "estimate" + scale_text,
      "truth" + scale_text, "end-point error"};
  if (!rux_save_rgb(out_path, rux_montage_row(panels, labels))) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rux_remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_montage", g_doing);
  }
}
