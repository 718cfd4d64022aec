// The rebuild list: which stocks' files the next export rewrites in full. The accuracy checks
// write it and the export reads and clears it, so it lives below both; it keeps the accuracy
// checks' namespace, where it began.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kestrix::config {
struct Settings;
}

namespace kestrix::accuracy {

// ---- The rebuild list ----------------------------------------------------------------------
//
// The stocks (file symbols) whose files the next export rewrites in full, kept per exchange as
// "rebuild_<X>.json" in the data folder's health folder: a JSON array of texts, ["*"] for all.
// The accuracy checks add to it; the export reads it at its start and clears what it read at
// its end. Both run on an exchange's run thread; a health check may add entries while an
// export runs, which is why clear_rebuild removes only what the export read.

// The folder that holds the rebuild lists: <data folder>/health. Nothing is created.
std::filesystem::path rebuild_file(const config::Settings& s);
// The rebuild list of exchange x: rebuild_file(s) / ("rebuild_" + x + ".json").
std::filesystem::path rebuild_path(const config::Settings& s, std::string_view x);

// Stocks (file symbols) the export must rewrite in full: the text elements of the list's JSON
// array. A missing or unreadable file, text that is not UTF-8 or not JSON, or any JSON value
// other than an array gives the empty set. Never throws, logs nothing.
std::set<std::string> pending_rebuild(const config::Settings& s, std::string_view x);

// Adds the stocks to the list (nothing when it already holds "*"), through a temporary file
// renamed over it, making the health folder when it is missing. Throws std::system_error when
// the list cannot be written; the old list then stays whole.
void add_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& stocks);

// Removes the entries of `done` (what pending_rebuild gave the export at its start) from the
// list. Entries added since stay and are written back through a temporary file renamed over
// the list; the file is deleted when nothing is left. Failures (a missing file, one another
// program holds) are ignored. Never throws.
void clear_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& done);

}  // namespace kestrix::accuracy
