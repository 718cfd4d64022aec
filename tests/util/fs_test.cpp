#include "kestrix/util/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_private_temp_dir("kestrix_fs_test_"); }
  // Stands in for the real disk throughout: its members ask for faults.
  kestrix::testing::FaultDisk disk_;
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The end of the name of this process's temporary numbered n, and that of an earlier process
  // that had this process's id (another mark).
  static std::string ours(unsigned n) { return temp_suffix(n); }
  static std::string earlier_ours(unsigned n) {
    std::string s = temp_suffix(n);
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
  }
  // A process id that is surely gone.
  static std::string dead_pid() {
    const pid_t gone = kestrix::testing::gone_process_id();
    EXPECT_GT(gone, 0);
    return std::to_string(gone);
  }
  // A half-written file in the folder, last written `age` ago.
  void make_old(const std::string& name, std::chrono::minutes age = {}) const {
    std::ofstream(dir_ / name) << "half";
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string message_of(const fs::path& p, std::string_view bytes) {
    try {
      write_file_atomic(p, bytes);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
};

// What stands where a file belongs and is none: named by its kind, never opened.
TEST_F(FsTest, NotAFileNamesPipesSocketsDevicesAndFolders) {
  const fs::path pipe = dir_ / "pipe", sock = dir_ / "sock", folder = dir_ / "folder", file = dir_ / "file";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.native().size(), sizeof addr.sun_path);
  std::copy(sock.native().begin(), sock.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  fs::create_directory(folder);
  write_file_atomic(file, "x");
  fs::create_symlink(pipe, dir_ / "to_pipe");
  fs::create_symlink(file, dir_ / "to_file");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {pipe, "it is a named pipe, not a file"}, {dir_ / "to_pipe", "it is a named pipe, not a file"},
      {sock, "it is a socket, not a file"},     {"/dev/null", "it is a device, not a file"},
      {folder, "it is a folder, not a file"},   {file, ""},
      {dir_ / "to_file", ""},                   {dir_ / "missing", ""},
  };
  for (const auto& [path, why] : cases) {
    const auto code = not_a_file(path);
    EXPECT_EQ(code ? code->message() : "", why) << path;
    try {
      refuse_not_a_file(path, "cannot write");
      EXPECT_EQ(why, "") << path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write " + path.string() + ": " + why);
      EXPECT_FALSE(disk_refuses(e.code()));
    }
  }
}

// A reader of a user's file never waits on what stands in its place: a named pipe (which an open
// for reading would wait on for a writer), also one that appears between the look and the open,
// is named and left alone; a regular file opens blocking as usual. Bounded: should a read wait,
// the test opens the pipe's other end itself.
TEST_F(FsTest, ReadersNeverWaitOnAPipe) {
  const fs::path pipe = dir_ / "export_token.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto read = std::async(std::launch::async, [&]() -> std::string {
    try {
      read_file(pipe);
      return "read";
    } catch (const std::system_error& e) {
      return e.what();
    }
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int other = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ::close(other);
    FAIL() << "the read waited on the pipe";
  }
  EXPECT_EQ(read.get(), "cannot read " + pipe.string() + ": it is a named pipe, not a file");

  // The pipe made after the look: open_file's own look at what it opened.
  kestrix::testing::FaultDisk disk;
  disk.fault = [&](std::string_view step, const fs::path& p) {
    if (step == "open" && p == dir_ / "late") ::mkfifo(p.c_str(), 0644);
    return 0;
  };
  try {
    open_file(dir_ / "late", O_RDWR);
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + (dir_ / "late").string() + ": it is a named pipe, not a file");
  }
  write_file_atomic(dir_ / "file", "x");
  const UniqueFd fd = open_file(dir_ / "file", O_RDONLY);
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_LT(open_file(dir_ / "missing", O_RDONLY).get(), 0);
  EXPECT_EQ(errno, ENOENT);
}

// A whole-file write never replaces what stands in the file's place and is no file: the pipe
// stays a pipe, no temporary is left, and the error names it.
TEST_F(FsTest, AWholeFileWriteLeavesAPipeInItsPlace) {
  const fs::path pipe = dir_ / "export_token.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  try {
    write_file_atomic(pipe, "token");
    ADD_FAILURE() << "written";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(is_not_a_file(e.code())) << e.what();
    EXPECT_EQ(e.code().message(), "it is a named pipe, not a file");
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FsTest, WritesAndReplacesWholeFiles) {
  const fs::path p = dir_ / "settings.json";
  const std::string binary("a\0b\r\n\xFF", 6);
  write_file_atomic(p, binary);
  EXPECT_EQ(read_file(p), binary);
  write_file_atomic(p, "second");
  EXPECT_EQ(read_file(p), "second");
  write_file_atomic(p, "");
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json"}));  // no temporary left
}

