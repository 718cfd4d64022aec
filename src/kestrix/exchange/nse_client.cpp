#include "kestrix/exchange/nse_client.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::nse_client {
namespace {

logging::Logger log_() { return logging::get("kestrix.nse_client"); }

std::string _host(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  std::string base = (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string _mon(std::int64_t d) { return util::ascii_upper(util::format_date(d, "%b")); }

std::vector<std::string> _choose(std::int64_t d, std::int64_t switch_day, std::string old_form,
                                 std::string new_form) {
  bool after = d >= switch_day;
  std::string primary = after ? std::move(new_form) : std::move(old_form);
  std::string other = after ? std::move(old_form) : std::move(new_form);
  if (std::abs(util::days_between(switch_day, d)) <= 14) return {primary, other};
  return {primary};
}

}  // namespace

// ---- Download addresses -----------------------------------------------------------------

std::string WWW() { return _host(ENV_WWW, DEFAULT_WWW); }
std::string ARCHIVES() { return _host(ENV_ARCHIVES, DEFAULT_ARCHIVES); }
std::string BSE_WWW() { return _host(ENV_BSE_WWW, DEFAULT_BSE_WWW); }
std::string BSE_API() { return _host(ENV_BSE_API, DEFAULT_BSE_API); }
std::string SYMBOL_CHANGE_URL() { return ARCHIVES() + "/content/equities/symbolchange.csv"; }

std::string old_bhavcopy_url(std::int64_t d) {
  std::string mon = _mon(d);
  return fmt::format("{}/content/historical/EQUITIES/{}/{}/cm{}{}{}bhav.csv.zip", ARCHIVES(),
                     util::format_date(d, "%Y"), mon, util::format_date(d, "%d"), mon,
                     util::format_date(d, "%Y"));
}

std::string udiff_bhavcopy_url(std::int64_t d) {
  return fmt::format("{}/content/cm/BhavCopy_NSE_CM_0_0_0_{}_F_0000.csv.zip", ARCHIVES(),
                     util::format_date(d, "%Y%m%d"));
}

std::string bse_old_bhavcopy_url(std::int64_t d) {
  return fmt::format("{}/download/BhavCopy/Equity/EQ{}_CSV.ZIP", BSE_WWW(),
                     util::format_date(d, "%d%m%y"));
}

std::string bse_udiff_bhavcopy_url(std::int64_t d) {
  return fmt::format("{}/download/BhavCopy/Equity/BhavCopy_BSE_CM_0_0_0_{}_F_0000.CSV", BSE_WWW(),
                     util::format_date(d, "%Y%m%d"));
}

std::vector<std::string> bhavcopy_urls(std::int64_t d) {
  return _choose(d, UDIFF_START, old_bhavcopy_url(d), udiff_bhavcopy_url(d));
}

std::vector<std::string> bse_bhavcopy_urls(std::int64_t d) {
  return _choose(d, BSE_UDIFF_START, bse_old_bhavcopy_url(d), bse_udiff_bhavcopy_url(d));
}

std::string corp_actions_url(std::int64_t start, std::int64_t end) {
  return fmt::format("{}/api/corporates-corporateActions?index=equities&from_date={}&to_date={}",
                     WWW(), util::format_date(start, "%d-%m-%Y"), util::format_date(end, "%d-%m-%Y"));
}

std::string bse_corp_actions_url(std::int64_t start, std::int64_t end) {
  return fmt::format(
      "{}/DefaultData/w?Fdate={}&Purposecode=&TDate={}&ddlcategorys=E&ddlindustrys=&scripcode="
      "&segment=0&strSearch=S",
      BSE_API(), util::format_date(start, "%Y%m%d"), util::format_date(end, "%Y%m%d"));
}

bool floor_valid(const nlohmann::ordered_json& meta) {
  if (!meta.is_object() || !meta.contains("scheme")) return true;
  const auto& scheme = meta["scheme"];
  // Flags are not numbers here, although JSON readers of some languages compare them as such.
  if (!scheme.is_number()) return false;
  return scheme.get<double>() == static_cast<double>(ARCHIVE_SCHEME);
}

// ---- Request pacing gate ----------------------------------------------------------------

RateGate::RateGate(double interval, std::shared_ptr<util::Event> cancel, platform::Clock& clock,
                   std::optional<std::uint64_t> seed)
    : min_interval_(std::max(0.05, std::isnan(interval) ? 0.05 : interval)),
      cancel_(cancel ? std::move(cancel) : std::make_shared<util::Event>()),
      clock_(clock),
      interval_(min_interval_),
      rng_(seed ? *seed : std::random_device{}()) {}

double RateGate::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void RateGate::wait() {
  // Pacing spares the exchange; a run that cannot reach it spares it nothing by waiting.
  if (unreachable()) {
    if (cancel_->is_set()) throw Cancelled();
    return;
  }
  double start;
  {
    std::lock_guard lock(mu_);
    double now = clock_.monotonic();
    start = std::max(now, next_);
    double jitter = std::uniform_real_distribution<double>(0.0, 0.3 * interval_)(rng_);
    next_ = start + interval_ + jitter;
  }
  sleep(start - clock_.monotonic());
}

void RateGate::ok() {
  std::lock_guard lock(mu_);
  ++ok_streak_;
  if (ok_streak_ >= 20 && interval_ > min_interval_) {
    interval_ = std::max(min_interval_, 0.8 * interval_);
    ok_streak_ = 0;
  }
}

bool RateGate::penalise(double pause) {
  std::lock_guard lock(mu_);
  ok_streak_ = 0;
  double now = clock_.monotonic();
  next_ = std::max(next_, now + pause);
  if (now < penalty_until_) return true;
  bool slowest = interval_ >= MAX_INTERVAL;
  interval_ = std::min(MAX_INTERVAL, 2 * interval_);
  penalty_until_ = now + pause;
  log_().warning("NSE pushed back - slowing to one request per {:.2f}s", interval_);
  return !slowest;
}

void RateGate::answered() {
  std::lock_guard lock(reach_mu_);
  if (answered_) return;
  answered_ = true;
  reach_cv_.notify_all();
}

bool RateGate::ever_answered() const {
  std::lock_guard lock(reach_mu_);
  return answered_;
}

bool RateGate::unreachable() const {
  std::lock_guard lock(reach_mu_);
  return unreachable_ && !answered_;
}

bool RateGate::retry_unreached() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(reach_mu_);
  for (;;) {
    if (answered_ || probe_ == me) return true;
    if (unreachable_) return false;
    if (!probe_) {
      probe_ = me;
      return true;
    }
    if (cancel_->is_set()) throw Cancelled();
    // The probe sleeps on the gate's clock; this waits on real time for its verdict.
    reach_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void RateGate::end_unreached(bool reached) {
  std::lock_guard lock(reach_mu_);
  if (probe_ != std::this_thread::get_id()) return;
  probe_.reset();
  if (!reached && !answered_) unreachable_ = true;
  reach_cv_.notify_all();
}

void RateGate::sleep(double seconds) {
  double end = clock_.monotonic() + seconds;
  for (;;) {
    if (cancel_->is_set()) throw Cancelled();
    double left = end - clock_.monotonic();
    if (!(left > 0)) return;
    clock_.sleep(std::min(0.5, left), cancel_.get());
  }
}

// ---- Memory of the answers in flight -----------------------------------------------------

BodyBudget::BodyBudget(std::size_t bytes) : limit_(bytes) {}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BodyBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

BodyBudget::Take BodyBudget::take(std::size_t n, std::thread::id holder, const util::Event* cancel,
                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Only a thread that holds room and is not waiting itself can give room back.
  auto someone_can_give = [&] {
    for (const auto& [t, count] : holders_)
      if (t != holder && count > 0 && !waiting_.count(t)) return true;
    return false;
  };
  bool waiting = false;
  auto stop_waiting = [&] {
    if (!waiting) return;
    if (--waiting_[holder] == 0) waiting_.erase(holder);
    cv_.notify_all();
  };
  for (;;) {
    if (n <= limit_ - used_) {
      stop_waiting();
      used_ += n;
      peak_ = std::max(peak_, used_);
      return Take::ok;
    }
    Take give_up = Take::no_room;
    if (cancel != nullptr && cancel->is_set()) give_up = Take::cancelled;
    if (give_up == Take::no_room && someone_can_give() && std::chrono::steady_clock::now() < deadline) {
      if (!waiting) {
        waiting = true;
        ++waiting_[holder];
        cv_.notify_all();  // the other waiters look again: this thread gives nothing back now
      }
      cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      continue;
    }
    stop_waiting();
    return give_up;
  }
}

void BodyBudget::hold(std::thread::id holder) {
  std::lock_guard lock(mu_);
  ++holders_[holder];
}

void BodyBudget::give(std::size_t n, std::thread::id holder, bool last) {
  std::lock_guard lock(mu_);
  used_ -= std::min(n, used_);
  if (last && --holders_[holder] <= 0) holders_.erase(holder);
  cv_.notify_all();
}

BodyLease::BodyLease(std::shared_ptr<BodyBudget> budget)
    : budget_(std::move(budget)), holder_(std::this_thread::get_id()) {}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : budget_(std::move(other.budget_)), holder_(other.holder_), held_(std::exchange(other.held_, 0)) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    holder_ = other.holder_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

BodyLease::~BodyLease() { release(); }

BodyLease::Take BodyLease::grow(std::size_t n, const util::Event* cancel,
                                std::chrono::steady_clock::time_point deadline) {
  if (!budget_ || n == 0) return Take::ok;
  // Registered as a holder first, so that the others count on this room coming back.
  if (held_ == 0) budget_->hold(holder_);
  const Take t = budget_->take(n, holder_, cancel, deadline);
  if (t == Take::ok)
    held_ += n;
  else if (held_ == 0)
    budget_->give(0, holder_, true);
  return t;
}

void BodyLease::shrink(std::size_t n) {
  if (!budget_ || n == 0) return;
  n = std::min(n, held_);
  held_ -= n;
  budget_->give(n, holder_, held_ == 0);
}

void BodyLease::release() { shrink(held_); }

// ---- Exchange HTTP client ---------------------------------------------------------------

namespace {

// Blocks from this size up come straight from the system and go back to it when freed. The
// allocator would otherwise raise the size by itself after each large free and keep freed
// blocks of up to 32 MiB per thread, so that a run's refused bodies (see BodyBudget) stayed
// resident long after they were dropped. Set once per process, before the first body.
constexpr int SYSTEM_BLOCK_BYTES = 4 << 20;

void _large_blocks_to_the_system() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, SYSTEM_BLOCK_BYTES); });
}

