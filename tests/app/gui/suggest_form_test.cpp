// The Write / suggest form under a private X display: how it opens, the Type list's watch, the
// attachments, the limits, and every hand-off route with a recording desktop, fake desktop tools
// and the real opener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/suggest.hpp"
#include "app/gui/theme.hpp"
#include "app/gui/window.hpp"
#include "app/gui/gui_window_support.hpp"
#include "kestrix/platform/desktop.hpp"
#include "kestrix/platform/opener.hpp"
#include "kestrix/platform/process.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_tools.hpp"
#include "support/zip_files.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Dialogs::Kind;

// The mailto links carry this address as it stands, while the web-mail links have its @ written as
// %40, so the tests of those match only the start of the encoded form.
const std::string TO = "support@corvantis-daybook.example";

// Drives the form the way a user does, through its Tk widgets and variables, and reads the outcome
// from the recorded dialogs, opened links and desktop calls.
class Suggest : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    fs::create_directories(dir / "data");
  }
  // A window with its body and a data folder; `desktop` stands in for the e-mail program.
  MainWindow& window() {
    // The settings must name the data folder before make() gets them; the extras test puts its
    // health report below that same folder.
    auto s = accepted();
    s.data_dir = (dir / "data").string();
    auto& mw = make(s);
    apply_theme(*tk, 96);
    mw.build_top();
    mw.build_notebook();
    // Only the address is handed over, so a test can point `w->desktop` at another desktop later.
    // That object has to live until the sends that use it are done.
    mw.desktop = &desktop;
    return mw;
  }
  // Forms are keyed by their Tk path, .suggest1, .suggest2 and so on, and this looks up the one
  // numbered by the current count. Once a newer form opens it no longer gives the older one, so a
  // test that needs both keeps the older path itself. at() throws if that form is gone.
  SuggestForm& form() { return *w->suggest_forms.at(".suggest" + std::to_string(w->suggest_count)); }
  // Tcl's `set` with a name alone reads the variable; with a value, as in set() below, it writes
  // it, which also fires the form's watch on the Type list.
  std::string var(std::string_view key) { return call({"set", form().var(key)}); }
  void set(std::string_view key, const std::string& value) { call({"set", form().var(key), value}); }
  // Text is added after what is already there, so a second message in the same form needs the box
  // emptied first.
  void type(const std::string& text) { call({form().message_box(), "insert", "end", text}); }
  // `invoke` runs the button's command before it returns, so whatever the form does directly can
  // be checked on the next line. Only answers from other threads need pump_until() or a wait.
  void press(const std::string& button) { call({form().win + ".f.send." + button, "invoke"}); }
  // A file of `size` bytes (sparse) in the test folder.
  std::string file(const std::string& name, std::uintmax_t size = 10) {
    // At most 10 real bytes are written and resize_file() stretches the rest as a hole: 20000000
    // gives ten x's and a long run of zeros, 1 gives a single x. The stream is a temporary, closed
    // at the end of its statement, so its bytes are in the file before the resize.
    const fs::path p = dir / name;
    std::ofstream(p) << std::string(std::min<std::uintmax_t>(size, 10), 'x');
    fs::resize_file(p, size);
    return p.string();
  }
  // Handles queued messages and Tk events until `done` holds, checking after every round. It gives
  // up after 500 rounds of 10 ms, about 5 seconds plus the work itself, and returns false, so
  // callers assert the result.
  template <class Pred>
  bool pump_until(Pred done) {
    for (int i = 0; i < 500; ++i) {
      w->poll();
      update();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The answers of the e-mail program's threads, taken off the queue without handling them.
  std::vector<WindowMessage> wait_for_answers(std::size_t n) {
    // Polling here would let the window act on the answers, so they are taken straight from the
    // queue. After about 5 seconds the list is returned even if short; the caller has to check its
    // size.
    std::vector<WindowMessage> got;
    for (int i = 0; i < 500 && got.size() < n; ++i) {
      for (auto& m : w->msgs->take_all()) got.push_back(std::move(m));
      if (got.size() < n) std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& b : dialogs.boxes) t.push_back(b.text);
    return t;
  }

  // Files are shown on another thread, so a test calls wait_for_shown() before it reads shown().
  testing::RecordingDesktop desktop;
};

TEST_F(Suggest, OpenedFromTheFooter) {
  window();
  call({".frm.foot.links.suggest", "invoke"});
  update();
  ASSERT_EQ(w->suggest_forms.size(), 1u);
  // Kept because form() will mean the second form once that is opened.
  const std::string win = form().win;
  EXPECT_EQ(call({"wm", "title", win}), "Write / suggest - Corvantis");
  EXPECT_EQ(call({"wm", "transient", win}), ".");
  // No grab means the form is not modal: the main window stays usable while it is open.
  EXPECT_EQ(call({"grab", "current"}), "");
  EXPECT_EQ(var("kind"), "Idea / suggestion");
  // Tk returns the values as a Tcl list, in which entries with blanks are wrapped in braces and
  // single words such as Question are not.
  EXPECT_EQ(call({win + ".f.kind", "cget", "-values"}),
            "{Idea / suggestion} {Problem / bug} Question {Data looks wrong} {Health report} Praise");
  EXPECT_EQ(var("extras"), "0");
  EXPECT_EQ(var("info"), "1");
  // A Tk text widget keeps a newline of its own at the end; `end-1c` leaves it out, so an
  // untouched box reads as empty.
  EXPECT_EQ(call({form().message_box(), "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(call({"focus"}), form().message_box());
  EXPECT_EQ(var("att"), "No files attached");

  // A second form is independent; closing one drops its state and leaves the other.
  w->suggest();
  update();
  ASSERT_EQ(w->suggest_forms.size(), 2u);
  call({form().win + ".f.send.close", "invoke"});
  update();
  EXPECT_EQ(w->suggest_forms.size(), 1u);
  EXPECT_EQ(w->suggest_forms.count(win), 1u);
  // Each form has its own Tcl variable, numbered like its window; it has to go with the form or
  // closed forms would pile up state.
  EXPECT_EQ(call({"info", "exists", "::kestrix_suggest2"}), "0");
  // Destroying the window directly, without the Close button, must drop the form from the map as
  // well.
  call({"destroy", win});
  EXPECT_TRUE(w->suggest_forms.empty());
}

TEST_F(Suggest, OpenedWithAHealthReport) {
  window();
  w->suggest("HEALTH REPORT\n  NSE: ok", "Health report");
  EXPECT_EQ(var("kind"), "Health report");
  // Opening with a report ticks the extras. Picking the same type by hand in an open form does
  // not, as the next test shows.
  EXPECT_EQ(var("extras"), "1");
  EXPECT_EQ(call({form().message_box(), "get", "1.0", "end-1c"}),
            "(Add a note here if you like.)\n\nHEALTH REPORT\n  NSE: ok");
  set("info", "0");
  // compose() may come back empty, so the result is asserted before it is dereferenced.
  const auto m = form().compose();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "[Corvantis Daybook] Health report");
  // With the system line off and no name or address given, the body is still the message followed
  // by one blank line.
  EXPECT_EQ(m->body, "(Add a note here if you like.)\n\nHEALTH REPORT\n  NSE: ok\n\n");
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(Suggest, PickingAKindTicksTheExtrasOnlyForProblemsAndWrongData) {
  window();
  w->suggest("", "Problem / bug");
  EXPECT_EQ(var("extras"), "1");
  w->suggest();
  set("kind", "Data looks wrong");
  EXPECT_EQ(var("extras"), "1");
  set("kind", "Question");
  // The watch only ever ticks the box: moving on from "Data looks wrong" to "Question" leaves it
  // ticked.
  EXPECT_EQ(var("extras"), "1");
  w->suggest();
  set("kind", "Health report");
  EXPECT_EQ(var("extras"), "0");
  set("kind", "Problem / bug");
  EXPECT_EQ(var("extras"), "1");
}

TEST_F(Suggest, AddingAndRemovingFiles) {
  window();
  w->suggest();
  set("extras", "1");
  const std::string a = file("a.txt"), b = file("with blanks {x}.log");
  // `a` is picked twice in one go and `b` again in a second one; the list must hold each once, in
  // the order first picked. The blanks and braces in the second name would break the label or the
  // list if it were passed through Tcl unquoted.
  dialogs.files = {a, b, a};
  form().add_files();
  dialogs.files = {b};
  form().add_files();
  EXPECT_EQ(form().files, (std::vector<std::string>{a, b}));
  EXPECT_EQ(var("att"), "2 file(s), 0.0 MB: a.txt, with blanks {x}.log");
  // The file dialog is recorded among the boxes too. That is why other tests clear `dialogs.boxes`
  // after add_files() before they count messages.
  EXPECT_EQ(dialogs.boxes.back().title, "Attach files");
  EXPECT_EQ(dialogs.boxes.back().parent, form().win);
  dialogs.files.clear();  // cancelled
  form().add_files();
  EXPECT_EQ(form().files.size(), 2u);
  call({form().win + ".f.att.row.clear", "invoke"});
  EXPECT_TRUE(form().files.empty());
  EXPECT_EQ(var("att"), "No files attached");
  // "Remove all" empties only the picked files; the tick for the extras is a separate choice and
  // stays.
  EXPECT_EQ(var("extras"), "1");
}

TEST_F(Suggest, TheSizeLimitIsTwentyMillionBytes) {
  window();
  w->suggest();
  type("Big files");
  // Exactly 20000000 bytes still passes, and the label divides by a million: 20.0 MB.
  dialogs.files = {file("exact.bin", 20000000)};
  form().add_files();
  EXPECT_EQ(var("att"), "1 file(s), 20.0 MB: exact.bin");
  press("gmail");
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(opener.opened()[0].starts_with("https://mail.google.com/mail/?view=cm&fs=1&to="));
  ASSERT_TRUE(desktop.wait_for_shown(1));  // the zip, shown on a thread of its own

  // One byte more makes 20000001, which still rounds to 20.0 MB, so only the added words in the
  // label tell the user that the limit is passed.
  dialogs.files = {file("one more.bin", 1)};
  form().add_files();
  EXPECT_EQ(var("att"), "2 file(s), 20.0 MB: exact.bin, one more.bin   - too large for e-mail, please remove some");
  dialogs.boxes.clear();
  press("gmail");
  press("copy");
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  for (const auto& box : dialogs.boxes) {
    EXPECT_EQ(box.kind, Kind::warning);
    EXPECT_EQ(box.title, "Corvantis Daybook");
    EXPECT_EQ(box.text,
              "The attachments are larger than about 20 MB, which most e-mail services refuse. Please remove some "
              "files.");
    EXPECT_EQ(box.parent, form().win);
  }
  // Still the one link from the first press: a refused send opens nothing and keeps the picked
  // files, so that the user can remove some.
  EXPECT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(form().files.size(), 2u);
}

TEST_F(Suggest, SmallFilesWithExtrasOverTheLimitAreRefusedOnlyAtSending) {
  window();
  fs::create_directories(dir / "data/health");
  std::ofstream(dir / "data/health/health_20261216_190000.txt").close();
  // 19999995 bytes of report plus the 10 of note.txt make 20000005, just over the limit, though
  // either file alone is under it.
  fs::resize_file(dir / "data/health/health_20261216_190000.txt", 19999995);
  w->suggest("", "Problem / bug");
  type("Data is off");
  dialogs.files = {file("note.txt", 10)};
  form().add_files();
  // The label counts the picked files only, so it gives no hint of the extras; the total with them
  // is checked when a button is pressed.
  EXPECT_EQ(var("att"), "1 file(s), 0.0 MB: note.txt");
  press("app");
  // The first box is the file dialog from add_files(), the second the refusal.
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[1].kind, Kind::warning);
  EXPECT_TRUE(w->pending.empty());
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_TRUE(desktop.mails().empty());

  // Unticked, the same files pass; "Remove all" leaves the extras to send.
  set("extras", "0");
  EXPECT_EQ(form().attachments(), (std::vector<std::string>{(dir / "note.txt").string()}));
  set("extras", "1");
  form().clear_files();
  const auto extras = form().attachments();
  ASSERT_TRUE(extras);
  EXPECT_EQ(*extras, (std::vector<std::string>{(dir / "data/health/health_20261216_190000.txt").string()}));
}

TEST_F(Suggest, ABlankMessageIsRefusedAndNothingIsHandedOn) {
  window();
  w->suggest();
  type("  \n\n\t \n");
  set("name", "Asha");
  set("mail", "asha@example.in");
  // A known text is put on the clipboard so that a Copy that wrongly went ahead would show.
  // `clear` has to come first, since `append` adds to what is there.
  call({"clipboard", "clear"});
  call({"clipboard", "append", "before"});
  for (const char* button : {"app", "gmail", "outlook", "copy"}) press(button);
  // One refusal for each of the four buttons. The filled-in name and address do not make up for a
  // message of blanks, tabs and newlines.
  EXPECT_EQ(texts(), std::vector<std::string>(4, "Please write your message first."));
  EXPECT_EQ(dialogs.boxes[0].parent, form().win);
  EXPECT_TRUE(opener.opened().empty());
  EXPECT_EQ(call({"clipboard", "get"}), "before");
}

TEST_F(Suggest, MyEmailAppWithoutFilesOpensAMailtoLinkAtOnce) {
  window();
  w->suggest();
  type("Hello & thanks");
  set("info", "0");
  press("app");
  // In the link & becomes %26 and a newline %0A, or the mail program would cut the body short or
  // join its lines; the slash in the subject stays as it is.
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"mailto:" + TO +
                                                       "?subject=%5BCorvantis%20Daybook%5D%20Idea%20/%20suggestion"
                                                       "&body=Hello%20%26%20thanks%0A%0A"}));
  EXPECT_TRUE(desktop.mails().empty());
  // Without files there is no answer to wait for: the link is opened within the button press, and
  // ready_text("") is the wording without a zip.
  EXPECT_TRUE(w->pending.empty());
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text("")});
  EXPECT_EQ(dialogs.boxes[0].kind, Kind::info);
}

