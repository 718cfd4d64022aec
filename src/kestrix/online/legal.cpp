/*
 * Keeps the terms as structured constants and lays them out as plain text. as_text sends INTRO and
 * the paragraphs of SECTIONS through wrap, which splits a paragraph with _chunks, fills lines
 * greedily, divides overlong words with _cut and joins each line with _line. Splitting and
 * measuring work on UTF-32 text, so a width counts code points and not bytes. INTRO and SECTIONS
 * are built at program start, so initialisers of globals in other source files must not read them.
 * must_accept stands apart and only compares the saved settings with TERMS_VERSION.
 */
#include "kestrix/online/legal.hpp"

#include <stdexcept>

#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::legal {

namespace {

// A literal and a string_view cannot be joined with +, so the constants are copied into strings
// first.
std::string _s(std::string_view v) { return std::string(v); }

}  // namespace

// The extern declaration in the header gives this object external linkage; a const at namespace
// scope would otherwise be private to this source file.
const std::string INTRO =
    "Please read these Terms of Use and Disclaimer (the \"Terms\") carefully before using " + _s(PRODUCT) +
    " (the \"Software\"), published by " + _s(COMPANY) +
    ", a firm based in India (\"Corvantis\", \"we\" or \"us\"). By installing, opening or using the Software "
    "you confirm that you have read and understood these Terms and agree to be bound by them. If you do not "
    "agree, do not install or use the Software. Effective date: " +
    _s(EFFECTIVE) + ".";

// Adjacent literals merge into one paragraph and a comma starts the next, so a lost comma joins
// two paragraphs without a compile error. The blank at the end of a literal keeps the words on
// both sides apart. The number is part of the heading text, so inserting a section means
// renumbering the later ones by hand.
const std::vector<Section> SECTIONS{
    {"1. About Corvantis",
     {"Corvantis is a firm for financial analytics, data engineering and research automation that makes "
      "software. Corvantis is not a stock broker, a data vendor, an investment adviser or a research analyst."}},
    {"2. The Software is a tool only (middleware)",
     {"The Software is free and runs only on your own PC. At your request it connects your PC directly to the "
      "public websites of the National Stock Exchange of India (NSE) and BSE, downloads what they publish and "
      "converts it into files for your charting programs.",
      "The Software sells no data and is not a data service. Corvantis neither distributes nor hosts market "
      "data, and no market data passes through the servers of Corvantis."}},
    {"3. Your data, your responsibility",
     {"You obtain the data directly from the exchanges for your personal use. You alone are responsible for "
      "obtaining it, for following the terms of use of the exchanges' websites and for verifying the data.",
      "The data is for personal, non-commercial and educational use only. You must not pass it on, sell, "
      "sub-license, host or publish it in any form, whether for free or for payment."}},
    {"4. Exchange disclaimer",
     {"The exchanges own the data they publish. Corvantis is not affiliated with, sponsored, authorised or "
      "endorsed by any exchange, and is not an authorised data vendor of any exchange.",
      "The exchanges provide their data \"as is\". Nobody guarantees its accuracy, completeness, timeliness or "
      "availability, and the exchanges may change, delay or withdraw their files at any time. The names, "
      "indices and trademarks of the exchanges belong to their owners."}},
    {"5. No warranty - the Software can make mistakes",
     {"The Software is provided free of charge, \"as is\" and \"as available\", without any warranty of any "
      "kind, express or implied.",
      "The Software can be wrong. Downloads may fail or be incomplete; the adjustments for splits and bonuses "
      "(dividends are not adjusted), symbol changes, indices, checks and other processing may be wrong or "
      "missing; and the exchanges may change their file formats without notice. Verify every important figure "
      "against an official source before you rely on it."}},
    {"6. Not investment advice - SEBI clause",
     {"Corvantis is not an investment adviser or research analyst and offers no investment advice, research, "
      "tips, portfolio management or any other service regulated by the Securities and Exchange Board of India "
      "(SEBI).",
      "Nothing from Corvantis, whether the Software, its documents, videos or messages, is an offer or a "
      "recommendation to buy, sell or hold any security.",
      "Investments in securities are subject to market risks. Past performance does not indicate future "
      "results. Consult a qualified, SEBI-registered investment adviser before you invest. Every decision you "
      "make is your own."}},
    {"7. Limitation of liability",
     {"To the fullest extent the law allows, Corvantis, its partners, employees and contributors are not liable "
      "for any loss or damage, including trading or investment losses, lost profit, lost data or interruption "
      "of business, that arises from using, or being unable to use, the Software or the data."}},
    {"8. Indemnity",
     {"You agree to hold Corvantis, its partners and employees harmless against all claims, losses and costs, "
      "legal fees included, that arise from your use of the Software or the data, from any redistribution of "
      "the data, or from a breach of these Terms or of the terms of an exchange."}},
    {"9. Third-party software, NinjaTrader and referral links",
     {"The Software writes files for outside programs such as NinjaTrader, MetaStock and AmiBroker. These "
      "programs belong to their owners and are used under their own licences.",
      "Corvantis is a vendor in the NinjaTrader ecosystem, and the \"Get NinjaTrader 8 FREE\" link in the "
      "program is a referral link from which Corvantis may benefit at no cost to you. NinjaTrader's own terms "
      "govern its use, and its plans and prices are its own. Trading futures, options and other leveraged "
      "products carries a substantial risk of loss."}},
    {"10. Privacy and data sent by the Software",
     {"Your market data and files never leave your PC. Once a day the Software downloads two small files from "
      "the website of Corvantis: version information and messages.",
      "To count its users, the Software sends on the first run and then once a day an anonymous install ID (a "
      "one-way code derived from your PC's identifier that cannot be turned back into it), the program and "
      "operating-system versions, the date of first use, the exchanges and formats you ticked and whether the "
      "automatic update is on. It sends no name, e-mail address, files or market data. You can switch this off "
      "in Settings. E-mails written in Write / suggest are sent by you from your own account."}},
    {"11. Updates and changes",
     {"Corvantis may change, suspend or end the Software or these Terms at any time without notice. Changed "
      "Terms are shown in the program and must be accepted again before you use it further."}},
    {"12. Governing law and jurisdiction",
     {"These Terms are governed by the laws of India. The courts at Mumbai have exclusive jurisdiction over "
      "any dispute arising from them."}},
    {"13. Contact",
     {_s(COMPANY) + ", India. E-mail: " + _s(SUGGEST_EMAIL) + ". Website: https://" + _s(WEBSITE_HOST) + "."}},
};

