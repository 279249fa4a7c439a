// The public estimator: checks the caller's arguments, turns the caller's
// frames into the estimator's r, g, b arrays, runs it with the caller's
// thread count and copies the level-0 flow out.
//
// Estimations of separate estimators run at once, unserialised: everything
// the kernels keep between launches belongs to the estimator
// (rux_flow_patchmatch_multiscale), their constant tables are filled before
// main and only read, and the thread count is set for the calling thread
// alone (an OpenMP thread-count setting belongs to the thread that makes
// it, and the launches of an estimation all start from the calling thread).
#include "pmflow/pmflow.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "basic/rux_alloc.h"
#include "pmflow/stages.h"
#include "pmflow_views.h"
#include "basic/rux_basic_cuda.h"
#include "basic/rux_cuda_runtime.h"
#include "rux_flow_patchmatch_cuda/rux_flow_patchmatch_multiscale.h"
#include "rux_flow_patchmatch_cuda/rux_pmflow_variational.h"

namespace pmflow {
namespace {

using views::frame_of;
using views::size_text;

void check_size(int width, int height) {
  if (width < min_side || height < min_side) {
    throw std::invalid_argument("pmflow: frames must be at least " + size_text(min_side, min_side) +
                                " pixels; got " + size_text(width, height));
  }
  if (width > max_side || height > max_side) {
    throw std::invalid_argument("pmflow: frames wider or higher than " + std::to_string(max_side) +
                                " pixels are not supported; got " + size_text(width, height));
  }
}

void check_frame(const image_view& f, const char* name, int width, int height) {
  const std::string what = std::string("pmflow: ") + name;
  if (f.data == nullptr) throw std::invalid_argument(what + " has no pixels (null data)");
  if (f.width != width || f.height != height) {
    throw std::invalid_argument(what + " is " + size_text(f.width, f.height) +
                                ", the estimator's frames are " + size_text(width, height));
  }
  const std::string problem = views::layout_problem(f, what);
  if (!problem.empty()) throw std::invalid_argument(problem);
}


image_view view(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride,
                int channels, channel_order order) {
  image_view v;
  v.data = data;
  v.width = width;
  v.height = height;
  v.channels = channels;
  v.stride = stride != 0 ? stride : static_cast<std::ptrdiff_t>(width) * channels;
  v.order = order;
  return v;
}

}  // namespace

image_view rgb(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride) {
  return view(data, width, height, stride, 3, channel_order::rgb);
}
image_view bgr(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride) {
  return view(data, width, height, stride, 3, channel_order::bgr);
}
image_view grey(const std::uint8_t* data, int width, int height, std::ptrdiff_t stride) {
  return view(data, width, height, stride, 1, channel_order::rgb);
}

const char* preset_name(preset p) {
  switch (p) {
    case preset::classic:
      return "classic";
    case preset::accurate:
      return "accurate";
    case preset::fast:
      return "fast";
  }
  return "?";
}

preset parse_preset(const std::string& name) {
  for (preset p : {preset::classic, preset::accurate, preset::fast}) {
    if (name == preset_name(p)) return p;
  }
  throw std::invalid_argument("pmflow: unknown preset \"" + name +
                              "\"; the presets are classic (the default), accurate and fast");
}

struct frame::state {
  int width = 0;
  int height = 0;
  int levels = 0;
  pmflow::preset kind = pmflow::preset::classic;
  rux_frame_levels images;
  ~state() {
    rux_cuda_free_levels(images.img, levels);
    rux_cuda_free_levels(images.census, levels);
  }
};

frame::frame() = default;
frame::~frame() = default;
frame::frame(frame&&) noexcept = default;
frame& frame::operator=(frame&&) noexcept = default;
bool frame::empty() const { return !state_; }

struct estimator::state {
  int width = 0;
  int height = 0;
  int threads = 0;
  pmflow::preset kind = pmflow::preset::classic;
  rux_flow_patchmatch_multiscale est;
  // The accurate preset's fields: the forward and backward flows of the
  // search and the forward-backward mask.
  std::vector<float> forward;
  std::vector<float> backward;
  std::vector<std::uint8_t> mask;
  // Its coarsest searches: forward and backward, with the standard and the
  // tolerant patch cost.
  rux_coarse_matches coarse_forward;
  rux_coarse_matches coarse_backward;
  rux_coarse_matches coarse_forward_tolerant;
  rux_coarse_matches coarse_backward_tolerant;
  // The fast preset's: the level-1 flow and the variational refinement's
  // planes at level 1 and level 0 (kept, so that no estimation allocates).
  std::vector<float2> level1;
  rux_variational_context variational1;
  rux_variational_context variational0;

