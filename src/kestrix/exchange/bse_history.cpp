/*
 * Fills a BSE store with daily bars older than its first recorded day, fetched as one CSV per
 * scrip code. backfill_history checks that there is a gap to fill and runs a Backfill, which
 * refreshes the scrip list, works out the codes still owed and gives them to a FetchPool. The
 * workers only download and parse; the calling thread takes results as they finish, compares their
 * overlap with the stored closes and does the writing to the store, committing in batches. Both
 * sides watch the run's stop flag, which the pass also raises itself on a refusal or a time-out,
 * so the end of run() decides whether to lower it again.
 */
#include "kestrix/exchange/bse_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::bse_history {

namespace {

using Json = nlohmann::ordered_json;
using nse_client::Blocked;
using nse_client::Cancelled;

logging::Logger log() { return logging::get("kestrix.bse_history"); }

// ---- Reading the scrip-list answers ----------------------------------------------------------

// A JSON value as the list's text: strings as they are, numbers as their text (a float with
// ".0" when whole), booleans "True"/"False".
std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return util::float_text(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "";
    // Arrays and objects come back as their JSON text, so an unexpected value does not throw here.
    default: return v.dump();
  }
}

// The member as trimmed text; "" when absent or null.
std::string member_text(const Json& el, const char* key) {
  auto it = el.find(key);
  if (it == el.end() || it->is_null()) return "";
  return util::trim(value_text(*it));
}

// The element's scrip code, or "" when it has none that is all digits.
std::string read_code(const Json& el) {
  auto it = el.find("SCRIP_CD");
  if (it == el.end() || it->is_null()) return "";
  std::string code = util::trim(value_text(*it));
  // A code sent as a float carries a ".0" from value_text: 512345.0 reads as "512345.0" and
  // becomes "512345". Without the cut the digit test below would reject it.
  if (util::ends_with(code, ".0")) code.resize(code.size() - 2);
  return util::all_digits(code) ? code : "";
}

// The object elements of a list answer.
std::vector<const Json*> elements(const Json& answer) {
  // The pointers returned point into answer, which must outlive them.
  const Json* list = nullptr;
  if (answer.is_object()) {
    for (const char* key : {"Table", "data"}) {
      auto it = answer.find(key);
      // An empty "Table" falls through to "data". The first non-empty member wins even if it is
      // not an array, and then the result is empty.
      if (it != answer.end() && !it->is_null() && !it->empty()) {
        list = &*it;
        break;
      }
    }
  } else if (answer.is_array()) {
    list = &answer;
  }
  std::vector<const Json*> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& el : *list)
    if (el.is_object()) out.push_back(&el);
  return out;
}

// ---- Reading the price files -----------------------------------------------------------------

// "05-January-2004" or "05-Jan-2004" (any letter case); nullopt otherwise.
std::optional<std::int64_t> date_cell(std::string_view cell) {
  const auto parts = util::split(util::trim_view(cell), "-");
  if (parts.size() != 3) return std::nullopt;
  const std::string& dd = parts[0];
  const std::string& mon = parts[1];
  const std::string& yyyy = parts[2];
  // The digit and length tests come before std::stoi below, which would throw on text. A one-digit
  // day is accepted: "5-Jan-2004" gives 20040105.
  if (dd.empty() || dd.size() > 2 || !util::all_digits(dd) || yyyy.size() != 4 || !util::all_digits(yyyy))
    return std::nullopt;
  int month = 0;
  for (int m = 1; m <= 12 && month == 0; ++m) {
    // The year and day only serve to make a date whose month name can be formatted. Full names are
    // tried first, abbreviations only when none matched.
    const std::string full = util::format_date(util::ymd(2001, m, 1), "%B");
    if (util::iequals(mon, full)) month = m;
  }
  for (int m = 1; m <= 12 && month == 0; ++m) {
    if (util::iequals(mon, util::format_date(util::ymd(2001, m, 1), "%b"))) month = m;
  }
  if (month == 0) return std::nullopt;
  const std::int64_t d = util::ymd(std::stoi(yyyy), month, std::stoi(dd));
  // Rejects days the month does not have, such as 31-Feb-2004.
  if (!util::valid_ymd(d)) return std::nullopt;
  return d;
}

