// The flow estimator: owns every buffer of one frame size and runs the
// three-level pipeline (search at level 2, cleaning, then upsampling,
// refinement and smoothing up to level 0).
//
// Use: init(h, w), set_images(img1, img2), compute_flow(u, v), release();
// or set_frames(f1, f2), estimate(), then read flow().  A frame used in
// several pairs is prepared once: alloc_levels(f), prepare(frame, f), then
// use_levels(f1, f2) and estimate() for each pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../basic/rux_cuda_runtime.h"
#include "rux_pmflow_census_kernel.h"
#include "rux_pmflow_kernel.h"
#include "rux_pmflow_refine_kernel.h"

// A frame in memory: rows `stride` bytes apart, `channels` bytes a pixel
// (1 grey, copied to r, g and b; 3 r g b, or b g r when `bgr`; 4 the same
// and a fourth byte that is not read).
struct rux_frame {
  const unsigned char* data = nullptr;
  std::ptrdiff_t stride = 0;
  int channels = 3;
  bool bgr = false;
};

// The images of one frame at every level of an estimator's pyramid: colour
// (pitch img_pitches[i]) and census codes (pitch census_pitches[i]).
struct rux_frame_levels {
  uchar4** img = nullptr;
  unsigned char** census = nullptr;
};

// The coarsest search's result, kept by save_coarsest (level_w x level_h of
// the coarsest level, packed).
struct rux_coarse_matches {
  std::vector<short2> nnf;
  std::vector<float> cost;
};

class rux_flow_patchmatch_multiscale {
 public:
  rux_flow_patchmatch_multiscale() = default;
  ~rux_flow_patchmatch_multiscale() { release(); }
  rux_flow_patchmatch_multiscale(const rux_flow_patchmatch_multiscale&) = delete;
  rux_flow_patchmatch_multiscale& operator=(const rux_flow_patchmatch_multiscale&) = delete;

  // Stores the frame size and allocates every buffer once, except the
  // levels of the estimator's own frames (the first set_frames allocates
  // them) and refined_cost's.
  void init(int h, int w);
  // Frames are host arrays [row][column][channel] of h x w x 3 bytes (r, g, b)
  // over packed blocks (rux_alloc_3).
  void set_images(unsigned char*** img1, unsigned char*** img2);
  // The same from two h x w frames of any layout rux_frame describes.
  void set_frames(const rux_frame& f1, const rux_frame& f2);
  // Buffers of one frame's levels for this estimator's size; free_levels
  // frees them (safe on empty levels).
  void alloc_levels(rux_frame_levels& f);
  void free_levels(rux_frame_levels& f) const;
  // Fills f (from alloc_levels) with the levels of frame `frame`: the
  // staged copy, its pyramid and the census codes of every level.
  void prepare(const rux_frame& frame, rux_frame_levels& f);
  // The next estimations read f1 and f2 (prepared, kept alive and unchanged
  // until then) as frames 1 and 2; set_frames goes back to the estimator's
  // own levels.
  void use_levels(const rux_frame_levels& f1, const rux_frame_levels& f2);
  // Writes the level-0 flow: u (columns) and v (rows), h x w host planes.
  // Runs the stages below in order: search_coarsest, clean_coarsest, then
  // refine_level(i) and smooth_level(i) for i = nr_levels - 2 .. 0, then
  // smooth_level(0) once more.
  void compute_flow(float** u, float** v);
  // compute_flow without the copy: the level-0 flow is then flow(), h x w
  // packed (u, v) pairs (so too after search_coarsest, merge_coarsest and
  // finish_estimate, as the accurate preset runs them), read in place and
  // valid until the next estimate(), finish_estimate(), a stage that writes
  // level 0 (refine_level(0), upsample_level(0), upload_level(0),
  // smooth_level(0)) or release().  With `cost` (h x w host floats, packed)
  // it also writes there what refined_cost(0) gives; the flow is the same,
  // byte for byte.
  const float2* flow() const { return d_flow_pyr[0]; }
  void estimate(float* cost = nullptr);

  // estimate() after search_coarsest: the stages from clean_coarsest on.
  void finish_estimate(float* cost = nullptr);

