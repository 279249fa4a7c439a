/*
 * Turns runtime status codes into readable reports and times device work. check_cuda behind
 * CHECK_CUDA depends on the calling thread: under rux_host::failures_throw a nonzero status
 * becomes an exception, otherwise it is printed and execution continues. rux_timer works from
 * steady_clock nanosecond readings, and both start() and elapsed() first wait for the device.
 */
#include "rux_basic_cuda.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "rux_alloc.h"

// Codes without a case, such as 52, 53 or anything above 127 other than 10000, give "<unknown>",
// so a report still shows the raw code beside the name.
const char* cuda_error_name(int status) {
  switch (status) {
    case 0: return "cudaSuccess";
    case 1: return "cudaErrorMissingConfiguration";
    case 2: return "cudaErrorMemoryAllocation";
    case 3: return "cudaErrorInitializationError";
    case 4: return "cudaErrorLaunchFailure";
    case 5: return "cudaErrorPriorLaunchFailure";
    case 6: return "cudaErrorLaunchTimeout";
    case 7: return "cudaErrorLaunchOutOfResources";
    case 8: return "cudaErrorInvalidDeviceFunction";
    case 9: return "cudaErrorInvalidConfiguration";
    case 10: return "cudaErrorInvalidDevice";
    case 11: return "cudaErrorInvalidValue";
    case 12: return "cudaErrorInvalidPitchValue";
    case 13: return "cudaErrorInvalidSymbol";
    case 14: return "cudaErrorMapBufferObjectFailed";
    case 15: return "cudaErrorUnmapBufferObjectFailed";
    case 16: return "cudaErrorInvalidHostPointer";
    case 17: return "cudaErrorInvalidDevicePointer";
    case 18: return "cudaErrorInvalidTexture";
    case 19: return "cudaErrorInvalidTextureBinding";
    case 20: return "cudaErrorInvalidChannelDescriptor";
    case 21: return "cudaErrorInvalidMemcpyDirection";
    case 22: return "cudaErrorAddressOfConstant";
    case 23: return "cudaErrorTextureFetchFailed";
    case 24: return "cudaErrorTextureNotBound";
    case 25: return "cudaErrorSynchronizationError";
    case 26: return "cudaErrorInvalidFilterSetting";
    case 27: return "cudaErrorInvalidNormSetting";
    case 28: return "cudaErrorMixedDeviceExecution";
    case 29: return "cudaErrorCudartUnloading";
    case 30: return "cudaErrorUnknown";
    case 31: return "cudaErrorNotYetImplemented";
    case 32: return "cudaErrorMemoryValueTooLarge";
    case 33: return "cudaErrorInvalidResourceHandle";
    case 34: return "cudaErrorNotReady";
    case 35: return "cudaErrorInsufficientDriver";
    case 36: return "cudaErrorSetOnActiveProcess";
    case 37: return "cudaErrorInvalidSurface";
    case 38: return "cudaErrorNoDevice";
    case 39: return "cudaErrorECCUncorrectable";
    case 40: return "cudaErrorSharedObjectSymbolNotFound";
    case 41: return "cudaErrorSharedObjectInitFailed";
    case 42: return "cudaErrorUnsupportedLimit";
    case 43: return "cudaErrorDuplicateVariableName";
    case 44: return "cudaErrorDuplicateTextureName";
    case 45: return "cudaErrorDuplicateSurfaceName";
    case 46: return "cudaErrorDevicesUnavailable";
    case 47: return "cudaErrorInvalidKernelImage";
    case 48: return "cudaErrorNoKernelImageForDevice";
    case 49: return "cudaErrorIncompatibleDriverContext";
    case 50: return "cudaErrorPeerAccessAlreadyEnabled";
    case 51: return "cudaErrorPeerAccessNotEnabled";
    case 54: return "cudaErrorDeviceAlreadyInUse";
    case 55: return "cudaErrorProfilerDisabled";
    case 56: return "cudaErrorProfilerNotInitialized";
    case 57: return "cudaErrorProfilerAlreadyStarted";
    case 58: return "cudaErrorProfilerAlreadyStopped";
    case 127: return "cudaErrorStartupFailure";
    case 10000: return "cudaErrorApiFailureBase";
    default: return "<unknown>";
  }
}

void check_cuda(int status, const char* call_text, const char* file, int line) {
  if (status == 0) return;
  if (rux_host::failures_throw_here()) {
    // A device memory failure becomes std::bad_alloc, so a caller can handle it like any host
    // allocation that fails; every other status becomes a runtime_error that quotes the call text.
    if (status == cudaErrorMemoryAllocation) throw std::bad_alloc();
    throw std::runtime_error(std::string("device call failed: ") + call_text + " (" +
                             cuda_error_name(status) + ")");
  }
  // In the non-throwing mode the report is the only trace, and the caller goes on with whatever
  // the failed call left behind.
  std::fprintf(stderr, "CUDA error at %s:%d code=%d(%s) \"%s\" \n", file, line, status,
               cuda_error_name(status), call_text);
}

namespace {
// Only differences between readings mean anything, because the steady clock's epoch is unspecified
// but the clock never goes backwards.
int64_t read_counter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void rux_timer::start() {
  // Waiting here keeps device work issued before start() out of the measured interval.
  CHECK_CUDA(cudaDeviceSynchronize());
  frequency = 1e9;  // the counter counts nanoseconds
  start_count = read_counter();
}

double rux_timer::elapsed() {
  // Waiting again pulls in all device work issued since start(); for example, counters
  // 1,500,000,000 ns apart divided by frequency 1e9 give 1.5 seconds.
  CHECK_CUDA(cudaDeviceSynchronize());
  const int64_t now = read_counter();
  return static_cast<double>(now - start_count) / frequency;
}

double rux_timer::report(const char* label) {
  const double seconds = elapsed();
  // %5.5f prints five decimals, so 1.5 seconds appears as 1.50000.
  std::printf("Running time (%s) is: %5.5f Seconds.\n", label, seconds);
  return seconds;
}