// "YYYY-MM-DD" as YYYYMMDD; nullopt for anything else.
std::optional<std::int64_t> iso_date(std::string_view s) {
  // The length test must come first, since it makes the reads of s[4] and s[7] valid. An empty
  // string, as from an unset meta value, ends here as nullopt.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string y(s.substr(0, 4)), m(s.substr(5, 2)), d(s.substr(8, 2));
  if (!util::all_digits(y) || !util::all_digits(m) || !util::all_digits(d)) return std::nullopt;
  const std::int64_t v = util::ymd(std::stoi(y), std::stoi(m), std::stoi(d));
  if (!util::valid_ymd(v)) return std::nullopt;
  return v;
}

std::string iso_text(std::int64_t d) { return util::format_date(d, "%Y-%m-%d"); }

// ---- Scrip-list jobs -------------------------------------------------------------------------

struct ListJob {
  // Views only: the text belongs to the STATUSES and GROUPS tables.
  std::string_view status;
  std::string_view group;
  // The form in which a failed job is stored under META_LIST_FAILED and matched again by
  // stored_failed_jobs. Changing it would make stored entries unknown, and they would be ignored.
  std::string key() const { return fmt::format("{}/{}", status, group); }
};

std::vector<ListJob> all_jobs() {
  std::vector<ListJob> jobs;
  for (auto status : STATUSES)
    for (auto group : GROUPS) jobs.push_back({status, group});
  return jobs;
}

// The stored jobs still without an answer, in request order; unknown entries are ignored.
std::vector<ListJob> stored_failed_jobs(store::Store& store) {
  const std::string text = store.get_meta(META_LIST_FAILED, "").value_or("");
  const Json j = util::parse_json(text, false);
  std::set<std::string> keys;
  if (j.is_array())
    for (const auto& v : j)
      if (v.is_string()) keys.insert(v.get<std::string>());
  std::vector<ListJob> out;
  // Walking the full job list rather than the stored keys gives the request order and drops
  // entries that no longer name a job.
  for (const auto& job : all_jobs())
    if (keys.count(job.key())) out.push_back(job);
  return out;
}

// ---- The fetch pool --------------------------------------------------------------------------

// Runs fn once per code on `workers` threads named "bse-hist_N", all submitted at once, and
// hands the results back in completion order. shutdown() (also in the destructor) lets no
// further fetch start and waits for the running ones.
class FetchPool {
 public:
  // Result of one code: either outcome or error is set, never both. An exception of the fetch
  // travels in error to the thread that calls next().
  struct Done {
    std::optional<FetchOutcome> outcome;
    std::exception_ptr error;
  };
  using Fn = std::function<FetchOutcome(const std::string&)>;

  // codes is kept by reference and must outlive the pool. The threads start in the constructor
  // body, when the members they use are already initialised. fn is called from several threads at
  // once.
  FetchPool(int workers, const std::vector<std::string>& codes, Fn fn)
      : codes_(codes), fn_(std::move(fn)) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this, i] { work(i); });
  }
  ~FetchPool() { shutdown(); }
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Blocks until one more fetch has finished. REQUIRES: fewer calls than codes, no shutdown.
  Done next() {
    // Results left in done_ are handed out in order of completion, not of codes. A call beyond the
    // number of codes would wait forever, because nothing would add another result.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !done_.empty(); });
    Done d = std::move(done_.front());
    done_.pop_front();
    return d;
  }

  // Raises closed_ under the lock, then joins outside it, since a finishing worker needs mu_ to
  // store its result. Calling it again is harmless: threads already joined are no longer joinable.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work(int index) {
    logging::set_thread_name(fmt::format("bse-hist_{}", index));
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mu_);
        // The test and the increment below share one lock, so no two workers take the same code.
        if (closed_ || next_ >= codes_.size()) return;
        i = next_++;
      }
      Done d;
      try {
        // Runs without the lock, so that fetches overlap and next() is not held up by a slow one.
        d.outcome = fn_(codes_[i]);
      } catch (...) {
        // An exception leaving a thread function would end the program. Storing it also keeps the
        // rule that each code started yields one Done.
        d.error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        done_.push_back(std::move(d));
      }
      cv_.notify_one();
    }
  }

  // Constant after construction.
  const std::vector<std::string>& codes_;
  const Fn fn_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;     // guarded by mu_: the next code to start
  bool closed_ = false;      // guarded by mu_
  std::deque<Done> done_;    // guarded by mu_
  std::vector<std::thread> threads_;
};