namespace {

// ASCII letters only: a hyphen beside a digit or an accented letter is no place to break.
bool _letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words, pieces of hyphenated words and runs of blanks, in order; white space turned to blanks.
std::vector<std::u32string> _chunks(std::u32string_view text) {
  // No chunk is empty and two blank runs never stand side by side. The pieces of a hyphenated word
  // follow each other directly, so they join up again when they land on the same line.
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool blank = util::is_unicode_space(text[i]);
    std::size_t j = i;
    while (j < text.size() && util::is_unicode_space(text[j]) == blank) ++j;
    if (blank) {
      // Each white-space character becomes one blank, so a tab or line feed counts as one column
      // and _is_blank needs to look only at the first character.
      out.emplace_back(j - i, U' ');
    } else {
      // A word breaks after a hyphen with two letters before it and two after it.
      std::size_t from = i;
      // The bounds keep all four tested neighbours inside the word. "non-commercial" has its
      // hyphen at index 3 and gives "non-" and "commercial"; "e-mail" has it at index 1 and stays
      // whole.
      for (std::size_t k = i + 2; k + 2 < j; ++k) {
        if (text[k] == '-' && _letter(text[k - 1]) && _letter(text[k - 2]) && _letter(text[k + 1]) &&
            _letter(text[k + 2])) {
          out.emplace_back(text.substr(from, k + 1 - from));
          from = k + 1;
        }
      }
      out.emplace_back(text.substr(from, j - from));
    }
    i = j;
  }
  return out;
}

bool _is_blank(const std::u32string& chunk) { return !chunk.empty() && chunk.front() == U' '; }

