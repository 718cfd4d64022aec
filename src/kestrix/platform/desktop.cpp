#include "kestrix/platform/desktop.hpp"

#include <system_error>

#include "kestrix/platform/process.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::platform {

namespace {

// xdg-email's exit status when it finds no e-mail program to use.
constexpr int XDG_NO_TOOL = 3;

// Whether the program ran and exited with status 0; a program that cannot be started is a failure.
bool succeeds(ProcessRunner& processes, const std::vector<std::string>& argv) {
  try {
    return processes.run(argv).exit_code == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  return "file://" + util::percent_encode(abs.native());
}

LinuxDesktop::LinuxDesktop(ProcessRunner& processes) : processes_(processes) {}

std::optional<long> LinuxDesktop::send_mail(const std::string& to, const std::string& subject,
                                            const std::string& body,
                                            const std::vector<std::filesystem::path>& files) {
  if (to.starts_with('-')) return std::nullopt;
  std::vector<std::string> argv = {"xdg-email", "--utf8", "--subject", subject, "--body", body};
  for (const auto& f : files) {
    argv.emplace_back("--attach");
    argv.push_back(f.string());
  }
  argv.push_back(to);
  int status = 0;
  try {
    status = processes_.run(argv).exit_code;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (status == 0) return MAIL_TAKEN;
  if (status == XDG_NO_TOOL) return std::nullopt;
  return MAIL_FAILED;
}

void LinuxDesktop::show_file(const std::filesystem::path& path) {
  const std::vector<std::string> show = {"dbus-send",
                                         "--session",
                                         "--print-reply",
                                         "--reply-timeout=5000",
                                         "--dest=org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1.ShowItems",
                                         // dbus-send splits array items at commas; the URI has
                                         // its commas encoded.
                                         "array:string:" + file_uri(path),
                                         "string:"};
  if (succeeds(processes_, show)) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return;
  succeeds(processes_, {"xdg-open", abs.parent_path().string()});
}

Desktop& real_desktop() {
  static LinuxDesktop desktop(real_processes());
  return desktop;
}

}  // namespace kestrix::platform
