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
#include "app/gui/settings_tab.hpp"
#include "app/gui/progress.hpp"
#include "app/gui/run.hpp"
#include "app/gui/status.hpp"
#include "app/gui/theme.hpp"
#include "app/gui/tk.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/online/news.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/online/updater.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::health {
struct RunOptions;
}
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
struct XDone {                                                  // "x_done"
  std::string exchange;
  // How the exchange's outcome weighs at the job's end (job::exit_status, job::needs_the_user).
  bool problem = false, needs_you = false;
};
struct AllDone { bool folder_lost = false; };                   // "all_done"; the data folder went meanwhile
struct Open { std::string path; };                              // "open"
struct NewsRefresh {};                                          // "news_refresh"
struct HealthStatus { std::string text; };                      // "hstat"
struct HealthErr { std::string text; bool busy = false; bool stopped = false; };  // "health_err"; busy: folder in use
struct Health { nlohmann::ordered_json report; };               // "health"
struct Update {                                                 // "update"
  std::optional<updater::UpdateInfo> info;
  bool forced = false;
  bool answered = false;  // a readable latest-version file came back
};
struct News { std::vector<news::NewsMessage> unread; };         // "news"
struct Done { nlohmann::ordered_json result; };                 // "done": a run result with "exchange"
struct ClockOff {    // a job ended before any exchange ran: the running clock stops
  std::string status;  // the progress line: why the job did not start
  std::string clock{};  // the clock line: the refusal in full, or empty
  bool folder_busy = false;  // another update holds the data folder: the text goes when it ends
};
struct MapiDone {                                               // "mapi_done"
  std::optional<long> rc;  // the e-mail program's answer; none: no e-mail program
  std::string subject, body;
  std::vector<std::string> files;
};
}  // namespace msg

