// MetaStock folders: numbers, data files, index files, folder housekeeping and the writer.
//
// Byte formats (all integers little-endian):
//
//   MBF single      4 bytes: mantissa bits 0-22, sign in bit 23, exponent byte e in bits
//                   24-31; value 0 when e == 0, else (-1)^sign * (1 + m/2^23) * 2^(e-129).
//                   Against IEEE single: same mantissa, e = E + 2, sign moved to bit 23.
//   date number     YYYYMMDD - 19000000, stored as an MBF single.
//   F#.DAT/F#.MWD   28-byte header (u16 0, u16 last record number = bars + 1, 24 zero
//                   bytes), then one 28-byte record per bar: date number, open, high, low,
//                   close, volume, open interest (always 0), each an MBF single. The file's
//                   size is always 28 * last record number. .DAT for F1..F255, .MWD above.
//   MASTER          53-byte header (u16 count, u16 highest F number), 53-byte records.
//   EMASTER         192-byte header (same two words), 192-byte records.
//   XMASTER         150-byte header (5D FE "XM", u16 count at 10 and 14, u16 next free F
//                   number of the folder at 18: highest + 1), 150-byte records for F
//                   numbers above 255. Readers take nothing from byte 18.
//   The record layouts are spelt out in metastock.cpp beside the builders.
//
// Errors: operating-system failures are std::system_error (std::filesystem::filesystem_error
// is one); values that have no MetaStock form are std::invalid_argument; format limits
// (bar count, F number) are std::length_error. The readers throw std::runtime_error on
// files they cannot make sense of and never read past what they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/util/ordered_map.hpp"

namespace kestrix::exporters::metastock {

namespace fs = std::filesystem;

inline constexpr int FIELDS = 7;
inline constexpr int REC_LEN = FIELDS * 4;
inline constexpr long MAX_MASTER = 255;
// The older layout kept the index series here; never a stock folder, though it is numbered.
inline constexpr std::string_view INDEX_FOLDER = "00_INDICES";

// A map from text keys that remembers insertion order.
template <class V>
using OrderedMap = util::OrderedMap<std::string, V>;

// ---- numbers ---------------------------------------------------------------------------

// MBF words of the values, in order. Throws std::invalid_argument for NaN, infinities and
// magnitudes of 2^127 and more, which have no MBF form.
std::vector<std::uint32_t> ieee_to_mbf(std::span<const double> values);
// The 4 bytes (little-endian) of v's MBF single.
std::string _mbf1(double v);
// The value of an MBF single given as its 4 bytes in file order. Throws std::domain_error for
// the exponent byte 1, which has no single-precision form.
double mbf_to_float(const unsigned char* b);
inline double mbf_to_float(std::string_view b4) {
  return mbf_to_float(reinterpret_cast<const unsigned char*>(b4.data()));
}
std::int64_t _ms_date(std::int64_t yyyymmdd);
// Exactly n bytes: text as ASCII (each non-ASCII character one "?"), cut to n, filled.
std::string _pad(std::string_view text, std::size_t n, char fill = ' ');
// Row-major table of 7 values per bar: date number, o, h, l, c, v, 0.
std::vector<double> _columns(const bars::Bars& b);

// ---- data files ------------------------------------------------------------------------

// Writes path whole with every bar, through a temporary file in the same folder that replaces
// the old file only once it is complete. Throws std::length_error for 65,535 bars or more and
// std::invalid_argument for a value without MBF form, both before anything is written;
// operating-system errors propagate, and then the old file is as it was (a new one is not made).
void write_data_file(const fs::path& path, const bars::Bars& df);
// Appends the bars of df dated after the file's last record (so repeating an append never
// writes a day twice), in the record form the folder's index gives the file (28 bytes, or 24
// without open interest; 28 when no index lists it). ok when the file now holds them; not ok
// when the file is missing, is no file, would pass 65,535 records, or is damaged (damage then
// says what is wrong, as DamagedFile::problem does: a size that is not whole records of its
// form, its last date outside 1900-2099 or on no calendar day, or zeros a lost write left): the
// caller then writes it in full. When the system refuses the file (a read-only folder or drive,
// permissions) or the write (a full disk), the file is cut back to what it held and
// std::system_error says why: writing it whole would meet the same refusal. Values without MBF
// form throw before the file is opened. With `holds` not 0 (the last date the folder's index
// gives the file), not ok also when the file ends before that day: a file restored from a backup
// or left behind while its drive was away would keep the days between for good.
struct AppendResult {
  bool ok = false;
  std::string damage;  // empty unless the file is damaged
  // The damage is what a write cut short by a power cut or a kill leaves: a size that is not the
  // records its header counts, a last record of zero bytes, or zeros from a sector boundary on.
  bool interrupted = false;
};
// rec_len, when not 0, is the record length the caller knows the index to give (the index files
// are then not read).
AppendResult append_records(const fs::path& path, const bars::Bars& df, std::int64_t holds = 0,
                            std::size_t rec_len = 0);
// append_records(...).ok.
bool append_data_file(const fs::path& path, const bars::Bars& df, std::int64_t holds = 0);
// Every write of a data or index file goes through util::disk().
// True when the file reads, is at least 4 bytes, and its size is 28 * its last record number.
bool _file_ok(const fs::path& path);
// folder / "F<fno>.DAT" for fno <= MAX_MASTER, else folder / "F<fno>.MWD".
fs::path _data_path(const fs::path& folder, long fno);

struct TailRow {
  std::int64_t date;  // YYYYMMDD
  double close;
  bool operator==(const TailRow&) const = default;
};
// A data file whose bytes cannot be what any MetaStock folder holds: a header under 4 bytes, a
// size that is not the records its header counts in the form its index gives, records of a form
// not read here, a date outside 1900-2099 or on no day of the calendar, an undecodable MBF value.
// what() is "<file> is damaged: <problem>".
class DamagedFile : public std::runtime_error {
 public:
  DamagedFile(fs::path file, std::string problem);
  const fs::path& file() const noexcept { return file_; }
  // What is wrong, e.g. "record 10 of 10 is dated 0".
  const std::string& problem() const noexcept { return problem_; }

