// Frame sources: FFmpeg's libraries for video files and JPEG frames, the
// project's PNG loader for PNG frames (the one the pmflow command uses, so
// a folder of PNG frames gives the command's input bytes).
#include "video/pmflow_video_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "basic/yv_png_file.h"

namespace pmflow {
namespace video {
namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Lowercases byte by byte. The cast to unsigned char is needed because tolower on a negative char
// is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The match ignores case: "A.PNG" has the extension ".png" after lowering. list must end with
// nullptr.
bool has_extension(const std::string& name, const char* const* list) {
  const std::string ext = lower(std::filesystem::path(name).extension().string());
  for (const char* const* e = list; *e != nullptr; ++e) {
    if (ext == *e) return true;
  }
  return false;
}

// Both lists end with nullptr, which has_extension needs to stop.
const char* const kPngExtensions[] = {".png", nullptr};
const char* const kFrameExtensions[] = {".png", ".jpg", ".jpeg", nullptr};

std::string size_text(int w, int h) { return std::to_string(w) + " x " + std::to_string(h); }

// Conversion of decoded pictures to packed r, g, b at the output size.
// Scaler flags: bicubic when the size changes, accurate rounding and full
// chroma interpolation for the colour conversion.  A picture that is
// already rgb24 at the output size is copied byte for byte, so a lossless
// rgb24 video gives exactly the frames that were encoded.
class converter {
 public:
  ~converter() { sws_freeContext(sws_); }

  void convert(const uint8_t* const* data, const int* linesize, int fmt, int w, int h,
               int out_w, int out_h, int colorspace, bool full_range, rgb_frame* out) {
    out->width = out_w;
    out->height = out_h;
    out->pixels.resize(static_cast<size_t>(out_w) * out_h * 3);
    // An rgb24 picture already at the output size is copied row by row. linesize[0] may exceed w *
    // 3 because of padding, while the output rows are packed exactly w * 3 apart.
    if (fmt == AV_PIX_FMT_RGB24 && w == out_w && h == out_h) {
      for (int y = 0; y < h; ++y) {
        std::memcpy(out->pixels.data() + static_cast<size_t>(y) * w * 3, data[0] + static_cast<ptrdiff_t>(y) * linesize[0],
                    static_cast<size_t>(w) * 3);
      }
      return;
    }
    const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    // sws_getCachedContext reuses the existing context when sizes, formats and flags match, so a
    // sequence of one size builds it once.
    sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(fmt), out_w, out_h,
                                AV_PIX_FMT_RGB24, flags, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) throw std::runtime_error("no conversion from this pixel format");
    // The source matrix follows the frame's colorspace, or the default when that is unspecified,
    // and full_range selects full-range input levels. The output uses the default matrix at full
    // range, brightness 0, and contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point.
    const int* coefficients =
        sws_getCoefficients(colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : colorspace);
    const int* table = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, coefficients, full_range ? 1 : 0, table, 1, 0, 1 << 16,
                             1 << 16);
    uint8_t* dst[4] = {out->pixels.data(), nullptr, nullptr, nullptr};
    int dst_linesize[4] = {out_w * 3, 0, 0, 0};
    sws_scale(sws_, data, linesize, 0, h, dst, dst_linesize);
  }

 private:
  SwsContext* sws_ = nullptr;
};

