// The log file: line format, exchange tags, rotation and the once-per-process set-up.
#include "kestrix/logging.hpp"

#include "kestrix/store/config.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/text.hpp"
#include "support/fault_disk.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrix::logging {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text after a line's leading "YYYY-MM-DD HH:MM:SS,mmm " stamp; nothing without one.
std::optional<std::string> after_stamp(const std::string& line) {
  const std::string_view form = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < form.size()) return std::nullopt;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return std::nullopt;
  }
  return line.substr(form.size());
}

// A fresh folder, and a log with no file, no handlers and no current exchange.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrix-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    detail::reset_for_tests();
  }
  void TearDown() override {
    detail::reset_for_tests();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  config::Settings settings_in(const std::string& sub) const {
    config::Settings s;
    s.data_dir = (root_ / sub).string();
    return s;
  }
  fs::path root_;
};

// Runs f on a new thread that carries the given name.
template <class F>
void on_thread(const std::string& name, F f) {
  std::thread t([&] {
    if (!name.empty()) set_thread_name(name);
    f();
  });
  t.join();
}

TEST(LogLineFormat, FieldsInOrderWithMilliseconds) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "IST-5:30", 1);
  tzset();
  // 2025-03-14 14:01:02.457 UTC is 19:31:02,457 in India.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741960862457LL));
  const Record r{t, Level::warning, "kestrix.store", "saved 12 rows", "BSE"};
  EXPECT_EQ(format_line(r), "2025-03-14 19:31:02,457 WARNING [BSE] kestrix.store: saved 12 rows");
  const Record whole{std::chrono::system_clock::time_point(std::chrono::seconds(1741960862)), Level::critical,
                     "kestrix", "a\nb", "-"};
  EXPECT_EQ(format_line(whole), "2025-03-14 19:31:02,000 CRITICAL [-] kestrix: a\nb");
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, TagComesFromThreadNameElseTheNewestRunObject) {
  std::string tag;
  auto grab = [&] { tag = exchange_tag(); };
  struct Case {
    std::string thread;
    std::string current;  // empty: none set
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "", "-"},
      {"nse-run", "", "NSE"},
      {"BSE-dl_0", "", "BSE"},
      {"bSe-hist", "NSE", "BSE"},
      {"Nse-idx_3", "BSE", "NSE"},
      {"verify-kestrix", "BSE", "BSE"},
      {"", "NSE", "NSE"},
      {"ns", "", "-"},
      {"a-much-longer-than-fifteen-byte-name", "", "-"},
  };
  for (const auto& c : cases) {
    set_current_exchange(c.current.empty() ? "-" : c.current);
    on_thread(c.thread, grab);
    EXPECT_EQ(tag, c.expected) << "thread '" << c.thread << "', current '" << c.current << "'";
  }
  // Names of any length are kept whole.
  std::string name;
  on_thread("bse-a-very-long-thread-name-indeed", [&] { name = thread_name(); });
  EXPECT_EQ(name, "bse-a-very-long-thread-name-indeed");
}

