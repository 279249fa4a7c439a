// The output side of pmflow_video's library (video/pmflow_video_output.cpp):
// the mapping of flow components to bytes and the automatic preview scale.
// The outputs written by whole runs are checked in test_pmflow_video.cpp.
#include "video/pmflow_video_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/yv_png_file.h"
#include "support/rux_test_files.h"
#include "support/rux_test_values.h"

namespace {

TEST(VideoMapping, ComponentBytesClipAndRound) {
  struct {
    float value;
    float bound;
    int byte;
  } cases[] = {{0.0f, 20.0f, 128}, {-20.0f, 20.0f, 0}, {20.0f, 20.0f, 255}, {-25.0f, 20.0f, 0},
               {1e10f, 20.0f, 255}, {10.0f, 20.0f, 191}, {-1.0f, 4.0f, 96}};
  for (const auto& c : cases) {
    EXPECT_EQ(pmflow::video::component_byte(c.value, c.bound), c.byte) << c.value << " " << c.bound;
  }
}

// max_flow 0: each preview scaled by its own longest known vector, the
// bytes of pmflow's preview of the same flow, whatever the field's scale.
TEST(VideoPreview, ScaleZeroIsThePreviewOfPmflow) {
  constexpr int w = 5;
  constexpr int h = 3;
  std::vector<float> moving(2 * w * h);
  for (int i = 0; i < w * h; ++i) {
    moving[2 * i] = static_cast<float>(i % 5) - 2.0f;
    moving[2 * i + 1] = static_cast<float>(i % 3) * 1.5f - 1.0f;
  }
  moving[2 * 4] = 1e10f;  // unknown: black, not counted in the longest length
  moving[2 * 4 + 1] = 1e10f;
  std::vector<float> large = moving;
  for (float& c : large) c = c < 1e9f ? c * 40.0f : c;
  std::vector<float> still(2 * w * h, 0.0f);  // every vector 0: white
  rux_temp_dir dir;
  for (const std::vector<float>* flow : {&moving, &large, &still}) {
    const std::string path = dir.file("preview.png");
    pmflow::video::write_preview_png(path, flow->data(), w, h, 0.0f);
    std::vector<unsigned char> got(static_cast<size_t>(w) * h * 3);
    ASSERT_TRUE(yv_png_load(got.data(), path.c_str(), h, w));
    EXPECT_EQ(got, rux_test_estimator_preview(*flow, w, h));
  }
  // A fixed scale still differs from it (the test field's longest is not 10).
  const std::string fixed = dir.file("fixed.png");
  pmflow::video::write_preview_png(fixed, moving.data(), w, h, 10.0f);
  std::vector<unsigned char> got(static_cast<size_t>(w) * h * 3);
  ASSERT_TRUE(yv_png_load(got.data(), fixed.c_str(), h, w));
  EXPECT_NE(got, rux_test_estimator_preview(moving, w, h));
}

}  // namespace
