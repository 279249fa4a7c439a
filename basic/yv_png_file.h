// Image files: size and load (any PNG as packed 8-bit r, g, b), save (packed
// 1-, 3- or 4-channel 8-bit buffers as PNG, JPEG or BMP, chosen by name).
//
// Every failure prints its message on standard output and returns false:
//   "LoadImage:: Unable to load image <name>\n"   file missing, not a regular
//       file (a folder, a named pipe, a device), not a PNG,
//       cut short, or its header declares more pixels than the file's length
//       could hold (checked before anything is allocated for them)
//   "error locking bits in <source>, <line>\n"    file smaller than requested
//   "only 1, 3, or 4 channel images are supported\n"
//   "fail in final step! [<h>, <padded w>][<name length>: <name>]\n"
// The load and save failures add the reason on standard error:
//   "LoadImage:: <name>: <reason>\n"   the system's or the decoder's: "No such
//       file or directory", "is a named pipe, not a regular file", "empty file",
//       "not a PNG file (...)", "truncated: ...", "PNG decoding failed: IHDR:
//       CRC error", "the header declares W x H pixels, more than the file can
//       hold", ...
//   "SaveImage:: Unable to save image <name>: <reason>\n"   the system's
//       (strerror), e.g. "No such file or directory", "File name too long".
#pragma once

#include <cstdio>
#include <string>

class rux_output_file;

// Height and width of an image file; false (and both 0) if it cannot be read.
bool yv_png_size(const char* name, int* height, int* width);

// Fills dst (height x width x 3, packed, r g b) with the top-left
// height x width pixels of the file.  Palette, grey, 16-bit, alpha and
// interlaced files are converted to 8-bit r, g, b: palettes are expanded,
// grey is copied into all three channels, 16-bit samples are scaled to 8
// bits and alpha is dropped (colours are not blended).  On failure dst is
// left untouched.
bool yv_png_load(unsigned char* dst, const char* name, int height, int width);

// Saves src (height x width x channels, packed) with rows padded to a
// multiple of 4 pixels; the padding columns are zero bytes.  The encoder is
// chosen from the file name (the part after the last '/'; the folders do not
// count): "jpg" anywhere in it gives JPEG, else "bmp" anywhere gives BMP, else
// PNG.  The file is encoded under a temporary name beside the
// target and renamed over it only when complete (rux_output_file.h): a
// failure leaves an older file of that name untouched and nothing else.  Channel meaning:
//   1: grey level, written through a 256-entry grey palette;
//   3: r, g, b;
//   4: alpha, r, g, b (JPEG drops the alpha).
bool yv_png_save(const char* name, const unsigned char* src, int height, int width, int channels);

// yv_png_save in two steps, for a caller that writes several files whole
// before it renames any: _begin opens `out` on `name` and encodes the image
// into its temporary file; _finish renames it over the target.  Each prints
// the failure messages itself and returns false on failure (a failed _begin
// leaves `out` closed).
bool yv_png_save_begin(rux_output_file* out, const char* name, const unsigned char* src, int height,
                       int width, int channels);
bool yv_png_save_finish(rux_output_file* out, const char* name, int height, int width);

// The one PNG encoder of the project (yv_png_save's, the KITTI flow files',
// pmflow_video's frames and masks): `height` rows of `width` pixels, packed
// in `pixels` (width * channels * bit_depth / 8 bytes a row), encoded into
// `file` with libpng's default filters, no interlacing and no ancillary
// chunks.  False on failure, with libpng's message in `message` when it gave
// one (else empty: a write failed, and errno says why).  Prints nothing.
struct yv_png_format {
  int channels = 3;            // 1 grey, 3 r g b, 4 r g b a (the file's order)
  int bit_depth = 8;           // 8, or 16 (two bytes a sample, big-endian)
  bool grey_palette = false;   // 1 channel as an indexed image of 256 greys
  bool alpha_first = false;    // 4 channels given as a r g b (stored r g b a)
  int compression_level = -1;  // zlib's 0 .. 9; -1 libpng's default
};
bool yv_png_encode(std::FILE* file, const unsigned char* pixels, int width, int height,
                   const yv_png_format& format, std::string* message);

// The encoder yv_png_save picks for a path: case-sensitive substrings of its
// last component only.
enum yv_encoder { YV_ENCODER_PNG, YV_ENCODER_JPEG, YV_ENCODER_BMP };
yv_encoder yv_encoder_for_name(const char* name);

// The width yv_png_save writes for a buffer of `width` pixels: width rounded
// up to a multiple of 4.
inline int yv_padded_width(int width) { return (width + 3) & ~3; }

// False when a PNG header declaring width x height pixels of bits_per_pixel
// bits claims more pixel data than `file` (positioned anywhere) can hold
// after decompression, so callers refuse it before allocating.  Files whose
// length is unknown (pipes) pass.
bool yv_png_pixels_fit_in_file(std::FILE* file, unsigned width, unsigned height,
                               int bits_per_pixel);
