// The device runtime layer: device detection, allocation (pitch rounding,
// failures), frees, copies, constant tables, texture binds and reads, and
// launches (coverage, per-block step, refused configurations, float mode,
// per-worker scratch).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic/rux_cuda_runtime.h"
#include "support/rux_test_paths.h"

namespace {

// Sets (or unsets, for nullptr) an environment variable for one scope.
class scoped_env {
 public:
  // The old value is saved before anything changes; a null value unsets the variable instead of
  // setting it.
  scoped_env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // had_ tells an unset variable from one set to an empty string, which old_ alone could not.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The variable is put back as it was: the saved value is restored, or it is unset if it was
  // unset before.
  ~scoped_env() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  // A copy of the name, so the destructor does not depend on the caller's string.
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Only PMFLOW_HIDE_DEVICE with a value other than empty or "0" (here "1" or "yes") gives zero
// devices and cudaErrorNoDevice; any CUDA_VISIBLE_DEVICES value, even "-1", leaves one device.
TEST(RuxRuntimeDevice, OnlyTheProjectsOwnVariableHidesTheDevice) {
  // The device is the CPU: a GPU selection does not hide it.
  struct Case {
    const char* hide;     // PMFLOW_HIDE_DEVICE; nullptr: unset
    const char* visible;  // CUDA_VISIBLE_DEVICES; nullptr: unset
    int count;
    cudaError_t status;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, cudaSuccess}, {nullptr, "", 1, cudaSuccess},
      {nullptr, "-1", 1, cudaSuccess},    {nullptr, "1,0", 1, cudaSuccess},
      {"", nullptr, 1, cudaSuccess},      {"0", "", 1, cudaSuccess},
      {"1", nullptr, 0, cudaErrorNoDevice}, {"1", "0", 0, cudaErrorNoDevice},
      {"yes", nullptr, 0, cudaErrorNoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "PMFLOW_HIDE_DEVICE=" << (c.hide ? c.hide : "(unset)")
                                    << " CUDA_VISIBLE_DEVICES=" << (c.visible ? c.visible : "(unset)"));
    // Both scopes end with each loop pass, so every case starts from the environment the test
    // began with.
    scoped_env hide("PMFLOW_HIDE_DEVICE", c.hide);
    scoped_env visible("CUDA_VISIBLE_DEVICES", c.visible);
    // The sentinel shows that the count is written in every case, including the zero count
    // returned with the error.
    int count = 12345;
    EXPECT_EQ(c.status, cudaGetDeviceCount(&count));
    EXPECT_EQ(c.count, count);
  }
}

// The pitch is the row size rounded up to a multiple of 256: 257 bytes give 512, and 641 x 4 =
// 2564 bytes give 11 x 256 = 2816.
TEST(RuxRuntimeMemory, PitchIsTheRowRoundedUpTo256Bytes) {
  struct Case {
    size_t row_bytes, rows, pitch;
  };
  const Case cases[] = {
      {1, 1, 256},   {4, 3, 256},     {255, 2, 256},   {256, 2, 256},
      {257, 2, 512}, {512, 1, 512},   {641 * 4, 480, 2816}, {20 * 8, 7, 256},
  };
  const size_t live = rux_runtime::live_allocations();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row_bytes << " bytes x " << c.rows);
    void* p = nullptr;
    size_t pitch = 0;
    ASSERT_EQ(cudaSuccess, cudaMallocPitch(&p, &pitch, c.row_bytes, c.rows));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.pitch, pitch);
    // Every row of the pitch is device memory.
    EXPECT_TRUE(rux_runtime::device_range_ok(p, pitch * c.rows));
    // One byte past pitch x rows is outside the allocation, so the block is exactly that size.
    EXPECT_FALSE(rux_runtime::device_range_ok(p, pitch * c.rows + 1));
    EXPECT_EQ(cudaSuccess, cudaFree(p));
  }
  EXPECT_EQ(live, rux_runtime::live_allocations());
}

