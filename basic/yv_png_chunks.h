// Chunks the PNG readers skip without reading them into memory.
//
// libpng reads each ancillary chunk it knows (text, colour profiles, ...)
// whole into one buffer of the size its header claims, up to 2 GB, so a
// broken file of a few dozen bytes could make a reader allocate gigabytes.
// None of these chunks changes the pixels the readers return (colour
// conversions use only the header, the palette and the image data), so they
// are skipped like unknown chunks, a small block at a time.
#pragma once

#include <png.h>

inline void yv_png_skip_ancillary_chunks(png_structp png) {
  static const png_byte kSkipped[] =
      "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0eXIf\0pCAL\0sCAL\0hIST\0tIME\0pHYs\0oFFs\0bKGD\0"
      "cHRM\0gAMA\0sRGB\0sBIT";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped,
                              static_cast<int>(sizeof kSkipped / 5));
}
