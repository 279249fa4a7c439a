// PatchMatch search at one pyramid level and the per-level refinement that
// reuses its patch cost.
//
// Nearest-neighbour field (NNF): one short2 per source pixel holding the
// absolute column and row of the matched patch centre in the target image
// (not a displacement).  Entries made by the search lie in columns 0..w and
// rows 0..h, both inclusive.  Cost field: one float per source pixel, the
// patch cost of its current entry (lower is better, NaN possible).
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"
#include "../basic/rux_curand.h"
#include "rux_pmflow_cost_simd.h"
#include "rux_pmflow_markers.h"
#include "rux_pmflow_patch_window.h"

// Patch radius: the cost samples offsets -9, -7, ..., 9 on both axes (the
// window is described in rux_pmflow_patch_window.h).
#define PATCH_R 9
static_assert(PATCH_R == pm_patch_window::RADIUS, "one patch window");
// Largest Hamming distance of two 8-bit census codes.
#define CENSUS_MAX_DIFF 8

// Thread block edge of the search's pixel launches; one random stream per
// block.
constexpr int BLOCK_DIM = 16;
// Random search: six samples per launch, radii 30, 15, 7, 3, 1, 1 pixels.
constexpr int RANDOM_SAMPLES = 6;
constexpr int RANDOM_SEARCH_R = 30;

// The window radius of each sample of a random-search launch: sample k is
// drawn in the window of radius r[k] around the pixel's entry (clipped to
// the targets 0 .. w, 0 .. h).
struct pm_random_radii {
  int r[RANDOM_SAMPLES];
};
// The search's rounds: RANDOM_SEARCH_R, halved down to 1.
pm_random_radii pm_search_radii();
// Frame-wide candidates: every sample anywhere in the w x h level, as the
// random start draws its entries.
pm_random_radii pm_frame_wide_radii(int w, int h);
// Propagation segment length in pixels.
constexpr int SEGMENT_LEN = 10;

// ------------------------------------------------------------ search context

// The two exponentials of the patch cost as functions of byte differences,
// filled once with the cost's own single-precision expressions (results
// below FLT_MIN flushed), so a look-up is bit-identical to evaluating them:
// color_term[d] = 1 - exp(-(d/255)^2 / 0.0025) for the largest channel
// difference d between the two samples, weight_exp[a1 * 256 + a2] =
// exp(-((a1/255)^2 + (a2/255)^2) / 0.01) for the differences a1, a2 of the
// two samples to their window centres.
struct rux_patch_cost_tables {
  float color_term[256];
  float weight_exp[256 * 256];
};
const rux_patch_cost_tables& rux_patch_cost_tables_get();
// The same tables with a colour term four times as tolerant of a brightness
// difference: color_term[d] = 1 - exp(-(d/255)^2 / 0.01) below d = 63, 1
// from there on, as the standard term (1 in single precision from d = 63),
// so that the vector cost's 63-entry table holds it too.  A search with it
// finds matches that a lighter or darker second frame hides from the
// standard cost.
const rux_patch_cost_tables& rux_patch_cost_tables_tolerant();

// The images read by the patch cost, bound by bind_patch_textures: colour
// images as uchar4 texels (colour differences are taken from the bytes) and
// census codes; all clamp to the edge.
struct pm_patch_textures {
  texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg1Tex;
  texture<uchar4, 2, cudaReadModeNormalizedFloat> rgbaImg2Tex;
  texture<unsigned char, 2, cudaReadModeElementType> census1Tex;
  texture<unsigned char, 2, cudaReadModeElementType> census2Tex;
  // The cost's tables: rux_patch_cost_tables_get() or _tolerant().
  const rux_patch_cost_tables* tables = &rux_patch_cost_tables_get();
};

// Everything the search and the refinement keep from one launch to the
// next: the bound images, the generator states and the vector path's
// packed snapshots of the bound level (rux_pmflow_search_lanes.h).  One
// context per estimator; a context serves one host thread at a time, and
// separate contexts share nothing.
struct rux_search_context {
  rux_search_context() = default;
  rux_search_context(const rux_search_context&) = delete;
  rux_search_context& operator=(const rux_search_context&) = delete;