TEST_F(Suggest, MyEmailAppWithFilesHandsThemToTheEmailProgram) {
  struct Case {
    const char* what;
    std::optional<long> answer;
    bool fallback;
  };
  // 0 and 1 both end the matter: the mail was taken, or the user cancelled and must not be offered
  // it again. Any other result, here 2 or no answer, falls back to the mailto link and a zip.
  const Case cases[] = {
      {"taken", 0, false}, {"cancelled", 1, false}, {"failed", 2, true}, {"none", std::nullopt, true}};
  window();
  const std::string note = file("note.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh desktop for each case starts its mail and shown lists at zero. The opener is shared
    // by all cases, so its count is compared with `opened_before` instead.
    testing::RecordingDesktop d;
    d.answer = c.answer;
    w->desktop = &d;
    const std::size_t opened_before = opener.opened().size();
    dialogs.boxes.clear();
    w->suggest("", "Question");
    type("Please look");
    dialogs.files = {note};
    form().add_files();
    dialogs.boxes.clear();
    press("app");
    // The wait is registered during the press itself, before any answer can be handled, as
    // messages are only taken off the queue by poll().
    EXPECT_EQ(w->pending.count("send"), 1u);
    ASSERT_TRUE(pump_until([&] { return w->pending.empty(); }));
    ASSERT_EQ(d.mails().size(), 1u);
    EXPECT_EQ(d.mails()[0].to, TO);
    EXPECT_EQ(d.mails()[0].subject, "[Corvantis Daybook] Question");
    EXPECT_EQ(d.mails()[0].files, (std::vector<fs::path>{fs::canonical(note)}));
    if (!c.fallback) {
      EXPECT_EQ(opener.opened().size(), opened_before);
      EXPECT_TRUE(dialogs.boxes.empty());
      EXPECT_TRUE(d.shown().empty());
      continue;
    }
    ASSERT_EQ(opener.opened().size(), opened_before + 1);
    EXPECT_TRUE(
        opener.opened().back().starts_with("mailto:" + TO + "?subject=%5BCorvantis%20Daybook%5D%20Question&body="));
    ASSERT_TRUE(d.wait_for_shown(1));
    const fs::path zip = d.shown()[0];
    EXPECT_TRUE(fs::is_regular_file(zip));
    EXPECT_TRUE(zip.filename().string().starts_with("Corvantis_attachments_"));
    EXPECT_EQ(texts(), std::vector<std::string>{ready_text(zip.filename().string())});
    EXPECT_EQ(dialogs.boxes[0].parent, form().win);
  }
}

