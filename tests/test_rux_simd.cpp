#include "basic/rux_simd.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basic/rux_image_kernels_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_blf_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_census_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_cost_simd.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_median_simd.h"
#include "support/rux_test_process.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SimdPaths, RunnablePathsAreBuiltPathsStartingWithThePlainKernels) {
  const std::vector<rux_simd::path> built = rux_simd::built_paths();
  const std::vector<rux_simd::path> runnable = rux_simd::runnable_paths();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(rux_simd::plain, built.front());
  EXPECT_EQ(rux_simd::plain, runnable.front());
  EXPECT_STREQ("scalar", rux_simd::path_name(rux_simd::plain));
  for (const rux_simd::path p : runnable) {
    EXPECT_NE(std::string("unknown"), rux_simd::path_name(p));
    bool in_built = false;
    for (const rux_simd::path b : built) in_built = in_built || b == p;
    EXPECT_TRUE(in_built) << rux_simd::path_name(p);
  }
}

TEST(SimdPaths, ScopedPathSelectsEachRunnablePathAndRestoresThePrevious) {
  const rux_simd::path before = rux_simd::active();
  for (const rux_simd::path p : rux_simd::runnable_paths()) {
    SCOPED_TRACE(rux_simd::path_name(p));
    {
      const rux_simd::scoped_path outer(p);
      EXPECT_EQ(p, rux_simd::active());
      EXPECT_EQ(p != rux_simd::plain, rux_simd::vectors());
      {
        const rux_simd::scoped_path inner(rux_simd::plain);
        EXPECT_FALSE(rux_simd::vectors());
        EXPECT_FALSE(rux_simd::avx512_active());
      }
      EXPECT_EQ(p, rux_simd::active());
    }
    EXPECT_EQ(before, rux_simd::active());
  }
}

// The best target Highway's dispatch would take now, by its path name
// ("scalar" when none of the paths' targets is left to it).
std::string highway_best() {
  const int64_t supported = hwy::SupportedTargets();
  const std::vector<rux_simd::path> built = rux_simd::built_paths();
  for (auto it = built.rbegin(); it != built.rend(); ++it) {
    if (*it != rux_simd::plain && (supported & *it) != 0) return rux_simd::path_name(*it);
  }
  return "scalar";
}

// What a dispatched function of the library sees: the float lanes of the
// target it runs on (a plane stride of one pixel and radius 0 is one vector).
size_t dispatched_lanes() { return rux_image_simd::gauss_plane_stride(1, 0); }

// Float lanes of each x86-64 path's target (the plain path: Highway's
// single-lane static target); 0 for the paths of other architectures.
size_t x86_lanes(const std::string& name) {
  const std::pair<const char*, size_t> table[] = {
      {"scalar", 1}, {"sse4", 4}, {"avx2", 8}, {"avx512", 16}, {"avx512_vbmi", 16}};
  for (const auto& e : table) {
    if (name == e.first) return HWY_ARCH_X86 ? e.second : 0;
  }
  return 0;
}

// While a path is active, Highway's dispatch takes that path's target and
// nothing better; on the plain path it has no vector target at all.
TEST(SimdPaths, HighwayDispatchesWithinTheActivePath) {
  for (const rux_simd::path p : rux_simd::runnable_paths()) {
    const std::string name = rux_simd::path_name(p);
    SCOPED_TRACE(name);
    const rux_simd::scoped_path scope(p);
    EXPECT_EQ(name, highway_best());
    if (x86_lanes(name) != 0) {
      EXPECT_EQ(x86_lanes(name), dispatched_lanes());
    }
  }
}

