#include "rux_flo_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "rux_output_file.h"

// ------------------------------------------------------------------ CError

CError::CError(const char* message) { std::snprintf(message_, sizeof message_, "%s", message); }

CError::CError(const char* format, const char* argument) {
  std::snprintf(message_, sizeof message_, format, argument);
}

CError::CError(const char* format, int argument) {
  std::snprintf(message_, sizeof message_, format, argument);
}

// ------------------------------------------------------------------ CImage

namespace {

// Blocks are made of 8-byte units so that every row start is 8-byte aligned.
using alloc_unit = uint64_t;
void plain_release(void* memory) { delete[] static_cast<alloc_unit*>(memory); }

}  // namespace

CImage::CImage(const CShape& shape, void* memory, int row_stride, bool delete_when_done,
               void (*release)(void*)) {
  shape_ = shape;
  pixel_stride_ = shape.nBands * BandSize();
  row_stride_ = row_stride;
  origin_ = static_cast<unsigned char*>(memory);
  block_ = new CMemBlock;
  block_->memory = memory;
  block_->bytes = static_cast<size_t>(row_stride) * static_cast<size_t>(shape.height);
  block_->ref_count = 1;
  block_->delete_when_done = delete_when_done;
  block_->release = release;
}

CImage::CImage(const CImage& other)
    : shape_(other.shape_),
      pixel_stride_(other.pixel_stride_),
      row_stride_(other.row_stride_),
      origin_(other.origin_),
      block_(other.block_) {
  if (block_ != nullptr) ++block_->ref_count;
}

CImage::CImage(CImage&& other) noexcept
    : shape_(other.shape_),
      pixel_stride_(other.pixel_stride_),
      row_stride_(other.row_stride_),
      origin_(other.origin_),
      block_(other.block_) {
  other.block_ = nullptr;
  other.origin_ = nullptr;
}

CImage& CImage::operator=(const CImage& other) {
  if (this == &other) return *this;
  if (other.block_ != nullptr) ++other.block_->ref_count;
  ReleaseBlock();
  shape_ = other.shape_;
  pixel_stride_ = other.pixel_stride_;
  row_stride_ = other.row_stride_;
  origin_ = other.origin_;
  block_ = other.block_;
  return *this;
}

CImage::~CImage() { ReleaseBlock(); }

void CImage::ReleaseBlock() {
  CMemBlock* block = block_;
  block_ = nullptr;
  origin_ = nullptr;
  if (block == nullptr || --block->ref_count > 0) return;
  if (block->delete_when_done && block->memory != nullptr) {
    if (block->release != nullptr) {
      block->release(block->memory);
    } else {
      plain_release(block->memory);
    }
  }
  delete block;
}

void CImage::Reallocate(const CShape& shape) {
  ReleaseBlock();
  shape_ = shape;
  // Strides in 64 bits first: a shape whose rows or block do not fit is a
  // failed allocation, not a wrapped small one.
  const long long pixel_stride = static_cast<long long>(shape.nBands) * BandSize();
  const long long row_stride = (pixel_stride * shape.width + 7) / 8 * 8;
  pixel_stride_ = static_cast<int>(pixel_stride);
  row_stride_ = row_stride <= 0x7fffffffLL ? static_cast<int>(row_stride) : 0;
  if (shape.width <= 0 || shape.height <= 0 || shape.nBands <= 0) return;  // no pixels, no block

  const unsigned long long bytes =
      static_cast<unsigned long long>(row_stride) * static_cast<unsigned long long>(shape.height);
  alloc_unit* memory = nullptr;
  if (row_stride <= 0x7fffffffLL && bytes <= SIZE_MAX / 2) {
    memory = new (std::nothrow) alloc_unit[(bytes + 7) / 8];
  }
  if (memory == nullptr) {
    char message[128];
    std::snprintf(message, sizeof message, "CImage::Reallocate: could not allocate %llu bytes",
                  bytes);
    throw CError(message);
  }
  block_ = new CMemBlock;
  block_->memory = memory;
  block_->bytes = static_cast<size_t>(bytes);
  block_->ref_count = 1;
  block_->delete_when_done = true;
  origin_ = reinterpret_cast<unsigned char*>(memory);
}