TEST_F(Suggest, WebMailAlwaysOpensItsLinkAndZipsTheFiles) {
  window();
  w->suggest();
  type("Idea");
  press("outlook");
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(opener.opened()[0].starts_with("https://outlook.live.com/mail/0/deeplink/compose?to=support%40"));
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text("")});

  // The second file does not exist. It must be skipped without stopping the zip of the first or
  // the link.
  dialogs.files = {file("a.txt"), (dir / "vanished.txt").string()};
  form().add_files();
  dialogs.boxes.clear();
  press("gmail");
  ASSERT_EQ(opener.opened().size(), 2u);
  EXPECT_TRUE(opener.opened()[1].starts_with("https://mail.google.com/mail/?view=cm&fs=1&to=support%40"));
  ASSERT_TRUE(desktop.wait_for_shown(1));
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text(desktop.shown()[0].filename().string())});
  EXPECT_TRUE(desktop.mails().empty());

  // Every file gone: no zip, the link all the same.
  form().files = {(dir / "vanished.txt").string()};
  dialogs.boxes.clear();
  press("gmail");
  EXPECT_EQ(opener.opened().size(), 3u);
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text("")});
}

TEST_F(Suggest, ALaterSendReplacesTheWaitingAnswerAndTheLateAnswerDoesNothing) {
  window();
  // No answer means the fallback, which opens a link. If both answers were acted on, two links
  // would be opened instead of one.
  desktop.answer = std::nullopt;
  w->suggest();
  type("Twice");
  dialogs.files = {file("a.txt")};
  form().add_files();
  dialogs.boxes.clear();
  // Nothing is polled between the presses, so the second send starts while the first still waits
  // and takes over its place in `pending`.
  press("app");
  press("app");
  auto answers = wait_for_answers(2);
  ASSERT_EQ(answers.size(), 2u);
  // The form is closed before the answers come: the fallback's box belongs to the main window.
  call({"destroy", form().win});
  for (auto& m : answers) w->msgs->put(std::move(m));
  w->poll();
  EXPECT_TRUE(w->pending.empty());
  EXPECT_EQ(opener.opened().size(), 1u);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].parent, ".");
  EXPECT_TRUE(dialogs.boxes[0].text.starts_with("Your e-mail is ready."));
  // Nothing is checked here; the wait keeps the test from ending while the thread that shows the
  // zip may still be using `desktop`.
  desktop.wait_for_shown(1);
}

