// The Tools & help page: the data tools (review folder, manual corporate actions, spot-check
// sheets, support file) and the help texts, the user guide and the About box.
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/online/guide.hpp"
#include "kestrix/online/legal.hpp"
#include "kestrix/run/narrator.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/desktop.hpp"
#include "kestrix/product.hpp"
#include "kestrix/online/support.hpp"
#include "kestrix/online/usage.hpp"

namespace kestrix::gui {

namespace {

// One line of the page: a button, the grey note beside it and the action. rows() also uses the
// button's text to recognise the two buttons whose paths it has to remember.
struct Row {
  std::string text;
  std::string note;
  std::function<void()> command;  // empty: given after the list is built
};

}  // namespace

void MainWindow::build_tools() {
  tools_box = tab_tools + ".tools";
  help_box = tab_tools + ".help";
  tk.call({"ttk::labelframe", tools_box, "-text", "Data tools", "-padding", "10"});
  tk.call({"pack", tools_box, "-fill", "x"});
  tk.call({"ttk::labelframe", help_box, "-text", "Help", "-padding", "10"});
  tk.call({"pack", help_box, "-fill", "x", "-pady", "10 0"});

  // The counter runs on across both lists, so widget and command names never repeat. The data
  // tools take 0 to 3, and the first help row therefore gets "::kestrix_tool_4".
  int n = 0;
  const auto rows = [&](const std::string& box, const std::vector<Row>& list) {
    for (const Row& r : list) {
      const std::string row = box + ".r" + std::to_string(n);
      const std::string cmd = "::kestrix_tool_" + std::to_string(n);
      ++n;
      tk.call({"ttk::frame", row});
      tk.call({"pack", row, "-fill", "x", "-pady", "2"});
      tk.call({"ttk::button", row + ".b", "-text", r.text, "-width", "22"});
      tk.call({"pack", row + ".b", "-side", "left"});
      tk.call({"ttk::label", row + ".l", "-text", r.note, "-foreground", "#555555"});
      tk.call({"pack", row + ".l", "-side", "left", "-padx", "10"});
      if (r.command) {
        // The function is copied into the command, because the list of rows is a temporary that is
        // gone by the time the button is clicked.
        tk.command(cmd, [fn = r.command](const Args&) {
          fn();
          return std::string();
        });
        tk.call({row + ".b", "configure", "-command", cmd});
      }
      // The match is by caption. Whoever changes one of these two captions in the table below must
      // change it here as well, or the path is not stored and the configure calls after the list
      // miss their button.
      if (r.text == "Spot-check sample") spot_btn = row + ".b";
      if (r.text == "Create support file") support_btn = row + ".b";
    }
  };

  rows(tools_box, {
                      {"Review list", "price jumps, unreadable corporate actions, quality report",
                       [this] {
                         // The settings are read at the click and not when the page is built, so a
                         // data folder chosen in the meantime is the one that opens.
                         if (need_folder()) open_folder(s.snapshot().review_dir());
                       }},
                      {"Manual adjustments", "add a split/bonus the exchange missed", [this] { open_manual(); }},
                      {"Spot-check sample", "compare 50 random stocks with your broker", nullptr},
                      {"Create support file", "logs and settings to send to support", nullptr},
                  });
  tk.command("::kestrix_spot_check", [this](const Args&) {
    do_spot_check();
    return std::string();
  });
  tk.command("::kestrix_make_support", [this](const Args&) {
    make_support();
    return std::string();
  });
  // Has to follow the data tools list, since rows() fills in both button paths while it builds
  // that list.
  tk.call({spot_btn, "configure", "-command", "::kestrix_spot_check"});
  tk.call({support_btn, "configure", "-command", "::kestrix_make_support"});

  rows(help_box,
       {
           {"Write / suggest",
            "send us an idea, a problem or a question (" + std::string(SUGGEST_EMAIL) + ")", [this] { suggest(); }},
           {"Questions & answers", "will it re-download? why prices differ? is my data sent anywhere? ...",
            [this] { show_text("Questions & answers", std::string(narrator::FAQ)); }},
           {"User guide", "full guide with pictures", [this] { show_help(); }},
           {"Daily use", "the one-minute routine for each program",
            [this] { show_text("Daily use", std::string(guide::DAILY_USE)); }},
           {"NinjaTrader 8 guide", "import, instrument lists, daily DAILY folder",
            [this] {
              // Passing a folder is what makes show_text() add the NinjaTrader buttons; the other
              // texts leave it out and get only "Close".
              show_text("NinjaTrader 8 guide", std::string(guide::NT8_GUIDE), s.snapshot().export_dir("nt8"));
            }},
           {"Messages", "news and update notices from Corvantis", [this] { show_news(); }},
           {"Check for updates", "is a newer version out?", [this] { check_updates(true); }},
           {"Terms of use", "the terms you accepted at installation",
            [this] { show_text("Terms of Use and Disclaimer", legal::as_text()); }},
           {"About", "version, publisher and this PC's install ID", [this] { about(); }},
       });
}

// ---- Data tools ------------------------------------------------------------------------------

void MainWindow::open_manual() {
  if (!need_folder()) return;
  const config::Settings now = s.snapshot();
  if (in_lost_folder(now.data_dir)) return;  // the files would be made in an empty new folder
  std::vector<std::string> codes = now.enabled_exchanges();
  // With no exchange enabled the loop would open nothing, so NSE stands in and the user still gets
  // a file to edit.
  if (codes.empty()) codes = {"NSE"};
  for (const std::string& x : codes) {
    const auto path = now.paths(x).manual_actions_path;
    corpactions::load_manual(path);  // creates a missing file with its help lines and header
    open(path);
  }
}

// Makes the sheets on the worker thread, so the window stays usable, and refuses to start while
// another job is busy. The thread never touches Tk, which belongs to the thread that made it; it
// puts log lines, errors and files to open into the message queue instead.
void MainWindow::do_spot_check() {
  if (!need_folder()) return;
  if (busy()) return;
  // Called before the snapshot below, so that the thread's copy of the settings includes what is
  // applied here.
  apply_settings();
  if (in_lost_folder(s.snapshot().data_dir)) return;  // opening the databases would make them afresh
  // Assigning to a std::thread that is still joinable terminates the program, even when its
  // function has long returned.
  if (worker.t.joinable()) worker.t.join();  // a finished job
  // The window and the thread share this flag. As each run makes its own, a thread can only mark
  // its own job as finished.
  auto done = std::make_shared<std::atomic<bool>>(false);
  worker.done = done;
  // A new event for each run, so that a stop requested for an earlier check does not end this one
  // at once.
  check_stop = std::make_shared<util::Event>();
  // The settings are captured as a copy and the object itself is not captured at all. Changes made
  // in the window during the check therefore do not reach it.
  worker.t = std::thread([settings = s.snapshot(), q = msgs, done, stop = check_stop] {
    for (const std::string& x : settings.enabled_exchanges()) {
      // Stop (or closing the window) ends the check before the next exchange's sheet.
      if (stop->is_set()) break;
      // A database that cannot be opened is reported like any other failure of the sheet, and
      // the next exchange still gets its sheet.
      try {
        pipeline::Runner r(settings, nullptr, nullptr, stop, x);
        // The inner try keeps a failed sheet from skipping r.close(). Errors from making the
        // Runner or from closing it go to the outer handlers. If the first of two exchanges fails,
        // the user sees one error and the second sheet is still made.
        try {
          const auto path = support::spot_check(r);
          q->put(msg::Log{x + " spot-check sheet: " + path.string()});
          q->put(msg::Open{path.string()});
        } catch (const std::exception& e) {
          q->put(msg::Err{x + " spot-check: " + e.what()});
        }
        r.close();
      } catch (const std::exception& e) {
        q->put(msg::Err{x + " spot-check: " + e.what()});
      } catch (...) {
        q->put(msg::Err{x + " spot-check: unknown error"});
      }
    }
    // Comes after the loop, so it is reached after a stop and after failed sheets as well as after
    // a full run.
    done->store(true);
  });
  set_run_buttons(false);
}

// Unlike the spot check this runs in the calling thread, so the method returns only when the file
// is written and the message has been shown. On success the folder holding the file is opened,
// ready for attaching it.
void MainWindow::make_support() {
  if (!need_folder()) return;
  apply_settings();
  try {
    const auto zip = support::make_support_zip(s.snapshot());
    dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                      "Support file created:\n\n" + zip.string() +
                          "\n\nIt contains logs, settings and review lists only (no price data). Send it to " +
                          std::string(PUBLISHER) + " via " + website() + ".");
    open_folder(zip.parent_path());
  } catch (const std::exception& e) {
    dialogs().message(Dialogs::Kind::error, std::string(APP_NAME),
                      std::string("Could not create the support file: ") + e.what());
  }
}

