// The progress area under the Status box: one exchange's live progress, and the pure rules that
// turn the entries into the bar's value, the progress lines and the running clock's line.
#pragma once

#include <map>
#include <string>

#include "kestrix/run/eta.hpp"

namespace kestrix::platform {
class Clock;
}

namespace kestrix::gui {

// Lines that the progress status keeps room for: one per exchange.
inline constexpr int PROGRESS_LINES = 2;
// The bar's maximum while a job drives it.
inline constexpr int BAR_MAX = 1000;
// An exchange silent for more than this many seconds gets a note instead of its time left.
inline constexpr double QUIET_SECONDS = 20;
// The words with which the weekly database check and backup announces itself.
inline constexpr const char* WEEKLY_CHECK = "Weekly database check";
// Between the parts of the clock line: two blanks, a middle dot, two blanks.
inline constexpr const char* CLOCK_SEP = "  \u00b7  ";

// The latest report of one exchange ("NSE", "BSE", or "-" for a report without either prefix).
struct ProgressEntry {
  eta::Eta eta;            // the exchange's own estimator
  std::string left;        // its time-left text for the latest report
  long long i = 0, n = 0;  // units done and in the current step
  std::string msg;         // the latest report, exchange prefix included
  double last = 0;         // monotonic seconds when the pump took the report
  bool done = false;       // the exchange's thread has ended
};

// Keys in code-point order: "-", "BSE", "NSE".
using ProgressMap = std::map<std::string, ProgressEntry>;

// An estimator on the clock c (monotonic seconds, local wall time). c outlives it.
eta::Eta clock_eta(platform::Clock& c);

// "NSE" or "BSE" when the text begins "NSE:" or "BSE:", else "-".
std::string progress_key(const std::string& msg);
// The entries' texts one per line.
std::string progress_status(const ProgressMap& per_x);
// Thousandths: the plain average of i / n over the entries whose n is above 1; 0 when none is.
int bar_value(const ProgressMap& per_x);
// The parts after the running time, for the monotonic time now: a silent step, the weekly
// backup, or the time left, per exchange not yet done; joined by CLOCK_SEP.
std::string clock_parts(const ProgressMap& per_x, double now);

}  // namespace kestrix::gui
