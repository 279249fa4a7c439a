// File helpers for tests: a private temporary folder removed afterwards,
// whole-file reads, and a small PNG writer that can produce every colour
// type, bit depth and interlace mode a loader must accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes out of scope.
class rux_temp_dir {
 public:
  rux_temp_dir();
  ~rux_temp_dir();
  rux_temp_dir(const rux_temp_dir&) = delete;
  rux_temp_dir& operator=(const rux_temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of a file; empty if it cannot be read.
std::vector<unsigned char> rux_read_file(const std::string& path);
bool rux_file_exists(const std::string& path);
bool rux_write_text_file(const std::string& path, const std::string& text);
bool rux_write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);

// A NumPy .npy file of format version 1 as numpy.save and pmflow_video
// write it: the header dictionary with `descr` ("'<f4'" for little-endian
// float32), `fortran_order` ("False") and `shape` ("(2, 3)"), padded with
// spaces to a multiple of 64 bytes and ended by a newline, then `data` as
// it is.
std::vector<unsigned char> rux_npy_bytes(const std::string& descr, const std::string& fortran_order,
                                         const std::string& shape, const void* data, size_t bytes);

// The names in a folder (without "." and ".."), sorted; empty if it cannot
// be read.  Shows temporary files a writer may have left behind.
std::vector<std::string> rux_list_dir(const std::string& path);

// While alive, files this process writes cannot grow beyond `bytes`
// (RLIMIT_FSIZE); a write past the limit fails with EFBIG instead of raising
// SIGXFSZ.  Restores the limit and the signal's handler when destroyed.
// Simulates a full disk for writers; root is bound by it too.
class rux_file_size_limit {
 public:
  explicit rux_file_size_limit(unsigned long long bytes);
  ~rux_file_size_limit();
  rux_file_size_limit(const rux_file_size_limit&) = delete;
  rux_file_size_limit& operator=(const rux_file_size_limit&) = delete;
  bool ok() const { return ok_; }  // false if the limit could not be set

 private:
  unsigned long long saved_cur_ = 0;
  unsigned long long saved_max_ = 0;
  void (*saved_handler_)(int) = nullptr;
  bool armed_ = false;
  bool ok_ = false;
};

// One PNG to write: samples are given per pixel per channel as integers of
// bit_depth bits (channels: 1 grey, 2 grey+alpha, 3 rgb, 4 rgba; for a
// palette image one index per pixel).
struct rux_test_png {
  int width = 0;
  int height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint16_t> samples;                 // row-major, channels per pixel
  std::vector<std::vector<uint8_t>> palette;     // r, g, b per entry (palette type)
};
// Writes the PNG with libpng; false on failure.
bool rux_write_test_png(const std::string& path, const rux_test_png& png);

// The bytes of a PNG file with any header fields (also ones libpng's writer
// refuses, such as 100000 x 100000 pixels): signature, IHDR, one IDAT with
// `filtered_rows` (each row its filter byte and samples) deflated at
// `zlib_level`, IEND; every CRC correct.
std::vector<unsigned char> rux_png_bytes(uint32_t width, uint32_t height, int bit_depth,
                                         int color_type,
                                         const std::vector<unsigned char>& filtered_rows,
                                         int zlib_level = 9);

// Reads any PNG with libpng without transformations other than expanding
// palettes and sub-8-bit samples to 8 bits.  channels is 1..4 as stored
// after that expansion (a palette gives 3, or 4 with tRNS).
struct rux_read_png_result {
  bool ok = false;
  int width = 0;
  int height = 0;
  int channels = 0;
  int color_type = 0;          // as stored in the file
  std::vector<uint8_t> pixels;  // row-major, channels bytes per pixel
  std::vector<std::vector<uint8_t>> palette;  // the PLTE chunk, if any
};
rux_read_png_result rux_read_test_png(const std::string& path);

// The header and values of a .flo file as written; w = h = -1 when the file
// is not one.
struct rux_test_flo {
  int w = -1;
  int h = -1;
  std::vector<float> uv;  // u, v pairs row by row
};
rux_test_flo rux_read_test_flo(const std::string& path);
