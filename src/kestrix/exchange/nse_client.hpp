// exchange/: talking to the exchanges. The paced HTTP client (nse_client), the daily-file
// reader (bhavcopy), corporate actions and symbol changes (corpactions), and BSE's scrip list
// and older history (bse_history). It hands rows to the store and to the run's steps.
//
// Polite access to the exchanges' web sites: the run's shared pacing gate, the HTTP client
// with its refusal handling, and the addresses of the files the program downloads.
//
// Only two errors leave this layer: Blocked (the exchange keeps refusing; the run's stop
// event is set before it is raised) and Cancelled (the run was stopped). Ordinary failures
// (a missing file, a network error, a server error) come back as a status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/platform/clock.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::nse_client {

// ---- Errors of the network layer ---------------------------------------------------------

// The exchange kept refusing requests. what() is the message for the user.
class Blocked : public std::runtime_error {
 public:
  explicit Blocked(const std::string& message) : std::runtime_error(message) {}
};

// The run was stopped (Stop pressed, or another thread of the run was blocked). No message.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("") {}
};

// ---- Download addresses -----------------------------------------------------------------

// The hosts. Each is read from its environment variable when that is set (tests point them
// at a local server; the value is a whole base address, path included), else the default.
// Read on every call: set the variables before any thread starts. No trailing "/".
inline constexpr std::string_view DEFAULT_WWW = "https://www.nseindia.com";
inline constexpr std::string_view DEFAULT_ARCHIVES = "https://nsearchives.nseindia.com";
inline constexpr std::string_view DEFAULT_BSE_WWW = "https://www.bseindia.com";
inline constexpr std::string_view DEFAULT_BSE_API = "https://api.bseindia.com/BseIndiaAPI/api";
inline constexpr const char* ENV_WWW = "KESTRIX_URL_NSE_WWW";
inline constexpr const char* ENV_ARCHIVES = "KESTRIX_URL_NSE_ARCHIVES";
inline constexpr const char* ENV_BSE_WWW = "KESTRIX_URL_BSE_WWW";
inline constexpr const char* ENV_BSE_API = "KESTRIX_URL_BSE_API";

std::string WWW();       // NSE web site: home page and its /api
std::string ARCHIVES();  // NSE file archive: daily files, symbol-change list, index files
std::string BSE_WWW();   // BSE web site: daily files
std::string BSE_API();   // BSE data interface: corporate actions, scrip lists, history
std::string SYMBOL_CHANGE_URL();  // ARCHIVES() + "/content/equities/symbolchange.csv"

// From this day on the new ("UDiFF") daily-file form is the primary one.
inline constexpr std::int64_t UDIFF_START = 20240708;
inline constexpr std::int64_t BSE_UDIFF_START = 20240708;
// Version of the daily-file addresses; raised whenever they change, so that stored
// history floors are looked for again.
inline constexpr int ARCHIVE_SCHEME = 1;

// Dates are YYYYMMDD integers. REQUIRES: a valid calendar date.
std::string old_bhavcopy_url(std::int64_t d);
std::string udiff_bhavcopy_url(std::int64_t d);
std::string bse_old_bhavcopy_url(std::int64_t d);
std::string bse_udiff_bhavcopy_url(std::int64_t d);

// The addresses to try for one day, in order: the day's own form, and within 14 days of
// the switch day the other form as a fallback.
std::vector<std::string> bhavcopy_urls(std::int64_t d);
std::vector<std::string> bse_bhavcopy_urls(std::int64_t d);

// Corporate-action lists of equities with ex-date from start to end, both inclusive.
std::string corp_actions_url(std::int64_t start, std::int64_t end);
std::string bse_corp_actions_url(std::int64_t start, std::int64_t end);

// Whether a stored history-floor mark (the decoded JSON object; an empty object when none
// is stored) was made under the current addresses. A mark without "scheme" is valid.
bool floor_valid(const nlohmann::ordered_json& meta);

// ---- Request pacing gate ----------------------------------------------------------------

// The pace keeper of one exchange run, shared by all its download threads. Request starts
// are spaced by `interval` plus up to 30 % jitter across all threads together; clean answers
// speed the pace up (20 % per 20 in a row, never below the interval it was made with),
// refusals double it (up to MAX_INTERVAL) and hold every thread for a pause.
//
// Thread-safe. The stop event ends every wait with Cancelled; the gate never clears it.
class RateGate {
 public:
  static constexpr double MAX_INTERVAL = 4.0;