TEST_F(FsTest, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  const fs::path p = dir_ / "state.json";
  write_file_atomic(p, "old contents");
  for (const char* step : {"open", "write", "sync", "rename"}) {
    disk_.fault = [step](std::string_view s, const fs::path&) { return s == step ? ENOSPC : 0; };
    const std::string msg = message_of(p, "new contents that never land");
    EXPECT_THAT(msg, HasSubstr(p.string())) << step;
    EXPECT_THAT(msg, HasSubstr("No space left on device")) << step;
    EXPECT_EQ(read_file(p), "old contents") << step;
    EXPECT_EQ(names(), (std::vector<std::string>{"state.json"})) << step;
  }
  disk_.fault = {};
  write_file_atomic(p, "recovered");
  EXPECT_EQ(read_file(p), "recovered");
}

TEST_F(FsTest, RealOsFailures) {
  // Renaming a file over a folder fails: the folder stays, the temporary goes.
  fs::create_directory(dir_ / "taken");
  EXPECT_THROW(write_file_atomic(dir_ / "taken", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(names(), (std::vector<std::string>{"taken"}));

  EXPECT_THAT(message_of(dir_ / "missing" / "f.txt", "x"), HasSubstr("No such file or directory"));
  try {
    read_file(dir_ / "absent.txt");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr((dir_ / "absent.txt").string()));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
  EXPECT_THROW(read_file(dir_), std::runtime_error);
}

TEST_F(FsTest, PermissionsOfNewAndReplacedFiles) {
  const mode_t old_mask = ::umask(022);
  const fs::path fresh = dir_ / "fresh.csv";
  write_file_atomic(fresh, "x");
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const fs::path secret = dir_ / "token";
  write_file_atomic(secret, "a");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  write_file_atomic(secret, "b");
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, ConcurrentWritersLeaveOneWholeVersion) {
  const fs::path p = dir_ / "shared.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) write_file_atomic(p, body);
    });
  }
  for (auto& th : threads) th.join();
  const std::string got = read_file(p);
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"shared.txt"}));
}

TEST_F(FsTest, TemporariesOfAKilledWriterGoWithTheNextWrite) {
  const std::string dead = dead_pid(), mine = std::to_string(::getpid());
  const auto make = [&](const std::string& name, std::chrono::minutes age = {}) { make_old(name, age); };
  make(".report.csv.tmp." + dead + ".0.1a2b3c4d");                  // its writer is gone
  make(".report.csv.tmp.junk");                                     // no writer's name
  make(".report.csv.tmp." + ours(7), std::chrono::minutes(11));     // stuck too long
  make(".report.csv.tmp." + ours(8));                               // this process may be writing it
  make(".report.csv.tmp." + earlier_ours(9));  // a killed process that had this one's id
  make(".other.csv.tmp." + dead);              // another file's
  make("report.csv.tmp." + dead);                   // not a temporary of this writer
  fs::create_directory(dir_ / (".report.csv.tmp." + dead + ".dir"));

  write_file_atomic(dir_ / "report.csv", "whole");
  std::vector<std::string> left{".other.csv.tmp." + dead, ".report.csv.tmp." + dead + ".dir",
                                ".report.csv.tmp." + ours(8), "report.csv", "report.csv.tmp." + dead};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(), left);
}

// A whole write that fails at any point, by a step the system refuses or a disk that fills
// part-way, leaves an old file byte for byte and makes no new one; nothing temporary stays.
TEST_F(FsTest, ReplaceFileRefusedAnywhereKeepsTheOldFileAndMakesNoNewOne) {
  const std::string old_bytes("old\0bytes\r\n", 12);
  const struct {
    const char* step;  // refused step, or nullptr
    std::size_t room;  // bytes the disk still takes
    bool sync;
  } cases[] = {{"open", SIZE_MAX, false},   {"write", SIZE_MAX, false}, {"rename", SIZE_MAX, false},
               {"sync", SIZE_MAX, true},   {nullptr, 0, false},        {nullptr, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step ? c.step : "room " + std::to_string(c.room));
    const fs::path old_file = dir_ / "ABC.csv", new_file = dir_ / "NEW.csv";
    write_file_atomic(old_file, old_bytes);
    if (c.step) disk_.fault = [&c](std::string_view s, const fs::path&) { return s == c.step ? ENOSPC : 0; };
    std::vector<fs::path> asked;
    disk_.room = [&](const fs::path& p, std::size_t n) {
      asked.push_back(p);
      return std::min(n, c.room);
    };
    for (const fs::path& p : {old_file, new_file}) {
      try {
        replace_file(p, "new history, longer than the room left", c.sync);
        ADD_FAILURE() << "no exception for " << p;
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_THAT(e.what(), HasSubstr(p.string()));
      }
    }
    disk_.room = {};
    disk_.fault = {};
    EXPECT_EQ(read_file(old_file), old_bytes);
    EXPECT_EQ(names(), (std::vector<std::string>{"ABC.csv"}));
    // The disk is asked about the file being written, never its temporary name.
    for (const auto& p : asked) EXPECT_TRUE(p == old_file || p == new_file) << p;
  }
  // With room, the same call replaces the file and makes the new one.
  replace_file(dir_ / "ABC.csv", "new");
  replace_file(dir_ / "NEW.csv", "made", true);
  EXPECT_EQ(read_file(dir_ / "ABC.csv"), "new");
  EXPECT_EQ(read_file(dir_ / "NEW.csv"), "made");
  EXPECT_EQ(names(), (std::vector<std::string>{"ABC.csv", "NEW.csv"}));
}

