// Files in tests: a private temporary folder, and a whole file read as bytes.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <system_error>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrix/util/fs.hpp"

namespace kestrix::testing {

// The whole file, byte for byte; "" when it does not exist or cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process id that is surely gone: that of a child that has ended and been reaped (a writer
// that left its temporary files behind). -1 when no child could be made.
inline pid_t gone_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child < 0 || ::waitpid(child, nullptr, 0) != child) return -1;
  return child;
}

// Whether p lies in the NinjaTrader 8 DAILY set that an export replaced: it waits beside the new
// set in a hidden folder ".DAILY.old.<pid>.<n>.<hex>" until the next run frees it, and is no
// part of what an export wrote.
inline bool in_replaced_daily_set(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (part.native().starts_with(".DAILY.old.")) return true;
  return false;
}

// A private temporary folder for one test, removed with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrix-test-") : path_(util::make_private_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Remembers environment variables as they were and puts them back (and re-reads the time zone)
// when it ends.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() { restore(); }

  // Remembers name's current value (or its absence); restore puts back the earliest one kept.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    saved_.clear();
    ::tzset();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrix::testing
