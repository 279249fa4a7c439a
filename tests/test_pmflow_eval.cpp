// pmflow_eval (tools/pmflow_eval.cpp), run as a subprocess from the build's
// tool folder: the scores of a flow against a .flo or KITTI truth, the
// sparsification of the trust signals, and a truth of the data folder.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "pmflow/files.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"
#include "support/rux_test_values.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

// ---------------------------------------------------------------- pmflow_eval

TEST(PmflowEvalTool, PrintsTheScoresOfAFloTruth) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  const rux_command_result r = rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = parse_report(r.out);
  // Errors 1, 2, 4, 6, 5 over five scored pixels (see the metrics tests).
  EXPECT_EQ(v["size"], "3x2");
  EXPECT_EQ(v["scored_pixels"], "5");
  EXPECT_EQ(v["unknown_estimates"], "1");
  EXPECT_EQ(v["epe_px"], "3.6000");
  EXPECT_EQ(v["fl_percent"], "40.0000");
  EXPECT_EQ(v["above1_percent"], "80.0000");
  EXPECT_EQ(v["above3_percent"], "60.0000");
  EXPECT_EQ(v["above5_percent"], "20.0000");
  EXPECT_EQ(v.count("aae_deg"), 1u);

  // With a mask keeping p0, p1, p2: errors 1, 2, 4.
  ASSERT_TRUE(write_grey_mask(dir.file("mask.png"), 3, 2, {255, 1, 9, 0, 255, 0}));
  const rux_command_result m =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), dir.file("mask.png")});
  ASSERT_EQ(m.status, 0) << m.err;
  v = parse_report(m.out);
  EXPECT_EQ(v["scored_pixels"], "3");
  EXPECT_EQ(v["epe_px"], "2.3333");
  EXPECT_EQ(v["fl_percent"], "0.0000");
}

