// A small device runtime that runs data-parallel kernels on the CPU cores.
//
// The estimator is written against the programming model of a GPU runtime:
// pitched device buffers, host/device copies, constant tables, 2-D textures
// with clamped point sampling and kernel launches over a grid of thread
// blocks.  This layer gives those operations the same names and effects, with
// "device memory" being host memory that the layer tracks so that misuse is
// reported the way a device would report it:
//   - pitched rows are rounded up to a multiple of 256 bytes, so a kernel that
//     assumes pitch == row size reads the wrong pixels and tests notice;
//   - freeing, copying or binding memory the layer did not hand out, pitches
//     smaller than their rows and impossible allocations return a non-zero
//     cudaError_t.
//
// Launches run the blocks of a grid in parallel on OpenMP threads and return
// when every block has finished, so each launch sees the complete results of
// the previous one (one in-order queue).  Kernels are plain functions of one
// thread; nothing here depends on the number of worker threads.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define RUX_HAVE_MXCSR 1
#elif defined(__aarch64__) && defined(__GNUC__)
#define RUX_HAVE_FPCR 1
#endif

// ---------------------------------------------------------------- element types

struct uchar4 {
  unsigned char x, y, z, w;
};
struct short2 {
  short x, y;
};
struct float2 {
  float x, y;
};
struct float4 {
  float x, y, z, w;
};

inline uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
  return uchar4{x, y, z, w};
}
inline short2 make_short2(short x, short y) { return short2{x, y}; }
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }

struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

// ---------------------------------------------------------------- status codes

// Status values of the runtime generation the estimator was designed for.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorMissingConfiguration = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorLaunchFailure = 4,
  cudaErrorPriorLaunchFailure = 5,
  cudaErrorLaunchTimeout = 6,
  cudaErrorLaunchOutOfResources = 7,
  cudaErrorInvalidDeviceFunction = 8,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevice = 10,
  cudaErrorInvalidValue = 11,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorMapBufferObjectFailed = 14,
  cudaErrorUnmapBufferObjectFailed = 15,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidTextureBinding = 19,
  cudaErrorInvalidChannelDescriptor = 20,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorAddressOfConstant = 22,
  cudaErrorTextureFetchFailed = 23,
  cudaErrorTextureNotBound = 24,
  cudaErrorSynchronizationError = 25,
  cudaErrorInvalidFilterSetting = 26,
  cudaErrorInvalidNormSetting = 27,
  cudaErrorMixedDeviceExecution = 28,
  cudaErrorCudartUnloading = 29,
  cudaErrorUnknown = 30,
  cudaErrorNotYetImplemented = 31,
  cudaErrorMemoryValueTooLarge = 32,
  cudaErrorInvalidResourceHandle = 33,
  cudaErrorNotReady = 34,
  cudaErrorInsufficientDriver = 35,
  cudaErrorSetOnActiveProcess = 36,
  cudaErrorInvalidSurface = 37,
  cudaErrorNoDevice = 38,
  cudaErrorECCUncorrectable = 39,
  cudaErrorSharedObjectSymbolNotFound = 40,
  cudaErrorSharedObjectInitFailed = 41,
  cudaErrorUnsupportedLimit = 42,
  cudaErrorDuplicateVariableName = 43,
  cudaErrorDuplicateTextureName = 44,
  cudaErrorDuplicateSurfaceName = 45,
  cudaErrorDevicesUnavailable = 46,
  cudaErrorInvalidKernelImage = 47,
  cudaErrorNoKernelImageForDevice = 48,
  cudaErrorIncompatibleDriverContext = 49,
  cudaErrorPeerAccessAlreadyEnabled = 50,
  cudaErrorPeerAccessNotEnabled = 51,
  cudaErrorDeviceAlreadyInUse = 54,
  cudaErrorProfilerDisabled = 55,
  cudaErrorProfilerNotInitialized = 56,
  cudaErrorProfilerAlreadyStarted = 57,
  cudaErrorProfilerAlreadyStopped = 58,
  cudaErrorStartupFailure = 127,
  cudaErrorApiFailureBase = 10000
};

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3
};

// ---------------------------------------------------------------- device, memory, copies

// One device (the CPU), whatever CUDA_VISIBLE_DEVICES says.  The device is
// hidden when the environment variable PMFLOW_HIDE_DEVICE is set to a
// non-empty value other than "0" (a test hook); the count is then 0 and the
// status cudaErrorNoDevice.
cudaError_t cudaGetDeviceCount(int* count);

