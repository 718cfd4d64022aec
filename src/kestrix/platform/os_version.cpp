#include "kestrix/platform/os_version.hpp"

#include <fstream>
#include <sstream>

#include "kestrix/util/text.hpp"

namespace kestrix::platform {

std::string os_version_from(std::string_view os_release) {
  for (std::string_view line : util::split(os_release, "\n")) {
    line = util::trim_view(line);
    if (!util::starts_with(line, "PRETTY_NAME=")) continue;
    std::string_view v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell escapes: \" \\ \$ \`
      out += v[i];
    }
    if (!out.empty()) return out;
  }
  return "Linux";
}

std::string os_version_text() {
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    return os_version_from(ss.str());
  }
  return "Linux";
}

}  // namespace kestrix::platform
