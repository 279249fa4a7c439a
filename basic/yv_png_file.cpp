#include "yv_png_file.h"
#include "yv_png_chunks.h"

#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "rux_basic_cuda.h"  // rux_file_name
#include "rux_output_file.h"

// Deflate expands its input at most 1032 times (a 258-byte match coded in
// two bits), so a PNG file of n bytes holds at most about 1032 n bytes of
// pixel data.
namespace {
constexpr double kMaxInflateRatio = 1100.0;  // 1032 and a margin
}  // namespace

bool yv_png_pixels_fit_in_file(std::FILE* file, unsigned width, unsigned height,
                               int bits_per_pixel) {
  struct stat st;
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const double pixel_bytes = static_cast<double>(width) * static_cast<double>(height) *
                             static_cast<double>(bits_per_pixel) / 8.0;
  return pixel_bytes <= static_cast<double>(st.st_size) * kMaxInflateRatio;
}

namespace {

// ------------------------------------------------------------------ reading

// libpng reports through these: errors jump back to the caller's setjmp
// (with the message kept when the error pointer names a png_failure),
// warnings (unknown chunks, bad gamma values and the like) are ignored.
struct png_failure {
  char message[200] = "";
};
void png_error_quiet(png_structp png, png_const_charp message) {
  auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
  if (failure != nullptr) std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}
void png_warning_quiet(png_structp, png_const_charp) {}

// What a decode fills.  Owned by the caller so that nothing with a destructor
// lives in the frame that libpng may long-jump into.
struct png_decoded {
  png_uint_32 width = 0;   // of the file
  png_uint_32 height = 0;
  // Set when the file is smaller than the requested region; no pixels are
  // decoded then.
  bool region_outside = false;
  // The requested rows: region height rows of the file's full width, packed
  // r g b, and the row pointers handed to libpng (rows beyond the region
  // share one scratch row).
  std::vector<unsigned char> rgb;
  std::vector<unsigned char> scratch_row;
  // Why the file could not be read, when it could not.
  std::string reason;
  png_failure failure;
};

// Reads the header of an open PNG file and, when region_h > 0 and the file
// holds region_w x region_h pixels, its top region_h rows as 8-bit r g b.
// Only those rows are kept, so a large file costs one row of memory beyond
// the region.  False if it is not a PNG, declares more pixels than the file
// can hold, or cannot be decoded.
bool png_decode(FILE* file, int region_w, int region_h, png_decoded* out) {
  unsigned char signature[8];
  const size_t got = std::fread(signature, 1, sizeof signature, file);
  if (got == 0) {
    out->reason = "empty file";
    return false;
  }
  if (got != sizeof signature) {
    out->reason = "not a PNG file (" + std::to_string(got) + " bytes, fewer than its signature)";
    return false;
  }
  if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
    out->reason = "not a PNG file (no PNG signature)";
    return false;
  }
  out->reason = "cannot start the PNG decoder";
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &out->failure, png_error_quiet,
                                           png_warning_quiet);
  if (png == nullptr) return false;
  yv_png_skip_ancillary_chunks(png);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    // libpng's reader says only "Read Error" when the file ends early.
    out->reason = std::feof(file) ? "truncated: the file ends before the image data does"
                                  : std::string("PNG decoding failed: ") + out->failure.message;
    return false;
  }
  png_init_io(png, file);
  png_set_sig_bytes(png, sizeof signature);
  png_read_info(png, info);  // libpng refuses sizes beyond its limits here
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  if (!yv_png_pixels_fit_in_file(file, out->width, out->height,
                          png_get_channels(png, info) * png_get_bit_depth(png, info))) {
    png_destroy_read_struct(&png, &info, nullptr);
    out->reason = "the header declares " + std::to_string(out->width) + " x " +
                  std::to_string(out->height) + " pixels, more than the file can hold";
    return false;
  }
  if (region_h > 0 && (static_cast<png_uint_32>(region_w) > out->width ||
                       static_cast<png_uint_32>(region_h) > out->height)) {
    out->region_outside = true;
  } else if (region_h > 0) {
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    // Everything becomes 8-bit r g b without alpha: palettes are expanded
    // (a tRNS chunk becomes alpha and is then dropped), grey levels below 8
    // bits are widened, 16-bit samples are scaled, grey is copied to r, g, b.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png);
    }
    if (bit_depth == 16) png_set_scale_16(png);
    png_set_strip_alpha(png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row_bytes = static_cast<size_t>(out->width) * 3;
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != row_bytes) {
      png_destroy_read_struct(&png, &info, nullptr);
      out->reason = "unsupported pixel format";
      return false;
    }
    try {
      out->rgb.assign(row_bytes * static_cast<size_t>(region_h), 0);
      out->scratch_row.assign(row_bytes, 0);
    } catch (const std::bad_alloc&) {
      png_destroy_read_struct(&png, &info, nullptr);
      out->reason = "not enough memory for " + std::to_string(region_w) + " x " +
                    std::to_string(region_h) + " pixels";
      return false;
    }
    // An interlaced file fills each row over several passes, so every pass
    // runs over all rows; a plain one can stop after the region.
    const png_uint_32 rows = passes > 1 ? out->height : static_cast<png_uint_32>(region_h);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < rows; ++y) {
        png_bytep row = y < static_cast<png_uint_32>(region_h) ? &out->rgb[y * row_bytes]
                                                               : out->scratch_row.data();
        png_read_row(png, row, nullptr);
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  out->reason.clear();
  return true;
}

