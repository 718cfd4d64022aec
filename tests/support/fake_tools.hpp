// Desktop programs (xdg-email, dbus-send, xdg-open, ...) replaced by copies of tests/support/fake_tool
// first on PATH for as long as this object lives; each call is recorded in a folder of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace kestrix::testing {

class FakeTools {
 public:
  // Installs the named tools; PATH becomes their folder, then /usr/bin and /bin.
  explicit FakeTools(std::initializer_list<const char*> tools) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "calls");
    for (const char* tool : tools) {
      std::filesystem::copy_file(std::filesystem::path(KESTRIX_SOURCE_DIR) / "tests/support/fake_tool",
                                 dir_ / "bin" / tool);
      std::filesystem::permissions(dir_ / "bin" / tool, std::filesystem::perms::owner_all);
    }
    env_.save("PATH");
    env_.save("FAKE_TOOL_DIR");
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_TOOL_DIR", (dir_ / "calls").c_str(), 1);
  }

  std::filesystem::path bin() const { return dir_ / "bin"; }
  // The tool's later calls end with this exit status.
  void exit_with(const std::string& tool, int code) const {
    std::ofstream(dir_ / "calls" / (tool + ".exit")) << code;
  }
  // The tool's later calls print this text on standard output.
  void print(const std::string& tool, const std::string& text) const {
    std::ofstream(dir_ / "calls" / (tool + ".out")) << text;
  }
  // The arguments of the tool's last call, without the program's name.
  std::vector<std::string> args_of(const std::string& tool) const {
    std::vector<std::string> args;
    const std::string all = read_file(dir_ / "calls" / (tool + ".args"));
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(all.substr(start, end - start));
    return args;
  }
  // The tools called so far, one name a line, in order.
  std::string calls() const { return read_file(dir_ / "calls/calls"); }
  // For tools started without waiting: true once `calls` holds at least n lines.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const std::string c = calls();
      if (static_cast<std::size_t>(std::count(c.begin(), c.end(), '\n')) >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TempDir dir_{"kestrix-tools-"};
  EnvGuard env_;
};

}  // namespace kestrix::testing
