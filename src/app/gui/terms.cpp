/*
 * Shows the terms of use in a modal Tk window and reports whether the user accepted them. build()
 * makes the widgets and registers the Tcl commands, then wait() blocks until the window is
 * destroyed and returns ok_. Two gates lie in between: scrolled() unlocks the tick once the end of
 * the text has come into view, and the tick's command unlocks the accept button. The tick and the
 * hint live in Tcl variables. The result lives in ok_, which only accept() sets, so closing the
 * window in another way gives false.
 */
#include "app/gui/terms.hpp"

#include <filesystem>

#include "app/gui/window.hpp"
#include "kestrix/online/legal.hpp"
#include "kestrix/product.hpp"

namespace kestrix::gui {

// Looks are defined once as text tags, then each piece of text is appended with one tag. The box
// must still be editable here, because a disabled Tk text widget ignores inserts; build()
// therefore disables it only after this has run.
void render_terms(MainWindow& w, const std::string& box) {
  Tk& tk = w.tk;
  tk.call({box, "tag", "configure", "title", "-font", "{Segoe UI} 15 bold", "-foreground", NAVY, "-spacing3", "6"});
  tk.call({box, "tag", "configure", "intro", "-font", "{Segoe UI} 10", "-spacing3", "10", "-lmargin1", "0"});
  tk.call({box, "tag", "configure", "head", "-font", "{Segoe UI} 11 bold", "-foreground", NAVY, "-spacing1", "12",
           "-spacing3", "4"});
  tk.call({box, "tag", "configure", "para", "-font", "{Segoe UI} 10", "-spacing3", "6"});
  tk.call({box, "tag", "configure", "end", "-font", "{Segoe UI} 9", "-foreground", "#6a7a90", "-spacing1", "10"});
  const auto add = [&](const std::string& text, const char* tag) { tk.call({box, "insert", "end", text + "\n", tag}); };
  add(std::string(legal::PRODUCT), "title");
  add(std::string(legal::TITLE), "title");
  add(legal::INTRO, "intro");
  for (const auto& section : legal::SECTIONS) {
    add(section.heading, "head");
    for (const auto& p : section.paragraphs) add(p, "para");
  }
  add(std::string(COPYRIGHT) + ". Effective " + std::string(legal::EFFECTIVE) + ".", "end");
}

TermsDialog::TermsDialog(MainWindow& w, Render render) : w_(w), render_(render ? std::move(render) : render_terms) {}

void TermsDialog::build() {
  Tk& tk = w_.tk;
  // Tcl globals outlive the window, so both are reset for each dialog. Otherwise a tick left by an
  // earlier dialog in the same interpreter would show as already set.
  tk.call({"set", agree, "0"});
  tk.call({"set", hint, "Please scroll to the end of the terms to continue."});
  // A child of the withdrawn main window, not transient to it: a transient of a withdrawn
  // master stays hidden.
  tk.call({"toplevel", win, "-bg", BG});
  tk.call({"wm", "title", win, std::string(APP_NAME) + " - " + std::string(legal::TITLE)});
  w_.fit(win, 920, 780);
  // The icon is decoration only: a missing or unreadable picture leaves the default icon and the
  // dialog goes on. Other Tcl errors in build() reach the caller.
  const auto icon = resource("assets/app.png");
  if (std::filesystem::exists(icon)) {
    try {
      tk.call({"image", "create", "photo", "kestrix_terms_icon", "-file", icon.string()});
      tk.call({"wm", "iconphoto", win, "kestrix_terms_icon"});
    } catch (const TclError&) {
    }
  }

  const std::string head = win + ".head";
  tk.call({"frame", head, "-bg", NAVY});
  tk.call({"pack", head, "-side", "top", "-fill", "x"});
  tk.call({"label", head + ".t", "-text", std::string(legal::TITLE), "-bg", NAVY, "-fg", "white", "-font",
           "{Segoe UI} 15 bold", "-anchor", "w"});
  tk.call({"pack", head + ".t", "-fill", "x", "-padx", "18 0", "-pady", "12 0"});
  tk.call({"label", head + ".s", "-text",
           "Please read carefully. You accept these terms once, before using the program.", "-bg", NAVY, "-fg",
           "#c9d9ee", "-font", FONT_10, "-anchor", "w"});
  tk.call({"pack", head + ".s", "-fill", "x", "-padx", "18 0", "-pady", "2 12"});
  tk.call({"frame", win + ".amber", "-bg", "#f5b335", "-height", "4"});
  tk.call({"pack", win + ".amber", "-side", "top", "-fill", "x"});

  const std::string foot = win + ".foot";
  tk.call({"ttk::frame", foot, "-padding", "18 8 18 14"});
  // Packed before the body, because the packer hands out space in packing order. When the window
  // is too low for everything, the text shrinks and the buttons stay visible.
  tk.call({"pack", foot, "-side", "bottom", "-fill", "x"});

  const std::string body = win + ".body";
  tk.call({"frame", body, "-bg", BG});
  tk.call({"pack", body, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "18", "-pady", "12 4"});
  tk.call({"text", box, "-wrap", "word", "-padx", "20", "-pady", "14", "-bg", "white", "-relief", "solid",
           "-borderwidth", "1", "-cursor", "arrow"});
  tk.call({"ttk::scrollbar", bar, "-orient", "vertical", "-command", box + " yview"});
  tk.call({"pack", bar, "-side", "right", "-fill", "y"});
  tk.call({"pack", box, "-side", "left", "-fill", "both", "-expand", "1"});
  render_(w_, box);
  tk.call({box, "configure", "-state", "disabled"});

  tk.call({"ttk::label", foot + ".hint", "-textvariable", hint, "-foreground", "#a05f00"});
  tk.call({"pack", foot + ".hint", "-anchor", "w"});
  // Runs after ttk has written the new tick value to the variable. The button follows it both
  // ways, so removing the tick disables it again.
  tk.command("::kestrix_terms_tick", [this](const Args&) {
    const bool on = w_.tk.call({"set", agree}) == "1";
    w_.tk.call({accept_button, "state", on ? "!disabled" : "disabled"});
    return std::string();
  });
  tk.call({"ttk::checkbutton", tick, "-text", "I have read and agree to the Terms of Use and Disclaimer.",
           "-variable", agree, "-command", "::kestrix_terms_tick"});
  tk.call({tick, "state", "disabled"});
  tk.call({"pack", tick, "-anchor", "w", "-pady", "6 0"});
  tk.call({"ttk::label", foot + ".accept", "-text", std::string(legal::ACCEPT_TEXT), "-foreground", "#444444",
           "-justify", "left", "-wraplength", std::to_string(w_.px(840))});
  tk.call({"pack", foot + ".accept", "-anchor", "w", "-padx", std::to_string(w_.px(26)) + " 0"});
  const std::string row = foot + ".row";
  tk.call({"ttk::frame", row});
  tk.call({"pack", row, "-fill", "x", "-pady", "10 0"});
  tk.command("::kestrix_terms_accept", [this](const Args&) {
    accept();
    return std::string();
  });
  tk.command("::kestrix_terms_decline", [this](const Args&) {
    w_.tk.try_call({"destroy", win});
    return std::string();
  });
  tk.call({"ttk::button", accept_button, "-text", "I agree - continue", "-style", "Big.TButton", "-command",
           "::kestrix_terms_accept"});
  tk.call({accept_button, "state", "disabled"});
  tk.call({"ttk::button", decline_button, "-text", "Decline and close", "-command", "::kestrix_terms_decline"});
  tk.call({"pack", accept_button, "-side", "right"});
  tk.call({"pack", decline_button, "-side", "right", "-padx", "0 8"});

  // Tk appends the top and bottom of the visible part as fractions of the text. A missing argument
  // counts as "0", which keeps the gate closed.
  tk.command("::kestrix_terms_scrolled", [this](const Args& a) {
    scrolled(a.size() > 0 ? a[0] : "0", a.size() > 1 ? a[1] : "0");
    return std::string();
  });
  // Connected after the scrollbar and the tick exist, since scrolled() uses both. If the whole
  // text fits the box, the bottom fraction is 1 and the tick unlocks without any scrolling.
  tk.call({box, "configure", "-yscrollcommand", "::kestrix_terms_scrolled"});
  tk.call({"wm", "protocol", win, "WM_DELETE_WINDOW", "::kestrix_terms_decline"});
}

// A bottom fraction of 0.98 only moves the scrollbar, while 0.996 also unlocks the tick. The
// instate test lets this happen once, so scrolling back up neither locks the tick again nor
// rewrites the hint.
void TermsDialog::scrolled(const std::string& first, const std::string& last) {
  Tk& tk = w_.tk;
  tk.call({bar, "set", first, last});
  if (number(last) >= 0.995 && tk.call({tick, "instate", "disabled"}) == "1") {
    tk.call({tick, "state", "!disabled"});
    tk.call({"set", hint, "Thank you for reading. Tick the box to accept."});
  }
}

// Reads the variable itself instead of relying on the button's state, so a direct call without the
// tick changes nothing. ok_ is set before the window goes, because its destruction is what ends
// wait().
void TermsDialog::accept() {
  if (w_.tk.call({"set", agree}) != "1") return;
  ok_ = true;
  w_.tk.try_call({"destroy", win});
}

bool TermsDialog::wait() {
  Tk& tk = w_.tk;
  tk.try_call({"raise", win});
  // Pending events run here, and one of them may already close the window. Hence the try_call
  // forms, and the existence test before tkwait, which raises an error for a missing window.
  tk.try_call({"update"});
  tk.try_call({"focus", "-force", win});
  tk.try_call({"grab", "set", win});
  if (tk.call({"winfo", "exists", win}) == "1") tk.call({"tkwait", "window", win});
  return ok_;
}

bool terms_dialog(MainWindow& w) {
  // The registered commands hold a pointer to this object, so it has to stay in place while wait()
  // processes events.
  TermsDialog d(w);
  d.build();
  return d.wait();
}

}  // namespace kestrix::gui