// A streamed whole write: the file changes only at commit; one given up before it leaves the
// old file and no temporary; a replaced file keeps its permission bits.
TEST_F(FsTest, ReplacingFileTakesEffectOnlyAtCommit) {
  const fs::path p = dir_ / "DAILY.txt";
  write_file_atomic(p, "old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  {
    ReplacingFile f(p);
    f.write("part one, ");
    EXPECT_EQ(read_file(p), "old");
    EXPECT_EQ(names().size(), 2u);  // the temporary file beside it
  }
  EXPECT_EQ(read_file(p), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"DAILY.txt"}));

  ReplacingFile f(p);
  f.write("part one, ");
  f.write("part two");
  EXPECT_EQ(read_file(p), "old");
  f.commit();
  EXPECT_EQ(read_file(p), "part one, part two");
  EXPECT_EQ(f.fd(), -1);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), (std::vector<std::string>{"DAILY.txt"}));

  const mode_t old_mask = ::umask(022);
  replace_file(dir_ / "fresh.txt", "x");
  ::umask(old_mask);
  ASSERT_EQ(::stat((dir_ / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A path that names a folder: the folder stays and the temporary file goes.
  fs::create_directory(dir_ / "taken");
  EXPECT_THROW(replace_file(dir_ / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(names(), (std::vector<std::string>{"DAILY.txt", "fresh.txt", "taken"}));
}

// A new file of an export gets its name only at commit, from a file made without one; whatever
// meets it on the way (the path taken meanwhile, a pipe there, no name given, a file system that
// makes no such file) ends as a named temporary file would, and leaves nothing beside it.
TEST_F(FsTest, ANewFileMadeWithoutANameAppearsWholeAtCommitOrNotAtAll) {
  const fs::path p = dir_ / "ABC.csv";
  const auto fresh = [&] { return ReplacingFile(p, AtLink::follow, NewFile::unnamed_when_absent); };
  {
    ReplacingFile f = fresh();
    f.write("Date,Close\r\n");
    EXPECT_TRUE(names().empty());  // no name at all until the commit
  }
  EXPECT_TRUE(names().empty());  // destroyed before its commit: nothing is made
  const mode_t old_mask = ::umask(027);
  {
    ReplacingFile f = fresh();
    f.write("Date,");
    f.write("Close\r\n");
    f.commit();
  }
  ::umask(old_mask);
  EXPECT_EQ(read_file(p), "Date,Close\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), (std::vector<std::string>{"ABC.csv"}));

  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // between the start and the commit
    std::function<int(std::string_view, const fs::path&)> fault;
    const char* refused;  // the error's words, or nullptr when the file is written
  };
  int opens = 0;
  const Case cases[] = {
      {"the path is taken meanwhile", [&] { std::ofstream(p) << "another"; }, {}, nullptr},
      {"the file is given no name", {}, [](std::string_view op, const fs::path&) { return op == "link" ? EPERM : 0; },
       nullptr},
      {"the file system makes no file without a name", {},
       [&](std::string_view op, const fs::path&) { return op == "open" && opens++ == 0 ? EOPNOTSUPP : 0; }, nullptr},
      {"a pipe is put at the path meanwhile", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, "cannot replace"},
      {"the disk refuses to start the file", {}, [](std::string_view op, const fs::path&) { return op == "open" ? EACCES : 0; },
       "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(p);
    opens = 0;
    disk_.fault = c.fault;
    try {
      ReplacingFile f = fresh();
      f.write("new bytes");
      if (c.meanwhile) c.meanwhile();
      f.commit();
      EXPECT_EQ(c.refused, nullptr);
      EXPECT_EQ(read_file(p), "new bytes");
    } catch (const std::system_error& e) {
      ASSERT_NE(c.refused, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.refused));
      EXPECT_THAT(e.what(), HasSubstr(p.string()));
    }
    disk_.fault = {};
    const std::vector<std::string> left = names();
    EXPECT_EQ(left, std::string(c.what).starts_with("the disk") ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{"ABC.csv"});
  }
}

using Writer = void (*)(const fs::path&, std::string_view);
void replace_whole(const fs::path& p, std::string_view bytes) { replace_file(p, bytes); }
const std::pair<const char*, Writer> WRITERS[] = {{"write_file_atomic", write_file_atomic},
                                                  {"replace_file", replace_whole}};

// A replaced file is never written into again: a hard link to it (a backup made of links) and
// a descriptor open on it read its old bytes after any number of whole writes of its path and
// of the other files of its folder.
TEST_F(FsTest, AReplacedFileKeepsItsBytesForItsLinksAndOpenReaders) {
  for (const auto& [name, write] : WRITERS) {
    SCOPED_TRACE(name);
    const fs::path snap = dir_ / "snapshot";
    fs::create_directory(snap);
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) {
      files.push_back(dir_ / ("S00" + std::to_string(i) + ".Last.txt"));
      write(files.back(), "old bars of S00" + std::to_string(i) + "\n");
      fs::create_hard_link(files.back(), snap / files.back().filename());
    }
    UniqueFd held(::open(files[0].c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < files.size(); ++i)
        write(files[i], "round " + std::to_string(round) + " of S00" + std::to_string(i) + "\n");
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(read_file(snap / files[i].filename()), "old bars of S00" + std::to_string(i) + "\n");
      EXPECT_EQ(read_file(files[i]), "round 2 of S00" + std::to_string(i) + "\n");
    }
    char buf[64] = {};
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::pread(held.get(), buf, sizeof buf, 0))), "old bars of S000\n");
    held.reset();
    fs::remove_all(snap);
    for (const auto& f : files) fs::remove(f);
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// A stock's export file whose path is a symbolic link (or a chain of them) writes the file at
// its end, through a temporary file in that file's folder; every link stays a link. A link to a file not made yet
// makes it there. A loop of links is refused and makes nothing.
TEST_F(FsTest, AWholeWriteOfALinkWritesTheFileItPointsTo) {
  {
    const Writer write = replace_whole;
    const fs::path real = dir_ / "elsewhere", links = dir_ / "links";
    fs::create_directories(real);
    fs::create_directories(links);
    write(real / "ABC.csv", "unadjusted\n");
    fs::create_symlink("../elsewhere/ABC.csv", links / "ABC.csv");    // relative
    fs::create_symlink(links / "ABC.csv", links / "ABC-again.csv");   // a link to the link
    fs::create_symlink(real / "NEW.csv", links / "NEW.csv");          // to a file not made yet
    fs::create_symlink("loop-b", links / "loop-a");
    fs::create_symlink("loop-a", links / "loop-b");

    write(links / "ABC.csv", "adjusted, with the new day\n");
    write(links / "ABC-again.csv", "adjusted again\n");
    write(links / "NEW.csv", "made at the link's end\n");
    try {
      write(links / "loop-a", "nowhere");
      ADD_FAILURE() << "a loop of links was written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ELOOP);
    }
    for (const char* link : {"ABC.csv", "ABC-again.csv", "NEW.csv", "loop-a", "loop-b"})
      EXPECT_TRUE(fs::is_symlink(links / link)) << link;
    EXPECT_EQ(read_file(real / "ABC.csv"), "adjusted again\n");
    EXPECT_EQ(read_file(real / "NEW.csv"), "made at the link's end\n");
    std::vector<std::string> left;
    for (const auto& d : {real, links})
      for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ABC-again.csv", "ABC.csv", "ABC.csv", "NEW.csv", "NEW.csv", "loop-a",
                                              "loop-b"}));
    fs::remove_all(real);
    fs::remove_all(links);
  }
}

