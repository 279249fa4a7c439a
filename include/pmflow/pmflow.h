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
// the worker threads of each computation (0: all cores).  One estimator
// computes one pair at a time; separate estimators may be used from
// separate threads at once.
class PMFLOW_API estimator {
 public:
  estimator(int width, int height, int threads = 0);
  ~estimator();
  estimator(estimator&&) noexcept;
  estimator& operator=(estimator&&) noexcept;
  estimator(const estimator&) = delete;
  estimator& operator=(const estimator&) = delete;

  int width() const;
  int height() const;
  int threads() const;

  // Flow from frame1 to frame2 (both width x height) into `flow`:
  // width * height interleaved (u, v) pairs, row after row.
  void compute(const image_view& frame1, const image_view& frame2, float* flow);
  // The same into two planes of width * height values each.
  void compute(const image_view& frame1, const image_view& frame2, float* u, float* v);

  // A sequence: each frame prepared once, then used in the pairs it belongs
  // to, e.g. f[i] = prepare(image i), compute(f[i], f[i + 1], flow).  The
  // image is checked as compute checks its frames and only read during the
  // call.
  frame prepare(const image_view& image);
  // Flow from prepared frame f1 to f2 (both of this estimator's size).
  void compute(const frame& f1, const frame& f2, float* flow);
  void compute(const frame& f1, const frame& f2, float* u, float* v);

 private:
  struct state;
  // Checks the frames and estimates; returns the estimator's own flow,
  // width * height (u, v) pairs.
  const void* estimate(const image_view& frame1, const image_view& frame2);
  const void* estimate(const frame& f1, const frame& f2);
  std::unique_ptr<state> state_;
};

}  // namespace pmflow
