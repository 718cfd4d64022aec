/*
 * Returns the display name from the first os-release file that opens; if that one names nothing,
 * the second is not tried.
 */
#include "kestrix/platform/os_version.hpp"

#include <fstream>
#include <sstream>

#include "kestrix/platform/machine.hpp"

namespace kestrix::platform {

std::string os_version_text() {
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    return pretty_name(ss.str());
  }
  return "Linux";
}

}  // namespace kestrix::platform
