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
#include <filesystem>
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
//  - a write the system refused because the file system is read-only (refused_read_only):
//    "the drive of /media/usb is read-only: it refuses every write (Read-only file system)".
std::optional<std::string> cause_of(const std::exception& e);

// Whether the error is the system's refusal of a write on a read-only file system (EROFS, as a
// StoreError's errno or a std::system_error's code): one mounted read-only, or one the kernel
// turned read-only after an error of its own, which neither the mount's flags nor access() show.
bool refused_read_only(const std::exception& e);

// Whether the drive of folder refuses a write as read-only now: a file system the kernel turned
// read-only after an error of its own shows it neither in its mount's flags nor to access(), and
// SQLite's errors lose the system's answer, so only a write tells. Makes and removes an empty
// folder in folder through util::disk(); false when that works or fails for another reason.
// Asked after a run failed, never on the way of one.
bool refuses_writes(const std::filesystem::path& folder);

// The cause a read-only drive gives a run that failed in folder: "the drive of /media/usb is
// read-only: it refuses every write (Read-only file system)".
std::string read_only_drive_cause(const std::filesystem::path& folder);

// "<x> run failed: <cause>" (or "<x> run failed" when there is none), then on the next line the
// error's type and text. cause: cause_of(e) when not given.
std::string run_failed_line(std::string_view x, const std::exception& e);
std::string run_failed_line(std::string_view x, const std::exception& e, const std::optional<std::string>& cause);

}  // namespace kestrix::job
