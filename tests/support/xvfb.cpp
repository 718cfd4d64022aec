/*
 * Runs a private X server as a child process and points this process's DISPLAY at it. The
 * constructor hands the server one end of a pipe, reads the display number from the other and
 * builds the display name that screenshots use. The destructor ends the child by the process id
 * kept from the spawn.
 */
#include "support/xvfb.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kestrix/platform/process.hpp"

extern char** environ;

namespace kestrix::testing {

Xvfb::Xvfb(std::string screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The child inherits the write end under this same number, since pipe() sets no close-on-exec
  // flag.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> words{"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-dpi", "96",
                                 "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("Xvfb cannot be started");
  }
  // The server writes its display number and a line end once it takes connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // With the parent's write end closed, a server that exits early gives end of file and ends the
  // loop. The 10 seconds apply to each wait for a character, not to the whole number.
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A signal can interrupt the wait, so it is repeated until the child is reaped and leaves no
  // zombie.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Xvfb::screenshot(const std::filesystem::path& png) const {
  try {
    const auto xwd = png.string() + ".xwd";
    auto& run = platform::real_processes();
    if (run.run({"xwd", "-root", "-silent", "-display", display_, "-out", xwd}).exit_code != 0) return false;
    const bool ok = run.run({"convert", "xwd:" + xwd, png.string()}).exit_code == 0;
    std::filesystem::remove(xwd);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrix::testing
