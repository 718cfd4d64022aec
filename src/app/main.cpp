// Entry of Corvantis Daybook.
//
// One option anywhere on the command line chooses the job, tested in this order: "--version",
// "--install-schedule [HH:MM]", "--remove-schedule", "--update", "--export", "--health
// [--full]"; with none of them the window opens. Every other argument is ignored. The process
// ends with the job's exit status; an error that escapes a job ends it with status 1 and the
// error's text on standard error.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/gui.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/util/writeback.hpp"
#include "kestrix/run/headless.hpp"
#include "kestrix/online/after_run.hpp"
#include "kestrix/accuracy/run.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"

namespace {

using Args = std::vector<std::string>;

bool has(const Args& args, std::string_view option) {
  return std::find(args.begin() + 1, args.end(), option) != args.end();
}

int install_schedule(const Args& args) {
  kestrix::config::Settings s = kestrix::config::Settings::load();
  const auto it = std::find(args.begin() + 1, args.end(), "--install-schedule");
  if (it + 1 != args.end() && it[1].find(':') != std::string::npos) {
    // The time lands in the crontab, a file the system runs: check it before storing it.
    const auto time = kestrix::scheduler::normal_time(it[1]);
    if (!time) {
      fmt::print(stderr, "{}\n", kestrix::scheduler::invalid_time_message(it[1]));
      return 1;
    }
    s.schedule_time = *time;
    s.save();
  }
  return kestrix::scheduler::install(s.schedule_time).ok ? 0 : 1;
}

// Prints the health report's text; the exit status tells its result. A data folder in use by
// an update prints why nothing was checked, with status 1.
int health(const kestrix::config::Settings& settings, std::optional<bool> full) {
  kestrix::health::HealthReport report;
  try {
    report = kestrix::health::run(settings, {.full_check = full == true, .full = full});
  } catch (const kestrix::health::Busy& e) {
    fmt::print("{}\n", e.what());
    return 1;
  }
  fmt::print("{}\n", report.at("text").get<std::string>());
  const std::string result = report.at("result").get<std::string>();
  if (result == kestrix::health::OK) return 0;
  if (result == kestrix::health::WARN) return 1;
  return 2;
}

int window() {
  kestrix::gui::gui();
  return 0;
}

int run(const Args& args) {
  if (has(args, "--version")) {
    fmt::print("{} {}\n", kestrix::APP_NAME, kestrix::VERSION);
    return 0;
  }
  if (has(args, "--install-schedule")) return install_schedule(args);
  if (has(args, "--remove-schedule")) return kestrix::scheduler::remove().ok ? 0 : 1;
  if (has(args, "--update"))
    return kestrix::headless::headless(false, kestrix::headless::run_exchange, kestrix::after_run::run);
  if (has(args, "--export"))
    return kestrix::headless::headless(true, kestrix::headless::run_exchange, kestrix::after_run::run);
  if (has(args, "--health")) {
    if (const auto problem = kestrix::config::settings_problem()) fmt::print(stderr, "{}\n", problem->message());
    const auto settings = kestrix::config::Settings::load();
    return health(settings, has(args, "--full") ? std::optional<bool>(true) : std::nullopt);
  }
  return window();
}

}  // namespace

int main(int argc, char** argv) {
  Args args = argc > 0 && argv[0] ? Args(argv, argv + argc) : Args{""};
  try {
    // Made while this is the only thread; stopped and joined when run returns or throws.
    const kestrix::util::WritebackThread writeback;
    return run(args);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  } catch (...) {
    fmt::print(stderr, "unknown error\n");
    return 1;
  }
}
