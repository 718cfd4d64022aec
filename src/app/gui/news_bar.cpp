// The maker's messages and the update check in the window: the yellow news bar, the Messages
// window, the red update banner and the background check that feeds them.
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/gui/status.hpp"
#include "app/gui/window.hpp"
#include "kestrix/online/news.hpp"
#include "kestrix/product.hpp"
#include "kestrix/online/updater.hpp"
#include "kestrix/online/usage.hpp"

namespace kestrix::gui {

namespace {

// "YYYY-MM-DD" as "DD-MM-YYYY".
std::string dmy(const std::string& iso) {
  // "2024-03-09" gives "09-03-2024", and anything after the tenth character is dropped. A shorter
  // text comes back as it is, which also keeps substr within its range.
  if (iso.size() < 10) return iso;
  return iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
}

}  // namespace

// Makes both bars but packs neither, so they stay out of sight until set_news or handle_update has
// something to show. Their labels follow Tcl variables, so those two change the text by setting a
// variable.
void MainWindow::build_banners() {
  newsbar = top + ".news";
  news_lbl = newsbar + ".text";
  tk.call({"set", news_text, ""});
  tk.call({"frame", newsbar, "-bg", NEWS_BG, "-highlightthickness", "1", "-highlightbackground", "#f5b335",
           "-highlightcolor", "#f5b335"});
  tk.call({"label", newsbar + ".icon", "-text", Signs::megaphone, "-bg", NEWS_BG, "-font", "{Segoe UI} 12"});
  tk.call({"pack", newsbar + ".icon", "-side", "left", "-padx", "10 4", "-pady", "4"});
  tk.command("::kestrix_show_news", [this](const Args&) {
    show_news();
    return std::string();
  });
  tk.call({"button", newsbar + ".read", "-text", "Read", "-bg", NAVY, "-fg", "white", "-activebackground", "#0a2c52",
           "-activeforeground", "white", "-relief", "flat", "-font", FONT_10_BOLD, "-cursor", "hand2", "-padx", "16",
           "-command", "::kestrix_show_news"});
  // Packed before the label: the packer gives out space in packing order, so in a narrow window a
  // long title is cut short and the button keeps its place.
  tk.call({"pack", newsbar + ".read", "-side", "right", "-padx", "0 8"});
  tk.call({"label", news_lbl, "-textvariable", news_text, "-bg", NEWS_BG, "-anchor", "w", "-font", FONT_10_BOLD,
           "-cursor", "hand2"});
  tk.call({"pack", news_lbl, "-side", "left", "-fill", "x", "-expand", "1"});
  tk.call({"bind", news_lbl, "<Button-1>", "::kestrix_show_news"});

  banner = top + ".banner";
  banner_lbl = banner + ".text";
  tk.call({"set", banner_text, ""});
  tk.call({"ttk::frame", banner});
  tk.call({"ttk::label", banner_lbl, "-textvariable", banner_text, "-foreground", "#b00000"});
  tk.call({"pack", banner_lbl, "-side", "left"});
  tk.command("::kestrix_banner_download", [this](const Args&) {
    // The address is looked up at the click, not when the command is made, so the button follows
    // whatever handle_update stored last.
    open_url(banner_url["url"]);
    return std::string();
  });
  tk.call({"ttk::button", banner + ".download", "-text", "Download", "-command", "::kestrix_banner_download"});
  tk.call({"pack", banner + ".download", "-side", "left", "-padx", "8 0"});
}

// Takes the full unread list each time, and an empty one hides the bar. One important message
// among them is enough for the red text and the prefix, while the title shown is that of the
// first: two messages, one important, read "Important - 2 new messages" and so on.
void MainWindow::set_news(const std::vector<news::NewsMessage>& unread_list) {
  if (unread_list.empty()) {
    tk.call({"pack", "forget", newsbar});
    return;
  }
  bool important = false;
  for (const auto& m : unread_list) important = important || m.level == "important";
  const std::size_t n = unread_list.size();
  tk.call({"set", news_text,
           std::string(important ? "Important - " : "") + std::to_string(n) + " new message" + (n > 1 ? "s" : "") +
               " from Corvantis: " + unread_list.front().title});
  tk.call({news_lbl, "configure", "-fg", important ? "#a00000" : "#5c4400"});
  // A bar already shown keeps its place.
  if (tk.call({"winfo", "manager", newsbar}).empty()) tk.call({"pack", newsbar, "-fill", "x", "-pady", "6 0"});
}

void MainWindow::show_news() {
  // A window still open is only raised, not filled again. After a close, `news_win` keeps the old
  // name, the test fails, and a new window is made.
  if (!news_win.empty() && tk.call({"winfo", "exists", news_win}) == "1") {
    tk.call({"raise", news_win});
    return;
  }
  // The counter gives each window a fresh path, and with it fresh command names, so a closed
  // window's commands never meet those of the next.
  const std::string win = ".news" + std::to_string(++text_windows_);
  news_win = win;
  const std::string bar = win + ".bar", scroll = win + ".scroll", box = win + ".box";
  tk.call({"toplevel", win, "-bg", BG});
  tk.call({"wm", "transient", win, root});
  tk.call({"wm", "title", win, "Messages from Corvantis"});
  fit(win, 780, 560);
  tk.call({"ttk::frame", bar, "-padding", "8"});
  // The button bar is packed first, so it keeps its height when the window is made small and the
  // text box gives way.
  tk.call({"pack", bar, "-side", "bottom", "-fill", "x"});
  tk.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", box + " yview"});
  tk.call({"pack", scroll, "-side", "right", "-fill", "y"});
  tk.call({"text", box, "-wrap", "word", "-font", FONT_10, "-padx", "16", "-pady", "12", "-background", "white",
           "-cursor", "arrow", "-yscrollcommand", scroll + " set", "-state", "disabled"});
  tk.call({"pack", box, "-side", "left", "-fill", "both", "-expand", "1"});
  // A title's tag is "t_" with the message's level after it. A level other than these three would
  // show in the box's plain font, as Tk accepts a tag that was never configured.
  tk.call({box, "tag", "configure", "t_info", "-font", "{Segoe UI} 12 bold", "-foreground", NAVY});
  tk.call({box, "tag", "configure", "t_update", "-font", "{Segoe UI} 12 bold", "-foreground", "#1e7a46"});
  tk.call({box, "tag", "configure", "t_important", "-font", "{Segoe UI} 12 bold", "-foreground", "#c00000"});
  tk.call({box, "tag", "configure", "new", "-font", "{Segoe UI} 9 bold", "-foreground", "white", "-background",
           "#c4302b"});
  tk.call({box, "tag", "configure", "meta", "-foreground", "#6a7a90", "-spacing3", "4"});
  tk.call({box, "tag", "configure", "body", "-spacing3", "4", "-lmargin1", "2", "-lmargin2", "2"});
  tk.call({box, "tag", "configure", "link", "-foreground", "#0b5cad", "-underline", "1"});
  tk.call({box, "tag", "bind", "link", "<Enter>", box + " configure -cursor hand2"});
  tk.call({box, "tag", "bind", "link", "<Leave>", box + " configure -cursor arrow"});

  // Without the leading dot: ".news1" gives "news1", used in command names such as
  // "::kestrix_news1_check" and "::kestrix_news1_lk0".
  const std::string id = win.substr(1);
  // Captures the names by value because the function stays in `news_ui` after show_news has
  // returned. It can then also be called when its window is closed, which the first test catches.
  auto fill = [this, win, box, id] {
    if (tk.call({"winfo", "exists", win}) != "1") return;
    // One snapshot serves both the list and the unread marks, so a check that changes the settings
    // meanwhile cannot make the two disagree.
    const config::Settings now = s.snapshot();
    const std::vector<news::NewsMessage> items =
        now.news_cache.empty() ? std::vector<news::NewsMessage>{} : news::clean(nlohmann::ordered_json(now.news_cache));
    // Collected before mark_read at the end of this function, so messages new to the user carry
    // NEW at this showing and lose it at the next.
    std::vector<std::string> unseen;
    for (const auto& m : news::unread(now)) unseen.push_back(m.id);

    tk.call({box, "configure", "-state", "normal"});
    tk.call({box, "delete", "1.0", "end"});
    if (items.empty())
      tk.call({box, "insert", "end",
               "No messages yet. News about new versions and changes at the exchanges will appear here.", "meta"});
    for (std::size_t i = 0; i < items.size(); ++i) {
      const news::NewsMessage& m = items[i];
      if (std::find(unseen.begin(), unseen.end(), m.id) != unseen.end()) {
        tk.call({box, "insert", "end", " NEW ", "new"});
        tk.call({box, "insert", "end", "  "});
      }
      tk.call({box, "insert", "end", m.title + "\n", "t_" + m.level});
      if (!m.date.empty()) tk.call({box, "insert", "end", dmy(m.date) + "\n", "meta"});
      if (!m.text.empty()) tk.call({box, "insert", "end", m.text + "\n", "body"});
      if (!m.link.empty()) {
        // The shared "link" tag gives the look and the hand cursor; this tag, numbered by the
        // message's place, ties the click to that message's own address.
        const std::string tag = "lk" + std::to_string(i);
        const std::string cmd = "::kestrix_" + id + "_" + tag;
        tk.command(cmd, [this, link = m.link](const Args&) {
          open_url(link);
          return std::string();
        });
        tk.call({box, "tag", "bind", tag, "<Button-1>", cmd});
        tk.call({box, "insert", "end", m.link_text + "  \u2197\n", "link " + tag});
      }
      tk.call({box, "insert", "end", "\n"});
    }
    tk.call({box, "configure", "-state", "disabled"});
    // Being shown counts as being read: every message in the box is marked, and the yellow bar
    // goes away with it.
    std::vector<std::string> ids;
    for (const auto& m : items) ids.push_back(m.id);
    news::mark_read(s, ids);
    set_news({});
  };
  news_ui["fill"] = fill;
  tk.command("::kestrix_" + id + "_check", [this](const Args&) {
    check_now();
    return std::string();
  });
  tk.call({"ttk::button", bar + ".check", "-text", "Check for new messages", "-command", "::kestrix_" + id + "_check"});
  tk.call({"pack", bar + ".check", "-side", "left"});
  tk.call({"ttk::button", bar + ".close", "-text", "Close", "-command", "destroy " + win});
  tk.call({"pack", bar + ".close", "-side", "right"});
  fill();
}

// Runs `job` on a thread of its own and keeps the thread in `online_`, for wait_online or
// abandon_online to deal with. The mutex guards that list.
void MainWindow::start_online(std::function<void()> job) {
  std::lock_guard lock(online_mu_);
  // Threads that have ended are joined first, so the list stays short.
  std::erase_if(online_, [](Online& o) {
    // Only threads whose flag is set are joined here. Setting it is the thread's last step, so the
    // join hardly waits, and a thread still at work does not hold up the caller.
    if (!o.ended->load()) return false;
    if (o.t.joinable()) o.t.join();
    return true;
  });
  // Shared by the list and the thread, so a thread that abandon_online has detached can still set
  // the flag after its list entry is gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  online_.push_back({std::thread([job = std::move(job), ended] {
                       try {
                         job();
                       } catch (...) {
                         // The services log their own failures; nothing here may end the process.
                       }
                       ended->store(true);
                     }),
                     ended});
}

