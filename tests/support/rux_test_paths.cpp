#include "rux_test_paths.h"

#include <cctype>
#include <cstdio>

#include "basic/rux_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_refine_kernel.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_refine_simd.h"

const char* rux_test_path_name(rux_test_path path) {
  switch (path) {
    case rux_test_path::scalar: return "scalar";
    case rux_test_path::avx512: return "avx512";
    case rux_test_path::avx512_vbmi: return "avx512_vbmi";
  }
  return "unknown";
}

void PrintTo(rux_test_path path, std::ostream* os) { *os << rux_test_path_name(path); }

bool rux_test_path_available(rux_test_path path) {
  switch (path) {
    case rux_test_path::scalar: return true;
    case rux_test_path::avx512:
      return rux_simd::cpu_has_avx512() && rux_refine_cpu_has_avx512();
    case rux_test_path::avx512_vbmi:
      return rux_simd::cpu_has_avx512() && rux_refine_cpu_has_avx512_vbmi();
  }
  return false;
}

std::vector<rux_test_path> rux_test_paths_up_to(rux_test_path highest) {
  std::vector<rux_test_path> paths;
  for (const rux_test_path p :
       {rux_test_path::scalar, rux_test_path::avx512, rux_test_path::avx512_vbmi}) {
    if (static_cast<int>(p) <= static_cast<int>(highest)) paths.push_back(p);
  }
  return paths;
}

// The scalar switch covers every launcher; the refinement launchers also
// take a limit on their instruction set.  The limit cannot be read back, so
// the one in force is recovered as the choice it makes with the switch off
// (equal to the limit on a CPU that has every path, and an identical choice
// on any other).
rux_scoped_path::rux_scoped_path(rux_test_path path) : saved_scalar_(rux_simd::scalar_forced()) {
  rux_simd::force_scalar(false);
  saved_refine_limit_ = static_cast<int>(refine_kernels_isa());
  switch (path) {
    case rux_test_path::scalar:
      rux_simd::force_scalar(true);
      refine_kernels_limit_isa(refine_isa::scalar);
      break;
    case rux_test_path::avx512: refine_kernels_limit_isa(refine_isa::avx512); break;
    case rux_test_path::avx512_vbmi: refine_kernels_limit_isa(refine_isa::avx512_vbmi); break;
  }
}

rux_scoped_path::~rux_scoped_path() {
  refine_kernels_limit_isa(static_cast<refine_isa>(saved_refine_limit_));
  rux_simd::force_scalar(saved_scalar_);
}

std::string rux_name_part(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
      out += ch;
    } else if (ch == '-') {
      out += 'm';
    } else if (ch == '.') {
      out += 'p';
    } else {
      out += '_';
    }
  }
  return out;
}

std::string rux_name_part(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return rux_name_part(std::string(text));
}

std::string rux_run_suffix(const std::optional<rux_test_path>& path, int threads) {
  std::string s = path ? rux_test_path_name(*path) : "";
  if (threads > 0) s += (s.empty() ? "t" : "_t") + std::to_string(threads);
  return s;
}

std::string rux_run_text(const std::optional<rux_test_path>& path, int threads) {
  std::string s = path ? std::string(rux_test_path_name(*path)) + " path" : "the launchers' path";
  s += threads > 0 ? ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads")
                   : ", the process's threads";
  return s;
}

void PrintTo(const rux_named_case& c, std::ostream* os) {
  *os << (c.name[0] != '\0' ? c.name : "own inputs");
}