  // interval: the fastest pace in seconds (at least 0.05). cancel: the run's stop event;
  // none gives the gate an unset event of its own. clock: must outlive the gate. seed: for
  // the jitter; none seeds from the system.
  explicit RateGate(double interval, std::shared_ptr<util::Event> cancel = nullptr,
                    platform::Clock& clock = platform::real_clock(),
                    std::optional<std::uint64_t> seed = std::nullopt);
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // Blocks until the caller's request may start. Throws Cancelled when the stop event is
  // set, also when no waiting is needed; the slot taken then stays unused. Takes no slot and
  // waits for none while the run finds the exchange unreachable (see below).
  void wait();
  // Records one clean answer (status 200 or 404).
  void ok();
  // Records one refusal and holds every later slot until `pause` seconds from now. Returns
  // false only when the refusal opens a new penalty window while the pace is already the
  // slowest: the caller should give up.
  bool penalise(double pause);
  // Sleeps `seconds`; throws Cancelled within half a second of the stop event being set
  // (at once when it is set already, even for zero seconds).
  void sleep(double seconds);

  // ---- Whether the exchange can be reached at all in this run (shared by every client).
  //
  // Until the exchange has answered one request of the run, the first fetch whose try cannot
  // reach it (name not resolved, connection refused or timed out, no route, TLS handshake
  // failed) keeps its retries as the run's probe. Every other fetch that meets the same waits
  // for the probe's end and, when the probe got no answer either, gives up after its one try;
  // so do all later fetches of the run. Once any request has been answered, every fetch keeps
  // its retries for good: a connection that drops for a moment must not end a long download.

  // Records that the exchange answered a request, whatever its status.
  void answered();
  bool ever_answered() const;
  // Asked by a fetch (on its own thread) whose try could not reach the exchange while nothing
  // of the run was answered: true to go on with its retries, false to give up. Waits while
  // another fetch is the probe. Throws Cancelled when the stop event is set meanwhile.
  bool retry_unreached();
  // The end of a fetch that asked retry_unreached; `reached`: some try of it reached the
  // exchange. When it was the probe and reached nothing, the run counts as unreachable.
  void end_unreached(bool reached);
  // A probe ended without reaching the exchange, and nothing has answered since.
  bool unreachable() const;

  double interval() const;
  double min_interval() const { return min_interval_; }
  util::Event& cancel() const { return *cancel_; }
  const std::shared_ptr<util::Event>& cancel_event() const { return cancel_; }
  platform::Clock& clock() const { return clock_; }

 private:
  // Constant after construction.
  const double min_interval_;
  const std::shared_ptr<util::Event> cancel_;
  platform::Clock& clock_;

  mutable std::mutex mu_;
  double interval_;             // guarded by mu_
  double next_ = 0.0;           // guarded by mu_: earliest start of the next free slot
  int ok_streak_ = 0;           // guarded by mu_
  double penalty_until_ = 0.0;  // guarded by mu_
  std::mt19937_64 rng_;         // guarded by mu_

  // The reach of the exchange; guarded by reach_mu_.
  mutable std::mutex reach_mu_;
  std::condition_variable reach_cv_;
  bool answered_ = false;
  bool unreachable_ = false;
  std::optional<std::thread::id> probe_;  // the thread whose fetch is the probe
};

// ---- Memory of the answers in flight -----------------------------------------------------

// The memory that the answer bodies of one run may hold together, shared by every client of
// the run. Each body takes its room through a BodyLease as it grows and gives it back when
// the body is dropped. A body that needs more room than is free waits for other bodies to give
// some back; when no other thread can give any back (every other holder waits too, or there is
// none), it gets none, so that bodies never wait on each other for ever.
//
// Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const;
  // The most bytes held at once since the budget was made.
  std::size_t peak() const;

 private:
  friend class BodyLease;
  enum class Take { ok, no_room, cancelled };
  Take take(std::size_t n, std::thread::id holder, const util::Event* cancel,
            std::chrono::steady_clock::time_point deadline);
  void give(std::size_t n, std::thread::id holder, bool last);
  void hold(std::thread::id holder);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;                      // guarded by mu_
  std::size_t peak_ = 0;                      // guarded by mu_
  std::map<std::thread::id, int> holders_;    // guarded by mu_: leases holding room, per thread
  std::map<std::thread::id, int> waiting_;    // guarded by mu_: threads waiting for room
};

// Room taken from a BodyBudget by one body, given back when the lease ends. Move-only; the
// thread that made it counts as its holder.
class BodyLease {
 public:
  using Take = BodyBudget::Take;
  BodyLease() = default;
  explicit BodyLease(std::shared_ptr<BodyBudget> budget);
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  ~BodyLease();

  // Takes n more bytes, waiting for room until the deadline. Never throws.
  Take grow(std::size_t n, const util::Event* cancel, std::chrono::steady_clock::time_point deadline);
  // Gives n of the bytes held back.
  void shrink(std::size_t n);
  // Gives every byte back.
  void release();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::thread::id holder_;
  std::size_t held_ = 0;
};