// One file decoded by libavformat/libavcodec: a video, or a single image.
class av_reader {
 public:
  ~av_reader() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
  }

  // Every failing step sets *error with the path and returns false; whatever was allocated so far
  // is released by the destructor.
  bool open(const std::string& path, std::string* error) {
    int r = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
    if (r < 0) {
      *error = path + ": cannot open: " + av_text(r);
      return false;
    }
    r = avformat_find_stream_info(format_, nullptr);
    if (r < 0) {
      *error = path + ": cannot read the stream information: " + av_text(r);
      return false;
    }
    const AVCodec* codec = nullptr;
    // Picks the best video stream and its decoder; read skips the packets of the other streams.
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) {
      *error = path + ": no video stream that can be decoded";
      return false;
    }
    codec_ = avcodec_alloc_context3(codec);
    if (codec_ == nullptr ||
        avcodec_parameters_to_context(codec_, format_->streams[stream_]->codecpar) < 0) {
      *error = path + ": cannot set up the decoder";
      return false;
    }
    // Damaged data is an error, not a concealed picture.
    codec_->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
    // The reader is one of the pipeline's threads; the estimator has the cores.
    codec_->thread_count = 1;
    r = avcodec_open2(codec_, codec, nullptr);
    if (r < 0) {
      *error = path + ": cannot open the " + codec->name + " decoder: " + av_text(r);
      return false;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) {
      *error = path + ": out of memory";
      return false;
    }
    const AVStream* s = format_->streams[stream_];
    // nb_frames from the container is exact. Otherwise the count is estimated as duration times
    // average rate: 10 s at 30000/1001 fps gives 299.7, rounded to 300. With neither, count_ stays
    // -1.
    if (s->nb_frames > 0) {
      count_ = s->nb_frames;
      exact_ = true;
    } else if (format_->duration > 0 && s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) {
      count_ = std::lround(static_cast<double>(format_->duration) / AV_TIME_BASE *
                           av_q2d(s->avg_frame_rate));
    }
    path_ = path;
    return true;
  }

  // 1: a picture in frame(); 0: the end; -1: a failure (error set).
  int read(long index, std::string* error) {
    // Frames are received before any new packet is read, so pictures the decoder already holds
    // come out first; EAGAIN means it needs more input.
    for (;;) {
      int r = avcodec_receive_frame(codec_, frame_);
      if (r == 0) return 1;
      if (r == AVERROR_EOF) return 0;
      if (r != AVERROR(EAGAIN)) {
        *error = path_ + ": frame " + std::to_string(index) + " cannot be decoded: " + av_text(r);
        return -1;
      }
      // After the flush packet, EAGAIN means nothing more will come, so it counts as the end.
      if (flushing_) return 0;
      r = av_read_frame(format_, packet_);
      if (r == AVERROR_EOF) {
        // At the end of the file, a null packet makes the decoder give up the frames it still
        // holds; the loop then receives them until AVERROR_EOF.
        flushing_ = true;
        avcodec_send_packet(codec_, nullptr);
        continue;
      }
      if (r < 0) {
        *error = path_ + ": frame " + std::to_string(index) + ": read error: " + av_text(r);
        return -1;
      }
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      // The corrupt flag is read before av_packet_unref clears the packet. A damaged packet fails
      // the read even though it was sent.
      const bool corrupt = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0;
      r = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (corrupt) {
        *error = path_ + ": frame " + std::to_string(index) + ": the data is damaged or cut short";
        return -1;
      }
      if (r < 0 && r != AVERROR(EAGAIN)) {
        *error = path_ + ": frame " + std::to_string(index) + " cannot be decoded: " + av_text(r);
        return -1;
      }
    }
  }

  const AVFrame* frame() const { return frame_; }
  // Uses the average rate first, then r_frame_rate, then 25/1 when the container gives neither.
  void rate(int* num, int* den) const {
    const AVStream* s = format_->streams[stream_];
    AVRational r = s->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = s->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = AVRational{25, 1};
    *num = r.num;
    *den = r.den;
  }
  long count(bool* exact) const {
    *exact = exact_;
    return count_;
  }
  // True when the container says it holds more than `decoded` frames by a
  // margin that neither the rounding of its duration nor a frame dropped
  // by an edit list explains: the file was cut short.
  bool short_of_declared(long decoded) const { return count_ > 0 && decoded + 2 < count_; }

 private:
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool flushing_ = false;
  // -1 while no count is known; exact_ becomes true only for the container's nb_frames.
  long count_ = -1;
  bool exact_ = false;
  std::string path_;
};

// The resize options for target_size: resize_w x resize_h when both are positive, else short_side
// when positive, else the input size.
struct sizes {
  int resize_w = 0;
  int resize_h = 0;
  int short_side = 0;
};

bool convert_av_frame(converter* conv, const AVFrame* f, const sizes& s, rgb_frame* out,
                      std::string* error, const std::string& where) {
  int ow = 0;
  int oh = 0;
  // The output size is computed from this frame's own size.
  target_size(f->width, f->height, s.resize_w, s.resize_h, s.short_side, &ow, &oh);
  try {
    conv->convert(f->data, f->linesize, f->format, f->width, f->height, ow, oh, f->colorspace,
                  f->color_range == AVCOL_RANGE_JPEG, out);
  } catch (const std::exception& e) {
    *error = where + ": " + e.what();
    return false;
  }
  return true;
}

class video_source : public frame_source {
 public:
  video_source(const sizes& s) : sizes_(s) {}
  bool open(const std::string& path, std::string* error) { return reader_.open(path, error); }

