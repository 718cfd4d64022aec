// Shared fixture of the window tests: a private X display per test program, a fresh Tk
// interpreter and MainWindow per test, fake boxes, opener and clock, APPDATA in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <variant>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/dialogs.hpp"
#include "app/gui/tk.hpp"
#include "app/gui/window.hpp"
#include "kestrix/platform/process.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_opener.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

namespace kestrix::testing {

// Colour of one pixel of a PNG as "#rrggbb", read with ImageMagick.
inline std::string pixel(const std::filesystem::path& png, int x, int y) {
  const auto r = platform::real_processes().run(
      {"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
       "-format", "#%[hex:p{0,0}]", "info:"});
  std::string out = r.out;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out.substr(0, 7);
}

// Lives until the test program ends.
inline Xvfb& display() {
  static Xvfb x;
  return x;
}

// Message boxes and choosers that record what they were asked and answer from a script.
class FakeDialogs final : public gui::Dialogs {
 public:
  struct Box {
    Kind kind;
    std::string title, text;
    std::string parent = ".";
  };
  std::string message(Kind kind, const std::string& title, const std::string& text,
                      const std::string& parent) override {
    boxes.push_back({kind, title, text, parent});
    if (on_message) on_message(boxes.back());
    if (answers.empty()) return kind == Kind::yesno ? "no" : "ok";
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::string choose_folder(const std::string& title, const std::string&, const std::string&) override {
    boxes.push_back({Kind::info, title, "<folder chooser>"});
    return folder;
  }
  std::vector<std::string> choose_files(const std::string& title, const std::string& parent) override {
    boxes.push_back({Kind::info, title, "<files chooser>", parent});
    return files;
  }
  std::vector<Box> boxes;
  // Called while a message box is up, before it is answered: what the window shows meanwhile.
  std::function<void(const Box&)> on_message;
  std::vector<std::string> answers;
  std::string folder;
  std::vector<std::string> files;  // the files chooser's answer
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display();
    ::setenv("APPDATA", dir.path().c_str(), 1);
    tk = std::make_unique<gui::Tk>();
    services.dialogs = &dialogs;
    services.opener = &opener;
    services.clock = &clock;
    services.sys.facts = packaging::RunFacts{};  // a plain build: the daily task is left alone
  }
  void TearDown() override {
    w.reset();
    tk.reset();
  }
  gui::MainWindow& make(config::Settings s = accepted()) {
    w = std::make_unique<gui::MainWindow>(*tk, std::move(s), services);
    return *w;
  }
  // The window with every part built, as the start-up builds it, without the terms gate.
  gui::MainWindow& built(config::Settings s = accepted()) {
    auto& mw = make(std::move(s));
    mw.build_top();
    mw.build_status();
    mw.build_progress();
    mw.build_notebook();
    mw.build_log_tab();
    mw.build_settings_tab();
    mw.build_health_page();
    mw.build_main_buttons(mw.act);
    return mw;
  }
  static config::Settings accepted() {
    config::Settings s;
    s.disclaimer_accepted = true;
    s.terms_version = 3;
    return s;
  }
  std::string call(std::initializer_list<std::string_view> words) { return tk->call(words); }
  // Waits for the window's start-up update check to hand in its two answers and drops them, with
  // anything else queued by then: they are not what a test of a job looks at. With the usage count
  // off the check logs nothing after them.
  void drop_startup_check() {
    w->wait_online();
    w->msgs->take_all();
  }
  void update() { tk->call({"update"}); }

  // The window's start-up check reaches for the maker's site: an https address on a port where
  // nothing listens (https, so that the site's links may still be handed to the opener).
  ScopedWebsiteEnv site_env{"https" + closed_port_base().substr(4)};
  TempDir dir;
  FakeDialogs dialogs;
  FakeOpener opener;
  FakeClock clock;
  gui::Services services;
  std::unique_ptr<gui::Tk> tk;
  std::unique_ptr<gui::MainWindow> w;
};

}  // namespace kestrix::testing
