// A fake exchange web site on 127.0.0.1 for tests and for the offline demo.
//
// One HTTP server stands in for all four exchange hosts, each under a path prefix of its
// own (see the *_PREFIX constants); ScopedExchangeEnv points the program's KESTRIX_URL_*
// variables at it. Tests register any path with a fixed answer, a scripted sequence of
// answers (played in order, then the last one repeats) or a handler of their own, and read
// back the log of every request the server saw.
//
// Built in:
// - the home pages (NSE "/" and BSE_WWW_PREFIX + "/") answer a small HTML page that sets
//   the session cookie COOKIE_NAME=COOKIE_VALUE (unless a route is registered for them);
// - NSE's /api paths answer 401 to a request without that cookie (require_api_cookie);
// - every other unregistered path answers 404 (or a file of serve_folder's folder).
//
// Usage:
//   kestrix::testing::FakeExchange fx;
//   kestrix::testing::ScopedExchangeEnv env(fx);
//   fx.serve_nse_day(20240105, {{.symbol = "ABC", .close = 10}});
//   fx.serve(fx.nse_old_path(20240108), {FakeResponse::with_status(403), FakeResponse::ok("...")});
//
// Thread-safe: routes may be registered and the log read while requests are served.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::testing {

// One answer of the fake server.
struct FakeResponse {
  int status = 200;
  std::string body;
  // application/octet-stream is never compressed by the server on its own; text types may
  // be sent compressed when the client accepts it (the client decodes them).
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  bool gzip = false;  // send the body gzip-compressed with "Content-Encoding: gzip"
  // When set, the answer is sent chunked from this source instead of body (hostile answers).
  std::shared_ptr<const struct FakeStream> stream = {};

  static FakeResponse ok(std::string body, std::string content_type = "application/octet-stream");
  static FakeResponse with_status(int code, std::string body = "");  // text/plain body
  static FakeResponse html(std::string page = "");  // 200 with a web page (a default one when "")
  static FakeResponse json(std::string text);       // 200, application/json
  static FakeResponse gzipped(std::string body);    // 200, gzip-encoded
};

// One request as the server saw it.
struct LoggedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // the raw text after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Whether the Cookie header carries name=value.
  bool has_cookie(std::string_view name, std::string_view value) const;
  // A query parameter's raw (not decoded) value, nullopt when absent.
  std::optional<std::string> param(std::string_view key) const;
};

using FakeHandler = std::function<FakeResponse(const LoggedRequest&)>;

// A row of a generated daily file. For BSE files, symbol is the scrip code, series the
// group ("A", "B", "MT" ...), ticker the short symbol (new layout) and type the instrument
// type ("STK" in the new layout, "Q" in the old one; empty gives those).
struct BhavRow {
  std::string symbol = {};
  std::string series = "EQ";
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
  std::string isin = {};
  std::string name = {};
  std::optional<double> prev = {};
  std::string ticker = {};
  std::string type = {};
};

class FakeExchange {
 public:
  static constexpr std::string_view ARCHIVES_PREFIX = "/nsearchives";
  static constexpr std::string_view BSE_WWW_PREFIX = "/bse";
  static constexpr std::string_view BSE_API_PREFIX = "/bseapi/BseIndiaAPI/api";
  static constexpr std::string_view COOKIE_NAME = "nsit";
  static constexpr std::string_view COOKIE_VALUE = "fake-session";

  // Starts serving on 127.0.0.1 at `port` (0: a free port chosen by the system).
  // Throws std::runtime_error when it cannot listen.
  explicit FakeExchange(int port = 0);
  // Stops the server and waits for its threads.
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  int port() const;
  std::string base() const;          // "http://127.0.0.1:PORT"
  std::string nse_www() const;       // base(): home "/", interface "/api/..."
  std::string nse_archives() const;  // base() + ARCHIVES_PREFIX
  std::string bse_www() const;       // base() + BSE_WWW_PREFIX
  std::string bse_api() const;       // base() + BSE_API_PREFIX

  // ---- Routes. Exact paths win over prefixes, the longest prefix wins, then patterns (the
  // latest registered first); registering a path again replaces its route. Paths are
  // compared without the query.
  void serve(std::string path, FakeResponse response);
  void serve(std::string path, std::vector<FakeResponse> script);
  void handle(std::string path, FakeHandler handler);
  void serve_prefix(std::string prefix, FakeResponse response);
  void serve_prefix(std::string prefix, std::vector<FakeResponse> script);
  void handle_prefix(std::string prefix, FakeHandler handler);
  // regex: ECMAScript syntax, matched against the whole path.
  void serve_pattern(std::string regex, FakeResponse response);
  void serve_pattern(std::string regex, std::vector<FakeResponse> script);
  void handle_pattern(std::string regex, FakeHandler handler);
  void remove(std::string_view path_or_prefix_or_regex);
  void clear_routes();
  // Every unrouted path is looked up as a file under dir (no ".." allowed); else 404.
  void serve_folder(std::filesystem::path dir);

  // NSE's /api paths demand the home page's cookie (on by default).
  void require_api_cookie(bool on);

  // ---- Request log, oldest first.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_log();

