/*
 * Writes pmflow_video's output files: Middlebury .flo, KITTI PNG, grey mask PNG, grey component
 * JPEG, colour preview PNG, a stacked .npy and an MP4 of the preview PNGs. Most writers open a
 * rux_output_file, write through its stdio stream, and call commit_output only after every write
 * and error check has passed. Any failure throws std::runtime_error through fail, with the path
 * and the reason, before the commit. The callbacks here connect libjpeg's longjmp errors and
 * libavformat's custom I/O to that stream. write_preview_mp4 reads back PNGs that
 * write_preview_png wrote, and write_npy_stack joins .npy files that must carry exactly the header
 * pmflow::npy_header gives a single h x w x 2 frame.
 */
#include "video/pmflow_video_output.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <cstddef>
#include <jpeglib.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/rux_kitti_png.h"
#include "basic/rux_output_file.h"
#include "basic/yv_png_file.h"
#include "pmflow/files.h"

namespace pmflow {
namespace video {
namespace {

// Every write failure ends here, so callers see one exception type whose message starts with the
// output path.
[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": cannot write: " + why);
}

// When the open fails, errno gives the reason text.
void open_output(rux_output_file* out, const std::string& path) {
  if (!out->open(path.c_str())) fail(path, std::strerror(errno));
}

// The commit is the last step of each writer; if anything throws before it, no finished file
// appears at path.
void commit_output(rux_output_file* out, const std::string& path) {
  if (!out->commit()) fail(path, std::strerror(errno));
}

// A pixel is known only when both of its components are within kUnknownFlow in magnitude. NaN
// fails both comparisons, so it counts as unknown.
bool known(float u, float v) { return std::fabs(u) <= kUnknownFlow && std::fabs(v) <= kUnknownFlow; }

// 8-bit r, g, b rows, or grey rows with channels 1, into an open output.
void write_png_8bit(rux_output_file* out, const std::string& path, const unsigned char* pixels,
                    int w, int h, int channels = 3) {
  yv_png_format format;
  format.channels = channels;
  // Fast deflate: these files are many and large.
  format.compression_level = 1;
  std::string message;
  // errno is cleared first, so a nonzero value afterwards comes from this encode. When the encoder
  // fails without a system error, the message falls back to a fixed text.
  errno = 0;
  // ferror also catches stream write errors that the encoder itself did not report.
  if (!yv_png_encode(out->stream(), pixels, w, h, format, &message) ||
      std::ferror(out->stream())) {
    fail(path, errno != 0 ? std::strerror(errno) : "the PNG encoder failed (disk full?)");
  }
}

// mgr must stay the first member, because jpeg_fail casts libjpeg's error-manager pointer back to
// the whole struct.
struct jpeg_failure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// This is installed as error_exit, and libjpeg must not return from it. So the formatted message
// is saved in the struct, and control jumps back to the setjmp in write_component_jpeg, which
// destroys the compressor and throws.
void jpeg_fail(j_common_ptr cinfo) {
  jpeg_failure* f = reinterpret_cast<jpeg_failure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->message);
  std::longjmp(f->jump, 1);
}

// libavformat's output through the stream of a rux_output_file (a
// temporary regular file, so it can seek back as the MP4 muxer does).
int stream_write(void* opaque, uint8_t* buf, int size) {
  // opaque is the FILE* given to avio_alloc_context. A short write is reported as EIO, so the
  // muxer fails instead of going on.
  FILE* f = static_cast<FILE*>(opaque);
  return std::fwrite(buf, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)
             ? size
             : AVERROR(EIO);
}

int64_t stream_seek(void* opaque, int64_t offset, int whence) {
  FILE* f = static_cast<FILE*>(opaque);
  // AVSEEK_SIZE is answered with -1 (size unknown). AVSEEK_FORCE is a flag bit that fseek does not
  // take, so it is masked off before whence is passed on. The new position is returned.
  if (whence == AVSEEK_SIZE) return -1;
  if (std::fseek(f, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0) return -1;
  return std::ftell(f);
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The encoder's state, released whatever happens.
struct mp4_encoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVIOContext* io = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  // Runs on every path, including throws from fail. avformat_free_context does not release
  // caller-provided I/O, so the I/O context and its buffer are freed here separately.
  ~mp4_encoder() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) avformat_free_context(format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

}  // namespace

void write_preview_mp4(const std::string& path, const std::vector<std::string>& pngs, int w, int h,
                       int rate_num, int rate_den) {
  rux_output_file out;
  open_output(&out, path);
  mp4_encoder e;
  auto check = [&path](int r, const char* what) {
    if (r < 0) fail(path, std::string(what) + ": " + av_error_text(r));
  };
  // libx264 is looked up by name first; the built-in MPEG-4 encoder is the fallback.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) fail(path, "no H.264 or MPEG-4 encoder in this FFmpeg");
  // yuv420p stores chroma at half resolution, so both sides are rounded up to even: 641 x 481
  // becomes 642 x 482. sws_scale later stretches the w x h picture to that size.
  const int ew = (w + 1) & ~1;
  const int eh = (h + 1) & ~1;
  check(avformat_alloc_output_context2(&e.format, nullptr, "mp4", nullptr), "mp4 muxer");
  // A 64 KiB I/O buffer. Once avio_alloc_context succeeds, e.io holds it and the destructor frees
  // it, so only the failure branch frees it directly.
  unsigned char* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  if (buffer == nullptr) fail(path, "out of memory");
  e.io = avio_alloc_context(buffer, 1 << 16, 1, out.stream(), nullptr, stream_write, stream_seek);
  if (e.io == nullptr) {
    av_free(buffer);
    fail(path, "out of memory");
  }
  e.format->pb = e.io;
  // Marks pb as caller-provided, so libavformat neither opens nor closes a file for it.
  e.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(e.format, nullptr);
  e.codec = avcodec_alloc_context3(codec);
  if (stream == nullptr || e.codec == nullptr) fail(path, "out of memory");
  e.codec->width = ew;
  e.codec->height = eh;
  e.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // The time base is the inverse of the frame rate, so one tick is one frame: at 30000/1001 fps
  // the time base is 1001/30000, and frame k gets pts k.
  e.codec->time_base = AVRational{rate_den, rate_num};
  e.codec->framerate = AVRational{rate_num, rate_den};
  e.codec->gop_size = 12;
  // No reordered frames: every picture is shown at its own time from the
  // first, with no edit list for players to get wrong.
  e.codec->max_b_frames = 0;
  e.codec->thread_count = 1;
  // When the muxer asks for global headers (MP4 does), the encoder puts its headers in extradata
  // for the container.
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  if (std::strcmp(codec->name, "libx264") == 0) {
    av_dict_set(&opts, "crf", "18", 0);
    av_dict_set(&opts, "preset", "fast", 0);
  } else {
    // Without CRF, MPEG-4 gets 4 bits per pixel as its bit rate: 1280 x 720 gives 3,686,400 bit/s.
    e.codec->bit_rate = static_cast<int64_t>(ew) * eh * 4;
  }
  const int opened = avcodec_open2(e.codec, codec, &opts);
  // The dictionary is freed whether or not the open succeeded; entries the encoder did not use
  // stay in it until then.
  av_dict_free(&opts);
  check(opened, "encoder");
  check(avcodec_parameters_from_context(stream->codecpar, e.codec), "stream parameters");
  // avformat_write_header may replace the stream's time base, which is why drain rescales every
  // packet from the codec's time base.
  stream->time_base = e.codec->time_base;
  check(avformat_write_header(e.format, nullptr), "header");
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (e.frame == nullptr || e.packet == nullptr) fail(path, "out of memory");
  e.frame->format = AV_PIX_FMT_YUV420P;
  e.frame->width = ew;
  e.frame->height = eh;
  check(av_frame_get_buffer(e.frame, 0), "frame");
  e.sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, ew, eh, AV_PIX_FMT_YUV420P,
                         SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (e.sws == nullptr) fail(path, "no rgb24 to yuv420p conversion");
  auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_packet(e.codec, e.packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "encoding");
      // A packet without a duration gets one tick, that is, one frame.
      if (e.packet->duration <= 0) e.packet->duration = 1;
      av_packet_rescale_ts(e.packet, e.codec->time_base, stream->time_base);
      e.packet->stream_index = stream->index;
      check(av_interleaved_write_frame(e.format, e.packet), "writing");
    }
  };
  // One buffer is reused for every preview PNG, and each PNG must be exactly w x h. yv_png_size
  // reports the height before the width.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  int64_t pts = 0;
  for (const std::string& png : pngs) {
    int ph = 0;
    int pw = 0;
    if (!yv_png_size(png.c_str(), &ph, &pw) || pw != w || ph != h ||
        !yv_png_load(rgb.data(), png.c_str(), h, w)) {
      fail(path, "cannot read the preview " + png);
    }
    // The encoder may still hold a reference to the frame's buffers from the last send;
    // av_frame_make_writable gives the frame its own before they are overwritten.
    check(av_frame_make_writable(e.frame), "frame");
    const uint8_t* src[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int src_linesize[4] = {w * 3, 0, 0, 0};
    sws_scale(e.sws, src, src_linesize, 0, h, e.frame->data, e.frame->linesize);
    e.frame->pts = pts++;
    check(avcodec_send_frame(e.codec, e.frame), "encoding");
    drain();
  }
  // A null frame starts draining; the drain that follows collects the packets the encoder held
  // back, ending at AVERROR_EOF.
  check(avcodec_send_frame(e.codec, nullptr), "encoding");
  drain();
  // The MP4 muxer writes its index in the trailer and seeks back through stream_seek to do so.
  check(av_write_trailer(e.format), "trailer");
  // Pushes avio's buffered bytes into the FILE before ferror is checked and the file committed.
  avio_flush(e.io);
  if (std::ferror(out.stream())) fail(path, std::strerror(errno));
  commit_output(&out, path);
}

// Clamps, then maps linearly. With bound 10, value 2.5 gives 255 * 12.5 / 20 = 159.375, rounded to
// 159. Values at or below -10 give 0, at or above 10 give 255, and 0 gives 127.5, which lround
// takes away from zero to 128.
unsigned char component_byte(float value, float bound) {
  const float c = value < -bound ? -bound : (value > bound ? bound : value);
  const double t = 255.0 * (static_cast<double>(c) + bound) / (2.0 * bound);
  return static_cast<unsigned char>(std::lround(t));
}

void write_flo(const std::string& path, const float* flow, int w, int h) {
  // The flow is described as a two-channel w x h image whose rows are w * 2 * sizeof(float) bytes
  // apart.
  CImage image(CShape(w, h, 2), const_cast<float*>(flow), w * 2 * static_cast<int>(sizeof(float)));
  try {
    WriteFlowFile(image, path.c_str());
  } catch (const CError& e) {
    // CError becomes std::runtime_error, so callers handle the same exception type as from the
    // other writers.
    throw std::runtime_error(e.what());
  }
}

void write_kitti(const std::string& path, const float* flow, int w, int h) {
  // The library's writer, so that a KITTI file holds the same bytes
  // whichever tool or binding wrote the flow.
  std::string error;
  if (!rux_write_kitti_flow_png(path, flow, nullptr, w, h, &error)) {
    throw std::runtime_error(error);
  }
}

void write_npy_stack(const std::string& path, const std::vector<std::string>& npys, int w, int h) {
  // one is the exact header of a single h x w x 2 file. all is the same header with N in front, so
  // the data after it is the inputs' data laid end to end.
  const std::string one = pmflow::npy_header({h, w, 2});
  const std::string all =
      pmflow::npy_header({static_cast<long long>(npys.size()), h, w, 2});
  const size_t bytes = static_cast<size_t>(w) * h * 2 * sizeof(float);
  rux_output_file out;
  open_output(&out, path);
  if (std::fwrite(all.data(), 1, all.size(), out.stream()) != all.size()) {
    fail(path, std::strerror(errno));
  }
  std::vector<char> buf(one.size() + bytes);
  for (const std::string& npy : npys) {
    FILE* in = std::fopen(npy.c_str(), "rb");
    // An input is accepted only when it is exactly the header plus h * w * 2 floats long. The
    // fgetc check refuses any trailing byte, and the memcmp below refuses a header of any other
    // shape or type.
    const bool read = in != nullptr && std::fread(buf.data(), 1, buf.size(), in) == buf.size() &&
                      std::fgetc(in) == EOF;
    if (in != nullptr) std::fclose(in);
    if (!read || std::memcmp(buf.data(), one.data(), one.size()) != 0) {
      fail(path, npy + " is not a " + std::to_string(h) + " x " + std::to_string(w) +
                     " flow written by pmflow_video");
    }
    // Only the data part is copied; each input's header is dropped.
    if (std::fwrite(buf.data() + one.size(), 1, bytes, out.stream()) != bytes) {
      fail(path, std::strerror(errno));
    }
  }
  commit_output(&out, path);
}

void write_mask_png(const std::string& path, const unsigned char* mask, int w, int h) {
  rux_output_file out;
  open_output(&out, path);
  write_png_8bit(&out, path, mask, w, h, 1);
  commit_output(&out, path);
}

void write_component_jpeg(const std::string& path, const float* flow, int w, int h, int component,
                          float bound, int quality) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<unsigned char> grey(n);
  for (size_t i = 0; i < n; ++i) {
    const float u = flow[2 * i];
    const float v = flow[2 * i + 1];
    // An unknown pixel is written as value 0, the middle grey: 128 for any positive bound.
    grey[i] = component_byte(known(u, v) ? flow[2 * i + component] : 0.0f, bound);
  }
  rux_output_file out;
  open_output(&out, path);
  jpeg_compress_struct cinfo;
  jpeg_failure failure;
  // The error manager is installed before jpeg_create_compress, because that call can already
  // report errors.
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  // setjmp returns nonzero when jpeg_fail jumps back; the compressor is then destroyed and the
  // saved message thrown.
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&cinfo);
    fail(path, failure.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out.stream());
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // Passing TRUE keeps the scaled quantisation tables baseline-compatible.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows lie w bytes apart in grey, and one scanline goes in per call.
    JSAMPROW row = grey.data() + static_cast<size_t>(cinfo.next_scanline) * w;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_stdio_dest writes through the FILE, so stdio write errors show up only in ferror.
  if (std::ferror(out.stream())) fail(path, std::strerror(errno));
  commit_output(&out, path);
}

void write_preview_png(const std::string& path, const float* flow, int w, int h, float max_flow) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<unsigned char> px(n * 3);
  // max_flow 0: the field's longest known vector, as pmflow's preview
  // (rux_convert_flow_to_colorshow); every known vector white when all are 0.
  rux_flow_preview_rgb(flow, w, h, max_flow, px.data());
  rux_output_file out;
  open_output(&out, path);
  write_png_8bit(&out, path, px.data(), w, h);
  commit_output(&out, path);
}

}  // namespace video
}  // namespace pmflow
