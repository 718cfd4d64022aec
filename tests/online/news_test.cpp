// The maker's messages: cleaning of the messages file, the date reader, the read list, and the
// once-a-day download against the fake web site.
#include "kestrix/online/news.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/util/dates.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::news {
namespace {

using json = nlohmann::ordered_json;
using testing::FakeResponse;
using testing::FakeWebsite;
using testing::LogCapture;
using testing::ScopedWebsiteEnv;
using testing::TempDir;

// Dates are passed as yyyymmdd integers, and cleaning and refreshing are handed this fixed day, so
// no expected result depends on the real calendar. The month has days left after the 15th, so
// kToday + 1 is again a real date, 20240616.
constexpr std::int64_t kToday = 20240615;

// Keeps the order of the list, so comparing ids checks the sorting as well as which messages
// survived.
std::vector<std::string> ids(const std::vector<NewsMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// An id and a title are the least an item needs to pass cleaning. Entries in extra are assigned
// key by key, so they add a field or replace one of these two.
json msg(std::string id, json extra = json::object()) {
  json m{{"id", id}, {"title", "Title " + id}};
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// The item goes in as a bare array of one. The default version, 1.3.24, is the one the min_version
// and max_version cases are chosen around.
std::vector<NewsMessage> clean1(const json& item, std::string_view version = "1.3.24") {
  return clean(json::array({item}), version, kToday);
}

TEST(NewsClean, TheFileAsAnObjectOrABareArrayGivesTheSameMessages) {
  const json items = json::array({msg("a", {{"text", "  Hello  "}, {"date", "2024-06-01"}}), msg("b")});
  const auto from_object = clean(json{{"messages", items}}, "1.3.24", kToday);
  EXPECT_EQ(from_object, clean(items, "1.3.24", kToday));
  // An ASSERT, because the next check indexes the list and must not run on an empty one.
  ASSERT_EQ(ids(from_object), (std::vector<std::string>{"a", "b"}));
  // The fields are in the order id, title, text, date, level, link, link_text. The item gave no
  // level or link, so "info", an empty link and "Open" are the defaults.
  EXPECT_EQ(from_object[0], (NewsMessage{"a", "Title a", "Hello", "2024-06-01", "info", "", "Open"}));
  // Other tops and a "messages" that is not an array hold nothing.
  for (const json& raw : {json::object(), json{{"messages", json::object()}}, json("text"), json(nullptr),
                          json(3), json::array({1, "x", nullptr})})
    EXPECT_TRUE(clean(raw, "1.3.24", kToday).empty()) << raw.dump();
}

// A missing or blank id or title, a passed expiry, a future date or an unsuitable version drops
// the message. A bad link, level or expiry format only costs that field, and the message stays
// with the default in its place.
TEST(NewsClean, OneMessageAgainstEveryRule) {
  struct Case {
    const char* what;
    json item;
    std::optional<NewsMessage> want;  // none: dropped
  };
  // What msg("x") becomes after cleaning. A case that expects plain therefore says that its extra
  // field was either satisfied or ignored.
  const NewsMessage plain{"x", "Title x", "", "", "info", "", "Open"};
  // Each call changes a fresh copy of plain, so a case names just the field that differs and
  // cannot affect another case.
  const auto with = [&](auto fn) {
    NewsMessage m = plain;
    fn(m);
    return m;
  };
  // Ten characters over the limit: the link_text case expects 60 of them to remain.
  const std::string seventy(70, 'L');
  // Both day limits include today: expiry 2024-06-15 still shows and 2024-06-14 does not, while
  // date 2024-06-15 shows and 2024-06-16 does not. Version parts compare as numbers: 9 is below
  // 24, so a maximum of 1.3.9 hides the message from 1.3.24, although as text "9" sorts after
  // "24". A leading "v" is accepted.
  const Case cases[] = {
      {"no id", json{{"title", "T"}}, std::nullopt},
      {"null id", json{{"id", nullptr}, {"title", "T"}}, std::nullopt},
      {"blank id", json{{"id", " \t\u3000"}, {"title", "T"}}, std::nullopt},
      {"no title", json{{"id", "x"}}, std::nullopt},
      {"blank title", json{{"id", "x"}, {"title", "   "}}, std::nullopt},
      {"false title", json{{"id", "x"}, {"title", false}}, std::nullopt},
      {"no text", msg("x"), plain},
      {"number id", json{{"id", 7}, {"title", 2.5}}, NewsMessage{"7", "2.5", "", "", "info", "", "Open"}},
      {"true title", json{{"id", "x"}, {"title", true}}, NewsMessage{"x", "True", "", "", "info", "", "Open"}},
      {"array text", msg("x", {{"text", json::array({1, "\u00e9"})}}),
       with([](NewsMessage& m) { m.text = "[1, \"\\u00e9\"]"; })},
      {"unicode blanks trimmed", json{{"id", "\u00a0x\u2003"}, {"title", "Title x"}}, plain},
      {"expires today", msg("x", {{"expires", "2024-06-15"}}), plain},
      {"expired", msg("x", {{"expires", "2024-06-14"}}), std::nullopt},
      {"dated today", msg("x", {{"date", "2024-06-15"}}), with([](NewsMessage& m) { m.date = "2024-06-15"; })},
      {"dated tomorrow", msg("x", {{"date", "2024-06-16"}}), std::nullopt},
      {"date with a time", msg("x", {{"date", "2024-06-01T09:30:00Z"}}),
       with([](NewsMessage& m) { m.date = "2024-06-01"; })},
      {"day-first expiry hides nothing", msg("x", {{"expires", "01-01-2020"}}), plain},
      {"max 1.3.9 hides", msg("x", {{"max_version", "1.3.9"}}), std::nullopt},
      {"min 1.3.10 shows", msg("x", {{"min_version", "1.3.10"}}), plain},
      {"min 1.3.25 hides", msg("x", {{"min_version", "v1.3.25"}}), std::nullopt},
      {"max equal shows", msg("x", {{"max_version", "1.3.24"}}), plain},
      {"https link", msg("x", {{"link", " https://a.example/x?y=1 "}}),
       with([](NewsMessage& m) { m.link = "https://a.example/x?y=1"; })},
      {"http link", msg("x", {{"link", "http://a.example/"}}), plain},
      {"capital scheme", msg("x", {{"link", "HTTPS://a.example/"}}), plain},
      {"blank inside", msg("x", {{"link", "https://a.example/a b"}}), plain},
      {"quote inside", msg("x", {{"link", "https://a.example/\"x"}}), plain},
      {"scheme alone", msg("x", {{"link", "https://"}}), plain},
      {"line end after", msg("x", {{"link", "https://a.example/\n"}}),
       with([](NewsMessage& m) { m.link = "https://a.example/"; })},
      {"empty link_text", msg("x", {{"link_text", ""}}), plain},
      {"long link_text cut", msg("x", {{"link_text", seventy}}),
       with([&](NewsMessage& m) { m.link_text = std::string(60, 'L'); })},
      {"level in capitals", msg("x", {{"level", "Important"}}), with([](NewsMessage& m) { m.level = "important"; })},
      {"unknown level", msg("x", {{"level", "urgent"}}), plain},
      {"level with a blank", msg("x", {{"level", " update"}}), plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = clean1(c.item);
    if (!c.want) {
      EXPECT_TRUE(got.empty());
    } else {
      // Guards got[0]. A failure here ends the whole test, so the cases after it are not run.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.want);
    }
  }
}

// link_ok does not trim, so a line end or a leading blank fails here. In clean the same line end
// is harmless, because the link is trimmed before it is tested. The NUL case gives its length, 11,
// since a string built from the bare literal would stop at the NUL and look like a good link.
TEST(NewsLink, MatchesTheWholeTextWithoutLineEndLeniency) {
  EXPECT_TRUE(link_ok("https://a.example/x"));
  EXPECT_TRUE(link_ok("https://é.example/"));
  for (const char* bad : {"https://a.example/\n", "https://a.example/\u00a0x", " https://a.example/", "https://a b",
                          "xhttps://a.example/", "https://<x>", "https://'"})
    EXPECT_FALSE(link_ok(bad)) << bad;
  // Control characters: NUL, C0, DEL and C1 alike.
  for (const std::string& bad : {std::string("https://x\0y", 11), std::string("https://a\x01"), std::string("https://a\x7f"),
                                 std::string("https://a\u0080"), std::string("https://a\u009f")})
    EXPECT_FALSE(link_ok(bad)) << bad;
}

// The link is optional, so a refused one becomes empty, just as if the item had none, and the
// title is still shown.
TEST(NewsLink, AHostileLinkIsDroppedAndTheMessageKept) {
  const json file = json::parse(testing::read_file(std::filesystem::path(KESTRIX_SOURCE_DIR) /
                                                   "tests/data/hostile/news_link_nul.json"));
  const auto got = clean(file, "1.3.24", kToday);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "t");
  EXPECT_EQ(got[0].link, "");
}

// The id has 120 characters in 240 bytes and is cut to 100 characters, which are 200 bytes; a cut
// by bytes would keep half as many and could split a character. The last check demands that
// cleaning is stable: a message written out with to_json and cleaned again must not shrink or
// change.
TEST(NewsClean, LengthsCountCharactersAndCutsNeverLeaveABlank) {
  const std::string e = "\u00e9";  // two bytes, one character
  std::string long_id;
  for (int i = 0; i < 120; ++i) long_id += e;
  // 3004 characters in all. The first 3000 are 2999 letters and the blank, so trimming has to
  // happen after the cut as well as before it.
  std::string text = std::string(2999, 'a') + " tail";
  const auto got = clean1(json{{"id", long_id}, {"title", "T"}, {"text", text}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id.size(), 200u);  // 100 characters
  EXPECT_EQ(got[0].text, std::string(2999, 'a'));  // cut at 3000 ends in a blank, which goes
  // Cleaning the stored form gives it back.
  EXPECT_EQ(clean(json::array({got[0].to_json()}), "1.3.24", kToday), got);
}

// An id counts as taken only once a message with it has passed the other tests. The expired "e"
// therefore does not block the current one, while the first "d" wins although the second has a
// later date.
TEST(NewsClean, DuplicatesKeepTheFirstThatPassesEveryTest) {
  const json items = json::array({msg("d", {{"text", "first"}, {"date", "2024-01-01"}}),
                                  msg("d", {{"text", "second"}, {"date", "2024-06-01"}}),
                                  msg("e", {{"text", "old"}, {"expires", "2024-01-01"}}),
                                  msg("e", {{"text", "current"}})});
  const auto got = clean(items, "1.3.24", kToday);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "first");
  EXPECT_EQ(got[1].text, "current");
}

// Sorting comes before the cut to fifty. Of the 54 dated messages the four that fall away are m05,
// the last of 2 May, and m00 to m02 of 1 May. The six undated ones sort behind those and go too.
TEST(NewsClean, KeepsTheFiftyNewestWithTiesInFileOrderAndUndatedLast) {
  json items = json::array();
  for (int i = 0; i < 60; ++i) {
    json extra = json::object();
    // Integer division gives each three neighbours one day: 57, 58 and 59 all give 20 May. Numbers
    // ending in 9 stay undated, so that day holds only m57 and m58, and m54 of 19 May comes third.
    if (i % 10 != 9) extra["date"] = fmt::format("2024-05-{:02}", 1 + i / 3);  // three a day
    items.push_back(msg(fmt::format("m{:02}", i), extra));
  }
  const auto got = clean(items, "1.3.24", kToday);
  ASSERT_EQ(got.size(), MAX_MESSAGES);
  // 54 dated and 6 undated: the 50 kept are all dated, newest day first, file order within a day.
  EXPECT_EQ(got.front().id, "m57");
  EXPECT_EQ(got[1].id, "m58");
  EXPECT_EQ(got[2].id, "m54");  // m59 has no date
  for (const auto& m : got) EXPECT_FALSE(m.date.empty());
  // With only a few dated ones, the undated follow in file order.
  const auto few = clean(json::array({msg("u1"), msg("d1", {{"date", "2024-01-01"}}), msg("u2")}), "1.3.24", kToday);
  EXPECT_EQ(ids(few), (std::vector<std::string>{"d1", "u1", "u2"}));
}

// Only the first ten characters are read, and all of them must form a date. "2024-01-15T10:30:00"
// is cut to a clean date, but "20240115T1030" becomes "20240115T1" and fails. Week dates follow
// the ISO calendar, where a week can reach into the next year: day 7 of week 53 of 2020 is 3
// January 2021.
TEST(NewsDay, ReadsTheIsoFormsOfTheFirstTenCharacters) {
  struct Case {
    json value;
    // Zero can stand for no date because the smallest real one, 0001-01-01, is already 10101.
    std::int64_t want;  // 0: none
  };
  const Case cases[] = {
      {"2024-01-15", 20240115},
      {"2024-01-15T10:30:00", 20240115},
      {"20240115", 20240115},
      {20240115, 20240115},
      {"2024-W03-1", 20240115},
      {"2024W031", 20240115},
      {"2024-W03", 20240115},  // a week alone is its Monday
      {"2024W03", 20240115},
      {"2020-W53-7", 20210103},
      {"2021-W53-1", 0},  // 2021 has 52 weeks
      {"2024-W00-1", 0},
      {"2024-W01-8", 0},
      {"0001-01-01", 10101},
      {"0000-12-31", 0},
      {"2024-02-30", 0},
      {"2024-13-01", 0},
      {"20240115XY", 0},
      {"2024-1-15", 0},
      {"15-01-2024", 0},
      {"20240115T1030", 0},
      {"", 0},
      {nullptr, 0},
      {false, 0},
      {json::array(), 0},
  };
  for (const auto& c : cases) {
    // An empty result becomes 0 in the comparison below, which matches the table's mark for no
    // date.
    const auto got = _day(c.value);
    EXPECT_EQ(got.value_or(0), c.want) << c.value.dump();
  }
}

// ---- The record ------------------------------------------------------------------------------

// Settings in a private APPDATA; the maker's site on a fake server.
class NewsRecord : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive a change of the environment.
  void SetUp() override {
    if (const char* old = getenv("APPDATA")) old_appdata_ = old;
    setenv("APPDATA", dir_.path().c_str(), 1);
  }
  // A variable that was unset is removed again instead of being left empty, since a program can
  // tell the two apart.
  void TearDown() override {
    if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1);
    else unsetenv("APPDATA");
  }
  // Reads the settings from disk afresh, so a check on this proves that a change was written and
  // not just held in memory.
  static config::Settings saved() { return config::Settings::load(); }

  TempDir dir_;
  std::optional<std::string> old_appdata_;
};

// "a" keeps its first place and only "b" is appended. The next 600 ids make 602 entries, of which
// the last 500 stay: a, b and id0 to id99 fall off the front, leaving id100 to id599.
TEST_F(NewsRecord, MarkReadKeepsFirstPlacesAndTheLastFiveHundred) {
  config::Settings s;
  s.news_seen = {"a"};
  config::SharedSettings shared(s);
  mark_read(shared, {"b", "a"});
  EXPECT_EQ(shared.snapshot().news_seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(saved().news_seen, (std::vector<std::string>{"a", "b"}));

  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(fmt::format("id{}", i));
  mark_read(shared, many);
  const auto seen = shared.snapshot().news_seen;
  ASSERT_EQ(seen.size(), MAX_SEEN);
  EXPECT_EQ(seen.front(), "id100");
  EXPECT_EQ(seen.back(), "id599");
}

// The cached items come back in display order, so dated "c" precedes undated "a" although it was
// stored last.
TEST_F(NewsRecord, UnreadLeavesOutReadIds) {
  config::Settings s;
  s.news_cache = {msg("a"), msg("b"), msg("c", {{"date", "2024-01-01"}})};
  s.news_seen = {"b"};
  EXPECT_EQ(ids(unread(s, kToday)), (std::vector<std::string>{"c", "a"}));
}

// The base sets its private settings folder first and restores it last, with the web site's
// environment nested inside. That environment sits in an optional so that it can begin in SetUp
// and end in TearDown, before site_ is destroyed.
class NewsRefresh : public NewsRecord {
 protected:
  void SetUp() override {
    NewsRecord::SetUp();
    env_.emplace(site_);
  }
  void TearDown() override {
    env_.reset();
    NewsRecord::TearDown();
  }
  // The day comes from a function handed to refresh, which lets a test move to the next day at
  // will. An empty url means no address was given, so the stored or the built-in one is used.
  std::vector<NewsMessage> refresh_on(config::SharedSettings& shared, std::int64_t day, bool force = false,
                                      std::string_view url = {}) {
    return refresh(shared, force, url, [day] { return day; });
  }

  FakeWebsite site_;
  std::optional<ScopedWebsiteEnv> env_;
  LogCapture log_{"kestrix.news"};
};

// The older message is listed first, so the expected order n2, n1 shows that the result was sorted
// by date.
const char* const kFile = R"({"messages": [{"id": "n1", "title": "New version", "text": "Get 1.4", "date": "2024-06-01"},
                                           {"id": "n2", "title": "Holiday", "date": "2024-06-10"}]})";

