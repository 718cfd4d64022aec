// Weekly check and backup of an exchange database, the damage flag, and restore from backup.
//
// Once a week a database is copied byte for byte into the "backups" folder beside it (WAL moved
// into the main file first, the write lock held while the bytes are read), the copy is checked
// with SQLite's full "PRAGMA integrity_check" on a background thread ("nse-verify" or
// "bse-verify" after the calling thread's exchange tag, else "verify-<stem>"), and only a copy
// that passes becomes a backup "<db name>.<YYYYMMDD>.bak". A copy that fails its check is
// deleted and the database itself is then checked the same way: when it fails too, the check
// writes the damage flag "<db>.check_failed", and the next update restores the newest backup
// that passes the full check, keeping the damaged file as "<db>.damaged". The verdicts of the
// full check are remembered by file name, size and modification time in "<db name>.checked"
// in the backups folder, so that a backup nobody is about to use is not read whole again every
// week. A verdict is only a cache, both ways: the restore checks every copy it makes, a backup
// whose copy fails (it cannot be read, or the copy fails its check) is recorded bad and the
// next one is restored instead, and a backup recorded bad is tried again after all the others
// (a read error may have passed); nothing is deleted on a remembered verdict alone. A read
// error of the drive is always named as one ("cannot be read: Input/output error"), never as
// damage.
//
// These functions open SQLite connections of their own and never use a Store. They log through
// "kestrix.maintenance".
//
// Threads: any thread may call any function. One backup copy runs at a time in the process.
// Background checks are owned by this module: wait_for_checks joins them, and at process exit
// any check still running is cut short (its part file stays) and joined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/store/store.hpp"

namespace kestrix::platform {
class Clock;
}

