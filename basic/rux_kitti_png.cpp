#include "basic/rux_kitti_png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"

namespace {

// libpng errors jump back to the setjmp of write_rows with the message kept;
// warnings are ignored.
struct png_failure {
  char message[200] = "";
};
void png_error_kept(png_structp png, png_const_charp message) {
  auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}
void png_warning_ignored(png_structp, png_const_charp) {}

unsigned short kitti_sample(float value) {
  float s = value * 64.0f + 32768.0f;
  s = s < 65535.0f ? s : 65535.0f;
  s = s > 0.0f ? s : 0.0f;
  return static_cast<unsigned short>(s);
}

// Encodes the prepared big-endian rows (6 bytes a pixel) into `file`.
// Nothing with a destructor lives in this frame, which libpng may jump into.
bool write_rows(FILE* file, const unsigned char* rows, int w, int h, png_failure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, png_error_kept,
                                            png_warning_ignored);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    const int saved = errno;
    png_destroy_write_struct(&png, &info);
    errno = saved;
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 16,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t row_bytes = static_cast<size_t>(w) * 6;
  for (int y = 0; y < h; ++y) {
    png_write_row(png, const_cast<unsigned char*>(rows + static_cast<size_t>(y) * row_bytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool rux_write_kitti_flow_png(const std::string& path, const float* flow, const unsigned char* valid,
                              int w, int h, std::string* error) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<unsigned char> rows(n * 6);
  for (size_t i = 0; i < n; ++i) {
    const float u = flow[2 * i];
    const float v = flow[2 * i + 1];
    unsigned short s[3] = {0, 0, 0};
    if ((valid == nullptr || valid[i] != 0) && rux_flow_known(u, v)) {
      s[0] = kitti_sample(u);
      s[1] = kitti_sample(v);
      s[2] = 1;
    }
    for (int c = 0; c < 3; ++c) {  // PNG samples are big-endian
      rows[6 * i + 2 * c] = static_cast<unsigned char>(s[c] >> 8);
      rows[6 * i + 2 * c + 1] = static_cast<unsigned char>(s[c] & 0xff);
    }
  }
  rux_output_file out;
  errno = 0;
  if (!out.open(path.c_str())) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  png_failure failure;
  errno = 0;
  bool ok = write_rows(out.stream(), rows.data(), w, h, &failure);
  if (ok && std::fflush(out.stream()) != 0) ok = false;
  if (!ok) {
    const int saved = errno;
    out.discard();
    *error = path + ": " +
             (saved != 0 ? std::strerror(saved)
                         : failure.message[0] != '\0' ? failure.message : "the encoder failed");
    return false;
  }
  if (!out.commit()) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
