// pmflow_sample (tools/pmflow_sample.cpp), run as a subprocess from the
// build's tool folder: a generated pair with its true flow, and bad
// arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

TEST(PmflowSampleTool, WritesAPairWithTruth) {
  rux_temp_dir dir;
  // The tool is run as a subprocess from the build's tool folder, named by the PMFLOW_TOOLS_DIR
  // macro.
  const std::string tool = std::string(PMFLOW_TOOLS_DIR) + "/pmflow_sample";
  const std::string folder = dir.file("nested/sample");
  const rux_command_result r = rux_run_command({tool, folder, "64", "48"});
  ASSERT_EQ(0, r.status) << r.out;
  // The tool's output must name the folder it wrote to.
  EXPECT_NE(std::string::npos, r.out.find(folder));
  const rux_read_png_result f1 = rux_read_test_png(folder + "/frame1.png");
  const rux_read_png_result f2 = rux_read_test_png(folder + "/frame2.png");
  EXPECT_EQ(64, f1.width);
  EXPECT_EQ(48, f1.height);
  EXPECT_EQ(64, f2.width);
  const rux_test_flo truth = rux_read_test_flo(folder + "/truth.flo");
  ASSERT_EQ(64, truth.w);
  ASSERT_EQ(48, truth.h);
  ASSERT_EQ(64u * 48u * 2u, truth.uv.size());
  EXPECT_EQ(2.0f, truth.uv[0]) << "background u at the corner";
  EXPECT_EQ(1.0f, truth.uv[1]) << "background v at the corner";
  // Pixel (32, 24), the middle of the 64 x 48 frame, with u and v interleaved: 2 * (24 * 64 + 32)
  // = 3136.
  const size_t centre = 2 * (24 * 64 + 32);
  EXPECT_EQ(-3.0f, truth.uv[centre]) << "layer u at the centre";
  EXPECT_EQ(2.0f, truth.uv[centre + 1]) << "layer v at the centre";

  // Four refused command lines: no arguments, a width of 66, no height, and a width that is not a
  // number.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{tool}, {tool, folder, "66", "48"}, {tool, folder, "64"},
        {tool, folder, "x", "48"}}) {
    // Exit status 2 is expected for each; the argument count in the message tells the cases apart.
    EXPECT_EQ(2, rux_run_command(bad).status) << bad.size();
  }
}

}  // namespace
