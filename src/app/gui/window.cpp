/*
 * Drives the main window through Tcl/Tk: the constructor registers Tcl commands that call back
 * into C++, the build steps lay out the widgets, and a timer-driven pump does the window's side of
 * other threads' work. Those threads put messages into the shared queue; poll drains it on the
 * window's thread, gathers log lines into batches and passes the rest to handle. build_top has to
 * run before build_notebook, since it makes the frame that holds the tabs and the footer. Closing
 * is a second timer loop: close asks a running job to stop and looks again until finish_close can
 * join the thread and destroy the root window.
 */
#include "app/gui/window.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "app/gui/open.hpp"
#include "app/gui/scaling.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/platform/opener.hpp"
#include "kestrix/platform/system.hpp"
#include "kestrix/run/words.hpp"
#include "kestrix/product.hpp"

namespace kestrix::gui {

void MessageQueue::put(WindowMessage m) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(m));
}

std::deque<WindowMessage> MessageQueue::take_all() {
  std::lock_guard lock(mu_);
  // Swaps the whole queue out under the lock, so messages are handled with the lock released and a
  // producer, or a handler itself, can put more meanwhile.
  return std::exchange(q_, {});
}

std::filesystem::path resource(const std::string& rel) {
  std::error_code ec;
  // Links are resolved so that a program started through a link still finds the files beside the
  // real executable; if that fails, the unresolved path serves.
  auto exe = std::filesystem::weakly_canonical(platform::self_exe(), ec);
  if (ec) exe = platform::self_exe();
  return exe.parent_path() / std::filesystem::path(rel);
}

// settings_owner is declared before s in the class and so is initialized first; s refers into it,
// and swapping the two declarations would bind s to nothing.
MainWindow::MainWindow(Tk& tk_, config::Settings settings, Services services)
    : settings_owner(std::make_shared<config::SharedSettings>(std::move(settings))),
      s(*settings_owner),
      tk(tk_),
      services_(std::move(services)) {
  // Dialogs handed in stay the caller's; otherwise own_dialogs_ owns the Tk boxes and dialogs_
  // merely points at them.
  if (services_.dialogs) {
    dialogs_ = services_.dialogs;
  } else {
    own_dialogs_ = tk_dialogs(tk);
    dialogs_ = own_dialogs_.get();
  }
  opener_ = services_.opener ? services_.opener : &platform::real_opener();
  clock_ = services_.clock ? services_.clock : &platform::real_clock();
  banner_url["url"] = website();
  // This handler and the commands below capture this, so they are usable only while the window
  // object lives.
  tk.on_error([this](const std::string& type, const std::string& message) { on_error(type, message); });
  tk.command("::kestrix_wheel", [this](const Args& a) {
    wheel(a.empty() ? 0 : static_cast<int>(number(a[0])));
    return std::string();
  });
  tk.command("::kestrix_wrap_footer", [this](const Args&) {
    wrap_footer();
    return std::string();
  });
  tk.command("::kestrix_poll", [this](const Args&) {
    poll();
    return std::string();
  });
  tk.command("::kestrix_close", [this](const Args&) {
    close();
    return std::string();
  });
  tk.call({"set", status, words::READY});
}

MainWindow::~MainWindow() {
  // The handler captures this; it is removed first so that a later Tk error cannot call into a
  // window being destroyed.
  tk.on_error(nullptr);
  // A job thread that is still running is left to end with the process. Online checks are
  // waited for here; the program's window lets go of them first (gui()).
  if (worker.t.joinable()) worker.t.detach();
  wait_online();
}

double MainWindow::ppi() { return number(tk.call({"winfo", "fpixels", root, "1i"})); }

// Converts a length given for 96 pixels per inch to the screen's own; if Tk gives no answer, n is
// used unscaled.
int MainWindow::px(int n) {
  try {
    return gui::px(ppi(), n);
  } catch (...) {
    return n;
  }
}

void MainWindow::fit(const std::string& win, int w, int h) {
  const int sw = static_cast<int>(number(tk.call({"winfo", "screenwidth", root})));
  const int sh = static_cast<int>(number(tk.call({"winfo", "screenheight", root})));
  // Stays at 96, meaning no scaling, when ppi throws.
  double P = 96.0;
  try {
    P = ppi();
  } catch (...) {
  }
  const Placement p = gui::fit(P, sw, sh, w, h);
  tk.call({"wm", "geometry", win, fmt::format("{}x{}+{}+{}", p.w, p.h, p.x, p.y)});
  tk.call({"wm", "minsize", win, std::to_string(p.min_w), std::to_string(p.min_h)});
}