  // ---- The four daily-file paths of a YYYYMMDD day (server paths, with their prefix).
  static std::string nse_old_path(std::int64_t d);
  static std::string nse_udiff_path(std::int64_t d);
  static std::string bse_old_path(std::int64_t d);
  static std::string bse_udiff_path(std::int64_t d);
  // Serves the bytes as they are at that day's path.
  void serve_nse_old_day(std::int64_t d, std::string bytes);
  void serve_nse_udiff_day(std::int64_t d, std::string bytes);
  void serve_bse_old_day(std::int64_t d, std::string bytes);
  void serve_bse_udiff_day(std::int64_t d, std::string bytes);
  // Generates the day's file in the form the exchange used on that day (the new form from
  // 2024-07-08), zipped where the exchange zips it, and serves it. The days served this way
  // are the exchange's trading days: a row without a previous close of its own gets the close
  // of its stock (symbol and series) in the nearest earlier day served, as the file is asked,
  // so that the served days read as consecutive sessions and a day not served as a holiday.
  void serve_nse_day(std::int64_t d, const std::vector<BhavRow>& rows);
  void serve_bse_day(std::int64_t d, const std::vector<BhavRow>& rows);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool start(int port);
};

// Points KESTRIX_URL_NSE_WWW, _NSE_ARCHIVES, _BSE_WWW and _BSE_API at a fake exchange for
// its lifetime and restores the previous values afterwards. Create it before any thread
// that reads them starts.
class ScopedExchangeEnv {
 public:
  explicit ScopedExchangeEnv(const FakeExchange& fx);
  // Every host at one base address: closed_port_base() unplugs the exchange.
  explicit ScopedExchangeEnv(const std::string& base);
  ~ScopedExchangeEnv();
  ScopedExchangeEnv(const ScopedExchangeEnv&) = delete;
  ScopedExchangeEnv& operator=(const ScopedExchangeEnv&) = delete;

 private:
  explicit ScopedExchangeEnv(const std::array<std::string, 5>& bases);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- File builders.
// A zip archive holding the members in the given order (deflated).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members);
// data compressed in the gzip format.
std::string gzip(std::string_view data);
// The data of a gzip stream. Throws std::runtime_error when it is damaged or cut short.
std::string gunzip(std::string_view data);
// Daily files as the exchanges write them (CSV text; header line first).
std::string nse_old_csv(std::int64_t d, const std::vector<BhavRow>& rows);
std::string nse_udiff_csv(std::int64_t d, const std::vector<BhavRow>& rows);
std::string bse_old_csv(std::int64_t d, const std::vector<BhavRow>& rows);
std::string bse_udiff_csv(std::int64_t d, const std::vector<BhavRow>& rows);

// ---- Index files: NSE's daily index values and member lists, the index provider's member
// lists, BSE's index list and index history. The provider lives under INDEX_PROVIDER_PREFIX;
// ScopedExchangeEnv points KESTRIX_URL_INDEX_PROVIDER at it.

inline constexpr std::string_view INDEX_PROVIDER_PREFIX = "/indexprovider";
// fx.base() + INDEX_PROVIDER_PREFIX.
std::string index_provider(const FakeExchange& fx);

// One index's values on one day.
struct IndexValueRow {
  std::string name = {};
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
  std::int64_t date = 0;  // history files only
};

// ARCHIVES_PREFIX + "/content/indices/ind_close_all_DDMMYYYY.csv".
std::string nse_index_path(std::int64_t d);
// NSE's daily index-value file (its column names, dates as DD-MM-YYYY, LF line ends).
std::string nse_index_csv(std::int64_t d, const std::vector<IndexValueRow>& rows);
void serve_nse_index_day(FakeExchange& fx, std::int64_t d, const std::vector<IndexValueRow>& rows);

// A member list's path at the provider and at NSE's archive host.
std::string provider_list_path(std::string_view file);
std::string archive_list_path(std::string_view file);
// A member list file in the provider's layout.
std::string index_list_csv(const std::vector<std::string>& symbols);

// BSE_API_PREFIX + "/FillddlIndex/w" and BSE_API_PREFIX + "/ProduceCSVForDate/w".
std::string bse_index_list_path();
std::string bse_index_history_path();
// An index history file in BSE's layout (dates like 3-January-2005, trailing commas, CR LF).
std::string bse_index_history_csv(const std::vector<IndexValueRow>& rows);
// Answers the history service from `history` (identifier -> rows of every day): the rows of
// the asked window of a known identifier, 404 for an unknown one. on_request, when given, sees
// every request first (on the server's thread) and may answer it instead by returning a
// response.
using IndexHistoryHook = std::function<std::optional<FakeResponse>(const LoggedRequest&)>;
void serve_bse_index_history(FakeExchange& fx, std::map<std::string, std::vector<IndexValueRow>> history,
                             IndexHistoryHook on_request = nullptr);

// ---- Hostile answers: what a broken mirror, proxy or maintenance window sends.

// A body sent chunked (no declared size) in pieces: head first, then repeat over and over
// until total bytes are out, `step` bytes per piece with `pause_s` seconds after each. The
// server stops sending when the client hangs up.
struct FakeStream {
  std::string head;
  std::string repeat;
  std::size_t total = 0;
  std::size_t step = 65536;
  double pause_s = 0;
  bool cut = false;  // hang up after total bytes instead of ending the body
};

// The whole body, `step` bytes every `pause_s` seconds: fast enough for any low-speed check,
// too slow to ever end in time.
FakeResponse trickling_answer(std::string body, std::size_t step, double pause_s);
// A well-formed daily file of about `bytes` bytes, sent chunked: the header line, then rows
// (a real layout's header and one of its rows, repeated).
FakeResponse oversized_answer(std::string header_line, std::string row_line, std::size_t bytes);
// Status 200 with a maintenance page in place of the file.
FakeResponse maintenance_page();
// Status 200 with no body at all.
FakeResponse empty_answer();
// The first `keep` bytes of a zip archive, as a cut connection leaves them.
FakeResponse truncated_zip(const std::string& zip, std::size_t keep);
// Status 200 and the first `keep` bytes of body, sent chunked; then the server hangs up in the
// middle of the body, as a dropped connection does.
FakeResponse dropped_answer(const std::string& body, std::size_t keep);

}  // namespace kestrix::testing
