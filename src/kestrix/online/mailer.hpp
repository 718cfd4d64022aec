// Messages to the maker through the user's own e-mail program, and their attachments.
//
// The Write / suggest form hands a message with attachments to the e-mail program through
// mapi_send; without an e-mail program (or after it failed) the form bundles the attachments
// with make_zip and shows the archive with reveal, ready to drag into web mail. support_extras
// adds today's log lines and the newest health report on request; total_size lets the form
// refuse a message larger than MAX_TOTAL.
//
// Everything the module makes lies in the attachments folder (out_dir): "Corvantis message" in
// a temporary folder private to this process and user, made on first use. Nothing here deletes
// what it made: the e-mail program may read the files after the call returned.
//
// Nothing here writes to the log. mapi_send never throws; the operations that make files pass
// file-system errors to their caller.
//
// Threads: mapi_send blocks for as long as the e-mail program holds it and must run off the
// window's thread; the others run on the window's thread. reveal returns at once and does its
// work on a detached thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/platform/desktop.hpp"

namespace kestrix::config {
struct Settings;
}

namespace kestrix::mailer {

// The largest total size in bytes of one message's attachments (equal is still accepted). The
// form applies it; nothing here does.
inline constexpr std::uint64_t MAX_TOTAL = 20000000;
// The Windows mail interface's values, which callers written for it rely on.
inline constexpr long MAPI_LOGON_UI = 1;  // flag: the e-mail program may show its logon dialog
inline constexpr long MAPI_DIALOG = 8;    // flag: show the compose window instead of sending
inline constexpr long MAPI_TO = 1;        // recipient class "To"
inline constexpr long MAPI_OK = 0;          // result: the e-mail program took the message
inline constexpr long MAPI_USER_ABORT = 1;  // result: the user cancelled

// Today's log lines kept in the log extract: the last this many.
inline constexpr std::size_t LOG_LINES = 5000;

using Clock = std::chrono::system_clock;
using Paths = std::vector<std::filesystem::path>;

// Opens the e-mail program's compose window with the message to `to`: subject and body as they
// are, and of `files`, in order, those that name an existing regular file, as absolute paths
// with links followed (relative ones taken from the current folder; duplicates kept). Returns
// MAPI_OK, MAPI_USER_ABORT or another failure code (2) of the e-mail program, or nothing when no
// e-mail program can be reached (with files: none known to take attachments) or anything fails
// on the way. Never throws, never logs.
// The caller treats MAPI_OK and MAPI_USER_ABORT as final and falls back on anything else.
std::optional<long> mapi_send(const std::string& to, const std::string& subject, const std::string& body,
                              const Paths& files, platform::Desktop& desktop = platform::real_desktop());

// The attachments folder, made when missing. Throws std::runtime_error or
// std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path out_dir();

// Up to two attachments: first the log extract "log_<YYYY-MM-DD>.txt" of today (local date of
// `now`) in the attachments folder, when the log holds a line of today: the last LOG_LINES lines
// of kestrix.log in the settings' log folder that begin with today's date, joined by CR LF
// without a final line end, replacing an extract of the same day; then the newest health report
// file ("health_*.txt" in the data folder's health folder, letter case ignored, the last by
// name), when a data folder is chosen and one exists. A failure in either part leaves that part
// out without a word; only a failure of out_dir is thrown.
Paths support_extras(const config::Settings& settings, Clock::time_point now = Clock::now());

// The sum of the sizes in bytes of the listed files; an entry that cannot be examined (missing,
// no access, not a file) counts 0, and a file listed twice counts twice.
std::uint64_t total_size(const Paths& files);

// Bundles the listed entries that name existing regular files, in order, into a new archive
// "Corvantis_attachments_<YYYYMMDD_HHMMSS of now, local>.zip" in the attachments folder,
// replacing a file of that name, and returns its path. Every entry is deflate-compressed, lies at
// the archive's root under the file's own name ("/" and "\\" in it made "_") and carries the
// file's modification time (1980-01-01
// 00:00 for anything earlier). A name already used in the archive, compared with ASCII letter case
// ignored, becomes stem + "_" + n + extension for the smallest free n from 2, the extension
// being the name from its last dot unless that dot is its first or last character.
// Returns nothing, and makes no folder, when no entry is a regular file. Throws
// std::runtime_error (or std::filesystem::filesystem_error) when writing fails; no half archive
// is left then.
std::optional<std::filesystem::path> make_zip(const Paths& files, Clock::time_point now = Clock::now());

// Shows the file selected in the file manager (or opens its folder), on a detached thread, and
// returns at once. Failures are ignored and nothing is reported. `desktop` must live until the
// thread is done (the real one lives for the whole process).
void reveal(const std::filesystem::path& path, platform::Desktop& desktop = platform::real_desktop());

}  // namespace kestrix::mailer