// Why a file of this kind is not read; "" for a regular file.
const char* kind_problem(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a named pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

// Opens and decodes `name` (see png_decode); prints the load message on
// standard output and the reason on standard error on failure.
bool png_open_and_decode(const char* name, int region_w, int region_h, png_decoded* out) {
  // Only regular files (or links to them): a frame is opened twice (size,
  // then pixels), and opening a named pipe or a terminal would wait for a
  // writer that may never come.
  struct stat st;
  FILE* file = nullptr;
  if (::stat(name, &st) != 0) {
    out->reason = std::strerror(errno);
  } else if (*kind_problem(st.st_mode) != '\0') {
    out->reason = kind_problem(st.st_mode);
  } else {
    file = std::fopen(name, "rb");
    if (file == nullptr) out->reason = std::strerror(errno);
  }
  bool ok = file != nullptr && png_decode(file, region_w, region_h, out);
  if (file != nullptr) std::fclose(file);
  if (ok && (out->width > 0x7fffffffu || out->height > 0x7fffffffu)) {
    out->reason = "width or height beyond 2^31 - 1";
    ok = false;
  }
  if (!ok) {
    std::printf("LoadImage:: Unable to load image %s\n", name);
    std::fflush(stdout);
    std::fprintf(stderr, "LoadImage:: %s: %s\n", name, out->reason.c_str());
  }
  return ok;
}

// ------------------------------------------------------------------ writing

// The encoding of yv_png_encode.  Nothing with a destructor lives in this
// frame, which libpng may jump back into; `scratch` holds a row when the
// samples are reordered.
bool encode_rows(FILE* file, const unsigned char* pixels, int width, int height,
                 const yv_png_format& format, unsigned char* scratch, png_failure* failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, png_error_quiet, png_warning_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    const int saved = errno;  // of the write that failed
    png_destroy_write_struct(&png, &info);
    errno = saved;
    return false;
  }
  png_init_io(png, file);
  const int color_type = format.channels == 1 ? (format.grey_palette ? PNG_COLOR_TYPE_PALETTE
                                                                     : PNG_COLOR_TYPE_GRAY)
                         : format.channels == 3 ? PNG_COLOR_TYPE_RGB
                                                : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               format.bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color grey_palette[256];
    for (int i = 0; i < 256; ++i) {
      grey_palette[i].red = grey_palette[i].green = grey_palette[i].blue =
          static_cast<png_byte>(i);
    }
    png_set_PLTE(png, info, grey_palette, 256);
  }
  if (format.compression_level >= 0) png_set_compression_level(png, format.compression_level);
  png_write_info(png, info);
  const size_t row_bytes =
      static_cast<size_t>(width) * format.channels * static_cast<size_t>(format.bit_depth / 8);
  for (int y = 0; y < height; ++y) {
    const unsigned char* src = pixels + static_cast<size_t>(y) * row_bytes;
    if (format.alpha_first) {
      // a r g b in, r g b a out.
      for (int x = 0; x < width; ++x) {
        const unsigned char* p = src + 4 * x;
        unsigned char* q = scratch + 4 * x;
        q[0] = p[1];
        q[1] = p[2];
        q[2] = p[3];
        q[3] = p[0];
      }
      src = scratch;
    }
    png_write_row(png, const_cast<png_bytep>(src));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The padded image handed to an encoder: `height` rows of `width` pixels of
// `channels` bytes, in the caller's channel order (1: grey; 3: r g b;
// 4: a r g b), rows packed.
struct padded_image {
  int width = 0;
  int height = 0;
  int channels = 0;
  const unsigned char* pixels = nullptr;
  const unsigned char* row(int y) const {
    return pixels + static_cast<size_t>(y) * static_cast<size_t>(width) * channels;
  }
};

bool write_png(FILE* file, const padded_image& img, std::vector<unsigned char>*) {
  yv_png_format format;
  format.channels = img.channels;
  format.grey_palette = img.channels == 1;
  format.alpha_first = img.channels == 4;
  std::string message;
  return yv_png_encode(file, img.pixels, img.width, img.height, format, &message);
}

struct jpeg_error_jump {
  jpeg_error_mgr base;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
};
void jpeg_error_exit_quiet(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<jpeg_error_jump*>(cinfo->err)->jump, 1);
}
void jpeg_message_quiet(j_common_ptr) {}

