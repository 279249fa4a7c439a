// Variational refinement of a flow at one scale (rux_pmflow_variational.h).
//
// Kernels work on padded float planes (rux_variational_context): pixel
// (x, y) at at(x, y), a border of one pixel around the frame that holds
// zero.  Each launch runs one launch thread per row (row_grid), and the
// kernels loop along their row.
#include "rux_pmflow_variational.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "../basic/rux_cuda_runtime.h"

namespace {

// Robust penaliser psi(s^2) = sqrt(s^2 + eps^2); its weight in the
// linearised system is psi'(s^2) = 1 / (2 sqrt(s^2 + eps^2)).
constexpr float kEpsSq = 0.001f * 0.001f;
// Grey levels are kept on the 0..255 scale of the bytes times this factor;
// the weights alpha, delta and gamma are meant for it.
constexpr float kIntensityScale = 1.0f;
// Standard deviation of the Gaussian pre-smoothing of the frames, pixels.
constexpr double kPresmoothSigma = 0.8;
constexpr int kPresmoothRadius = 2;
// The data term is linearised with the mean of frame 1's derivatives and
// the warped frame 2's (true) or with the warped frame 2's alone (false).
constexpr bool kMeanDerivatives = true;

inline float robust_weight(float s2) { return 0.5f / std::sqrt(s2 + kEpsSq); }

dim3 row_grid(int rows) { return dim3(1, rows > 0 ? static_cast<unsigned>(rows) : 0u, 1); }
dim3 row_block() { return dim3(1, 1, 1); }

template <class RowFn>
void launch_rows(int h, RowFn fn) {
  rux_launch(row_grid(h), row_block(), [=](const rux_thread& t) { fn(t.global_y()); });
}

bool unknown_vector(float u, float v) {
  return std::isnan(u) || std::isnan(v) || std::fabs(u) > 1e9f || std::fabs(v) > 1e9f;
}

// ---------------------------------------------------------------- frames

// Grey level of one row of a frame: the byte of a grey frame, else
// 0.299 r + 0.587 g + 0.114 b, times kIntensityScale.
void grey_row(const rux_frame& f, int w, int y, float* out) {
  const unsigned char* row = f.data + static_cast<std::ptrdiff_t>(y) * f.stride;
  if (f.channels == 1) {
    for (int x = 0; x < w; ++x) out[x] = static_cast<float>(row[x]) * kIntensityScale;
    return;
  }
  const int n = f.channels;
  const int r = f.bgr ? 2 : 0;
  const int b = f.bgr ? 0 : 2;
  for (int x = 0; x < w; ++x) {
    const unsigned char* p = row + static_cast<std::ptrdiff_t>(x) * n;
    const float g = 0.299f * static_cast<float>(p[r]) + 0.587f * static_cast<float>(p[1]) +
                    0.114f * static_cast<float>(p[b]);
    out[x] = g * kIntensityScale;
  }
}

struct presmooth_taps {
  float k[kPresmoothRadius + 1];
  presmooth_taps() {
    double t[kPresmoothRadius + 1];
    double sum = 0.0;
    for (int i = 0; i <= kPresmoothRadius; ++i) {
      t[i] = std::exp(-0.5 * i * i / (kPresmoothSigma * kPresmoothSigma));
      sum += i == 0 ? t[i] : 2.0 * t[i];
    }
    for (int i = 0; i <= kPresmoothRadius; ++i) k[i] = static_cast<float>(t[i] / sum);
  }
};

inline int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Frame -> smoothed grey level in `out`, through `tmp` (both padded planes).
void smoothed_grey(const rux_variational_context& c, const rux_frame& f, float* out, float* tmp) {
  const int w = c.w;
  const int h = c.h;
  const presmooth_taps taps;
  const rux_frame frame = f;
  const rux_variational_context* ctx = &c;
  // Grey levels into out, then the horizontal pass into tmp, then the
  // vertical pass into out.
  launch_rows(h, [=](int y) { grey_row(frame, w, y, out + ctx->at(0, y)); });
  launch_rows(h, [=](int y) {
    const float* in = out + ctx->at(0, y);
    float* o = tmp + ctx->at(0, y);
    for (int x = 0; x < w; ++x) {
      float s = taps.k[0] * in[x];
      for (int k = 1; k <= kPresmoothRadius; ++k) {
        s += taps.k[k] * (in[clamp_index(x - k, w)] + in[clamp_index(x + k, w)]);
      }
      o[x] = s;
    }
  });
  launch_rows(h, [=](int y) {
    float* o = out + ctx->at(0, y);
    const float* mid = tmp + ctx->at(0, y);
    for (int x = 0; x < w; ++x) o[x] = taps.k[0] * mid[x];
    for (int k = 1; k <= kPresmoothRadius; ++k) {
      const float* up = tmp + ctx->at(0, clamp_index(y - k, h));
      const float* dn = tmp + ctx->at(0, clamp_index(y + k, h));
      for (int x = 0; x < w; ++x) o[x] += taps.k[k] * (up[x] + dn[x]);
    }
  });
}

// Derivative along x or y by the five-point stencil
// (f[-2] - 8 f[-1] + 8 f[1] - f[2]) / 12, the frame's edge pixels repeated
// beyond it.
void derivative_x(const rux_variational_context& c, const float* in, float* out) {
  const int w = c.w;
  const rux_variational_context* ctx = &c;
  launch_rows(c.h, [=](int y) {
    const float* a = in + ctx->at(0, y);
    float* o = out + ctx->at(0, y);
    for (int x = 0; x < w; ++x) {
      const float d = (a[clamp_index(x - 2, w)] - a[clamp_index(x + 2, w)]) +
                      8.0f * (a[clamp_index(x + 1, w)] - a[clamp_index(x - 1, w)]);
      o[x] = d * (1.0f / 12.0f);
    }
  });
}

void derivative_y(const rux_variational_context& c, const float* in, float* out) {
  const int w = c.w;
  const int h = c.h;
  const rux_variational_context* ctx = &c;
  launch_rows(h, [=](int y) {
    const float* m2 = in + ctx->at(0, clamp_index(y - 2, h));
    const float* m1 = in + ctx->at(0, clamp_index(y - 1, h));
    const float* p1 = in + ctx->at(0, clamp_index(y + 1, h));
    const float* p2 = in + ctx->at(0, clamp_index(y + 2, h));
    float* o = out + ctx->at(0, y);
    for (int x = 0; x < w; ++x) {
      const float d = (m2[x] - p2[x]) + 8.0f * (p1[x] - m1[x]);
      o[x] = d * (1.0f / 12.0f);
    }
  });
}

// I, Ix, Iy, Ixx, Ixy, Iyy of a frame.
void prepare_frame(rux_variational_context& c, const rux_frame& f, float* const* img) {
  smoothed_grey(c, f, img[0], c.scratch);
  derivative_x(c, img[0], img[1]);
  derivative_y(c, img[0], img[2]);
  derivative_x(c, img[1], img[3]);
  derivative_y(c, img[1], img[4]);
  derivative_y(c, img[2], img[5]);
}

// ---------------------------------------------------------------- one outer iteration

// Per pixel: frame 2 and its derivatives warped by the current flow, the
// data term's part of the increment's system (a11 into inv11, a22 into
// inv22, a12, and the right-hand sides into cu and cv), and the robust
// weight of the flow's gradient into `smooth`.
void data_terms(const rux_variational_context& c, const rux_variational_params& p) {
  const int w = c.w;
  const int h = c.h;
  const rux_variational_context* ctx = &c;
  const float delta = p.delta;
  const float gamma = p.gamma;
  const float last_x = static_cast<float>(w - 1);
  const float last_y = static_cast<float>(h - 1);
  launch_rows(h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const std::size_t s = k.stride;
    for (int x = 0; x < w; ++x) {
      const std::size_t i = k.at(x, y);
      const float u = k.u[i];
      const float v = k.v[i];
      const float px = static_cast<float>(x) + u;
      const float py = static_cast<float>(y) + v;
      float a11 = 0.0f, a12 = 0.0f, a22 = 0.0f, b1 = 0.0f, b2 = 0.0f;
      if (px >= 0.0f && py >= 0.0f && px <= last_x && py <= last_y) {
        // Bilinear look-up; at px == w - 1 (py == h - 1) the pixel beyond
        // is the zero border with weight 0.
        const int x0 = static_cast<int>(px);
        const int y0 = static_cast<int>(py);
        const float fx = px - static_cast<float>(x0);
        const float fy = py - static_cast<float>(y0);
        const float w00 = (1.0f - fx) * (1.0f - fy);
        const float w10 = fx * (1.0f - fy);
        const float w01 = (1.0f - fx) * fy;
        const float w11 = fx * fy;
        const std::size_t j = k.at(x0, y0);
        float warped[6];
        for (int q = 0; q < 6; ++q) {
          const float* a = k.img2[q];
          warped[q] = (w00 * a[j] + w10 * a[j + 1]) + (w01 * a[j + s] + w11 * a[j + s + 1]);
        }
        const float iz = warped[0] - k.img1[0][i];
        const float ixz = warped[1] - k.img1[1][i];
        const float iyz = warped[2] - k.img1[2][i];
        float ix = warped[1], iy = warped[2], ixx = warped[3], ixy = warped[4], iyy = warped[5];
        if (kMeanDerivatives) {
          ix = 0.5f * (ix + k.img1[1][i]);
          iy = 0.5f * (iy + k.img1[2][i]);
          ixx = 0.5f * (ixx + k.img1[3][i]);
          ixy = 0.5f * (ixy + k.img1[4][i]);
          iyy = 0.5f * (iyy + k.img1[5][i]);
        }
        const float bw = delta * robust_weight(iz * iz);
        const float gw = gamma * robust_weight(ixz * ixz + iyz * iyz);
        a11 = bw * (ix * ix) + gw * (ixx * ixx + ixy * ixy);
        a12 = bw * (ix * iy) + gw * (ixx * ixy + ixy * iyy);
        a22 = bw * (iy * iy) + gw * (ixy * ixy + iyy * iyy);
        b1 = -(bw * (ix * iz) + gw * (ixx * ixz + ixy * iyz));
        b2 = -(bw * (iy * iz) + gw * (ixy * ixz + iyy * iyz));
      }
      k.inv11[i] = a11;
      k.a12[i] = a12;
      k.inv22[i] = a22;
      k.cu[i] = b1;
      k.cv[i] = b2;
      // Central differences of the flow, one-sided on the frame's edges.
      const std::size_t l = x > 0 ? i - 1 : i;
      const std::size_t r = x < w - 1 ? i + 1 : i;
      const std::size_t t = y > 0 ? i - s : i;
      const std::size_t b = y < h - 1 ? i + s : i;
      const float sx = r - l == 2 ? 0.5f : 1.0f;
      const float sy = b - t == 2 * s ? 0.5f : 1.0f;
      const float ux = (k.u[r] - k.u[l]) * sx;
      const float vx = (k.v[r] - k.v[l]) * sx;
      const float uy = (k.u[b] - k.u[t]) * sy;
      const float vy = (k.v[b] - k.v[t]) * sy;
      k.smooth[i] = robust_weight((ux * ux + uy * uy) + (vx * vx + vy * vy));
    }
  });
}

