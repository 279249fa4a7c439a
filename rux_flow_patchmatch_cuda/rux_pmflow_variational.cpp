// Variational refinement of a flow at one scale (rux_pmflow_variational.h).
//
// Kernels work on padded float planes (rux_variational_context): pixel
// (x, y) at at(x, y), a border of one pixel around the frame that holds
// zero.  Each launch runs one launch thread per row (row_grid), and the
// kernels loop along their row.
#include "rux_pmflow_variational.h"

#include <cfloat>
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

// I, Ix, Iy, Ixx, Ixy, Iyy of a frame into the work planes.
void frame_derivatives(rux_variational_context& c, const rux_frame& f) {
  smoothed_grey(c, f, c.work[0], c.scratch);
  derivative_x(c, c.work[0], c.work[1]);
  derivative_y(c, c.work[0], c.work[2]);
  derivative_x(c, c.work[1], c.work[3]);
  derivative_y(c, c.work[1], c.work[4]);
  derivative_y(c, c.work[2], c.work[5]);
}

// Frame 1's planes by colour, frame 2's packed (rux_variational_context).
void prepare_frames(rux_variational_context& c, const rux_frame& frame1,
                    const rux_frame& frame2) {
  const rux_variational_context* ctx = &c;
  const int w = c.w;
  frame_derivatives(c, frame2);
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    for (int x = 0; x < w; ++x) {
      const std::size_t i = k.at(x, y);
      float* out = k.frame2 + 8 * i;
      for (int q = 0; q < 6; ++q) out[q] = k.work[q][i];
      out[6] = 0.0f;
      out[7] = 0.0f;
    }
  });
  frame_derivatives(c, frame1);
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const std::size_t row = k.half(0, y);
    for (int x = 0; x < w; ++x) {
      const std::size_t i = k.at(x, y);
      const int col = (x + y) & 1;
      for (int q = 0; q < 6; ++q) k.frame1[q][col][row + (x >> 1)] = k.work[q][i];
    }
  });
}

// ---------------------------------------------------------------- one outer iteration

// Pixels of a row handled together by data_terms: gathered first, then
// computed in loops the compiler can vectorise.
constexpr int kChunk = 128;

// The row kernels below are written without branches on floats (edges are
// handled by the callers, or by weights of 0), so that the compiler can
// vectorise their loops; the results are the same either way.

// The data term's part of the system for m pixels: g = frame 2 and its five
// derivatives warped, f = frame 1's, inside = 1 where the warped position
// lies in frame 2, 0 where it does not (no data term there).
void data_coefficients(int m, float delta, float gamma, const float (&g)[6][kChunk],
                       const float* const (&f)[6], const float* __restrict inside,
                       float* __restrict o11, float* __restrict o12, float* __restrict o22,
                       float* __restrict ob1, float* __restrict ob2) {
  for (int j = 0; j < m; ++j) {
    const float iz = g[0][j] - f[0][j];
    const float ixz = g[1][j] - f[1][j];
    const float iyz = g[2][j] - f[2][j];
    float ix = g[1][j], iy = g[2][j], ixx = g[3][j], ixy = g[4][j], iyy = g[5][j];
    if (kMeanDerivatives) {
      ix = 0.5f * (ix + f[1][j]);
      iy = 0.5f * (iy + f[2][j]);
      ixx = 0.5f * (ixx + f[3][j]);
      ixy = 0.5f * (ixy + f[4][j]);
      iyy = 0.5f * (iyy + f[5][j]);
    }
    const float bw = (delta * inside[j]) * robust_weight(iz * iz);
    const float gw = (gamma * inside[j]) * robust_weight(ixz * ixz + iyz * iyz);
    o11[j] = bw * (ix * ix) + gw * (ixx * ixx + ixy * ixy);
    o12[j] = bw * (ix * iy) + gw * (ixx * ixy + ixy * iyy);
    o22[j] = bw * (iy * iy) + gw * (ixy * ixy + iyy * iyy);
    ob1[j] = -(bw * (ix * iz) + gw * (ixx * ixz + ixy * iyz));
    ob2[j] = -(bw * (iy * iz) + gw * (ixy * ixz + iyy * iyz));
  }
}

