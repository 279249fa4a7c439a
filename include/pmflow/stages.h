// pmflow stages that improve a flow, each usable on its own on any flow
// (one of pmflow's estimators, another method's, a ground truth with
// holes), and the building blocks of the `accurate` preset.
//
//   #include <pmflow/stages.h>
//
//   // Fill the vectors the forward-backward check rejects from the kept
//   // ones, then refine every vector against the two frames.
//   pmflow::consistency(fwd.data(), bwd.data(), w, h, mask.data());
//   pmflow::fill_edge_aware(frame1, fwd.data(), mask.data(), pmflow::fill_options{});
//   pmflow::refine_variational(frame1, frame2, fwd.data(), pmflow::refine_options{});
//
// Flows are width * height interleaved (u, v) float pairs, row after row,
// of the frames' size, as estimator::compute writes them.  Both stages give
// the same bytes for any thread count and CPU.  Errors (null pointers,
// frames or flows of other sizes, options out of range) throw
// std::invalid_argument naming the argument; std::bad_alloc when memory
// runs out.  Nothing is printed.
#pragma once

#include <cstdint>

#include "pmflow/pmflow.h"

namespace pmflow {

// ---------------------------------------------------------------- edge-aware fill
//
// Every pixel that is not kept gets a vector interpolated from the kept
// ones.  A pixel is kept when its keep byte is 255 (pmflow::mask_consistent)
// and its vector is known (both components finite, |.| <= 1e9); so a pixel
// marked 255 whose vector is unknown is refilled too, and never used.
// Distances are geodesic, measured on frame 1 so that crossing an edge
// costs more than running along it, and the nearest kept vectors are
// combined with weights that fall off with that distance.  A kept pixel's
// vector is never changed (its bytes stay as they are).  Where nothing is
// kept at all, every pixel gets the zero vector.
//
// How: kept pixels on a grid are the seeds (in a grid cell whose corner is
// not kept, the cell's first kept pixel in raster order); every pixel joins
// its geodesically nearest seed; each seed's region gets one model, fitted
// to the `neighbours` seeds nearest to its seed along the graph of touching
// regions, and every pixel of the region that is not kept takes that model
// at its position.  At 1024 x 436 with a typical mask it takes about
// 0.1 s on one core.
struct fill_options {
  // Kept pixels serve as seeds on a grid of this step (pixels).  1..64.
  int grid = 4;
  // Seeds combined for a region: the nearest this many (the region's own
  // seed included).  1..256.
  int neighbours = 16;
  // Weight of a seed at geodesic distance d: exp(-d / distance_scale).
  // Finite, > 0.  Distances are in edge-cost units: a step of one pixel
  // costs 1 in a flat area and much more across an edge (edge_weight), so
  // with the defaults the fit mostly follows seeds in flat surroundings; in
  // textured areas the region's own seed dominates.  Seeds farther than
  // 40 * distance_scale are left out (their weight would be below e^-40).
  float distance_scale = 2.0f;
  // Cost of crossing an edge: a step costs its length times the mean of
  // its two pixels' costs 1 + edge_weight * g / 255, g the largest over the
  // channels of the gradient magnitude (grey levels per pixel) of frame 1
  // smoothed by a 7 x 7 binomial filter.  0 .. 1e6 (0: plain distances).
  float edge_weight = 3000.0f;
  // Fit a local affine motion model to the seeds (true; the weighted mean
  // where the seeds weighing in are fewer than three or spread along a
  // line) or take their weighted mean (false).
  bool affine = true;
  // Far from every kept pixel the models above only repeat the nearest
  // seeds, so one wrong vector among the kept ones can fill a whole region.
  // With far_distance > 0, a pixel farther than that (pixels, Euclidean)
  // from every kept pixel moves towards a robust affine motion model of the
  // kept vectors within far_radius of its 32 x 32 block (along either axis,
  // sampled every 8 pixels; the model is refitted twice without the
  // vectors that disagree with it): at distance d it takes
  // min((d - far_distance) / far_distance, 1) of the model.  0 (the
  // default) leaves it out; else finite, 0 .. 1e6.
  float far_distance = 0.0f;
  // 8 .. 4096 pixels.
  int far_radius = 300;
  int threads = 0;  // worker threads, 0: all cores
};

// Fills `flow` (frame1's size) in place at every pixel that is not kept.
PMFLOW_API void fill_edge_aware(const image_view& frame1, float* flow, const std::uint8_t* keep,
                                const fill_options& options = {});

// ---------------------------------------------------------------- variational refinement
//
// Refines `flow` in place against the two frames by minimising a data term
// (brightness and gradient constancy of frame 2 warped by the flow, under a
// robust penaliser) plus a smoothness term on the flow's gradient: fixed-
// point outer iterations, each linearised around the current flow and
// solved by red-black over-relaxed sweeps (so the result does not depend on
// the thread count).  Unknown vectors (above 1e9 or NaN) are taken as zero
// motion.  Vectors move by sub-pixel amounts; it does not find large
// motions that are not there already.
//
// The frames are compared on their grey level (0.299 r + 0.587 g + 0.114 b,
// on the 0..255 scale of the bytes: the weights below are meant for it),
// lightly smoothed first (Gaussian, sigma 0.8 px).  Brightness constancy
// costs brightness * psi((I2(x + w) - I1(x))^2), gradient constancy
// gradient * psi(|grad I2(x + w) - grad I1(x)|^2), smoothness
// smoothness * psi(|grad u|^2 + |grad v|^2), psi(s^2) = sqrt(s^2 + 0.001^2);
// frame 2 and its derivatives are read bilinearly.  A vector that points
// outside frame 2 has no data term: only its neighbours move it.  The
// robust weights are those of the flow at the start of each fixed-point
// iteration, so a flow that is the same everywhere (all zero, say) starts
// with the strongest smoothness and moves slowly at first; an estimator's
// flow does not.
struct refine_options {
  int outer_iterations = 5;    // fixed-point iterations, 0..100 (0: unchanged)
  int inner_iterations = 5;    // red-black sweeps per fixed-point iteration, 1..100
  float smoothness = 20.0f;    // weight of the smoothness term (alpha), > 0
  float brightness = 5.0f;     // weight of brightness constancy (delta), >= 0
  float gradient = 10.0f;      // weight of gradient constancy (gamma), >= 0
  float omega = 1.6f;          // over-relaxation, in (0, 2)
  int threads = 0;             // worker threads, 0: all cores
};

PMFLOW_API void refine_variational(const image_view& frame1, const image_view& frame2,
                                   float* flow, const refine_options& options = {});

}  // namespace pmflow