  // The fast preset's pipeline (see run).
  const void* run_fast(const rux_frame_levels& l1, const rux_frame_levels& l2, float* cost);

  // The flow from the levels est reads as frame 1 (l1) to those it reads as
  // frame 2 (l2), with the preset's stages; returns the flow, width * height
  // (u, v) pairs, valid until the next estimation.
  const void* run(const rux_frame_levels& l1, const rux_frame_levels& l2, float* cost);
};

namespace {

// Launches of frame-wide candidates in the accurate preset's tolerant
// searches (see run).
constexpr int kFrameWidePasses = 1;

// The fill's far model in the accurate preset (fill_options): from 8 to 16
// pixels away from every consistent vector a refilled pixel moves onto the
// robust affine motion of the consistent vectors within 300 pixels.  Where
// the check rejects whole regions (content leaving the frame, dark or
// textureless surfaces) the few vectors it keeps inside them are often
// wrong ones that happen to agree both ways, and the interpolation spread
// them: KITTI's error fell from 22.3 to 18.5 px and Sintel's from 5.17 to
// 4.02 with it, Middlebury and Yosemite have no such regions; distances of
// 5 to 10 and radii of 200 to 400 pixels all gave most of that.
constexpr float kFarDistance = 8.0f;
constexpr int kFarRadius = 300;

// Level 0 of a frame's pyramid (its lightly smoothed copy) as a view.
image_view level0_view(const rux_flow_patchmatch_multiscale& est, const rux_frame_levels& l) {
  image_view v;
  v.data = reinterpret_cast<const std::uint8_t*>(l.img[0]);
  v.width = est.w;
  v.height = est.h;
  v.stride = static_cast<std::ptrdiff_t>(est.img_pitches[0]);
  v.channels = 4;
  v.order = channel_order::rgb;
  return v;
}

}  // namespace

const void* estimator::state::run(const rux_frame_levels& l1, const rux_frame_levels& l2,
                                  float* cost) {
  est.use_levels(l1, l2);
  if (kind == pmflow::preset::fast) return run_fast(l1, l2, cost);
  if (kind == pmflow::preset::classic) {
    est.estimate(cost);
    return est.flow();
  }

  // The coarsest search four times: from either frame, with the standard
  // patch cost and with its colour term made tolerant of brightness
  // differences.  Each pixel keeps the standard match where it passes the
  // forward-backward check, else the tolerant one where that passes it.
  // The tolerant cost finds what a lighter or darker second frame hides
  // (a ninth darker KITTI frame: 85 % of the vectors wrong); used alone it
  // loses matches of fine colour detail the standard cost finds (a flying
  // chair leaving the frame).
  //
  // The tolerant searches also draw one set of candidates over the whole
  // frame before their rounds, whose random search reaches no farther than
  // 30 pixels of the search level (120 at full size) from what a pixel
  // holds: an object a few times the patch wide that moves farther than
  // that is found only where its random start happened to hit.  In the
  // standard searches these draws found lower-cost wrong matches (flying
  // chairs 12 % worse); behind the check the KITTI pairs' error fell by 6 %
  // and no other dataset's mean moved by more than 1 %.
  est.search_coarsest();
  est.save_coarsest(coarse_forward);
  est.search_coarsest_tolerant(kFrameWidePasses);
  est.save_coarsest(coarse_forward_tolerant);
  est.use_levels(l2, l1);
  est.search_coarsest();
  est.save_coarsest(coarse_backward);
  est.search_coarsest_tolerant(kFrameWidePasses);
  est.save_coarsest(coarse_backward_tolerant);

  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  est.use_levels(l1, l2);
  est.merge_coarsest(coarse_forward, coarse_backward, coarse_forward_tolerant,
                     coarse_backward_tolerant);
  est.finish_estimate(cost);
  std::memcpy(forward.data(), est.flow(), n * sizeof(float2));
  est.use_levels(l2, l1);
  est.merge_coarsest(coarse_backward, coarse_forward, coarse_backward_tolerant,
                     coarse_forward_tolerant);
  est.finish_estimate();
  std::memcpy(backward.data(), est.flow(), n * sizeof(float2));
  consistency(forward.data(), backward.data(), width, height, mask.data());
  // A vector that points out of the frame has nothing to be checked
  // against; it is kept.  Refilling it from the vectors inside the frame
  // helped the Sintel and KITTI pairs of the data folder but made one
  // flying-chairs pair half as bad again as the classic preset's flow.
  for (std::uint8_t& m : mask) {
    if (m == mask_leaves_frame) m = mask_consistent;
  }
  fill_options fill;
  fill.threads = threads;
  fill.far_distance = kFarDistance;
  fill.far_radius = kFarRadius;
  fill_edge_aware(level0_view(est, l1), forward.data(), mask.data(), fill);
  // Ten fixed-point iterations of ten sweeps: against five of five, a
  // tenth to a third less error on the Middlebury, Sintel and Yosemite
  // pairs, for about 0.13 s more of one core at 1024 x 436.
  refine_options refine;
  refine.threads = threads;
  refine.outer_iterations = 10;
  refine.inner_iterations = 10;
  // Gradient constancy only: a brightness constancy term pulls the flow off
  // wherever the second frame is lighter or darker (a second frame darkened
  // by a ramp from a fifth to nothing put 42 % of a generated pair's vectors
  // more than a pixel off, against 9 % without the ramp).  Without it the
  // error is also lower on every dataset of the data folder.
  refine.brightness = 0.0f;
  refine_variational(level0_view(est, l1), level0_view(est, l2), forward.data(), refine);
  return forward.data();
}

namespace {

// Level i of a frame's pyramid as the variational refinement reads it.
rux_frame level_frame(const rux_flow_patchmatch_multiscale& est, const rux_frame_levels& l, int i) {
  rux_frame f;
  f.data = reinterpret_cast<const unsigned char*>(l.img[i]);
  f.stride = static_cast<std::ptrdiff_t>(est.img_pitches[i]);
  f.channels = 4;
  return f;
}

}  // namespace

// classic's search and cleaning at level 2 and its refinement and smoothing at
// level 1; then, instead of the level-0 refinement and the two level-0
// smoothing passes (about two thirds of classic's time), a variational
// refinement of the level-1 flow, the flow upsampled to level 0 and one
// short variational refinement there for the sub-pixel part.
// docs/measurements/2026-12-17-fast-ablation.md has the stages' costs and
// what leaving each out does to the error.
const void* estimator::state::run_fast(const rux_frame_levels& l1, const rux_frame_levels& l2,
                                       float* cost) {
  est.search_coarsest();
  est.clean_coarsest();
  for (int i = est.nr_levels - 2; i >= 1; --i) {
    est.refine_level(i);
    est.smooth_level(i);
  }
  // Five fixed-point iterations of five sweeps at level 1: about a third
  // less error on the Sintel and Yosemite pairs than the upsampled patch
  // flow alone, for a quarter of the cost of the same at level 0.
  rux_variational_params coarse;
  coarse.outer_iterations = 5;
  coarse.inner_iterations = 5;
  coarse.delta = 0.0f;  // gradient constancy only, as in accurate's refinement
  est.download_level(1, level1.data());
  rux_variational_refine(variational1, level_frame(est, l1, 1), level_frame(est, l2, 1),
                         est.level_w[1], est.level_h[1], reinterpret_cast<float*>(level1.data()),
                         coarse);
  est.upload_level(1, level1.data());
  est.upsample_level(0);
  if (cost != nullptr) est.refined_cost(cost);
  // One fixed-point iteration of five sweeps at level 0: the level-1 flow
  // carries the motion, this only adjusts it to the full-size frames.
  rux_variational_params fine;
  fine.outer_iterations = 1;
  fine.inner_iterations = 5;
  fine.delta = 0.0f;
  est.download_level(0, reinterpret_cast<float2*>(forward.data()));
  rux_variational_refine(variational0, level_frame(est, l1, 0), level_frame(est, l2, 0), width,
                         height, forward.data(), fine);
  return forward.data();
}

estimator::estimator(int width, int height, int threads, pmflow::preset p) {
  check_size(width, height);
  if (threads < 0) {
    throw std::invalid_argument("pmflow: threads must be 0 (all cores) or more; got " +
                                std::to_string(threads));
  }
  auto s = std::make_unique<state>();
  s->width = width;
  s->height = height;
  s->threads = threads;
  s->kind = p;
  {
    const rux_host::failures_throw throwing;
    s->est.init(height, width);
  }
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (p == preset::accurate) {
    s->forward.resize(2 * n);
    s->backward.resize(2 * n);
    s->mask.resize(n);
  }
  if (p == preset::fast) {
    s->forward.resize(2 * n);
    s->level1.resize(static_cast<size_t>(s->est.level_w[1]) *
                     static_cast<size_t>(s->est.level_h[1]));
    s->variational1.resize(s->est.level_w[1], s->est.level_h[1]);
    s->variational0.resize(width, height);
  }
  state_ = std::move(s);
}

estimator::~estimator() = default;
estimator::estimator(estimator&&) noexcept = default;
estimator& estimator::operator=(estimator&&) noexcept = default;

int estimator::width() const { return state_ ? state_->width : 0; }
int estimator::height() const { return state_ ? state_->height : 0; }
int estimator::threads() const { return state_ ? state_->threads : 0; }
preset estimator::preset() const { return state_ ? state_->kind : pmflow::preset::classic; }

namespace {

void copy_planes(const void* result, size_t n, float* u, float* v) {
  const float2* flow = static_cast<const float2*>(result);
  for (size_t i = 0; i < n; ++i) {
    u[i] = flow[i].x;
    v[i] = flow[i].y;
  }
}

}  // namespace

void estimator::compute(const image_view& frame1, const image_view& frame2, float* u, float* v) {
  if (u == nullptr || v == nullptr) throw std::invalid_argument("pmflow: a flow plane is null");
  copy_planes(estimate(frame1, frame2), static_cast<size_t>(state_->width) * state_->height, u, v);
}

void estimator::compute(const image_view& frame1, const image_view& frame2, float* flow) {
  compute_with_cost(frame1, frame2, flow, nullptr);
}

void estimator::compute_with_cost(const image_view& frame1, const image_view& frame2, float* flow,
                                  float* cost) {
  if (flow == nullptr) throw std::invalid_argument("pmflow: the flow buffer is null");
  const void* result = estimate(frame1, frame2, cost);
  std::memcpy(flow, result, sizeof(float2) * state_->width * state_->height);
}

void estimator::compute(const frame& f1, const frame& f2, float* u, float* v) {
  if (u == nullptr || v == nullptr) throw std::invalid_argument("pmflow: a flow plane is null");
  copy_planes(estimate(f1, f2), static_cast<size_t>(state_->width) * state_->height, u, v);
}

void estimator::compute(const frame& f1, const frame& f2, float* flow) {
  compute_with_cost(f1, f2, flow, nullptr);
}

void estimator::compute_with_cost(const frame& f1, const frame& f2, float* flow, float* cost) {
  if (flow == nullptr) throw std::invalid_argument("pmflow: the flow buffer is null");
  const void* result = estimate(f1, f2, cost);
  std::memcpy(flow, result, sizeof(float2) * state_->width * state_->height);
}

const float* estimator::compute_view(const image_view& frame1, const image_view& frame2) {
  return static_cast<const float*>(estimate(frame1, frame2));
}

const float* estimator::compute_view(const frame& f1, const frame& f2) {
  return static_cast<const float*>(estimate(f1, f2));
}

std::size_t estimator::pixels() const {
  return static_cast<std::size_t>(state_->width) * static_cast<std::size_t>(state_->height);
}

namespace {

// Refuses a null or short output buffer; `what` names it.
float* checked(float_span b, std::size_t needed, const char* what) {
  if (b.data == nullptr) throw std::invalid_argument(std::string("pmflow: the ") + what + " buffer is null");
  if (b.size < needed) {
    throw std::invalid_argument(std::string("pmflow: the ") + what + " buffer holds " +
                                std::to_string(b.size) + " floats; " + std::to_string(needed) +
                                " are needed");
  }
  return b.data;
}

}  // namespace

void estimator::compute(const image_view& frame1, const image_view& frame2, float_span flow) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  compute(frame1, frame2, checked(flow, 2 * pixels(), "flow"));
}

