// The maker's messages and the update check in the window: the pump's "update", "news" and
// "news_refresh", the news bar, the Messages window and the background check against the fake
// web site, under a private X display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/window.hpp"
#include "app/gui/gui_window_support.hpp"
#include "kestrix/product.hpp"

namespace kestrix::gui {
namespace {

using Json = nlohmann::ordered_json;

news::NewsMessage message(std::string id, std::string title, std::string level = "info") {
  news::NewsMessage m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.level = std::move(level);
  m.link_text = "Open";
  return m;
}

class NewsBar : public testing::WindowTest {
 protected:
  MainWindow& build(config::Settings s = accepted()) { return built(std::move(s)); }
  // Hands the messages to the pump, as the check's thread would.
  void pump(MainWindow& mw, std::vector<WindowMessage> ms) {
    for (auto& m : ms) mw.msgs->put(std::move(m));
    mw.poll();
  }
  bool shown(const std::string& w) { return !call({"winfo", "manager", w}).empty(); }
  // The notes the Log tab shows since the last call, without their mark.
  std::vector<std::string> says(MainWindow& mw) {
    std::vector<std::string> out;
    std::istringstream lines(call({mw.logbox, "get", "1.0", "end-1c"}));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("\u00bb ")) out.push_back(line.substr(std::string("\u00bb ").size()));
    mw.clear_log();
    return out;
  }
  // The Messages window's text with each run of characters under its tag names.
  std::string box_text(MainWindow& mw) { return call({mw.news_win + ".box", "get", "1.0", "end-1c"}); }
  std::vector<std::string> tags_at(MainWindow& mw, const std::string& index) {
    std::vector<std::string> out;
    const std::string list = call({mw.news_win + ".box", "tag", "names", index});
    for (int i = 0; i < std::stoi(call({"llength", list})); ++i) out.push_back(call({"lindex", list, std::to_string(i)}));
    return out;
  }
  static config::Settings with_cache(std::vector<Json> cache) {
    auto s = accepted();
    s.news_cache = std::move(cache);
    return s;
  }
};

TEST_F(NewsBar, UpdateMessages) {
  auto& mw = build();
  pump(mw, {msg::Update{std::nullopt, false, false}});
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_FALSE(shown(mw.banner));

  pump(mw, {msg::Update{std::nullopt, true, true}, msg::Update{std::nullopt, true, false}});
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[0].title, "Corvantis Daybook");
  EXPECT_EQ(dialogs.boxes[0].text, "You have the latest version (1.3.24).");
  EXPECT_EQ(dialogs.boxes[1].text, "Could not check for a newer version now. Please try again later.");

  pump(mw, {msg::Update{updater::UpdateInfo{"1.3.25", "https://get.example/a", ""}, false, true}});
  EXPECT_TRUE(shown(mw.banner));
  EXPECT_EQ(call({"set", mw.banner_text}), "New version 1.3.25 available. ");
  EXPECT_EQ(dialogs.boxes.size(), 2u);  // the start's own check: the banner, no box
  // Asked for, a newer version is told in a box as well: the banner may show it already.
  pump(mw, {msg::Update{updater::UpdateInfo{"1.3.25", "https://get.example/a", ""}, true, true}});
  ASSERT_EQ(dialogs.boxes.size(), 3u);
  EXPECT_EQ(dialogs.boxes[2].text,
            "A newer version is available: 1.3.25 (you have 1.3.24).\n\nClick the Download button beside \"New "
            "version 1.3.25 available.\" at the top of the window to get it.");
  // The words the box names are the banner's own, and its button is the one called Download.
  EXPECT_EQ(call({"set", mw.banner_text}).rfind("New version 1.3.25 available.", 0), 0u);
  EXPECT_EQ(call({mw.banner + ".download", "cget", "-text"}), "Download");
  pump(mw, {msg::Update{updater::UpdateInfo{"1.4", "https://get.example/b", "Faster"}, false, true}});
  EXPECT_EQ(call({"set", mw.banner_text}), "New version 1.4 available. Faster");
  EXPECT_EQ(call({"pack", "slaves", mw.top}), mw.top + ".nt8 " + mw.banner);  // one banner, in its place
  call({mw.banner + ".download", "invoke"});
  // An address that is not https leads to the maker's site, never to the opener as it stands.
  pump(mw, {msg::Update{updater::UpdateInfo{"1.5", "file:///etc/passwd", ""}, false, true}});
  EXPECT_EQ(mw.banner_url["url"], website());
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://get.example/b"});
}

