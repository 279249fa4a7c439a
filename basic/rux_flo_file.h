// The .flo flow file: "PIEH", int32 width, int32 height, then u, v float
// pairs row by row, all little-endian; exactly 12 + 8 * width * height bytes.
#pragma once

#include <cstddef>
#include <exception>

class rux_output_file;

// The only exception type of the file code: a formatted message.
class CError : public std::exception {
 public:
  explicit CError(const char* message);
  // `format` holds one %s (or %d) that receives the argument.
  CError(const char* format, const char* argument);
  CError(const char* format, int argument);
  const char* what() const noexcept override { return message_; }

 private:
  char message_[1024];
};

// Width, height and number of bands of an image.
struct CShape {
  int width = 0;
  int height = 0;
  int nBands = 0;
  CShape() = default;
  CShape(int w, int h, int bands) : width(w), height(h), nBands(bands) {}
  bool operator==(const CShape& o) const {
    return width == o.width && height == o.height && nBands == o.nBands;
  }
  bool operator!=(const CShape& o) const { return !(*this == o); }
};

// A reference-counted memory block shared by the copies of an image.  When
// the last copy lets go, the block is freed if `delete_when_done` is set:
// through `release` when one is given, else by the plain release.
struct CMemBlock {
  void* memory = nullptr;
  size_t bytes = 0;
  int ref_count = 0;
  bool delete_when_done = true;
  void (*release)(void* memory) = nullptr;
};

// An image of float elements with any number of bands, pixels interleaved.
// Band size 4 bytes, pixel stride nBands * 4 bytes, row stride the pixel
// stride times the width rounded up to a multiple of 8 bytes.  Pixel (x, y)
// band b lives at PixelAddress(0, 0, 0) + y * RowStride() + x * PixelStride()
// + b * 4 bytes.  Copies share the block; Reallocate gives this copy a new one.
class CImage {
 public:
  CImage() = default;
  explicit CImage(const CShape& shape) { Reallocate(shape); }
  // Wraps memory the caller owns: rows row_stride bytes apart.  The image
  // never frees it unless delete_when_done is set (then through `release`
  // if given, else by the plain release).
  CImage(const CShape& shape, void* memory, int row_stride, bool delete_when_done = false,
         void (*release)(void*) = nullptr);
  CImage(const CImage& other);
  // Takes over other's block; other is left empty.
  CImage(CImage&& other) noexcept;
  CImage& operator=(const CImage& other);
  ~CImage();

  // Sets the shape and strides, lets go of the old block and takes a new,
  // uncleared, 8-byte aligned block of RowStride() * height bytes (none when
  // the shape has no pixels).  Throws CError if the block cannot be made.
  void Reallocate(const CShape& shape);

  const CShape& Shape() const { return shape_; }
  static constexpr int BandSize() { return static_cast<int>(sizeof(float)); }
  int PixelStride() const { return pixel_stride_; }  // bytes
  int RowStride() const { return row_stride_; }      // bytes
  // Number of images sharing this block (0 when there is none).
  int RefCount() const { return block_ != nullptr ? block_->ref_count : 0; }

  float* PixelAddress(int x, int y, int band) {
    return reinterpret_cast<float*>(origin_ + static_cast<size_t>(y) * row_stride_ +
                                    static_cast<size_t>(x) * pixel_stride_ +
                                    static_cast<size_t>(band) * BandSize());
  }
  const float* PixelAddress(int x, int y, int band) const {
    return const_cast<CImage*>(this)->PixelAddress(x, y, band);
  }
  float& Pixel(int x, int y, int band) { return *PixelAddress(x, y, band); }
  float Pixel(int x, int y, int band) const { return *PixelAddress(x, y, band); }

 private:
  void SetShape(const CShape& shape);
  void ReleaseBlock();

  CShape shape_;
  int pixel_stride_ = 0;
  int row_stride_ = 0;
  unsigned char* origin_ = nullptr;  // address of pixel (0, 0), band 0
  CMemBlock* block_ = nullptr;
};

// Writes a 2-band image as a .flo file.  Checks, in order, each raising
// CError: null name, no '.' in the name, last '.'-suffix not exactly ".flo",
// not 2 bands, file cannot be opened (also: the name is a folder), header
// write, data write (also: the finished file cannot be flushed or moved into
// place).  The file is written beside the target under a temporary name and
// renamed over it only when complete (see rux_output_file.h), so a failure
// leaves an older file of that name untouched and no partial file behind.
// A name the file system refuses only at that final rename (ENAMETOOLONG)
// raises "WriteFlowFile(<name>): cannot give the written file its name:
// <the system's reason>".
void WriteFlowFile(CImage img, const char* filename);

// WriteFlowFile in two steps, for a caller that writes several files whole
// before it renames any: _Begin opens `out` on the name and writes the whole
// file into its temporary (the same checks and errors, `out` closed after a
// failure); _Finish renames it over the target (the errors of the last step).
void WriteFlowFileBegin(CImage img, const char* filename, rux_output_file* out);
void WriteFlowFileFinish(const char* filename, rux_output_file* out);

// Writes u and v (height x width host planes) as a .flo file; throws CError.
void rux_write_flo(const char* name, float** u, float** v, int height, int width);
// rux_write_flo's first step (see WriteFlowFileBegin); finish with
// WriteFlowFileFinish.
void rux_write_flo_begin(rux_output_file* out, const char* name, float** u, float** v, int height,
                         int width);
// The same from interleaved flow, `flow` holding height rows of width (u, v)
// pairs (the file's own layout), read in place: no copy of the field.
void rux_write_flo_begin(rux_output_file* out, const char* name, const float* flow, int height,
                         int width);