void _curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("could not initialise the HTTPS library");
    }
  });
}

// The room a body without a declared size gets first; it doubles from there.
constexpr std::size_t FIRST_BODY_ROOM = std::size_t{64} << 10;

}  // namespace

// The body being received, its limit and its room in the run's budget. Outside the file's
// unnamed namespace: a session holds one.
struct BodySink {
  CURL* curl = nullptr;
  std::string text;
  std::size_t room = 0;  // the capacity of text that lease pays for
  BodyLease lease;
  std::size_t limit = MAX_BODY_BYTES;
  const util::Event* cancel = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool over = false;     // the body passed the limit
  bool no_room = false;  // the budget had no room for it
  bool cancelled = false;

  // Starts a new body with a new lease on budget.
  void start(std::shared_ptr<BodyBudget> budget, double seconds) {
    drop();
    lease = BodyLease(std::move(budget));
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    over = no_room = cancelled = false;
  }
  // Frees the body's memory and gives its room back.
  void drop() {
    std::string().swap(text);
    room = 0;
    lease.release();
  }
};

namespace {

// Moves the body into a buffer of at least `need` bytes whose room the lease has paid for:
// twice the room so far (the declared size, the first time), within the limit. While the
// bytes move both buffers are paid for. False when the budget has no room (or the run stops).
bool _make_room(BodySink& sink, std::size_t need) {
  std::size_t next = std::max(need, std::min(sink.limit, std::max(2 * sink.room, FIRST_BODY_ROOM)));
  curl_off_t declared = -1;
  if (sink.room == 0 && curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared > 0 && static_cast<std::uint64_t>(declared) <= sink.limit)
    next = std::max(need, static_cast<std::size_t>(declared));
  switch (sink.lease.grow(next, sink.cancel, sink.deadline)) {
    case BodyLease::Take::ok: break;
    case BodyLease::Take::no_room: sink.no_room = true; return false;
    case BodyLease::Take::cancelled: sink.cancelled = true; return false;
  }
  {
    std::string bigger;
    bigger.reserve(next);
    bigger.append(sink.text);
    sink.text.swap(bigger);
  }
  sink.lease.shrink(sink.room);
  sink.room = next;
  return true;
}

// Refusing the bytes (a count other than the one given) ends the transfer.
size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink.limit - std::min(sink.limit, sink.text.size())) {
    sink.over = true;
    return 0;
  }
  if (sink.text.size() + n > sink.room && !_make_room(sink, sink.text.size() + n)) return 0;
  sink.text.append(data, n);
  return n;
}

