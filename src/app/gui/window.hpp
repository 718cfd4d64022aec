// The main window's shared state and its common operations.
//
// One MainWindow per window, made by gui() on the window's thread and alive until the main loop
// ends. Every member is used on that thread only, except `msgs` (any thread may put), `stop` and
// the events of `run_events` (any thread may set and test).
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gui/dialogs.hpp"
#include "app/gui/theme.hpp"
#include "app/gui/tk.hpp"
#include "kestrix/config.hpp"
#include "kestrix/scheduler.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::platform {
class Clock;
class Desktop;
class Opener;
}  // namespace kestrix::platform

namespace kestrix::gui {

class SuggestForm;

inline constexpr const char* FOOTER_NOTICE =
    "Data downloaded directly from NSE/BSE websites to your PC \u00b7 for personal use \u00b7 not investment advice";

// Signs that Tk 8.6 can draw (inside the Basic Multilingual Plane) and DejaVu Sans has.
struct Signs {
  static constexpr const char* globe = "\u2302";      // the website link (a house)
  static constexpr const char* envelope = "\u2709";   // Write / suggest
  static constexpr const char* megaphone = "\u2691";  // the news bar (a flag)
  static constexpr const char* clip = "\u2261";       // attachments
  static constexpr const char* play = "\u25b6";       // the how-to video button
};

// ---- Window messages: one struct per tag --------------------------------------------------------
namespace msg {
struct Progress { std::string text; long long i = 0, n = 0; };  // "p"
struct Log { std::string text; };                               // "log"
struct LogRec { int level = 0; std::string text; };             // "logrec"
struct Say { std::string text; };                               // "say"
struct Err { std::string text; };                               // "err"
struct XDone { std::string exchange; };                         // "x_done"
struct AllDone {};                                              // "all_done"
struct Open { std::string path; };                              // "open"
struct NewsRefresh {};                                          // "news_refresh"
struct HealthStatus { std::string text; };                      // "hstat"
struct HealthErr { std::string text; };                         // "health_err"
struct MapiDone {                                               // "mapi_done"
  std::optional<long> rc;  // the e-mail program's answer; none: no e-mail program
  std::string subject, body;
  std::vector<std::string> files;
};
}  // namespace msg

using WindowMessage = std::variant<msg::Progress, msg::Log, msg::LogRec, msg::Say, msg::Err, msg::XDone,
                                   msg::AllDone, msg::Open, msg::NewsRefresh, msg::HealthStatus, msg::HealthErr,
                                   msg::MapiDone>;

// First-in first-out, unbounded, for any number of producer threads and one consumer. Producers
// hold it by shared_ptr, so a put after the window has gone is harmless.
class MessageQueue {
 public:
  void put(WindowMessage m);
  // Every message now waiting, oldest first; the queue is then empty.
  std::deque<WindowMessage> take_all();

 private:
  std::mutex mu_;
  std::deque<WindowMessage> q_;  // guarded by mu_
};

// The footer labels' wrap length for a footer and a links frame of these widths.
int footer_wrap(int foot_width, int links_width);

// What the window uses of the system; tests hand in fakes.
struct Services {
  Dialogs* dialogs = nullptr;            // null: Tk's own boxes
  platform::Opener* opener = nullptr;    // null: the real opener
  platform::Clock* clock = nullptr;      // null: the real clock
  scheduler::System sys;                 // the daily task's system
};

class MainWindow {
 public:
  // REQUIRES: tk's main window exists. Applies nothing yet; see gui() for the order of start-up.
  MainWindow(Tk& tk, config::Settings settings, Services services = {});
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // ---- State -----------------------------------------------------------------------------------
  // The settings record shared with worker threads; each job copies it at its start.
  config::SharedSettings s;
  Tk& tk;
  const std::string root = ".";
  std::shared_ptr<MessageQueue> msgs = std::make_shared<MessageQueue>();
  util::Event stop;
  std::map<std::string, std::shared_ptr<util::Event>> run_events;
  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its last act
  } worker;
  std::map<std::string, std::function<void(int, std::string, std::string, std::vector<std::string>)>> pending;
  std::map<std::string, std::function<void()>> news_ui;
  std::map<std::string, std::string> scrollers;  // outer frame path -> canvas path
  std::map<std::string, std::string> banner_url;
  static constexpr const char* NAVY = gui::NAVY;
  static constexpr const char* BG = gui::BG;

