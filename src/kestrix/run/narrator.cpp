/*
 * Puts a run into words for the user: greetings, the plan before a download, the result of an
 * exchange's run, and the line that closes the whole job. The functions are independent and keep
 * no state between calls; they build text from their arguments and do no input or output. Results
 * arrive as loosely typed JSON, so entry, is_set, count_of and texts_of read them without throwing
 * on a missing or oddly typed entry, and the sentence helpers build on those. The order of the
 * tests inside a function decides which wording wins, and that order matters more than the texts
 * themselves. What a run left undone is judged by job::undone, so the notes agree with the exit
 * status.
 */
#include "kestrix/run/narrator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kestrix/run/job.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::narrator {
namespace {

using Json = nlohmann::ordered_json;

// The truth of a result entry as the notes read it: null, false, 0, "", [] and {} are unset.
bool is_set(const Json& v) {
  // The types are told apart by hand because get<T>() throws when the value has another type.
  // Texts are tested for being empty only, so "0" and "false" count as set.
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN counts as set
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
  }
  // Only a type value outside the enumeration would get here; each enumerator returns above.
  return false;
}

// res[key], or null when res is no object or lacks the key.
const Json& entry(const Json& res, const char* key) {
  // Callers keep the returned reference, so the null has to outlive the call; a local one would
  // dangle. For the same reason res must outlive the reference when the key is found, since it
  // points into res.
  static const Json kNull;
  if (!res.is_object()) return kNull;
  const auto it = res.find(key);
  return it == res.end() ? kNull : *it;
}

// A count entry: a number (a float cut to its whole part) or a truth value; anything else 0.
std::int64_t count_of(const Json& v) {
  // Booleans are tested first because a boolean is no number to the JSON library and would end up
  // as 0 below.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double f = v.get<double>();
    // The bound stays under the largest 64-bit integer, about 9.22e18, because casting a double
    // that does not fit is undefined behaviour; infinities and NaN give 0 too. 2.9 becomes 2 and
    // -2.9 becomes -2.
    return std::isfinite(f) && std::fabs(f) < 9e18 ? static_cast<std::int64_t>(f) : 0;
  }
  return 0;
}

// The elements of a list entry as texts; anything but a list gives none.
std::vector<std::string> texts_of(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  // An element that is no text is written as its JSON form, so the number 5 becomes "5";
  // get<std::string>() would throw on it.
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

// Monday to Friday with the hour below 19: today's files are not out yet.
bool weekday_before_seven_pm(const util::DateTime& now) {
  // valid_ymd comes first so that weekday is asked about a real date only. At 18:59 on a Friday
  // this is true, at 19:00 false. Market holidays are not considered, so on one the notes still
  // speak of today's files.
  return util::valid_ymd(now.date) && util::weekday(now.date) <= 4 && now.hour < 19;
}

// An unknown key is returned as it is, so a format missing from the table still shows up in the
// text. The view may point into key, so the caller copies it before key goes away.
std::string_view format_name(std::string_view key) {
  for (const auto& [k, name] : FORMAT_NAMES)
    if (k == key) return name;
  return key;
}

// A speed that is not in the table counts as 60 minutes, which keeps first_run's estimate working
// for any setting.
int full_history_minutes(std::string_view speed) {
  for (const auto& [name, minutes] : FULL_HISTORY_MIN)
    if (name == speed) return minutes;
  return 60;
}

// Zero takes the plural: "0 days".
std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// "old -> new" from the export's rename warning "Symbol changed: old -> new (history ...)".
std::string rename_description(std::string_view warning) {
  // Without a colon find gives npos, and npos + 1 wraps to 0, so the whole warning is kept. A
  // missing bracket likewise keeps everything up to the end. "Symbol changed: AAA -> BBB (history
  // kept)" gives "AAA -> BBB".
  std::string_view rest = warning.substr(warning.find(':') + 1);
  rest = rest.substr(0, rest.find('('));
  return util::trim(rest);
}

// Expects at least one name; finished calls it only for a list that is not empty.
std::string changed_sentence(const std::vector<std::string>& changed) {
  // A long list is cut at 8 names: for 11 stocks the text names 8 and goes on with " and 3 more".
  const std::size_t shown = std::min<std::size_t>(changed.size(), 8);
  std::string text = "Split or bonus found for " +
                     util::join(std::vector<std::string>(changed.begin(), changed.begin() + shown), ", ");
  if (changed.size() > 8) text += fmt::format(" and {} more", changed.size() - 8);
  return text +
         ". I've re-adjusted their whole price history so the charts stay smooth (the exchange's "
         "raw prices are kept unchanged). MetaStock is already updated; in NinjaTrader import the "
         "REIMPORT folder; in AmiBroker re-import these stocks.";
}

// Stocks rewritten whole because days were added to their past (a day published late, an
// earlier start date): nothing was re-adjusted, but their files must be imported again.
std::string days_added_sentence(std::size_t n) {
  // The verb belongs to the noun here, so both change together for a single stock; the pronouns in
  // the format below follow the same test on n.
  const std::string stocks = n == 1 ? "1 stock was" : util::thousands(static_cast<std::int64_t>(n)) + " stocks were";
  return fmt::format(
      "{} rewritten in full because days were added to {} history; re-import {} in NinjaTrader (the REIMPORT "
      "folder) and AmiBroker - MetaStock is already updated.",
      stocks, n == 1 ? "its" : "their", n == 1 ? "it" : "them");
}

// Picks the renames out of all the warnings of a run by their opening words; other warnings are
// passed over. An empty text means there was none, and finished then adds no sentence.
std::string renames_sentence(const std::vector<std::string>& warnings) {
  std::vector<std::string> renames;
  for (const auto& w : warnings)
    if (util::starts_with(w, "Symbol changed:")) renames.push_back(rename_description(w));
  if (renames.empty()) return "";
  // At most five renames are named; the plural in the heading still goes by the full number found.
  const std::size_t shown = std::min<std::size_t>(renames.size(), 5);
  return "Symbol change" + std::string(renames.size() > 1 ? "s" : "") + ": " +
         util::join(std::vector<std::string>(renames.begin(), renames.begin() + shown), "; ") +
         ". The history continues under the new name, in the same folder.";
}

}  // namespace