  // index is 1-based for messages, so frame 1 is the first decoded picture. With convert false,
  // the picture is still decoded and its size checked, and it counts, but it is not converted.
  bool next(rgb_frame* frame, std::string* error, bool convert) override {
    const long index = decoded_ + 1;
    const int r = reader_.read(index, error);
    if (r < 0) return false;
    if (r == 0) {
      // A normal end is refused when the container declared clearly more frames than were decoded.
      if (reader_.short_of_declared(decoded_)) {
        bool exact = false;
        const long declared = reader_.count(&exact);
        *error = path_ + ": frame " + std::to_string(index) + ": the file ends early (" +
                 std::to_string(decoded_) + " frames decoded, the container declares " +
                 (exact ? "" : "about ") + std::to_string(declared) + "); it is cut short";
      }
      return false;
    }
    const AVFrame* f = reader_.frame();
    // The first picture fixes the sequence's size, and later pictures must match it, so all output
    // frames share one size.
    if (decoded_ == 0) {
      first_w_ = f->width;
      first_h_ = f->height;
    } else if (f->width != first_w_ || f->height != first_h_) {
      *error = path_ + ": frame " + std::to_string(index) + " is " + size_text(f->width, f->height) +
               ", frame 1 is " + size_text(first_w_, first_h_);
      return false;
    }
    if (convert && !convert_av_frame(&conv_, f, sizes_, frame, error,
                          path_ + ": frame " + std::to_string(index))) {
      return false;
    }
    ++decoded_;
    return true;
  }

  long frame_count(bool* exact) const override { return reader_.count(exact); }
  // The size is known only after the first picture and is derived from that picture's size.
  bool frame_size(int* w, int* h) const override {
    if (decoded_ == 0) return false;
    target_size(first_w_, first_h_, sizes_.resize_w, sizes_.resize_h, sizes_.short_side, w, h);
    return true;
  }
  void frame_rate(int* num, int* den) const override { reader_.rate(num, den); }
  void set_path(const std::string& p) { path_ = p; }

 private:
  sizes sizes_;
  av_reader reader_;
  converter conv_;
  long decoded_ = 0;
  int first_w_ = 0;
  int first_h_ = 0;
  std::string path_;
};

// A list of frame files (a folder's, or a pattern's).
class files_source : public frame_source {
 public:
  // The files are read in the given order; at_ is the index of the next one.
  files_source(std::vector<std::string> files, const sizes& s)
      : files_(std::move(files)), sizes_(s) {}

  bool next(rgb_frame* frame, std::string* error, bool convert) override {
    if (at_ >= files_.size()) return false;
    const std::string& name = files_[at_];
    const std::string where = name + " (frame " + std::to_string(at_ + 1) + ")";
    int w = 0;
    int h = 0;
    // PNG frames go through the project's loader; other frame files (JPEG) are decoded by
    // av_reader.
    if (has_extension(name, kPngExtensions)) {
      if (!yv_png_size(name.c_str(), &h, &w)) {
        *error = where + ": not a readable PNG file";
        return false;
      }
      if (!check_size(w, h, where, error)) return false;
      // Skipping a PNG reads only its header, which is enough for the size check.
      if (!convert) {
        ++at_;
        return true;
      }
      // When no resize is needed, the PNG loads straight into *frame. Otherwise it loads into
      // scratch_, which is reused across calls, and is then scaled into *frame.
      rgb_frame& raw = (w == target_w() && h == target_h()) ? *frame : scratch_;
      raw.width = w;
      raw.height = h;
      raw.pixels.resize(static_cast<size_t>(w) * h * 3);
      if (!yv_png_load(raw.pixels.data(), name.c_str(), h, w)) {
        *error = where + ": the PNG cannot be decoded";
        return false;
      }
      if (&raw != frame) {
        const uint8_t* data[4] = {raw.pixels.data(), nullptr, nullptr, nullptr};
        const int linesize[4] = {w * 3, 0, 0, 0};
        try {
          // The pixels are already RGB, so the colorspace is left unspecified and the range full;
          // only the size changes.
          conv_.convert(data, linesize, AV_PIX_FMT_RGB24, w, h, target_w(), target_h(),
                        AVCOL_SPC_UNSPECIFIED, true, frame);
        } catch (const std::exception& e) {
          *error = where + ": " + e.what();
          return false;
        }
      }
    } else if (!convert) {
      // A skipped JPEG is not decoded, except the first one: its size must be known for
      // frame_size. That recursive call decodes it and advances at_ itself.
      if (at_ == 0) {
        // The first frame's size is the sequence's.
        return next(frame, error, true);
      }
    } else {
      // Each JPEG file gets a fresh reader, and its first picture is the frame.
      av_reader reader;
      if (!reader.open(name, error)) {
        *error = where + ": " + *error;
        return false;
      }
      const int r = reader.read(1, error);
      if (r <= 0) {
        // read returned 0, meaning the file held no picture.
        if (r == 0) *error = "no picture";
        *error = where + ": " + *error;
        return false;
      }
      const AVFrame* f = reader.frame();
      if (!check_size(f->width, f->height, where, error)) return false;
      if (!convert_av_frame(&conv_, f, sizes_, frame, error, where)) return false;
    }
    ++at_;
    return true;
  }

