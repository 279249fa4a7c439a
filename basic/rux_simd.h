// The one place that knows the CPU: which code path the kernels take.
//
// A path is either the plain per-pixel kernels ("scalar"), which run
// everywhere and are the statement of every algorithm, or one vector target
// of the Highway library: "sse4", "avx2", "avx512", "avx512_vbmi" (AVX-512
// with the Ice Lake extensions: VBMI byte permutes, VPOPCNTDQ, ...) on
// x86-64, "neon", "sve", "sve2" on AArch64.  Vector kernels are written once
// and compiled for every target (HWY_DYNAMIC_DISPATCH picks the one in
// force); each lane performs, in the same order, the single-precision
// operations of the plain kernel of its pixel, so every path gives
// bit-identical results.
//
// By default launches take the best target the CPU runs.  The environment
// variable PMFLOW_SIMD (one of the names above) limits the whole process:
// it behaves as on a CPU that has that target and nothing better, so that
// PMFLOW_SIMD=sse4 runs any program, the tests included, as an SSE4-only
// CPU would (programs check the value at start with apply_environment()).
// The limit is applied through Highway's own target mask
// (hwy::DisableTargets) when the library is loaded, so that every dispatch
// of the process obeys it, whether or not its caller asks this header.
// scoped_path limits a scope further (hwy::SetSupportedTargetsForTest: the
// path and the narrower targets, or only Highway's static target on the
// plain path); tests and benchmarks use it to run each path in turn.
// Choosing a path is done by the one thread that orchestrates, between
// launches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rux_simd {

// A code path: `plain` or one HWY_* target bit.
using path = int64_t;
constexpr path plain = 0;

// "scalar", "sse4", "avx2", "avx512", "avx512_vbmi", "neon", "sve", "sve2",
// "sve_256", "sve2_128"; "unknown" for anything else.
const char* path_name(path p);

// The paths this build has for its architecture, whatever the CPU: plain
// first, then the vector targets from the narrowest to the best.
std::vector<path> built_paths();

// Those of built_paths() that this CPU runs (and PMFLOW_SIMD allows).
std::vector<path> runnable_paths();

// The path launches take now.
path active();

// Whether launches take a vector path (the active path is not plain).
bool vectors();

// Whether the active path is one of the AVX-512 targets and the CPU has the
// subsets that the hand-written AVX-512 kernels use (F, BW, CD, DQ, VL,
// VPOPCNTDQ); _vbmi: the Ice Lake target, and VBMI as well.
bool avx512_active();
bool avx512_vbmi_active();

// Makes `p` the active path: the plain kernels, or vector target p and
// nothing better.  p must be one of runnable_paths().
void set_active(path p);

// Checks PMFLOW_SIMD: "" when unset or a path this CPU runs, else a message
// that names the value and the paths this CPU runs (the process then runs
// as if the variable were unset).
std::string apply_environment();

// Settles Highway's dispatch on the target in force, so that a function
// pointer taken with &HWY_DYNAMIC_DISPATCH(f) is that target's function
// itself rather than the dispatcher's first-call entry (which would choose
// again on every call).  The vector headers' <routine>_of_target() call it.
void settle_dispatch();

// The path for the lifetime of the object; the previous one after.
class scoped_path {
 public:
  explicit scoped_path(path p) : saved_(active()) { set_active(p); }
  ~scoped_path() { set_active(saved_); }
  scoped_path(const scoped_path&) = delete;
  scoped_path& operator=(const scoped_path&) = delete;

 private:
  path saved_;
};

}  // namespace rux_simd
