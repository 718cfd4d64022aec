// Named loggers writing to the program's one log file.
//
// Every module logs through a named logger, "kestrix.<module>" (the run pipeline and the main
// program use "kestrix"; plain-language notes for the user go to "kestrix.note"). Until the
// log is set up, messages of level warning and above go to standard error.
//
// Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrix::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// A cheap handle: copy it freely.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message) const;

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::debug, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::info, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { log(Level::warning, fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::error, fmt::format(f, std::forward<A>(a)...)); }

 private:
  std::string name_;
};

inline Logger get(std::string_view name) { return Logger(std::string(name)); }

}  // namespace kestrix::logging
