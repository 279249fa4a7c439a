/*
 * Helpers that build the tool tests' inputs and read their outputs back. A flow field's u and v
 * vectors are copied into planes from rux_alloc_2, then written as a .flo file or turned into
 * pmflow's colour preview. PNG files are loaded into packed r, g, b vectors, and pixel() reads
 * those vectors but fails the test instead of reading past their end. pmflow_eval's "name: value"
 * report lines are split into a map.
 */
#include "rux_test_tools.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "basic/rux_alloc.h"
#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/yv_png_file.h"
#include "rux_test_files.h"
#include "rux_test_values.h"

namespace rux_tool_tests {

std::string tool(const std::string& name) { return std::string(PMFLOW_TOOLS_DIR) + "/" + name; }

void write_field(const std::string& path, const rux_flow_field& f) {
  float** u = rux_alloc_2<float>(f.h, f.w);
  float** v = rux_alloc_2<float>(f.h, f.w);
  // Precondition: f.u and f.v each hold f.h * f.w floats, row-major; each is copied as one block
  // starting at row 0 of its plane.
  std::copy(f.u.begin(), f.u.end(), u[0]);
  std::copy(f.v.begin(), f.v.end(), v[0]);
  rux_write_flo(path.c_str(), u, v, f.h, f.w);
  rux_free_2(u);
  rux_free_2(v);
}

std::vector<unsigned char> pmflow_preview(const rux_flow_field& f) {
  float** u = rux_alloc_2<float>(f.h, f.w);
  float** v = rux_alloc_2<float>(f.h, f.w);
  unsigned char*** img = rux_alloc_3<unsigned char>(f.h, f.w, 3);
  std::copy(f.u.begin(), f.u.end(), u[0]);
  std::copy(f.v.begin(), f.v.end(), v[0]);
  rux_convert_flow_to_colorshow(img, u, v, f.h, f.w);
  // The preview is taken as one block of w * h * 3 bytes starting at img[0][0]; a 3 x 2 field
  // gives 18 bytes.
  std::vector<unsigned char> rgb(img[0][0], img[0][0] + static_cast<size_t>(f.w) * f.h * 3);
  rux_free_3(img);
  rux_free_2(u);
  rux_free_2(v);
  return rgb;
}

loaded_png load_png(const std::string& path, int w, int h) {
  loaded_png out;
  // An empty rgb means failure either way: it stays empty when the size can't be read, and it is
  // cleared when the load fails. The buffer follows the requested w and h, not the file's size.
  if (!yv_png_size(path.c_str(), &out.file_h, &out.file_w)) return out;
  out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!yv_png_load(out.rgb.data(), path.c_str(), h, w)) out.rgb.clear();
  return out;
}

rux_rgb pixel(const std::vector<unsigned char>& rgb, int w, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * w + x) * 3;
  // For w = 3 and pixel (2, 1), i = (1 * 3 + 2) * 3 = 15, so bytes 15 to 17 are read and rgb needs
  // at least 18.
  if (i + 2 >= rgb.size()) {
    ADD_FAILURE() << "pixel (" << x << ", " << y << ") lies outside the loaded picture ("
                  << rgb.size() << " bytes)";
    return rux_rgb{0, 0, 0};
  }
  return rux_rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::string escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // Each match is replaced by a backslash followed by itself ($&), so "a.b" becomes "a\.b".
  return std::regex_replace(s, special, R"(\$&)");
}

bool same(rux_rgb a, rux_rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string show(rux_rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::map<std::string, std::string> parse_report(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    // Lines are split at their first ": ", and lines without one are skipped. A name that appears
    // twice keeps its last value.
    if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return values;
}

rux_flow_field six_truth() {
  return rux_test_field(3, 2, {0, 1, 100, 10, kUnknown, 3}, {0, 0, 0, 0, kUnknown, 4});
}
rux_flow_field six_estimate() {
  return rux_test_field(3, 2, {1, -1, 104, 10, 0, kUnknown}, {0, 0, 0, 6, 0, kUnknown});
}

bool write_grey_mask(const std::string& path, int w, int h, const std::vector<uint16_t>& values) {
  rux_test_png png;
  png.width = w;
  png.height = h;
  png.color_type = PNG_COLOR_TYPE_GRAY;
  // The samples are stored as uint16_t, but the declared depth is 8 bits.
  png.bit_depth = 8;
  png.samples = values;
  return rux_write_test_png(path, png);
}

}  // namespace rux_tool_tests
