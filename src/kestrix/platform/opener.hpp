// Opening files, folders and web addresses with the user's default programs.
//
// Components that open things take an Opener& so that tests can hand in a fake that records the
// targets. The real opener hands each target to "xdg-open" as one argument of an argument
// vector and does not wait for the program it starts.
#pragma once

#include <filesystem>
#include <string>

namespace kestrix::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (an absolute path or a checked address) to the desktop's opener and returns
  // as soon as it is started. Throws std::system_error when the opener cannot be started.
  virtual void open(const std::string& target) = 0;
};

// The real opener. Thread-safe; lives for the whole process.
Opener& real_opener();

// Opens a file or folder: the path is made absolute first, so that no path reads as an option.
void open_path(Opener& opener, const std::filesystem::path& path);

// Opens a web address in the default browser. Only "https://" addresses, "mailto:" addresses and
// "file:" addresses are handed on; any other throws std::invalid_argument and opens nothing.
void open_url(Opener& opener, const std::string& url);

}  // namespace kestrix::platform