// The request count goes 1, 1, 2, 3: first fetch, same day from the cache, same day forced, next
// day. The result holds unread messages only, which is why n2 is gone after mark_read though it
// stays cached.
TEST_F(NewsRefresh, OnceADayUnlessForced) {
  site_.serve_news(kFile);
  config::SharedSettings shared;
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"n2", "n1"}));
  const auto requests = site_.news_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "Corvantis-Daybook/1.3.24");
  EXPECT_FALSE(requests[0].has_header("Cookie"));
  EXPECT_FALSE(requests[0].has_header("Accept"));
  const config::Settings file = saved();
  EXPECT_EQ(file.news_checked, "2024-06-15");
  ASSERT_EQ(file.news_cache.size(), 2u);
  // The cache holds the cleaned form with its defaults filled in, not the item as served.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(file.news_cache[0].dump(),
            R"({"id":"n2","title":"Holiday","text":"","date":"2024-06-10","level":"info","link":"","link_text":"Open"})");

  mark_read(shared, {"n2"});
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"n1"}));  // no request
  EXPECT_EQ(site_.news_requests().size(), 1u);
  refresh_on(shared, kToday, true);
  EXPECT_EQ(site_.news_requests().size(), 2u);
  refresh_on(shared, kToday + 1);
  EXPECT_EQ(site_.news_requests().size(), 3u);
  EXPECT_TRUE(log_.lines().empty());
}