// A day may arrive as a number or as text; dumping the number gives its digits, so 20200201 and
// "20200201" both come out as "01-02-2020". Any other type, null included, gives "-", which is
// what finished shows when the result has no last_day.
std::string d(const nlohmann::ordered_json& yyyymmdd) {
  if (yyyymmdd.is_number_integer() || yyyymmdd.is_number_unsigned()) return util::dmy(yyyymmdd.dump());
  if (yyyymmdd.is_string()) return util::dmy(yyyymmdd.get_ref<const std::string&>());
  return "-";
}

std::string d(std::optional<std::int64_t> yyyymmdd) { return util::dmy(yyyymmdd); }

// This overload is needed beside the other two: a plain integer converts equally well to the JSON
// value and to the optional, so without an exact match such a call would be ambiguous.
std::string d(std::int64_t yyyymmdd) { return util::dmy(yyyymmdd); }

// Expects minutes, not seconds. The steps are: under 2, under 60 in fives, under 90 "about an
// hour", and from there whole hours.
std::string dur(double minutes) {
  if (minutes < 2) return "a couple of minutes";
  if (minutes < 60) {
    // Rounded to the nearest five: 12 / 5 = 2.4 becomes 2, so "about 10 minutes"; 58 gives "about
    // 60 minutes". A value from 2 to 2.5 rounds to 0, which the next line lifts to 5.
    double m = std::nearbyint(minutes / 5) * 5;
    if (m == 0) m = 5;
    return fmt::format("about {:.0f} minutes", m);
  }
  const double h = minutes / 60;
  // From 1.5 hours on the rounded number is at least 2, so the plural "hours" always fits. 100
  // minutes is 1.67 hours and gives "about 2 hours".
  if (h >= 1.5) return fmt::format("about {:.0f} hours", std::nearbyint(h));
  return "about an hour";
}

