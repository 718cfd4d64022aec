// Named loggers writing to the program's one log file.
//
// Every module logs through a named logger, "kestrix.<module>" (the run pipeline and the main
// program use "kestrix"; plain-language notes for the user go to "kestrix.note"). Records below
// INFO are dropped. `setup_logging` attaches the rotating file "kestrix.log" in the log folder
// once per process; until then, and while no handler is attached, records of level warning and
// above go to standard error.
//
// A line that the file cannot take (a full disk, a folder that cannot be written) is lost to the
// file, so a run without a window would end silently: standard error gets "Logging error:
// <reason>" (again only when the reason changes or the file took a line in between) and, for a
// warning or worse, the whole line. Information lines stay off standard error, except the job's
// closing line (Console::outcome).
//
// Every line carries an exchange tag: "NSE" or "BSE" when the writing thread's name (set with
// `set_thread_name`) begins with "nse" or "bse" in any case, else the exchange of the most recent
// run object (`set_current_exchange`), "-" before any.
//
// Messages are written as UTF-8: each ill-formed part of a message becomes U+FFFD, for the file
// and for every handler alike.
//
// Thread-safe: any thread may log at any time; each line is written whole. Logging never throws.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

// What a line does on standard error besides going to the log file.
enum class Console {
  // When the file cannot take it (or no file or handler is attached), a warning or worse goes
  // there.
  warnings,
  // Never goes there: the caller has printed it there itself.
  printed,
  // The closing line of a job, whatever its level: it goes there when the file cannot take it,
  // and also when the file took it but lost an earlier line of this process, so that whoever
  // read why the log failed learns how the job ended too.
  outcome,
};

// A cheap handle: copy it freely.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Every line goes to standard error once at most, with its date, level and tag as in the file.
  void log(Level level, std::string_view message, Console console = Console::warnings) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::debug, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::info, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { log(Level::warning, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::error, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) const { log(Level::critical, fmt::format(f, std::forward<A>(a)...)); }

 private:
  std::string name_;
};

inline Logger get(std::string_view name) { return Logger(std::string(name)); }

// ---- Exchange tag ----------------------------------------------------------------------------

// Names the calling thread, any length (the system name, cut to 15 bytes, is set too).
void set_thread_name(std::string name);
// The calling thread's name given to set_thread_name; empty when none was given.
std::string thread_name();

// The exchange of the most recently made run object; "-" until the first is made.
void set_current_exchange(std::string code);
std::string current_exchange();

// The tag of a line written now by the calling thread.
std::string exchange_tag();

// ---- Records and lines -----------------------------------------------------------------------

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view logger;
  std::string_view message;
  std::string exch;  // the exchange tag, taken on the writing thread
};

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL [X] logger: message" in local time, without a line end.
std::string format_line(const Record& record);

// Another receiver of every record that the file gets (the window's Log tab). Handlers run on
// the writing thread, outside the file's lock; a handler must not block for long.
using Handler = std::function<void(const Record&)>;
int add_handler(Handler handler);
void remove_handler(int id);

// ---- The log file ----------------------------------------------------------------------------

inline constexpr std::uint64_t MAX_LOG_BYTES = 2'000'000;
inline constexpr int LOG_BACKUPS = 3;

// A log file that appends lines and, before a line that would bring it to max_bytes or more,
// moves itself to ".1" (".1" to ".2" and so on, the oldest dropped), keeping `backups` older
// files. Not thread-safe: the caller serialises writes.
class RotatingFile {
 public:
  // Opens (creates) the file for appending. Throws std::system_error when it cannot.
  explicit RotatingFile(std::filesystem::path file, std::uint64_t max_bytes = MAX_LOG_BYTES,
                        int backups = LOG_BACKUPS);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one record and a line end. Throws std::system_error when the write fails. When the
  // new file of a rotation could not be made, the next write makes it, moving nothing again.
  void write(std::string_view line);
  const std::filesystem::path& path() const { return path_; }
  // What this object wrote, oldest first, as far as the kept older files still hold it (a file
  // rotated out of them is lost). Throws std::system_error when a file cannot be read.
  std::string written() const;

 private:
  void open(bool emptied = false);
  void rotate();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backups_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t first_size_ = 0;  // the file's size when this object opened it
  int rotations_ = 0;             // rotations since then
};

// ---- Set-up ----------------------------------------------------------------------------------

// Makes the log folder log_dir (the caller's: the settings' log folder, or the settings
// folder's "logs" while no data folder is chosen), and on the first call of the process
// attaches the rotating file log_dir/"kestrix.log" and writes the start line
// "Corvantis Daybook <version> started (<mode>, <build kind> build)". Later calls attach nothing
// and write nothing, whatever folder they name. `args` are the process's command-line
// arguments (read from the system by the first form). Throws std::filesystem::filesystem_error
// or std::system_error when the folder or the file cannot be made, before any line is written.
void setup_logging(const std::filesystem::path& log_dir);
void setup_logging(const std::filesystem::path& log_dir, const std::vector<std::string>& args);

// Moves the log into log_dir (the user chose or changed the data folder): the lines that this
// process wrote into the current file are appended to log_dir/"kestrix.log" first, so that it
// holds the whole session, and every later line goes there. Nothing happens when no file is
// attached or log_dir holds it already. When the folder or the file cannot be made, the log
// stays where it was, a warning says why, and the result is false.
bool move_log(const std::filesystem::path& log_dir);

// The mode of the start line: "automatic daily update" when the arguments hold "--update",
// else "re-export" when they hold "--export", else "window".
std::string start_mode(const std::vector<std::string>& args);

namespace detail {
// Detaches the file and every handler, forgets the lines the file could not take and sets the
// current exchange back to "-", so that one test program can set up logging more than once.
void reset_for_tests();
}  // namespace detail

}  // namespace kestrix::logging
