/*
 * Brings export folders into the current layout by renaming them and keeps the folder paths in the
 * store's meta table in step. migrate runs _migrate, whose steps go through _move and collect what
 * was really renamed; _repoint then turns that list into path pairs for repoint_pairs, so the disk
 * changes first and the store follows. follow_data_folder feeds the same rewrite from another
 * source: it compares remembered paths with today's folders to find the data folder they came
 * from. The custom_folder functions judge a folder named in the settings, combining what the store
 * remembers of past exports with the drive that note_custom_drive recorded while the folder was
 * present.
 */
#include "kestrix/exporters/layout.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "kestrix/logging.hpp"
#include "kestrix/store/query.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/drive.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::layout {

namespace {

// The logger is built on first use rather than at program start, so it does not depend on the
// order in which static objects of different files are set up.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get("kestrix.layout");
  return logger;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// True when anything, a dangling link included, is at p.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, and reads an error as "no directory", so callers pass over a folder they cannot
// look at instead of failing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The entries of a folder sorted by name with letter case ignored (then by exact name, so the
// order is fixed); none for a folder that cannot be listed.
std::vector<fs::path> entries_nocase(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // The names are all collected before the caller acts, because callers rename entries of this
  // very folder. An error midway ends the loop and keeps the entries read so far.
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    const std::string an = a.filename().string(), bn = b.filename().string();
    const std::string al = util::ascii_lower(an), bl = util::ascii_lower(bn);
    return al != bl ? al < bl : an < bn;
  });
  return out;
}

// Rewrites the "ms_index:" keys (resolved pairs) and the folder texts of `export_fp` (plain,
// then resolved pairs) in `meta`; only changed rows are written, with one commit.
void repoint_pairs(store::Store& store, const Pairs& plain, const Pairs& resolved);

// The fingerprint with the folder texts of its last element remapped, or nothing when the
// value is not a JSON array ending in an object of texts.
std::optional<std::string> remap_fingerprint(const std::string& value, const Pairs& plain, const Pairs& resolved) {
  auto j = util::parse_json(value, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j.back().is_object()) return std::nullopt;
  auto& folders = j.back();
  // Every text is checked before the first is changed, so a fingerprint of another shape is given
  // up whole and its row stays as stored.
  for (const auto& [fmt, dir] : folders.items())
    if (!dir.is_string()) return std::nullopt;
  for (auto& [fmt, dir] : folders.items())
    dir = _remap(_remap(dir.get<std::string>(), plain), resolved);
  // repoint_pairs compares this result with the stored value as text, so a fingerprint stored with
  // other spacing or key order counts as changed even when no folder in it moved.
  return util::dump(j, {.sort_keys = true});
}

}  // namespace

void system_rename(const fs::path& src, const fs::path& dst) {
  // errno is read straight after the refused call, before anything else can overwrite it.
  // filesystem_error derives from std::system_error, the type that _move turns into MoveBlocked.
  if (util::rename_new(src, dst) == 0) return;
  throw fs::filesystem_error("cannot rename", src, dst, std::error_code(errno, std::generic_category()));
}

