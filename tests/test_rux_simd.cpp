#include "basic/rux_simd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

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

TEST(SimdPaths, APathThisCpuCannotRunIsRefusedAndNothingChanges) {
  const rux_simd::path before = rux_simd::active();
  // Bit 40 is no target of any architecture.
  EXPECT_THROW(rux_simd::set_active(int64_t{1} << 40), std::invalid_argument);
  EXPECT_EQ(before, rux_simd::active());
}

// PMFLOW_SIMD is applied by pmflow at start, before any file is read: a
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

}  // namespace