TEST_F(Suggest, CopyTextPutsTheMessageOnTheClipboard) {
  window();
  w->suggest("", "Praise");
  type("Great tool\n");
  set("name", " Ravi ");
  set("info", "0");
  press("copy");
  // The newline typed after "Great tool" and the blanks around the name are trimmed, so exactly
  // one blank line parts the message from the name.
  EXPECT_EQ(call({"clipboard", "get"}),
            "To: " + TO + "\nSubject: [Corvantis Daybook] Praise\n\nGreat tool\n\nName: Ravi\n");
  EXPECT_EQ(texts(), std::vector<std::string>{copied_text(TO, "")});
  EXPECT_TRUE(opener.opened().empty());

  dialogs.files = {file("shot.png")};
  form().add_files();
  dialogs.boxes.clear();
  press("copy");
  ASSERT_TRUE(desktop.wait_for_shown(1));
  EXPECT_EQ(texts(), std::vector<std::string>{copied_text(TO, desktop.shown()[0].filename().string())});
}

TEST_F(Suggest, TheSystemLineNamesTheTickedExchangesAndFormats) {
  auto& mw = window();
  mw.s.change([](config::Settings& c) {
    c.exchanges.set("NSE", false);
    c.exchanges.set("BSE", false);
    // Sets every format on or off, so the expected list does not depend on the defaults. With both
    // exchanges off the line shows "-" rather than an empty place.
    for (auto& [key, ticked] : c.exports) ticked = key == "nt8" || key == "csv";
  });
  w->suggest();
  type("Hi");
  const auto m = form().compose();
  ASSERT_TRUE(m);
  const std::string id = mw.s.snapshot().install_id;
  EXPECT_TRUE(id.starts_with("CV-"));
  // Only the start and the end are compared; the text after "on" is left open because it depends
  // on the machine.
  EXPECT_TRUE(m->body.starts_with("Hi\n\nCorvantis Daybook 1.3.24 (install ID " + id + ") on ")) << m->body;
  EXPECT_TRUE(m->body.ends_with("; exchanges: -; formats: nt8, csv\n")) << m->body;
}