// Linear allocation, 64-byte aligned.  A request of 0 bytes succeeds with a
// null pointer; a request that cannot be met sets *p to null and returns
// cudaErrorMemoryAllocation.
cudaError_t cudaMalloc(void** p, size_t bytes);
// Pitched allocation: every row starts at p + y * (*pitch), and the pitch is
// row_bytes rounded up to a multiple of 256.
cudaError_t cudaMallocPitch(void** p, size_t* pitch, size_t row_bytes, size_t rows);
// Frees a pointer handed out by the layer; null is accepted and ignored.  Any
// other pointer gives cudaErrorInvalidDevicePointer and frees nothing.
cudaError_t cudaFree(void* p);

template <class T>
cudaError_t cudaMalloc(T** p, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(p), bytes);
}
template <class T>
cudaError_t cudaMallocPitch(T** p, size_t* pitch, size_t row_bytes, size_t rows) {
  return cudaMallocPitch(reinterpret_cast<void**>(p), pitch, row_bytes, rows);
}

// Copies.  Every device side must lie inside one tracked allocation
// (cudaErrorInvalidValue otherwise); a pitch smaller than the copied row is
// cudaErrorInvalidPitchValue.  Copies return when complete.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2D(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                         size_t row_bytes, size_t rows, cudaMemcpyKind kind);

// Launches complete before they return, so there is never outstanding work.
cudaError_t cudaDeviceSynchronize();

// Constant tables are ordinary arrays, filled only through this call.
template <class Symbol>
cudaError_t cudaMemcpyToSymbol(Symbol& symbol, const void* src, size_t bytes, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  if (kind != cudaMemcpyHostToDevice) return cudaErrorInvalidMemcpyDirection;
  if (src == nullptr || offset > sizeof(Symbol) || bytes > sizeof(Symbol) - offset) {
    return cudaErrorInvalidValue;
  }
  std::memcpy(reinterpret_cast<unsigned char*>(&symbol) + offset, src, bytes);
  return cudaSuccess;
}

namespace rux_runtime {
// True when [p, p + bytes) lies inside one tracked allocation.
bool device_range_ok(const void* p, size_t bytes);
// Number of live tracked allocations (used by tests to find leaks).
size_t live_allocations();
}  // namespace rux_runtime

// ---------------------------------------------------------------- textures

enum cudaChannelFormatKind {
  cudaChannelFormatKindSigned = 0,
  cudaChannelFormatKindUnsigned = 1,
  cudaChannelFormatKindFloat = 2,
  cudaChannelFormatKindNone = 3
};

struct cudaChannelFormatDesc {
  int x, y, z, w;
  cudaChannelFormatKind f;
};

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f);

enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureAddressMode {
  cudaAddressModeWrap = 0,
  cudaAddressModeClamp = 1,
  cudaAddressModeMirror = 2,
  cudaAddressModeBorder = 3
};

// A 2-D texture reference: element type, dimension and read mode are fixed
// when it is declared; a host routine binds it to a pitched buffer.  Only the
// mode the estimator uses is supported: unnormalised coordinates, point
// sampling, clamp to edge.
template <class T, int Dim = 2, cudaTextureReadMode Mode = cudaReadModeElementType>
struct texture {
  int normalized = 0;
  cudaTextureFilterMode filterMode = cudaFilterModePoint;
  cudaTextureAddressMode addressMode[3] = {cudaAddressModeClamp, cudaAddressModeClamp,
                                           cudaAddressModeClamp};

  // Binding, set by cudaBindTexture2D.
  const T* data = nullptr;
  int width = 0;
  int height = 0;
  size_t pitch = 0;  // in elements
};

namespace rux_runtime {
cudaError_t check_texture_binding(const void* dev_ptr, size_t elem_size,
                                  const cudaChannelFormatDesc& desc, size_t width, size_t height,
                                  size_t pitch_bytes, int normalized,
                                  cudaTextureFilterMode filter,
                                  const cudaTextureAddressMode* address);
}  // namespace rux_runtime