// A 404 is still an answer from the server, so the day is stamped and the second call makes no
// request. The cached messages are returned and nothing is logged.
TEST_F(NewsRefresh, AnErrorStatusKeepsTheCacheAndStampsTheDay) {
  site_.serve(FakeWebsite::NEWS, FakeResponse::with_status(404, "nothing here"));
  config::Settings s;
  s.news_cache = {msg("old")};
  config::SharedSettings shared(s);
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"old"}));
  EXPECT_EQ(saved().news_checked, "2024-06-15");
  EXPECT_EQ(saved().news_cache.size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
  refresh_on(shared, kToday);
  EXPECT_EQ(site_.news_requests().size(), 1u);
}

// An empty object is valid JSON that holds no messages, so it replaces the cache. This is how old
// messages can be withdrawn, in contrast to a broken file, which leaves the cache as it was.
TEST_F(NewsRefresh, AValidFileWithoutMessagesEmptiesTheCache) {
  site_.serve_news("\xEF\xBB\xBF{}");  // a byte-order mark is allowed
  config::Settings s;
  s.news_cache = {msg("old")};
  config::SharedSettings shared(s);
  EXPECT_TRUE(refresh_on(shared, kToday).empty());
  EXPECT_TRUE(saved().news_cache.empty());
  EXPECT_TRUE(log_.lines().empty());
}

