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
  // The size of the frames it gives (after resizing), once a frame was
  // read: true.
  virtual bool frame_size(int* w, int* h) const = 0;
  // Frames per second as num / den: a video's average rate, else 25.
  virtual void frame_rate(int* num, int* den) const {
    *num = 25;
    *den = 1;
  }
};

// The files an input reads, in order: a folder's frames (PNG/JPEG files
// in natural order; hidden files and names of the files pmflow_video
// writes skipped), a video file (*video set), or the files a pattern
// matches.  An existing folder or file wins over a pattern: "100% done.mp4"
// is a video when that file exists.  False with *error set when there is no
// such input.
bool list_input(const std::string& input, std::vector<std::string>* files, bool* video,
                std::string* error);

// True for the names of the per-pair files pmflow_video writes
// (flow_00001.flo, x_00001.jpg, mask_00012.png, ...: a known prefix, five
// digits or more, a known extension).
bool is_output_name(const std::string& name);

// Opens `input`: a folder, a video file, else a pattern (contains '%').
// Null with *error set when it cannot be opened.
std::unique_ptr<frame_source> open_source(const std::string& input, int resize_w, int resize_h,
                                          int short_side, std::string* error);

// Natural order: digit runs compare as numbers ("frame_2" < "frame_10").
bool natural_less(const std::string& a, const std::string& b);

}  // namespace video
}  // namespace pmflow
