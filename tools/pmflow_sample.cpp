// pmflow_sample: writes a generated frame pair with known motion.
//
//   pmflow_sample FOLDER [WIDTH HEIGHT]
//
// Creates FOLDER if needed and writes FOLDER/frame1.png, FOLDER/frame2.png
// and the true flow FOLDER/truth.flo: a textured background moving by (2, 1)
// pixels and an elliptic textured layer in front of it moving by (-3, 2).
// The default size is 320 x 240; WIDTH must be a multiple of 4 (the image
// writer pads rows to that), both sides at least 16.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "basic/rux_output_file.h"
#include "rux_sample_pair.h"
#include "rux_tool_files.h"

namespace {

void print_usage() {
  std::printf("usage: pmflow_sample FOLDER [WIDTH HEIGHT]\n");
  std::printf("  writes FOLDER/frame1.png, FOLDER/frame2.png and FOLDER/truth.flo\n");
  std::printf("  (default 320 x 240; WIDTH a multiple of 4, both sides at least 16)\n");
}

// A whole decimal number in [lo, hi], else false.
bool parse_side(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < lo || value > hi) return false;
  *out = static_cast<int>(value);
  return true;
}

int run(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    print_usage();
    return 2;
  }
  rux_sample_options options;
  if (argc == 4) {
    if (!parse_side(argv[2], 16, 32764, &options.w) || options.w % 4 != 0 ||
        !parse_side(argv[3], 16, 32767, &options.h)) {
      std::printf("pmflow_sample: bad size %s x %s\n", argv[2], argv[3]);
      print_usage();
      return 2;
    }
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::printf("pmflow_sample: cannot create folder %s: %s\n", folder.c_str(),
                error.message().c_str());
    return 1;
  }
  rux_sample_pair pair;
  try {
    pair = rux_make_sample_pair(options);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory(
        "pmflow_sample", "for a pair of " + std::to_string(options.w) + " x " +
                             std::to_string(options.h) + " pixels");
  }
  if (!rux_write_sample_pair(pair, folder)) {
    std::printf("pmflow_sample: could not write the sample pair into %s\n", folder.c_str());
    return 1;
  }
  std::printf("Sample pair (%d x %d; background moves by (%g, %g), layer by (%g, %g)) written to %s:"
              " frame1.png, frame2.png, truth.flo\n",
              pair.w, pair.h, options.background.u, options.background.v, options.layer.u,
              options.layer.v, folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_sample")) return 2;
  rux_remove_temporaries_on_signals();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return rux_report_out_of_memory("pmflow_sample", "to write the pair");
  }
}
