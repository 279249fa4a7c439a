// Flow files and pictures of the public library (pmflow/files.h): the
// readers, writers and colour preview of basic/, with their messages turned
// into exceptions, and the float pictures (PFM, NumPy .npy).
#include "pmflow/files.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "basic/rux_flo_file.h"
#include "basic/rux_flow_color.h"
#include "basic/rux_flow_reader.h"
#include "basic/rux_kitti_png.h"
#include "basic/rux_output_file.h"
#include "pmflow_field_checks.h"

namespace pmflow {
namespace {

using reader = bool (*)(const std::string&, rux_flow_field*, std::string*);

// Runs one of the basic readers and turns its false return into a runtime_error carrying the
// reader's message; on success the reader's separate u and v planes are copied into one vector.
flow_field read_with(reader read, const std::string& path) {
  rux_flow_field f;
  std::string error;
  if (!read(path, &f, &error)) throw std::runtime_error(error);
  // The readers' u and v planes, interleaved.
  flow_field field;
  field.width = f.w;
  field.height = f.h;
  // n is the pixel count and data gets 2 * n floats: u goes to even indices and v to odd ones, so
  // pixel 3 lands at data[6] and data[7].
  const size_t n = static_cast<size_t>(f.w) * f.h;
  field.data.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    field.data[2 * i] = f.u[i];
    field.data[2 * i + 1] = f.v[i];
  }
  return field;
}

}  // namespace

flow_field read_flo(const std::string& path) { return read_with(rux_read_flo, path); }

flow_field read_flow(const std::string& path) { return read_with(rux_read_flow, path); }

// The valid mask holds one byte per pixel, 1 where rux_flow_known accepts the pixel's u, v pair
// and 0 elsewhere. That is the size check_bytes asks of write_kitti's mask.
kitti_flow read_kitti(const std::string& path) {
  kitti_flow k;
  k.flow = read_with(rux_read_kitti_flow_png, path);
  const size_t n = static_cast<size_t>(k.flow.width) * k.flow.height;
  k.valid.resize(n);
  for (size_t i = 0; i < n; ++i) {
    k.valid[i] = rux_flow_known(k.flow.data[2 * i], k.flow.data[2 * i + 1]) ? 1 : 0;
  }
  return k;
}

// check_field runs before the image is built, so the width, height and float count the raw pointer
// is wrapped with are known to agree.
void write_flo(const std::string& path, const flow_field& field) {
  check_field(field, "the flow field");
  const CShape shape(field.width, field.height, 2);
  // The caller's floats as a 2-band image: rows of width * 8 bytes, the
  // layout of the writer's own images.  Only read.
  CImage image(shape, const_cast<float*>(field.data.data()), shape.width * 8);
  // errno is cleared so that a non-zero value after a CError comes from this write and not from an
  // earlier call; if it stays zero, the writer's own message is used instead.
  errno = 0;
  try {
    WriteFlowFile(image, path.c_str());
  } catch (const CError& e) {
    // The writer's message names the step ("could not open", "problem
    // writing data"); errno, which its clean-up keeps, says why.
    const int err = errno;
    throw std::runtime_error(path + ": " + (err != 0 ? std::strerror(err) : e.what()));
  }
}

void write_kitti(const std::string& path, const flow_field& field,
                 const std::vector<std::uint8_t>& valid) {
  check_field(field, "the flow field");
  // An empty valid vector passes check_bytes and reaches the writer as a null pointer; any other
  // size must be width * height.
  check_bytes(valid, field, "valid");
  std::string error;
  if (!rux_write_kitti_flow_png(path, field.data.data(), valid.empty() ? nullptr : valid.data(),
                                field.width, field.height, &error)) {
    throw std::runtime_error(error);
  }
}

std::vector<std::uint8_t> flow_to_color(const flow_field& field, float max_flow) {
  check_field(field, "the flow field");
  // Written as !(max_flow >= 0) so that NaN, for which every comparison is false, is refused along
  // with negatives; isinf then refuses +inf. Zero is accepted.
  if (!(max_flow >= 0.0f) || std::isinf(max_flow)) {
    throw std::invalid_argument("pmflow: max_flow must be finite and >= 0; got " +
                                std::to_string(max_flow));
  }
  // Three bytes per pixel, so a 4 x 2 field gives 24 bytes.
  std::vector<std::uint8_t> rgb(static_cast<size_t>(field.width) * field.height * 3);
  rux_flow_preview_rgb(field.data.data(), field.width, field.height, max_flow, rgb.data());
  return rgb;
}

