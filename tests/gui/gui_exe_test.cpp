// The real program started without an option under a private X display: with accepted terms
// it maps its titled window and logs its start line.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/platform/process.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

// Prepares a display, a closed website address and a data folder with a settings file, then spawns
// the program and polls the window tree until the title and size show up. A screenshot follows,
// the program is ended with SIGTERM, and its log is read last. The child gets this environment
// list, so variables must be set before the spawn.
extern char** environ;

namespace kestrix {
namespace {

namespace fs = std::filesystem;

TEST(WindowProgram, OpensTheTitledWindowWithAcceptedTerms) {
  testing::Xvfb x;
  testing::ScopedWebsiteEnv offline(testing::closed_port_base());
  testing::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  fs::create_directories(dir / "KESTRIX_Tool");
  std::ofstream(dir / "KESTRIX_Tool" / "settings.json")
      << R"({"disclaimer_accepted": true, "terms_version": 3, "data_dir": ")" << (dir / "data").string() << R"("})";

  std::string exe = KESTRIX_EXE;
  std::vector<char*> argv{exe.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself. The assertion must leave the test on failure,
  // since pid could still be -1 and kill would then signal every process it may reach.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  bool mapped = false;
  // Up to 100 tries with 100 ms between them, so about 10 s plus the time xwininfo takes.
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

  // Read after waitpid, when the program has ended and writes no more lines.
  const auto log = testing::read_file(dir / "data" / "logs" / "kestrix.log");
  EXPECT_NE(log.find("Corvantis Daybook 1.3.24 started (window, native build)"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrix
