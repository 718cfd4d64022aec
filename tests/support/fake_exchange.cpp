/*
 * Runs an HTTP server on the loopback address, inside the test process, that answers in place of
 * the exchanges' sites. Each request is logged first, then checked for the cookie if it is under
 * /api, and then answered by a route, the home page, a folder on disk or a 404, in that order.
 * Routes and the log share one mutex; the rows of the daily files have another, and their files
 * are built only when asked for. The builders further down make the CSV, zip and gzip bytes, and
 * ScopedExchangeEnv points the program's address variables at the server.
 */
#include "support/fake_exchange.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <zip.h>
#include <zlib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrix::testing {
namespace {

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Days are whole numbers written YYYYMMDD: 20240708 / 10000 gives 2024, 20240708 / 100 % 100 gives
// 7, and 20240708 % 100 gives 8.
int _y(std::int64_t d) { return static_cast<int>(d / 10000); }
int _m(std::int64_t d) { return static_cast<int>(d / 100 % 100); }
int _d(std::int64_t d) { return static_cast<int>(d % 100); }

char _lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to case, so "cookie" and "Cookie" are the same; only the
// letters A to Z are folded.
bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (_lower(a[i]) != _lower(b[i])) return false;
  }
  return true;
}

const char* const kHomePage =
    "<!DOCTYPE html>\n<html><head><title>Fake exchange</title></head>"
    "<body><p>Welcome.</p></body></html>\n";

// Numbers as the exchanges print them: two decimals.
std::string _px(double x) { return fmt::format("{:.2f}", x); }
// A row without a previous close prints an empty field, not 0.00, so the column stays in place and
// a reader can tell that the value is absent.
std::string _prev(const BhavRow& r) { return r.prev ? _px(*r.prev) : std::string(); }

enum class Kind { exact, prefix, pattern };

// The key is the path, the prefix or the regex source, and together with the kind it identifies
// the route. The compiled regex is filled in only for patterns.
struct Route {
  Kind kind;
  std::string key;
  std::regex re;
  FakeHandler handler;
};

// Gives the responses in order and then repeats the last one: a script of two answers requests
// with the first, the second, the second and so on. An empty script is refused because size() - 1
// would wrap around.
FakeHandler _script(std::vector<FakeResponse> script) {
  if (script.empty()) throw std::invalid_argument("a scripted route needs at least one response");
  struct State {
    std::mutex mu;
    std::vector<FakeResponse> script;
    size_t next = 0;
  };
  // The state is shared because find() hands out copies of the handler; every copy must advance
  // the same counter. Its own mutex is needed since requests can arrive on several server threads
  // at once.
  auto state = std::make_shared<State>();
  state->script = std::move(script);
  return [state](const LoggedRequest&) {
    std::lock_guard lock(state->mu);
    size_t i = std::min(state->next, state->script.size() - 1);
    ++state->next;
    return state->script[i];
  };
}

}  // namespace

// ---- FakeResponse ---------------------------------------------------------------------------

FakeResponse FakeResponse::ok(std::string body, std::string content_type) {
  FakeResponse r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeResponse FakeResponse::with_status(int code, std::string body) {
  FakeResponse r;
  r.status = code;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

FakeResponse FakeResponse::html(std::string page) {
  // An empty page means the standard home page; for a truly empty body, use empty_answer().
  return ok(page.empty() ? std::string(kHomePage) : std::move(page), "text/html");
}

FakeResponse FakeResponse::json(std::string text) { return ok(std::move(text), "application/json"); }

FakeResponse FakeResponse::gzipped(std::string body) {
  FakeResponse r = ok(std::move(body));
  // The body stays plain here. on_request() compresses it and adds the Content-Encoding header as
  // the answer goes out.
  r.gzip = true;
  return r;
}

// ---- LoggedRequest --------------------------------------------------------------------------

std::string LoggedRequest::header(std::string_view name) const {
  // The first match wins. An absent header and an empty one both give "", and has_header() tells
  // them apart.
  for (const auto& [k, v] : headers) {
    if (_iequals(k, name)) return v;
  }
  return "";
}

bool LoggedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return _iequals(h.first, name); });
}

bool LoggedRequest::has_cookie(std::string_view name, std::string_view value) const {
  // The header "a=1; b=2" splits into "a=1" and " b=2", and leading spaces are dropped before the
  // comparison. The whole pair must match, case included, so a=1 is not found in "a=10".
  std::string want = fmt::format("{}={}", name, value);
  for (const auto& [k, v] : headers) {
    if (!_iequals(k, "Cookie")) continue;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, ';')) {
      size_t b = part.find_first_not_of(' ');
      if (b != std::string::npos && part.substr(b) == want) return true;
    }
  }
  return false;
}

