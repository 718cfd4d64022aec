/*
 * Turns what the user typed into a ready message and hands it on by one of two paths. Both send
 * and copy first run compose and then attachments, and stop when either gives nothing, so a blank
 * message or too large a set of files goes nowhere. Mail app sends with files run on a separate
 * thread, and the answer returns through the window's queue to mapi_done, which runs the callback
 * stored in pending; all other sends open a link at once. The form's state lives in a Tcl array
 * and in its files list. The window's map of forms owns each form, while commands and callbacks
 * hold it weakly.
 */
#include "app/gui/suggest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <thread>

#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/online/mailer.hpp"
#include "kestrix/platform/machine.hpp"
#include "kestrix/product.hpp"
#include "kestrix/online/usage.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {

namespace fs = std::filesystem;

namespace {

// Files the user names in the form: at most this many by name in the attachments line.
constexpr std::size_t NAMED_FILES = 6;

mailer::Paths to_paths(const std::vector<std::string>& files) { return mailer::Paths(files.begin(), files.end()); }

std::string recipient() { return std::string(SUGGEST_EMAIL); }

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// ---- Texts -------------------------------------------------------------------------------------

std::string system_line(const SystemFacts& f) {
  return fmt::format("{} {} (install ID {}) on {}; exchanges: {}; formats: {}", APP_NAME, VERSION, f.install_id,
                     f.os_text, f.exchanges.empty() ? "-" : util::join(f.exchanges, ", "),
                     util::join(f.formats, ", "));
}

// Surrounding white space is trimmed first, so a message of blanks alone counts as empty. Message
// "Hi" with name "Ann", no address and the info tick off gives the body "Hi", an empty line and
// "Name: Ann"; a blank name or address leaves out its whole line.
std::optional<MailMessage> compose_message(const FormFields& fields, const std::function<std::string()>& system) {
  const std::string message = util::trim(fields.message);
  if (message.empty()) return std::nullopt;
  std::string body = message + "\n\n";
  if (const auto name = util::trim(fields.name); !name.empty()) body += "Name: " + name + "\n";
  if (const auto mail = util::trim(fields.mail); !mail.empty()) body += "Reply to: " + mail + "\n";
  if (fields.info) body += system() + "\n";
  return MailMessage{fmt::format("[{}] {}", APP_NAME, fields.kind), std::move(body)};
}

std::string prefilled_message(const std::string& prefill) {
  return prefill.empty() ? std::string() : "(Add a note here if you like.)\n\n" + prefill;
}

// Differs on purpose of use from the next function: "Data looks wrong" ticks the extras when
// chosen in an open form but not when a form opens with it, and "Health report" does the reverse.
// The texts must match the entries of SUGGEST_KINDS exactly.
bool kind_ticks_extras(std::string_view kind) { return kind == "Problem / bug" || kind == "Data looks wrong"; }

bool kind_starts_with_extras(std::string_view kind) { return kind == "Problem / bug" || kind == "Health report"; }

std::string attachments_line(const std::vector<std::string>& files) {
  if (files.empty()) return "No files attached";
  // The size covers every file, also those beyond the ones named. Eight files of 2,500,000 bytes
  // together read "8 file(s), 2.5 MB: ", six names, then " and 2 more"; a megabyte here is a
  // million bytes. The extras are not in this sum, so attachments() can still refuse a list that
  // shows no warning here.
  const std::uint64_t total = mailer::total_size(to_paths(files));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size() && i < NAMED_FILES; ++i) names.push_back(file_name(files[i]));
  std::string line = fmt::format("{} file(s), {:.1f} MB: {}", files.size(), static_cast<double>(total) / 1e6,
                                 util::join(names, ", "));
  if (files.size() > NAMED_FILES) line += fmt::format(" and {} more", files.size() - NAMED_FILES);
  if (total > mailer::MAX_TOTAL) line += "   - too large for e-mail, please remove some";
  return line;
}

