// The once-a-day check for a newer version, and the pieces that every request to the maker's web
// site shares: the version key (the one comparison of version texts in the program), the
// User-Agent text and one plain HTTPS request.
//
// Requests to the maker's site carry nothing about the user: only the User-Agent header (and a
// Content-Type with a body), no cookies, certificates verified, a 10-second time-out, no retry.
// Any thread may call these functions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/product.hpp"

namespace kestrix::updater {

// ---- Version texts ---------------------------------------------------------------------------

// A version text made comparable: one entry per "."-part, each the part's ASCII digits without
// leading zeros ("0" when it has none), padded with "0" entries to at least four. Entries compare
// as whole numbers of any length; when one key is the other's beginning, the longer is greater.
struct VersionKey {
  std::vector<std::string> parts;

  friend bool operator==(const VersionKey&, const VersionKey&) = default;
  friend std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b);
};

// The key of a version text: trimmed, every leading lower-case "v" dropped, split at ".".
VersionKey version_key(std::string_view text);
inline VersionKey version_key(const std::string& text) { return version_key(std::string_view(text)); }
inline VersionKey version_key(const char* text) { return version_key(std::string_view(text)); }
// The key of a JSON value's text form (version_text).
VersionKey version_key(const nlohmann::ordered_json& value);
// Text form of a JSON value where a version is expected: a string as it stands, an integer in
// decimal, a real as util::float_text, null as "0", true/false as "True"/"False", anything else
// as util::dump.
std::string version_text(const nlohmann::ordered_json& value);

// ---- Requests to the maker's site ------------------------------------------------------------

inline constexpr long TIMEOUT_MS = 10'000;
// The longest answer taken from the maker's site; the files it serves are a few kilobytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;

// "Corvantis-Daybook/1.3.24": APP_NAME with blanks as "-", "/", VERSION.
std::string user_agent();

// The status and body of an answer, whatever the status.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET with the User-Agent header alone. Redirections are followed only to the scheme of the
// request. Throws std::runtime_error (the transfer's error text) when no answer arrives, or
// "the answer is larger than 1 MiB" past MAX_ANSWER_BYTES.
HttpAnswer https_get(const std::string& url);
// One POST of body with Content-Type and User-Agent. Redirections are not followed: a 3xx is the
// answer. Throws std::runtime_error when no answer arrives or it is past MAX_ANSWER_BYTES.
HttpAnswer https_post(const std::string& url, const std::string& body, std::string_view content_type);

// ---- Today -----------------------------------------------------------------------------------

// The PC's local date as YYYYMMDD; the once-a-day services take it through this seam.
using Today = std::function<std::int64_t()>;
std::int64_t local_today();
// "YYYY-MM-DD" of a YYYYMMDD date.
std::string iso_date(std::int64_t date);

// ---- The update check ------------------------------------------------------------------------

// A newer version named by the latest-version file: the text forms of its "version", and its
// "url" and "notes" texts ("" when absent or not texts).
struct UpdateInfo {
  std::string version;
  std::string url;
  std::string notes;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The settings fields that the latest-version file may point at new https addresses, in the
// order they are taken.
inline constexpr std::string_view REDIRECTIONS[] = {"nt8_url", "nt8_video_url", "news_url", "stats_url"};

// The latest-version file's object, read as util::parse_json reads JSON (nested too deeply is
// not valid JSON). Throws std::runtime_error with the reason when the body begins with a
// byte-order mark, is not valid JSON or is not a JSON object.
nlohmann::ordered_json parse_latest(std::string_view body);
// Takes the file's values of REDIRECTIONS that begin exactly "https://" into the record; whether
// any field changed.
bool take_redirections(config::Settings& s, const nlohmann::ordered_json& file);
// The file's version when it is above `version`, with its url and notes.
std::optional<UpdateInfo> newer_version(const nlohmann::ordered_json& file, std::string_view version = VERSION);

// The newer version that the last answered check found and the settings keep
// (Settings::update_available), while it is still above `version`.
std::optional<UpdateInfo> known_newer(const config::Settings& s, std::string_view version = VERSION);

// Fetches the latest-version file from url (kestrix::update_url() when empty) at most once a day
// (always when force is set). Any answer stamps Settings::last_update_check; a status-200 file
// may move the four addresses of REDIRECTIONS (values beginning exactly "https://"); returns the
// newer version when the file names one (logged at info as "Update available: V (notes)"), and
// keeps it in Settings::update_available (a file naming none empties that).
// Failures are logged at info on "kestrix.updater" as "Update check skipped: ..."; a failed
// save is ignored. Never throws. answered, when given, is set to whether a readable
// latest-version file came back, so that a caller who asked can tell "no newer version" from
// "no answer".
std::optional<UpdateInfo> check(config::SharedSettings& shared, bool force = false, std::string_view url = {},
                                const Today& today = local_today, bool* answered = nullptr);

}  // namespace kestrix::updater
