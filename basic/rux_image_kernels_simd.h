// Vector paths of the Gaussian filter and of the byte resize
// (rux_image_kernels.h), written once with Highway and compiled for every
// vector target; the launchers take the functions of the target in force
// (rux_simd.h) once per launch and call them from their launch threads.
// Each lane performs its pixel's operations of the plain kernels, in their
// order, so the results are bit-identical on every target.
#pragma once

#include <cstddef>

#include "rux_cuda_runtime.h"

namespace rux_image_simd {

// One Gaussian filter as the vector path runs it, in bands of rows.  A band
// unpacks its window rows (the band plus `pad` rows above and below, clamped
// to the image) into float planes, R, G, B and A of band row k at band +
// (4 k + c) * stride, plane column m holding input column m - pad (clamped:
// the padding repeats the edge pixels), so that window column j of output x
// is plane column x + j.
struct gauss_job {
  const uchar4* in;
  unsigned in_pitch;  // elements
  int h, w;
  uchar4* out;
  unsigned out_pitch;    // elements
  const float* weights;  // taps x taps, row by row (the window's dy, then dx)
  int taps;
  float sum;  // the weights added up in that order
  int pad;    // = radius: the window offsets are -pad .. pad
  size_t stride;
};

// Floats of one plane row for images w wide and window radius `radius`
// on the target in force (a whole number of vectors, covering the last
// vector of output pixels and its window).
size_t gauss_plane_stride(int w, int radius);

// Filters output rows y0 .. y1 - 1 through `band`, which holds
// (y1 - y0 + 2 pad) * 4 * stride floats.
using gauss_band_fn = void (*)(const gauss_job& job, int y0, int y1, float* band);
gauss_band_fn gauss_band_of_target();

// Output row y of the byte resize rux_bilinear_resize (pitch in elements).
using resize_row_fn = void (*)(uchar4* out_row, int out_w, int y, const uchar4* in,
                               unsigned in_pitch, int in_h, int in_w, float factor);
resize_row_fn resize_row_of_target();

}  // namespace rux_image_simd