TEST_F(NewsBar, BarTextsAndColours) {
  auto& mw = build();
  struct Case {
    std::vector<news::NewsMessage> list;
    std::string text, colour;
  };
  const Case cases[] = {
      {{message("a", "Alpha")}, "1 new message from Corvantis: Alpha", "#5c4400"},
      {{message("b", "Beta"), message("a", "Alpha")}, "2 new messages from Corvantis: Beta", "#5c4400"},
      {{message("c", "Gamma"), message("b", "Beta"), message("a", "Alpha", "important")},
       "Important - 3 new messages from Corvantis: Gamma", "#a00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pump(mw, {msg::News{c.list}});
    EXPECT_TRUE(shown(mw.newsbar));
    EXPECT_EQ(call({"set", mw.news_text}), c.text);
    EXPECT_EQ(call({mw.news_lbl, "cget", "-fg"}), c.colour);
    EXPECT_EQ(says(mw), std::vector<std::string>{"New message from Corvantis: " + c.list.front().title +
                                                 " - click Read in the yellow bar at the top."});
  }
  pump(mw, {msg::News{}});
  EXPECT_FALSE(shown(mw.newsbar));
  EXPECT_TRUE(says(mw).empty());
  pump(mw, {msg::NewsRefresh{}});  // no Messages window yet: nothing
  EXPECT_TRUE(mw.news_win.empty());
}

TEST_F(NewsBar, MessagesWindowFlagsNewOnceAndMarksRead) {
  auto& mw = build(with_cache({
      Json{{"id", "m2"}, {"title", "Download"}, {"date", "2026-12-01"}, {"text", "Body text"},
           {"level", "update"}, {"link", "https://get.example/x"}, {"link_text", "Download"}},
      Json{{"id", "m1"}, {"title", "Only a title"}, {"level", "info"}},
  }));
  mw.set_news(news::unread(mw.s.snapshot()));
  EXPECT_TRUE(shown(mw.newsbar));
  call({mw.newsbar + ".read", "invoke"});
  const std::string first = mw.news_win;
  mw.show_news();  // raised, not made again
  EXPECT_EQ(mw.news_win, first);
  EXPECT_EQ(call({"wm", "title", first}), "Messages from Corvantis");
  EXPECT_EQ(box_text(mw),
            " NEW   Download\n01-12-2026\nBody text\nDownload  \u2197\n\n NEW   Only a title\n\n");
  EXPECT_EQ(tags_at(mw, "1.0"), std::vector<std::string>{"new"});
  EXPECT_EQ(tags_at(mw, "1.7"), std::vector<std::string>{"t_update"});
  EXPECT_EQ(tags_at(mw, "4.0"), (std::vector<std::string>{"link", "lk0"}));
  EXPECT_EQ(call({first + ".box", "tag", "cget", "link", "-foreground"}), "#0b5cad");
  EXPECT_FALSE(shown(mw.newsbar));
  EXPECT_EQ(mw.s.snapshot().news_seen, (std::vector<std::string>{"m2", "m1"}));

  // The link's tag opens its address; the title's tags bind nothing.
  const std::string bound = call({first + ".box", "tag", "bind", "lk0", "<Button-1>"});
  ASSERT_FALSE(bound.empty());
  call({"eval", bound});
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://get.example/x"});
  EXPECT_EQ(call({first + ".box", "tag", "bind", "t_update"}), "");

  // Closed and opened again: a new window, nothing flagged.
  call({first + ".bar.close", "invoke"});
  pump(mw, {msg::NewsRefresh{}});  // the closed window's fill does nothing
  mw.show_news();
  EXPECT_NE(mw.news_win, first);
  EXPECT_EQ(box_text(mw), "Download\n01-12-2026\nBody text\nDownload  \u2197\n\nOnly a title\n\n");
}

TEST_F(NewsBar, NoMessagesLeavesTheReadListAlone) {
  auto s = accepted();
  s.news_seen = {"old"};
  auto& mw = build(s);
  mw.show_news();
  EXPECT_EQ(box_text(mw), "No messages yet. News about new versions and changes at the exchanges will appear here.");
  EXPECT_EQ(mw.s.snapshot().news_seen, std::vector<std::string>{"old"});
}

TEST_F(NewsBar, StartUpChecksOnceADayAndTheButtonAlways) {
  testing::FakeWebsite site;
  testing::ScopedWebsiteEnv env(site);
  site.serve_latest(R"({"version": "1.3.24"})");
  site.serve_news(R"({"messages": []})");
  const auto run = [&](bool force, bool answered) {
    auto s = config::Settings::load();  // what the previous start saved
    s.disclaimer_accepted = true;
    s.terms_version = 3;
    auto& mw = make(s);
    mw.check_updates(force);
    std::vector<WindowMessage> got;
    for (int i = 0; i < 500 && got.size() < 2; ++i) {
      for (auto& m : mw.msgs->take_all()) got.push_back(std::move(m));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w.reset();  // joins the check's thread
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      EXPECT_TRUE(std::holds_alternative<msg::Update>(got[0]));
      EXPECT_TRUE(std::holds_alternative<msg::News>(got[1]));
      EXPECT_EQ(std::get<msg::Update>(got[0]).answered, answered);
    }
  };
  run(false, true);
  run(false, false);  // the same day: nothing fetched
  EXPECT_EQ(site.latest_requests().size(), 1u);
  EXPECT_EQ(site.news_requests().size(), 1u);
  run(true, true);
  EXPECT_EQ(site.latest_requests().size(), 2u);
  EXPECT_EQ(site.news_requests().size(), 2u);
}

// A newer version found at the first start of the day keeps its banner at the next start that
// day, which asks the site for nothing; "Check for updates" answers in a box every time, with the
// banner shown or not; a later answer naming no newer version ends the banner at the next start.
TEST_F(NewsBar, ANewerVersionKeepsItsBannerForTheDayAndTheButtonAlwaysAnswers) {
  testing::FakeWebsite site;
  testing::ScopedWebsiteEnv env(site);
  site.serve_latest(R"({"version": "9.1", "url": "https://get.example/9", "notes": "Faster."})");
  site.serve_news(R"({"messages": []})");
  const auto start = [&]() -> MainWindow& {
    w.reset();
    tk.reset();
    tk = std::make_unique<gui::Tk>();
    auto s = config::Settings::load();  // what the previous start saved
    s.disclaimer_accepted = true;
    s.terms_version = 3;
    s.usage_stats = false;
    return build(s);
  };
  const auto check = [&](MainWindow& mw, bool force) {
    mw.check_updates(force);
    mw.wait_online();
    mw.poll();
  };
  const std::string banner = "New version 9.1 available. Faster.";
  auto* mw = &start();
  check(*mw, false);
  EXPECT_TRUE(shown(mw->banner));
  EXPECT_EQ(call({"set", mw->banner_text}), banner);
  EXPECT_TRUE(dialogs.boxes.empty());
  check(*mw, true);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, newer_version_text({"9.1", "https://get.example/9", "Faster."}));

  mw = &start();
  check(*mw, false);
  EXPECT_EQ(site.latest_requests().size(), 2u);  // nothing asked again today
  EXPECT_TRUE(shown(mw->banner));
  EXPECT_EQ(call({"set", mw->banner_text}), banner);
  EXPECT_EQ(mw->banner_url["url"], "https://get.example/9");
  EXPECT_EQ(dialogs.boxes.size(), 1u);
  for (const char* size : {"1920x1080", "1366x768"}) {
    call({"wm", "geometry", ".", std::string(size) + "+0+0"});
    update();
    call({"after", "200"});
    update();
    EXPECT_TRUE(testing::display().screenshot(std::filesystem::path(KESTRIX_BINARY_DIR) /
                                              ("gui-banner-second-start-" + std::string(size) + ".png")));
  }

  site.serve_latest(R"({"version": "1.3.24"})");
  check(*mw, true);
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[1].text, "You have the latest version (1.3.24).");
  mw = &start();
  check(*mw, false);
  EXPECT_FALSE(shown(mw->banner));
}

}  // namespace
}  // namespace kestrix::gui
