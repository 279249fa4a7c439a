// 3 x 3 census transform of both frames of one pyramid level.
//
// Code layout: bit i (value 2^i) is set when neighbour i is strictly brighter
// than the centre, neighbours numbered row by row from the top-left, centre
// skipped:  bit 0 (x-1, y-1), 1 (x, y-1), 2 (x+1, y-1), 3 (x-1, y), 4 (x+1, y),
// 5 (x-1, y+1), 6 (x, y+1), 7 (x+1, y+1).  Neighbours outside the image read
// the nearest edge pixel.
#pragma once

#include <cstddef>
#include <vector>

#include "../basic/rux_cuda_runtime.h"

// Host scratch of the vector path (two luminance planes), owned by the
// caller: one transform at a time uses it.  The one-image transform's plane
// is `lent` instead of gray1 when that holds census_plane_floats(w, h)
// floats: storage the owner lends, dead while images are transformed.
struct rux_census_scratch {
  std::vector<float> gray1, gray2;
  float* lent = nullptr;
  size_t lent_floats = 0;
};

// Floats of one luminance plane of a w x h image (its border included).
size_t census_plane_floats(int w, int h);

// Sizes the scratch for images up to w x h, so that later transforms of such
// images allocate nothing: of `images` images at once (2, census_transform3x3)
// or of one (1, census_transform3x3_frame, which needs only gray1, and not
// that when the lent plane is large enough).
void census_reserve(rux_census_scratch& scratch, int w, int h, int images = 2);

// Writes the census codes of d_img1 into d_census1 and of d_img2 into
// d_census2.  Pitches in bytes; both colour images share img_pitch and both
// census images census_pitch.  A null scratch: the call makes its own.
void census_transform3x3(unsigned char* d_census1, unsigned char* d_census2, const uchar4* d_img1,
                         const uchar4* d_img2, int w, int h, size_t img_pitch,
                         size_t census_pitch, rux_census_scratch* scratch = nullptr);
// The same for one image: its codes are those census_transform3x3 gives it
// as either image.
void census_transform3x3_frame(unsigned char* d_census, const uchar4* d_img, int w, int h,
                               size_t img_pitch, size_t census_pitch,
                               rux_census_scratch* scratch = nullptr);

// Luminance of a colour read as channel / 255:
// gray = fma(0.1, b, fma(0.6, g, 0.3 * r)); channel 3 is ignored.
float _d_gray(float4 c);

// 1 when gray(a) > gray(b), else 0.
int _d_is_larger(float4 a, float4 b);

// Kernels: census code of pixel (x, y) of both images (of one image), read
// through the textures census_transform3x3 binds; census_pitch in elements
// (= bytes).
void d_census_transform3x3(const rux_thread& t,
                           const texture<uchar4, 2, cudaReadModeNormalizedFloat>& rgbaImg1Tex,
                           const texture<uchar4, 2, cudaReadModeNormalizedFloat>& rgbaImg2Tex,
                           unsigned char* census1, unsigned char* census2, int w, int h,
                           unsigned census_pitch);
void d_census_transform3x3_one(const rux_thread& t,
                               const texture<uchar4, 2, cudaReadModeNormalizedFloat>& rgbaImgTex,
                               unsigned char* census, int w, int h, unsigned census_pitch);
