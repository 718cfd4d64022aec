// The once-a-day online services that follow a run without a window: the check for a newer
// version, the anonymous usage count and the maker's messages. Each asks at most once a day
// (the stamps live in the settings record) and none ever fails the run.
#pragma once

#include <cstddef>

#include "kestrix/store/config.hpp"

namespace kestrix::after_run {

// Characters of a maker's message shown in the log.
inline constexpr std::size_t MESSAGE_CHARS = 300;

// Logs a newer version ("A new version V is available: URL"), sends the usage count and logs
// each unread message of the maker once ("Message from Corvantis: TITLE - TEXT"), on the logger
// "kestrix". Changes and saves the shared record; never throws.
void run(config::SharedSettings& shared);

}  // namespace kestrix::after_run
