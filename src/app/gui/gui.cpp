#include "app/gui/gui.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/gui/terms.hpp"
#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "kestrix/online/legal.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/online/news.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/util/dates.hpp"

namespace kestrix::gui {

namespace {

void title_size_icon(MainWindow& w) {
  Tk& tk = w.tk;
  tk.call({"wm", "title", w.root, std::string(APP_NAME) + " v" + std::string(VERSION)});
  tk.call({"wm", "minsize", w.root, "860", "600"});
  tk.call({"wm", "geometry", w.root, "1100x800"});
  try {
    tk.call({"wm", "state", w.root, "zoomed"});
  } catch (const TclError&) {
    // Tk on X11 knows no "zoomed" state; the window manager's attribute does the same.
    tk.try_call({"wm", "attributes", w.root, "-zoomed", "1"});
  }
  const auto icon = resource("assets/app.png");
  if (std::filesystem::exists(icon)) {
    try {
      tk.call({"image", "create", "photo", "kestrix_icon", "-file", icon.string()});
      tk.call({"wm", "iconphoto", w.root, "-default", "kestrix_icon"});
    } catch (const TclError&) {
    }
  }
}

// Returns false when the user declined.
bool terms_gate(MainWindow& w) {
  if (!legal::must_accept(w.s.snapshot())) return true;
  w.tk.call({"wm", "withdraw", w.root});
  if (!terms_dialog(w)) {
    w.tk.try_call({"destroy", w.root});
    return false;
  }
  const auto now = util::iso_stamp(util::local_now(w.clock().wall()));
  w.s.change([&](config::Settings& c) {
    c.disclaimer_accepted = true;
    c.terms_version = legal::TERMS_VERSION;
    c.terms_accepted_on = now;
  });
  w.tk.call({"wm", "deiconify", w.root});
  return true;
}

}  // namespace

bool open_window(MainWindow& w) {
  title_size_icon(w);
  try {
    scheduler::repoint_if_moved(w.s.snapshot().schedule_time, w.services().sys);
  } catch (...) {
    // The task is left as it was.
  }
  double P = 96.0;
  try {
    P = w.ppi();
  } catch (...) {
  }
  apply_theme(w.tk, P);
  if (!terms_gate(w)) return false;

  w.build_top();
  w.build_status();
  w.build_progress();
  w.build_notebook();
  w.build_log_tab();
  w.build_settings_tab();
  w.build_health_page();
  w.build_main_buttons(w.act);
  w.tk.call({"wm", "protocol", w.root, "WM_DELETE_WINDOW", "::kestrix_close"});
  if (w.s.snapshot().data_dir.empty()) w.tk.call({"after", "10", w.tabs + " select " + w.set_outer});

  // A folder that held data before the settings noted it.
  w.s.change_quietly([](config::Settings& c) { return c.remember_data_folder(); });
  w.refresh_status();
  w.show_previous_health();
  w.greet();
  try {
    w.set_news(news::unread(w.s.snapshot()));
  } catch (...) {
    // The bar stays hidden; the update check still starts.
  }
  w.check_updates(false);
  if (w.s.snapshot().data_dir.empty()) w.tk.call({"after", "400", "::kestrix_need_folder"});
  w.tick();
  w.poll();
  return true;
}

void gui() {
  config::Settings s = config::Settings::load();
  // The window opens whatever the log's folder does: it is where a folder that cannot be used is
  // said. A lost or read-only data folder has the log in the settings folder already (log_dir).
  try {
    logging::setup_logging(s.log_dir());
  } catch (const std::exception& first) {
    try {
      logging::setup_logging(config::settings_dir() / "logs");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n%s\n", first.what(), e.what());
    }
  }
  bool abandoned = false;
  {
    Tk tk;
    MainWindow w(tk, std::move(s));
    if (open_window(w)) tk.main_loop();
    abandoned = w.abandon_online();
  }
  // An online check still waiting for its answer would hold the process until its time-out,
  // and the process's static objects must not be torn down under it: the process ends here.
  // Nothing is left to write: the log writes each line at once and the settings are saved.
  if (abandoned) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace kestrix::gui
