// Lane drivers of the search and of the per-level refinement: the per-pixel
// steps of the plain kernels of rux_pmflow_kernel, run for sixteen pixels at
// a time, with their patch costs scored by the vector entry points of
// rux_pmflow_cost_simd (every Highway target).  Results are bit-identical to
// the plain kernels.  Plain C++, compiled once: the lanes are orchestrated
// here, the vector code is all in the patch cost.
//
// The drivers read packed snapshots of the bound images.  A
// search_snapshot_scope decides how long a snapshot stays valid: a launch
// outside a search makes its own scope and packs what it reads, since the
// images may have changed since the last launch; run_patchmatch makes one
// scope for the whole search, whose launches then share one packing.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"
#include "rux_pmflow_cost_simd.h"
#include "rux_pmflow_kernel.h"

// The images bound for the patch cost: colour images (pitch in uchar4
// elements) and census images (pitch in bytes), all w x h.
struct pm_bound_level {
  const uchar4* img1;
  const uchar4* img2;
  size_t img_pitch;
  const unsigned char* census1;
  const unsigned char* census2;
  size_t census_pitch;
  int w, h;
};

// The patch cost's tables as the plain kernels hold them.
struct pm_cost_tables {
  const float* spatial;  // cSpatialGaussian, PATCH_R + 1 entries
  const float* census;   // cCensusNegativeGaussian, CENSUS_MAX_DIFF + 1 entries
  const rux_patch_cost_tables* exps;
};

// The plain patch cost of source (x1, y1) against target (x2, y2) on the
// bound images, for the lanes whose patches reach outside the snapshot.
using pm_scalar_cost = float (*)(const pm_patch_textures& tex, int x1, int y1, int x2, int y2);

// What a launch's lane drivers read.
struct pm_lanes {
  const pm_packed_level* level = nullptr;       // the bound images
  const pm_packed_level* transposed = nullptr;  // their transpose (propagation only)
  pm_cost_params params;
  const pm_patch_textures* textures = nullptr;  // what scalar_cost reads
  pm_scalar_cost scalar_cost = nullptr;
  // The vector patch cost of the target in force.
  rux_cost_simd::cost16_sets_fn cost16_sets = nullptr;
  rux_cost_simd::costs16_one_source_fn costs16_one_source = nullptr;
  rux_cost_simd::refine16_fn refine16 = nullptr;
};

// The validity of the packed snapshots: each is packed at most once in the
// scope's lifetime, on first use.  The snapshots' storage is the context's
// (sized once by pm_search_reserve), so one scope of a context is alive at
// a time.
struct search_snapshot_scope {
  explicit search_snapshot_scope(rux_search_context& c) : ctx(c) {}
  search_snapshot_scope(const search_snapshot_scope&) = delete;
  search_snapshot_scope& operator=(const search_snapshot_scope&) = delete;

  // Sets *lanes up for one launch on `level` (with its transpose when
  // `with_transposed`), packing what this scope does not hold yet.  False when
  // the launch must take the plain path: the plain path is active
  // (rux_simd::vectors() false), or the tables have another shape than the
  // vector code reads.
  bool lanes(const pm_bound_level& level, const pm_cost_tables& tables,
             const pm_patch_textures* textures, pm_scalar_cost scalar_cost, bool with_transposed,
             pm_lanes* lanes);

  rux_search_context& ctx;  // whose snapshots and bound images
  // Set by lanes() only.
  bool packed = false;      // the snapshot holds the scope's level
  bool transposed = false;  // the transposed snapshot holds it
};

// Sizes the snapshots of ctx for levels up to w x h and a search level up
// to search_w x search_h (transposed), so that packing allocates nothing.
void pm_search_reserve(rux_search_context& ctx, int w, int h, int search_w, int search_h);

// The vector paths of the search stages and of the refinement, w, h > 0
// (pitches in elements, flow pitch = w).  Each launches itself, except the
// random search, whose launch draws the block's random tables first (see
// update_random_guess): d_update_random_guess16 is the thread step of its
// one launch thread per 16 x 16 block.
void pm_lanes_cost_field(const pm_lanes& lanes, float* cost, const short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch);
// Perfect zero motion (_d_keep_perfect_zero_motion) for every pixel of the
// w x h field.
void pm_lanes_zero_motion(const pm_lanes& lanes, float* cost, short2* nnf, int w, int h,
                          unsigned cost_pitch, unsigned nnf_pitch);
void pm_lanes_propagate(const pm_lanes& lanes, float* cost, short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch);
void d_update_random_guess16(const rux_thread& t, const pm_lanes& lanes,
                             const short2 (*s_rand_disp_vec)[BLOCK_DIM][BLOCK_DIM],
                             const pm_random_radii& radii, float* cost, short2* nnf, int w, int h,
                             unsigned cost_pitch, unsigned nnf_pitch);
void pm_lanes_refine_flow(const pm_lanes& lanes, float2* flow, int w, int h);