 private:
  fs::path file_;
  std::string problem_;
};
// Whether a YYYYMMDD date can stand in a MetaStock record: a day of the calendar in 1900-2099.
bool ms_day(std::int64_t date);

// Up to n of the last bar records that the header announces, oldest first. The records are as
// long as the folder's index (MASTER, else EMASTER, else XMASTER) lists the file's F number
// with: 28 bytes (7 fields) or 24 (6 fields, no open interest); 28 when no index lists it.
// Reads the header and then only those records. Throws DamagedFile (see there) for a file whose
// size is not the records its header counts, std::system_error when the file or its index
// cannot be opened or read, or when what stands at path is no file (never opened).
std::vector<TailRow> metastock_tail(const fs::path& path, long n);

// ---- index files -----------------------------------------------------------------------

struct IndexEntry {
  long fno = 0;
  std::string sym;
  std::string name;
  std::int64_t first = 0;  // YYYYMMDD
  std::int64_t last = 0;   // YYYYMMDD
  int fields = FIELDS;     // of the data file's records: 7 (28 bytes) or 6 (24, no open interest)
  bool operator==(const IndexEntry&) const = default;
};

// The records; each throws std::length_error for an F number outside its field.
std::string _master_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                           std::int64_t last);
std::string _emaster_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                            std::int64_t last);
std::string _xmaster_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                            std::int64_t last);
// An entry of a folder's index files that another program wrote, as its records stand: the
// MASTER and EMASTER records of an F number up to 255 (either empty when its file does not list
// it), or its XMASTER record (any F number: another program may list one up to 255 there too).
struct RawEntry {
  IndexEntry entry;
  std::string master, emaster, xmaster;
  bool operator==(const RawEntry&) const = default;
};
// The name of an entry in a message: the longest symbol its records give, else the longest
// security name, else "F<number>"; as printable text on one line.
std::string shown_name(const RawEntry& raw);