// Why a failed try never reached the server: a few words for the user, or "" when it did
// reach it (an answer began, or the connection broke after it was made).
std::string _unreached(CURL* c, CURLcode rc, bool https) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name not resolved";
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err);
      if (err == ECONNREFUSED) return "connection refused";
      if (err == EHOSTUNREACH || err == ENETUNREACH) return "no route to the host";
      if (err == ETIMEDOUT) return "connection timed out";
      return "no connection";
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0, secured = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &secured);
      if (connected == 0) return "connection timed out";
      if (https && secured == 0) return "TLS handshake failed";
      return "";
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS handshake failed";
    default:
      return "";
  }
}

// Ends a transfer at once when the run's stop event is set.
int _on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<util::Event*>(user)->is_set() ? 1 : 0;
}

bool _is_refusal(int status) { return status == 401 || status == 403 || status == 429; }

// A web page where a file was expected: "<" as the first byte that is not white space among
// the first 200 bytes.
bool _looks_like_page(std::string_view body) {
  std::string_view head = body.substr(0, 200);
  size_t i = head.find_first_not_of(" \t\n\v\f\r");
  return i != std::string_view::npos && head[i] == '<';
}

double _retry_pause(int attempt) { return std::min(30.0, 3.0 * (attempt + 1)); }

}  // namespace