// Binds a texture to width x height texels starting at dev_ptr, rows
// pitch_bytes apart.  The buffer must be tracked device memory large enough
// for the rectangle, the pitch a multiple of the element size and at least a
// row, the channel format as large as the element.  *offset (if given) is 0.
template <class T, int Dim, cudaTextureReadMode Mode>
cudaError_t cudaBindTexture2D(size_t* offset, texture<T, Dim, Mode>& tex, const void* dev_ptr,
                              const cudaChannelFormatDesc& desc, size_t width, size_t height,
                              size_t pitch_bytes) {
  if (offset != nullptr) *offset = 0;
  const cudaError_t status = rux_runtime::check_texture_binding(
      dev_ptr, sizeof(T), desc, width, height, pitch_bytes, tex.normalized, tex.filterMode,
      tex.addressMode);
  if (status != cudaSuccess) return status;
  tex.data = static_cast<const T*>(dev_ptr);
  tex.width = static_cast<int>(width);
  tex.height = static_cast<int>(height);
  tex.pitch = pitch_bytes / sizeof(T);
  return cudaSuccess;
}

// The texel at column x and row y, each clamped into the bound image.
template <class T, int Dim, cudaTextureReadMode Mode>
inline T tex_texel(const texture<T, Dim, Mode>& tex, int x, int y) {
  x = x < 0 ? 0 : (x >= tex.width ? tex.width - 1 : x);
  y = y < 0 ? 0 : (y >= tex.height ? tex.height - 1 : y);
  return tex.data[static_cast<size_t>(y) * tex.pitch + static_cast<size_t>(x)];
}

// Normalised-float read of an 8-bit four-channel texture: each channel / 255.
inline float4 tex2D(const texture<uchar4, 2, cudaReadModeNormalizedFloat>& tex, int x, int y) {
  const uchar4 c = tex_texel(tex, x, y);
  return make_float4(c.x / 255.0f, c.y / 255.0f, c.z / 255.0f, c.w / 255.0f);
}
// Element read of an 8-bit one-channel texture: the integer value.
inline unsigned char tex2D(const texture<unsigned char, 2, cudaReadModeElementType>& tex, int x,
                           int y) {
  return tex_texel(tex, x, y);
}

// ---------------------------------------------------------------- how idle workers wait

namespace rux_runtime {

// How the worker threads wait for the next launch and at the end of one.
// OpenMP's default on GCC (libgomp) spins for a while (300000 rounds, tens
// of milliseconds on a busy core) before it sleeps: on cores shared with
// other busy processes that spinning takes the cores' time from the work,
// and two threads were slower than one (2-core AMD EPYC, Zen 3, two busy
// processes beside: 2.08 s with 2 threads, 1.87 s with 1).  Sleeping at
// once (OMP_WAIT_POLICY=passive) gave 1.36 s there and cost nothing on the
// idle machine (0.635 s against 0.631 s).  bench/bench_shared_cores.sh on a
// 2-core Intel Xeon under other jobs' load (2026-12-18, load average 3 to
// 9; docs/performance.md): beside two busy processes 2 threads 1.38x
// faster than 1 when passive, 0.85x with the spinning default, 1.22x with
// a bounded spin of 10000 rounds; without them passive and the bounded spin
// alike, the spinning default 1.8x slower.  A dynamic schedule of the blocks
// (dynamic,1 and guided, tried through schedule(runtime)) gained nothing
// over the static one, and an estimation of a 1024 x 436 pair makes only
// about 73 launches, so fusing them would save little.
//
// The OpenMP runtime reads OMP_WAIT_POLICY and GOMP_SPINCOUNT once, when
// it is loaded: before any code of a program or of a library linked with
// it runs (libgomp does so in its own constructor, and glibc rebuilds the
// environment after a .preinit_array function could change it), so the
// only way for a program to choose is to start again with the variable in
// its environment.  That is what start_with_default_wait() does.
inline constexpr const char* kWaitPolicyVariable = "OMP_WAIT_POLICY";
inline constexpr const char* kSpinCountVariable = "GOMP_SPINCOUNT";
inline constexpr const char* kDefaultWaitPolicy = "passive";

// True when the environment sets OMP_WAIT_POLICY or GOMP_SPINCOUNT (to
// anything, empty included): the user's choice, which is left alone.
bool user_chose_wait();

// Called first thing in a program's main(), with its argv: when the user
// set neither variable, sets OMP_WAIT_POLICY=passive and executes the same
// program again (/proc/self/exe: the same process id, arguments, open
// files and standard input, nothing read or written yet), so that the
// OpenMP runtime starts with it.  Returns without doing anything when the
// user chose, under valgrind (whose tools would lose the program at the
// new start), and when the new start fails (the variable is removed again
// and the program runs on with the runtime's own default).
void start_with_default_wait(char** argv);

}  // namespace rux_runtime

