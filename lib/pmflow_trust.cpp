// Where the flow can be trusted: the forward-backward consistency of two
// flows and the backward warp of a frame by a flow.  Plain host loops; the
// conventions are stated in pmflow.h.
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "pmflow/pmflow.h"

namespace pmflow {
namespace {

// A NaN in either component, or a magnitude above 1e9, marks a vector unknown. The same rule is
// used for forward, backward and warp flows.
bool unknown(float u, float v) {
  return std::isnan(u) || std::isnan(v) || std::fabs(u) > 1e9f || std::fabs(v) > 1e9f;
}

void check_size(int width, int height, const char* what) {
  if (width < 1 || height < 1) {
    throw std::invalid_argument(std::string("pmflow: ") + what +
                                ": the size must be at least 1 x 1; got " + std::to_string(width) +
                                " x " + std::to_string(height));
  }
}

void check_pointer(const void* p, const char* what, const char* name) {
  if (p == nullptr)
    throw std::invalid_argument(std::string("pmflow: ") + what + ": " + name + " is null");
}

// The bilinear look-up at (px, py) of a point inside the frame: up to four
// pixels and their weights; pixels of weight 0 are left out (count says how
// many are used).
struct bilinear {
  // count is how many of index and weight are filled; weights of used entries sum to 1 within
  // rounding.
  int count = 0;
  std::size_t index[4] = {0, 0, 0, 0};
  double weight[4] = {0, 0, 0, 0};
};

// False when (px, py) is outside [0, w - 1] x [0, h - 1] (or NaN).
bool bilinear_at(double px, double py, int w, int h, bilinear* b) {
  // The test is negated so that NaN coordinates fail. Points exactly on the last row or column are
  // inside.
  if (!(px >= 0.0 && py >= 0.0 && px <= w - 1 && py <= h - 1)) return false;
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  // fx and fy lie in [0, 1) because x0 and y0 are floors.
  const double fx = px - x0;
  const double fy = py - y0;
  const double wx[2] = {1.0 - fx, fx};
  const double wy[2] = {1.0 - fy, fy};
  b->count = 0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      const double wt = wx[i] * wy[j];
      // Skipping zero weights keeps indices in range. For w = 4 and px = 3.0, x0 is 3 and fx is 0,
      // so column 4 is never addressed; integer coordinates use a single pixel.
      if (wt == 0.0) continue;
      b->index[b->count] = static_cast<std::size_t>(y0 + j) * static_cast<std::size_t>(w) +
                           static_cast<std::size_t>(x0 + i);
      b->weight[b->count] = wt;
      ++b->count;
    }
  }
  return true;
}

}  // namespace

void consistency(const float* forward, const float* backward, int width, int height,
                 std::uint8_t* mask, float* residual, double alpha, double beta) {
  const char* what = "consistency";
  check_pointer(forward, what, "the forward flow");
  check_pointer(backward, what, "the backward flow");
  check_pointer(mask, what, "the mask");
  check_size(width, height, what);
  if (!(std::isfinite(alpha) && alpha >= 0.0)) {
    throw std::invalid_argument("pmflow: consistency: alpha must be finite and >= 0; got " +
                                std::to_string(alpha));
  }
  if (!(std::isfinite(beta) && beta >= 0.0)) {
    throw std::invalid_argument("pmflow: consistency: beta must be finite and >= 0; got " +
                                std::to_string(beta));
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const float fu = forward[2 * i];
      const float fv = forward[2 * i + 1];
      // The default is inconsistent with an infinite residual. It stays so for an unknown forward
      // vector, or for any unknown backward sample that carries weight.
      std::uint8_t m = mask_inconsistent;
      float r = inf;
      bilinear b;
      if (unknown(fu, fv)) {
        m = mask_inconsistent;
      } else if (!bilinear_at(x + static_cast<double>(fu), y + static_cast<double>(fv), width,
                              height, &b)) {
        // A landing point outside the frame has its own mask value, and its residual stays
        // infinite.
        m = mask_leaves_frame;
      } else {
        double bu = 0.0;
        double bv = 0.0;
        bool known = true;
        // The backward flow is interpolated at the landing point, and one unknown neighbour of
        // nonzero weight leaves the pixel inconsistent.
        for (int k = 0; k < b.count; ++k) {
          const float u = backward[2 * b.index[k]];
          const float v = backward[2 * b.index[k] + 1];
          if (unknown(u, v)) {
            known = false;
            break;
          }
          bu += b.weight[k] * u;
          bv += b.weight[k] * v;
        }
        if (known) {
          // A consistent pair cancels: forward plus the backward flow found at the target is near
          // zero.
          const double su = fu + bu;
          const double sv = fv + bv;
          const double lhs = su * su + sv * sv;
          // The test is |f + b|^2 <= alpha (|f|^2 + |b|^2) + beta. For f = (2, 0), b = (-1.5, 0),
          // alpha 0.01 and beta 0.5: lhs is 0.25 and rhs is 0.5625, so the pixel is consistent
          // with residual 0.444.
          const double rhs = alpha * (static_cast<double>(fu) * fu + static_cast<double>(fv) * fv +
                                      bu * bu + bv * bv) +
                             beta;
          m = lhs <= rhs ? mask_consistent : mask_inconsistent;
          // The residual is lhs / rhs, which is at most 1 exactly when the pixel is consistent. A
          // zero lhs gives 0, which avoids 0/0 when alpha and beta are both 0.
          r = lhs == 0.0 ? 0.0f : static_cast<float>(lhs / rhs);
        }
      }
      mask[i] = m;
      // The residual output is optional; the mask is always written.
      if (residual != nullptr) residual[i] = r;
    }
  }
}

namespace {

// The warp of any pixel type: sample(index, channel) reads the image,
// store(channel, value) writes pixel i of the output.
template <class Sample, class Store>
void warp_pixels(int width, int height, int channels, const float* flow, std::uint8_t* valid,
                 Sample sample, Store store) {
  // Backward warp: output pixel (x, y) is the image bilinearly sampled at (x + u, y + v).
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const float u = flow[2 * i];
      const float v = flow[2 * i + 1];
      bilinear b;
      const bool ok = !unknown(u, v) && bilinear_at(x + static_cast<double>(u),
                                                    y + static_cast<double>(v), width, height, &b);
      // valid is 0 when the flow is unknown or the target lies outside the frame.
      valid[i] = ok ? 1 : 0;
      for (int c = 0; c < channels; ++c) {
        double s = 0.0;
        if (ok) {
          for (int k = 0; k < b.count; ++k) s += b.weight[k] * sample(b.index[k], c);
        }
        // store runs for every channel, so invalid pixels are written as 0, never left untouched.
        store(i, c, s);
      }
    }
  }
}

}  // namespace

void warp(const float* image, int width, int height, int channels, const float* flow, float* out,
          std::uint8_t* valid) {
  const char* what = "warp";
  check_pointer(image, what, "the image");
  check_pointer(flow, what, "the flow");
  check_pointer(out, what, "the output");
  check_pointer(valid, what, "the validity mask");
  check_size(width, height, what);
  if (channels < 1) {
    throw std::invalid_argument("pmflow: warp: channels must be 1 or more; got " +
                                std::to_string(channels));
  }
  // The float image is packed, with pixel p and channel c at p * n + c, and the output uses the
  // same layout.
  const std::size_t n = static_cast<std::size_t>(channels);
  warp_pixels(
      width, height, channels, flow, valid,
      [=](std::size_t p, int c) { return static_cast<double>(image[p * n + c]); },
      [=](std::size_t p, int c, double s) { out[p * n + c] = static_cast<float>(s); });
}

void warp(const image_view& image, const float* flow, std::uint8_t* out, std::uint8_t* valid) {
  const char* what = "warp";
  check_pointer(image.data, what, "the image");
  check_pointer(flow, what, "the flow");
  check_pointer(out, what, "the output");
  check_pointer(valid, what, "the validity mask");
  check_size(image.width, image.height, what);
  if (image.channels < 1) {
    throw std::invalid_argument("pmflow: warp: channels must be 1 or more; got " +
                                std::to_string(image.channels));
  }
  // The rows of a view must be at least one pixel row apart, or the sampler would read overlapping
  // rows.
  if (image.stride < static_cast<std::ptrdiff_t>(image.width) * image.channels) {
    throw std::invalid_argument("pmflow: warp: the image rows are " + std::to_string(image.stride) +
                                " bytes apart, less than a row");
  }
  const std::size_t n = static_cast<std::size_t>(image.channels);
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::uint8_t* data = image.data;
  const std::ptrdiff_t stride = image.stride;
  warp_pixels(
      image.width, image.height, image.channels, flow, valid,
      [=](std::size_t p, int c) {
        // p is a row-major index by image width, split back into x and y so that rows are
        // addressed through the caller's stride; the output is packed.
        const std::size_t y = p / w;
        const std::size_t x = p % w;
        return static_cast<double>(
            data[static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x * n) + c]);
      },
      [=](std::size_t p, int c, double s) {
        // Clamps to [0, 255], then rounds to nearest with halves away from zero, as lround does.
        out[p * n + c] = static_cast<std::uint8_t>(std::lround(s < 0.0     ? 0.0
                                                               : s > 255.0 ? 255.0
                                                                           : s));
      });
}

}  // namespace pmflow
