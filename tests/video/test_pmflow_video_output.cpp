// The output side of pmflow_video's library (video/pmflow_video_output.cpp):
// the mapping of flow components to bytes.  The outputs written by whole
// runs are checked in test_pmflow_video.cpp.
#include "video/pmflow_video_output.h"

#include <gtest/gtest.h>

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

}  // namespace