// psi' of the flow's gradient by central differences, for pixels j0 .. j1 - 1
// of a row of one colour: l[j] / r[j] the left / right neighbours' values
// (or the pixel's own on the frame's edge, then sx = 1, else 0.5), t[j] /
// b[j] those above and below (likewise with sy).
void smooth_run(int j0, int j1, float sx, float sy, const float* __restrict ul,
                const float* __restrict ur, const float* __restrict ut,
                const float* __restrict ub, const float* __restrict vl,
                const float* __restrict vr, const float* __restrict vt,
                const float* __restrict vb, float* __restrict sm) {
  for (int j = j0; j < j1; ++j) {
    const float ux = (ur[j] - ul[j]) * sx;
    const float vx = (vr[j] - vl[j]) * sx;
    const float uy = (ub[j] - ut[j]) * sy;
    const float vy = (vb[j] - vt[j]) * sy;
    sm[j] = robust_weight((ux * ux + uy * uy) + (vx * vx + vy * vy));
  }
}

// Frame 2 warped by the current flow and the data term's part of the
// increment's system (a11 into inv11, a22 into inv22, a12, the right-hand
// sides into cu and cv), then psi' of the flow's gradient into `smooth`,
// for the pixels of one colour in row y.
void data_row(const rux_variational_context& k, int col, int y, float delta, float gamma) {
  const int w = k.w;
  const int h = k.h;
  const std::size_t s8 = 8 * k.stride;
  const float last_x = static_cast<float>(w - 1);
  const float last_y = static_cast<float>(h - 1);
  const int par = rux_variational_context::parity(col, y);
  const int n = k.count(col, y);
  const std::size_t row = k.half(0, y);
  const float* u = k.u[col] + row;
  const float* v = k.v[col] + row;
  for (int k0 = 0; k0 < n; k0 += kChunk) {
    const int m = n - k0 < kChunk ? n - k0 : kChunk;
    float g[6][kChunk];
    float inside[kChunk];
    for (int j = 0; j < m; ++j) {
      const int x = 2 * (k0 + j) + par;
      const float px = static_cast<float>(x) + u[k0 + j];
      const float py = static_cast<float>(y) + v[k0 + j];
      if (px >= 0.0f && py >= 0.0f && px <= last_x && py <= last_y) {
        // Bilinear look-up; at px == w - 1 (py == h - 1) the pixel beyond
        // is the border, with weight 0.
        const int x0 = static_cast<int>(px);
        const int y0 = static_cast<int>(py);
        const float fx = px - static_cast<float>(x0);
        const float fy = py - static_cast<float>(y0);
        const float w00 = (1.0f - fx) * (1.0f - fy);
        const float w10 = fx * (1.0f - fy);
        const float w01 = (1.0f - fx) * fy;
        const float w11 = fx * fy;
        const float* a = k.frame2 + 8 * k.at(x0, y0);
        const float* b = a + s8;
        float r[8];
        for (int q = 0; q < 8; ++q) r[q] = (w00 * a[q] + w10 * a[8 + q]) + (w01 * b[q] + w11 * b[8 + q]);
        for (int q = 0; q < 6; ++q) g[q][j] = r[q];
        inside[j] = 1.0f;
      } else {
        for (int q = 0; q < 6; ++q) g[q][j] = 0.0f;
        inside[j] = 0.0f;
      }
    }
    const float* f[6];
    for (int q = 0; q < 6; ++q) f[q] = k.frame1[q][col] + row + k0;
    data_coefficients(m, delta, gamma, g, f, inside, k.inv11[col] + row + k0,
                      k.a12[col] + row + k0, k.inv22[col] + row + k0, k.cu[col] + row + k0,
                      k.cv[col] + row + k0);
  }
  // Central differences of the flow, one-sided on the frame's edges: the
  // neighbours are of the other colour (left [j], right [j + 1] of `side`);
  // on the first and last row and column the pixel itself stands in for
  // the missing one.
  const int oc = 1 - col;
  const float* side_u = k.u[oc] + row + par - 1;
  const float* side_v = k.v[oc] + row + par - 1;
  const float* ut = y > 0 ? k.u[oc] + row - k.half_stride : u;
  const float* vt = y > 0 ? k.v[oc] + row - k.half_stride : v;
  const float* ub = y < h - 1 ? k.u[oc] + row + k.half_stride : u;
  const float* vb = y < h - 1 ? k.v[oc] + row + k.half_stride : v;
  const float sy = y > 0 && y < h - 1 ? 0.5f : 1.0f;
  float* sm = k.smooth[col] + row;
  // Pixels with both horizontal neighbours: x = 2j + par in 1 .. w - 2.
  const int j0 = par == 0 ? 1 : 0;
  int j1 = (w - 1 - par + 1) / 2;  // first j with x >= w - 1
  if (j1 < j0) j1 = j0;
  smooth_run(j0, j1, 0.5f, sy, side_u, side_u + 1, ut, ub, side_v, side_v + 1, vt, vb, sm);
  for (int j = 0; j < n; ++j) {
    if (j >= j0 && j < j1) continue;
    const int x = 2 * j + par;
    const float* l = x > 0 ? side_u : u;
    const float* r = x < w - 1 ? side_u + 1 : u;
    const float* lv = x > 0 ? side_v : v;
    const float* rv = x < w - 1 ? side_v + 1 : v;
    const float sx = x > 0 && x < w - 1 ? 0.5f : 1.0f;
    smooth_run(j, j + 1, sx, sy, l, r, ut, ub, lv, rv, vt, vb, sm);
  }
}

