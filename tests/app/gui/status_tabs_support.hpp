// Fixture of the Status box, Log tab and Settings tab tests: the window test fixture with a fake
// crontab first on PATH, keeping its table in the test's folder.
#pragma once

#include <filesystem>
#include <string>

#include "app/gui/gui_window_support.hpp"
#include "support/files.hpp"

namespace kestrix::testing {

class StatusTabsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    for (const char* name : {"PATH", "FAKE_CRONTAB_FILE", "FAKE_CRONTAB_REFUSE", "FAKE_CRONTAB_LOG"}) env.save(name);
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(std::filesystem::path(KESTRIX_SOURCE_DIR) / "tests/support/fake_crontab",
                               dir / "bin/crontab", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dir / "bin/crontab", std::filesystem::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_CRONTAB_FILE", table().c_str(), 1);
    ::unsetenv("FAKE_CRONTAB_REFUSE");
    ::unsetenv("FAKE_CRONTAB_LOG");
    services.sys.facts = packaging::RunFacts{false, false, "/opt/Corvantis Daybook/Corvantis_Daybook"};
  }
  void TearDown() override {
    WindowTest::TearDown();
    env.restore();
  }
  std::string table() const { return (dir / "crontab.table").string(); }
  // Tk variable's value.
  std::string var(const std::string& name) { return tk->call({"set", name}); }
  std::string data() const { return (dir / "data").string(); }

  EnvGuard env;
};

}  // namespace kestrix::testing
