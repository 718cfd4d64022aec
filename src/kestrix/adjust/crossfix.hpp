// Confirmation of events by the other exchange, and the confirmed-event file.
//
// NSE and BSE list a company under one ISIN, and each publishes its own list of splits,
// bonuses and consolidations. An event that the other exchange lists and this exchange
// misses is accepted for this exchange only when this exchange's own unadjusted prices
// moved by that factor across the ex-date (close within CLOSE_TOL, open within OPEN_TOL).
// Accepted events are kept in "auto_corporate_actions.csv" in the exchange's review folder;
// load() reads them back as event overrides that the event map applies, a line of the
// user's manual file for the same stock and date winning over them.
//
// Threads: refresh and compute run on the exchange's run thread (they use its store's
// connection); load only reads a file and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/store/readers.hpp"

struct sqlite3;

namespace kestrix::config {
struct Settings;
}
namespace kestrix::store {
class Store;
struct CorpAction;
}

namespace kestrix::crossfix {

// The relative difference between the raw close ratio and a factor must stay below this.
inline constexpr double CLOSE_TOL = 0.12;
// The relative difference between the raw open ratio and a factor must stay below this.
inline constexpr double OPEN_TOL = 0.2;
// Calendar days (inclusive, either side) within which an own event counts as the same event.
inline constexpr int NEAR_DAYS = 3;

// Columns of the confirmed-event file, in order.
inline constexpr std::array<std::string_view, 6> HEADER{"symbol",       "ex_date",     "factor",
                                                        "confirmed_by", "other_symbol", "price_move"};
inline constexpr std::string_view FILE_NAME = "auto_corporate_actions.csv";
// Meta key of this exchange's store holding the signature of the last comparison.
inline constexpr std::string_view SIG_KEY = "crossfix_sig";

// One event confirmed by the other exchange; one data line of the file.
struct ConfirmedEvent {
  std::string symbol;        // this exchange's database key of the stock, as of today
  std::int64_t ex_date = 0;  // YYYYMMDD
  double factor = 1.0;       // the other exchange's factor, rounded to 8 decimal places
  std::string confirmed_by;  // the other exchange's code
  std::string other_symbol;  // the other exchange's database key of the same ISIN
  std::string price_move;    // what this exchange's own prices did
  bool operator==(const ConfirmedEvent&) const = default;
};

// Database key -> display symbol, in the order of the keys asked for.
using DisplayMap = corpactions::OrderedMap<std::string, std::string>;

// What the confirmation needs of one exchange's run object. The run pipeline implements it
// over its Runner; the store and settings must outlive every call that is given the object.
class RunContext {
 public:
  virtual ~RunContext() = default;
  virtual const config::Settings& settings() const = 0;
  // "NSE" or "BSE".
  virtual std::string exchange() const = 0;
  virtual store::Store& store() = 0;
  // Display symbol of every key, in the order of keys.
  virtual DisplayMap display_symbols(const std::vector<std::string>& keys) = 0;
  // The exchange's manual corporate-action file keyed by database key.
  virtual corpactions::EventOverrides manual(const DisplayMap& display) = 0;
};

// A RunContext over a run object R with the run pipeline's names: fields s (settings),
// x (exchange code) and store (pointer-like), members display_symbols and _manual.
// Holds a reference: the run object must outlive it.
template <class R>
class RunAdapter : public RunContext {
 public:
  explicit RunAdapter(R& run) : run_(run) {}
  const config::Settings& settings() const override { return run_.s; }
  std::string exchange() const override { return run_.x; }
  store::Store& store() override { return *run_.store; }
  DisplayMap display_symbols(const std::vector<std::string>& keys) override { return run_.display_symbols(keys); }
  corpactions::EventOverrides manual(const DisplayMap& display) override { return run_._manual(display); }

 private:
  R& run_;
};

// ---- The confirmed-event file ------------------------------------------------------------

// The exchange's review folder joined with FILE_NAME.
std::filesystem::path path(const config::Settings& settings, std::string_view x);

// (symbol, ex_date) -> factor of exchange x's file, a later row replacing an earlier one;
// the other columns are not read. Rows missing one of the three values, with an ex_date that
// is no whole number or a factor that is no number are skipped; a row whose factor is not
// plausible (corpactions::plausible_factor) is skipped with a warning. A missing file gives an empty map; an unreadable one, or one that stops being
// UTF-8, gives the rows read before the fault. Never throws.
corpactions::EventOverrides load(const config::Settings& settings, std::string_view x);

// The file's whole text: the header line and one line per event, CR LF line ends.
std::string file_text(const std::vector<ConfirmedEvent>& rows);

// ---- The comparison ----------------------------------------------------------------------

// A read-only connection to another exchange's database, offering what the symbol map, the
// event map and the ISIN join need of a store. Opened on the file's real path, never
// created; waits up to 30 seconds for a lock held by that exchange's writer. While it is open
// a restore of that database waits for it (readers::Reading); while such a restore is under
// way it is not opened.
// Throws store::StoreError when the file cannot be opened (also while it is being restored) or
// a query fails.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const std::filesystem::path& db);
  ~ReadOnlyStore();
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  // Null after close().
  sqlite3* con() const { return con_; }
  // Every row of corp_actions.
  std::vector<store::CorpAction> corp_actions();
  // (old, new, date), oldest date first.
  std::vector<corpactions::SymbolChange> symbol_changes();
  // Raw symbol -> its greatest non-empty ISIN, as sym_range holds them (never filled here).
  std::map<std::string, std::string> isins();
  // The single integer of a one-row query; 0 for NULL.
  std::int64_t scalar(const char* sql);
  void close() noexcept;

 private:
  std::unique_ptr<readers::Reading> reading_;  // held while con_ is open
  sqlite3* con_ = nullptr;
  std::filesystem::path path_;
};

// ISIN -> the symbol its raw symbol carries today (every rename followed). Only ISINs of
// exactly 12 characters beginning "IN" count; when several raw symbols carry one ISIN, the
// last one visited sets the value (raw symbols are visited in ascending order).
std::map<std::string, std::string> by_isin(const std::map<std::string, std::string>& isins,
                                           const corpactions::SymbolMap& smap);

// The events that exchange other_x lists, that the run's own exchange misses, and that the
// run's own prices confirm; nothing when other_x's database file does not exist. Writes
// nothing. Errors (database, impossible dates) reach the caller.
std::vector<ConfirmedEvent> compute(RunContext& run, std::string_view other_x);

// The signature of the inputs of a comparison, as stored under SIG_KEY.
std::string signature(std::int64_t other_actions, std::int64_t other_last_ok,
                      std::int64_t own_actions, std::int64_t own_changes);

// Recomputes and rewrites the run's confirmed-event file when the signature changed or the
// file is missing. Returns -1 when nothing had to be done; 0 when NSE and BSE are not both
// ticked, the other database does not exist, the comparison failed (a warning is logged;
// the file and the stored signature stay as they were) or it found nothing; else the number
// of rows written. The file is replaced atomically, and the signature stored after it.
// Never throws.
int refresh(RunContext& run);

}  // namespace kestrix::crossfix