std::string web_compose(std::string_view via, std::string_view to, std::string_view subject, std::string_view body) {
  // Subject and body are free text: without encoding, an "&" or a line break in them would cut the
  // link's parameters apart.
  const auto enc = [](std::string_view s) { return util::percent_encode(s); };
  if (via == "gmail")
    return fmt::format("{}/mail/?view=cm&fs=1&to={}&su={}&body={}", GMAIL_BASE, enc(to), enc(subject), enc(body));
  if (via == "outlook")
    return fmt::format("{}/mail/0/deeplink/compose?to={}&subject={}&body={}", OUTLOOK_BASE, enc(to), enc(subject),
                       enc(body));
  // Every other route ends here, including "app", which send passes on when there are no files or
  // the e-mail program gave no result.
  return fmt::format("mailto:{}?subject={}&body={}", to, enc(subject), enc(body));
}

// The address and subject go into the text itself, because a paste into an e-mail's body carries
// nothing else along.
std::string clipboard_text(std::string_view to, const MailMessage& m) {
  return fmt::format("To: {}\nSubject: {}\n\n{}", to, m.subject, m.body);
}

std::string ready_text(const std::string& zip_name) {
  if (zip_name.empty()) return "Your message is ready in a new e-mail - just click Send there. Thank you!";
  return "Your e-mail is ready. One more step for the attachments:\n\nDrag the file\n" + zip_name +
         "\nfrom the folder that just opened into your e-mail (or use its Attach button), then click Send. Thank you!";
}

std::string not_opened_text(std::string_view to, const std::string& zip_name) {
  std::string text = fmt::format(
      "The e-mail could not be opened on this PC.\n\nPlease click \"Copy text\" and paste the message into any "
      "e-mail to {}.",
      to);
  if (!zip_name.empty()) text += "\n\nThen attach the file\n" + zip_name + "\nfrom the folder that just opened.";
  return text;
}

std::string copied_text(std::string_view to, const std::string& zip_name) {
  std::string text = fmt::format("Copied. Paste it into any e-mail to {} (or a WhatsApp message to us).", to);
  if (!zip_name.empty()) text += "\n\nAttach the file " + zip_name + " from the folder that just opened.";
  return text;
}

// ---- Hand-off ----------------------------------------------------------------------------------

void open_with_zip(MainWindow& w, const std::string& via, const MailMessage& m, const std::vector<std::string>& files,
                   const std::string& owner) {
  std::optional<fs::path> zip;
  // With no files the optional stays empty, and that one fact later skips the folder and leaves
  // the attachment step out of the box's text.
  if (!files.empty()) zip = mailer::make_zip(to_paths(files));
  bool opened = true;
  try {
    w.open_url(web_compose(via, recipient(), m.subject, m.body));
  } catch (const std::exception& e) {
    // Too long for one program argument, or no opener at all: the user is told to copy instead.
    logging::get("kestrix").warning("E-mail link could not be opened: {}", e.what());
    // A failed link does not end the hand-off: the zip is still shown, so the user can attach it
    // to an e-mail written by hand.
    opened = false;
  }
  const std::string zip_name = zip ? zip->filename().string() : std::string();
  // Comes before the box, whose text speaks of "the folder that just opened".
  if (zip) mailer::reveal(*zip, w.mail_desktop());
  w.dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                      opened ? ready_text(zip_name) : not_opened_text(recipient(), zip_name), owner);
}

// Taking the entry out of pending before calling it means one stored callback answers at most
// once, and the node keeps it alive while it runs, even through a modal box. An answer with no
// entry waiting is dropped. An empty rc becomes MAIL_NONE, which the callback treats like any
// other failure.
void MainWindow::mapi_done(const msg::MapiDone& d) {
  auto node = pending.extract("send");
  if (node.empty()) return;
  node.mapped()(d.rc ? static_cast<int>(*d.rc) : MAIL_NONE, d.subject, d.body, d.files);
}

// A desktop set on the window takes precedence over the real one, so the reveal and the e-mail
// hand-off can be redirected together.
platform::Desktop& MainWindow::mail_desktop() { return desktop ? *desktop : platform::real_desktop(); }

// The counter goes up before each form, so several can be open at once without sharing widget,
// variable or command names. The map entry is the lasting owner; the form's destroy handler
// removes it.
void MainWindow::suggest(const std::string& prefill, const std::string& kind_default) {
  auto form = SuggestForm::open(*this, ++suggest_count, prefill, kind_default);
  suggest_forms[form->win] = std::move(form);
}

