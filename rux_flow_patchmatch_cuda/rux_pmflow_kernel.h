// PatchMatch search at one pyramid level and the per-level refinement that
// reuses its patch cost.  All pitches are in bytes.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"

// Nearest-neighbour field (absolute positions in image 2) and its patch cost
// from image 1 to image 2, both w x h.
void run_patchmatch(short2* nnf, float* cost, const uchar4* d_img1, const uchar4* d_img2,
                    const unsigned char* d_census1, const unsigned char* d_census2, int w, int h,
                    unsigned img_pitch, unsigned cost_pitch, unsigned nnf_pitch,
                    unsigned census_pitch);

// Re-anchors a packed flow field (pitch = w) to the level's images: each pixel
// takes the best of the nine integer targets around its truncated flow.
void bilateral_refine_flow(float2* flow, const uchar4* d_img1, const uchar4* d_img2,
                           const unsigned char* d_census1, const unsigned char* d_census2, int w,
                           int h, unsigned img_pitch, unsigned census_pitch);