void write_pfm(const std::string& path, const float_image& image) {
  const int w = image.width;
  const int h = image.height;
  // The same limits as check_field, but a picture holds one float per pixel rather than two.
  if (w < 1 || h < 1 || w > max_side || h > max_side) {
    throw std::invalid_argument("pmflow: the picture is " + size_text(w, h) +
                                "; sides from 1 to " + std::to_string(max_side) +
                                " pixels are supported");
  }
  const size_t need = static_cast<size_t>(w) * h;
  if (image.data.size() != need) {
    throw std::invalid_argument("pmflow: the picture holds " + std::to_string(image.data.size()) +
                                " floats; " + size_text(w, h) + " needs " + std::to_string(need));
  }
  rux_output_file out;
  if (!out.open(path.c_str())) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
  // The header is "Pf" (one channel), the width and height, and a negative scale, which in PFM
  // marks little-endian data.
  bool ok = std::fprintf(out.stream(), "Pf\n%d %d\n-1.0\n", w, h) > 0;
  // PFM stores rows bottom to top, so row h - 1 of the image is written first; the loop stops at
  // the first short write.
  for (int y = h - 1; y >= 0 && ok; --y) {
    const float* row = image.data.data() + static_cast<size_t>(y) * w;
    // Little-endian hosts only write the bytes as they are (x86-64, AArch64).
    ok = std::fwrite(row, sizeof(float), static_cast<size_t>(w), out.stream()) ==
         static_cast<size_t>(w);
  }
  if (!ok || !out.commit()) {
    // errno is saved before discard, which may itself change it.
    const int err = errno;
    out.discard();
    throw std::runtime_error(path + ": cannot write: " + std::strerror(err));
  }
}

float_image read_pfm(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
  char tag[3] = {0, 0, 0};
  double scale = 0.0;
  float_image image;
  // %2s reads at most two characters, which fits tag with its terminator; a colour "PF" file then
  // fails the strcmp.
  const bool header =
      std::fscanf(f, "%2s %d %d %lf", tag, &image.width, &image.height, &scale) == 4 &&
      std::fgetc(f) != EOF;  // the single white-space byte after the scale
  if (!header || std::strcmp(tag, "Pf") != 0) {
    std::fclose(f);
    throw std::runtime_error(path + ": not a single-channel PFM file (\"Pf\")");
  }
  const int w = image.width;
  const int h = image.height;
  // A zero scale is refused because its sign is what selects the byte order; the magnitude is
  // otherwise ignored.
  if (w < 1 || h < 1 || w > max_side || h > max_side || scale == 0.0) {
    std::fclose(f);
    throw std::runtime_error(path + ": bad PFM size or scale");
  }
  image.data.assign(static_cast<size_t>(w) * h, 0.0f);
  bool ok = true;
  // Rows are filled bottom-up to mirror write_pfm, so a written picture reads back in its own row
  // order.
  for (int y = h - 1; y >= 0 && ok; --y) {
    float* row = image.data.data() + static_cast<size_t>(y) * w;
    ok = std::fread(row, sizeof(float), static_cast<size_t>(w), f) == static_cast<size_t>(w);
  }
  // One extra fgetc detects any byte beyond the w * h floats.
  const bool trailing = ok && std::fgetc(f) != EOF;
  std::fclose(f);
  if (!ok || trailing) {
    throw std::runtime_error(path + (ok ? ": trailing bytes after the PFM data"
                                        : ": PFM data truncated"));
  }
  // A positive scale means big-endian, so each float's four bytes are reversed (GCC/Clang
  // builtin); negative-scale data is kept as read.
  if (scale > 0.0) {  // big-endian data
    for (float& v : image.data) {
      std::uint32_t b;
      std::memcpy(&b, &v, 4);
      b = __builtin_bswap32(b);
      std::memcpy(&v, &b, 4);
    }
  }
  return image;
}