std::string welcome(bool has_folder, const util::OrderedMap<std::string, std::optional<std::int64_t>>& last_days,
                    bool schedule_on, const util::DateTime& now) {
  if (!has_folder)
    return "Welcome! I download end-of-day prices from NSE and BSE and keep them ready for your "
           "charting software. First, choose a folder for your data in the Settings tab - any "
           "folder with a few GB free. I'll remember it.";
  // An exchange without a stored day is left out. When that leaves no part at all, a folder is
  // chosen but nothing has been downloaded, and the text explains the first download instead of
  // welcoming the user back.
  std::vector<std::string> parts;
  for (const auto& [x, day] : last_days)
    if (day) parts.push_back(x + " data is up to " + d(*day));
  if (parts.empty())
    return "Welcome! Your data folder is set. Tick the exchanges and the programs you use in "
           "Settings, then click Download / Update now. The first download fetches the full "
           "history, so it takes a while - I'll keep you posted here.";
  std::string text = "Welcome back. " + util::join(parts, ", ") + ".";
  if (weekday_before_seven_pm(now))
    text += " Today's files usually appear after about 6:30 PM, so an update now will only fill any earlier gaps.";
  if (!schedule_on)
    text += " Tip: turn on the automatic daily update in the Status box at the top and you won't need to remember "
            "to click.";
  return text + " Have an idea or a problem? Click 'Write / suggest' at the bottom.";
}

// The text is built in pieces whose punctuation depends on the order: the first sentence stays
// open after the estimate so that the older history can join it, and the next piece brings the
// full stop.
std::string first_run(std::string_view x, std::int64_t pending, std::string_view speed,
                      const std::vector<std::string>& formats, bool both, bool older_history) {
  // The time for a full history is scaled by the share of days still to fetch. The multiplication
  // comes before the division, and the division is done in doubles, so small counts are not cut to
  // 0. With an unknown speed (60 minutes) and a quarter of FULL_HISTORY_DAYS pending, the estimate
  // is 15 minutes.
  const double estimate =
      static_cast<double>(full_history_minutes(speed) * pending) / static_cast<double>(FULL_HISTORY_DAYS);
  // A few days take seconds, not "a couple of minutes".
  std::string text = fmt::format(
      "This is the first time you're downloading {}, so I'm fetching its full history - {} trading "
      "day{}. At '{}' speed that takes {}",
      x, util::thousands(pending), plural(pending), speed, estimate < 1 ? "under a minute" : dur(estimate));
  if (older_history) text += ", and BSE then adds its older history (before 2006) once, roughly another hour";
  text +=
      ". You can use your PC meanwhile, and you can click Stop at any time - nothing is lost, the "
      "next run carries on from where it stopped. This happens only once; after this, each day "
      "takes a minute or two.";
  // The advice to untick programs starts at three formats; one or two are what it recommends.
  if (formats.size() > 2) {
    std::vector<std::string> names;
    for (const auto& key : formats) names.emplace_back(format_name(key));
    text += fmt::format(
        " Saving time: you have {} programs ticked ({}). If you use only one or two, untick the "
        "others in Settings - fewer formats means faster updates and less disk space.",
        formats.size(), util::join(names, ", "));
  }
  if (both && x == "BSE")
    text += " If you trade only NSE stocks, you can untick BSE in Settings - that halves the work.";
  return text;
}

// Sorts the days to fetch by where they lie against the stored range; each day lands in exactly
// one list and keeps its order. With nothing stored (no last_day) all of them count as since.
Pending place_pending(const std::vector<std::int64_t>& days, std::optional<std::int64_t> first_day,
                      std::optional<std::int64_t> last_day) {
  Pending out;
  for (const std::int64_t day : days) {
    // Days are yyyymmdd numbers, so comparing them compares dates. With a stored range of 20200110
    // to 20200120, 20200121 goes to since, 20200109 to before and 20200115 to inside. A day equal
    // to either end counts as inside, as does an earlier day when first_day is unknown.
    if (!last_day || day > *last_day) out.since.push_back(day);
    else if (first_day && day < *first_day) out.before.push_back(day);
    else out.inside.push_back(day);
  }
  return out;
}

namespace {

// Up to five days by their dates, then " and N more": "01-02-2020, 03-02-2020 and 4 more".
std::string some_days(const std::vector<std::int64_t>& days) {
  constexpr std::size_t SHOWN = 5;
  std::vector<std::string> named;
  for (std::size_t i = 0; i < days.size() && i < SHOWN; ++i) named.push_back(d(days[i]));
  // Nine days give five dates and " and 4 more". Below this line all days are named, and the last
  // one is split off so that "and" stands before it.
  if (days.size() > SHOWN) return util::join(named, ", ") + fmt::format(" and {} more", days.size() - SHOWN);
  if (named.size() == 1) return named.front();
  // days must not be empty, since back() needs an element; daily calls this with two days or more.
  const std::string last = named.back();
  named.pop_back();
  return util::join(named, ", ") + " and " + last;
}

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& parts) {
  if (parts.size() <= 1) return parts.empty() ? std::string() : parts.front();
  return util::join(std::vector<std::string>(parts.begin(), parts.end() - 1), ", ") + " and " + parts.back();
}