TEST_F(LogTest, SetUpWritesTheStartLineOnceIntoTheFirstFolder) {
  const config::Settings first = settings_in("one");
  setup_logging(first.log_dir(), {"/opt/Corvantis_Daybook", "--update"});
  const config::Settings second = settings_in("two");
  setup_logging(second.log_dir(), {"/opt/Corvantis_Daybook"});
  get("kestrix.store").info("after {}", 2);
  get("kestrix.store").debug("never written");

  EXPECT_TRUE(fs::is_directory(second.log_dir())) << "the second folder is made";
  EXPECT_FALSE(fs::exists(second.log_dir() / "kestrix.log"));
  const auto lines = lines_of(first.log_dir() / "kestrix.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_stamp(lines[0]), "INFO [-] kestrix: Corvantis Daybook 1.3.24 started (automatic daily update, " +
                                       std::string(packaging::build_kind()) + " build)");
  EXPECT_TRUE(lines[1].ends_with(" INFO [-] kestrix.store: after 2")) << lines[1];
}

// The user chooses a data folder: the log moves there with the lines of this process, which
// the earlier file keeps too; later lines go to the new file only.
TEST_F(LogTest, TheLogMovesIntoTheChosenFolderWithTheLinesWrittenSoFar) {
  const fs::path settings_logs = root_ / "settings" / "logs";
  fs::create_directories(settings_logs);
  std::ofstream(settings_logs / "kestrix.log") << "2020-01-01 00:00:00,000 INFO [-] kestrix: an earlier process\n";
  config::Settings s;
  s.data_dir = (root_ / "settings").string();
  setup_logging(s.log_dir(), {"prog"});
  get("kestrix").info("before the choice");
  const config::Settings chosen = settings_in("data");
  fs::create_directories(chosen.log_dir());
  std::ofstream(chosen.log_dir() / "kestrix.log") << "2021-01-01 00:00:00,000 INFO [-] kestrix: kept\n";

  EXPECT_TRUE(move_log(chosen.log_dir()));
  get("kestrix").info("after the choice");
  EXPECT_TRUE(move_log(chosen.log_dir()));  // already there: nothing copied twice

  const auto moved = lines_of(chosen.log_dir() / "kestrix.log");
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0], "2021-01-01 00:00:00,000 INFO [-] kestrix: kept");
  EXPECT_TRUE(moved[1].ends_with(" kestrix: Corvantis Daybook 1.3.24 started (window, " +
                                 std::string(packaging::build_kind()) + " build)"))
      << moved[1];
  EXPECT_TRUE(moved[2].ends_with(" kestrix: before the choice")) << moved[2];
  EXPECT_TRUE(moved[3].ends_with(" kestrix: after the choice")) << moved[3];
  const auto stayed = lines_of(settings_logs / "kestrix.log");
  ASSERT_EQ(stayed.size(), 3u);
  EXPECT_EQ(stayed[0], "2020-01-01 00:00:00,000 INFO [-] kestrix: an earlier process");
  EXPECT_EQ(stayed[2], moved[2]);

  // A second choice takes the whole session along, the copied lines included.
  const config::Settings other = settings_in("other");
  EXPECT_TRUE(move_log(other.log_dir()));
  EXPECT_EQ(lines_of(other.log_dir() / "kestrix.log"),
            std::vector<std::string>(moved.begin() + 1, moved.end()));
}

TEST_F(LogTest, AFolderTheLogCannotMoveToKeepsTheLogWhereItIs) {
  const config::Settings s = settings_in("first");
  setup_logging(s.log_dir(), {"prog"});
  std::ofstream(root_ / "blocker") << "a file, not a folder";
  EXPECT_FALSE(move_log(root_ / "blocker" / "logs"));
  get("kestrix").info("still here");
  const auto lines = lines_of(s.log_dir() / "kestrix.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" WARNING [-] kestrix: The log stays in " + s.log_dir().string() + ": "),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("still here"));
}

// What a file wrote, across its rotations, as far as the kept files hold it.
TEST_F(LogTest, WrittenGivesThisObjectsLinesAcrossRotations) {
  const fs::path log = root_ / "kestrix.log";
  std::ofstream(log) << "before\n";
  RotatingFile f(log, 30, 2);
  EXPECT_EQ(f.written(), "");
  f.write("line 1");
  f.write("line 2");
  EXPECT_EQ(f.written(), "line 1\nline 2\n");
  f.write("line 3 is long enough");  // rotates: "before" and lines 1-2 go to .1
  EXPECT_EQ(f.written(), "line 1\nline 2\nline 3 is long enough\n");
  f.write("line 4 is long enough");
  f.write("line 5 is long enough");  // three rotations, two kept: line 1 and 2 are gone
  EXPECT_EQ(f.written(), "line 3 is long enough\nline 4 is long enough\nline 5 is long enough\n");
}

TEST(StartMode, OptionsAnywhereAsWholeArguments) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"prog", "--update"}, "automatic daily update"},
      {{"prog", "--export"}, "re-export"},
      {{"prog", "--export", "--update"}, "automatic daily update"},
      {{"prog"}, "window"},
      {{"prog", "--health"}, "window"},
      {{"prog", "--updates", "x--export"}, "window"},
  };
  for (const auto& [args, mode] : cases) EXPECT_EQ(start_mode(args), mode) << args.back();
}