namespace {

// The value of `key` in the header dictionary of a .npy file: the text
// after "'key':", spaces skipped, up to the next top-level ',' or '}'.
std::string npy_field(const std::string& header, const std::string& key) {
  // Returns an empty string when the quoted key or its colon is missing. The depth count keeps
  // commas inside a tuple: for 'shape': (3, 4), the first comma is at depth 1, so the value is
  // "(3, 4)". String values keep their quotes, as in "'<f4'".
  const size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) return "";
  size_t i = header.find(':', at);
  if (i == std::string::npos) return "";
  ++i;
  while (i < header.size() && header[i] == ' ') ++i;
  size_t end = i;
  int depth = 0;
  while (end < header.size()) {
    const char c = header[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
    ++end;
  }
  std::string value = header.substr(i, end - i);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

bool ends_with_npy(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The cast to unsigned char keeps tolower defined for bytes above 127; the match ignores case,
  // so "A.NPY" counts.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".npy";
}

}  // namespace

std::string npy_header(const std::vector<long long>& shape) {
  if (shape.empty() || shape.size() > 4) {
    throw std::invalid_argument("pmflow: an .npy array of " + std::to_string(shape.size()) +
                                " dimensions; 1 to 4 are supported");
  }
  std::string dims;
  long long values = 1;
  for (long long d : shape) {
    // Each dimension is bounded on its own and the running product is checked after every step.
    if (d < 1 || d > 2147483647LL) {
      throw std::invalid_argument("pmflow: an .npy dimension of " + std::to_string(d) +
                                  "; 1 to 2147483647 are supported");
    }
    values *= d;
    if (values > (1LL << 40)) {
      throw std::invalid_argument("pmflow: an .npy array of more than 2^40 values");
    }
    dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  }
  // A one-dimensional shape needs a trailing comma, "(5,)", so Python reads it as a tuple and not
  // as a number in brackets.
  if (shape.size() == 1) dims += ",";
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic, version 1.0, header length; the header padded with spaces to a
  // 64-byte boundary and ended by a newline.
  const size_t preamble = 10;
  // For shape (480, 640) the header text is 63 characters, total is 10 + 63 + 1 = 74, 54 spaces
  // are added, and the header becomes 118 bytes, so header and preamble end at 128.
  const size_t total = preamble + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  const size_t len = header.size();
  // Version 1.0 stores the header length in two little-endian bytes; 118 gives 118 and 0.
  const unsigned char magic[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                   static_cast<unsigned char>(len & 0xff),
                                   static_cast<unsigned char>(len >> 8)};
  return std::string(reinterpret_cast<const char*>(magic), 10) + header;
}

void write_npy(const std::string& path, const float* data, const std::vector<long long>& shape) {
  // The header is built first, so a bad shape is reported before the null-data check and before
  // any file is opened.
  const std::string header = npy_header(shape);
  if (data == nullptr) throw std::invalid_argument("pmflow: no data for " + path);
  size_t values = 1;
  // The same product npy_header has bounded, now as the float count to write.
  for (long long d : shape) values *= static_cast<size_t>(d);
  rux_output_file out;
  // As in write_pfm, errno is read before discard and the file is handled through open, commit and
  // discard.
  if (!out.open(path.c_str())) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
  // Little-endian hosts only write the bytes as they are (x86-64, AArch64).
  const bool ok = std::fwrite(header.data(), 1, header.size(), out.stream()) == header.size() &&
                  std::fwrite(data, sizeof(float), values, out.stream()) == values;
  if (!ok || !out.commit()) {
    const int err = errno;
    out.discard();
    throw std::runtime_error(path + ": cannot write: " + std::strerror(err));
  }
}

float_image read_npy(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
  // Closed on every way out.
  struct closer {
    std::FILE* f;
    ~closer() { std::fclose(f); }
  } guard{f};
  const auto refuse = [&](const std::string& why) { return std::runtime_error(path + ": " + why); };
  unsigned char magic[8];
  // Eight bytes: the six-byte magic, then the major and minor version; the minor version is not
  // checked.
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    throw refuse("not a NumPy .npy file");
  }
  const int major = magic[6];
  if (major < 1 || major > 3) throw refuse("unknown .npy format version " + std::to_string(major));
  unsigned char len_bytes[4] = {0, 0, 0, 0};
  // Version 1 keeps the header length in two little-endian bytes and versions 2 and 3 in four;
  // unread bytes stay zero.
  const size_t len_size = major == 1 ? 2 : 4;
  if (std::fread(len_bytes, 1, len_size, f) != len_size) throw refuse(".npy header truncated");
  const size_t header_len = static_cast<size_t>(len_bytes[0]) | static_cast<size_t>(len_bytes[1]) << 8 |
                            static_cast<size_t>(len_bytes[2]) << 16 |
                            static_cast<size_t>(len_bytes[3]) << 24;
  // The length is capped before the header string is allocated.
  if (header_len > 65536) throw refuse(".npy header too long");
  std::string header(header_len, '\0');
  if (std::fread(&header[0], 1, header_len, f) != header_len) throw refuse(".npy header truncated");
  const std::string descr = npy_field(header, "descr");
  const std::string order = npy_field(header, "fortran_order");
  const std::string shape = npy_field(header, "shape");
  // Compared with its quotes, because npy_field returns the raw text.
  if (descr != "'<f4'") {
    throw refuse("expected little-endian float32 data ('<f4'), got " +
                 (descr.empty() ? std::string("no type") : descr));
  }
  if (order != "False") throw refuse("expected C order (fortran_order False)");
  int h = 0;
  int w = 0;
  char close_paren = 0;
  // "(480, 640)" gives h 480, w 640 and ')'. "(5,)" stops after one number, and "(2, 3, 4)" leaves
  // ',' in close_paren, so both are refused.
  if (std::sscanf(shape.c_str(), "(%d ,%d %c", &h, &w, &close_paren) != 3 || close_paren != ')') {
    throw refuse("expected a two-dimensional array (height, width), got the shape " + shape);
  }
  if (h < 1 || w < 1 || h > max_side || w > max_side) {
    throw refuse("the array is " + std::to_string(h) + " x " + std::to_string(w) +
                 " (height x width); sides from 1 to " + std::to_string(max_side) +
                 " are supported");
  }
  float_image image;
  image.width = w;
  image.height = h;
  image.data.resize(static_cast<size_t>(w) * h);
  // Little-endian hosts only read the bytes as they are (x86-64, AArch64).
  if (std::fread(image.data.data(), sizeof(float), image.data.size(), f) != image.data.size()) {
    throw refuse(".npy data truncated");
  }
  if (std::fgetc(f) != EOF) throw refuse("trailing bytes after the .npy data");
  return image;
}

float_image read_float_image(const std::string& path) {
  // Any path not ending in .npy, whatever its case, is read as PFM.
  return ends_with_npy(path) ? read_npy(path) : read_pfm(path);
}

}  // namespace pmflow
