#include "kestrix/logging.hpp"

#include "kestrix/platform/system.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

namespace kestrix::logging {

namespace fs = std::filesystem;

namespace {

constexpr Level ROOT_LEVEL = Level::info;

thread_local std::string t_thread_name;

// The process-wide state of the log.
struct State {
  std::mutex exch_mutex;
  std::string current_exchange = "-";  // guarded by exch_mutex

  std::mutex file_mutex;
  std::unique_ptr<RotatingFile> file;  // guarded by file_mutex
  // Why the file last refused a line, as shown on standard error; empty once it takes one.
  std::string refused;  // guarded by file_mutex
  bool lost_lines = false;  // a line of this process the file did not take; guarded by file_mutex

  std::mutex handler_mutex;
  int next_handler_id = 1;
  std::vector<std::pair<int, std::shared_ptr<const Handler>>> handlers;  // guarded by handler_mutex
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::system_error os_error(const std::string& what, const fs::path& p) {
  return std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "INFO";
}

// ---- Exchange tag ----------------------------------------------------------------------------

void set_thread_name(std::string name) {
  // The system name only helps debuggers; it is cut to 15 bytes and failure is harmless.
  std::string sys = name.substr(0, 15);
  pthread_setname_np(pthread_self(), sys.c_str());
  t_thread_name = std::move(name);
}

std::string thread_name() { return t_thread_name; }

void set_current_exchange(std::string code) {
  State& st = state();
  std::lock_guard lock(st.exch_mutex);
  st.current_exchange = std::move(code);
}

std::string current_exchange() {
  State& st = state();
  std::lock_guard lock(st.exch_mutex);
  return st.current_exchange;
}

std::string exchange_tag() {
  const std::string& n = t_thread_name;
  auto starts = [&](char a, char b, char c) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return n.size() >= 3 && lower(n[0]) == a && lower(n[1]) == b && lower(n[2]) == c;
  };
  if (starts('n', 's', 'e')) return "NSE";
  if (starts('b', 's', 'e')) return "BSE";
  return current_exchange();
}

// ---- Records ---------------------------------------------------------------------------------

std::string format_line(const Record& r) {
  using namespace std::chrono;
  const auto since = r.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = secs.count();
  if (ms < 0) {  // before 1970: keep the milliseconds within 0..999
    ms += 1000;
    t -= 1;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} [{}] {}: {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, level_name(r.level),
                     r.exch, r.logger, r.message);
}

int add_handler(Handler handler) {
  State& st = state();
  std::lock_guard lock(st.handler_mutex);
  const int id = st.next_handler_id++;
  st.handlers.emplace_back(id, std::make_shared<const Handler>(std::move(handler)));
  return id;
}

void remove_handler(int id) {
  State& st = state();
  std::lock_guard lock(st.handler_mutex);
  std::erase_if(st.handlers, [id](const auto& h) { return h.first == id; });
}

void Logger::log(Level level, std::string_view message, Console console) const {
  if (level < ROOT_LEVEL) return;
  // The log is UTF-8 text that the window and the health report read back; a message may carry
  // bytes from outside (a file name, an error text) that are not.
  std::string repaired;
  if (util::first_invalid_utf8(message) != std::string_view::npos) {
    repaired = util::to_valid_utf8(message);
    message = repaired;
  }
  const Record rec{std::chrono::system_clock::now(), level, name_, message, exchange_tag()};
  State& st = state();

  // Whether a line that reaches no file goes to standard error.
  const bool on_failure = console == Console::outcome || (console == Console::warnings && level >= Level::warning);
  bool delivered = false;
  {
    std::lock_guard lock(st.file_mutex);
    if (st.file) {
      delivered = true;
      const std::string line = format_line(rec);
      std::string shown;  // for standard error, in one write so that lines of threads stay whole
      try {
        st.file->write(line);
        st.refused.clear();
        if (console == Console::outcome && st.lost_lines) shown = line + '\n';
      } catch (const std::exception& e) {
        st.lost_lines = true;
        // Once per cause, not once per line: a full disk refuses every line of the run.
        if (st.refused != e.what()) {
          st.refused = e.what();
          shown = fmt::format("Logging error: {}\n", st.refused);
        }
        if (on_failure) shown += line + '\n';
      }
      if (!shown.empty()) std::fwrite(shown.data(), 1, shown.size(), stderr);
    }
  }

  std::vector<std::shared_ptr<const Handler>> handlers;
  {
    std::lock_guard lock(st.handler_mutex);
    for (const auto& h : st.handlers) handlers.push_back(h.second);
  }
  for (const auto& h : handlers) {
    delivered = true;
    try {
      (*h)(rec);
    } catch (...) {
      // A receiver's failure never reaches the code that logged.
    }
  }

  if (!delivered && on_failure) {
    const std::string line = fmt::format("{}: {}\n", name_, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// ---- RotatingFile ----------------------------------------------------------------------------

RotatingFile::RotatingFile(fs::path file, std::uint64_t max_bytes, int backups)
    : path_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  open();
  first_size_ = size_;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The log goes to the real disk even while a test puts a failing one in its place: the lines
// that tell what failed must not fail with it.
void RotatingFile::open(bool emptied) {
  // A named pipe or socket in the log's place (an open would wait on a pipe until a reader
  // comes) is never opened; a device there (/dev/full, /dev/null) is written as a file is.
  const auto waits = [&] {
    const auto code = util::not_a_file(path_);
    return code && (code->value() == 1 || code->value() == 2);
  };
  if (waits()) util::refuse_not_a_file(path_, "Cannot open the log file");
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (emptied ? O_TRUNC : 0);
  fd_ = util::system_disk().open(path_, flags | O_NONBLOCK, 0644);
  if (fd_ < 0) throw os_error("Cannot open the log file", path_);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    util::refuse_not_a_file(path_, "Cannot open the log file");
    throw std::system_error(EINVAL, std::generic_category(), "Cannot open the log file " + path_.string());
  }
  (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void RotatingFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  auto numbered = [&](int i) { return fs::path(path_) += "." + std::to_string(i); };
  util::Disk& disk = util::system_disk();
  if (backups_ > 0) {
    for (int i = backups_ - 1; i >= 1; --i) (void)disk.rename(numbered(i), numbered(i + 1));  // over the oldest
    (void)disk.rename(path_, numbered(1));
  }
  ++rotations_;
  open(backups_ <= 0);
}

std::string RotatingFile::written() const {
  // The file from `from` on; a file that is gone counts as empty.
  const auto tail = [](const fs::path& p, std::uint64_t from) {
    if (const auto code = util::not_a_file(p); code && (code->value() == 1 || code->value() == 2))
      return std::string();  // a pipe or socket is never opened
    const int fd = util::system_disk().open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::string();
      throw os_error("Cannot read the log file", p);
    }
    std::string text;
    char buf[65536];
    off_t at = static_cast<off_t>(from);
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto err = os_error("Cannot read the log file", p);
        ::close(fd);
        throw err;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    ::close(fd);
    return text;
  };
  std::string out;
  // After a rotation the earlier lines are in ".1" (".2" after two, ...); the oldest one of
  // them still holds what was there before this object opened the file.
  const int kept = std::min(rotations_, backups_);
  for (int i = kept; i >= 1; --i)
    out += tail(fs::path(path_) += "." + std::to_string(i), i == rotations_ ? first_size_ : 0);
  out += tail(path_, rotations_ == 0 ? first_size_ : 0);
  return out;
}

void RotatingFile::write(std::string_view line) {
  // A rotation whose new file could not be made: make it now, without moving the older files on
  // again (each failed line would push one more of them out).
  if (fd_ < 0) open();
  std::string text(line);
  text += '\n';
  // An empty file is never rotated: a record longer than the limit would only push out history.
  if (size_ > 0 && size_ + text.size() >= max_bytes_) rotate();
  if (util::system_disk().write(fd_, text, path_) != 0) {
    const std::error_code err(errno, std::generic_category());
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);  // what did reach the file
    errno = err.value();
    throw os_error("Cannot write the log file", path_);
  }
  size_ += text.size();
}

// ---- Set-up ----------------------------------------------------------------------------------

std::string start_mode(const std::vector<std::string>& args) {
  auto has = [&](std::string_view opt) { return std::find(args.begin(), args.end(), opt) != args.end(); };
  if (has("--update")) return "automatic daily update";
  if (has("--export")) return "re-export";
  return "window";
}

namespace {

void start_log(const fs::path& dir, const std::vector<std::string>& args) {
  util::make_folders(dir);
  State& st = state();
  {
    std::lock_guard lock(st.file_mutex);
    if (st.file) return;
    st.file = std::make_unique<RotatingFile>(dir / "kestrix.log");
  }
  get("kestrix").info("{} {} started ({}, {} build)", APP_NAME, VERSION, start_mode(args), packaging::build_kind());
}

}  // namespace

void setup_logging(const fs::path& log_dir, const std::vector<std::string>& args) { start_log(log_dir, args); }

void setup_logging(const fs::path& log_dir) { start_log(log_dir, platform::command_line()); }

bool move_log(const fs::path& log_dir) {
  State& st = state();
  std::string problem;
  fs::path stays;
  {
    std::lock_guard lock(st.file_mutex);
    if (!st.file) return true;
    stays = st.file->path().parent_path();
    const fs::path target = log_dir / "kestrix.log";
    std::error_code ec;
    if (fs::equivalent(target, st.file->path(), ec)) return true;
    try {
      util::make_folders(log_dir);
      const std::string earlier = st.file->written();
      auto next = std::make_unique<RotatingFile>(target);
      // Line by line, so that the new file rotates as it would have while they were written.
      std::string_view rest = earlier;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        next->write(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
      st.file = std::move(next);
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    get("kestrix").warning("The log stays in {}: {}", stays.string(), problem);
    return false;
  }
  return true;
}

namespace detail {
void reset_for_tests() {
  State& st = state();
  {
    std::lock_guard lock(st.file_mutex);
    st.file.reset();
    st.refused.clear();
    st.lost_lines = false;
  }
  {
    std::lock_guard lock(st.handler_mutex);
    st.handlers.clear();
  }
  set_current_exchange("-");
}
}  // namespace detail

}  // namespace kestrix::logging