// The array and the object are never closed. The stamp is set although nothing could be used, so a
// broken file is fetched once that day and not on every call.
TEST_F(NewsRefresh, InvalidJsonLogsOneLineAndKeepsTheCache) {
  site_.serve_news("{\"messages\": [");
  config::Settings s;
  s.news_cache = {msg("old")};
  config::SharedSettings shared(s);
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"old"}));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"INFO Messages check skipped: the messages file is not valid JSON"}));
  EXPECT_EQ(shared.snapshot().news_checked, "2024-06-15");  // the server answered
  EXPECT_EQ(shared.snapshot().news_cache.size(), 1u);
  refresh_on(shared, kToday);
  EXPECT_EQ(site_.news_requests().size(), 1u);
}

// A file nested too deeply is invalid JSON like any other (it used to overflow the stack on
// every run), and an answer of more than 1 MiB is not taken.
TEST_F(NewsRefresh, HostileFilesAreSkippedWithTheirLine) {
  const std::filesystem::path hostile = std::filesystem::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile";
  // The third body is two bytes over the limit and would be a valid empty array, so only its size
  // can be the reason for refusing it. Unlike the invalid files it leaves the day unstamped.
  const struct {
    std::string body;
    std::string line;
    const char* checked;  // the day's stamp afterwards
  } cases[] = {
      {testing::gunzip(testing::read_file(hostile / "news_title_deep_60000.json.gz")),
       "INFO Messages check skipped: the messages file is not valid JSON", "2024-06-15"},
      {testing::gunzip(testing::read_file(hostile / "news_min_version_deep_60000.json.gz")),
       "INFO Messages check skipped: the messages file is not valid JSON", "2024-06-15"},
      {"[" + std::string(updater::MAX_ANSWER_BYTES, ' ') + "]",
       "INFO Messages check skipped: the answer is larger than 1 MiB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The lines are compared as a whole list, so the line of the case before must go first.
    log_.clear();
    site_.serve_news(c.body);
    // Every case starts from new settings. With the stamp of the case before, the unforced refresh
    // would make no request.
    config::Settings s;
    s.news_cache = {msg("old")};
    config::SharedSettings shared(s);
    EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"old"}));
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(shared.snapshot().news_checked, c.checked);
  }
  site_.serve_news(kFile);  // and the next good file is taken as usual
  // Again a record without a stamp, so the good file is fetched without force.
  config::SharedSettings shared;
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"n2", "n1"}));
}