void estimator::compute(const image_view& frame1, const image_view& frame2, float_span u,
                        float_span v) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  compute(frame1, frame2, checked(u, pixels(), "u"), checked(v, pixels(), "v"));
}

void estimator::compute_with_cost(const image_view& frame1, const image_view& frame2,
                                  float_span flow, float_span cost) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  float* f = checked(flow, 2 * pixels(), "flow");
  float* c = cost.data == nullptr && cost.size == 0 ? nullptr : checked(cost, pixels(), "cost");
  compute_with_cost(frame1, frame2, f, c);
}

void estimator::compute(const frame& f1, const frame& f2, float_span flow) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  compute(f1, f2, checked(flow, 2 * pixels(), "flow"));
}

void estimator::compute(const frame& f1, const frame& f2, float_span u, float_span v) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  compute(f1, f2, checked(u, pixels(), "u"), checked(v, pixels(), "v"));
}

void estimator::compute_with_cost(const frame& f1, const frame& f2, float_span flow,
                                  float_span cost) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  float* f = checked(flow, 2 * pixels(), "flow");
  float* c = cost.data == nullptr && cost.size == 0 ? nullptr : checked(cost, pixels(), "cost");
  compute_with_cost(f1, f2, f, c);
}

const void* estimator::estimate(const image_view& frame1, const image_view& frame2,
                                float* cost) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  state& s = *state_;
  check_frame(frame1, "frame 1", s.width, s.height);
  check_frame(frame2, "frame 2", s.width, s.height);
  const rux_host::failures_throw throwing;
  const rux_runtime::scoped_threads threads(s.threads);
  s.est.set_frames(frame_of(frame1), frame_of(frame2));
  return s.run(s.est.own1, s.est.own2, cost);
}

