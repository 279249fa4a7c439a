/*
 * Shared start-up steps for the command-line tools: checking argument files, applying the SIMD
 * setting, reporting failed allocations and reading mask images. rux_check_tool_files compares
 * every output with every input before it examines any input on its own. An output that is also an
 * input is therefore refused with status 2, even when an input would also fail its own check.
 */
#include "rux_tool_files.h"

#include <cstdio>

#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"
#include "basic/rux_simd.h"
#include "basic/yv_png_file.h"

int rux_check_tool_files(const char* tool, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    for (const std::string& in : inputs) {
      // Empty names are optional arguments that were not given, and they take part in no
      // comparison.
      if (out.empty() || in.empty() || !rux_same_file(out.c_str(), in.c_str())) continue;
      std::fprintf(stderr, "%s: output %s is the input %s; it is not overwritten\n", tool,
                   out.c_str(), in.c_str());
      return 2;
    }
  }
  for (const std::string& in : inputs) {
    if (in.empty()) continue;
    const std::string problem = rux_input_file_problem(in);
    if (!problem.empty()) {
      std::fprintf(stderr, "%s: %s\n", tool, problem.c_str());
      return 1;
    }
  }
  return 0;
}

int rux_report_out_of_memory(const char* tool, const std::string& what) {
  // Standard output is flushed first, so output already printed is not held back behind the
  // message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: not enough memory %s\n", tool, what.c_str());
  return 1;
}

bool rux_tool_simd_ok(const char* tool) {
  const std::string error = rux_simd::apply_environment();
  if (error.empty()) return true;
  std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
  return false;
}

bool rux_read_mask(const std::string& path, int w, int h, std::vector<unsigned char>* mask,
                   std::string* error) {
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
  // The buffer holds three bytes per pixel, and a pixel is 1 in the mask when any of them is
  // non-zero.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  if (!yv_png_load(rgb.data(), path.c_str(), h, w)) {
    *error = path + ": cannot load the mask image";
    return false;
  }
  mask->resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < mask->size(); ++i) {
    (*mask)[i] = (rgb[3 * i] | rgb[3 * i + 1] | rgb[3 * i + 2]) != 0 ? 1 : 0;
  }
  return true;
}
