// pmflow_color (tools/pmflow_color.cpp), run as a subprocess from the
// build's tool folder: the preview of a flow file and the error picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basic/rux_flow_color.h"
#include "basic/rux_flow_reader.h"
#include "rux_flow_visual.h"
#include "rux_montage.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"
#include "support/rux_test_values.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- pmflow_color

TEST(PmflowColorTool, PreviewEqualsTheEstimatorsPreviewOfTheSameField) {
  rux_temp_dir dir;
  // 7 x 3 (not a multiple of 4, so the writer's padding shows), vectors in
  // every direction, one unknown and a longest vector of length 5.
  const int w = 7;
  const int h = 3;
  rux_flow_field f = rux_test_field(w, h, std::vector<float>(w * h), std::vector<float>(w * h));
  for (int i = 0; i < w * h; ++i) {
    f.u[i] = static_cast<float>(i % 5) - 2.0f;
    f.v[i] = static_cast<float>(i % 3) - 1.0f;
  }
  f.u[4] = 3.0f;
  f.v[4] = 4.0f;
  f.u[9] = kUnknown;
  write_field(dir.file("f.flo"), f);

  const rux_command_result r = rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("c.png")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const loaded_png out = load_png(dir.file("c.png"), w, h);
  EXPECT_EQ(out.file_w, 8);
  EXPECT_EQ(out.file_h, h);
  EXPECT_EQ(out.rgb, pmflow_preview(f));

  // A fixed maximum equal to the field's own longest vector gives the same
  // picture; twice that maximum gives the colours of the halved vectors.
  const rux_command_result fixed =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("m5.png"), "--max", "5"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(load_png(dir.file("m5.png"), w, h).rgb, pmflow_preview(f));
  const rux_command_result doubled =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("m10.png"), "--max", "10"});
  ASSERT_EQ(doubled.status, 0) << doubled.err;
  const loaded_png m10 = load_png(dir.file("m10.png"), w, h);
  for (int i = 0; i < w * h; ++i) {
    unsigned char expected[3] = {0, 0, 0};
    if (i != 9) rux_flow_color_pixel(f.u[i] * 0.1f, f.v[i] * 0.1f, expected);
    EXPECT_TRUE(same(pixel(m10.rgb, w, i % w, i / w), rux_rgb{expected[0], expected[1], expected[2]}))
        << "pixel " << i;
  }

  // --max-flow is the name pmflow_video and the libraries use, --max its
  // older spelling; 0 under either is automatic (the field's own longest
  // vector), as pmflow_video's --max-flow 0 and the library's max_flow 0.
  const struct {
    std::vector<std::string> option;
    std::vector<unsigned char> expected;
  } spellings[] = {
      {{"--max-flow", "10"}, m10.rgb},
      {{"--max-flow", "0"}, pmflow_preview(f)},
      {{"--max", "0"}, pmflow_preview(f)},
  };
  for (const auto& c : spellings) {
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    const std::string out_path = dir.file("spelt.png");
    std::remove(out_path.c_str());
    const rux_command_result r = rux_run_command(
        {tool("pmflow_color"), dir.file("f.flo"), out_path, c.option[0], c.option[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load_png(out_path, w, h).rgb, c.expected);
  }
}

TEST(PmflowColorTool, VectorsLongerThanTheFixedMaximumAreDarkenedNotWrapped) {
  rux_temp_dir dir;
  write_field(dir.file("f.flo"), rux_test_field(2, 1, {8, 2}, {0, 0}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_color"), dir.file("f.flo"), dir.file("c.png"), "--max", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const loaded_png out = load_png(dir.file("c.png"), 2, 1);
  // Pointing right at the wheel's red; length 2 x the maximum darkens it to
  // 3/4: 255 * 0.75 = 191.25, truncated.  Length 1/2 is half-way to white.
  EXPECT_TRUE(same(pixel(out.rgb, 2, 0, 0), rux_rgb{191, 0, 0})) << show(pixel(out.rgb, 2, 0, 0));
  EXPECT_TRUE(same(pixel(out.rgb, 2, 1, 0), rux_rgb{255, 127, 127})) << show(pixel(out.rgb, 2, 1, 0));
}

TEST(PmflowColorTool, ErrorModeDrawsTheFixedScaleWithLegend) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  const rux_command_result r = rux_run_command(
      {tool("pmflow_color"), "--error", dir.file("est.flo"), dir.file("gt.flo"), dir.file("e.png")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const int h = 2 + rux_error_legend_height(3);
  const loaded_png out = load_png(dir.file("e.png"), 3, h);
  EXPECT_EQ(out.file_h, h);
  // Errors 1, 2, 4 / 6, unscored, 5 fall in bins 3, 4, 5 / 6, black, 6.
  const int bins[6] = {3, 4, 5, 6, -1, 6};
  for (int i = 0; i < 6; ++i) {
    const rux_rgb expected = bins[i] < 0 ? kRuxNotScoredColour : kRuxErrorBinColour[bins[i]];
    EXPECT_TRUE(same(pixel(out.rgb, 3, i % 3, i / 3), expected)) << "pixel " << i;
  }
  // With a mask that leaves out p0, p0 turns black.
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {0, 255, 255, 255, 255, 255}));
  const rux_command_result masked = rux_run_command({tool("pmflow_color"), "--error", dir.file("est.flo"),
                                                     dir.file("gt.flo"), dir.file("em.png"),
                                                     dir.file("mask.png")});
  ASSERT_EQ(masked.status, 0) << masked.err;
  const loaded_png m = load_png(dir.file("em.png"), 3, h);
  EXPECT_TRUE(same(pixel(m.rgb, 3, 0, 0), kRuxNotScoredColour));
  EXPECT_TRUE(same(pixel(m.rgb, 3, 1, 0), kRuxErrorBinColour[4]));
}

TEST(PmflowColorTool, RefusesBadArgumentsAndInputs) {
  rux_temp_dir dir;
  write_field(dir.file("a.flo"), rux_test_field(2, 1, {1, 2}, {0, 0}));
  write_field(dir.file("b.flo"), rux_test_field(1, 2, {1, 2}, {0, 0}));
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.flo"), "not a flow file at all"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // expected in standard error, "" for none
  } cases[] = {
      {{}, 2, ""},
      {{dir.file("a.flo")}, 2, ""},
      {{dir.file("a.flo"), dir.file("o.png"), "--max-flow", "-0.5"}, 2, "--max-flow"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "x"}, 2, "--max"},
      // Accepted by strtod but no usable maximum: negative, not finite,
      // zero or denormal as a float, too large for a float.
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "-1"}, 2, "--max"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e-50"}, 2, "1e-50 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e-40"}, 2, "1e-40 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "1e39"}, 2, "1e39 is not one"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "inf"}, 2, "--max"},
      {{dir.file("a.flo"), dir.file("o.png"), "--max", "nan"}, 2, "--max"},
      {{dir.file("junk.flo"), dir.file("o.png")}, 1, "bad tag"},
      {{dir.file("none.flo"), dir.file("o.png")}, 1, "cannot open"},
      {{"--error", dir.file("a.flo"), dir.file("b.flo"), dir.file("o.png")}, 1, "size mismatch"},
      {{"--error", dir.file("a.flo"), dir.file("junk.flo"), dir.file("o.png")}, 1, "junk.flo"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("pmflow_color")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const rux_command_result r = rux_run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(rux_file_exists(dir.file("o.png")));
  }
  // The smallest normal float is a valid maximum.
  const rux_command_result r = rux_run_command(
      {tool("pmflow_color"), dir.file("a.flo"), dir.file("o.png"), "--max", "1.2e-38"});
  EXPECT_EQ(r.status, 0) << r.err;
}