std::string trading_days(std::size_t n) { return fmt::format("{} trading day{}", n, plural(static_cast<std::int64_t>(n))); }

}  // namespace

// The cases run from the least work to the most: nothing pending, only newer days, then any mix.
// resumed changes the words only in the last case, where the stored range has days missing inside
// or before it.
std::string daily(std::string_view x, const Pending& pending, std::optional<std::int64_t> first_day,
                  std::optional<std::int64_t> last_day, const util::DateTime& now, bool resumed) {
  const std::string day = d(last_day);
  if (pending.size() == 0 && weekday_before_seven_pm(now))
    return fmt::format(
        "{}: your history is complete up to {}. Today's file isn't out yet - exchanges usually "
        "publish after about 6:30 PM. I'll just check your files and finish.",
        x, day);
  if (pending.size() == 0)
    return fmt::format(
        "{}: your history is complete up to {} - nothing new to download. I'll just check that "
        "every file is in place.",
        x, day);
  const std::string tail = " Weekends and market holidays are skipped automatically.";
  // With newer days alone the stored history has no holes, so it can be called full; the longer
  // text below names its start as well.
  if (pending.before.empty() && pending.inside.empty())
    return fmt::format(
        "{}: you already have the full history up to {}, so I'm downloading only the {} since then, not "
        "everything again.{}",
        x, day, trading_days(pending.since.size()), tail);
  // At least one part is added, because before and inside cannot both be empty here. With 3 newer
  // days and one hole the parts read "the 3 trading days since then and the day 15-01-2020 missing
  // from it".
  std::vector<std::string> parts;
  if (!pending.since.empty()) parts.push_back("the " + trading_days(pending.since.size()) + " since then");
  if (pending.inside.size() == 1)
    parts.push_back("the day " + d(pending.inside.front()) + " missing from it");
  else if (!pending.inside.empty())  // perhaps holidays not known yet: no "trading days"
    parts.push_back(fmt::format("the {} days missing from it ({})", pending.inside.size(),
                                some_days(pending.inside)));
  // The same days are explained in two ways: after a first download that was cut short they are
  // the part not reached yet, otherwise days the user asked for by an earlier start.
  if (!pending.before.empty())
    parts.push_back(fmt::format("the {} before {}{}", trading_days(pending.before.size()), d(first_day),
                                resumed ? " that it had not reached yet" : " that you added"));
  const std::string head = resumed ? fmt::format("{}: your first download was stopped before it was complete; you "
                                                 "have the history from {} to {}",
                                                 x, d(first_day), day)
                                   : fmt::format("{}: you already have the history from {} to {}", x, d(first_day), day);
  return fmt::format("{}, so I'm downloading {}, not everything again.{}", head, and_list(parts), tail);
}

namespace {

// "22-12-2026 has no file from the exchange yet, so your files lack that day; it is asked again
// on each update." (for several: "22-12-2026 and 23-12-2026 have ...; they are ...").
std::string waiting_sentence(const Json& days) {
  // Expects a list with at least one day; finished checks that before the call.
  std::vector<std::string> named;
  for (const auto& day : days) named.push_back(d(day));
  const bool one = named.size() == 1;
  return fmt::format("{} {} no file from the exchange yet, so your files lack {}; {} asked again on each update.",
                     and_list(named), one ? "has" : "have", one ? "that day" : "those days",
                     one ? "it is" : "they are");
}

}  // namespace

