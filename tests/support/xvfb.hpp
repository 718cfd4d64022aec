// A private X display for window tests: Xvfb on a free display number, 1920x1080 at 96 dpi,
// DISPLAY set for this process while it lives, ended by its process id.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kestrix::testing {

class Xvfb {
 public:
  // Starts the server and waits until it takes connections. Throws std::runtime_error when
  // Xvfb is missing or does not start.
  explicit Xvfb(std::string screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }

  // Writes the whole screen as a PNG (xwd, then ImageMagick's convert); false when either tool
  // is missing or fails.
  bool screenshot(const std::filesystem::path& png) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kestrix::testing