std::optional<std::string> LoggedRequest::param(std::string_view key) const {
  // Values are returned as sent, with percent escapes left in. A key without "=" gives an empty
  // string, a missing key gives nullopt, and the first of several equal keys wins.
  std::stringstream ss(query);
  std::string part;
  while (std::getline(ss, part, '&')) {
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq);
    if (k == key) return eq == std::string::npos ? std::string() : part.substr(eq + 1);
  }
  return std::nullopt;
}

// ---- FakeExchange ---------------------------------------------------------------------------

struct FakeExchange::Impl {
  httplib::Server server;
  std::thread thread;
  // Set by the server thread when its listen call ends, so that start() can tell a server that
  // died from one that is still coming up.
  std::atomic<bool> listen_returned{false};
  int port = 0;

  mutable std::mutex mu;
  std::vector<Route> routes;             // guarded by mu
  std::vector<LoggedRequest> log;        // guarded by mu
  bool require_cookie = true;            // guarded by mu
  std::optional<std::filesystem::path> folder;  // guarded by mu
  // The rows of the generated daily files, per exchange (0 NSE, 1 BSE) and day.
  std::mutex days_mu;
  // The map's order by day is relied on: the entry just before a day is the one its previous
  // closes come from.
  std::array<std::map<std::int64_t, std::vector<BhavRow>>, 2> days;  // guarded by days_mu

  // The files made so far; a newly served day of the exchange may change any later one.
  std::array<std::map<std::int64_t, std::string>, 2> made;  // guarded by days_mu
  // Counts the keep_day() calls per exchange. day_file() compares it before and after building, to
  // notice that rows changed in between.
  std::array<std::uint64_t, 2> served_count{};                // guarded by days_mu

  void keep_day(int x, std::int64_t d, std::vector<BhavRow> rows) {
    std::lock_guard lock(days_mu);
    days[x][d] = std::move(rows);
    made[x].clear();
    ++served_count[x];
  }
  // The day's file as make builds it from day_rows, made once.
  std::string day_file(int x, std::int64_t d, const std::function<std::string(const std::vector<BhavRow>&)>& make) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(days_mu);
      if (const auto it = made[x].find(d); it != made[x].end()) return it->second;
      seen = served_count[x];
    }
    // Built without the lock, because day_rows() takes days_mu itself and the mutex is not
    // recursive. Two requests may therefore build the same file at the same time; emplace keeps
    // the first.
    std::string file = make(day_rows(x, d));
    std::lock_guard lock(days_mu);
    // A file built from rows that have since been replaced is still returned to this request but
    // not kept, so the next request builds it again from the current rows.
    if (served_count[x] == seen) made[x].emplace(d, file);
    return file;
  }
  // The day's rows, each without a previous close of its own given the close of the file
  // served for the day before (the previous trading day of this exchange).
  std::vector<BhavRow> day_rows(int x, std::int64_t d) {
    std::lock_guard lock(days_mu);
    const auto& served = days[x];
    const auto it = served.find(d);
    if (it == served.end()) return {};
    std::vector<BhavRow> rows = it->second;
    // The earliest served day has nothing before it, so its missing previous closes stay blank.
    if (it == served.begin()) return rows;
    std::map<std::pair<std::string, std::string>, double> closes;
    // Closes are matched on symbol and series together, as one symbol may appear in several
    // series. The day before is the nearest served one, whatever the gap: with 20240705 and
    // 20240708 served, a close of 101.50 on the first becomes the previous close on the second.
    for (const BhavRow& r : std::prev(it)->second) closes.emplace(std::pair(r.symbol, r.series), r.close);
    for (BhavRow& r : rows) {
      // A previous close that the test gave is kept, even when it differs from the close of the
      // day before.
      if (r.prev) continue;
      if (const auto c = closes.find({r.symbol, r.series}); c != closes.end()) r.prev = c->second;
    }
    return rows;
  }

  void add(Kind kind, std::string key, FakeHandler h) {
    Route r{kind, key, {}, std::move(h)};
    // Compiled before the table is touched, so a malformed regex throws and leaves the routes as
    // they were.
    if (kind == Kind::pattern) r.re = std::regex(key, std::regex::ECMAScript);
    std::lock_guard lock(mu);
    // Adding a route again replaces the old one of the same kind and key. The new one goes to the
    // back, which also makes it the first pattern to be tried.
    std::erase_if(routes, [&](const Route& o) { return o.kind == kind && o.key == key; });
    routes.push_back(std::move(r));
  }

  // The handler for a path, or none. REQUIRES: mu held.
  FakeHandler find(const std::string& path) const {
    // An exact path beats a prefix, and a prefix beats a pattern, whatever the order they were
    // added in. Among prefixes the longest wins: with "/a" and "/a/b" both present, "/a/b/c" goes
    // to the second.
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.kind == Kind::exact && r.key == path) return r.handler;
    }
    for (const Route& r : routes) {
      if (r.kind == Kind::prefix && path.starts_with(r.key) &&
          (best == nullptr || r.key.size() > best->key.size())) {
        best = &r;
      }
    }
    if (best != nullptr) return best->handler;
    // Patterns are tried from the newest to the oldest, and one must match the whole path, not
    // just a part of it. The query is not in the path, so a pattern cannot select on it.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->kind == Kind::pattern && std::regex_match(path, it->re)) return it->handler;
    }
    return nullptr;
  }

  static std::optional<std::string> read_under(const std::filesystem::path& dir, const std::string& path) {
    // The leading slash has to go: joining a folder with an absolute path would discard the folder
    // and give the absolute path alone.
    std::filesystem::path rel = std::filesystem::path(path).relative_path();
    for (const auto& part : rel) {
      if (part == ".." || part == ".") return std::nullopt;
    }
    // System calls end a file name at its first NUL, so a name holding one would be looked up cut
    // short.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path full = dir / rel;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FakeResponse answer(const LoggedRequest& req) {
    FakeHandler h;
    bool need_cookie;
    std::optional<std::filesystem::path> dir;
    {
      // The handler is copied under the lock but called after it is released. A handler may take
      // long, or call back into this object, for instance requests(), which needs the same mutex.
      std::lock_guard lock(mu);
      h = find(req.path);
      need_cookie = require_cookie;
      dir = folder;
    }
    // Covers "/api" and what lies below it, but not a path such as "/apix". The check comes before
    // the handler runs, so a refused request does not use up a step of a scripted route.
    bool api = req.path == "/api" || req.path.starts_with("/api/");
    if (api && need_cookie && !req.has_cookie(COOKIE_NAME, COOKIE_VALUE)) {
      return FakeResponse::with_status(401, "Unauthorized");
    }
    if (h) return h(req);
    // These two pages hand out the cookie that the check above asks for. A route that matches the
    // same path takes their place, and then the cookie is sent only if that route's response sets
    // it.
    if (req.path == "/" || req.path == std::string(BSE_WWW_PREFIX) + "/") {
      FakeResponse r = FakeResponse::html();
      r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/", COOKIE_NAME, COOKIE_VALUE));
      return r;
    }
    if (dir) {
      if (auto bytes = read_under(*dir, req.path)) return FakeResponse::ok(std::move(*bytes));
    }
    return FakeResponse::with_status(404, "Not Found");
  }

  static void send_stream(std::shared_ptr<const FakeStream> st, const std::string& type, httplib::Response& hres);

  void on_request(const httplib::Request& hreq, httplib::Response& hres) {
    LoggedRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    // The query is cut from the raw target, so its escapes reach the log and param() undecoded.
    // For "/a?x=1%202" it is "x=1%202".
    size_t q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.body = hreq.body;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
    }
    FakeResponse r = answer(req);
    hres.status = r.status;
    for (const auto& [k, v] : r.headers) hres.set_header(k, v);
    // A stream takes precedence: when one is set, both the body and the gzip flag are ignored.
    if (r.stream) {
      send_stream(r.stream, r.content_type, hres);
    } else if (r.gzip) {
      hres.set_header("Content-Encoding", "gzip");
      hres.set_content(gzip(r.body), r.content_type);
    } else {
      hres.set_content(r.body, r.content_type);
    }
  }
};

