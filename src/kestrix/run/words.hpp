// How a job's end reads: the window's progress line and clock line, and the closing line of the
// run without a window. Named once here, so that the window, the run without a window and the
// job frame cannot drift apart.
#pragma once

#include <array>

namespace kestrix::words {

// The window's progress line when nothing runs.
inline constexpr const char* READY = "Ready";

// The window's progress line at the end of a job, and its clock line's words before the time
// taken.
struct JobEnd {
  const char* status;
  const char* clock;
};
inline constexpr JobEnd FINISHED{"Finished", "Finished in "};
inline constexpr JobEnd FINISHED_WITH_PROBLEM{"Finished with a problem", "Finished in "};
inline constexpr JobEnd STOPPED{"Stopped", "Stopped after "};

// The closing line of the run without a window, "<job> finished with exit status N (<meaning>)":
// the job, and the meaning of each exit status by its number (any other number is an error).
inline constexpr const char* UPDATE = "Update";
inline constexpr const char* RE_EXPORT = "Re-export";
inline constexpr std::array<const char*, 4> EXIT_MEANING{"done", "error", "refused by the exchange", "no data folder"};

}  // namespace kestrix::words
