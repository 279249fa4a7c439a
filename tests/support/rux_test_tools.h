// Helpers of the tests of the tool programs (tools/pmflow_*.cpp) and their
// library (tools/lib/): where the built tools are, flow files and PNG masks
// to feed them, their pictures and reports read back.  In a namespace of
// their own, as the names are short; a test file of the tools says
// `using namespace rux_tool_tests;`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "rux_montage.h"

namespace rux_tool_tests {

// The unknown-flow marker of .flo files.
constexpr float kUnknown = 1e10f;

// The path of the built tool program `name`.
std::string tool(const std::string& name);

void write_field(const std::string& path, const rux_flow_field& f);

// The preview pmflow itself makes of a field: r, g, b packed rows.
std::vector<unsigned char> pmflow_preview(const rux_flow_field& f);

// The image file's size and its top-left w x h pixels as r, g, b.
struct loaded_png {
  int file_w = 0;
  int file_h = 0;
  std::vector<unsigned char> rgb;
};
loaded_png load_png(const std::string& path, int w, int h);

// Pixel (x, y) of a loaded picture; a failure (and black) when the picture
// did not load, so that a missing file fails the test instead of reading
// past an empty vector.
rux_rgb pixel(const std::vector<unsigned char>& rgb, int w, int x, int y);

// `s` with the special characters of a regular expression escaped.
std::string escape(const std::string& s);

bool same(rux_rgb a, rux_rgb b);

std::string show(rux_rgb c);

// "name: value" lines of pmflow_eval.
std::map<std::string, std::string> parse_report(const std::string& out);

// The 3 x 2 pair of the metrics tests (errors 1, 2, 4, 6, unscored, 5; the
// last estimate unknown).  See test_pmflow_scores.cpp for the working.
rux_flow_field six_truth();
rux_flow_field six_estimate();

// An 8-bit grey PNG of w x h `values`.
bool write_grey_mask(const std::string& path, int w, int h, const std::vector<uint16_t>& values);

}  // namespace rux_tool_tests