// ---- Help ------------------------------------------------------------------------------------

void MainWindow::show_text(const std::string& title, const std::string& text,
                           std::optional<std::filesystem::path> folder) {
  // The counter gives each text a window of its own (".text1", ".text2" and so on). Several texts
  // can be open side by side, and a name is not used twice.
  const std::string win = ".text" + std::to_string(++text_windows_);
  const std::string bar = win + ".bar", scroll = win + ".scroll", box = win + ".box";
  tk.call({"toplevel", win});
  tk.call({"wm", "transient", win, root});
  tk.call({"wm", "title", win, title});
  fit(win, 860, 620);
  tk.call({"text", box, "-wrap", "word", "-font", "Consolas 10", "-padx", "10", "-pady", "8"});
  tk.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", box + " yview"});
  tk.call({box, "configure", "-yscrollcommand", scroll + " set"});
  tk.call({"ttk::frame", bar, "-padding", "6"});
  // The button bar and the scrollbar are packed before the text box, so they keep their room when
  // the user makes the window small.
  tk.call({"pack", bar, "-side", "bottom", "-fill", "x"});
  tk.call({"pack", scroll, "-side", "right", "-fill", "y"});
  tk.call({"pack", box, "-side", "left", "-fill", "both", "-expand", "1"});
  // A text written for Windows programs (the NinjaTrader read-me) ends its lines with CR LF; the
  // text box would draw each CR as a box.
  std::string shown;
  shown.reserve(text.size());
  // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR or one at
  // the very end stays.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
  tk.call({box, "insert", "1.0", shown});
  tk.call({box, "configure", "-state", "disabled"});

  // Only the presence of a folder counts here. The path that opens is worked out again at the
  // click, after need_folder() has agreed.
  if (folder) {
    // Drops the leading dot, so ".text3" leads to "::kestrix_text3_folder". With the window's
    // number in the names, two open guides do not replace each other's commands.
    const std::string id = win.substr(1);
    tk.command("::kestrix_" + id + "_folder", [this](const Args&) {
      if (need_folder()) open_folder(s.snapshot().export_dir("nt8"));
      return std::string();
    });
    tk.command("::kestrix_" + id + "_get", [this](const Args&) {
      // An address in the settings takes precedence, and an empty one falls back to the built-in
      // constant. It is read at the click, so a later change of the setting counts.
      const auto url = s.read([](const config::Settings& c) { return c.nt8_url; });
      open_url(url.empty() ? std::string(NT8_DOWNLOAD_URL) : url);
      return std::string();
    });
    tk.command("::kestrix_" + id + "_watch", [this](const Args&) {
      const auto url = s.read([](const config::Settings& c) { return c.nt8_video_url; });
      open_url(url.empty() ? std::string(NT8_VIDEO_URL) : url);
      return std::string();
    });
    tk.call({"ttk::button", bar + ".folder", "-text", "Open NinjaTrader folder", "-command",
             "::kestrix_" + id + "_folder"});
    tk.call({"ttk::button", bar + ".get", "-text", "Get NinjaTrader 8 FREE", "-command", "::kestrix_" + id + "_get"});
    tk.call({"ttk::button", bar + ".watch", "-text", std::string(Signs::play) + " Watch: How to download NinjaTrader 8",
             "-command", "::kestrix_" + id + "_watch"});
    tk.call({"pack", bar + ".folder", "-side", "left"});
    tk.call({"pack", bar + ".get", "-side", "left", "-padx", "6"});
    tk.call({"pack", bar + ".watch", "-side", "left"});
  }
  // This command is a script that Tcl parses, not a list of words. The window name needs no
  // quoting, since it is just ".text" and a number.
  tk.call({"ttk::button", bar + ".close", "-text", "Close", "-command", "destroy " + win});
  tk.call({"pack", bar + ".close", "-side", "right"});
}

