#include "kestrix/util/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace kestrix::util {

namespace {

// The allocator's own default: free memory above the top of a heap beyond this goes back.
constexpr int TRIM_DEFAULT = 128 * 1024;
// While kept: far above anything the program holds at once.
constexpr int TRIM_KEPT = 1 << 30;

std::mutex g_mu;
int g_kept = 0;  // GUARDED_BY(g_mu)

}  // namespace

FreedMemoryKept::FreedMemoryKept() {
  std::lock_guard lock(g_mu);
  if (g_kept++ == 0) mallopt(M_TRIM_THRESHOLD, TRIM_KEPT);
}

FreedMemoryKept::~FreedMemoryKept() {
  std::lock_guard lock(g_mu);
  if (--g_kept == 0) {
    mallopt(M_TRIM_THRESHOLD, TRIM_DEFAULT);
    malloc_trim(0);
  }
}

}  // namespace kestrix::util
