// Runtime support shared by the estimator: the status check that follows
// every runtime call, the wall-clock timer, and the helpers through which the
// estimator makes, fills, copies and frees its device buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rux_cuda_runtime.h"

// Name of the runtime status `status` ("<unknown>" outside the enumeration).
const char* cuda_error_name(int status);

// Does nothing for status 0; otherwise prints to standard error
//   CUDA error at <file>:<line> code=<status>(<name>) "<call>" \n
// and returns: no runtime failure stops the run.
void check_cuda(int status, const char* call_text, const char* file, int line);

// The base name of a source path, so reports name the file, not the build tree.
constexpr const char* rux_file_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Wraps one runtime call; the report quotes the call as written.
#define CHECK_CUDA(call) check_cuda(static_cast<int>(call), #call, rux_file_name(__FILE__), __LINE__)

// Wall-clock timer on a monotonic clock.  start() and elapsed() first wait
// for the device, so the interval covers all device work issued in between.
struct rux_timer {
  double frequency = 0.0;   // counts per second
  int64_t start_count = 0;  // counter value at start()

  void start();
  double elapsed();
  // Prints "Running time (<label>) is: <seconds> Seconds." and returns the seconds.
  double report(const char* label);
};

// ------------------------------------------------------------ device-buffer helpers

template <class T>
T* rux_cuda_malloc_pitch(int w, int h, size_t& pitchOut) {
  T* img_ptr = nullptr;
  CHECK_CUDA(cudaMallocPitch(&img_ptr, &pitchOut, sizeof(T)*w, h));
  return img_ptr;
}

template <class T>
T* rux_cuda_malloc(int w, int h) {
  T* img_ptr = nullptr;
  CHECK_CUDA(cudaMalloc(&img_ptr, sizeof(T)*w*h));
  return img_ptr;
}

template <class T>
void rux_cuda_free(T*& ptr) {
  CHECK_CUDA(cudaFree(ptr));
  ptr = nullptr;
}

// Host side is a packed block of h rows of w elements.
template <class T>
void rux_cuda_upload(T* dev_ptr, size_t dev_pitch, const T* host_ptr, int w, int h) {
  CHECK_CUDA(cudaMemcpy2D(dev_ptr, dev_pitch, host_ptr, sizeof(T)*w, sizeof(T)*w, h, cudaMemcpyHostToDevice));
}

// Linear device buffer of w * h elements into a packed host block.
template <class T>
void rux_cuda_download(T* host_ptr, const T* dev_ptr, int w, int h) {
  CHECK_CUDA(cudaMemcpy(host_ptr, dev_ptr, sizeof(T)*w*h, cudaMemcpyDeviceToHost));
}

template <class T>
void rux_cuda_copy_2d(T* dev_ptr1, size_t dev_pitch1, const T* dev_ptr2, size_t dev_pitch2, int w, int h) {
  CHECK_CUDA(cudaMemcpy2D(dev_ptr1, dev_pitch1, dev_ptr2, dev_pitch2, sizeof(T)*w, h, cudaMemcpyDeviceToDevice));
}

template <class T>
T** rux_cuda_malloc_pitch_levels(const int* heights, int count, size_t* pitches, const int* widths) {
  T** levels = new T*[count > 0 ? count : 1];
  for (int i = 0; i < count; ++i) {
    levels[i] = rux_cuda_malloc_pitch<T>(widths[i], heights[i], pitches[i]);
  }
  return levels;
}

template <class T>
T** rux_cuda_malloc_levels(const int* heights, int count, const int* widths) {
  T** levels = new T*[count > 0 ? count : 1];
  for (int i = 0; i < count; ++i) levels[i] = rux_cuda_malloc<T>(widths[i], heights[i]);
  return levels;
}

template <class T>
void rux_cuda_free_levels(T**& p, int count) {
  if (p == nullptr) return;
  for (int i = 0; i < count; ++i) rux_cuda_free(p[i]);
  delete[] p;
  p = nullptr;
}