  long frame_count(bool* exact) const override {
    *exact = true;
    return static_cast<long>(files_.size());
  }
  bool frame_size(int* w, int* h) const override {
    if (at_ == 0) return false;
    *w = out_w_;
    *h = out_h_;
    return true;
  }

 private:
  // The first file fixes the sequence's size and the output size; every later file must match
  // frame 1, which the message names.
  bool check_size(int w, int h, const std::string& where, std::string* error) {
    if (at_ == 0) {
      first_w_ = w;
      first_h_ = h;
      target_size(w, h, sizes_.resize_w, sizes_.resize_h, sizes_.short_side, &out_w_, &out_h_);
      return true;
    }
    if (w != first_w_ || h != first_h_) {
      *error = where + " is " + size_text(w, h) + ", frame 1 (" + files_[0] + ") is " +
               size_text(first_w_, first_h_);
      return false;
    }
    return true;
  }
  int target_w() const { return out_w_; }
  int target_h() const { return out_h_; }

  std::vector<std::string> files_;
  sizes sizes_;
  size_t at_ = 0;
  int first_w_ = 0;
  int first_h_ = 0;
  int out_w_ = 0;
  int out_h_ = 0;
  rgb_frame scratch_;
  converter conv_;
};

// True when the pattern holds exactly one integer conversion (%d, %05d...)
// and no other '%' than "%%".
bool valid_pattern(const std::string& p) {
  int conversions = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    // "%%" is a literal percent, skipped together with its pair.
    if (i + 1 < p.size() && p[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < p.size() && (std::isdigit(static_cast<unsigned char>(p[j])) != 0)) ++j;
    // Only digits may stand between '%' and 'd': "%05d" is accepted, "%s" and "%5ld" are refused.
    if (j >= p.size() || p[j] != 'd') return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

std::string expand_pattern(const std::string& p, long i) {
  char buf[4096];
  // The index is formatted as an int, the one argument the single checked %d conversion takes.
  std::snprintf(buf, sizeof buf, p.c_str(), static_cast<int>(i));
  return buf;
}

// True for an existing regular file; stat follows symbolic links.
bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void target_size(int w, int h, int resize_w, int resize_h, int short_side, int* out_w,
                 int* out_h) {
  *out_w = w;
  *out_h = h;
  // A full resize takes precedence over short_side; when neither is positive, the size stays as it
  // is.
  if (resize_w > 0 && resize_h > 0) {
    *out_w = resize_w;
    *out_h = resize_h;
  } else if (short_side > 0) {
    // The shorter side becomes short_side, and the other keeps the aspect ratio: 1920 x 1080 with
    // short_side 540 gives 960 x 540. A square input takes this first branch.
    if (w <= h) {
      *out_w = short_side;
      *out_h = static_cast<int>(std::lround(static_cast<double>(h) * short_side / w));
    } else {
      *out_h = short_side;
      *out_w = static_cast<int>(std::lround(static_cast<double>(w) * short_side / h));
    }
  }
}

// Compares digit runs by numeric value, so "f2" sorts before "f10"; other bytes compare as
// unsigned chars.
bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ie = i;
      size_t je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])) != 0) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])) != 0) ++je;
      // Compare the digit runs as numbers: leading zeros off, then length,
      // then the digits.
      size_t ia = i;
      size_t jb = j;
      while (ia + 1 < ie && a[ia] == '0') ++ia;
      while (jb + 1 < je && b[jb] == '0') ++jb;
      // Once leading zeros are dropped, fewer digits means a smaller number: "9" sorts before
      // "10".
      if (ie - ia != je - jb) return ie - ia < je - jb;
      const int c = a.compare(ia, ie - ia, b, jb, je - jb);
      if (c != 0) return c < 0;
      // For equal values, the run with fewer leading zeros sorts first, so "f7" comes before
      // "f007" and the order stays strict.
      if (ie - i != je - j) return ie - i < je - j;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // When one string runs out, the one with less left sorts first, so a name sorts before any
  // longer name it begins.
  return a.size() - i < b.size() - j;
}

