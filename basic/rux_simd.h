// Run-time choice between the vectorised kernel paths and the portable
// scalar ones.
//
// Vector paths are written for AVX-512, in functions compiled for the
// subsets each uses, and are only entered when the CPU has those subsets.
// cpu_has_avx512() below checks F, BW, VL, DQ and VPOPCNTDQ, what the
// PatchMatch search needs; the census and image kernels enter their paths
// on the same check (use_avx512()).  The refinement kernels check their own
// subsets (rux_pmflow_refine_simd.cpp): F, BW and CD, and VBMI, when the CPU
// has it, for a variant of some routines.  Every vector path computes, lane
// by lane, the same sequence of single-precision operations as the scalar
// kernel of its pixel, so both paths give bit-identical results; the scalar
// kernels stay the statement of each algorithm and the path of every other
// CPU.
//
// The scalar paths can be forced: by tests, to compare the two paths, and by
// setting the environment variable PMFLOW_SCALAR to 1 (read once), to time
// or check a whole run without the vector code.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

// GCC 12's own AVX-512 intrinsics start several results from
// _mm512_undefined_*(), a self-initialised variable, and then warn about it
// where they are inlined (compiler bug 105593, fixed in GCC 13).  Vector
// functions are bracketed by these two macros; nothing in them reads such a
// value.
#define RUX_SIMD_WARNINGS_OFF                                  \
  _Pragma("GCC diagnostic push")                               \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
          _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define RUX_SIMD_WARNINGS_ON _Pragma("GCC diagnostic pop")

namespace rux_simd {

// True when the CPU runs the AVX-512 subsets the vector paths use.
inline bool cpu_has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vpopcntdq");
  }();
  return ok;
#else
  return false;
#endif
}

// 1 = scalar paths forced, 0 = vector paths allowed.
inline std::atomic<int>& scalar_forced_flag() {
  static std::atomic<int> flag([] {
    const char* env = std::getenv("PMFLOW_SCALAR");
    return env != nullptr && std::strcmp(env, "1") == 0 ? 1 : 0;
  }());
  return flag;
}

// Forces (true) or releases (false) the scalar paths for later launches.
inline void force_scalar(bool on) { scalar_forced_flag().store(on ? 1 : 0); }

// Whether the scalar kernels are forced.
inline bool scalar_forced() { return scalar_forced_flag().load() != 0; }

// Whether launches take the AVX-512 paths.
inline bool use_avx512() { return !scalar_forced() && cpu_has_avx512(); }

// Scalar paths for the lifetime of the object; the previous choice after.
class scoped_scalar {
 public:
  explicit scoped_scalar(bool on = true) : saved_(scalar_forced_flag().load()) { force_scalar(on); }
  ~scoped_scalar() { scalar_forced_flag().store(saved_); }
  scoped_scalar(const scoped_scalar&) = delete;
  scoped_scalar& operator=(const scoped_scalar&) = delete;

 private:
  int saved_;
};

}  // namespace rux_simd