// The real desktop's mail; a file it shows is noted on `notes` (the recording desktop), after
// the real desktop showed it too when `real_show`.
class RealMail final : public platform::Desktop {
 public:
  // `notes` is held by reference and must outlive this object.
  RealMail(platform::Desktop& notes, bool real_show) : notes_(notes), real_show_(real_show) {}
  std::optional<long> send_mail(const std::string& to, const std::string& subject, const std::string& body,
                                const std::vector<fs::path>& files) override {
    return real_.send_mail(to, subject, body, files);
  }
  void show_file(const fs::path& path) override {
    // The note comes last: a test waiting on the recording desktop then knows that the real one
    // has finished with the tools.
    if (real_show_) real_.show_file(path);
    notes_.show_file(path);
  }

 private:
  platform::LinuxDesktop real_{platform::real_processes()};
  platform::Desktop& notes_;
  const bool real_show_;
};

// xdg-email first on PATH finds no e-mail program, so the mailto link and the zip take over.
// The file is shown through the recording desktop: a detached thread of the real one could
// still read PATH while the next test changes it.
TEST_F(Suggest, WithoutAnEmailProgramTheLinkAndTheZipTakeOver) {
  // The fake tools are set up before anything can run them, and live until the end of the test
  // because they are declared first.
  testing::FakeTools tools{"xdg-email", "xdg-mime"};
  tools.print("xdg-mime", "thunderbird.desktop\n");
  tools.exit_with("xdg-email", 3);
  RealMail mail(desktop, false);
  window();
  w->desktop = &mail;
  w->suggest();
  type("No mail program here");
  const std::string note = file("my note.txt");
  dialogs.files = {note};
  form().add_files();
  dialogs.boxes.clear();
  press("app");
  ASSERT_TRUE(pump_until([&] { return w->pending.empty(); }));
  // The mail handler is looked up before xdg-email is tried. Thunderbird is a program that can
  // take files, so xdg-email is started; its status 3 then leads to the fallback.
  EXPECT_EQ(tools.calls(), "xdg-mime\nxdg-email\n");
  const auto args = tools.args_of("xdg-email");
  // The address is the last argument and the file the one before it; the size is checked first so
  // that counting back from the end stays in range.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args.back(), TO);
  EXPECT_EQ(args[args.size() - 2], fs::canonical(note).string());
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(opener.opened()[0].starts_with("mailto:"));
  ASSERT_TRUE(desktop.wait_for_shown(1));
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text(desktop.shown()[0].filename().string())});
}