// Holds the mutex for the whole wait, so a job must not call start_online itself: it would wait
// for the mutex while this waits for the job. The joined entries stay in the list until the next
// start_online removes them.
void MainWindow::wait_online() {
  std::lock_guard lock(online_mu_);
  for (auto& o : online_)
    if (o.t.joinable()) o.t.join();
}

// Does not wait for running jobs: it detaches them and returns true if there were any. Each thread
// must be joined or detached before the clear, since destroying a joinable std::thread ends the
// process.
bool MainWindow::abandon_online() {
  std::lock_guard lock(online_mu_);
  bool left = false;
  for (auto& o : online_) {
    if (!o.t.joinable()) continue;
    if (o.ended->load()) {
      o.t.join();
    } else {
      o.t.detach();
      left = true;
    }
  }
  online_.clear();
  return left;
}

void MainWindow::check_now() {
  // The job holds the settings and the queue by shared pointer and not the window, so it can
  // finish after the window is gone. The queued message leaves the redrawing to
  // handle_news_refresh.
  start_online([shared = settings_owner, q = msgs] {
    try {
      news::refresh(*shared, true);
    } catch (...) {
    }
    q->put(msg::NewsRefresh{});
  });
}

void MainWindow::check_updates(bool force) {
  // The daily task's state is asked here, on the window's thread: the check must not reach
  // into the window, which may be gone before it ends.
  const bool sched = schedule_on();
  // The three steps each have their own try, so a failed update check stops neither the news nor
  // the usage call. The update's answer is queued before the news is fetched and does not wait for
  // it.
  start_online([shared = settings_owner, q = msgs, force, sched] {
    msg::Update u;
    u.forced = force;
    try {
      u.info = updater::check(*shared, force, {}, updater::local_today, &u.answered);
      // Checked already today, or no answer: the newer version found before keeps its banner.
      // A check the user asked for tells only what it found.
      if (!u.info && !u.answered && !force) u.info = updater::known_newer(shared->snapshot());
    } catch (...) {
    }
    q->put(std::move(u));
    msg::News n;
    try {
      n.unread = news::refresh(*shared, force);
    } catch (...) {
    }
    q->put(std::move(n));
    try {
      usage::ping(*shared, "daily", {}, sched);
    } catch (...) {
    }
  });
}