// Prefers the guide installed with the program and goes to the website when that file is not
// there. With the error_code form a failed lookup counts as "not there" instead of throwing. The
// path is made absolute because a file URI cannot express a relative one.
void MainWindow::show_help() {
  const auto page = resource("docs/UserGuide.html");
  std::error_code ec;
  if (std::filesystem::is_regular_file(page, ec)) {
    open_url(platform::file_uri(std::filesystem::absolute(page)));
  } else {
    open_url(website());
  }
}

// The window has a fixed name, so there is at most one. A second request raises the open window,
// as creating a toplevel under an existing name is a Tcl error.
void MainWindow::about() {
  const std::string win = ".about";
  if (tk.call({"winfo", "exists", win}) == "1") {
    tk.call({"raise", win});
    return;
  }
  const std::string id = usage::install_id(s);
  const std::string head = std::string(APP_NAME) + "\nVersion " + std::string(VERSION) + "\n\n" +
                           std::string(COPYRIGHT) + "\n" + std::string(COMPANY_ADDRESS) + "\n\n" +
                           std::string(COMPANY_ABOUT) + "\n\n" + website() + "/\nWrite / suggest: " +
                           std::string(SUGGEST_EMAIL);
  const std::string f = win + ".f", idrow = f + ".id";
  tk.call({"toplevel", win});
  tk.call({"wm", "title", win, "About " + std::string(APP_NAME)});
  tk.call({"wm", "transient", win, root});
  tk.call({"wm", "resizable", win, "0", "0"});
  tk.call({"ttk::frame", f, "-padding", "16 12"});
  tk.call({"pack", f, "-fill", "both", "-expand", "1"});
  const std::string wrap = std::to_string(px(460));
  tk.call({"ttk::label", f + ".text", "-text", head, "-justify", "left", "-wraplength", wrap});
  tk.call({"pack", f + ".text", "-anchor", "w"});
  // The install ID in a read-only field: it can be selected and copied, or copied with the button.
  tk.call({"ttk::frame", idrow});
  tk.call({"pack", idrow, "-anchor", "w", "-pady", "12 0"});
  tk.call({"ttk::label", idrow + ".l", "-text", "Install ID of this PC:"});
  tk.call({"pack", idrow + ".l", "-side", "left"});
  // The width counts characters: an ID of 36 characters gets a field of 38, so it shows in full.
  tk.call({"ttk::entry", idrow + ".e", "-width", std::to_string(id.size() + 2), "-font", FONT_10});
  tk.call({idrow + ".e", "insert", "0", id});
  // Set after the insert, because a read-only entry ignores inserted text.
  tk.call({idrow + ".e", "state", "readonly"});
  tk.call({"pack", idrow + ".e", "-side", "left", "-padx", "6"});
  // The ID and the row's path are captured by value, as the click comes after this method has
  // returned. Opening the box again registers the command anew.
  tk.command("::kestrix_about_copy", [this, id, idrow](const Args&) {
    tk.call({"clipboard", "clear", "-displayof", root});
    // Append adds to what the clipboard holds, hence the clear before it. The "--" ends the
    // options, so an ID beginning with "-" would still be taken as text.
    tk.call({"clipboard", "append", "-displayof", root, "--", id});
    tk.call({idrow + ".copy", "configure", "-text", "Copied"});
    return std::string();
  });
  tk.call({"ttk::button", idrow + ".copy", "-text", "Copy", "-command", "::kestrix_about_copy"});
  tk.call({"pack", idrow + ".copy", "-side", "left"});
  tk.call({"ttk::label", f + ".quote", "-text", "(quote it when you write to us)"});
  tk.call({"pack", f + ".quote", "-anchor", "w"});
  tk.call({"ttk::label", f + ".tag", "-text", std::string(TAGLINE), "-justify", "left", "-wraplength", wrap});
  tk.call({"pack", f + ".tag", "-anchor", "w", "-pady", "12 0"});
  tk.call({"ttk::button", f + ".ok", "-text", "OK", "-command", "destroy " + win});
  tk.call({"pack", f + ".ok", "-anchor", "e", "-pady", "12 0"});
  // A binding on a toplevel also receives the keys of the widgets inside it, so Escape closes the
  // box wherever the focus is. The focus then starts on OK, which lets the keyboard dismiss the
  // box straight away.
  tk.call({"bind", win, "<Escape>", "destroy " + win});
  tk.call({"focus", f + ".ok"});
}

}  // namespace kestrix::gui