// The desktop's mail handler is a web-mail site, which would take the message and drop the files
// while xdg-email reports success: the zip is written and its folder shown, all through the real
// desktop tools (fake copies first on PATH; no file manager answers on D-Bus).
TEST_F(Suggest, AWebMailHandlerGetsTheZipInItsFolder) {
  testing::FakeTools tools{"xdg-email", "xdg-mime", "dbus-send", "xdg-open"};
  tools.print("xdg-mime", "userapp-Fastmail-3XK2M1.desktop\n");
  // The failing dbus-send makes the desktop go on to its second way, opening the folder with
  // xdg-open.
  tools.exit_with("dbus-send", 1);
  // The real desktop; the recording one then notes the file shown, so that the test waits for
  // the desktop's thread to be done with the tools (and PATH) before it goes on.
  RealMail real(desktop, true);
  window();
  w->desktop = &real;
  w->suggest();
  type("Files for you");
  const std::string note = file("my note.txt");
  dialogs.files = {note};
  form().add_files();
  dialogs.boxes.clear();
  press("app");
  ASSERT_TRUE(pump_until([&] { return w->pending.empty(); }));
  // The zip's folder is opened last, on the desktop's own thread.
  ASSERT_TRUE(desktop.wait_for_shown(1));
  // xdg-email is missing from the calls on purpose: the handler's name alone must be enough to
  // pass it over.
  EXPECT_EQ(tools.calls(), "xdg-mime\ndbus-send\nxdg-open\n");
  const auto shown = tools.args_of("dbus-send");
  ASSERT_FALSE(shown.empty());
  // The file shown is a zip in the folder that was opened (earlier tests may have left others).
  const std::string shown_uri = shown[shown.size() - 2].substr(std::string("array:string:").size());
  const fs::path folder = tools.args_of("xdg-open").at(0);
  std::vector<fs::path> zips;
  // Each file in the folder is turned into a URI and compared with the one sent, which avoids
  // having to decode the URI back into a path.
  for (const auto& e : fs::directory_iterator(folder))
    if (platform::file_uri(e.path()) == shown_uri) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u) << shown_uri;
  EXPECT_TRUE(zips[0].filename().string().starts_with("Corvantis_attachments_"));
  EXPECT_EQ(zips[0].extension(), ".zip");
  const auto entries = testing::read_zip(zips[0]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "my note.txt");
  // The mailto link goes to the recording opener, so the single xdg-open call above is the one for
  // the folder.
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_TRUE(opener.opened()[0].starts_with("mailto:"));
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text(zips[0].filename().string())});
}