TEST_F(LogTest, ParallelThreadsWriteWholeTaggedLines) {
  const config::Settings s = settings_in("par");
  setup_logging(s.log_dir(), {"prog"});
  set_current_exchange("NSE");
  constexpr int per_thread = 300;
  std::vector<std::thread> threads;
  for (std::string name : {"nse-dl_0", "bse-dl_0", "nse-wr_1", "bse-hist"})
    threads.emplace_back([name] {
      set_thread_name(name);
      for (int i = 0; i < per_thread; ++i) get("kestrix.pipeline").info("{} line {} {}", name, i, std::string(80, 'x'));
    });
  for (auto& t : threads) t.join();

  const auto lines = lines_of(s.log_dir() / "kestrix.log");
  ASSERT_EQ(lines.size(), 1u + 4 * per_thread);
  std::map<std::string, int> per_writer;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto rest = after_stamp(lines[i]);
    ASSERT_TRUE(rest) << lines[i];
    // "INFO [NSE] kestrix.pipeline: nse-dl_0 line 17 xxx..."
    const std::string head = "INFO [NSE] kestrix.pipeline: ";
    ASSERT_GT(rest->size(), head.size() + 8) << lines[i];
    const std::string tag = rest->substr(6, 3);
    const std::string writer = rest->substr(head.size(), 8);
    EXPECT_EQ(tag, writer.substr(0, 3) == "nse" ? "NSE" : "BSE") << lines[i];
    EXPECT_TRUE(rest->ends_with(" " + std::string(80, 'x'))) << lines[i];
    ++per_writer[writer];
  }
  EXPECT_EQ(per_writer, (std::map<std::string, int>{
                            {"bse-dl_0", per_thread}, {"bse-hist", per_thread}, {"nse-dl_0", per_thread}, {"nse-wr_1", per_thread}}));
}

TEST_F(LogTest, HandlersGetTaggedRecordsAndCanBeRemoved) {
  std::vector<std::string> got;
  const int id = add_handler([&](const Record& r) { got.push_back(r.exch + " " + std::string(r.message)); });
  set_current_exchange("BSE");
  get("kestrix.note").info("first");
  on_thread("nse-run", [] { get("kestrix").warning("second"); });
  remove_handler(id);
  get("kestrix").info("third");
  EXPECT_EQ(got, (std::vector<std::string>{"BSE first", "NSE second"}));
}

