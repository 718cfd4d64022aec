#include "kestrix/logging.hpp"

#include <cstdio>

namespace kestrix::logging {

// Placeholder sink until the log set-up lands: warnings and above to standard error.
void Logger::log(Level level, std::string_view message) const {
  if (level >= Level::warning) {
    std::fprintf(stderr, "%s: %.*s\n", name_.c_str(), static_cast<int>(message.size()), message.data());
  }
}

}  // namespace kestrix::logging