// Per pixel: the edge weights (alpha times the mean of the two pixels'
// smoothness weights), the smoothness part of the system and the
// over-relaxed inverse diagonals.
void assemble(const rux_variational_context& c, const rux_variational_params& p) {
  const int w = c.w;
  const int h = c.h;
  const rux_variational_context* ctx = &c;
  const float half_alpha = 0.5f * p.alpha;
  const float omega = p.omega;
  launch_rows(h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const std::size_t s = k.stride;
    const float* sm = k.smooth;
    for (int x = 0; x < w; ++x) {
      const std::size_t i = k.at(x, y);
      const float wl = x > 0 ? half_alpha * (sm[i - 1] + sm[i]) : 0.0f;
      const float wr = x < w - 1 ? half_alpha * (sm[i] + sm[i + 1]) : 0.0f;
      const float wu = y > 0 ? half_alpha * (sm[i - s] + sm[i]) : 0.0f;
      const float wd = y < h - 1 ? half_alpha * (sm[i] + sm[i + s]) : 0.0f;
      k.right[i] = wr;
      k.down[i] = wd;
      const float sum = (wl + wr) + (wu + wd);
      const float* u = k.u;
      const float* v = k.v;
      // The flow's own smoothness pull (the border is zero and has weight 0).
      const float pu = (wl * (u[i - 1] - u[i]) + wr * (u[i + 1] - u[i])) +
                       (wu * (u[i - s] - u[i]) + wd * (u[i + s] - u[i]));
      const float pv = (wl * (v[i - 1] - v[i]) + wr * (v[i + 1] - v[i])) +
                       (wu * (v[i - s] - v[i]) + wd * (v[i + s] - v[i]));
      k.cu[i] += pu;
      k.cv[i] += pv;
      const float d11 = k.inv11[i] + sum;
      const float d22 = k.inv22[i] + sum;
      k.inv11[i] = d11 > 0.0f ? omega / d11 : 0.0f;
      k.inv22[i] = d22 > 0.0f ? omega / d22 : 0.0f;
    }
  });
}

