// Folders and process facts read from the operating system, and the run mode built on them.
#include "kestrix/platform/system.hpp"

#include "kestrix/product.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one scope and puts the old values back.
class EnvGuard {
 public:
  // Runs at scope end, also when a failed ASSERT returns early. A name that was absent before is
  // removed again, not left as an empty string.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    // Only the first call for a name records its old value. MakerAddresses sets
    // KESTRIX_URL_WEBSITE twice; saving again on the second call would record the unset state made
    // by the first and lose the value from before the test.
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      // Copied into a string because a later setenv or unsetenv may invalidate the pointer getenv
      // returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Null removes the variable, while "" sets it to empty; the AppDataDir cases need both.
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  // An empty optional marks a name that was not set before.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppDataDir, AppDataThenXdgThenHomeConfig) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // An empty value counts as unset, and a relative XDG_CONFIG_HOME is passed over:
  // "relative/config" with HOME "/h" gives "/h/.config".
  const Case cases[] = {
      {"/a/roaming", "/x", "/h", "/a/roaming"},
      {nullptr, "/x/config", "/h", "/x/config"},
      {"", "/x/config", "/h", "/x/config"},
      {nullptr, "relative/config", "/h", "/h/.config"},
      {nullptr, nullptr, "/h", "/h/.config"},
      {nullptr, "", "/home/u", "/home/u/.config"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so each case's variables are put back before the next case starts.
    EnvGuard env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(platform::app_data_dir(), fs::path(c.expected))
        << (c.appdata ? c.appdata : "-") << " " << (c.xdg ? c.xdg : "-");
  }
}

TEST(AppDataDir, HomeFallsBackToThePasswordEntry) {
  EnvGuard env;
  env.set("HOME", nullptr);
  EXPECT_FALSE(platform::home_dir().empty());
}

TEST(ProcessFacts, ExecutableAndCommandLine) {
  const fs::path exe = platform::self_exe();
  // Tied to the name of the test binary; renaming that target breaks this test.
  EXPECT_EQ(exe.filename(), "test_platform");
  EXPECT_TRUE(exe.is_absolute());
  const auto args = platform::command_line();
  ASSERT_FALSE(args.empty());
  // A substring search, since the first argument may carry a path before the name.
  EXPECT_NE(args.front().find("test_platform"), std::string::npos);
}

TEST(RunMode, CompiledMarkerIsTestedFirst) {
  struct Case {
    bool compiled, frozen;
    std::string_view kind;
    bool packaged;
  };
  // The last row has both flags set and expects BUILD_NATIVE, which pins the order of the tests.
  const Case cases[] = {
      {false, false, packaging::BUILD_PLAIN, false},
      {false, true, packaging::BUILD_FROZEN, true},
      {true, false, packaging::BUILD_NATIVE, true},
      {true, true, packaging::BUILD_NATIVE, true},
  };
  for (const auto& c : cases) {
    const packaging::RunFacts f{c.compiled, c.frozen, "/opt/x"};
    EXPECT_EQ(packaging::build_kind(f), c.kind);
    EXPECT_EQ(packaging::is_packaged(f), c.packaged);
    EXPECT_EQ(packaging::is_compiled_build(f), c.compiled);
  }
  // Were two kinds equal, the table above could not tell its rows apart.
  EXPECT_NE(packaging::BUILD_PLAIN, packaging::BUILD_FROZEN);
  EXPECT_NE(packaging::BUILD_FROZEN, packaging::BUILD_NATIVE);
}

TEST(RunMode, ATestProgramIsAPlainRun) {
  EXPECT_FALSE(is_packaged());
  EXPECT_EQ(build_kind(), packaging::BUILD_PLAIN);
  EXPECT_EQ(exe_path(), platform::self_exe());
}

TEST(MakerAddresses, BuiltOnTheSiteOrOnTheTestBase) {
  EnvGuard env;
  // Cleared first, so a value from the surrounding environment cannot change the default addresses
  // expected below.
  env.set("KESTRIX_URL_WEBSITE", nullptr);
  EXPECT_EQ(website(), "https://corvantis-daybook.example");
  EXPECT_EQ(update_url(), "https://corvantis-daybook.example/daybook/latest.json");
  EXPECT_EQ(news_url(), "https://corvantis-daybook.example/daybook/news.json");
  EXPECT_EQ(stats_url(), "https://corvantis-daybook.example/daybook/count.php");

  // Changed within the same process: the address has to be read afresh on each call, not kept from
  // the first.
  env.set("KESTRIX_URL_WEBSITE", "http://127.0.0.1:8123/site");
  EXPECT_EQ(website(), "http://127.0.0.1:8123/site");
  EXPECT_EQ(update_url(), "http://127.0.0.1:8123/site/daybook/latest.json");
  EXPECT_EQ(news_url(), "http://127.0.0.1:8123/site/daybook/news.json");
  EXPECT_EQ(stats_url(), "http://127.0.0.1:8123/site/daybook/count.php");
}

}  // namespace
}  // namespace kestrix
