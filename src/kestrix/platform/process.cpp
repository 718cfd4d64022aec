/*
 * Runs a child program to its end, feeding its standard input and collecting both output streams
 * over three pipes. run makes the pipes, spawn gives the child its ends, exchange moves the bytes
 * in one poll loop, and wait_for reaps the child. The order matters: an output reads as ended only
 * once all copies of its write end are closed, and the child is normally waited for after its
 * output is drained, so a full pipe cannot hold it up forever.
 */
#include "kestrix/platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "kestrix/util/fs.hpp"

extern char** environ;

namespace kestrix::platform {
namespace {

[[noreturn]] void throw_errno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

using util::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC is set as the pipe is made, so a program started by another thread at the same
  // moment cannot inherit an end and keep a stream open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Pipe p;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return p;
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks SIGPIPE on the calling thread while it writes to the child, so that a child that
// stops reading gives EPIPE instead of ending this process; a SIGPIPE raised meanwhile is
// taken off the thread before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending beforehand is not ours to remove; the destructor leaves it for
    // its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlock() {
    if (got_epipe_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout takes a pending signal without waiting for one; when none is there the
      // call fails with EAGAIN and the loop ends.
      while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { got_epipe_ = true; }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

pid_t spawn(const std::vector<std::string>& argv, Pipe& in, Pipe& out, Pipe& err) {
  SpawnSetup setup;
  // The copies made by dup2 lack close-on-exec, so streams 0 to 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
  // The child starts with nothing blocked and SIGPIPE at its default, whatever this thread has.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipe_only);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to argv's own strings, which must stay unchanged until posix_spawnp
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
  return pid;
}

// Feeds input and drains both outputs until the child has closed its ends.
void exchange(std::string_view input, UniqueFd& in_w, UniqueFd& out_r, UniqueFd& err_r, ProcessResult& result) {
  SigpipeBlock block;
  // With nothing to send, closing at once gives the child end of input. Otherwise the pipe must
  // not block: a large write could wait on a child that is itself stuck on a full output pipe.
  if (input.empty()) in_w.reset();
  else ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  char buf[16384];
  // Only the outputs keep the loop going, so unsent input is dropped once both have ended. A
  // descendant of the child that inherited an output keeps it open, and the loop with it.
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    // poll skips negative descriptors and reports no events for them, so closed ends can stay in
    // the array and the indexes stay fixed.
    pollfd fds[3] = {{in_w.get(), POLLOUT, 0}, {out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (in_w.get() >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in_w.get(), input.data() + written, input.size() - written);  // the child's pipe
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) block.note_epipe();
      // A full pipe or an interruption is tried again in the next round. Other errors give up the
      // input but go on collecting output.
      const bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || written == input.size()) in_w.reset();
    }
    UniqueFd* sources[2] = {&out_r, &err_r};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and only the read
      // returning 0 closes the end.
      if (sources[i]->get() < 0 || fds[i + 1].revents == 0) continue;
      const ssize_t n = ::read(sources[i]->get(), buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) sources[i]->reset();
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, which looks the same as a child that exits with 137
  // itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class RealProcesses final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, std::string_view input) override {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program given");
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    const pid_t pid = spawn(argv, in, out, err);
    // The child holds its own copies now; ours would keep the streams from ending.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ProcessResult result;
    try {
      exchange(input, in.write, out.read, err.read, result);
    } catch (...) {
      // Closing our ends first lets a child blocked on a pipe get an end or an error instead of
      // waiting forever; it is then reaped so that no zombie stays behind.
      in.write.reset();
      out.read.reset();
      err.read.reset();
      wait_for(pid);
      throw;
    }
    result.exit_code = wait_for(pid);
    return result;
  }
};

}  // namespace

ProcessRunner& real_processes() {
  static RealProcesses runner;
  return runner;
}

}  // namespace kestrix::platform
