// End-point error of pmflow on every frame pair of the shared data folder,
// each held under a bound a little above the error measured when the bound
// was set (the value in the comment beside it).
//
// The checksum tests (tests/reference_checksums.txt) pin every byte pmflow
// writes; these bounds are what still guards accuracy once a change gives up
// byte identity on purpose.  A change that makes a pair worse than its bound
// fails here; one that makes pairs clearly better should lower their bounds
// and measured values with it.
//
// Each case runs pmflow and scores its flow with pmflow_eval against gt.flo,
// or against flow_noc.png (the non-occluded pixels of KITTI's own ground
// truth) where the case has one, as tools/accuracy_report.sh does.  Cases are
// skipped when the data folder is absent; a pair missing from a folder that
// exists fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/rux_test_files.h"
#include "support/rux_test_process.h"

namespace {

struct epe_bound {
  const char* pair;  // <dataset>/<case> of the data folder
  double bound;      // mean end-point error allowed, pixels
};

// Measured with the default configuration (vector paths, two threads; the
// flows are the same bytes with any configuration).
const epe_bound kEpeBounds[] = {
    {"flyingchairs/0000000", 5.50 /* measured 5.3193 */},
    {"flyingchairs/0000001", 1.18 /* measured 1.1423 */},
    {"flyingchairs/0000002", 2.30 /* measured 2.2160 */},
    {"kitti2012/000074", 60.0 /* measured 58.1069 (flow_noc.png) */},
    {"kitti2012/000151", 9.30 /* measured 8.9762 (flow_noc.png) */},
    {"middlebury/Dimetrodon", 0.35 /* measured 0.3402 */},
    {"middlebury/Hydrangea", 0.29 /* measured 0.2826 */},
    {"middlebury/RubberWhale", 0.30 /* measured 0.2886 */},
    {"middlebury/Venus", 0.30 /* measured 0.2927 */},
    {"sintel/alley_1_clean_0002", 0.50 /* measured 0.4884 */},
    {"sintel/cave_2_final_0002", 1.77 /* measured 1.7191 */},
    {"sintel/market_5_final_0002", 21.5 /* measured 20.7868 */},
    {"yosemite/yos9_yos10", 0.65 /* measured 0.6262 */},
};

bool data_present() { return rux_file_exists(std::string(PMFLOW_DATA_DIR) + "/README.md"); }

// The value of the "name: value" line of pmflow_eval's report; empty if none.
std::string report_value(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
  }
  return "";
}

class PmflowEpe : public ::testing::TestWithParam<epe_bound> {};

TEST_P(PmflowEpe, WithinBound) {
  if (!data_present()) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  const epe_bound c = GetParam();
  const std::string folder = std::string(PMFLOW_DATA_DIR) + "/" + c.pair;
  ASSERT_TRUE(rux_file_exists(folder + "/frame1.png")) << "no pair " << folder;
  const std::string truth = rux_file_exists(folder + "/flow_noc.png") ? folder + "/flow_noc.png"
                                                                      : folder + "/gt.flo";
  rux_temp_dir dir;
  const rux_command_result run = rux_run_pmflow(
      {folder + "/frame1.png", folder + "/frame2.png", dir.file("flow.flo"), dir.file("flow.png")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const rux_command_result score = rux_run_command(
      {std::string(PMFLOW_TOOLS_DIR) + "/pmflow_eval", dir.file("flow.flo"), truth});
  ASSERT_EQ(score.status, 0) << score.out << score.err;
  const std::string epe_text = report_value(score.out, "epe_px");
  ASSERT_FALSE(epe_text.empty()) << "no epe_px in pmflow_eval's report:\n" << score.out;
  ASSERT_GT(std::atoll(report_value(score.out, "scored_pixels").c_str()), 0) << score.out;
  const double epe = std::atof(epe_text.c_str());
  EXPECT_LE(epe, c.bound) << c.pair << " against " << truth << ": mean end-point error " << epe_text
                          << " px, bound " << c.bound << " px";
  std::printf("%s: mean end-point error %s px (bound %.2f px)\n", c.pair, epe_text.c_str(),
              c.bound);
}

// Test names: the pair with '/' as '_' (sintel_alley_1_clean_0002).
std::string pair_test_name(const ::testing::TestParamInfo<epe_bound>& info) {
  std::string name = info.param.pair;
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Data, PmflowEpe, ::testing::ValuesIn(kEpeBounds), pair_test_name);

// Every pair of the data folder has an accuracy bound above and a line in
// the checksum file, so a pair added to the folder is not left unguarded.
TEST(PmflowDataPairs, EveryPairHasABoundAndReferenceChecksums) {
  if (!data_present()) GTEST_SKIP() << "no data folder at " << PMFLOW_DATA_DIR;
  std::set<std::string> bounded;
  for (const epe_bound& c : kEpeBounds) bounded.insert(c.pair);
  std::set<std::string> recorded;
  std::ifstream checksums(PMFLOW_CHECKSUMS);
  ASSERT_TRUE(checksums) << "cannot read " << PMFLOW_CHECKSUMS;
  std::string line;
  while (std::getline(checksums, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string flo, png, pair;
    fields >> flo >> png >> pair;
    recorded.insert(pair);
  }
  std::vector<std::string> pairs;
  for (const std::string& dataset : rux_list_dir(PMFLOW_DATA_DIR)) {
    const std::string dataset_dir = std::string(PMFLOW_DATA_DIR) + "/" + dataset;
    for (const std::string& name : rux_list_dir(dataset_dir)) {
      if (rux_file_exists(dataset_dir + "/" + name + "/frame1.png")) {
        pairs.push_back(dataset + "/" + name);
      }
    }
  }
  ASSERT_FALSE(pairs.empty()) << "no frame pairs under " << PMFLOW_DATA_DIR;
  for (const std::string& pair : pairs) {
    EXPECT_EQ(bounded.count(pair), 1u) << pair << " has no end-point-error bound";
    EXPECT_EQ(recorded.count(pair), 1u) << pair << " has no line in " << PMFLOW_CHECKSUMS;
  }
}

}  // namespace
