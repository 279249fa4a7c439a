// Vectorised patch cost: sets of sixteen pixels, one per lane, compiled
// once per Highway target (the sixteen lanes as 16 / Lanes(d) vectors: one
// on AVX-512, two on AVX2, four on SSE4 and NEON) and chosen at run time.
//
// Each lane performs exactly the scalar patch cost of its pixel (the same
// reads, the same table look-ups, the same single-precision multiplications
// and additions in the same order, the same final division), so a lane's
// result is bit-identical to _d_compute_patch_dist.  Lanes are neighbouring
// pixels (or neighbouring rows for the row sweeps of the propagation); what
// differs between lanes is only where they read.
//
// The vector code reads a packed snapshot of the level instead of the four
// textures: one 32-bit word per pixel holding red, green, blue and the census
// code, inside a border that repeats the edge pixels.  A read of the padded
// buffer at (x, y) returns what the clamped texture reads return at (x, y),
// so the vector loops need no clamping.
//
// Callers check rux_simd::vectors() and pm_simd_tables_ok() before taking
// the entry points (rux_cost_simd::cost16_sets_of_target() and the two
// others, at the end), once per launch.  On the AVX-512 targets these
// enter the hand-written pm_avx512_* functions when
// rux_simd::avx512_active() (faster there on the estimator's own flows);
// nothing else calls those.  The pm_avx512_* functions exist only where
// the compiler builds them (RUX_COST_HAND_AVX512): elsewhere they are not
// declared, defined or called.
//
// Files: rux_pmflow_cost_simd.cpp, the portable Highway code and the
// dispatch of its three entry points; rux_pmflow_cost_avx512.cpp, the
// pm_avx512_* routines; rux_pmflow_cost_inputs.cpp, the packing of
// pm_packed_level and the derived tables (pm_set_derived_tables,
// pm_simd_tables_ok).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../basic/rux_cuda_runtime.h"
#include "rux_pmflow_patch_window.h"

// 1 where the hand-written AVX-512 routines are compiled: x86-64 with GCC or
// Clang (intrinsics, target pragmas).  0 elsewhere, where they do not exist.
#if defined(__x86_64__) && defined(__GNUC__)
#define RUX_COST_HAND_AVX512 1
#else
#define RUX_COST_HAND_AVX512 0
#endif

// Both images of a level, packed and padded.
struct pm_packed_level {
  // Border widths in pixels.  Left and right are wider than the patch
  // radius so that whole 16-lane rows starting left of a valid target, or
  // running past the last column, stay inside the buffer.
  static const int PAD_LEFT = 32;
  static const int PAD_RIGHT = 48;
  static const int PAD_Y = 16;
  // Number of samples of one patch and their word offsets from the patch
  // centre, in the order the cost accumulates them (dy outer, dx inner).
  static const int SAMPLES = pm_patch_window::SAMPLES;

  int w = 0, h = 0;
  int pitch = 0;  // words per padded row
  // Source and target, (h + 2 PAD_Y) x pitch words used; grown, never shrunk.
  std::vector<uint32_t> img1, img2;
  int offsets[SAMPLES] = {};

  // Word index of pixel (x, y); valid for x in -PAD_LEFT .. w - 1 + PAD_RIGHT
  // and y in -PAD_Y .. h - 1 + PAD_Y.
  int index(int x, int y) const { return (y + PAD_Y) * pitch + x + PAD_LEFT; }
  // True when every read of a patch centred on (x, y) lies in the buffer.
  bool patch_inside(int x, int y) const;
};

// Makes L's storage large enough for levels up to w x h, so that packing
// such a level later allocates nothing.
void pm_reserve_level(pm_packed_level& L, int w, int h);

// Packs the transposed images into L: L's pixel (x, y) is the images' pixel
// (y, x), so L is h x w, and L.offsets list each sample's word offset in
// the original order (dy outer, dx inner).  A patch cost computed on L for
// source (y1, x1) and target (y2, x2) is bit for bit the cost of source
// (x1, y1) and target (x2, y2): the same samples, accumulated in the same
// order.  Lanes that run down a column of the images read along a row of L.
void pm_pack_level_transposed(pm_packed_level& L, const uchar4* img1, const uchar4* img2,
                              size_t img_pitch, const unsigned char* census1,
                              const unsigned char* census2, size_t census_pitch, int w, int h);

// Packs colour images (pitch in uchar4 elements) and census images (pitch in
// bytes), both w x h, into L.  Rows are packed in parallel.
void pm_pack_level(pm_packed_level& L, const uchar4* img1, const uchar4* img2, size_t img_pitch,
                   const unsigned char* census1, const unsigned char* census2,
                   size_t census_pitch, int w, int h);

