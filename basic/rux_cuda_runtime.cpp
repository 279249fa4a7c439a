#include "rux_cuda_runtime.h"

#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Live device allocations: start address -> size in bytes.  Neither the
// table nor its lock is ever destroyed, so objects with static storage may
// free device memory during program exit, in any order.
std::mutex& table_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::map<uintptr_t, size_t>& allocations() {
  static auto* table = new std::map<uintptr_t, size_t>;
  return *table;
}

constexpr size_t kAlignment = 64;
constexpr size_t kPitchAlignment = 256;

bool inside_allocation_locked(const void* p, size_t bytes) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto& table = allocations();
  auto it = table.upper_bound(a);
  if (it == table.begin()) return false;
  --it;
  const uintptr_t begin = it->first;
  const size_t size = it->second;
  if (a < begin) return false;
  const size_t skip = a - begin;
  return skip <= size && bytes <= size - skip;
}

bool is_device(cudaMemcpyKind kind, bool destination) {
  switch (kind) {
    case cudaMemcpyHostToDevice: return destination;
    case cudaMemcpyDeviceToHost: return !destination;
    case cudaMemcpyDeviceToDevice: return true;
    default: return false;
  }
}

// Bytes spanned by `rows` rows of `row_bytes` each, `pitch` apart; false on overflow.
bool span_bytes(size_t pitch, size_t row_bytes, size_t rows, size_t* out) {
  if (rows == 0 || row_bytes == 0) {
    *out = 0;
    return true;
  }
  const size_t full = rows - 1;
  if (pitch != 0 && full > (SIZE_MAX - row_bytes) / pitch) return false;
  *out = full * pitch + row_bytes;
  return true;
}

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return cudaErrorInvalidValue;
  // The device is the CPU, so a GPU selection (CUDA_VISIBLE_DEVICES) does
  // not hide it.  PMFLOW_HIDE_DEVICE (set, non-empty and not "0") does, so
  // that the no-device path can be tested.
  const char* hide = std::getenv("PMFLOW_HIDE_DEVICE");
  if (hide != nullptr && hide[0] != '\0' && std::strcmp(hide, "0") != 0) {
    *count = 0;
    return cudaErrorNoDevice;
  }
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** p, size_t bytes) {
  if (p == nullptr) return cudaErrorInvalidValue;
  *p = nullptr;
  if (bytes == 0) return cudaSuccess;
  if (bytes > SIZE_MAX - kAlignment) return cudaErrorMemoryAllocation;
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* block = std::aligned_alloc(kAlignment, rounded);
  if (block == nullptr) return cudaErrorMemoryAllocation;
  // Device memory is committed when it is allocated: touching every page
  // here keeps page faults out of the kernels that first write the buffer,
  // where they were a noticeable part of an estimation.  It also gives
  // every allocation defined contents, zero.
  std::memset(block, 0, rounded);
  std::lock_guard<std::mutex> lock(table_mutex());
  allocations()[reinterpret_cast<uintptr_t>(block)] = bytes;
  *p = block;
  return cudaSuccess;
}

cudaError_t cudaMallocPitch(void** p, size_t* pitch, size_t row_bytes, size_t rows) {
  if (p == nullptr || pitch == nullptr) return cudaErrorInvalidValue;
  *p = nullptr;
  if (row_bytes > SIZE_MAX - kPitchAlignment) return cudaErrorMemoryAllocation;
  const size_t padded = (row_bytes + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  *pitch = padded == 0 ? kPitchAlignment : padded;
  if (rows != 0 && *pitch > SIZE_MAX / rows) return cudaErrorMemoryAllocation;
  return cudaMalloc(p, *pitch * rows * (row_bytes == 0 ? 0 : 1));
}

cudaError_t cudaFree(void* p) {
  if (p == nullptr) return cudaSuccess;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto& table = allocations();
    auto it = table.find(reinterpret_cast<uintptr_t>(p));
    if (it == table.end()) return cudaErrorInvalidDevicePointer;
    table.erase(it);
  }
  std::free(p);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  return cudaMemcpy2D(dst, bytes, src, bytes, bytes, 1, kind);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                         size_t row_bytes, size_t rows, cudaMemcpyKind kind) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToHost &&
      kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyHostToHost) {
    return cudaErrorInvalidMemcpyDirection;
  }
  if (row_bytes == 0 || rows == 0) return cudaSuccess;
  if (dst_pitch < row_bytes || src_pitch < row_bytes) return cudaErrorInvalidPitchValue;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  size_t dst_span = 0;
  size_t src_span = 0;
  if (!span_bytes(dst_pitch, row_bytes, rows, &dst_span) ||
      !span_bytes(src_pitch, row_bytes, rows, &src_span)) {
    return cudaErrorInvalidValue;
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (is_device(kind, true) && !inside_allocation_locked(dst, dst_span)) {
      return cudaErrorInvalidValue;
    }
    if (is_device(kind, false) && !inside_allocation_locked(src, src_span)) {
      return cudaErrorInvalidValue;
    }
  }
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t y = 0; y < rows; ++y) {
    std::memmove(d + y * dst_pitch, s + y * src_pitch, row_bytes);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  return cudaChannelFormatDesc{x, y, z, w, f};
}

