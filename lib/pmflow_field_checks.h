// The checks the library's file, picture and score functions make of the
// fields and byte masks they are given (std::invalid_argument naming them).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pmflow/files.h"

namespace pmflow {

inline std::string size_text(int w, int h) {
  return std::to_string(w) + " x " + std::to_string(h);
}

// A field the writers, pictures and scores can take: sides 1 .. max_side
// and 2 * width * height floats.
inline void check_field(const flow_field& f, const char* name) {
  const std::string what = std::string("pmflow: ") + name;
  if (f.width < 1 || f.height < 1 || f.width > max_side || f.height > max_side) {
    throw std::invalid_argument(what + " is " + size_text(f.width, f.height) +
                                "; sides from 1 to " + std::to_string(max_side) +
                                " pixels are supported");
  }
  const size_t need = 2 * static_cast<size_t>(f.width) * f.height;
  if (f.data.size() != need) {
    throw std::invalid_argument(what + " holds " + std::to_string(f.data.size()) + " floats; " +
                                size_text(f.width, f.height) + " needs " + std::to_string(need));
  }
}

// Bytes per pixel of f (a mask, validity), or none.
inline void check_bytes(const std::vector<std::uint8_t>& bytes, const flow_field& f,
                        const char* name) {
  const size_t need = static_cast<size_t>(f.width) * f.height;
  if (!bytes.empty() && bytes.size() != need) {
    throw std::invalid_argument(std::string("pmflow: ") + name + " holds " +
                                std::to_string(bytes.size()) + " bytes; " +
                                size_text(f.width, f.height) + " needs " + std::to_string(need) +
                                " (or none)");
  }
}

}  // namespace pmflow