// Writes MASTER and EMASTER (always) and XMASTER (when an entry needs it; otherwise an XMASTER
// left from an earlier export is removed, since it would list data files that are gone), and
// first, when given, the folder's own listing (own_listing_text). Every record is built before
// the first write, stating its entry's record form. Each file is written whole as a new file
// that is put on the disk (fsync) before it is renamed over the old one, and the folder is synced
// after the renames: a power cut leaves every index file old or new, never cut or zeroed. F
// numbers of `recs` must be distinct and none of kept's MASTER group's: kept records are written
// as they stand (an EMASTER record missing from a MASTER one is built from its entry; one that
// EMASTER alone lists stays in EMASTER alone), in F-number order among the others. Throws std::length_error or std::invalid_argument, before any file is
// written, for a record that cannot be stored.
void _write_index(const fs::path& folder, const std::vector<IndexEntry>& recs,
                  const std::vector<RawEntry>& kept = {}, std::optional<std::string_view> own_listing = std::nullopt);

// The text of one index-file field: the bytes before the first zero byte, each byte of
// 0x80 or above as U+FFFD, white space (and the separators 0x1C-0x1F) trimmed from both ends.
std::string _clean(std::string_view b);

// The entries listed in a folder's MASTER, then those of EMASTER whose F number MASTER does not
// list, then XMASTER's, each file read up to the records its header counts. A record that names
// no file (F number 0, as a record of zero bytes has) is no entry. Reads only complete records;
// a header that counts more records than the file holds gives those present. Symbols and names
// go through _clean. A date that cannot be decoded reads as 0. Missing index files give no
// entries; unreadable ones throw.
std::vector<IndexEntry> read_folder_entries(const fs::path& folder);
// The entries read_folder_entries gives, each with its records as they stand.
std::vector<RawEntry> read_raw_entries(const fs::path& folder);

// ---- housekeeping ----------------------------------------------------------------------

// Housekeeping goes through util::disk(), where tests inject refusals and a pause that does not
// wait; every operation below throws std::system_error on failure.

// One plain folder (or file) name: not empty, not "." or "..", no "/", "\\" or NUL. Names read
// back from the database pass this before they are joined to an export folder.
bool plain_folder_name(std::string_view name);
// Numbered stock folder: first two characters (the whole name if shorter) are digits, and
// the name is not INDEX_FOLDER in any letter case.
bool is_stock_folder(std::string_view name);
// MASTER, EMASTER, XMASTER, or F<digits>.DAT / .MWD / .DOP, letter case ignored: the names
// this program writes, never another name that merely looks like one.
bool _is_ms_file(const fs::path& p);
// Deletes p, clearing a read-only flag first; retries a refused deletion (tries attempts,
// 0.4 s apart) and then throws the refusal. A missing file counts as deleted.
void _unlink(const fs::path& p, int tries = 5);
// Rename probe: renames folder to "<name>._chk" and back. A refused first rename means in
// use, unless the disk or folder refuses it (util::disk_refuses: read-only, permissions): that
// error is thrown, as it is no other program's doing. A folder that is itself a mount root
// cannot be renamed at all, which says nothing of other programs: mounted read-only it is
// refused as a read-only drive is (EROFS is thrown), else it is taken as not in use. When the
// rename back fails twice (0.5 s apart) its error is thrown and the folder keeps the probe
// name. A missing folder is not in use and is not touched.
bool _folder_in_use(const fs::path& folder);
// Creates folder (with parents) and deletes every MetaStock file directly inside it, but the
// data files of the F numbers in `keep` and, with index_files false, MASTER, EMASTER and XMASTER.
// The folder's own listing is no MetaStock file.
void _clear_folder(const fs::path& folder, const std::set<long>& keep = {}, bool index_files = true);

// The character that stands for a symbol in a folder name: its first character with ASCII
// letters in upper case; a character that cannot stand in one plain folder name (path
// separator, control or reserved character, dot, broken UTF-8, or no character) is "_".
std::string _folder_char(std::string_view sym);
// "<n as at least two digits>_<first char of first>-<first char of last>", e.g. "01_A-C".
std::string _block_name(std::size_t n, std::string_view first_sym, std::string_view last_sym);

