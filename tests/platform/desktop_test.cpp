// The Linux desktop: the e-mail hand-off through xdg-email and showing a file through the file
// manager's D-Bus call, with a recording process runner and with fake tools first on PATH.
#include "kestrix/platform/desktop.hpp"

#include "kestrix/platform/process.hpp"
#include "support/fake_processes.hpp"
#include "support/fake_tools.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::FakeProcesses;
using Argv = std::vector<std::string>;

// Checks the command lines LinuxDesktop builds for mail and for showing a file, and how exit
// statuses become results. FakeProcesses records argument vectors and plays back set outputs and
// exit codes, while DesktopTools starts real processes that find fake tools through PATH. With
// attachments send_mail() first asks xdg-mime for the mail handler and then starts xdg-email;
// without them it goes straight to xdg-email. show_file() tries dbus-send and falls back on
// xdg-open.
const std::string SUPPORT = "support@corvantis.example";

// dbus-send splits an array argument at commas, so the URI must hold none unencoded. Waiting for
// the reply, for at most 5000 ms, lets the exit status tell whether the call worked. The empty
// string at the end is the call's startup ID.
Argv show_argv(const std::string& uri) {
  return {"dbus-send",
          "--session",
          "--print-reply",
          "--reply-timeout=5000",
          "--dest=org.freedesktop.FileManager1",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + uri,
          "string:"};
}

const Argv MAIL_HANDLER = {"xdg-mime", "query", "default", "x-scheme-handler/mailto"};

TEST(DesktopMail, ArgumentVectorCarriesSubjectBodyAttachmentsInOrderAndTheAddressLast) {
  FakeProcesses procs;
  // The tool ends its answer with a newline, which must not spoil the recognition of the handler;
  // a later test gives the name without one.
  procs.outputs["xdg-mime"] = "thunderbird.desktop\n";
  LinuxDesktop desktop(procs);
  EXPECT_EQ(desktop.send_mail(SUPPORT, "Idea: -x", "line 1\nline 2 \"q\" $HOME",
                              {"/d/a.txt", "/d/b c.zip", "/d/a.txt"}),
            MAIL_TAKEN);
  ASSERT_EQ(procs.calls().size(), 2u);
  EXPECT_EQ(procs.calls()[0], MAIL_HANDLER);
  // Quotes, the line break and $HOME arrive unchanged because no shell stands between. A path
  // given twice is attached twice.
  EXPECT_EQ(procs.calls()[1], (Argv{"xdg-email", "--utf8", "--subject", "Idea: -x", "--body",
                                    "line 1\nline 2 \"q\" $HOME", "--attach", "/d/a.txt", "--attach",
                                    "/d/b c.zip", "--attach", "/d/a.txt", SUPPORT}));
}

