// Host arrays: one contiguous element block plus pointer arrays into it.
//
// rux_alloc_2<T>(rows, cols)[y][x] addresses element y * cols + x of a packed
// block, so row pointer 0 is a valid packed rows x cols buffer.
// rux_alloc_3<T>(rows, cols, ch)[y][x][c] is byte (y * cols + x) * ch + c of
// the block: a packed interleaved image.  Blocks are not cleared.
//
// A block that cannot be allocated (or whose size does not fit in memory at
// all) throws std::bad_alloc under rux_host::failures_throw; otherwise it prints "<name>(): memory allocation (<n> MB) failed.", waits for one
// character on standard input when that is a terminal (so the message stays
// on screen; any other standard input is not read), and ends the process
// with exit status 1.  Byte counts are computed in 64-bit arithmetic
// and checked for overflow, so no request silently wraps to a small block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace rux_host {
// Prints the failure message for `name`, waits for a key (only at a
// terminal) and exits(1).
[[noreturn]] void allocation_failed(const char* name, unsigned long long bytes);

// a * b * c * d in 64 bits; false when negative or when it overflows.
bool checked_size(long long a, long long b, long long c, long long d, unsigned long long* out);

// Allocates `bytes` (at least one byte) or reports failure under `name`.
void* allocate_or_exit(const char* name, unsigned long long bytes);

// What a failed allocation throws under failures_throw: its name and size,
// so that a program can still report it as allocation_failed would.
class allocation_error : public std::bad_alloc {
 public:
  allocation_error(const char* name, unsigned long long bytes) : name(name), bytes(bytes) {}
  const char* what() const noexcept override { return "memory allocation failed"; }
  const char* name;
  unsigned long long bytes;
};

// While an object of this class lives, a failed allocation on the calling
// thread throws allocation_error instead of printing and exiting
// (allocation_failed above), and a failed device call (CHECK_CUDA) throws
// as well: what the library, whose callers handle errors themselves, runs
// under.
class failures_throw {
 public:
  failures_throw();
  ~failures_throw();
  failures_throw(const failures_throw&) = delete;
  failures_throw& operator=(const failures_throw&) = delete;

 private:
  bool saved_;
};
// Whether failures throw on the calling thread.
bool failures_throw_here();
}  // namespace rux_host

template <class T>
T* rux_alloc_1(int n) {
  unsigned long long bytes = 0;
  if (!rux_host::checked_size(n, 1, 1, sizeof(T), &bytes)) {
    rux_host::allocation_failed("rux_alloc_1", bytes);
  }
  return static_cast<T*>(rux_host::allocate_or_exit("rux_alloc_1", bytes));
}

template <class T>
void rux_free_1(T*& p) {
  std::free(p);
  p = nullptr;
}

// The pointer arrays carry one entry past the end (row[rows] = end of the
// block), so row 0 addresses the block even when there are no rows and the
// free functions never need the sizes.
template <class T>
T** rux_alloc_2(int rows, int cols) {
  unsigned long long bytes = 0;
  if (!rux_host::checked_size(rows, cols, 1, sizeof(T), &bytes)) {
    rux_host::allocation_failed("rux_alloc_2", bytes);
  }
  T* block = static_cast<T*>(rux_host::allocate_or_exit("rux_alloc_2", bytes));
  T** row = static_cast<T**>(rux_host::allocate_or_exit(
      "rux_alloc_2", (static_cast<unsigned long long>(rows) + 1) * sizeof(T*)));
  for (int y = 0; y <= rows; ++y) row[y] = block + static_cast<size_t>(y) * static_cast<size_t>(cols);
  return row;
}

template <class T>
void rux_free_2(T**& p) {
  if (p == nullptr) return;
  std::free(p[0]);
  std::free(p);
  p = nullptr;
}

template <class T>
T*** rux_alloc_3(int rows, int cols, int channels) {
  unsigned long long bytes = 0;
  if (!rux_host::checked_size(rows, cols, channels, sizeof(T), &bytes)) {
    rux_host::allocation_failed("rux_alloc_3", bytes);
  }
  T* block = static_cast<T*>(rux_host::allocate_or_exit("rux_alloc_3", bytes));
  // The pixel-pointer array has rows * cols + 1 entries; its size is checked
  // too (with 0 channels the element block alone says nothing about it).
  unsigned long long pixels = 0;
  unsigned long long pointer_bytes = 0;
  if (!rux_host::checked_size(rows, cols, 1, 1, &pixels) ||
      !rux_host::checked_size(static_cast<long long>(pixels) + 1, sizeof(T*), 1, 1, &pointer_bytes)) {
    rux_host::allocation_failed("rux_alloc_3", pointer_bytes);
  }
  T** pixel = static_cast<T**>(rux_host::allocate_or_exit("rux_alloc_3", pointer_bytes));
  T*** row = static_cast<T***>(rux_host::allocate_or_exit(
      "rux_alloc_3", (static_cast<unsigned long long>(rows) + 1) * sizeof(T**)));
  for (unsigned long long k = 0; k <= pixels; ++k) pixel[k] = block + k * static_cast<size_t>(channels);
  for (int y = 0; y <= rows; ++y) row[y] = pixel + static_cast<size_t>(y) * static_cast<size_t>(cols);
  return row;
}

template <class T>
void rux_free_3(T***& p) {
  if (p == nullptr) return;
  std::free(p[0][0]);
  std::free(p[0]);
  std::free(p);
  p = nullptr;
}

template <class T>
T*** rux_alloc_2_levels(int count, const int* heights, const int* widths) {
  T*** levels = static_cast<T***>(rux_host::allocate_or_exit(
      "rux_alloc_2", (count > 0 ? static_cast<unsigned long long>(count) : 0ull) * sizeof(T**)));
  for (int i = 0; i < count; ++i) levels[i] = rux_alloc_2<T>(heights[i], widths[i]);
  return levels;
}

template <class T>
void rux_free_2_levels(T***& p, int count) {
  if (p == nullptr) return;
  for (int i = 0; i < count; ++i) rux_free_2(p[i]);
  std::free(p);
  p = nullptr;
}
