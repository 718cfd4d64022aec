// The Health report page's texts: the report view as a list of (text, tag) pieces and the
// Status box's health line, both pure functions of a report record, so that the page only
// inserts what these give.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/health/health.hpp"

namespace kestrix::gui {

// The mark of each finding level on the page.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SYMBOL{{
    {health::OK, "\u2714"},
    {health::INFO, "i"},
    {health::WARN, "!"},
    {health::FAIL, "\u2716"},
}};

// The questions of Ctrl+click on Health status. The view chosen is kept in the settings, so the
// full report comes back at the next start too: the question says so.
inline constexpr const char* FULL_REPORT_QUESTION =
    "Show the FULL health report?\n\n"
    "It also lists the old records in the exchanges' own split/bonus lists that Corvantis reviews; they seldom need "
    "anything from you. Health status then gives the full report every time, also after the program is started "
    "again, until you Ctrl+click Health status once more.";
inline constexpr const char* NORMAL_REPORT_QUESTION =
    "Go back to the normal health report?\n\nHealth status then gives the normal report every time, also after "
    "the program is started again.";

// One run of text of the report view with its one tag.
struct Piece {
  std::string text, tag;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// A report's "created" ("YYYY-MM-DDTHH:MM:SS") as "DD-MM-YYYY HH:MM". Throws
// std::invalid_argument for any other form.
std::string checked_when(std::string_view created);

// The report view of `rep`, problems first, then section by section; `full_health` is the
// setting of that name. Throws std::invalid_argument (or a JSON error) for a record this program
// never makes.
std::vector<Piece> render_health(const health::HealthReport& rep, bool full_health);

// The health line's text and colour; an empty or null record gives the not-checked line.
// Throws as checked_when for a record with an unreadable "created".
struct HealthLine {
  std::string text, colour;
  friend bool operator==(const HealthLine&, const HealthLine&) = default;
};
HealthLine health_line(const health::HealthReport& rep);

}  // namespace kestrix::gui
