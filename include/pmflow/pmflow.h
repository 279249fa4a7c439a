// pmflow: dense optical flow between two frames.
//
//   #include <pmflow/pmflow.h>
//
//   pmflow::estimator est(width, height);          // buffers for this size
//   std::vector<float> flow(size_t(width) * height * 2);
//   est.compute(pmflow::rgb(frame1, width, height, stride1),
//               pmflow::rgb(frame2, width, height, stride2), flow.data());
//   // flow[2 * (y * width + x)] = u (along x), [... + 1] = v (along y)
//
// The flow is the motion of each pixel of frame 1 into frame 2, in pixels,
// as float32 pairs (u, v).  Pixels the estimator leaves without a flow hold
// a value above 1e9 in both components, as in a .flo file.  The result is
// the same, byte for byte, as the pmflow command's, whatever the thread
// count or the CPU's vector instructions.
//
// Errors (a size that does not match, frames below 4 x 4 or above 32767
// pixels on a side, a null pointer, a stride shorter than a row) throw
// std::invalid_argument with a message that names the argument;
// std::bad_alloc when memory runs out.  Nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#if defined(_WIN32)
#define PMFLOW_API __declspec(dllexport)
#else
#define PMFLOW_API __attribute__((visibility("default")))
#endif

namespace pmflow {

// Order of the colour bytes of a pixel.
enum class channel_order { rgb, bgr };

// A frame in caller memory: 8-bit pixels, `channels` bytes each (1 grey,
// copied to red, green and blue as the PNG loader does; 3 colour; 4 colour
// and a fourth byte that is ignored, e.g. alpha), rows `stride` bytes apart
// (at least width * channels).  The memory is only read, during the call.
struct image_view {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next
  int channels = 3;
  channel_order order = channel_order::rgb;
};

// Shorthands for the common layouts; stride 0 means packed rows.
PMFLOW_API image_view rgb(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride = 0);
PMFLOW_API image_view bgr(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride = 0);
PMFLOW_API image_view grey(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride = 0);

// Smallest and largest frame side.
constexpr int min_side = 4;
constexpr int max_side = 32767;

// What an estimator computes, one word in every entry point (the command's
// --preset, Python's preset=, pmflow_video's and pmflow-batch's --preset):
//   classic      the three-level PatchMatch method, the default: the bytes the
//             pmflow command has always written;
//   accurate  classic's search from frame 1 to frame 2 and back, the vectors the
//             forward-backward check rejects refilled from the kept ones by
//             an edge-aware interpolation, then a variational refinement of
//             every vector (pmflow/stages.h); slower, better on real footage;
//   fast      classic's search and its level-1 refinement, then a variational
//             refinement at level 1 and a short one on the full-size frames
//             instead of classic's full-size patch refinement and smoothing;
//             about half classic's time.
// Each preset gives the same bytes for any thread count and CPU.
enum class preset { classic, accurate, fast };

// "classic", "accurate", "fast".
PMFLOW_API const char* preset_name(preset p);
// The preset of a name; throws std::invalid_argument naming the word and the
// known ones.
PMFLOW_API preset parse_preset(const std::string& name);

// An output buffer that carries its size: `size` floats from `data`.  Made
// from a pointer and a count, or from any container with data() and size()
// (a std::vector<float>, a std::array, ...).  The estimator refuses a
// buffer too short for what it writes with std::invalid_argument naming it,
// before writing anything.
struct float_span {
  float* data = nullptr;
  std::size_t size = 0;
  float_span() = default;
  float_span(float* d, std::size_t n) : data(d), size(n) {}
  template <class C, class = std::enable_if_t<std::is_convertible<
                         decltype(std::declval<C&>().data()), float*>::value>>
  float_span(C& c) : data(c.data()), size(c.size()) {}  // NOLINT: implicit on purpose
};

class estimator;

// A frame prepared once for an estimator (converted, its pyramid and census
// images built), usable as frame 1 or frame 2 of any number of pairs of
// that estimator (or of another estimator of the same size).  A frame from
// estimator::prepare owns its buffers; an empty one (default-constructed or
// moved from) is refused by compute.  Pairs of prepared frames give the same
// bytes as compute on the two images.
class PMFLOW_API frame {
 public:
  frame();
  ~frame();
  frame(frame&&) noexcept;
  frame& operator=(frame&&) noexcept;
  frame(const frame&) = delete;
  frame& operator=(const frame&) = delete;
  bool empty() const;