// ---- Exchange HTTP client ---------------------------------------------------------------

// The pause per refusal: the n-th refusal within one fetch holds the run n times this long.
inline constexpr double PAUSE_BASE = 15.0;

// The fixed request headers of every client (a desktop web browser's).
inline constexpr std::pair<std::string_view, std::string_view> HEADERS[] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/129.0 Safari/537.36"},
    {"Accept", "*/*"},
    {"Accept-Language", "en-US,en;q=0.9"},
};

// The largest answer body taken (after decoding); a larger one ends the transfer while it is
// received, whatever size it declared. Real daily files are 0.2 to 2 MB.
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;
// The memory that the bodies of one run may hold together, on all its threads: room for the
// largest body while it moves into a buffer of twice the size, and for the usual files beside.
inline constexpr std::size_t RUN_BODY_BYTES = std::size_t{128} << 20;
// The overall time allowed to one daily-file request, however steadily the bytes trickle in.
inline constexpr double FILE_DEADLINE_S = 300;

// The limits of a client. Tests shorten them.
struct ClientLimits {
  std::size_t max_body = MAX_BODY_BYTES;
  double file_deadline = FILE_DEADLINE_S;  // for get_file; every other request has `timeout`
  // Shared by the clients of one run; a client without one makes one of RUN_BODY_BYTES.
  std::shared_ptr<BodyBudget> budget = nullptr;
};

// The result of a fetch. status: 200 (body holds the answer, possibly empty), 404 (not
// found, or a web page where a file was expected), -1 (the last try ended in a network
// error, the body was too large or found no room, or the request ran past its deadline), 0
// (no try made), or the last other status (500, 503 ...). body only with 200; its room in the
// run's body budget is held by `lease` until the Fetched is dropped.
struct Fetched {
  int status = 0;
  std::optional<std::string> body;
  bool page = false;         // 404 because a web page came with status 200
  bool too_large = false;    // -1 because the body passed the limit
  bool over_budget = false;  // -1 because the body found no room in the run's budget
  // -1 because no try reached the exchange while nothing of the run had been answered.
  bool unreachable = false;
  std::string error;  // what went wrong last, for the log ("HTTP 503", curl's text ...)
  // With `unreachable`: why, in a few words ("connection refused", "name not resolved" ...).
  std::string reason;
  BodyLease lease;
};

// The polite HTTP client of one download thread, for NSE's or (despite the name) BSE's
// site: `home` decides which site it presents itself to. Keeps its own session (cookies,
// kept-alive connections); every request takes a slot of the shared gate.
//
// Not thread-safe: each thread uses a client of its own.
class NSEClient {
 public:
  // delay: the interval of the client's own gate, made (with a stop event of its own) when
  // no gate is given. timeout: seconds for connecting and for each wait on the answer.
  // home: the site's home address; trailing "/" characters are removed. An empty home
  // means WWW().
  explicit NSEClient(double delay = 1.5, double timeout = 30,
                     std::shared_ptr<RateGate> gate = nullptr, std::string home = "",
                     ClientLimits limits = {});
  ~NSEClient();
  NSEClient(const NSEClient&) = delete;
  NSEClient& operator=(const NSEClient&) = delete;

  // Visits the home page once (for the cookies the site's /api needs). A failed visit is
  // logged and counts as done. Throws Cancelled.
  void warm_up();
  // Fetches url with at most retries + 1 tries, each within `timeout` seconds overall. A body
  // over the limit or without room in the budget, or a try past its deadline, is not tried
  // again; nor is a try that cannot reach an exchange that the run found unreachable (see
  // RateGate). Throws Blocked or Cancelled.
  Fetched get(const std::string& url, int retries = 4);
  // get for a daily file: each try may take up to the file deadline.
  Fetched get_file(const std::string& url, int retries = 4);
  // warm_up, then get; the answer parsed as JSON (invalid UTF-8 replaced by U+FFFD), or
  // none when the status is not 200, the body is empty or not JSON. Throws Blocked or
  // Cancelled.
  std::optional<nlohmann::ordered_json> get_json(const std::string& url, int retries = 4);

  double timeout() const { return timeout_; }
  const ClientLimits& limits() const { return limits_; }
  RateGate& gate() const { return *gate_; }
  const std::shared_ptr<RateGate>& gate_ptr() const { return gate_; }
  const std::string& home() const { return home_; }
  bool warmed() const { return warmed_; }

 private:
  struct Session;
  struct Answer;
  Answer request(const std::string& url, double deadline);
  Fetched fetch(const std::string& url, int retries, double deadline);

  double timeout_;
  ClientLimits limits_;
  std::shared_ptr<RateGate> gate_;
  std::string home_;
  std::unique_ptr<Session> session_;
  bool warmed_ = false;
};

}  // namespace kestrix::nse_client
