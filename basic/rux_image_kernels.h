// Image kernels shared by the pyramid and the flow upsampling, with their
// host launchers.  Launchers take pitches in bytes and hand kernels pitches in
// elements; every kernel runs one thread per output pixel on 16 x 16 blocks.
#pragma once

#include <cstddef>

#include "rux_cuda_runtime.h"

// Gaussian filter of an 8-bit four-channel image (one pitch for both images).
void rux_gauss_filter(uchar4* out, const uchar4* in, size_t pitch, int h, int w, float sigma,
                      int radius);

// Bilinear resize of an 8-bit four-channel image by `factor`.
void rux_bilinear_resize(uchar4* out, size_t out_pitch, int out_h, int out_w, const uchar4* in,
                         size_t in_pitch, int in_h, int in_w, float factor);

// Bilinear resize of a packed flow field (pitch = width) by `factor`.
void rux_bilinear_resize(float2* out, int out_h, int out_w, const float2* in, int in_h, int in_w,
                         float factor);

// out = in * factor for a packed flow field; out may equal in.
void rux_multiply_scalar(float2* out, const float2* in, float factor, int h, int w);

// Builds levels 1 .. n-1 of a colour pyramid from `source` (level 0).
// pitches[i] is the byte pitch of pyramid[i] and scratch[i].
void rux_build_pyramid(uchar4** pyramid, uchar4* source, uchar4** scratch, int n,
                       const int* level_h, const int* level_w, const size_t* pitches, float f);
