// pmflow_montage: one labelled picture of a result, four panels side by side.
//
//   pmflow_montage out.png frame1.png estimate.flo truth.(flo|png) [mask.png] [--name TEXT]
//                  [--consistency consistency.png | --cost cost.(pfm|npy)]
//
// Panels: frame 1; the estimate's colour-wheel preview; the truth's preview;
// the end-point error map with its legend (see pmflow_color --error).  Both
// previews are drawn on one scale, the longest known truth vector, so equal
// colours mean equal motion; the labels give that length.  --name puts a
// case name in front of the first label.  A fifth panel shows where the flow
// can be trusted: --consistency the mask pmflow_confidence --consistency
// writes (255 consistent: green, 0 inconsistent: red, 128 leaves the frame:
// grey; a PNG as wide as the frame or padded to a multiple of 4 pixels),
// --cost the cost pmflow_confidence (.pfm) or pmflow_video (.npy) writes,
// on a fixed scale (0 dark blue, 0.5 pale yellow, 1 and above red, NaN
// black).  Without them the output is the same as before these options
// existed.
//
// Exit status: 0 on success, 1 on unreadable input (also one that is not a
// regular file), size mismatch, a failed write or too little memory, 2 on a
// usage error (also an output that is one of the inputs; nothing is touched
// then).
#include <algorithm>
#include <cmath>
#include <cstdio>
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
      "Usage: pmflow_montage out.png frame1.png estimate.flo truth.(flo|png) [mask.png] "
      "[--name TEXT]\n"
      "                      [--consistency consistency.png | --cost cost.(pfm|npy)]\n");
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

// Colours of the fifth panel.
const rux_rgb kConsistent{26, 152, 80};
const rux_rgb kInconsistent{215, 48, 39};
const rux_rgb kLeaves{150, 150, 150};

