// The one-time move of an exchange's export folders from the older layout (one folder per
// format key directly in exports/, or exports/BSE/) into the current one (exports/<X>/Stocks,
// Indices and Watchlists), and the rewrite of the folder paths that the store remembers
// ("ms_index:<folder>" keys and the export fingerprint `export_fp`).
//
// Everything moves by renaming, never by copying: a tree of any size moves at once and each
// rename is all or nothing. A move whose source is missing or whose target exists is skipped,
// so once the older places are empty a call moves and rewrites nothing.
//
// Threads: runs on the exchange's run thread. NSE and BSE may migrate at the same time; their
// places never overlap and each writes only its own store.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/store/store.hpp"

namespace kestrix::layout {

namespace fs = std::filesystem;

// (source, target) of one rename, in the order made.
using Move = std::pair<fs::path, fs::path>;

// A rename was refused (another program holds the folder open). The message names the source
// and tells the user what to close.
class MoveBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kinds of the current Watchlists folder, in lower case.
inline constexpr std::array<std::string_view, 3> WATCHLIST_KINDS{"metastock", "lists", "ninjatrader8"};

// Renames src to dst; throws std::system_error when the system refuses. Never replaces dst.
using RenameFn = std::function<void(const fs::path& src, const fs::path& dst)>;
// The real rename.
void system_rename(const fs::path& src, const fs::path& dst);

// Moves the exchange's older export places into the current ones and, when anything moved,
// rewrites the remembered folder paths in the store (also when a later move failed). Returns
// the moves made. Throws MoveBlocked at the first refused rename; errors while making a
// target's parent folders or while rewriting the store propagate unchanged. `rename` is a test
// seam.
std::vector<Move> migrate(const config::ExchangePaths& paths, store::Store& store,
                          const RenameFn& rename = system_rename);

// ---- A data folder moved or copied elsewhere ----------------------------------------------
//
// The store remembers folders by their full paths, so after the whole data folder was moved
// (or copied) they all still name the old place. Such a path is recognised by its end: it
// names the place that today's folder has inside today's data folder, under another one.

// The old data folder that `stored` (a folder the store remembers) lies in, when `stored`
// names the place that `current` has inside `data_dir`, but inside another folder: "/old/data"
// for "/old/data/exports/NSE/Stocks/MetaStock" when current is <data_dir>/exports/NSE/Stocks/
// MetaStock. Paths compared by _normcase; the old folder's text is cut from `stored`. Nothing
// when `stored` is `current` itself or another place, or `current` lies outside `data_dir`.
std::optional<std::string> _old_data_folder(std::string_view stored, const fs::path& current,
                                            const fs::path& data_dir);

// Rewrites the folders the store remembers (as _repoint) when they name the exchange's stock
// folders inside another data folder than today's, so that the export after a move appends as
// before instead of rewriting every file. Returns the old data folder it followed, or nothing
// when there was nothing to rewrite. Errors of the store propagate.
std::optional<std::string> follow_data_folder(const config::ExchangePaths& paths, store::Store& store);

// ---- A format's own folder on a drive of its own ------------------------------------------

// Whether the folder that the settings give format fmt of this exchange (ExchangePaths::custom)
// has held the exchange's exported files: the stored export fingerprint names it for that text
// format, or a MetaStock folder index ("ms_index:" key) lies in it. Errors of the store propagate.
bool custom_folder_used(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt);
// Whether that folder is `lost` or on an `unknown_drive` now (custom_folder_state): nothing may be
// written there. A folder never exported into, one that holds anything, and one that cannot be
// looked at are not lost.
bool custom_folder_lost(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt);

// What that folder is now, when it has held the files (custom_folder_used) and is missing or empty:
//  - `lost`: the drive it was last written on (note_custom_drive) is away (an empty mount point,
//    another drive at its place);
//  - `removed`: that drive holds its place: the user removed or emptied it while the drive is
//    present, and the export makes it again and writes every stock whole; on a drive of no
//    identity, an empty folder made again there;
//  - `unknown_drive`: missing on a drive of no identity at its place, which cannot be told from
//    another drive: nothing is made until the user makes the folder again (or chooses another);
//  - `in_place` otherwise, also for a folder with no drive noted, which the program never wrote
//    into (its drive read-only at the export that named it), unless its path shows a drive that
//    is away (util::below_empty_folder, util::at_drive_mount_point): then it is lost; missing on a
//    drive of no identity (written by a version that noted no such drive), it is unknown_drive.
enum class CustomFolder { in_place, lost, removed, unknown_drive };
CustomFolder custom_folder_state(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt);
// The drive that the format's own folder was last written on, when noted.
std::optional<util::Drive> custom_folder_drive(store::Store& store, std::string_view fmt);
// Notes the drive that holds the format's own folder (which exists), when it is not noted so
// already. Errors of the store propagate; a drive that cannot be looked at is not noted.
void note_custom_drive(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt);

// ---- Steps of migrate, exposed for tests -------------------------------------------------

void _migrate(const config::ExchangePaths& paths, std::vector<Move>& moves, const RenameFn& rename);
// One rename: skipped (nothing recorded or logged) when nothing exists at src or anything
// exists at dst; makes dst's parent folders first; logs "Moved <src> -> <dst>".
void _move(const fs::path& src, const fs::path& dst, std::vector<Move>& moves, const RenameFn& rename);
// The older watchlist files into root/Lists: the whole folder, or, when old and root are one
// folder by _same_folder, every entry other than the kind folders.
void _move_lists(const fs::path& old, const fs::path& root, std::vector<Move>& moves, const RenameFn& rename);
// True when both exist and are one object, or when their absolute forms are equal after
// _normcase (so exports/BSE/watchlists and exports/BSE/Watchlists are one folder).
bool _same_folder(const fs::path& a, const fs::path& b);
// The case-normalised form used for comparing paths: ASCII letters in lower case and every
// backslash read as "/".
std::string _normcase(std::string_view path);
// Rewrites the "ms_index:" keys (resolved pairs) and the folder texts of `export_fp` (plain,
// then resolved pairs) in `meta`; only changed rows are written, with one commit.
void _repoint(store::Store& store, const std::vector<Move>& moves);
// path with each pair (a, b) applied in order: when path equals a, or lies under a, compared
// by _normcase, its first a.size() characters become b.
std::string _remap(std::string path, const std::vector<std::pair<std::string, std::string>>& pairs);
// The form of a path that the MetaStock writer builds its "ms_index:" keys from: absolute,
// links followed and the longest existing part resolved.
std::string _resolved(const fs::path& p);

}  // namespace kestrix::layout