struct NSEClient::Session {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  BodySink body;

  ~Session() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

struct NSEClient::Answer {
  int status = 0;
  std::string body;
  BodyLease lease;                   // the body's room in the run's budget
  std::optional<std::string> error;  // set when no answer was delivered
  bool too_large = false;            // the body passed the limit
  bool over_budget = false;          // the budget had no room for the body
  bool late = false;                 // the request ran past its deadline
  std::string unreached;             // why the server was never reached; "" when it was
};

NSEClient::NSEClient(double delay, double timeout, std::shared_ptr<RateGate> gate, std::string home,
                     ClientLimits limits)
    : timeout_(timeout),
      limits_(limits),
      gate_(gate ? std::move(gate) : std::make_shared<RateGate>(delay)),
      home_(home.empty() ? WWW() : std::move(home)),
      session_(std::make_unique<Session>()) {
  while (!home_.empty() && home_.back() == '/') home_.pop_back();
  if (!limits_.budget) limits_.budget = std::make_shared<BodyBudget>(RUN_BODY_BYTES);
  _large_blocks_to_the_system();
  _curl_global_init();
  CURL* c = session_->curl = curl_easy_init();
  if (c == nullptr) throw std::runtime_error("could not create an HTTPS session");

  for (const auto& [name, value] : HEADERS) {
    session_->headers = curl_slist_append(session_->headers, fmt::format("{}: {}", name, value).c_str());
  }
  session_->headers = curl_slist_append(session_->headers, fmt::format("Referer: {}/", home_).c_str());
  session_->headers = curl_slist_append(session_->headers, fmt::format("Origin: {}", home_).c_str());

  long wait_ms = static_cast<long>(std::ceil(std::max(timeout_, 0.001) * 1000));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, session_->headers);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every coding libcurl can decode
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 4L);  // 2 hosts x 2 connections
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, wait_ms);
  // Each wait on the answer: less than one byte per second for `timeout` seconds ends it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (wait_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, session_->error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _on_body);
  session_->body.curl = c;
  session_->body.limit = limits_.max_body;
  session_->body.cancel = &gate_->cancel();
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &session_->body);
  // A declared size over the limit ends the transfer before the body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, _on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &gate_->cancel());
}

NSEClient::~NSEClient() = default;

NSEClient::Answer NSEClient::request(const std::string& url, double deadline) {
  Session& s = *session_;
  s.body.start(limits_.budget, deadline);
  s.error[0] = '\0';
  curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(s.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(std::max(deadline, 0.001) * 1000)));
  CURLcode rc = curl_easy_perform(s.curl);
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) gate_->answered();
  Answer a;
  if (rc == CURLE_ABORTED_BY_CALLBACK || s.body.cancelled) {
    s.body.drop();
    throw Cancelled();
  }
  if (rc != CURLE_OK) {
    if (s.body.over || rc == CURLE_FILESIZE_EXCEEDED) {
      a.too_large = true;
      a.error = fmt::format("the answer is larger than {} MiB", limits_.max_body >> 20);
    } else if (s.body.no_room) {
      a.over_budget = true;
      a.error = fmt::format("no room for the answer within the {} MiB kept for answers in flight",
                            limits_.budget->limit() >> 20);
    } else {
      if (status == 0) a.unreached = _unreached(s.curl, rc, url.starts_with("https:"));
      a.late = rc == CURLE_OPERATION_TIMEDOUT && a.unreached.empty();
      a.error = s.error[0] != '\0' ? std::string(s.error) : std::string(curl_easy_strerror(rc));
    }
    // The memory of a refused body goes back at once, not at the next request.
    s.body.drop();
    return a;
  }
  a.status = static_cast<int>(status);
  a.body.swap(s.body.text);
  a.lease = std::move(s.body.lease);
  s.body.room = 0;
  return a;
}

