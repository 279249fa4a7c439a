// libFuzzer target: the 16-bit PNG flow reader.  Same contract as the .flo
// reader: a field of the declared size, or false with an empty field and a
// message naming the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Even lengths get their chunk CRCs fixed, odd ones are taken as they are.
  const std::vector<uint8_t> fixed =
      size % 2 == 0 ? fuzz_fix_png_crcs(data, size) : std::vector<uint8_t>(data, data + size);
  const std::string& path = fuzz_input_file(fixed.data(), fixed.size(), ".png");
  rux_flow_field field;
  std::string error;
  if (rux_read_kitti_flow_png(path, &field, &error)) {
    const size_t n = static_cast<size_t>(field.w) * static_cast<size_t>(field.h);
    if (field.w <= 0 || field.h <= 0 || field.u.size() != n || field.v.size() != n) std::abort();
  } else {
    if (!field.u.empty() || !field.v.empty()) std::abort();
    if (error.compare(0, path.size() + 2, path + ": ") != 0) std::abort();
  }
  return 0;
}
