// pmflow_confidence (tools/pmflow_confidence.cpp), run as a subprocess from
// the build's tool folder: the cost beside pmflow's flow bytes, the
// consistency mask of two flows, and pmflow_sparsification's plot of the
// eval reports made from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basic/yv_png_file.h"
#include "pmflow/files.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// pmflow_confidence writes pmflow's flow bytes beside the cost, and the
// consistency mask of two flows; pmflow_sparsification plots eval reports.
TEST(PmflowConfidenceTool, WritesCostFlowMaskAndPlot) {
  rux_temp_dir dir;
  ASSERT_EQ(0, rux_run_command({tool("pmflow_sample"), dir.file("pair"), "64", "48"}).status);
  const std::string f1 = dir.file("pair/frame1.png");
  const std::string f2 = dir.file("pair/frame2.png");
  const rux_command_result c =
      rux_run_command({tool("pmflow_confidence"), f1, f2, dir.file("cost.pfm"), dir.file("f.flo")});
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(0, rux_run_pmflow({f1, f2, dir.file("cmd.flo"), dir.file("cmd.png")}).status);
  EXPECT_EQ(rux_read_file(dir.file("cmd.flo")), rux_read_file(dir.file("f.flo")));
  const pmflow::float_image cost_image = pmflow::read_pfm(dir.file("cost.pfm"));
  EXPECT_EQ(64, cost_image.width);
  EXPECT_EQ(48, cost_image.height);

  ASSERT_EQ(0, rux_run_pmflow({f2, f1, dir.file("back.flo"), dir.file("back.png")}).status);
  const rux_command_result m =
      rux_run_command({tool("pmflow_confidence"), "--consistency", dir.file("cmd.flo"),
                       dir.file("back.flo"), dir.file("mask.png"), dir.file("res.pfm")});
  ASSERT_EQ(m.status, 0) << m.err;
  std::vector<unsigned char> grey(64 * 48 * 3);
  ASSERT_TRUE(yv_png_load(grey.data(), dir.file("mask.png").c_str(), 48, 64));
  int consistent = 0;
  for (size_t i = 0; i < grey.size(); i += 3) {
    ASSERT_TRUE(grey[i] == 0 || grey[i] == 128 || grey[i] == 255) << int(grey[i]);
    consistent += grey[i] == 255;
  }
  EXPECT_GT(consistent, 64 * 48 / 2);  // the sample's motion is estimated well

  const rux_command_result e =
      rux_run_command({tool("pmflow_eval"), dir.file("cmd.flo"), dir.file("pair/truth.flo"),
                       "--cost", dir.file("cost.pfm"), "--backward", dir.file("back.flo")});
  ASSERT_EQ(e.status, 0) << e.err;
  FILE* report = std::fopen(dir.file("eval.txt").c_str(), "w");
  ASSERT_NE(nullptr, report);
  std::fputs(e.out.c_str(), report);
  std::fclose(report);
  const rux_command_result p = rux_run_command(
      {tool("pmflow_sparsification"), dir.file("plot.png"), "--title", "sample",
       dir.file("eval.txt"), dir.file("eval.txt")});
  ASSERT_EQ(p.status, 0) << p.err;
  auto areas = parse_report(p.out);
  EXPECT_EQ(areas["area_cost"], parse_report(e.out)["area_cost"]);  // the mean of equal areas
  int pw = 0, ph = 0;
  ASSERT_TRUE(yv_png_size(dir.file("plot.png").c_str(), &ph, &pw));
  EXPECT_EQ(640, pw);
  EXPECT_EQ(1, rux_run_command({tool("pmflow_sparsification"), dir.file("plot2.png"),
                                dir.file("pair/truth.flo")})
                   .status);
}
