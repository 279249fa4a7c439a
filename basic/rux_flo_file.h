// The .flo flow file: "PIEH", int32 width, int32 height, then u, v float
// pairs row by row, all little-endian.
#pragma once

#include <cstddef>
#include <exception>

// The only exception type of the file code: a formatted message.
class CError : public std::exception {
 public:
  explicit CError(const char* message);
  CError(const char* format, const char* argument);
  CError(const char* format, int argument);
  const char* what() const noexcept override { return message_; }

 private:
  char message_[1024];
};

// Writes u and v (height x width host planes) as a .flo file; throws CError.
void rux_write_flo(const char* name, float** u, float** v, int height, int width);
