// Frame sources of pmflow_video: a video file (any container and codec the
// FFmpeg libraries decode), a folder of PNG/JPEG frames in natural order,
// or a printf pattern of frame files.  Each frame comes out once as packed
// 8-bit r, g, b, at the requested size.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pmflow {
namespace video {

struct rgb_frame {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // width * height * 3, packed rows
};

// Output size of a source frame of w x h under resize_w x resize_h (both
// > 0) or short_side (> 0); the frame's own size otherwise.
void target_size(int w, int h, int resize_w, int resize_h, int short_side, int* out_w,
                 int* out_h);

class frame_source {
 public:
  virtual ~frame_source() = default;
  // The next frame into *frame: true; false at the end (error empty) or on
  // a failure (error set, naming the file and the frame index from 1).
  // With convert false the frame is passed over (a video's is still
  // decoded, a PNG's size still checked) and *frame left empty.
  virtual bool next(rgb_frame* frame, std::string* error, bool convert = true) = 0;
  // Number of frames, or an estimate from the container (exact = false),
  // or -1 when unknown.
  virtual long frame_count(bool* exact) const = 0;
  // Frames per second as num / den: a video's average rate, else 25.
  virtual void frame_rate(int* num, int* den) const {
    *num = 25;
    *den = 1;
  }
};

// Opens `input`: a folder, a pattern (contains '%'), else a video file.
// Null with *error set when it cannot be opened.
std::unique_ptr<frame_source> open_source(const std::string& input, int resize_w, int resize_h,
                                          int short_side, std::string* error);

// Natural order: digit runs compare as numbers ("frame_2" < "frame_10").
bool natural_less(const std::string& a, const std::string& b);

}  // namespace video
}  // namespace pmflow
