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

// The ceiling PMFLOW_SIMD sets for the whole process, as a mask of the
// targets it allows: all of them when unset or not a path name (programs
// report that through apply_environment()), none for "scalar", else the
// named target and every narrower one.
int64_t environment_ceiling() {
  const char* value = std::getenv("PMFLOW_SIMD");
  if (value == nullptr) return ~int64_t{0};
  if (std::strcmp(value, "scalar") == 0) return 0;
  for (const named_target& t : kTargets) {
    if (std::strcmp(value, t.name) == 0) return ~(t.target - 1);
  }
  return ~int64_t{0};
}

// What the CPU runs, the build has and the environment allows, before any
// scoped limit is applied: the process behaves as on a CPU without the
// targets above PMFLOW_SIMD.
int64_t cpu_targets() {
  static const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS & environment_ceiling();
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

// The first use also limits Highway's dispatch to what PMFLOW_SIMD allows:
// without it, HWY_DYNAMIC_DISPATCH would take the CPU's best target while
// active() named a narrower one.
std::atomic<path>& active_path() {
  static std::atomic<path> p([] {
    hwy::SetSupportedTargetsForTest(cpu_targets());
    return best_path();
  }());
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
  if (p != plain) {
    // Dispatch picks the best target that Highway reports as supported:
    // report p and every narrower target (lower priority = higher bit).
    hwy::SetSupportedTargetsForTest(cpu_targets() & ~(p - 1));
  } else {
    hwy::SetSupportedTargetsForTest(cpu_targets());
  }
  active_path().store(p, std::memory_order_relaxed);
}

std::string apply_environment() {
  active();  // limits the dispatch now, before any launch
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
