/*
 * Renders synthetic frame pairs whose true motion is known exactly. It samples a continuous colour
 * texture at real positions: the value noise is interpolated between hashed lattice values, so
 * texture_rgb can be read at any point. Frame 1 samples the texture at each pixel. Frame 2 samples
 * it at the pixel minus the motion of whatever covers that pixel, and the layer is tested first so
 * it hides the background. rux_write_sample_pair saves both frames as PNG and the truth as a .flo
 * file.
 */
#include "rux_sample_pair.h"

#include <cmath>

#include "basic/rux_alloc.h"
#include "basic/rux_flo_file.h"
#include "basic/yv_png_file.h"

namespace {

// Mixes lattice coordinates and seed into 32 bits; the same inputs always give the same value.
// Negative coordinates wrap to unsigned values.
uint32_t hash3(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = seed * 0x9E3779B1u;
  h ^= static_cast<uint32_t>(x) * 0x85EBCA77u;
  h = (h << 13) | (h >> 19);
  h ^= static_cast<uint32_t>(y) * 0xC2B2AE3Du;
  h *= 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x165667B1u;
  h ^= h >> 13;
  return h;
}

// Smooth value noise in [0, 1] with lattice spacing 1.
double value_noise(double x, double y, uint32_t seed) {
  // The lattice cell containing (x, y); floor rather than truncation keeps negative positions in
  // the right cell.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const int32_t ix = static_cast<int32_t>(fx);
  const int32_t iy = static_cast<int32_t>(fy);
  double tx = x - fx;
  double ty = y - fy;
  // The smoothstep 3t^2 - 2t^3 has zero slope at lattice points, so the noise has no creases along
  // cell edges.
  tx = tx * tx * (3.0 - 2.0 * tx);
  ty = ty * ty * (3.0 - 2.0 * ty);
  // The top 24 bits times 2^-24 give a value in [0, 1).
  auto at = [&](int32_t a, int32_t b) { return (hash3(a, b, seed) >> 8) * (1.0 / 16777216.0); };
  // Bilinear blend of the four corner values, first along x and then along y.
  const double top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
  const double bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
  return top * (1 - ty) + bottom * ty;
}

// Colour texture: three octaves of value noise per channel, full contrast.
void texture_rgb(double x, double y, double cell, uint32_t seed, unsigned char* rgb) {
  for (int c = 0; c < 3; ++c) {
    // Distinct seeds per channel give three independent noises; the octave offsets +101 and +202
    // also keep the octaves apart.
    const uint32_t s = seed * 3u + static_cast<uint32_t>(c) + 1u;
    // Octaves at 4, 2 and 1 cell widths; the weights sum to 1, so the value stays in [0, 1] before
    // stretching.
    double value = 0.5 * value_noise(x / (4 * cell), y / (4 * cell), s) +
                   0.3 * value_noise(x / (2 * cell), y / (2 * cell), s + 101u) +
                   0.2 * value_noise(x / cell, y / cell, s + 202u);
    // Maps 0.5 to 0.5 and roughly 0.27 and 0.73 to 0 and 1; values outside that band are clamped
    // on the next line.
    value = (value - 0.5) * 2.2 + 0.5;  // stretch towards the full range
    value = value < 0 ? 0 : (value > 1 ? 1 : value);
    rgb[c] = static_cast<unsigned char>(std::lround(value * 255.0));
  }
}

// An ellipse centred in the frame with semi-axes a quarter of the width and height. For w = 320 it
// spans x from 80 to 240 on the middle row.
bool inside_layer(double x, double y, int w, int h) {
  const double cx = 0.5 * w;
  const double cy = 0.5 * h;
  const double rx = 0.25 * w;
  const double ry = 0.25 * h;
  const double dx = (x - cx) / rx;
  const double dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

}  // namespace

void rux_sample_texture(double x, double y, double cell, uint32_t seed, unsigned char* rgb) {
  texture_rgb(x, y, cell, seed, rgb);
}

rux_sample_pair rux_make_sample_pair(const rux_sample_options& o) {
  rux_sample_pair p;
  p.w = o.w;
  p.h = o.h;
  const size_t n = static_cast<size_t>(o.w) * static_cast<size_t>(o.h);
  p.frame1.resize(n * 3);
  p.frame2.resize(n * 3);
  p.u.resize(n);
  p.v.resize(n);
  // A separate seed gives the layer a texture distinct from the background's.
  const uint32_t layer_seed = o.seed + 1000u;
  for (int y = 0; y < o.h; ++y) {
    for (int x = 0; x < o.w; ++x) {
      const size_t k = static_cast<size_t>(y) * o.w + x;
      // Frame 1: layer texture is attached to the layer, which sits at its
      // rest position; the background texture is attached to the scene.
      if (o.with_layer && inside_layer(x, y, o.w, o.h)) {
        texture_rgb(x, y, o.feature_size, layer_seed, &p.frame1[k * 3]);
        p.u[k] = o.layer.u;
        p.v[k] = o.layer.v;
      } else {
        texture_rgb(x, y, o.feature_size, o.seed, &p.frame1[k * 3]);
        p.u[k] = o.background.u;
        p.v[k] = o.background.v;
      }
      // Frame 2: everything has moved by its motion.
      const double lx = x - o.layer.u;
      const double ly = y - o.layer.v;
      if (o.with_layer && inside_layer(lx, ly, o.w, o.h)) {
        texture_rgb(lx, ly, o.feature_size, layer_seed, &p.frame2[k * 3]);
      } else {
        // Background that was hidden by the layer in frame 1 still gets its shifted texture,
        // because the texture exists at every position.
        texture_rgb(x - o.background.u, y - o.background.v, o.feature_size, o.seed,
                    &p.frame2[k * 3]);
      }
    }
  }
  return p;
}

// The layer is turned off, so the whole frame moves by (dx, dy). Pixels whose source lies outside
// the frame still get texture values, since the texture is defined everywhere.
rux_sample_pair rux_make_shifted_pair(int w, int h, int dx, int dy, uint32_t seed) {
  rux_sample_options o;
  o.w = w;
  o.h = h;
  o.background = rux_motion{static_cast<float>(dx), static_cast<float>(dy)};
  o.with_layer = false;
  o.seed = seed;
  return rux_make_sample_pair(o);
}

bool rux_write_sample_pair(const rux_sample_pair& pair, const std::string& folder) {
  const std::string f1 = folder + "/frame1.png";
  const std::string f2 = folder + "/frame2.png";
  // yv_png_save takes height before width; a failed frame returns before any flow planes are
  // allocated.
  if (!yv_png_save(f1.c_str(), pair.frame1.data(), pair.h, pair.w, 3)) return false;
  if (!yv_png_save(f2.c_str(), pair.frame2.data(), pair.h, pair.w, 3)) return false;
  // The .flo writer takes h rows of w floats, so the row-major planes are copied into row
  // pointers.
  float** u = rux_alloc_2<float>(pair.h, pair.w);
  float** v = rux_alloc_2<float>(pair.h, pair.w);
  for (int y = 0; y < pair.h; ++y) {
    for (int x = 0; x < pair.w; ++x) {
      u[y][x] = pair.u[static_cast<size_t>(y) * pair.w + x];
      v[y][x] = pair.v[static_cast<size_t>(y) * pair.w + x];
    }
  }
  bool ok = true;
  // Any std::exception from the writer becomes false, so both planes are still freed below.
  try {
    rux_write_flo((folder + "/truth.flo").c_str(), u, v, pair.h, pair.w);
  } catch (const std::exception&) {
    ok = false;
  }
  rux_free_2(u);
  rux_free_2(v);
  return ok;
}