FakeExchange::FakeExchange(int port) {
  // The library's accept loop ends for good when one accept fails (a connection reset before it
  // was taken, say), and a server that ended before it was seen running could never be stopped:
  // such a start is retried with a new server instead of waiting on it forever.
  for (int attempt = 0;; ++attempt) {
    impl_ = std::make_unique<Impl>();
    if (start(port)) return;
    // The thread must be joined before the next round replaces impl_, as destroying a joinable
    // std::thread ends the process. Attempts run from 0 to 4, so five servers are tried before
    // giving up.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (attempt == 4) throw std::runtime_error("fake exchange: the server stopped as it started");
  }
}

bool FakeExchange::start(int port) {
  auto& s = impl_->server;
  auto h = [this](const httplib::Request& q, httplib::Response& r) { impl_->on_request(q, r); };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Delete(".*", h);
  s.Patch(".*", h);
  s.Options(".*", h);
  // An idle kept-alive connection is dropped after one second, which limits how long it can occupy
  // a server thread.
  s.set_keep_alive_timeout(1);
  // Without TCP_NODELAY every answer on a kept-alive connection waits for the client's delayed
  // acknowledgement (about 40 ms); accepted sockets inherit the option from the listening one.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Port 0 lets the system choose a free port, which port() then reports. A failed bind becomes -1
  // in both cases and throws; the constructor retries only servers that ended, not failed binds.
  if (port == 0) {
    impl_->port = s.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = s.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("fake exchange: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listen_returned = true;
  });
  while (!s.is_running() && !impl_->listen_returned) std::this_thread::yield();
  // The flag is read once more after the wait, so a server that was seen running but has ended
  // since counts as a failed start too.
  return !impl_->listen_returned;
}

