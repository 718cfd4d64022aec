// The folders a run writes into, each held by what it was when the run began.
//
// A path proves nothing about what lies behind it: a drive taken away during a run leaves its
// mount point (an empty folder of the system disk) or nothing at all at the path, and a folder
// made there afresh would take the data meant for the drive. A FolderGuard fixes a folder's
// identity (device and inode) when a run starts; from then on every write the program makes
// inside it asks check_folder_of first, and a folder that is not the one of the start any more
// stops the run with FolderLost. Writers do not ask by hand: while any folder is held,
// util::disk() is a GuardedDisk (guarded_disk.hpp) that asks before every operation that writes. Once lost, a folder stays lost
// for the guard's life, also should the drive come back meanwhile.
//
// Threads: guards are made and dropped on any thread; check_folder_of may be called from any
// number of threads at once.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace kestrix::util {

// A held folder that is not the folder of the run's start any more (gone, or another one in its
// place). Deliberately neither a std::system_error nor a std::runtime_error: the handlers of file
// errors (a file skipped, a folder refused, a review file warned about) must let it pass, since
// nothing more may be written. what() is the message the guard was made with.
class FolderLost : public std::exception {
 public:
  FolderLost(std::filesystem::path folder, std::string message)
      : folder_(std::move(folder)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string message_;
};

// Holds one folder for as long as it lives. Movable; a moved-from guard holds nothing.
class FolderGuard {
 public:
  // Fixes the identity of folder now. Throws FolderLost(folder, message) when there is no folder
  // at the path that can be looked at.
  FolderGuard(std::filesystem::path folder, std::string message);
  ~FolderGuard();
  FolderGuard(FolderGuard&&) noexcept;
  FolderGuard& operator=(FolderGuard&&) noexcept;
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

  // Throws FolderLost when the folder at the path is not the one of the start, or was once found
  // so. One stat of the folder.
  void check() const;
  // Whether a check has found the folder lost (the last answer, without looking again).
  bool lost() const;
  const std::filesystem::path& folder() const;

  struct Held;

 private:
  std::shared_ptr<Held> held_;
};

// Whether the guard's folder is still the one of its start (check, answered instead of thrown).
bool still_there(const FolderGuard& guard);

// Checks every held folder that holds path (path itself included, compared as written and
// lexically normalised); throws FolderLost for the first that is not the folder of its start. A
// path outside every held folder passes, as does any path while no folder is held.
void check_folder_of(const std::filesystem::path& path);
// The same for two paths (both ends of a rename or link), each held folder looked at once.
void check_folders_of(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes dir and its missing parents through util::disk() after check_folder_of(dir), as
// std::filesystem::create_directories does: every folder the program makes goes through it.
// Throws std::filesystem::filesystem_error, or FolderLost from the check.
void make_folders(const std::filesystem::path& dir);
// The same with the system's refusal in ec (FolderLost is still thrown); true when it made one.
bool make_folders(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kestrix::util