TEST(RuxRuntimeMemory, AllocationFailuresAndEmptyRequests) {
  // A non-null starting value shows that a failing allocation writes null back.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&p, SIZE_MAX));
  EXPECT_EQ(nullptr, p);
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&p, size_t(1) << 60));  // beyond any address space
  EXPECT_EQ(nullptr, p);
  size_t pitch = 0;
  p = reinterpret_cast<void*>(0x1);
  // 2^40 x 2^30 bytes is 2^70, more than a 64-bit size can hold, and the request is refused as an
  // allocation failure.
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMallocPitch(&p, &pitch, size_t(1) << 40, size_t(1) << 30));
  EXPECT_EQ(nullptr, p);
  // A zero-byte request succeeds and yields null.
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, 0));
  EXPECT_EQ(nullptr, p);
  // A null out-pointer gives cudaErrorInvalidValue.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMalloc(static_cast<void**>(nullptr), 16));
}

TEST(RuxRuntimeMemory, FreeAcceptsOnlyWhatItHandedOut) {
  const size_t live = rux_runtime::live_allocations();
  void* p = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&p, 256));
  std::vector<char> host(64);
  EXPECT_EQ(cudaErrorInvalidDevicePointer, cudaFree(host.data()));
  // Status 17 is cudaErrorInvalidDevicePointer: a pointer inside an allocation is refused, and
  // only the start of a block is accepted.
  EXPECT_EQ(17, static_cast<int>(cudaFree(static_cast<char*>(p) + 64))) << "interior pointer";
  EXPECT_EQ(live + 1, rux_runtime::live_allocations()) << "a refused free frees nothing";
  EXPECT_EQ(cudaSuccess, cudaFree(p));
  // Once freed, the pointer is no longer known, so a second free is refused; freeing null succeeds
  // and changes nothing.
  EXPECT_EQ(cudaErrorInvalidDevicePointer, cudaFree(p)) << "second free";
  EXPECT_EQ(cudaSuccess, cudaFree(nullptr));
  EXPECT_EQ(live, rux_runtime::live_allocations());
}

TEST(RuxRuntimeCopy, PitchedRoundTripKeepsRowsAndPadding) {
  const int w = 5;
  const int h = 3;
  std::vector<uint32_t> host(w * h);
  // Each element gets a different value, so a swapped or shifted element shows in the comparison.
  for (int i = 0; i < w * h; ++i) host[i] = 0x01020304u * (i + 1);
  uint32_t* dev = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&dev, &pitch, w * 4, h));
  // A 20-byte row rounds up to a pitch of 256.
  ASSERT_EQ(256u, pitch);
  // Mark the whole pitched block, then upload the packed rows over it.
  std::vector<unsigned char> marks(pitch * h, 0xEE);
  // pitch x h = 768 bytes, which marks the whole block, padding included.
  ASSERT_EQ(cudaSuccess, cudaMemcpy(dev, marks.data(), marks.size(), cudaMemcpyHostToDevice));
  // The 2D copy writes only 20 bytes per row, so bytes 20 to 255 of each row must keep the mark.
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(dev, pitch, host.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice));
  // The device is the CPU, so device memory is read here directly through the pointer.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(dev);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(0, std::memcmp(bytes + y * pitch, &host[y * w], w * 4)) << "row " << y;
    // The first byte after each row's 20 data bytes still holds 0xEE.
    EXPECT_EQ(0xEE, bytes[y * pitch + w * 4]) << "padding after row " << y;
  }
  // Device to device into a packed buffer, then back to the host.
  uint32_t* packed = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&packed, w * h * 4));
  // A destination pitch of w x 4 = 20 bytes packs the rows with no gap.
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(packed, w * 4, dev, pitch, w * 4, h, cudaMemcpyDeviceToDevice));
  std::vector<uint32_t> back(w * h, 0);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), packed, w * h * 4, cudaMemcpyDeviceToHost));
  EXPECT_EQ(host, back);
  EXPECT_EQ(cudaSuccess, cudaFree(dev));
  EXPECT_EQ(cudaSuccess, cudaFree(packed));
}