// ---- The form ----------------------------------------------------------------------------------

SuggestForm::SuggestForm(MainWindow& w, int id)
    : win(".suggest" + std::to_string(id)),
      w_(w),
      vars_("::kestrix_suggest" + std::to_string(id)),
      cmd_("::kestrix_suggest" + std::to_string(id) + "_") {}

std::shared_ptr<SuggestForm> SuggestForm::open(MainWindow& w, int id, const std::string& prefill,
                                               const std::string& kind_default) {
  // Building is a separate step because it calls weak_from_this, which gives an empty pointer
  // until a shared_ptr owns the form. Done in the constructor, every button would silently do
  // nothing.
  auto form = std::make_shared<SuggestForm>(w, id);
  form->build(prefill, kind_default);
  return form;
}

// For id 3, "kind" becomes "::kestrix_suggest3(kind)"; the leading "::" makes it a global array
// element, reachable from any Tcl scope.
std::string SuggestForm::var(std::string_view key) const { return vars_ + "(" + std::string(key) + ")"; }

// Returns the full Tcl name for use as a widget's -command, such as "::kestrix_suggest3_add". All
// commands of a form share one prefix, so each name must be used once: registering a second under
// the same name would replace the first. Once the form is gone the command does nothing. Arguments
// from Tcl are ignored.
std::string SuggestForm::command(const std::string& name, std::function<void(SuggestForm&)> fn) {
  // The command outlives the form (Tcl commands stay registered): it holds the form weakly and
  // keeps it alive only while it runs, also through a modal box that lets the form be closed.
  std::weak_ptr<SuggestForm> weak = weak_from_this();
  const std::string full = cmd_ + name;
  w_.tk.command(full, [weak, fn = std::move(fn)](const Args&) {
    if (const auto self = weak.lock()) fn(*self);
    return std::string();
  });
  return full;
}

