/*
 * Gives the tests their file plumbing: a temporary folder removed with all its contents,
 * whole-file reads and writes, sorted folder listings, and a scoped cap on the size of files the
 * process may write. PNG files come two ways: rux_png_bytes assembles chunks by hand from rows the
 * caller has already filtered, while rux_write_test_png and rux_read_test_png go through libpng,
 * whose errors jump back into frames that hold nothing with a destructor. .flo files are read back
 * raw, and rux_npy_bytes lays a NumPy file around given data.
 */
#include "rux_test_files.h"

#include <png.h>
#include <zlib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// mkdtemp replaces the X's in place, so the pattern goes into a writable, null-terminated buffer;
// TMPDIR counts only when set and not empty.
rux_temp_dir::rux_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/pmflow_test_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
rux_temp_dir::~rux_temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> rux_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, just like an empty file.
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

bool rux_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool rux_write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool rux_write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> rux_list_dir(const std::string& path) {
  std::vector<std::string> names;
  // With the error_code overload, a missing or unreadable folder gives an empty list instead of
  // throwing; sorting makes the order independent of the file system.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

rux_file_size_limit::rux_file_size_limit(unsigned long long bytes) {
  struct rlimit saved;
  // Without the current limit nothing changes and armed_ stays false, so the destructor does
  // nothing.
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
  saved_cur_ = saved.rlim_cur;
  saved_max_ = saved.rlim_max;
  // SIGXFSZ is ignored so that writing past the cap makes the write fail instead of ending the
  // process.
  saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  armed_ = true;
  struct rlimit limited = saved;
  limited.rlim_cur = bytes;
  // Only the soft limit changes; ok_ is false when setrlimit refuses, as it does for a cap above
  // the hard limit.
  ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

rux_file_size_limit::~rux_file_size_limit() {
  if (!armed_) return;
  struct rlimit saved;
  saved.rlim_cur = saved_cur_;
  saved.rlim_max = saved_max_;
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler_);
}

namespace {
void put_be32(std::vector<unsigned char>* out, uint32_t v) {
  // Most significant byte first, as PNG stores integers: 13 becomes 00 00 00 0d.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}
void put_chunk(std::vector<unsigned char>* out, const char* type, const std::vector<unsigned char>& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, hence the offset taken after the
  // length is written.
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  put_be32(out, static_cast<uint32_t>(::crc32(0L, out->data() + start, static_cast<uInt>(out->size() - start))));
}
}  // namespace

// Each row must already begin with its filter byte; header fields go in unchecked, and an empty
// vector comes back when compression fails.
std::vector<unsigned char> rux_png_bytes(uint32_t width, uint32_t height, int bit_depth,
                                         int color_type,
                                         const std::vector<unsigned char>& filtered_rows,
                                         int zlib_level) {
  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> ihdr;
  put_be32(&ihdr, width);
  put_be32(&ihdr, height);
  ihdr.push_back(static_cast<unsigned char>(bit_depth));
  ihdr.push_back(static_cast<unsigned char>(color_type));
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(0);  // not interlaced
  put_chunk(&out, "IHDR", ihdr);
  uLongf packed_size = ::compressBound(static_cast<uLong>(filtered_rows.size()));
  std::vector<unsigned char> packed(packed_size);
  if (::compress2(packed.data(), &packed_size, filtered_rows.data(),
                  static_cast<uLong>(filtered_rows.size()), zlib_level) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);
  put_chunk(&out, "IDAT", packed);
  put_chunk(&out, "IEND", {});
  return out;
}

namespace {
// libpng must not get control back from its error handler, so this jumps to the setjmp of the
// reading or writing frame without printing anything.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
  }
}

// Packs one row of samples into PNG row bytes (big-endian 16-bit, MSB-first
// sub-byte samples).
std::vector<png_byte> pack_row(const rux_test_png& p, int y) {
  const int ch = channels_of(p.color_type);
  const size_t count = static_cast<size_t>(p.width) * ch;
  const uint16_t* s = &p.samples[static_cast<size_t>(y) * count];
  // Row bytes round the bit count up: five 2-bit grey samples are 10 bits, so two bytes. With
  // depth 2, sample 5 starts at bit 10 and lands in byte 1 shifted by 8 - 2 - 2 = 4, high bits
  // first.
  std::vector<png_byte> row((count * p.bit_depth + 7) / 8, 0);
  for (size_t i = 0; i < count; ++i) {
    if (p.bit_depth == 16) {
      row[2 * i] = static_cast<png_byte>(s[i] >> 8);
      row[2 * i + 1] = static_cast<png_byte>(s[i] & 0xff);
    } else if (p.bit_depth == 8) {
      row[i] = static_cast<png_byte>(s[i]);
    } else {
      const size_t bit = i * p.bit_depth;
      const int shift = 8 - p.bit_depth - static_cast<int>(bit % 8);
      row[bit / 8] = static_cast<png_byte>(row[bit / 8] | (s[i] << shift));
    }
  }
  return row;
}

// Nothing with a destructor is made in this frame: libpng may jump back to it.
bool write_png_file(FILE* f, const rux_test_png& p, std::vector<png_bytep>* rows,
                    std::vector<png_color>* plte) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = png_create_info_struct(png);
  // A libpng error lands here with a non-zero value; the structs are freed and the write reports
  // failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, p.width, p.height, p.bit_depth, p.color_type,
               p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!plte->empty()) png_set_PLTE(png, info, plte->data(), static_cast<int>(plte->size()));
  png_set_rows(png, info, rows->data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

bool rux_write_test_png(const std::string& path, const rux_test_png& p) {
  // Rows, their pointers and the palette are built here, outside the frame libpng may jump out of,
  // and they live until the write ends.
  std::vector<std::vector<png_byte>> rows;
  for (int y = 0; y < p.height; ++y) rows.push_back(pack_row(p, y));
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  std::vector<png_color> plte;
  for (const auto& e : p.palette) plte.push_back(png_color{e[0], e[1], e[2]});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = write_png_file(f, p, &ptrs, &plte);
  return std::fclose(f) == 0 && ok;
}

namespace {
// Nothing with a destructor is made in this frame: libpng may jump back to it.
bool read_png_file(FILE* f, rux_read_png_result* r, std::vector<png_bytep>* ptrs) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  r->width = static_cast<int>(png_get_image_width(png, info));
  r->height = static_cast<int>(png_get_image_height(png, info));
  r->color_type = png_get_color_type(png, info);
  png_colorp plte = nullptr;
  int n = 0;
  // The palette is copied before png_set_expand turns palette pixels into RGB; color_type is the
  // file's own, read before any transform.
  if (png_get_PLTE(png, info, &plte, &n) != 0) {
    for (int i = 0; i < n; ++i) r->palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
  }
  // After these transforms every sample is 8 bits: palette and low-depth grey expand, 16-bit
  // samples are cut to 8, and interlaced images come out as plain rows.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  r->channels = png_get_channels(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  r->pixels.resize(row_bytes * r->height);
  // The row pointers live in the caller's vector, so this frame still makes nothing with a
  // destructor.
  for (int y = 0; y < r->height; ++y) ptrs->push_back(&r->pixels[y * row_bytes]);
  png_read_image(png, ptrs->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
}  // namespace

rux_read_png_result rux_read_test_png(const std::string& path) {
  rux_read_png_result r;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return r;
  std::vector<png_bytep> ptrs;
  // ok is false when libpng failed; fields filled before the failure stay in r.
  r.ok = read_png_file(f, &r, &ptrs);
  std::fclose(f);
  return r;
}

rux_test_flo rux_read_test_flo(const std::string& path) {
  const std::vector<unsigned char> b = rux_read_file(path);
  rux_test_flo f;
  // Fewer than 12 bytes or another magic gives the default result; the data size is not checked
  // against w and h.
  if (b.size() < 12 || std::memcmp(b.data(), "PIEH", 4) != 0) return f;
  int32_t wh[2];
  std::memcpy(wh, b.data() + 4, 8);  // little-endian host
  f.w = wh[0];
  f.h = wh[1];
  // Each whole 4-byte group after the header becomes one float, and a shorter tail is dropped: a
  // 28-byte file yields 4 floats.
  f.uv.resize((b.size() - 12) / 4);
  std::memcpy(f.uv.data(), b.data() + 12, f.uv.size() * 4);
  return f;
}

std::vector<unsigned char> rux_npy_bytes(const std::string& descr, const std::string& fortran_order,
                                         const std::string& shape, const void* data, size_t bytes) {
  std::string header = "{'descr': " + descr + ", 'fortran_order': " + fortran_order +
                       ", 'shape': " + shape + ", }";
  const size_t total = 10 + header.size() + 1;
  // Spaces pad the header so the 10-byte prefix, header and newline end on a multiple of 64: a
  // 50-character dictionary gives 61, three spaces, then 64 bytes.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  const char magic[10] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0,
                          static_cast<char>(header.size() & 0xff),
                          static_cast<char>(header.size() >> 8)};
  const std::string text = std::string(magic, sizeof magic) + header +
                           std::string(static_cast<const char*>(data), bytes);
  return std::vector<unsigned char>(text.begin(), text.end());
}