// A body too long for one program argument: the real opener cannot start, so the form says so
// instead of claiming the e-mail is ready.
TEST_F(Suggest, ALinkThatCannotBeOpenedIsNotReportedAsReady) {
  testing::FakeTools tools{"xdg-open"};
  services.opener = &platform::real_opener();
  window();
  w->suggest();
  // 200 * 1024 is 204800 bytes, above the 131072 that Linux usually allows for a single argument,
  // so starting the program fails whatever xdg-open would do.
  type(std::string(200 * 1024, 'a'));
  dialogs.files = {file("a.txt")};
  form().add_files();
  dialogs.boxes.clear();
  press("gmail");
  ASSERT_TRUE(desktop.wait_for_shown(1));
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, not_opened_text(TO, desktop.shown()[0].filename().string()));
  // The fake xdg-open never ran. The zip is still made and shown, and its name is in the message
  // so that the user can send it by hand.
  EXPECT_EQ(tools.calls(), "");

  // A short message still opens, through the same opener.
  call({form().message_box(), "delete", "1.0", "end"});
  type("short");
  form().clear_files();
  dialogs.boxes.clear();
  press("app");
  EXPECT_EQ(texts(), std::vector<std::string>{ready_text("")});
  // The call is waited for because the box can appear before the started tool has noted its run.
  EXPECT_TRUE(tools.wait_for_calls(1));
}

TEST_F(Suggest, Screenshot) {
  window();
  call({"wm", "geometry", ".", "1000x700+0+0"});
  w->suggest("", "Problem / bug");
  type("The NSE file of 16-12-2026 shows a price jump for ABC.\nCould you look?");
  set("name", "Asha K");
  set("mail", "asha@example.in");
  dialogs.files = {file("chart one.png", 120000), file("notes.txt", 800)};
  form().add_files();
  call({"raise", form().win});
  update();
  // `after` without a script just sleeps, here 300 ms, and handles no events. The update before it
  // draws the form, and the one after it takes in what the X server sent meanwhile.
  call({"after", "300"});
  update();
  const fs::path png = fs::path(KESTRIX_BINARY_DIR) / "suggest-form.png";
  ASSERT_TRUE(testing::display().screenshot(png)) << "xwd or convert missing";
}

}  // namespace
}  // namespace kestrix::gui
