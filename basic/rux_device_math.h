// Arithmetic shared by the kernels.
//
// Kernels compute in single precision with the device's rule that results
// below the smallest normal float become zero (the runtime also sets the
// CPU's flush-to-zero mode for every launch).  Exponentials go through
// _d_expf, which applies that rule explicitly, so a value computed on the
// host for a table is bit-identical to the same value computed in a kernel.
//
// Colour differences are taken from the 8-bit texels: |a - b| / 255 in single
// precision is the correctly rounded difference of the two normalised
// channels a / 255 and b / 255 (subtracting the two rounded quotients could be
// off in the last bits).  It also makes every colour term a function of a
// byte difference, which is what lets weights be tabulated exactly.
#pragma once

#include <cfloat>
#include <cmath>

#include "rux_cuda_runtime.h"

inline float _d_expf(float x) {
  const float r = std::exp(x);
  return r < FLT_MIN ? 0.0f : r;
}

// |a - b| of two 8-bit values, 0..255.
inline int _d_byte_diff(unsigned char a, unsigned char b) { return a > b ? a - b : b - a; }

// Largest absolute byte difference over red, green and blue; channel 3 is ignored.
inline int _d_rgb_max_byte_diff(uchar4 a, uchar4 b) {
  int d = _d_byte_diff(a.x, b.x);
  const int dg = _d_byte_diff(a.y, b.y);
  const int db = _d_byte_diff(a.z, b.z);
  if (dg > d) d = dg;
  if (db > d) d = db;
  return d;
}

// Normalised value of a byte difference, in [0, 1].
inline float _d_unorm8(int byte_value) { return static_cast<float>(byte_value) / 255.0f; }

// Colour distance of two texels: the largest normalised channel difference.
inline float _d_rgb_max_dist(uchar4 a, uchar4 b) { return _d_unorm8(_d_rgb_max_byte_diff(a, b)); }