bool write_jpeg(FILE* file, const padded_image& img, std::vector<unsigned char>* scratch) {
  jpeg_compress_struct cinfo;
  jpeg_error_jump err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_error_exit_quiet;
  err.base.output_message = jpeg_message_quiet;
  if (setjmp(err.jump)) {
    const int saved = errno;  // of the write that failed
    jpeg_destroy_compress(&cinfo);
    errno = saved;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = img.channels == 1 ? 1 : 3;
  cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);  // quality 75, the usual default
  jpeg_start_compress(&cinfo, TRUE);
  scratch->resize(static_cast<size_t>(img.width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned char* src = img.row(static_cast<int>(cinfo.next_scanline));
    JSAMPROW row = const_cast<JSAMPROW>(src);
    if (img.channels == 4) {  // a r g b -> r g b
      for (int x = 0; x < img.width; ++x) {
        (*scratch)[3 * x + 0] = src[4 * x + 1];
        (*scratch)[3 * x + 1] = src[4 * x + 2];
        (*scratch)[3 * x + 2] = src[4 * x + 3];
      }
      row = scratch->data();
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void put_le16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

// Uncompressed Windows bitmap: 8-bit with a grey palette, 24-bit b g r or
// 32-bit b g r a; rows bottom-up.  The padded width makes every row a
// multiple of 4 bytes, so there is no extra row padding.
bool write_bmp(FILE* file, const padded_image& img, std::vector<unsigned char>* scratch) {
  const uint64_t row_bytes = static_cast<uint64_t>(img.width) * img.channels;
  const uint64_t palette_bytes = img.channels == 1 ? 256 * 4 : 0;
  const uint64_t offset = 14 + 40 + palette_bytes;
  const uint64_t file_size = offset + row_bytes * static_cast<uint64_t>(img.height);
  if (file_size > 0xffffffffull) return false;
  unsigned char header[14 + 40] = {};
  header[0] = 'B';
  header[1] = 'M';
  put_le32(header + 2, static_cast<uint32_t>(file_size));
  put_le32(header + 10, static_cast<uint32_t>(offset));
  put_le32(header + 14, 40);                                // info header size
  put_le32(header + 18, static_cast<uint32_t>(img.width));  // width
  put_le32(header + 22, static_cast<uint32_t>(img.height));  // positive: bottom-up rows
  put_le16(header + 26, 1);                                 // planes
  put_le16(header + 28, static_cast<uint32_t>(8 * img.channels));
  put_le32(header + 30, 0);  // BI_RGB, no compression
  put_le32(header + 34, static_cast<uint32_t>(row_bytes * img.height));
  put_le32(header + 38, 2835);  // 72 dpi in pixels per metre
  put_le32(header + 42, 2835);
  put_le32(header + 46, img.channels == 1 ? 256 : 0);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;
  if (img.channels == 1) {
    unsigned char palette[256 * 4];
    for (int i = 0; i < 256; ++i) {
      palette[4 * i + 0] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<unsigned char>(i);
      palette[4 * i + 3] = 0;
    }
    if (std::fwrite(palette, 1, sizeof palette, file) != sizeof palette) return false;
  }
  scratch->resize(static_cast<size_t>(row_bytes));
  for (int y = img.height - 1; y >= 0; --y) {
    const unsigned char* src = img.row(y);
    unsigned char* dst = scratch->data();
    for (int x = 0; x < img.width; ++x) {
      if (img.channels == 1) {
        dst[x] = src[x];
      } else if (img.channels == 3) {  // r g b -> b g r
        dst[3 * x + 0] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x + 0];
      } else {  // a r g b -> b g r a
        dst[4 * x + 0] = src[4 * x + 3];
        dst[4 * x + 1] = src[4 * x + 2];
        dst[4 * x + 2] = src[4 * x + 1];
        dst[4 * x + 3] = src[4 * x + 0];
      }
    }
    if (std::fwrite(dst, 1, scratch->size(), file) != scratch->size()) return false;
  }
  return true;
}

}  // namespace

bool yv_png_encode(FILE* file, const unsigned char* pixels, int width, int height,
                   const yv_png_format& format, std::string* message) {
  message->clear();
  std::vector<unsigned char> scratch(format.alpha_first ? static_cast<size_t>(width) * 4 : 0);
  png_failure failure;
  const bool ok = encode_rows(file, pixels, width, height, format, scratch.data(), &failure);
  if (!ok) *message = failure.message;
  return ok;
}

yv_encoder yv_encoder_for_name(const char* name) {
  // The file name only: the folders of the path (jpg_tests/, bmp.d/) do not
  // choose the format.
  const char* slash = std::strrchr(name, '/');
  const char* base = slash != nullptr ? slash + 1 : name;
  if (std::strstr(base, "jpg") != nullptr) return YV_ENCODER_JPEG;
  if (std::strstr(base, "bmp") != nullptr) return YV_ENCODER_BMP;
  return YV_ENCODER_PNG;
}

bool yv_png_size(const char* name, int* height, int* width) {
  png_decoded file;
  if (!png_open_and_decode(name, 0, 0, &file)) {
    *height = 0;
    *width = 0;
    return false;
  }
  *height = static_cast<int>(file.height);
  *width = static_cast<int>(file.width);
  return true;
}

bool yv_png_load(unsigned char* dst, const char* name, int height, int width) {
  png_decoded file;
  if (width < 0 || height < 0) {
    std::printf("error locking bits in %s, %d\n", rux_file_name(__FILE__), __LINE__);
    return false;
  }
  if (!png_open_and_decode(name, width, height, &file)) return false;
  // The requested rectangle (0, 0, width, height) must lie inside the file.
  if (file.region_outside) {
    std::printf("error locking bits in %s, %d\n", rux_file_name(__FILE__), __LINE__);
    return false;
  }
  const size_t src_row = static_cast<size_t>(file.width) * 3;
  const size_t dst_row = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dst_row, &file.rgb[y * src_row], dst_row);
  }
  return true;
}