std::string _normcase(std::string_view path) {
  // Both steps replace one byte by one byte, so the result is as long as the input. _remap and
  // _old_data_folder rely on this: they find a position in the normalised text and cut the
  // original text there.
  std::string out = util::ascii_lower(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string _resolved(const fs::path& p) {
  std::error_code ec;
  // Works for a path whose end does not exist: the existing part is resolved and the rest is
  // appended as text. If resolving fails, the absolute form is used with its links left
  // unfollowed.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p).lexically_normal().string() : r.string();
}

bool _same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Asks the file system first, which also sees two spellings or a link as one folder. That needs
  // both to exist; otherwise the comparison falls back to text.
  if (present(a) && present(b) && fs::equivalent(a, b, ec) && !ec) return true;
  std::error_code ea, eb;
  const fs::path aa = fs::absolute(a, ea), ab = fs::absolute(b, eb);
  return _normcase((ea ? a : aa).lexically_normal().string()) == _normcase((eb ? b : ab).lexically_normal().string());
}

std::string _remap(std::string path, const Pairs& pairs) {
  // Each pair works on the result of the one before, so their order matters. With ("/d/a", "/d/b")
  // and then ("/d/b/x", "/d/c/x"), "/d/a/x/f" becomes "/d/b/x/f" and then "/d/c/x/f"; in the
  // reverse order it would stop at "/d/b/x/f".
  for (const auto& [a, b] : pairs) {
    const std::string np = _normcase(path), na = _normcase(a);
    // The separator test keeps "/d/ab" from passing as a path under "/d/a". It also means that a
    // must not end in a separator, or nothing below it would match.
    if (np == na || (np.size() > na.size() && np.compare(0, na.size(), na) == 0 && np[na.size()] == '/'))
      path = b + path.substr(a.size());
  }
  return path;
}

void _move(const fs::path& src, const fs::path& dst, std::vector<Move>& moves, const RenameFn& rename) {
  if (!present(src) || present(dst)) return;
  util::make_folders(dst.parent_path());
  try {
    rename(src, dst);
  } catch (const std::system_error& e) {
    std::string reason = e.code().message();
    if (reason.empty()) reason = e.what();
    throw MoveBlocked(src.string() + " could not be moved (" + reason +
                      "). Close MetaStock, NinjaTrader or any window showing that folder and run again.");
  }
  // Recorded only after the rename succeeded, so the list holds just the moves the store has to
  // follow, even when a later one throws.
  moves.emplace_back(src, dst);
  log().info("Moved {} -> {}", src.string(), dst.string());
}

void _move_lists(const fs::path& old, const fs::path& root, std::vector<Move>& moves, const RenameFn& rename) {
  if (!is_dir(old)) return;
  const fs::path lists = root / "Lists";
  // Two separate folders allow one rename of the whole. When old is the Watchlists folder itself,
  // Lists would lie inside it, and a folder cannot be moved into itself, so its entries go one by
  // one.
  if (!_same_folder(old, root)) {
    _move(old, lists, moves, rename);
    return;
  }
  for (const auto& entry : entries_nocase(old)) {
    const std::string name = entry.filename().string();
    const std::string lower = util::ascii_lower(name);
    // Lists is the target of these moves and the other kinds are current folders already, so they
    // stay where they are.
    if (std::find(WATCHLIST_KINDS.begin(), WATCHLIST_KINDS.end(), lower) != WATCHLIST_KINDS.end()) continue;
    _move(entry, lists / name, moves, rename);
  }
}

void _migrate(const config::ExchangePaths& paths, std::vector<Move>& moves, const RenameFn& rename) {
  for (const auto& [fmt, folder_name] : config::PLATFORM) {
    // A folder named in the settings is the user's choice and not part of the layout, so nothing
    // is moved for that format.
    if (paths.custom(fmt)) continue;
    const fs::path old_dir = paths.legacy_export_dir(fmt), new_dir = paths.export_dir(fmt);
    if (!is_dir(old_dir) || present(new_dir)) continue;
    // This move comes first because the ones below look for their sources inside new_dir. The
    // store rewrite later applies the pairs in this same order, so a path into an inner folder is
    // carried through both steps.
    _move(old_dir, new_dir, moves, rename);

    const fs::path idx = paths.index_dir(fmt);
    const bool tree = fmt == "metastock" || fmt == "nt8";
    // Must run before the nt8 import list is moved into idx: _move makes missing parent folders,
    // and an idx made that way would count as an existing target and cause this folder to be
    // skipped.
    _move(new_dir / (tree ? "00_INDICES" : "INDICES"), idx, moves, rename);

    if (fmt == "metastock") {
      std::vector<fs::path> trees;
      for (const auto& entry : entries_nocase(new_dir))
        if (is_dir(entry) && entry.filename().string().starts_with("WL_")) trees.push_back(entry);
      const fs::path wl = paths.watchlist_dir("MetaStock");
      for (const auto& t : trees) _move(t, wl / t.filename(), moves, rename);
    }
    if (fmt == "nt8") {
      _move(new_dir / "watchlists", paths.watchlist_dir("NinjaTrader8"), moves, rename);
      _move(new_dir / "00_INDICES-NT8-Symbol-Import-List.txt", idx / "Indices-NT8-Symbol-Import-List.txt", moves,
            rename);
    }
  }
  _move_lists(paths.legacy_watchlists(), paths.export_root() / "Watchlists", moves, rename);
  _move(paths.legacy_index_symbols(), paths.export_root() / "Indices" / "index_symbols.csv", moves, rename);
}

void _repoint(store::Store& store, const std::vector<Move>& moves) {
  Pairs resolved, plain;
  for (const auto& [src, dst] : moves) {
    // The source is already gone here, but its parents that still exist are resolved, which gives
    // the form the stored keys use. Both lists keep the order of the moves, as _remap needs.
    resolved.emplace_back(_resolved(src), _resolved(dst));
    plain.emplace_back(src.string(), dst.string());
  }
  repoint_pairs(store, plain, resolved);
}

std::optional<std::string> _old_data_folder(std::string_view stored, const fs::path& current,
                                            const fs::path& data_dir) {
  const std::string cur = _normcase(current.lexically_normal().string());
  std::string root = _normcase(data_dir.lexically_normal().string());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Only a folder strictly inside data_dir has an inner part to compare; the data folder itself,
  // or a sibling such as "/data2" beside "/data", gives nothing.
  if (cur.size() <= root.size() + 1 || cur.compare(0, root.size(), root) != 0 || cur[root.size()] != '/')
    return std::nullopt;
  const std::string inside = cur.substr(root.size());  // "/exports/NSE/Stocks/MetaStock"
  std::string_view s = stored;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  const std::string have = _normcase(s);
  // inside begins with "/", so the match starts at a folder boundary. The length test rejects a
  // stored path that is the inner part alone, which would leave an empty old folder.
  if (have == cur || have.size() <= inside.size() || !have.ends_with(inside)) return std::nullopt;
  // With data_dir "/new/data" the inner part "/exports/NSE/Stocks/MetaStock" has 29 characters;
  // cut from the 38 of "/old/data/exports/NSE/Stocks/MetaStock" it leaves the 9 of "/old/data", in
  // the stored spelling.
  return std::string(s.substr(0, s.size() - inside.size()));
}

std::optional<std::string> follow_data_folder(const config::ExchangePaths& paths, store::Store& store) {
  if (paths.s->data_dir.empty()) return std::nullopt;
  const fs::path data_dir(paths.s->data_dir);
  // Kept apart because the store holds two forms of path, which differ as soon as a link lies on
  // the way to the data folder.
  std::optional<std::string> old_plain, old_resolved;
  // export_fp names the text formats' folders as the settings give them...
  if (const auto fp = store.get_meta("export_fp")) {
    const auto j = util::parse_json(*fp, false);
    if (!j.is_discarded() && j.is_array() && !j.empty() && j.back().is_object())
      for (const auto& [fmt, dir] : j.back().items())
        if (!old_plain && dir.is_string() && config::platform_folder(fmt))
          old_plain = _old_data_folder(dir.get<std::string>(), paths.export_dir(fmt), data_dir);
  }
  // ...the MetaStock folder indexes name their folders resolved.
  {
    constexpr std::string_view MS_INDEX = "ms_index:";
    const fs::path ms_dir = _resolved(paths.export_dir("metastock"));
    store::Query q(store.con(), "SELECT key FROM meta WHERE key LIKE 'ms_index:%'");
    while (!old_resolved && q.step()) {
      // Each key names one stock folder inside the MetaStock folder, so it is the parent that is
      // compared with today's MetaStock folder. The first match ends the search.
      const fs::path folder(q.text(0).substr(MS_INDEX.size()));
      old_resolved = _old_data_folder(folder.parent_path().string(), ms_dir, _resolved(data_dir));
    }
  }
  if (!old_plain && !old_resolved) return std::nullopt;
  const std::string from = old_plain ? *old_plain : *old_resolved;
  log().info("{}: the data folder was moved from {}; the export folders it remembers are taken from {} now",
             paths.x, from, data_dir.string());
  repoint_pairs(store, {{old_plain.value_or(*old_resolved), data_dir.string()}},
                {{old_resolved.value_or(*old_plain), _resolved(data_dir)}});
  return from;
}

namespace {

// A folder's text as the used-folder test compares it: _normcase of its normal form, without a
// trailing separator.
std::string folder_key(const fs::path& p) {
  std::string out = _normcase(p.lexically_normal().string());
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool custom_folder_used(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt) {
  const auto custom = paths.custom(fmt);
  if (!custom) return false;
  const fs::path folder(*custom);
  if (fmt == "metastock") {
    constexpr std::string_view MS_INDEX = "ms_index:";
    // Keys hold the form resolved when they were written. Both spellings are tried because a
    // folder that is missing now may no longer resolve the way it did then.
    const std::string plain = folder_key(folder), resolved = folder_key(_resolved(folder));
    store::Query q(store.con(), "SELECT key FROM meta WHERE key LIKE 'ms_index:%'");
    while (q.step()) {
      const std::string key = q.text(0);
      // In LIKE the underscore matches any character and ASCII letters match in either case, so
      // the exact prefix is tested again before the key is cut by its length.
      if (!key.starts_with(MS_INDEX)) continue;
      const std::string parent = folder_key(fs::path(key.substr(MS_INDEX.size())).lexically_normal().parent_path());
      if (parent == plain || parent == resolved) return true;
    }
    return false;
  }
  const auto fp = store.get_meta("export_fp");
  if (!fp) return false;
  const auto j = util::parse_json(*fp, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j.back().is_object()) return false;
  const auto it = j.back().find(std::string(fmt));
  return it != j.back().end() && it->is_string() && folder_key(it->get<std::string>()) == folder_key(folder);
}

namespace {

// The meta key under which the drive of a format's own folder is noted.
std::string drive_key(std::string_view fmt) { return "export_drive:" + std::string(fmt); }

}  // namespace

CustomFolder custom_folder_state(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt) {
  const auto custom = paths.custom(fmt);
  if (!custom) return CustomFolder::in_place;
  std::error_code ec;
  const fs::file_type type = fs::status(*custom, ec).type();
  if (type == fs::file_type::directory) {
    // Any content proves the folder is there, and one that cannot be listed is treated the same
    // way. Only an empty or a missing folder goes on to the questions below.
    if (!fs::is_empty(*custom, ec) || ec) return CustomFolder::in_place;
  } else if (type != fs::file_type::not_found) {
    return CustomFolder::in_place;  // a file in its place, or a folder that cannot be looked at: the writers say why
  }
  // Being empty or missing means nothing for a folder that never held exports: it is simply new.
  if (!custom_folder_used(paths, store, fmt)) return CustomFolder::in_place;
  const auto drive = custom_folder_drive(store, fmt);
  // No drive noted: the program never wrote there (a folder left out of the export that named it,
  // its drive read-only then), or wrote there before drives of no identity were noted. It is
  // used, unless its path shows a drive that is away; missing on a drive of no identity, it is
  // asked for as below.
  if (!drive) {
    if (util::below_empty_folder(*custom) || util::at_drive_mount_point(*custom)) return CustomFolder::lost;
    if (type == fs::file_type::not_found)
      if (const auto here = util::drive_of(util::nearest_existing(*custom)); here && !here->identified())
        return CustomFolder::unknown_drive;
    return CustomFolder::in_place;
  }
  switch (util::absence_of(*custom, *drive)) {
    case util::Absence::removed: return CustomFolder::removed;
    case util::Absence::away: return CustomFolder::lost;
    // The user's answer: an empty folder made again there is taken, a missing one is asked for.
    case util::Absence::unknown:
      return type == fs::file_type::directory ? CustomFolder::removed : CustomFolder::unknown_drive;
  }
  return CustomFolder::lost;
}

bool custom_folder_lost(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt) {
  const CustomFolder state = custom_folder_state(paths, store, fmt);
  return state == CustomFolder::lost || state == CustomFolder::unknown_drive;
}

std::optional<util::Drive> custom_folder_drive(store::Store& store, std::string_view fmt) {
  return util::drive_from_text(store.get_meta(drive_key(fmt), "").value_or(""));
}

void note_custom_drive(const config::ExchangePaths& paths, store::Store& store, std::string_view fmt) {
  const auto custom = paths.custom(fmt);
  if (!custom) return;
  // When no drive can be told, an earlier note stays as it is, so custom_folder_state can still
  // compare against the last known drive.
  const auto drive = util::drive_of(*custom);
  if (!drive) return;
  const std::string text = util::drive_text(*drive);
  // Compared as text first, so repeated exports to the same drive do not write to the store.
  if (store.get_meta(drive_key(fmt), "").value_or("") != text) store.set_meta(drive_key(fmt), text);
}

namespace {

void repoint_pairs(store::Store& store, const Pairs& plain, const Pairs& resolved) {
  sqlite3* con = store.con();
  if (!con) throw store::StoreError(SQLITE_MISUSE, "the store is closed");
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // All rows are copied out before the first change, so the loop below does not delete and
    // insert in a table it is still reading, where it could meet its own new rows.
    store::Query q(con, "SELECT key, value FROM meta");
    while (q.step()) rows.emplace_back(q.text(0), q.text(1));
  }

  constexpr std::string_view MS_INDEX = "ms_index:";
  constexpr std::string_view MS_KEPT = "ms_kept:";  // the other programs' entries noted in a folder
  constexpr std::string_view MS_FOREIGN = "ms_foreign:";  // the other programs' folders noted in a tree
  // Autocommit is off while a transaction is open. BEGIN inside one would fail, so the rewrite
  // then joins the open transaction.
  const bool began = sqlite3_get_autocommit(con) != 0;
  if (began) store::Query(con, "BEGIN").step();
  try {
    for (const auto& [key, value] : rows) {
      std::string new_key = key, new_value = value;
      if (key.starts_with(MS_INDEX)) {
        new_key = std::string(MS_INDEX) + _remap(key.substr(MS_INDEX.size()), resolved);
      } else if (key.starts_with(MS_KEPT)) {
        new_key = std::string(MS_KEPT) + _remap(key.substr(MS_KEPT.size()), resolved);
      } else if (key.starts_with(MS_FOREIGN)) {
        new_key = std::string(MS_FOREIGN) + _remap(key.substr(MS_FOREIGN.size()), resolved);
      } else if (key == "export_fp") {
        if (auto fp = remap_fingerprint(value, plain, resolved)) new_value = std::move(*fp);
      }
      if (new_key == key && new_value == value) continue;
      // The key itself may change, so the old row is removed and a new one inserted. A row already
      // stored under the new key is replaced by the moved one.
      store::Query(con, "DELETE FROM meta WHERE key = ?").bind(key).step();
      store::Query(con, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")
          .bind(new_key)
          .bind(new_value)
          .step();
    }
  } catch (...) {
    // Rolls back only a transaction begun here, and only while it is still open: SQLite ends it by
    // itself on some errors, such as a full disk. One opened by the caller is left to the caller.
    if (began && !sqlite3_get_autocommit(con)) sqlite3_exec(con, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  store.commit();
}

}  // namespace

std::vector<Move> migrate(const config::ExchangePaths& paths, store::Store& store, const RenameFn& rename) {
  std::vector<Move> moves;
  try {
    _migrate(paths, moves, rename);
  } catch (...) {
    // Renames made before the failure are not undone, so the store must learn of them now;
    // otherwise it would go on naming folders that are gone. moves is filled by reference and
    // holds them although _migrate threw.
    if (!moves.empty()) _repoint(store, moves);
    throw;
  }
  if (!moves.empty()) _repoint(store, moves);
  return moves;
}

}  // namespace kestrix::layout