using WindowMessage = std::variant<msg::Progress, msg::Log, msg::LogRec, msg::Say, msg::Err, msg::XDone,
                                   msg::AllDone, msg::Open, msg::NewsRefresh, msg::HealthStatus, msg::HealthErr,
                                   msg::Update, msg::News, msg::Done, msg::ClockOff, msg::MapiDone, msg::Health>;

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
  // The settings record shared with worker threads; each job copies it at its start. The online
  // checks hold it through settings_owner, so that a check abandoned at closing outlives the
  // window safely.
  const std::shared_ptr<config::SharedSettings> settings_owner;
  config::SharedSettings& s;
  Tk& tk;
  const std::string root = ".";
  std::shared_ptr<MessageQueue> msgs = std::make_shared<MessageQueue>();
  util::Event stop;
  std::map<std::string, std::shared_ptr<util::Event>> run_events;
  // The stop of the current health check or spot check, made fresh by each; stop_all sets it.
  std::shared_ptr<util::Event> check_stop = std::make_shared<util::Event>();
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
  // A path inside a lost data folder (Settings::data_folder_lost): says so in a box and returns
  // true, so that opening it makes nothing there.
  bool in_lost_folder(const std::filesystem::path& path);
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
  void refresh_status();
  void tick();
  void poll();
  void suggest(const std::string& prefill = "", const std::string& kind_default = "Idea / suggestion");
  void set_health_line(const nlohmann::ordered_json& rep = {});

  // ---- News bar, update banner, Messages window and the update check ---------------------------
  std::string banner_lbl, news_win;
  // Builds the news bar and the update banner, both hidden, in the top area.
  void build_banners();
  // Shows the news bar for these unread messages (newest first), or hides it for none.
  void set_news(const std::vector<news::NewsMessage>& unread_list);
  // Opens the Messages window, or raises the open one.
  void show_news();
  // Asks for new messages on a thread of its own; the open Messages window is redrawn after.
  void check_now();
  // The update check, the messages and the usage count on a thread of their own.
  void check_updates(bool force);
  // Waits for the update and message checks started so far.
  void wait_online();
  // Lets go of the checks still waiting for an answer, so that closing never waits for the
  // network; true when any was left running. Each holds only what it uses (the settings, the
  // queue), never the window.
  bool abandon_online();

  // ---- Tools & help page ------------------------------------------------------------------------
  std::string tools_box, help_box, spot_btn, support_btn;
  void build_tools();
  void open_manual();
  void do_spot_check();
  void make_support();
  // A read-only text window; with a folder, the NinjaTrader buttons too.
  void show_text(const std::string& title, const std::string& text,
                 std::optional<std::filesystem::path> folder = std::nullopt);
  void show_help();
  void about();

  // ---- Status box, daily-task switch, Settings tab and Log tab ---------------------------------
  // Header bars, Status box and daily-task row (build_status), Log tab (build_log_tab), Settings
  // tab (build_settings_tab).
  std::string newsbar, news_lbl, banner, over, act, health_line, logbox;
  const std::string news_text = "::kestrix_news_text", banner_text = "::kestrix_banner_text";
  const std::string status_text = "::kestrix_status_text", sched_text = "::kestrix_sched_text";
  const std::string time_var = "::kestrix_time", details_var = "::kestrix_details_on";
  const std::string data_var = "::kestrix_set(data)", nse_var = "::kestrix_set(nse)", bse_var = "::kestrix_set(bse)",
                    start_var = "::kestrix_set(start)", bse_start_var = "::kestrix_set(bse_start)",
                    speed_var = "::kestrix_set(speed)", sme_var = "::kestrix_set(sme)", idx_var = "::kestrix_set(idx)",
                    usage_var = "::kestrix_set(usage)", par_var = "::kestrix_set(par)";
  std::vector<std::pair<std::string, std::string>> fmt_vars;  // format key -> tick variable
  void build_status();
  // Characters of room that the daily-update label needs for its longest text.
  int state_width(const std::string& label);
  // Wraps the Status box's text in the room left of the main buttons, or below them in a
  // window too narrow for both (status_fit).
  void wrap_status();
  bool status_below = false;  // the text is below the buttons
  int status_edges = -1;       // the text label's border and padding; -1 until measured
  // What the Status box last showed of the data folder; none before refresh_status first ran.
  std::optional<FolderShown> folder_shown;
  // The progress line while nothing runs follows the folder: NOT_READY_FOLDER_LOST or
  // NOT_READY_READ_ONLY in place of "Ready" while it is lost or read-only, and "Ready" again in
  // place of such a line once it is usable.
  void show_folder_state(FolderShown state);
  // Refreshes the Status box when the folder has gone or come back since it last looked.
  void watch_folder();
  void build_log_tab();
  void build_settings_tab();
  // The welcome note of the window's start.
  void greet();
  // Whether the daily task exists; false when the query fails. Any thread.
  bool schedule_on();
  void do_schedule(bool on);
  // Appends a line to the Log tab's box (tag "" for none), keeping the box below 5000 lines.
  void log_line(const std::string& text, const std::string& tag = "");
  // An entry of the Log tab's box: its text (a line feed follows it) and its tag ("" for none).
  struct LogEntry {
    std::string text, tag;
  };
  // Appends the entries in order as log_line would one by one (the same text, tags and lines
  // cut), in one insert that leaves out what the cuts would delete, and shows the end once.
  void log_lines(std::vector<LogEntry> entries);
  // A log record from the queue, by its level and the Details tick.
  void log_record(int level, const std::string& text);
  // A plain-language note for the user: the log file, then the box. Any thread.
  void say(const std::string& text);
  std::filesystem::path log_file() const;
  void open_log();
  void copy_log();
  void clear_log();
  // What the Settings tab shows now.
  TabValues tab_now();
  // Shows the settings record on the tab, replacing what the tab shows.
  void show_settings();
  void apply_settings();
  // The log moves into the data folder's logs folder, with the lines written so far.
  void follow_data_folder();
  bool choose_folder();
  bool need_folder();
  void open_format_folder(const std::string& format_key, const std::string& exchange);

  // The close box: saves the Settings tab, then ends the window at once while no job runs; else
  // stops the job, says so and ends the window once the job thread has ended (a health check
  // or spot check at its next boundary).
  void close();

  // ---- Run control, progress area, running clock and main buttons --------------------------------
  RunFactory make_run;     // null: pipeline::Runner
  CrossCheck cross_check;  // null: headless::cross_check
  BackgroundChecks background_checks;  // null: the maintenance's own
  std::mutex run_events_mu;  // guards run_events
  std::map<std::string, ProgressEntry> per_x;
  eta::Eta eta;  // the job's running clock
  const std::string eta_text = "::kestrix_eta_text";
  std::string pbar = ".frm.pbar", line = ".frm.line", hbtn;
  // How the current update or re-export is ending, from its messages; reset when one starts.
  bool job_export_only = false, job_failed = false, job_stopped = false;
  bool job_needs_you = false;  // a problem of the job waits for the user: trying again later is no advice
  bool job_new_days = false;  // an exchange of the job added trading days
  bool job_days_waiting = false;  // an exchange has trading days inside its history without a file yet
  // "Download / Update now" and "Re-export only" are disabled while a job holds the job slot;
  // the pump enables them again once the slot is free.
  bool run_buttons_off = false;
  void set_run_buttons(bool on);
  // The progress line of a job or check refused because another holds the data folder, while
  // it is shown; tick takes it and the clock line away once the folder is free.
  std::string refusal;
  void show_refusal(const std::string& progress_line, const std::string& clock_line);
  void end_refusal();
  // Puts ("p", msg, i, n); any thread.
  void progress(const std::string& msg, long long i, long long n);
  // Starts job "all" (update) or "export" (re-export) on a thread of its own.
  void start(const std::string& job);
  void show_progress();
  // Handles "p", "err", "done", "x_done", "all_done" and "clock off"; false for other tags.
  bool handle_run(const WindowMessage& m);
  void build_progress();
  // Wraps the progress and clock lines at the progress area's width.
  void wrap_progress();
  // The four main buttons, packed into the action frame act.
  void build_main_buttons(const std::string& act);
  void show_log_tab();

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
  // Fills the Health report tab: heading row with its buttons, explanation, report view.
  void build_health_page();
  // Renders the report (throws for a record this program never makes, changing nothing), then
  // keeps it in last_report and rewrites the health line and the view.
  void show_health(const nlohmann::ordered_json& rep);
  // Start-up: the previous report of the data folder, else the not-checked health line.
  void show_previous_health();
  void copy_health();
  void send_health();
  void open_reports();
  // The Health status button: starts the check on the job thread, unless a job runs.
  void run_health();
  // Ctrl+click on Health status: asks whether to switch the view, then checks; gives "break".
  std::string toggle_full_health();
  // The pump's "hstat", "health" and "health_err"; false for any other message.
  bool handle_health(const WindowMessage& m);
  // The check itself; null: health::run. Tests hand in their own.
  using HealthRun = std::function<nlohmann::ordered_json(const config::Settings&, const health::RunOptions&)>;
  HealthRun health_run;

  Dialogs& dialogs() { return *dialogs_; }
  platform::Opener& opener() { return *opener_; }
  platform::Clock& clock() { return *clock_; }
  const Services& services() const { return services_; }

 private:
  void handle(const WindowMessage& m);
  void save_tab_on_close();
  // A "log", "logrec" or "say" message as its entry of the Log tab's box, added to lines; true
  // when m is one of them (a record that the Details tick hides adds nothing). details: the tick,
  // read at its first need (nothing: not read yet).
  bool take_log_entry(const WindowMessage& m, std::vector<LogEntry>& lines, std::optional<bool>& details);
  void finish_close();

  Services services_;
  std::unique_ptr<Dialogs> own_dialogs_;
  Dialogs* dialogs_;
  platform::Opener* opener_;
  platform::Clock* clock_;
  bool closing_ = false;
  int text_windows_ = 0;
  // Threads of the update and messages checks with their "ended" flags: they end on their own
  // (each request has a time-out); at closing those still running are abandoned.
  struct Online {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Online> online_;
  std::mutex online_mu_;
  void start_online(std::function<void()> job);
};

// The box of a check the user asked for that found a newer version.
std::string newer_version_text(const updater::UpdateInfo& info);
// What the message pump does with the update check's messages.
void handle_update(MainWindow& w, const msg::Update& u);
void handle_news(MainWindow& w, const msg::News& n);
void handle_news_refresh(MainWindow& w);

// The folder of the program's shipped files (assets/, docs/): the running executable's folder,
// links resolved; rel may use forward slashes. The file need not exist.
std::filesystem::path resource(const std::string& rel);

}  // namespace kestrix::gui
