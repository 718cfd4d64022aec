// Messages from the maker: the small public file news.json on the maker's web site, fetched at
// most once a day, cleaned, and kept in the settings record so that the last messages stay in use
// while the PC is offline.
//
// The module keeps no state: everything it remembers lives in four fields of the settings record
// (news_cache, news_seen, news_checked, news_url). refresh runs on a background thread of the
// window or after the run without a window; unread and mark_read on the window's thread. All of
// them reach the record through config::SharedSettings, whose lock is held only while fields are
// read or replaced and the record is saved, never during the download.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/product.hpp"
#include "kestrix/online/updater.hpp"

namespace kestrix::news {

// The only levels a message can have, in this order.
inline constexpr std::array<std::string_view, 3> LEVELS{"info", "update", "important"};
inline constexpr std::size_t MAX_MESSAGES = 50;  // most messages kept after cleaning
inline constexpr std::size_t MAX_TEXT = 3000;    // longest message body, in characters
inline constexpr std::size_t MAX_SEEN = 500;     // most ids kept in the read list

// One cleaned message. Texts are UTF-8; lengths count code points.
struct NewsMessage {
  std::string id;         // 1 to 100 characters, no white space at either end
  std::string title;      // 1 to 200 characters, no white space at either end
  std::string text;       // 0 to MAX_TEXT characters, no white space at either end
  std::string date;       // "YYYY-MM-DD", or "" when the file gave no readable date
  std::string level;      // one of LEVELS
  std::string link;       // "" or an https address that passed the link test
  std::string link_text;  // 1 to 60 characters, "Open" by default

  friend bool operator==(const NewsMessage&, const NewsMessage&) = default;
  // The stored form: an object of the seven keys in the order above.
  nlohmann::ordered_json to_json() const;
};

// The valid, current messages of `raw` for `version`, newest first, at most MAX_MESSAGES. raw is
// the messages file's value (an object holding "messages", or a bare array) or the stored cache
// as an array; today is YYYYMMDD, none meaning the PC's local date. Never throws on any JSON.
std::vector<NewsMessage> clean(const nlohmann::ordered_json& raw, std::string_view version = VERSION,
                               std::optional<std::int64_t> today = std::nullopt);

// The cached messages (cleaned with the program's version and today) whose id the user has not
// read, in clean's order. No download.
std::vector<NewsMessage> unread(const config::Settings& s, std::optional<std::int64_t> today = std::nullopt);

// Adds ids to the read list (repeats dropped where they stand, the last MAX_SEEN kept) and saves
// the record; a failed save is ignored.
void mark_read(config::SharedSettings& shared, const std::vector<std::string>& ids);

// Downloads the messages file at most once a day (always when force is set) from url, else
// Settings::news_url, else kestrix::news_url(); stores the cleaned messages on status 200 and
// stamps the day on any answer; returns the unread messages. The file is read as util::parse_json
// reads JSON, so a file nested too deeply is not valid JSON. Failures are logged at info on
// "kestrix.news" as "Messages check skipped: ..."; never throws.
std::vector<NewsMessage> refresh(config::SharedSettings& shared, bool force = false, std::string_view url = {},
                                 const updater::Today& today = updater::local_today);

// The calendar date (YYYYMMDD) of a value's text form, cut to its first 10 characters and read
// as YYYY-MM-DD, YYYYMMDD, YYYY-Www-D, YYYYWwwD, YYYY-Www or YYYYWww (a week alone is its
// Monday); none for anything else or a date before year 1. Private to the module by its name.
std::optional<std::int64_t> _day(const nlohmann::ordered_json& value);

// Whether a (trimmed) link is an https address the program may offer to open: "https://" and at
// least one more character, none of them white space, a quote, "<", ">" or a control character.
bool link_ok(std::string_view link);

}  // namespace kestrix::news
