#include "rux_simd.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <hwy/targets.h>

namespace rux_simd {
namespace {

// The named vector targets, best first.
struct named_target {
  path target;
  const char* name;
};
constexpr named_target kTargets[] = {
#if HWY_ARCH_X86
    {HWY_AVX3_DL, "avx512_vbmi"}, {HWY_AVX3, "avx512"}, {HWY_AVX2, "avx2"}, {HWY_SSE4, "sse4"},
#elif HWY_ARCH_ARM
    {HWY_SVE2_128, "sve2_128"}, {HWY_SVE_256, "sve_256"}, {HWY_SVE2, "sve2"},
    {HWY_SVE, "sve"},           {HWY_NEON, "neon"},
#endif
};

// The targets PMFLOW_SIMD rules out for the whole process, as a mask of
// Highway targets: none when unset or not a path name (programs report
// that through apply_environment()), every vector target for "scalar",
// else every target better than the named one.
int64_t environment_disabled() {
  const char* value = std::getenv("PMFLOW_SIMD");
  if (value == nullptr) return 0;
  if (std::strcmp(value, "scalar") == 0) return ~int64_t{0};
  for (const named_target& t : kTargets) {
    if (std::strcmp(value, t.name) == 0) return t.target - 1;
  }
  return 0;
}

// What the CPU runs and the build has, the targets above PMFLOW_SIMD
// excluded.  The first call hands the ceiling to Highway itself
// (hwy::DisableTargets, its switch for targets a process must not use), so
// every HWY_DYNAMIC_DISPATCH of the process obeys it, whatever code path
// is active and whether or not it ever asks rux_simd: the process behaves
// as on a CPU without those targets.  With every target ruled out
// ("scalar"), Highway keeps only its static target, the single-lane
// HWY_SCALAR of the x86-64 build.
int64_t cpu_targets() {
  static const int64_t targets = [] {
    hwy::DisableTargets(environment_disabled());
    const int64_t t = hwy::SupportedTargets() & HWY_TARGETS;
    // Highway 1.0's SupportedTargets(), while no supported set is given
    // to it, detects the CPU again and points the dispatch at everything
    // the CPU has, disabled targets included, until the next change of
    // the targets: the call above just did.  Given the set (never 0: the
    // static target is in it), the dispatch stays within it whoever asks.
    hwy::SetSupportedTargetsForTest(t);
    return t;
  }();
  return targets;
}
bool cpu_has_avx512_subsets() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vpopcntdq");
  }();
  return ok;
#else
  return false;
#endif
}

bool cpu_has_vbmi() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi");
  }();
  return ok;
#else
  return false;
#endif
}

path best_path() {
  for (const named_target& t : kTargets) {
    if ((cpu_targets() & t.target) != 0) return t.target;
  }
  return plain;
}

// What Highway's dispatch may take while path p is active: p and every
// narrower target the process runs; on the plain path only Highway's static
// target (no vector target of the list above).
int64_t dispatch_targets(path p) {
  if (p == plain) return HWY_STATIC_TARGET;
  return cpu_targets() & ~(p - 1);  // lower priority = higher bit
}

std::atomic<path>& active_path() {
  static std::atomic<path> p(best_path());
  return p;
}

}  // namespace

const char* path_name(path p) {
  if (p == plain) return "scalar";
  for (const named_target& t : kTargets) {
    if (t.target == p) return t.name;
  }
  return "unknown";
}

std::vector<path> built_paths() {
  std::vector<path> paths{plain};
  for (auto it = std::rbegin(kTargets); it != std::rend(kTargets); ++it) {
    if ((HWY_TARGETS & it->target) != 0) paths.push_back(it->target);
  }
  return paths;
}

std::vector<path> runnable_paths() {
  std::vector<path> paths{plain};
  for (auto it = std::rbegin(kTargets); it != std::rend(kTargets); ++it) {
    if ((cpu_targets() & it->target) != 0) paths.push_back(it->target);
  }
  return paths;
}

path active() { return active_path().load(std::memory_order_relaxed); }

bool vectors() { return active() != plain; }

bool avx512_active() {
#if HWY_ARCH_X86
  const path p = active();
  return (p == HWY_AVX3 || p == HWY_AVX3_DL) && cpu_has_avx512_subsets();
#else
  return false;
#endif
}

bool avx512_vbmi_active() {
#if HWY_ARCH_X86
  return active() == HWY_AVX3_DL && cpu_has_avx512_subsets() && cpu_has_vbmi();
#else
  return false;
#endif
}

void set_active(path p) {
  bool runnable = false;
  for (const path r : runnable_paths()) runnable = runnable || r == p;
  if (!runnable) throw std::invalid_argument(std::string("code path ") + path_name(p) +
                                             " is not runnable on this CPU");
  // The process's ceiling stays in force (hwy::DisableTargets); this
  // limits the dispatch further, to what p allows.
  hwy::SetSupportedTargetsForTest(dispatch_targets(p));
  active_path().store(p, std::memory_order_relaxed);
}

void settle_dispatch() {
  hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
  if (!chosen.IsInitialized()) chosen.Update(hwy::SupportedTargets());
}

std::string apply_environment() {
  const char* value = std::getenv("PMFLOW_SIMD");
  if (value == nullptr || *value == '\0') return "";
  std::string names;
  for (const path p : runnable_paths()) {
    // The ceiling already made the named path the best one.
    if (path_name(p) == std::string(value)) return "";
    names += std::string(names.empty() ? "" : ", ") + path_name(p);
  }
  return std::string("PMFLOW_SIMD=") + value + " is not a code path this CPU runs (it runs: " +
         names + ")";
}

}  // namespace rux_simd
