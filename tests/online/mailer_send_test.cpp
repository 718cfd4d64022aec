// The hand-off of a message to the e-mail program, and showing a file, through the recording
// desktop and through the Linux desktop on a recording process runner.
#include "kestrix/online/mailer.hpp"

#include "support/fake_desktop.hpp"
#include "support/fake_processes.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix::mailer {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::FakeProcesses;
using kestrix::testing::RecordingDesktop;
using kestrix::testing::TempDir;
using Argv = std::vector<std::string>;

const std::string SUPPORT = "support@corvantis.example";

// A folder with a file, a link to another file and a subfolder, made the current folder while a
// test runs.
class MailerSend : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::ofstream(dir_ / "note.txt") << "note";
    std::ofstream(dir_ / "target.log") << "target";
    fs::create_symlink(dir_ / "target.log", dir_ / "link.txt");
    fs::create_directory(dir_ / "folder");
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // A relative path, a link, a folder, a missing file and the first one again.
  Paths mixed() const { return {"note.txt", dir_ / "link.txt", dir_ / "folder", dir_ / "missing.txt", "note.txt"}; }
  fs::path real(const char* name) const { return fs::canonical(dir_ / name); }

  TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(MailerSend, OnlyExistingFilesAreAttachedAsAbsolutePathsWithLinksFollowedInOrderDuplicatesKept) {
  RecordingDesktop desktop;
  EXPECT_EQ(mapi_send(SUPPORT, "Subject", "Body", mixed(), desktop), MAPI_OK);
  const auto mails = desktop.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_EQ(mail.to, SUPPORT);
  EXPECT_EQ(mail.subject, "Subject");
  EXPECT_EQ(mail.body, "Body");
  EXPECT_EQ(mail.files, (Paths{real("note.txt"), real("target.log"), real("note.txt")}));
}

TEST_F(MailerSend, TheExactArgumentVectorOfXdgEmail) {
  FakeProcesses procs;
  procs.outputs["xdg-mime"] = "thunderbird.desktop\n";
  platform::LinuxDesktop desktop(procs);
  EXPECT_EQ(mapi_send(SUPPORT, "", "Hi,\nan idea.", mixed(), desktop), MAPI_OK);
  ASSERT_EQ(procs.calls().size(), 2u);  // the mail handler asked first
  const std::string note = real("note.txt").string(), target = real("target.log").string();
  EXPECT_EQ(procs.calls()[1], (Argv{"xdg-email", "--utf8", "--subject", "", "--body", "Hi,\nan idea.", "--attach",
                                    note, "--attach", target, "--attach", note, SUPPORT}));

  // Nothing left to attach: no "--attach" at all.
  mapi_send(SUPPORT, "s", "b", {dir_ / "folder", dir_ / "missing.txt"}, desktop);
  EXPECT_EQ(procs.calls().at(2), (Argv{"xdg-email", "--utf8", "--subject", "s", "--body", "b", SUPPORT}));
}

TEST_F(MailerSend, ResultsOfTheHandOff) {
  struct Case {
    const char* what;
    std::string to;
    std::optional<int> exit;  // of xdg-email; nothing: it cannot be started
    std::optional<long> result;
  };
  const Case cases[] = {
      {"not installed", SUPPORT, std::nullopt, std::nullopt},
      {"taken", SUPPORT, 0, MAPI_OK},
      {"tool's own failure is no cancel", SUPPORT, 1, 2},
      {"no e-mail program", SUPPORT, 3, std::nullopt},
      {"action failed", SUPPORT, 4, 2},
      {"address like an option", "-x", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeProcesses procs;
    procs.outputs["xdg-mime"] = "org.gnome.Evolution.desktop\n";
    procs.exit_codes["xdg-email"] = c.exit;
    platform::LinuxDesktop desktop(procs);
    EXPECT_EQ(mapi_send(c.to, "s", "b", {"note.txt"}, desktop), c.result) << c.what;
  }
  RecordingDesktop cancelled;
  cancelled.answer = MAPI_USER_ABORT;
  EXPECT_EQ(mapi_send(SUPPORT, "s", "b", {}, cancelled), MAPI_USER_ABORT);
}

TEST_F(MailerSend, AnErrorOnTheWayGivesNothingAndNeverLeaves) {
  class Throwing final : public platform::Desktop {
   public:
    std::optional<long> send_mail(const std::string&, const std::string&, const std::string&, const Paths&) override {
      throw std::runtime_error("broken");
    }
    void show_file(const fs::path&) override {}
  } desktop;
  EXPECT_EQ(mapi_send(SUPPORT, "s", "b", mixed(), desktop), std::nullopt);
}

TEST_F(MailerSend, RevealReturnsAtOnceAndShowsTheFileOnAThreadOfItsOwn) {
  util::Event release;
  RecordingDesktop desktop;
  desktop.hold = &release;
  reveal(dir_ / "gone.zip", desktop);  // the desktop is still holding: reveal did not wait
  EXPECT_TRUE(desktop.shown().empty());
  release.set();
  ASSERT_TRUE(desktop.wait_for_shown(1));
  EXPECT_EQ(desktop.shown(), (Paths{dir_ / "gone.zip"}));
}

TEST_F(MailerSend, RevealOfAMissingFileStillAsksTheFileManagerThenOpensTheFolder) {
  FakeProcesses procs;
  procs.exit_codes["dbus-send"] = 1;
  platform::LinuxDesktop desktop(procs);
  const fs::path zip = dir_ / "a,b c.zip";
  reveal(zip, desktop);
  ASSERT_TRUE(procs.wait_for_calls(2));
  const auto calls = procs.calls();
  EXPECT_EQ(calls[0].at(7), "array:string:file://" + dir_.path().string() + "/a%2Cb%20c.zip");
  EXPECT_EQ(calls[1], (Argv{"xdg-open", dir_.path().string()}));
}

}  // namespace
}  // namespace kestrix::mailer
