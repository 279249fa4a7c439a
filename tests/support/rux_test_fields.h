// Fields for kernel tests: host fields, device buffers with the layouts the
// launchers meet (pitched, packed, an explicit pitch with marked padding),
// a pseudo-random colour image, and one comparison that reports the first
// mismatching pixel.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basic/rux_cuda_runtime.h"

// ---------------------------------------------------------------- host fields

// A w x h field in packed rows.
template <class T>
struct rux_host_field {
  int w = 0;
  int h = 0;
  std::vector<T> v;
  rux_host_field(int w_, int h_, T fill) : w(w_), h(h_), v(static_cast<size_t>(w_) * h_, fill) {}
  T& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  const T& at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// A w x h colour image from the coordinate hash: channels 0..2 are the low
// three bytes of the pixel's hash, channel 3 its high byte, or 0 with
// `alpha_zero`.
std::vector<uchar4> rux_test_image(int w, int h, uint32_t seed, bool alpha_zero);

// ---------------------------------------------------------------- device fields

// Layouts of a device field: rows rounded up by cudaMallocPitch (to 256
// bytes, so a pitch larger than the row unless the row is a multiple of 256
// bytes), or packed rows (pitch == row).
enum class rux_layout { pitched, packed };

// A w x h device field that frees itself.  Rows are `pitch` bytes apart.
template <class T>
class rux_device_field {
 public:
  int w = 0;
  int h = 0;
  T* ptr = nullptr;
  size_t pitch = 0;  // bytes

  explicit rux_device_field(int w_, int h_, rux_layout layout = rux_layout::pitched)
      : w(w_), h(h_) {
    if (layout == rux_layout::pitched) {
      EXPECT_EQ(cudaMallocPitch(&ptr, &pitch, sizeof(T) * w, h), cudaSuccess);
    } else {
      pitch = sizeof(T) * w;
      EXPECT_EQ(cudaMalloc(&ptr, pitch * h), cudaSuccess);
    }
  }
  // Rows of `pitch_elems` elements; the whole allocation, padding included,
  // first holds `pad`, so tests can see padding left alone.
  rux_device_field(int w_, int h_, unsigned pitch_elems, T pad)
      : w(w_), h(h_), pitch(sizeof(T) * pitch_elems) {
    EXPECT_EQ(cudaMalloc(&ptr, pitch * h), cudaSuccess);
    const std::vector<T> all(static_cast<size_t>(pitch_elems) * h, pad);
    EXPECT_EQ(cudaMemcpy(ptr, all.data(), pitch * h, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // A device copy of a host field.
  explicit rux_device_field(const rux_host_field<T>& host,
                            rux_layout layout = rux_layout::pitched)
      : rux_device_field(host.w, host.h, layout) {
    upload(host.v);
  }
  ~rux_device_field() { cudaFree(ptr); }
  rux_device_field(const rux_device_field&) = delete;
  rux_device_field& operator=(const rux_device_field&) = delete;

  unsigned pitch_elems() const { return static_cast<unsigned>(pitch / sizeof(T)); }

  // Writes packed w x h host values into the rows; padding is not touched.
  void upload(const std::vector<T>& packed) {
    ASSERT_EQ(packed.size(), static_cast<size_t>(w) * h);
    ASSERT_EQ(cudaMemcpy2D(ptr, pitch, packed.data(), sizeof(T) * w, sizeof(T) * w, h,
                           cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  // The rows as packed w x h host values.
  std::vector<T> download() const {
    std::vector<T> host(static_cast<size_t>(w) * h);
    EXPECT_EQ(cudaMemcpy2D(host.data(), sizeof(T) * w, ptr, pitch, sizeof(T) * w, h,
                           cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
  }
  rux_host_field<T> download_field() const {
    rux_host_field<T> out(w, h, T{});
    out.v = download();
    return out;
  }
  // The whole allocation, padding included: h rows of pitch_elems() values.
  std::vector<T> raw() const {
    std::vector<T> all(static_cast<size_t>(pitch_elems()) * h);
    EXPECT_EQ(cudaMemcpy(all.data(), ptr, pitch * h, cudaMemcpyDeviceToHost), cudaSuccess);
    return all;
  }
};

// ---------------------------------------------------------------- comparison

// Identical values: every byte, every component; floats bit for bit (so
// -0 differs from +0, and a NaN equals only a NaN of the same bits).
inline bool rux_same(unsigned char a, unsigned char b) { return a == b; }
inline bool rux_same(uchar4 a, uchar4 b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}
inline bool rux_same(short2 a, short2 b) { return a.x == b.x && a.y == b.y; }
inline bool rux_same(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }
inline bool rux_same(float2 a, float2 b) { return rux_same(a.x, b.x) && rux_same(a.y, b.y); }

// A value and its bits, as a mismatch report shows them.
std::string rux_describe(unsigned char v);
std::string rux_describe(uchar4 v);
std::string rux_describe(short2 v);
std::string rux_describe(float v);
std::string rux_describe(float2 v);

// Whether two w-wide row-major fields hold identical values (rux_same).
// On failure the message names the first mismatching (x, y), the expected
// and actual values with their bits, and how many elements differ.
template <class T>
::testing::AssertionResult rux_same_field(const std::vector<T>& expected,
                                          const std::vector<T>& actual, int w) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "sizes differ: expected " << expected.size()
                                         << " values, got " << actual.size();
  }
  size_t first = expected.size();
  size_t mismatches = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!rux_same(expected[i], actual[i])) {
      if (mismatches++ == 0) first = i;
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  const size_t width = w > 0 ? static_cast<size_t>(w) : 1;
  return ::testing::AssertionFailure()
         << mismatches << " of " << expected.size() << " values differ; first at ("
         << first % width << ", " << first / width << "): expected "
         << rux_describe(expected[first]) << ", got " << rux_describe(actual[first]);
}

template <class T>
::testing::AssertionResult rux_same_field(const rux_host_field<T>& expected,
                                          const rux_host_field<T>& actual) {
  if (expected.w != actual.w || expected.h != actual.h) {
    return ::testing::AssertionFailure() << "sizes differ: expected " << expected.w << " x "
                                         << expected.h << ", got " << actual.w << " x "
                                         << actual.h;
  }
  return rux_same_field(expected.v, actual.v, expected.w);
}