TEST(RuxRuntimeCopy, RefusedCopies) {
  void* dev = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&dev, &pitch, 40, 4));  // pitch 256, 1024 bytes
  std::vector<unsigned char> host(4096, 1);
  struct Case {
    const char* what;
    void* dst;
    size_t dst_pitch;
    const void* src;
    size_t src_pitch;
    size_t row_bytes, rows;
    cudaMemcpyKind kind;
    cudaError_t status;
  };
  unsigned char* d = static_cast<unsigned char*>(dev);
  // The block holds 4 rows at pitch 256, 1024 bytes; "one row too many" needs 4 x 256 + 40 = 1064
  // bytes, the d + 1 case ends at byte 1 + 3 x 256 + 256 = 1025, and 4 full rows of 256 end
  // exactly at 1024.
  const Case cases[] = {
      {"source pitch smaller than the row", d, 256, host.data(), 39, 40, 4, cudaMemcpyHostToDevice,
       cudaErrorInvalidPitchValue},
      {"destination pitch smaller than the row", host.data(), 39, d, 256, 40, 4,
       cudaMemcpyDeviceToHost, cudaErrorInvalidPitchValue},
      {"one row too many", d, 256, host.data(), 40, 40, 5, cudaMemcpyHostToDevice,
       cudaErrorInvalidValue},
      {"last row runs past the block", d + 1, 256, host.data(), 256, 256, 4, cudaMemcpyHostToDevice,
       cudaErrorInvalidValue},
      {"host memory named as device", host.data(), 40, host.data() + 2048, 40, 40, 4,
       cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {"unknown direction", d, 256, host.data(), 40, 40, 4, static_cast<cudaMemcpyKind>(7),
       cudaErrorInvalidMemcpyDirection},
      {"fits exactly", d, 256, host.data(), 256, 256, 4, cudaMemcpyHostToDevice, cudaSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, cudaMemcpy2D(c.dst, c.dst_pitch, c.src, c.src_pitch, c.row_bytes, c.rows, c.kind))
        << c.what;
  }
  // 1025 bytes is one more than the 1024-byte block.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpy(host.data(), d, 1025, cudaMemcpyDeviceToHost));
  EXPECT_EQ(cudaSuccess, cudaFree(dev));
}

// The target table is 8 floats, 32 bytes.
float g_table[8];

TEST(RuxRuntimeConstants, MemcpyToSymbolStaysInsideTheTable) {
  const float values[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Only the first 8 of the 9 values fit in the table and are copied.
  EXPECT_EQ(cudaSuccess, cudaMemcpyToSymbol(g_table, values, sizeof g_table));
  EXPECT_EQ(8.0f, g_table[7]);
  // 4 bytes at offset 28 overwrite element 7 with the value 9.
  EXPECT_EQ(cudaSuccess, cudaMemcpyToSymbol(g_table, values + 8, 4, 4 * 7));
  EXPECT_EQ(9.0f, g_table[7]);
  // 36 bytes from offset 0, or 8 bytes from offset 28 (ending at 36), both run past the 32-byte
  // table.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(g_table, values, sizeof values));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(g_table, values, 8, 28));
  // A device-to-host direction is refused for a symbol copy.
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection,
            cudaMemcpyToSymbol(g_table, values, 4, 0, cudaMemcpyDeviceToHost));
  EXPECT_EQ(9.0f, g_table[7]) << "refused copies change nothing";
}

// The colour texture turns each uchar4 byte into a float in [0, 1]; the census texture returns its
// bytes unchanged.
texture<uchar4, 2, cudaReadModeNormalizedFloat> g_colorTex;
texture<unsigned char, 2, cudaReadModeElementType> g_censusTex;