// The consistency mask as a panel; false with a message when the PNG does
// not have the frame's size (or that width rounded up to a multiple of 4,
// as the PNG writer pads it).
bool consistency_panel(const std::string& path, int w, int h, rux_rgb_image* panel,
                       std::string* error) {
  rux_rgb_image m;
  if (!rux_load_rgb(path, &m, error)) return false;
  if (m.h != h || (m.w != w && m.w != (w + 3) / 4 * 4)) {
    *error = path + ": the mask is " + std::to_string(m.w) + " x " + std::to_string(m.h) +
             ", the frame " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  *panel = rux_make_image(w, h, rux_rgb{0, 0, 0});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned char v = m.at(x, y)[0];
      const rux_rgb c = v == 255 ? kConsistent : v == 128 ? kLeaves : kInconsistent;
      unsigned char* p = panel->at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return true;
}

// The cost as a panel: 0 dark blue, 0.5 pale yellow, 1 and above red,
// linear in between; NaN black.
rux_rgb cost_colour(float cost) {
  if (std::isnan(cost)) return rux_rgb{0, 0, 0};
  const rux_rgb stops[3] = {{49, 54, 149}, {254, 224, 144}, {215, 48, 39}};
  const float t = std::min(std::max(cost, 0.0f), 1.0f) * 2.0f;
  const int k = t >= 1.0f ? 1 : 0;
  const float f = t - static_cast<float>(k);
  auto mix = [&](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(std::lround(a + f * (static_cast<float>(b) - a)));
  };
  return rux_rgb{mix(stops[k].r, stops[k + 1].r), mix(stops[k].g, stops[k + 1].g),
                 mix(stops[k].b, stops[k + 1].b)};
}

bool cost_panel(const std::string& path, int w, int h, rux_rgb_image* panel, std::string* error) {
  pmflow::float_image image;
  try {
    image = pmflow::read_float_image(path);
  } catch (const std::runtime_error& e) {
    *error = e.what();
    return false;
  }
  const int cw = image.width;
  const int ch = image.height;
  if (cw != w || ch != h) {
    *error = path + ": the cost is " + std::to_string(cw) + " x " + std::to_string(ch) +
             ", the frame " + std::to_string(w) + " x " + std::to_string(h);
    return false;
  }
  const std::vector<float>& cost = image.data;
  *panel = rux_make_image(w, h, rux_rgb{0, 0, 0});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const rux_rgb c = cost_colour(cost[static_cast<size_t>(y) * w + x]);
      unsigned char* p = panel->at(x, y);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return true;
}

// What is being done, for the message of an allocation that fails.
std::string g_doing = "to start";

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string name;
  std::string consistency_path;
  std::string cost_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--consistency" && i + 1 < argc && cost_path.empty()) {
      consistency_path = argv[++i];
    } else if (arg == "--cost" && i + 1 < argc && consistency_path.empty()) {
      cost_path = argv[++i];
    } else if (arg == "--consistency" || arg == "--cost") {
      print_usage();
      return 2;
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
      "pmflow_montage",
      {positional[1], positional[2], positional[3], mask_path, consistency_path, cost_path},
      {out_path});
  if (files != 0) return files;
  g_doing = "to read " + positional[1] + ", " + positional[2] + " and " + positional[3];

  std::string error;
  rux_rgb_image frame;
  if (!rux_load_rgb(positional[1], &frame, &error)) return fail(error);
  pmflow::flow_field estimate_field;
  pmflow::flow_field truth_field;
  try {
    estimate_field = pmflow::read_flow(positional[2]);
    truth_field = pmflow::read_flow(positional[3]);
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  const int w = truth_field.width;
  const int h = truth_field.height;
  if (estimate_field.width != w || estimate_field.height != h || frame.w != w || frame.h != h) {
    return fail("size mismatch: frame " + std::to_string(frame.w) + " x " +
                std::to_string(frame.h) + ", estimate " + std::to_string(estimate_field.width) +
                " x " + std::to_string(estimate_field.height) + ", truth " + std::to_string(w) +
                " x " + std::to_string(h));
  }
  g_doing = "for the montage of four panels of " + std::to_string(w) + " x " +
            std::to_string(h) + " pixels";
  std::vector<unsigned char> mask;
  if (positional.size() == 5 && !rux_read_mask(positional[4], w, h, &mask, &error)) {
    return fail(error);
  }

  // One scale for both previews; a truth without motion falls back to each
  // field's own maximum.
  const float scale = pmflow::max_known_length(truth_field);
  const std::string scale_text = scale > 0.0f ? " (max " + pixels_text(scale) + ")" : "";
  auto preview = [scale](const pmflow::flow_field& field) {
    rux_rgb_image image;
    image.w = field.width;
    image.h = field.height;
    image.rgb = pmflow::flow_to_color(field, scale);
    return image;
  };
  std::vector<rux_rgb_image> panels = {
      frame, preview(estimate_field), preview(truth_field),
      rux_error_map_image(pmflow::endpoint_error_map(estimate_field, truth_field, mask), w,
                          h)};
  std::vector<std::string> labels = {name.empty() ? "frame 1" : name + ": frame 1",
                                     "estimate" + scale_text, "truth" + scale_text,
                                     "end-point error"};
  if (!consistency_path.empty() || !cost_path.empty()) {
    rux_rgb_image panel;
    const bool ok = consistency_path.empty()
                        ? cost_panel(cost_path, w, h, &panel, &error)
                        : consistency_panel(consistency_path, w, h, &panel, &error);
    if (!ok) return fail(error);
    panels.push_back(panel);
    labels.push_back(consistency_path.empty() ? "cost: blue 0, yellow 0.5, red 1"
                                              : "consistent green, not red, leaves grey");
  }
  if (!rux_save_rgb(out_path, rux_montage_row(panels, labels))) {
    return fail(out_path + ": cannot write the image");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_montage")) return 2;
  rux_remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_montage", g_doing);
  }
}