// Builds one paragraph from the result of a run that returned: the state of the data first, then a
// sentence for each thing worth knowing. Entries that are missing or unset add nothing, so a plain
// run gives a single sentence.
std::string finished(std::string_view x, const nlohmann::ordered_json& res) {
  // Returns before all the rest: the only useful advice then is to close the other program and run
  // again.
  if (is_set(entry(res, "moved_error")))
    return fmt::format(
        "{}: I couldn't reorganise the export folders because one is open in another program "
        "(usually MetaStock, NinjaTrader or a file manager window). Close it and click Download / "
        "Update now again - your data is safe.",
        x);

  const bool skipped = is_set(entry(res, "skipped"));
  const std::string day = d(entry(res, "last_day"));
  std::vector<std::string> sentences;
  if (skipped) {
    // A run with nothing new still names the stocks in the export folders, when it knows them.
    const std::int64_t in_files = count_of(entry(res, "in_files"));
    const std::string files =
        in_files > 0 ? fmt::format("your files ({} stock{})", util::thousands(in_files), plural(in_files))
                     : std::string("your files");
    sentences.push_back(fmt::format("{} is already up to date to {}; {} didn't need any change.", x, day, files));
  } else {
    std::string first = fmt::format("{} done: data up to {}", x, day);
    if (const std::int64_t added = count_of(entry(res, "new_days")); added != 0)
      first += fmt::format(", {} new day{} added", added, plural(added));
    // The stocks in the export folders; a run that wrote nothing new still has them all.
    const Json& stocks = res.is_object() && res.contains("in_files") ? entry(res, "in_files") : entry(res, "symbols");
    const std::int64_t n = count_of(stocks);
    sentences.push_back(first + ", " + util::thousands(n) + (n == 1 ? " stock" : " stocks") + " in your files.");
  }
  if (const auto changed = texts_of(entry(res, "changed")); !changed.empty())
    sentences.push_back(changed_sentence(changed));
  if (const Json& added = entry(res, "days_added"); added.is_array() && !added.empty())
    sentences.push_back(days_added_sentence(added.size()));
  // The verb travels with the plural ending: 1 gives "1 file was cut ... and has been", 2 gives "2
  // files were cut ... and have been".
  if (const std::int64_t cut = count_of(entry(res, "repaired")); cut != 0)
    sentences.push_back(fmt::format("{} file{} cut by an interrupted write and {} been written again.",
                                    util::thousands(cut), cut == 1 ? " was" : "s were", cut == 1 ? "has" : "have"));
  if (std::string renames = renames_sentence(texts_of(entry(res, "warnings"))); !renames.empty())
    sentences.push_back(std::move(renames));
  // Other programs' MetaStock folders and entries, told once: the first time they are seen.
  for (auto& note : texts_of(entry(res, "foreign"))) sentences.push_back(std::move(note));
  if (is_set(entry(res, "moved"))) {
    const std::string_view sep = util::PATH_HINT_SEP;
    sentences.push_back(fmt::format(
        "I've tidied the export folders into exports{}{}{}Stocks, Indices and Watchlists (moved, "
        "nothing re-downloaded). Point your charting software at the new folders once.",
        sep, x, sep));
  }
  if (is_set(entry(res, "locked")))
    sentences.push_back(
        "Some files were open in another program and were skipped; they'll be updated next time. "
        "Closing MetaStock before an update avoids this.");
  // gaps stays in scope for the else branch. Both branches ask for a run that was not skipped, so
  // a run with nothing new does not repeat the price jumps.
  if (const std::int64_t gaps = count_of(entry(res, "gaps")); gaps == 1 && !skipped)
    sentences.push_back(
        "1 price jump has no recorded split or bonus. It's listed in Tools & help > Review list if you want to "
        "check it.");
  else if (gaps != 0 && !skipped)
    sentences.push_back(util::thousands(gaps) +
                        " price jumps have no recorded split or bonus - mostly old years. They're listed in "
                        "Tools & help > Review list if you want to check them.");
  if (const Json& waiting = entry(res, "days_waiting"); waiting.is_array() && !waiting.empty())
    sentences.push_back(waiting_sentence(waiting));
  // Read with the same function that decides the job's outcome, so a run that ends with a problem
  // also says so here.
  const job::Undone undone = job::undone(res);
  if (undone.files)
    sentences.push_back("Some of your files could not be written - the Problem line above says which and why.");
  // A damaged database goes before a failed backup, and at most one of the two is told: the backup
  // advice would not help with a database that is already damaged.
  if (undone.database)
    sentences.push_back(fmt::format(
        "Your {0} database is damaged and no good backup could restore it, so this update went on with it as it "
        "is. Click Health status to see what is damaged; to start it again from the exchange's files, close the "
        "program, move {1} out of the data folder and click Download / Update now - the whole history is "
        "downloaded again.",
        x, config::database_file(x)));
  else if (undone.backup)
    sentences.push_back(fmt::format(
        "The weekly backup of your {} database could not be made - the error line above says why. Put that right "
        "and click Download / Update now: the backup is made then. Until there is one, a damaged database cannot "
        "be restored.",
        x));
  // The type is tested first because get<std::string>() throws on anything but a text.
  if (const Json& safety = entry(res, "safety"); safety.is_string() && safety.get<std::string>() == "low_space")
    sentences.push_back("Your data drive is almost full. Please free some space - a full disk can damage the database.");
  return util::join(sentences, " ");
}