FakeExchange::~FakeExchange() {
  // Stopping makes the listen call return, and without that the join would never finish. Both must
  // come before impl_ is freed, since the server thread still uses it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeExchange::port() const { return impl_->port; }
std::string FakeExchange::base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string FakeExchange::nse_www() const { return base(); }
std::string FakeExchange::nse_archives() const { return base() + std::string(ARCHIVES_PREFIX); }
std::string FakeExchange::bse_www() const { return base() + std::string(BSE_WWW_PREFIX); }
std::string FakeExchange::bse_api() const { return base() + std::string(BSE_API_PREFIX); }

void FakeExchange::serve(std::string path, FakeResponse r) {
  // A single response is a script of one, so it answers every request to the path.
  serve(std::move(path), std::vector<FakeResponse>{std::move(r)});
}
void FakeExchange::serve(std::string path, std::vector<FakeResponse> script) {
  impl_->add(Kind::exact, std::move(path), _script(std::move(script)));
}
void FakeExchange::handle(std::string path, FakeHandler h) { impl_->add(Kind::exact, std::move(path), std::move(h)); }
void FakeExchange::serve_prefix(std::string prefix, FakeResponse r) {
  serve_prefix(std::move(prefix), std::vector<FakeResponse>{std::move(r)});
}
void FakeExchange::serve_prefix(std::string prefix, std::vector<FakeResponse> script) {
  impl_->add(Kind::prefix, std::move(prefix), _script(std::move(script)));
}
void FakeExchange::handle_prefix(std::string prefix, FakeHandler h) {
  impl_->add(Kind::prefix, std::move(prefix), std::move(h));
}
void FakeExchange::serve_pattern(std::string regex, FakeResponse r) {
  serve_pattern(std::move(regex), std::vector<FakeResponse>{std::move(r)});
}
void FakeExchange::serve_pattern(std::string regex, std::vector<FakeResponse> script) {
  impl_->add(Kind::pattern, std::move(regex), _script(std::move(script)));
}
void FakeExchange::handle_pattern(std::string regex, FakeHandler h) {
  impl_->add(Kind::pattern, std::move(regex), std::move(h));
}

void FakeExchange::remove(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  // Matches on the key alone, so an exact route and a prefix route for the same text both go.
  std::erase_if(impl_->routes, [&](const Route& r) { return r.key == key; });
}

void FakeExchange::clear_routes() {
  // Only the routes go; the folder, the cookie rule, the log and the kept daily rows stay as they
  // are.
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

void FakeExchange::serve_folder(std::filesystem::path dir) {
  // The folder is the last resort before the 404: routes and the home pages are looked at first.
  std::lock_guard lock(impl_->mu);
  impl_->folder = std::move(dir);
}

void FakeExchange::require_api_cookie(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->require_cookie = on;
}

std::vector<LoggedRequest> FakeExchange::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> FakeExchange::requests_to(std::string_view path) const {
  std::vector<LoggedRequest> out;
  // requests() returns a copy of the log, so its entries can be moved out. The path is compared
  // without the query, so requests that differ only in their parameters are found together.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeExchange::count(std::string_view path) const { return requests_to(path).size(); }

void FakeExchange::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::string FakeExchange::nse_old_path(std::int64_t d) {
  // For 20240105 the path ends in "2024/JAN/cm05JAN2024bhav.csv.zip". The month indexes the table
  // unchecked, so the day must be a real YYYYMMDD date.
  const char* mon = kMonths[_m(d) - 1];
  return fmt::format("{}/content/historical/EQUITIES/{:04}/{}/cm{:02}{}{:04}bhav.csv.zip", ARCHIVES_PREFIX,
                     _y(d), mon, _d(d), mon, _y(d));
}

std::string FakeExchange::nse_udiff_path(std::int64_t d) {
  return fmt::format("{}/content/cm/BhavCopy_NSE_CM_0_0_0_{}_F_0000.csv.zip", ARCHIVES_PREFIX, d);
}

std::string FakeExchange::bse_old_path(std::int64_t d) {
  // Day, month and a two-digit year: 20240105 gives "EQ050124_CSV.ZIP".
  return fmt::format("{}/download/BhavCopy/Equity/EQ{:02}{:02}{:02}_CSV.ZIP", BSE_WWW_PREFIX, _d(d), _m(d),
                     _y(d) % 100);
}

std::string FakeExchange::bse_udiff_path(std::int64_t d) {
  return fmt::format("{}/download/BhavCopy/Equity/BhavCopy_BSE_CM_0_0_0_{}_F_0000.CSV", BSE_WWW_PREFIX, d);
}

// These four send the bytes as given, so a path ending in .zip needs a body already packed with
// make_zip(). Their days are not kept, so they supply no previous closes to the days after them.
void FakeExchange::serve_nse_old_day(std::int64_t d, std::string b) { serve(nse_old_path(d), FakeResponse::ok(std::move(b))); }
void FakeExchange::serve_nse_udiff_day(std::int64_t d, std::string b) { serve(nse_udiff_path(d), FakeResponse::ok(std::move(b))); }
void FakeExchange::serve_bse_old_day(std::int64_t d, std::string b) { serve(bse_old_path(d), FakeResponse::ok(std::move(b))); }
void FakeExchange::serve_bse_udiff_day(std::int64_t d, std::string b) { serve(bse_udiff_path(d), FakeResponse::ok(std::move(b))); }

// The file is made when asked, so that its previous closes follow the days served by then.
void FakeExchange::serve_nse_day(std::int64_t d, const std::vector<BhavRow>& rows) {
  impl_->keep_day(0, d, rows);
  // The day alone decides path and format: 20240705 is served as the old file, 20240708 and later
  // as the new one. A request for the other path does not find this day.
  const bool udiff = d >= 20240708;
  handle(udiff ? nse_udiff_path(d) : nse_old_path(d), [this, d, udiff](const LoggedRequest&) {
    return FakeResponse::ok(impl_->day_file(0, d, [d, udiff](const std::vector<BhavRow>& rows) {
      return udiff ? make_zip({{fmt::format("BhavCopy_NSE_CM_0_0_0_{}_F_0000.csv", d), nse_udiff_csv(d, rows)}})
                   : make_zip({{fmt::format("cm{:02}{}{:04}bhav.csv", _d(d), kMonths[_m(d) - 1], _y(d)),
                                nse_old_csv(d, rows)}});
    }));
  });
}

void FakeExchange::serve_bse_day(std::int64_t d, const std::vector<BhavRow>& rows) {
  impl_->keep_day(1, d, rows);
  // Unlike its NSE counterpart, the newer BSE file goes out as plain CSV; only the old one is
  // zipped.
  const bool udiff = d >= 20240708;
  handle(udiff ? bse_udiff_path(d) : bse_old_path(d), [this, d, udiff](const LoggedRequest&) {
    return FakeResponse::ok(impl_->day_file(1, d, [d, udiff](const std::vector<BhavRow>& rows) {
      return udiff ? bse_udiff_csv(d, rows)
                   : make_zip({{fmt::format("EQ{:02}{:02}{:02}.CSV", _d(d), _m(d), _y(d) % 100), bse_old_csv(d, rows)}});
    }));
  });
}

// ---- ScopedExchangeEnv ----------------------------------------------------------------------

ScopedExchangeEnv::ScopedExchangeEnv(const FakeExchange& fx)
    : ScopedExchangeEnv({fx.nse_www(), fx.nse_archives(), fx.bse_www(), fx.bse_api(), index_provider(fx)}) {}

ScopedExchangeEnv::ScopedExchangeEnv(const std::string& base) : ScopedExchangeEnv({base, base, base, base, base}) {}

ScopedExchangeEnv::ScopedExchangeEnv(const std::array<std::string, 5>& bases) {
  // The names must stay in the order in which the other constructors list the bases, because the
  // two are paired by position.
  const char* names[] = {"KESTRIX_URL_NSE_WWW", "KESTRIX_URL_NSE_ARCHIVES", "KESTRIX_URL_BSE_WWW",
                         "KESTRIX_URL_BSE_API", "KESTRIX_URL_INDEX_PROVIDER"};
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const char* old = std::getenv(names[i]);
    // Remembers whether the variable was set at all, so that the destructor can remove it again
    // instead of leaving it empty. Each object saves what it finds, so nested ones must end in
    // reverse order of creation.
    saved_.emplace_back(names[i], old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(names[i], bases[i].c_str(), 1);
  }
}

ScopedExchangeEnv::~ScopedExchangeEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// ---- File builders ----------------------------------------------------------------------------

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("make_zip: no buffer");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_source_free(src);
    throw std::runtime_error("make_zip: cannot open");
  }
  // Closing the archive drops its hold on the source. This extra reference keeps the buffer alive
  // so that the finished bytes can be read back below.
  zip_source_keep(src);
  for (const auto& [name, data] : members) {
    // libzip is given a pointer here, not a copy, so the member data must stay in place until
    // zip_close() has written it. The caller's vector outlives that call.
    zip_source_t* m = zip_source_buffer(za, data.data(), data.size(), 0);
    if (m == nullptr || zip_file_add(za, name.c_str(), m, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over a member's source only when the add succeeds; after a failure it
      // still has to be freed here.
      if (m != nullptr) zip_source_free(m);
      zip_discard(za);
      zip_source_free(src);
      throw std::runtime_error("make_zip: cannot add " + name);
    }
  }
  if (zip_close(za) < 0) {
    // A failed close leaves the archive open, so it is discarded first, and then the extra
    // reference to the buffer is given up.
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error("make_zip: cannot write");
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<size_t>(std::max<zip_int64_t>(size, 0)));
    zip_int64_t got = zip_source_read(src, out.data(), out.size());
    out.resize(static_cast<size_t>(std::max<zip_int64_t>(got, 0)));
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 asks for the largest window, and the added 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The output is sized from deflateBound(), so one call must take all the input and finish. A
  // result other than Z_STREAM_END is therefore an error.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

std::string gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("gunzip: inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 14];
  int rc = Z_OK;
  // Unpacks in pieces of 16 KiB, since the unpacked size is not known beforehand. Input that
  // breaks off early makes inflate() report something other than Z_OK, which ends the loop and
  // then throws below. Reading stops at the end of the first gzip stream.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gunzip: not a complete gzip stream");
  return out;
}

std::string nse_old_csv(std::int64_t d, const std::vector<BhavRow>& rows) {
  std::string ts = fmt::format("{:02}-{}-{:04}", _d(d), kMonths[_m(d) - 1], _y(d));
  std::string out = "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,LAST,PREVCLOSE,TOTTRDQTY,TOTTRDVAL,TIMESTAMP,TOTALTRADES,ISIN,\n";
  // The last price repeats the close, and the turnover is close times volume: 101.50 with 200
  // shares gives 20300.00. Fields are not quoted in any of these builders, so a comma inside a
  // value would shift the columns after it.
  for (const auto& r : rows) {
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},\n", r.symbol, r.series, _px(r.open), _px(r.high),
                       _px(r.low), _px(r.close), _px(r.close), _prev(r), r.volume,
                       _px(r.close * static_cast<double>(r.volume)), ts, 1, r.isin);
  }
  return out;
}

std::string nse_udiff_csv(std::int64_t d, const std::vector<BhavRow>& rows) {
  std::string day = fmt::format("{:04}-{:02}-{:02}", _y(d), _m(d), _d(d));
  std::string out =
      "TradDt,BizDt,Sgmt,Src,FinInstrmTp,FinInstrmId,ISIN,TckrSymb,SctySrs,XpryDt,FininstrmActlXpryDt,StrkPric,"
      "OptnTp,FinInstrmNm,OpnPric,HghPric,LwPric,ClsPric,LastPric,PrvsClsgPric,UndrlygPric,SttlmPric,OpnIntrst,"
      "ChngInOpnIntrst,TtlTradgVol,TtlTrfVal,TtlNbOfTxsExctd,SsnId,NewBrdLotQty,Rmks,Rsvd1,Rsvd2,Rsvd3,Rsvd4\n";
  // Incremented before use, so ids start at 1001 and follow the position in the list; the same
  // symbol can have another id on another day.
  int id = 1000;
  for (const auto& r : rows) {
    out += fmt::format("{},{},CM,NSE,{},{},{},{},{},,,,,{},{},{},{},{},{},{},,{},,,{},{},1,F1,1,,,,,\n", day, day,
                       r.type.empty() ? "STK" : r.type, ++id, r.isin, r.symbol, r.series, r.name, _px(r.open),
                       _px(r.high), _px(r.low), _px(r.close), _px(r.close), _prev(r), _px(r.close), r.volume,
                       _px(r.close * static_cast<double>(r.volume)));
  }
  return out;
}

// The rows of this format carry no date, so the day is unused; it shows only in the file's name.
std::string bse_old_csv(std::int64_t, const std::vector<BhavRow>& rows) {
  std::string out = "SC_CODE,SC_NAME,SC_GROUP,SC_TYPE,OPEN,HIGH,LOW,CLOSE,LAST,PREVCLOSE,NO_TRADES,NO_OF_SHRS,NET_TURNOV,TDCLOINDI\r\n";
  for (const auto& r : rows) {
    // Name and group are padded with spaces to 12 and 2 characters, so a reader has to trim them.
    // A group "A" is written as "A ".
    out += fmt::format("{},{:<12},{:<2},{},{},{},{},{},{},{},1,{},{},\r\n", r.symbol, r.name, r.series,
                       r.type.empty() ? "Q" : r.type, _px(r.open), _px(r.high), _px(r.low), _px(r.close),
                       _px(r.close), _prev(r), r.volume, _px(r.close * static_cast<double>(r.volume)));
  }
  return out;
}

std::string bse_udiff_csv(std::int64_t d, const std::vector<BhavRow>& rows) {
  std::string day = fmt::format("{:04}-{:02}-{:02}", _y(d), _m(d), _d(d));
  std::string out =
      "TradDt,BizDt,Sgmt,Src,FinInstrmTp,FinInstrmId,ISIN,TckrSymb,SctySrs,XpryDt,FininstrmActlXpryDt,StrkPric,"
      "OptnTp,FinInstrmNm,OpnPric,HghPric,LwPric,ClsPric,LastPric,PrvsClsgPric,UndrlygPric,SttlmPric,OpnIntrst,"
      "ChngInOpnIntrst,TtlTradgVol,TtlTrfVal,TtlNbOfTxsExctd,SsnId,NewBrdLotQty,Rmks,Rsvd1,Rsvd2,Rsvd3,Rsvd4\n";
  for (const auto& r : rows) {
    // Here the symbol fills the instrument id column and the ticker the symbol column, while the
    // NSE file numbers its rows and puts the symbol in the symbol column.
    out += fmt::format("{},{},CM,BSE,{},{},{},{},{},,,,,{},{},{},{},{},{},{},,{},,,{},{},1,F1,1,,,,,\n", day, day,
                       r.type.empty() ? "STK" : r.type, r.symbol, r.isin, r.ticker, r.series, r.name, _px(r.open),
                       _px(r.high), _px(r.low), _px(r.close), _px(r.close), _prev(r), _px(r.close), r.volume,
                       _px(r.close * static_cast<double>(r.volume)));
  }
  return out;
}

// ---- Index files ------------------------------------------------------------------------------

namespace {

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// "%XX" escapes decoded; anything else as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: "A%20B" becomes "A B", but a trailing "%2" stays as
    // it is. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "DD/MM/YYYY" as YYYYMMDD; 0 when malformed.
std::int64_t slash_date(const std::string& s) {
  int d = 0, m = 0, y = 0;
  if (std::sscanf(s.c_str(), "%d/%d/%d", &d, &m, &y) != 3) return 0;
  // "08/07/2024" gives 2024 * 10000 + 7 * 100 + 8 = 20240708, the same form as the rows' dates, so
  // the two compare as plain numbers.
  return static_cast<std::int64_t>(y) * 10000 + m * 100 + d;
}

}  // namespace

std::string index_provider(const FakeExchange& fx) { return fx.base() + std::string(INDEX_PROVIDER_PREFIX); }

std::string nse_index_path(std::int64_t d) {
  return fmt::format("{}/content/indices/ind_close_all_{:02}{:02}{:04}.csv", FakeExchange::ARCHIVES_PREFIX, _d(d),
                     _m(d), _y(d));
}

std::string nse_index_csv(std::int64_t d, const std::vector<IndexValueRow>& rows) {
  std::string out =
      "Index Name,Index Date,Open Index Value,High Index Value,Low Index Value,Closing Index Value,Points Change,"
      "Change(%),Volume,Turnover (Rs. Cr.),P/E,P/B,Div Yield\n";
  // The date column comes from d, not from the row's own date. The change, turnover and ratio
  // columns are the same constants in each row.
  for (const auto& r : rows)
    out += fmt::format("{},{:02}-{:02}-{:04},{},{},{},{},1.00,0.10,{},12.5,20.1,3.2,1.1\n", r.name, _d(d), _m(d), _y(d),
                       _px(r.open), _px(r.high), _px(r.low), _px(r.close), r.volume);
  return out;
}

void serve_nse_index_day(FakeExchange& fx, std::int64_t d, const std::vector<IndexValueRow>& rows) {
  fx.serve(nse_index_path(d), FakeResponse::ok(nse_index_csv(d, rows), "text/csv"));
}

std::string provider_list_path(std::string_view file) {
  return std::string(INDEX_PROVIDER_PREFIX) + "/IndexConstituent/" + std::string(file);
}

std::string archive_list_path(std::string_view file) {
  return std::string(FakeExchange::ARCHIVES_PREFIX) + "/content/indices/" + std::string(file);
}

std::string index_list_csv(const std::vector<std::string>& symbols) {
  std::string out = "Company Name,Industry,Symbol,Series,ISIN Code\n";
  // The ISIN is derived from the symbol, "ABC" giving "INEABC01010", so different symbols get
  // different codes but not always ones of the standard length.
  for (const auto& s : symbols) out += fmt::format("{} Ltd.,Services,{},EQ,INE{}01010\n", s, s, s);
  return out;
}

std::string bse_index_list_path() { return std::string(FakeExchange::BSE_API_PREFIX) + "/FillddlIndex/w"; }
std::string bse_index_history_path() { return std::string(FakeExchange::BSE_API_PREFIX) + "/ProduceCSVForDate/w"; }

std::string bse_index_history_csv(const std::vector<IndexValueRow>& rows) {
  // Dates are written with the month's full name and no leading zero: 20240708 becomes
  // "8-July-2024". Rows keep the order in which they are given.
  std::string out = "Date,Open,High,Low,Close\r\n";
  for (const auto& r : rows)
    out += fmt::format("{}-{}-{},{},{},{},{},\r\n", _d(r.date), kMonthNames[_m(r.date) - 1], _y(r.date), _px(r.open),
                       _px(r.high), _px(r.low), _px(r.close));
  return out;
}

void serve_bse_index_history(FakeExchange& fx, std::map<std::string, std::vector<IndexValueRow>> history,
                             IndexHistoryHook on_request) {
  fx.handle(bse_index_history_path(), [history = std::move(history), on_request](const LoggedRequest& req) {
    // The hook sees every request first and may answer it itself; when it returns nothing, the
    // normal lookup goes on.
    if (on_request)
      if (auto answer = on_request(req)) return *answer;
    auto it = history.find(percent_decode(req.param("strIndex").value_or("")));
    if (it == history.end()) return FakeResponse::with_status(404);
    // Both ends of the range are included. A missing start date counts as 0 and so sets no lower
    // limit, while a missing end date leaves only the header line.
    const std::int64_t from = slash_date(req.param("dtFromDate").value_or(""));
    const std::int64_t to = slash_date(req.param("dtToDate").value_or(""));
    std::vector<IndexValueRow> rows;
    for (const auto& r : it->second)
      if (r.date >= from && r.date <= to) rows.push_back(r);
    return FakeResponse::ok(bse_index_history_csv(rows), "text/csv");
  });
}

// ---- Hostile answers ---------------------------------------------------------------------------

void FakeExchange::Impl::send_stream(std::shared_ptr<const FakeStream> st, const std::string& type,
                                     httplib::Response& hres) {
  // The library calls this repeatedly with the number of body bytes sent so far. The captured
  // pointer keeps the stream alive until the transfer ends, and just one piece is in memory at a
  // time, however large the total.
  hres.set_chunked_content_provider(type, [st](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= st->total) {
      if (st->cut) return false;  // the connection closes with the body unfinished
      sink.done();
      return true;
    }
    const std::size_t n = std::min(st->step, st->total - offset);
    std::string piece;
    piece.reserve(n);
    for (std::size_t at = offset; piece.size() < n;) {
      if (at < st->head.size()) {
        const std::size_t take = std::min(n - piece.size(), st->head.size() - at);
        piece.append(st->head, at, take);
        at += take;
      } else if (st->repeat.empty()) {
        piece.append(n - piece.size(), ' ');
      } else {
        // Past the head, the repeated text is treated as endless. With a head of 10 bytes and a
        // repeat of 4, position 17 is at (17 - 10) % 4 = 3, so one byte is taken and the next
        // round starts the text again.
        const std::size_t in = (at - st->head.size()) % st->repeat.size();
        const std::size_t take = std::min(n - piece.size(), st->repeat.size() - in);
        piece.append(st->repeat, in, take);
        at += take;
      }
    }
    if (!sink.write(piece.data(), piece.size())) return false;  // the client hung up
    if (st->pause_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(st->pause_s));
    return sink.is_writable();
  });
}