void NSEClient::warm_up() {
  if (warmed_) return;
  gate_->wait();
  Answer a = request(home_ + "/", timeout_);
  if (a.error) log_().warning("Home page visit failed: {}", *a.error);
  warmed_ = true;
}

Fetched NSEClient::get(const std::string& url, int retries) { return fetch(url, retries, timeout_); }

Fetched NSEClient::get_file(const std::string& url, int retries) {
  return fetch(url, retries, limits_.file_deadline);
}

namespace {

Fetched _failed(int status, std::string error) {
  Fetched f;
  f.status = status;
  f.error = std::move(error);
  return f;
}

// Ends the fetch's part in the run's reach (RateGate::end_unreached) however the fetch ends;
// only a fetch that came to its end gives a verdict.
struct ReachScope {
  RateGate& gate;
  bool asked = false;    // a try met an unreached exchange before any answer of the run
  bool reached = false;  // a try reached the exchange
  bool ended = false;
  ~ReachScope() {
    if (asked) gate.end_unreached(reached || !ended);
  }
};

}  // namespace

Fetched NSEClient::fetch(const std::string& url, int retries, double deadline) {
  int last = 0;
  int refusals = 0;
  std::string error;
  std::string reason;  // why the exchange was not reached, while that is all the run knows
  ReachScope reach{*gate_};
  for (int attempt = 0; attempt <= retries; ++attempt) {
    gate_->wait();
    Answer a = request(url, deadline);
    if (a.error) {
      last = -1;
      error = *a.error;
      Fetched f = _failed(-1, error);
      // Asking again would cost the same memory or time once more.
      if (a.too_large) {
        log_().warning("Answer too large on {}: {}", url, error);
        f.too_large = true;
        return f;
      }
      if (a.over_budget) {
        log_().warning("No room for the answer on {}: {}", url, error);
        f.over_budget = true;
        return f;
      }
      if (a.late) {
        log_().warning("No complete answer within {} s on {}: {}", util::cformat("%.0f", deadline), url, error);
        f.error = fmt::format("no complete answer within {} s", util::cformat("%.0f", deadline));
        return f;
      }
      log_().warning("Network error on {}: {}", url, error);
      if (!a.unreached.empty() && !gate_->ever_answered()) {
        reach.asked = true;
        reason = a.unreached;
        if (!gate_->retry_unreached()) break;
      } else {
        reach.reached = true;
      }
      gate_->sleep(_retry_pause(attempt));
      continue;
    }
    reach.reached = true;
    last = a.status;
    if (last == 200) {
      gate_->ok();
      if (_looks_like_page(a.body) && !url.ends_with('/')) {
        Fetched f = _failed(404, "a web page");
        f.page = true;
        return f;
      }
      Fetched f;
      f.status = 200;
      f.body = std::move(a.body);
      f.lease = std::move(a.lease);
      return f;
    }
    if (last == 404) {
      gate_->ok();
      return _failed(404, "HTTP 404");
    }
    error = fmt::format("HTTP {}", last);
    log_().warning("HTTP {} on {}", last, url);
    if (_is_refusal(last)) {
      ++refusals;
      bool go_on = gate_->penalise(PAUSE_BASE * refusals);
      if (!go_on && refusals >= 3) break;
      warmed_ = false;
      warm_up();
      continue;
    }
    gate_->sleep(_retry_pause(attempt));
  }
  reach.ended = true;
  if (_is_refusal(last)) {
    gate_->cancel().set();
    throw Blocked(fmt::format(
        "NSE refused requests (HTTP {}). Try again later or choose a slower download speed.", last));
  }
  Fetched f = _failed(last, error);
  if (last == -1 && reach.asked && !reach.reached && !gate_->ever_answered()) {
    f.unreachable = true;
    f.reason = reason;
  }
  return f;
}

std::optional<nlohmann::ordered_json> NSEClient::get_json(const std::string& url, int retries) {
  warm_up();
  Fetched f = get(url, retries);
  if (f.status != 200 || !f.body || f.body->empty()) return std::nullopt;
  try {
    return util::parse_json(util::to_valid_utf8(*f.body));
  } catch (const nlohmann::json::exception&) {
    log_().warning("Non-JSON response from {}", url);
    return std::nullopt;
  }
}

}  // namespace kestrix::nse_client
