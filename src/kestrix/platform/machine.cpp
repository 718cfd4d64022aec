/*
 * Gathers facts about the machine from small system files, uname and the CPU affinity mask. The
 * system text is built in steps: os_text collects the raw parts, pretty_name finds and unquotes
 * the distribution's name, and os_text_from joins and cuts the result. Nothing is kept between
 * calls, so each call reads afresh.
 */
#include "kestrix/platform/machine.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::platform {
namespace {

constexpr std::size_t kOsTextChars = 80;

// A file that cannot be opened and an empty one both give "", so callers move on to their next
// source either way.
std::string _read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A value of an os-release line: one double- or single-quoted text (backslash escapes inside
// double quotes), or the bare text.
std::string _unquote(std::string_view v) {
  v = util::trim_view(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps a backslash right before the closing quote as plain text instead of stepping
    // onto that quote. "a\"b" gives a"b, while "a\" gives a\.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> machine_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::string machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    try {
      const std::string text = _read(f);
      const std::string line = util::trim(text.substr(0, text.find('\n')));
      // A blank first line counts as no identity, even when later lines hold text, and the next
      // file is tried.
      if (!line.empty()) return line;
    } catch (...) {
    }
  }
  return "";
}

std::string pretty_name(std::string_view os_release) {
  for (const std::string& line : util::split(os_release, "\n")) {
    const std::string_view l = util::trim_view(line);
    if (l.starts_with("PRETTY_NAME=")) {
      // 12 is the length of "PRETTY_NAME=". An empty value does not end the search, so a later
      // line can still give the name.
      std::string v = _unquote(l.substr(12));
      if (!v.empty()) return v;
    }
  }
  return "Linux";
}

std::string os_text_from(std::string_view system, std::string_view release, std::string_view os_release) {
  const std::string text =
      std::string(system) + " " + std::string(release) + " (" + util::to_valid_utf8(pretty_name(os_release)) + ")";
  return std::string(util::utf8_prefix(text, kOsTextChars));
}

std::string os_text() {
  try {
    utsname u{};
    if (::uname(&u) != 0) return "";
    std::string release = _read("/etc/os-release");
    if (release.empty()) release = _read("/usr/lib/os-release");
    return os_text_from(u.sysname, u.release, release);
  } catch (...) {
    return "";
  }
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace kestrix::platform