TEST(RuxRuntimeTexture, BindsAreChecked) {
  const int w = 5;
  const int h = 3;
  uchar4* img = nullptr;
  size_t pitch = 0;
  // A 5-texel row is 20 bytes, so the pitch is 256 and 3 rows span 768 bytes.
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&img, &pitch, w * sizeof(uchar4), h));
  // 8 texels, 32 bytes of host memory, enough for the 2 x 2 rectangle at pitch 16 named below.
  std::vector<uchar4> host_img(8);
  const cudaChannelFormatDesc rgba = cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
  const cudaChannelFormatDesc grey = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
  struct Case {
    const char* what;
    const void* ptr;
    cudaChannelFormatDesc desc;
    size_t w, h, pitch;
    cudaError_t status;
  };
  // An 8-bit grey format is smaller than a 32-bit texel; a pitch of 258 is not a multiple of 4
  // bytes; a rectangle of 4 rows needs 4 x 256 = 1024 bytes of a 768-byte block; a width of 0
  // leaves the rectangle empty.
  const Case cases[] = {
      {"pitched image", img, rgba, w, h, pitch, cudaSuccess},
      {"channel format smaller than the texel", img, grey, w, h, pitch,
       cudaErrorInvalidChannelDescriptor},
      {"8-bit float channels", img, cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindFloat), w,
       h, pitch, cudaErrorInvalidChannelDescriptor},
      {"no channel kind", img, cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindNone), w, h,
       pitch, cudaErrorInvalidChannelDescriptor},
      {"pitch smaller than a row", img, rgba, w, h, 16, cudaErrorInvalidPitchValue},
      {"pitch not a whole number of texels", img, rgba, w, h, 258, cudaErrorInvalidPitchValue},
      {"rectangle beyond the block", img, rgba, w, h + 1, pitch, cudaErrorInvalidValue},
      {"host memory", host_img.data(), rgba, 2, 2, 16, cudaErrorInvalidValue},
      {"null pointer", nullptr, rgba, w, h, pitch, cudaErrorInvalidValue},
      {"empty rectangle", img, rgba, 0, h, pitch, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    // Starting at 99 shows that each bind, refused or not, writes an offset of 0.
    size_t offset = 99;
    EXPECT_EQ(c.status, cudaBindTexture2D(&offset, g_colorTex, c.ptr, c.desc, c.w, c.h, c.pitch)) << c.what;
    EXPECT_EQ(0u, offset) << c.what;
  }
  // Normalized coordinates and linear filtering are each refused with their own status, even over
  // a valid image.
  texture<uchar4, 2, cudaReadModeNormalizedFloat> normalized;
  normalized.normalized = 1;
  EXPECT_EQ(cudaErrorInvalidNormSetting, cudaBindTexture2D(0, normalized, img, rgba, w, h, pitch));
  texture<uchar4, 2, cudaReadModeNormalizedFloat> linear;
  linear.filterMode = cudaFilterModeLinear;
  EXPECT_EQ(cudaErrorInvalidFilterSetting, cudaBindTexture2D(0, linear, img, rgba, w, h, pitch));
  EXPECT_EQ(cudaSuccess, cudaFree(img));
}