void data_terms(const rux_variational_context& c, const rux_variational_params& p) {
  const rux_variational_context* ctx = &c;
  const float delta = p.delta;
  const float gamma = p.gamma;
  launch_rows(c.h, [=](int y) {
    data_row(*ctx, 0, y, delta, gamma);
    data_row(*ctx, 1, y, delta, gamma);
  });
}

// The system of pixels j0 .. j1 - 1 of a row of one colour: edge weights
// wl = hl * (smooth left + smooth), wr = hr * (smooth + smooth right), wu,
// wd likewise with ht, hb (half alpha, or 0 on the frame's edge); the
// smoothness part of the right-hand sides; the over-relaxed inverse
// diagonals.  `side` arrays: [j] the left neighbour, [j + 1] the right one;
// _t, _b: above and below.
void assemble_run(int j0, int j1, float hl, float hr, float ht, float hb, float omega,
                  const float* __restrict sm, const float* __restrict sm_side,
                  const float* __restrict sm_t, const float* __restrict sm_b,
                  const float* __restrict u, const float* __restrict u_side,
                  const float* __restrict u_t, const float* __restrict u_b,
                  const float* __restrict v, const float* __restrict v_side,
                  const float* __restrict v_t, const float* __restrict v_b,
                  float* __restrict right, float* __restrict down, float* __restrict cu,
                  float* __restrict cv, float* __restrict inv11, float* __restrict inv22) {
  for (int j = j0; j < j1; ++j) {
    const float wl = hl * (sm_side[j] + sm[j]);
    const float wr = hr * (sm[j] + sm_side[j + 1]);
    const float wu = ht * (sm_t[j] + sm[j]);
    const float wd = hb * (sm[j] + sm_b[j]);
    right[j] = wr;
    down[j] = wd;
    const float sum = (wl + wr) + (wu + wd);
    // The flow's own smoothness pull (the border is zero and has weight 0).
    const float pu = (wl * (u_side[j] - u[j]) + wr * (u_side[j + 1] - u[j])) +
                     (wu * (u_t[j] - u[j]) + wd * (u_b[j] - u[j]));
    const float pv = (wl * (v_side[j] - v[j]) + wr * (v_side[j + 1] - v[j])) +
                     (wu * (v_t[j] - v[j]) + wd * (v_b[j] - v[j]));
    cu[j] += pu;
    cv[j] += pv;
    // Without data term and without neighbours (or with weights below the
    // smallest float) the diagonal is 0, and so is the right-hand side: the
    // increment stays 0 with any finite inverse.
    const float d11 = inv11[j] + sum;
    const float d22 = inv22[j] + sum;
    inv11[j] = omega / (d11 > FLT_MIN ? d11 : FLT_MIN);
    inv22[j] = omega / (d22 > FLT_MIN ? d22 : FLT_MIN);
  }
}