// ---------------------------------------------------------------- worker threads and their scratch

namespace rux_runtime {
// Number of worker threads a launch made now from the host would run on.
int worker_count();
// Called by a worker thread inside a launch: its index, 0 .. worker_count()
// - 1, which no other thread running the launch has; -1 when the launch runs
// nested inside another parallel region, whose threads would each start a
// team of their own, all with index 0.
int worker_index();
}  // namespace rux_runtime

// Scratch memory private to each worker thread of a launch, for kernels that
// need a buffer of their own per thread rather than per pixel or block:
//
//   scratch.reserve(bytes);                                // host, outside launches
//   rux_launch(grid, block, [&](const rux_thread& t) {
//     void* mine = scratch.for_worker(t.worker);           // null: do without
//     ...
//   });
//
// reserve() gives each of worker_count() workers a block of at least `bytes`,
// 64-byte aligned, with every page written once so that kernels take no page
// faults in it; blocks large enough are kept, with their contents.  A worker
// the blocks were not reserved for (a nested launch, or more threads than at
// the last reserve) gets null, and so does every worker after a failed
// allocation.  One object serves one launch at a time; reserve() called by
// one of several threads of a parallel region changes nothing and returns
// false, and the launch that follows, nested, gets null for its worker.
class rux_worker_scratch {
 public:
  rux_worker_scratch() = default;
  ~rux_worker_scratch();
  rux_worker_scratch(const rux_worker_scratch&) = delete;
  rux_worker_scratch& operator=(const rux_worker_scratch&) = delete;

  // False when the memory could not be allocated (no block is handed out
  // then) or when called by one of several threads (nothing changes).
  bool reserve(size_t bytes);
  // The block of worker `worker` (rux_thread::worker), or null.
  void* for_worker(int worker) const {
    return worker >= 0 && worker < count_ ? blocks_[worker] : nullptr;
  }
  // Bytes of every block handed out.
  size_t bytes() const { return bytes_; }

 private:
  void release();
  void** blocks_ = nullptr;
  int count_ = 0;
  size_t bytes_ = 0;
};

// ---------------------------------------------------------------- launches

// What one thread of a launch knows about itself.
struct rux_thread {
  dim3 blockIdx;
  dim3 threadIdx;
  dim3 blockDim;
  dim3 gridDim;
  // The worker thread running the block (rux_runtime::worker_index()): the
  // index of its scratch in a rux_worker_scratch, or -1 for none.
  int worker = -1;
  int global_x() const { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }
  int global_y() const { return static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y); }
};

