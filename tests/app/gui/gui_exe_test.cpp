// The real program started without an option under a private X display: with accepted terms
// it maps its titled window and logs its start line; closed while its online check waits for
// an answer, it ends at once.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/platform/process.hpp"
#include "kestrix/store/config.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines short macros (Status, None, Bool).
#include <X11/Xlib.h>

extern char** environ;

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The top-level window whose title begins with `title`, under the root of the display; 0 when
// there is none.
Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::string(name).starts_with(title);
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool close_window(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window w = find_window(d, DefaultRootWindow(d), title);
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

pid_t start_program() {
  std::string exe = KESTRIX_EXE;
  std::vector<char*> argv{exe.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Whether the process ended within `limit`; reaps it either way (killing it when it did not).
bool ends_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

TEST(WindowProgram, OpensTheTitledWindowWithAcceptedTerms) {
  testing::Xvfb x;
  testing::ScopedWebsiteEnv offline(testing::closed_port_base());
  testing::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  fs::create_directories(dir / "KESTRIX_Tool");
  std::ofstream(dir / "KESTRIX_Tool" / "settings.json")
      << R"({"disclaimer_accepted": true, "terms_version": 3, "data_dir": ")" << (dir / "data").string() << R"("})";

  const pid_t pid = start_program();
  ASSERT_GT(pid, 0);

  bool mapped = false;
  for (int i = 0; i < 100 && !mapped; ++i) {
    const auto tree = platform::real_processes().run({"xwininfo", "-root", "-tree", "-display", x.display()});
    mapped = tree.out.find("\"Corvantis Daybook v1.3.24\": (\"") != std::string::npos &&
             tree.out.find("1100x800") != std::string::npos;
    if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(mapped);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(x.screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-program.png"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  const auto log = testing::read_file(dir / "data" / "logs" / "kestrix.log");
  EXPECT_NE(log.find("Corvantis Daybook 1.3.24 started (window, native build)"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The data folder that held the data is missing (its drive not connected), or an empty folder
// stands at its path and the settings are an earlier version's, which kept no note of the used
// folder: the window opens, says so in the Status box and its note, and makes nothing at the
// folder's path; its log goes to the settings folder.
TEST(WindowProgram, AMissingDataFolderIsNamedAndNotMade) {
  for (const bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "an earlier version's settings, an empty folder in its place" : "the folder gone");
    testing::Xvfb x;
    testing::ScopedWebsiteEnv offline(testing::closed_port_base());
    testing::TempDir dir;
    ::setenv("APPDATA", dir.path().c_str(), 1);
    fs::create_directories(dir / "KESTRIX_Tool");
    const fs::path data = dir / "usb" / "Daybook";
    config::Settings st;
    st.disclaimer_accepted = true;
    st.terms_version = 3;
    st.data_dir = data.string();
    st.data_dir_used = data.string();
    nlohmann::ordered_json file = st.to_json();
    if (earlier_version) {
      file.erase("data_dir_used");
      fs::create_directories(data);
    }
    std::ofstream(dir / "KESTRIX_Tool" / "settings.json") << file.dump(2);

    const pid_t pid = start_program();
    ASSERT_GT(pid, 0);
    const fs::path log_file = dir / "KESTRIX_Tool" / "logs" / "kestrix.log";
    const std::string line = "Note: Data folder " + data.string() + " cannot be found.";
    std::string log;
    for (int i = 0; i < 100 && log.find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fs::exists(log_file)) log = testing::read_file(log_file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(x.screenshot(fs::path(KESTRIX_BINARY_DIR) / "gui-program-missing-folder.png"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("Your data folder is set"), std::string::npos) << log;
    if (earlier_version) EXPECT_TRUE(fs::is_empty(data));
    else EXPECT_FALSE(fs::exists(dir / "usb"));
  }
}

// The maker's site takes the start-up check's request and then sends a byte every few seconds,
// so the check would wait for its whole time-out (10 s per request); closing abandons it.
TEST(WindowProgram, ClosingWhileTheOnlineCheckWaitsEndsTheProcessAtOnce) {
  testing::Xvfb x;
  testing::FakeWebsite site;
  site.serve(testing::FakeWebsite::LATEST, testing::trickling_answer(R"({"version": "9.9.9"})", 1, 3.0));
  testing::ScopedWebsiteEnv env(site);
  testing::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  fs::create_directories(dir / "KESTRIX_Tool");
  std::ofstream(dir / "KESTRIX_Tool" / "settings.json")
      << R"({"disclaimer_accepted": true, "terms_version": 3, "usage_stats": false, "data_dir": ")"
      << (dir / "data").string() << R"("})";

  const pid_t pid = start_program();
  ASSERT_GT(pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && site.latest_requests().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(site.latest_requests().empty());
  bool closed = false;
  while (Clock::now() < deadline && !(closed = close_window(x.display(), "Corvantis Daybook v")))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(closed);
  const auto t0 = Clock::now();
  int status = 0;
  EXPECT_TRUE(ends_within(pid, std::chrono::seconds(2), &status))
      << "still running 2 s after the close";
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::printf("process ended %.2f s after the close\n", took);
}

}  // namespace
}  // namespace kestrix