FakeResponse trickling_answer(std::string body, std::size_t step, double pause_s) {
  auto st = std::make_shared<FakeStream>();
  // The size is read before the body is moved away. The total equals the head, so no filler is
  // ever sent.
  st->total = body.size();
  st->head = std::move(body);
  // A step of 0 would never get past the first byte. With 1000 bytes, a step of 100 and a pause of
  // 0.5 s, the answer takes ten pieces and about 5 s.
  st->step = std::max<std::size_t>(1, step);
  st->pause_s = pause_s;
  FakeResponse r;
  r.stream = std::move(st);
  return r;
}

FakeResponse oversized_answer(std::string header_line, std::string row_line, std::size_t bytes) {
  auto st = std::make_shared<FakeStream>();
  st->head = std::move(header_line);
  st->repeat = std::move(row_line);
  // Whole rows only, so that the file stays well-formed to its last byte.
  const std::size_t rows = (std::max(bytes, st->head.size()) - st->head.size()) / std::max<std::size_t>(1, st->repeat.size());
  // With a header of 20 bytes, rows of 30 and 100 bytes asked for, 80 / 30 gives 2 rows and a
  // total of 80. A size below the header's leaves the header alone, as the inner maximum stops the
  // subtraction from wrapping around.
  st->total = st->head.size() + rows * st->repeat.size();
  st->step = 1 << 20;
  FakeResponse r;
  r.stream = std::move(st);
  return r;
}

FakeResponse maintenance_page() {
  return FakeResponse::html(
      "<!DOCTYPE html>\n<html><head><title>Under maintenance</title></head>"
      "<body><h1>We will be back shortly</h1><p>The site is under scheduled maintenance.</p></body></html>\n");
}

FakeResponse empty_answer() { return FakeResponse::ok(""); }

FakeResponse truncated_zip(const std::string& zip, std::size_t keep) {
  // The transfer itself completes normally; it is the archive that is broken, because a zip keeps
  // its directory at the end. A keep at or beyond the size sends it whole.
  return FakeResponse::ok(zip.substr(0, std::min(keep, zip.size())));
}

FakeResponse dropped_answer(const std::string& body, std::size_t keep) {
  auto st = std::make_shared<FakeStream>();
  st->head = body.substr(0, std::min(keep, body.size()));
  st->total = st->head.size();
  // After the kept bytes the stream is broken off without its closing chunk, so the client sees a
  // failed transfer and not merely a shorter body.
  st->cut = true;
  FakeResponse r;
  r.stream = std::move(st);
  return r;
}

}  // namespace kestrix::testing
