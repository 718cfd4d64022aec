/*
 * Looks up the user's folders and the running program's path and arguments from the environment,
 * the user database and /proc. An empty variable counts as unset throughout, and app_data_dir
 * falls back on home_dir.
 */
#include "kestrix/platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace kestrix::platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir() {
  if (auto home = env_text("HOME")) return *home;
  // getpwuid_r: the process may have other threads.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // A user without an entry gives 0 with found null, so both are checked. The strings of pw lie in
  // buf; the returned path copies the text before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  throw std::runtime_error("The home folder is unknown: HOME is not set.");
}

std::filesystem::path app_data_dir() {
  // APPDATA wins over XDG_CONFIG_HOME and is taken even when relative.
  if (auto appdata = env_text("APPDATA")) return *appdata;
  if (auto xdg = env_text("XDG_CONFIG_HOME")) {
    std::filesystem::path p(*xdg);
    if (p.is_absolute()) return p;  // a relative value is to be ignored
  }
  return home_dir() / ".config";
}

std::filesystem::path self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  // Each argument ends with a null byte, so "a\0\0b\0" gives "a", "" and "b": empty arguments are
  // kept, and the last null adds none.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace kestrix::platform