// The program's own files (settings, states, lists) replace a link at their name with the new
// file: what it points to, a user's file, a pipe or nothing at all, is never opened or written,
// nor made. Something that is no file at the name itself still stays.
TEST_F(FsTest, AWholeWriteOfAnOwnFileReplacesALinkAtItsName) {
  const std::pair<const char*, Writer> own[] = {
      {"write_file_atomic", write_file_atomic},
      {"replace_file", [](const fs::path& p, std::string_view b) { replace_file(p, b, false, AtLink::replace); }}};
  for (const auto& [name, write] : own) {
    SCOPED_TRACE(name);
    const fs::path user = dir_ / "user", own_dir = dir_ / "own";
    fs::create_directories(user);
    fs::create_directories(own_dir);
    std::ofstream(user / "notes.txt") << "the user's notes\n";
    ASSERT_EQ(::mkfifo((user / "pipe").c_str(), 0600), 0);
    fs::create_symlink("../user/notes.txt", own_dir / "state.json");  // relative
    fs::create_symlink(own_dir / "state.json", own_dir / "again.json");  // a link to the link
    fs::create_symlink(user / "none.txt", own_dir / "list.txt");          // to nothing yet
    fs::create_symlink(user / "pipe", own_dir / "token.txt");             // to a pipe
    fs::create_symlink("loop-b", own_dir / "loop-a");
    fs::create_symlink("loop-a", own_dir / "loop-b");
    EXPECT_FALSE(not_a_file(own_dir / "token.txt", AtLink::replace));
    EXPECT_TRUE(not_a_file(own_dir / "token.txt"));

    for (const char* file : {"state.json", "again.json", "list.txt", "token.txt", "loop-a"})
      write(own_dir / file, std::string("new ") + file);
    for (const char* file : {"state.json", "again.json", "list.txt", "token.txt", "loop-a"}) {
      EXPECT_FALSE(fs::is_symlink(own_dir / file)) << file;
      EXPECT_EQ(read_file(own_dir / file), std::string("new ") + file);
    }
    EXPECT_EQ(read_file(user / "notes.txt"), "the user's notes\n");
    EXPECT_FALSE(fs::exists(user / "none.txt"));
    EXPECT_TRUE(fs::is_fifo(user / "pipe"));
    EXPECT_TRUE(fs::is_symlink(own_dir / "loop-b"));
    // A pipe at the name itself is no link: it stays, and the write is refused.
    ASSERT_EQ(::mkfifo((own_dir / "pipe.txt").c_str(), 0600), 0);
    EXPECT_THROW(write(own_dir / "pipe.txt", "x"), std::system_error);
    EXPECT_TRUE(fs::is_fifo(own_dir / "pipe.txt"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(own_dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"again.json", "list.txt", "loop-a", "loop-b", "pipe.txt", "state.json",
                                              "token.txt"}));
    fs::remove_all(user);
    fs::remove_all(own_dir);
  }
}

