// tools/accuracy_report.sh: a failed case is named and fails the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_tools.h"

using namespace rux_tool_tests;  // NOLINT(build/namespaces)

TEST(AccuracyReport, AFailedCaseIsNamedAndTheReportFails) {
  // One dataset of two cases: one that runs, one whose second frame is cut.
  rux_temp_dir dir;
  const std::string data = dir.file("data");
  for (const char* name : {"good", "cut"}) {
    const std::string folder = data + "/set/" + name;
    const rux_command_result r = rux_run_command({tool("pmflow_sample"), folder, "32", "24"});
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(0, std::rename((folder + "/truth.flo").c_str(), (folder + "/gt.flo").c_str()));
  }
  const std::vector<unsigned char> frame2 = rux_read_file(data + "/set/cut/frame2.png");
  ASSERT_TRUE(rux_write_bytes(data + "/set/cut/frame2.png",
                              std::vector<unsigned char>(frame2.begin(), frame2.begin() + 100)));
  const std::string here = __FILE__;
  const std::string script = here.substr(0, here.rfind('/')) + "/../tools/accuracy_report.sh";
  const std::string build = std::string(PMFLOW_TOOLS_DIR).substr(0, std::string(PMFLOW_TOOLS_DIR).rfind('/'));
  const rux_command_result r =
      rux_run_command({"/bin/bash", script, "-b", build, data, dir.file("out")});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("accuracy_report.sh: 1 of 2 cases failed: set/cut")) << r.err;
  // The table marks the failed row and averages over the scored case only.
  EXPECT_NE(std::string::npos, r.out.find("| set | cut | - | gt.flo | FAILED: pmflow |")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("| **set mean** | 1 case |")) << r.out;
  EXPECT_TRUE(rux_file_exists(dir.file("out/set_good.flo")));
}
