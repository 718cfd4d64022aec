#include "kestrix/util/writeback.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace kestrix::util {

namespace {

// What the writeback thread and its callers share. Never destroyed: writers still writing at
// exit may hint after main's owner is gone, and find the thread stopped.
struct State {
  std::mutex mu;
  std::condition_variable ready;  // a hint queued, or the thread told to stop
  std::condition_variable idle;   // the queue empty and no hint in hand
  // State below is protected by mu.
  bool running = false;           // a WritebackThread lives and its thread takes hints
  bool busy = false;              // the thread holds a hint taken from the queue
  std::size_t cap = WRITEBACK_QUEUE;
  std::deque<int> queue;          // copies of the hinted descriptors, oldest first
  std::map<dev_t, int> errors;    // file system -> the first error met since it was taken
};

State& state() {
  static State* s = new State;
  return *s;
}

// Whether a failed start of writing with err may mean that written bytes did not reach the
// drive. The others say only that the call did not apply or could not be made now, and the
// system writes the file in its time as after any hint not taken up.
bool data_at_risk(int err) {
  return err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP && err != ENOMEM && err != EBADF;
}

void run(Disk& disk) {
  State& s = state();
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(s.mu);
      s.busy = false;
      s.idle.notify_all();
      s.ready.wait(lock, [&] { return !s.queue.empty() || !s.running; });
      if (!s.running) return;
      fd = s.queue.front();
      s.queue.pop_front();
      s.busy = true;
    }
    if (disk.start_writeback(fd) != 0 && data_at_risk(errno)) {
      const int err = errno;
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        const std::lock_guard lock(s.mu);
        s.errors.try_emplace(st.st_dev, err);
      }
    }
    ::close(fd);
  }
}

// Room in the process's table of descriptors for `copies` and the files open besides them,
// made at once. The system grows the table when a descriptor is numbered past its end, and while
// other threads run it first waits for all of them to pass a quiet point (tens of milliseconds
// here), holding every other thread's open meanwhile; the copies would grow it several times in
// one evening. Done before the writeback thread starts, it needs no such wait when this is the
// process's only thread. The table never shrinks, so the descriptor taken for it is given back
// at once.
void grow_descriptor_table(std::size_t copies, const struct rlimit& files) {
  std::size_t want = copies + DESCRIPTORS_BESIDE_COPIES;
  if (files.rlim_cur != RLIM_INFINITY) want = std::min<std::size_t>(want, static_cast<std::size_t>(files.rlim_cur));
  if (want <= 1) return;
  for (int fd = 0; fd <= 2; ++fd) {  // any open descriptor will do as the one copied
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
    if (high >= 0) {
      ::close(high);
      return;
    }
    if (errno != EBADF) return;
  }
}

// Closes the copies still queued; a hint not taken up is left to the system.
void drop_queue(State& s) {
  for (const int fd : s.queue) ::close(fd);
  s.queue.clear();
}

}  // namespace

void hint_writeback(int fd) {
  State& s = state();
  {
    const std::lock_guard lock(s.mu);
    if (!s.running || s.queue.size() >= s.cap) return;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  {
    const std::lock_guard lock(s.mu);
    if (s.running && s.queue.size() < s.cap) {
      s.queue.push_back(copy);
      s.ready.notify_one();
      return;
    }
  }
  ::close(copy);
}

std::error_code take_writeback_error(dev_t dev) {
  State& s = state();
  const std::lock_guard lock(s.mu);
  const auto it = s.errors.find(dev);
  if (it == s.errors.end()) return {};
  const std::error_code err(it->second, std::generic_category());
  s.errors.erase(it);
  return err;
}

WritebackThread::WritebackThread(Disk& disk) {
  State& s = state();
  // The copies waiting never take more than a quarter of the descriptors the process may open.
  std::size_t cap = WRITEBACK_QUEUE;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(files.rlim_cur / 4));
  grow_descriptor_table(cap, files);
  {
    const std::lock_guard lock(s.mu);
    s.cap = cap;
    s.running = true;
  }
  try {
    thread_ = std::thread([&disk] { run(disk); });
  } catch (const std::system_error&) {  // no thread: the system writes the files in its time
    const std::lock_guard lock(s.mu);
    s.running = false;
  }
}

WritebackThread::~WritebackThread() {
  State& s = state();
  {
    const std::lock_guard lock(s.mu);
    s.running = false;
    drop_queue(s);
  }
  s.ready.notify_all();
  s.idle.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WritebackThread::wait_until_idle() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return !s.running || (s.queue.empty() && !s.busy); });
}

}  // namespace kestrix::util