// The part of a too-long word that goes on the current line: what fits, shortened to end after
// its last hyphen when one stands inside what fits.
std::size_t _cut(const std::u32string& word, std::size_t space_left) {
  if (word.size() <= space_left || space_left == 0) return space_left;
  // The search starts at space_left - 1 so that the hyphen itself still fits. For "1234-56789"
  // with 8 places left, the hyphen at index 4 gives 5: "1234-" stays on this line and "56789"
  // moves on.
  const std::size_t hyphen = word.rfind(U'-', space_left - 1);
  // A head made of hyphens alone is refused: "--abcdef" with 4 places left is cut after "--ab".
  if (hyphen != std::u32string::npos && hyphen > 0 && word.find_first_not_of(U'-') < hyphen) return hyphen + 1;
  return space_left;
}

std::string _line(const std::vector<std::u32string>& parts) {
  std::u32string line;
  for (const auto& p : parts) line += p;
  // Also removes the blanks that open a paragraph; wrap leaves them on the first line, where they
  // still use up width.
  return std::string(util::unicode_strip(util::u32_to_utf8(line)));
}

}  // namespace

std::vector<std::string> wrap(std::string_view paragraph, int width) {
  // With width 0 nothing would fit and _cut would return 0, so the loop below would not end; a
  // negative width would turn into a huge size_t.
  if (width < 1) throw std::invalid_argument("wrap: the width must be at least 1");
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::u32string> chunks = _chunks(util::utf8_to_u32(paragraph));
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < chunks.size()) {
    std::vector<std::u32string> cur;
    std::size_t len = 0;
    if (_is_blank(chunks[i]) && !lines.empty()) ++i;  // a line never starts with the blank of a break
    while (i < chunks.size() && len + chunks[i].size() <= w) {
      len += chunks[i].size();
      cur.push_back(chunks[i++]);
    }
    // A word longer than a whole line starts in the space left on this one: with width 5, "ab
    // abcdefgh" gives "ab ab", "cdefg" and "h". A word that would fit on an empty line is left
    // whole for the next round.
    if (i < chunks.size() && chunks[i].size() > w) {
      const std::size_t end = _cut(chunks[i], w - len);
      cur.push_back(chunks[i].substr(0, end));
      // The tail stays in the same slot and i does not move, so the next round goes on with it. It
      // cannot be empty, because end is at most w and the chunk was longer.
      chunks[i].erase(0, end);
    }
    // Leaves cur empty when the line held only a blank run. If the line was already full, _cut
    // added an empty piece behind the blank, and _line strips that blank instead.
    if (!cur.empty() && _is_blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::string line = _line(cur);
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string as_text(int width) {
  // Must come before the list below, where a negative width would become a huge length for the
  // rule of "=".
  if (width < 1) throw std::invalid_argument("as_text: the width must be at least 1");
  // The title and the section headings do not pass through wrap, so they can run past a narrow
  // width.
  std::vector<std::string> lines{util::ascii_upper(_s(PRODUCT) + " - " + _s(TITLE)),
                                 std::string(std::min(width, 72), '='), ""};
  const auto add = [&](std::string_view paragraph) {
    for (auto& l : wrap(paragraph, width)) lines.push_back(std::move(l));
    lines.emplace_back();
  };
  add(INTRO);
  for (const Section& section : SECTIONS) {
    lines.push_back(section.heading);
    // Counted in code points, so the underline matches the heading even when a character takes
    // several bytes.
    lines.emplace_back(util::utf8_length(section.heading), '-');
    for (const auto& p : section.paragraphs) add(p);
  }
  lines.emplace_back(COPYRIGHT);
  // The separator stands only between entries, so this empty last entry is what ends the text with
  // a line feed.
  lines.emplace_back();
  return util::join(lines, "\n");
}

// With TERMS_VERSION at 3, an acceptance of version 2 asks again, while one of version 3 or higher
// does not.
bool must_accept(const config::Settings& s) { return !s.disclaimer_accepted || s.terms_version < TERMS_VERSION; }

}  // namespace kestrix::legal
