#include "kestrix/platform/opener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrix::platform {
namespace {

class XdgOpener final : public Opener {
 public:
  // Starts "xdg-open target" in a grandchild: the child forks it and ends at once, so the
  // grandchild belongs to init, which reaps it; this process waits only for the short-lived child.
  // A close-on-exec pipe tells whether the grandchild's exec worked: it closes without a word on
  // success and carries errno on failure (no such program, an argument too long for the system).
  void open(const std::string& target) override {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(target.c_str()), nullptr};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      throw std::system_error(err, std::generic_category(), "fork");
    }
    if (child == 0) {
      ::close(pipe_fds[0]);
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::execvp(argv[0], argv.data());
        const int err = errno;
        [[maybe_unused]] const auto n = ::write(pipe_fds[1], &err, sizeof err);
        ::_exit(127);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::system_error(EAGAIN, std::generic_category(), "could not start xdg-open");
    if (got == static_cast<ssize_t>(sizeof exec_error))
      throw std::system_error(exec_error, std::generic_category(), "could not start xdg-open");
  }
};

}  // namespace

Opener& real_opener() {
  static XdgOpener opener;
  return opener;
}

void open_path(Opener& opener, const std::filesystem::path& path) {
  opener.open(std::filesystem::absolute(path).lexically_normal().string());
}

void open_url(Opener& opener, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("mailto:") && !url.starts_with("file:"))
    throw std::invalid_argument("not an address this program opens: " + url);
  opener.open(url);
}

}  // namespace kestrix::platform