  // The stages of compute_flow, each reading what the one before it left.
  // PatchMatch search at the coarsest level, into d_nnf and d_cost.
  void search_coarsest();
  // search_coarsest with the patch cost's tolerant colour term
  // (rux_patch_cost_tables_tolerant) and `frame_wide_passes` launches of
  // candidates drawn over the whole level before its rounds
  // (rux_search_context::frame_wide_passes); it takes no seed.
  void search_coarsest_tolerant(int frame_wide_passes = 0);
  // A copy of the coarsest search's matches and costs (d_nnf, d_cost).
  void save_coarsest(rux_coarse_matches& m) const;
  // Chooses, for every pixel of the coarsest level, the match of `own` where
  // it passes the forward-backward check against `own_back` (the matches of
  // the same search from the other frame: the match of its match lies
  // within a pixel of the pixel), else that of `alt` where it passes it
  // against `alt_back`, else that of `own`; with its cost, into d_nnf and
  // d_cost, for clean_coarsest and the levels after it.
  void merge_coarsest(const rux_coarse_matches& own, const rux_coarse_matches& own_back,
                      const rux_coarse_matches& alt, const rux_coarse_matches& alt_back);
  // Cleans the coarsest field (outlier removal, weighted median, hole
  // filling) and turns it into the coarsest flow, d_flow_pyr[nr_levels - 1].
  void clean_coarsest();
  // Flow of level i (below the coarsest): the flow of level i + 1 upsampled
  // and doubled, re-anchored to level i's images.
  void refine_level(int i);
  // The first half of refine_level(i): the flow of level i + 1 upsampled
  // (bilinear) to level i and doubled, not re-anchored.
  void upsample_level(int i);
  // Copies of the flow of level i (level_w[i] x level_h[i] packed (u, v)
  // pairs, host memory) out of and into the estimator, for stages that run
  // outside it between these.
  void download_level(int i, float2* flow) const;
  void upload_level(int i, const float2* flow);
  // One pass of the joint-bilateral flow filter at level i.
  void smooth_level(int i);
  // Right after refine_level(0): the patch cost of the match each pixel's
  // refinement kept, into `cost` (h x w host floats, packed), NaN where it
  // is unknown (see refined_flow_cost).  Every pixel reaches level 0 with a
  // known flow (the refinement of level 1 turns unknown vectors into zero
  // motion and the smoothing averages known ones only), so NaN marks a kept
  // target outside the frame or a patch in which no sample weighs anything.
  // Its buffers are allocated on the first call.
  void refined_cost(float* cost);
  // Gives the next search_coarsest a starting guess: `flow` is a level-0
  // flow (h x w packed (u, v) pairs, host memory; unknown vectors allowed),
  // normally that of the previous pair of a sequence.  It is brought to the
  // search level (the mean of the known vectors of each 4 x 4 block, scaled
  // to the level), carried forward along itself (each pixel takes the
  // vector found where the guess says its content came from, or its own
  // when that lies outside or is unknown) and rounded to whole targets,
  // which the search offers every pixel once beside its random start
  // (rux_search_seed), followed by `iterations` rounds of propagation and
  // random search (0 .. PM_SEARCH_ITERATIONS).  The flow is read during the
  // call only; one search uses the guess, the ones after it have none.
  void set_seed(const float2* flow, int iterations);
  // Whether the next search_coarsest has a guess.
  bool seeded() const { return seed_armed; }

  // Frees everything; safe to call twice or without init.
  void release();

  int h = 0;
  int w = 0;
  int* level_h = nullptr;
  int* level_w = nullptr;
  int nr_levels = 0;
  size_t* img_pitches = nullptr;     // bytes, per level, shared by both frames
  size_t* census_pitches = nullptr;  // bytes, per level, shared by both frames


  // The frame being prepared, staged (r, g, b, 0), pitch frame_pitch; also
  // d_scratch[0] and the storage of census_scratch's luminance plane (it
  // may have more rows than h for that), so it holds nothing useful after
  // prepare().
  uchar4* d_frame = nullptr;
  size_t frame_pitch = 0;

  // The levels of the estimator's own two frames: set_frames allocates them
  // on its first call, and fills them.
  rux_frame_levels own1;
  rux_frame_levels own2;
  // The levels the stages read: own1 and own2, or those of use_levels.
  uchar4** d_img1_pyr = nullptr;  // colour pyramids, pitch img_pitches[i]
  uchar4** d_img2_pyr = nullptr;
  unsigned char** d_census1_pyr = nullptr;  // census pyramids, pitch census_pitches[i]
  unsigned char** d_census2_pyr = nullptr;
  float* d_cost = nullptr;     // level-2 patch cost, packed
  short2* d_nnf = nullptr;     // level-2 match positions in frame 2, packed
  // Flow per level, packed (pitch level_w[i] * 8); level 0 is flow(): the
  // runtime's device memory is host memory, so it is read in place.
  float2** d_flow_pyr = nullptr;
  // Scratch of the pyramid build, pitch img_pitches[i]: [0] is d_frame,
  // [1 .. nr_levels - 2] the estimator's own, the coarsest level none.
  uchar4** d_scratch = nullptr;

  // Copies of a field as it stood before an in-place pass (see the refine
  // kernels): level-2 NNF size and level-0 flow size.  The flow's is read
  // by the plain path's smoothing only and is null on the vector paths
  // (flow_bilateral_filtering_reads_before).
  short2* d_nnf_before = nullptr;
  float2* d_flow_before = nullptr;

  // Everything the kernels keep between launches belongs to the estimator,
  // so that estimators used at once by separate threads share nothing:
  // the search's bound images, generator states and snapshots, and the host
  // scratch of the kernels, sized at init for level 0.
  rux_search_context search;
  rux_refine_scratch refine_scratch;
  rux_census_scratch census_scratch;
  rux_worker_scratch gauss_bands;  // the Gaussian filter's, one block per worker
  // refined_cost's level-0 cost and target fields, allocated on first use.
  float* d_refined_cost = nullptr;
  short2* d_refined_targets = nullptr;
  // set_seed's targets and the search's scratch for scoring them (search
  // level size), allocated on first use, and whether a search is to use
  // them and with how many rounds.
  short2* d_seed_targets = nullptr;
  short2* d_seed_scored = nullptr;
  float* d_seed_cost = nullptr;
  bool seed_armed = false;
  int seed_iterations = PM_SEARCH_ITERATIONS;
};
