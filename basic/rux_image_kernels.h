// Image kernels shared by the pyramid and the flow upsampling, with their
// host launchers.  Launchers take pitches in bytes and hand kernels pitches in
// elements.  The kernels below compute one output pixel per call; launchers
// run them on 16 x 16 blocks, one launch thread per pixel, when the scalar
// paths are forced (rux_simd.h).  Otherwise most launchers run one launch
// thread per output row (the Gaussian filter one per band of rows) that
// computes the same values for the whole row; the filter and the byte resize
// a vector of pixels at a time (rux_image_kernels_simd.h).
#pragma once

#include <cstddef>

#include "rux_cuda_runtime.h"

// Gaussian filter of an 8-bit four-channel image (one pitch for both images).
// `bands`: the host scratch of the vector path, owned by the caller and used
// by one filter at a time; null, the call makes its own.
void rux_gauss_filter(uchar4* out, const uchar4* in, size_t pitch, int h, int w, float sigma,
                      int radius, rux_worker_scratch* bands = nullptr);

// Sizes the filter's scratch `bands` for images up to w x h (and radii up to
// 3), committing its pages, so that later filters of such images allocate
// nothing.  Filters of larger images grow it when called.
void rux_image_kernels_reserve(rux_worker_scratch& bands, int w, int h);

// Bilinear resize of an 8-bit four-channel image by `factor`.
void rux_bilinear_resize(uchar4* out, size_t out_pitch, int out_h, int out_w, const uchar4* in,
                         size_t in_pitch, int in_h, int in_w, float factor);

// Bilinear resize of a packed flow field (pitch = width) by `factor`.
void rux_bilinear_resize(float2* out, int out_h, int out_w, const float2* in, int in_h, int in_w,
                         float factor);

// out = in * factor for a packed flow field; out may equal in.
void rux_multiply_scalar(float2* out, const float2* in, float factor, int h, int w);

// Builds levels 1 .. n-1 of a colour pyramid from `source` (level 0).
// pitches[i] is the byte pitch of pyramid[i] and scratch[i]; `bands` is
// the filters' scratch (see rux_gauss_filter).
void rux_build_pyramid(uchar4** pyramid, uchar4* source, uchar4** scratch, int n,
                       const int* level_h, const int* level_w, const size_t* pitches, float f,
                       rux_worker_scratch* bands = nullptr);

// ------------------------------------------------------------ kernels
//
// One call computes output pixel (x, y) with x = blockIdx.x * 16 + threadIdx.x
// and y = blockIdx.y * 16 + threadIdx.y; threads outside the output do
// nothing.  Pitches are in elements.  Instances: <uchar4, uchar4> for the
// filter, <uchar4, uchar4> and <float2, float2> for the resize, <float2,
// float2> for the scaling.

// Normalised Gaussian over a (2 * radius + 1)^2 window, weights
// exp(-(dx^2 + dy^2) / (2 sigma^2)); window pixels outside the image read the
// nearest edge pixel.  Channels are byte values; the mean is truncated.
template <class TOut, class TIn>
void _d_rux_gauss_filter(const rux_thread& t, TOut* out, unsigned out_pitch, const TIn* in,
                         unsigned in_pitch, int h, int w, float sigma, float radius);
template <>
void _d_rux_gauss_filter<uchar4, uchar4>(const rux_thread& t, uchar4* out, unsigned out_pitch,
                                         const uchar4* in, unsigned in_pitch, int h, int w,
                                         float sigma, float radius);

// Output pixel (x, y) samples the input at ((x + 1) / factor - 1, (y + 1) /
// factor - 1), bilinearly between the four surrounding pixels (clamped to the
// input).  uchar4 channels are truncated to bytes; float2 stays as computed.
template <class TOut, class TIn>
void _d_rux_bilinear_resize(const rux_thread& t, TOut* out, unsigned out_pitch, int out_h,
                            int out_w, const TIn* in, unsigned in_pitch, int in_h, int in_w,
                            float factor);

// out(x, y) = in(x, y) * factor, component by component.
template <class TOut, class TIn>
void _d_rux_multiply_scalar(const rux_thread& t, TOut* out, unsigned out_pitch, const TIn* in,
                            unsigned in_pitch, float factor, int h, int w);
template <>
void _d_rux_multiply_scalar<float2, float2>(const rux_thread& t, float2* out, unsigned out_pitch,
                                            const float2* in, unsigned in_pitch, float factor,
                                            int h, int w);
