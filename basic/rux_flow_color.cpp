#include "rux_flow_color.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

int colorwheel[RUX_COLORWHEEL_SIZE][3];
int colorwheel_ncols = 0;

namespace {

// The wheel is blended in double precision with these single-precision
// constants.
constexpr double kInvPi = static_cast<double>(0.31830987f);
constexpr double kInv255 = static_cast<double>(0.003921569f);
constexpr double kHalf = static_cast<double>(0.5f);
constexpr double kDarken = static_cast<double>(0.75f);

// Vectors with a component beyond this (in pixels) are unknown.
constexpr float kUnknownFlow = 1e9f;

bool is_known(float u, float v) { return std::fabs(u) <= kUnknownFlow && std::fabs(v) <= kUnknownFlow; }

}  // namespace

void rux_colorwheel_build() {
  const int RY = 15, YG = 6, GC = 4, CB = 11, BM = 13, MR = 6;
  int k = 0;
  auto set = [&k](int r, int g, int b) {
    colorwheel[k][0] = r;
    colorwheel[k][1] = g;
    colorwheel[k][2] = b;
    ++k;
  };
  for (int i = 0; i < RY; ++i) set(255, 255 * i / RY, 0);
  for (int i = 0; i < YG; ++i) set(255 - 255 * i / YG, 255, 0);
  for (int i = 0; i < GC; ++i) set(0, 255, 255 * i / GC);
  for (int i = 0; i < CB; ++i) set(0, 255 - 255 * i / CB, 255);
  for (int i = 0; i < BM; ++i) set(255 * i / BM, 0, 255);
  for (int i = 0; i < MR; ++i) set(255, 0, 255 - 255 * i / MR);
  colorwheel_ncols = k;
}

void rux_flow_color_pixel(float fx, float fy, unsigned char pix[3]) {
  if (colorwheel_ncols == 0) rux_colorwheel_build();
  if (std::isnan(fx) || std::isnan(fy)) {
    pix[0] = pix[1] = pix[2] = 0;
    return;
  }
  const double x = fx;
  const double y = fy;
  const double rad = std::sqrt(x * x + y * y);
  // Angle of the reversed vector over pi, in (-1, 1): signed zeros matter, so
  // (1, +0) gives -1 and (1, -0) gives +1, both the red end of the wheel.
  const double a = std::atan2(-y, -x) * kInvPi;
  const double fk = (a + 1.0) * (colorwheel_ncols - 1) * kHalf;
  const int k0 = static_cast<int>(fk);
  const int k1 = (k0 + 1) % colorwheel_ncols;
  const double f = fk - k0;
  for (int c = 0; c < 3; ++c) {
    double col = (1.0 - f) * colorwheel[k0][c] * kInv255 + f * colorwheel[k1][c] * kInv255;
    if (rad <= 1.0) {
      col = 1.0 - rad * (1.0 - col);  // shorter vectors are paler
    } else {
      col = col * kDarken;  // beyond the longest length (rounding only)
    }
    pix[c] = static_cast<unsigned char>(static_cast<int>(255.0 * col));
  }
}

namespace {

// The preview of a field read through flow_at(x, y, &u, &v), written through
// pixel_at(x, y) (three bytes).
template <class FlowAt, class PixelAt>
void convert_flow_to_colorshow(FlowAt flow_at, PixelAt pixel_at, int height, int width) {
  float maxrad = -1.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float fu = 0.0f;
      float fv = 0.0f;
      flow_at(x, y, &fu, &fv);
      if (!is_known(fu, fv)) continue;
      const float rad = std::sqrt(fu * fu + fv * fv);
      if (rad >= maxrad) maxrad = rad;
    }
  }
  // With no non-zero known vector, 1 / maxrad is not finite; every known
  // vector is then zero and is coloured as such (white).
  const bool scale = maxrad > 0.0f;
  const float inv = scale ? 1.0f / maxrad : 0.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* out = pixel_at(x, y);
      float fu = 0.0f;
      float fv = 0.0f;
      flow_at(x, y, &fu, &fv);
      if (!is_known(fu, fv)) {
        out[0] = out[1] = out[2] = 0;
        continue;
      }
      const float fx = scale ? fu * inv : 0.0f;
      const float fy = scale ? fv * inv : 0.0f;
      rux_flow_color_pixel(fx, fy, out);
    }
  }
}

}  // namespace

void rux_convert_flow_to_colorshow(unsigned char*** img, float** u, float** v, int height,
                                   int width) {
  convert_flow_to_colorshow(
      [u, v](int x, int y, float* fu, float* fv) {
        *fu = u[y][x];
        *fv = v[y][x];
      },
      [img](int x, int y) { return img[y][x]; }, height, width);
}

void rux_flow_preview_rgb(const float* flow, int width, int height, float max_motion,
                          unsigned char* rgb) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (max_motion <= 0.0f) {
    // The estimator's own preview, through the planes' code, reading the
    // interleaved field in place.
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    convert_flow_to_colorshow(
        [flow, w](int x, int y, float* fu, float* fv) {
          const float* p = flow + 2 * (static_cast<size_t>(y) * w + static_cast<size_t>(x));
          *fu = p[0];
          *fv = p[1];
        },
        [rgb, w](int x, int y) {
          return rgb + 3 * (static_cast<size_t>(y) * w + static_cast<size_t>(x));
        },
        height, width);
    return;
  }
  std::fill(rgb, rgb + 3 * n, static_cast<unsigned char>(0));
  const float inverse = 1.0f / max_motion;
  for (size_t i = 0; i < n; ++i) {
    const float u = flow[2 * i];
    const float v = flow[2 * i + 1];
    if (!is_known(u, v)) continue;  // stays black
    rux_flow_color_pixel(u * inverse, v * inverse, rgb + 3 * i);
  }
}
