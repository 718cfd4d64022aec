// Facts of the user's environment and of the running process, read from the operating system.
//
// Each call reads the environment again, so tests steer these by setting APPDATA, HOME and
// XDG_CONFIG_HOME for the process. Any thread may call them while no thread changes the
// environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// The value of an environment variable; nothing when it is unset or empty.
std::optional<std::string> env_text(const char* name);

// The user's home folder: $HOME, else the password database's entry for this user.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_dir();

// The user's application-data folder: $APPDATA when set (tests set it), else $XDG_CONFIG_HOME
// when it is an absolute path, else ~/.config. Nothing is created.
std::filesystem::path app_data_dir();

// The running process's executable, read from /proc/self/exe; empty when it cannot be read.
std::filesystem::path self_exe();

// The running process's command-line arguments, the program first, read from /proc/self/cmdline;
// empty when it cannot be read.
std::vector<std::string> command_line();

}  // namespace kestrix::platform