  pm_patch_textures tex;
  // The tables bind_patch_textures gives the cost (the standard ones unless
  // a caller chooses others for its searches).
  const rux_patch_cost_tables* cost_tables = &rux_patch_cost_tables_get();
  // Launches of frame-wide random candidates (pm_frame_wide_radii) that
  // run_patchmatch adds after the random start, before its rounds; 0 in the
  // plain search.  A round's random search looks no farther than
  // RANDOM_SEARCH_R from a pixel's entry, so a small region whose start
  // missed its match and whose neighbours hold none cannot reach a match
  // farther away than that; these draws can.
  int frame_wide_passes = 0;
  // One generator state per 16 x 16 block, valid during one run_patchmatch.
  curandState* d_rand_states = nullptr;
  // Storage of the snapshots (the level, and the level transposed for the
  // row sweeps of the propagation), grown, never shrunk; which level they
  // hold is known only to the live search_snapshot_scope.
  pm_packed_level level_store;
  pm_packed_level transposed_store;
};

// ------------------------------------------------------------ host routines (pitches in bytes)

// Propagation and random-search rounds of a search without a seed.
constexpr int PM_SEARCH_ITERATIONS = 5;

// A guess the search starts from beside its random entries: one target per
// pixel (absolute position in image 2, packed, pitch = w), offered once
// after the random start and the perfect-zero-motion check and taken on a
// strictly lower patch cost, as any candidate of the search; a pixel whose
// target has a negative column has no guess.  `scored` and `cost` are packed
// w x h scratch fields.  The search then runs `iterations` rounds instead of
// PM_SEARCH_ITERATIONS.
struct rux_search_seed {
  const short2* targets = nullptr;
  short2* scored = nullptr;
  float* cost = nullptr;
  int iterations = PM_SEARCH_ITERATIONS;
};

// Nearest-neighbour field (absolute positions in image 2) and its patch cost
// from image 1 to image 2, both w x h.  With `seed`, the search also starts
// from its targets (see rux_search_seed); without, it is the plain search.
void run_patchmatch(rux_search_context& ctx, short2* nnf, float* cost, const uchar4* d_img1,
                    const uchar4* d_img2, const unsigned char* d_census1,
                    const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                    unsigned cost_pitch, unsigned nnf_pitch, unsigned census_pitch,
                    const rux_search_seed* seed = nullptr);

// Re-anchors a packed flow field (pitch = w) to the level's images: each pixel
// takes the best of the nine integer targets around its truncated flow.
void bilateral_refine_flow(rux_search_context& ctx, float2* flow, const uchar4* d_img1,
                           const uchar4* d_img2, const unsigned char* d_census1,
                           const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                           unsigned census_pitch);

// The patch cost of the match each pixel holds after bilateral_refine_flow
// on the same level, into cost (packed, pitch = w): the cost of (x, y)
// against (x + u, y + v), evaluated as the refinement evaluated it, so for a
// pixel the refinement re-anchored it is the cost of the target it kept.
// NaN where the flow is unknown (a component above 1e9, or NaN), where that
// target lies outside the level (the refinement then compared no patch), or
// where the patch cost is NaN (no sample weighs anything).  `targets` is a
// packed scratch field of w * h entries.  The flow (pitch = w, integer
// vectors as the refinement leaves them) is only read.
void refined_flow_cost(rux_search_context& ctx, float* cost, const float2* flow, short2* targets, const uchar4* d_img1,
                       const uchar4* d_img2, const unsigned char* d_census1,
                       const unsigned char* d_census2, int w, int h, unsigned img_pitch,
                       unsigned census_pitch);

// Points the four images read by the patch cost at a level: colour images
// (shared byte pitch img_pitch) and census images (census_pitch), all w x h.
// run_patchmatch and bilateral_refine_flow do this themselves.
void bind_patch_textures(rux_search_context& ctx, const uchar4* d_img1, const uchar4* d_img2,
                         const unsigned char* d_census1, const unsigned char* d_census2, int w,
                         int h, unsigned img_pitch, unsigned census_pitch);

// Sizes the snapshots of the vector patch cost for levels up to w x h and a
// search level up to search_w x search_h, so that searches and refinements
// on such levels allocate nothing.
void patch_cost_reserve(rux_search_context& ctx, int w, int h, int search_w, int search_h);

// ------------------------------------------------------------ search stages (pitches in elements)
//
// The stages of run_patchmatch, in its order.  They expect the patch
// textures of ctx bound; init_random_field and update_random_guess use the
// generator states ctx.d_rand_states (one per 16 x 16 block of the w x h
// grid), which run_patchmatch allocates for the duration of one search.

