// Turns between this program's own readers of a database and the restore that replaces it.
//
// While both exchanges run at once, one exchange's export reads the other exchange's database
// (the comparison of their events). A restore of that database must not take this program's own
// reader for another program holding the file, and no reader may open a file that is being
// replaced. So a reader registers a Reading for the time its connection is open, and a restore
// holds a Replacing from before it tests who holds the file until the backup is in place: it
// waits, with a bound, for the readings under way to end, and new readings are turned away
// meanwhile (the reader skips its work and says so).
//
// Only readers of this process take part; another program that holds the file still keeps a
// restore off. Databases are told apart by their absolute, normalised paths (links of existing
// folders resolved).
//
// Threads: any thread may make and drop either type; each object stays on the thread that made it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kestrix::readers {

// One read of a database by this process. REQUIRES: made before the connection is opened and
// dropped after it is closed.
class Reading {
 public:
  // Registers the reading unless a restore of db is under way; then it holds nothing.
  explicit Reading(const std::filesystem::path& db);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // False when a restore of the database turned the reading away: the file must not be opened.
  explicit operator bool() const { return !key_.empty(); }

 private:
  std::string key_;  // empty when turned away
};

// A restore's hold on a database: new readings are turned away until it is dropped.
class Replacing {
 public:
  // Waits up to `wait` for the readings of db under way to end.
  Replacing(const std::filesystem::path& db, std::chrono::milliseconds wait);
  ~Replacing();
  Replacing(const Replacing&) = delete;
  Replacing& operator=(const Replacing&) = delete;

  // Whether readings of the database were still under way when the wait ended.
  bool still_read() const { return still_read_; }

 private:
  std::string key_;
  bool still_read_ = false;
};

}  // namespace kestrix::readers