void assemble(const rux_variational_context& c, const rux_variational_params& p) {
  const rux_variational_context* ctx = &c;
  const float half_alpha = 0.5f * p.alpha;
  const float omega = p.omega;
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const int w = k.w;
    const float ht = y > 0 ? half_alpha : 0.0f;
    const float hb = y < k.h - 1 ? half_alpha : 0.0f;
    for (int col = 0; col < 2; ++col) {
      const int oc = 1 - col;
      const int par = rux_variational_context::parity(col, y);
      const int n = k.count(col, y);
      const std::size_t row = k.half(0, y);
      const std::size_t side = row + par - 1;
      const std::size_t above = row - k.half_stride;
      const std::size_t below = row + k.half_stride;
      auto run = [&](int from, int to, float hl, float hr) {
        assemble_run(from, to, hl, hr, ht, hb, omega, k.smooth[col] + row, k.smooth[oc] + side,
                     k.smooth[oc] + above, k.smooth[oc] + below, k.u[col] + row, k.u[oc] + side,
                     k.u[oc] + above, k.u[oc] + below, k.v[col] + row, k.v[oc] + side,
                     k.v[oc] + above, k.v[oc] + below, k.right[col] + row, k.down[col] + row,
                     k.cu[col] + row, k.cv[col] + row, k.inv11[col] + row, k.inv22[col] + row);
      };
      // Pixels with both horizontal neighbours (x in 1 .. w - 2), then the
      // first and last column.
      const int j0 = par == 0 ? 1 : 0;
      int j1 = (w - 1 - par + 1) / 2;
      if (j1 < j0) j1 = j0;
      run(j0, j1, half_alpha, half_alpha);
      for (int j = 0; j < n; ++j) {
        if (j >= j0 && j < j1) continue;
        const int x = 2 * j + par;
        run(j, j + 1, x > 0 ? half_alpha : 0.0f, x < w - 1 ? half_alpha : 0.0f);
      }
    }
  });
}

// One over-relaxed Gauss-Seidel update of the pixels j0 .. n - 1 of a row of
// one colour; every neighbour is of the other colour.
void sweep_run(int n, float keep, float* __restrict du, float* __restrict dv,
               const float* __restrict du_side, const float* __restrict dv_side,
               const float* __restrict du_t, const float* __restrict dv_t,
               const float* __restrict du_b, const float* __restrict dv_b,
               const float* __restrict w_left, const float* __restrict w_right,
               const float* __restrict w_up, const float* __restrict w_down,
               const float* __restrict inv11, const float* __restrict inv22,
               const float* __restrict a12, const float* __restrict cu,
               const float* __restrict cv) {
  for (int j = 0; j < n; ++j) {
    const float wl = w_left[j];
    const float wr = w_right[j];
    const float wu = w_up[j];
    const float wd = w_down[j];
    const float su = (wl * du_side[j] + wr * du_side[j + 1]) + (wu * du_t[j] + wd * du_b[j]);
    const float sv = (wl * dv_side[j] + wr * dv_side[j + 1]) + (wu * dv_t[j] + wd * dv_b[j]);
    const float nu = keep * du[j] + inv11[j] * ((cu[j] + su) - a12[j] * dv[j]);
    du[j] = nu;
    dv[j] = keep * dv[j] + inv22[j] * ((cv[j] + sv) - a12[j] * nu);
  }
}

