// 3 x 3 census transform of both frames of one pyramid level.
//
// Code layout: bit i (value 2^i) is set when neighbour i is strictly brighter
// than the centre, neighbours numbered row by row from the top-left, centre
// skipped:  bit 0 (x-1, y-1), 1 (x, y-1), 2 (x+1, y-1), 3 (x-1, y), 4 (x+1, y),
// 5 (x-1, y+1), 6 (x, y+1), 7 (x+1, y+1).  Neighbours outside the image read
// the nearest edge pixel.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"

// Sizes the host scratch of the vector path for images up to w x h, so that
// later transforms of such images allocate nothing.
void census_reserve(int w, int h);

// Writes the census codes of d_img1 into d_census1 and of d_img2 into
// d_census2.  Pitches in bytes; both colour images share img_pitch and both
// census images census_pitch.
void census_transform3x3(unsigned char* d_census1, unsigned char* d_census2, const uchar4* d_img1,
                         const uchar4* d_img2, int w, int h, size_t img_pitch,
                         size_t census_pitch);

// Luminance of a colour read as channel / 255:
// gray = fma(0.1, b, fma(0.6, g, 0.3 * r)); channel 3 is ignored.
float _d_gray(float4 c);

// 1 when gray(a) > gray(b), else 0.
int _d_is_larger(float4 a, float4 b);

// Kernel: census code of pixel (x, y) of both images bound by
// census_transform3x3; census_pitch in elements (= bytes).
void d_census_transform3x3(const rux_thread& t, unsigned char* census1, unsigned char* census2,
                           int w, int h, unsigned census_pitch);
