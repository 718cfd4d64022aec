// The export's preparation of its per-stock loop (export token, recent bars, text writes), the
// writing of the stocks' text files, and the per-stock values the loop asks for (company name,
// stored span, signature).
#include <openssl/rand.h>

#include <algorithm>
#include <thread>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/machine.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

namespace ascii = exporters::ascii;
namespace fs = std::filesystem;

// The trimmed ASCII text of the token file; nothing when it cannot be read or is not ASCII.
std::optional<std::string> read_token(const fs::path& path) {
  try {
    const std::string text = util::read_file(path);
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return std::nullopt;
    return util::trim(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int worker_count(const config::Settings& s) { return std::max(1, s.export_workers); }

int reader_threads(const config::Settings& s, std::size_t stocks) {
  const int workers = worker_count(s);
  if (workers <= 1 || stocks <= POOL_AFTER) return 0;
  // Reading a history from the database costs about a quarter more than writing its files, and
  // a full export keeps every core busy with the two: the readers take a little over half the
  // cores this process may run on, and one more to take a core the writers leave while they
  // wait (on two cores, one reader alone held the export back by a third).
  return std::clamp((platform::usable_cores() * 11 + 10) / 20 + 1, 2, MAX_READERS);
}

// ---- Per-stock values ------------------------------------------------------------------------

const std::string& ExportRun::name_of(store::Store& store, const std::string& key) {
  // Read all at the first ask: the loop asks for nearly every stock.
  if (!names_read) {
    names_cache = store.names_all();
    names_read = true;
  }
  auto it = names_cache.find(key);
  if (it == names_cache.end()) it = names_cache.emplace(key, key).first;
  return it->second;
}

std::pair<std::int64_t, std::int64_t> ExportRun::span(const std::string& key) const {
  std::optional<std::int64_t> first, last;
  for (const auto& piece : pieces.at(key)) {
    const auto it = ranges.find(piece.symbol);
    if (it == ranges.end()) continue;
    const std::int64_t lo = std::max(it->second.first, piece.from);
    const std::int64_t hi = std::min(it->second.last, piece.to - 1);
    first = first ? std::min(*first, lo) : lo;
    last = last ? std::max(*last, hi) : hi;
  }
  if (!first) throw std::logic_error("span of a stock without stored bars: " + key);
  return {*first, *last};
}

std::string export_signature(const corpactions::ExDateFactors& events, std::int64_t first, std::int64_t last,
                             const std::vector<corpactions::SymbolPiece>& pieces, const std::string& sym) {
  nlohmann::ordered_json ev = nlohmann::ordered_json::array(), ps = nlohmann::ordered_json::array();
  for (const auto& [date, factor] : events)
    if (date > first && date <= last) ev.push_back({date, factor});
  for (const auto& piece : pieces) ps.push_back({piece.symbol, piece.from, piece.to});
  return util::dump(nlohmann::ordered_json{ev, ps, sym});
}

namespace {
constexpr std::string_view UNWRITTEN = "unwritten:";
constexpr std::string_view UNWRITTEN_NT8 = "unwritten nt8:";
}  // namespace

std::string unwritten_signature(const std::string& sig, bool nt8) {
  return std::string(nt8 ? UNWRITTEN_NT8 : UNWRITTEN) + sig;
}

std::optional<Unwritten> parse_unwritten(std::string_view stored) {
  if (stored.empty()) return Unwritten{};
  for (const bool nt8 : {false, true}) {
    const std::string_view mark = nt8 ? UNWRITTEN_NT8 : UNWRITTEN;
    if (stored.starts_with(mark)) return Unwritten{std::string(stored.substr(mark.size())), nt8};
  }
  return std::nullopt;
}

std::string new_export_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the export token");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// ---- Preparation of the per-stock loop ---------------------------------------------------------

void Runner::_export_prepare(ExportRun& e) {
  e.notes_ready = store->get_meta("notes_ready") == std::string("1") && !e.full;
  e.cutoff = store->recent_day(static_cast<int>(exporters::nt8::DAILY_BARS));
  e.token_file = p.review_dir / TOKEN_FILE;
  e.tok = store->get_meta("export_clean").value_or("");
  if (e.tok.empty()) e.tok = "0";
  e.clean = e.tok != "0" && read_token(e.token_file) == e.tok;
  // From here until a clean end the files may differ from what the token stood for.
  store->set_meta("export_clean", "0");
  e.writes = std::make_unique<TextWrites>(e, s, x);
}

void Runner::_export_recent(ExportRun& e) {
  if (!e.notes_ready || e.states.empty()) return;
  store->ensure_ranges();
  // With reader threads, each reads a run of symbols on a connection of its own; past three
  // they only wait on each other for the system's page reads.
  std::vector<std::unique_ptr<store::BarReader>> readers;
  std::vector<sqlite3*> cons = {store->con()};
  try {
    for (int i = 1; i < std::min(reader_threads(s, e.symbols.size()), 3); ++i) {
      readers.push_back(std::make_unique<store::BarReader>(store->path()));
      cons.push_back(readers.back()->con());
    }
  } catch (const store::StoreError& err) {  // fewer readers then
    log().debug("{}: reading recent bars on fewer connections: {}", x, err.what());
  }
  e.recent_all = std::make_unique<bars::RecentBars>(cons, e.cutoff, s.series);
}

// ---- Text writes -------------------------------------------------------------------------------

TextWrites::TextWrites(const ExportRun& e, const config::Settings& s, std::string_view x)
    : e_(e), s_(s), workers_(worker_count(s)) {
  if (workers_ > 1 && e.symbols.size() > POOL_AFTER) {
    pool_ = std::make_unique<CompletionPool<bool>>(workers_, util::ascii_lower(x) + "-wr");
    sem_ = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(QUEUED_PER_WORKER) * workers_);
  }
}

TextWrites::~TextWrites() {
  try {
    finish();
  } catch (...) {
    // Only finish's caller learns of a failed write; a destructor must not throw.
  }
}

bars::Bars TextWrites::newer(std::string_view fmt, const bars::Bars& part, bool append, const TextEnds& ends) const {
  if (!append || e_.clean) return part;
  const std::optional<std::int64_t> day = ends.of(fmt);
  if (!day) return part;
  return bars::after(part, *day);
}

void TextWrites::write_text(const std::string& sym, const bars::Bars& part, bool append, const Failed& failed,
                            TextFormats only, const TextEnds& ends) const {
  // A folder that refuses one format must not cost the stock its other formats' files.
  for (std::string_view fmt : TEXT_ORDER) {
    if (!(only & text_bit(fmt)) || !ticked(e_.fmts, fmt) || (fmt == "nt8" && !e_.nt)) continue;
    const bars::Bars b = newer(fmt, part, append, ends);
    if (b.empty()) continue;
    try {
      if (fmt == "csv") ascii::write_csv(e_.dirs.at("csv"), sym, b, append);
      if (fmt == "nt8") e_.nt->write(sym, b, append);
      if (fmt == "amibroker") ascii::write_amibroker(e_.dirs.at("amibroker"), sym, b, append);
      if (fmt == "corvtool") ascii::write_corvtool(e_.dirs.at("corvtool"), sym, b, s_.corvtool, append);
    } catch (const std::system_error& err) {
      failed(fmt, e_.path(fmt, sym, s_), err);
    }
  }
}

bool held_open(const std::error_code& code) {
  return code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

void TextWrites::_record(FileFailure failure, const std::string& line) {
  bool show = false;
  {
    std::lock_guard lock(mu_);
    show = logged_ < UNWRITTEN_LINES;
    if (show) ++logged_;
    failures_.push_back(std::move(failure));
  }
  if (show) log().warning("{}", line);
}

void TextWrites::record(const std::string& sym, std::string_view fmt, const fs::path& file,
                        const std::system_error& err, std::string line) {
  _record({seq_++, sym, std::string(fmt), file, err.code(), held_open(err.code())}, line);
}

void TextWrites::_write_one(std::uint64_t seq, const std::string& sym, const bars::Bars& part, bool append,
                            TextFormats only, const TextEnds& ends) {
  write_text(
      sym, part, append,
      [&](std::string_view fmt, const fs::path& file, const std::system_error& err) {
        _record({seq, sym, std::string(fmt), file, err.code(), held_open(err.code())},
                fmt::format("Could not write {}: {}", sym, err.what()));
      },
      only, ends);
}

void TextWrites::submit_write(const std::string& sym, bars::Bars part, bool append, TextFormats only,
                              const TextEnds& ends) {
  const std::uint64_t seq = seq_++;
  if (!pool_) {
    _write_one(seq, sym, part, append, only, ends);
    return;
  }
  batch_rows_ += part.size();
  batch_.push_back({seq, sym, std::move(part), append, only, ends});
  if (batch_rows_ >= BATCH_ROWS || batch_.size() >= BATCH_STOCKS) _hand_over();
}

void TextWrites::_hand_over() {
  if (batch_.empty()) return;
  sem_->acquire();
  pool_->submit([this, batch = std::move(batch_)] {
    struct Release {
      std::counting_semaphore<>& sem;
      ~Release() { sem.release(); }
    } release{*sem_};
    // One stock's error does not keep the others of the batch from being written.
    std::exception_ptr first;
    for (const auto& q : batch) {
      try {
        _write_one(q.seq, q.sym, q.part, q.append, q.only, q.ends);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
    return true;
  });
  batch_.clear();
  batch_rows_ = 0;
}

void TextWrites::finish() {
  if (pool_) {
    _hand_over();
    // Every queued write runs, also after Stop: the pool's shutdown would drop those not started.
    while (pool_->outstanding() > 0) {
      auto outcome = pool_->next();
      if (outcome.error && !first_error_) first_error_ = outcome.error;
    }
    pool_->shutdown();
    pool_.reset();
  }
  if (!finished_) {
    finished_ = true;
    std::stable_sort(failures_.begin(), failures_.end(),
                     [](const FileFailure& a, const FileFailure& b) { return a.seq < b.seq; });
    if (failures_.size() > logged_) log().warning("... and {} more", util::thousands(static_cast<std::int64_t>(failures_.size() - logged_)));
    std::set<std::string_view> seen;
    for (const auto& f : failures_)
      if (f.held_open && seen.insert(f.sym).second) locked_files_.push_back(f.sym);
  }
  if (first_error_) std::rethrow_exception(std::exchange(first_error_, nullptr));
}

}  // namespace kestrix::pipeline
