#include "rux_tool_files.h"

#include <cstdio>

#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"
#include "basic/rux_simd.h"

int rux_check_tool_files(const char* tool, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    for (const std::string& in : inputs) {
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