std::string refused(std::string_view x) {
  return fmt::format(
      "{0}'s website asked me to slow down, so I've stopped {0} for now rather than risk being "
      "blocked. Everything downloaded so far is saved; the next run continues from here. If this "
      "happens often, choose 'Safe' speed in Settings.",
      x);
}

// The last two arguments keep noun and verb in step: "1 missing day is fetched", "5 missing days
// are fetched".
std::string unreachable(std::string_view x, std::string_view reason, std::int64_t missing) {
  return fmt::format(
      "I couldn't reach {0}'s website at all ({1}), so I stopped {0}'s download instead of "
      "trying every day for an hour. Is this PC connected to the internet? Nothing is lost: the "
      "{2} missing day{3} {4} fetched on the next run - check the connection and click Download / "
      "Update now again.",
      x, reason, util::thousands(missing), plural(missing), missing == 1 ? "is" : "are");
}

// Tells how far a stopped run got and what the next one will do. Without any stored day neither
// the files nor a date can be mentioned, so that case leaves first; a stopped re-export leaves
// next, as its files are the only thing left to finish.
std::string stopped(std::string_view x, const Stopped& st) {
  if (!st.last_day)
    return fmt::format("{} stopped: no day stored yet; {} missing day(s) are fetched on the next update.", x,
                       st.missing);
  std::string head = st.new_days > 0 ? fmt::format("{} stopped: {} new day(s) stored, data up to {}", x, st.new_days,
                                                   d(st.last_day))
                                     : fmt::format("{} stopped: data up to {}", x, d(st.last_day));
  if (st.export_only) return head + "; click Re-export only to finish writing your files.";
  // Said only when known: a run that stored nothing leaves the files as the last export left them.
  const bool behind = !st.files_current && (st.new_days > 0 || st.in_files == 0);
  // There are three states: the files are current, known to be behind, or unknown. With new_days 0
  // and 5 stocks in the files, not marked current, nothing is claimed about them.
  if (st.files_current) head += ", in your files too";
  else if (behind && st.in_files == 0) head += ", none of it in your files yet";
  else if (behind) head += ", not in your files yet";
  // With 3 new days, in_files 0 and 7 missing, the whole reads "3 new day(s) stored, data up to
  // 31-01-2020, none of it in your files yet; 7 missing day(s) are fetched on the next update,
  // then your files are written."
  if (st.missing > 0)
    return head + fmt::format("; {} missing day(s) are fetched on the next update{}.", st.missing,
                              !behind            ? ""
                              : st.in_files == 0 ? ", then your files are written"
                                                 : ", then your files are brought up to date");
  if (st.files_current) return head + ".";
  // No day is missing here, but the files are not known to be current, so only they are left for
  // the next update.
  return head + "; your files are brought up to date on the next update.";
}

// The problem text is fitted into a sentence that already names the exchange and ends with its own
// full stop: "NSE: disk full." becomes "disk full". The drive decides the advice, since trying
// again later or checking the connection does not help with a drive that refuses the data.
std::string failed(std::string_view x, std::string_view problem, Drive drive) {
  std::string what = util::trim(problem);
  if (const std::string prefix = std::string(x) + ": "; util::starts_with(what, prefix))
    what = what.substr(prefix.size());
  while (!what.empty() && (what.back() == '.' || what.back() == ' ')) what.pop_back();
  // Tested after the stripping, so a problem made up of the prefix or of full stops alone also
  // gets the general words.
  if (what.empty()) what = "an unexpected error";
  if (drive == Drive::read_only)
    return fmt::format(
        "{} could not finish this time: {}. Everything stored before is kept. A drive turns read-only when its "
        "file system meets errors: check the drive, or connect it again, then click Download / Update now.",
        x, what);
  if (drive == Drive::cannot_hold)
    return fmt::format(
        "{} could not finish this time: {}. Everything stored so far is kept. The drive of the data folder "
        "cannot hold the database: choose a data folder on another drive in Settings; if it keeps happening, "
        "click 'Write / suggest' and tell us.",
        x, what);
  return fmt::format(
      "{} could not finish this time: {}. Everything stored so far is kept. Check the internet connection and "
      "try again later with Download / Update now; if it keeps happening, click 'Write / suggest' and tell us.",
      x, what);
}