void estimator::seed(const float* previous_flow, int search_iterations) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  if (previous_flow == nullptr) throw std::invalid_argument("pmflow: the seed flow is null");
  if (search_iterations < 0 || search_iterations > PM_SEARCH_ITERATIONS) {
    throw std::invalid_argument("pmflow: a seeded search runs 0 to " +
                                std::to_string(PM_SEARCH_ITERATIONS) + " iterations; got " +
                                std::to_string(search_iterations));
  }
  const rux_host::failures_throw throwing;
  state_->est.set_seed(reinterpret_cast<const float2*>(previous_flow), search_iterations);
}

void estimator::seed(float_span previous_flow, int search_iterations) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  seed(checked(previous_flow, 2 * pixels(), "seed flow"), search_iterations);
}

frame estimator::prepare(const image_view& image) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  state& s = *state_;
  check_frame(image, "the frame", s.width, s.height);
  auto fs = std::make_unique<frame::state>();
  fs->width = s.width;
  fs->height = s.height;
  const rux_host::failures_throw throwing;
  const rux_runtime::scoped_threads threads(s.threads);
  fs->levels = s.est.nr_levels;
  fs->kind = s.kind;
  s.est.alloc_levels(fs->images);
  s.est.prepare(frame_of(image), fs->images);
  frame f;
  f.state_ = std::move(fs);
  return f;
}