// Names up to the folder's limit are written, however little room that leaves the temporary
// name's suffix; the temporary files of long names still have the form that the sweeps know,
// and each name's its own. A name beyond the limit is refused, naming the file, before anything
// is made.
TEST_F(FsTest, NamesUpToTheFolderLimitAreWrittenAndLongerOnesRefused) {
  const long limit = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 60);
  const auto name_of = [&](std::size_t n, char fill) { return std::string(n - 4, fill) + ".csv"; };
  // Cut where a character would be split: the limit is of bytes.
  std::string utf8_name = std::string(201, 'R');
  for (int i = 0; i < 20; ++i) utf8_name += "\xc3\xa9";
  utf8_name += ".csv";
  for (const auto& [name, write] : WRITERS) {
    SCOPED_TRACE(name);
    for (const std::string& file : {name_of(static_cast<std::size_t>(limit), 'A'), name_of(250, 'B'),
                                    name_of(232, 'C'), name_of(static_cast<std::size_t>(limit) - 30, 'D')}) {
      write(dir_ / file, "bars");
      EXPECT_EQ(read_file(dir_ / file), "bars") << file.size();
    }
    write(dir_ / utf8_name, "bars");
    EXPECT_EQ(read_file(dir_ / utf8_name), "bars");
    const std::string too_long = name_of(static_cast<std::size_t>(limit) + 1, 'E');
    try {
      write(dir_ / too_long, "bars");
      ADD_FAILURE() << "a name over the limit was written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENAMETOOLONG);
      EXPECT_THAT(e.what(), HasSubstr(too_long));
    }
    EXPECT_EQ(names().size(), 5u);
    for (const auto& n : names()) fs::remove(dir_ / n);
  }

  // A killed writer's temporary file of a long name: swept by the folder-wide sweep and by the
  // next write of that name, never by a write of another long name that starts the same.
  const std::string dead = dead_pid();
  const std::string one = name_of(250, 'L'), other = std::string(240, 'L') + "-other.csv";
  std::string left_of_one;
  {
    ReplacingFile f(dir_ / one);  // its temporary file's name, as a killed writer leaves it
    for (const auto& n : names())
      if (n != one) left_of_one = n;
  }
  ASSERT_FALSE(left_of_one.empty());
  ASSERT_LE(left_of_one.size(), static_cast<std::size_t>(limit));
  const std::string pid = std::to_string(::getpid());
  const std::string stem = left_of_one.substr(0, left_of_one.find(".tmp." + pid + "."));
  EXPECT_EQ(stem.substr(0, 6), ".LLLLL");
  const std::string stale = stem + ".tmp." + dead + ".3.0badf00d";
  make_old(stale);
  write_file_atomic(dir_ / other, "another file");
  EXPECT_TRUE(fs::exists(dir_ / stale));
  write_file_atomic(dir_ / one, "its own");
  EXPECT_FALSE(fs::exists(dir_ / stale));
  make_old(stale);
  EXPECT_EQ(remove_stale_temp_files(dir_), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{other, one}));
}

