// pmflow run as a subprocess on a frame given as both frames: the flow must
// be exactly zero at every pixel, whatever the frame holds.  Flat frames and
// flat regions are the hard part: there every target of the search and of
// the refinement matches perfectly, and only the preference for zero motion
// among perfect matches keeps the flow at rest.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rux_sample_pair.h"
#include "support/rux_test_files.h"
#include "support/rux_test_process.h"
#include "support/rux_test_values.h"

namespace {

enum frame_kind {
  BLACK,         // uniform 0
  WHITE,         // uniform 255
  TEXTURED,      // frame 1 of a generated pair
  FLAT_SQUARE,   // textured, with a flat square over the middle 3/5 of each side
  FLAT_HALVES,   // left half black, right half white
  BRIGHT_DOTS,   // single white pixels on black, about one in 61
};

struct identical_case {
  frame_kind kind;
  int w, h;
  const char* what;
};

std::vector<unsigned char> make_frame(frame_kind kind, int w, int h) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  rux_sample_options o;
  o.w = w;
  o.h = h;
  const std::vector<unsigned char> texture =
      kind == TEXTURED || kind == FLAT_SQUARE ? rux_make_sample_pair(o).frame1
                                              : std::vector<unsigned char>();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = (static_cast<size_t>(y) * w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        unsigned char v = 0;
        switch (kind) {
          case BLACK: v = 0; break;
          case WHITE: v = 255; break;
          case TEXTURED: v = texture[i + c]; break;
          case FLAT_SQUARE:
            v = x > w / 5 && x < 4 * w / 5 && y > h / 5 && y < 4 * h / 5 ? 128 : texture[i + c];
            break;
          case FLAT_HALVES: v = x < w / 2 ? 0 : 255; break;
          case BRIGHT_DOTS: v = rux_test_hash(x, y, 1) % 61 == 0 ? 255 : 0; break;
        }
        rgb[i + c] = v;
      }
    }
  }
  return rgb;
}

void PrintTo(const identical_case& c, std::ostream* os) {
  *os << c.what << ", " << c.w << " x " << c.h;
}

class IdenticalFrames : public ::testing::TestWithParam<identical_case> {};

TEST_P(IdenticalFrames, GiveExactlyZeroFlowAtEveryPixel) {
  const identical_case c = GetParam();
  rux_temp_dir dir;
  const std::string frame = dir.file("frame.png");
  rux_test_png png;
  png.width = c.w;
  png.height = c.h;
  png.color_type = PNG_COLOR_TYPE_RGB;
  const std::vector<unsigned char> rgb = make_frame(c.kind, c.w, c.h);
  png.samples.assign(rgb.begin(), rgb.end());
  ASSERT_TRUE(rux_write_test_png(frame, png));
  const std::string flo = dir.file("flow.flo");
  const rux_command_result r = rux_run_pmflow({frame, frame, flo, dir.file("flow.png")});
  ASSERT_EQ(0, r.status) << c.what << ": " << r.out << r.err;
  const rux_test_flo f = rux_read_test_flo(flo);
  ASSERT_EQ(c.w, f.w) << c.what;
  ASSERT_EQ(c.h, f.h) << c.what;
  size_t moving = 0;
  size_t first = f.uv.size();
  for (size_t i = 0; i < f.uv.size(); ++i) {
    if (f.uv[i] != 0.0f) {
      ++moving;
      if (first == f.uv.size()) first = i;
    }
  }
  EXPECT_EQ(0u, moving) << c.what << " " << c.w << " x " << c.h << ": first non-zero "
                        << (first % 2 ? "v" : "u") << " at pixel (" << first / 2 % c.w << ", "
                        << first / 2 / c.w << ") = " << (moving ? f.uv[first] : 0.0f);
}

// The flat square, the flat halves and the dots need the larger frames: at
// the search level the square is then wider than the outlier test's window,
// and the dots are sharp enough at level 0 that no sample of the window
// around one weighs anything.
INSTANTIATE_TEST_SUITE_P(
    Frames, IdenticalFrames,
    ::testing::Values(identical_case{BLACK, 4, 4, "black"}, identical_case{WHITE, 4, 4, "white"},
                      identical_case{TEXTURED, 4, 4, "textured"},
                      identical_case{BLACK, 37, 23, "black"},
                      identical_case{WHITE, 37, 23, "white"},
                      identical_case{TEXTURED, 37, 23, "textured"},
                      identical_case{FLAT_HALVES, 37, 23, "flat halves"},
                      identical_case{BLACK, 320, 240, "black"},
                      identical_case{WHITE, 320, 240, "white"},
                      identical_case{TEXTURED, 320, 240, "textured"},
                      identical_case{FLAT_SQUARE, 320, 240, "flat square in texture"},
                      identical_case{FLAT_HALVES, 320, 240, "flat halves"},
                      identical_case{BRIGHT_DOTS, 320, 240, "bright dots"}),
    [](const ::testing::TestParamInfo<identical_case>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name + "_" + std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
    });

}  // namespace
