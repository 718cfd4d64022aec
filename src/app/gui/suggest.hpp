// The Write / suggest form: a message to the maker with the user's files, handed to the user's
// e-mail program, a web-mail compose page, a mailto link or the clipboard. Nothing is ever sent by
// the program itself.
//
// The texts (subject, body, attachments line, links, boxes) are pure functions below, so that
// tests compare them byte for byte. SuggestForm is one open form; MainWindow::suggest makes it
// and keeps it until its window is destroyed.
//
// Thread: everything here runs on the window's thread, except the e-mail program's hand-off,
// which runs on a thread of its own and answers with a msg::MapiDone on the window's queue.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::gui {

class MainWindow;

// The kinds of the Type list, in list order.
inline constexpr std::array<std::string_view, 6> SUGGEST_KINDS = {
    "Idea / suggestion", "Problem / bug", "Question", "Data looks wrong", "Health report", "Praise"};
inline constexpr std::string_view DEFAULT_KIND = "Idea / suggestion";

// The web-mail compose pages (scheme and host).
inline constexpr std::string_view GMAIL_BASE = "https://mail.google.com";
inline constexpr std::string_view OUTLOOK_BASE = "https://outlook.live.com";

// The callback's result code when no e-mail program could be reached (the mailer's "none").
inline constexpr int MAIL_NONE = -1;

struct MailMessage {
  std::string subject, body;
  friend bool operator==(const MailMessage&, const MailMessage&) = default;
};

// What the form holds when the user sends or copies.
struct FormFields {
  std::string message, name, mail;
  std::string kind{DEFAULT_KIND};
  bool info = true;  // add the system line
};

// The facts of the system line.
struct SystemFacts {
  std::string install_id, os_text;
  std::vector<std::string> exchanges;  // ticked, in order
  std::vector<std::string> formats;    // ticked format keys, in the settings' order
};

// "Corvantis Daybook 1.3.24 (install ID …) on <os>; exchanges: NSE, BSE; formats: nt8, csv",
// "-" for no exchange, nothing after "formats: " for no format.
std::string system_line(const SystemFacts& facts);

// The subject and body of a message; nothing when the message is blank (white space only).
// `system` is asked only when the info tick is set and the message is not blank.
std::optional<MailMessage> compose_message(const FormFields& fields, const std::function<std::string()>& system);

// The message box's text at opening for a prefilled report; "" for none.
std::string prefilled_message(const std::string& prefill);

// Whether choosing the kind ticks the extras (today's log and the health report).
bool kind_ticks_extras(std::string_view kind);
// Whether a form opened with this kind starts with the extras ticked.
bool kind_starts_with_extras(std::string_view kind);

// The attachments line for the user's own files.
std::string attachments_line(const std::vector<std::string>& files);

// The link of a route: "gmail", "outlook", anything else a mailto link.
std::string web_compose(std::string_view via, std::string_view to, std::string_view subject, std::string_view body);

// The texts of the hand-off's boxes; zip_name is the zip's file name, "" when none was made.
std::string clipboard_text(std::string_view to, const MailMessage& m);
std::string ready_text(const std::string& zip_name);
std::string not_opened_text(std::string_view to, const std::string& zip_name);
std::string copied_text(std::string_view to, const std::string& zip_name);

// Opens the link of `via` for the message and hands the files on as a zip shown in the file
// manager; the boxes are owned by `owner`. The zip is written first: an error while writing it
// reaches the caller before any link is opened.
void open_with_zip(MainWindow& w, const std::string& via, const MailMessage& m, const std::vector<std::string>& files,
                   const std::string& owner);

// One open form. Made by MainWindow::suggest; lives until its window is destroyed.
class SuggestForm : public std::enable_shared_from_this<SuggestForm> {
 public:
  // Builds and shows the form; `id` makes its widget, variable and command names unique.
  static std::shared_ptr<SuggestForm> open(MainWindow& w, int id, const std::string& prefill,
                                           const std::string& kind_default);

  SuggestForm(MainWindow& w, int id);
  SuggestForm(const SuggestForm&) = delete;
  SuggestForm& operator=(const SuggestForm&) = delete;

  const std::string win;                 // the top-level window
  std::vector<std::string> files;        // the user's files, in the order added, each once

  void show_files();
  void add_files();
  void clear_files();
  // Tells the user and gives nothing when the message is blank.
  std::optional<MailMessage> compose();
  // The user's files plus the extras; tells the user and gives nothing when they are too large.
  std::optional<std::vector<std::string>> attachments();
  void send(const std::string& via);
  void copy();

  // Tcl variable and widget names, for tests.
  std::string var(std::string_view key) const;
  std::string message_box() const { return win + ".f.msg"; }

 private:
  void build(const std::string& prefill, const std::string& kind_default);
  void build_attachments(const std::string& parent);
  void build_send_row(const std::string& parent);
  void on_kind();
  std::string command(const std::string& name, std::function<void(SuggestForm&)> fn);
  FormFields fields();

  MainWindow& w_;
  const std::string vars_;  // the Tcl array of the form's variables
  const std::string cmd_;   // prefix of the form's Tcl commands
};

}  // namespace kestrix::gui
