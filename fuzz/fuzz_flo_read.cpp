// libFuzzer target: the .flo reader.  Every input must give true with a
// field of the declared size, or false with an empty field and a message
// naming the file; never a crash, an out-of-bounds access or a leak.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "basic/rux_flow_reader.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_input_file(data, size, ".flo");
  rux_flow_field field;
  std::string error;
  if (rux_read_flo(path, &field, &error)) {
    const size_t n = static_cast<size_t>(field.w) * static_cast<size_t>(field.h);
    if (field.w <= 0 || field.h <= 0 || field.u.size() != n || field.v.size() != n) std::abort();
    if (size != 12 + 8 * n) std::abort();  // exactly the declared pixels
  } else {
    if (!field.u.empty() || !field.v.empty()) std::abort();
    if (error.compare(0, path.size() + 2, path + ": ") != 0) std::abort();
  }
  return 0;
}