// The pixels of one colour: each reads only increments of the other colour.
void sweep(const rux_variational_context& c, int col, float omega) {
  const rux_variational_context* ctx = &c;
  const float keep = 1.0f - omega;
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const int oc = 1 - col;
    const int par = rux_variational_context::parity(col, y);
    const std::size_t row = k.half(0, y);
    const std::size_t side = row + par - 1;
    const std::size_t above = row - k.half_stride;
    const std::size_t below = row + k.half_stride;
    sweep_run(k.count(col, y), keep, k.du[col] + row, k.dv[col] + row, k.du[oc] + side,
              k.dv[oc] + side, k.du[oc] + above, k.dv[oc] + above, k.du[oc] + below,
              k.dv[oc] + below, k.right[oc] + side, k.right[col] + row, k.down[oc] + above,
              k.down[col] + row, k.inv11[col] + row, k.inv22[col] + row, k.a12[col] + row,
              k.cu[col] + row, k.cv[col] + row);
  });
}

// The flow takes the increment, which starts the next iteration at zero.
void apply_increment(const rux_variational_context& c) {
  const rux_variational_context* ctx = &c;
  launch_rows(c.h, [=](int y) {
    const rux_variational_context& k = *ctx;
    const std::size_t row = k.half(0, y);
    for (int col = 0; col < 2; ++col) {
      const int n = k.count(col, y);
      float* __restrict u = k.u[col] + row;
      float* __restrict v = k.v[col] + row;
      float* __restrict du = k.du[col] + row;
      float* __restrict dv = k.dv[col] + row;
      for (int j = 0; j < n; ++j) {
        u[j] += du[j];
        v[j] += dv[j];
        du[j] = 0.0f;
        dv[j] = 0.0f;
      }
    }
  });
}

}  // namespace

void rux_variational_context::resize(int width, int height) {
  if (width == w && height == h && !storage.empty()) return;
  const std::size_t new_stride = static_cast<std::size_t>(width) + 2;
  const std::size_t new_plane = new_stride * (static_cast<std::size_t>(height) + 2);
  const std::size_t new_half_stride = (static_cast<std::size_t>(width) + 1) / 2 + 2;
  const std::size_t new_half_plane = new_half_stride * (static_cast<std::size_t>(height) + 2);
  // Work planes and scratch, frame 2 packed (8 values a pixel), frame 1 by
  // colour, and 12 quantities by colour.
  constexpr std::size_t kFramePlanes = 7 + 8;
  constexpr std::size_t kHalfPlanes = 2 * 6 + 2 * 12;
  std::vector<float> fresh(new_plane * kFramePlanes + new_half_plane * kHalfPlanes, 0.0f);
  storage.swap(fresh);
  w = width;
  h = height;
  stride = new_stride;
  plane = new_plane;
  half_stride = new_half_stride;
  half_plane = new_half_plane;
  float* next = storage.data();
  auto take = [&next](std::size_t n) {
    float* p = next;
    next += n;
    return p;
  };
  for (float*& q : work) q = take(plane);
  scratch = take(plane);
  frame2 = take(8 * plane);
  for (auto& q : frame1) {
    q[0] = take(half_plane);
    q[1] = take(half_plane);
  }
  for (float** q : {u, v, du, dv, smooth, a12, inv11, inv22, cu, cv, right, down}) {
    q[0] = take(half_plane);
    q[1] = take(half_plane);
  }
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
    const std::size_t row = k.half(0, y);
    for (int x = 0; x < w; ++x) {
      const int col = (x + y) & 1;
      float u = in[2 * x];
      float v = in[2 * x + 1];
      if (unknown_vector(u, v)) u = v = 0.0f;
      k.u[col][row + (x >> 1)] = u;
      k.v[col][row + (x >> 1)] = v;
      k.du[col][row + (x >> 1)] = 0.0f;
      k.dv[col][row + (x >> 1)] = 0.0f;
    }
  });
  prepare_frames(c, frame1, frame2);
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
    const std::size_t row = k.half(0, y);
    for (int x = 0; x < w; ++x) {
      const int col = (x + y) & 1;
      out[2 * x] = k.u[col][row + (x >> 1)];
      out[2 * x + 1] = k.v[col][row + (x >> 1)];
    }
  });
}
