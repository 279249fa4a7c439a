// libFuzzer target: the PNG loader (size query, then loads of the whole
// image, of a smaller top-left region and of a region one pixel too large).
//
// The loader must answer every input with true or false, never crash, read
// or write out of bounds, or leak; on false the destination stays untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "basic/yv_png_file.h"
#include "fuzz_input_file.h"

namespace {

// Images larger than this are only sized, not loaded: the loader would be
// right to allocate for them (their header passed the plausibility check),
// but the fuzzer's memory limit is meant for finding leaks and bombs.
constexpr long long kMaxLoadedPixels = 1 << 20;

void load_and_check(const char* path, int h, int w) {
  if (h <= 0 || w <= 0 || static_cast<long long>(h) * w > kMaxLoadedPixels) return;
  const size_t bytes = static_cast<size_t>(h) * static_cast<size_t>(w) * 3;
  std::vector<unsigned char> dst(bytes, 0xA5);
  if (!yv_png_load(dst.data(), path, h, w)) {
    for (unsigned char b : dst) {
      if (b != 0xA5) std::abort();  // a failed load must leave dst alone
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader reports failures on standard output; thousands of them per
  // second would drown the fuzzer's own report.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Even lengths get their chunk CRCs fixed, odd ones are taken as they are.
  const std::vector<uint8_t> fixed =
      size % 2 == 0 ? fuzz_fix_png_crcs(data, size) : std::vector<uint8_t>(data, data + size);
  const std::string& path = fuzz_input_file(fixed.data(), fixed.size(), ".png");
  int h = -1;
  int w = -1;
  if (!yv_png_size(path.c_str(), &h, &w)) {
    if (h != 0 || w != 0) std::abort();  // failure reports 0 x 0
    return 0;
  }
  if (h < 0 || w < 0) std::abort();
  load_and_check(path.c_str(), h, w);
  load_and_check(path.c_str(), (h + 1) / 2, (w + 1) / 2);
  load_and_check(path.c_str(), h, w + 1);  // must fail: wider than the file
  return 0;
}
