// The texts of the Status box: one line per ticked exchange (last trading day, quality notes,
// items to review) and the daily task's line.
#pragma once

#include <string>

#include "kestrix/online/support.hpp"
#include "kestrix/store/config.hpp"

namespace kestrix::gui {

inline constexpr const char* SCHEDULE_PREFIX = "Automatic daily update (Mon\u2013Fri): ";
// The progress line while the data folder is lost (Settings::data_folder_lost) and nothing runs.
inline constexpr const char* NOT_READY_FOLDER_LOST = "Not ready: the data folder cannot be found";
// The progress line while the data folder's drive is mounted read-only and nothing runs.
inline constexpr const char* NOT_READY_READ_ONLY = "Not ready: the data folder's drive is mounted read-only";
// The data folder as the Status box shows it.
enum class FolderShown {
  usable,
  lost,       // Settings::data_folder_lost
  read_only,  // Settings::data_folder_read_only
};
FolderShown folder_state(const config::Settings& s);
// The note and the Status box's line for a data folder on a drive mounted read-only.
std::string read_only_folder_note(const config::Settings& s);

// The news bar's background.
inline constexpr const char* NEWS_BG = "#fff4d6";

// A last trading day as the Status box shows it: "12-12-2025" for 20251212, a text as it
// stands ("database problem"), "-" for none or an empty text.
std::string status_day(const support::LastDay& day);

// "NSE:  last trading day 12-12-2025    ·  quality notes 3    ·  to review 0"
std::string status_line(const std::string& code, const support::ExchangeStatus& st);

// The summary's lines joined with "\n"; with no line, "No data yet" when a data folder is
// chosen, else the hint to choose one.
std::string status_box_text(const support::StatusSummary& summary, bool has_folder);

// Where the Status box's text goes, for the width inside the box, its buttons' width and the
// text label's own border and padding, in pixels: beside the buttons, wrapped in the room left
// of them, while that room is at least `beside_least`; else below them, wrapped across the box.
// No text ever runs under them.
struct StatusFit {
  bool below = false;
  int wrap = 0;  // the text's wrap length
  friend bool operator==(const StatusFit&, const StatusFit&) = default;
};
StatusFit status_fit(int inner_width, int buttons_width, int label_edges, int beside_least);

}  // namespace kestrix::gui