// A name counts as output when it has one of the prefixes, then at least five digits, then exactly
// one of the extensions. "flow_00012.flo" matches; "flow_12.flo" and "flow_00012.flo.bak" do not.
bool is_output_name(const std::string& name) {
  static const char* const kPrefixes[] = {"flow_bwd_", "flow_", "x_", "y_", "preview_", "mask_",
                                          "cost_"};
  static const char* const kExtensions[] = {".flo", ".png", ".npy", ".jpg"};
  for (const char* prefix : kPrefixes) {
    const size_t p = std::strlen(prefix);
    if (name.compare(0, p, prefix) != 0) continue;
    size_t d = p;
    while (d < name.size() && std::isdigit(static_cast<unsigned char>(name[d])) != 0) ++d;
    if (d - p < 5) continue;
    for (const char* ext : kExtensions) {
      if (name.compare(d, std::string::npos, ext) == 0) return true;
    }
  }
  return false;
}

bool list_input(const std::string& input, std::vector<std::string>* files, bool* video,
                std::string* error) {
  files->clear();
  *video = false;
  std::error_code ec;
  // A folder yields its PNG and JPEG files in natural order. Filesystem errors go into ec instead
  // of being thrown.
  if (std::filesystem::is_directory(input, ec)) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
      const std::string name = entry.path().filename().string();
      // Hidden files and the files pmflow_video writes are never frames.
      if (name.empty() || name[0] == '.' || is_output_name(name)) continue;
      if (!entry.is_regular_file(ec) || !has_extension(name, kFrameExtensions)) continue;
      names.push_back(name);
    }
    // ec is checked after the loop, since an error during listing also ends the iteration.
    if (ec) {
      *error = input + ": cannot list the folder: " + ec.message();
      return false;
    }
    // Natural order gives frame order: "frame2.png" comes before "frame10.png".
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& f : names) files->push_back((std::filesystem::path(input) / f).string());
    return true;
  }
  // An existing file is a video whatever its name holds ("100% done.mp4").
  if (is_regular(input)) {
    files->push_back(input);
    *video = true;
    return true;
  }
  // A '%' in a path that is neither a file nor a folder makes it a printf-style pattern.
  if (input.find('%') != std::string::npos) {
    if (!valid_pattern(input)) {
      *error = input + ": no such file or folder, and not a pattern (a pattern needs one "
               "integer conversion such as %05d)";
      return false;
    }
    // The first number is the first of 0..4 that exists, as FFmpeg's image
    // sequences start; the sequence ends at the first missing number.
    long first = -1;
    for (long i = 0; i <= 4 && first < 0; ++i) {
      if (is_regular(expand_pattern(input, i))) first = i;
    }
    if (first < 0) {
      *error = input + ": no file matches the pattern (tried the numbers 0 to 4 for the first)";
      return false;
    }
    // Files are added while the numbers stay contiguous: if 3 is missing, 4 and later are not
    // taken even when they exist.
    for (long i = first; is_regular(expand_pattern(input, i)); ++i) {
      files->push_back(expand_pattern(input, i));
    }
    return true;
  }
  *error = input + ": no such file, folder or pattern";
  return false;
}

std::unique_ptr<frame_source> open_source(const std::string& input, int resize_w, int resize_h,
                                          int short_side, std::string* error) {
  const sizes s{resize_w, resize_h, short_side};
  std::vector<std::string> files;
  bool video = false;
  if (!list_input(input, &files, &video, error)) return nullptr;
  // A folder or pattern gives a files_source; with no files, its first next returns false.
  if (!video) return std::make_unique<files_source>(std::move(files), s);
  auto source = std::make_unique<video_source>(s);
  // set_path gives next's messages the input's name; the reader keeps its own copy from open.
  source->set_path(input);
  if (!source->open(input, error)) return nullptr;
  return source;
}

}  // namespace video
}  // namespace pmflow