// The inner environment replaces the fixture's for this test and ends with it, before TearDown
// undoes the outer one. Without an answer there is no stamp and no save, so a later call on the
// same day tries again.
TEST_F(NewsRefresh, NoAnswerLeavesTheDayOpen) {
  ScopedWebsiteEnv closed(testing::closed_port_base());
  config::Settings s;
  s.news_cache = {msg("old")};
  config::SharedSettings shared(s);
  EXPECT_EQ(ids(refresh_on(shared, kToday)), (std::vector<std::string>{"old"}));
  EXPECT_EQ(shared.snapshot().news_checked, "");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.has("INFO Messages check skipped: ")) << log_.lines()[0];
  EXPECT_FALSE(std::filesystem::exists(config::Settings::path()));  // nothing saved
}

// Each address serves a different id, so the id that comes back tells which one was asked. All
// calls are forced, since they fall on one day and the later ones would otherwise use the cache.
// Each result holds one id alone: a new file replaces the cache and is not merged into it.
TEST_F(NewsRefresh, TheArgumentWinsOverTheStoredAddressWhichWinsOverTheBuiltInOne) {
  site_.serve("/a.json", FakeResponse::json(R"([{"id": "a", "title": "A"}])"));
  site_.serve("/b.json", FakeResponse::json(R"([{"id": "b", "title": "B"}])"));
  site_.serve_news(R"([{"id": "n", "title": "N"}])");
  config::SharedSettings shared;
  EXPECT_EQ(ids(refresh_on(shared, kToday, true)), (std::vector<std::string>{"n"}));
  shared.change([&](config::Settings& s) { s.news_url = site_.url("/b.json"); });
  EXPECT_EQ(ids(refresh_on(shared, kToday, true)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(refresh_on(shared, kToday, true, site_.url("/a.json"))), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace kestrix::news