void SuggestForm::build(const std::string& prefill, const std::string& kind_default) {
  Tk& tk = w_.tk;
  tk.call({"toplevel", win, "-background", BG});
  // Hidden until the end of this method, so the user does not see the form being put together.
  tk.call({"wm", "withdraw", win});
  tk.call({"wm", "title", win, "Write / suggest - Corvantis"});
  tk.call({"wm", "transient", win, w_.root});
  w_.fit(win, 820, 680);

  // The variables get their values before any widget is tied to them. The write trace on the kind
  // is added only further down, so this first value does not run on_kind and the extras keep the
  // start value set below.
  tk.call({"set", var("kind"), kind_default});
  tk.call({"set", var("name"), ""});
  tk.call({"set", var("mail"), ""});
  tk.call({"set", var("att"), "No files attached"});
  tk.call({"set", var("extras"), kind_starts_with_extras(kind_default) ? "1" : "0"});
  tk.call({"set", var("info"), "1"});

  const std::string f = win + ".f";
  tk.call({"ttk::frame", f, "-padding", "14"});
  tk.call({"pack", f, "-fill", "both", "-expand", "1"});
  tk.call({"grid", "columnconfigure", f, "1", "-weight", "1"});
  // Row 5 holds the message box and column 1 the entry fields: they alone take up the extra room
  // when the window grows.
  tk.call({"grid", "rowconfigure", f, "5", "-weight", "1"});

  tk.call({"ttk::label", f + ".head", "-text", "Your ideas make this tool better", "-style", "Head.TLabel"});
  tk.call({"grid", f + ".head", "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "w"});
  tk.call({"ttk::label", f + ".intro", "-foreground", "#555555", "-wraplength", std::to_string(w_.px(760)), "-text",
           "Suggest a feature, report a problem or ask a question - you can attach files too. It goes to " +
               recipient() + " and we read every message."});
  tk.call({"grid", f + ".intro", "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady", "2 10"});

  tk.call({"ttk::label", f + ".kindl", "-text", "Type"});
  tk.call({"grid", f + ".kindl", "-row", "2", "-column", "0", "-sticky", "w"});
  // Tcl's own list command quotes the entries. Joined with plain spaces, "Idea / suggestion" would
  // show up as three choices.
  Args kinds{"list"};
  for (const auto k : SUGGEST_KINDS) kinds.emplace_back(k);
  tk.call({"ttk::combobox", f + ".kind", "-textvariable", var("kind"), "-state", "readonly", "-width", "28",
           "-values", tk.call(kinds)});
  tk.call({"grid", f + ".kind", "-row", "2", "-column", "1", "-sticky", "w"});

  tk.call({"ttk::label", f + ".namel", "-text", "Your name (optional)"});
  tk.call({"grid", f + ".namel", "-row", "3", "-column", "0", "-sticky", "w", "-padx", "0 10", "-pady", "4"});
  tk.call({"ttk::entry", f + ".name", "-textvariable", var("name")});
  tk.call({"grid", f + ".name", "-row", "3", "-column", "1", "-sticky", "ew", "-pady", "4"});
  tk.call({"ttk::label", f + ".maill", "-text", "Your e-mail (for a reply)"});
  tk.call({"grid", f + ".maill", "-row", "4", "-column", "0", "-sticky", "w", "-padx", "0 10"});
  tk.call({"ttk::entry", f + ".mail", "-textvariable", var("mail")});
  tk.call({"grid", f + ".mail", "-row", "4", "-column", "1", "-sticky", "ew"});

  tk.call({"ttk::label", f + ".msgl", "-text", "Your message"});
  tk.call({"grid", f + ".msgl", "-row", "5", "-column", "0", "-sticky", "nw", "-pady", "8 0"});
  tk.call({"text", message_box(), "-wrap", "word", "-font", FONT_10, "-height", "4", "-undo", "1"});
  tk.call({"grid", message_box(), "-row", "5", "-column", "1", "-sticky", "nsew", "-pady", "8 0"});
  if (!prefill.empty()) tk.call({message_box(), "insert", "1.0", prefilled_message(prefill)});

  tk.call({"ttk::label", f + ".attl", "-text", "Attachments"});
  tk.call({"grid", f + ".attl", "-row", "6", "-column", "0", "-sticky", "nw", "-pady", "10 0"});
  build_attachments(f + ".att");
  tk.call({"grid", f + ".att", "-row", "6", "-column", "1", "-sticky", "ew", "-pady", "10 0"});

  tk.call({"ttk::checkbutton", f + ".info", "-text", "Add program and operating-system version (no data or files)",
           "-variable", var("info")});
  tk.call({"grid", f + ".info", "-row", "7", "-column", "1", "-sticky", "w", "-pady", "6 0"});

  build_send_row(f + ".send");
  tk.call({"grid", f + ".send", "-row", "8", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-pady", "14 0"});

  // Tcl adds the variable's name, index and operation to a trace's command; the wrapper ignores
  // them.
  tk.call({"trace", "add", "variable", var("kind"), "write", command("kind", [](SuggestForm& s) { s.on_kind(); })});
  // Registered directly instead of through command(), because it needs the widget path that the
  // binding passes as its argument.
  const std::string gone = cmd_ + "destroyed";
  tk.command(gone, [weak = weak_from_this()](const Args& a) {
    // The binding fires for every widget inside the form too; only the form's own end counts.
    const auto self = weak.lock();
    if (!self || a.empty() || a[0] != self->win) return std::string();
    // Unsetting the whole array also drops the trace on the kind. It stays around after the window
    // otherwise, since Tcl variables do not belong to widgets.
    self->w_.tk.try_call({"unset", "-nocomplain", self->vars_});
    // Gives up the map's ownership. The locked pointer above keeps the form, and the key passed
    // here, valid until the handler returns.
    self->w_.suggest_forms.erase(self->win);
    return std::string();
  });
  tk.call({"bind", win, "<Destroy>", gone + " %W"});

  tk.call({"wm", "deiconify", win});
  tk.call({"focus", message_box()});
}

// The label follows the "att" variable, so show_files only has to write that variable. The line
// speaks of the user's own files; the extras are represented by their tick alone.
void SuggestForm::build_attachments(const std::string& a) {
  Tk& tk = w_.tk;
  tk.call({"ttk::frame", a});
  tk.call({"ttk::label", a + ".line", "-textvariable", var("att"), "-foreground", "#333333", "-justify", "left",
           "-wraplength", std::to_string(w_.px(560))});
  tk.call({"pack", a + ".line", "-anchor", "w"});
  const std::string row = a + ".row";
  tk.call({"ttk::frame", row});
  tk.call({"pack", row, "-anchor", "w", "-pady", "4 0"});
  tk.call({"ttk::button", row + ".add", "-text", std::string(Signs::clip) + "  Add files\u2026", "-command",
           command("add", [](SuggestForm& s) { s.add_files(); })});
  tk.call({"ttk::button", row + ".clear", "-text", "Remove all", "-command",
           command("clear", [](SuggestForm& s) { s.clear_files(); })});
  tk.call({"pack", row + ".add", "-side", "left"});
  tk.call({"pack", row + ".clear", "-side", "left", "-padx", "6 0"});
  tk.call({"ttk::checkbutton", a + ".extras", "-variable", var("extras"), "-text",
           "Also attach today's log and the latest health report (helps us fix problems; no price data)"});
  tk.call({"pack", a + ".extras", "-anchor", "w", "-pady", "6 0"});
}

void SuggestForm::build_send_row(const std::string& row) {
  Tk& tk = w_.tk;
  tk.call({"ttk::frame", row});
  tk.call({"ttk::label", row + ".l", "-text", "Send with:"});
  tk.call({"pack", row + ".l", "-side", "left"});
  const auto button = [&](const std::string& name, const std::string& text, const std::string& cmd) {
    tk.call({"ttk::button", row + "." + name, "-text", text, "-command", cmd});
  };
  button("app", "My e-mail app", command("app", [](SuggestForm& s) { s.send("app"); }));
  button("gmail", "Gmail", command("gmail", [](SuggestForm& s) { s.send("gmail"); }));
  button("outlook", "Outlook", command("outlook", [](SuggestForm& s) { s.send("outlook"); }));
  button("copy", "Copy text", command("copy", [](SuggestForm& s) { s.copy(); }));
  for (const char* name : {"app", "gmail", "outlook", "copy"})
    tk.call({"pack", row + "." + name, "-side", "left", "-padx", "4"});
  // Closing only destroys the window; the cleanup hangs on the <Destroy> binding, so it is the
  // same however the window ends.
  tk.call({"ttk::button", row + ".close", "-text", "Close", "-command", "destroy " + win});
  tk.call({"pack", row + ".close", "-side", "right"});
}

// Only ever sets the tick. Going back to another kind leaves it on, and a tick the user made is
// not taken away.
void SuggestForm::on_kind() {
  if (kind_ticks_extras(w_.tk.call({"set", var("kind")}))) w_.tk.call({"set", var("extras"), "1"});
}

void SuggestForm::show_files() { w_.tk.call({"set", var("att"), attachments_line(files)}); }

void SuggestForm::add_files() {
  // Paths are compared as text, so a file picked again under the same path is skipped, while
  // another spelling of that path would count as a new file.
  for (auto& path : w_.dialogs().choose_files("Attach files", win))
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
  show_files();
}

void SuggestForm::clear_files() {
  files.clear();
  show_files();
}

FormFields SuggestForm::fields() {
  Tk& tk = w_.tk;
  // The values fill FormFields by position, and the first four are all strings, so reordering the
  // struct would swap them without a compile error. "end-1c" leaves out the line break that a Tk
  // text widget keeps at its end.
  return FormFields{tk.call({message_box(), "get", "1.0", "end-1c"}), tk.call({"set", var("name")}),
                    tk.call({"set", var("mail")}), tk.call({"set", var("kind")}),
                    tk.call({"set", var("info")}) == "1"};
}

std::optional<MailMessage> SuggestForm::compose() {
  // Runs only when compose_message asks for the system line, and within that call, so holding the
  // window by reference is enough. The settings are read from one snapshot, so exchanges and
  // formats belong together.
  auto m = compose_message(fields(), [&w = w_] {
    const auto s = w.s.snapshot();
    SystemFacts facts{usage::install_id(w.s), platform::os_text(), s.enabled_exchanges(), {}};
    for (const auto& [key, ticked] : s.exports)
      if (ticked) facts.formats.push_back(key);
    return system_line(facts);
  });
  if (!m) w_.dialogs().message(Dialogs::Kind::info, std::string(APP_NAME), "Please write your message first.", win);
  return m;
}

std::optional<std::vector<std::string>> SuggestForm::attachments() {
  // Works on a copy: the extras join this one hand-off and do not enter the user's list, where
  // they would show in the attachments line and pile up with each try.
  std::vector<std::string> list = files;
  if (w_.tk.call({"set", var("extras")}) == "1")
    for (const auto& p : mailer::support_extras(w_.s.snapshot())) list.push_back(p.string());
  // The limit applies to the user's files and the extras together, so 15 MB of files can pass
  // alone and fail with large extras. A list of exactly MAX_TOTAL bytes still passes.
  if (mailer::total_size(to_paths(list)) > mailer::MAX_TOTAL) {
    w_.dialogs().message(Dialogs::Kind::warning, std::string(APP_NAME),
                         "The attachments are larger than about 20 MB, which most e-mail services refuse. Please "
                         "remove some files.",
                         win);
    return std::nullopt;
  }
  return list;
}

void SuggestForm::send(const std::string& via) {
  const auto m = compose();
  if (!m) return;
  const auto list = attachments();
  if (!list) return;
  // Links cannot carry files, so only "app" with at least one file takes the longer way below.
  // "app" without files becomes a mailto link, and the web routes get their files as a zip to drag
  // in.
  if (via != "app" || list->empty()) return open_with_zip(w_, via, *m, *list, win);

  // The e-mail program: its answer comes back through the queue; the callback goes in first.
  MainWindow& w = w_;
  // The form may be closed while the e-mail program is open, so the callback holds it weakly and
  // takes subject, body and files from the answer. It can then still offer the fallback.
  w.pending["send"] = [&w, weak = weak_from_this()](int rc, std::string subject, std::string body,
                                                    std::vector<std::string> files) {
    // Success and the user's own cancel need no further word. Any other code, MAIL_NONE included,
    // falls back to a mailto link plus a zip.
    if (rc == mailer::MAPI_OK || rc == mailer::MAPI_USER_ABORT) return;
    const auto self = weak.lock();
    // A box needs an existing window as its owner: the form if it is still there, else the main
    // window.
    const bool form_open = self && w.tk.call({"winfo", "exists", self->win}) == "1";
    open_with_zip(w, "app", MailMessage{std::move(subject), std::move(body)}, files, form_open ? self->win : w.root);
  };
  // The thread gets its own copies of message and list and does not touch the form or Tk, which
  // belong to the window's thread.
  std::thread([queue = w.msgs, desktop = &w.mail_desktop(), m = *m, list = *list] {
    // Starts without a result, so an answer is queued even when the call below throws; mapi_done
    // then reports MAIL_NONE.
    msg::MapiDone done{std::nullopt, m.subject, m.body, list};
    try {
      done.rc = mailer::mapi_send(recipient(), m.subject, m.body, to_paths(list), *desktop);
    } catch (...) {
      // mapi_send does not throw; anything else still ends in an answer without a result.
    }
    queue->put(std::move(done));
  }).detach();
}

void SuggestForm::copy() {
  const auto m = compose();
  if (!m) return;
  const auto list = attachments();
  if (!list) return;
  // Cleared first because Tk's append adds to what the clipboard already holds. The "--" ends the
  // options, so the text is not read as one.
  w_.tk.call({"clipboard", "clear", "-displayof", w_.root});
  w_.tk.call({"clipboard", "append", "-displayof", w_.root, "--", clipboard_text(recipient(), *m)});
  std::optional<fs::path> zip;
  // Made after the text is on the clipboard: if writing the zip fails, the message can still be
  // pasted.
  if (!list->empty()) zip = mailer::make_zip(to_paths(*list));
  if (zip) mailer::reveal(*zip, w_.mail_desktop());
  w_.dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                       copied_text(recipient(), zip ? zip->filename().string() : std::string()), win);
}

}  // namespace kestrix::gui
