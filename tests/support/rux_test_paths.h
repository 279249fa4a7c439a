// The code paths of the kernels, as tests choose them, and parameterised
// suites that run each case on each path with a given number of worker
// threads.
//
// Launchers take the best vector path the CPU has unless limited
// (basic/rux_simd.h); the plain kernels run everywhere.  A test names the
// path it wants; a path the CPU lacks is skipped with the reason, never
// silently replaced by another.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "basic/rux_simd.h"

// A code path as tests name it (see basic/rux_simd.h).
struct rux_test_path {
  rux_simd::path value;
};
inline bool operator==(rux_test_path a, rux_test_path b) { return a.value == b.value; }
inline bool operator!=(rux_test_path a, rux_test_path b) { return a.value != b.value; }
inline constexpr rux_test_path rux_scalar_path{rux_simd::plain};

// "scalar", "sse4", "avx2", "avx512", "avx512_vbmi", "neon", ...
const char* rux_test_path_name(rux_test_path path);
void PrintTo(rux_test_path path, std::ostream* os);

// Whether this CPU runs the path.
bool rux_test_path_available(rux_test_path path);

// Every path this build has, the plain kernels first: suites run each case
// on each of them and skip, with the reason, those this CPU cannot run.
std::vector<rux_test_path> rux_test_paths();

// The best path this CPU runs.
rux_test_path rux_best_test_path();

// Launches take `path` for the lifetime of the object; the previous choice
// after, however the scope is left.  The path must be available.
class rux_scoped_path {
 public:
  explicit rux_scoped_path(rux_test_path path) : guard_(path.value) {}

 private:
  rux_simd::scoped_path guard_;
};

// ---------------------------------------------------------------- test names

// Parts of a test name: letters, digits and underscores only ('-' becomes
// 'm', '.' becomes 'p', anything else '_').
std::string rux_name_part(const std::string& text);
std::string rux_name_part(double value);  // 0.5 -> "0p5", -3 -> "m3"

// The name of a case in test names: what gtest prints for it (a case
// struct has a PrintTo() next to it that prints a short name), made a name
// part.
template <class Case>
std::string rux_case_name(const Case& c) {
  return rux_name_part(::testing::PrintToString(c));
}

// Name generator (the fourth argument of INSTANTIATE_TEST_SUITE_P) that
// names each test after its case.
struct rux_case_namer {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return rux_case_name(info.param);
  }
};

// A case that is only a name, for suites whose tests make their own
// inputs; the name may be empty.
struct rux_named_case {
  const char* name;
};
void PrintTo(const rux_named_case& c, std::ostream* os);
inline std::string rux_case_name(const rux_named_case& c) {
  return rux_name_part(std::string(c.name));
}

// ---------------------------------------------------------------- path suites

// One run of a case: the case, the path (none: the launchers choose, as in
// a normal run) and the worker threads (0: as many as the process has).
template <class Case>
struct rux_run {
  Case c;
  std::optional<rux_test_path> path;
  int threads;
};

// "<path>_t<threads>", each part left out where not chosen.
std::string rux_run_suffix(const std::optional<rux_test_path>& path, int threads);
// "<path> path, <n> threads", or what the launchers choose.
std::string rux_run_text(const std::optional<rux_test_path>& path, int threads);

template <class Case>
void PrintTo(const rux_run<Case>& r, std::ostream* os) {
  *os << ::testing::PrintToString(r.c) << ", " << rux_run_text(r.path, r.threads);
}

// Every case on every path with every thread count, cases outermost.
template <class Case>
std::vector<rux_run<Case>> rux_runs(const std::vector<Case>& cases,
                                    const std::vector<rux_test_path>& paths,
                                    const std::vector<int>& threads) {
  std::vector<rux_run<Case>> runs;
  for (const Case& c : cases) {
    for (const rux_test_path p : paths) {
      for (const int t : threads) runs.push_back(rux_run<Case>{c, p, t});
    }
  }
  return runs;
}
// Every case with every thread count on the path the launchers choose.
template <class Case>
std::vector<rux_run<Case>> rux_runs(const std::vector<Case>& cases,
                                    const std::vector<int>& threads) {
  std::vector<rux_run<Case>> runs;
  for (const Case& c : cases) {
    for (const int t : threads) runs.push_back(rux_run<Case>{c, std::nullopt, t});
  }
  return runs;
}

// Names a run "<case>_<path>_t<threads>", parts left out where not chosen.
struct rux_run_namer {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<rux_run<Case>>& info) const {
    const std::string c = rux_case_name(info.param.c);
    const std::string rest = rux_run_suffix(info.param.path, info.param.threads);
    if (c.empty()) return rest.empty() ? "default" : rest;
    return rest.empty() ? c : c + "_" + rest;
  }
};

// Fixture of a suite of rux_run<Case>: each test runs on its path with its
// threads, restored when the test ends however it ends; a path the CPU
// lacks skips the test.
template <class Case>
class rux_path_suite : public ::testing::TestWithParam<rux_run<Case>> {
 protected:
  void SetUp() override {
    if (path() && !rux_test_path_available(*path())) {
      GTEST_SKIP() << "this CPU cannot run the " << rux_test_path_name(*path()) << " path";
    }
    if (path()) path_guard_.emplace(*path());
    threads_guard_.emplace(threads());
  }
  void TearDown() override {
    threads_guard_.reset();
    path_guard_.reset();
  }

  const Case& test_case() const { return this->GetParam().c; }
  const std::optional<rux_test_path>& path() const { return this->GetParam().path; }
  int threads() const { return this->GetParam().threads; }

 private:
  std::optional<rux_scoped_path> path_guard_;
  std::optional<rux_runtime::scoped_threads> threads_guard_;
};