// A file of another user rewritten by root keeps its owner, group and permission bits; a
// process that may not give the file away still writes it (as that process's).
TEST_F(FsTest, AReplacedFileKeepsItsOwnerWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (const auto& [name, write] : WRITERS) {
    SCOPED_TRACE(name);
    const fs::path p = dir_ / "theirs.csv";
    write(p, "old");
    ASSERT_EQ(::chown(p.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    write(p, "rewritten by root");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(p), "rewritten by root");
    fs::remove(p);
  }
}

// The folder-wide clean-up takes the leftovers of killed writers of any file, and only names
// that a writer gives. A temporary of a process that is running now is its own, unless the
// sweeper holds the folder alone (the job lock): then it is a killed run's whose id came again.
TEST_F(FsTest, StaleTemporariesOfAnyFileGoWithOneSweep) {
  const std::string dead = dead_pid();
  const std::string running = "1";  // init, which is always there
  for (const Sweep sweep : {Sweep::shared, Sweep::exclusive}) {
    SCOPED_TRACE(sweep == Sweep::shared ? "shared" : "exclusive");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto make = [&](const std::string& name, std::chrono::minutes age = {}) { make_old(name, age); };
    std::vector<std::string> gone{".ABC.csv.tmp." + dead + ".0.1a2b3c4d",             // writer gone
                                  ".A.tmp.B.Last.txt.tmp." + dead + ".12.deadbeef",  // ".tmp." in the name
                                  ".CSV.tmp." + earlier_ours(3)};  // a killed process that had this one's id
    for (const auto& n : gone) make(n);
    make(".MASTER.tmp." + ours(7), std::chrono::minutes(11));  // stuck too long
    make(".OLD.tmp." + running + ".5.0000abcd", std::chrono::minutes(11));
    gone.insert(gone.end(), {".MASTER.tmp." + ours(7), ".OLD.tmp." + running + ".5.0000abcd"});
    std::vector<std::string> kept{".XYZ.txt.tmp." + ours(8),  // this process may be writing it
                                  ".XYZ.txt.tmp.junk",
                                  ".XYZ.txt.tmp." + dead + ".1.123",      // not eight hex digits
                                  ".tmp." + dead + ".1.1a2b3c4d",         // no file name
                                  "ABC.csv.tmp." + dead + ".0.1a2b3c4d",  // not hidden
                                  "ABC.csv"};
    for (const auto& n : kept) make(n);
    const std::string other = ".NEW.tmp." + running + ".6.0000abcd";  // another process's, fresh
    make(other);
    (sweep == Sweep::shared ? kept : gone).push_back(other);
    fs::create_directory(dir_ / (".DIR.tmp." + dead + ".0.1a2b3c4d"));
    kept.push_back(".DIR.tmp." + dead + ".0.1a2b3c4d");
    std::sort(kept.begin(), kept.end());

    EXPECT_EQ(remove_stale_temp_files(dir_, sweep), gone.size());
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(remove_stale_temp_files(dir_ / "missing", sweep), 0u);
  }
}

// A folder replaced whole: readers see the old set or the new one; the old files are never
// written into (links and open descriptors keep their bytes), a kept file is the same file, and
// the old set waits beside the new one until remove_replaced_folders frees it.
TEST_F(FsTest, AFolderReplacedWholeKeepsTheOldSetForItsHolders) {
  const fs::path set = dir_ / "DAILY", snap = dir_ / "snapshot";
  fs::create_directories(set);
  fs::create_directories(snap);
  write_file_atomic(set / "A.Last.txt", "old A");
  write_file_atomic(set / "B.Last.txt", "old B");
  write_file_atomic(set / "notes.txt", "the user's");
  ASSERT_EQ(::chmod(set.c_str(), 0750), 0);
  ASSERT_EQ(::chmod((set / "A.Last.txt").c_str(), 0640), 0);
  for (const char* n : {"A.Last.txt", "B.Last.txt"}) fs::create_hard_link(set / n, snap / n);
  const UniqueFd held(::open((set / "B.Last.txt").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat a_old {}, notes_old {}, set_old {};
  ASSERT_EQ(::stat((set / "A.Last.txt").c_str(), &a_old), 0);
  ASSERT_EQ(::stat((set / "notes.txt").c_str(), &notes_old), 0);
  ASSERT_EQ(::stat(set.c_str(), &set_old), 0);

  ASSERT_TRUE(ReplacingFolder::possible(set));
  fs::path old;
  {
    ReplacingFolder next(set);
    next.write("A.Last.txt", "new A", &a_old);
    next.write("C.Last.txt", "new C");
    next.write("B.Last.txt", "dropped again");
    next.drop("B.Last.txt");
    next.keep("notes.txt");
    EXPECT_EQ(read_file(set / "A.Last.txt"), "old A");  // nothing shows before the swap
    old = next.commit();
  }
  EXPECT_THAT(old.filename().string(), ::testing::StartsWith(".DAILY.old."));
  EXPECT_EQ(read_file(set / "A.Last.txt"), "new A");
  EXPECT_EQ(read_file(set / "C.Last.txt"), "new C");
  EXPECT_FALSE(fs::exists(set / "B.Last.txt"));
  struct stat a_new {}, notes_new {}, set_new {};
  ASSERT_EQ(::stat((set / "A.Last.txt").c_str(), &a_new), 0);
  ASSERT_EQ(::stat((set / "notes.txt").c_str(), &notes_new), 0);
  ASSERT_EQ(::stat(set.c_str(), &set_new), 0);
  EXPECT_NE(a_new.st_ino, a_old.st_ino);
  EXPECT_EQ(a_new.st_mode & 07777, 0640u);
  EXPECT_EQ(notes_new.st_ino, notes_old.st_ino);  // the same file, not a copy
  EXPECT_EQ(set_new.st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(snap / "A.Last.txt"), "old A");
  EXPECT_EQ(read_file(snap / "B.Last.txt"), "old B");
  char buf[16] = {};
  EXPECT_EQ(::pread(held.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf), "old B");
  EXPECT_EQ(read_file(old / "A.Last.txt"), "old A");  // the old set, whole, beside the new one

  EXPECT_EQ(remove_replaced_folders(set, 4), 3u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read_file(snap / "B.Last.txt"), "old B");
  EXPECT_EQ(names(), (std::vector<std::string>{"DAILY", "snapshot"}));
}

// A replacement that fails at any step, or is given up, leaves the folder as it was and nothing
// beside it.
TEST_F(FsTest, AFolderReplacementThatFailsLeavesTheOldSetAndNothingElse) {
  const fs::path set = dir_ / "DAILY";
  fs::create_directories(set);
  write_file_atomic(set / "A.Last.txt", "old A");
  for (const char* step : {"open", "write", "rename", ""}) {
    SCOPED_TRACE(step);
    disk_.fault = [step](std::string_view s, const fs::path&) { return s == step ? ENOSPC : 0; };
    try {
      ReplacingFolder next(set);
      next.write("A.Last.txt", "new A");
      next.write("B.Last.txt", "new B");
      if (*step != '\0') next.commit();
      else disk_.fault = {};  // given up before the swap
      if (*step != '\0') ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(set.string()));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(".tmp.")));
    }
    disk_.fault = {};
    EXPECT_EQ(read_file(set / "A.Last.txt"), "old A");
    EXPECT_FALSE(fs::exists(set / "B.Last.txt"));
    EXPECT_EQ(names(), (std::vector<std::string>{"DAILY"}));
  }
}

