// The questions-and-answers text of run/narrator.hpp. Every answer must stay true of this build:
// change the text together with the behaviour it describes.
#include "kestrix/run/narrator.hpp"

namespace kestrix::narrator {

// Holds the whole help text as one constant that views a string literal, so it needs no set-up and
// lasts as long as the program. Without extern, a const at namespace scope could stay private to
// this source unless a declaration seen earlier gives it external linkage. The raw literal keeps
// line breaks, indents and quotes exactly as typed, and a closing parenthesis directly followed by
// a double quote would end it early. Several answers mirror the run in pipeline.cpp: the 1 GB
// free-space warning, the weekly backup made before the download, and the restore when that check
// finds damage.
extern const std::string_view FAQ = R"(QUESTIONS USERS OFTEN HAVE
==========================

Will it download everything again every day?
  No. The first download fetches the full history once. After that, each run downloads
  only the days since your last update - usually a single file - and adds just that day
  to your exported files. Installing a new version of the program does not download
  everything again either.

Why did the first download take so long?
  More than 30 years of history are about 8,000 daily files per exchange, and NSE and BSE
  limit how fast anyone may download from their websites. It happens only once. Ticking
  only the charting programs you really use saves export time.

Is the data official? Is it free?
  Yes. It comes straight from the daily files that NSE and BSE publish on their own
  websites, downloaded by your own PC for your own use. Nothing passes through Corvantis.

Why does a price differ a little from my broker's chart?
  - Older prices are adjusted for splits and bonuses, so your charts show no false jumps;
    your broker may show unadjusted prices. Dividends are not adjusted.
  - The close is the exchange's official closing price (the average of the last 30
    minutes of trading), not the price of the last trade.

What if my PC is off at update time?
  Nothing is missed. The next run, automatic or started with a click, fetches every
  missing day.

When is today's data available?
  NSE and BSE usually publish their files between about 6:30 and 7:30 PM on trading days.
  The automatic update (a line in your user crontab) runs on weekdays at 7:30 PM by
  default; you can change the time in the Status box.

What happens on a split or bonus?
  The whole earlier history of that stock is re-adjusted automatically on the ex-date.
  MetaStock folders are updated by themselves. In NinjaTrader, import the REIMPORT
  folder. In AmiBroker, re-import the stocks listed in the log.

A stock changed its symbol - is its history lost?
  No. The history continues under the new symbol, in the same folder.

Why is a stock missing?
  - SME stocks are off by default (Settings > Include SME stocks).
  - Debt, bonds and rights entitlements are left out on purpose.
  - Very new listings appear from their first trading day.

Can I move my data to another drive?
  Yes. Close the program, copy the whole data folder including the .sqlite files, then
  choose the new folder with Settings > Browse... - afterwards only new days are
  downloaded.

How much disk space do I need?
  About 2-3 GB for the databases of both exchanges, plus about 1-3 GB for each charting
  program you tick. Keep at least 1 GB free; the program warns you when space runs low.

Is my data or anything about me sent anywhere?
  Your data and your files, never. The program downloads the public files of the
  exchanges and, once a day, two tiny files from corvantis-daybook.example: the newest
  version number and Corvantis's messages. To count its users it sends an anonymous
  install ID (a one-way code), the versions of the program and of your operating system,
  and the exchanges and formats you ticked, on the first run and once a day. No name,
  e-mail address, files or market data. Switch the count off in Settings ("Count this
  PC"). E-mails to Corvantis are sent by you, from your own e-mail.

How many people use this tool? How do you know?
  Each PC has an anonymous install ID (Tools & help > About). The daily count tells
  Corvantis how many PCs use the tool and which versions, so we know when everyone has
  updated.

Can I attach a file or screenshot to a message?
  Yes. In Write / suggest, click "Add files...". "My e-mail app" attaches them itself in
  your desktop's e-mail program. For Gmail or Microsoft's Outlook web mail, the program
  puts them into one zip and opens its folder; drag the zip into the e-mail.

What do "quality notes" and "to review" mean?
  Small things worth a look: price jumps with no recorded split or bonus (mostly 1990s
  data), long gaps, or corporate actions the program could not read. Your exported files
  are still complete. See Tools & help > Review list.

How do I know everything is right?
  Click "Health status" (Status box, top). It checks every day added since the last
  check: no missed days, every program's folder complete, the prices in your exported
  files equal to the exchange's, splits and bonuses applied, plus the log, the disk and
  the database. Problems are listed first, each with what to do. "Send report to
  Corvantis" e-mails the report.

What is the "Weekly database check and backup"?
  Once a week, before downloading, the program copies the database into the backups
  folder (usually a few seconds to a minute) and checks the copy in the background while
  the update continues. If it ever finds damage, the database is restored automatically
  from a good backup, when there is one.

How do I know the split and bonus adjustments are right?
  Health status checks them three ways over the whole history:
  - the exchange's price really moved by the factor on the ex-date;
  - the exchange's own "previous close" in its daily file agrees with the factor;
  - with NSE and BSE both ticked, both exchanges have the same split or bonus and the
    same adjusted prices.
  Anything that does not agree is listed. A wrong event can be corrected in
  manual_corporate_actions.csv in your data folder.

How do I suggest an idea or report a problem?
  Click "Write / suggest" at the bottom of the window (or in Tools & help), type your
  message and send it with your e-mail app, Gmail or Microsoft's Outlook web mail. It
  goes to support@corvantis-daybook.example. Every message is read.

Do I need a paid NinjaTrader licence?
  No. NinjaTrader 8 is free for charting and analysis; the green button at the top of
  the window leads to it.
)";

}  // namespace kestrix::narrator
