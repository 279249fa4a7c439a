// Vector path of the flow bilateral filter, one source for every vector
// target (Highway), chosen at run time by rux_simd.
//
// Each lane is one output pixel and does exactly the single-precision
// operations of d_flow_bilateral_filtering (rux_pmflow_refine_kernel.cpp) for
// that pixel, in the same order: window rows outer, columns inner, each
// valid position adding weight * u, weight * v and weight to its three sums.
// No sum is ever split or reordered, so the results are bit-identical to the
// kernel's.  The routines assume the worker thread runs in the device's
// flush-to-zero mode, as every launch does.  Callers run them on
// rux_simd::vectors().
#pragma once

#include <cstddef>
#include <cstdint>

#include "../basic/rux_cuda_runtime.h"

// Window radius of the filter.
static const int RUX_BLF_SIMD_RADIUS = 16;
// Longest run of output pixels filtered together (the byte lanes of the
// widest vector used); the planes below are padded for runs of this length.
static const int RUX_BLF_SIMD_RUN = 64;
// Colour weights are looked up by byte difference k = 0..63 (tables of 64
// entries); the weight of every difference from RUX_BLF_SIMD_ZERO_FROM on
// must be 0 (larger differences are clamped or looked up as 0).
static const int RUX_BLF_SIMD_TABLE = 64;
static const int RUX_BLF_SIMD_ZERO_FROM = 48;
// Weight tables: one per tap distance (|i|, |j|).
static const int RUX_BLF_SIMD_TABLES = (RUX_BLF_SIMD_RADIUS + 1) * (RUX_BLF_SIMD_RADIUS + 1);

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
  bool all_valid = false;          // no flow value of the level is invalid
  const float* u = nullptr;
  const float* v = nullptr;
  // Full weight of the tap at offset (i, j) for byte difference k:
  // weights[(|j| * (RADIUS + 1) + |i|) * TABLE + k].
  const float* weights = nullptr;
  // The same tables as bytes, in the form the active target looks them up
  // (rux_blf_simd::weight_bytes_fn).
  const uint8_t* weight_bytes = nullptr;
};

namespace rux_blf_simd {

// Fills the planes' row of level row y (0 <= y < h) from image row `texels`
// (w pixels) and flow row `flow`: colours as byte ^ 0x80, and u, v and skip
// as described above (skip 255 and u = v = -0 for an invalid flow value).
// Returns true if the row held an invalid flow value.  The border columns
// are not touched.
using fill_row_fn = bool (*)(const uchar4* texels, const float2* flow, int w, uint8_t* red,
                             uint8_t* green, uint8_t* blue, uint8_t* skip, float* u, float* v);

// The weight tables (RUX_BLF_SIMD_TABLES x TABLE floats) as the bytes the
// target's row reads: 4 x TABLES x TABLE bytes.
using weight_bytes_fn = void (*)(const float* weights, uint8_t* bytes);

// Filters row y: writes (sum_u / weight sum, sum_v / weight sum) to out[x]
// for every x of the row whose weight sum is not 0.
using row_fn = void (*)(const rux_blf_planes& planes, int y, float2* out);

// The routines of the target in force; launchers take them once per launch.
fill_row_fn fill_row_of_target();
weight_bytes_fn weight_bytes_of_target();
row_fn row_of_target();

}  // namespace rux_blf_simd