TEST(RuxRuntimeTexture, ClampedReadsOverAPitchLargerThanTheRow) {
  const int w = 5;
  const int h = 3;
  std::vector<uchar4> host(w * h);
  std::vector<unsigned char> census(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      host[y * w + x] = make_uchar4(x * 50, y * 100, 255, 7);
      census[y * w + x] = static_cast<unsigned char>(10 * y + x);
    }
  uchar4* img = nullptr;
  unsigned char* cen = nullptr;
  size_t img_pitch = 0;
  size_t cen_pitch = 0;
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&img, &img_pitch, w * 4, h));
  ASSERT_EQ(cudaSuccess, cudaMallocPitch(&cen, &cen_pitch, w, h));
  // The pitch of 256 is larger than the 20-byte row, so a read must step rows by the pitch and not
  // by the row width.
  ASSERT_GT(img_pitch, size_t(w * 4));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(img, img_pitch, host.data(), w * 4, w * 4, h, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy2D(cen, cen_pitch, census.data(), w, w, h, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaBindTexture2D(0, g_colorTex, img,
                                           cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned),
                                           w, h, img_pitch));
  ASSERT_EQ(cudaSuccess, cudaBindTexture2D(0, g_censusTex, cen,
                                           cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned),
                                           w, h, cen_pitch));
  // Coordinates reach past every edge and are clamped: x = -3 reads column 0 and x = 7 reads
  // column 4, y = -2 reads row 0 and y = 4 reads row 2.
  for (int y = -2; y < h + 2; ++y)
    for (int x = -3; x < w + 3; ++x) {
      const int cx = x < 0 ? 0 : (x >= w ? w - 1 : x);
      const int cy = y < 0 ? 0 : (y >= h ? h - 1 : y);
      // tex_texel returns the stored bytes without conversion.
      const uchar4 raw = tex_texel(g_colorTex, x, y);
      EXPECT_EQ(cx * 50, raw.x) << x << ", " << y;
      EXPECT_EQ(cy * 100, raw.y) << x << ", " << y;
      // The normalized read gives each byte divided by 255: z = 255 gives 1.0 and w = 7 gives
      // 7/255.
      const float4 f = tex2D(g_colorTex, x, y);
      EXPECT_EQ(float(cx * 50) / 255.0f, f.x);  // correctly rounded byte / 255
      EXPECT_EQ(1.0f, f.z);
      EXPECT_EQ(7.0f / 255.0f, f.w);
      // The element-type texture returns the census byte itself, 10 x row + column.
      EXPECT_EQ(10 * cy + cx, tex2D(g_censusTex, x, y)) << x << ", " << y;
    }
  EXPECT_EQ(cudaSuccess, cudaFree(img));
  EXPECT_EQ(cudaSuccess, cudaFree(cen));
}

// Launches on one and on two worker threads.
using RuxRuntimeLaunchWorkers = rux_path_suite<rux_named_case>;

// A grid of 3 x 2 x 2 blocks of 4 x 8 x 1 threads covers exactly 12 x 16 x 2 = 384 cells, one
// thread per cell.
TEST_P(RuxRuntimeLaunchWorkers, EveryThreadRunsOnceWithItsIndices) {
  const dim3 grid(3, 2, 2);
  const dim3 block(4, 8, 1);
  const int nx = 12, ny = 16, nz = 2;
  std::vector<int> hits(nx * ny * nz, 0);
  std::vector<int> block_of(nx * ny * nz, -1);
  rux_launch(grid, block, [&](const rux_thread& t) {
    const int x = t.global_x();
    const int y = t.global_y();
    const int z = static_cast<int>(t.blockIdx.z);
    EXPECT_EQ(3u, t.gridDim.x);
    EXPECT_EQ(8u, t.blockDim.y);
    ++hits[(z * ny + y) * nx + x];  // each thread owns its cell
    // Block number blockIdx.x + 3 x blockIdx.y, with 3 being the grid width.
    block_of[(z * ny + y) * nx + x] = static_cast<int>(t.blockIdx.x + 3 * t.blockIdx.y);
  });
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        ASSERT_EQ(1, hits[(z * ny + y) * nx + x]) << x << ", " << y << ", " << z;
        // The cell's block follows from its coordinates: x = 9, y = 10 lies in block 9/4 + 3 x
        // (10/8) = 2 + 3 = 5.
        ASSERT_EQ(x / 4 + 3 * (y / 8), block_of[(z * ny + y) * nx + x]);
      }
}

