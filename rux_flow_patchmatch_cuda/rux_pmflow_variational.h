// Variational refinement of a flow at one scale: the kernels behind
// pmflow::refine_variational (include/pmflow/stages.h).
//
// The energy, on the grey level of the two frames (0..255, as floats, after
// a light Gaussian pre-smoothing), for the flow w = (u, v):
//
//   E(w) = sum over pixels of
//            delta * psi((I2(x + w) - I1(x))^2)
//          + gamma * psi(|grad I2(x + w) - grad I1(x)|^2)
//          + alpha * psi(|grad u|^2 + |grad v|^2)
//   psi(s^2) = sqrt(s^2 + eps^2), eps = 0.001
//
// is lowered by fixed-point outer iterations.  Each warps frame 2 and its
// derivatives by the current flow (bilinear), linearises both constancy
// terms in the increment (du, dv), freezes the robust weights psi' at the
// current flow, and solves the linear system of the increment by red-black
// over-relaxed sweeps; the flow then takes the increment.  A pixel whose
// warped position falls outside frame 2 has no data term there: only the
// smoothness term moves it.
//
// Every kernel is launched one launch thread per row; a row's result
// depends only on planes that no thread of the same launch writes (a sweep
// of one colour reads only the other colour's increments), so the bytes do
// not depend on the thread count or on the order of the rows.  The code is
// plain float arithmetic (the build turns off the contraction into fused
// multiply-adds), so no code path changes them either.
#pragma once

#include <cstddef>
#include <vector>

#include "rux_flow_patchmatch_multiscale.h"

struct rux_variational_params {
  int outer_iterations = 5;  // 0: the flow is left as it is
  int inner_iterations = 5;  // red-black sweep pairs per outer iteration
  float alpha = 20.0f;       // smoothness weight
  float delta = 5.0f;        // brightness constancy weight
  float gamma = 10.0f;       // gradient constancy weight
  float omega = 1.6f;        // over-relaxation
};

// The planes of one refinement, kept between calls of the same size.
//
// The frames' planes are (w + 2) x (h + 2) floats: the frame with a border
// of one pixel (zero, never read for a result).  Everything about the flow
// is stored by colour, red pixels ((x + y) even, colour 0) apart from black
// ones (colour 1), so that a sweep over one colour runs along contiguous
// memory: in row y the pixels of colour c are x = 2k + p, p = (y + c) % 2,
// k = 0 .. count(c, y) - 1, at half(k, y) of that colour's half plane.  A
// half plane has a zero border too: one column on either side, one row
// above and below.  The neighbours of a pixel (k, y) of colour c are of the
// other colour: left at k + p - 1 and right at k + p of row y, above and
// below at k of rows y - 1 and y + 1; where the frame ends that is the
// border or an unused entry, which hold zero.
struct rux_variational_context {
  int w = 0;
  int h = 0;
  std::size_t stride = 0;       // floats from one row of a frame plane to the next
  std::size_t plane = 0;        // floats in one frame plane
  std::size_t half_stride = 0;  // floats from one row of a half plane to the next
  std::size_t half_plane = 0;   // floats in one half plane
  std::vector<float> storage;

  // A frame's smoothed grey level and its derivatives I, Ix, Iy, Ixx, Ixy,
  // Iyy (work[0..5], frame planes) are computed here, with scratch for the
  // pre-smoothing, then stored as the refinement reads them: frame 2 packed
  // (the six values of pixel (x, y) and two zeros from frame2 + 8 * at(x,
  // y), so that a bilinear look-up reads four runs of eight), frame 1 by
  // colour (frame1[q][c], half planes).
  float* work[6] = {};
  float* scratch = nullptr;
  float* frame2 = nullptr;
  float* frame1[6][2] = {};

  // By colour ([c], half planes): the flow, the increment of the current
  // outer iteration, psi' of the flow's gradient, and the linear system of
  // the increment:
  //   (a11 + S) du + a12 dv = cu + sum_j w_j du_j
  //   a12 du + (a22 + S) dv = cv + sum_j w_j dv_j
  // where w_j is the weight of the edge to neighbour j (alpha times the mean
  // of the two pixels' psi'), S their sum, inv11 = omega / (a11 + S) and
  // inv22 = omega / (a22 + S) (0 where that is 0).  right / down: the weight
  // of the edge to the pixel on the right / below (0 on the last column /
  // row); a pixel's left and upper weights are its neighbours' right and
  // down weights.
  float* u[2] = {};
  float* v[2] = {};
  float* du[2] = {};
  float* dv[2] = {};
  float* smooth[2] = {};
  float* a12[2] = {};
  float* inv11[2] = {};
  float* inv22[2] = {};
  float* cu[2] = {};
  float* cv[2] = {};
  float* right[2] = {};
  float* down[2] = {};

  // Sizes the planes for w x h frames (std::bad_alloc when memory runs
  // out); nothing is allocated when the size is the context's already.
  void resize(int w, int h);
  // Pixel (x, y) of a frame plane.
  std::size_t at(int x, int y) const {
    return static_cast<std::size_t>(y + 1) * stride + static_cast<std::size_t>(x + 1);
  }
  // Entry k of row y of a half plane.
  std::size_t half(int k, int y) const {
    return static_cast<std::size_t>(y + 1) * half_stride + static_cast<std::size_t>(k + 1);
  }
  // First column of colour c in row y, and the number of its pixels there.
  static int parity(int c, int y) { return (y + c) & 1; }
  int count(int c, int y) const { return (w - parity(c, y) + 1) / 2; }
};

// Refines `flow` (w * h interleaved (u, v) pairs) in place against the two
// frames (w x h each).  Unknown vectors (a component above 1e9 in magnitude,
// or NaN) start as zero motion.  With no outer iteration nothing is touched.  Arguments are not checked here: the caller
// has checked them.
void rux_variational_refine(rux_variational_context& ctx, const rux_frame& frame1,
                            const rux_frame& frame2, int w, int h, float* flow,
                            const rux_variational_params& params);