// ---- What the pump does with the check's messages ---------------------------------------------

std::string newer_version_text(const updater::UpdateInfo& info) {
  std::string text = "A newer version is available: " + info.version + " (you have " + std::string(VERSION) + ").";
  if (!info.notes.empty()) text += " " + info.notes;
  // Named by the banner's own words: the button is the one beside them.
  return text + "\n\nClick the Download button beside \"New version " + info.version +
         " available.\" at the top of the window to get it.";
}

// A version found sets the banner, and adds a dialog if the user asked. With none found, a check
// the user asked for still gets an answer, while a background check says nothing and leaves any
// banner as it is.
void handle_update(MainWindow& w, const msg::Update& u) {
  if (u.info) {
    w.tk.call({"set", w.banner_text, "New version " + u.info->version + " available. " + u.info->notes});
    // Only an https address reaches the opener; anything else leads to the maker's site.
    w.banner_url["url"] = u.info->url.starts_with("https://") ? u.info->url : website();
    if (w.tk.call({"winfo", "manager", w.banner}).empty())
      w.tk.call({"pack", w.banner, "-fill", "x", "-pady", "6 0"});
    // Asked for: the answer shows wherever the user is, also when the banner showed it already.
    if (u.forced) w.dialogs().message(Dialogs::Kind::info, std::string(APP_NAME), newer_version_text(*u.info));
  } else if (u.forced) {
    w.dialogs().message(Dialogs::Kind::info, std::string(APP_NAME),
                        u.answered ? "You have the latest version (" + std::string(VERSION) + ")."
                                   : "Could not check for a newer version now. Please try again later.");
  }
}

void handle_news(MainWindow& w, const msg::News& n) {
  // Called for an empty list too, as that is what hides the bar. The note below it is given only
  // when something is unread.
  w.set_news(n.unread);
  if (!n.unread.empty())
    w.say("New message from Corvantis: " + n.unread.front().title + " - click Read in the yellow bar at the top.");
}

void handle_news_refresh(MainWindow& w) {
  // The entry exists only once the Messages window has been opened. Its second test is there
  // because calling an empty std::function throws.
  if (const auto it = w.news_ui.find("fill"); it != w.news_ui.end() && it->second) it->second();
}

}  // namespace kestrix::gui