// Series under which a stock's old bars are stored: "SM" when its group is in BSE_SME_GROUPS, else
// "EQ". A group of "MT" gives "SM"; a code without a known group gives "EQ".
std::string series_for(const std::map<std::string, std::string>& groups, const std::string& code) {
  auto it = groups.find(code);
  const std::string grp = it == groups.end() ? std::string() : it->second;
  for (auto sme : bhavcopy::BSE_SME_GROUPS)
    if (grp == sme) return "SM";
  return "EQ";
}

}  // namespace

// ---- Addresses -------------------------------------------------------------------------------

std::string scrip_list_url(std::string_view status, std::string_view group) {
  return fmt::format("{}/ListofScripData/w?Group={}&Scripcode=&industry=&segment=Equity&status={}",
                     nse_client::BSE_API(), group, status);
}

std::string price_history_url(std::string_view code, std::int64_t start, std::int64_t end) {
  // The service takes day-first dates: 20040105 is sent as 05/01/2004.
  return fmt::format("{}/StockPriceCSVDownload/w?pageType=0&rbType=D&Scode={}&FDates={}&TDates={}",
                     nse_client::BSE_API(), code, util::format_date(start, "%d/%m/%Y"),
                     util::format_date(end, "%d/%m/%Y"));
}

// ---- Readers ---------------------------------------------------------------------------------

std::vector<ScripRow> parse_scrips(const nlohmann::ordered_json& answer) {
  std::vector<ScripRow> out;
  for (const Json* el : elements(answer)) {
    std::string code = read_code(*el);
    if (code.empty()) continue;
    auto seg = el->find("Segment");
    // An element without a "Segment" member, or with a blank one, is kept. A null segment, or one
    // other than "equity" in any letter case, drops it.
    if (seg != el->end()) {
      if (seg->is_null()) continue;
      const std::string s = util::ascii_lower(util::trim(value_text(*seg)));
      if (!s.empty() && s != "equity") continue;
    }
    ScripRow row;
    row.code = std::move(code);
    row.ticker = member_text(*el, "scrip_id");
    row.name = member_text(*el, "Scrip_Name");
    if (row.name.empty()) row.name = member_text(*el, "Issuer_Name");
    row.status = member_text(*el, "Status");
    row.grp = member_text(*el, "GROUP");
    row.isin = member_text(*el, "ISIN_NUMBER");
    out.push_back(std::move(row));
  }
  return out;
}

// Reads the same answers as parse_scrips but does not look at the segment. An element needs both a
// code and an industry to give a row, so a blank industry is not passed on to the store.
std::vector<IndustryRow> parse_industries(const nlohmann::ordered_json& answer) {
  std::vector<IndustryRow> out;
  for (const Json* el : elements(answer)) {
    std::string code = read_code(*el);
    std::string industry = member_text(*el, "INDUSTRY");
    if (code.empty() || industry.empty()) continue;
    out.push_back({std::move(code), std::move(industry)});
  }
  return out;
}

