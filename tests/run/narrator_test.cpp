/*
 * Pins down the sentences the narrator shows the user, in many cases by comparing the whole
 * string, so that a changed word, comma or space fails a test. Many tests are tables: a row holds
 * the inputs and the wanted text, a loop makes one narrator call per row, and a label or the input
 * is streamed out to tell which row failed. Where the wording depends on the time of day, the time
 * is passed in as an argument. The last test walks through the fixed FAQ text line by line and
 * checks its layout rather than its full wording.
 */
#include "kestrix/run/narrator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/product.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::narrator {
namespace {

using Json = nlohmann::ordered_json;
using LastDays = util::OrderedMap<std::string, std::optional<std::int64_t>>;

// One minute before 19:00 on a Monday, paired with the next constant at 19:00 sharp. With nothing
// to fetch, daily() says at 18:59 that today's file isn't out yet, and at 19:00 that there is
// nothing new. welcome() drops its hint about the evening files at the same point.
const util::DateTime kMonday1859{20240708, 18, 59, 0, 0};
const util::DateTime kMonday1900{20240708, 19, 0, 0, 0};
// A weekend morning, also before 19:00. No file is due on a Saturday, so the texts must not tell
// the user to wait for one, although the hour alone would suggest it.
const util::DateTime kSaturday1000{20240713, 10, 0, 0, 0};

// Starts with a full stop because first_run() puts it straight after the duration, whose sentence
// is still open at that point.
const std::string kFirstRunTail =
    ". You can use your PC meanwhile, and you can click Stop at any time - nothing is lost, the next run "
    "carries on from where it stopped. This happens only once; after this, each day takes a minute or two.";

// Two forms give a date: an eight-digit integer and a string of eight digits, so 20240105 and
// "20240105" both read 05-01-2024. The other rows give "-": null, zero, a seven-digit number, a
// negative, a date with hyphens, a letter O among the digits, a floating-point number even when
// its value is whole, a boolean and an array.
TEST(Narrator, DayAsTheUserReadsIt) {
  const struct { Json day; const char* want; } cases[] = {
      {20240105, "05-01-2024"},   {"20240105", "05-01-2024"}, {nullptr, "-"},     {0, "-"},
      {"", "-"},                  {2024010, "-"},             {"2024-01-05", "-"}, {"2024O105", "-"},
      {20240105.0, "-"},          {true, "-"},                {-2024010, "-"},     {Json::array(), "-"},
  };
  // dump() prints the JSON form of the input, which keeps the number 20240105 and the string
  // "20240105" apart in a failure message.
  for (const auto& c : cases) EXPECT_EQ(d(c.day), c.want) << c.day.dump();
  // Days also arrive as an optional or a plain integer, not only as JSON. An empty optional must
  // read the same as a JSON null.
  EXPECT_EQ(d(std::optional<std::int64_t>()), "-");
  EXPECT_EQ(d(std::optional<std::int64_t>(19941103)), "03-11-1994");
  EXPECT_EQ(d(19941103), "03-11-1994");
}

// The steps are: below 2 minutes "a couple", below 60 the nearest 5 minutes, below 90 "an hour",
// and whole hours from there on. The range is chosen from the unrounded value, so 59.9 still reads
// "about 60 minutes" and not "about an hour".
TEST(Narrator, DurationInWords) {
  // The halfway rows fix how ties round: to the even multiple. 12.5 / 5 = 2.5 goes down to 2,
  // giving 10 minutes, while 17.5 / 5 = 3.5 goes up to 4, giving 20. Hours do the same: 150 / 60 =
  // 2.5 gives 2 and 210 / 60 = 3.5 gives 4. Rounding that always takes a half upwards would fail
  // the 12.5 and 150 rows. 2 minutes would round to 0, so 5 is the least that is shown.
  const struct { double minutes; const char* want; } cases[] = {
      {0, "a couple of minutes"},   {1.9, "a couple of minutes"}, {2, "about 5 minutes"},
      {2.4, "about 5 minutes"},     {7.4, "about 5 minutes"},     {7.5, "about 10 minutes"},
      {12.5, "about 10 minutes"},   {17.5, "about 20 minutes"},   {25, "about 25 minutes"},
      {57.5, "about 60 minutes"},   {59.9, "about 60 minutes"},   {60, "about an hour"},
      {89.9, "about an hour"},      {90, "about 2 hours"},        {150, "about 2 hours"},
      {200, "about 3 hours"},       {210, "about 4 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(dur(c.minutes), c.want) << c.minutes;
}

// The closing note depends on how the job ended, whether the automatic update is on, whether days
// still lack a file, and whether the problem needs the user to act.
TEST(Narrator, AllDone) {
  const std::string nothing_to_do = " Next automatic update: weekdays at 19:30 - nothing for you to do.";
  // needs_you defaults to false, so only the rows about a problem the user must put right spell it
  // out. With it set, the text no longer says that a later try may do: it puts the repair first.
  const struct { std::string took; JobEnd end; bool on; std::string want; bool needs_you = false; } cases[] = {
      {"under a minute", JobEnd::finished, true, "All finished in under a minute." + nothing_to_do},
      {"2 h 5 min", JobEnd::finished, false,
       "All finished in 2 h 5 min. The automatic daily update is off - turn it on in the Status box and I'll "
       "update every weekday evening by myself."},
      {"3 min", JobEnd::stopped, true,
       "Stopped after 3 min. Nothing stored so far is lost; the automatic update at 19:30 on weekdays carries on, "
       "or click Download / Update now to carry on at once."},
      {"3 min", JobEnd::stopped, false,
       "Stopped after 3 min. Nothing stored so far is lost; click Download / Update now to carry on."},
      {"1 min", JobEnd::failed, true,
       "Ended after 1 min with a problem - see the notes above. The automatic update at 19:30 on weekdays tries "
       "again; you can also click Download / Update now later."},
      {"1 min", JobEnd::failed, false,
       "Ended after 1 min with a problem - see the notes above. Click Download / Update now to try again later."},
      // What waits for the user is never left to a later try.
      {"1 min", JobEnd::failed, true,
       "Ended after 1 min with a problem - see the notes above. Once it is put right, the automatic update at 19:30 "
       "on weekdays finishes what is left, or click Download / Update now to do it at once.",
       true},
      {"1 min", JobEnd::failed, false,
       "Ended after 1 min with a problem - see the notes above. Once it is put right, click Download / Update now "
       "to finish what is left.",
       true},
  };
  for (const auto& c : cases) {
    // The false before needs_you says that no day is without a file; the two checks after the loop
    // pass true there.
    const std::string note = all_done(c.took, c.end, c.on, "19:30", false, c.needs_you);
    EXPECT_EQ(note, c.want);
    // Only a job that finished says it is all done.
    EXPECT_EQ(note.find("All finished") != std::string::npos, c.end == JobEnd::finished) << note;
    // The promise that nothing is left to do needs both a finished job and an automatic update
    // that is switched on. If either is missing, the user has something to click.
    EXPECT_EQ(note.find("nothing for you to do") != std::string::npos, c.end == JobEnd::finished && c.on) << note;
  }
  // A day inside the history still without a file: never "nothing for you to do".
  EXPECT_EQ(all_done("3 min", JobEnd::finished, true, "19:30", true),
            "All finished in 3 min; the automatic update at 19:30 on weekdays asks again for the days that have no "
            "file yet.");
  // With the automatic update off, no scheduled run will ask for the missing days, so the note
  // names the button first and then suggests turning the update on.
  EXPECT_EQ(all_done("3 min", JobEnd::finished, false, "19:30", true),
            "All finished in 3 min; Download / Update now asks again for the days that have no file yet. The "
            "automatic daily update is off - turn it on in the Status box and I'll update every weekday evening by "
            "myself.");
}

// finished() adds a sentence after its summary for days the exchange has not published, for files
// that could not be written and for the state of the database. The row with no extra keys and the
// row for a backup that was made show that the summary otherwise stands alone.
TEST(Narrator, FinishedNamesWaitingDaysAndFilesNotWritten) {
  // The common start of the wanted texts, built from the base result in the loop: 1 new day, and
  // 1715 stocks written with a thousands separator.
  const std::string done = "NSE done: data up to 23-12-2026, 1 new day added, 1,715 stocks in your files.";
  const struct {
    const char* what;
    // nlohmann::json reads a braced list as an object when its elements are pairs that begin with
    // a string, and otherwise as an array. So {{"days_waiting", {20261222}}} is an object whose
    // value is a list of one day. Json::object() is written out where no key is wanted.
    Json extra;
    // The text expected after the summary. It begins with its own space, because it is appended
    // directly to the full stop.
    std::string tail;
  } cases[] = {
      {"nothing waits", Json::object(), ""},
      {"one day waits", {{"days_waiting", {20261222}}},
       " 22-12-2026 has no file from the exchange yet, so your files lack that day; it is asked again on each "
       "update."},
      {"two days wait", {{"days_waiting", {20261221, 20261222}}},
       " 21-12-2026 and 22-12-2026 have no file from the exchange yet, so your files lack those days; they are asked "
       "again on each update."},
      {"a folder on a read-only drive", {{"read_only_folders", {"/media/nt8"}}},
       " Some of your files could not be written - the Problem line above says which and why."},
      {"a folder lost", {{"lost_folders", {"/media/ms"}}},
       " Some of your files could not be written - the Problem line above says which and why."},
      {"files refused", {{"not_written", 3}},
       " Some of your files could not be written - the Problem line above says which and why."},
      {"the weekly backup not made", {{"safety", "backup_failed"}},
       " The weekly backup of your NSE database could not be made - the error line above says why. Put that right "
       "and click Download / Update now: the backup is made then. Until there is one, a damaged database cannot be "
       "restored."},
      // No backup can be made of a damaged database: the damage is what is said.
      {"a damaged database no backup restored", {{"safety", "damaged"}},
       " Your NSE database is damaged and no good backup could restore it, so this update went on with it as it is. "
       "Click Health status to see what is damaged; to start it again from the exchange's files, close the program, "
       "move kestrix.sqlite out of the data folder and click Download / Update now - the whole history is "
       "downloaded again."},
      {"a backup made", {{"safety", "backed_up"}}, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that keys added by one row cannot leak into the next.
    Json res = {{"last_day", 20261223}, {"new_days", 1}, {"in_files", 1715}};
    // Adds the row's keys to the base result; a key that is already there would be replaced.
    for (const auto& [k, v] : c.extra.items()) res[k] = v;
    const std::string note = finished("NSE", res);
    EXPECT_EQ(note, done + c.tail) << c.what;
    // The note must not claim that the other days are complete, whatever the row adds.
    EXPECT_EQ(note.find("every other day"), std::string::npos) << c.what;
  }
  // Each exchange's own database file.
  EXPECT_NE(finished("BSE", {{"safety", "damaged"}}).find("move bse_eod.sqlite out of"), std::string::npos);
}

// Covers the notes for a run that ended early: stopped() for a run the user stopped, failed() for
// one that broke off, and download_failed() and trading_day_missing() for runs that went on to the
// end but lack some days.
TEST(Narrator, StoppedAndFailed) {
  // Each case says what is stored, whether the files hold it, and what the next update does.
  const struct {
    const char* what;
    // Filled by position, so the order of the fields in Stopped matters here: the last stored day,
    // the new days stored, the days still missing, whether the export ended, the stocks the files
    // already hold, and whether this was a re-export. A count of 0 in the files gives "none of it
    // in your files yet", while 1800 gives "not in your files yet".
    Stopped st;
    std::string want;
  } stops[] = {
      {"nothing stored yet", {std::nullopt, 0, 7800, false, 0, false},
       "BSE stopped: no day stored yet; 7800 missing day(s) are fetched on the next update."},
      {"a first download stopped before its export", {20200714, 30, 119, false, 0, false},
       "BSE stopped: 30 new day(s) stored, data up to 14-07-2020, none of it in your files yet; 119 missing day(s) "
       "are fetched on the next update, then your files are written."},
      {"an update stopped before its export", {20250103, 2, 4, false, 1800, false},
       "BSE stopped: 2 new day(s) stored, data up to 03-01-2025, not in your files yet; 4 missing day(s) are fetched "
       "on the next update, then your files are brought up to date."},
      {"stopped after the export ended", {20250103, 2, 0, true, 1800, false},
       "BSE stopped: 2 new day(s) stored, data up to 03-01-2025, in your files too."},
      {"nothing new stored, files as the last export left them", {20250103, 0, 4, false, -1, false},
       "BSE stopped: data up to 03-01-2025; 4 missing day(s) are fetched on the next update."},
      {"nothing new stored, nothing missing", {20250103, 0, 0, false, 1800, false},
       "BSE stopped: data up to 03-01-2025; your files are brought up to date on the next update."},
      {"a re-export", {20250103, 0, 0, false, 1800, true},
       "BSE stopped: data up to 03-01-2025; click Re-export only to finish writing your files."},
  };
  // The label is streamed out because several wanted texts begin alike and differ only near the
  // end.
  for (const auto& c : stops) EXPECT_EQ(stopped("BSE", c.st), c.want) << c.what;

  // Begins with the full stop that closes the problem text. This works because failed() first
  // removes a full stop the problem brings along: "database is locked." must not end in two.
  const std::string tail =
      ". Everything stored so far is kept. Check the internet connection and try again later with Download / Update "
      "now; if it keeps happening, click 'Write / suggest' and tell us.";
  // The rows show how the problem text is trimmed before use. A leading "NSE: " goes, since the
  // sentence already names the exchange, a closing full stop goes, and a text of nothing but
  // spaces is replaced by "an unexpected error".
  const struct { const char* problem; std::string want; } cases[] = {
      {"NSE: 3 day(s) could not be downloaded (Couldn't connect to server); they are fetched again on the next run",
       "NSE could not finish this time: 3 day(s) could not be downloaded (Couldn't connect to server); they are "
       "fetched again on the next run" + tail},
      {"database is locked.", "NSE could not finish this time: database is locked" + tail},
      {"  ", "NSE could not finish this time: an unexpected error" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(failed("NSE", c.problem), c.want);
  // A drive that cannot hold the database is no matter of the internet or of trying later.
  const std::string on_drive = failed(
      "NSE", "the database cannot grow: the file system of /media/usb (fuse.fusefat) refuses to make a file longer",
      Drive::cannot_hold);
  // Checks by parts rather than by the whole text: the advice about the connection must be absent
  // and the advice to change the drive present.
  EXPECT_EQ(on_drive.find("internet"), std::string::npos) << on_drive;
  EXPECT_NE(on_drive.find("choose a data folder on another drive in Settings"), std::string::npos) << on_drive;
  // Nor is a drive that turned read-only: it wants looking at first.
  EXPECT_EQ(failed("NSE", "the drive of /media/usb is read-only: it refuses every write (Read-only file system)",
                   Drive::read_only),
            "NSE could not finish this time: the drive of /media/usb is read-only: it refuses every write (Read-only "
            "file system). Everything stored before is kept. A drive turns read-only when its file system meets "
            "errors: check the drive, or connect it again, then click Download / Update now.");

  // The "NSE: " prefix is removed here as in failed(), and the full stop missing from the problem
  // text is supplied before the next sentence.
  EXPECT_EQ(download_failed("NSE", "NSE: 2 day(s) could not be downloaded (HTTP 503); they are fetched again on the "
                                   "next run"),
            "NSE did not get every day: 2 day(s) could not be downloaded (HTTP 503); they are fetched again on the "
            "next run. Everything else of this run was done, and nothing stored is lost.");
  // This problem starts with "BSE answered", not "BSE: ", so its first word must stay. It also
  // ends in a full stop of its own, which must not be doubled.
  EXPECT_EQ(download_failed("BSE", "BSE answered \"not found\" for the last 3 trading day(s) (since 07-12-2026); "
                                   "they are asked again on the next run. If this goes on, check that the "
                                   "exchange's site works in a browser."),
            "BSE did not get every day: BSE answered \"not found\" for the last 3 trading day(s) (since 07-12-2026); "
            "they are asked again on the next run. If this goes on, check that the exchange's site works in a "
            "browser. Everything else of this run was done, and nothing stored is lost.");
  // A run that stored no day does not say it missed only some.
  EXPECT_EQ(download_failed("NSE", "NSE: 2 day(s) could not be downloaded (HTTP 503)", false),
            "NSE got no day this time: 2 day(s) could not be downloaded (HTTP 503). Everything else of this run was "
            "done, and nothing stored is lost.");
  // The message begins with "NSE has no file", without a colon, and is taken over whole. The text
  // after it sends the user to the exchange first and asks for a report only if the file never
  // comes.
  EXPECT_EQ(trading_day_missing("NSE", "NSE has no file for 29-06-2020 although it was a trading day (the previous "
                                       "closes of 03-07-2020 say so); it is asked again on the next run."),
            "NSE is missing a day it traded on: NSE has no file for 29-06-2020 although it was a trading day (the "
            "previous closes of 03-07-2020 say so); it is asked again on the next run. Your files lack it until the "
            "exchange publishes it; if it never does, click 'Write / suggest' and tell us. Everything else of this "
            "run was done, and nothing stored is lost.");
}

// first_run() joins the number of days, a time estimate that depends on the speed, and up to two
// tips: one for many ticked programs and one for BSE when both exchanges are on.
TEST(Narrator, FirstRun) {
  // Two programs are the most that draw no advice; with three, the tip about unticking some
  // appears.
  const std::vector<std::string> two{"corvtool", "nt8"};
  // "mystery" is an identifier with no display name, and it must appear in the list as it stands
  // instead of being dropped.
  const std::vector<std::string> three{"metastock", "nt8", "mystery"};
  // Left open after the duration so that kFirstRunTail can close it. Other rows write this
  // sentence out in full because the speed or the count differs.
  const std::string nse_fast = "This is the first time you're downloading NSE, so I'm fetching its full history - "
                               "7,800 trading days. At 'Fast' speed that takes about an hour";
  const std::string bse = "This is the first time you're downloading BSE, so I'm fetching its full history - ";
  // Expected only in rows for BSE with both exchanges on. The NSE row with both on must not have
  // it, as the advice is to drop BSE.
  const std::string untick = " If you trade only NSE stocks, you can untick BSE in Settings - that halves the work.";
  // The estimate is the number of days divided by a rate per speed. "Fast" does 7,800 days in 60
  // minutes, or 130 a minute, so 12,345 days take about 95 minutes, worded as about 2 hours, and
  // 250 days take 1.9 minutes, a couple of minutes. "Safe" does 39 a minute, so 39 days are
  // exactly 1 minute and no longer "under a minute".
  const struct { std::string x; std::int64_t pending; std::string speed; std::vector<std::string> formats; bool both;
                 bool older; std::string want; } cases[] = {
      {"NSE", 7800, "Fast", two, false, false, nse_fast + kFirstRunTail},
      {"NSE", 7800, "Fast", two, true, false, nse_fast + kFirstRunTail},
      {"NSE", 7800, "Turbo", two, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 7,800 trading days. "
       "At 'Turbo' speed that takes about an hour" + kFirstRunTail},
      {"NSE", 7800, "Safe", two, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 7,800 trading days. "
       "At 'Safe' speed that takes about 3 hours" + kFirstRunTail},
      {"NSE", 7800, "Maximum", {}, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 7,800 trading days. "
       "At 'Maximum' speed that takes about 25 minutes" + kFirstRunTail},
      {"NSE", 7800, "Fast", three, false, false,
       nse_fast + kFirstRunTail +
           " Saving time: you have 3 programs ticked (MetaStock, NinjaTrader 8, mystery). If you use only one or "
           "two, untick the others in Settings - fewer formats means faster updates and less disk space."},
      {"BSE", 12345, "Fast", two, true, true,
       bse + "12,345 trading days. At 'Fast' speed that takes about 2 hours, and BSE then adds its older history "
             "(before 2006) once, roughly another hour" + kFirstRunTail + untick},
      // A start date after the older history: no hour for a step that does not run.
      {"BSE", 250, "Fast", two, true, false,
       bse + "250 trading days. At 'Fast' speed that takes a couple of minutes" + kFirstRunTail + untick},
      // A few days take seconds: under a minute (7,800 days an hour at "Fast", at "Safe" 200 minutes).
      {"NSE", 3, "Fast", two, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 3 trading days. "
       "At 'Fast' speed that takes under a minute" + kFirstRunTail},
      {"NSE", 1, "Safe", two, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 1 trading day. "
       "At 'Safe' speed that takes under a minute" + kFirstRunTail},
      {"NSE", 39, "Safe", two, false, false,
       "This is the first time you're downloading NSE, so I'm fetching its full history - 39 trading days. "
       "At 'Safe' speed that takes a couple of minutes" + kFirstRunTail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_run(c.x, c.pending, c.speed, c.formats, c.both, c.older), c.want) << c.x << " " << c.pending;
}

// daily() speaks to a user who already has a history. With nothing pending, the clock and the
// weekday choose the text; with days pending, only where those days lie matters, so the time does
// not change the sentence.
TEST(Narrator, Daily) {
  const std::string not_out =
      "NSE: your history is complete up to 05-01-2024. Today's file isn't out yet - exchanges usually publish "
      "after about 6:30 PM. I'll just check your files and finish.";
  const std::string nothing_new =
      "NSE: your history is complete up to 05-01-2024 - nothing new to download. I'll just check that every "
      "file is in place.";
  // Builds the wanted sentence around a count. The count is passed as finished text because
  // singular and plural differ, and because 1234 appears here without a thousands separator,
  // unlike in first_run().
  const auto since = [](const char* count) {
    return std::string("NSE: you already have the full history up to 05-01-2024, so I'm downloading only the ") +
           count + " since then, not everything again. Weekends and market holidays are skipped automatically.";
  };
  // The three rows with 0 days pending differ only in the time, which isolates the 19:00 limit and
  // the weekend rule.
  const struct { std::int64_t pending; util::DateTime now; std::string want; } cases[] = {
      {0, kMonday1859, not_out},
      {0, kMonday1900, nothing_new},
      {0, kSaturday1000, nothing_new},
      {1, kMonday1859, since("1 trading day")},
      {2, kMonday1900, since("2 trading days")},
      {1234, kSaturday1000, since("1234 trading days")},
  };
  // Makes n copies of one date, enough where only the number of days reaches the text. The
  // parentheses are needed: with braces the vector would hold two elements, the count and the
  // date.
  const auto days = [](std::int64_t n) { return std::vector<std::int64_t>(static_cast<std::size_t>(n), 20240108); };
  for (const auto& c : cases)
    EXPECT_EQ(daily("NSE", Pending{{}, {}, days(c.pending)}, 20200102, 20240105, c.now), c.want) << c.pending;
  // Days before the first stored day, days missing inside the history (published late) and
  // days since the last are each told as what they are.
  const std::string from = "NSE: you already have the history from 02-01-2020 to 05-01-2024, so I'm downloading ";
  const std::string again = ", not everything again. Weekends and market holidays are skipped automatically.";
  // Seven days, two more than the sentence lists by date: the first five are named and the rest
  // become "and 2 more". Real dates are needed here because they are printed.
  const std::vector<std::int64_t> inside{20200201, 20200203, 20200204, 20200205, 20200206, 20200207, 20200210};
  // Pending is filled as before, inside, since, but the sentence tells the newest days first, then
  // the gaps, then the days before the start. A single missing day is given as "the day
  // 01-02-2020", while two or more get a count with the dates in brackets.
  const struct {
    const char* what;
    Pending pending;
    std::string want;
  } placed[] = {
      {"a start date moved back", {days(250), {}, {}}, from + "the 250 trading days before 02-01-2020 that you added"},
      {"since and before", {{20200101}, {}, days(2)},
       from + "the 2 trading days since then and the 1 trading day before 02-01-2020 that you added"},
      {"a late day inside", {{}, {20200201}, {}}, from + "the day 01-02-2020 missing from it"},
      {"a late day and the day since", {{}, {20200201}, {20240108}},
       from + "the 1 trading day since then and the day 01-02-2020 missing from it"},
      {"two inside", {{}, {20200201, 20200203}, {}},
       from + "the 2 days missing from it (01-02-2020 and 03-02-2020)"},
      {"many inside, all three kinds", {{20200101}, inside, days(1)},
       from + "the 1 trading day since then, the 7 days missing from it (01-02-2020, 03-02-2020, "
              "04-02-2020, 05-02-2020, 06-02-2020 and 2 more) and the 1 trading day before 02-01-2020 that you "
              "added"},
  };
  // The time is fixed at 19:00 on a Monday, as it plays no part once days are pending.
  for (const auto& c : placed) EXPECT_EQ(daily("NSE", c.pending, 20200102, 20240105, kMonday1900), c.want + again) << c.what;
  // The rest of a first download that was stopped is not a start date moved back.
  EXPECT_EQ(daily("NSE", Pending{days(119), {}, {}}, 20200615, 20200714, kMonday1900, true),
            "NSE: your first download was stopped before it was complete; you have the history from 15-06-2020 to "
            "14-07-2020, so I'm downloading the 119 trading days before 15-06-2020 that it had not reached yet" +
                again);
  // With no stored days the date becomes "-", and the dash after it belongs to the sentence, hence
  // "up to - -".
  EXPECT_EQ(daily("BSE", Pending{}, std::nullopt, std::nullopt, kMonday1900),
            "BSE: your history is complete up to - - nothing new to download. I'll just check that every file is "
            "in place.");
}

// place_pending() sorts the missing days into the three groups that daily() words differently, by
// comparing them with the first and last stored day.
TEST(Narrator, PlacePendingAgainstTheStoredHistory) {
  // The input mixes the groups and is not in date order, so the result shows both the grouping and
  // the order kept within a group.
  const Pending p = place_pending({20200101, 20200201, 20200102, 20240105, 20240108, 20240109}, 20200102, 20240105);
  EXPECT_EQ(p.before, (std::vector<std::int64_t>{20200101}));
  // The first and last stored days themselves count as inside: 20200102 and 20240105 land here,
  // not in before or since. The days keep the order in which they were given, so 20200201 still
  // comes ahead of 20200102.
  EXPECT_EQ(p.inside, (std::vector<std::int64_t>{20200201, 20200102, 20240105}));
  EXPECT_EQ(p.since, (std::vector<std::int64_t>{20240108, 20240109}));
  // Nothing stored: every day is new.
  EXPECT_EQ(place_pending({20200101, 20240108}, std::nullopt, std::nullopt).since.size(), 2u);
}

// The greeting goes through its conditions in order: no folder, then no stored day, then the state
// of the data with optional hints.
TEST(Narrator, Welcome) {
  const std::string no_folder =
      "Welcome! I download end-of-day prices from NSE and BSE and keep them ready for your charting software. "
      "First, choose a folder for your data in the Settings tab - any folder with a few GB free. I'll remember it.";
  const std::string no_day =
      "Welcome! Your data folder is set. Tick the exchanges and the programs you use in Settings, then click "
      "Download / Update now. The first download fetches the full history, so it takes a while - I'll keep you "
      "posted here.";
  // Added only for the Monday 18:59 row. Both this hint and the tip below begin with a space, so
  // they can be left out without leaving a gap.
  const std::string early = " Today's files usually appear after about 6:30 PM, so an update now will only fill any "
                            "earlier gaps.";
  const std::string tip =
      " Tip: turn on the automatic daily update in the Status box at the top and you won't need to remember to click.";
  const std::string idea = " Have an idea or a problem? Click 'Write / suggest' at the bottom.";
  const LastDays both{{"NSE", 20240105}, {"BSE", 20240104}};
  // An exchange with no stored day is passed over in the greeting instead of being shown with "-".
  const LastDays bse_only{{"NSE", std::nullopt}, {"BSE", 20240104}};
  const LastDays none{{"NSE", std::nullopt}, {"BSE", std::nullopt}};

  // The first row has stored days but no folder, and the folder question must still win. A map
  // with empty values and a map with no entries must give the same text. The tip about the
  // automatic update appears only where that update is off.
  const struct { bool folder; LastDays days; bool on; util::DateTime now; std::string want; } cases[] = {
      {false, both, true, kSaturday1000, no_folder},
      {true, none, false, kMonday1859, no_day},
      {true, {}, false, kMonday1859, no_day},
      {true, bse_only, false, kMonday1859, "Welcome back. BSE data is up to 04-01-2024." + early + tip + idea},
      {true, both, true, kMonday1900,
       "Welcome back. NSE data is up to 05-01-2024, BSE data is up to 04-01-2024." + idea},
      {true, both, false, kSaturday1000,
       "Welcome back. NSE data is up to 05-01-2024, BSE data is up to 04-01-2024." + tip + idea},
  };
  for (const auto& c : cases) EXPECT_EQ(welcome(c.folder, c.days, c.on, c.now), c.want) << c.want;
}

// The exchange's name is the only variable part and appears twice, so both places must follow the
// argument.
TEST(Narrator, Refused) {
  EXPECT_EQ(refused("BSE"),
            "BSE's website asked me to slow down, so I've stopped BSE for now rather than risk being blocked. "
            "Everything downloaded so far is saved; the next run continues from here. If this happens often, "
            "choose 'Safe' speed in Settings.");
}

// The reason is put in brackets as given, and the number of missing days gets a thousands
// separator: 1243 becomes 1,243.
TEST(Narrator, Unreachable) {
  EXPECT_EQ(unreachable("NSE", "connection refused", 1243),
            "I couldn't reach NSE's website at all (connection refused), so I stopped NSE's download instead of "
            "trying every day for an hour. Is this PC connected to the internet? Nothing is lost: the 1,243 missing "
            "days are fetched on the next run - check the connection and click Download / Update now again.");
  // Checks the singular alone: with one day both the noun and the verb change, from "days are" to
  // "day is".
  EXPECT_NE(unreachable("BSE", "name not resolved", 1).find("the 1 missing day is fetched"), std::string::npos);
}

// Builds a rename warning in the form finished() recognises among the other warnings. finished()
// takes the "from -> to" part out of it and puts its own ending after the list, so this text and
// that recognition must change together.
std::string rename(const std::string& from, const std::string& to) {
  return "Symbol changed: " + from + " -> " + to + " (history continues under " + to + "; old files removed)";
}

// When the export folders could not be moved, the other keys in the result must add nothing. The
// row sets several that would each give a sentence of their own, and the comparison with the full
// text shows that none appears.
TEST(NarratorFinished, MovedErrorIsTheWholeNote) {
  const Json res = {{"symbols", 0}, {"locked", {"MetaStock"}}, {"warnings", {"x"}},
                    {"moved_error", "folder in use"}, {"gaps", 4}, {"safety", "low_space"}};
  EXPECT_EQ(finished("NSE", res),
            "NSE: I couldn't reorganise the export folders because one is open in another program (usually "
            "MetaStock, NinjaTrader or a file manager window). Close it and click Download / Update now again - your "
            "data is safe.");
}

// Makes the symbols S1 to Sn for lists whose length matters and whose names are not printed.
// Starting from Json::array() keeps the result an array even when n is 0; a default Json would be
// null.
Json symbols(int n) {
  Json out = Json::array();
  for (int i = 1; i <= n; ++i) out.push_back("S" + std::to_string(i));
  return out;
}

// Sets a few keys at a time, so that a failing row points to one sentence. The shared endings
// begin with the full stop that closes the list of names before them.
TEST(NarratorFinished, OneSentencePerFact) {
  const std::string changed_tail =
      ". I've re-adjusted their whole price history so the charts stay smooth (the exchange's raw prices are "
      "kept unchanged). MetaStock is already updated; in NinjaTrader import the REIMPORT folder; in AmiBroker "
      "re-import these stocks.";
  const std::string rename_tail = ". The history continues under the new name, in the same folder.";
  // The stock count comes from in_files when present, even when it is 0, and otherwise from
  // symbols. Lists are cut short: of nine changed stocks eight are named and "1 more" follows, and
  // of six renames the first five are shown. Warnings that are not renames are left out of the
  // note. A skipped run gives one sentence, with nothing about gaps.
  const struct { Json res; std::string want; } cases[] = {
      {Json::object(), "NSE done: data up to -, 0 stocks in your files."},
      // A run stopped before the export has no symbols entry.
      {{{"new_days", 3}, {"last_day", 20240105}}, "NSE done: data up to 05-01-2024, 3 new days added, 0 stocks in your files."},
      {{{"symbols", 2345}, {"new_days", 1}, {"last_day", "20240105"}},
       "NSE done: data up to 05-01-2024, 1 new day added, 2,345 stocks in your files."},
      {{{"symbols", 2345}, {"new_days", 0}, {"last_day", 20240105}},
       "NSE done: data up to 05-01-2024, 2,345 stocks in your files."},
      {{{"symbols", 0}, {"skipped", true}, {"gaps", 5}, {"last_day", 20240105}},
       "NSE is already up to date to 05-01-2024; your files didn't need any change."},
      {{{"symbols", 0}, {"skipped", true}, {"in_files", 2345}, {"last_day", 20240105}},
       "NSE is already up to date to 05-01-2024; your files (2,345 stocks) didn't need any change."},
      {{{"symbols", 10}, {"gaps", 12345}},
       "NSE done: data up to -, 10 stocks in your files. 12,345 price jumps have no recorded split or bonus - "
       "mostly old years. They're listed in Tools & help > Review list if you want to check them."},
      {{{"symbols", 10}, {"gaps", 1}},
       "NSE done: data up to -, 10 stocks in your files. 1 price jump has no recorded split or bonus. It's listed "
       "in Tools & help > Review list if you want to check it."},
      // The stocks in the export folders, not the ones this run wrote.
      {{{"symbols", 0}, {"in_files", 2345}, {"last_day", 20240105}},
       "NSE done: data up to 05-01-2024, 2,345 stocks in your files."},
      {{{"symbols", 12}, {"in_files", 0}}, "NSE done: data up to -, 0 stocks in your files."},
      {{{"symbols", 1}}, "NSE done: data up to -, 1 stock in your files."},
      {{{"symbols", 10}, {"changed", {"A", "B", "C", "D", "E", "F", "G", "H", "I"}}},
       "NSE done: data up to -, 10 stocks in your files. Split or bonus found for A, B, C, D, E, F, G, H and 1 "
       "more" + changed_tail},
      {{{"symbols", 10}, {"changed", {"TCS", "INFY"}}},
       "NSE done: data up to -, 10 stocks in your files. Split or bonus found for TCS, INFY" + changed_tail},
      // Days published late or an earlier start date: rewritten whole, but no split or bonus.
      {{{"symbols", 1673}, {"new_days", 1}, {"changed", Json::array()}, {"days_added", symbols(1673)}},
       "NSE done: data up to -, 1 new day added, 1,673 stocks in your files. 1,673 stocks were rewritten in full "
       "because days were added to their history; re-import them in NinjaTrader (the REIMPORT folder) and "
       "AmiBroker - MetaStock is already updated."},
      {{{"symbols", 3}, {"changed", {"TCS"}}, {"days_added", {"INFY"}}},
       "NSE done: data up to -, 3 stocks in your files. Split or bonus found for TCS" + changed_tail +
           " 1 stock was rewritten in full because days were added to its history; re-import it in NinjaTrader (the "
           "REIMPORT folder) and AmiBroker - MetaStock is already updated."},
      // Files the disk lost part of, written whole again: nothing for the user to import.
      {{{"symbols", 10}, {"repaired", 1}},
       "NSE done: data up to -, 10 stocks in your files. 1 file was cut by an interrupted write and has been "
       "written again."},
      {{{"symbols", 10}, {"repaired", 1234}},
       "NSE done: data up to -, 10 stocks in your files. 1,234 files were cut by an interrupted write and have "
       "been written again."},
      {{{"symbols", 10},
        {"warnings", {rename("A1", "B1"), "Could not write x", rename("A2", "B2"), rename("A3", "B3"),
                      rename("A4", "B4"), rename("A5", "B5"), rename("A6", "B6")}}},
       "NSE done: data up to -, 10 stocks in your files. Symbol changes: A1 -> B1; A2 -> B2; A3 -> B3; A4 -> B4; "
       "A5 -> B5" + rename_tail},
      {{{"symbols", 10}, {"warnings", {"Could not write x", rename("M&M", "MM")}}},
       "NSE done: data up to -, 10 stocks in your files. Symbol change: M&M -> MM" + rename_tail},
      // Another program's MetaStock folders and securities, told the first time they are seen.
      {{{"symbols", 10}, {"foreign", {"MetaStock folder 01_ASX was not made by this program and was left as it is."}}},
       "NSE done: data up to -, 10 stocks in your files. MetaStock folder 01_ASX was not made by this program and "
       "was left as it is."},
      {{{"symbols", 10}, {"moved", true}},
       "NSE done: data up to -, 10 stocks in your files. I've tidied the export folders into exports" +
           std::string(util::PATH_HINT_SEP) + "NSE" + std::string(util::PATH_HINT_SEP) +
           "Stocks, Indices and Watchlists (moved, nothing re-downloaded). Point your charting software at the "
           "new folders once."},
      {{{"symbols", 10}, {"locked", {"MetaStock folder 3"}}},
       "NSE done: data up to -, 10 stocks in your files. Some files were open in another program and were "
       "skipped; they'll be updated next time. Closing MetaStock before an update avoids this."},
      {{{"symbols", 10}, {"safety", "low_space"}},
       "NSE done: data up to -, 10 stocks in your files. Your data drive is almost full. Please free some space - "
       "a full disk can damage the database."},
      // Unset in every form: null, false, 0, "", [] and {}.
      {{{"symbols", 10}, {"moved_error", ""}, {"skipped", 0}, {"new_days", nullptr}, {"changed", nullptr},
        {"warnings", Json::array()}, {"moved", false}, {"locked", Json::array()}, {"gaps", 0},
        {"safety", "restored"}},
       "NSE done: data up to -, 10 stocks in your files."},
      {{{"symbols", 10}, {"locked", Json::object()}, {"moved", Json::object()}},
       "NSE done: data up to -, 10 stocks in your files."},
  };
  // The rows have no label, so the JSON input itself identifies the one that failed.
  for (const auto& c : cases) EXPECT_EQ(finished("NSE", c.res), c.want) << c.res.dump();
}

// Combines many facts in one result and checks that their sentences come in a fixed order.
TEST(NarratorFinished, SentencesInTheirOrder) {
  // ordered_json keeps the keys as they are written, and they are written here in a different
  // order from the sentences. A note built by walking through the keys would therefore fail.
  const Json res = {{"safety", "low_space"}, {"gaps", 2},     {"locked", {"x"}},
                    {"moved", true},         {"warnings", {rename("OLD", "NEW")}},
                    {"changed", {"TCS"}},    {"symbols", 1234567}, {"new_days", 2}, {"last_day", 20241231}};
  const std::string note = finished("BSE", res);
  // Only the start of a sentence is listed where its full text is already covered above. The
  // leading spaces also check that a sentence is set apart from the one before it.
  const std::vector<std::string> in_order = {
      "BSE done: data up to 31-12-2024, 2 new days added, 1,234,567 stocks in your files. Split or bonus",
      " Symbol change: OLD -> NEW.", " I've tidied the export folders into exports", " Some files were open",
      " 2 price jumps", " Your data drive is almost full."};
  // Each search starts where the previous piece ended, so a piece that occurs too early in the
  // note is not found.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const std::size_t found = note.find(piece, at);
    // ASSERT and not EXPECT: the next line adds to found, and with npos the sum would wrap round
    // to a small number and send the later searches to the wrong place.
    ASSERT_NE(found, std::string::npos) << piece << "\n in: " << note;
    at = found + piece.size();
  }
}

// Reads the FAQ as a small format: a heading, then entries parted by one blank line. An entry has
// its question at the left edge, answer text indented by two spaces, points starting with "  - ",
// and the further lines of a point indented by four.
TEST(NarratorFaq, Layout) {
  // Compared with the questions found in the text, so adding, removing, rewording or moving a
  // question there means changing this list as well.
  const std::vector<std::string> questions = {
      "Will it download everything again every day?",
      "Why did the first download take so long?",
      "Is the data official? Is it free?",
      "Why does a price differ a little from my broker's chart?",
      "What if my PC is off at update time?",
      "When is today's data available?",
      "What happens on a split or bonus?",
      "A stock changed its symbol - is its history lost?",
      "Why is a stock missing?",
      "Can I move my data to another drive?",
      "How much disk space do I need?",
      "Is my data or anything about me sent anywhere?",
      "How many people use this tool? How do you know?",
      "Can I attach a file or screenshot to a message?",
      "What do \"quality notes\" and \"to review\" mean?",
      "How do I know everything is right?",
      "What is the \"Weekly database check and backup\"?",
      "How do I know the split and bonus adjustments are right?",
      "How do I suggest an idea or report a problem?",
      "Do I need a paid NinjaTrader licence?",
  };
  const std::string text(FAQ);
  // Must come before back(), which is undefined on an empty string. ASSERT leaves the test here,
  // so the later lines can rely on there being text.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  ASSERT_NE(text.substr(text.size() - 2), "\n\n");
  // Allows line feeds and printable ASCII only, which rules out tabs, carriage returns and curly
  // quotes. The cast to unsigned char makes a byte above 127 print as a positive number where char
  // is signed.
  for (char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));

  // The final line feed is cut off before splitting, so that the end of the text is not taken for
  // a blank line with no entry after it.
  std::vector<std::string> lines = util::split(text.substr(0, text.size() - 1), "\n");
  // Guards the fixed indexes 0 to 2 below and makes sure that at least one line follows the
  // heading.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "QUESTIONS USERS OFTEN HAVE");
  // The underline is as long as the heading, which has 26 characters; a new heading needs a new
  // number here.
  EXPECT_EQ(lines[1], std::string(26, '='));
  EXPECT_EQ(lines[2], "");

  std::vector<std::string> found;
  // True while the current line belongs to a point, which is the only place where a four-space
  // indent is allowed.
  bool in_point = false;
  // Starts after the heading block, so lines[i - 1] always exists. For i = 3 it is the blank line
  // at index 2, which lets the first question pass the check for a blank line before it.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // size() counts bytes, which equals characters here because the text was checked to be ASCII.
    EXPECT_LE(line.size(), 89u) << line;
    EXPECT_FALSE(util::ends_with(line, " ")) << line;
    // Comes before the tests on line[0] and the indent, which need a line with text.
    if (line.empty()) {
      EXPECT_FALSE(lines[i - 1].empty()) << "double blank line before line " << i + 1;
      // Fails for a blank line at the very end or before indented text. If the next line is blank
      // too, its [0] is the null character and passes here; the double blank line is then reported
      // on the next turn of the loop.
      EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1][0] != ' ') << "an entry must follow a blank line";
      continue;
    }
    if (line[0] != ' ') {  // a question: the first line of an entry
      EXPECT_TRUE(lines[i - 1].empty()) << line;
      found.push_back(line);
      // A new entry ends any point that was open, so a four-space line directly under a question
      // counts as stray.
      in_point = false;
      continue;
    }
    ASSERT_TRUE(util::starts_with(line, "  ")) << line;
    // Tested before the deeper indents; the lines that reach the next branch start with at least
    // three spaces.
    if (util::starts_with(line, "  - ")) {
      in_point = true;
    } else if (util::starts_with(line, "   ")) {
      // Exactly four spaces are wanted, and only under a point: three, five or more fail, and so
      // does a four-space line after plain answer text. Reading line[4] is within bounds, since
      // the four spaces are checked first and a string may be read at its own length.
      EXPECT_TRUE(in_point && util::starts_with(line, "    ") && line[4] != ' ') << "stray indent: " << line;
    } else {
      // Ordinary answer text closes the point, so a later four-space line needs a new point before
      // it.
      in_point = false;
    }
  }
  // Compares number, wording and order in one step.
  EXPECT_EQ(found, questions);
  // A restore needs a backup that passes its check: none is promised beyond that.
  std::string joined;  // the text as one line of words
  // Strips the indent and joins the lines with spaces, so that a phrase broken across two lines
  // can still be found. For a blank line find_first_not_of gives npos; min turns it into the
  // line's size, for which substr returns an empty string instead of throwing.
  for (const auto& line : lines) joined += " " + line.substr(std::min(line.find_first_not_of(' '), line.size()));
  EXPECT_NE(joined.find("restored automatically from a good backup, when there is one."), std::string::npos);
  // A phrase that must stay out of the text, because it would promise a restore without the
  // condition that a good backup exists.
  EXPECT_EQ(joined.find("newest good backup is restored"), std::string::npos);
  // The addresses named in the answers are the product's own.
  EXPECT_NE(text.find(WEBSITE_HOST), std::string::npos);
  // Uses the product's constant, so a change of address there that is not carried into the FAQ
  // fails here.
  EXPECT_NE(text.find(SUGGEST_EMAIL), std::string::npos);
}

}  // namespace
}  // namespace kestrix::narrator
