#include "rux_alloc.h"

#include <unistd.h>

#include <cstdio>
#include <new>

namespace rux_host {
namespace {
thread_local bool t_failures_throw = false;
}  // namespace

failures_throw::failures_throw() : saved_(t_failures_throw) { t_failures_throw = true; }
failures_throw::~failures_throw() { t_failures_throw = saved_; }
bool failures_throw_here() { return t_failures_throw; }

void allocation_failed(const char* name, unsigned long long bytes) {
  if (t_failures_throw) throw allocation_error(name, bytes);
  std::printf("%s(): memory allocation (%llu MB) failed.\n", name, bytes >> 20);
  std::fflush(stdout);
  // Someone at a terminal gets the message held until a key is pressed.  A
  // batch job's standard input is left alone: an open pipe would never
  // answer, and a `while read` loop would lose its next line.
  if (::isatty(STDIN_FILENO)) std::getchar();
  std::exit(1);
}

bool checked_size(long long a, long long b, long long c, long long d, unsigned long long* out) {
  *out = 0;
  if (a < 0 || b < 0 || c < 0 || d < 0) return false;
  unsigned __int128 product = static_cast<unsigned __int128>(a) * static_cast<unsigned long long>(b);
  product *= static_cast<unsigned long long>(c);
  product *= static_cast<unsigned long long>(d);
  if (product > static_cast<unsigned __int128>(SIZE_MAX / 2)) {
    *out = ~0ull;
    return false;
  }
  *out = static_cast<unsigned long long>(product);
  return true;
}

void* allocate_or_exit(const char* name, unsigned long long bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
  if (p == nullptr) allocation_failed(name, bytes);
  return p;
}

}  // namespace rux_host