  // Widgets (Tk path names) and Tcl variables.
  std::string frm = ".frm", top = ".frm.top", tabs = ".frm.tabs";
  std::string tab_log, set_outer, tab_set, tools_outer, tab_tools, tab_health;
  std::string foot, foot_l1, foot_l2, links;
  const std::string status = "::kestrix_status";

  // ---- Common operations -----------------------------------------------------------------------
  // Pixels per inch of the main window's screen; 96 when Tk cannot tell.
  double ppi();
  int px(int n);
  // Sizes and places the top-level window `win` for w x h at 96 pixels per inch.
  void fit(const std::string& win, int w, int h);
  // The error box and log line of an error that escaped a callback.
  void on_error(const std::string& type, const std::string& message);
  // Creates what is missing and opens it; folder() always makes a folder.
  void open(const std::filesystem::path& path);
  void open_folder(const std::filesystem::path& path);
  // Opens a web address (https, mailto or file) in the default browser.
  void open_url(const std::string& url);
  // Whether the job slot holds a thread still running.
  bool busy() const;
  void stop_all();

  // ---- Build steps -----------------------------------------------------------------------------
  void build_top();
  void build_notebook();
  std::pair<std::string, std::string> scrolled_tab(const std::string& name);
  std::string link(const std::string& parent, const std::string& name, const std::string& text,
                   const std::string& url, const std::string& bg);
  void wrap_footer();
  void wheel(int delta);

  // Steps of the closing start-up sequence that later window parts fill.
  void refresh_status() {}
  void tick() {}
  void poll();
  void suggest(const std::string& prefill = "", const std::string& kind_default = "Idea / suggestion");
  void set_health_line(const nlohmann::ordered_json& rep = {});
  void check_updates(bool) {}

  // The close box: ends the window at once while no job runs; else stops the job, says so and
  // ends the window once the job thread has ended.
  void close();

  // ---- Write / suggest form ----
  // The open forms by window path; each is dropped when its window is destroyed.
  std::map<std::string, std::shared_ptr<SuggestForm>> suggest_forms;
  int suggest_count = 0;
  // The e-mail program and the file manager; null: the real desktop.
  platform::Desktop* desktop = nullptr;
  platform::Desktop& mail_desktop();
  // The e-mail program's answer: runs and removes the waiting "send" callback, if any.
  void mapi_done(const msg::MapiDone& d);

  // ---- Health report page ----
  // "rep": the report the page shows (a health::HealthReport); none until one is shown.
  std::map<std::string, nlohmann::ordered_json> last_report{{"rep", nullptr}};
  std::string hbox;         // the report view
  std::string health_line;  // the Status box's health line; "" until build_health_line made it
  // Fills the Health report tab: heading row with its buttons, explanation, report view.
  void build_health_page();
  // The health line as row `row` of the Status box frame `parent`, spanning two columns.
  void build_health_line(const std::string& parent, int row);
  // Renders the report (throws for a record this program never makes, changing nothing), then
  // keeps it in last_report and rewrites the health line and the view.
  void show_health(const nlohmann::ordered_json& rep);
  // Start-up: the previous report of the data folder, else the not-checked health line.
  void show_previous_health();
  void copy_health();
  void send_health();
  void open_reports();

  Dialogs& dialogs() { return *dialogs_; }
  platform::Opener& opener() { return *opener_; }
  platform::Clock& clock() { return *clock_; }
  const Services& services() const { return services_; }

 private:
  void handle(const WindowMessage& m);
  void finish_close();

  Services services_;
  std::unique_ptr<Dialogs> own_dialogs_;
  Dialogs* dialogs_;
  platform::Opener* opener_;
  platform::Clock* clock_;
  bool closing_ = false;
};

// The folder of the program's shipped files (assets/, docs/): the running executable's folder,
// links resolved; rel may use forward slashes. The file need not exist.
std::filesystem::path resource(const std::string& rel);

}  // namespace kestrix::gui
