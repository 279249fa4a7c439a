/*
 * Maps the paths tests name onto rux_simd's path lists and builds the text of gtest test names and
 * run descriptions.
 */
#include "rux_test_paths.h"

#include <cctype>
#include <cstdio>

#include "basic/rux_simd.h"

const char* rux_test_path_name(rux_test_path path) { return rux_simd::path_name(path.value); }

void PrintTo(rux_test_path path, std::ostream* os) { *os << rux_test_path_name(path); }

// Linear search of the paths this CPU can run.
bool rux_test_path_available(rux_test_path path) {
  for (const rux_simd::path p : rux_simd::runnable_paths()) {
    if (p == path.value) return true;
  }
  return false;
}

std::vector<rux_test_path> rux_test_paths() {
  std::vector<rux_test_path> paths;
  // Includes paths this CPU cannot run; suites skip those rather than drop them.
  for (const rux_simd::path p : rux_simd::built_paths()) paths.push_back(rux_test_path{p});
  return paths;
}

// Takes the last runnable entry, so that list must be non-empty and end with the best path.
rux_test_path rux_best_test_path() { return rux_test_path{rux_simd::runnable_paths().back()}; }

// For example "-0.5 x" becomes "m0p5_x".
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
  // %g keeps it short: 0.5 gives "0.5", then "0p5"; 1e-07 gives "1em07".
  std::snprintf(text, sizeof text, "%g", value);
  return rux_name_part(std::string(text));
}

std::string rux_run_suffix(const std::optional<rux_test_path>& path, int threads) {
  std::string s = path ? rux_test_path_name(*path) : "";
  // No path and 4 threads gives "t4"; a path named sse4 with 4 threads gives "sse4_t4"; 0 threads
  // adds nothing.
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
