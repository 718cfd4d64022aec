// The Log tab's pieces that need no window: the window's log line, the lines of today's log and
// the log handler that feeds the window's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrix/logging.hpp"

namespace kestrix::gui {

class MessageQueue;

// The logger of plain-language notes; the window shows them through their own message.
inline constexpr std::string_view NOTE_LOGGER = "kestrix.note";
// The box keeps fewer lines than this; an append that reaches it cuts the oldest 999.
inline constexpr int LOG_BOX_LINES = 5000;

// "HH:MM:SS [X] message" in local time.
std::string window_line(const logging::Record& record);

// The lines of a log file's text that begin with `today` ("YYYY-MM-DD"), in file order; bytes
// that are not UTF-8 are replaced first.
std::vector<std::string> lines_of_day(std::string_view file_text, std::string_view today);

// Attaches the window's log handler for the rest of the process: every record of information
// level or above, except those of NOTE_LOGGER, becomes a "logrec" message on `queue` while the
// queue lives. Returns the handler's id.
int attach_window_log(const std::shared_ptr<MessageQueue>& queue);

}  // namespace kestrix::gui
