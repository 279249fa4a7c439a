/*
 * Gives fuzz targets a file path per input: the first call creates one temporary file, g_path
 * keeps its name for the rest of the process, and every later input overwrites it; an exit hook
 * unlinks it.
 */
#include "fuzz_input_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zlib.h>

namespace {

std::string g_path;

void write_or_abort(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

void remove_input_file() {
  if (!g_path.empty()) ::unlink(g_path.c_str());
}

}  // namespace

const std::string& fuzz_input_file(const uint8_t* data, size_t size, const char* ending) {
  if (g_path.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/pmflow_fuzz_XXXXXX" + ending;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemps keeps the last strlen(ending) characters and replaces the XXXXXX before them.
    const int fd = ::mkstemps(buf.data(), static_cast<int>(std::string(ending).size()));
    if (fd < 0) std::abort();
    ::close(fd);
    g_path = buf.data();
    // Registered once, since g_path is empty only on the first call.
    std::atexit(remove_input_file);
  }
  write_or_abort(g_path, data, size);
  const char* save_as = std::getenv("PMFLOW_FUZZ_SAVE_AS");
  if (save_as != nullptr && *save_as != '\0') write_or_abort(save_as, data, size);
  return g_path;
}

std::vector<uint8_t> fuzz_fix_png_crcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  size_t at = 8;  // after the signature
  while (at + 12 <= out.size()) {
    const uint32_t length = uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 |
                            uint32_t(out[at + 2]) << 8 | uint32_t(out[at + 3]);
    // The loop already ensures at + 12 <= size, so this subtraction cannot wrap; a length running
    // past the end stops the walk, and the rest is copied unchanged.
    if (length > out.size() - at - 12) break;
    // The CRC covers the 4 type bytes plus the data and is stored big-endian after them; e.g. a
    // 13-byte chunk is hashed over 17 bytes, its CRC goes at at + 21, and the next chunk starts at
    // at + 25.
    const uLong crc = ::crc32(0L, &out[at + 4], static_cast<uInt>(4 + length));
    uint8_t* p = &out[at + 8 + length];
    p[0] = static_cast<uint8_t>(crc >> 24);
    p[1] = static_cast<uint8_t>(crc >> 16);
    p[2] = static_cast<uint8_t>(crc >> 8);
    p[3] = static_cast<uint8_t>(crc);
    at += 12 + length;
  }
  return out;
}