TEST_F(LogTest, MessagesThatAreNotUtf8AreRepairedForFileAndHandlers) {
  const config::Settings s = settings_in("utf8");
  setup_logging(s.log_dir(), {"prog"});
  std::vector<std::string> got;
  const int id = add_handler([&](const Record& r) { got.emplace_back(r.message); });
  // A Latin-1 file name inside an error text, then a valid non-ASCII message left as it is.
  get("kestrix.store").warning("cannot open /data/R{}sum{}.csv", "\xE9", "\xE9");
  get("kestrix.store").info("sh\u00e9 \u20b9");
  remove_handler(id);
  const std::string want = "cannot open /data/R\uFFFDsum\uFFFD.csv";
  EXPECT_EQ(got, (std::vector<std::string>{want, "sh\u00e9 \u20b9"}));
  const auto lines = lines_of(s.log_dir() / "kestrix.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("kestrix.store: " + want)) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("kestrix.store: sh\u00e9 \u20b9")) << lines[2];
}

// ---- Rotation --------------------------------------------------------------------------------

TEST_F(LogTest, RecordThatWouldReachTheLimitGoesToANewFile) {
  const fs::path log = root_ / "kestrix.log";
  std::ofstream(log, std::ios::binary) << std::string(1'999'800, 'a');
  RotatingFile f(log);
  const std::string record(300, 'r');
  f.write(record);
  EXPECT_EQ(fs::file_size(root_ / "kestrix.log.1"), 1'999'800u);
  EXPECT_EQ(read(log), record + "\n");
}

TEST_F(LogTest, RotationKeepsExactlyThreeOlderFiles) {
  const fs::path log = root_ / "kestrix.log";
  for (int i = 1; i <= 3; ++i) std::ofstream(fs::path(log) += "." + std::to_string(i)) << "old" << i << "\n";
  std::ofstream(log) << "current\n";
  RotatingFile f(log, 20);
  f.write("0123456789012345");  // 8 + 17 >= 20: rotates first
  EXPECT_EQ(read(log), "0123456789012345\n");
  EXPECT_EQ(read(root_ / "kestrix.log.1"), "current\n");
  EXPECT_EQ(read(root_ / "kestrix.log.2"), "old1\n");
  EXPECT_EQ(read(root_ / "kestrix.log.3"), "old2\n");
  EXPECT_FALSE(fs::exists(root_ / "kestrix.log.4"));

  // Under the limit nothing moves; one more byte and it rotates again.
  RotatingFile g(root_ / "small.log", 10);
  g.write("12345678");  // 9 bytes into an empty file
  EXPECT_FALSE(fs::exists(root_ / "small.log.1"));
  g.write("");  // 9 + 1 >= 10
  EXPECT_EQ(read(root_ / "small.log.1"), "12345678\n");
  EXPECT_EQ(read(root_ / "small.log"), "\n");
}

TEST_F(LogTest, EmptyFileIsNeverRotated) {
  const fs::path log = root_ / "kestrix.log";
  RotatingFile f(log, 10);
  f.write(std::string(50, 'z'));
  EXPECT_FALSE(fs::exists(root_ / "kestrix.log.1"));
  EXPECT_EQ(fs::file_size(log), 51u);
}

// ---- Lines the file cannot take ------------------------------------------------------------

// While it lives this process may make no file larger than `bytes`: a write past that fails with
// EFBIG, the signal that would end the process ignored.
class NoRoomForMore {
 public:
  explicit NoRoomForMore(std::uintmax_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit none = old_;
    none.rlim_cur = static_cast<rlim_t>(bytes);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoRoomForMore() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  NoRoomForMore(const NoRoomForMore&) = delete;
  NoRoomForMore& operator=(const NoRoomForMore&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A full disk (the log file is /dev/full): the reason once, then each warning or error line
// whole and once; information lines and lines the caller printed itself stay off the console,
// the closing line does not.
TEST_F(LogTest, LinesTheFullFileRefusesReachStandardErrorOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Nothing attached yet: warnings go there bare, lines the caller printed do not.
  ::testing::internal::CaptureStderr();
  get("kestrix").warning("before the log");
  get("kestrix").log(Level::error, "printed already", Console::printed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kestrix: before the log\n");

  const config::Settings s = settings_in("full");
  fs::create_directories(s.log_dir());
  const fs::path log = s.log_dir() / "kestrix.log";
  fs::create_symlink("/dev/full", log);
  ::testing::internal::CaptureStderr();
  setup_logging(s.log_dir(), {"prog", "--update"});  // the start line is refused too
  get("kestrix.store").info("saved 12 rows");
  on_thread("nse-run", [] { get("kestrix").error("NSE run failed\nstd::system_error: disk full"); });
  get("kestrix.export").warning("2 files could not be written");
  get("kestrix").log(Level::warning, "Another update is running", Console::printed);
  get("kestrix").log(Level::info, "Update finished with exit status 1 (error)", Console::outcome);
  const auto err = util::split_lines(::testing::internal::GetCapturedStderr());

  ASSERT_EQ(err.size(), 5u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0], "Logging error: Cannot write the log file " + log.string() + ": No space left on device");
  EXPECT_EQ(after_stamp(err[1]), "ERROR [NSE] kestrix: NSE run failed");
  EXPECT_EQ(err[2], "std::system_error: disk full");
  EXPECT_EQ(after_stamp(err[3]), "WARNING [-] kestrix.export: 2 files could not be written");
  EXPECT_EQ(after_stamp(err[4]), "INFO [-] kestrix: Update finished with exit status 1 (error)");
}

// A test's disk that refuses every write and opening does not reach the log: the log file is
// opened and the lines that tell what failed are written.
TEST_F(LogTest, ATestsFailingDiskDoesNotReachTheLog) {
  const config::Settings s = settings_in("faulty");
  fs::create_directories(s.log_dir());
  {
    ::kestrix::testing::FaultDisk disk;
    disk.fault = [](std::string_view, const fs::path&) { return EIO; };
    setup_logging(s.log_dir(), {"prog"});
    get("kestrix.export").warning("2 files could not be written");
  }
  EXPECT_NE(read(s.log_dir() / "kestrix.log").find("2 files could not be written"), std::string::npos);
}

// A file that refuses lines for a while: the reason is shown again when it comes back after the
// file took lines, and the closing line reaches the console though the file took it, since
// whoever saw the log fail would otherwise not learn how the job ended.
TEST_F(LogTest, AfterALostLineTheClosingLineReachesStandardErrorToo) {
  const config::Settings s = settings_in("limit");
  const fs::path log = s.log_dir() / "kestrix.log";
  setup_logging(s.log_dir(), {"prog"});
  // A log larger than all that the console gets, which lands in a file while it is captured.
  get("kestrix").info("{}", std::string(8000, 'p'));
  const std::string end = "Update finished with exit status 0 (done)";
  ::testing::internal::CaptureStderr();
  get("kestrix").log(Level::info, end, Console::outcome);  // nothing lost: the log alone
  {
    const NoRoomForMore full(fs::file_size(log));
    get("kestrix").info("lost");
    get("kestrix").info("lost too");
  }
  get("kestrix").info("taken");
  {
    const NoRoomForMore full(fs::file_size(log));
    get("kestrix").warning("refused again");
  }
  get("kestrix").log(Level::info, end, Console::outcome);
  const auto err = util::split_lines(::testing::internal::GetCapturedStderr());

  const std::string reason = "Logging error: Cannot write the log file " + log.string() + ": " + std::strerror(EFBIG);
  ASSERT_EQ(err.size(), 4u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0], reason);
  EXPECT_EQ(err[1], reason);
  EXPECT_EQ(after_stamp(err[2]), "WARNING [-] kestrix: refused again");
  EXPECT_EQ(after_stamp(err[3]), "INFO [-] kestrix: " + end);
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[3].ends_with(" kestrix: taken")) << lines[3];
  EXPECT_EQ(lines[4], err[3]);
}

TEST_F(LogTest, FolderThatCannotBeMadeFailsBeforeAnyLine) {
  std::ofstream(root_ / "blocker") << "a file, not a folder";
  config::Settings s;
  s.data_dir = (root_ / "blocker").string();
  EXPECT_THROW(setup_logging(s.log_dir(), {"prog"}), std::filesystem::filesystem_error);
  // Not set up: a later set-up still works.
  const config::Settings ok = settings_in("ok");
  setup_logging(ok.log_dir(), {"prog"});
  EXPECT_EQ(lines_of(ok.log_dir() / "kestrix.log").size(), 1u);
}

}  // namespace
}  // namespace kestrix::logging