namespace rux_runtime {

// A configuration the device would refuse: an empty grid or block, or more
// than 1024 threads per block.  Such launches are skipped silently.
inline bool launch_config_ok(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (block.x == 0 || block.y == 0 || block.z == 0) return false;
  return static_cast<unsigned long long>(block.x) * block.y * block.z <= 1024ull;
}

// Device arithmetic flushes results below the smallest normal float to zero
// and treats such inputs as zero.  Kernels run with that mode set on every
// worker thread; the host thread gets its own mode back afterwards.
// On x86-64 that is MXCSR's FTZ and DAZ; on AArch64 it is FPCR.FZ, which
// does both for single and double precision (FPCR.AH stays 0, so the inputs
// are flushed too).
class device_fp_mode {
 public:
  device_fp_mode() {
#if defined(RUX_HAVE_MXCSR)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
#elif defined(RUX_HAVE_FPCR)
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
    const unsigned long long fz = saved_ | (1ull << 24);  // FZ (bit 24)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fz));
#endif
  }
  ~device_fp_mode() {
#if defined(RUX_HAVE_MXCSR)
    _mm_setcsr(saved_);
#elif defined(RUX_HAVE_FPCR)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  device_fp_mode(const device_fp_mode&) = delete;
  device_fp_mode& operator=(const device_fp_mode&) = delete;

 private:
#if defined(RUX_HAVE_FPCR)
  unsigned long long saved_ = 0;  // FPCR is read and written as 64 bits
#else
  unsigned saved_ = 0;
#endif
};

inline rux_thread block_context(long long b, dim3 grid, dim3 block, int worker) {
  rux_thread t;
  t.worker = worker;
  t.gridDim = grid;
  t.blockDim = block;
  const long long plane = static_cast<long long>(grid.x) * grid.y;
  t.blockIdx = dim3(static_cast<unsigned>(b % grid.x), static_cast<unsigned>((b % plane) / grid.x),
                    static_cast<unsigned>(b / plane));
  t.threadIdx = dim3(0, 0, 0);
  return t;
}

template <class ThreadFn>
inline void run_block_threads(rux_thread& t, ThreadFn& fn) {
  for (unsigned z = 0; z < t.blockDim.z; ++z) {
    for (unsigned y = 0; y < t.blockDim.y; ++y) {
      for (unsigned x = 0; x < t.blockDim.x; ++x) {
        t.threadIdx = dim3(x, y, z);
        fn(static_cast<const rux_thread&>(t));
      }
    }
  }
}

}  // namespace rux_runtime

// Launches fn(const rux_thread&) once for every thread of the grid.  Blocks
// are shared among the worker threads; the call returns when all are done.
template <class ThreadFn>
void rux_launch(dim3 grid, dim3 block, ThreadFn fn) {
  if (!rux_runtime::launch_config_ok(grid, block)) return;
  const long long blocks = static_cast<long long>(grid.x) * grid.y * grid.z;
#pragma omp parallel
  {
    rux_runtime::device_fp_mode fp_mode;
    const int worker = rux_runtime::worker_index();
#pragma omp for schedule(static)
    for (long long b = 0; b < blocks; ++b) {
      rux_thread t = rux_runtime::block_context(b, grid, block, worker);
      rux_runtime::run_block_threads(t, fn);
    }
  }
}

// Launch with per-block shared memory and a per-block step that runs before
// the block's threads, as thread (0, 0, 0) would before a barrier:
// block_fn(const rux_thread& block, Shared& shared) once per block, then
// thread_fn(const rux_thread& thread, const Shared& shared) for its threads.
template <class Shared, class BlockFn, class ThreadFn>
void rux_launch_shared(dim3 grid, dim3 block, BlockFn block_fn, ThreadFn thread_fn) {
  if (!rux_runtime::launch_config_ok(grid, block)) return;
  const long long blocks = static_cast<long long>(grid.x) * grid.y * grid.z;
#pragma omp parallel
  {
    rux_runtime::device_fp_mode fp_mode;
    const int worker = rux_runtime::worker_index();
    Shared shared;
#pragma omp for schedule(static)
    for (long long b = 0; b < blocks; ++b) {
      rux_thread t = rux_runtime::block_context(b, grid, block, worker);
      block_fn(static_cast<const rux_thread&>(t), shared);
      const Shared& view = shared;
      auto fn = [&](const rux_thread& th) { thread_fn(th, view); };
      rux_runtime::run_block_threads(t, fn);
    }
  }
}

// Grid of ceil(w / 16) x ceil(h / 16) blocks for one thread per pixel.
inline dim3 rux_pixel_grid(int w, int h) {
  const unsigned gx = w > 0 ? (static_cast<unsigned>(w) + 15u) / 16u : 0u;
  const unsigned gy = h > 0 ? (static_cast<unsigned>(h) + 15u) / 16u : 0u;
  return dim3(gx, gy, 1);
}
inline dim3 rux_pixel_block() { return dim3(16, 16, 1); }

// ---------------------------------------------------------------- worker threads

#ifdef _OPENMP
#include <omp.h>
#endif

namespace rux_runtime {

// The number of worker threads later launches run on.
inline int worker_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Launches made by the calling thread run on `threads` worker threads for
// the lifetime of the object (a count below 1 leaves the count as it is);
// the previous count after, however the scope is left.  The setting is the
// calling thread's own (OpenMP keeps the thread count per thread), so
// estimations started from other threads at the same time keep theirs.
// Results never depend on the count: tests and benchmarks use this to show
// it.
class scoped_threads {
 public:
  explicit scoped_threads(int threads) : saved_(worker_threads()) { set(threads); }
  ~scoped_threads() { set(saved_); }
  scoped_threads(const scoped_threads&) = delete;
  scoped_threads& operator=(const scoped_threads&) = delete;

 private:
  static void set(int threads) {
#ifdef _OPENMP
    if (threads > 0) omp_set_num_threads(threads);
#else
    (void)threads;
#endif
  }
  int saved_;
};

}  // namespace rux_runtime