namespace rux_runtime {

bool device_range_ok(const void* p, size_t bytes) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return inside_allocation_locked(p, bytes);
}

size_t live_allocations() {
  std::lock_guard<std::mutex> lock(table_mutex());
  return allocations().size();
}

cudaError_t check_texture_binding(const void* dev_ptr, size_t elem_size,
                                  const cudaChannelFormatDesc& desc, size_t width, size_t height,
                                  size_t pitch_bytes, int normalized,
                                  cudaTextureFilterMode filter,
                                  const cudaTextureAddressMode* address) {
  const int bits = desc.x + desc.y + desc.z + desc.w;
  if (desc.x < 0 || desc.y < 0 || desc.z < 0 || desc.w < 0 ||
      static_cast<size_t>(bits) != elem_size * 8) {
    return cudaErrorInvalidChannelDescriptor;
  }
  // Integer channels of any width; float channels only of 16 or 32 bits.
  if (desc.f == cudaChannelFormatKindNone) return cudaErrorInvalidChannelDescriptor;
  if (desc.f == cudaChannelFormatKindFloat) {
    for (const int channel_bits : {desc.x, desc.y, desc.z, desc.w}) {
      if (channel_bits != 0 && channel_bits != 16 && channel_bits != 32) {
        return cudaErrorInvalidChannelDescriptor;
      }
    }
  }
  if (normalized != 0) return cudaErrorInvalidNormSetting;
  if (filter != cudaFilterModePoint) return cudaErrorInvalidFilterSetting;
  if (address[0] != cudaAddressModeClamp || address[1] != cudaAddressModeClamp) {
    return cudaErrorInvalidValue;
  }
  if (width == 0 || height == 0 || width > 65536 || height > 65536) return cudaErrorInvalidValue;
  if (pitch_bytes % elem_size != 0 || pitch_bytes < width * elem_size) {
    return cudaErrorInvalidPitchValue;
  }
  size_t span = 0;
  if (!span_bytes(pitch_bytes, width * elem_size, height, &span)) return cudaErrorInvalidValue;
  if (dev_ptr == nullptr || !device_range_ok(dev_ptr, span)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace rux_runtime

// ---------------------------------------------------------------- how idle workers wait

namespace rux_runtime {

bool user_chose_wait() {
  return std::getenv(kWaitPolicyVariable) != nullptr || std::getenv(kSpinCountVariable) != nullptr;
}

void start_with_default_wait(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || user_chose_wait()) return;
  // valgrind runs a program it starts through its preloaded core; a new
  // start of the program would run outside the tool.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) return;
  if (setenv(kWaitPolicyVariable, kDefaultWaitPolicy, 0) != 0) return;
  // The variable is set now, so the new start returns at once from here.
  execv("/proc/self/exe", argv);
  unsetenv(kWaitPolicyVariable);
}

}  // namespace rux_runtime

// ---------------------------------------------------------------- worker threads and their scratch

namespace {

// True when each of the enclosing parallel levels 1 .. `levels` runs one
// thread, so that the calling thread is the only one at those levels.
bool alone_in_levels(int levels) {
  for (int l = 1; l <= levels; ++l) {
    if (omp_get_team_size(l) > 1) return false;
  }
  return true;
}

}  // namespace

namespace rux_runtime {

int worker_count() {
  const int n = omp_get_max_threads();
  return n > 0 ? n : 1;
}

int worker_index() {
  // Every level above the launch's own must be a team of one thread.
  return alone_in_levels(omp_get_level() - 1) ? omp_get_thread_num() : -1;
}

}  // namespace rux_runtime

rux_worker_scratch::~rux_worker_scratch() { release(); }

void rux_worker_scratch::release() {
  for (int i = 0; i < count_; ++i) std::free(blocks_[i]);
  std::free(blocks_);
  blocks_ = nullptr;
  count_ = 0;
  bytes_ = 0;
}

bool rux_worker_scratch::reserve(size_t bytes) {
  if (!alone_in_levels(omp_get_level())) return false;
  const int workers = rux_runtime::worker_count();
  if (workers <= count_ && bytes <= bytes_) return true;
  if (bytes < bytes_) bytes = bytes_;
  if (bytes > SIZE_MAX - kAlignment) {
    release();
    return false;
  }
  const size_t rounded =
      bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
  const int count = workers > count_ ? workers : count_;
  // Blocks that are large enough stay; the others are replaced.
  void** blocks = static_cast<void**>(std::calloc(static_cast<size_t>(count), sizeof(void*)));
  if (blocks == nullptr) {
    release();
    return false;
  }
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    if (i < count_ && rounded == bytes_) {
      blocks[i] = blocks_[i];
      blocks_[i] = nullptr;
      continue;
    }
    blocks[i] = std::aligned_alloc(kAlignment, rounded);
    if (blocks[i] == nullptr) {
      ok = false;
      break;
    }
    std::memset(blocks[i], 0, rounded);
  }
  release();
  if (!ok) {
    for (int i = 0; i < count; ++i) std::free(blocks[i]);
    std::free(blocks);
    return false;
  }
  blocks_ = blocks;
  count_ = count;
  bytes_ = rounded;
  return true;
}
