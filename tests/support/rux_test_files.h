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