// Every vector header's entry points, taken as the launchers take them.
struct entry_point {
  const char* name;
  const void* (*take)();
};
template <typename F>
const void* as_address(F f) {
  return reinterpret_cast<const void*>(f);
}
const entry_point kEntryPoints[] = {
    {"rux_image_simd::gauss_band", [] { return as_address(rux_image_simd::gauss_band_of_target()); }},
    {"rux_image_simd::resize_row", [] { return as_address(rux_image_simd::resize_row_of_target()); }},
    {"rux_census_simd::gray_row", [] { return as_address(rux_census_simd::gray_row_of_target()); }},
    {"rux_census_simd::census_row",
     [] { return as_address(rux_census_simd::census_row_of_target()); }},
    {"rux_median_simd::wmf_row", [] { return as_address(rux_median_simd::wmf_row_of_target()); }},
    {"rux_median_simd::outlier_counts_row",
     [] { return as_address(rux_median_simd::outlier_counts_row_of_target()); }},
    {"rux_blf_simd::fill_row", [] { return as_address(rux_blf_simd::fill_row_of_target()); }},
    {"rux_blf_simd::weight_bytes", [] { return as_address(rux_blf_simd::weight_bytes_of_target()); }},
    {"rux_blf_simd::row", [] { return as_address(rux_blf_simd::row_of_target()); }},
    {"rux_cost_simd::cost16_sets", [] { return as_address(rux_cost_simd::cost16_sets_of_target()); }},
    {"rux_cost_simd::costs16_one_source",
     [] { return as_address(rux_cost_simd::costs16_one_source_of_target()); }},
    {"rux_cost_simd::refine16", [] { return as_address(rux_cost_simd::refine16_of_target()); }},
};

// An entry point taken under a vector path is that path's own function: the
// same each time it is taken under the path, another under every other
// path (never the dispatcher's first-call entry, which is one function for
// all of them).
TEST(SimdPaths, EveryEntryPointIsTheFunctionOfThePathInForce) {
  std::vector<rux_simd::path> vector_paths;
  for (const rux_simd::path p : rux_simd::runnable_paths()) {
    if (p != rux_simd::plain) vector_paths.push_back(p);
  }
  if (vector_paths.size() < 2) GTEST_SKIP() << "this CPU runs fewer than two vector paths";
  for (const entry_point& e : kEntryPoints) {
    SCOPED_TRACE(e.name);
    std::vector<const void*> taken;
    for (const rux_simd::path p : vector_paths) {
      const rux_simd::scoped_path scope(p);
      const void* first = e.take();
      EXPECT_EQ(first, e.take()) << rux_simd::path_name(p);
      for (const void* other : taken) EXPECT_NE(other, first) << rux_simd::path_name(p);
      taken.push_back(first);
    }
  }
}

TEST(SimdPaths, APathThisCpuCannotRunIsRefusedAndNothingChanges) {
  const rux_simd::path before = rux_simd::active();
  // Bit 40 is no target of any architecture.
  EXPECT_THROW(rux_simd::set_active(int64_t{1} << 40), std::invalid_argument);
  EXPECT_EQ(before, rux_simd::active());
}

// What a process started with PMFLOW_SIMD=<value> runs: its paths and the
// one launches take, on standard error, then exit status 0.
void print_paths_and_exit() {
  std::string text = "runs:";
  for (const rux_simd::path p : rux_simd::runnable_paths()) text += std::string(" ") + rux_simd::path_name(p);
  text += std::string("; active: ") + rux_simd::path_name(rux_simd::active());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(0);
}

