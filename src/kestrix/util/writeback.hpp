// The writeback thread: one thread of the process that starts the writing of hinted files to the
// drive (Disk::start_writeback), so that a flush later finds their bytes written and a writer
// does not wait for the drive.
//
// Who starts it: main, first thing, while the process has no other thread, by making the one
// WritebackThread; nothing else starts it (a test makes its own). Who stops it: that owner's
// destructor, which stops the thread and joins it before main returns; hints given before it was
// made or after it stopped, and those still queued then, are dropped and the system writes those
// files in its own time. Who sees its errors: the flush that follows. A failed start of writing
// (EIO) is kept for the file system of the file, and take_writeback_error hands it, once, to the
// next flush of that file system, which then fails as a failed syncfs would: no error of the
// thread is lost, and none is reported twice.
//
// hint_writeback and take_writeback_error may be called from any thread at any time, also
// during exit: the state they use is never destroyed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <system_error>
#include <thread>

#include "kestrix/util/disk.hpp"

namespace kestrix::util {

// Hands the file open on fd to the writeback thread, which starts writing its new bytes to the
// drive soon. Only a hint: the bytes are in the file either way. The thread holds a copy of the
// descriptor until then; once as many copies wait as a quarter of the process's limit of open
// files allows (at most WRITEBACK_QUEUE), or while no WritebackThread runs, the file is left to
// the system.
void hint_writeback(int fd);
inline constexpr std::size_t WRITEBACK_QUEUE = 4096;

// The first error the writeback thread met starting the writing of a file on the file system
// `dev` since the last call for it (empty when none), and forgets it: for the flush of that file
// system, which reports it as its own failure.
std::error_code take_writeback_error(dev_t dev);

// The owner of the writeback thread: makes it (and room for its copies of descriptors, see
// below) and, when destroyed, stops it and joins it. The thread starts the writing through
// `disk`, which must outlive this owner (a test's stand-in disk is declared before it).
// REQUIRES: no other WritebackThread lives. Make it while the process has no other thread: it
// grows the process's table of descriptors at once for the copies (and
// DESCRIPTORS_BESIDE_COPIES more), which later, with the export's threads running, would hold
// every open of theirs for a while. Without a thread to be had, hints are left to the system.
class WritebackThread {
 public:
  explicit WritebackThread(Disk& disk = system_disk());
  ~WritebackThread();
  WritebackThread(const WritebackThread&) = delete;
  WritebackThread& operator=(const WritebackThread&) = delete;

  // Waits until every hint given so far has been taken up (its error, if any, kept). For tests.
  void wait_until_idle();

 private:
  std::thread thread_;
};
inline constexpr std::size_t DESCRIPTORS_BESIDE_COPIES = 256;

}  // namespace kestrix::util