// ---- the folder writer -----------------------------------------------------------------

// One stock in a folder: F number, name, first and last date (YYYYMMDD) of its data file.
struct StockEntry {
  long fno = 0;
  std::string name;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const StockEntry&) const = default;
};
// Symbol -> entry, in the folder's order; stored as JSON text under "ms_index:<folder>".
using MetaStockFolderIndex = OrderedMap<StockEntry>;
// The key of a folder's stored index: "ms_index:" and the folder's full path. A numbered
// folder is this program's own only when that key is stored (or its frozen layout names it).
std::string index_key(const fs::path& out_dir, std::string_view folder);
// The key under which the entries of other programs in a folder are recorded, with their
// records as they stood, so that the warning about them is given once and a power cut that
// empties an index file does not lose them: "ms_kept:" and the folder's full path. Its text
// is kept_to_json's.
std::string kept_key(const fs::path& out_dir, std::string_view folder);
// The key under which the other programs' numbered folders in a MetaStock tree are noted (a
// JSON array of their names), so that the warning about them is given once: "ms_foreign:" and
// the tree's full path.
std::string foreign_key(const fs::path& out_dir);
// [{"fno": 22, "name": ".DJX", "master": "<hex>", "emaster": "<hex>", "xmaster": "<hex>"}, ...]
std::string kept_to_json(const std::vector<RawEntry>& kept);
// The recorded entries; an F number alone (the record of earlier versions: [22, 40]) gives an
// entry with that number and no records. Text that cannot be read gives none.
std::vector<RawEntry> kept_from_json(std::string_view text);

std::string folder_index_to_json(const MetaStockFolderIndex& idx);
// The parsed index, or an empty one when the text is not an object of [int, str, int, int]
// arrays with distinct F numbers from 1 to 65535.
MetaStockFolderIndex folder_index_from_json(std::string_view text);

// The folder's own listing: a file in every MetaStock folder this program writes, which lists
// the entries it wrote there (its MetaStockFolderIndex), written with the index files. It marks
// the folder as this program's and its entries as its own wherever the folder goes: a restored
// or fresh database, a moved data folder. Its name is one no charting program reads as a
// security: MetaStock and the programs that read its folders go by MASTER, EMASTER and XMASTER
// and the F<n>.DAT / .MWD / .DOP files they name, and the importers of text data look for .csv,
// .txt, .prn and .asc files; the folder clearing (_is_ms_file) never takes it.
inline constexpr std::string_view OWN_LISTING = "KESTRIX_OWN.json";
fs::path own_listing_path(const fs::path& folder);
// {"written_by": "Corvantis Daybook", "entries": <index_json>}
std::string own_listing_text(std::string_view index_json);
// The entries of the folder's own listing; nullopt when the folder holds none, or one this
// program did not write whole (a cut file, text of another shape). Unreadable files throw.
std::optional<MetaStockFolderIndex> read_own_listing(const fs::path& folder);

// Text from outside (a symbol, a folder name) as printable text on one line: control
// characters, a backslash and bytes that are no UTF-8 escaped ("\n", "\x1b", "\\").
std::string printable(std::string_view text);

// Where each folder's MetaStockFolderIndex lives between runs. get returns "" when nothing is
// stored; set must make the value lasting. The export run binds these to Store::get_meta
// and Store::set_meta.
struct IndexStore {
  std::function<std::string(const std::string& key)> get;
  std::function<void(const std::string& key, const std::string& value)> set;
};

struct WriterOptions {
  // Folder of every symbol; when given it must name one for each symbol.
  std::optional<OrderedMap<std::string>> assign;
  // Folder order; empty means the distinct folders of assign, sorted.
  std::vector<std::string> folders;
  // Removes the numbered folders (with a MASTER) that are not among the writer's but are this
  // program's (their index is stored in index_store, or they hold their own listing): folders
  // of earlier layouts. Any other folder is not this program's and is never touched.
  bool remove_leftovers = true;
  std::optional<IndexStore> index_store;
};

