// Vector path of the census transform (rux_pmflow_census_kernel.h), written
// once with Highway and compiled for every vector target.  The luminance of
// each pixel is computed once, with the kernel's expression, into a plane
// with a one-pixel border that repeats the edge (the kernel's clamped
// reads); each code bit is then one comparison of two plane values.  The
// codes are identical to the kernel's on every target.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"

namespace rux_census_simd {

// Row py of the luminance plane of a w x h image ((w + 2) x (h + 2) values,
// pixel (x, y) at [(y + 1) * (w + 2) + x + 1]): image row clamp(py - 1),
// border columns included.
using gray_row_fn = void (*)(const uchar4* img, size_t img_pitch_px, int w, int h, int py,
                             float* plane);

// Census codes of image row y from its plane.
using census_row_fn = void (*)(const float* plane, int w, int y, unsigned char* out);

// The functions of the target in force (rux_simd.h); taken once per launch.
gray_row_fn gray_row_of_target();
census_row_fn census_row_of_target();

}  // namespace rux_census_simd