// Reads one price-history CSV into bars in ascending date order, one per date. Rows that lack a
// readable date or price are skipped; a wrong header throws, which _fetch turns into an "error"
// outcome.
bars::BarFrame parse_price_csv(std::string_view bytes) {
  std::string text = util::to_valid_utf8(bytes);
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  // Counts the bytes of the leading byte-order marks, of which there may be several. Left in
  // place, they would be part of the first column name and the "Date" test would fail.
  std::size_t skip = 0;
  while (std::string_view(text).substr(skip, BOM.size()) == BOM) skip += BOM.size();
  util::ReadOptions opt;
  opt.strip_bom = false;
  const util::CsvTable t = util::read_table(std::string_view(text).substr(skip), opt);
  const util::Record header = t.header();
  // The first column name tells a price file from some other answer sent with status 200, such as
  // an HTML page.
  if (header.empty() || util::trim_view(header[0]) != "Date") throw NotPriceFile();
  // A header without rows is a valid, empty history. This comes before the column lookups, so such
  // a file need not have the price columns.
  if (t.rows().empty()) return bars::BarFrame{};

  auto column = [&header](const char* name) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (util::trim_view(header[i]) == name) return i;
    }
    throw std::runtime_error(fmt::format("BSE price-history CSV has no column \"{}\"", name));
  };
  const std::size_t co = column("Open Price"), ch = column("High Price"), cl = column("Low Price"),
                    cc = column("Close Price"), cv = column("No.of Shares");

  struct Row {
    std::int64_t d;
    double o, h, l, c;
    std::int64_t v;
  };
  std::vector<Row> rows;
  std::set<std::int64_t> seen;
  for (const util::Record cells : t.rows()) {
    // A row shorter than the header reads as having empty cells at its end.
    auto cell = [&cells](std::size_t i) { return i < cells.size() ? cells[i] : std::string_view(); };
    const auto d = date_cell(cell(0));
    const auto o = util::parse_price_cell(cell(co)), h = util::parse_price_cell(cell(ch)), l = util::parse_price_cell(cell(cl)),
               c = util::parse_price_cell(cell(cc));
    // Only the close must be above zero; an open, high or low of 0 passes. Written as !(c > 0),
    // the test also drops a close that is not a number.
    if (!d || !o || !h || !l || !c || !(*c > 0)) continue;
    // An unreadable volume leaves 0 and does not cost the row its prices.
    std::int64_t v = 0;
    // Fractions are dropped; a volume beyond the integer range counts as unreadable.
    if (auto vv = util::parse_price_cell(cell(cv)); vv && std::fabs(*vv) < 9.2e18) v = static_cast<std::int64_t>(*vv);
    // The first usable row of a date wins. The date is noted only after the price checks, so a bad
    // row does not shut out a good one for the same day further down.
    if (!seen.insert(*d).second) continue;
    rows.push_back({*d, *o, *h, *l, *c, v});
  }
  // _check_overlap and run() search the dates by std::lower_bound, which needs them ascending.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.d < b.d; });

  std::vector<std::int64_t> dv, vv;
  std::vector<double> ov, hv, lv, cvv;
  for (const auto& r : rows) {
    dv.push_back(r.d);
    ov.push_back(r.o);
    hv.push_back(r.h);
    lv.push_back(r.l);
    cvv.push_back(r.c);
    vv.push_back(r.v);
  }
  return bars::BarFrame{std::move(dv), std::move(ov), std::move(hv), std::move(lv), std::move(cvv), std::move(vv)};
}

// A count that was not set is left out, while a count of 0 is written. A default result, as
// returned on an early stop, gives {}.
nlohmann::ordered_json to_json(const BackfillResult& r) {
  Json j = Json::object();
  if (r.stocks) j["stocks"] = *r.stocks;
  if (r.rows) j["rows"] = *r.rows;
  if (r.mismatched) j["mismatched"] = *r.mismatched;
  return j;
}

// ---- Backfill --------------------------------------------------------------------------------

Backfill::Backfill(RunContext& run) : r(run), store(*run.store) {}