// Writes one MetaStock tree of numbered folders, one stock at a time.
// Calling order: construct; per stock last_date, then append / keep / add; finish once.
// Not thread-safe: one thread uses a writer. REQUIRES: no other process writes in the tree
// (an export holds the data folder's job lock; a rebuild writes a private folder): a temporary
// file of another process found in a folder is a killed run's and goes. Folders that are in
// use or whose files cannot be written are skipped for the writer's life, listed in locked()
// and reported once.
// Whose entry: an entry of a folder's index files is this program's when the folder's own
// listing or its stored index lists its F number with its symbol; the listing, written with the
// index files, is the folder's latest word, and the stored index adds what it lists of the index
// files. Any other entry (another program added it) is kept as it stands with its data file; a
// warning names it the first time, an information line after that. With neither listing nor
// stored index (a folder of an earlier version whose record was lost), an entry of one of the
// folder's own stocks is taken for this program's and written anew.
// Numbers: a stock keeps the number its folder gives it, also when the folder is written anew;
// a new stock never takes a number that an index file lists, that another program's recorded
// entry had, or of a data file (F<n>.DAT, .MWD, .DOP) in the folder.
// Power cuts: another program's entries recorded under kept_key are written back from the
// record when an index file that held them is found cut or zeroed, with one warning.
// A folder whose records cannot be stored is left as it is for the run, with a warning that
// says what to do (failed()).
class MetaStockWriter {
 public:
  // Prepares every folder. Throws when out_dir cannot be created, when assign misses a
  // symbol, or when a folder name is not one plain folder name.
  MetaStockWriter(fs::path out_dir, std::vector<std::string> symbols, long per_folder,
                  WriterOptions opt = {});

  // Last stored date of the stock; nullopt when it must be written in full; -1 when its
  // folder is locked (nothing will be written for it).
  std::optional<std::int64_t> last_date(const std::string& sym) const;
  bool keep(const std::string& sym);
  // Adds the bars after the stock's stored last date to its file; false when the stock must be
  // written whole instead (its file is not what the index says, or a new value has no MetaStock
  // form).
  bool append(const std::string& sym, const std::string& name, const bars::Bars& part);
  // append in two steps, for many stocks at once: append_file extends the stock's data file
  // (threads may extend different stocks' files at once while nothing else changes the writer);
  // append_done then records the result (one thread). ok is append's answer; entry is what
  // the index is to hold for the stock, when anything.
  struct Appended {
    bool ok = true;
    std::optional<StockEntry> entry;
    // The system refused the stock's file (its folder is then skipped for the rest of the run,
    // the file as it was, and ok stays true: writing it whole would meet the same refusal).
    std::optional<std::system_error> refused;
    // For a data file that is there but damaged (ok false): the file and what is wrong with it,
    // and whether an interrupted write left it so (AppendResult::interrupted).
    std::optional<DamagedFile> damaged = std::nullopt;
    bool interrupted = false;
  };
  Appended append_file(const std::string& sym, const bars::Bars& part) const;
  void append_done(const std::string& sym, const std::string& name, const Appended& a);
  // Writes the stock's whole file. A stock with a value that has no MetaStock form, or with
  // more bars than a file holds, is left out with a warning naming it (its old file goes at a
  // complete finish, as a gone stock's does); the other stocks are written as usual.
  void add(const std::string& sym, const std::string& name, const bars::Bars& df);
  // Writes the index files and stored index of every unlocked folder, then (only when complete
  // and once those are written) deletes the data files of its gone stocks, and returns every
  // warning in order.
  std::vector<std::string> finish(bool complete = true);