TEST(RuxRuntimeLaunch, RefusedConfigurationsAreSkippedSilently) {
  // A zero in any grid or block dimension is refused, and so is a block of 64 x 32 = 2048 threads.
  const dim3 refused[][2] = {
      {dim3(0, 1, 1), dim3(16, 16, 1)}, {dim3(1, 0, 1), dim3(16, 16, 1)},
      {dim3(1, 1, 0), dim3(16, 16, 1)}, {dim3(1, 1, 1), dim3(0, 16, 1)},
      {dim3(1, 1, 1), dim3(64, 32, 1)},  // 2048 threads per block
  };
  for (const auto& cfg : refused) {
    int runs = 0;
    // The counter would rise if any thread, or any block step of the shared form, ran; it stays 0
    // for both launch forms.
    rux_launch(cfg[0], cfg[1], [&](const rux_thread&) { ++runs; });
    EXPECT_EQ(0, runs);
    rux_launch_shared<int>(cfg[0], cfg[1], [&](const rux_thread&, int&) { ++runs; },
                           [&](const rux_thread&, const int&) { ++runs; });
    EXPECT_EQ(0, runs);
  }
  // The pixel geometry of an empty image is such a grid.
  EXPECT_EQ(0u, rux_pixel_grid(0, 20).x);
  EXPECT_EQ(0u, rux_pixel_grid(20, 0).y);
  // With 16 x 16 blocks, a width of 17 needs 2 block columns and a height of 16 needs 1 block row;
  // a zero width or height gives a zero grid dimension.
  EXPECT_EQ(2u, rux_pixel_grid(17, 16).x);
  EXPECT_EQ(1u, rux_pixel_grid(17, 16).y);
  EXPECT_EQ(16u, rux_pixel_block().x);
  EXPECT_EQ(16u, rux_pixel_block().y);
}

TEST_P(RuxRuntimeLaunchWorkers, BlockStepRunsBeforeTheBlocksThreads) {
  struct Shared {
    int block = -1;
    int steps = 0;
  };
  const dim3 grid(4, 3, 1);
  std::vector<int> seen(grid.x * grid.y * 64, -2);
  std::vector<int> steps(grid.x * grid.y, 0);
  // The first function runs once per block and fills that block's Shared; the second runs for each
  // of the block's 64 threads and only reads it.
  rux_launch_shared<Shared>(
      grid, dim3(8, 8, 1),
      [&](const rux_thread& b, Shared& s) {
        // Each block step stores its own block number, so a Shared reused across blocks would show
        // up as a wrong number.
        s.block = static_cast<int>(b.blockIdx.y * grid.x + b.blockIdx.x);
        ++steps[s.block];
      },
      [&](const rux_thread& t, const Shared& s) {
        const int b = static_cast<int>(t.blockIdx.y * grid.x + t.blockIdx.x);
        seen[b * 64 + t.threadIdx.y * 8 + t.threadIdx.x] = s.block;
      });
  for (int b = 0; b < int(grid.x * grid.y); ++b) {
    // Exactly one step per block, and all 64 threads saw their own block's number, so each block's
    // shared value is set before its threads run.
    EXPECT_EQ(1, steps[b]);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b, seen[b * 64 + i]) << "block " << b;
  }
}

// Each parameterized launch test is run once per worker count, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Threads, RuxRuntimeLaunchWorkers,
                         ::testing::ValuesIn(rux_runs<rux_named_case>({{""}}, {1, 2})),
                         rux_run_namer());

