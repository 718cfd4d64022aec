// What a failed run met, in words a user can act on.
//
// A run that ends with an error logs "<X> run failed" and the error's type and text. Where the
// error shows a cause the user can do something about, the line names it first:
//   "NSE run failed: the database cannot grow: the file system of /media/usb (fuse.fusefat)
//    refuses to make a file longer (Operation not permitted)"
// A run whose data folder's drive went read-only under it names that as its cause (job::attempt).
// The run without a window and the window log the same line.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::job {

// The cause an error shows, or nothing when it shows none worth naming:
//  - a database call that failed because the file system refused to make one of the database's
//    files longer (extending it, or sizing its shared-memory file): such a file system (a FAT
//    drive through FUSE, or the 4 GB limit of FAT) cannot hold the database. Named with the
//    mount point and kind of the file system holding the database (util::mount_of) and the
//    system's text of the refusal.
std::optional<std::string> cause_of(const std::exception& e);

// "<x> run failed: <cause>" (or "<x> run failed" when there is none), then on the next line the
// error's type and text. cause: cause_of(e) when not given.
std::string run_failed_line(std::string_view x, const std::exception& e);
std::string run_failed_line(std::string_view x, const std::exception& e, const std::optional<std::string>& cause);

}  // namespace kestrix::job