// What can be replaced whole: a plain folder on its parent's mount; not a link to one.
TEST_F(FsTest, OnlyAPlainFolderIsReplacedWhole) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file_atomic(dir_ / "file", "x");
  EXPECT_TRUE(ReplacingFolder::possible(dir_ / "real"));
  EXPECT_FALSE(ReplacingFolder::possible(dir_ / "link"));
  EXPECT_FALSE(ReplacingFolder::possible(dir_ / "file"));
  EXPECT_FALSE(ReplacingFolder::possible(dir_ / "missing"));
}

// The sweep frees replaced sets and the new folders of writers that are gone or stuck (or, for
// a sweeper holding the folder alone, of any other process), and leaves a new folder this
// process may still be writing, other names, and a folder found inside a replaced one (with the
// replaced one around it).
TEST_F(FsTest, ReplacedAndAbandonedFoldersGoWithOneSweep) {
  const std::string dead = dead_pid(), mine = std::to_string(::getpid());
  const auto folder = [&](const std::string& name, int files, std::chrono::minutes age = {}) {
    fs::create_directories(dir_ / name);
    for (int i = 0; i < files; ++i) write_file_atomic(dir_ / name / (std::to_string(i) + ".Last.txt"), "x");
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
  };
  fs::create_directories(dir_ / "DAILY");
  folder(".DAILY.old." + mine + ".3.0000abcd", 3);
  folder(".DAILY.old." + dead + ".4.0000abcd", 2);
  folder(".DAILY.tmp." + dead + ".5.0000abcd", 2);                            // killed writer
  folder(".DAILY.tmp." + ours(6), 1, std::chrono::minutes(11));  // stuck too long
  folder(".DAILY.tmp." + ours(7), 1);                             // being written
  folder(".DAILY.tmp." + earlier_ours(10), 1);                    // a killed run that had this id
  folder(".DAILY.tmp.1.11.0000abcd", 1);                          // another process's, running now
  folder(".DAILY.old.junk", 1);
  folder(".OTHER.old." + dead + ".4.0000abcd", 1);
  folder(".DAILY.old." + dead + ".8.0000abcd", 1);
  fs::create_directories(dir_ / (".DAILY.old." + dead + ".8.0000abcd") / "inner");

  const auto listed = replaced_folders(dir_ / "DAILY");
  folder(".DAILY.old." + mine + ".9.0000abcd", 1);  // replaced after the listing: the next sweep's
  EXPECT_EQ(remove_folders(listed, 2), 3u + 2 + 2 + 1 + 1 + 1);
  std::vector<std::string> left{".DAILY.old." + dead + ".8.0000abcd", ".DAILY.old." + mine + ".9.0000abcd",
                                ".DAILY.old.junk", ".DAILY.tmp." + ours(7), ".DAILY.tmp.1.11.0000abcd",
                                ".OTHER.old." + dead + ".4.0000abcd", "DAILY"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names(), left);
  EXPECT_TRUE(fs::exists(dir_ / (".DAILY.old." + dead + ".8.0000abcd") / "inner"));
  EXPECT_EQ(remove_replaced_folders(dir_ / "DAILY"), 1u);  // the one with a folder inside stays
  EXPECT_EQ(remove_replaced_folders(dir_ / "DAILY", 1, Sweep::exclusive), 1u);  // the running one's
  EXPECT_TRUE(fs::exists(dir_ / (".DAILY.tmp." + ours(7))));
  EXPECT_EQ(remove_replaced_folders(dir_ / "missing" / "DAILY"), 0u);
}

