// pmflow_montage (tools/pmflow_montage.cpp), run as a subprocess from the
// build's tool folder: labelled panels side by side, and the fifth panel of
// the consistency mask or the cost.
#include <gtest/gtest.h>
#include <png.h>

#include <limits>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "basic/yv_png_file.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "pmflow/files.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"
#include "support/rux_test_values.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- pmflow_montage

// A w x h RGB frame of one grey level.
static bool write_grey_frame(const std::string& path, int w, int h, unsigned char level) {
  rux_test_png frame;
  frame.width = w;
  frame.height = h;
  frame.color_type = PNG_COLOR_TYPE_RGB;
  frame.samples.assign(static_cast<size_t>(w) * h * 3, level);
  return rux_write_test_png(path, frame);
}

TEST(PmflowMontageTool, WritesFourLabelledPanelsSideBySide) {
  rux_temp_dir dir;
  const int w = 12;
  const int h = 8;
  ASSERT_TRUE(write_grey_frame(dir.file("frame1.png"), w, h, 200));
  rux_flow_field truth =
      rux_test_field(w, h, std::vector<float>(w * h, 2.0f), std::vector<float>(w * h, 0.0f));
  rux_flow_field estimate = truth;
  estimate.u[0] = 10.0f;  // one pixel with an 8 px error
  write_field(dir.file("gt.flo"), truth);
  write_field(dir.file("est.flo"), estimate);

  const rux_command_result r = rux_run_command({tool("pmflow_montage"), dir.file("m.png"), dir.file("frame1.png"),
                                                dir.file("est.flo"), dir.file("gt.flo"), "--name", "case"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int mh = 0;
  int mw = 0;
  ASSERT_TRUE(yv_png_size(dir.file("m.png").c_str(), &mh, &mw));
  EXPECT_EQ(mw, 4 * w + 3 * 4);  // four panels and three gaps, already a multiple of 4
  EXPECT_GT(mh, h + rux_error_legend_height(w));
  // The error panel (the fourth) shows the 8 px pixel in its bin and the rest
  // in the lowest bin, just under the label bar.
  std::vector<unsigned char> rgb(static_cast<size_t>(mw) * mh * 3);
  ASSERT_TRUE(yv_png_load(rgb.data(), dir.file("m.png").c_str(), mh, mw));
  const int bar = mh - (h + rux_error_legend_height(w));
  const int x4 = 3 * (w + 4);
  EXPECT_TRUE(same(pixel(rgb, mw, x4, bar), kRuxErrorBinColour[6]));
  EXPECT_TRUE(same(pixel(rgb, mw, x4 + 1, bar), kRuxErrorBinColour[0]));
  // The first panel is the frame.
  EXPECT_TRUE(same(pixel(rgb, mw, 0, bar), rux_rgb{200, 200, 200}));

  write_field(dir.file("small.flo"), rux_test_field(2, 1, {0, 0}, {0, 0}));
  const rux_command_result bad = rux_run_command({tool("pmflow_montage"), dir.file("m2.png"), dir.file("frame1.png"),
                                                  dir.file("small.flo"), dir.file("gt.flo")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("size mismatch"), std::string::npos) << bad.err;
}

// The fifth panel: the consistency mask in three colours, or the cost on
// its fixed scale; the four panels before it are those of the plain
// montage.
TEST(PmflowMontageTool, FifthPanelShowsConsistencyOrCost) {
  rux_temp_dir dir;
  const int w = 12;
  const int h = 8;
  ASSERT_TRUE(write_grey_frame(dir.file("frame1.png"), w, h, 200));
  const rux_flow_field f =
      rux_test_field(w, h, std::vector<float>(w * h, 2.0f), std::vector<float>(w * h, 0.0f));
  write_field(dir.file("gt.flo"), f);
  std::vector<uint16_t> mask(w * h, 255);
  mask[0] = 0;
  mask[1] = 128;
  ASSERT_TRUE(write_grey_mask(dir.file("c.png"), w, h, mask));
  std::vector<float> cost(w * h, 0.0f);
  cost[0] = std::numeric_limits<float>::quiet_NaN();
  cost[1] = 1.0f;
  pmflow::write_pfm(dir.file("c.pfm"), pmflow::float_image{w, h, cost});

  const std::vector<std::string> base = {tool("pmflow_montage"), dir.file("m.png"),
                                         dir.file("frame1.png"), dir.file("gt.flo"),
                                         dir.file("gt.flo")};
  struct Case {
    const char* option;
    const char* file;
    rux_rgb first, second, rest;
  };
  const Case cases[] = {
      {"--consistency", "c.png", {215, 48, 39}, {150, 150, 150}, {26, 152, 80}},
      {"--cost", "c.pfm", {0, 0, 0}, {215, 48, 39}, {49, 54, 149}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> argv = base;
    argv.push_back(c.option);
    argv.push_back(dir.file(c.file));
    const rux_command_result r = rux_run_command(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int mh = 0;
    int mw = 0;
    ASSERT_TRUE(yv_png_size(dir.file("m.png").c_str(), &mh, &mw));
    EXPECT_EQ(mw, 5 * w + 4 * 4);
    std::vector<unsigned char> rgb(static_cast<size_t>(mw) * mh * 3);
    ASSERT_TRUE(yv_png_load(rgb.data(), dir.file("m.png").c_str(), mh, mw));
    const int bar = mh - (h + rux_error_legend_height(w));
    const int x5 = 4 * (w + 4);
    EXPECT_TRUE(same(pixel(rgb, mw, x5, bar), c.first)) << show(pixel(rgb, mw, x5, bar));
    EXPECT_TRUE(same(pixel(rgb, mw, x5 + 1, bar), c.second)) << show(pixel(rgb, mw, x5 + 1, bar));
    EXPECT_TRUE(same(pixel(rgb, mw, x5 + 5, bar + 3), c.rest));
  }
  // Both options, or a mask of another size, are refused.
  std::vector<std::string> both = base;
  both.insert(both.end(), {"--consistency", dir.file("c.png"), "--cost", dir.file("c.pfm")});
  EXPECT_EQ(2, rux_run_command(both).status);
  ASSERT_TRUE(write_grey_mask(dir.file("small.png"), 4, 4, std::vector<uint16_t>(16, 255)));
  std::vector<std::string> small = base;
  small.insert(small.end(), {"--consistency", dir.file("small.png")});
  const rux_command_result r = rux_run_command(small);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(r.err.find("the mask is 4 x 4, the frame 12 x 8"), std::string::npos) << r.err;
}