 private:
  friend class estimator;
  struct state;
  std::unique_ptr<state> state_;
};

// The estimator of one frame size: allocates its buffers once, then
// computes flow for as many pairs of that size as it is given.  Threads:
// the worker threads of each computation (0: all cores).  Preset: what it
// computes (see above).  One estimator computes one pair at a time;
// separate estimators may be used from separate threads at once.
class PMFLOW_API estimator {
 public:
  estimator(int width, int height, int threads = 0, pmflow::preset p = pmflow::preset::classic);
  ~estimator();
  estimator(estimator&&) noexcept;
  estimator& operator=(estimator&&) noexcept;
  estimator(const estimator&) = delete;
  estimator& operator=(const estimator&) = delete;

  int width() const;
  int height() const;
  int threads() const;
  pmflow::preset preset() const;

  // Flow from frame1 to frame2 (both width x height) into `flow`:
  // width * height interleaved (u, v) pairs, row after row.
  void compute(const image_view& frame1, const image_view& frame2, float* flow);
  // The same into two planes of width * height values each.
  void compute(const image_view& frame1, const image_view& frame2, float* u, float* v);
  // compute() that also writes a confidence: `cost`, width * height floats,
  // row after row, receives for every pixel the patch cost (0 for identical
  // patches, about 1 for unrelated ones; lower is more trustworthy) of the
  // match the finest level's refinement kept, before the last smoothing
  // passes (with the accurate preset: that of the forward search, before the
  // fill and the refinement change the vectors; with the fast preset, which
  // has no level-0 patch refinement: that of the upsampled level-1 flow, its
  // target truncated to whole pixels, before the variational refinement).  NaN marks an unknown cost: where the kept match lies outside
  // frame 2, or where no sample of the patch weighs anything.  The flow is
  // the same, byte for byte, as compute()'s; a null `cost` is compute().
  void compute_with_cost(const image_view& frame1, const image_view& frame2, float* flow,
                         float* cost);
  // compute() without the copy: returns the estimator's own buffer of the
  // flow, width * height interleaved (u, v) pairs, row after row, the same
  // bytes, valid until this estimator's next computation, its move or its
  // end.  For a caller that only reads the flow (writes it to a file, say):
  // the flow is then not held twice.
  const float* compute_view(const image_view& frame1, const image_view& frame2);
  // The backward flow, from frame 2 to frame 1, is compute(frame2, frame1,
  // flow) with the same estimator: see consistency() below.

  // A sequence: each frame prepared once, then used in the pairs it belongs
  // to, e.g. f[i] = prepare(image i), compute(f[i], f[i + 1], flow).  The
  // image is checked as compute checks its frames and only read during the
  // call.  A frame serves estimators of its size and preset.
  frame prepare(const image_view& image);
  // Flow from prepared frame f1 to f2 (both of this estimator's size).
  void compute(const frame& f1, const frame& f2, float* flow);
  void compute(const frame& f1, const frame& f2, float* u, float* v);
  // compute_with_cost and compute_view on prepared frames.
  void compute_with_cost(const frame& f1, const frame& f2, float* flow, float* cost);
  const float* compute_view(const frame& f1, const frame& f2);

  // The same with buffers that carry their size (see float_span): flow
  // needs 2 * width * height floats, u, v and cost width * height each; an
  // empty cost (float_span{}) is compute().  A buffer that is null or too
  // short throws std::invalid_argument before anything is computed.  The
  // raw-pointer forms above trust the caller for the size.
  void compute(const image_view& frame1, const image_view& frame2, float_span flow);
  void compute(const image_view& frame1, const image_view& frame2, float_span u, float_span v);
  void compute_with_cost(const image_view& frame1, const image_view& frame2, float_span flow,
                         float_span cost);
  void compute(const frame& f1, const frame& f2, float_span flow);
  void compute(const frame& f1, const frame& f2, float_span u, float_span v);
  void compute_with_cost(const frame& f1, const frame& f2, float_span flow, float_span cost);

  // Sequences: starts the next computation's search from the flow of the
  // previous pair (frame i - 1 to frame i, width * height interleaved (u, v)
  // pairs, unknown vectors allowed), carried forward along itself, beside
  // its random start, with `search_iterations` rounds of propagation and
  // random search instead of the default's five (0 .. 5).  Only the next
  // computation is seeded (with the accurate preset: its search from frame
  // 1 to frame 2); the one after it is not unless seed is called again.
  // The flow is read during the call only.  A seeded computation gives the
  // same bytes for any thread count and CPU; without seed the bytes are
  // those of an estimator never seeded.  Throws std::invalid_argument for a
  // null or short flow or a count outside 0 .. 5.
  void seed(const float* previous_flow, int search_iterations = seeded_search_iterations);
  void seed(float_span previous_flow, int search_iterations = seeded_search_iterations);
  // The search rounds of a seeded computation unless told otherwise.  On
  // sequences with smooth motion one round gave the least error and two
  // about as little, both below the plain search's; a seed that does not
  // fit (a cut, a sudden change of motion) costs far more with one round
  // than with two (docs/measurements/2026-12-18-video-seed.md).
  static constexpr int seeded_search_iterations = 2;

