// Memory of one read, measured in a child process of its own so that its peak resident size
// belongs to that read alone. The bench that includes this defines KESTRIX_HEAP_METER_DEFINE
// before including tests/support/heap_meter.hpp.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "../tests/support/heap_meter.hpp"

namespace kestrix::bench {

struct MemoryFigures {
  long rss_before_kb = 0, rss_peak_kb = 0;  // the child's peak resident size before and after
  std::size_t heap_peak = 0;                // bytes live through operator new above the start
  std::size_t rows = 0;                     // what the read returned
};

inline long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs read() (which returns a count of rows) in a forked child and hands its figures back
// through a pipe; false when the child could not report.
template <class Read>
bool measure_in_child(Read&& read, MemoryFigures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MemoryFigures f;
    f.rss_before_kb = max_rss_kb();
    kestrix::testing::HeapMeter meter;
    f.rows = read();
    f.heap_peak = meter.peak_above_start();
    f.rss_peak_kb = max_rss_kb();
    const bool ok = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrix::bench