namespace {

// The two failure lines of a save: the fixed one on standard output, the
// reason (errno's text, when errno says anything) on standard error.
void report_save_failure(const char* name, int height, int width, int err) {
  std::printf("fail in final step! [%d, %d][%d: %s]\n", height, yv_padded_width(width),
              static_cast<int>(std::strlen(name)), name);
  std::fflush(stdout);
  std::fprintf(stderr, "SaveImage:: Unable to save image %s: %s\n", name,
               err != 0 ? std::strerror(err) : "the encoder failed");
}

}  // namespace

bool yv_png_save_begin(rux_output_file* out, const char* name, const unsigned char* src, int height,
                       int width, int channels) {
  if (channels != 1 && channels != 3 && channels != 4) {
    std::printf("only 1, 3, or 4 channel images are supported\n");
    return false;
  }
  if (width <= 0 || height <= 0) {
    std::printf("fail in final step! [%d, %d][%d: %s]\n", height, yv_padded_width(width),
                static_cast<int>(std::strlen(name)), name);
    std::fflush(stdout);
    std::fprintf(stderr, "SaveImage:: Unable to save image %s: the image is %d x %d pixels\n",
                 name, width, height);
    return false;
  }
  const int padded_width = yv_padded_width(width);
  // Copy into the padded image; the extra columns stay zero (black, palette
  // entry 0, or transparent black).
  const size_t src_row = static_cast<size_t>(width) * channels;
  const size_t dst_row = static_cast<size_t>(padded_width) * channels;
  std::vector<unsigned char> canvas;
  try {
    canvas.assign(dst_row * static_cast<size_t>(height), 0);
  } catch (const std::bad_alloc&) {
    report_save_failure(name, height, width, ENOMEM);
    return false;
  }
  for (int y = 0; y < height; ++y) {
    std::memcpy(&canvas[y * dst_row], src + y * src_row, src_row);
  }
  padded_image img;
  img.width = padded_width;
  img.height = height;
  img.channels = channels;
  img.pixels = canvas.data();
  // Encoded into a temporary file beside the target that replaces it only
  // when complete: a failure leaves an older file of that name untouched.
  std::vector<unsigned char> scratch;
  errno = 0;
  bool ok = out->open(name);
  if (ok) {
    switch (yv_encoder_for_name(name)) {
      case YV_ENCODER_JPEG: ok = write_jpeg(out->stream(), img, &scratch); break;
      case YV_ENCODER_BMP: ok = write_bmp(out->stream(), img, &scratch); break;
      case YV_ENCODER_PNG: ok = write_png(out->stream(), img, &scratch); break;
    }
    // Buffered bytes reach the file now, so that a full disk is seen here.
    if (ok && std::fflush(out->stream()) != 0) ok = false;
    if (!ok) out->discard();  // keeps errno
  }
  if (!ok) report_save_failure(name, height, width, errno);
  return ok;
}

bool yv_png_save_finish(rux_output_file* out, const char* name, int height, int width) {
  if (out->commit()) return true;
  report_save_failure(name, height, width, errno);
  return false;
}

bool yv_png_save(const char* name, const unsigned char* src, int height, int width, int channels) {
  rux_output_file out;
  return yv_png_save_begin(&out, name, src, height, width, channels) &&
         yv_png_save_finish(&out, name, height, width);
}