// Seeds one generator per block (seed 1234, subsequence = block index) and
// draws a random entry in 0..w x 0..h for every pixel.
void init_random_field(rux_search_context& ctx, short2* nnf, int w, int h, unsigned nnf_pitch);
// Scores every entry of the field.
void compute_cost_field(rux_search_context& ctx, float* cost, const short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch);
// Left-to-right rows, top-to-bottom columns, right-to-left rows,
// bottom-to-top columns.
void propagate_segments(rux_search_context& ctx, float* cost, short2* nnf, int w, int h,
                        unsigned cost_pitch, unsigned nnf_pitch);
// Six random candidates per pixel in windows of radius 30, 15, 7, 3, 1, 1.
void update_random_guess(rux_search_context& ctx, float* cost, short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch);

// ------------------------------------------------------------ device functions and kernels

// Constant tables of the patch cost, filled once before main and only read
// afterwards: cSpatialGaussian[i] = exp(-i^2 / 20.25) for an absolute offset
// i = 0..9, cCensusNegativeGaussian[n] = 1 - exp(-n^2 / 5.76) for a Hamming
// distance n (arguments rounded to single precision, exponentials in double,
// stored as float).
extern const float (&cSpatialGaussian)[PATCH_R + 1];
extern const float (&cCensusNegativeGaussian)[CENSUS_MAX_DIFF + 1];

// Patch cost of source pixel (x1, y1) against target position (x2, y2): the
// bilateral-weighted mean over 10 x 10 samples of colour term plus census
// term.  Reads the textures `tex` with clamp to edge; NaN when every weight
// is 0.  Call it from inside a launch (the device arithmetic mode).
float _d_compute_patch_dist(const pm_patch_textures& tex, int x1, int y1, int x2, int y2);


// Random search: candidate in the window of radius R around cur (columns
// max(cur.x - R, 0) .. min(cur.x + R, w), rows likewise with h) picked by a
// raw 16-bit table entry, sign-extended to 32 bits and reduced modulo the
// window size.
short2 _d_random_window_pick(short2 cur, short2 raw, int R, int w, int h);

// Perfect zero motion at the start of a search: pixel (x, y), whose own
// position in image 2 costs d, takes that position (and d) when d is exactly
// 0, the least any target can cost.
inline void _d_keep_perfect_zero_motion(int x, int y, float d, float* cost, short2* nnf,
                                        unsigned cost_pitch, unsigned nnf_pitch) {
  if (!(d == 0.0f)) return;
  nnf[static_cast<size_t>(y) * nnf_pitch + x] =
      make_short2(static_cast<short>(x), static_cast<short>(y));
  cost[static_cast<size_t>(y) * cost_pitch + x] = d;
}

// Scanline propagation's rule for pixel (x, y), whose entry and cost are
// `entry` and `stored`, offered candidate k of cost d: the pair is replaced
// only on a strictly lower cost (never by a NaN, never a stored NaN); `prev`
// becomes the entry the pixel holds afterwards, the next pixel's
// predecessor.
inline void _d_propagate_accept(float d, short2 k, float& stored, short2& entry, short2& prev) {
  if (d < stored) {
    entry = k;
    stored = d;
  }
  prev = entry;
}

// Scanline propagation: one thread sweeps segment s (indices 10s .. 10s + 9)
// of one row or column, in sweep order, writing an accepted entry and its cost
// together.  Forward sweeps seed from index 0 (s = 0) or 10s - 1; reverse
// sweeps from 10s + 10, or from the last index when that is outside.
void d_row_propagate_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w, int h,
                         unsigned cost_pitch, unsigned nnf_pitch, int row, int s);
void d_row_propagate_reverse_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w,
                                 int h, unsigned cost_pitch, unsigned nnf_pitch, int row, int s);
void d_column_propagate_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w, int h,
                            unsigned cost_pitch, unsigned nnf_pitch, int column, int s);
void d_column_propagate_reverse_seg(const pm_patch_textures& tex, float* cost, short2* nnf, int w,
                                    int h, unsigned cost_pitch, unsigned nnf_pitch, int column,
                                    int s);

// Per-level refinement: a flow with a component above 1e9 is unknown.
inline bool _d_refine_flow_unknown(float2 f) {
  return f.x > FLOW_INVALID_ABOVE || f.y > FLOW_INVALID_ABOVE;
}
// Centre target of pixel (x, y): the position its flow points to, each
// component truncated toward zero, as 16-bit values.  Truncation keeps both
// floor and ceiling of a fractional target among the nine around it.
inline short2 _d_refine_centre(int x, int y, float2 f) {
  return make_short2(static_cast<short>(x + static_cast<int>(f.x)),
                     static_cast<short>(y + static_cast<int>(f.y)));
}