// ------------------------------------------------------------------ writer

namespace {

// Little-endian bytes of a 32-bit value, whatever the host's order.
void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Writes `count` 4-byte values (int32 or float bit patterns) little-endian;
// returns how many were written completely.
size_t write_le32(FILE* file, const void* values, size_t count, std::vector<unsigned char>* buf) {
  buf->resize(count * 4);
  const unsigned char* in = static_cast<const unsigned char*>(values);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, in + 4 * i, 4);
    put_le32(buf->data() + 4 * i, bits);
  }
  return count == 0 ? 0 : std::fwrite(buf->data(), 4, count, file);
}

}  // namespace

void WriteFlowFileBegin(CImage img, const char* filename, rux_output_file* out) {
  if (filename == nullptr) throw CError("WriteFlowFile: empty filename");
  const char* dot = std::strrchr(filename, '.');
  if (dot == nullptr) throw CError("WriteFlowFile: extension required in filename '%s'", filename);
  if (std::strcmp(dot, ".flo") != 0) {
    throw CError("WriteFlowFile: filename '%s' should have extension '.flo'", filename);
  }
  const CShape shape = img.Shape();
  if (shape.nBands != 2) throw CError("WriteFlowFile(%s): image must have 2 bands", filename);

  // The rows go to a temporary file beside the target that replaces it only
  // once complete: a failure leaves any older file of that name as it was.
  if (!out->open(filename)) throw CError("WriteFlowFile: could not open %s", filename);
  FILE* file = out->stream();
  // Unbuffered: a write that cannot be completed is seen at that write, not
  // later when a buffer would be flushed.
  std::setvbuf(file, nullptr, _IONBF, 0);

  std::vector<unsigned char> buf;
  std::fwrite("PIEH", 1, 4, file);
  const int32_t size[2] = {shape.width, shape.height};
  if (write_le32(file, &size[0], 1, &buf) != 1 || write_le32(file, &size[1], 1, &buf) != 1) {
    out->discard();
    throw CError("WriteFlowFile(%s): problem writing header", filename);
  }
  const size_t n = 2 * static_cast<size_t>(shape.width > 0 ? shape.width : 0);
  for (int y = 0; y < shape.height && n > 0; ++y) {
    if (write_le32(file, img.PixelAddress(0, y, 0), n, &buf) != n) {
      out->discard();
      throw CError("WriteFlowFile(%s): problem writing data", filename);
    }
  }
}

void WriteFlowFileFinish(const char* filename, rux_output_file* out) {
  if (out->commit()) return;
  if (out->failed_at_rename()) {
    // Every byte was written; the file system refused the name itself (a
    // name longer than it allows, say).
    char message[1024];
    std::snprintf(message, sizeof message,
                  "WriteFlowFile(%s): cannot give the written file its name: %s", filename,
                  std::strerror(errno));
    throw CError(message);
  }
  throw CError("WriteFlowFile(%s): problem writing data", filename);
}

void WriteFlowFile(CImage img, const char* filename) {
  rux_output_file out;
  WriteFlowFileBegin(std::move(img), filename, &out);
  WriteFlowFileFinish(filename, &out);
}

namespace {

CImage flow_image(float** u, float** v, int height, int width) {
  CImage img;
  img.Reallocate(CShape(width, height, 2));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      img.Pixel(x, y, 0) = u[y][x];
      img.Pixel(x, y, 1) = v[y][x];
    }
  }
  return img;
}

}  // namespace

void rux_write_flo(const char* name, float** u, float** v, int height, int width) {
  WriteFlowFile(flow_image(u, v, height, width), name);  // the writer's copy is the last owner
}

void rux_write_flo_begin(rux_output_file* out, const char* name, float** u, float** v, int height,
                         int width) {
  WriteFlowFileBegin(flow_image(u, v, height, width), name, out);
}

void rux_write_flo_begin(rux_output_file* out, const char* name, const float* flow, int height,
                         int width) {
  // The image only reads the memory it wraps (and never frees it).
  WriteFlowFileBegin(CImage(CShape(width, height, 2), const_cast<float*>(flow),
                            width * 2 * static_cast<int>(sizeof(float))),
                     name, out);
}