TEST_F(FsTest, FolderNamesListsEveryEntryOnce) {
  write_file_atomic(dir_ / "A.csv", "a");
  write_file_atomic(dir_ / "b c.txt", "b");
  fs::create_directory(dir_ / "sub");
  std::error_code ec;
  const auto got = folder_names(dir_, ec);
  ASSERT_TRUE(got) << ec.message();
  EXPECT_EQ(*got, (std::unordered_set<std::string>{"A.csv", "b c.txt", "sub"}));
  EXPECT_FALSE(folder_names(dir_ / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(folder_names(dir_ / "A.csv", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
}

TEST_F(FsTest, PrivateTempDirs) {
  const fs::path a = make_private_temp_dir("kestrix_x_");
  const fs::path b = make_private_temp_dir("kestrix_x_");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.filename().string().starts_with("kestrix_x_"));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(a);
  fs::remove(b);
  EXPECT_THROW(make_private_temp_dir("../escape"), std::invalid_argument);
}

// Ownership moves with the owner; every descriptor is closed exactly once.
TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[0]));
    EXPECT_EQ(c.close(), 0);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(c.close(), EBADF);  // nothing left to close
  }
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    EXPECT_EQ(a.release(), fds[0]);
    UniqueFd b(fds[1]);
  }
  EXPECT_TRUE(is_open(fds[0]));
  EXPECT_FALSE(is_open(fds[1]));
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestrix::util

namespace kestrix::util {
namespace {

// A read-only drive is told apart from a folder whose permissions refuse this user; a missing
// folder is judged by its nearest existing parent, and a mount point is the top of its device.
TEST_F(FsTest, ReadOnlyDrivesAndMountPoints) {
  const fs::path missing = dir_ / "a" / "b";
  EXPECT_EQ(nearest_existing(missing), dir_);
  EXPECT_EQ(nearest_existing(dir_), dir_);
  EXPECT_EQ(nearest_existing("no-such-relative-folder"), fs::path("."));
  EXPECT_FALSE(on_read_only_drive(missing));
  for (const auto& [err, read_only] : {std::pair{EROFS, true}, std::pair{EACCES, false}, std::pair{EPERM, false}}) {
    disk_.fault = [err = err](std::string_view step, const fs::path&) { return step == "access" ? err : 0; };
    EXPECT_EQ(on_read_only_drive(missing), read_only) << err;
    EXPECT_EQ(on_read_only_drive(dir_), read_only) << err;
  }
  disk_.fault = {};
  // /proc is a file system of its own, mounted at /proc.
  EXPECT_EQ(mount_point_of("/proc/self"), fs::path("/proc"));
  EXPECT_EQ(mount_point_of("/proc"), fs::path("/proc"));
}

}  // namespace
}  // namespace kestrix::util
