// 3 x 3 census transform of both frames of one pyramid level.
#pragma once

#include <cstddef>

#include "../basic/rux_cuda_runtime.h"

// Writes the census codes of d_img1 into d_census1 and of d_img2 into
// d_census2.  Pitches in bytes; both colour images share img_pitch and both
// census images census_pitch.
void census_transform3x3(unsigned char* d_census1, unsigned char* d_census2, const uchar4* d_img1,
                         const uchar4* d_img2, int w, int h, size_t img_pitch,
                         size_t census_pitch);