namespace {

// The download's own line without its leading "<x>: " and closing full stops.
std::string download_line(std::string_view x, std::string_view problem) {
  // Both callers name the exchange and add a full stop themselves; left in, the text would show
  // them twice. Unlike in failed, an empty problem stays empty.
  std::string what = util::trim(problem);
  if (const std::string prefix = std::string(x) + ": "; util::starts_with(what, prefix))
    what = what.substr(prefix.size());
  while (!what.empty() && (what.back() == '.' || what.back() == ' ')) what.pop_back();
  return what;
}

}  // namespace

// got_days separates a run that stored some days from one that stored none; the rest of the
// sentence holds for both, since the export and the other steps went on.
std::string download_failed(std::string_view x, std::string_view problem, bool got_days) {
  return fmt::format("{} {}: {}. Everything else of this run was done, and nothing stored is lost.", x,
                     got_days ? "did not get every day" : "got no day this time", download_line(x, problem));
}

std::string trading_day_missing(std::string_view x, std::string_view problem) {
  return fmt::format("{} is missing a day it traded on: {}. Your files lack it until the exchange publishes it; if it "
                     "never does, click 'Write / suggest' and tell us. Everything else of this run was done, and "
                     "nothing stored is lost.",
                     x, download_line(x, problem));
}

// days_waiting matters only for a finished job and needs_you only for a failed one. schedule_time
// is used only while the schedule is on, so it may be empty otherwise.
std::string all_done(std::string_view took, JobEnd end, bool schedule_on, std::string_view schedule_time,
                     bool days_waiting, bool needs_you) {
  switch (end) {
    case JobEnd::stopped:
      return fmt::format("Stopped after {}. Nothing stored so far is lost; ", took) +
             (schedule_on ? fmt::format("the automatic update at {} on weekdays carries on, or click Download / "
                                        "Update now to carry on at once.",
                                        schedule_time)
                          : std::string("click Download / Update now to carry on."));
    case JobEnd::failed:
      // Trying again mends nothing that waits for the user.
      if (needs_you)
        return fmt::format("Ended after {} with a problem - see the notes above. Once it is put right, ", took) +
               (schedule_on ? fmt::format("the automatic update at {} on weekdays finishes what is left, or click "
                                          "Download / Update now to do it at once.",
                                          schedule_time)
                            : std::string("click Download / Update now to finish what is left."));
      // Nothing here waits for the user, so the advice is simply to try again, by the schedule or
      // by hand.
      return fmt::format("Ended after {} with a problem - see the notes above. ", took) +
             (schedule_on ? fmt::format("The automatic update at {} on weekdays tries again; you can also click "
                                        "Download / Update now later.",
                                        schedule_time)
                          : std::string("Click Download / Update now to try again later."));
    case JobEnd::finished:
      break;
  }
  // Left without punctuation because each ending below brings its own: a semicolon when days are
  // still waited for, otherwise a full stop.
  const std::string text = fmt::format("All finished in {}", took);
  // Waiting days go before the plain endings, because "nothing for you to do" would hide that the
  // data still lacks them.
  if (days_waiting)
    return text + (schedule_on ? fmt::format("; the automatic update at {} on weekdays asks again for the days that "
                                             "have no file yet.",
                                             schedule_time)
                               : std::string("; Download / Update now asks again for the days that have no file yet. "
                                             "The automatic daily update is off - turn it on in the Status box and "
                                             "I'll update every weekday evening by myself."));
  if (schedule_on)
    return text + fmt::format(". Next automatic update: weekdays at {} - nothing for you to do.", schedule_time);
  return text +
         ". The automatic daily update is off - turn it on in the Status box and I'll update every weekday "
         "evening by myself.";
}

}  // namespace kestrix::narrator
