/*
 * Downloads a small JSON file that names the latest version, compares it with the running one and
 * keeps the outcome in the settings record. check wraps _check and turns its exceptions into a log
 * line; _check tests the day stamp, downloads, stamps the day, parses, and then stores new
 * addresses and the found version in one change. known_newer answers later from that record
 * without the network. https_get and https_post each run one Transfer, which bounds the time and
 * size of an answer. Versions are compared as VersionKey lists of digit strings.
 */
#include "kestrix/online/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "kestrix/logging.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::updater {
namespace {

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// The part's digits without leading zeros, "0" for none.
std::string _digits(std::string_view part) {
  // Other characters are dropped and the digits around them join up: "007" gives "7", "1b2" gives
  // "12" and "beta" gives "0".
  std::string d;
  for (char c : part)
    if (_is_digit(c) && !(d.empty() && c == '0')) d += c;
  return d.empty() ? "0" : d;
}

std::strong_ordering _compare_number(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9" by size alone, and
  // equal lengths compare as text. No conversion to an integer means no part can overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

void _curl_global_init() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next Transfer tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("could not initialise the HTTPS library");
  });
}

// The body being received; refusing bytes past the limit (a count other than the one given)
// ends the transfer.
struct BodySink {
  std::string text;
  // Lets perform tell the size limit from other write failures, since libcurl reports both with
  // the same code.
  bool over = false;
};

size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Compares with the room left instead of adding sizes, and the min keeps the subtraction from
  // wrapping below zero. A block that fills the room exactly is still accepted.
  if (n > MAX_ANSWER_BYTES - std::min(MAX_ANSWER_BYTES, sink.text.size())) {
    sink.over = true;
    return 0;
  }
  sink.text.append(data, n);
  return n;
}

// One session for one request: set the method and headers, then call perform once, which moves the
// body out. libcurl holds pointers to error, body and the header list during the transfer, and the
// destructor frees the handle and the list, hence no copies.
struct Transfer {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  BodySink body;

  Transfer() {
    _curl_global_init();
    curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("could not create an HTTPS session");
  }
  ~Transfer() {
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }

  HttpAnswer perform(const std::string& url) {
    const std::string agent = user_agent();
    // A header name with nothing after the colon tells libcurl to leave that header out.
    header("Accept:");  // no header of libcurl's own besides Host
    header("Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TIMEOUT_MS);
    // Keeps libcurl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A declared size over the limit ends the transfer before the body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
    const CURLcode rc = curl_easy_perform(curl);
    // Tested before the general error so that a declared size and a counted one over the limit
    // give the same clear message.
    if (body.over || rc == CURLE_FILESIZE_EXCEEDED)
      throw std::runtime_error(fmt::format("the answer is larger than {} MiB", MAX_ANSWER_BYTES >> 20));
    if (rc != CURLE_OK) throw std::runtime_error(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
    // Any HTTP status, 404 included, is a normal answer here; judging it is left to the caller.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return {static_cast<int>(status), std::move(body.text)};
  }
};

const logging::Logger& _log() {
  static const logging::Logger logger = logging::get("kestrix.updater");
  return logger;
}

// Any name not listed falls through to stats_url, so a new entry in REDIRECTIONS needs its own
// line here or it would overwrite that address.
std::string* _field(config::Settings& s, std::string_view name) {
  if (name == "nt8_url") return &s.nt8_url;
  if (name == "nt8_video_url") return &s.nt8_video_url;
  if (name == "news_url") return &s.news_url;
  return &s.stats_url;
}

std::string _text_or_empty(const nlohmann::ordered_json& file, const char* key) {
  const auto it = file.find(key);
  return it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::ordered_json parse_latest(std::string_view body) {
  // A byte-order mark is not skipped: the file must be plain JSON text.
  if (body.starts_with("\xEF\xBB\xBF"))
    throw std::runtime_error("the latest-version file begins with a byte-order mark");
  nlohmann::ordered_json j = util::parse_json(util::to_valid_utf8(body), false);
  if (j.is_discarded()) throw std::runtime_error("the latest-version file is not valid JSON");
  if (!j.is_object()) throw std::runtime_error("the latest-version file is not a JSON object");
  return j;
}

bool take_redirections(config::Settings& s, const nlohmann::ordered_json& file) {
  bool changed = false;
  for (std::string_view name : REDIRECTIONS) {
    const auto it = file.find(std::string(name));
    if (it == file.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    std::string* field = _field(s, name);
    // An empty or non-https value is passed over, so the file can replace an address but not clear
    // it.
    if (!value.starts_with("https://") || value == *field) continue;
    *field = value;
    changed = true;
  }
  return changed;
}

std::optional<UpdateInfo> newer_version(const nlohmann::ordered_json& file, std::string_view version) {
  const auto v = file.find("version");
  // A missing version becomes null, which reads as "0" and is newer than nothing, so such a file
  // reports no update.
  const nlohmann::ordered_json value = v == file.end() ? nlohmann::ordered_json(nullptr) : *v;
  if (!(version_key(value) > version_key(version))) return std::nullopt;
  return UpdateInfo{version_text(value), _text_or_empty(file, "url"), _text_or_empty(file, "notes")};
}

namespace {

std::optional<UpdateInfo> _check(config::SharedSettings& shared, bool force, std::string_view url,
                                 const Today& today, bool& answered) {
  // Taken once before the download, so a check that runs past midnight is recorded under the day
  // it began.
  const std::string stamp = iso_date(today());
  if (!force && shared.read([&](const config::Settings& s) { return s.last_update_check == stamp; }))
    return std::nullopt;
  const std::string address = url.empty() ? update_url() : std::string(url);
  const HttpAnswer answer = https_get(address);
  // Stamped before the status and the content are looked at: an error page or bad JSON uses up the
  // day, while a failed transfer throws above and leaves the next call free to try again.
  shared.change_quietly([&](config::Settings& s) { s.last_update_check = stamp; });
  if (answer.status != 200) return std::nullopt;
  const nlohmann::ordered_json file = parse_latest(answer.body);
  // Set once the file has parsed, so the caller can tell "no newer version" from a skipped check
  // or an unusable answer, which also return none.
  answered = true;
  auto info = newer_version(file);
  shared.change_quietly([&](config::Settings& s) {
    bool changed = take_redirections(s, file);
    config::TextMap<std::string> found;
    if (info) found = {{"version", info->version}, {"url", info->url}, {"notes", info->notes}};
    // found is empty when nothing newer exists, which clears an update stored earlier.
    if (!(found == s.update_available)) {
      s.update_available = std::move(found);
      changed = true;
    }
    return changed;
  });
  if (info) {
    if (info->notes.empty())
      _log().info("Update available: {}", info->version);
    else
      _log().info("Update available: {} ({})", info->version, info->notes);
  }
  return info;
}

}  // namespace

// Compares again with the given version, so a stored "2.1" stops being reported once 2.1 itself
// runs, even before the next download clears it.
std::optional<UpdateInfo> known_newer(const config::Settings& s, std::string_view version) {
  const std::string* v = s.update_available.find("version");
  if (!v || !(version_key(*v) > version_key(version))) return std::nullopt;
  const std::string* url = s.update_available.find("url");
  const std::string* notes = s.update_available.find("notes");
  return UpdateInfo{*v, url ? *url : std::string(), notes ? *notes : std::string()};
}

std::optional<UpdateInfo> check(config::SharedSettings& shared, bool force, std::string_view url,
                                const Today& today, bool* answered) {
  bool got = false;
  std::optional<UpdateInfo> found;
  try {
    found = _check(shared, force, url, today, got);
  } catch (const std::exception& e) {
    _log().info("Update check skipped: {}", e.what());
  } catch (...) {
    _log().info("Update check skipped: unknown error");
  }
  // Written after a failure too, so the caller's flag never keeps an old value.
  if (answered) *answered = got;
  return found;
}

std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b) {
  const std::size_t n = std::min(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = _compare_number(a.parts[i], b.parts[i]); c != 0) return c;
  return a.parts.size() <=> b.parts.size();
}

// " v2.10" is trimmed, loses its "v" and becomes 2, 10, 0, 0, which ranks above "2.9". Padding to
// four parts makes "2.1" equal to "2.1.0".
VersionKey version_key(std::string_view text) {
  text = util::trim_view(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  VersionKey key;
  for (const std::string& part : util::split(text, ".")) key.parts.push_back(_digits(part));
  while (key.parts.size() < 4) key.parts.emplace_back("0");
  return key;
}

VersionKey version_key(const nlohmann::ordered_json& value) { return version_key(version_text(value)); }

// A version given as a JSON number loses its trailing zeros, so 1.10 equals 1.1; as a string it
// keeps them. A boolean gives text without digits and so ranks as zero.
std::string version_text(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::string: return value.get<std::string>();
    case T::null: return "0";
    case T::boolean: return value.get<bool>() ? "True" : "False";
    case T::number_integer: return std::to_string(value.get<std::int64_t>());
    case T::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case T::number_float: return util::float_text(value.get<double>());
    default: return util::dump(value);
  }
}

std::string user_agent() {
  std::string name(APP_NAME);
  // A space would end the product name in a User-Agent header.
  std::replace(name.begin(), name.end(), ' ', '-');
  return fmt::format("{}/{}", name, VERSION);
}

HttpAnswer https_get(const std::string& url) {
  Transfer t;
  // The scheme of the request is the only one a redirection may lead to.
  const std::string scheme = util::istarts_with(url, "https:") ? "https" : "http";
  curl_easy_setopt(t.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
  return t.perform(url);
}

HttpAnswer https_post(const std::string& url, const std::string& body, std::string_view content_type) {
  Transfer t;
  t.header(fmt::format("Content-Type: {}", content_type));
  curl_easy_setopt(t.curl, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so body must live until perform returns; the explicit size
  // below sends zero bytes inside it too.
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A redirection is not followed; its 3xx status goes back to the caller.
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);
  return t.perform(url);
}

std::int64_t local_today() { return util::local_now().date; }

// 20240307 becomes "2024-03-07"; the fixed widths let _check compare day stamps as plain text.
std::string iso_date(std::int64_t date) {
  return fmt::format("{:04}-{:02}-{:02}", util::year_of(date), util::month_of(date), util::day_of(date));
}

}  // namespace kestrix::updater
