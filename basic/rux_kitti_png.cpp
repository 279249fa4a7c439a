/*
 * Packs a flow field into big-endian 16-bit RGB rows in KITTI's layout, then writes them through
 * rux_output_file. The file is opened, encoded, flushed and committed in that order, and any
 * failure discards the temporary.
 */
#include "basic/rux_kitti_png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "basic/rux_flow_reader.h"
#include "basic/rux_output_file.h"
#include "basic/yv_png_file.h"

namespace {

unsigned short kitti_sample(float value) {
  // Example: u = -600 gives -38400 + 32768 = -5632, which the clamp raises to 0.
  float s = value * 64.0f + 32768.0f;
  s = s < 65535.0f ? s : 65535.0f;
  s = s > 0.0f ? s : 0.0f;
  return static_cast<unsigned short>(s);
}

}  // namespace

bool rux_write_kitti_flow_png(const std::string& path, const float* flow, const unsigned char* valid,
                              int w, int h, std::string* error) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<unsigned char> rows(n * 6);
  for (size_t i = 0; i < n; ++i) {
    const float u = flow[2 * i];
    const float v = flow[2 * i + 1];
    // Rejected pixels keep all three samples at 0, so B = 0 marks them invalid.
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
  yv_png_format format;
  format.bit_depth = 16;  // r, g, b; the rows above are big-endian already
  std::string message;
  // Clearing errno lets a non-zero value afterwards be blamed on the encode or flush; otherwise
  // the encoder's message is reported.
  errno = 0;
  bool ok = yv_png_encode(out.stream(), rows.data(), w, h, format, &message);
  // A buffered write error surfaces here, so it is reported before commit.
  if (ok && std::fflush(out.stream()) != 0) ok = false;
  if (!ok) {
    const int saved = errno;
    out.discard();
    *error = path + ": " +
             (saved != 0 ? std::strerror(saved)
                         : !message.empty() ? message : std::string("the encoder failed"));
    return false;
  }
  if (!out.commit()) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
