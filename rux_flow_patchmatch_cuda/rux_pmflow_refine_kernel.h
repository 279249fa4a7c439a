// Cleaning of the coarsest-level field and smoothing of the flow per level.
// Pitches are in bytes.
//
// The stages that update a field in place read the field as it stood before
// the pass, from a copy in `before` (a packed scratch buffer of at least
// w * h elements, owned by the caller), so their results depend neither on
// the order nor on the number of worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../basic/rux_cuda_runtime.h"

// Host scratch of the vector paths, owned by the caller (one per estimator)
// and used by one launcher at a time.  The launchers below take it as their
// last argument; given none, a call makes its own.
struct rux_refine_scratch {
  std::vector<int32_t> outlier_offsets;
  std::vector<int> outlier_counts;
  std::vector<uint32_t> wmf_planes;
  std::vector<uint8_t> blf_bytes;
  std::vector<float> blf_floats;
  std::vector<float> blf_weights;
  std::vector<uint8_t> blf_weight_bytes;
};

// Entries without enough local support become holes (-10000, -10000).
void outlier_removal(short2* nnf, float* cost, int w, int h, unsigned cost_pitch,
                     unsigned nnf_pitch, short2* before, rux_refine_scratch* scratch = nullptr);

// Joint-bilateral weighted vector median of the field, `repeat` passes.
void weighted_median_filtering(short2* nnf, float* cost, const uchar4* d_img, int w, int h,
                               unsigned img_pitch, unsigned cost_pitch, unsigned nnf_pitch,
                               int repeat, bool holes_only, short2* before,
                               rux_refine_scratch* scratch = nullptr);

// Each hole takes the offset of the most similar nearest valid entry along
// its row and column.
void fill_holes(short2* nnf, float* cost, const uchar4* d_img, int w, int h, unsigned img_pitch,
                unsigned cost_pitch, unsigned nnf_pitch, short2* before);

// Flow = entry - position; holes become (1e10, 1e10).
void convert_nnf_to_flow(float2* flow, const short2* nnf, int w, int h, unsigned nnf_pitch,
                         unsigned flow_pitch);

// Joint-bilateral smoothing of the flow under image 1.  `before` is read
// only when flow_bilateral_filtering_reads_before(w, h); otherwise it may
// be null.
void flow_bilateral_filtering(float2* flow, const uchar4* d_img, int w, int h, unsigned img_pitch,
                              unsigned flow_pitch, float2* before,
                              rux_refine_scratch* scratch = nullptr);
// Whether flow_bilateral_filtering on a w x h level, on the active code
// path, copies the flow into `before` (the plain kernel does; the vector
// paths keep their own padded planes in the scratch instead).
bool flow_bilateral_filtering_reads_before(int w, int h);

// Sizes the scratch for levels up to w x h (the outlier removal's for a
// search level up to search_w x search_h), so that later calls on such
// levels allocate nothing.  Defined with the layouts it sizes, in
// rux_pmflow_refine_vector.cpp.
void refine_kernels_reserve(rux_refine_scratch& scratch, int w, int h, int search_w, int search_h);

// The launchers above run vectorised kernels on the AVX-512 code paths (and
// faster ones on the Ice Lake path); their results are bit-identical to the
// scalar kernels'.  rux_simd chooses the path; the drivers are in
// rux_pmflow_refine_vector.
