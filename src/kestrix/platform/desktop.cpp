#include "kestrix/platform/desktop.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "kestrix/platform/process.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::platform {

namespace {

// xdg-email's exit status when it finds no e-mail program to use.
constexpr int XDG_NO_TOOL = 3;

// E-mail programs that take attachments from xdg-email, as words of their desktop file's name
// ("org.mozilla.Thunderbird.desktop"). Any other handler of mailto links (a web-mail site in the
// browser) exits 0 and drops the files without a word.
constexpr std::array<std::string_view, 4> ATTACHING_MAILERS = {"thunderbird", "evolution", "kmail", "claws"};

// Whether the desktop's handler of mailto links is one that takes attachments; false when none
// is set or xdg-mime cannot tell.
bool handler_takes_attachments(ProcessRunner& processes) {
  try {
    const auto r = processes.run({"xdg-mime", "query", "default", "x-scheme-handler/mailto"});
    if (r.exit_code != 0) return false;
    const std::string handler = util::ascii_lower(util::trim(r.out));
    return std::any_of(ATTACHING_MAILERS.begin(), ATTACHING_MAILERS.end(),
                       [&](std::string_view m) { return handler.find(m) != std::string::npos; });
  } catch (const std::system_error&) {
    return false;
  }
}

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
  if (!files.empty() && !handler_takes_attachments(processes_)) return std::nullopt;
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