// The patch cost's tables as the vector code reads them.
struct pm_cost_params {
  float spatial[pm_patch_window::RADIUS + 1];  // spatial Gaussian by absolute offset 0..9
  float census[16];       // census term by Hamming distance 0..8, then 0
  const float* color_term;  // 256 entries
  const float* weight_exp;  // 256 x 256 entries, [a1 * 256 + a2]
  // color_term[d] + census[n] at [d * 16 + n], d = 0..63, n = 0..15 (one
  // look-up for both terms; the sums are those the plain cost forms).
  float sample_cost[64 * 16];
  // Upper bound of the weights of window rows jy + 1 .. 9, by jy: every
  // weight is at most exp(0) = 1 times its two spatial Gaussians
  // (pm_set_weight_rest).
  float weight_rest[pm_patch_window::TAPS - 1];
};

// Fills P.weight_rest from P.spatial and P.sample_cost from P.color_term
// and P.census.
void pm_set_derived_tables(pm_cost_params& P);

// The vector colour term reads the first 64 table entries and takes every
// larger difference as entry 63, exactly 1 (1 - exp(-(d/255)^2 / 0.0025)
// rounds to 1 from d = 54 on).  False if the table does not have that shape, in which
// case callers stay on the scalar path.
bool pm_simd_tables_ok(const float* color_term);

// Up to three independent sets of 16 (source, target) pairs; set i puts
// the cost of lane l in out[l] for each lane in lanes.  (The AVX-512 code
// scores the sets together, their sample loops interleaved, which keeps
// more gathers in flight.)
struct pm_lane_set {
  const int* x1;
  const int* y1;
  const int* x2;
  const int* y2;
  unsigned lanes;
  float* out;
};
namespace rux_cost_simd {
using cost16_sets_fn = void (*)(const pm_packed_level& L, const pm_cost_params& P,
                                const pm_lane_set* sets, int count);
}
#if RUX_COST_HAND_AVX512
void pm_avx512_cost16_sets(const pm_packed_level& L, const pm_cost_params& P,
                           const pm_lane_set* sets, int count);
#endif

// Stopping early.  Both implementations stop scoring a target that can no
// longer win (costs16_one_source against `beat`, refine16 against the best
// so far) from a lower bound on its cost after its first window rows.
// After window row jy the sums S and W hold that row's samples and those
// before it.  The remaining samples can only add to S (every term e * v is
// >= 0, and adding a non-negative float never lowers a sum), and
// add at most rest[jy] to W (pm_cost_params::weight_rest).  So the final
// cost is at least S / (W + rest[jy]).  Inflating W + rest[jy] by 1e-4, far
// more than every rounding of the sums involved (about 1e-5 in all), a lane
// whose S >= best * (W + rest[jy]) * 1.0001 ends with a cost strictly above
// best: it can neither win nor tie, whatever its remaining samples are.  A
// product below FLT_MIN is flushed to 0 and proves nothing, so it never
// drops a lane; nor does a best that is NaN.

// Patch costs of the 16 neighbouring pixels x0 .. x0 + 15 of row y against
// `count` targets each: lane l of target k is (x2[k][l], y2[k][l]), its cost
// goes to out[k][l], for each lane in `lanes`.  The source side of the
// patches is read once for all targets.  With `beat` (16 costs, or null),
// a target of lane l that is proven to cost more than beat[l] may stop
// early and get +inf instead of its cost: for a caller that keeps only
// costs below beat[l], the outcome is the same.
namespace rux_cost_simd {
using costs16_one_source_fn = void (*)(const pm_packed_level& L, const pm_cost_params& P, int x0,
                                       int y, unsigned lanes, int count, const int* const* x2,
                                       const int* const* y2, const float* beat, float* const* out);
}
#if RUX_COST_HAND_AVX512
void pm_avx512_costs16_one_source(const pm_packed_level& L, const pm_cost_params& P, int x0,
                                  int y, unsigned lanes, int count, const int* const* x2,
                                  const int* const* y2, const float* beat, float* const* out);
#endif

// Per-level refinement of 16 neighbouring pixels x0 .. x0 + 15 of row y:
// for each lane in `lanes`, the nine targets (cx + i, cy + j), i outer and j
// inner in -1..1, those outside the w x h image skipped, are scored against
// the pixel and the first strictly lowest cost wins, starting from cost
// REFINE_INIT_COST (999999) at (cx, cy).  best_x / best_y must hold (cx, cy) on entry.
namespace rux_cost_simd {
using refine16_fn = void (*)(const pm_packed_level& L, const pm_cost_params& P, int x0, int y,
                             const int* cx, const int* cy, unsigned lanes, int* best_x,
                             int* best_y);
}
#if RUX_COST_HAND_AVX512
void pm_avx512_refine16(const pm_packed_level& L, const pm_cost_params& P, int x0, int y,
                        const int* cx, const int* cy, unsigned lanes, int* best_x, int* best_y);
#endif

// The entry points of the target in force (rux_simd::vectors() must be
// true); the lane drivers take them once per launch (pm_lanes).
namespace rux_cost_simd {
cost16_sets_fn cost16_sets_of_target();
costs16_one_source_fn costs16_one_source_of_target();
refine16_fn refine16_of_target();
}  // namespace rux_cost_simd