TEST(PmflowEvalTool, ScoresAgainstKittiPngTruth) {
  rux_temp_dir dir;
  // Truth (1.5, -2) valid, (0, 0) invalid; estimate (1.5, 2) and (9, 9):
  // one scored pixel with error 4.
  rux_test_png png;
  png.width = 2;
  png.height = 1;
  png.color_type = PNG_COLOR_TYPE_RGB;
  png.bit_depth = 16;
  png.samples = {32768 + 96, 32768 - 128, 1, 32768, 32768, 0};
  ASSERT_TRUE(rux_write_test_png(dir.file("flow_noc.png"), png));
  write_field(dir.file("est.flo"), rux_test_field(2, 1, {1.5f, 9}, {2, 9}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("flow_noc.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parse_report(r.out);
  EXPECT_EQ(v["scored_pixels"], "1");
  EXPECT_EQ(v["epe_px"], "4.0000");
  EXPECT_EQ(v["fl_percent"], "100.0000");
}

TEST(PmflowEvalTool, FailsOnMalformedInputAndSizeMismatch) {
  rux_temp_dir dir;
  write_field(dir.file("a.flo"), rux_test_field(2, 1, {1, 2}, {0, 0}));
  write_field(dir.file("b.flo"), rux_test_field(1, 2, {1, 2}, {0, 0}));
  ASSERT_TRUE(rux_write_text_file(dir.file("junk.flo"), "PIEH but nothing else useful"));
  ASSERT_TRUE(write_grey_mask(dir.file("mask3.png"), 3, 1, {1, 1, 1}));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, ""},
      {{dir.file("a.flo")}, 2, ""},
      {{dir.file("a.flo"), dir.file("b.flo")}, 1, "size mismatch"},
      {{dir.file("junk.flo"), dir.file("a.flo")}, 1, "junk.flo: "},
      {{dir.file("a.flo"), dir.file("junk.flo")}, 1, "junk.flo: "},
      {{dir.file("a.flo"), dir.file("none.flo")}, 1, "cannot open"},
      {{dir.file("a.flo"), dir.file("a.flo"), dir.file("mask3.png")}, 1, "mask is 3 x 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool("pmflow_eval")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const rux_command_result r = rux_run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- trust signals

// pmflow_eval's sparsification on the 3 x 2 pair: a cost equal to the error
// ranks like the oracle; the consistency residual and the rank mean are
// printed beside them; a cost of another size is refused.
TEST(PmflowEvalTool, PrintsTheSparsificationOfTheSignals) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  // Errors 1, 2, 4, 6, unscored, 5.
  pmflow::write_pfm(dir.file("cost.pfm"), pmflow::float_image{3, 2, {1, 2, 4, 6, 0, 5}});
  pmflow::write_pfm(dir.file("other.pfm"), pmflow::float_image{2, 1, {1, 2}});
  write_field(dir.file("back.flo"), rux_test_field(3, 2, {-1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}));
  const rux_command_result r =
      rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), "--cost",
                       dir.file("cost.pfm"), "--backward", dir.file("back.flo")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = parse_report(r.out);
  EXPECT_EQ(v["epe_px"], "3.6000");  // the scores are printed as before
  EXPECT_EQ(v["sparsification_pixels"], "5");
  EXPECT_EQ(v["sparsification_fractions"].substr(0, 15), "0.00 0.05 0.10 ");
  EXPECT_EQ(v["sparsification_oracle"], v["sparsification_cost"]);
  EXPECT_EQ(v["area_oracle"], v["area_cost"]);
  // At 95 % removed one pixel is left: the smallest error for the oracle.
  const std::string oracle = v["sparsification_oracle"];
  EXPECT_EQ(oracle.substr(0, 7), "3.6000 ");
  EXPECT_EQ(oracle.substr(oracle.size() - 7), " 1.0000");
  for (const char* key : {"area_random", "area_consistency", "area_combined"}) {
    ASSERT_EQ(v.count(key), 1u) << key;
    EXPECT_GE(std::stod(v[key]), std::stod(v["area_oracle"])) << key;
  }
  const rux_command_result bad = rux_run_command(
      {tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"), "--cost", dir.file("other.pfm")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("size mismatch: cost 2 x 1, truth 3 x 2"), std::string::npos) << bad.err;
  EXPECT_EQ(rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"),
                             "--alpha", "-1", "--backward", dir.file("back.flo")})
                .status,
            2);
}

// --cost also takes the cost files pmflow_video writes (cost_N.npy,
// (height, width) float32): the same printout as the same cost in a PFM
// file; a .npy of another type or size is refused naming it.
TEST(PmflowEvalTool, ReadsTheNpyCostOfPmflowVideo) {
  rux_temp_dir dir;
  write_field(dir.file("est.flo"), six_estimate());
  write_field(dir.file("gt.flo"), six_truth());
  const std::vector<float> cost = {1, 2, 4, 6, 0, 5};
  pmflow::write_pfm(dir.file("cost.pfm"), pmflow::float_image{3, 2, cost});
  ASSERT_TRUE(rux_write_bytes(dir.file("cost_00001.npy"),
                              rux_npy_bytes("'<f4'", "False", "(2, 3)", cost.data(), 24)));
  const double wide[6] = {1, 2, 4, 6, 0, 5};
  ASSERT_TRUE(rux_write_bytes(dir.file("f8.npy"),
                              rux_npy_bytes("'<f8'", "False", "(2, 3)", wide, sizeof wide)));
  ASSERT_TRUE(rux_write_bytes(dir.file("small.npy"),
                              rux_npy_bytes("'<f4'", "False", "(1, 2)", cost.data(), 8)));
  const auto eval = [&](const std::string& cost_file) {
    return rux_run_command({tool("pmflow_eval"), dir.file("est.flo"), dir.file("gt.flo"),
                            "--cost", dir.file(cost_file)});
  };
  const rux_command_result pfm = eval("cost.pfm");
  const rux_command_result npy = eval("cost_00001.npy");
  ASSERT_EQ(pfm.status, 0) << pfm.err;
  ASSERT_EQ(npy.status, 0) << npy.err;
  EXPECT_EQ(pfm.out, npy.out);
  EXPECT_EQ(parse_report(npy.out)["sparsification_cost"],
            parse_report(npy.out)["sparsification_oracle"]);
  const struct {
    const char* file;
    std::string message;
  } bad[] = {
      {"f8.npy", dir.file("f8.npy") + ": expected little-endian float32 data ('<f4'), got '<f8'"},
      {"small.npy", "size mismatch: cost 2 x 1, truth 3 x 2"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.file);
    const rux_command_result r = eval(c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- shared data

TEST(PmflowEvalOnData, TruthAgainstItselfScoresZeroOverItsKnownPixels) {
  const std::string folder = std::string(PMFLOW_DATA_DIR) + "/middlebury/Hydrangea";
  if (!rux_file_exists(folder + "/gt.flo")) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  const rux_command_result r = rux_run_command({tool("pmflow_eval"), folder + "/gt.flo", folder + "/gt.flo"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = parse_report(r.out);
  // 584 x 388 pixels, 14880 of them unknown (the data folder's description).
  EXPECT_EQ(v["size"], "584x388");
  EXPECT_EQ(v["scored_pixels"], std::to_string(584 * 388 - 14880));
  EXPECT_EQ(v["epe_px"], "0.0000");
  EXPECT_EQ(v["aae_deg"], "0.0000");
  EXPECT_EQ(v["fl_percent"], "0.0000");
}