// One over-relaxed Gauss-Seidel update of the pixels of one colour
// ((x + y) % 2 == colour): each reads only increments of the other colour.
void sweep(const rux_variational_context& c, int colour, float omega) {
  const int w = c.w;
  const rux_variational_context* ctx = &c;
  const float keep = 1.0f - omega;
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const std::size_t s = k.stride;
    const std::size_t row = k.at(0, y);
    float* du = k.du + row;
    float* dv = k.dv + row;
    const float* du_up = du - s;
    const float* du_dn = du + s;
    const float* dv_up = dv - s;
    const float* dv_dn = dv + s;
    const float* right = k.right + row;
    const float* down = k.down + row;
    const float* down_up = down - s;
    const float* inv11 = k.inv11 + row;
    const float* inv22 = k.inv22 + row;
    const float* a12 = k.a12 + row;
    const float* cu = k.cu + row;
    const float* cv = k.cv + row;
    for (int x = (y + colour) & 1; x < w; x += 2) {
      const float wl = right[x - 1];
      const float wr = right[x];
      const float wu = down_up[x];
      const float wd = down[x];
      const float su = (wl * du[x - 1] + wr * du[x + 1]) + (wu * du_up[x] + wd * du_dn[x]);
      const float sv = (wl * dv[x - 1] + wr * dv[x + 1]) + (wu * dv_up[x] + wd * dv_dn[x]);
      const float nu = keep * du[x] + inv11[x] * ((cu[x] + su) - a12[x] * dv[x]);
      du[x] = nu;
      dv[x] = keep * dv[x] + inv22[x] * ((cv[x] + sv) - a12[x] * nu);
    }
  });
}

