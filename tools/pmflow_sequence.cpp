// pmflow_sequence: writes a generated frame sequence with known motion.
//
//   pmflow_sequence FOLDER COUNT [WIDTH HEIGHT]
//
// Creates FOLDER if needed and writes FOLDER/frame_00001.png ... (COUNT
// frames, numbered from 1): a textured background moving by (2, 1) pixels
// per frame and an elliptic textured layer in front of it moving by
// (-3, 2) per frame, as pmflow_sample's pair (frame 1 of the sequence is its
// frame 1).  Default size 320 x 240; WIDTH a multiple of 4, both sides at
// least 16.  For tests and benchmarks of whole sequences.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "rux_tool_files.h"
#include "basic/yv_png_file.h"
#include "rux_sample_pair.h"

namespace {

bool parse(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < lo || value > hi) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!rux_tool_simd_ok("pmflow_sequence")) return 2;
  rux_sample_options options;
  int count = 0;
  if ((argc != 3 && argc != 5) || !parse(argv[2], 1, 100000, &count) ||
      (argc == 5 && (!parse(argv[3], 16, 32764, &options.w) || options.w % 4 != 0 ||
                     !parse(argv[4], 16, 32767, &options.h)))) {
    std::printf("usage: pmflow_sequence FOLDER COUNT [WIDTH HEIGHT]\n"
                "  writes FOLDER/frame_00001.png ... (WIDTH a multiple of 4, sides >= 16)\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::printf("pmflow_sequence: cannot create folder %s: %s\n", folder.c_str(),
                error.message().c_str());
    return 1;
  }
  const rux_motion background = options.background;
  const rux_motion layer = options.layer;
  for (int i = 0; i < count; ++i) {
    options.background = {background.u * i, background.v * i};
    options.layer = {layer.u * i, layer.v * i};
    const rux_sample_pair pair = rux_make_sample_pair(options);
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%05d.png", i + 1);
    const std::string path = folder + name;
    if (!yv_png_save(path.c_str(), pair.frame2.data(), pair.h, pair.w, 3)) return 1;
  }
  std::printf("pmflow_sequence: %d frames of %d x %d written to %s\n", count, options.w, options.h,
              folder.c_str());
  return 0;
}