// PMFLOW_SIMD=<path> makes the process behave as on a CPU whose best target
// is that path: the paths above it are not runnable (their tests skip) and
// launches take it by default.  Each case runs in a fresh process (the
// variable is read once, when the process first asks).
class SimdCeiling : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old = std::getenv("PMFLOW_SIMD");
    if (old != nullptr) saved_ = old;
  }
  // Whether the test run itself has PMFLOW_SIMD set.
  bool limited_run() const { return saved_.has_value(); }
  void TearDown() override {
    if (saved_) {
      ::setenv("PMFLOW_SIMD", saved_->c_str(), 1);
    } else {
      ::unsetenv("PMFLOW_SIMD");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(SimdCeiling, EachPathLimitsTheWholeProcess) {
  // A death test's child runs this body again from the start, in the
  // environment of its case: the cases are therefore the build's paths,
  // which no environment changes, not the runnable ones.
  const std::vector<rux_simd::path> runnable = rux_simd::runnable_paths();
  auto is_runnable = [&](rux_simd::path p) {
    return std::find(runnable.begin(), runnable.end(), p) != runnable.end();
  };
  std::string below;  // the names up to and including the path
  for (const rux_simd::path p : rux_simd::built_paths()) {
    const std::string name = rux_simd::path_name(p);
    below += " " + name;
    SCOPED_TRACE(name);
    ::setenv("PMFLOW_SIMD", name.c_str(), 1);
    // A path this process cannot run (the CPU lacks it, or a PMFLOW_SIMD of
    // the test run itself is below it) runs what the CPU has up to it,
    // which this process cannot tell: the child must only start and end.
    const std::string want = is_runnable(p) ? "runs:" + below + "; active: " + name + "\n" : "";
    EXPECT_EXIT(print_paths_and_exit(), ::testing::ExitedWithCode(0), want);
  }
  // A value that names no path limits nothing (pmflow refuses it at start):
  // the child runs the best path of the CPU, this process's best unless the
  // test run itself is limited.
  ::setenv("PMFLOW_SIMD", "bogus", 1);
  EXPECT_EXIT(print_paths_and_exit(), ::testing::ExitedWithCode(0),
              limited_run() ? std::string()
                            : std::string("active: ") + rux_simd::path_name(runnable.back()));
}

// What a process started with PMFLOW_SIMD=<value> dispatches to before
// anything asks rux_simd: Highway's best target and the lanes a dispatched
// function of the library runs with, on standard error, then status 0.
void print_dispatch_and_exit() {
  const std::string best = highway_best();
  const size_t lanes = dispatched_lanes();
  std::fprintf(stderr, "highway: %s; lanes: %zu\n", best.c_str(), lanes);
  std::exit(0);
}

// The ceiling is Highway's own from the start of the process: a dispatch
// that never goes through rux_simd obeys it too, "scalar" included.
TEST_F(SimdCeiling, EveryDispatchObeysItFromTheStart) {
  const std::vector<rux_simd::path> runnable = rux_simd::runnable_paths();
  for (const rux_simd::path p : rux_simd::built_paths()) {
    const std::string name = rux_simd::path_name(p);
    SCOPED_TRACE(name);
    ::setenv("PMFLOW_SIMD", name.c_str(), 1);
    std::string want;  // as in EachPathLimitsTheWholeProcess: only start and end
    if (std::find(runnable.begin(), runnable.end(), p) != runnable.end()) {
      want = "highway: " + name + "; lanes: ";
      if (x86_lanes(name) != 0) want += std::to_string(x86_lanes(name)) + "\n";
    }
    EXPECT_EXIT(print_dispatch_and_exit(), ::testing::ExitedWithCode(0), want);
  }
}

// PMFLOW_SIMD is checked by pmflow at start, before any file is read: a
// value that is no path of this CPU ends the run with status 2 and names
// the paths it runs; a valid one is taken and the run goes on (here to the
// missing frame).
TEST(SimdPaths, PmflowSimdIsCheckedBeforeAnythingElse) {
  struct Case {
    const char* value;
    int status;
    const char* err;  // part of standard error
  };
  const Case cases[] = {
      {"bogus", 2, "pmflow: PMFLOW_SIMD=bogus is not a code path this CPU runs (it runs: scalar"},
      {"AVX2", 2, "PMFLOW_SIMD=AVX2 is not a code path"},
      {"scalar", 1, "LoadImage:: /nonexistent/a.png: No such file or directory"},
      {"", 1, "LoadImage:: /nonexistent/a.png: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const rux_command_result r = rux_run_pmflow(
        {"/nonexistent/a.png", "/nonexistent/b.png", "/nonexistent/o.flo", "/nonexistent/o.png"},
        {{"PMFLOW_SIMD", c.value}});
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
  // Every runnable path is accepted by its name.
  for (const rux_simd::path p : rux_simd::runnable_paths()) {
    const rux_command_result r = rux_run_pmflow(
        {"/nonexistent/a.png", "/nonexistent/b.png", "/nonexistent/o.flo", "/nonexistent/o.png"},
        {{"PMFLOW_SIMD", rux_simd::path_name(p)}});
    EXPECT_EQ(1, r.status) << rux_simd::path_name(p) << ": " << r.err;
  }
}

// Every tool checks PMFLOW_SIMD as pmflow does: status 2 and the same
// message under its own name, before it reads anything.
TEST(SimdPaths, EveryToolChecksPmflowSimdAsPmflowDoes) {
  for (const char* tool : {"pmflow_color", "pmflow_confidence", "pmflow_eval", "pmflow_montage",
                           "pmflow_sample", "pmflow_sequence", "pmflow_sparsification"}) {
    SCOPED_TRACE(tool);
    const rux_command_result r =
        rux_run_command({std::string(PMFLOW_TOOLS_DIR) + "/" + tool, "/nonexistent/a"},
                        rux_env{{"PMFLOW_SIMD", "bogus"}});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, std::string(tool) +
                                    ": PMFLOW_SIMD=bogus is not a code path this CPU runs (it runs: scalar"))
        << r.err;
  }
}

}  // namespace