 private:
  struct state;
  std::size_t pixels() const;  // width * height
  // Checks the frames and estimates; returns the estimator's own flow,
  // width * height (u, v) pairs.
  // With `cost`, also the cost of compute_with_cost.
  const void* estimate(const image_view& frame1, const image_view& frame2, float* cost = nullptr);
  const void* estimate(const frame& f1, const frame& f2, float* cost = nullptr);
  std::unique_ptr<state> state_;
};

// ---------------------------------------------------------------- trusting the flow
//
// Positions: pixel (x, y) is the point (x, y); a flow (u, v) at pixel (x, y)
// of frame 1 points at (x + u, y + v) in frame 2.  A point inside the frame
// lies in [0, width - 1] x [0, height - 1].  Bilinear look-ups at (px, py)
// mix the pixels (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1),
// x0 = floor(px), y0 = floor(py), with weights (1 - fx)(1 - fy), fx (1 - fy),
// (1 - fx) fy, fx fy (fx = px - x0, fy = py - y0); a pixel of weight 0 is not
// read (so a point on the last row or column needs nothing beyond it).  A
// flow vector is unknown when a component is above 1e9 or NaN.

// Values of the consistency mask.
constexpr std::uint8_t mask_consistent = 255;
constexpr std::uint8_t mask_inconsistent = 0;
constexpr std::uint8_t mask_leaves_frame = 128;

// Forward-backward consistency of two flows of one width x height pair:
// `forward` from frame 1 to frame 2, `backward` from frame 2 to frame 1
// (estimator::compute(frame2, frame1, ...)), both interleaved (u, v) pairs.
// For each pixel x with forward vector F, B is the backward flow looked up
// bilinearly at x + F, and x is consistent when
//   |F + B|^2 <= alpha (|F|^2 + |B|^2) + beta
// (evaluated in double precision).  mask[i] (width * height bytes) is
//   128 (mask_leaves_frame)  when x + F lies outside the frame,
//   0 (mask_inconsistent)    when F is unknown, when a backward vector the
//                            look-up reads is unknown, or when the test fails,
//   255 (mask_consistent)    when it holds.
// `residual`, when not null, gets width * height floats for ranking pixels:
// |F + B|^2 / (alpha (|F|^2 + |B|^2) + beta) (0 when both sides are 0), so at
// most 1 where consistent; +inf where the mask is 0 for an unknown vector or
// 128.  alpha and beta must be finite and >= 0; throws std::invalid_argument
// otherwise, and for null pointers or a size below 1 x 1.
PMFLOW_API void consistency(const float* forward, const float* backward, int width, int height,
                            std::uint8_t* mask, float* residual = nullptr, double alpha = 0.01,
                            double beta = 0.5);

// Backward warp of frame 2 towards frame 1: out(x) = image(x + F(x)),
// looked up bilinearly, for an image of `channels` interleaved floats per
// pixel (rows packed) and a flow of interleaved (u, v) pairs, both
// width x height.  valid[i] is 1 where the flow is known and x + F(x) lies
// inside the frame, else 0, and out holds 0 there.  With the flow from frame
// 1 to frame 2, out reproduces frame 1 wherever valid.
//   Example, 4 x 1 grey image {10, 20, 30, 40}, every flow (1, 0):
//   out = {20, 30, 40, 0}, valid = {1, 1, 1, 0} (pixel 3 would read x = 4).
//   With every flow (0.5, 0): out = {15, 25, 35, 0}, valid = {1, 1, 1, 0}.
// Throws std::invalid_argument for null pointers, a size below 1 x 1 or a
// channel count below 1.
PMFLOW_API void warp(const float* image, int width, int height, int channels, const float* flow,
                     float* out, std::uint8_t* valid);
// The same for an 8-bit frame (any image_view layout; the output has the
// view's channel count, packed rows, values rounded to the nearest byte).
PMFLOW_API void warp(const image_view& image, const float* flow, std::uint8_t* out,
                     std::uint8_t* valid);

}  // namespace pmflow