// Attachments go only to a handler known to take them from xdg-email; a web-mail handler (or
// none) would drop them, so the caller falls back on its zip.
TEST(DesktopMail, AttachmentsGoOnlyToAMailProgramThatTakesThem) {
  struct Case {
    std::string handler;
    std::optional<int> exit = 0;  // of xdg-mime; nothing: not installed
    bool handed;
  };
  // The accepted names differ in case, prefix and version digit. The same name with exit status 4
  // is refused, so the output counts just when the tool succeeded.
  const Case cases[] = {
      {"thunderbird.desktop\n", 0, true},
      {"org.mozilla.Thunderbird.desktop\n", 0, true},
      {"org.gnome.Evolution.desktop\n", 0, true},
      {"org.kde.kmail2.desktop\n", 0, true},
      {"claws-mail.desktop\n", 0, true},
      {"userapp-Fastmail-3XK2M1.desktop\n", 0, false},  // a web-mail site in the browser
      {"firefox.desktop\n", 0, false},
      {"", 0, false},  // no handler set
      {"thunderbird.desktop\n", 4, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    FakeProcesses procs;
    procs.outputs["xdg-mime"] = c.handler;
    procs.exit_codes["xdg-mime"] = c.exit;
    LinuxDesktop desktop(procs);
    EXPECT_EQ(desktop.send_mail(SUPPORT, "s", "b", {"/d/a.txt"}),
              c.handed ? std::optional<long>(MAIL_TAKEN) : std::nullopt);
    // When refused, the one call is the question to xdg-mime: xdg-email is not started and no
    // message goes out without its files.
    ASSERT_EQ(procs.calls().size(), c.handed ? 2u : 1u);
    EXPECT_EQ(procs.calls()[0], MAIL_HANDLER);
    // Without attachments the handler is not asked: any handler takes the message itself.
    EXPECT_EQ(desktop.send_mail(SUPPORT, "s", "b", {}), MAIL_TAKEN);
    EXPECT_EQ(procs.calls().back()[0], "xdg-email");
  }
}

TEST(DesktopMail, NoAttachmentGivesNoAttachOptionAndEmptyTextsStayEmpty) {
  FakeProcesses procs;
  LinuxDesktop desktop(procs);
  desktop.send_mail(SUPPORT, "", "", {});
  ASSERT_EQ(procs.calls().size(), 1u);
  // Empty texts are passed as empty arguments; leaving them out would make the next option the
  // value of --subject.
  EXPECT_EQ(procs.calls()[0], (Argv{"xdg-email", "--utf8", "--subject", "", "--body", "", SUPPORT}));
}

TEST(DesktopMail, ExitStatusMapsToTheMailResult) {
  struct Case {
    std::optional<int> exit;  // nothing: xdg-email cannot be started
    std::optional<long> result;
  };
  // An empty result means there is no program to hand the mail to, while MAIL_FAILED means one was
  // started and failed. 128 + 15 = 143 is how a shell reports a process ended by SIGTERM.
  const Case cases[] = {
      {std::nullopt, std::nullopt},  // not installed: no e-mail program
      {0, MAIL_TAKEN},
      {1, MAIL_FAILED},  // a failure of the tool never reads as the user's cancel
      {3, std::nullopt},  // xdg-email found no e-mail program to use
      {4, MAIL_FAILED},
      {128 + 15, MAIL_FAILED},
  };
  for (const auto& c : cases) {
    FakeProcesses procs;
    // A handler that takes attachments, so that the call gets as far as xdg-email.
    procs.outputs["xdg-mime"] = "evolution.desktop";
    procs.exit_codes["xdg-email"] = c.exit;
    LinuxDesktop desktop(procs);
    EXPECT_EQ(desktop.send_mail(SUPPORT, "s", "b", {"/d/a.txt"}), c.result)
        << "exit " << (c.exit ? std::to_string(*c.exit) : "not found");
  }
}

TEST(DesktopMail, AnAddressThatLooksLikeAnOptionStartsNothing) {
  FakeProcesses procs;
  LinuxDesktop desktop(procs);
  // The address is the last, bare argument, so xdg-email would read one with a leading hyphen as
  // an option. It is turned down before a process starts.
  EXPECT_EQ(desktop.send_mail("-x", "s", "b", {}), std::nullopt);
  EXPECT_EQ(desktop.send_mail("--help", "s", "b", {}), std::nullopt);
  EXPECT_TRUE(procs.calls().empty());
}

TEST(DesktopShow, FileUriEncodesAllButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(file_uri("/tmp/a,b c.zip"), "file:///tmp/a%2Cb%20c.zip");
  // Encoding works on bytes: the two UTF-8 bytes of the letter become %C3%BC. The percent sign is
  // itself encoded as %25, so decoding gives the name back.
  EXPECT_EQ(file_uri("/x/A-z_0.9~/100%#?&\xC3\xBC.txt"), "file:///x/A-z_0.9~/100%25%23%3F%26%C3%BC.txt");
  // A file URI needs an absolute path, so a relative one is resolved against the current folder.
  EXPECT_EQ(file_uri("rel/f.txt"), file_uri(fs::current_path() / "rel/f.txt"));
}

TEST(DesktopShow, TheFileManagerIsAskedFirstAndNothingMoreWhenItAnswers) {
  FakeProcesses procs;
  LinuxDesktop(procs).show_file("/data/out/a,b c.zip");
  // The whole list of calls is compared, so an extra xdg-open would fail the test.
  EXPECT_EQ(procs.calls(), (std::vector<Argv>{show_argv("file:///data/out/a%2Cb%20c.zip")}));
}

TEST(DesktopShow, WhenTheFileManagerCallFailsTheParentFolderIsOpened) {
  // Status 1 is a call that failed, the empty value a dbus-send that cannot be started; both lead
  // to the fallback.
  for (const std::optional<int> dbus : {std::optional<int>(1), std::optional<int>()}) {
    FakeProcesses procs;
    procs.exit_codes["dbus-send"] = dbus;
    procs.exit_codes["xdg-open"] = 4;  // failing too: still nothing reported
    LinuxDesktop(procs).show_file("/data/gone/x.zip");
    // xdg-open gets the parent as a plain path, not a URI.
    EXPECT_EQ(procs.calls(), (std::vector<Argv>{show_argv("file:///data/gone/x.zip"), {"xdg-open", "/data/gone"}}));
  }
}

// Fake xdg-email, dbus-send, xdg-open and xdg-mime first on PATH, started through the real runner.
class DesktopTools : public ::testing::Test {
 protected:
  void exit_with(const std::string& tool, int code) { tools_.exit_with(tool, code); }
  Argv args_of(const std::string& tool) const { return tools_.args_of(tool); }
  std::string calls() const { return tools_.calls(); }

  // Declared before desktop_, so the fake tools are in place before the desktop under test is
  // built.
  kestrix::testing::FakeTools tools_{"xdg-email", "dbus-send", "xdg-open", "xdg-mime"};
  LinuxDesktop desktop_{real_processes()};
};

TEST_F(DesktopTools, XdgEmailReceivesEveryArgumentIntactAndItsStatusIsTheResult) {
  // Needed because this message has an attachment; the two sent further down have none and do not
  // ask for the handler.
  tools_.print("xdg-mime", "thunderbird.desktop\n");
  EXPECT_EQ(desktop_.send_mail(SUPPORT, "Hello", "two\nlines", {"/d/a b.txt"}), MAIL_TAKEN);
  EXPECT_EQ(args_of("xdg-mime"), (Argv{"query", "default", "x-scheme-handler/mailto"}));
  EXPECT_EQ(args_of("xdg-email"),
            (Argv{"--utf8", "--subject", "Hello", "--body", "two\nlines", "--attach", "/d/a b.txt", SUPPORT}));
  exit_with("xdg-email", 3);
  EXPECT_EQ(desktop_.send_mail(SUPPORT, "s", "b", {}), std::nullopt);
  exit_with("xdg-email", 5);
  EXPECT_EQ(desktop_.send_mail(SUPPORT, "s", "b", {}), MAIL_FAILED);
}

TEST_F(DesktopTools, AMissingXdgEmailMeansNoEmailProgram) {
  fs::remove(tools_.bin() / "xdg-email");
  // Removing the fake is not enough: a real xdg-email further along PATH could be found, so PATH
  // is narrowed to the fake folder.
  setenv("PATH", tools_.bin().c_str(), 1);
  EXPECT_EQ(desktop_.send_mail(SUPPORT, "s", "b", {}), std::nullopt);
}

TEST_F(DesktopTools, AFailingFileManagerCallFallsBackToOpeningTheFolder) {
  desktop_.show_file("/data/out/a,b.zip");
  EXPECT_EQ(calls(), "dbus-send\n");
  const Argv show = show_argv("file:///data/out/a%2Cb.zip");
  // args_of() leaves out the program's name, so the first element of the expected vector is
  // skipped.
  EXPECT_EQ(args_of("dbus-send"), Argv(show.begin() + 1, show.end()));
  exit_with("dbus-send", 1);
  desktop_.show_file("/data/out/a,b.zip");
  // The record of calls keeps growing: the first dbus-send is from the earlier, successful
  // show_file(), the other two are from this one.
  EXPECT_EQ(calls(), "dbus-send\ndbus-send\nxdg-open\n");
  EXPECT_EQ(args_of("xdg-open"), (Argv{"/data/out"}));
}

}  // namespace
}  // namespace kestrix::platform