const void* estimator::estimate(const frame& f1, const frame& f2, float* cost) {
  if (!state_) throw std::invalid_argument("pmflow: the estimator was moved from");
  state& s = *state_;
  const auto check_prepared = [&s](const frame& f, const char* name) {
    const std::string what = std::string("pmflow: ") + name;
    if (!f.state_) throw std::invalid_argument(what + " is empty (not prepared, or moved from)");
    if (f.state_->width != s.width || f.state_->height != s.height) {
      throw std::invalid_argument(what + " was prepared for " +
                                  size_text(f.state_->width, f.state_->height) +
                                  " frames, the estimator's frames are " +
                                  size_text(s.width, s.height));
    }
    if (f.state_->kind != s.kind) {
      throw std::invalid_argument(what + " was prepared by an estimator of the " +
                                  preset_name(f.state_->kind) + " preset, this one's is " +
                                  preset_name(s.kind));
    }
  };
  check_prepared(f1, "frame 1");
  check_prepared(f2, "frame 2");
  const rux_host::failures_throw throwing;
  const rux_runtime::scoped_threads threads(s.threads);
  // The estimator's own levels again afterwards, whatever happens to the
  // frames after the call.
  struct own_levels {
    rux_flow_patchmatch_multiscale& est;
    ~own_levels() { est.use_levels(est.own1, est.own2); }
  } restore{s.est};
  return s.run(f1.state_->images, f2.state_->images, cost);
}

}  // namespace pmflow