namespace kestrix::maintenance {

// A backup is due when the newest one is at least this many days old.
inline constexpr int BACKUP_EVERY_DAYS = 7;
// Free space that must remain on the backups drive beyond the database's size (10^9 bytes).
inline constexpr std::int64_t MIN_FREE_BYTES = 1'000'000'000;
// Bytes per read and per write of the fast copy.
inline constexpr std::size_t COPY_CHUNK = 16 * 1024 * 1024;
// First words of every progress text.
inline constexpr std::string_view TITLE = "Weekly database check and backup";
// Free bytes reported when a drive's usage cannot be read (2^62).
inline constexpr std::int64_t UNKNOWN_FREE_BYTES = std::int64_t{1} << 62;

// Results of weekly_backup.
inline constexpr std::string_view BACKED_UP = "backed_up";
inline constexpr std::string_view LOW_SPACE = "low_space";
inline constexpr std::string_view DAMAGED = "damaged";
// The backup could not be made for another reason than space (the "backups" path is a file, the
// drive is read-only, a file of another kind holds today's name, the database is marked
// damaged): logged as an error, the update goes on.
inline constexpr std::string_view BACKUP_FAILED = "backup_failed";

// A restore that could not be made (too little room for the backup, a read or write error,
// the backups drive gone, a copy that failed its check): the database stays where it was,
// unchanged. The message names the database, the backup and the cause.
class RestoreFailed : public store::StoreError {
 public:
  using store::StoreError::StoreError;
};

// How far a backup's check reads: the quick check, or the full integrity check, which also
// compares every index with its table (the only test that makes a good backup).
enum class Depth { quick, full };

// The meta key under which a database names its exchange ("NSE", "BSE"), so that a backup of one
// exchange is never restored as the other's.
inline constexpr std::string_view EXCHANGE_KEY = "exchange";

// (message, i, n): i of n units done; (0, 0) announces a wait of unknown length.
// Called on the thread that called weekly_backup.
using Progress = std::function<void(const std::string& message, std::int64_t i, std::int64_t n)>;

// The database is held by another connection or process: SQLite reported it busy or locked.
// Never a sign of damage; nothing was restored or replaced.
class DatabaseBusy : public store::StoreError {
 public:
  using store::StoreError::StoreError;
};

// True for SQLite result codes that mean the file itself is damaged or not a database
// (SQLITE_CORRUPT, SQLITE_NOTADB, extended forms included). Busy, locked, I/O and open errors
// are not damage: a database that another program holds must never be replaced by a backup.
// SQLite also reports a read error of the drive (EIO) as SQLITE_CORRUPT: read_error tells.
bool is_damage_error(int sqlite_code);

// The first read error of the file, read whole from its start, in a user's words ("cannot be
// read: Input/output error"); nothing when every byte reads or the file is not there. Reads the
// whole file: for a file SQLite has just called damaged.
std::optional<std::string> read_error(const std::filesystem::path& file);

// ---- Weekly check and backup -----------------------------------------------------------------

// Free bytes on the drive that holds path; UNKNOWN_FREE_BYTES when they cannot be read.
std::int64_t free_bytes(const std::filesystem::path& path);

// db's folder joined with "backups".
std::filesystem::path backup_dir(const std::filesystem::path& db);

// The files "<db name>.<YYYYMMDD>.bak" of the backups folder whose date is a valid one (files,
// not folders), in the
// order the restore tries them: those dated on or before `today` newest first, then those named
// after it (made while the clock ran ahead), newest first. Empty when the folder does not exist
// or cannot be read. Part files and names without a valid date never match.
std::vector<std::filesystem::path> backups(const std::filesystem::path& db, std::int64_t today);
// The same, judged on today's local date (the timing's clock).
std::vector<std::filesystem::path> backups(const std::filesystem::path& db);

// The date YYYYMMDD in a backup's file name (the piece between its last two dots: year, month,
// then the day), when it is a valid calendar date; nothing otherwise.
std::optional<std::int64_t> backup_date(const std::string& name);

// Whether "PRAGMA quick_check" on the file answers exactly "ok". Any SQLite error (not a
// database, malformed, locked) gives false.
bool integrity_ok(const std::filesystem::path& db);

// "PRAGMA quick_check" of a live database on an ordinary connection: true when it answers "ok",
// false when it reports a problem or SQLite finds the file damaged or not a database, nothing
// when the check could not run (the database busy, an I/O error).
std::optional<bool> database_sound(const std::filesystem::path& db);

// The same with "PRAGMA integrity_check", which reads every index against its table and so also
// finds an index that no longer matches it (a damage the quick check passes). Reads the whole
// database: for a database marked damaged, not for every update.
std::optional<bool> database_intact(const std::filesystem::path& db);

// Whether a file looks like a whole SQLite database: SQLite's header, a page size SQLite writes,
// and a file long enough for the page count the header states (where SQLite trusts that
// count). Reads the header only: a copy cut short, an empty file or a file of another kind
// fails, damage inside the pages passes.
bool looks_whole(const std::filesystem::path& file);

// What the restore's test makes of one backup.
struct BackupCheck {
  enum class Kind {
    usable,     // this program's database, of the exchange asked for, passes the quick check
    damaged,    // fails the quick check, or SQLite finds it malformed
    not_whole,  // cut short, empty, or not an SQLite database at all
    foreign,    // an SQLite database, but not this program's or not this exchange's
    empty,      // this program's database, but it holds no stored day (no bar, no day stored)
    not_run,    // the check could not run (the cause says why); nothing is known of the file
    cut,        // the check was given up; nothing is known
  };
  Kind kind = Kind::usable;
  // Why the backup cannot be used, in a user's words; empty for usable and cut.
  std::string cause;
  // damaged: the drive gave a read error where the file has bytes ("cannot be read: ..."),
  // rather than SQLite finding damage in what it read.
  bool unreadable = false;
  // The verdict was remembered from an earlier use or check, not found by reading the file now:
  // a backup recorded bad when it was last read, or (usable) one that passed the full check
  // before and has kept its size and time.
  bool remembered = false;
  // The check of the kind asked for ran on the file's present bytes now.
  bool read_now = false;
};

// The test restore_latest puts a backup to: looks_whole, then, on a read-only connection
// (reading the file as it stands where SQLite cannot make its side files), this program's
// tables and, when exchange is given, that exchange's mark or its kind of symbols (BSE's numeric
// scrip codes, NSE's names), then a stored day (an empty database of either exchange has no
// symbols to tell them apart, and restored it would start the history anew), then
// "PRAGMA integrity_check" (Depth::full) or "PRAGMA quick_check" answering exactly "ok"
// (reads the whole file). A full check that this file (same name, size and modification time)
// passed before, as remembered beside it, is not read again (remembered set), and a backup
// recorded bad is damaged without being read (remembered set) unless fresh, which reads the file
// as it stands whatever is remembered of it. A drive that fails to give the file's bytes is
// damaged with unreadable set, never called damage in the cause. give_up, when given, is asked
// while the check runs; once it answers true the check stops (cut). Leaves no side files it
// made beside the backup, and writes nothing.
BackupCheck judge_backup(const std::filesystem::path& backup, std::string_view exchange = {},
                         const std::function<bool()>& give_up = {}, Depth depth = Depth::full, bool fresh = false);

// Whether the file is a database this program made, as far as what is left of it shows: an
// empty file (nothing to lose), an SQLite file whose schema, read even from a copy cut short,
// holds this program's tables, or an SQLite file cut short of the pages its header states (only
// a copy writes such a file under a backup's name). A file of any other kind is not this
// program's.
bool made_by_this_program(const std::filesystem::path& file);

// Why the backups folder of db cannot take a backup, in a user's words ("backups is a link to
// /media/x/backups, which cannot be found: ..."), or nothing when it can (also when it does not
// exist yet and can be made). The weekly backup's error line and the health report say the same.
std::optional<std::string> backups_folder_problem(const std::filesystem::path& db);

// Why today's backup name of db (in the backups folder) cannot take the new backup: a folder or
// something other than a file stands there. Nothing when it is free or holds a file (a file that
// is not this program's is moved aside by the backup).
std::optional<std::string> todays_name_problem(const std::filesystem::path& db, std::int64_t today);

// A size in a room line: "2.5 GB" from 1 GB on, else in MB ("620 MB", "0.6 MB" under 10 MB),
// never "0.0 GB". A free size is rounded down, a size needed (round_up) up, so that what is
// free never reads as what is needed when it is less.
std::string size_text(std::int64_t bytes, bool round_up = false);

// The free bytes a restore of db from backup needs on the data drive (the backup's size: the
// copy is made beside the database before it replaces it), and the refusal when they are not
// there: "restoring <backup> needs 12 MB free to restore, only 3 MB are free on the data drive"
// (sizes as size_text gives them).
std::optional<std::string> restore_room_problem(const std::filesystem::path& db, const std::filesystem::path& backup);

// The cheap part of judge_backup: looks_whole and what the file is, without the quick check
// (usable then says only that it is this exchange's database of this program).
BackupCheck backup_identity(const std::filesystem::path& backup, std::string_view exchange);

// judge_backup in full on the file's present bytes, whatever is remembered of it (a backup
// recorded bad included), and the verdict found is remembered: passed (a bad verdict cleared),
// damaged or unreadable (recorded bad), or forgotten when nothing is known. For a check that
// promises what it calls good or bad (the health report's full run).
BackupCheck renew_verdict(const std::filesystem::path& backup, std::string_view exchange = {},
                          const std::function<bool()>& give_up = {});

// judge_backup without an exchange: true when usable, nullopt when given up, false otherwise.
std::optional<bool> restorable(const std::filesystem::path& backup, const std::function<bool()>& give_up = {});

// The day from which a backup of db is due, judged on `today`: today when no backup is dated on
// or before today, else BACKUP_EVERY_DAYS after the newest of those (one named after today was
// made while the clock ran ahead and does not count), nor does a file named like a backup that
// is no backup the restore could use by backup_identity (another database, one cut short, one
// holding no stored day). Reads the backups only.
std::int64_t backup_due_day(const std::filesystem::path& db, std::int64_t today, std::string_view exchange = {});

// Whether a backup of db is due: backup_due_day is today or earlier. Deletes part files left by an interrupted backup; while any
// background check is running, or when such a file cannot be deleted, answers false.
bool backup_due(const std::filesystem::path& db);

// Whether a backup of db is wanted now (weekly_backup with force false makes one, or fails to),
// judged without changing any file: a backup is due or none looks whole, and db holds a stored
// day.
bool backup_wanted(const std::filesystem::path& db, std::string_view exchange = {});

// The weekly check and backup. A backup is made when one is due (backup_due), and also
// before its day when no backup looks whole (looks_whole) and none is being checked; never of a
// database that holds no stored day (nothing to keep: "" without a copy), nor of one marked
// damaged ("backup_failed"). A folder holding today's backup name, or a backups folder that is
// a file or a link to a drive that is away (backups_folder_problem), is "backup_failed"; a file
// holding today's name that this program did not make (or another exchange's database) is
// moved aside as "<name>.not-a-backup" with a warning, this program's own copy there (a backup
// made earlier today, one cut short, empty or damaged) is replaced. Once the new one has passed
// the full check, the older backups are judged as the restore does, on what this run saw of
// them: the new one and the next `keep` - 1 usable ones stay, every one found damaged or
// unreadable now and every one beyond them is deleted. Those kept are read in full in this run
// before any beyond them is deleted, and one recorded bad is read again (kept when it passes,
// deleted only when it fails again); these reads run on a background thread of their own while
// the database is copied and the copy checked. Another exchange's database is left alone and
// never counts; a file this program did not make is moved aside, never deleted. One log line
// for each kind of outcome.
// When space runs short, old backups are deleted oldest first, never the newest usable one
// (each read as it stands to find it).
// Returns "" (database missing, keep < 1, or not made and not force), "backed_up" (copied;
// its check runs in the background), "low_space" (too little free space, or the drive ran
// full while copying; logged as an error), "backup_failed" (another operating-system error:
// the "backups" path is a file, the drive is read-only; or the cases above; logged as an
// error) or "damaged" (SQLite could not read the
// database consistently). label names the database in the log and is the exchange code that
// judges the older backups.
// Throws DatabaseBusy when another connection keeps the database locked past the waits, so
// that no caller mistakes it for damage; errors creating the backups folder propagate.
std::string weekly_backup(const std::filesystem::path& db, int keep = 2, bool force = false,
                          const Progress& progress = {}, std::string_view label = {});

// Joins every background check started in this process, in start order, each waited for at
// most timeout seconds (0: without limit). For an orderly shutdown.
void wait_for_checks(double timeout = 0);
// The same without limit, but given up (the checks left running) once give_up, asked every tenth
// of a second while a check runs, answers true.
void wait_for_checks(const std::function<bool()>& give_up);

// The databases that a background check of this process found damaged, with no backup passing
// the restore's check, since the last call (each once, in the order found). For the exit status
// of a run without a window, after wait_for_checks.
std::vector<std::filesystem::path> take_unrestorable();

// The databases whose copy of this process did not become a backup since the last call (each
// once, in the order found): the copy failed its check (the database is damaged), the check
// could not run, the copy could not be renamed into place, or the database was marked damaged
// or today's name taken meanwhile. Each is logged as an error. A check cut short as the program
// ends is not counted. For the exit status of a run without a window, after wait_for_checks.
std::vector<std::filesystem::path> take_failed_backups();

// A background check's failure: the database whose copy did not become a backup, and the error
// line the check logged for it.
struct CheckFailure {
  std::filesystem::path db;
  std::string line;
};

// Every failure of this process's background checks since the last call, in the order found
// (a database may appear more than once, a line each), and what take_unrestorable and
// take_failed_backups would have returned is taken with them. After wait_for_checks.
std::vector<CheckFailure> take_check_failures();

// ---- Damage flag and restore -----------------------------------------------------------------

// "<db>.check_failed".
std::filesystem::path damaged_flag(const std::filesystem::path& db);

// Writes today's local date "YYYY-MM-DD" into the damage flag. Never fails: a write error is
// ignored.
void flag_damaged(const std::filesystem::path& db);

// The backup restore_latest would put in place: the first, in the restore's order, that
// judge_backup finds usable for `exchange` (one recorded bad read again); nothing when none
// passes. Reads the backups only.
std::optional<std::filesystem::path> restorable_backup(const std::filesystem::path& db,
                                                       std::string_view exchange = {});

// Replaces db with the first backup that judge_backup finds usable for `exchange`, in the
// restore's order: those not recorded bad in the order of backups(db) (newest first), then those
// recorded bad, each read again as it stands now (one that passes has its verdict cleared). Up to
// three backups skipped on the way are logged each with its cause, more in one line. The backup
// is copied to a temporary file "<db>.restore.<pid>.<6 characters>" beside db, the copy is
// checked in full, then renamed into place; db stays beside it as "<db>.damaged" (replacing an
// older one, its "-wal" file as "<db>.damaged-wal"), and db's "-shm" file is deleted. The
// restored file keeps the backup's times. A backup whose copy fails for the backup's own sake
// (it cannot be opened or read, it gives fewer bytes than it holds, or the copy fails its check)
// is recorded bad beside the verdicts, logged ("Backup X cannot be used: <cause>; it is recorded
// bad, and later restores try it after the others") and the next one is tried in the same call.
// False, with nothing changed, when no backup passes before a copy is made.
// While it replaces the file it holds a readers::Replacing on db: it waits up to
// Timing::reader_wait_ms for this program's other readers of db to finish, and turns new ones away.
// REQUIRES: the caller's own connections to db are closed.
// Throws DatabaseBusy, with nothing changed, when another connection or process still holds
// db open, or this program's readers did not finish in time. Throws RestoreFailed when the
// backup does not fit on the drive, the copy fails on the data drive's side (a write error, a
// full disk, a rename refused), or every backup tried failed for its own sake (the message names
// each with its cause): db then stays at its path with every byte it held, and the temporary
// copy is removed.
bool restore_latest(const std::filesystem::path& db, std::string_view exchange = {});

// Removes the temporary copies "<db name>.restore.*" beside db that a restore cut off (the
// program killed in its copy) left: every one of that name's form but those of a restore running
// now in this process or in another process that is still there (its id is in the name). Runs
// under the data folder's job lock, which keeps any other process of this program from
// restoring there; the copies of older versions' form, without a process id, are removed then.
// Another file beginning with that name is left alone. Returns how many went; never throws.
std::size_t remove_restore_leftovers(const std::filesystem::path& db);

// ---- Test seams ------------------------------------------------------------------------------

// The clock and waits of these functions; the file operations go through util::disk().
struct Timing {
  // Today's date (wall()), the copy's timings (monotonic()) and the pauses between rename
  // retries (sleep()); null means the real clock. Must outlive every check it is used by.
  platform::Clock* clock = nullptr;
  // How long the copy's connection waits for a lock (milliseconds).
  int busy_timeout_ms = 30000;
  // How long a restore waits for this program's other readers of the database (milliseconds).
  int reader_wait_ms = 120000;
};

// Replaces the timing (Timing{} restores the real clock and waits). A backup takes the timing
// current when it starts, its background check included.
void set_timing(Timing timing);

}  // namespace kestrix::maintenance
