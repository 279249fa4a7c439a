// Frame pairs with known motion, for the built-in sample, tests and benchmarks.
//
// Both frames are rendered from a continuous procedural colour texture, so a
// translation by any real vector is exact: frame2(p) = texture(p - motion).
// A pair has a textured background moving by `background` and, optionally, an
// elliptic textured layer in front of it moving by `layer`.  The true flow is
// defined on frame 1: the layer's motion inside the layer, the background's
// elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rux_motion {
  float u = 0.0f;  // pixels, positive to the right
  float v = 0.0f;  // pixels, positive downwards
};

struct rux_sample_pair {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> frame1;  // packed rows, 3 bytes per pixel (r, g, b)
  std::vector<unsigned char> frame2;
  std::vector<float> u;  // true flow of frame 1, row-major, w * h
  std::vector<float> v;
};

struct rux_sample_options {
  int w = 320;
  int h = 240;
  rux_motion background{2.0f, 1.0f};
  bool with_layer = true;
  rux_motion layer{-3.0f, 2.0f};
  uint32_t seed = 7;
  float feature_size = 6.0f;  // pixels per texture cell at the finest octave
};

rux_sample_pair rux_make_sample_pair(const rux_sample_options& options);

// The texture the pairs are rendered from, at any real position: r, g, b
// into rgb[0..2].  `cell` is the finest feature size in pixels; a seed
// gives another texture.  For sequences drawn by other programs.
void rux_sample_texture(double x, double y, double cell, uint32_t seed, unsigned char* rgb);

// Textured frame of w x h and a copy shifted by the integer vector (dx, dy):
// frame2(x, y) = frame1(x - dx, y - dy), so the true flow is (dx, dy)
// everywhere the source pixel exists.
rux_sample_pair rux_make_shifted_pair(int w, int h, int dx, int dy, uint32_t seed = 7);

// Writes frame1.png, frame2.png and truth.flo into `folder`; false on failure.
// The image writer pads rows to a multiple of 4 pixels, so pairs meant to be
// written should have such a width.
bool rux_write_sample_pair(const rux_sample_pair& pair, const std::string& folder);
