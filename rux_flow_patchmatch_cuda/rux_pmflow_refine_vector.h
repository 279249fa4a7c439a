// Vector paths of the coarsest field's cleaning (outlier removal, weighted
// median) and of the flow's smoothing (bilateral filter): the host scratch
// and padded plane layouts they use, and the drivers that fill the planes
// and launch the row routines of rux_pmflow_median_simd and
// rux_pmflow_blf_simd.  Plain C++ (not a Highway file), compiled once.
//
// The plain kernels and launchers are in rux_pmflow_refine_kernel.cpp; a
// launcher calls a driver when rux_simd::vectors() and its own checks allow,
// and the results are bit-identical to its kernel's.  Drivers take w, h > 0
// and pitches in elements.  refine_kernels_reserve (rux_pmflow_refine_kernel.h)
// is defined here, with the layouts it sizes the scratch for.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"
#include "rux_pmflow_refine_kernel.h"

// What the drivers take from the plain kernels, which own these values.
struct rux_refine_terms {
  // Outlier removal: offsets within `outlier_tolerance` pixels agree; an
  // entry needs `outlier_min_support` agreeing positions to stay.
  int outlier_tolerance = 0;
  int outlier_min_support = 0;
  // The weights' constant tables: the colour factor by byte difference
  // (every one with a non-zero factor), the weighted median's spatial
  // factor by |offset| (RUX_WMF_SIMD_RADIUS + 1 entries).
  const float* colour = nullptr;
  const float* wmf_spatial = nullptr;
  // Fills the bilateral filter's RUX_BLF_SIMD_TABLES weight tables (table
  // (aj * (RUX_BLF_SIMD_RADIUS + 1) + ai) holds the kernel's tap weight at
  // offset (ai, aj) for byte differences 0..RUX_BLF_SIMD_TABLE - 1).
  void (*blf_weight_tables)(float* table) = nullptr;
};

void outlier_removal_vector(rux_refine_scratch& s, const rux_refine_terms& terms, short2* nnf,
                            float* cost, int w, int h, unsigned cost_pitch_el,
                            unsigned nnf_pitch_el);

void weighted_median_vector(rux_refine_scratch& s, const rux_refine_terms& terms, short2* nnf,
                            const uchar4* d_img, int w, int h, unsigned img_pitch_el,
                            unsigned nnf_pitch_el, int repeat, bool holes_only);

// image: image 1 of the level, image_pitch texels a row.
void flow_bilateral_filtering_vector(rux_refine_scratch& s, const rux_refine_terms& terms,
                                     const uchar4* image, size_t image_pitch, float2* flow, int w,
                                     int h, unsigned flow_pitch_el);
