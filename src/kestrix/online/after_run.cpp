/*
 * Runs three online services one after another on the calling thread, all on the same settings
 * record. Each helper catches everything itself, so a failure in one does not keep the next from
 * running.
 */
#include "kestrix/online/after_run.hpp"

#include <string>

#include "kestrix/logging.hpp"
#include "kestrix/online/news.hpp"
#include "kestrix/online/updater.hpp"
#include "kestrix/online/usage.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::after_run {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get("kestrix");
  return logger;
}

void check_for_update(config::SharedSettings& shared) {
  try {
    // An empty result logs nothing. A version found is logged as a warning, so it reaches standard
    // error when the log file cannot take the line.
    if (const auto info = updater::check(shared))
      log().warning("A new version {} is available: {}", info->version, info->url);
  } catch (...) {
  }
}

void send_usage(config::SharedSettings& shared) {
  try {
    usage::ping(shared);
  } catch (...) {
  }
}

// The maker's unread messages, fetched at most once a day, each logged once.
void show_messages(config::SharedSettings& shared) {
  try {
    for (const auto& m : news::refresh(shared))
      log().info("Message from Corvantis: {} - {}", m.title, std::string(util::utf8_prefix(m.text, MESSAGE_CHARS)));
  } catch (...) {
  }
}

}  // namespace

void run(config::SharedSettings& shared) {
  check_for_update(shared);
  send_usage(shared);
  show_messages(shared);
}

}  // namespace kestrix::after_run
