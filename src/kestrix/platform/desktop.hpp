// The user's desktop: handing a message to the user's e-mail program, and showing a file in the
// file manager.
//
// Components take a Desktop& so that tests can hand in a recording fake
// (tests/support/fake_desktop.hpp); real_desktop() is the Linux one, which starts the freedesktop
// tools through a ProcessRunner with argument vectors:
//
//   e-mail   xdg-email --utf8 --subject <subject> --body <body> --attach <file> ... <address>
//            with files, only after xdg-mime query default x-scheme-handler/mailto named a
//            program known to take them (Thunderbird, Evolution, KMail, Claws Mail)
//   show     dbus-send ... org.freedesktop.FileManager1.ShowItems array:string:<file URI> string:
//            and, when that call fails, xdg-open <the file's folder>
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

class ProcessRunner;

// Results of send_mail, in the numbering of the Windows mail interface that callers were written
// for: the e-mail program took the message, the user cancelled it there, or it failed.
inline constexpr long MAIL_TAKEN = 0;
inline constexpr long MAIL_CANCELLED = 1;
inline constexpr long MAIL_FAILED = 2;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens the user's e-mail program with a new message to `to`, its subject, text and the files
  // attached in order, for the user to review and send. Blocks until the e-mail program lets go
  // (some return only when the compose window closes). files are absolute paths.
  // Returns MAIL_TAKEN, MAIL_CANCELLED or another failure code; nothing when no e-mail program
  // can be reached. Throws only on errors of this process (out of memory).
  virtual std::optional<long> send_mail(const std::string& to, const std::string& subject,
                                        const std::string& body,
                                        const std::vector<std::filesystem::path>& files) = 0;

  // Shows the file selected in the user's file manager, else opens the folder that holds it.
  // Blocks until the tools have answered; a failure is ignored and nothing is logged.
  virtual void show_file(const std::filesystem::path& path) = 0;
};

// The freedesktop tools, started through `processes`, which must outlive this object.
// Thread-safe when `processes` is.
class LinuxDesktop final : public Desktop {
 public:
  explicit LinuxDesktop(ProcessRunner& processes);

  // xdg-email's exit status 0 is MAIL_TAKEN; 3 (no e-mail program to use), a tool that cannot be
  // started, and an address beginning with "-" (it would be read as an option) give nothing;
  // with files, so does a mailto handler that is not known to take attachments (a web-mail
  // site would drop them), before xdg-email is started;
  // every other status gives MAIL_FAILED, never MAIL_CANCELLED, so that a failure of the tool
  // never reads as the user's choice.
  std::optional<long> send_mail(const std::string& to, const std::string& subject, const std::string& body,
                                const std::vector<std::filesystem::path>& files) override;
  void show_file(const std::filesystem::path& path) override;

 private:
  ProcessRunner& processes_;
};

// "file://" and the absolute form of path with every byte percent-encoded except the unreserved
// characters (letters, digits, "-", ".", "_", "~") and "/".
std::string file_uri(const std::filesystem::path& path);

// The real desktop of this process, on the real process runner. Lives for the whole process.
Desktop& real_desktop();

}  // namespace kestrix::platform
