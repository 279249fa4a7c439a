// Image files: size and load (any PNG as packed 8-bit r, g, b), save (packed
// 1-, 3- or 4-channel 8-bit buffers as PNG, JPEG or BMP, chosen by name).
#pragma once

// Height and width of an image file; false (and both 0) if it cannot be read.
bool yv_png_size(const char* name, int* height, int* width);

// Fills dst (height x width x 3, packed, r g b) with the top-left
// height x width pixels of the file.
bool yv_png_load(unsigned char* dst, const char* name, int height, int width);

// Saves src (height x width x channels, packed) with rows padded to a
// multiple of 4 pixels.  The encoder is chosen from the name: "jpg" anywhere
// gives JPEG, else "bmp" anywhere gives BMP, else PNG.
bool yv_png_save(const char* name, const unsigned char* src, int height, int width, int channels);