// The flow takes the increment, which starts the next iteration at zero.
void apply_increment(const rux_variational_context& c) {
  const int w = c.w;
  const rux_variational_context* ctx = &c;
  launch_rows(c.h, [=](int y) {
    const std::size_t row = ctx->at(0, y);
    float* u = ctx->u + row;
    float* v = ctx->v + row;
    float* du = ctx->du + row;
    float* dv = ctx->dv + row;
    for (int x = 0; x < w; ++x) {
      u[x] += du[x];
      v[x] += dv[x];
      du[x] = 0.0f;
      dv[x] = 0.0f;
    }
  });
}

}  // namespace

void rux_variational_context::resize(int width, int height) {
  if (width == w && height == h && !storage.empty()) return;
  const std::size_t new_stride = static_cast<std::size_t>(width) + 2;
  const std::size_t new_plane = new_stride * (static_cast<std::size_t>(height) + 2);
  constexpr int kPlanes = 12 + 4 + 7 + 2;
  std::vector<float> fresh(new_plane * kPlanes, 0.0f);
  storage.swap(fresh);
  w = width;
  h = height;
  stride = new_stride;
  plane = new_plane;
  float* next = storage.data();
  auto take = [&]() {
    float* p = next;
    next += plane;
    return p;
  };
  for (float*& p : img1) p = take();
  for (float*& p : img2) p = take();
  u = take();
  v = take();
  du = take();
  dv = take();
  a12 = take();
  inv11 = take();
  inv22 = take();
  cu = take();
  cv = take();
  right = take();
  down = take();
  smooth = take();
  scratch = take();
}

void rux_variational_refine(rux_variational_context& c, const rux_frame& frame1,
                            const rux_frame& frame2, int w, int h, float* flow,
                            const rux_variational_params& p) {
  if (w <= 0 || h <= 0 || p.outer_iterations <= 0) return;
  c.resize(w, h);
  const rux_variational_context* ctx = &c;
  // The flow into the u and v planes, unknown vectors as zero motion; the
  // increments start at zero.
  launch_rows(h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const float* in = flow + 2 * static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    const std::size_t row = k.at(0, y);
    for (int x = 0; x < w; ++x) {
      float u = in[2 * x];
      float v = in[2 * x + 1];
      if (unknown_vector(u, v)) u = v = 0.0f;
      k.u[row + x] = u;
      k.v[row + x] = v;
      k.du[row + x] = 0.0f;
      k.dv[row + x] = 0.0f;
    }
  });
  prepare_frame(c, frame1, c.img1);
  prepare_frame(c, frame2, c.img2);
  for (int it = 0; it < p.outer_iterations; ++it) {
    data_terms(c, p);
    assemble(c, p);
    for (int sweep_index = 0; sweep_index < p.inner_iterations; ++sweep_index) {
      sweep(c, 0, p.omega);
      sweep(c, 1, p.omega);
    }
    apply_increment(c);
  }
  launch_rows(h, [=](int y) {
    const rux_variational_context& k = *ctx;
    float* out = flow + 2 * static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    const std::size_t row = k.at(0, y);
    for (int x = 0; x < w; ++x) {
      out[2 * x] = k.u[row + x];
      out[2 * x + 1] = k.v[row + x];
    }
  });
}
