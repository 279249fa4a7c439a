// Vector paths of the refinement kernels (AVX-512), chosen at run time.
//
// Each routine here does, lane by lane, exactly the single-precision
// operations of the matching per-pixel kernel in rux_pmflow_refine_kernel.cpp,
// in the same order, so its results are bit-identical to that kernel's.  The
// lanes are independent pixels (bilateral filter, outlier removal) or
// independent candidates (weighted median); no sum is ever split or
// reordered.  The routines assume the worker thread runs in the device's
// flush-to-zero mode, as every launch does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../basic/rux_cuda_runtime.h"

// True when this CPU can run the routines below (AVX-512 F and BW), and the
// _vbmi ones (also AVX-512 VBMI).
bool rux_refine_cpu_has_avx512();
bool rux_refine_cpu_has_avx512_vbmi();

// ---------------------------------------------------------------- flow bilateral filter

// Window radius and run length of the vector bilateral filter.
static const int RUX_BLF_SIMD_RADIUS = 16;
static const int RUX_BLF_SIMD_RUN = 64;   // output pixels per run of one row
// Colour weights are looked up by byte difference k = 0..63; every larger
// difference is clamped to 63, whose weight must be 0.
static const int RUX_BLF_SIMD_TABLE = 64;

// The inputs of the bilateral filter re-laid for the vector path: one plane
// per quantity, with a border of RUX_BLF_SIMD_RADIUS rows above and below and
// at least as many columns left and right, more on the right so that the last
// run of a row (which may reach past the row) stays inside the planes.
// Pixel (x, y) of the level is element origin + y * stride + x of every plane.
// A position outside the level, or whose flow is invalid, has skip = 255 and
// u = v = -0.0f: its weight comes out +0 and its products -0, and adding -0
// leaves any sum bit for bit as it is, exactly as the kernel's skip does.
struct rux_blf_planes {
  int w = 0;
  int h = 0;
  size_t stride = 0;  // elements per padded row
  size_t origin = 0;  // index of pixel (0, 0)
  // Colour channels of image 1, each byte stored as byte ^ 0x80.
  const uint8_t* red = nullptr;
  const uint8_t* green = nullptr;
  const uint8_t* blue = nullptr;
  const uint8_t* skip = nullptr;  // 0 or 255
  const float* u = nullptr;
  const float* v = nullptr;
  // Full weight of the tap at offset (i, j) for byte difference k:
  // weights[(|j| * (RADIUS + 1) + |i|) * TABLE + k].
  const float* weights = nullptr;
  // The same tables as byte planes (rux_blf_weight_bytes), for the _vbmi row.
  const uint8_t* weight_bytes = nullptr;
};

// Byte planes of the weight tables: for table t and byte b (little-endian)
// of the float weights[t * TABLE + k], bytes[(t * 4 + b) * TABLE + k].
// `bytes` holds 4 times as many entries as `weights`.
void rux_blf_weight_bytes(const float* weights, uint8_t* bytes);

// Filters row y: writes (sum_u / weight sum, sum_v / weight sum) to out[x]
// for every x of the row whose weight sum is not 0.  Both give the same
// results; the _vbmi one uses weight_bytes and is faster.
void rux_blf_row_avx512(const rux_blf_planes& planes, int y, float2* out);
void rux_blf_row_avx512_vbmi(const rux_blf_planes& planes, int y, float2* out);

// ---------------------------------------------------------------- weighted median

// Most valid entries a window may hold.
static const int RUX_WMF_SIMD_MAX = 96;

// The distinct offsets among the count entries (ox[n], oy[n]), in order of
// first occurrence, into cand_x, cand_y; returns how many.  A repeated
// offset has the same distance sum as its first occurrence, so it can never
// be strictly better and the weighted median need not evaluate it.  The
// arrays are zero from the returned count up to the next multiple of 16.
int rux_wmf_distinct_avx512(const int* ox, const int* oy, int count, int* cand_x, int* cand_y);

// Weighted distance sums of candidates: for c < candidates, sums[c] = fma
// chain over n = 0..count-1 of w[n] * max(|cand_x[c] - ox[n]|,
// |cand_y[c] - oy[n]|), starting from 0, as the scalar kernel forms it.
// candidates is at most RUX_WMF_SIMD_MAX; cand_x, cand_y and sums have room
// for it rounded up to a multiple of 16 (extra lanes are computed, ignored).
void rux_wmf_sums_avx512(const int* cand_x, const int* cand_y, int candidates, const int* ox,
                         const int* oy, const float* w, int count, float* sums);

// ---------------------------------------------------------------- outlier removal

// Radius of the outlier support window.
static const int RUX_OUTLIER_SIMD_RADIUS = 6;
// Columns processed together.
static const int RUX_OUTLIER_SIMD_RUN = 16;

// Offsets of the field as 32-bit planes with a border of RADIUS rows and at
// least RADIUS columns (more on the right for the last run of a row), laid
// out like rux_blf_planes.  Border positions hold RUX_OUTLIER_FAR, an offset
// that agrees with no 16-bit offset.
static const int RUX_OUTLIER_FAR = 1 << 20;
struct rux_outlier_planes {
  int w = 0;
  int h = 0;
  size_t stride = 0;
  size_t origin = 0;
  const int32_t* dx = nullptr;
  const int32_t* dy = nullptr;
};

// Support counts of row y: count[x] = number of positions of the window of
// (x, y) inside the field whose offset is within `tolerance` of that of
// (x, y) in both axes.
void rux_outlier_counts_row_avx512(const rux_outlier_planes& planes, int y, int tolerance,
                                   int* count);