// Asks for the scrip lists that are due and stores their scrips and industries. Returns the number
// of rows read, which may count a code twice, or 0 when nothing was due or the run was stopped.
int Backfill::refresh_scrip_list() {
  const std::int64_t today = util::local_now(r.clock->wall()).date;
  const std::string last = store.get_meta(META_LIST_DATE, "").value_or("");
  const auto last_date = iso_date(last);
  const bool fresh = last_date && util::days_between(*last_date, today) < REFRESH_DAYS;

  // Between two full asks only the lists that went unanswered are asked again, so that one
  // list that keeps failing does not repeat all 72 requests on every run.
  std::vector<ListJob> jobs;
  bool full = false;
  if (fresh) {
    jobs = stored_failed_jobs(store);
    // With no failed list left and the done mark set, nothing is due. Without the mark, the empty
    // job list leads to a full ask below.
    if (jobs.empty() && store.get_meta(META_LIST_DONE, "").value_or("") == "2") return 0;
  }
  if (jobs.empty()) {
    jobs = all_jobs();
    full = true;
  }

  nse_client::NSEClient& client = r.thread_client();
  std::vector<ScripRow> rows;
  std::vector<std::string> failed;
  const int n = static_cast<int>(jobs.size());
  for (int i = 0; i < n; ++i) {
    // Stopping here leaves the scrips and the meta values unwritten, so the next run finds the
    // same lists due. Industries of the answers already read stay saved.
    if (r.stop->is_set()) return 0;
    if (r.progress) r.progress("BSE stock list (incl. delisted)", i, n);
    std::optional<Json> answer;
    try {
      // The constant counts tries, the argument counts repeats after the first, hence the minus
      // one.
      answer = client.get_json(scrip_list_url(jobs[i].status, jobs[i].group), SCRIP_LIST_TRIES - 1);
    } catch (const Cancelled&) {
      return 0;
    }
    if (!answer) {
      failed.push_back(jobs[i].key());
      continue;
    }
    auto got = parse_scrips(*answer);
    rows.insert(rows.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    store.save_industries(parse_industries(*answer));
  }
  store.save_scrips(rows);

  Json still = Json::array();
  for (const auto& key : failed) still.push_back(key);
  // Replaces the earlier list: after a partial ask it holds only the jobs that failed again, and
  // "" when none did.
  store.set_meta(META_LIST_FAILED, failed.empty() ? "" : still.dump());
  if (failed.empty()) store.set_meta(META_LIST_DONE, "2");
  // Only a full ask moves the date. If a partial one did, lists that keep failing could put off
  // the next full refresh again and again.
  if (full) store.set_meta(META_LIST_DATE, iso_text(today));

  std::set<std::string> codes;
  for (const auto& row : rows) codes.insert(row.code);
  log().info("BSE scrip list: {} equity scrips ({} list requests failed)", codes.size(), failed.size());
  return static_cast<int>(rows.size());
}

// Codes still to fetch, sorted: those of the scrip list and those seen in the store, less the ones
// already marked done. A stock first seen more than LATE_DAYS after cutoff is left out, as its
// first bar is too late for the stored days to have simply continued an older history. A code
// never seen counts as 0 and so stays in.
std::vector<std::string> Backfill::pending(std::int64_t cutoff) {
  const auto first_seen = store.first_seen();
  const std::int64_t late = util::add_days(cutoff, LATE_DAYS);
  std::set<std::string> candidates;
  for (auto& code : store.scrip_codes()) candidates.insert(std::move(code));
  for (const auto& [symbol, first] : first_seen) candidates.insert(symbol);
  const auto done = store.backfill_done();
  std::vector<std::string> out;
  for (const auto& code : candidates) {
    if (done.count(code)) continue;
    auto it = first_seen.find(code);
    if ((it == first_seen.end() ? 0 : it->second) <= late) out.push_back(code);
  }
  return out;
}

// Runs on a pool thread and touches the run's stop flag and that thread's client, not the store.
// Blocked is not caught here: it passes through the pool to run(), which ends the pass.
FetchOutcome Backfill::_fetch(const std::string& code, std::int64_t start, std::int64_t cutoff) {
  if (r.stop->is_set()) return {code, "skipped", std::nullopt};
  nse_client::Fetched got;
  try {
    nse_client::NSEClient& client = r.thread_client();
    // The range runs OVERLAP_DAYS past cutoff so that the file shares days with the store for
    // _check_overlap to compare.
    got = client.get(price_history_url(code, start, util::add_days(cutoff, OVERLAP_DAYS)), _retries - 1);
  } catch (const Cancelled&) {
    return {code, "skipped", std::nullopt};
  }
  // Not found and an empty answer both mean that BSE has no history for the code. That is recorded
  // as "none", apart from "error".
  if (got.status == 404 || (got.status == 200 && (!got.body || got.body->empty())))
    return {code, "none", std::nullopt};
  if (got.status != 200) return {code, "error", std::nullopt};
  try {
    return {code, "ok", parse_price_csv(*got.body)};
  } catch (const std::exception& e) {
    log().warning("BSE history for {} unreadable: {}", code, e.what());
    return {code, "error", std::nullopt};
  }
}

// Compares the file's closes from cutoff on with the stored ones, to tell whether both are the
// same stock on the same price basis. Returns whether to accept the file and how many days were
// compared; with no day in common there is no evidence against it, so it is accepted with 0.
// REQUIRES: table dates ascending.
std::pair<bool, std::int64_t> Backfill::_check_overlap(const std::string& code, const bars::BarFrame& table,
                                                       std::int64_t cutoff) {
  const auto from = static_cast<std::size_t>(
      std::lower_bound(table.d.begin(), table.d.end(), cutoff) - table.d.begin());
  if (from >= table.size()) return {true, 0};
  const auto stored = store.closes(code, table.d[from], table.d.back());
  std::map<std::int64_t, double> by_date;
  for (const auto& dc : stored) by_date.emplace(dc.date, dc.close);
  std::int64_t shared = 0, bad = 0;
  for (std::size_t i = from; i < table.size(); ++i) {
    auto it = by_date.find(table.d[i]);
    if (it == by_date.end()) continue;
    ++shared;
    const double s = it->second;
    // The difference is taken relative to the stored close. A stored close of 0 counts as a
    // mismatch and is tested first to avoid the division.
    if (s == 0 || std::fabs(table.c[i] - s) / s > MISMATCH_TOLERANCE) ++bad;
  }
  if (shared == 0) return {true, 0};
  // Accepted only when fewer than half of the shared days disagree: 2 of 5 passes (4 < 5), 2 of 4
  // does not (4 < 4 is false).
  return {2 * bad < shared, shared};
}

// Makes one pass over the pending codes and stores the bars dated before cutoff. An outcome of
// "skipped" writes nothing, so that code stays pending.
BackfillResult Backfill::run(std::int64_t start, std::int64_t cutoff) {
  refresh_scrip_list();
  if (r.stop->is_set()) return {};
  const std::vector<std::string> codes = pending(cutoff);
  const int n = static_cast<int>(codes.size());
  if (n == 0) return {.stocks = 0, .rows = std::nullopt, .mismatched = std::nullopt};

  // A pass is a retry once an earlier one ran to its end and recorded codes. It uses its own
  // number of tries and a time limit, and a refusal during it is logged instead of thrown.
  const bool retry = store.get_meta(META_PASS, "").value_or("") == "1" && store.backfill_stats().codes >= 1;
  // Must be set before the pool is built, as the workers read it without a lock.
  _retries = retry ? RETRY_PASS_TRIES : FIRST_PASS_TRIES;
  const double deadline = retry ? r.clock->monotonic() + RETRY_BUDGET : 0.0;  // only a retry pass has one
  log().info("BSE history before {}: {} stocks to fetch{}", iso_text(cutoff), n,
             retry ? " (retrying earlier failures)" : "");
  if (r.progress) r.progress(fmt::format("BSE older history: {} stocks", n), 0, n);

  const auto groups = store.scrip_groups();
  std::int64_t stocks = 0, rows = 0, mismatched = 0;
  int done = 0;
  std::exception_ptr blocked;

  FetchPool pool(std::max(1, r.threads), codes,
                 [this, start, cutoff](const std::string& code) { return _fetch(code, start, cutoff); });
  try {
    // Takes one result per code even after a stop: _fetch then returns "skipped" at once, so the
    // remaining calls of next() still get an answer.
    for (int k = 0; k < n; ++k) {
      FetchPool::Done d = pool.next();
      if (d.error) {
        try {
          std::rethrow_exception(d.error);
        } catch (const Blocked&) {
          // The refusal is kept for after the loop, and the stop flag keeps further codes from
          // being asked. Other exceptions pass this handler and reach the outer catch.
          blocked = d.error;
          r.stop->set();
          continue;
        }
      }
      ++done;
      FetchOutcome& o = *d.outcome;
      if (o.status == "ok") {
        const bars::BarFrame& table = *o.table;
        const auto [accepted, shared] = _check_overlap(o.code, table, cutoff);
        // Index of the first bar on or after cutoff. With dates 1, 2, 5 and a cutoff of 3 it is 2,
        // so two bars are kept; the later ones served only for the comparison.
        const auto cut_at = static_cast<std::size_t>(
            std::lower_bound(table.d.begin(), table.d.end(), cutoff) - table.d.begin());
        const bars::BarFrame old = bars::take(table, 0, cut_at);
        const auto old_rows = static_cast<std::int64_t>(old.size());
        if (!accepted) {
          ++mismatched;
          store.mark_backfill(o.code, "mismatch", old_rows, false);
        } else {
          store.save_backfill(o.code, series_for(groups, o.code), old, false);
          // A file with no bar before cutoff is still saved as done, but does not count as a stock
          // with older data.
          if (old_rows > 0) ++stocks;
          rows += old_rows;
        }
      } else if (o.status == "none") {
        store.mark_backfill(o.code, "none", 0, false);
      } else if (o.status == "error") {
        store.backfill_error(o.code, false);
      }
      // A stop already set (the user's Stop, a refusal) is not a time-out: it must not be
      // cleared at the end of the pass.
      if (retry && !_timed_out && r.clock->monotonic() > deadline && !r.stop->is_set()) {
        log().info("BSE older history: time limit reached; the rest is retried next week");
        r.stop->set();
        _timed_out = true;
      }
      if (done % COMMIT_EVERY == 0) {
        store.commit();
        if (r.progress)
          r.progress(fmt::format("BSE history before {}: {} of {} stocks", util::year_of(cutoff), done, n), done, n);
      }
    }
  } catch (...) {
    // Lets no new fetch start and waits for the running ones, then commits what was stored so far
    // before the error goes on.
    pool.shutdown();
    try {
      store.commit();
    } catch (...) {
      // The pass's own error is the one to report.
    }
    throw;
  }
  pool.shutdown();
  store.commit();

  if (_timed_out) {
    // The pass raised the flag itself, so it is lowered for whatever the run does next.
    r.stop->clear();
  } else if (blocked) {
    // On a first pass the refusal goes to the caller and the stop flag stays set.
    if (!retry) std::rethrow_exception(blocked);
    try {
      std::rethrow_exception(blocked);
    } catch (const Blocked& e) {
      log().warning("BSE older history: BSE refused ({}); retried later", e.what());
    }
    r.stop->clear();
  } else if (!r.stop->is_set()) {
    // Reached only when the pass was not stopped, timed out or refused. From then on, codes still
    // pending are handled as a retry pass.
    store.set_meta(META_PASS, "1");
  }

  log().info("BSE history: {} stocks with older data, {} rows, {} rejected (mismatch)", stocks, rows, mismatched);
  return {.stocks = stocks, .rows = rows, .mismatched = mismatched};
}

// Entry point. Returns an empty result when the run is not for BSE, is stopped, has no good day
// stored yet, has a history floor of 0, or starts no earlier than the first good day. That day is
// the cutoff: bars are filled in from the start date up to the day before it.
BackfillResult backfill_history(RunContext& run) {
  if (run.x != "BSE" || run.stop->is_set()) return {};
  const auto first = run.store->first_ok_day();
  if (!first || run.history_floor == 0) return {};
  const auto start = iso_date(run.start_date);
  if (!start) throw std::invalid_argument(fmt::format("BSE start date is not a YYYY-MM-DD date: \"{}\"", run.start_date));
  if (*start >= *first) return {};
  try {
    Backfill b(run);
    return b.run(*start, *first);
  } catch (const Cancelled&) {
    // A cancelled request ends the backfill quietly; other exceptions, Blocked among them, go on
    // to the caller.
    return {};
  }
}

}  // namespace kestrix::bse_history
