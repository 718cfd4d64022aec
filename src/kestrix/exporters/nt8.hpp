// NinjaTrader 8 export.
//
// Data file: one ASCII file per instrument, "<safe name>.Last.txt", no header, one line
// "yyyyMMdd;O;H;L;C;V" per bar, every line ending with a single LF. A row's prices use 2
// decimals, or 4 when its close is below 1 (or not a number), rounded as a decimal (ties to
// even) and written without trailing zeros; the high and low written still bound the rounded
// open and close. Each line depends on its own bar alone, so a file written in full and one
// appended day by day hold the same bytes.
//
// Threads: the data-file functions share no state and may run on several threads at once for
// different files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/bars.hpp"

namespace kestrix::exporters::nt8 {

// out / (safe(sym) + ".Last.txt").
std::filesystem::path nt8_path(const std::filesystem::path& out, std::string_view sym);

// Writes (append false: creates or replaces) or appends the lines of df to nt8_path(out,
// sym). The folder must exist. All text is formatted before the file is opened, and written
// with one write. Throws std::system_error on I/O errors.
void write_nt8(const std::filesystem::path& out, std::string_view sym, const bars::Bars& df,
               bool append = false);

// The one-pass text of all lines (d: one date text per bar), "" for no bars, or nullopt when
// a bar needs the per-row path: its raw high/low do not bound its open and close, a price is
// not a number, a close is not finite, or a high is 1e12 or more in size.
std::optional<std::string> _nt8_block(const bars::Bars& b, const std::vector<std::string>& d);

// The per-row text of all lines; gives the same bytes as _nt8_block wherever that gives a text
// (prices below 2^39), and repairs a high or low that does not bound the rounded prices.
std::string _nt8_rows(const bars::Bars& b, const std::vector<std::string>& d);

}  // namespace kestrix::exporters::nt8