TEST(RuxRuntimeThreads, ScopedThreadsSetTheCountAndRestoreIt) {
  const int before = rux_runtime::worker_threads();
  {
    // Scopes nest: each sets the count and restores the one before it when it ends, and a count of
    // 0 leaves the current count unchanged.
    const rux_runtime::scoped_threads one(1);
    EXPECT_EQ(rux_runtime::worker_threads(), 1);
    {
      const rux_runtime::scoped_threads three(3);
      EXPECT_EQ(rux_runtime::worker_threads(), 3);
    }
    EXPECT_EQ(rux_runtime::worker_threads(), 1);
    {
      const rux_runtime::scoped_threads unchanged(0);
      EXPECT_EQ(rux_runtime::worker_threads(), 1);
    }
    EXPECT_EQ(rux_runtime::worker_threads(), 1);
  }
  EXPECT_EQ(rux_runtime::worker_threads(), before);
  // A scope left early, as a failed ASSERT leaves a test, restores it too.
  auto leave_early = [] {
    const rux_runtime::scoped_threads one(1);
    if (rux_runtime::worker_threads() == 1) return;
    ADD_FAILURE() << "the count was not set";
  };
  leave_early();
  EXPECT_EQ(rux_runtime::worker_threads(), before);
}

TEST(RuxWorkerScratch, EveryWorkerOfALaunchHasItsOwnBlock) {
  for (const int threads : {1, 2, 3}) {
    const rux_runtime::scoped_threads workers(threads);
    rux_worker_scratch scratch;
    // The size kept may be larger than asked for, so only bytes() >= 1000 is checked.
    ASSERT_TRUE(scratch.reserve(1000));
    ASSERT_GE(scratch.bytes(), 1000u);
    // Blocks of distinct workers do not overlap; each is 64-byte aligned.
    for (int i = 0; i < threads; ++i) {
      const auto a = reinterpret_cast<uintptr_t>(scratch.for_worker(i));
      ASSERT_NE(0u, a) << "worker " << i << " of " << threads;
      EXPECT_EQ(0u, a % 64);
      for (int j = 0; j < i; ++j) {
        const auto b = reinterpret_cast<uintptr_t>(scratch.for_worker(j));
        // [a, a + bytes) and [b, b + bytes) do not overlap when one starts at or after the end of
        // the other.
        EXPECT_TRUE(a >= b + scratch.bytes() || b >= a + scratch.bytes()) << i << " and " << j;
      }
    }
    // An index outside 0 to threads - 1 gives no block.
    EXPECT_EQ(nullptr, scratch.for_worker(-1));
    EXPECT_EQ(nullptr, scratch.for_worker(threads));
    // Every block (of both launch forms) names the worker running it: one
    // index per thread, distinct threads distinct indices.
    std::vector<int> worker_of(48, -2);
    std::vector<std::thread::id> thread_of(48);
    // 24 one-thread blocks fill slots 0 to 23 with the worker index and the thread that ran each
    // block.
    rux_launch(dim3(24, 1, 1), dim3(1, 1, 1), [&](const rux_thread& t) {
      worker_of[t.blockIdx.x] = t.worker;
      thread_of[t.blockIdx.x] = std::this_thread::get_id();
    });
    rux_launch_shared<int>(
        dim3(24, 1, 1), dim3(2, 1, 1), [](const rux_thread&, int&) {},
        [&](const rux_thread& t, const int&) {
          // Only thread 0 of each two-thread block records, filling slots 24 to 47.
          if (t.threadIdx.x != 0) return;
          worker_of[24 + t.blockIdx.x] = t.worker;
          thread_of[24 + t.blockIdx.x] = std::this_thread::get_id();
        });
    for (int b = 0; b < 48; ++b) {
      // Each worker index a launch reported has a reserved block.
      EXPECT_NE(nullptr, scratch.for_worker(worker_of[b])) << "block " << b;
      for (int c = 0; c < b; ++c) {
        // Two blocks share a worker index exactly when they ran on the same thread.
        EXPECT_EQ(thread_of[b] == thread_of[c], worker_of[b] == worker_of[c])
            << "blocks " << c << " and " << b;
      }
    }
  }
}