  // Folders skipped because another program holds them open.
  const std::vector<std::string>& locked() const { return locked_; }
  // Folders skipped because the disk or folder refused their files (util::disk_refuses: full,
  // read-only, permissions), with the system's reason: not another program's doing, so the
  // export did not finish its work.
  const std::vector<std::pair<std::string, std::string>>& refused() const { return refused_; }
  // Folders whose index files were not written because a record in them cannot be stored, with
  // what is wrong; their files stay as they were, and the warnings say what the user can do.
  const std::vector<std::pair<std::string, std::string>>& failed() const { return failed_; }
  // The warnings about other programs' entries that the user has not been told of before (found
  // now, or written back after a power cut): for a note beside the log.
  const std::vector<std::string>& foreign_notes() const { return foreign_notes_; }
  const std::vector<std::string>& folders() const { return folders_; }
  // The number of stocks given to folder `name`, and their symbols (in no particular order).
  std::size_t count_in(const std::string& name) const;
  std::vector<std::string> symbols_in(const std::string& name) const;
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Stocks whose data file was left as it is because what stands at its path is no file (a
  // named pipe, a socket, a device, a folder: util::not_a_file), never opened: the stock, the
  // path and the error naming it. Such a stock keeps its old entry in the index, so that the
  // thing at its path is not removed as a gone stock's file; the other stocks are written.
  struct NotAFile {
    std::string sym;
    fs::path file;
    std::system_error err;
  };
  const std::vector<NotAFile>& not_files() const { return not_files_; }
  const fs::path& out_dir() const { return out_dir_; }
  std::string _key(const std::string& name) const;

 private:
  void _prepare(const std::string& name);
  long _next_fno(const std::string& folder) const;
  // Skips folder `name` for the rest of the run, with its warning: held open by another program,
  // or refused by the disk (refused()) for the errors no other program causes.
  void _lock(const std::string& name, const std::system_error& err);
  bool is_locked(const std::string& name) const;
  const std::string* folder_for(const std::string& sym) const;
  const StockEntry* stored(const std::string& folder, const std::string& sym) const;
  void remove_leftovers();
  // Whether sym is one of the stocks given to folder.
  bool in_folder(const std::string& sym, const std::string& folder) const;
  // Whether the folder is this program's: its index is stored, or it holds its own listing.
  bool _recorded(const std::string& name) const;
  // Sorts the entries of the folder's index files into the program's and other programs'
  // (foreign_, written_back_, held_); returns the program's own entries as the folder and its
  // record give them, and adds to mine the numbers whose data files are the program's.
  // REQUIRES: index_store_.
  MetaStockFolderIndex _sort_entries(const std::string& name, const fs::path& folder, std::set<long>& mine);
  // Warns once of the other programs' entries kept in folder and records them (kept_key); an
  // information line names them after that.
  void _note_kept(const std::string& folder, const std::vector<RawEntry>& foreign);
  // Leaves folder as it is for the run: a record of it cannot be stored (what).
  void _fail(const std::string& folder, const std::string& what);

  // Constant after construction.
  fs::path out_dir_;
  std::optional<IndexStore> index_store_;
  std::vector<std::string> folders_;
  std::unordered_map<std::string, std::string> folder_of_;
  std::unordered_map<std::string, MetaStockFolderIndex> existing_;
  // Entries of each folder that another program wrote: kept as they stand, with their data files.
  std::unordered_map<std::string, std::vector<RawEntry>> foreign_;
  // Of those, the names of the ones written back from their record (a cut or zeroed index file).
  std::unordered_map<std::string, std::vector<std::string>> written_back_;
  // Numbers of each folder that no new stock takes: another program's entries (also recorded
  // ones), the data files in the folder, the numbers of the program's own stocks.
  std::unordered_map<std::string, std::set<long>> held_;
  // Of a folder written anew (its stored index not trusted), the number each of its own stocks
  // keeps, as the folder gave it.
  std::unordered_map<std::string, std::unordered_map<std::string, long>> numbers_;
  // F numbers whose data files the folder's index lists in another record form than the 28 bytes
  // this writer makes: appends keep their form, until a whole write makes them 28 bytes.
  std::unordered_map<std::string, std::unordered_map<long, std::size_t>> forms_;

  // Grows as stocks are handed over.
  std::unordered_map<std::string, MetaStockFolderIndex> recs_by_;
  std::vector<std::string> warnings_;
  std::vector<std::string> locked_;
  std::vector<std::pair<std::string, std::string>> refused_;
  std::vector<std::pair<std::string, std::string>> failed_;
  std::vector<std::string> foreign_notes_;
  std::vector<NotAFile> not_files_;
};

}  // namespace kestrix::exporters::metastock