// Logs before showing the box, so the record exists even if the box fails or stays open for long.
void MainWindow::on_error(const std::string& type, const std::string& message) {
  logging::get("kestrix").error("Unexpected error\n{}: {}", type, message);
  const std::string text = fmt::format(
      "Something went wrong:\n\n{}: {}\n\nClick 'Create support file' and send it to {} via {}.", type, message,
      PUBLISHER, website());
  dialogs_->message(Dialogs::Kind::error, std::string(APP_NAME), text);
}

void MainWindow::open(const std::filesystem::path& path) {
  // The lost-folder test comes first because open_creating makes what is missing, which would
  // build a new, empty tree where the lost folder was.
  if (!in_lost_folder(path)) open_creating(*opener_, path);
}

void MainWindow::open_folder(const std::filesystem::path& path) {
  if (!in_lost_folder(path)) gui::open_folder(*opener_, path);
}

bool MainWindow::in_lost_folder(const std::filesystem::path& path) {
  // One snapshot serves the test, the path comparison and the message, so a change of settings by
  // another thread cannot mix two folders.
  const config::Settings now = s.snapshot();
  if (!now.data_folder_lost()) return false;
  // Compares the path text alone, so neither path has to exist. With data folder /d/k,
  // /d/k/logs/a.txt gives logs/a.txt and counts as inside, /d/k itself gives "." and also counts,
  // while /d/other gives ../other and does not. An empty result means no relative path exists,
  // such as between two drives.
  const std::filesystem::path rel =
      path.lexically_normal().lexically_relative(std::filesystem::path(now.data_dir).lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  dialogs().message(Dialogs::Kind::error, std::string(APP_NAME), config::lost_folder_message(now));
  return true;
}

void MainWindow::open_url(const std::string& url) { platform::open_url(*opener_, url); }

// False both for a slot never used and for a thread that has set done but is not yet joined; a
// finished thread can therefore still be joinable, which finish_close relies on.
bool MainWindow::busy() const { return worker.t.joinable() && worker.done && !worker.done->load(); }

// Only asks for the stop and returns at once; callers watch busy to learn when the job has ended.
// The lock keeps the map from changing during the loop, and empty entries are skipped.
void MainWindow::stop_all() {
  stop.set();
  check_stop->set();
  std::lock_guard lock(run_events_mu);
  for (auto& [code, ev] : run_events)
    if (ev) ev->set();
}

// ---- Top strip -------------------------------------------------------------------------------

void MainWindow::build_top() {
  // The root window uses pack, but the children of frm use grid: Tk refuses both managers within
  // one parent. The top area takes row 0, the tabs row 4 and the footer row 5.
  tk.call({"ttk::frame", frm});
  tk.call({"pack", frm, "-fill", "both", "-expand", "1"});
  tk.call({"grid", "columnconfigure", frm, "0", "-weight", "1"});
  tk.call({"ttk::frame", top});
  tk.call({"grid", top, "-row", "0", "-column", "0", "-sticky", "ew", "-padx", "10", "-pady", "8 0"});

  const std::string strip = top + ".nt8";
  tk.call({"frame", strip, "-bg", "#e6f4ec", "-highlightthickness", "1", "-highlightbackground", "#2e8b57",
           "-highlightcolor", "#2e8b57"});
  tk.call({"pack", strip, "-fill", "x"});
  tk.call({"label", strip + ".l", "-text", "New to NinjaTrader?  NinjaTrader 8 is FREE.", "-bg", "#e6f4ec",
           "-fg", "#14462c", "-font", FONT_10_BOLD});
  tk.call({"pack", strip + ".l", "-side", "left", "-padx", "10", "-pady", "6"});
  const auto button = [&](const std::string& name, const std::string& text, const char* bg, const char* pressed,
                          const std::string& cmd) {
    tk.call({"button", name, "-text", text, "-bg", bg, "-fg", "white", "-activebackground", pressed,
             "-activeforeground", "white", "-relief", "flat", "-font", FONT_10_BOLD, "-cursor", "hand2", "-padx",
             "10", "-command", cmd});
  };
  tk.command("::kestrix_nt8_get", [this](const Args&) {
    // The address is read at the click, so a changed setting counts without rebuilding the strip;
    // an empty one falls back to the built-in address.
    const auto url = s.read([](const config::Settings& c) { return c.nt8_url; });
    open_url(url.empty() ? std::string(NT8_DOWNLOAD_URL) : url);
    return std::string();
  });
  tk.command("::kestrix_nt8_watch", [this](const Args&) {
    const auto url = s.read([](const config::Settings& c) { return c.nt8_video_url; });
    open_url(url.empty() ? std::string(NT8_VIDEO_URL) : url);
    return std::string();
  });
  button(strip + ".get", "Get NinjaTrader 8 FREE", "#2e8b57", "#246f45", "::kestrix_nt8_get");
  button(strip + ".watch", std::string(Signs::play) + " Watch: How to download NinjaTrader 8", "#c4302b", "#a32622",
         "::kestrix_nt8_watch");
  // With -side right the first one packed sits outermost, so this button ends up to the right of
  // the watch button.
  tk.call({"pack", strip + ".get", "-side", "right", "-padx", "6 8", "-pady", "4"});
  tk.call({"pack", strip + ".watch", "-side", "right", "-pady", "4"});
}

// ---- Notebook and footer ---------------------------------------------------------------------

std::pair<std::string, std::string> MainWindow::scrolled_tab(const std::string& name) {
  // A Tk frame cannot scroll, so the content frame is embedded as a window item in a canvas, which
  // can. The caller adds the outer frame to the notebook and puts its widgets into the inner one.
  const std::string outer = tabs + "." + name;
  const std::string canvas = outer + ".canvas", bar = outer + ".bar", inner = canvas + ".inner";
  tk.call({"ttk::frame", outer});
  tk.call({"canvas", canvas, "-highlightthickness", "0", "-borderwidth", "0", "-background", BG});
  tk.call({"ttk::scrollbar", bar, "-orient", "vertical"});
  // Widget paths are our own names: safe to join into these small scripts.
  tk.call({bar, "configure", "-command", canvas + " yview"});
  tk.call({canvas, "configure", "-yscrollcommand", bar + " set"});
  // The bar is packed before the canvas so that it keeps its width when the window gets narrow;
  // pack takes space from the last one packed first.
  tk.call({"pack", bar, "-side", "right", "-fill", "y"});
  tk.call({"pack", canvas, "-side", "left", "-fill", "both", "-expand", "1"});
  tk.call({"ttk::frame", inner, "-padding", "10"});
  const std::string item = tk.call({canvas, "create", "window", "0", "0", "-window", inner, "-anchor", "nw"});
  // The scroll range follows the content's size; without this, widgets added later could not be
  // scrolled to.
  tk.call({"bind", inner, "<Configure>", canvas + " configure -scrollregion [" + canvas + " bbox all]"});
  // Tk replaces %w with the canvas's new width, so the content is as wide as the view and needs no
  // horizontal scrolling.
  tk.call({"bind", canvas, "<Configure>", canvas + " itemconfigure " + item + " -width %w"});
  // Keyed by the outer frame because that is the path the notebook reports as selected; wheel
  // looks it up.
  scrollers[outer] = canvas;
  return {outer, inner};
}

std::string MainWindow::link(const std::string& parent, const std::string& name, const std::string& text,
                             const std::string& url, const std::string& bg) {
  const std::string w = parent + "." + name;
  tk.call({"label", w, "-text", text, "-fg", "#9fd3ff", "-bg", bg, "-cursor", "hand2", "-font",
           "{Segoe UI} 10 underline"});
  // Built from name alone, without parent, so name has to be unique among all links of the window.
  const std::string cmd = "::kestrix_link_" + name;
  // url is captured by value, since the parameter is long gone when the click comes.
  tk.command(cmd, [this, url](const Args&) {
    try {
      open_url(url);
    } catch (...) {
      // The link does not report whether the browser opened.
    }
    return std::string();
  });
  tk.call({"bind", w, "<Button-1>", cmd});
  return w;
}

void MainWindow::build_notebook() {
  tk.call({"ttk::notebook", tabs});
  tk.call({"grid", tabs, "-row", "4", "-column", "0", "-sticky", "nsew", "-padx", "10", "-pady", "8 0"});
  // Row 4 has the only weight set here, so extra height goes to the tabs while the footer keeps
  // its own.
  tk.call({"grid", "rowconfigure", frm, "4", "-weight", "1"});

  foot = frm + ".foot";
  foot_l1 = foot + ".l1";
  foot_l2 = foot + ".l2";
  links = foot + ".links";
  tk.call({"frame", foot, "-bg", NAVY, "-padx", "14", "-pady", "8"});
  tk.call({"grid", foot, "-row", "5", "-column", "0", "-sticky", "ew", "-pady", "10 0"});
  tk.call({"grid", "columnconfigure", foot, "0", "-weight", "1"});
  const std::string sep = "   \u00b7   ";
  tk.call({"label", foot_l1, "-text",
           std::string(COPYRIGHT) + sep + std::string(COMPANY_ADDRESS) + sep + FOOTER_NOTICE, "-bg", NAVY, "-fg",
           "white", "-font", FONT_10_BOLD, "-justify", "left", "-anchor", "w"});
  tk.call({"grid", foot_l1, "-row", "0", "-column", "0", "-sticky", "w"});
  tk.call({"label", foot_l2, "-text", COMPANY_ABOUT, "-bg", NAVY, "-fg", "#c9d9ee", "-font", "{Segoe UI} 9",
           "-justify", "left", "-anchor", "w"});
  tk.call({"grid", foot_l2, "-row", "1", "-column", "0", "-sticky", "w", "-pady", "2 0"});
  tk.call({"bind", foot, "<Configure>", "::kestrix_wrap_footer"});
  tk.call({"frame", links, "-bg", NAVY});
  // Spans both text rows beside them; column 0 carries the weight, so the links keep to the right
  // edge.
  tk.call({"grid", links, "-row", "0", "-column", "1", "-rowspan", "2", "-sticky", "e"});
  const std::string site = link(links, "site", std::string(Signs::globe) + " " + std::string(WEBSITE_HOST),
                                website() + "/", NAVY);
  tk.call({"pack", site, "-side", "left", "-padx", "0 14"});
  tk.command("::kestrix_suggest", [this](const Args&) {
    suggest();
    return std::string();
  });
  tk.call({"button", links + ".suggest", "-text", std::string(Signs::envelope) + "  Write / suggest", "-bg",
           "#f5b335", "-fg", "#1b2430", "-activebackground", "#e09e1c", "-activeforeground", "#1b2430", "-relief",
           "flat", "-font", FONT_11_BOLD, "-cursor", "hand2", "-padx", "16", "-pady", "6", "-command",
           "::kestrix_suggest"});
  tk.call({"pack", links + ".suggest", "-side", "left"});

  tab_log = tabs + ".log";
  tk.call({"ttk::frame", tab_log, "-padding", "6"});
  // Emptied before scrolled_tab fills it, so that it holds just the tabs built here.
  scrollers.clear();
  std::tie(set_outer, tab_set) = scrolled_tab("settings");
  std::tie(tools_outer, tab_tools) = scrolled_tab("tools");
  tk.call({"bind", "all", "<MouseWheel>", "::kestrix_wheel %D"});
  // Under X11 the wheel arrives as buttons 4 (up) and 5 (down) without a distance; they are given
  // the 120 of one wheel notch so that wheel treats both kinds alike.
  tk.call({"bind", "all", "<Button-4>", "::kestrix_wheel 120"});
  tk.call({"bind", "all", "<Button-5>", "::kestrix_wheel -120"});
  // The order of the add calls is the order of the tabs, and the notebook shows the first one
  // added at the start.
  tk.call({tabs, "add", tab_log, "-text", "  Log  "});
  tab_health = tabs + ".health";
  tk.call({"ttk::frame", tab_health, "-padding", "6"});
  tk.call({tabs, "add", set_outer, "-text", "  Settings  "});
  tk.call({tabs, "add", tools_outer, "-text", "  Tools & help  "});
  tk.call({tabs, "add", tab_health, "-text", "  Health report  "});
  build_tools();
}

// A footer 1200 wide with links of 340 wraps at 800; one 500 wide would give 100 and is held at
// 300, so that the text does not break into a very narrow column.
int footer_wrap(int foot_width, int links_width) { return std::max(300, foot_width - links_width - 60); }

void MainWindow::wrap_footer() {
  const std::string wrap = std::to_string(footer_wrap(static_cast<int>(number(tk.call({"winfo", "width", foot}))),
                                                      static_cast<int>(number(tk.call({"winfo", "width", links})))));
  tk.call({foot_l1, "configure", "-wraplength", wrap});
  tk.call({foot_l2, "configure", "-wraplength", wrap});
}

void MainWindow::wheel(int delta) {
  // The Log and Health report tabs are not in scrollers, so the wheel does nothing here for them.
  const auto it = scrollers.find(tk.call({tabs, "select"}));
  if (it == scrollers.end()) return;
  // Tk scrolls down for positive units, hence the minus: 240 gives -2, two units up. A
  // fine-grained wheel may send less than a notch; 30 truncates to 0, and the next line makes it
  // -1 so that the movement is not lost.
  int units = static_cast<int>(std::trunc(-delta / 120.0));
  if (units == 0) units = delta > 0 ? -1 : 1;
  tk.call({it->second, "yview", "scroll", std::to_string(units), "units"});
}

// ---- Message pump and closing ----------------------------------------------------------------

void MainWindow::handle(const WindowMessage& m) {
  // Later window parts handle their tags here; a message of any other tag is dropped.
  if (handle_run(m)) return;
  if (handle_health(m)) return;
  // A variant holds one alternative at a time, so at most one of these tests matches.
  if (const auto* o = std::get_if<msg::Open>(&m)) open(o->path);
  if (const auto* l = std::get_if<msg::Log>(&m)) log_line(l->text);
  if (const auto* r = std::get_if<msg::LogRec>(&m)) log_record(r->level, r->text);
  if (const auto* n = std::get_if<msg::Say>(&m)) log_line("\u00bb " + n->text, "say");
  if (const auto* u = std::get_if<msg::Update>(&m)) handle_update(*this, *u);
  if (const auto* n = std::get_if<msg::News>(&m)) handle_news(*this, *n);
  if (std::holds_alternative<msg::NewsRefresh>(m)) handle_news_refresh(*this);
  if (const auto* d = std::get_if<msg::MapiDone>(&m)) mapi_done(*d);
}

void MainWindow::poll() {
  // The next turn is set from a destructor so that it happens on every way out of poll, an
  // exception included; otherwise one failure would stop the pump for good. Setting it at the end
  // also keeps a long drain from overlapping the next.
  struct Rearm {
    MainWindow& w;
    ~Rearm() {
      if (w.tk.alive()) w.tk.try_call({"after", "200", "::kestrix_poll"});
    }
  } rearm{*this};
  // The Log tab's lines of a drain go into the box together, before any other message is
  // handled and at the end; one at a time, the box would be measured and scrolled for each.
  std::vector<LogEntry> lines;
  std::optional<bool> details;  // read once until anything else runs
  const auto write_lines = [&] {
    if (lines.empty()) return;
    try {
      // exchange empties lines before the write, so a batch that fails is reported once and not
      // written again with the next.
      log_lines(std::exchange(lines, {}));
    } catch (const std::exception& e) {
      tk.report(short_type_name(e), e.what());
    }
  };
  // Messages put while the drain runs (the pump's own notes) are handled in the same drain.
  // Once the application is gone (closing), every message would fail and each failure would
  // add a note: the drain ends there.
  for (auto batch = msgs->take_all(); !batch.empty() && tk.alive(); batch = msgs->take_all()) {
    for (const auto& m : batch) {
      // One failing message does not hold up the rest.
      try {
        if (take_log_entry(m, lines, details)) continue;
        // Lines gathered so far go out before another message is handled, which keeps the queue's
        // order: Log a, Log b, Open p, Log c writes a and b together, opens p, then writes c.
        write_lines();
        // The handler may have changed the Details tick, so it is read afresh for the next log
        // record.
        details.reset();
        handle(m);
      } catch (const std::exception& e) {
        tk.report(short_type_name(e), e.what());
      }
    }
    write_lines();
  }
  // The job's thread ends just after its last message: the buttons come back on the next turn.
  if (run_buttons_off && !busy() && tk.alive()) set_run_buttons(true);
}

void MainWindow::close() {
  // Later calls come from the timer below; the flag keeps them from saving the tab and asking for
  // the stop again.
  if (!closing_) {
    closing_ = true;
    save_tab_on_close();
    if (busy()) {
      stop_all();
      tk.call({"set", status, "Stopping - the window closes when the current step has ended\u2026"});
    }
  }
  if (!busy()) return finish_close();
  // Waits by timer instead of joining, so the window goes on drawing and the pump goes on showing
  // the job's last messages.
  tk.call({"after", "200", "::kestrix_close"});
}

void MainWindow::save_tab_on_close() {
  // Edits on the Settings tab are kept as starting a job would keep them.
  if (tab_set.empty() || tk.try_call({"winfo", "exists", tab_set}) != "1") return;
  // A failed save is logged and swallowed, since an exception here would leave close before it
  // stops the job or ends the window.
  try {
    apply_settings();
  } catch (const std::exception& e) {
    logging::get("kestrix").error("The settings could not be saved at closing: {}", e.what());
  }
}

void MainWindow::finish_close() {
  // Reached only when busy is false, so a joinable thread has already set done and the join is
  // short. After it the destructor has no job thread left to detach.
  if (worker.t.joinable()) worker.t.join();
  tk.try_call({"destroy", root});
}

}  // namespace kestrix::gui