TEST(RuxWorkerScratch, BlocksGrowAndNestedOrUnreservedWorkersGetNone) {
  // An optional lets the test replace the thread count part way through; emplace ends the old
  // scope before the new one starts.
  std::optional<rux_runtime::scoped_threads> workers(std::in_place, 1);
  rux_worker_scratch scratch;
  ASSERT_TRUE(scratch.reserve(256));
  void* first = scratch.for_worker(0);
  ASSERT_NE(nullptr, first);
  // A smaller request keeps the block.
  ASSERT_TRUE(scratch.reserve(100));
  EXPECT_EQ(first, scratch.for_worker(0));
  EXPECT_EQ(256u, scratch.bytes());
  // More threads than reserved for: the new ones get nothing until the next
  // reserve, which keeps the blocks already large enough.
  workers.emplace(3);
  // Worker 2 did not exist at the last reserve, so it has no block yet.
  EXPECT_EQ(nullptr, scratch.for_worker(2));
  // Reserving again gives worker 2 a block while worker 0 keeps its old one, which is already
  // large enough.
  ASSERT_TRUE(scratch.reserve(256));
  EXPECT_EQ(first, scratch.for_worker(0));
  EXPECT_NE(nullptr, scratch.for_worker(2));
  // A larger request gives every worker a larger block.
  ASSERT_TRUE(scratch.reserve(5000));
  // All three workers get a block of at least 5000 bytes.
  EXPECT_GE(scratch.bytes(), 5000u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(nullptr, scratch.for_worker(i));

  // Launched from inside a parallel region of two threads, a launch runs
  // nested on one thread of its own per caller, whose index would not be
  // unique: no block, and reserve refuses.  Inside a region of one thread
  // the index is still unique.
  for (const int outer : {2, 1}) {
    std::vector<int> nested_worker(2, -2);
    std::vector<int> reserved(2, -1);
    std::atomic<int> callers(0);
#pragma omp parallel num_threads(outer)
    {
      // The atomic counter gives each OpenMP thread its own slot, 0 to outer - 1.
      const int caller = callers++;
      reserved[caller] = scratch.reserve(64) ? 1 : 0;
      rux_launch(dim3(1, 1, 1), dim3(1, 1, 1),
                 [&](const rux_thread& t) { nested_worker[caller] = t.worker; });
    }
    for (int caller = 0; caller < outer; ++caller) {
      // With two callers the nested launch reports worker -1 and reserve fails; with one caller
      // the worker is 0 and reserve succeeds.
      EXPECT_EQ(outer == 1 ? 0 : -1, nested_worker[caller]) << outer << " callers";
      EXPECT_EQ(outer == 1 ? 1 : 0, reserved[caller]) << outer << " callers";
    }
  }
}

TEST(RuxRuntimeLaunch, KernelsFlushDenormalsAndTheHostModeReturns) {
  // Products that are 0 in a kernel and positive on the host.
  struct product_case {
    float a, b;
    const char* what;
  };
  const product_case cases[] = {
      {1e-30f, 1e-10f, "a result of 1e-40 is below the smallest normal float"},
      {1e-40f, 1e30f, "a denormal input counts as 0 (the product would be 1e-10)"},
  };
  for (const product_case& c : cases) {
    // volatile forces both operands to be read at run time, so each product is really computed,
    // inside the kernel and on the host.
    volatile float a = c.a;
    volatile float b = c.b;
    float in_kernel = -1.0f;
    // Inside a launch, denormal results and inputs are treated as 0, so both products come out 0.
    rux_launch(dim3(1, 1, 1), dim3(1, 1, 1), [&](const rux_thread&) { in_kernel = a * b; });
    EXPECT_EQ(0.0f, in_kernel) << c.what;
    // After the launch the host's own floating-point mode is back, so the same product is a
    // positive denormal.
    const float on_host = a * b;
    EXPECT_GT(on_host, 0.0f) << "host arithmetic keeps denormals: " << c.what;
  }
}

}  // namespace
