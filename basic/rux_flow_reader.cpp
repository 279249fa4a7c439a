/*
 * Reads an optical-flow field into a rux_flow_field (w, h and one u and one v plane) from either a
 * .flo file or a 16-bit KITTI PNG; rux_read_flow chooses between them by the ".png" suffix. Both
 * readers open through open_regular_input, which refuses anything but a regular file. They check
 * the declared size with size_problem before allocating. On failure they return false with "path:
 * reason" in *error and leave the field empty.
 */
#include "rux_flow_reader.h"
#include "yv_png_chunks.h"
#include "yv_png_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The four bytes of the .flo tag; read as a little-endian float they are
// 202021.25.
constexpr unsigned char kFloTag[4] = {'P', 'I', 'E', 'H'};
// Four tag bytes, then width and height as four bytes each.
constexpr long long kFloHeaderBytes = 12;

// Always returns false, so callers can write `return fail(...)`; with a null error the reason is
// dropped.
bool fail(std::string* error, const std::string& path, const std::string& reason) {
  if (error != nullptr) *error = path + ": " + reason;
  return false;
}

// Built from single bytes, so the result does not depend on the host's byte order: 0x10 0x00 0x00
// 0x00 gives 16.
uint32_t little_endian_u32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// memcpy reinterprets the bits as a float without breaking aliasing rules.
float little_endian_float(const unsigned char* b) {
  const uint32_t bits = little_endian_u32(b);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Checks a width and height against the readers' limits; "" when they pass.
std::string size_problem(long long w, long long h) {
  // Zero or negative values come from the signed 32-bit .flo header fields, e.g. width 0 gives
  // "width 0 and height 5 must both be positive".
  if (w <= 0 || h <= 0) {
    return "width " + std::to_string(w) + " and height " + std::to_string(h) +
           " must both be positive";
  }
  // Checked before any allocation, so a header alone cannot make the reader ask for a huge block.
  if (w > kRuxFlowMaxSide || h > kRuxFlowMaxSide) {
    return "declared size " + std::to_string(w) + " x " + std::to_string(h) +
           " exceeds the limit of " + std::to_string(kRuxFlowMaxSide) + " pixels per side";
  }
  return "";
}

// Closes the file on every return path of the reader; a null f is left alone.
struct file_closer {
  std::FILE* f;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

// Why a file of this kind cannot be read as an input; "" for a regular file.
std::string kind_problem(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a named pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

// Opens a regular file for reading.  The open does not wait (O_NONBLOCK):
// a named pipe without a writer is refused, not waited for.  Null with the
// reason in *reason otherwise.
std::FILE* open_regular_input(const std::string& path, std::string* reason) {
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging; O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  // The type is taken from the descriptor already opened, so it is the same file that will be
  // read.
  if (::fstat(fd, &st) != 0) {
    *reason = std::string("cannot open: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  *reason = kind_problem(st.st_mode);
  if (!reason->empty()) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // On success the FILE owns fd; on failure fd is closed here, since nothing else will close it.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    *reason = std::string("cannot open: ") + std::strerror(errno);
    ::close(fd);
  }
  return f;
}

std::string megabytes(unsigned long long bytes) {
  // Rounds up: 1 byte gives "1 MB", 1048576 gives "1 MB", 1048577 gives "2 MB".
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

bool ends_with_png(const std::string& path) {
  // The suffix test ignores case, so "a.PNG" counts as a PNG.
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

// ------------------------------------------------------------ KITTI PNG decoding

// libpng reports fatal errors through this handler, which records the message
// and returns to the setjmp point of decode_kitti_png.
struct png_failure {
  char message[256];
};

// Copies the message (truncated to 255 characters) and never returns; control resumes at the
// setjmp in decode_kitti_png.
void png_error_to_jump(png_structp png, png_const_charp message) {
  auto* failure = static_cast<png_failure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// Decodes the PNG in `f` into 16-bit samples (rows top to bottom, `channels`
// samples per pixel).  Every object with a destructor lives in the caller, so
// the jump back from libpng skips none.  Returns "" or the reason for failure.
std::string decode_kitti_png(std::FILE* f, std::vector<uint16_t>* samples, int* width,
                             int* height, int* channels) {
  // Lives in this frame; libpng gets it as the error pointer, so the jump target can still read
  // the message.
  png_failure failure{};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_error_to_jump, png_warning_ignored);
  if (png == nullptr) return "cannot start the PNG decoder";
  yv_png_skip_ancillary_chunks(png);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return "cannot start the PNG decoder";
  }
  // Written between setjmp and a possible longjmp, so volatile.
  png_bytep volatile row = nullptr;
  // A nonzero return means libpng jumped back after an error; everything allocated so far,
  // including the row buffer, is released here.
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::string("PNG decoding failed: ") + failure.message;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  std::string problem;
  // Checked in order: bit depth, then colour type, then size; only the first problem found is
  // reported.
  if (depth != 16) {
    problem = "KITTI flow must be a 16-bit PNG, this one has " + std::to_string(depth) +
              " bits per sample";
  } else if (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA) {
    problem = "KITTI flow must be an RGB PNG (u, v, valid), this one is not";
  } else {
    problem = size_problem(w, h);
    // 48 bits per pixel for RGB, 64 for RGBA.
    const int bits_per_pixel = (type == PNG_COLOR_TYPE_RGB ? 3 : 4) * 16;
    // The fit check runs only when the size itself passed.
    if (problem.empty() && !yv_png_pixels_fit_in_file(f, w, h, bits_per_pixel)) {
      problem = "the header declares " + std::to_string(w) + " x " + std::to_string(h) +
                " pixels, more than the file can hold";
    }
  }
  if (!problem.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return problem;
  }
  // The call returns the number of passes; anything but 1 means the image is interlaced, which the
  // single row-by-row pass below cannot decode.
  if (png_set_interlace_handling(png) != 1) {
    png_destroy_read_struct(&png, &info, nullptr);
    return "interlaced KITTI flow PNGs are not supported";
  }
  png_read_update_info(png, info);
  const int ch = type == PNG_COLOR_TYPE_RGB ? 3 : 4;
  // After png_read_update_info: width times channels times 2 bytes.
  const size_t row_bytes = png_get_rowbytes(png, info);
  try {
    // Allocation failure becomes a message: 1000 x 500 RGB needs 2 * 1000 * 500 * 3 = 3000000
    // bytes, shown as "3 MB".
    samples->resize(static_cast<size_t>(w) * h * ch);
  } catch (const std::bad_alloc&) {
    png_destroy_read_struct(&png, &info, nullptr);
    return "not enough memory to decode " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels (" + megabytes(2ull * w * h * ch) + ")";
  }
  // row is volatile so the jump path above sees this pointer and frees it.
  row = static_cast<png_bytep>(png_malloc(png, row_bytes));
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(png, row, nullptr);
    uint16_t* out = samples->data() + static_cast<size_t>(y) * w * ch;
    // PNG stores 16-bit samples most significant byte first.
    for (size_t k = 0; k < static_cast<size_t>(w) * ch; ++k) {
      // Most significant byte first: 0x80 0x40 gives 32832.
      out[k] = static_cast<uint16_t>((row[2 * k] << 8) | row[2 * k + 1]);
    }
  }
  png_read_end(png, nullptr);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  *channels = ch;
  return "";
}

}  // namespace

// The same 1e9 threshold as the colour preview uses, so the two agree on which vectors are
// unknown.
bool rux_flow_known(float u, float v) {
  // NaN fails both comparisons, so it is unknown too.
  return std::fabs(u) <= 1e9f && std::fabs(v) <= 1e9f;
}

bool rux_read_flo(const std::string& path, rux_flow_field* field, std::string* error) {
  *field = rux_flow_field{};
  std::string reason;
  // Closes the file on every return below.
  file_closer file{open_regular_input(path, &reason)};
  if (file.f == nullptr) return fail(error, path, reason);

  // Actual size in bytes, in 64 bits.
  if (fseeko(file.f, 0, SEEK_END) != 0) return fail(error, path, "cannot seek to the end");
  // ftello returns -1 on failure, which the check below catches.
  const long long file_bytes = static_cast<long long>(ftello(file.f));
  if (file_bytes < 0 || fseeko(file.f, 0, SEEK_SET) != 0) {
    return fail(error, path, "cannot determine the file size");
  }
  if (file_bytes < kFloHeaderBytes) {
    return fail(error, path,
                "file of " + std::to_string(file_bytes) + " bytes is shorter than the 12-byte header");
  }

  unsigned char header[kFloHeaderBytes];
  if (std::fread(header, 1, sizeof header, file.f) != sizeof header) {
    return fail(error, path, "cannot read the 12-byte header");
  }
  // A mismatched tag is reported as the float those four bytes would be, for comparison with
  // 202021.25.
  if (std::memcmp(header, kFloTag, 4) != 0) {
    char found[64];
    std::snprintf(found, sizeof found, "%.9g", static_cast<double>(little_endian_float(header)));
    return fail(error, path,
                std::string("bad tag: expected 202021.25 (\"PIEH\"), found ") + found);
  }
  // Cast through int32_t so a field of 0xFFFFFFFF becomes -1 and is rejected as non-positive
  // instead of being read as 4294967295.
  const long long w = static_cast<int32_t>(little_endian_u32(header + 4));
  const long long h = static_cast<int32_t>(little_endian_u32(header + 8));
  const std::string problem = size_problem(w, h);
  if (!problem.empty()) return fail(error, path, problem);

  // Both sides are at most 32767, so this cannot overflow 64 bits.
  const long long expected = kFloHeaderBytes + 8 * w * h;
  // For 4 x 3: expected is 12 + 8 * 12 = 108 bytes, so 107 bytes is truncated and 109 has trailing
  // bytes.
  if (file_bytes < expected) {
    return fail(error, path,
                "truncated: " + std::to_string(file_bytes) + " bytes, but " + std::to_string(w) +
                    " x " + std::to_string(h) + " needs " + std::to_string(expected));
  }
  if (file_bytes > expected) {
    return fail(error, path,
                "trailing bytes: " + std::to_string(file_bytes) + " bytes, but " +
                    std::to_string(w) + " x " + std::to_string(h) + " needs exactly " +
                    std::to_string(expected));
  }

  // Only now is the size known to be genuine: allocate and read.
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<unsigned char> body;
  try {
    // 8 bytes per pixel of raw data plus 4 each for u and v: the 16 bytes per pixel in the message
    // below.
    body.resize(pixels * 8);
    field->u.resize(pixels);
    field->v.resize(pixels);
  } catch (const std::bad_alloc&) {
    *field = rux_flow_field{};
    return fail(error, path,
                "not enough memory for a " + std::to_string(w) + " x " + std::to_string(h) +
                    " flow field (" + megabytes(16ull * pixels) + ")");
  }
  // The exact size was checked above, so a short read here means an I/O error, not a short file.
  if (std::fread(body.data(), 1, body.size(), file.f) != body.size()) {
    *field = rux_flow_field{};
    return fail(error, path, "read error in the flow data");
  }
  // w and h are set only after the whole body is read, so a failed read leaves the field empty.
  field->w = static_cast<int>(w);
  field->h = static_cast<int>(h);
  // Pair i: u in bytes 8i to 8i+3, v in bytes 8i+4 to 8i+7.
  for (size_t i = 0; i < pixels; ++i) {
    field->u[i] = little_endian_float(&body[8 * i]);
    field->v[i] = little_endian_float(&body[8 * i + 4]);
  }
  return true;
}

bool rux_read_kitti_flow_png(const std::string& path, rux_flow_field* field, std::string* error) {
  *field = rux_flow_field{};
  std::string reason;
  file_closer file{open_regular_input(path, &reason)};
  if (file.f == nullptr) return fail(error, path, reason);
  unsigned char signature[8];
  // The signature is tested first so a non-PNG gets a plain message, then the file is rewound so
  // libpng reads the signature itself.
  if (std::fread(signature, 1, sizeof signature, file.f) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    return fail(error, path, "not a PNG file");
  }
  std::rewind(file.f);

  std::vector<uint16_t> samples;
  int w = 0;
  int h = 0;
  int channels = 0;
  const std::string problem = decode_kitti_png(file.f, &samples, &w, &h, &channels);
  if (!problem.empty()) return fail(error, path, problem);

  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  try {
    field->u.resize(pixels);
    field->v.resize(pixels);
  } catch (const std::bad_alloc&) {
    *field = rux_flow_field{};
    return fail(error, path,
                "not enough memory for a " + std::to_string(w) + " x " + std::to_string(h) +
                    " flow field (" + megabytes(8ull * pixels) + ")");
  }
  field->w = w;
  field->h = h;
  for (size_t i = 0; i < pixels; ++i) {
    // channels is 3 or 4; the third sample is the valid flag and any alpha is ignored.
    const uint16_t* s = &samples[i * channels];
    if (s[2] > 0) {
      // Offset 32768, 64 steps per pixel: 32832 gives 1.0, 0 gives -512.
      field->u[i] = (static_cast<float>(s[0]) - 32768.0f) / 64.0f;
      field->v[i] = (static_cast<float>(s[1]) - 32768.0f) / 64.0f;
    } else {
      // Pixels whose valid flag is zero are marked unknown in both planes.
      field->u[i] = kRuxFlowUnknown;
      field->v[i] = kRuxFlowUnknown;
    }
  }
  return true;
}

bool rux_read_flow(const std::string& path, rux_flow_field* field, std::string* error) {
  // Any other name, with ".flo" or with no suffix, is read as .flo.
  if (ends_with_png(path)) return rux_read_kitti_flow_png(path, field, error);
  return rux_read_flo(path, field, error);
}

// Uses stat on the path without opening it, so a pipe is reported without waiting; returns "" for
// a regular file.
std::string rux_input_file_problem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return path + ": cannot open: " + std::strerror(errno);
  const std::string problem = kind_problem(st.st_mode);
  return problem.empty() ? "" : path + ": " + problem;
}
